// Folding of Excel 4 formulas: what a macro sheet builds, found without
// running it. A constant folder over the decoded formula text of each cell:
// strings and numbers, &, CONCATENATE, CHAR, CODE, MID, LEFT, RIGHT, LEN,
// LOWER, UPPER, TRIM, SUBSTITUTE, INT, arithmetic, and references to cells
// whose value folds (a label, or a formula that folds). Control flow is not
// followed and nothing is run: IF, GOTO and loops are not taken.
//
// What it reports:
//   - FORMULA / FORMULA.FILL / FORMULA.ARRAY writes whose value folds: the
//     text written and the cell it goes to. A written formula is folded in
//     turn (it may write another one), up to kXlmFoldRoundLimit rounds, and
//     handed back as a cell of its own so that it is analysed like the
//     sheet's own formulas.
//   - EXEC, CALL, REGISTER, REGISTER.ID, RUN and calls of URLDownloadToFile
//     whose arguments fold: the values.
//   - GET.WORKSPACE, GET.WINDOW and GET.DOCUMENT: what each reads, said as
//     the sandbox check it is.
//
// Bounded by the kFold* limits (steps, depth, value size, values kept) and
// kXlmFoldRoundLimit in base/limits.h; reaching one is said in the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xlm/xlm.h"

enum class XlmFoldKind : uint8_t {
    Write,         // a FORMULA write: Value is the text written, Target the cell
    Call,          // EXEC, CALL, REGISTER ...: Value is the folded arguments, ", "-separated
    SandboxCheck,  // GET.WORKSPACE(n) ...: Detail says what it reads
};

struct XlmFoldItem {
    XlmFoldKind Kind = XlmFoldKind::Call;
    std::string Sheet;     // where the formula is
    std::string Cell;
    std::string Function;  // "FORMULA", "EXEC", "GET.WORKSPACE(13)"
    std::string Target;    // Write: "Sheet!A1"
    std::string Value;     // Write and Call; at most kFoldStringLimit bytes (a Call's arguments each)
    std::string Detail;    // SandboxCheck: what it reads (fixed text)
    uint32_t Count = 1;    // the same item at other cells
};

struct XlmFoldResult {
    std::vector<XlmFoldItem> Items;  // in the order met, the same item once
    // Formulas written by FORMULA writes, as cells (Sheet, Cell: the target;
    // Formula: the text written), in the order written.
    std::vector<XlmCell> Written;
    bool StepLimitReached = false;
    bool DepthLimitReached = false;
    bool SizeLimitReached = false;
    bool ValueLimitReached = false;
    bool RoundLimitReached = false;
};

// Folds every formula of `report` (and the formulas they write) and
// replaces *out with what it finds. Never fails.
void FoldXlmFormulas(const XlmReport& report, XlmFoldResult* out);
