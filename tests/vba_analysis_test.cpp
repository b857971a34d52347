// The macro analysis of one module's text: small fixtures per rule category
// with every row they must produce, near-misses that must produce none, and
// the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "analysis/vba_analysis.h"
#include "analysis/vba_rules.h"
#include "base/limits.h"

namespace {

// One finding as a line: "Category:Keyword [Argument] => Decoded @Line context".
std::string Row(const VbaFinding& f) {
    std::string r = std::string(FindingCategoryName(f.Category)) + ":" + f.Keyword;
    if (!f.Argument.empty()) r += " [" + f.Argument + "]";
    if (!f.DecodedValue.empty()) r += " => " + f.DecodedValue;
    r += " @" + std::to_string(f.Line);
    if (f.Context != FindingContext::Code) r += std::string(" ") + FindingContextName(f.Context);
    if (f.Depth != 0) r += " depth" + std::to_string(f.Depth);
    return r;
}

std::vector<std::string> Rows(const std::string& text) {
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "Module1", &a);
    std::vector<std::string> rows;
    for (const auto& f : a.Findings) rows.push_back(Row(f));
    return rows;
}

struct Case {
    const char* Name;
    const char* Text;
    std::vector<std::string> Expected;
};

void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Rows(c.Text), c.Expected) << c.Name << ":\n" << c.Text;
}

TEST(VbaAnalysis, AutoExecProcedures) {
    RunCases({
        {"word open", "Sub AutoOpen()\r\nEnd Sub\r\n", {"AutoExec:AutoOpen @1"}},
        {"modifiers and case", "Private Sub document_open()\r\nEnd Sub\r\n", {"AutoExec:document_open @1"}},
        {"excel", "Public Static Sub Workbook_Open()\r\nEnd Sub\r\nSub Auto_Close()\r\nEnd Sub\r\n",
         {"AutoExec:Workbook_Open @1", "AutoExec:Auto_Close @3"}},
        {"function counts", "Function AutoExec() As Long\r\nEnd Function\r\n", {"AutoExec:AutoExec @1"}},
        {"activex event suffix", "Private Sub InkPicture1_Painted(ByVal h As Long)\r\nEnd Sub\r\n",
         {"AutoExec:InkPicture1_Painted @1"}},
        {"application events prefix", "Private Sub App_WorkbookOpen(ByVal Wb As Workbook)\r\nEnd Sub\r\n",
         {"AutoExec:App_WorkbookOpen @1"}},
        {"application events of a WithEvents variable", "Private Sub oWord_DocumentOpen(ByVal Doc As Document)\r\n",
         {"AutoExec:oWord_DocumentOpen @1"}},
        {"after a statement separator", "Dim x: Sub AutoNew()\r\n", {"AutoExec:AutoNew @1"}},
        // Near-misses: a name that only contains a trigger, a call of one, a
        // bare suffix, a trigger named in a comment.
        {"helper name", "Sub MyAutoOpenHelper()\r\nEnd Sub\r\n", {}},
        {"trigger called, not declared", "Sub Foo()\r\n  AutoOpen\r\n  Call Document_Open\r\nEnd Sub\r\n", {}},
        {"suffix alone", "Sub _Click()\r\nEnd Sub\r\nSub Click()\r\nEnd Sub\r\n", {}},
        {"comment", "' Sub AutoOpen()\r\nRem Sub Document_Open()\r\n", {}},
    });
}

TEST(VbaAnalysis, SuspiciousKeywordsInCode) {
    RunCases({
        {"shell", "x = Shell(\"calc\", 0)", {"Suspicious:Shell @1"}},
        {"longest match only", "Set o = CreateObject(\"WScript.Shell\")\r\no.Run \"calc\"",
         {"Suspicious:CreateObject [WScript.Shell] @1", "Suspicious:WScript.Shell @1 string",
          "Suspicious:.Run @2"}},
        {"getobject argument", "Set w = GetObject(\"winmgmts:\\\\.\\root\\cimv2\")",
         {"Suspicious:GetObject [winmgmts:\\\\.\\root\\cimv2] @1", "Suspicious:winmgmts @1 string"}},
        {"application.run", "Application.Run \"Macro2\"", {"Suspicious:Application.Run @1"}},
        {"file write", "Open p For Binary As #1\r\nPut #1, , b\r\nClose #1\r\nKill p",
         {"Suspicious:For Binary @1", "Suspicious:Put # @2", "Suspicious:Kill @4"}},
        {"ansi/wide api and download", "r = URLDownloadToFileA(0, u, f, 0, 0)\r\nx = urldownloadtofile(0)",
         {"Suspicious:URLDownloadToFileA @1"}},
        {"registry", "CreateObject(\"WScript.Shell\").RegWrite k, v",
         {"Suspicious:CreateObject [WScript.Shell] @1", "Suspicious:WScript.Shell @1 string",
          "Suspicious:RegWrite @1"}},
        {"anti-analysis", "Application.Visible = False\r\nIf RecentFiles.Count < 3 Then End",
         {"Suspicious:Application.Visible @1", "Suspicious:RecentFiles.Count @2"}},
        {"type character", "t = Environ$(\"TEMP\")", {"Suspicious:Environ @1"}},
        {"replace needs three", "a = Replace(a, \"x\", \"\")\r\na = Replace(a, \"y\", \"\")\r\n",
         {}},
        {"replace chain", "a = Replace(Replace(Replace(a, \"x\", \"\"), \"y\", \"\"), \"z\", \"\")",
         {"Suspicious:Replace @1"}},
        // Near-misses: identifiers that contain a keyword, keywords in
        // comments, statement words inside a message.
        {"identifier boundaries", "Dim Shellfish, MyShell, ShellX\r\nx = oKill + Killer", {}},
        {"comment", "' Shell in a comment\r\nx = 1 ' CreateObject(\"WScript.Shell\")\r\nRem Kill it", {}},
        {"comment continued", "' first _\r\nShell \"x\"\r\ny = 1", {}},
        {"statement words in a string", "MsgBox \"Kill the process, then Shell out\"",
         {"Suspicious:Shell @1 string"}},
        {"switches in code are arithmetic", "x = a -enc + b -nop", {}},
    });
}

TEST(VbaAnalysis, StringsAreScannedCommentsAreNot) {
    // A keyword in a string literal is reported (strings are what gets run);
    // the same keyword in a comment is not; an indicator in a comment is,
    // marked as such.
    RunCases({
        {"powershell command line",
         "c = \"powershell -nop -w hidden -enc SQBFAFgA\"",
         {"Suspicious:powershell @1 string", "Suspicious:-nop @1 string", "Suspicious:-w hidden @1 string",
          "Suspicious:-enc @1 string"}},
        {"indicator in a comment", "' see http://example.com/a\r\nx = 1", {"IOC:http://example.com/a [URL] @1 comment"}},
        {"doubled quotes stay inside the string", "s = \"a \"\"cmd /c\"\" b\" ' cmd /c",
         {"Suspicious:cmd /c @1 string"}},
    });
}

TEST(VbaAnalysis, Indicators) {
    RunCases({
        {"url", "u = \"https://evil.example.net/p/a.exe?x=1\"",
         {"IOC:https://evil.example.net/p/a.exe?x=1 [URL] @1 string"}},
        {"ip", "h = \"10.1.2.3\" & \":8080\"", {"IOC:10.1.2.3 [IP address] @1 string"}},
        {"domain", "h = \"cdn.bad-domain.ru\"", {"IOC:cdn.bad-domain.ru [domain] @1 string"}},
        {"file names", "f = Environ(\"TEMP\") & \"\\svchost.exe\"\r\ng = \"C:\\x\\run.ps1\"",
         {"Suspicious:Environ @1", "IOC:svchost.exe [file name] @1 string", "IOC:run.ps1 [file name] @2 string"}},
        {"carriers and help files", "f = \"invoice.iso\" & \"|notes.one|guide.chm\"",
         {"IOC:invoice.iso [file name] @1 string", "IOC:notes.one [file name] @1 string",
          "IOC:guide.chm [file name] @1 string"}},
        {"dll in declare",
         "Private Declare PtrSafe Function VirtualAlloc Lib \"kernel32.dll\" (ByVal a As LongPtr) As LongPtr",
         {"Suspicious:VirtualAlloc [kernel32.dll!VirtualAlloc] @1", "Suspicious:VirtualAlloc @1",
          "IOC:kernel32.dll [file name] @1 string"}},
        // Near-misses: ProgIDs, versions, member access in code, and an
        // identifier that only looks like a file name.
        {"progids and versions",
         "Set o = CreateObject(\"Excel.Application\")\r\nv = \"1.2.3\"\r\nx = Obj.Net\r\nw = \"Word.Document.8\"",
         {"Suspicious:CreateObject [Excel.Application] @1"}},
        {"code is not scanned for indicators", "x = foo.exe + a.com", {}},
    });
}

// Each indicator says what kind of value it is (the JSON report's type);
// other findings, a decoded string holding a URL among them, say none.
TEST(VbaAnalysis, IndicatorsCarryTheirType) {
    const std::string text =
        "Sub AutoOpen()\r\n"
        "u = \"https://evil.example.net/a\" & \"10.1.2.3\" & \"cdn.bad-domain.ru\" & \"run.ps1\"\r\n"
        "Shell \"687474703A2F2F6576696C2E636F6D2F782E657865\"\r\n"
        "End Sub\r\n";
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "Module1", &a);
    std::vector<std::pair<std::string, IndicatorType>> got;
    for (const VbaFinding& f : a.Findings) got.emplace_back(f.Keyword, f.Type);
    const std::vector<std::pair<std::string, IndicatorType>> want = {
        {"AutoOpen", IndicatorType::None},
        {"https://evil.example.net/a", IndicatorType::Url},
        {"10.1.2.3", IndicatorType::Ip},
        {"cdn.bad-domain.ru", IndicatorType::Domain},
        {"run.ps1", IndicatorType::File},
        {"Shell", IndicatorType::None},
        {"687474703A2F2F6576696C2E636F6D2F782E657865", IndicatorType::None},
        {"http://evil.com/x.exe", IndicatorType::Url},
    };
    EXPECT_EQ(got, want);
}

TEST(VbaAnalysis, DeclareStatements) {
    RunCases({
        {"alias", "Declare Function Sleepy Lib \"kernel32\" Alias \"Sleep\" (ByVal ms As Long) As Long",
         {"Suspicious:Sleepy [kernel32!Sleep] @1"}},
        {"api pair",
         "Private Declare Function EnumSystemLanguageGroupsW Lib \"kernel32\" (ByVal p As Long) As Long\r\n"
         "Private Declare Sub RtlMoveMemory Lib \"kernel32\" (d As Any, s As Any, ByVal n As Long)",
         {"Suspicious:EnumSystemLanguageGroupsW [kernel32!EnumSystemLanguageGroupsW] @1",
          "Suspicious:EnumSystemLanguageGroupsW @1", "Suspicious:RtlMoveMemory [kernel32!RtlMoveMemory] @2",
          "Suspicious:RtlMoveMemory @2"}},
        {"split over lines", "Private Declare PtrSafe Function CreateThread _\r\n  Lib _\r\n \"kernel32\" Alias _\n\"CreateThread\" ()",
         {"Suspicious:CreateThread [kernel32!CreateThread] @1", "Suspicious:CreateThread @1"}},
        {"declare without lib is not one", "Dim Declare_x\r\nDeclare Function", {}},
        {"an underscore that is no continuation", "Declare Function F _x Lib \"kernel32\" ()", {}},
    });
}

TEST(VbaAnalysis, DecodedStrings) {
    RunCases({
        {"hex", "s = \"687474703A2F2F6576696C2E636F6D2F782E657865\"",
         {"Hex String:687474703A2F2F6576696C2E636F6D2F782E657865 => http://evil.com/x.exe @1 string",
          "IOC:http://evil.com/x.exe [URL] @1 decoded depth1"}},
        {"base64 utf-16 (-enc)", "s = \"powershell -enc SQBFAFgAIAAoAGMAYQBsAGMAKQA=\"",
         {"Suspicious:powershell @1 string", "Suspicious:-enc @1 string",
          "Base64 String:SQBFAFgAIAAoAGMAYQBsAGMAKQA= => IEX (calc) @1 string",
          "Suspicious:IEX @1 decoded depth1"}},
        {"strreverse", "x = StrReverse(\"exe.dmc\")",
         {"Suspicious:StrReverse @1", "StrReverse:exe.dmc => cmd.exe @1", "Suspicious:cmd.exe @1 decoded depth1",
          "IOC:cmd.exe [file name] @1 decoded depth1"}},
        {"chr chain with literals and continuation",
         "x = Chr(99) & Chr$(&H6D) + ChrW(100) & \".exe\" _\r\n  & Chr(32)\r\ny = 2",
         {"Suspicious:Chr @1", "Chr Concatenation:Chr(99) & Chr$(&H6D) + ChrW(100) & \".exe\" _\r\n  & Chr(32) => cmd.exe  @1",
          "Suspicious:cmd.exe @1 decoded depth1", "IOC:cmd.exe [file name] @1 decoded depth1",
          "Suspicious:ChrW @1"}},
        {"base64 in base64",
         // "aHR0cDovL2EuYi5ydS94" is base64 of "http://a.b.ru/x"; this is base64 of that.
         "s = \"YUhSMGNEb3ZMMkV1WWk1eWRTOTQ=\"",
         {"Base64 String:YUhSMGNEb3ZMMkV1WWk1eWRTOTQ= => aHR0cDovL2EuYi5ydS94 @1 string",
          "Base64 String:aHR0cDovL2EuYi5ydS94 => http://a.b.ru/x @1 decoded depth1",
          "IOC:http://a.b.ru/x [URL] @1 decoded depth2"}},
        // Near-misses: a single Chr, line breaks by code, GUIDs, words,
        // digits and hex that decodes to bytes.
        {"chr of control characters", "x = \"a\" & Chr(13) & Chr(10)", {"Suspicious:Chr @1"}},
        {"guid and words",
         "Attribute VB_Base = \"0{00020906-0000-0000-C000-000000000046}\"\r\n"
         "s = \"ABCDEFGHIJKLMNOPabcdefgh\"\r\nt = \"0123456789012345\"\r\nu = \"DEADBEEFCAFEBABE\"",
         {}},
    });
}

TEST(VbaAnalysis, ProcedureAndCountAndLines) {
    const std::string text =
        "Attribute VB_Name = \"Module1\"\r\n"
        "Sub Foo()\r\n"
        "  Shell \"a\"\r\n"
        "  x = \"one _\r\n"  // an unterminated string ends at the line's end
        "  Shell \"b\": Shell \"c\"\r\n"
        "End Sub\r\n"
        "Property Get Bar() As String\r\n"
        "  Bar = \"x.vbs\"\r\n"
        "End Property\r\n"
        "y = \"http://z.org\"\n";  // LF only
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "Module1", &a);
    ASSERT_EQ(a.Findings.size(), 3u);
    EXPECT_EQ(a.ModuleName, "Module1");
    EXPECT_EQ(a.Findings[0].Keyword, "Shell");
    EXPECT_EQ(a.Findings[0].Line, 3u);
    EXPECT_EQ(a.Findings[0].Count, 3u);
    EXPECT_EQ(a.Findings[0].Procedure, "Foo");
    EXPECT_EQ(a.Findings[1].Keyword, "x.vbs");
    EXPECT_EQ(a.Findings[1].Line, 8u);
    EXPECT_EQ(a.Findings[1].Procedure, "Bar");
    EXPECT_EQ(a.Findings[2].Keyword, "http://z.org");
    EXPECT_EQ(a.Findings[2].Line, 10u);
    EXPECT_EQ(a.Findings[2].Procedure, "");
    EXPECT_FALSE(a.FindingLimitReached || a.DecodedLimitReached || a.DepthLimitReached);
}

TEST(VbaAnalysis, RepeatsCountAsTheFirstOccurrence) {
    // A string literal seen again, and a Chr chain of the same bytes, are
    // counted from what the first scan found, not scanned again: the count
    // must stay that of a scan. Chains that begin alike but go on (or stop
    // at the text's end) differently are different; a string repeated
    // after the decoding budget ran out is still counted (its value was
    // decoded before: nothing is left unseen, and no limit is reached).
    std::string big;  // hex of text: leaves 10 bytes of the budget after "http://a.ru/x.exe"
    for (size_t i = 0; i < kVbaDecodedBytesLimit - 17 - 10; ++i) big += "61";
    const std::string url = "687474703A2F2F612E72752F782E657865";  // http://a.ru/x.exe
    const struct {
        const char* Name;
        std::string Text;
        std::vector<std::string> Expected;  // Row, its keyword and decoded value cut to 20 bytes, and " xCount"
        bool DecodedLimit;
    } cases[] = {
        {"chains alike",
         "a = Chr(72) & Chr(73)\r\nb = Chr(72) & Chr(73) & Chr(74)\r\nc = Chr(72) & Chr(73)\r\n"
         "d = Chr(72) & Chr(73)\r\nd = Chr(72) & Chr(73) & Chr(74)",
         {"Suspicious:Chr @1 x12", "Chr Concatenation:Chr(72) & Chr(73) => HI @1 x3",
          "Chr Concatenation:Chr(72) & Chr(73) &  => HIJ @2 x2"},
         false},
        {"string after the budget",
         "s = \"" + url + "\"\r\ns = \"" + url + "\"\r\nb = \"" + big + "\"\r\ns = \"" + url + "\"\r\n",
         {"Hex String:687474703A2F2F612E72 => http://a.ru/x.exe @1 string x3",
          "IOC:http://a.ru/x.exe [URL] @1 decoded depth1 x1", "Hex String:61616161616161616161 => aaaaaaaaaaaaaaaaaaaa @3 string x1"},
         false},
        {"new string after the budget",
         "b = \"" + big + std::string(40, '6') + "\"\r\ns = \"" + url + "\"\r\ns = \"" + url + "\"\r\n",
         {"Hex String:61616161616161616161 => aaaaaaaaaaaaaaaaaaaa @1 string x1",
          "Hex String:687474703A2F2F612E72 [34 bytes] @2 string x2"},
         true},
    };
    for (const auto& c : cases) {
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(c.Text.data()), c.Text.size()}, "M", &a);
        std::vector<std::string> rows;
        for (VbaFinding f : a.Findings) {
            f.Keyword.resize(std::min<size_t>(f.Keyword.size(), 20));
            f.DecodedValue.resize(std::min<size_t>(f.DecodedValue.size(), 20));
            rows.push_back(Row(f) + " x" + std::to_string(f.Count));
        }
        EXPECT_EQ(rows, c.Expected) << c.Name;
        EXPECT_EQ(a.DecodedLimitReached, c.DecodedLimit) << c.Name;
    }
}

TEST(VbaAnalysis, CategoryNamesAreStable) {
    EXPECT_STREQ(FindingCategoryName(FindingCategory::AutoExec), "AutoExec");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::Suspicious), "Suspicious");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::Ioc), "IOC");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::HexString), "Hex String");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::Base64String), "Base64 String");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::StrReverse), "StrReverse");
    EXPECT_STREQ(FindingCategoryName(FindingCategory::ChrConcat), "Chr Concatenation");
}

TEST(VbaAnalysis, EveryKeywordRuleIsFoundByTheAutomaton) {
    // Each keyword row, alone in the context it counts in, gives its own
    // rule's finding: no row is shadowed or lost when the automaton is built.
    const auto rules = VbaRules();
    for (size_t r = 0; r < rules.size(); ++r) {
        if (rules[r].Kind != RuleKind::Keyword) continue;
        const std::string p(rules[r].Pattern);
        std::string text = rules[r].Where == RuleWhere::StringOnly ? "x = \" " + p + " \"" : "x " + p + " y";
        for (int i = 1; i < rules[r].MinCount; ++i) text += "\r\nx " + p + " y";
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "M", &a);
        bool found = false;
        for (const auto& f : a.Findings) found = found || (f.Keyword == p && f.Description == rules[r].Description);
        EXPECT_TRUE(found) << p;
    }
}

TEST(VbaAnalysis, KeywordEndsFoundInPiecesAreThoseOfOneStepPerByte) {
    // The automaton runs over four pieces of a long text side by side, each
    // begun at the root after a byte of class 0. Whatever the cut points
    // (keywords across them, no class-0 byte at all, one just before or
    // after a quarter), the ends are those of one step per byte from the
    // start.
    const VbaAutomaton& a = GetVbaAutomaton();
    // The lexer skips the second quote of "" without a step: a quote must
    // take every state to the root, as must the other bytes the lexer acts on.
    for (char c : {'"', '\'', ':', '\n'}) EXPECT_EQ(a.Class[static_cast<uint8_t>(c)], 0) << c;
    auto reference = [&](const std::string& t) {
        std::vector<std::pair<size_t, uint32_t>> r;
        uint32_t s = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            s = a.Next[s + a.Class[static_cast<uint8_t>(t[i])]];
            if (s >= a.FirstOutputRow) r.emplace_back(i, s);
        }
        return r;
    };
    auto repeat = [](const std::string& unit, size_t times) {
        std::string r;
        for (size_t i = 0; i < times; ++i) r += unit;
        return r;
    };
    std::vector<std::string> texts = {"", "x", "Shell", "WScript.Shell\nShell", repeat("shell", 4000)};
    const char* words[] = {"WScript.Shell", "CreateObject", "Shell", "ShellExecuteA", " ", "(", "\"", "\n", "a", "do shell script"};
    uint32_t seed = 7;
    for (int k = 0; k < 6; ++k) {
        std::string t;
        while (t.size() < 5000u + 997u * static_cast<size_t>(k)) {
            seed = seed * 1103515245u + 12345u;
            t += words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
        }
        texts.push_back(t);
    }
    // A lone class-0 byte around each quarter, and one near the end.
    for (size_t at : {size_t{2999}, size_t{3000}, size_t{3001}, size_t{6000}, size_t{11998}}) {
        std::string t = repeat("wscript.shell", 924).substr(0, 12000);
        t[at] = '(';
        texts.push_back(t);
    }
    for (const auto& t : texts) {
        std::vector<VbaKeywordEnd> ends;
        FindVbaKeywordEnds(a, ByteView{reinterpret_cast<const uint8_t*>(t.data()), t.size()}, &ends);
        std::vector<std::pair<size_t, uint32_t>> got;
        for (const auto& e : ends) got.emplace_back(e.Pos, e.State);
        EXPECT_EQ(got, reference(t)) << t.substr(0, 40) << " (" << t.size() << " bytes)";
    }
}

TEST(VbaAnalysis, FindingsDoNotDependOnWhereTheyFallInTheText) {
    // Keyword ends are found a stretch of text at a time, and strings are
    // looked at in blocks of bytes (and at every 14th byte for encoded
    // strings): no occurrence may be lost or counted twice where a stretch
    // or block begins or ends, whatever the alignment.
    for (size_t shift = 0; shift < 6; ++shift) {
        // 6-byte units across several 64 KiB stretches; a stretch is cut
        // only after a byte no keyword holds, so one long word moves the
        // cut well past its even place.
        std::string text(shift, ' ');
        const size_t units = 40000;
        for (size_t u = 0; u < units; ++u) {
            text += "Shell(";
            if (u % 100 == 99) text += "\n";
            if (u == 10000) text += "x = y" + std::string(70000, 'e') + "\n";
        }
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "M", &a);
        ASSERT_EQ(a.Findings.size(), 1u) << shift;
        EXPECT_EQ(a.Findings[0].Keyword, "Shell");
        EXPECT_EQ(a.Findings[0].Count, units) << shift;
    }
    const std::string tail =
        " http://evil.example.com/x.exe 10.1.2.3 a1.2.3.4 run.dll bad.ru aGVsbG8gd29ybGQhIQ== 68656C6C6F2C20776F726C64 "
        "aGVsbG8gd29ybA== 6869207468657265 ";
    const std::vector<std::string> expected = {
        "IOC:http://evil.example.com/x.exe [URL] @1 string",
        "IOC:10.1.2.3 [IP address] @1 string",
        "IOC:run.dll [file name] @1 string",
        "IOC:bad.ru [domain] @1 string",
        "Base64 String:aGVsbG8gd29ybGQhIQ== => hello world!! @1 string",
        "Hex String:68656C6C6F2C20776F726C64 => hello, world @1 string",
        // The shortest of each: 14 base64 characters and "==", 16 hex digits.
        "Base64 String:aGVsbG8gd29ybA== => hello worl @1 string",
        "Hex String:6869207468657265 => hi there @1 string",
    };
    for (size_t k = 0; k < 40; ++k) {
        EXPECT_EQ(Rows("x = \"" + std::string(k, '-') + tail + "\""), expected) << k;
        // Cut at each place: what is left of the string must give what a
        // scan of that text alone gives.
        const std::string cut = tail.substr(0, tail.size() - k);
        const std::string whole = "x = \"" + cut + "\"";
        const std::string padded = "x = \"" + std::string(33, '-') + cut + "\"";
        EXPECT_EQ(Rows(padded), Rows(whole)) << k;
    }
}

TEST(VbaAnalysis, LimitsAreReported) {
    // More distinct indicators than findings are kept.
    std::string many;
    for (uint32_t i = 0; i <= kVbaFindingLimit + 10; ++i) many += "u = \"http://h" + std::to_string(i) + ".example.com\"\r\n";
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(many.data()), many.size()}, "M", &a);
    EXPECT_EQ(a.Findings.size(), kVbaFindingLimit);
    EXPECT_TRUE(a.FindingLimitReached);
    EXPECT_EQ(a.DroppedOccurrences, 11u);
    EXPECT_EQ(a.DroppedGroups, 1u << static_cast<uint32_t>(RuleGroup::Indicator));
    // ... but the first finding of every other rule still is, and so is the
    // first of a rule in another context (code, after comments).
    std::string comments;
    for (uint32_t i = 0; i <= kVbaFindingLimit; ++i) comments += "' http://c" + std::to_string(i) + ".example.com\r\n";
    const std::string after = comments + many + "Shell \"calc\"\r\n";
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(after.data()), after.size()}, "M", &a);
    ASSERT_EQ(a.Findings.size(), kVbaFindingLimit + 2);
    EXPECT_EQ(a.Findings[kVbaFindingLimit].Keyword, "http://h0.example.com");
    EXPECT_EQ(a.Findings[kVbaFindingLimit + 1].Keyword, "Shell");

    // A base64 string larger than the decoding budget is not decoded: it is
    // a finding of its own, counted as obfuscation.
    std::string big = "s = \"";
    while (big.size() < kVbaDecodedBytesLimit * 2) big += "aGVsbG8gd29ybGQh";
    big += "\"";
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(big.data()), big.size()}, "M", &a);
    EXPECT_TRUE(a.DecodedLimitReached);
    ASSERT_EQ(a.Findings.size(), 1u);
    EXPECT_EQ(a.Findings[0].Category, FindingCategory::Base64String);
    EXPECT_EQ(a.Findings[0].Group, RuleGroup::Obfuscation);
    EXPECT_EQ(a.Findings[0].Argument, std::to_string(big.size() - 6) + " bytes");
    EXPECT_EQ(a.Findings[0].Keyword.size(), kVbaFieldLimit);
    EXPECT_TRUE(a.Findings[0].Clipped);
    EXPECT_TRUE(a.Findings[0].DecodedValue.empty());

    // A value that decodes to base64 of itself, level after level, stops at
    // the depth limit.
    // 243 = 3^5 bytes: every level's base64 has no padding.
    std::string v = "http://deep.example.com/" + std::string(243 - 24, 'a');
    for (uint32_t i = 0; i <= kVbaDecodeDepthLimit + 1; ++i) {
        static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string e;
        size_t k = 0;
        for (; k + 3 <= v.size(); k += 3) {
            const uint32_t x = (uint32_t(uint8_t(v[k])) << 16) | (uint32_t(uint8_t(v[k + 1])) << 8) | uint8_t(v[k + 2]);
            for (int s = 18; s >= 0; s -= 6) e.push_back(kAlphabet[(x >> s) & 63]);
        }
        ASSERT_EQ(k, v.size()) << "keep the seed a multiple of 3 bytes at every level";
        v = e;
    }
    const std::string nested = "s = \"" + v + "\"";
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(nested.data()), nested.size()}, "M", &a);
    EXPECT_TRUE(a.DepthLimitReached);
    EXPECT_EQ(a.Findings.size(), kVbaDecodeDepthLimit + 1u);
}

}  // namespace

namespace {

TEST(VbaAnalysis, HostileTextTakesLinearTime) {
    // Texts built so that a scan which looks back or ahead without bound
    // would take minutes: long runs before many candidates.
    auto repeat = [](const std::string& unit, size_t times) {
        std::string r;
        r.reserve(unit.size() * times);
        for (size_t i = 0; i < times; ++i) r += unit;
        return r;
    };
    const std::vector<std::string> texts = {
        "s = \"" + std::string(1 << 20, '-') + repeat(".ab..", 200000) + "\"",
        "s = \"" + repeat("-.", 1 << 19) + repeat("x.exe..", 100000) + "\"",
        "x = " + repeat("Chr(65) & ", 200000) + "Chr(",
        "x = " + repeat("Chr(" + std::string(1000, ' '), 2000),
        repeat("CreateObject StrReverse Declare Function x Lib ", 40000),
        repeat(":" + std::string(100, ' '), 20000),
        "s = \"" + repeat("1.2.3.", 300000) + "\"",
        "' " + repeat("http:// _\r\n", 200000),
    };
    for (const auto& text : texts) {
        const auto t0 = std::chrono::steady_clock::now();
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "M", &a);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(seconds, 10.0) << text.substr(0, 40);
    }
}

}  // namespace
