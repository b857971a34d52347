// The analyst's rules during one run: every part the walk decodes, the raw
// file, each module's source and the Excel 4 formula text are scanned with
// the run's compiled rules, each match handed to the sink, under one budget
// for the run (bytes, matches, time).
#pragma once

#include <string_view>

#include "base/run_state.h"
#include "rules/rules.h"

struct RulesRun {
    const RuleSet* Set = nullptr;
    RuleScanBudget Budget;
};

// Scans `bytes` as a part of kind `kind` ("file", "package part", "vba
// source", ...) at `path`; matches go to the sink. A part not scanned to its
// end makes the run incomplete. Does nothing without rules.
void ScanPartWithRules(RunState& rs, ByteView bytes, std::string_view kind, std::string_view path);

// Says each rule limit the run reached (once, at the end): a warning line
// "LIMIT REACHED: ...", and the run is incomplete.
void SayRuleLimits(RunState& rs);
