// Through the tool: what INFO says a document would do (the analysis rows
// after the macro report and the closing summary, in both renderings), the
// module kinds and --json-code, and the passwords tried on encrypted parts.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/nested_fixtures.h"
#include "support/run_tool.h"
#include "ovba_compressor.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSource = TVQ_SOURCE_DIR;
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// A compound file whose one stream is a module found by its bytes: the
// module signature, then the compressed source.
Bytes ModuleFile(const std::string& source) {
    Bytes stream = {0x01, 0x16, 0x01, 0x00};
    const Bytes packed = ovba_test::Compress(Bytes(source.begin(), source.end()));
    stream.insert(stream.end(), packed.begin(), packed.end());
    return nestfix::Compound({{u"Module1", stream}});
}

// The dropper of the motivating case: the command hidden by StrReverse and
// Chr, run when the document opens.
const std::string kDropper =
    "Attribute VB_Name = \"Module1\"\r\n"
    "Sub AutoOpen()\r\n"
    "    Dim c As String\r\n"
    "    c = StrReverse(\"exe.llehsrewop\")\r\n"
    "    Shell c & \" -nop -c \" & Chr(73) & Chr(69) & Chr(88), vbHide\r\n"
    "    ' documented at http://example.com/readme\r\n"
    "End Sub\r\n";

struct Ran {
    ToolRun Run;
    std::string Dir;
};

Ran RunOn(const Bytes& file, std::vector<std::string> args) {
    Ran r;
    r.Dir = MakeTempDir();
    const std::string path = r.Dir + "/case.doc";
    EXPECT_TRUE(WriteFileBytes(path, file));
    args.insert(args.begin(), path);
    for (auto& a : args)
        if (a == "@IN") a = path;
    r.Run = RunTool(args, r.Dir);
    return r;
}

TEST(AnalysisOutput, ConsoleSaysWhatTheDropperWouldDo) {
    const Ran r = RunOn(ModuleFile(kDropper), {"info"});
    EXPECT_EQ(r.Run.Status, 0) << r.Run.Output;
    const std::string& out = r.Run.Output;
    for (const char* line : {
             "  Module1:2: AutoExec: AutoOpen - Runs when the Word document is opened\n",
             "  Module1:4: StrReverse: exe.llehsrewop - Text hidden by StrReverse -> \"powershell.exe\"\n",
             "  Module1:5: Suspicious: Shell - Runs a program or command line\n",
             "  Module1:5: Chr Concatenation: ",
             "-> \"IEX\"",
             "  Module1:6: IOC: http://example.com/readme (URL) - URL [in a comment]\n",
             "  Auto-run:          yes (AutoOpen in Module1)\n",
             "  Code execution:    yes (",
             "  Obfuscation:       yes (",
             "  Downloads:         no\n",
             "  Encrypted content: no\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
    // The rows follow the macro report; the summary closes the listing.
    EXPECT_LT(out.find("VB-MACRO CODE WAS FOUND"), out.find("Analysis (where: category"));
    EXPECT_LT(out.find("Analysis (where: category"), out.find("\nSummary:\n"));
    fs::remove_all(r.Dir);
}

TEST(AnalysisOutput, JsonCarriesRowsSummaryKindAndCode) {
    const Ran plain = RunOn(ModuleFile(kDropper), {"info", "--json"});
    const Ran code = RunOn(ModuleFile(kDropper), {"info", "--json", "--json-code"});
    for (const Ran* r : {&plain, &code}) {
        rapidjson::Document d;
        ASSERT_FALSE(d.Parse(r->Run.Output.c_str()).HasParseError()) << r->Run.Output;
        ASSERT_TRUE(d.HasMember("indicators") && d.HasMember("summary"));
        EXPECT_TRUE(d["summary"]["auto_run"].GetBool());
        EXPECT_TRUE(d["summary"]["code_execution"].GetBool());
        EXPECT_FALSE(d["summary"]["downloads"].GetBool());
        EXPECT_FALSE(d["summary"]["encrypted_content"].GetBool());
        bool sawAuto = false, sawDecoded = false, sawComment = false;
        for (const auto& row : d["indicators"].GetArray()) {
            const std::string cat = row["category"].GetString();
            EXPECT_STREQ(row["module"].GetString(), "Module1");
            if (cat == "AutoExec") sawAuto = row["line"].GetUint() == 2 && std::string(row["keyword"].GetString()) == "AutoOpen";
            if (cat == "StrReverse") sawDecoded = std::string(row["decoded"].GetString()) == "powershell.exe";
            if (cat == "IOC") sawComment = std::string(row["context"].GetString()) == "comment";
        }
        EXPECT_TRUE(sawAuto && sawDecoded && sawComment) << r->Run.Output;
        const auto& module = d["modules"][0];
        EXPECT_STREQ(module["kind"].GetString(), "unknown");  // found by its bytes: no dir stream names it
        EXPECT_EQ(module.HasMember("code"), r == &code);
        if (r == &code) {
            EXPECT_EQ(std::string(module["code"].GetString()), kDropper);
        }
        fs::remove_all(r->Dir);
    }
}

TEST(AnalysisOutput, ModuleKindsComeFromTheProject) {
    const Ran r = RunOn(ReadFileBytes(kSource + "/samples/sample.doc"), {"info", "--json"});
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(r.Run.Output.c_str()).HasParseError());
    EXPECT_STREQ(d["modules"][0]["kind"].GetString(), "document");  // PROJECT: Document=ThisDocument/&H00000000
    fs::remove_all(r.Dir);
}

// Passwords: the built-in list after the default, then the analyst's own,
// each success named (an analyst's password never shown).
TEST(Passwords, EachEncryptedPartIsTriedWithTheRunsPasswords) {
    if (!fs::exists(kCorpus / "xls" / "password.xls")) GTEST_SKIP() << "corpus not found";
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/words.txt", Bytes{'n', 'o', 'p', 'e', '\r', '\n', '\n', 's', 'o', 'l', 'r', 'c', 'e', 'l', 'l', '\n'}));
    const std::string docx = (kCorpus / "doc" / "bug53475-password-is-solrcell.docx").string();
    struct Case {
        std::string File;
        std::vector<std::string> Options;
        std::string Expect;
        int Status;
    };
    const Case cases[] = {
        {(kCorpus / "xls" / "password.xls").string(), {}, "decrypted with the common password \"password\" (", 0},
        {docx, {}, "[!] Encrypted content not analysed: ", 240},
        {docx, {"--password", "secret", "--password=solrcell"}, "decrypted with --password #2 (", 0},
        {docx, {"--password-file", dir + "/words.txt"}, "decrypted with password file line 3 (", 0},
        {docx, {"--password-file", dir + "/missing.txt"}, "The password file " + dir + "/missing.txt cannot be used: No such file", 255},
        {docx, {"--password="}, "--password #1 is empty", 255},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.Options;
        args.push_back(c.File);
        args.push_back("info");
        const ToolRun run = RunTool(args, dir);
        EXPECT_EQ(run.Status, c.Status) << c.Expect << "\n" << run.Output;
        EXPECT_NE(run.Output.find(c.Expect), std::string::npos) << run.Output;
        // The line that names the password that opened the part never shows
        // an analyst's own.
        const size_t at = run.Output.find(" decrypted with --password");
        if (at != std::string::npos) {
            EXPECT_EQ(run.Output.substr(at, 40).find("solrcell"), std::string::npos);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
