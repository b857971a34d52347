#include "driver/driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/console.h"
#include "scan/scan.h"
#include "storage/info_mode.h"

namespace {

constexpr char kBannerCredit[] = "|  shellcode & VBA triage for Office files |\n";
static_assert(sizeof(kBannerCredit) - 1 == 45, "the credit line is 42 characters inside the box");

// Command-line keywords: a word matches when, upper-cased, it begins with the
// keyword.
struct Keyword {
    const char* Text;
    size_t Length;
};
constexpr Keyword kInfoWord = {"INFO", 4};
constexpr Keyword kScanWord = {"SCAN", 4};
constexpr Keyword kDebugWord = {"DEBUG", 5};
constexpr Keyword kBruteWord = {"BRUTE", 5};

bool MatchesKeyword(const char* word, const Keyword& kw) {
    for (size_t i = 0; i < kw.Length; ++i) {
        char c = word[i];
        if (c == '\0') return false;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kw.Text[i]) return false;
    }
    return true;
}

void PrintDashes(size_t n) { PrintRepeated(stdout, '-', n); }

void PrintBanner(const RunState& rs) {
    SetConsoleAttribute(rs, kAttrCyan);
    std::fputs("\n+------------------------------------------+\n", stdout);
    std::fputs("|           Tremvolquadrisen v0.41         |\n", stdout);
    std::fputs(kBannerCredit, stdout);
    std::fputs("+------------------------------------------+\n", stdout);
    SetConsoleAttribute(rs, kAttrNormal);
}

[[noreturn]] void Fail(int status, const char* fmt, const char* text, int code) {
    if (text != nullptr)
        std::printf(fmt, text, code);
    else
        std::printf(fmt, code);
    EndRun(status);
}

void ParseCommandLine(RunState& rs, int argc, const char* const* argv) {
    const int words = argc - 1;
    if (words < 2 || words > 4) PrintUsage(rs);
    rs.InputPath = argv[1];
    const char* modeWord = argv[2];
    if (MatchesKeyword(modeWord, kInfoWord)) {
        if (words > 2) PrintUsage(rs);
        std::fputs("\n[*] INFO mode selected\n", stdout);
        rs.Mode = RunMode::Info;
        return;
    }
    if (!MatchesKeyword(modeWord, kScanWord)) PrintUsage(rs);
    std::fputs("\n[*] SCAN mode selected\n", stdout);
    rs.Mode = RunMode::Scan;
    for (int i = 3; i <= words; ++i) {
        if (MatchesKeyword(argv[i], kDebugWord)) rs.DebugEnabled = true;
        if (MatchesKeyword(argv[i], kBruteWord)) rs.BruteEnabled = true;
    }
}

void OpenAndMap(RunState& rs) {
    const char* path = rs.InputPath.c_str();
    std::printf("[*] Opening file %s\n", path);
    // O_NONBLOCK keeps a FIFO from stalling the open; only regular files pass.
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) Fail(kStatusCannotOpen, "\nCannot open file %s\n", path, 0);
    if (fstat(fd, &st) != 0) Fail(kStatusNoSize, "\nUnable to retrieve filesize for %s. RC=%d\n", path, errno);
    if (!S_ISREG(st.st_mode)) Fail(kStatusCannotOpen, "\nCannot open file %s\n", path, 0);
    rs.InputFile = fd;
    // Sizes are 32-bit throughout; a larger file cannot be described.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        Fail(kStatusNoSize, "\nUnable to retrieve filesize for %s. RC=%d\n", path, EFBIG);
    rs.ImageSize = static_cast<uint32_t>(st.st_size);
    std::printf("[*] Filesize is %lu (0x%x) Bytes\n", static_cast<unsigned long>(rs.ImageSize), rs.ImageSize);
    // An empty file cannot be mapped.
    if (rs.ImageSize == 0) Fail(kStatusNoMapping, "\nError creating a filemapping. RC=%d\n", nullptr, EINVAL);
    void* view = mmap(nullptr, rs.ImageSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) Fail(kStatusNoView, "\nError while mapping view of file. RC=%d\n", nullptr, errno);
    rs.InputMapping = view;
    rs.Image = static_cast<const uint8_t*>(view);
}

void CheckSignature(const RunState& rs) {
    if (rs.ImageSize < sizeof(kCompoundSignature) ||
        std::memcmp(rs.Image, kCompoundSignature, sizeof(kCompoundSignature)) != 0) {
        std::fputs("\nSorry, no PPT/DOC/XLS file!\n", stdout);
        std::fputs("If this is an Office 2007 file it can be extracted\n", stdout);
        std::fputs("with winzip and directly viewed with an XML-Editor!\n", stdout);
        EndRun(kStatusNotCompound);
    }
    std::fputs("[*] Valid file format found.\n", stdout);
}

void ReleaseInput(RunState& rs) {
    if (rs.InputMapping != nullptr) munmap(rs.InputMapping, rs.ImageSize);
    rs.InputMapping = nullptr;
    rs.Image = nullptr;
    if (rs.InputFile >= 0) close(rs.InputFile);
    rs.InputFile = -1;
}

}  // namespace

void DeriveBaseName(const char* path, char* out) {
    const char* last = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    size_t n = std::strlen(last);
    if (n > kBaseNameLimit) n = kBaseNameLimit;
    std::memset(out, 0, kBaseNameStorage);
    std::memcpy(out, last, n);
}

void RemoveExtension(char* name) {
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

void PrintVerdict(const RunState& rs) {
    if (rs.MaliciousIndex != 0) {
        const size_t width = 45 + std::strlen(rs.BaseName);
        SetConsoleAttribute(rs, kAttrYellow);
        PrintDashes(width);
        std::printf("\n%s seems to be malicious! Malicious Index = %02d\n", rs.BaseName, rs.MaliciousIndex);
        PrintDashes(width);
        std::fputs("\n", stdout);
        SetConsoleAttribute(rs, kAttrNormal);
        return;
    }
    SetConsoleAttribute(rs, kAttrGrey);
    PrintDashes(69);
    std::fputs("\n", stdout);
    std::fputs("             No malicious traces found in this file!\n", stdout);
    std::fputs("Assure that this file is being scanned with the \"info\" parameter too.\n", stdout);
    PrintDashes(69);
    std::fputs("\n", stdout);
    SetConsoleAttribute(rs, kAttrNormal);
}

void PrintUsage(const RunState& rs) {
    static const char* const kUsageLines[] = {
        "\nUsage:\n------\n",
        "Tremvolquadrisen <PPT, DOC or XLS file> <scan | info> <brute> <debug>\n",
        "\nOptions:\n",
        "  scan  - scan for several shellcode heuristics and encrypted PE-Files\n",
        "  info  - dumps OLE structures, offsets+length and saves found VB-Macro code\n",
        "\nSwitches: (only enabled if option \"scan\" was selected)\n",
        "  brute - enables the \"brute force mode\" to find encrypted stuff\n",
        "  debug - prints out disassembly resp hexoutput if a heuristic was found\n",
        "\nExamples:\n",
        "  Tremvolquadrisen evil.ppt scan brute debug\n",
        "  Tremvolquadrisen evil.ppt scan\n",
        "  Tremvolquadrisen evil.ppt info\n",
        "\nMalicious index rating:\n",
        "  Executables: 4\n",
        "  Code       : 3\n",
        "  STRINGS    : 2\n",
        "  OLE/NOPs   : 1\n",
    };
    for (const char* line : kUsageLines) std::fputs(line, stdout);
    std::fputs("\n", stdout);
    PrintDashes(76);
    std::fputs("\n", stdout);
    SetConsoleAttribute(rs, kAttrYellow);
    std::fputs("    I strongly suggest you to scan malicious files in a safe environment\n", stdout);
    std::fputs(" like VMWARE, as this tool is written in C and might have exploitable bugs!\n", stdout);
    SetConsoleAttribute(rs, kAttrNormal);
    PrintDashes(76);
    std::fputs("\n", stdout);
    EndRun(kStatusUsage);
}

void RunDriver(RunState& rs, int argc, const char* const* argv) {
    ConsoleInit(rs);
    PrintBanner(rs);
    ParseCommandLine(rs, argc, argv);
    OpenAndMap(rs);
    CheckSignature(rs);
    DeriveBaseName(rs.InputPath.c_str(), rs.BaseName);
    if (rs.Mode == RunMode::Info) RunInfoMode(rs);

    RemoveExtension(rs.BaseName);
    SweepSignatures(rs);
    RunStructuralProbes(rs);
    if (rs.BruteEnabled) SweepDecryptionKeys(rs);
    ReleaseInput(rs);
    std::fputs("\n\nAnalysis finished!\n\n", stdout);
    PrintVerdict(rs);
    EndRun(kStatusDone);
}
