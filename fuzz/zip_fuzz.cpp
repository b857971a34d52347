// The zip package reader on arbitrary bytes: the listing, then every member's
// data within a small budget. Beyond the sanitizers, it checks that names lie
// inside the image and that no member yields more than its budget.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "container/zip.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "zip reader: %s\n", what);
    std::abort();
}

bool Inside(ByteView image, std::string_view s) {
    if (s.empty()) return true;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return p >= image.data && s.size() <= image.size && p - image.data <= static_cast<ptrdiff_t>(image.size - s.size());
}

constexpr size_t kBudget = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView image{data, size};
    ZipPackage zip;
    if (ReadZip(image, &zip) != ZipOpenError::None) return 0;
    IsOfficePackage(zip);
    for (const ZipMember& m : zip.Members) {
        if (!Inside(image, m.Name) || !Inside(image, m.LocalName)) Broken("name outside the image");
        if (m.DataOffset > size) Broken("data offset outside the image");
        std::vector<uint8_t> out;
        const ZipDataResult r = InflateZipMember(zip, m, kBudget, &out);
        if (out.size() > kBudget || r.Produced != out.size()) Broken("member over its budget");
    }
    return 0;
}
