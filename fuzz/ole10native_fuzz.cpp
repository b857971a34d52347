// The Ole10Native package parser and its classifier on arbitrary bytes.
// Beyond the sanitizers, it checks that the data view lies inside the input
// and that no name passed its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "embedded/ole10native.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "Ole10Native parser: %s\n", what);
    std::abort();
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
    return 0;
}
