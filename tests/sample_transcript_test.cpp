// Whole runs of the tool on the bundled sample: SCAN with DEBUG, SCAN with
// BRUTE, and INFO, as transcripts (colour off), with the files they write.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.h"
#include "support/run_tool.h"

namespace {

// Runs the tool on a copy of the sample named sample.doc in a fresh folder;
// the folder's path is replaced by "<cwd>" in the transcript.
ToolRun RunOnSample(const std::vector<std::string>& modeWords, std::string* dirOut) {
    const std::string dir = MakeTempDir();
    WriteFileBytes(dir + "/sample.doc", ReadFileBytes(std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc"));
    std::vector<std::string> args{"sample.doc"};
    args.insert(args.end(), modeWords.begin(), modeWords.end());
    ToolRun run = RunTool(args, dir);
    for (size_t at = run.Output.find(dir); at != std::string::npos; at = run.Output.find(dir, at))
        run.Output.replace(at, dir.size(), "<cwd>");
    *dirOut = dir;
    return run;
}

TEST(SampleTranscript, ScanWithDebug) {
    std::string dir;
    const ToolRun run = RunOnSample({"scan", "debug"}, &dir);
    EXPECT_EQ(run.Status, 0);
    EXPECT_GOLDEN("sample/scan_debug", run.Output);
    std::filesystem::remove_all(dir);
}

TEST(SampleTranscript, ScanWithBruteWritesTheDecryptedImage) {
    std::string dir;
    const ToolRun run = RunOnSample({"scan", "brute"}, &dir);
    EXPECT_EQ(run.Status, 0);
    EXPECT_GOLDEN("sample/scan_brute", run.Output);
    const std::vector<uint8_t> input = ReadFileBytes(dir + "/sample.doc");
    std::vector<uint8_t> expected = input;
    for (uint8_t& b : expected) b ^= 0x5A;
    EXPECT_TRUE(ReadFileBytes(dir + "/sample__memdump-XOR-Key=0x5a.dmp") == expected);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 2u) << "the input and one dump file";
    std::filesystem::remove_all(dir);
}

TEST(SampleTranscript, InfoListsTheTreeAndWritesTheModule) {
    std::string dir;
    const ToolRun run = RunOnSample({"info"}, &dir);
    EXPECT_EQ(run.Status, 0);
    EXPECT_GOLDEN("sample/info", run.Output);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/SAMPLE.DOC-Macros/ThisDocument"));
    std::filesystem::remove_all(dir);
}

}  // namespace
