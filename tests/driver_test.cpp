// Command line, opening, refusals, verdict and exit statuses, checked as whole
// transcripts of the built tool (colour off).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "report/console_sink.h"
#include "support/command_cases.h"
#include "support/golden.h"
#include "support/run_tool.h"

namespace {

using commandcases::MakeFixtureDir;

// Every command line of the shared table: the console transcript, the status
// and the one line on standard error that names the cause.
class DriverTranscript : public testing::TestWithParam<commandcases::Case> {};

TEST_P(DriverTranscript, MatchesRecordedTranscriptStatusAndCause) {
    static const std::string dir = MakeFixtureDir();
    const commandcases::Case& c = GetParam();
    const ToolRun run = RunTool(c.Args, dir);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Errors, c.Cause);
    EXPECT_GOLDEN(std::string("driver/") + c.Name, run.Output);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverTranscript, testing::ValuesIn(commandcases::kCases),
                         [](const testing::TestParamInfo<commandcases::Case>& p) { return std::string(p.param.Name); });

TEST(Verdict, MaliciousBoxIsWiderThanTheNameAndZeroFillsTheIndex) {
    ConsoleSink sink;
    const std::string head = "\n\nAnalysis finished!\n\n";
    const std::string dashes(49, '-');
    struct Row {
        int64_t Index;
        const char* Shown;
    };
    // The index is 64 bits wide: a sum past 2^32 is printed whole, never wrapped.
    const Row rows[] = {{7, "07"}, {123, "123"}, {int64_t{1} << 32, "4294967296"}, {5000000000, "5000000000"}};
    for (const Row& r : rows) {
        const std::string text = CaptureStdout([&] { sink.Verdict("evil", r.Index, false); });
        EXPECT_EQ(text, head + dashes + "\nevil seems to be malicious! Malicious Index = " + r.Shown + "\n" + dashes + "\n");
    }
}

TEST(Verdict, IndexAccumulatesPastFourBillionWithoutWrapping) {
    // 1.43 billion short-jump hits of weight 3 sum to just over 2^32.
    int64_t index = 0;
    const uint64_t hits = 1431655766;
    for (uint64_t i = 0; i < 4; ++i) AddToIndex(&index, 3);
    index += static_cast<int64_t>(hits - 4) * 3;
    EXPECT_EQ(index, int64_t{4294967298});
    EXPECT_NE(static_cast<int32_t>(index), index);
    ConsoleSink sink;
    const std::string text = CaptureStdout([&] { sink.Verdict("big", index, false); });
    EXPECT_NE(text.find("Malicious Index = 4294967298"), std::string::npos);
}

TEST(BaseName, LastComponentOfEitherSeparatorThenExtensionRemoved) {
    struct Row {
        const char* Path;
        const char* Name;
        const char* WithoutExtension;
    };
    const Row rows[] = {
        {"D:\\samples\\evil.doc", "evil.doc", "evil"},
        {"D:\\samples\\evil.sample.doc", "evil.sample.doc", "evil.sample"},
        {"/home/a.b/report", "report", "report"},
        {"mixed/dir\\name.xls", "name.xls", "name"},
        {"plain.ppt", "plain.ppt", "plain"},
    };
    for (const Row& r : rows) {
        char name[kBaseNameStorage];
        DeriveBaseName(r.Path, name);
        EXPECT_STREQ(name, r.Name) << r.Path;
        RemoveExtension(name);
        EXPECT_STREQ(name, r.WithoutExtension) << r.Path;
    }
}

TEST(BaseName, LongComponentIsCutAtItsLimitNotADirectoryFragment) {
    const std::string longName(1500, 'a');
    const std::string path = std::string(3000, 'd') + "/" + longName + ".doc";
    char name[kBaseNameStorage];
    DeriveBaseName(path.c_str(), name);
    EXPECT_EQ(std::string(name), longName.substr(0, kBaseNameLimit));
}

// Options are words that begin with "--", wherever they stand.
TEST(Options, HelpVersionAndUnknownOptions) {
    static const std::string dir = MakeFixtureDir();
    struct Case {
        std::vector<std::string> Args;
        int Status;
        const char* Contains;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage:"},
        {{"-h"}, 0, "Usage:"},
        {{"clean.doc", "--help"}, 0, "Usage:"},
        {{"clean.doc", "scan", "-h"}, 0, "Usage:"},
        {{"--version"}, 0, "tremvolquadrisen 0.41\n"},
        {{"-V"}, 0, "tremvolquadrisen 0.41\n"},
        {{"--bogus", "clean.doc", "scan"}, 255, "Usage:"},
        {{"clean.doc", "scan", "--no-color"}, 0, "No malicious traces found"},
        {{"--output-dir", "missing-folder", "clean.doc", "scan"}, 255, "cannot be used: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.Args, dir);
        EXPECT_EQ(run.Status, c.Status) << c.Args[0];
        EXPECT_NE(run.Output.find(c.Contains), std::string::npos) << c.Args[0] << run.Output;
    }
}

// The help names every option on a line of its own, every exit status of the
// README's table, where files go, and keeps its examples; it fits 80 columns.
TEST(Options, HelpListsOptionsStatusesAndFiles) {
    static const std::string dir = MakeFixtureDir();
    const ToolRun run = RunTool({"--help"}, dir);
    ASSERT_EQ(run.Status, 0);
    const std::string& help = run.Output;
    std::vector<std::string> wants = {
        "\n  --json ", "\n  --output-dir DIR ", "\n  --no-color ", "\n  -h, --help ", "\n  -V, --version ", "\n  -- ",
        "\n  0 ", "<NAME>-Macros/", "<NAME>-Objects/", "__memdump-XOR-Key=0xNN.dmp", "__memdump-ADD-Key=0xNN.dmp",
        "\n  tremvolquadrisen evil.ppt scan brute debug\n", "\n  tremvolquadrisen evil.ppt scan\n",
        "\n  tremvolquadrisen evil.ppt info\n"};
    // Each status row of the README's table: "| -N (2NN) | ...".
    std::ifstream readme(std::string(TVQ_SOURCE_DIR) + "/README.md");
    size_t statuses = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| -", 0) != 0) continue;
        const size_t end = line.find(')');
        ASSERT_NE(end, std::string::npos) << line;
        wants.push_back("\n  " + line.substr(2, end - 1) + " ");
        ++statuses;
    }
    EXPECT_GE(statuses, 14u);
    for (const std::string& w : wants) EXPECT_NE(help.find(w), std::string::npos) << w << "\n" << help;
    size_t from = 0;
    for (size_t nl = help.find('\n'); nl != std::string::npos; from = nl + 1, nl = help.find('\n', from))
        EXPECT_LE(nl - from, 80u) << help.substr(from, nl - from);
}

TEST(Console, ColourOnlyOnATerminal) {
    // Standard output of the test binary's child is a pipe: no escape
    // sequence may appear anywhere in the transcript, verdict colours included.
    static const std::string dir = MakeFixtureDir();
    const ToolRun run = RunTool({"clean.doc", "scan"}, dir);
    EXPECT_EQ(run.Output.find('\x1b'), std::string::npos);
}

}  // namespace
