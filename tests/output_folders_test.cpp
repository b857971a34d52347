// Through the tool: the macro and objects folders get names as safe as the
// files in them, and a folder holding another input's output is never mixed
// into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/folder_marker.h"
#include "support/nested_fixtures.h"
#include "support/run_tool.h"
#include "ovba_compressor.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A compound file whose one module, Module1, holds `source`.
Bytes ModuleFile(const std::string& source) {
    Bytes stream = {0x01, 0x16, 0x01, 0x00};
    const Bytes packed = ovba_test::Compress(Bytes(source.begin(), source.end()));
    stream.insert(stream.end(), packed.begin(), packed.end());
    return nestfix::Compound({{u"Module1", stream}});
}

// The names of a folder's entries, the marker left out, sorted.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (!folderfix::IsMarker(e.path().filename().string())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Input names with what hides or rewrites text, or reads as an option: the
// folder's name has each such character (and each byte that is no UTF-8)
// replaced, as a module file's name has.
TEST(OutputFolders, NamesAreMadeSafe) {
    const Bytes doc = ModuleFile("Sub AutoOpen()\r\nEnd Sub\r\n");
    struct Case {
        const char* Name;
        std::string Input;
        std::string Folder;
    };
    const Case cases[] = {
        {"line break and tab", "a\nb\tc.doc", "A_B_C.DOC-Macros"},
        {"escape sequence", "in\x1b[31mv.doc", "IN_[31MV.DOC-Macros"},
        {"right-to-left override", "inv\xe2\x80\xae" "cod.doc", "INV_COD.DOC-Macros"},
        {"zero-width space", "a\xe2\x80\x8b" "b.doc", "A_B.DOC-Macros"},
        {"bytes that are not UTF-8", "a\xff\xfe.doc", "A__.DOC-Macros"},
        {"leading dash", "-rf.doc", "_RF.DOC-Macros"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string dir = MakeTempDir();
        ASSERT_TRUE(WriteFileBytes(dir + "/" + c.Input, doc));
        const ToolRun run = RunTool({dir + "/" + c.Input, "info"}, dir);
        EXPECT_EQ(run.Status, 0) << run.Output;
        EXPECT_TRUE(fs::is_directory(dir + "/" + c.Folder)) << run.Output;
        EXPECT_EQ(Entries(dir + "/" + c.Folder), std::vector<std::string>{"Module1"});
    }
}

// A.doc then a.doc in one folder both name A.DOC-Macros: the second run
// writes into a fresh folder and says which; a folder of files the tool did
// not write is not mixed into either; the same input again uses its own
// folder.
TEST(OutputFolders, AnotherInputsFolderIsNeverMixedInto) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/A.doc", ModuleFile("Sub AutoOpen()\r\n  Shell \"calc\"\r\nEnd Sub\r\n")));
    ASSERT_TRUE(WriteFileBytes(dir + "/a.doc", ModuleFile("Sub Document_Open()\r\nEnd Sub\r\n")));
    const std::string first = dir + "/A.DOC-Macros";
    const std::string second = dir + "/A.DOC~2-Macros";

    ToolRun run = RunTool({dir + "/A.doc", "info"}, dir);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(ReadFileText(first + "/Module1").find("AutoOpen"), 4u);

    run = RunTool({dir + "/a.doc", "info"}, dir);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("[!] " + first + " holds another input's output: writing into " + second + " instead\n"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("------> " + second), std::string::npos) << run.Output;
    EXPECT_EQ(ReadFileText(first + "/Module1").find("AutoOpen"), 4u);  // A.doc's, untouched
    EXPECT_EQ(ReadFileText(second + "/Module1").find("Document_Open"), 4u);

    // A.doc again: its own folder, no third one.
    run = RunTool({dir + "/A.doc", "info"}, dir);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(run.Output.find("holds another input's output"), std::string::npos) << run.Output;
    EXPECT_FALSE(fs::exists(dir + "/A.DOC~3-Macros"));

    // A folder of that name holding files of unknown origin.
    const std::string other = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(other + "/A.doc", ModuleFile("Sub AutoOpen()\r\nEnd Sub\r\n")));
    fs::create_directory(other + "/A.DOC-Macros");
    ASSERT_TRUE(WriteFileBytes(other + "/A.DOC-Macros/notes.txt", {'k', 'e', 'e', 'p'}));
    run = RunTool({other + "/A.doc", "info"}, other);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(Entries(other + "/A.DOC-Macros"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(Entries(other + "/A.DOC~2-Macros"), std::vector<std::string>{"Module1"});
}

}  // namespace
