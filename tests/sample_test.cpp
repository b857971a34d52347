// The bundled sample document: the committed file is exactly what its script
// makes, and INFO finds the module source that the script put in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

const std::string kSample = std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc";

TEST(Sample, RegeneratesToTheCommittedBytes) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = MakeTempDir();
    const std::string out = dir + "/sample.doc";
    const std::string cmd = "python3 '" + std::string(TVQ_SOURCE_DIR) + "/samples/make_sample.py' '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<uint8_t> made = ReadFileBytes(out);
    const std::vector<uint8_t> committed = ReadFileBytes(kSample);
    ASSERT_FALSE(committed.empty());
    EXPECT_LT(committed.size(), 20u * 1024);
    EXPECT_TRUE(made == committed) << "samples/sample.doc is stale: run python3 samples/make_sample.py";
    std::filesystem::remove_all(dir);
}

TEST(Sample, InfoWritesTheAutoOpenModule) {
    const std::string dir = MakeTempDir();
    const ToolRun run = RunTool({kSample, "INFO"}, dir);
    EXPECT_EQ(run.Status, 0);
    // Every element, depth first, children in canonical order.
    const char* const lines[] = {
        "\n1Table   [TYPE: Stream - OFFSET: 0x",
        "\nMacros   [TYPE: Storage]\n",
        "\n VBA   [TYPE: Storage]\n",
        "\n  dir   [TYPE: Stream - OFFSET: 0x",
        "\n  ThisDocument   [TYPE: Stream - OFFSET: 0x",
        "\n  _VBA_PROJECT   [TYPE: Stream - OFFSET: 0x",
        "\n PROJECT   [TYPE: Stream - OFFSET: 0x",
        "\nWordDocument   [TYPE: Stream - OFFSET: 0x200 - LEN: 5120]\n",
        "\nSummaryInformation   [TYPE: Stream - OFFSET: 0x",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = run.Output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.Output;
        at = found + 1;
    }
    EXPECT_EQ(run.Output.find("DAMAGED"), std::string::npos) << run.Output;

    const std::string text = ReadFileText(dir + "/SAMPLE.DOC-Macros/ThisDocument");
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.rfind("Attribute VB_Name = \"ThisDocument\"\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Sub AutoOpen()\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 9), "End Sub\r\n");
    EXPECT_NE(run.Output.find("VB-MACRO CODE WAS FOUND INSIDE THIS FILE!"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
