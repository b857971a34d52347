// The folding of Excel 4 formulas on arbitrary formula text: each line of the
// input is a cell of column A (a line beginning with '=' a formula, any other
// a label; a line beginning with '>' goes to a second sheet). Checks the
// limits on what it reports and on the formulas written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/fold_rows.h"
#include "base/limits.h"
#include "xlm/xlm_fold.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "Excel 4 folding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XlmReport x;
    uint32_t row = 1;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') continue;
        std::string line(reinterpret_cast<const char*>(data) + start, i - start);
        start = i + 1;
        XlmCell c;
        c.Sheet = "Macro1";
        if (!line.empty() && line.front() == '>') {
            c.Sheet = "Other Sheet";
            line = line.substr(1);
        }
        char cell[16];
        std::snprintf(cell, sizeof cell, "A%u", row++);
        c.Cell = cell;
        if (!line.empty() && line.front() == '=') c.Formula = line;
        else c.CachedValue = line;
        x.Cells.push_back(std::move(c));
        if (x.Cells.size() >= kXlmCellLimit) break;
    }
    XlmFoldResult r;
    FoldXlmFormulas(x, &r);
    if (r.Items.size() > kFoldValueLimit || r.Written.size() > kFoldValueLimit) Broken("over the count limit");
    for (const XlmFoldItem& item : r.Items) {
        if (item.Count < 1 || item.Function.empty()) Broken("item without a function or count");
        if (item.Kind == XlmFoldKind::Write && (item.Value.size() > kFoldStringLimit || item.Target.empty()))
            Broken("write over the size limit or without a target");
        if (item.Kind == XlmFoldKind::SandboxCheck && item.Detail.empty()) Broken("check without what it reads");
    }
    AnalysisReport report;
    AddXlmFoldRows(r, "Workbook", &report);
    XlmFoldAnalysisText(r);
    return 0;
}
