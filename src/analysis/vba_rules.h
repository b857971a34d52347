// The macro analysis's rules: one table of data (a row per keyword, auto-run
// procedure name, indicator kind and decoded-string kind) and the automaton
// built once from its keyword rows, which finds all of them in one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/vba_analysis.h"
#include "base/byte_view.h"

enum class RuleKind : uint8_t {
    Keyword,     // found by the automaton (case-insensitive, identifier-bounded)
    ProcName,    // AutoExec: a Sub/Function declared with exactly this name
    ProcPrefix,  // AutoExec: a procedure whose name begins with this
    ProcSuffix,  // AutoExec: a procedure whose name ends with this after at least one character
    Declare,     // the Declare statement: a native function in a DLL
    Indicator,   // the description of one kind of IOC (Pattern names the kind)
    Decoded,     // the description of one kind of decoded string
    Undecoded,   // a string of that kind the decoding budget left undecoded (Pattern: the Decoded row's)
};

// Where a keyword rule counts. Rules naming VBA statements and operators are
// CodeOnly; command-line switches and words that are ordinary VBA
// identifiers in code (IEX, -enc: a subtraction) are StringOnly, where
// "string" includes decoded values.
enum class RuleWhere : uint8_t { Anywhere, CodeOnly, StringOnly };

// What happens after a keyword rule matched in code, besides its finding.
enum class RuleAction : uint8_t {
    None,
    StringArg,   // the string literal passed to it becomes the finding's Argument
    StrReverse,  // StrReverse("..."): the reversed literal is a decoded string
    ChrChain,    // Chr(n) & Chr(n) & "..." of constants: the result is a decoded string
};

struct VbaRule {
    std::string_view Pattern;  // keyword (ASCII; matched ignoring case), procedure name/prefix/suffix, kind name
    FindingCategory Category;
    RuleKind Kind;
    RuleWhere Where;
    RuleAction Action;
    bool AnsiWide;     // the names ending in A and W match too (Win32 API pairs)
    uint8_t MinCount;  // reported once seen this many times in the module (1: at once)
    const char* Description;
    RuleGroup Group;
};

// Every rule, in a fixed order (the order never changes what is found).
std::span<const VbaRule> VbaRules();

// The index of the first row of `kind` whose Pattern equals `pattern`
// (exactly), or SIZE_MAX. For the fixed rows the analysis names (indicator
// and decoded-string kinds, the Declare row).
size_t FindVbaRule(RuleKind kind, std::string_view pattern);

// A dense automaton over all keyword rows (Aho-Corasick with every failure
// transition folded in): one table lookup per input byte. Bytes are folded
// to lower case (ASCII) by the class table.
struct VbaAutomaton {
    struct Out {
        uint16_t Rule;    // index into VbaRules()
        uint8_t Length;   // bytes of the matched pattern
        RuleWhere Where;  // the rule's Where, kept here so that a match reads one table
    };
    // States are numbered with the ones where no keyword ends first, and
    // Next holds each target's row offset (state * Classes, plus one for a
    // state where a keyword ends), so that a scan step is one add and one
    // load: state = Next[state + Class[byte]], and a keyword ends where
    // state >= FirstOutputRow. Classes is even, so those row offsets are
    // exactly the odd ones (one bit tells for several states at once). The
    // offsets are 16 bits wide (the table is half the size, and more of it
    // stays in the first-level cache); a byte of class 0 takes every state
    // to the root, 0.
    uint8_t Class[256] = {};  // byte -> input class; 0 for bytes in no pattern
    uint32_t Classes = 0;
    uint32_t FirstOutputRow = 0;
    std::vector<uint16_t> Next;         // row offset + class -> row offset
    std::vector<uint32_t> OutBegin;     // Outs[OutBegin[s] .. OutBegin[s+1]) end at state s (StateOfRow), longest first
    std::vector<Out> Outs;
    // row / Classes rounded down, without a division: rows are below 2^16
    // and multiples of Classes or one more, and RowReciprocal is 2^32 /
    // Classes rounded up, so the product's error stays under 1 - 1/Classes.
    uint64_t RowReciprocal = 0;
    uint32_t StateOfRow(uint32_t row) const { return static_cast<uint32_t>((row * RowReciprocal) >> 32); }
};

// Built on first use (thread-safe) and kept for the life of the process.
const VbaAutomaton& GetVbaAutomaton();

// A place in a text where a keyword ends: the automaton's state after
// t[Pos] is an output state (State is its row offset, >= FirstOutputRow).
struct VbaKeywordEnd {
    size_t Pos;
    uint32_t State;
};

// Runs the automaton from the root over every byte of `text` and replaces
// *out with each place where it is in an output state, in text order: the
// same as one step per byte from start to end. A long text is cut after
// bytes of class 0 (where every state returns to the root) into pieces
// whose automata run side by side, so that the steps of one piece do not
// wait on the loads of another. Each Pos is base plus the offset in text
// (text may be a stretch of a longer one that begins at the root state).
void FindVbaKeywordEnds(const VbaAutomaton& a, ByteView text, std::vector<VbaKeywordEnd>* out, size_t base = 0);

// True for bytes that can be part of a VBA identifier: ASCII letters,
// digits, '_' and every byte from 0x80 (letters of the code page).
inline constexpr auto kVbaIdentByte = [] {
    std::array<bool, 256> a{};
    for (int c = 0; c < 256; ++c)
        a[static_cast<size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    return a;
}();
inline bool IsVbaIdentByte(uint8_t c) { return kVbaIdentByte[c]; }
