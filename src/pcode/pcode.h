// VBA p-code: the compiled form of a module that Office keeps beside its
// source. A module stream starts with its "performance cache" (bytes
// [0, TextOffset)) holding the compiled lines; the compressed source follows.
// Office runs the compiled lines when they suit its own VBA build and the
// source only otherwise, so a document whose compiled code says something
// else than its source ("VBA stomping") hides its real macro from every
// reader of the source.
//
// The compiled code names identifiers by number. The project's
// `_VBA_PROJECT` stream holds the table those numbers refer to; numbers
// below the project's first one name VBA's own keywords and functions (a
// fixed table). Neither layout is documented; the readers here decode the
// layouts of the VBA builds listed in PcodeVersionRows() (each checked
// against real projects) and stop, saying why, wherever the bytes do not fit
// the layout they expect. Nothing is guessed: a version not in the table is
// reported as not decoded.
//
// All functions are pure: they read the views they are given (through the
// bounds-checked ByteView readers) and fill plain structs. Time is linear in
// the input; what is kept is bounded by kPcodeListLimit and
// kPcodeStringBytesLimit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

// One VBA build whose layouts the readers know.
struct PcodeVersionRow {
    uint16_t Version;   // the _VBA_PROJECT Version field
    uint8_t VbaMajor;   // 5, 6 or 7
    const char* Office; // which Office releases write it (fixed text)
};
const PcodeVersionRow* PcodeVersionRows(size_t* count);
// The row for a version; nullptr when the version is not known.
const PcodeVersionRow* FindPcodeVersion(uint16_t version);

// What the `_VBA_PROJECT` stream says.
struct PcodeProject {
    uint16_t Version = 0;  // 0 when the stream is too short to hold one
    // The platform the project was last compiled on (the stream's third
    // reserved field; the module streams repeat it): 1 Windows 32-bit,
    // 2 Macintosh, 3 Windows 64-bit; 0x0E marks a big-endian (PowerPC
    // Macintosh) layout, which is not decoded.
    uint16_t Platform = 0;
    uint8_t VbaMajor = 0;  // from the version row; 0 when unknown
    bool Is64Bit = false;  // compiled by a 64-bit Office: another layout
    const char* Office = "";  // the version row's text; "" when unknown
    // The identifier table was read: module p-code can be decoded.
    bool Decodable = false;
    // Why not (or what went wrong): fixed text, with the version or an
    // offset where it helps; empty when Decodable.
    std::string Problem;
    // The project's identifiers in number order (bytes in the project's code
    // page). Identifiers[i] is named by number FirstProjectId + i.
    std::vector<std::string> Identifiers;
    uint32_t FirstProjectId = 0;
};

// Reads the stream's header and, for a known version, its identifier table.
// Replaces *out. True when Decodable.
bool ReadVbaProjectStream(ByteView vbaProjectStream, PcodeProject* out);

// What a module's compiled code holds. Every list keeps distinct entries in
// order of first occurrence, as written in the identifier table (or the
// literal), bytes in the project's code page.
struct PcodeModule {
    // The line table was found. False for a module without compiled code
    // (TextOffset 0), an unknown project version and damage before the table.
    bool Decoded = false;
    // Every line's operations were read (the p-code of VBA 5 is only
    // counted: its operation numbers are not decoded).
    bool OperationsDecoded = false;
    uint32_t Lines = 0;      // entries of the line table (source lines, Attribute lines excluded)
    uint32_t CodeLines = 0;  // lines holding at least one operation
    uint64_t Operations = 0; // operations read
    // Names from the project's table: every one referred to (as an operand,
    // or as the name of a procedure, variable or type defined).
    std::vector<std::string> Identifiers;
    // VBA's own names referred to (Left, Mid, Select, Me, ...).
    std::vector<std::string> Builtins;
    // Names called: ArgsCall, ArgsMemCall(With) and ArgsLd / ArgsMemLd(With)
    // (which an array index also uses: the compiled code cannot tell them
    // apart), project and built-in names alike.
    std::vector<std::string> Calls;
    // Procedures (Sub, Function, Property, Declare, Event) the module defines.
    std::vector<std::string> Procedures;
    // String literals (LitStr), without quotes.
    std::vector<std::string> Strings;
    // kPcodeListLimit or kPcodeStringBytesLimit stopped some entries from
    // being kept; Dropped counts them.
    bool LimitReached = false;
    uint64_t Dropped = 0;
    // Why decoding stopped: fixed text with the line number or offset; empty
    // when every line was read. What was read before stays listed (only
    // lines read whole contribute).
    std::string Problem;
};

// Decodes the compiled code of one module stream, whose source starts at
// textOffset (MODULEOFFSET of the dir stream). Replaces *out. True when the
// line table was read and every line decoded (for VBA 5: counted).
bool DecodeModulePcode(const PcodeProject& project, ByteView moduleStream, uint32_t textOffset, PcodeModule* out);

// The sentence the tool prints for a module whose compiled code is not what
// its source says.
extern const char* const kStompingSentence;

struct StompingVerdict {
    // The comparison could be made: the p-code was decoded (its operations,
    // or for VBA 5 its line count) without a problem.
    bool Compared = false;
    bool Stomped = false;
    // Why it is stomped: fixed text; empty when not.
    std::string Reason;
    // What only the compiled code holds: project identifiers missing from
    // the source (procedures among them), the calls among those, and string
    // literals missing from the source. Compared without regard to case.
    std::vector<std::string> OnlyInPcode;
    std::vector<std::string> CallsOnlyInPcode;
    std::vector<std::string> StringsOnlyInPcode;
};

// Compares a module's compiled code with its decompressed source (bytes in
// the project's code page, cut at its first zero byte or not). Stomped when
// the source holds no code (nothing but Attribute lines and blank lines)
// while the compiled code has lines with operations, or when identifiers or
// string literals of the compiled code are missing from the source.
// Identifiers are looked for as whole words of the source's code (not in its
// comments or literals); string literals among the source's literals (quotes
// undoubled). The compiler's own names (_Evaluate, _Default, _B_var_*) are
// left out. Only a source cut nowhere but at a zero byte gives a fair
// verdict: a caller that had to cut a text at a limit should not compare it.
// Time linear in both.
void CompareWithSource(const PcodeModule& pcode, ByteView sourceText, StompingVerdict* out);

// A VBA text made of what only the compiled code holds, for the macro
// analysis (AnalyzeVbaModule): an empty Sub per procedure, one line per
// call (the name alone, as a statement) and one assignment per string
// literal (s = "...", quotes doubled). Replaces *out; empty when the
// verdict lists nothing.
void PcodeOnlyText(const PcodeModule& pcode, const StompingVerdict& verdict, std::string* out);
