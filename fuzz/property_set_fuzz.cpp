// The metadata readers on arbitrary bytes: the property set reader, the VBA
// project fields of a dir stream, and the package XML property parts (the
// input taken as each kind in turn). Every input is copied to a heap block
// of its exact size, so that a read past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/limits.h"
#include "container/package_properties.h"
#include "storage/property_set.h"
#include "storage/vba_project_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    const ByteView v{input.data(), input.size()};

    PropertySetReading r;
    ReadPropertySetStream(v, &r);
    // Every property takes an eight-byte table entry; the text kept is bounded.
    if (r.Items.size() > size / 8 + 1) std::abort();
    uint64_t text = 0;
    for (const PropertyItem& i : r.Items) {
        if (i.Value.size() > kPropertyValueLimit + 8) std::abort();
        text += i.Value.size() + i.Name.size();
    }
    if (text > kPropertyStreamTextLimit) std::abort();

    VbaProjectInfo info;
    ReadDirProjectInfo(v, &info);
    if (info.References.size() > kVbaReferenceLimit || info.References.size() > size / 6 + 1) std::abort();

    for (PackageXmlKind kind : {PackageXmlKind::Core, PackageXmlKind::App, PackageXmlKind::Custom,
                                PackageXmlKind::Settings, PackageXmlKind::CustomUi, PackageXmlKind::ActiveX}) {
        PackageXmlReading x;
        ReadPackageXml(kind, v, &x);
        if (x.Callbacks.size() > kCustomUiCallbackLimit) std::abort();
        uint64_t kept = 0;
        for (const PackageXmlItem& i : x.Items) kept += i.Value.size() + i.Name.size();
        if (kept > kPropertyStreamTextLimit + kPropertyValueLimit) std::abort();
    }
    return 0;
}
