// The verdict: one judgment over everything a run found, drawn from a fixed
// table (verdict_table.cpp) that says what each kind of finding weighs and
// why. Findings reach it as facts: a few text fields taken from the data the
// analyses hand to the sinks (an analysis row's category, group and keyword,
// a hit's name, a packaged file's class, a rule's tags), so a new analysis
// whose rows carry the usual groups counts without a change here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.h"

// What a fact comes from.
enum class FactKind : uint8_t {
    Row,      // an analysis row: Category, Group, Keyword as the row has them
    Hit,      // a SCAN hit: Category "hit", Group its source, Keyword its name ("unencrypted MZ/PE signature")
    Payload,  // a packaged file: Keyword its class ("executable (PE header)")
    Rule,     // an analyst's rule matched: Group the level its tags name ("malicious"), else ""
    Macro,    // VBA macros were found: Keyword "VBA macros"
    Unread,   // something was not read (encrypted, damaged, a limit): Keyword says what
};

// The text is not copied: it lives in what the fact was taken from (an
// analysis report, the collector's own store) until the verdict is made.
struct VerdictFact {
    FactKind Kind = FactKind::Row;
    std::string_view Category;
    std::string_view Group;
    std::string_view Keyword;
    std::string_view Where;
    uint32_t Count = 1;
    uint32_t Line = 0;  // of Where, when it is a module: "Module1:12"
};

// One row of the verdict table. A fact takes the first row that matches it:
// same Kind, and each of Category, Group and Keyword empty (any) or matching
// (ASCII case ignored; "x*" is a prefix, "*x" a suffix, "*x*" a part, else
// the whole text; "a|b" either). With, when set, names a row group that some other fact
// must show ("auto-run"): a row that only counts beside auto-run code. Rows
// of weight None say "this counts for nothing" and carry no With; a fact they
// take does not count towards any With either (a click handler is no
// auto-run).
struct VerdictRule {
    const char* Id;
    ReasonWeight Weight;
    FactKind Kind;
    std::string_view Category;
    std::string_view Group;
    std::string_view Keyword;
    std::string_view With;
    const char* Why;  // why the row weighs what it does (the README and man page say it)
};

std::span<const VerdictRule> VerdictTable();

// True when `text` matches the table pattern `pattern` (see VerdictRule).
bool VerdictPatternMatches(std::string_view pattern, std::string_view text);

// The verdict over `facts`: each fact's row, the heaviest weight as the
// level, one reason per row and thing found (the first sighting's place, the
// count of the rest), heaviest first, at most kVerdictReasonLimit.
// `incomplete`: the run says it could not read everything.
VerdictReport EvaluateVerdict(const std::vector<VerdictFact>& facts, bool incomplete);

// "clean", "active", "suspicious", "malicious"; and a reason's weight
// ("incomplete" for Unread).
const char* VerdictLevelName(VerdictLevel level);
const char* ReasonWeightName(ReasonWeight weight);
