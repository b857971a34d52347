#include "analysis/analysis_report.h"

#include <string>
#include <utility>

#include "base/limits.h"
#include "base/term_text.h"

namespace {

// The summary: one row per line, in the order shown. A line is "yes" when a
// row of one of its groups was found.
struct SummaryRow {
    const char* Key;
    const char* Label;
    std::string_view Groups[2];
};
constexpr SummaryRow kSummary[] = {
    {"auto_run", "Auto-run", {"auto-run", {}}},
    {"code_execution", "Code execution", {"execution", {}}},
    {"downloads", "Downloads", {"network", {}}},
    {"native_calls", "Native calls", {"native code", {}}},
    {"file_system", "File writes", {"file system", {}}},
    {"obfuscation", "Obfuscation", {"obfuscation", "decoded"}},
    {"excel4_macros", "Excel 4 macros", {kGroupXlm, {}}},
    {"dde", "DDE", {kGroupDde, {}}},
    {"external_links", "External links", {kGroupExternalLink, {}}},
    {"equation_editor", "Equation Editor", {kGroupEquation, {}}},
    {"vba_stomping", "VBA stomping", {kGroupStomping, {}}},
};

}  // namespace

bool AddIndicatorRow(IndicatorRow row, AnalysisReport* report) {
    if (report->Rows.size() >= kRunFindingLimit) {
        if (!report->LimitReached) {
            report->Notes.push_back("LIMIT REACHED: analysis findings: more than " + std::to_string(kRunFindingLimit) +
                                    " findings in this run; the rest are not listed");
        }
        report->LimitReached = true;
        return false;
    }
    report->Rows.push_back(std::move(row));
    return true;
}

void AddModuleRows(const VbaAnalysis& a, const std::string& module, const std::string& where, AnalysisReport* report) {
    for (const VbaFinding& f : a.Findings) {
        IndicatorRow r;
        r.Category = FindingCategoryName(f.Category);
        r.Group = RuleGroupName(f.Group);
        r.Keyword = f.Keyword;
        r.Description = f.Description;
        r.Argument = f.Argument;
        r.DecodedValue = f.DecodedValue;
        r.Module = module;
        r.Where = where;
        r.Procedure = f.Procedure;
        r.Line = f.Line;
        r.Count = f.Count;
        r.Context = FindingContextName(f.Context);
        r.Clipped = f.Clipped;
        r.Type = f.Type;
        if (f.Type != IndicatorType::None) r.Value = f.Keyword;
        if (!AddIndicatorRow(std::move(r), report)) return;
    }
    const std::string in = " in module " + module;
    if (a.FindingLimitReached) {
        report->LimitReached = true;
        report->Notes.push_back("LIMIT REACHED: findings per module: " + std::to_string(a.DroppedOccurrences) +
                                " occurrences not listed" + in);
    }
    if (a.DecodedLimitReached) report->Notes.push_back("LIMIT REACHED: decoded bytes per module: some strings not decoded" + in);
    if (a.DepthLimitReached) report->Notes.push_back("LIMIT REACHED: decoding depth: some values not decoded again" + in);
}

void BuildSummary(AnalysisReport* report, bool encrypted) {
    report->Summary.clear();
    for (const SummaryRow& s : kSummary) {
        SummaryLine line{s.Key, s.Label, false, {}};
        size_t count = 0;
        const IndicatorRow* first = nullptr;
        for (const IndicatorRow& r : report->Rows) {
            if (r.Group != s.Groups[0] && (s.Groups[1].empty() || r.Group != s.Groups[1])) continue;
            // An indicator seen only in a comment runs nothing.
            if (r.Context == "comment") continue;
            if (first == nullptr) first = &r;
            ++count;
        }
        if (first != nullptr) {
            line.Found = true;
            // A summary line stays short: the keyword is cut (the row
            // above has it whole).
            constexpr size_t kDetailKeyword = 60;
            const size_t cut = Utf8CutLength(first->Keyword, kDetailKeyword);
            line.Detail = first->Keyword.substr(0, cut) + (cut < first->Keyword.size() ? "..." : "") +
                          (first->Module.empty() ? "" : " in " + first->Module);
            if (count > 1) line.Detail += " and " + std::to_string(count - 1) + " more";
        }
        report->Summary.push_back(std::move(line));
    }
    report->Summary.push_back(SummaryLine{"encrypted_content", "Encrypted content", encrypted, {}});
}
