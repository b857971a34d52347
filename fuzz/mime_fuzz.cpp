// The MIME / Word XML part scan on arbitrary bytes (the XML parser among
// it), and the base64 and quoted-printable decoders and the ActiveMime
// reader on the bytes themselves. Beyond the sanitizers, it
// checks the limits and that every part lies inside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/limits.h"
#include "container/mime.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "MIME scan: %s\n", what);
    std::abort();
}

constexpr size_t kBudget = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView in{data, size};
    MimeScan scan;
    ScanMime(in, &scan);
    if (scan.Parts.size() > kMimePartLimit) Broken("over the part limit");
    for (const MimePart& p : scan.Parts) {
        if (p.Offset > size || p.Length > size - p.Offset) Broken("part outside the file");
        if (p.Data.size() > kBase64PartLimit || p.Active.Inflated.size() > kActiveMimeInflateLimit)
            Broken("part over its limit");
    }
    if (scan.XmlParts.size() > kMimePartLimit) Broken("over the XML part limit");
    for (const XmlDataPart& x : scan.XmlParts)
        if (x.Offset > size || x.Length > size - x.Offset || x.Length == 0) Broken("XML part outside the file or empty");
    std::vector<uint8_t> out;
    DecodeBase64(in, kBudget, &out);
    if (out.size() > kBudget) Broken("base64 over its budget");
    // Piece by piece, as the XML reader feeds it: the same bytes and flags.
    std::vector<uint8_t> pieces;
    Base64Decoder d;
    d.Limit = kBudget;
    d.Out = &pieces;
    for (size_t at = 0; at < size; at += 7) d.Feed(ByteView{data + at, size - at < 7 ? size - at : 7});
    const uint32_t pieceFlags = d.Finish();
    std::vector<uint8_t> whole;
    if (pieces != out || pieceFlags != DecodeBase64(in, kBudget, &whole)) Broken("base64 pieces differ from the whole");
    out.clear();
    DecodeQuotedPrintable(in, kBudget, &out);
    if (out.size() > kBudget || out.size() > size) Broken("quoted-printable over its budget");
    ActiveMime am;
    ParseActiveMime(in, kBudget, &am);
    if (am.Inflated.size() > kBudget) Broken("ActiveMime over its budget");
    return 0;
}
