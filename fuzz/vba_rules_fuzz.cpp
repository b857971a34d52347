// The macro analysis on arbitrary module text. Checks that every finding
// keeps to the limits: the number of findings, the field lengths, the decoded
// bytes, the decoding depth, and that every line number lies inside the text.
// The input is copied to a heap block of its exact size, so that a read past
// its end is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analysis/vba_analysis.h"
#include "base/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{input.data(), input.size()}, "Module1", &a);
    if (a.Findings.size() > kVbaFindingLimit) std::abort();
    uint64_t lines = 1;
    for (uint8_t c : input) lines += c == '\n';
    uint64_t decoded = 0;
    for (const auto& f : a.Findings) {
        if (f.Line < 1 || f.Line > lines || f.Count < 1) std::abort();
        if (f.Depth > kVbaDecodeDepthLimit) std::abort();
        if (f.Keyword.size() > kVbaFieldLimit || f.Argument.size() > kVbaFieldLimit ||
            f.Procedure.size() > kVbaFieldLimit)
            std::abort();
        if (f.Description.empty()) std::abort();
        decoded += f.DecodedValue.size();
        const bool encoded = f.Category == FindingCategory::HexString ||
                             f.Category == FindingCategory::Base64String ||
                             f.Category == FindingCategory::StrReverse || f.Category == FindingCategory::ChrConcat;
        if (encoded == f.DecodedValue.empty()) std::abort();
    }
    if (decoded > kVbaDecodedBytesLimit) std::abort();
    return 0;
}
