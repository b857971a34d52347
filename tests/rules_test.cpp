// The analyst's own YARA rules: small rule files written to a fresh folder,
// compiled, saved and loaded, and run over parts with the run's budget.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/limits.h"
#include "rules/rules.h"
#include "support/run_tool.h"

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

ByteView View(const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string ErrorsText(const std::vector<RuleCompileError>& errors) {
    std::string t;
    for (const RuleCompileError& e : errors)
        t += e.File + ":" + std::to_string(e.Line) + ": " + (e.Warning ? "warning: " : "") + e.Message + "\n";
    return t;
}

// Compiles the paths, failing the test on any error.
RuleSet* MustCompile(const std::vector<std::string>& paths) {
    std::vector<RuleCompileError> errors;
    RuleSet* set = CompileRules(paths, &errors);
    EXPECT_NE(set, nullptr) << ErrorsText(errors);
    return set;
}

std::vector<RuleMatch> Scan(const RuleSet* set, const std::string& bytes, const char* kind = "file",
                            const char* path = "") {
    RuleScanBudget budget;
    StartRuleScanBudget(&budget);
    std::vector<RuleMatch> out;
    EXPECT_TRUE(ScanWithRules(set, View(bytes), kind, path, &budget, &out)) << budget.LastError;
    return out;
}

std::vector<std::string> RuleNames(const std::vector<RuleMatch>& matches) {
    std::vector<std::string> names;
    for (const RuleMatch& m : matches) names.push_back(m.Namespace + ":" + m.Rule);
    return names;
}

class RulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir();
        ASSERT_FALSE(Dir.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::string Dir;
};

// What a matching rule carries: its namespace (the file's name), tags, meta
// of each type in order, and every string's offsets and lengths, hex strings
// with wildcards included; a rule that does not match is not reported.
TEST_F(RulesTest, MatchCarriesNamespaceTagsMetaAndOffsets) {
    WriteText(Dir + "/office_droppers.yar", R"(
rule Dropper : macro dropper {
    meta:
        author = "analyst"
        score = 7
        confirmed = true
    strings:
        $auto = "AutoOpen" nocase
        $mz = { 4D 5A ?? 00 }
    condition:
        $auto and $mz
}
rule Absent { strings: $x = "never here" condition: $x }
)");
    RuleSet* set = MustCompile({Dir + "/office_droppers.yar"});
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(RuleCount(set), 2u);
    const std::vector<RuleMatch> out = Scan(set, std::string("..autoopen..MZ\x90") + std::string(1, '\0') + "..AUTOOPEN");
    ASSERT_EQ(out.size(), 1u);
    const RuleMatch& m = out[0];
    EXPECT_EQ(m.Rule, "Dropper");
    EXPECT_EQ(m.Namespace, "office_droppers");
    EXPECT_EQ(m.Tags, (std::vector<std::string>{"macro", "dropper"}));
    EXPECT_EQ(m.Meta, (std::vector<std::pair<std::string, std::string>>{
                          {"author", "analyst"}, {"score", "7"}, {"confirmed", "true"}}));
    ASSERT_EQ(m.Strings.size(), 3u);
    EXPECT_EQ(m.Strings[0].Identifier, "$auto");
    EXPECT_EQ(m.Strings[0].Offset, 2u);
    EXPECT_EQ(m.Strings[0].Length, 8u);
    EXPECT_EQ(m.Strings[1].Offset, 18u);
    EXPECT_EQ(m.Strings[2].Identifier, "$mz");
    EXPECT_EQ(m.Strings[2].Offset, 12u);
    EXPECT_EQ(m.Strings[2].Length, 4u);
    EXPECT_FALSE(m.StringsCut);
    FreeRuleSet(set);
}

// part_kind and part_path are what the scan was given, part by part, and are
// declared for rules that never set them.
TEST_F(RulesTest, ExternalsNameThePart) {
    WriteText(Dir + "/where.yar", R"(
rule InMacro { strings: $a = "Shell" condition: part_kind == "vba source" and $a }
rule InVbaProject { condition: part_path matches /vbaProject\.bin$/ }
rule Anywhere { strings: $a = "Shell" condition: $a }
)");
    RuleSet* set = MustCompile({Dir + "/where.yar"});
    ASSERT_NE(set, nullptr);
    struct Case {
        const char* Kind;
        const char* Path;
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"vba source", "word/vbaProject.bin/VBA/Module1", {"where:InMacro", "where:Anywhere"}},
        {"package part", "word/vbaProject.bin", {"where:InVbaProject", "where:Anywhere"}},
        {"file", "", {"where:Anywhere"}},
        {"vba source", "", {"where:InMacro", "where:Anywhere"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RuleNames(Scan(set, "x = Shell(cmd)", c.Kind, c.Path)), c.Expected) << c.Kind;
    FreeRuleSet(set);
}

// Every way compiling fails names the file and, where there is one, the line;
// a warning alone does not stop the rules from compiling.
TEST_F(RulesTest, CompileErrorsNameFileAndLine) {
    WriteText(Dir + "/syntax.yar", "rule Good { condition: true }\n\nrule Bad { strings: $a = \"xyz\" condition: $a and }\n");
    WriteText(Dir + "/undefined.yar", "rule U {\n  strings: $a = \"xyz\"\n  condition: $a and $b }\n");
    mkdir((Dir + "/empty").c_str(), 0755);
    WriteText(Dir + "/empty/notes.txt", "not a rule file");
    struct Case {
        std::string Path;
        std::string File;
        int Line;
    };
    const Case cases[] = {
        {Dir + "/syntax.yar", Dir + "/syntax.yar", 3},
        {Dir + "/undefined.yar", Dir + "/undefined.yar", 3},
        {Dir + "/missing.yar", Dir + "/missing.yar", 0},
        {Dir + "/empty", Dir + "/empty", 0},
    };
    for (const Case& c : cases) {
        std::vector<RuleCompileError> errors;
        RuleSet* set = CompileRules({c.Path}, &errors);
        EXPECT_EQ(set, nullptr) << c.Path;
        FreeRuleSet(set);
        ASSERT_FALSE(errors.empty()) << c.Path;
        EXPECT_EQ(errors[0].File, c.File);
        EXPECT_EQ(errors[0].Line, c.Line) << ErrorsText(errors);
        EXPECT_FALSE(errors[0].Warning);
        EXPECT_FALSE(errors[0].Message.empty());
    }

    // A string that makes YARA check nearly every byte is only a warning.
    WriteText(Dir + "/slow.yar", "rule Slow {\n strings: $a = { 00 ?? }\n condition: $a\n}\n");
    std::vector<RuleCompileError> errors;
    RuleSet* set = CompileRules({Dir + "/slow.yar"}, &errors);
    EXPECT_NE(set, nullptr) << ErrorsText(errors);
    ASSERT_EQ(errors.size(), 1u) << ErrorsText(errors);
    EXPECT_TRUE(errors[0].Warning);
    EXPECT_EQ(errors[0].Line, 2);
    FreeRuleSet(set);
}

// A folder stands for its *.yar and *.yara files in name order, each in its
// own namespace (so both may name a rule alike); other files, hidden files
// and subfolders are left alone (each of those would fail to compile).
TEST_F(RulesTest, FolderCompilesItsRuleFilesInNameOrder) {
    const std::string rules = Dir + "/rules";
    mkdir(rules.c_str(), 0755);
    mkdir((rules + "/deeper").c_str(), 0755);
    WriteText(rules + "/b_second.yar", "rule Same { strings: $a = \"macro\" condition: $a }\n");
    WriteText(rules + "/a_first.YARA", "rule Same { strings: $a = \"macro\" condition: $a }\n");
    WriteText(rules + "/readme.txt", "these rules ... {\n");
    WriteText(rules + "/._a_first.yar", "\x05\x16\x07");
    WriteText(rules + "/deeper/c.yar", "rule broken {\n");
    WriteText(Dir + "/single.yar", "rule Single { condition: filesize > 0 }\n");
    RuleSet* set = MustCompile({rules, Dir + "/single.yar"});
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(RuleNames(Scan(set, "a macro")),
              (std::vector<std::string>{"a_first:Same", "b_second:Same", "single:Single"}));
    FreeRuleSet(set);
}

// Saved rules load back and scan alike, externals included; the save goes
// around a link planted at its name; files that are not saved rules are refused.
TEST_F(RulesTest, SaveAndLoadCompiled) {
    WriteText(Dir + "/r.yar", R"(rule InMacro : t { meta: m = 1 strings: $a = "Shell" condition: part_kind == "vba source" and $a })");
    RuleSet* set = MustCompile({Dir + "/r.yar"});
    ASSERT_NE(set, nullptr);
    WriteText(Dir + "/victim", "keep");
    ASSERT_EQ(symlink((Dir + "/victim").c_str(), (Dir + "/r.yarc").c_str()), 0);
    std::string error;
    ASSERT_TRUE(SaveCompiledRules(set, Dir + "/r.yarc", &error)) << error;
    FreeRuleSet(set);
    EXPECT_EQ(ReadFileText(Dir + "/victim"), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((Dir + "/r.yarc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    RuleSet* loaded = LoadCompiledRules(Dir + "/r.yarc", &error);
    ASSERT_NE(loaded, nullptr) << error;
    const std::vector<RuleMatch> out = Scan(loaded, "Shell", "vba source");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Namespace, "r");
    EXPECT_EQ(out[0].Tags, std::vector<std::string>{"t"});
    EXPECT_TRUE(Scan(loaded, "Shell", "file").empty());
    FreeRuleSet(loaded);

    // Not rules, cut short, absent, not a file.
    const std::vector<uint8_t> saved = ReadFileBytes(Dir + "/r.yarc");
    WriteText(Dir + "/text.yarc", "rule X { condition: true }");
    WriteFileBytes(Dir + "/cut.yarc", std::vector<uint8_t>(saved.begin(), saved.begin() + static_cast<long>(saved.size() / 2)));
    mkfifo((Dir + "/fifo.yarc").c_str(), 0644);
    for (const char* name : {"/text.yarc", "/cut.yarc", "/missing.yarc", "/fifo.yarc", ""}) {
        error.clear();
        RuleSet* bad = LoadCompiledRules(Dir + name, &error);
        EXPECT_EQ(bad, nullptr) << name;
        EXPECT_FALSE(error.empty()) << name;
        FreeRuleSet(bad);
    }
}

// Batch mode compiles once and forks its workers: a worker scans with the
// rules it inherited, and so does the parent afterwards.
TEST_F(RulesTest, ForkedWorkerScansWithInheritedRules) {
    WriteText(Dir + "/r.yar", R"(rule Hit { strings: $a = "Document_Open" condition: $a })");
    RuleSet* set = MustCompile({Dir + "/r.yar"});
    ASSERT_NE(set, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        RuleScanBudget budget;
        StartRuleScanBudget(&budget);
        std::vector<RuleMatch> out;
        const bool ok = ScanWithRules(set, View("Sub Document_Open()"), "vba source", "", &budget, &out);
        _exit(ok && out.size() == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Scan(set, "Document_Open").size(), 1u);
    FreeRuleSet(set);
}

// A string found at every byte of a part: YARA stops counting it at its own
// cap and says so, the scan goes on to the other strings and rules, and the
// rule keeps a bounded number of offsets with a share for every string.
TEST_F(RulesTest, StringMatchingMillionsOfTimesIsBounded) {
    WriteText(Dir + "/noisy.yar", R"(
rule Noisy { strings: $a = { 41 41 41 41 } $b = "needle" condition: $a and $b }
rule After { strings: $c = "needle" condition: $c }
)");
    RuleSet* set = MustCompile({Dir + "/noisy.yar"});
    ASSERT_NE(set, nullptr);
    const std::string bytes = std::string(3'000'000, 'A') + "needle";
    RuleScanBudget budget;
    StartRuleScanBudget(&budget);
    std::vector<RuleMatch> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ScanWithRules(set, View(bytes), "file", "", &budget, &out));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(RuleLimitReached(budget, RuleLimit::StringMatches));
    EXPECT_EQ(budget.FirstCappedString, "Noisy:$a");
    ASSERT_EQ(RuleNames(out), (std::vector<std::string>{"noisy:Noisy", "noisy:After"}));
    const RuleMatch& noisy = out[0];
    EXPECT_TRUE(noisy.StringsCut);
    EXPECT_LE(noisy.Strings.size(), kRuleStringMatchLimit);
    ASSERT_FALSE(noisy.Strings.empty());
    EXPECT_EQ(noisy.Strings.back().Identifier, "$b");
    EXPECT_EQ(noisy.Strings.back().Offset, 3'000'000u);
    EXPECT_FALSE(out[1].StringsCut);
    FreeRuleSet(set);
}

// The run's time: a condition that loops for minutes is stopped when the
// run's deadline passes (well inside YARA's whole seconds), the scan says so,
// and later parts are refused at once.
TEST_F(RulesTest, TimeoutStopsTheScanAndLaterScans) {
    WriteText(Dir + "/slow.yar", R"(
rule Loop { condition: for all i in (0..10000000000) : (uint8(i % filesize) != 0x7F) }
)");
    RuleSet* set = MustCompile({Dir + "/slow.yar"});
    ASSERT_NE(set, nullptr);
    RuleScanBudget budget;
    StartRuleScanBudget(&budget);
    budget.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::vector<RuleMatch> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ScanWithRules(set, View("some bytes"), "file", "", &budget, &out));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(RuleLimitReached(budget, RuleLimit::Timeout));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ScanWithRules(set, View("more"), "file", "", &budget, &out));
    EXPECT_EQ(budget.PartsNotScanned, 2u);
    FreeRuleSet(set);
}

// The run's bytes, matches and offsets: a part that does not fit is refused
// whole (a smaller one later still fits); matches and offsets beyond what is
// left are dropped and counted.
TEST_F(RulesTest, RunBudgetBoundsBytesMatchesAndOffsets) {
    WriteText(Dir + "/two.yar", R"(
rule First { strings: $a = "x" condition: $a }
rule Second { strings: $a = "x" condition: $a }
)");
    RuleSet* set = MustCompile({Dir + "/two.yar"});
    ASSERT_NE(set, nullptr);
    std::vector<RuleMatch> out;

    RuleScanBudget bytes;
    StartRuleScanBudget(&bytes);
    bytes.BytesLeft = 100;
    EXPECT_TRUE(ScanWithRules(set, View(std::string(60, 'x')), "file", "", &bytes, &out));
    EXPECT_FALSE(ScanWithRules(set, View(std::string(50, 'x')), "file", "", &bytes, &out));
    EXPECT_TRUE(RuleLimitReached(bytes, RuleLimit::Bytes));
    EXPECT_TRUE(ScanWithRules(set, View(std::string(40, 'x')), "file", "", &bytes, &out));
    EXPECT_EQ(bytes.BytesScanned, 100u);
    EXPECT_EQ(bytes.PartsNotScanned, 1u);
    EXPECT_EQ(out.size(), 4u);

    out.clear();
    RuleScanBudget kept;
    StartRuleScanBudget(&kept);
    kept.MatchesLeft = 1;
    kept.OffsetsLeft = 3;
    EXPECT_TRUE(ScanWithRules(set, View("xxxxx"), "file", "", &kept, &out));
    ASSERT_EQ(RuleNames(out), std::vector<std::string>{"two:First"});
    EXPECT_EQ(out[0].Strings.size(), 3u);
    EXPECT_TRUE(out[0].StringsCut);
    EXPECT_TRUE(RuleLimitReached(kept, RuleLimit::Offsets));
    EXPECT_TRUE(RuleLimitReached(kept, RuleLimit::Matches));
    EXPECT_EQ(kept.MatchesKept, 1u);
    EXPECT_EQ(kept.MatchesDropped, 1u);
    EXPECT_FALSE(ScanWithRules(set, View("x"), "file", "", &kept, &out));
    FreeRuleSet(set);
}

}  // namespace
