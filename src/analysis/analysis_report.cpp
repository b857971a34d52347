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

// Remembers that a row of `group` was not kept.
void NoteCutGroup(AnalysisReport* report, const std::string& group) {
    for (const std::string& g : report->CutGroups)
        if (g == group) return;
    report->CutGroups.push_back(group);
}

}  // namespace

bool AddIndicatorRow(IndicatorRow row, AnalysisReport* report) {
    // The row's kind: rows of one kind differ only in what they name.
    std::string kind = row.Category + '\x1f' + row.Group + '\x1f' + row.Description + (row.Context == "comment" ? "\x1f#" : "");
    const bool full = report->Rows.size() >= kRunFindingLimit;
    if (full && (report->KindsKept.count(kind) != 0 || report->Rows.size() >= kRunFindingLimit + kRunFindingKindLimit)) {
        if (!report->RowLimitSaid)
            report->Notes.push_back("LIMIT REACHED: analysis findings: more than " + std::to_string(kRunFindingLimit) +
                                    " findings in this run; the rest are not listed (the first of each kind is)");
        report->RowLimitSaid = true;
        report->LimitReached = true;
        NoteCutGroup(report, row.Group);
        return false;
    }
    report->KindsKept.insert(std::move(kind));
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
        AddIndicatorRow(std::move(r), report);
    }
    const std::string in = " in module " + module;
    if (a.FindingLimitReached) {
        report->LimitReached = true;
        report->Notes.push_back("LIMIT REACHED: findings per module: " + std::to_string(a.DroppedOccurrences) +
                                " occurrences not listed (the first of each kind is)" + in);
        for (uint32_t g = 0; g < 32; ++g)
            if ((a.DroppedGroups & (1u << g)) != 0) NoteCutGroup(report, RuleGroupName(static_cast<RuleGroup>(g)));
    }
    if (a.DecodedLimitReached) {
        report->LimitReached = true;
        report->Notes.push_back("LIMIT REACHED: decoded bytes per module: some strings not decoded (listed as such)" + in);
    }
    if (a.DepthLimitReached) {
        report->LimitReached = true;
        report->Notes.push_back("LIMIT REACHED: decoding depth: some values not decoded again" + in);
    }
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
            // Rows of the line's groups dropped at a limit: the count is a floor.
            for (const std::string& g : report->CutGroups)
                if (g == s.Groups[0] || (!s.Groups[1].empty() && g == s.Groups[1])) {
                    line.Detail += ", more not listed";
                    break;
                }
        }
        report->Summary.push_back(std::move(line));
    }
    report->Summary.push_back(SummaryLine{"encrypted_content", "Encrypted content", encrypted, {}});
}
