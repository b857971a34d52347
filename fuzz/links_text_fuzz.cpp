// The text link readers on arbitrary bytes: Word package field parts,
// relationship parts, RTF (given the "{\rt" opening when it lacks it) and
// single field instructions. The first byte picks the reader. Beyond the
// sanitizers, it checks that findings and their texts stay within limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "links/links.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "link text readers: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ByteView in{data + 1, size - 1};
    LinkScan s;
    switch (data[0] % 4) {
        case 0:
            FindDocxFields(in, "word/document.xml", &s);
            break;
        case 1:
            FindExternalRelationships(in, "word/_rels/document.xml.rels", &s);
            break;
        case 2: {
            std::vector<uint8_t> bytes;
            if (in.size < 4 || std::memcmp(in.data, "{\\rt", 4) != 0) bytes.assign({'{', '\\', 'r', 't'});
            bytes.insert(bytes.end(), in.data, in.data + in.size);
            if (!ScanRtfLinks(ByteView{bytes.data(), bytes.size()}, "rtf", &s)) Broken("RTF not taken");
            break;
        }
        default:
            ClassifyFieldInstruction(std::string_view(reinterpret_cast<const char*>(in.data), in.size), "field", &s);
            if (s.Links.size() > 1) Broken("one instruction gave several links");
            break;
    }
    if (s.Links.size() + s.Equations.size() > kLinkLimit) Broken("more findings than the limit");
    for (const ExternalLink& l : s.Links)
        if (l.Target.size() > kLinkTextLimit || l.Detail.size() > kLinkTextLimit) Broken("text past its limit");
    return 0;
}
