// The Ole10Native package parser and its classifier, the package-or-native
// decision and the CompObj class reader on arbitrary bytes. Beyond the
// sanitizers, it checks that the data views lie inside the input, that no
// name passed its limit, and that a stream whose layout fits exactly parses
// whole with nothing clipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <string_view>

#include "base/limits.h"
#include "embedded/ole10native.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "Ole10Native parser: %s\n", what);
    std::abort();
}


// The kind field after the label and the path, as the layout test reads it.
bool IsLinkKind(ByteView in) {
    size_t pos = 6;
    for (int name = 0; name < 2; ++name) {
        while (pos < in.size && in.data[pos] != 0) ++pos;
        ++pos;
    }
    return pos + 4 <= in.size && static_cast<uint16_t>(in.data[pos + 2] | in.data[pos + 3] << 8) == kPackageLink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Ole10Native pkg;
    const bool hasData = ParseOle10Native(ByteView{data, size}, &pkg);
    if (hasData != pkg.HasData) Broken("result and HasData disagree");
    if (pkg.Data.size > 0 && (pkg.Data.data < data || pkg.Data.size > size ||
                              static_cast<size_t>(pkg.Data.data - data) > size - pkg.Data.size))
        Broken("data outside the stream");
    if (pkg.Data.size > pkg.ClaimedDataSize) Broken("data longer than claimed");
    for (const std::string* s : {&pkg.Label, &pkg.OriginalPath, &pkg.TempPath})
        if (s->size() > kPackageNameLimit) Broken("name past its limit");
    for (const std::u16string* s : {&pkg.LabelUnicode, &pkg.OriginalPathUnicode, &pkg.TempPathUnicode})
        if (s->size() > kPackageNameLimit) Broken("unicode name past its limit");
    const PackageClass k = ClassifyPackage(pkg);
    if (k.Why == nullptr) Broken("no reason given");

    const ByteView in{data, size};
    // A link package (kind 1) carries no data: the parser reads the embedded
    // layout only, so only that one must parse whole when it fits.
    if (FitsPackageLayout(in) && !IsLinkKind(in) && (!hasData || pkg.TotalSizeDisagrees || pkg.Truncated || pkg.NameUnterminated ||
                                  pkg.TempPathClipped || pkg.DataClipped || pkg.UnicodeClipped))
        Broken("a fitting layout did not parse whole");
    // The class: the first bytes up to a NUL, so seeds can steer it.
    const size_t clsLength = size < 24 ? size : 24;
    std::string_view cls(reinterpret_cast<const char*>(data), clsLength);
    cls = cls.substr(0, cls.find('\0'));
    const Ole10NativeReading r = DecideOle10Native(in, cls);
    if (r.AsPackage != (r.ByClass || r.ByLayout) || r.ByClass != IsPackageClass(cls)) Broken("decision inconsistent");
    if (r.Native.size > 0 && (r.Native.data < data || static_cast<size_t>(r.Native.data - data) > size - r.Native.size))
        Broken("native data outside the stream");
    if (r.Native.size > r.ClaimedSize) Broken("native data longer than claimed");
    std::string progId;
    if (ReadCompObjClass(in, &progId) == progId.empty() || progId.size() > kPackageNameLimit) Broken("CompObj class");
    return 0;
}
