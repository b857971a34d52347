// The macro folder and the module files written into it: where they land,
// how names are made safe and distinct, and how failures end the run.
#include <functional>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/macro_files.h"

namespace {

// Each test runs in a fresh temporary folder as its current directory.
class MacroFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_ = cwd;
        char tmpl[] = "/tmp/tvq-macro-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(chdir(root_.c_str()), 0);
        std::strcpy(rs_.BaseName, "EVIL.DOC");
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_.c_str()), 0);
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& name, const std::string& text) {
        WriteMacroFile(rs_, out_, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    std::string Dir() const { return root_ + "/EVIL.DOC-Macros"; }

    std::string saved_, root_;
    RunState rs_;
    MacroOutput out_;
};

TEST_F(MacroFilesTest, FolderIsNamedAfterBaseNameInCurrentDirectory) {
    EXPECT_FALSE(out_.MacroFound);
    NoteMacroFound(rs_, out_);
    EXPECT_TRUE(out_.MacroFound);
    EXPECT_EQ(out_.MacroDirectory, Dir());
    struct stat st{};
    ASSERT_EQ(stat(Dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Found again (and existing already): same folder, no failure.
    NoteMacroFound(rs_, out_);
    MacroOutput again;
    NoteMacroFound(rs_, again);
    EXPECT_EQ(again.MacroDirectory, Dir());
}

TEST_F(MacroFilesTest, CurrentDirectoryOfAnyLength) {
    // Deeper than the 700-byte buffers of old.
    std::string deep = root_;
    for (int i = 0; i < 30; ++i) {
        deep += "/" + std::string(60, static_cast<char>('a' + i % 26));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    NoteMacroFound(rs_, out_);
    EXPECT_EQ(out_.MacroDirectory, deep + "/EVIL.DOC-Macros");
    Write("Module1", "x");
    EXPECT_EQ(Read(deep + "/EVIL.DOC-Macros/Module1"), "x");
}

TEST_F(MacroFilesTest, LongBaseNameStillGivesAFolderName) {
    std::memset(rs_.BaseName, 'B', 255);  // the longest file name there is
    NoteMacroFound(rs_, out_);
    const std::string last = out_.MacroDirectory.substr(out_.MacroDirectory.rfind('/') + 1);
    // Room is kept for a "~100" before the suffix (a fresh folder's number).
    EXPECT_EQ(last, std::string(244, 'B') + "-Macros");
    Write("Module1", "x");
    EXPECT_EQ(Read(out_.MacroDirectory + "/Module1"), "x");
}

TEST_F(MacroFilesTest, NamesAreMadeSafeAndDistinct) {
    NoteMacroFound(rs_, out_);
    struct Case {
        std::string Name, Text, File;
    };
    const Case cases[] = {
        {"ThisDocument", "first", "ThisDocument"},
        {"ThisDocument", "second", "ThisDocument-2"},
        {"ThisDocument", "third", "ThisDocument-3"},
        {"ThisDocument-2", "literal", "ThisDocument-2-2"},
        {"a/b", "slash", "a_b"},
        {"../../etc/passwd", "escape", ".._.._etc_passwd"},
        {"..", "dotdot", "_.."},
        {".", "dot", "_."},
        {"", "empty", "_"},
        {std::string("nul\0x", 5), "nul", "nul_x"},
        {"Лист1", "cyrillic", "Лист1"},
        {" \x05 blanks kept", "ctl", " _ blanks kept"},
        {"-rf", "dash", "_rf"},
        {"Invoice\u202etxt.exe", "bidi", "Invoice_txt.exe"},
        {"a\x1b[31mb", "esc", "a_[31mb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        EXPECT_EQ(MacroFileName(out_, c.Name), c.File);
        Write(c.Name, c.Text);
        EXPECT_EQ(Read(Dir() + "/" + c.File), c.Text);
    }
    // Nothing else was made (but the folder's marker), here or beside the folder.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir()))
        files += e.is_regular_file() && e.path().filename() != kOutputFolderMarker ? 1u : 0u;
    EXPECT_EQ(files, std::size(cases));
    size_t besides = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_)) besides += e.path() != Dir() ? 1u : 0u;
    EXPECT_EQ(besides, 0u);
}

// A name too long for the file system is cut on a character boundary, before
// its extension, which is kept; a long tail after the last '.' is no
// extension and is cut like the rest.
TEST_F(MacroFilesTest, LongNamesAreCutKeepingTheirExtension) {
    NoteMacroFound(rs_, out_);
    std::string e5000;
    for (int i = 0; i < 5000; ++i) e5000 += "\xc3\xa9";  // é
    struct Case {
        std::string Name, File;
    };
    const Case cases[] = {
        {std::string(10000, 'A') + ".exe", std::string(240, 'A') + ".exe"},
        {e5000 + ".exe", e5000.substr(0, 240) + ".exe"},
        {"x" + e5000 + ".scr", "x" + e5000.substr(0, 238) + ".scr"},  // 239 bytes of name would split an é
        {std::string(300, 'B') + "." + std::string(40, 'C'), std::string(244, 'B')},
        {std::string(251, 'D') + ".exe", std::string(251, 'D') + ".exe"},  // 255 bytes: whole
        {std::string(251, 'D') + ".exe", std::string(240, 'D') + ".exe-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File.substr(0, 8) + "... " + std::to_string(c.File.size()));
        EXPECT_EQ(MacroFileName(out_, c.Name), c.File);
        Write(c.Name, "payload");
        EXPECT_EQ(Read(Dir() + "/" + c.File), "payload");
    }
}

TEST_F(MacroFilesTest, ExistingLongerFileIsTruncated) {
    NoteMacroFound(rs_, out_);
    {
        std::ofstream old(Dir() + "/Module1", std::ios::binary);
        old << std::string(5000, 'o');
    }
    Write("Module1", "Sub A()\r\nEnd Sub\r\n");
    EXPECT_EQ(Read(Dir() + "/Module1"), "Sub A()\r\nEnd Sub\r\n");
    struct stat st{};
    ASSERT_EQ(stat((Dir() + "/Module1").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// A link, hard link or FIFO planted at a module's file name is replaced, never
// written through or opened.
TEST_F(MacroFilesTest, PlantedEntriesAreReplacedNotFollowed) {
    NoteMacroFound(rs_, out_);
    const std::string outside = root_ + "/outside";
    { std::ofstream keep(outside); keep << "keep"; }
    ASSERT_EQ(symlink(outside.c_str(), (Dir() + "/Module1").c_str()), 0);
    ASSERT_EQ(link(outside.c_str(), (Dir() + "/Module2").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/dangling").c_str(), (Dir() + "/Module3").c_str()), 0);
    ASSERT_EQ(mkfifo((Dir() + "/Module4").c_str(), 0644), 0);
    for (const char* m : {"Module1", "Module2", "Module3", "Module4"}) {
        Write(m, "text");
        struct stat st{};
        ASSERT_EQ(lstat((Dir() + "/" + m).c_str(), &st), 0) << m;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << m;
        EXPECT_EQ(Read(Dir() + "/" + m), "text") << m;
    }
    EXPECT_EQ(Read(outside), "keep");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/dangling"));
}

// A macro folder path that is a link, a file or a FIFO is refused.
TEST_F(MacroFilesTest, FolderThatIsNoRealFolderIsRefused) {
    const std::string other = root_ + "/elsewhere";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    struct Case {
        const char* What;
        std::function<void(const std::string&)> Plant;
    };
    const Case cases[] = {
        {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); }},
        {"file", [](const std::string& p) { std::ofstream blocker(p); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(Dir());
        c.Plant(Dir());
        MacroOutput out;
        NoteMacroFound(rs_, out);
        const std::string err = WriteMacroFile(rs_, out, "ThisDocument", reinterpret_cast<const uint8_t*>("t"), 1);
        EXPECT_EQ(err, "Cannot create " + Dir() + ": Not a directory") << c.What;
        EXPECT_TRUE(std::filesystem::is_empty(other)) << c.What;
    }
}

// A write that fails (here the file-size limit) names the file and the
// reason and leaves nothing behind.
TEST_F(MacroFilesTest, FailedWriteLeavesNothingBehind) {
    NoteMacroFound(rs_, out_);
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 300;
            setrlimit(RLIMIT_FSIZE, &lim);
            const std::string text(1000, 'x');
            const std::string err =
                WriteMacroFile(rs_, out_, "Module1", reinterpret_cast<const uint8_t*>(text.data()), text.size());
            std::fprintf(stderr, "%s\n", err.c_str());
            size_t left = 0;
            for (const auto& e : std::filesystem::directory_iterator(Dir()))
                left += e.path().filename() != kOutputFolderMarker ? 1u : 0u;
            std::exit(left == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Cannot write " + Dir() + "/Module1: File too large\n");
}

}  // namespace
