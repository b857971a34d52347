// The analysis report of one run: every module's findings (and what the
// other analyses add: Excel 4 macro sheets, DDE, external links, Equation
// Editor objects, stomping) turned into rows for the sink, under one limit
// for the run, and the summary drawn from them.
#pragma once

#include <string_view>

#include "analysis/vba_analysis.h"
#include "base/sink.h"

// Appends one module's findings as rows (the module's name, the stream or
// part that holds it, the finding's fields). Past kRunFindingLimit rows the
// report says the limit was reached and keeps no more.
void AddModuleRows(const VbaAnalysis& a, const std::string& module, const std::string& where, AnalysisReport* report);

// Appends one row (from any analysis) under the same limit. False when it
// was not kept.
bool AddIndicatorRow(IndicatorRow row, AnalysisReport* report);

// Fills report->Summary from its rows: one line per behaviour of the fixed
// summary table, in its order. `encrypted`: content the run could not open.
void BuildSummary(AnalysisReport* report, bool encrypted);

// The summary groups that rows of the other analyses carry (the VBA rules
// carry RuleGroupName's words).
inline constexpr std::string_view kGroupXlm = "excel 4 macros";
inline constexpr std::string_view kGroupDde = "dde";
inline constexpr std::string_view kGroupExternalLink = "external link";
inline constexpr std::string_view kGroupEquation = "equation editor";
inline constexpr std::string_view kGroupStomping = "stomping";
