// Folded strings as analysis rows: the module texts of a run kept by
// project, folded once the run has read them all (a project's constants may
// be defined in any of its modules), and each folded string that hides
// something, or says something its module's text does not, made a row. Its
// value is analysed as a string of the module is: the indicators and
// operations found there and nowhere in the module's own rows are rows too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/vba_analysis.h"
#include "base/byte_view.h"
#include "base/sink.h"
#include "xlm/xlm_fold.h"

// The row kinds folding adds (stable words, part of the output).
inline constexpr std::string_view kCategoryFoldedString = "Folded String";  // a VBA expression's value
inline constexpr std::string_view kGroupFolded = "decoded";
inline constexpr std::string_view kCategoryFoldedFormula = "Folded Formula";  // a formula a FORMULA write puts in a cell
inline constexpr std::string_view kCategoryFoldedCall = "Folded Call";        // EXEC, CALL, REGISTER ... arguments
inline constexpr std::string_view kCategorySandboxCheck = "Sandbox Check";    // GET.WORKSPACE ... (group "anti-analysis")

struct FoldKeptModule {
    std::string Project;  // the project's storage (modules of one project fold together)
    std::string Module;   // the module's name as rows name it
    std::string Where;    // its stream
    std::string Text;
};

struct FoldKeeper {
    std::vector<FoldKeptModule> Modules;
    uint64_t Bytes = 0;
    std::vector<std::string> LeftOut;  // modules not kept (kFoldTextBytesLimit)
};

// Keeps one module's text for folding (not past kFoldTextBytesLimit).
void KeepForFolding(FoldKeeper* keeper, std::string_view project, std::string_view module, std::string_view where,
                    ByteView text);

// Folds every project kept and appends its rows (under the run's row
// limit), with a note for each limit reached.
void AddFoldedRows(const FoldKeeper& keeper, AnalysisReport* report);

// The rows of one project's modules (exposed for tests and tools): `texts`
// in project order.
void AddProjectFoldedRows(const std::vector<const FoldKeptModule*>& modules, AnalysisReport* report);

// The rows of an Excel 4 fold (`where`: the workbook or package), with a note
// for each limit reached.
void AddXlmFoldRows(const XlmFoldResult& fold, const std::string& where, AnalysisReport* report);

// The folded call arguments as lines of string literals, to be analysed
// with the formulas (their indicators are the sheet's).
std::string XlmFoldAnalysisText(const XlmFoldResult& fold);
