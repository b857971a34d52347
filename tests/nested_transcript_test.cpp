// Whole runs of the tool on nested content built from the bundled sample, as
// transcripts (colour off): an OOXML package, an RTF object, an MHT document,
// a presentation's compressed VBA record and a packaged executable. The
// temporary folder's path is replaced by "<cwd>".
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.h"
#include "support/nested_fixtures.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Sample() { return ReadFileBytes(std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc"); }

struct Case {
    const char* Golden;  // tests/cases/<Golden>.out
    const char* Input;   // the file's name in the run's folder
    nestfix::Bytes (*Make)();
    const char* Mode;
    int Status;
    const char* Writes;  // a file the run writes, relative to its folder; empty: none checked
};

nestfix::Bytes MakePackage() { return nestfix::Package(Sample()); }
nestfix::Bytes MakeRtf() { return nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", Sample())); }
nestfix::Bytes MakeMht() { return nestfix::Mht(Sample()); }
nestfix::Bytes MakePresentation() { return nestfix::Presentation(Sample()); }
nestfix::Bytes MakePackagedFile() { return nestfix::PackagedFile(nestfix::FakeExecutable()); }

const Case kCases[] = {
    {"nested/package_info", "macro.docm", MakePackage, "info", 0, "MACRO.DOCM-Macros/ThisDocument"},
    {"nested/package_scan", "macro.docm", MakePackage, "scan", 0, ""},
    {"nested/rtf_info", "object.rtf", MakeRtf, "info", 0, "OBJECT.RTF-Macros/ThisDocument"},
    {"nested/rtf_scan", "object.rtf", MakeRtf, "scan", 0, ""},
    {"nested/mht_info", "archive.mht", MakeMht, "info", 0, "ARCHIVE.MHT-Macros/ThisDocument"},
    {"nested/ppt_info", "deck.ppt", MakePresentation, "info", 0, "DECK.PPT-Macros/ThisDocument"},
    {"nested/ppt_scan", "deck.ppt", MakePresentation, "scan", 0, ""},
    {"nested/packaged_exe_info", "packaged.doc", MakePackagedFile, "info", 0, "PACKAGED.DOC-Objects/invoice.exe"},
};

TEST(NestedTranscript, RunsOnNestedContentMatchTheirTranscripts) {
    const std::vector<uint8_t> sample = Sample();
    ASSERT_FALSE(sample.empty());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Golden);
        const std::string dir = MakeTempDir();
        const nestfix::Bytes input = c.Make();
        ASSERT_TRUE(WriteFileBytes(dir + "/" + c.Input, input));
        ToolRun run = RunTool({c.Input, c.Mode}, dir);
        for (size_t at = run.Output.find(dir); at != std::string::npos; at = run.Output.find(dir, at))
            run.Output.replace(at, dir.size(), "<cwd>");
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_GOLDEN(c.Golden, run.Output);
        if (*c.Writes != 0) {
            EXPECT_TRUE(fs::is_regular_file(dir + "/" + c.Writes)) << c.Writes << "\n" << run.Output;
        }
        fs::remove_all(dir);
    }
}

// The module written from each carrier is the one the bare sample yields.
TEST(NestedTranscript, EveryCarrierYieldsTheSampleModuleByteForByte) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/sample.doc", Sample()));
    ASSERT_EQ(RunTool({"sample.doc", "info"}, dir).Status, 0);
    const std::vector<uint8_t> module = ReadFileBytes(dir + "/SAMPLE.DOC-Macros/ThisDocument");
    ASSERT_FALSE(module.empty());
    for (const Case& c : kCases) {
        const std::string written = c.Writes;
        if (written.find("-Macros/") == std::string::npos) continue;
        SCOPED_TRACE(c.Input);
        ASSERT_TRUE(WriteFileBytes(dir + "/" + c.Input, c.Make()));
        RunTool({c.Input, "info"}, dir);
        EXPECT_TRUE(ReadFileBytes(dir + "/" + written) == module);
    }
    fs::remove_all(dir);
}

TEST(NestedTranscript, ThePackagedExecutableIsWrittenWhole) {
    const std::string dir = MakeTempDir();
    const nestfix::Bytes exe = nestfix::FakeExecutable();
    ASSERT_TRUE(WriteFileBytes(dir + "/packaged.doc", nestfix::PackagedFile(exe)));
    const ToolRun run = RunTool({"packaged.doc", "info"}, dir);
    EXPECT_TRUE(ReadFileBytes(dir + "/PACKAGED.DOC-Objects/invoice.exe") == exe) << run.Output;
    EXPECT_NE(run.Output.find("SHA256: " + Sha256Hex(exe.data(), exe.size())), std::string::npos) << run.Output;
    fs::remove_all(dir);
}

}  // namespace
