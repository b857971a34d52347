// The p-code readers on arbitrary bytes: the `_VBA_PROJECT` stream reader,
// the module decoder and the comparison with a source. The input is
//   u16 project length, u32 TextOffset, the project stream, the module stream
// (shorter inputs give what they hold). Each module stream is decoded twice:
// with the input's project and with a fixed good one (a 32-bit VBA 7 project
// of eight names), so that module bytes are decoded even where the project
// bytes are not a project. Every part is copied to a heap block of its exact
// size, so that a read past its end is caught. Checks that the lists keep to
// their limits and hold distinct entries, and that the counts agree.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/limits.h"
#include "pcode/pcode.h"
#include "support/pcode_builder.h"

namespace {

void CheckList(const std::vector<std::string>& list) {
    if (list.size() > kPcodeListLimit) std::abort();
    if (std::set<std::string>(list.begin(), list.end()).size() != list.size()) std::abort();
}

void Check(const PcodeProject& project, const std::vector<uint8_t>& module, uint32_t textOffset,
           const std::vector<uint8_t>& source) {
    PcodeModule m;
    const bool ok = DecodeModulePcode(project, ByteView{module.data(), module.size()}, textOffset, &m);
    if (ok != m.Problem.empty()) std::abort();
    if (!m.Decoded && (m.Lines != 0 || !m.Identifiers.empty() || !m.Strings.empty())) std::abort();
    if (m.OperationsDecoded && (!m.Decoded || !ok)) std::abort();
    if (m.CodeLines > m.Lines) std::abort();
    // Every operation takes at least two bytes of the compiled code.
    if (m.Operations * 2 > module.size()) std::abort();
    for (const auto* list : {&m.Identifiers, &m.Builtins, &m.Calls, &m.Procedures, &m.Strings}) CheckList(*list);
    uint64_t bytes = 0;
    for (const std::string& s : m.Strings) bytes += s.size();
    if (bytes > kPcodeStringBytesLimit) std::abort();
    if (m.LimitReached != (m.Dropped > 0)) std::abort();

    StompingVerdict v;
    CompareWithSource(m, ByteView{source.data(), source.size()}, &v);
    if (v.Compared != m.Decoded || v.Stomped != !v.Reason.empty()) std::abort();
    if (v.OnlyInPcode.size() > m.Identifiers.size() || v.StringsOnlyInPcode.size() > m.Strings.size() ||
        v.CallsOnlyInPcode.size() > v.OnlyInPcode.size())
        std::abort();
    std::string text;
    PcodeOnlyText(m, v, &text);
    if (!v.Stomped && !text.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t projectLength = 0, textOffset = 0;
    if (size >= 2) projectLength = static_cast<uint32_t>(data[0] | (data[1] << 8));
    if (size >= 6)
        textOffset = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8) |
                     (static_cast<uint32_t>(data[4]) << 16) | (static_cast<uint32_t>(data[5]) << 24);
    const size_t start = size < 6 ? size : 6;
    const size_t split = start + std::min<size_t>(projectLength, size - start);
    const std::vector<uint8_t> projectBytes(data + start, data + split);
    const std::vector<uint8_t> module(data + split, data + size);

    PcodeProject project;
    const bool ok = ReadVbaProjectStream(ByteView{projectBytes.data(), projectBytes.size()}, &project);
    if (ok != project.Decodable || ok != project.Problem.empty()) std::abort();
    if (!ok && !project.Identifiers.empty()) std::abort();
    // Each identifier takes at least six bytes of the stream.
    if (project.Identifiers.size() * 6 > projectBytes.size()) std::abort();

    static const std::vector<uint8_t> good = pcode_test::ProjectStream({"AutoOpen", "Shell", "x", "y", "s", "Run", "Document_Open", "CreateObject"});
    PcodeProject fixed;
    if (!ReadVbaProjectStream(ByteView{good.data(), good.size()}, &fixed)) std::abort();

    // The source: what follows TextOffset, as a raw text.
    const size_t from = textOffset < module.size() ? textOffset : module.size();
    const std::vector<uint8_t> source(module.begin() + static_cast<std::ptrdiff_t>(from), module.end());
    Check(project, module, textOffset, source);
    Check(fixed, module, textOffset, source);
    return 0;
}
