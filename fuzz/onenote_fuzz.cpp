// The OneNote section reader on arbitrary bytes. Beyond the sanitizers, it
// checks that every file's data lies inside the input and after its object's
// header, that files come in file order without overlapping, that no more
// are kept than the limit and no name passes its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "container/onenote.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "OneNote reader: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OneNoteScan scan;
    const bool read = ReadOneNote(ByteView{data, size}, &scan);
    if (read != IsOneNote(ByteView{data, size})) Broken("result and the type test disagree");
    if (scan.Files.size() > kOneNoteFileLimit || scan.Files.size() > scan.FilesSeen) Broken("files past the limit");
    uint64_t end = 0;
    for (const OneNoteFile& f : scan.Files) {
        if (f.Offset < end) Broken("files overlap or are out of order");
        const uint64_t at = static_cast<uint64_t>(f.Data.data - data);
        if (f.Data.size > 0 && (f.Data.data < data || at > size || f.Data.size > size - at)) Broken("data outside the input");
        if (f.Data.size > 0 && at != f.Offset + 36) Broken("data not after its header");
        if (f.Data.size > f.ClaimedSize || (f.Data.size < f.ClaimedSize) != f.Clipped) Broken("clipping misreported");
        if (f.Name.size() > kPackageNameLimit + 4 || f.Extension.size() > kPackageNameLimit + 4) Broken("name past its limit");
        // A whole object is stepped over; a broken one only past its header.
        end = f.NoFooter ? f.Offset + 16 : f.Offset + 36 + f.Data.size;
    }
    return 0;
}
