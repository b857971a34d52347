// The folding of VBA string expressions on arbitrary text: the input is cut
// at NUL bytes into the modules of one project (so that constants cross
// modules). Checks the limits on every folded string: its value's size, its
// expression's, the number kept, a line inside its module, and the project's
// rows made of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/fold_rows.h"
#include "analysis/vba_fold.h"
#include "base/limits.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "VBA folding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each module in a heap block of its exact size, so that a read past its
    // end is caught.
    std::vector<std::vector<uint8_t>> texts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && texts.size() < 4) texts.emplace_back();
        else texts.back().push_back(data[i]);
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < texts.size(); ++i) names.push_back("Module" + std::to_string(i + 1));
    std::vector<VbaFoldModule> modules;
    for (size_t i = 0; i < texts.size(); ++i)
        modules.push_back(VbaFoldModule{names[i], ByteView{texts[i].data(), texts[i].size()}});
    VbaFoldResult r;
    FoldVbaProject(modules, &r);
    if (r.Strings.size() > kFoldValueLimit) Broken("more strings than the limit");
    for (const VbaFolded& f : r.Strings) {
        if (f.Module >= texts.size()) Broken("module out of range");
        uint64_t lines = 1;
        for (uint8_t c : texts[f.Module]) lines += c == '\n';
        if (f.Line < 1 || f.Line > lines || f.Count < 1) Broken("line or count out of range");
        if (f.Value.size() > kFoldStringLimit) Broken("value over the size limit");
        if (f.Expression.size() > kVbaFieldLimit || f.Names.size() > kVbaFieldLimit || f.Procedure.size() > kVbaFieldLimit)
            Broken("field over its limit");
        if (f.Ops == 0 || f.Expression.empty()) Broken("a literal alone reported");
    }
    std::vector<FoldKeptModule> kept;
    for (size_t i = 0; i < texts.size(); ++i)
        kept.push_back(FoldKeptModule{"VBA", names[i], "VBA/" + names[i],
                                      std::string(texts[i].begin(), texts[i].end())});
    std::vector<const FoldKeptModule*> project;
    for (const FoldKeptModule& m : kept) project.push_back(&m);
    AnalysisReport report;
    AddProjectFoldedRows(project, &report);
    if (report.Rows.size() > kRunFindingLimit) Broken("more rows than the run keeps");
    return 0;
}
