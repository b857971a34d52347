#include "support/reference_brute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/console.h"
#include "report/console_sink.h"
#include "scan/report.h"
#include "scan/scan.h"
#include "support/reference_scan.h"

namespace {

const uint8_t kRefOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

struct RefPass {
    bool IsXor;
    const char* Progress;
    const char* OleLine;
    const char* ExeLine;
    const char* NameFormat;
};

const RefPass kRefPasses[2] = {
    {true, "Bruting XOR Key: 0x%02x\r", "XOR encrypted embedded OLE signature found at offset: 0x%x\n",
     "XOR encrypted MZ/PE signature found at offset: 0x%x - encryption KEY: 0x%02x\n",
     "%.*s__memdump-XOR-Key=0x%02x.dmp"},
    {false, "Bruting ADD Key: 0x%02x\r", "ADD encrypted embedded OLE signature found at offset: 0x%x\n",
     "ADD encrypted MZ/PE signature found at offset: 0x%x - encryption KEY: 0x%02x\n",
     "%.*s__memdump-ADD-Key=0x%02x.dmp"},
};

void RefWriteMemoryDump(RunState& rs, const RefPass& pass, unsigned k, const std::vector<uint8_t>& copy, uint32_t size) {
    // The suffix is always 26 characters; BaseName gives way so that the
    // whole name stays within 255 bytes.
    const int baseRoom = static_cast<int>(std::min<size_t>(std::strlen(rs.BaseName), 255 - 26));
    char name[1024] = {};
    std::snprintf(name, 1023, pass.NameFormat, baseRoom, rs.BaseName, k);
    std::printf("\nDumping Memory to disk as filename: %s\n\n", name);
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::printf("Cannot create %s\n", name);
        return;
    }
    const ssize_t written = write(fd, copy.data(), size);
    if (written != static_cast<ssize_t>(size)) std::printf("Cannot write %s\n", name);
    close(fd);
}

}  // namespace

void ReferenceSweepDecryptionKeys(RunState& rs) {
    const uint32_t S = rs.ImageSize;
    std::printf("\nBrute-forcing for encrypted PE- and embedded OLE-files now...\n");
    for (const RefPass& pass : kRefPasses) {
        for (unsigned k = 1; k <= 255; ++k) {
            bool dumpPending = false;
            std::printf(pass.Progress, k);
            std::vector<uint8_t> copy(static_cast<size_t>(S) + 1, 0);
            std::memcpy(copy.data(), rs.Image, S);
            for (size_t i = 0; i <= S; ++i)
                copy[i] = pass.IsXor ? static_cast<uint8_t>(copy[i] ^ k) : static_cast<uint8_t>(copy[i] + k);
            // Only the file's own S bytes are searched.
            const ByteView region{copy.data(), S};
            for (uint32_t o = 8; o < S - 3; ++o) {
                if (Fits(region, o, 8) && std::memcmp(copy.data() + o, kRefOle, 8) == 0) {
                    char line[200];
                    const int n = std::snprintf(line, sizeof(line), pass.OleLine, o);
                    ReportLine(rs, line, static_cast<size_t>(n), HexAt(region, o, "PE-File (after decryption)"), 1);
                }
            }
            for (uint32_t o = 0; o < S - 3; ++o) {
                if (MatchExecutableHeader(rs, region, o)) {
                    char line[200];
                    const int n = std::snprintf(line, sizeof(line), pass.ExeLine, o, k);
                    ReportLine(rs, line, static_cast<size_t>(n), HexAt(region, o, "PE-File (after decryption)"), 4);
                    dumpPending = true;
                }
            }
            if (dumpPending) {
                RefWriteMemoryDump(rs, pass, k, copy, S);
                dumpPending = false;
            }
        }
        std::printf("\n");
    }
}

BruteOutcome RunBruteSide(bool reference, const std::vector<uint8_t>& bytes, const std::string& baseName, bool debug,
                          size_t hitLimit, VectorPath path) {
    namespace fs = std::filesystem;
    BruteOutcome out;
    RunState rs;
    rs.Image = bytes.data();
    rs.ImageSize = static_cast<uint32_t>(bytes.size());
    rs.DebugEnabled = debug;
    rs.BruteEnabled = true;
    ConsoleSink console;
    rs.Sink = &console;
    rs.Progress = &console;
    std::snprintf(rs.BaseName, kBaseNameLimit + 1, "%s", baseName.c_str());

    const fs::path before = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tvq-brute-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return out;
    const fs::path dir(tmpl);
    fs::current_path(dir);

    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    const fs::path capture = dir / ".stdout";
    const int capFd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capFd, STDOUT_FILENO);
    close(capFd);
    if (reference)
        ReferenceSweepDecryptionKeys(rs);
    else
        SweepDecryptionKeysBounded(rs, ImageView(rs), hitLimit, path);
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);

    out.Index = static_cast<int32_t>(rs.MaliciousIndex);
    {
        std::ifstream in(capture, std::ios::binary);
        out.Output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(capture);
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out.Files.emplace_back(e.path().filename().string(),
                               std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(out.Files.begin(), out.Files.end());
    fs::current_path(before);
    fs::remove_all(dir);
    return out;
}
