// The zip package reader on arbitrary bytes: the listing (from the central
// directory, or from the local headers when there is none), then every
// member's data and every reading of it within a small budget. Beyond the
// sanitizers, it checks that names lie inside the image and that no member
// or reading yields more than its budget.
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
        ZipReadings readings;
        ReadZipMemberReadings(zip, m, kBudget, &readings);
        if (readings.Readings.size() > 2) Broken("more than one reading per method");
        uint64_t total = 0;
        for (const ZipReading& x : readings.Readings) {
            if (x.Bytes.size() > kBudget) Broken("reading over its budget");
            // Only an empty member read whole, its checksum matching, reads
            // as nothing; a reading that failed to give bytes is no reading.
            if (x.Bytes.empty() && !(x.Result.End == ZipDataEnd::Complete && x.Result.Crc == ZipCrc::Match))
                Broken("empty reading of a member not read whole");
            if (x.Result.Produced != x.Bytes.size() || x.Ways == 0) Broken("reading misdescribed");
            total += x.Bytes.size();
        }
        if (total != readings.Produced) Broken("readings miscounted");
    }
    if (zip.LocalWalk != ((zip.Problems & kZipNoCentralDirectory) != 0)) Broken("walk not said");
    for (size_t i = 1; i < zip.Boundaries.size(); ++i)
        if (zip.Boundaries[i - 1] >= zip.Boundaries[i]) Broken("boundaries out of order");
    return 0;
}
