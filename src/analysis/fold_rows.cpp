#include "analysis/fold_rows.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/analysis_report.h"
#include "analysis/vba_fold.h"
#include "base/limits.h"

namespace {

std::string Folded(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string RowKey(std::string_view category, std::string_view keyword, std::string_view argument) {
    std::string k(category);
    k += '\x1f';
    k += Folded(keyword);
    k += '\x1f';
    k += Folded(argument);
    return k;
}

// A value worth a row of its own: text (no control bytes but white space),
// with at least three bytes that are not blank.
bool ShowableText(std::string_view s) {
    size_t solid = 0;
    for (char ch : s) {
        const auto c = static_cast<uint8_t>(ch);
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ') continue;
        if (c < 0x20 || c == 0x7F) return false;
        ++solid;
    }
    return solid >= 3;
}

// How many bytes functions that hide text must have made for a value to be
// shown whatever it says: a Chr(34) around a path is no hiding.
constexpr uint32_t kHiddenBytesShown = 3;

}  // namespace

void KeepForFolding(FoldKeeper* keeper, std::string_view project, std::string_view module, std::string_view where,
                    ByteView text) {
    if (text.size > kFoldTextBytesLimit - keeper->Bytes) {
        keeper->LeftOut.emplace_back(module);
        return;
    }
    keeper->Bytes += text.size;
    keeper->Modules.push_back(FoldKeptModule{std::string(project), std::string(module), std::string(where),
                                             std::string(reinterpret_cast<const char*>(text.data), text.size)});
}

void AddProjectFoldedRows(const std::vector<const FoldKeptModule*>& modules, AnalysisReport* report) {
    if (modules.empty()) return;
    std::vector<VbaFoldModule> in;
    in.reserve(modules.size());
    for (const FoldKeptModule* m : modules)
        in.push_back(VbaFoldModule{m->Module, ByteView{reinterpret_cast<const uint8_t*>(m->Text.data()), m->Text.size()}});
    VbaFoldResult res;
    FoldVbaProject(in, &res);
    size_t next = 0;
    for (uint32_t mi = 0; mi < modules.size(); ++mi) {
        const FoldKeptModule& m = *modules[mi];
        const size_t first = next;
        while (next < res.Strings.size() && res.Strings[next].Module == mi) ++next;
        if (first == next) continue;
        // What the module's own rows say already.
        std::unordered_set<std::string> known;
        std::unordered_set<std::string> decoded;
        for (const IndicatorRow& r : report->Rows) {
            if (r.Module != m.Module || r.Where != m.Where) continue;
            known.insert(RowKey(r.Category, r.Keyword, r.Argument));
            if (!r.DecodedValue.empty()) decoded.insert(r.DecodedValue);
        }
        // Every value as a string literal on a line of its own, analysed as
        // module text is: line k + 1 holds value k.
        std::string text;
        for (size_t k = first; k < next; ++k) {
            text += '"';
            for (char c : res.Strings[k].Value) {
                if (c == '"') text += "\"\"";
                else if (c == '\r' || c == '\n') text += ' ';
                else text += c;
            }
            text += "\"\n";
        }
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, m.Module, &a);
        std::vector<std::vector<const VbaFinding*>> added(next - first);
        for (const VbaFinding& f : a.Findings) {
            if (f.Line < 1 || f.Line > added.size()) continue;
            if (!known.insert(RowKey(FindingCategoryName(f.Category), f.Keyword, f.Argument)).second) continue;
            added[f.Line - 1].push_back(&f);
        }
        for (size_t k = first; k < next; ++k) {
            const VbaFolded& s = res.Strings[k];
            const std::vector<const VbaFinding*>& more = added[k - first];
            if (decoded.count(s.Value) != 0) continue;
            if (more.empty() && !(s.Hidden >= kHiddenBytesShown && ShowableText(s.Value))) continue;
            IndicatorRow r;
            r.Category = std::string(kCategoryFoldedString);
            r.Group = std::string(kGroupFolded);
            r.Keyword = s.Expression;
            r.Description = "String the code builds (folded without running it)";
            r.Argument = "built with " + FoldOpsText(s.Ops) + (s.Names.empty() ? "" : "; from " + s.Names);
            r.DecodedValue = s.Value;
            r.Module = m.Module;
            r.Where = m.Where;
            r.Procedure = s.Procedure;
            r.Line = s.Line;
            r.Count = s.Count;
            r.Context = "code";
            r.Clipped = s.Clipped;
            if (!AddIndicatorRow(std::move(r), report)) return;
            for (const VbaFinding* f : more) {
                IndicatorRow x;
                x.Category = FindingCategoryName(f->Category);
                x.Group = RuleGroupName(f->Group);
                x.Keyword = f->Keyword;
                x.Description = f->Description;
                x.Argument = f->Argument;
                x.DecodedValue = f->DecodedValue;
                x.Module = m.Module;
                x.Where = m.Where;
                x.Procedure = s.Procedure;
                x.Line = s.Line;
                x.Count = f->Count;
                x.Context = FindingContextName(FindingContext::Decoded);
                x.Clipped = f->Clipped;
                if (!AddIndicatorRow(std::move(x), report)) return;
            }
        }
    }
    const std::string in_ = " in project " + (modules.front()->Project.empty() ? std::string("(root)") : modules.front()->Project);
    if (res.StepLimitReached) report->Notes.push_back("LIMIT REACHED: folding steps: some expressions not folded" + in_);
    if (res.DepthLimitReached) report->Notes.push_back("LIMIT REACHED: folding depth: some expressions not folded" + in_);
    if (res.SizeLimitReached) report->Notes.push_back("LIMIT REACHED: folded string size: some values not built" + in_);
    if (res.ValueLimitReached) report->Notes.push_back("LIMIT REACHED: folded strings: some values not listed" + in_);
}

void AddFoldedRows(const FoldKeeper& keeper, AnalysisReport* report) {
    // Projects in the order their first module was met.
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::vector<const FoldKeptModule*>> byProject;
    for (const FoldKeptModule& m : keeper.Modules) {
        auto& list = byProject[m.Project];
        if (list.empty()) order.push_back(m.Project);
        list.push_back(&m);
    }
    for (std::string_view p : order) AddProjectFoldedRows(byProject[p], report);
    for (const std::string& m : keeper.LeftOut)
        report->Notes.push_back("LIMIT REACHED: text kept for folding: module " + m + " not folded");
}

namespace {

// The summary group a folded call counts for: what it runs, or what it
// downloads.
std::string CallGroup(const XlmFoldItem& item) {
    std::string lower = Folded(item.Value);
    if (item.Function.starts_with("URLDOWNLOADTOFILE") || lower.find("urldownloadtofile") != std::string::npos)
        return "network";
    if (item.Function == "EXEC" || item.Function == "RUN") return "execution";
    return "native code";
}

const char* CallDescription(const std::string& function) {
    if (function == "EXEC") return "Program or command line an Excel 4 EXEC runs (folded from the formulas)";
    if (function == "RUN") return "Macro an Excel 4 RUN starts (folded from the formulas)";
    if (function.starts_with("URLDOWNLOADTOFILE")) return "Download an Excel 4 macro makes (folded from the formulas)";
    return "DLL function an Excel 4 macro declares or calls, with its arguments (folded from the formulas)";
}

}  // namespace

void AddXlmFoldRows(const XlmFoldResult& fold, const std::string& where, AnalysisReport* report) {
    for (const XlmFoldItem& item : fold.Items) {
        IndicatorRow r;
        r.Keyword = item.Function;
        r.Module = item.Sheet + "!" + item.Cell;
        r.Where = where;
        r.Count = item.Count;
        switch (item.Kind) {
            case XlmFoldKind::Write:
                r.Category = std::string(kCategoryFoldedFormula);
                r.Group = std::string(kGroupFolded);
                r.Argument = "writes " + item.Target;
                r.DecodedValue = item.Value;
                r.Description = "Formula the macro writes into a cell and then runs (folded from the formulas)";
                break;
            case XlmFoldKind::Call:
                r.Category = std::string(kCategoryFoldedCall);
                r.Group = CallGroup(item);
                r.DecodedValue = item.Value;
                r.Description = CallDescription(item.Function);
                break;
            case XlmFoldKind::SandboxCheck:
                r.Category = std::string(kCategorySandboxCheck);
                r.Group = "anti-analysis";
                r.Argument = item.Detail;
                r.Description = "Reads " + item.Detail + ": a sandbox check";
                break;
        }
        if (!AddIndicatorRow(std::move(r), report)) return;
    }
    const std::string in = " in the Excel 4 macros of " + where;
    if (fold.StepLimitReached) report->Notes.push_back("LIMIT REACHED: folding steps: some formulas not folded" + in);
    if (fold.DepthLimitReached) report->Notes.push_back("LIMIT REACHED: folding depth: some formulas not folded" + in);
    if (fold.SizeLimitReached) report->Notes.push_back("LIMIT REACHED: folded string size: some values not built" + in);
    if (fold.ValueLimitReached) report->Notes.push_back("LIMIT REACHED: folded strings: some values not listed" + in);
    if (fold.RoundLimitReached)
        report->Notes.push_back("LIMIT REACHED: formula writes: written formulas not followed further" + in);
}

std::string XlmFoldAnalysisText(const XlmFoldResult& fold) {
    std::string text;
    for (const XlmFoldItem& item : fold.Items) {
        if (item.Kind != XlmFoldKind::Call) continue;
        text += '"';
        for (char c : item.Value) {
            if (c == '"') text += "\"\"";
            else if (c == '\r' || c == '\n') text += ' ';
            else text += c;
        }
        text += "\"\n";
    }
    return text;
}
