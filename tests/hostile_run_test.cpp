// The tool run as an attacker would have it: planted folder entries, names
// with terminal controls, a full disk, a closed standard output, decoy
// project streams. Each case checks what the tool writes and what it says.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/run_state.h"
#include "driver/run.h"
#include "report/console_sink.h"
#include "support/cfb_builder.h"
#include "support/folder_marker.h"
#include "support/run_tool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TVQ_LEAKS_UNCHECKED_BEGIN() __lsan_disable()
#define TVQ_LEAKS_UNCHECKED_END() __lsan_enable()
#else
#define TVQ_LEAKS_UNCHECKED_BEGIN()
#define TVQ_LEAKS_UNCHECKED_END()
#endif

namespace fs = std::filesystem;

namespace {

const std::string kSample = std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc";
const std::string kDumpName = "sample__memdump-XOR-Key=0x5a.dmp";

struct Outcome {
    std::string Out;
    std::string Err;
    int Status = -1;
};

// Runs the tool in `cwd`. stdoutMode: 0 a pipe read to the end, 1 /dev/full,
// 2 a pipe closed before anything is read. fsizeLimit > 0 sets RLIMIT_FSIZE.
Outcome RunHostile(const std::vector<std::string>& args, const std::string& cwd, int stdoutMode = 0, rlim_t fsizeLimit = 0) {
    Outcome o;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return o;
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdoutMode == 1) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
        } else {
            dup2(outPipe[1], STDOUT_FILENO);
        }
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        if (chdir(cwd.c_str()) != 0) _exit(125);
        if (fsizeLimit > 0) {
            rlimit lim{fsizeLimit, fsizeLimit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        setenv("NO_COLOR", "1", 1);
        std::vector<char*> argv{const_cast<char*>(TVQ_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TVQ_BINARY, argv.data());
        _exit(126);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (stdoutMode == 2) close(outPipe[0]);
    char buf[65536];
    ssize_t n;
    if (stdoutMode != 2)
        while ((n = read(outPipe[0], buf, sizeof buf)) > 0) o.Out.append(buf, static_cast<size_t>(n));
    while ((n = read(errPipe[0], buf, sizeof buf)) > 0) o.Err.append(buf, static_cast<size_t>(n));
    if (stdoutMode != 2) close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

std::string CopySample(const std::string& dir, const std::string& name = "sample.doc") {
    const std::string path = dir + "/" + name;
    fs::copy_file(kSample, path);
    return path;
}

bool NoTemporaryFiles(const std::string& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind(".tvq-", 0) == 0) return false;
    return true;
}

// ---- Files the tool writes -------------------------------------------------

struct Planted {
    const char* What;
    std::function<void(const std::string& at, const std::string& outside)> Plant;
};

const Planted kPlanted[] = {
    {"symlink to a file", [](const std::string& at, const std::string& out) { ASSERT_EQ(symlink(out.c_str(), at.c_str()), 0); }},
    {"dangling symlink",
     [](const std::string& at, const std::string& out) { ASSERT_EQ(symlink((out + ".new").c_str(), at.c_str()), 0); }},
    {"hard link", [](const std::string& at, const std::string& out) { ASSERT_EQ(link(out.c_str(), at.c_str()), 0); }},
    {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
};

// A link, hard link or FIFO at a dump's or a macro file's name is replaced by
// the new file; nothing outside is written or created and nothing blocks.
TEST(HostileFolder, PlantedEntriesAtOutputNamesAreReplaced) {
    for (const Planted& p : kPlanted) {
        for (bool info : {false, true}) {
            const std::string cwd = MakeTempDir();
            const std::string outside = MakeTempDir() + "/precious";
            WriteFileBytes(outside, {'k', 'e', 'e', 'p'});
            chmod(outside.c_str(), 0755);
            const std::string input = CopySample(cwd);
            std::string at = cwd + "/" + kDumpName;
            if (info) {
                // The folder of an earlier run on this input (its marker
                // names the input), with the entry planted in it.
                fs::create_directory(cwd + "/SAMPLE.DOC-Macros");
                folderfix::MarkAsRunOn(cwd + "/SAMPLE.DOC-Macros", ReadFileBytes(input));
                at = cwd + "/SAMPLE.DOC-Macros/ThisDocument";
            }
            p.Plant(at, outside);
            const Outcome r = info ? RunHostile({input, "info"}, cwd) : RunHostile({input, "scan", "brute"}, cwd);
            EXPECT_EQ(r.Status, 0) << p.What << (info ? " info" : " scan") << r.Out;
            struct stat st {};
            ASSERT_EQ(lstat(at.c_str(), &st), 0) << p.What;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << p.What;
            EXPECT_EQ(st.st_nlink, 1u) << p.What;
            if (!info) {
                EXPECT_EQ(st.st_size, 10240) << p.What;
            }
            EXPECT_EQ(ReadFileText(outside), "keep") << p.What;
            struct stat os {};
            ASSERT_EQ(stat(outside.c_str(), &os), 0);
            EXPECT_EQ(os.st_mode & 0777, 0755u) << p.What;
            EXPECT_FALSE(fs::exists(outside + ".new")) << p.What;
            EXPECT_TRUE(NoTemporaryFiles(cwd)) << p.What;
        }
    }
}

// A macro folder path that is not a real folder is refused, status -11.
TEST(HostileFolder, MacroFolderThatIsNoRealFolderIsRefused) {
    for (const Planted& p : kPlanted) {
        if (std::string(p.What) == "hard link") continue;  // folders take no hard links
        const std::string cwd = MakeTempDir();
        const std::string elsewhere = MakeTempDir();
        const std::string input = CopySample(cwd);
        p.Plant(cwd + "/SAMPLE.DOC-Macros", elsewhere);
        const Outcome r = RunHostile({input, "info"}, cwd);
        EXPECT_EQ(r.Status, 256 - 11) << p.What;
        EXPECT_NE(r.Out.find("Cannot create " + cwd + "/SAMPLE.DOC-Macros: Not a directory\n"), std::string::npos)
            << p.What << r.Out;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << p.What;
    }
}

// The file being analysed is never replaced: not through a hard link at the
// dump's name, and not when a long name cut to fit becomes its own name.
TEST(HostileFolder, InputIsNeverReplaced) {
    const std::string longName = std::string(229, 'n') + "__memdump-XOR-Key=0x5a.dmp";
    struct Case {
        const char* What;
        std::string InputName;
        bool HardLink;
    };
    const Case cases[] = {{"hard link at the dump name", "sample.doc", true}, {"255-byte name", longName, false}};
    for (const Case& c : cases) {
        const std::string cwd = MakeTempDir();
        const std::string input = CopySample(cwd, c.InputName);
        const std::string dump = c.HardLink ? kDumpName : longName;
        if (c.HardLink) {
            ASSERT_EQ(link(input.c_str(), (cwd + "/" + dump).c_str()), 0);
        }
        const Outcome r = RunHostile({input, "scan", "brute"}, cwd);
        EXPECT_EQ(r.Status, 256 - 7) << c.What;
        EXPECT_NE(r.Out.find("Cannot create " + dump + ": it is the file being analysed\n"), std::string::npos)
            << c.What << r.Out;
        EXPECT_EQ(ReadFileBytes(input), ReadFileBytes(kSample)) << c.What;
    }
}

// A write that fails (file-size limit, full standard output, closed pipe) is
// said, and the status says so; nothing half-written stays.
TEST(HostileFolder, FailedWritesAreReportedNeverSilent) {
    {
        const std::string cwd = MakeTempDir();
        const std::string input = CopySample(cwd);
        const Outcome r = RunHostile({input, "scan", "brute"}, cwd, 0, 4096);
        EXPECT_EQ(r.Status, 256 - 7);
        EXPECT_NE(r.Out.find("Cannot write " + kDumpName + ": File too large\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("Malicious Index = 29"), std::string::npos);
        EXPECT_FALSE(fs::exists(cwd + "/" + kDumpName));
        EXPECT_TRUE(NoTemporaryFiles(cwd));
    }
    for (int mode : {1, 2}) {
        const std::string cwd = MakeTempDir();
        const std::string input = CopySample(cwd);
        const Outcome r = RunHostile({input, "info"}, cwd, mode);
        EXPECT_EQ(r.Status, 256 - 14) << mode;
        EXPECT_NE(r.Err.find("standard output could not be written"), std::string::npos) << mode;
        // The macro files are written whatever happens to standard output.
        EXPECT_FALSE(ReadFileText(cwd + "/SAMPLE.DOC-Macros/ThisDocument").empty()) << mode;
    }
}

// ---- What the analyst is told ---------------------------------------------

// Controls and bidi characters in the document's name and in the current
// folder's name reach the terminal as visible escapes.
TEST(HostileNames, OutsideTextIsEscaped) {
    const std::string cwd = MakeTempDir() + "/cw\x07" "d";
    fs::create_directory(cwd);
    const std::string name = "in\x1b[31mv\xe2\x80\xaeoice.doc";
    const std::string input = CopySample(cwd, name);
    for (const std::vector<std::string>& args : {std::vector<std::string>{input, "info"},
                                                  std::vector<std::string>{input, "scan", "brute"},
                                                  std::vector<std::string>{cwd + "/missing\x1b.doc", "scan"}}) {
        const Outcome r = RunHostile(args, cwd);
        EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
        EXPECT_EQ(r.Out.find('\x07'), std::string::npos) << r.Out;
        EXPECT_EQ(r.Out.find("\xe2\x80\xae"), std::string::npos) << r.Out;
    }
    const Outcome info = RunHostile({input, "info"}, cwd);
    EXPECT_NE(info.Out.find("[OLE Struct of: IN\\x1b[31MV\\u202eOICE.DOC]"), std::string::npos) << info.Out;
    // The folder's own name is made safe as the files in it are.
    EXPECT_NE(info.Out.find("cw\\x07d/IN_[31MV_OICE.DOC-Macros"), std::string::npos) << info.Out;
    EXPECT_TRUE(fs::is_directory(cwd + "/IN_[31MV_OICE.DOC-Macros"));
    const Outcome scan = RunHostile({input, "scan"}, cwd);
    EXPECT_NE(scan.Out.find("in\\x1b[31mv\\u202eoice seems to be malicious!"), std::string::npos) << scan.Out;
}

// ---- What is never lost ----------------------------------------------------

// A dir stream of decoy records is decompressed only as far as a dir stream
// may go; decoys that use up the run's budget make the run say which modules
// were not extracted and end with -13.
std::vector<uint8_t> DecoyContainer(size_t chunks) {
    // Each chunk: one literal and one copy of 4095 bytes, 4096 bytes from 6.
    std::vector<uint8_t> c{0x01};
    for (size_t i = 0; i < chunks; ++i) {
        const uint8_t chunk[] = {0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F};
        c.insert(c.end(), std::begin(chunk), std::end(chunk));
    }
    return c;
}

std::vector<uint8_t> ProjectWithDecoys(size_t decoys) {
    using namespace cfbfix;
    Plan s;
    s.Entries = {Root(1)};
    std::vector<uint32_t> top;
    for (size_t i = 0; i < decoys; ++i) {
        const uint32_t id = static_cast<uint32_t>(s.Entries.size());
        std::u16string name = u"D";
        name += static_cast<char16_t>(u'A' + i / 26);
        name += static_cast<char16_t>(u'A' + i % 26);
        s.Entries.push_back(Storage(name));
        s.Entries.push_back(Stream(u"dir", DecoyContainer(4096)));  // 16 MiB when inflated whole
        s.Entries[id].Child = id + 1;
        top.push_back(id);
    }
    const uint32_t vba = static_cast<uint32_t>(s.Entries.size());
    s.Entries.push_back(Storage(u"VBA"));
    const std::vector<uint8_t> dir = DirStream({{"Module1", u"Module1", 0, false}});
    s.Entries.push_back(Stream(u"dir", Container(std::string(dir.begin(), dir.end()))));
    std::vector<uint8_t> module = Container("Sub AutoOpen()\r\nEnd Sub\r\n");  // its source at offset 0
    s.Entries.push_back(Stream(u"Module1", module));
    s.Entries[vba].Child = vba + 1;
    s.Entries[vba + 1].Right = vba + 2;
    top.push_back(vba);
    ChainSiblings(s, 0, top);
    return Build(s).Bytes;
}

TEST(HostileProject, DecoyDirStreamsCannotHideAModule) {
    struct Case {
        size_t Decoys;
        int Status;
        bool Written;
    };
    const Case cases[] = {{2, 0, true}, {40, 256 - 13, false}};
    for (const Case& c : cases) {
        const std::string cwd = MakeTempDir();
        WriteFileBytes(cwd + "/decoy.doc", ProjectWithDecoys(c.Decoys));
        const Outcome r = RunHostile({cwd + "/decoy.doc", "info"}, cwd);
        EXPECT_EQ(r.Status, c.Status) << c.Decoys << r.Out;
        EXPECT_EQ(fs::exists(cwd + "/DECOY.DOC-Macros/Module1"), c.Written) << c.Decoys;
        if (!c.Written) {
            EXPECT_NE(r.Out.find("\n dir   [TYPE: Stream - OFFSET: "), std::string::npos);
            EXPECT_NE(r.Out.find("NOT EXTRACTED: the run's decompression budget is used up]"), std::string::npos) << r.Out;
            EXPECT_NE(r.Out.find("Module VBA/dir: NOT EXTRACTED"), std::string::npos) << r.Out;
        }
    }
}

// The input shrinking under the tool ends the run with -15 and its message.
TEST(HostileInput, TruncatedMappingEndsTheRunWithItsStatus) {
    const std::string dir = MakeTempDir();
    const std::string path = dir + "/shrinking.doc";
    std::vector<uint8_t> bytes(3 * 4096, 0x41);
    std::copy(std::begin(kCompoundSignature), std::end(kCompoundSignature), bytes.begin());
    WriteFileBytes(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    RunState rs;
    rs.InputPath = path;
    rs.Mode = RunMode::Scan;
    ConsoleSink sink;
    rs.Sink = &sink;
    testing::internal::CaptureStdout();
    // The jump out of the faulting read leaves the sweep's blocks behind, as
    // the tool does just before it ends; they are not leaks to report here.
    TVQ_LEAKS_UNCHECKED_BEGIN();
    const int status = RunGuarded(rs, ByteView{static_cast<const uint8_t*>(map), bytes.size()});
    TVQ_LEAKS_UNCHECKED_END();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kStatusInputChanged);
    EXPECT_NE(out.find("\nThe file " + path + " changed while it was being read\n"), std::string::npos) << out;
    munmap(map, bytes.size());
    close(fd);
}

}  // namespace
