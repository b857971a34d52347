// The binary link readers on arbitrary bytes: Word fields through the piece
// table, \1Ole streams and monikers, Equation Native streams and whole OLE
// objects. The first byte picks the reader; for Word documents the next
// four give where the WordDocument stream ends and the table stream begins.
// Beyond the sanitizers, it checks that findings and their texts stay
// within their limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "links/links.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "link readers: %s\n", what);
    std::abort();
}

void Check(const LinkScan& s) {
    if (s.Links.size() + s.Equations.size() > kLinkLimit) Broken("more findings than the limit");
    for (const ExternalLink& l : s.Links) {
        if (l.Target.size() > kLinkTextLimit || l.Detail.size() > kLinkTextLimit) Broken("text past its limit");
        if (*LinkKindWord(l.Kind) == '\0') Broken("a kind without its word");
    }
    for (const EquationFinding& e : s.Equations)
        if (e.FontName.size() > 4 * kEquationFontNameKept) Broken("font name kept past its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ByteView in{data + 1, size - 1};
    LinkScan s;
    switch (data[0] % 4) {
        case 0: {
            uint32_t split = 0;
            if (!ReadU32LE(in, 0, &split)) return 0;
            const ByteView rest = TailView(in, 4);
            const uint64_t cut = split % (rest.size + 1);
            const ByteView wd{rest.data, static_cast<size_t>(cut)};
            const ByteView table = TailView(rest, cut);
            FindWordBinaryFields(wd, table, table, "WordDocument", &s);
            break;
        }
        case 1:
            FindOleStreamMoniker(in, "\\1Ole", &s);
            ReadMoniker(in, "moniker", &s);
            break;
        case 2: {
            EquationFinding f;
            ReadEquationNative(in, &f);
            if (f.FontNameLength > in.size) Broken("font name longer than the stream");
            if (f.FontOverflow != (f.Signs != 0)) Broken("overflow without a sign");
            break;
        }
        default:
            InspectOleObjectBytes(in, "object", &s);
            break;
    }
    Check(s);
    return 0;
}
