// The analyst's own YARA rules, run over the bytes the walk hands over: the
// file itself and every part it opens (package members, VBA source, decoded
// RTF objects, ...). The rules are compiled once per process (before any
// worker is forked) and each part is scanned with the externals `part_kind`
// and `part_path` set, so that a rule can say where it applies:
//
//     rule AutoOpenInMacro { strings: $a = "AutoOpen" nocase
//                            condition: part_kind == "vba source" and $a }
//
// One RuleScanBudget per run bounds what all scans of that run may take
// (bytes, kept matches, time); reaching a limit is flagged there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_view.h"
#include "base/limits.h"

// Compiled rules (owned by the caller; freed by FreeRuleSet).
struct RuleSet;

struct RuleCompileError {
    std::string File;     // the rule file (or the folder or path given)
    int Line = 0;         // 0: not about a line (the file cannot be opened, ...)
    std::string Message;
    bool Warning = false; // a warning does not stop the compilation
};

// Compiles rule files. Each path is a file or a folder; a folder stands for
// every *.yar and *.yara file directly in it (not in its subfolders; hidden
// files skipped), in name order. Each file's rules go into a namespace named
// after the file (its name without the extension), so that two rule files
// may both name a rule "Suspicious". The externals `part_kind` and
// `part_path` are declared (empty strings). Returns null, with at least one
// error in *errors, when anything fails to compile; warnings are added to
// *errors either way.
RuleSet* CompileRules(const std::vector<std::string>& paths, std::vector<RuleCompileError>* errors);

// Rules saved by SaveCompiledRules (or by yarac 4.2). Compiled rules hold
// code YARA runs without checking it as the compiler would: load only files
// the analyst compiled. Null with *error set on failure.
RuleSet* LoadCompiledRules(const std::string& path, std::string* error);

// Writes the compiled rules to `path` as a new file moved into place (never
// through an existing entry at that name). False with *error set on failure.
bool SaveCompiledRules(const RuleSet* rules, const std::string& path, std::string* error);

void FreeRuleSet(RuleSet* rules);

// Number of rules in the set (private ones included).
uint32_t RuleCount(const RuleSet* rules);

struct RuleStringMatch {
    std::string Identifier;  // "$a"
    uint64_t Offset = 0;     // from the start of the part scanned
    uint32_t Length = 0;
};

struct RuleMatch {
    std::string Rule;
    std::string Namespace;
    std::vector<std::string> Tags;
    std::vector<std::pair<std::string, std::string>> Meta;  // integers and booleans as text
    std::vector<RuleStringMatch> Strings;                     // in rule order, then offset order
    bool StringsCut = false;  // more offsets than kept (kRuleStringMatchLimit or kRuleOffsetRunLimit)
};

enum class RuleLimit : uint8_t {
    Bytes,          // kRuleScanBytesLimit: a part was not scanned
    Matches,        // kRuleMatchRunLimit: a matching rule was not kept
    Offsets,        // kRuleOffsetRunLimit: offsets were not kept
    StringMatches,  // YARA's own cap of matches per string: later ones not counted
    Timeout,        // kRuleScanTimeoutSeconds: a scan was stopped
    Memory,         // kRuleScanMemoryLimit: a scan's matches needed more memory; it was stopped
    Count
};

// What all rule scans of one run may still spend, and what they reached.
struct RuleScanBudget {
    uint64_t BytesLeft = kRuleScanBytesLimit;
    uint64_t BytesScanned = 0;
    uint32_t MatchesLeft = kRuleMatchRunLimit;
    uint32_t OffsetsLeft = kRuleOffsetRunLimit;
    uint32_t MatchesKept = 0;
    uint32_t MatchesDropped = 0;  // matching rules not kept (Matches reached)
    uint32_t PartsNotScanned = 0; // parts refused or stopped (bytes, time, error)
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    uint32_t Reached = 0;         // bit per RuleLimit
    // The first string YARA stopped counting ("rule:$a"), and the last error
    // other than a limit (a scan YARA could not finish).
    std::string FirstCappedString;
    std::string LastError;
};

// A fresh budget whose time runs out `seconds` from now.
void StartRuleScanBudget(RuleScanBudget* budget, uint32_t seconds = kRuleScanTimeoutSeconds);

inline bool RuleLimitReached(const RuleScanBudget& b, RuleLimit l) {
    return (b.Reached & (1u << static_cast<uint32_t>(l))) != 0;
}

// The limit's name and what reaching it left out, as the output says it.
const char* RuleLimitText(RuleLimit l);

// Scans one part with the rules. `partKind` ("file", "package part", "vba
// source", "rtf object", "xlm formulas", ...) and `partPath` become the
// externals part_kind and part_path for this scan (a NUL inside either ends
// it). Matching rules are appended to *out with offsets relative to `data`.
// True when the part was scanned to its end; false when it was refused or
// stopped (a limit of the budget, the run's time, a YARA error), which the
// budget records. The rules are not changed: one RuleSet may serve every
// scan of the process.
bool ScanWithRules(const RuleSet* rules, ByteView data, std::string_view partKind, std::string_view partPath,
                   RuleScanBudget* budget, std::vector<RuleMatch>* out);
