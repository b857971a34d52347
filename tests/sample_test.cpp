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
    if (run.Output.find("not built yet") != std::string::npos) GTEST_SKIP() << "INFO mode is not built yet";
    const std::string text = ReadFileText(dir + "/SAMPLE.DOC-Macros/ThisDocument");
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.rfind("Attribute VB_Name = \"ThisDocument\"\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Sub AutoOpen()\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 9), "End Sub\r\n");
    EXPECT_NE(run.Output.find("VB-MACRO CODE WAS FOUND INSIDE THIS FILE!"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
