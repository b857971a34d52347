// Folding of VBA string expressions: what the code builds, found without
// running anything. A constant folder over each statement's expressions:
// string and number literals, & and + concatenation, integer arithmetic,
// the string functions malware hides text with (Chr, ChrW, ChrB, Asc,
// StrReverse, Replace, Mid, Left, Right, LCase, UCase, Trim, Split, Join,
// Array, Hex, Val, ...), the vb* constants, and variables and constants
// assigned exactly once in the whole project with a value that folds.
//
// What is never folded: a name assigned twice or more (anywhere in the
// project), a loop variable, a procedure's parameter, a name written by
// ReDim, Mid, LSet, RSet, Input or Get, a name that refers to itself, and
// anything read at run time (document properties, cells, forms, files,
// environment). A value is either known exactly or not at all.
//
// Work is bounded by the kFold* limits in base/limits.h (steps, depth,
// value size, values kept); reaching one is said in the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"

// One module of a project as the folder reads it (its text in the project's
// code page; lines end in CR LF or LF).
struct VbaFoldModule {
    std::string_view Name;
    ByteView Text;
};

// What a folded value was built with: bits, named by FoldOpsText.
enum : uint32_t {
    kFoldConcat = 1u << 0,     // & or + of two strings
    kFoldChr = 1u << 1,        // Chr, ChrW, ChrB
    kFoldAsc = 1u << 2,        // Asc, AscW, AscB
    kFoldReverse = 1u << 3,    // StrReverse
    kFoldReplace = 1u << 4,    // Replace
    kFoldSubstring = 1u << 5,  // Mid, Left, Right
    kFoldCase = 1u << 6,       // LCase, UCase, Trim, LTrim, RTrim
    kFoldSplitJoin = 1u << 7,  // Split, Join, Array and indexing into one
    kFoldHexVal = 1u << 8,     // Hex, Oct, Val, CStr, CLng, Str
    kFoldArith = 1u << 9,      // arithmetic on numbers
    kFoldConstant = 1u << 10,  // a variable or constant assigned once
    kFoldRepeat = 1u << 11,    // String, Space
};
// "&, Chr, StrReverse" for the bits set, in a fixed order.
std::string FoldOpsText(uint32_t ops);
// The functions that hide text (all but concatenation, case, arithmetic and
// constants): a value most of whose bytes they made is reported whatever
// it says.
inline constexpr uint32_t kFoldHidingOps =
    kFoldChr | kFoldAsc | kFoldReverse | kFoldReplace | kFoldSubstring | kFoldSplitJoin | kFoldHexVal;

// An expression that folds to a string: the largest one around it that still
// folds. One per module and value, with the number of times it was met.
struct VbaFolded {
    uint32_t Module = 0;      // index into the modules given
    std::string Expression;   // its source text, cut to kVbaFieldLimit (Clipped)
    std::string Value;        // at most kFoldStringLimit bytes
    uint32_t Ops = 0;         // kFold* bits
    std::string Names;        // the constants and variables it used, ", "-separated (cut to kVbaFieldLimit)
    // Bytes of Value that functions of kFoldHidingOps made (a Chr call
    // makes one, a StrReverse its whole result).
    uint32_t Hidden = 0;
    std::string Procedure;    // of its first occurrence; empty at module level
    uint32_t Line = 0;        // 1-based line of its first occurrence
    uint32_t Count = 1;
    bool Clipped = false;
};

struct VbaFoldResult {
    std::vector<VbaFolded> Strings;  // by module, then in order of first occurrence
    bool StepLimitReached = false;   // kFoldStepFloor/kFoldStepsPerByte
    bool DepthLimitReached = false;  // kFoldDepthLimit
    bool SizeLimitReached = false;   // kFoldStringLimit
    bool ValueLimitReached = false;  // kFoldValueLimit
};

// Folds every expression of every module of one project (constants are
// shared across its modules) and replaces *out with what folds to a string
// through at least one operation (a literal alone is no fold). Never fails.
void FoldVbaProject(const std::vector<VbaFoldModule>& modules, VbaFoldResult* out);
