#include "container/rtf.h"

#include "base/bit_text.h"

#include <algorithm>

#include "base/limits.h"

namespace {

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\v' || c == 0; }

bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a LengthPrefixedAnsiString at *pos: a 32-bit length (terminator
// included) and that many bytes.
bool ReadAnsiString(ByteView v, uint64_t* pos, std::string* out, uint32_t* problems) {
    uint32_t len = 0;
    if (!ReadU32LE(v, *pos, &len)) return false;
    ByteView s;
    if (!SubView(v, *pos + 4, len, &s)) return false;
    size_t keep = s.size;
    while (keep > 0 && s.data[keep - 1] == 0) --keep;
    if (keep > kOle1NameLimit) {
        keep = kOle1NameLimit;
        *problems |= kOle1NameCut;
    }
    out->assign(reinterpret_cast<const char*>(s.data), keep);
    *pos += 4 + uint64_t{len};
    return true;
}

// How the data of an \objdata destination is read, as Word reads it. The
// scan keeps one pending high nibble; every construct below leaves it as it
// is, so digits pair across them, except where the data ends.
//
//   construct                        | what it adds to the data
//   ---------------------------------+---------------------------------------
//   hex digit                        | a nibble: the pending one and this one
//                                    | make a byte, high nibble first
//   white space                      | nothing
//   other text characters (z ; ...)  | nothing (flagged)
//   control word \abc, \abc-12       | nothing; one space after it belongs
//                                    | to it (flagged)
//   control symbol \~ \- \\ \{ ...    | nothing (flagged unless \*)
//   \'hh                             | nothing: \' and up to two hex digits
//                                    | after it are skipped whole (flagged);
//                                    | a pending nibble is dropped (flagged)
//   \binN                            | the N bytes after the delimiter, as
//                                    | they are (N < 0: none); the pending
//                                    | nibble waits for the next digit
//   {\* ... }                        | nothing: the group is skipped with
//                                    | everything inside (flagged)
//   { ... } (any other group)        | its contents, read by these same
//                                    | rules; the braces add nothing
//   } closing the \objdata group,    | the data ends: a pending (dangling)
//   or the end of the file           | nibble is dropped (flagged)
//
// So an odd digit followed by a control word, \bin, an ignorable group or
// white space is not dropped: it pairs with the next hex digit. Only \'hh
// and the end of the data drop it: an odd count of digits before a \'hh
// loses its last digit, and the digits after it pair afresh.
//
// Hex runs outside objects are read by the same rules, except that a run
// ends at any brace, at \bin and at any other text character, and a \'hh
// drops no digit; a run shorter
// than kRtfHexRunMinDigits digits is ordinary text and is dropped.

// The position after the control word or symbol whose backslash is at i,
// by the rules above (\bin aside: it ends a run before this is asked).
uint64_t SkipControl(ByteView in, uint64_t i) {
    uint64_t j = i + 1;
    if (j >= in.size) return j;
    if (IsLetter(in.data[j])) {
        while (j < in.size && IsLetter(in.data[j])) ++j;
        if (j < in.size && in.data[j] == '-') ++j;
        while (j < in.size && in.data[j] >= '0' && in.data[j] <= '9') ++j;
        if (j < in.size && in.data[j] == ' ') ++j;
        return j;
    }
    if (in.data[j] == '\'') {
        j += 1;
        for (int k = 0; k < 2 && j < in.size && HexValue(in.data[j]) >= 0; ++k) ++j;
        return j;
    }
    return j + 1;
}

// The state of the one pass over the file.
struct Scanner {
    ByteView In;
    RtfScan* Out = nullptr;
    uint64_t Depth = 0;
    uint64_t FileBytes = 0;  // decoded bytes kept, objects and runs together

    // The object being decoded, if any.
    bool InObj = false;
    bool Discard = false;      // beyond the object limit: find its end, keep nothing
    uint64_t ObjDepth = 0;     // depth of the group holding \objdata
    uint64_t SkipDepth = 0;    // depth of an ignorable group inside the data (0: none)
    uint64_t ObjectGroupDepth = 0;  // depth of the \object group (0: none)
    int Nibble = -1;           // a pending high nibble
    RtfObject Obj;

    // The hex run being followed outside objects: where it starts and ends
    // and its digits. It is decoded only once it is known to be long enough.
    uint64_t RunDigits = 0;
    uint64_t RunStart = 0;
    uint64_t RunEnd = 0;       // one past its last digit

    bool Room(uint64_t have, uint64_t limit) {
        if (have >= limit) return false;
        if (FileBytes >= kRtfFileBytesLimit) {
            Out->Problems |= kRtfFileBytesReached;
            return false;
        }
        return true;
    }

    void PutByte(uint8_t b) {
        if (Discard) return;
        if (!Room(Obj.Data.size(), kRtfObjectBytesLimit)) {
            Obj.Flags |= kRtfObjectCut;
            return;
        }
        Obj.Data.push_back(b);
        ++FileBytes;
    }

    void PutDigit(int v) {
        if (Nibble < 0) {
            Nibble = v;
            return;
        }
        PutByte(static_cast<uint8_t>(Nibble << 4 | v));
        Nibble = -1;
    }

    void StartObject(uint64_t offset) {
        EndRun();
        ++Out->ObjectsSeen;
        InObj = true;
        ObjDepth = Depth;
        SkipDepth = 0;
        Nibble = -1;
        Obj = RtfObject{};
        Obj.Offset = offset;
        Obj.InObjectGroup = ObjectGroupDepth != 0;
        Discard = Out->Objects.size() >= kRtfObjectLimit;
        if (Discard) Out->Problems |= kRtfTooManyObjects;
    }

    // The data ends: a dangling nibble is dropped.
    void FinishObject() {
        if (Nibble >= 0) Obj.Flags |= kRtfOddDigits;
        Nibble = -1;
        InObj = false;
        if (Discard) return;
        ParseOle1(ByteView{Obj.Data.data(), Obj.Data.size()}, &Obj.Ole);
        Out->Objects.push_back(std::move(Obj));
        Obj = RtfObject{};
    }

    // The run ends; kept when long enough, and then decoded: between its
    // first and last digit stand only digits, white space, control words
    // and symbols and \'hh escapes (anything else ends a run), read by the
    // rules above (a digit pairs across a \'hh here: no reader of these
    // blobs is known to drop it). An odd last digit is dropped.
    void EndRun() {
        if (RunDigits == 0) return;
        const uint64_t digits = RunDigits;
        RunDigits = 0;
        if (digits < kRtfHexRunMinDigits) return;
        ++Out->HexRunsSeen;
        if (Out->HexRuns.size() >= kRtfHexRunLimit) {
            Out->Problems |= kRtfTooManyHexRuns;
            return;
        }
        RtfHexRun run;
        run.Offset = RunStart;
        run.Digits = digits;
        int high = -1;
        uint64_t p = RunStart;
        while (p < RunEnd) {
            const uint8_t c = In.data[p];
            if (c == '\\') {
                p = SkipControl(In, p);
                continue;
            }
            ++p;
            const int v = HexValue(c);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
                continue;
            }
            if (!Room(run.Data.size(), kRtfObjectBytesLimit)) {
                run.Cut = true;
                break;
            }
            run.Data.push_back(static_cast<uint8_t>(high << 4 | v));
            ++FileBytes;
            high = -1;
        }
        Out->HexRuns.push_back(std::move(run));
    }

    // Data-bearing: inside an object's data and not in a group it skips.
    bool Collecting() const { return InObj && SkipDepth == 0; }

    void OpenGroup(uint64_t i) {
        EndRun();
        ++Depth;
        Out->MaxDepth = std::max(Out->MaxDepth, Depth);
        if (Depth > kRtfGroupDepthLimit) {
            Out->Problems |= kRtfTooDeep;
            if (InObj) Obj.Flags |= kRtfDeepInside;
        }
        if (Collecting() && Fits(In, i + 1, 2) && In.data[i + 1] == '\\' && In.data[i + 2] == '*') {
            SkipDepth = Depth;
            Obj.Flags |= kRtfSkippedGroups;
        }
    }

    void CloseGroup() {
        EndRun();
        if (Depth == 0) {
            Out->Problems |= kRtfUnbalanced;
            return;
        }
        if (SkipDepth == Depth) SkipDepth = 0;
        if (InObj && Depth == ObjDepth) FinishObject();
        if (ObjectGroupDepth == Depth) ObjectGroupDepth = 0;
        --Depth;
    }

    // A control word at i (the backslash); returns the position after it.
    uint64_t ControlWord(uint64_t i) {
        uint64_t j = i + 1;
        while (j < In.size && IsLetter(In.data[j])) ++j;
        const std::string_view word(reinterpret_cast<const char*>(In.data + i + 1), j - i - 1);
        bool negative = false;
        uint64_t param = 0;
        bool hasParam = false;
        if (j < In.size && In.data[j] == '-') {
            negative = true;
            ++j;
        }
        while (j < In.size && In.data[j] >= '0' && In.data[j] <= '9') {
            hasParam = true;
            // Saturates: a length larger than the file is clipped to it anyway.
            if (param <= In.size) param = param * 10 + static_cast<uint64_t>(In.data[j] - '0');
            ++j;
        }
        if (j < In.size && In.data[j] == ' ') ++j;

        if (word == "bin") {
            EndRun();
            const uint64_t n = negative || !hasParam ? 0 : std::min<uint64_t>(param, In.size - j);
            if (Collecting()) {
                Obj.Flags |= kRtfBinData;
                for (uint64_t k = 0; k < n; ++k) PutByte(In.data[j + k]);
            }
            return j + n;
        }
        if (word == "objdata") {
            if (!InObj) StartObject(i);
            return j;
        }
        if (word == "object") {
            if (ObjectGroupDepth == 0) ObjectGroupDepth = Depth;
            return j;
        }
        if (Collecting()) Obj.Flags |= kRtfControlWords;
        return j;
    }

    void Run() {
        uint64_t i = 0;
        while (i < In.size) {
            const uint8_t c = In.data[i];
            if (c == '{') {
                OpenGroup(i);
                ++i;
            } else if (c == '}') {
                CloseGroup();
                ++i;
            } else if (c == '\\') {
                if (i + 1 < In.size && IsLetter(In.data[i + 1])) {
                    i = ControlWord(i);
                } else if (i + 1 < In.size && In.data[i + 1] == '\'') {
                    // \'hh: skipped whole, with at most two hex digits after
                    // it; an unpaired digit before it is dropped.
                    if (Collecting()) {
                        Obj.Flags |= kRtfEscapes;
                        if (Nibble >= 0) {
                            Obj.Flags |= kRtfOddDigits;
                            Nibble = -1;
                        }
                    }
                    i += 2;
                    for (int k = 0; k < 2 && i < In.size && HexValue(In.data[i]) >= 0; ++k) ++i;
                } else {
                    // A control symbol (\*, \\, \{, \} ...): no data.
                    if (Collecting() && i + 1 < In.size && In.data[i + 1] != '*') Obj.Flags |= kRtfControlWords;
                    i = std::min<uint64_t>(i + 2, In.size);
                }
            } else {
                const int v = HexValue(c);
                if (InObj) {
                    if (SkipDepth == 0) {
                        if (v >= 0) PutDigit(v);
                        else if (!IsSpace(c)) Obj.Flags |= kRtfOtherCharacters;
                    }
                } else if (v >= 0) {
                    if (RunDigits == 0) RunStart = i;
                    ++RunDigits;
                    RunEnd = i + 1;
                } else if (!IsSpace(c)) {
                    EndRun();
                }
                ++i;
            }
        }
        EndRun();
        if (InObj) {
            Obj.Flags |= kRtfUnterminated;
            FinishObject();
        }
    }
};

constexpr BitText kObjectTexts[] = {
    {kRtfOddDigits, "odd number of hex digits"},
    {kRtfBinData, "\\bin raw bytes inside the data"},
    {kRtfSkippedGroups, "ignorable groups inside the data"},
    {kRtfControlWords, "control words inside the data"},
    {kRtfEscapes, "\\' escapes inside the data (skipped)"},
    {kRtfOtherCharacters, "other characters inside the data"},
    {kRtfObjectCut, "byte limit reached"},
    {kRtfUnterminated, "file ends inside the object"},
    {kRtfDeepInside, "nesting deeper than the limit inside the data"},
};

constexpr BitText kScanTexts[] = {
    {kRtfTooDeep, "nesting deeper than the limit"},
    {kRtfTooManyObjects, "more objects than the limit"},
    {kRtfTooManyHexRuns, "more hex runs than the limit"},
    {kRtfFileBytesReached, "decoded byte limit for the file reached"},
    {kRtfUnbalanced, "closing brace without a group"},
};

constexpr BitText kOle1Texts[] = {
    {kOle1Truncated, "header truncated"},
    {kOle1UnknownFormat, "unknown format id"},
    {kOle1NativeShort, "native data shorter than claimed"},
    {kOle1NameCut, "name longer than the limit"},
};

}  // namespace

void ParseOle1(ByteView data, Ole1Header* out) {
    *out = Ole1Header{};
    if (!ReadU32LE(data, 0, &out->Version) || !ReadU32LE(data, 4, &out->Format)) {
        out->Problems |= kOle1Truncated;
        return;
    }
    out->Present = true;
    if (out->Format != kOle1Linked && out->Format != kOle1Embedded && out->Format != kOle1Static) {
        out->Problems |= kOle1UnknownFormat;
        return;
    }
    uint64_t pos = 8;
    if (!ReadAnsiString(data, &pos, &out->ClassName, &out->Problems)) {
        out->Problems |= kOle1Truncated;
        return;
    }
    if (out->Format == kOle1Static) return;
    if (!ReadAnsiString(data, &pos, &out->TopicName, &out->Problems) ||
        !ReadAnsiString(data, &pos, &out->ItemName, &out->Problems)) {
        out->Problems |= kOle1Truncated;
        return;
    }
    if (out->Format != kOle1Embedded) return;
    if (!ReadU32LE(data, pos, &out->NativeSize)) {
        out->Problems |= kOle1Truncated;
        return;
    }
    out->NativeOffset = pos + 4;
    const uint64_t left = data.size - out->NativeOffset;
    out->NativeAvailable = std::min<uint64_t>(out->NativeSize, left);
    if (out->NativeAvailable < out->NativeSize) out->Problems |= kOle1NativeShort;
}

ByteView Ole1Native(const RtfObject& object) {
    ByteView native;
    SubView(ByteView{object.Data.data(), object.Data.size()}, object.Ole.NativeOffset, object.Ole.NativeAvailable,
            &native);
    return native;
}

bool IsRtf(ByteView image) {
    return image.size >= 4 && image.data[0] == '{' && image.data[1] == '\\' && image.data[2] == 'r' &&
           image.data[3] == 't';
}

bool ScanRtf(ByteView image, RtfScan* out) {
    *out = RtfScan{};
    if (!IsRtf(image)) return false;
    Scanner s;
    s.In = image;
    s.Out = out;
    s.Run();
    return true;
}

const char* RtfObjectFlagText(uint32_t bit) { return FindText(kObjectTexts, bit); }
const char* RtfScanProblemText(uint32_t bit) { return FindText(kScanTexts, bit); }
const char* Ole1ProblemText(uint32_t bit) { return FindText(kOle1Texts, bit); }
