// Shared pieces of the link readers: bounded text, the finding list and
// the field stack that binary Word documents and Word packages share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex_text.h"
#include "base/limits.h"
#include "links/links.h"

namespace links {

// ASCII case-insensitive comparisons.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// Appends to *text unless it holds `limit` bytes already; false (and the
// text left as is) when it does.
bool AppendBounded(std::string* text, std::string_view s, size_t limit);

// Adds a finding, cutting target and detail to kLinkTextLimit; counts it as
// dropped past kLinkLimit.
void AddLink(LinkScan* out, LinkKind kind, std::string_view target, std::string_view detail, std::string where);

// True when the scan may keep one more finding (else it is counted as dropped).
bool RoomForFinding(LinkScan* out);

// True when a target names a place outside the document: an address with a
// scheme ("http://", "file:"), a UNC path ("\\server\share") or "//host".
bool LooksExternal(std::string_view target);

// "1234" (HexText, base/hex_text.h, gives "0x1a2b").
std::string Decimal(uint64_t v);

// Fields as Word's text holds them: begin, separator and end marks around
// an instruction and a result. Instruction text goes to the innermost
// field; a nested field's result text goes to the instruction around it
// (Word puts the result there when it evaluates the outer field). Fields
// nested deeper than kLinkFieldNestingLimit are skipped whole.
struct FieldTracker {
    struct Frame {
        std::string Text;
        bool InResult = false;
        bool Cut = false;
        uint64_t Pos = 0;
    };
    std::vector<Frame> Stack;
    size_t Open = 0;        // frames of Stack in use (kept to reuse their buffers)
    uint32_t Skipped = 0;   // fields open beyond the nesting limit
    LinkScan* Out = nullptr;
    std::string_view Where;
    const char* PosWord = " cp ";
    bool PosHex = false;

    void Begin(uint64_t pos);
    void Separate();
    void End();
    // Text of the current place: false when nothing collects it (the fast
    // path for text outside fields).
    bool Collecting() const { return Open != 0 && Skipped == 0; }
    void Text(std::string_view s);
    void Char(uint32_t cp);
    // Classifies the fields left open at the end of the text.
    void Flush();

private:
    Frame* Target();
    void Finish(Frame& f);
};

}  // namespace links
