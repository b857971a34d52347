// Folding of VBA string expressions: a table of small cases per rule, each
// with the strings that must fold (value, and the expression it came from)
// and near-misses that must not (a name assigned twice, a loop, a value read
// at run time); the project-wide constants; the rows a fold adds; the limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "analysis/fold_rows.h"
#include "analysis/vba_fold.h"
#include "base/limits.h"

namespace {

// Wraps the string's bytes in a ByteView without copying, so the view points into s and is only
// valid while s lives. In Fold, the caller's texts outlive every module view for the whole
// FoldVbaProject call.
ByteView View(const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Each folded string as "value <= expression @line".
std::vector<std::string> Fold(const std::vector<std::string>& texts, VbaFoldResult* res = nullptr) {
    std::vector<VbaFoldModule> mods;
    // All names are built in the first loop before any module is made from them, so names stops
    // growing before the module list refers to its elements.
    std::vector<std::string> names;
    names.reserve(texts.size());
    // Modules are named Module1, Module2, … by position, which is why the cross-module test can
    // write Module1.Host for the first text.
    for (size_t i = 0; i < texts.size(); ++i) names.push_back("Module" + std::to_string(i + 1));
    for (size_t i = 0; i < texts.size(); ++i) mods.push_back(VbaFoldModule{names[i], View(texts[i])});
    VbaFoldResult r;
    FoldVbaProject(mods, &r);
    std::vector<std::string> out;
    for (const VbaFolded& f : r.Strings) {
        std::string v = f.Value;
        // Only the value is rewritten, with CR shown as ~ and LF as |, so "a" & vbCrLf & "b" reads
        // a~|b. The expression keeps its raw line breaks, as the line-continuation case expects.
        for (char& c : v)
            if (c == '\r') c = '~';
            else if (c == '\n') c = '|';
        // The "M<n> " prefix is 1-based from the 0-based f.Module, so index 1 prints "M2 ". It
        // appears only when more than one text is folded, so single-module cases are written
        // without it.
        out.push_back((texts.size() > 1 ? "M" + std::to_string(f.Module + 1) + " " : "") + v + " <= " + f.Expression +
                      " @" + std::to_string(f.Line));
    }
    // The full result is moved out only when asked for, so tests can check Count, Procedure, Ops
    // and the limit flags beyond the formatted strings.
    if (res != nullptr) *res = std::move(r);
    return out;
}

// One table row: Name labels a failure, Text is a whole module, and an empty Expected means
// nothing in Text may fold.
struct Case {
    const char* Name;
    std::string Text;
    std::vector<std::string> Expected;
};

void RunCases(const std::vector<Case>& cases) {
    // Each case is folded as a one-module project, and on mismatch the case name and source are
    // printed so a failing row can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(Fold({c.Text}), c.Expected) << c.Name << ":\n" << c.Text;
}

// A literal on its own is never reported: only a value built from pieces or by a function is. A
// string added to a number with + gives no result at all.
TEST(VbaFold, ConcatenationAndCharacterCodes) {
    RunCases({
        {"literal pieces",
         "u = \"ht\" & \"tp\" & \":/\" & \"/evil\" & \".example/p\" & \"ayload.exe\"",
         {"http://evil.example/payload.exe <= \"ht\" & \"tp\" & \":/\" & \"/evil\" & \".example/p\" & \"ayload.exe\" @1"}},
        {"plus of strings", "Shell \"cm\" + \"d.exe\", 0", {"cmd.exe <= \"cm\" + \"d.exe\" @1"}},
        {"chr with arithmetic, hex and octal", "x = Chr(100 + 4) & ChrW(&H74) & Chr$(&O164) & ChrB(224 \\ 2)",
         {"http <= Chr(100 + 4) & ChrW(&H74) & Chr$(&O164) & ChrB(224 \\ 2) @1"}},
        {"numbers joined by &", "x = \"v\" & 2 * 3 & Asc(\"A\")", {"v665 <= \"v\" & 2 * 3 & Asc(\"A\") @1"}},
        {"vb constants", "MsgBox \"a\" & vbCrLf & \"b\"", {"a~|b <= \"a\" & vbCrLf & \"b\" @1"}},
        {"library qualifier", "x = VBA.Chr(65) & VBA.Strings.Chr(66)", {"AB <= VBA.Chr(65) & VBA.Strings.Chr(66) @1"}},
        {"line continuation", "x = \"po\" & _\r\n    \"wershell\"", {"powershell <= \"po\" & _\r\n    \"wershell\" @1"}},
        // Near-misses: a literal alone, a Chr of a value read at run time,
        // a float, an overflow, a string added to a number.
        {"literal alone", "x = \"http://a.example/\"", {}},
        {"run-time value", "x = Chr(Range(\"A1\").Value) & \"b\"", {}},
        {"float", "x = Chr(65.5) & \"b\"", {}},
        {"out of range", "x = Chr(300) & \"b\"", {}},
        {"overflow", "x = Chr(9223372036854775807 * 2) & \"b\"", {}},
        {"string plus number", "x = \"a\" + 1", {}},
    });
}

// Two cases show how unknown calls are handled. An argument of an unknown call is reported as its
// own expression. In a chain broken by an unknown call, only the foldable run before it ("a" &
// "b") appears, and "c" & "d" after it does not.
TEST(VbaFold, StringFunctions) {
    RunCases({
        {"strreverse", "x = StrReverse(\"exe.clac\")", {"calc.exe <= StrReverse(\"exe.clac\") @1"}},
        {"replace", "u = Replace(\"hxxp://evil.example\", \"xx\", \"tt\")",
         {"http://evil.example <= Replace(\"hxxp://evil.example\", \"xx\", \"tt\") @1"}},
        {"replace with start, count and text compare", "x = Replace(\"aXbxc\", \"x\", \"-\", 2, 1, vbTextCompare)",
         {"-bxc <= Replace(\"aXbxc\", \"x\", \"-\", 2, 1, vbTextCompare) @1"}},
        {"mid left right", "x = Mid(\"xxpowxx\", 3, 3) & Left(\"ershellz\", 7) & Right(\"zz.exe\", 4)",
         {"powershell.exe <= Mid(\"xxpowxx\", 3, 3) & Left(\"ershellz\", 7) & Right(\"zz.exe\", 4) @1"}},
        {"case and trim", "x = LCase(\"WSCRIPT\") & UCase(\".shell\") & Trim(\"  x  \")",
         {"wscript.SHELLx <= LCase(\"WSCRIPT\") & UCase(\".shell\") & Trim(\"  x  \") @1"}},
        {"split join array", "x = Join(Split(\"c|m|d\", \"|\"), \"\") & Join(Array(\".\", \"exe\"), \"\")",
         {"cmd.exe <= Join(Split(\"c|m|d\", \"|\"), \"\") & Join(Array(\".\", \"exe\"), \"\") @1"}},
        {"split element", "x = Split(\"a b cmd\")(2)", {"cmd <= Split(\"a b cmd\")(2) @1"}},
        {"hex and val", "x = Hex(255) & Chr(Val(\"&H41\")) & Chr(Val(\" 66\"))",
         {"FFAB <= Hex(255) & Chr(Val(\"&H41\")) & Chr(Val(\" 66\")) @1"}},
        {"string and space", "x = String(3, \"a\") & Space(1) & String(2, 98)", {"aaa bb <= String(3, \"a\") & Space(1) & String(2, 98) @1"}},
        {"argument of an unknown call", "Set o = CreateObject(\"WScript\" & \".Shell\")",
         {"WScript.Shell <= \"WScript\" & \".Shell\" @1"}},
        {"unknown call in a chain: the folded part", "x = \"a\" & \"b\" & Environ(\"TEMP\") & \"c\" & \"d\"",
         {"ab <= \"a\" & \"b\" @1"}},
        // Near-misses: an unknown argument, Mid from 0, a negative Left, a
        // Split with a limit, an index past the end.
        {"unknown argument", "x = Mid(s, 2, 3)", {}},
        {"mid from zero", "x = Mid(\"abc\", 0, 1)", {}},
        {"negative left", "x = Left(\"abc\", -1)", {}},
        {"split limit", "x = Join(Split(\"a,b\", \",\", 1))", {}},
        {"index past the end", "x = Split(\"a b\")(5)", {}},
    });
}

// A name folds only when it is assigned exactly once in the whole text and nothing else can write
// it. The chain case shows each intermediate constant reported at its own line. The function case
// shows an assignment to the function's name serving as the value of K().
TEST(VbaFold, NamesAssignedOnce) {
    RunCases({
        {"constant and variable in another procedure",
         "Const A = \"http://\"\r\nSub S1()\r\n  h = \"evil.example\"\r\nEnd Sub\r\nSub S2()\r\n  Shell A & h & \"/p.exe\"\r\nEnd Sub\r\n",
         {"http://evil.example/p.exe <= A & h & \"/p.exe\" @6"}},
        {"constant list with types", "Private Const P As String = \"po\", Q = P & \"wer\"\r\nx = Q & \"shell\"",
         {"power <= P & \"wer\" @1", "powershell <= Q & \"shell\" @2"}},
        {"chain of constants", "a = Chr(99)\r\nb = a & Chr(109)\r\nc = b & Chr(100)",
         {"c <= Chr(99) @1", "cm <= a & Chr(109) @2", "cmd <= b & Chr(100) @3"}},
        {"function assigned a constant", "Function K()\r\n  K = StrReverse(\"dmc\")\r\nEnd Function\r\nSub S()\r\n  Shell K() & \".exe\"\r\nEnd Sub",
         {"cmd <= StrReverse(\"dmc\") @2", "cmd.exe <= K() & \".exe\" @5"}},
        {"array variable", "p = Array(\"c\", \"al\", \"c\")\r\nx = Join(p, \"\")", {"calc <= Join(p, \"\") @2"}},
        {"single-line if", "If 1 Then x = \"a\" & \"b\" Else y = \"c\" & \"d\"", {"ab <= \"a\" & \"b\" @1", "cd <= \"c\" & \"d\" @1"}},
        // Near-misses.
        {"assigned twice", "s = \"a\"\r\ns = \"b\"\r\nx = s & \"c\"", {}},
        {"loop is not run", "For i = 1 To 3\r\n  s = s & Chr(64 + i)\r\nNext i\r\nx = s & \"!\"", {}},
        {"loop variable", "For i = 65 To 66\r\n  x = Chr(i) & \"b\"\r\nNext", {}},
        {"parameter", "Sub S(ByVal p As String, Optional q = 1)\r\n  p = \"a\"\r\n  x = p & \"b\"\r\nEnd Sub", {}},
        {"read at run time", "s = ActiveDocument.Variables(\"k\").Value\r\nx = s & \"b\"", {}},
        {"written by Mid", "s = \"abc\"\r\nMid(s, 1, 1) = \"z\"\r\nx = s & \"d\"", {}},
        {"read from a file", "s = \"abc\"\r\nLine Input #1, s\r\nx = s & \"d\"", {}},
        {"refers to itself", "s = s & \"a\"\r\nx = s & \"b\"", {}},
        {"element written", "p = Array(\"a\")\r\np(0) = \"z\"\r\nx = Join(p, \"\") & \"b\"", {}},
        {"member of an object", "x = o.Name & \"b\"", {}},
        {"buffer filled by a DLL function", "b = Space(255)\r\nn = GetUserName(b, 255)\r\nx = Left(b, 3) & \"!\"", {}},
        {"assigned again after a line number", "s = \"a\"\r\n10 s = \"b\"\r\nx = s & \"c\"", {}},
        {"assigned in one branch each", "If c Then\r\n  s = \"a\"\r\nElse\r\n  s = \"b\"\r\nEnd If\r\nx = s & \"c\"", {}},
    });
}

TEST(VbaFold, ConstantsAcrossModules) {
    const std::vector<std::string> got = Fold({
        "Public Const Host = \"evil.example\"\r\nPublic Pre\r\nSub Init()\r\n  Pre = StrReverse(\"//:ptth\")\r\nEnd Sub",
        "Sub AutoOpen()\r\n  u = Pre & Host & \"/a.exe\"\r\n  v = Module1.Host & \"!\"\r\nEnd Sub",
    });
    // Pre is assigned in Init yet used in AutoOpen, so a once-assigned module variable counts
    // across procedures and modules. Results come in module order, then line order.
    EXPECT_EQ(got, (std::vector<std::string>{"M1 http:// <= StrReverse(\"//:ptth\") @4",
                                               "M2 http://evil.example/a.exe <= Pre & Host & \"/a.exe\" @2",
                                               "M2 evil.example! <= Module1.Host & \"!\" @3"}));
    // The same name assigned in a second module is no constant.
    EXPECT_EQ(Fold({"Const K = \"a\"", "Sub S()\r\n  K = \"b\"\r\nEnd Sub\r\nx = K & \"c\""}).size(), 0u);
}

TEST(VbaFold, OneResultPerValueWithItsCount) {
    VbaFoldResult r;
    Fold({"Sub S()\r\n  a = \"x\" & \"y\"\r\n  b = \"x\" & \"y\"\r\nEnd Sub"}, &r);
    ASSERT_EQ(r.Strings.size(), 1u);
    EXPECT_EQ(r.Strings[0].Count, 2u);
    EXPECT_EQ(r.Strings[0].Procedure, "S");
    EXPECT_EQ(r.Strings[0].Line, 2u);
    EXPECT_EQ(r.Strings[0].Ops, kFoldConcat);
}

TEST(VbaFold, RowsForWhatFoldingAdds) {
    // A folded URL: its row, and the indicator found in it; a folded
    // message gives none; a StrReverse the module rows decode already is
    // not repeated.
    FoldKeptModule m{"VBA", "Module1", "Macros/VBA/Module1",
                     "Sub AutoOpen()\r\n  u = \"ht\" & \"tp://evil.ex\" & \"ample.com/x\"\r\n"
                     "  MsgBox \"Done\" & vbCrLf & \"Bye\"\r\n  c = Chr(99) & Chr(109) & Chr(100)\r\nEnd Sub\r\n"};
    // The seeded row already holds the decoded "cmd" for Module1, so the folded Chr(99) & Chr(109)
    // & Chr(100) must not add a second row for it.
    AnalysisReport report;
    IndicatorRow known;
    known.Category = "Chr Concatenation";
    known.DecodedValue = "cmd";
    known.Module = "Module1";
    known.Where = "Macros/VBA/Module1";
    report.Rows.push_back(known);
    AddProjectFoldedRows({&m}, &report);
    std::vector<std::string> rows;
    // Starts at 1 to skip the seeded row at index 0, which relies on added rows being appended
    // after existing ones.
    for (size_t i = 1; i < report.Rows.size(); ++i) {
        const IndicatorRow& r = report.Rows[i];
        rows.push_back(r.Category + "/" + r.Group + ":" + r.Keyword + " [" + r.Argument + "] => " + r.DecodedValue +
                       " @" + std::to_string(r.Line) + " " + r.Context + " in " + r.Procedure);
    }
    // Only the URL line gives rows; the MsgBox value gives none. The IOC row has an empty
    // DecodedValue, hence the two spaces in "=>  @2".
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Folded String/decoded:\"ht\" & \"tp://evil.ex\" & \"ample.com/x\" [built with &] => "
                        "http://evil.example.com/x @2 code in AutoOpen",
                        "IOC/indicator:http://evil.example.com/x [URL] =>  @2 decoded in AutoOpen",
                    }));
}

TEST(VbaFold, LimitsAreSaidAndWorkStaysLinear) {
    // Doubling constants stop at the value size limit.
    std::string doubling = "a0 = \"0123456789abcdef\"\r\n";
    // a0 is 16 bytes and each a_i doubles a_(i-1), so a_i is 16·2^i bytes and a39 would be about
    // 8.8e12. Folding must stop, set SizeLimitReached, and keep every value at or below
    // kFoldStringLimit.
    for (int i = 1; i < 40; ++i)
        doubling += "a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " & a" + std::to_string(i - 1) + "\r\n";
    VbaFoldResult r;
    Fold({doubling}, &r);
    EXPECT_TRUE(r.SizeLimitReached);
    for (const VbaFolded& f : r.Strings) EXPECT_LE(f.Value.size(), kFoldStringLimit);

    // Deep parentheses stop at the depth limit.
    const std::string deep = "x = " + std::string(100000, '(') + "\"a\" & \"b\"" + std::string(100000, ')');
    // r is reused: Fold moves a fresh result into it, so DepthLimitReached reflects only this
    // 100000-paren expression.
    Fold({deep}, &r);
    EXPECT_TRUE(r.DepthLimitReached);

    // A long chain of constants, each used many times: every value is
    // built once, copies are paid for, and the whole stays within the
    // step budget and in time.
    std::string chain = "c0 = String(30000, \"x\") & \"y\"\r\n";
    // c0 is 30001 bytes and c1…c49 each just copy the previous one, so all fifty hold the same
    // value.
    for (int i = 1; i < 50; ++i) chain += "c" + std::to_string(i) + " = c" + std::to_string(i - 1) + "\r\n";
    // Each line differs by its trailing number, so no two values merge. At about 60006 bytes each,
    // the 20000 lines would total roughly 1.2e9 bytes if all were kept.
    for (int i = 0; i < 20000; ++i) chain += "y = c49 & c49 & " + std::to_string(i) + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    Fold({chain}, &r);
    // A wall-clock bound measured with steady_clock, so changes to the system clock cannot affect
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Either the step budget or the value limit must have stopped the work.
    EXPECT_TRUE(r.StepLimitReached || r.ValueLimitReached);
    uint64_t kept = 0;
    for (const VbaFolded& f : r.Strings) kept += f.Value.size();
    // The kept values together must stay within kFoldKeptBytesLimit, far below the roughly 1.2e9
    // bytes the chain would produce.
    EXPECT_LE(kept, kFoldKeptBytesLimit);
}

}  // namespace
