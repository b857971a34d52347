// Macro analysis of one VBA module's decompressed source text: procedures
// Office runs by itself, suspicious operations, indicators (URLs, IP
// addresses, domains, executable and script file names) and strings hidden
// as hex, base64, StrReverse or Chr concatenations, decoded and scanned again.
//
// What is looked at where:
// - Code: every keyword rule (see vba_rules.h), procedure declarations (the
//   auto-run triggers) and Declare statements.
// - String literals: keyword rules too (a string is what ends up executed:
//   "WScript.Shell", "powershell -enc ..."), except the rules that name VBA
//   statements or operators ("Kill", "Xor", "For Output": words in a message
//   mean nothing there); indicators; hex and base64 strings.
// - Comments (' ... and Rem ..., continued with " _" like code): no keyword
//   rule is reported, since nothing in a comment runs. Indicators are still
//   reported, with Context Comment, so that a caller can show or drop them.
// - Decoded values: keyword rules (as in a string), indicators and encoded
//   strings again, up to kVbaDecodeDepthLimit levels deep.
//
// Each rule, indicator or decoded string gives one finding per module with
// its first line and the number of times it was seen; the result is bounded
// by the limits in base/limits.h and says when one was reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/indicator_type.h"

// The stable names of the categories (FindingCategoryName) are part of the
// output: keep them.
enum class FindingCategory : uint8_t {
    AutoExec,       // "AutoExec": a procedure Office (or an ActiveX control) runs by itself
    Suspicious,     // "Suspicious": an operation malware uses
    Ioc,            // "IOC": URL, IP address, domain or executable/script file name
    HexString,      // "Hex String": a hex string that decodes to text
    Base64String,   // "Base64 String": a base64 string that decodes to text
    StrReverse,     // "StrReverse": StrReverse("...") of a literal
    ChrConcat,      // "Chr Concatenation": Chr(n) & Chr(n) ... of constants
};
const char* FindingCategoryName(FindingCategory c);

// What kind of behaviour a finding belongs to: the lines of the summary a
// person reads at a glance. Stable names (RuleGroupName) are output too.
enum class RuleGroup : uint8_t {
    AutoRun,       // "auto-run"
    Execution,     // "execution": programs, command lines, PowerShell, COM objects that run things
    Network,       // "network": downloads and uploads
    FileSystem,    // "file system": writes, copies and deletes files
    Registry,      // "registry"
    Native,        // "native code": DLL functions, process memory, shellcode runners
    Obfuscation,   // "obfuscation": hidden strings and self-changing macros
    AntiAnalysis,  // "anti-analysis": hidden windows, warnings off, sandbox checks
    Indicator,     // "indicator": URLs, IP addresses, domains, file names
    Decoded,       // "decoded": strings decoded from hex, base64, StrReverse, Chr chains
};
const char* RuleGroupName(RuleGroup g);

// Where the first occurrence was seen (an indicator seen in a comment and
// in a string is one finding, with the context it was first seen in).
enum class FindingContext : uint8_t {
    Code,     // outside strings and comments
    String,   // inside a string literal
    Comment,  // inside a comment (indicators only)
    Decoded,  // inside a decoded value (Depth says how deep)
};
const char* FindingContextName(FindingContext c);

struct VbaFinding {
    FindingCategory Category = FindingCategory::Suspicious;
    RuleGroup Group = RuleGroup::Execution;
    // The keyword as written in the text (its case kept), the procedure name
    // for AutoExec, the indicator itself for IOC, the encoded text (cut to
    // kVbaFieldLimit) for decoded strings.
    std::string Keyword;
    // What it means: fixed text from the rule table, never built from input.
    std::string Description;
    // What the operation acts on, when it is cheap to tell: the string
    // CreateObject/GetObject are given ("WScript.Shell"), "dll!Function" of a
    // Declare statement, the kind of indicator ("URL", "IP address",
    // "domain", "file name"). Empty otherwise.
    std::string Argument;
    // The decoded text, for the encoded-string categories; empty otherwise.
    std::string DecodedValue;
    // The procedure (Sub, Function, Property) the first occurrence lies in;
    // empty at module level.
    std::string Procedure;
    // 1-based line of the first occurrence (of the encoded string, for
    // findings inside decoded text; for a rule reported only after several
    // occurrences, such as Replace, of the one that made it count).
    uint32_t Line = 0;
    uint32_t Count = 0;  // occurrences in the module
    uint32_t Depth = 0;  // 0: in the module text; n: inside a value decoded n times
    FindingContext Context = FindingContext::Code;
    bool Clipped = false;  // a text field was cut to kVbaFieldLimit bytes
    // For an indicator (category IOC): what kind Keyword is. None otherwise.
    IndicatorType Type = IndicatorType::None;
};

struct VbaAnalysis {
    std::string ModuleName;
    std::vector<VbaFinding> Findings;  // in order of first occurrence (decoded findings after the string that held them)
    // kVbaFindingLimit: some findings were not kept. The first finding of
    // each rule (in comments, and elsewhere) is kept all the same, so a flood
    // of one kind never hides another kind.
    bool FindingLimitReached = false;
    uint64_t DroppedOccurrences = 0;   // occurrences of findings not kept (a finding seen twice counts twice)
    uint32_t DroppedGroups = 0;        // bit per RuleGroup that had a finding not kept
    // kVbaDecodedBytesLimit: some strings were not decoded (each is a
    // finding of its own, in the obfuscation group: "not decoded").
    bool DecodedLimitReached = false;
    bool DepthLimitReached = false;    // kVbaDecodeDepthLimit: some decoded values were not decoded again
};

// Analyses one module's text (bytes in the project's code page; lines end in
// CR LF or LF) and replaces *out with the result. Never fails: text that is
// not VBA gives few or no findings. Time is linear in text.size plus the
// decoded bytes (themselves bounded).
void AnalyzeVbaModule(ByteView text, std::string_view moduleName, VbaAnalysis* out);
