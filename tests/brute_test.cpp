// SCAN BRUTE through the built tool: exact transcript of the sweep, dump
// files, and the ways writing a dump can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/vector_path.h"
#include "support/reference_brute.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr bool kXor = true;
constexpr bool kAdd = false;

// A compound-file signature followed by zeros.
std::vector<uint8_t> MakeDocument(size_t size) {
    std::vector<uint8_t> f(size, 0);
    for (size_t i = 0; i < 8; ++i) f[i] = kOle[i];
    return f;
}

void PutPlain(std::vector<uint8_t>& f, size_t pos, uint8_t plain, bool isXor, uint8_t key) {
    if (pos >= f.size()) return;
    f[pos] = isXor ? static_cast<uint8_t>(plain ^ key) : static_cast<uint8_t>(plain - key);
}

// "MZ" at o, e_lfanew at o + 60, "PE" at o + e, hidden under the key.
void HideExecutable(std::vector<uint8_t>& f, size_t o, int32_t e, bool isXor, uint8_t key) {
    PutPlain(f, o, 'M', isXor, key);
    PutPlain(f, o + 1, 'Z', isXor, key);
    const uint32_t raw = static_cast<uint32_t>(e);
    for (size_t j = 0; j < 4; ++j) PutPlain(f, o + 60 + j, static_cast<uint8_t>(raw >> (8 * j)), isXor, key);
    const size_t pe = static_cast<size_t>(static_cast<int64_t>(o) + e);
    PutPlain(f, pe, 'P', isXor, key);
    PutPlain(f, pe + 1, 'E', isXor, key);
}

void HideCompoundFile(std::vector<uint8_t>& f, size_t o, size_t count, bool isXor, uint8_t key) {
    for (size_t j = 0; j < count; ++j) PutPlain(f, o + j, kOle[j], isXor, key);
}

std::vector<uint8_t> Decrypted(const std::vector<uint8_t>& f, bool isXor, uint8_t key) {
    std::vector<uint8_t> d(f);
    for (uint8_t& b : d) b = isXor ? static_cast<uint8_t>(b ^ key) : static_cast<uint8_t>(b + key);
    return d;
}

std::string Format(const char* fmt, unsigned a, unsigned b = 0) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), fmt, a, b);
    return buf;
}

// The sweep's whole transcript: every progress line, with `extra` printed
// after the progress line of its (pass, key).
std::string ExpectedSweep(const std::map<std::pair<bool, unsigned>, std::string>& extra) {
    std::string s = "\nBrute-forcing for encrypted PE- and embedded OLE-files now...\n";
    for (bool isXor : {kXor, kAdd}) {
        for (unsigned k = 1; k <= 255; ++k) {
            s += Format(isXor ? "Bruting XOR Key: 0x%02x\r" : "Bruting ADD Key: 0x%02x\r", k);
            const auto it = extra.find({isXor, k});
            if (it != extra.end()) s += it->second;
        }
        s += "\n";
    }
    return s;
}

// The part of a SCAN run's output that the sweep printed.
std::string SweepPart(const std::string& out) {
    const size_t from = out.find("\nBrute-forcing");
    const size_t to = out.find("\n\nAnalysis finished!");
    if (from == std::string::npos) return std::string();
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

struct Workspace {
    std::string Inputs;  // where the input lies
    std::string Cwd;     // where the tool runs
    Workspace() : Inputs(MakeTempDir()), Cwd(MakeTempDir()) {}
    ~Workspace() {
        fs::remove_all(Inputs);
        fs::remove_all(Cwd);
    }
    std::string Input(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string path = Inputs + "/" + name;
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }
    std::vector<std::string> CwdFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Cwd)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(Brute, XorHiddenExecutableIsReportedAndDumped) {
    Workspace ws;
    std::vector<uint8_t> doc = MakeDocument(1000);
    HideExecutable(doc, 0x100, 0x80, kXor, 0x5A);
    const std::string input = ws.Input("invoice.doc", doc);

    const ToolRun run = RunTool({input, "scan", "brute"}, ws.Cwd);
    EXPECT_EQ(run.Status, 0);
    const std::string hit = "XOR encrypted MZ/PE signature found at offset: 0x100 - encryption KEY: 0x5a\n";
    const std::string notice = "\nDumping Memory to disk as filename: invoice__memdump-XOR-Key=0x5a.dmp\n\n";
    EXPECT_EQ(SweepPart(run.Output), ExpectedSweep({{{kXor, 0x5A}, hit + notice}}));
    EXPECT_NE(run.Output.find("Malicious Index = 04"), std::string::npos);

    ASSERT_EQ(ws.CwdFiles(), std::vector<std::string>{"invoice__memdump-XOR-Key=0x5a.dmp"});
    const std::string dump = ws.Cwd + "/invoice__memdump-XOR-Key=0x5a.dmp";
    EXPECT_TRUE(ReadFileBytes(dump) == Decrypted(doc, kXor, 0x5A));
    struct stat st {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Two executables under one ADD key give two lines and one dump; a compound
// file under another key gives a line and no dump; a signature whose last
// byte would be the one past the end of the file is not there.
TEST(Brute, SeveralHitsPerKeyAndCompoundFilesWithoutDump) {
    Workspace ws;
    std::vector<uint8_t> doc = MakeDocument(0x400);
    HideExecutable(doc, 0x40, 0x100, kAdd, 0x10);
    HideExecutable(doc, 0x300, -0x200, kAdd, 0x10);  // e_lfanew leads back to a "PE"
    HideCompoundFile(doc, 0x380, 8, kXor, 0x33);
    HideCompoundFile(doc, 0x400 - 7, 7, kXor, 0xE1);  // cut by the end
    const std::string input = ws.Input("two.xls", doc);

    const ToolRun run = RunTool({input, "SCAN", "BRUTE"}, ws.Cwd);
    EXPECT_EQ(run.Status, 0);
    const std::string expected = ExpectedSweep({
        {{kXor, 0x33}, "XOR encrypted embedded OLE signature found at offset: 0x380\n"},
        {{kAdd, 0x10},
         "ADD encrypted MZ/PE signature found at offset: 0x40 - encryption KEY: 0x10\n"
         "ADD encrypted MZ/PE signature found at offset: 0x300 - encryption KEY: 0x10\n"
         "\nDumping Memory to disk as filename: two__memdump-ADD-Key=0x10.dmp\n\n"},
    });
    EXPECT_EQ(SweepPart(run.Output), expected);
    ASSERT_EQ(ws.CwdFiles(), std::vector<std::string>{"two__memdump-ADD-Key=0x10.dmp"});
    EXPECT_TRUE(ReadFileBytes(ws.Cwd + "/two__memdump-ADD-Key=0x10.dmp") == Decrypted(doc, kAdd, 0x10));
}

// Key 0 is never tried, and without BRUTE the sweep does not run at all.
TEST(Brute, PlainExecutableIsLeftToTheProbes) {
    Workspace ws;
    std::vector<uint8_t> doc = MakeDocument(600);
    HideExecutable(doc, 0x20, 0x40, kXor, 0);
    HideExecutable(doc, 0x120, 0x40, kXor, 0x77);
    const std::string input = ws.Input("plain.doc", doc);

    const ToolRun brute = RunTool({input, "scan", "brute"}, ws.Cwd);
    EXPECT_NE(brute.Output.find("unencrypted MZ/PE signature found at offset: 0x20\n"), std::string::npos);
    EXPECT_EQ(SweepPart(brute.Output),
              ExpectedSweep({{{kXor, 0x77},
                              "XOR encrypted MZ/PE signature found at offset: 0x120 - encryption KEY: 0x77\n"
                              "\nDumping Memory to disk as filename: plain__memdump-XOR-Key=0x77.dmp\n\n"}}));
    fs::remove(ws.Cwd + "/plain__memdump-XOR-Key=0x77.dmp");

    const ToolRun scan = RunTool({input, "scan", "debug"}, ws.Cwd);
    EXPECT_EQ(scan.Status, 0);
    EXPECT_EQ(scan.Output.find("Brut"), std::string::npos);
    EXPECT_EQ(scan.Output.find("XOR encrypted"), std::string::npos);
    EXPECT_TRUE(ws.CwdFiles().empty());
}

// An older, longer and executable file of the dump's name is replaced by
// exactly the new bytes, mode 0644.
TEST(Brute, ExistingDumpFileIsTruncatedAndNotExecutable) {
    Workspace ws;
    std::vector<uint8_t> doc = MakeDocument(300);
    HideExecutable(doc, 0x10, 0x50, kXor, 0x01);
    const std::string input = ws.Input("old.ppt", doc);
    const std::string dump = ws.Cwd + "/old__memdump-XOR-Key=0x01.dmp";
    ASSERT_TRUE(WriteFileBytes(dump, std::vector<uint8_t>(5000, 0xEE)));
    ASSERT_EQ(chmod(dump.c_str(), 0755), 0);

    const ToolRun run = RunTool({input, "scan", "brute"}, ws.Cwd);
    EXPECT_EQ(run.Status, 0);
    EXPECT_TRUE(ReadFileBytes(dump) == Decrypted(doc, kXor, 0x01));
    struct stat st {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A dump that cannot be written is reported right after its notice, naming
// the file (escaped like all outside text: the name comes from the input's)
// and the reason; the sweep goes on, no partial file is left, and the run
// ends with -7 after its verdict.
TEST(Brute, DumpFailureIsReportedAndTheRunGoesOn) {
    struct Case {
        std::string Input;  // the input's file name
        std::string Shown;  // its name without extension, as the terminal shows it
    };
    const Case cases[] = {
        {"fail.doc", "fail"},
        {"f\x1b]0;x\x07" "a\xe2\x80\xaeil\xf3\xa0\x80\x81.doc", "f\\x1b]0;x\\x07a\\u202eil\\U000e0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Shown);
        Workspace ws;
        std::vector<uint8_t> doc = MakeDocument(300);
        HideExecutable(doc, 0x10, 0x50, kXor, 0x02);
        HideExecutable(doc, 0x90, 0x50, kXor, 0x03);
        const std::string input = ws.Input(c.Input, doc);
        const std::string base = c.Input.substr(0, c.Input.rfind('.'));
        ASSERT_TRUE(fs::create_directory(ws.Cwd + "/" + base + "__memdump-XOR-Key=0x02.dmp"));

        const ToolRun run = RunTool({input, "scan", "brute"}, ws.Cwd);
        EXPECT_EQ(run.Status, 256 - 7);
        const std::string name = c.Shown + "__memdump-XOR-Key=0x02.dmp";
        const std::string notice = "encryption KEY: 0x02\n\nDumping Memory to disk as filename: " + name +
                                   "\n\nCannot write " + name + ": Is a directory\n";
        EXPECT_NE(run.Output.find(notice), std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.find('\x1b'), std::string::npos);
        EXPECT_EQ(run.Output.find('\x07'), std::string::npos);
        EXPECT_EQ(run.Output.find("\xe2\x80\xae"), std::string::npos);
        EXPECT_TRUE(fs::exists(ws.Cwd + "/" + base + "__memdump-XOR-Key=0x03.dmp"));
        EXPECT_NE(run.Output.find("Malicious Index = 08"), std::string::npos);
        for (const auto& e : fs::directory_iterator(ws.Cwd))
            EXPECT_EQ(e.path().filename().string().find(".tvq-"), std::string::npos) << e.path();
    }
}

// With DEBUG every hit of the sweep shows decrypted bytes, and a dump near
// the end of the file stops at its last byte.
TEST(Brute, DebugDumpsShowDecryptedBytesUpToTheEnd) {
    Workspace ws;
    std::vector<uint8_t> doc = MakeDocument(0x200);
    HideCompoundFile(doc, 0x200 - 20, 8, kAdd, 0xC0);
    const std::string input = ws.Input("tail.doc", doc);

    const ToolRun run = RunTool({input, "scan", "brute", "debug"}, ws.Cwd);
    const std::string want =
        "ADD encrypted embedded OLE signature found at offset: 0x1ec\n"
        "\n[ PE-File (after decryption) - 20 bytes ]\n"
        "d0 cf 11 e0 a1 b1 1a e1  c0 c0 c0 c0 ";
    EXPECT_NE(run.Output.find(want), std::string::npos);
    EXPECT_TRUE(ws.CwdFiles().empty());
}

// Beyond 16 MiB e_lfanew may carry a top byte other than 00 or FF; the
// sweep's quick filter must still let such headers through, in both
// directions, and catch one whose "PE" lies just past the end.
TEST(Brute, FarHeadersInFilesBeyond16MiB) {
    const size_t size = 0x1100000;
    std::vector<uint8_t> doc = MakeDocument(size);
    HideExecutable(doc, 0x10, 0x1000020, kXor, 0x42);
    HideExecutable(doc, 0x10F0000, -0x10EFF00, kAdd, 0x07);
    HideExecutable(doc, 0x20, static_cast<int32_t>(size - 0x20 - 1), kXor, 0x43);  // "PE" cut by the end
    for (VectorPath path : {VectorPath::OneByOne, VectorPath::Sse2, VectorPath::Avx2, VectorPath::Avx512}) {
        if (!VectorPathAvailable(path)) continue;
        SCOPED_TRACE(static_cast<int>(path));
        const BruteOutcome run = RunBruteSide(false, doc, "far", false, kBruteHitLimit, path);
        EXPECT_NE(run.Output.find("XOR encrypted MZ/PE signature found at offset: 0x10 - encryption KEY: 0x42\n"),
                  std::string::npos);
        EXPECT_NE(run.Output.find("ADD encrypted MZ/PE signature found at offset: 0x10f0000 - encryption KEY: 0x07\n"),
                  std::string::npos);
        EXPECT_EQ(run.Output.find("KEY: 0x43"), std::string::npos);
        EXPECT_EQ(run.Index, 8);
        ASSERT_EQ(run.Files.size(), 2u);
        EXPECT_TRUE(run.Files[0].second == Decrypted(doc, kAdd, 0x07));
    }
}

}  // namespace
