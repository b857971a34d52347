// SCAN and BRUTE speed and memory on 64 MiB files, against a plain one-pass
// memchr over the same mapping and against the plain reference sweeps (kept
// with the tests) on 16 MiB files of the same kind.
//
//   scan_bench [--quick] [--dump-dir DIR]
//     --quick      skips the slow reference runs
//     --dump-dir   where BRUTE's dump files are written (default: a scratch
//                  folder under /tmp); the benchmark names its file system
//                  type, since page-cache writes to a disk file system and to
//                  tmpfs cost differently. Dump files are never synced and
//                  are deleted between runs, outside the timed part.
//
// Two kinds of file, each beginning with the compound-file signature:
//   random  random bytes with planted traits (API names, NOP runs, jumps,
//           executables hidden under XOR and ADD keys)
//   corpus  real documents from the shared corpus, concatenated
// Peak memory is measured in a fresh child process that maps the file and
// runs SCAN with BRUTE (its VmHWM), so that the benchmark's own buffers do
// not count.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "report/console_sink.h"
#include "scan/scan.h"
// The plain reference sweeps live with the tests.
#include "support/reference_brute.cpp"
#include "support/reference_scan.cpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kBigSize = 64 * kMiB;
constexpr size_t kReferenceSize = 16 * kMiB;
// Runs per measured stage; the best one counts (the machine is shared).
constexpr int kReps = 9;
constexpr uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t kAbsentByte = 0xB7;

// ---- Test files -----------------------------------------------------------

uint64_t NextRandom(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void Plant(std::vector<uint8_t>& f, size_t at, const void* bytes, size_t n) {
    if (at + n <= f.size()) std::memcpy(f.data() + at, bytes, n);
}

void HideExecutable(std::vector<uint8_t>& f, size_t o, int32_t e, bool isXor, uint8_t key) {
    uint8_t plain[64] = {'M', 'Z'};
    std::memcpy(plain + 60, &e, 4);
    auto enc = [&](uint8_t b) { return isXor ? static_cast<uint8_t>(b ^ key) : static_cast<uint8_t>(b - key); };
    for (size_t i = 0; i < 64; ++i)
        if (i < 2 || i >= 60) f[o + i] = enc(plain[i]);
    const size_t pe = static_cast<size_t>(static_cast<int64_t>(o) + e);
    f[pe] = enc('P');
    f[pe + 1] = enc('E');
}

std::vector<uint8_t> MakeRandomFile(size_t size, bool hide) {
    std::vector<uint8_t> f(size);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t r = NextRandom(s);
        std::memcpy(f.data() + i, &r, 8);
    }
    // One byte value is left out, so that memchr has to read the whole file.
    for (uint8_t& b : f)
        if (b == kAbsentByte) b ^= 1;
    std::memcpy(f.data(), kOle, 8);
    static const char* const kNames[] = {"VirtualAlloc", "LoadLibraryA", "GetProcAddress", "WinExec",
                                         "UrlDownloadToFileA", "CreateFileA", "WriteFile"};
    const uint8_t nops[40] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                              0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                              0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    const uint8_t callPop[] = {0xEB, 0x03, 0x59, 0xEB, 0x05, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF};
    const uint8_t fs30[] = {0x64, 0xA1, 0x30, 0x00, 0x00, 0x00};
    size_t n = 0;
    for (size_t at = 4096; at + 4096 < size; at += 256 * 1024, ++n) {
        const char* name = kNames[n % 7];
        Plant(f, at, name, std::strlen(name));
        Plant(f, at + 100, nops, sizeof(nops));
        Plant(f, at + 200, callPop, sizeof(callPop));
        Plant(f, at + 300, fs30, sizeof(fs30));
    }
    if (!hide) return f;
    // A few executables hidden under one XOR key (so one dump file) and a
    // compound file under another.
    HideExecutable(f, size / 4 + 17, 0x80, true, 0x5A);
    HideExecutable(f, size / 2 + 33, 0x100, true, 0x5A);
    HideExecutable(f, 3 * size / 4 + 4096, -0x40, true, 0x5A);
    for (size_t j = 0; j < 8; ++j) f[size / 3 + j] = static_cast<uint8_t>(kOle[j] ^ 0x13);
    return f;
}

std::vector<std::string> CorpusDocuments() {
    std::vector<std::string> files;
    const fs::path root = fs::path(TVQ_SHARED_DIR) / "corpus";
    for (const char* sub : {"doc", "ppt", "other-cfb"}) {
        std::error_code ec;
        if (!fs::is_directory(root / sub, ec)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root / sub, ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Real documents back to back until `size` bytes (empty when there are none).
std::vector<uint8_t> MakeCorpusFile(const std::vector<std::string>& docs, size_t size) {
    std::vector<uint8_t> f;
    if (docs.empty()) return f;
    f.reserve(size);
    for (size_t i = 0; f.size() < size; i = (i + 1) % docs.size()) {
        std::ifstream in(docs[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty() && i + 1 == docs.size() && f.empty()) break;
        f.insert(f.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), size - f.size())));
    }
    if (f.size() >= 8) std::memcpy(f.data(), kOle, 8);
    return f;
}

// ---- Mapping, timing, quiet stdout -----------------------------------------

struct Mapped {
    std::string Path;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
};

Mapped WriteAndMap(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    Mapped m;
    m.Path = dir + "/" + name;
    std::ofstream(m.Path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    const int fd = open(m.Path.c_str(), O_RDONLY);
    void* p = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s\n", m.Path.c_str());
        std::exit(1);
    }
    m.Data = static_cast<const uint8_t*>(p);
    m.Size = bytes.size();
    return m;
}

// The name of the file system holding `dir`, for the report.
const char* FileSystemName(const std::string& dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return "unknown";
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x01021994ul: return "tmpfs";
        case 0xEF53ul: return "ext2/3/4";
        case 0x58465342ul: return "xfs";
        case 0x9123683Eul: return "btrfs";
        case 0x794C7630ul: return "overlayfs";
        default: return "other";
    }
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Standard output goes to /dev/null while a sweep runs; dump files land in
// a scratch folder that is emptied after every run.
struct Quiet {
    int SavedOut = -1;
    fs::path SavedCwd;
};

Quiet BeginQuiet(const std::string& scratch) {
    Quiet q;
    std::fflush(stdout);
    q.SavedOut = dup(STDOUT_FILENO);
    const int nul = open("/dev/null", O_WRONLY);
    dup2(nul, STDOUT_FILENO);
    close(nul);
    q.SavedCwd = fs::current_path();
    fs::current_path(scratch);
    return q;
}

void EndQuiet(const Quiet& q, const std::string& scratch) {
    std::fflush(stdout);
    dup2(q.SavedOut, STDOUT_FILENO);
    close(q.SavedOut);
    fs::current_path(q.SavedCwd);
    for (const auto& e : fs::directory_iterator(scratch)) fs::remove(e.path());
}

RunState StateFor(const Mapped& m) {
    RunState rs;
    rs.Image = m.Data;
    rs.ImageSize = static_cast<uint32_t>(m.Size);
    rs.BruteEnabled = true;
    std::snprintf(rs.BaseName, sizeof(rs.BaseName), "bench");
    return rs;
}

enum Stage { kScan, kBrute, kScanBrute, kRefScan, kRefBrute };

double TimeStage(const Mapped& m, Stage stage, const std::string& scratch, int32_t* index) {
    RunState rs = StateFor(m);
    ConsoleSink console;
    rs.Sink = &console;
    rs.Progress = &console;
    const Quiet q = BeginQuiet(scratch);
    const auto t0 = std::chrono::steady_clock::now();
    switch (stage) {
        case kScan:
            SweepSignatures(rs, ImageView(rs));
            RunStructuralProbes(rs, ImageView(rs));
            break;
        case kBrute:
            SweepDecryptionKeys(rs, ImageView(rs));
            break;
        case kScanBrute:
            SweepSignatures(rs, ImageView(rs));
            RunStructuralProbes(rs, ImageView(rs));
            SweepDecryptionKeys(rs, ImageView(rs));
            break;
        case kRefScan:
            ReferenceSweepSignatures(rs);
            ReferenceStructuralProbes(rs);
            break;
        case kRefBrute:
            ReferenceSweepDecryptionKeys(rs);
            break;
    }
    std::fflush(stdout);
    const double s = Seconds(t0);
    EndQuiet(q, scratch);
    if (index != nullptr) *index = static_cast<int32_t>(rs.MaliciousIndex);
    return s;
}

double BestOf(int reps, const Mapped& m, Stage stage, const std::string& scratch, int32_t* index) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) best = std::min(best, TimeStage(m, stage, scratch, index));
    return best;
}

// One pass of memchr over the whole mapping, looking for the rarest byte
// value (absent from the random file), restarting after each find.
double TimeMemchr(const Mapped& m, int reps, size_t* finds) {
    size_t counts[256] = {};
    for (size_t i = 0; i < m.Size; ++i) ++counts[m.Data[i]];
    const int needle = static_cast<int>(std::min_element(counts, counts + 256) - counts);
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        size_t found = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const uint8_t* p = m.Data;
        const uint8_t* end = m.Data + m.Size;
        while (p < end) {
            const void* hit = std::memchr(p, needle, static_cast<size_t>(end - p));
            if (hit == nullptr) break;
            ++found;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
        best = std::min(best, Seconds(t0));
        *finds = found;
    }
    return best;
}

// Peak resident memory (KiB) of a fresh process that maps the file and runs
// SCAN with BRUTE over it. The child reports its own VmHWM: getrusage's
// maxrss would carry over this process's size through fork and exec.
long ChildPeakKiB(const std::string& file, const std::string& scratch) {
    const std::string report = scratch + "/../peak.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "scan_bench", "--peak", file.c_str(), scratch.c_str(), report.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    long kib = -1;
    std::ifstream in(report);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !(in >> kib)) kib = -1;
    fs::remove(report);
    return kib;
}

int PeakChild(const char* file, const char* scratch, const char* report) {
    const int fd = open(file, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return 1;
    Mapped m{file, static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size)};
    TimeStage(m, kScanBrute, scratch, nullptr);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::ofstream(report) << std::strtol(line.c_str() + 6, nullptr, 10) << "\n";
            return 0;
        }
    }
    return 1;
}

void RunKind(const char* kind, const std::vector<uint8_t>& big, const std::vector<uint8_t>& small,
             const std::vector<uint8_t>& clean, const std::string& dir, const std::string& scratch, bool quick) {
    const Mapped m = WriteAndMap(dir, std::string(kind) + "-64M.doc", big);
    const Mapped r = WriteAndMap(dir, std::string(kind) + "-16M.doc", small);
    const double mib = static_cast<double>(m.Size) / static_cast<double>(kMiB);

    size_t finds = 0;
    TimeMemchr(m, 1, &finds);  // faults the pages in
    const double tMemchr = TimeMemchr(m, 2 * kReps, &finds);
    int32_t idxScan = 0, idxBrute = 0, idxAll = 0;
    const double tScan = BestOf(kReps, m, kScan, scratch, &idxScan);
    const double tBrute = BestOf(kReps, m, kBrute, scratch, &idxBrute);
    const double tAll = BestOf(kReps, m, kScanBrute, scratch, &idxAll);
    const long peak = ChildPeakKiB(m.Path, scratch);
    double tClean = -1;
    if (!clean.empty()) {
        const Mapped c = WriteAndMap(dir, std::string(kind) + "-clean-64M.doc", clean);
        TimeMemchr(c, 1, &finds);
        tClean = BestOf(kReps, c, kBrute, scratch, nullptr);
        munmap(const_cast<uint8_t*>(c.Data), c.Size);
        fs::remove(c.Path);
        TimeMemchr(m, 1, &finds);
    }

    std::printf("\n== %s file: %.0f MiB (index: SCAN %d, BRUTE %d, both %d)\n", kind, mib, idxScan, idxBrute, idxAll);
    std::printf("  memchr one pass        %9.2f ms  (%.1f GiB/s, %zu finds)\n", tMemchr * 1e3,
                mib / 1024.0 / tMemchr, finds);
    std::printf("  SCAN                   %9.2f ms  = %5.2f x memchr  (target <= 6)\n", tScan * 1e3, tScan / tMemchr);
    std::printf("  BRUTE alone            %9.2f ms  = %5.2f x memchr\n", tBrute * 1e3, tBrute / tMemchr);
    if (tClean >= 0) {
        std::printf("  BRUTE, nothing hidden  %9.2f ms  = %5.2f x memchr  (the search without a dump file)\n",
                    tClean * 1e3, tClean / tMemchr);
        std::printf("  dump file (difference) %9.2f ms  (%.0f MiB written to %s)\n", (tBrute - tClean) * 1e3, mib,
                    FileSystemName(scratch));
    }
    std::printf("  SCAN+BRUTE             %9.2f ms  = %5.2f x memchr  (target <= 10)\n", tAll * 1e3, tAll / tMemchr);
    std::printf("  peak memory SCAN+BRUTE %9.1f MiB = file + %.1f MiB  (target <= file + 32)\n",
                static_cast<double>(peak) / 1024.0, static_cast<double>(peak) / 1024.0 - mib);
    if (quick) return;

    const double scale = static_cast<double>(m.Size) / static_cast<double>(r.Size);
    int32_t refScanIdx = 0, refBruteIdx = 0, realScanIdx = 0, realBruteIdx = 0;
    const double tRefScan = TimeStage(r, kRefScan, scratch, &refScanIdx);
    const double tRefBrute = TimeStage(r, kRefBrute, scratch, &refBruteIdx);
    TimeStage(r, kScan, scratch, &realScanIdx);
    TimeStage(r, kBrute, scratch, &realBruteIdx);
    std::printf("  reference SCAN  (16 MiB) %9.1f ms  -> %.1f ms scaled to %.0f MiB = %.1f x real SCAN\n",
                tRefScan * 1e3, tRefScan * scale * 1e3, mib, tRefScan * scale / tScan);
    std::printf("  reference BRUTE (16 MiB) %9.1f ms  -> %.1f ms scaled to %.0f MiB = %.0f x real BRUTE  (target >= 100)\n",
                tRefBrute * 1e3, tRefBrute * scale * 1e3, mib, tRefBrute * scale / tBrute);
    std::printf("  16 MiB index, reference/real: SCAN %d/%d, BRUTE %d/%d\n", refScanIdx, realScanIdx, refBruteIdx,
                realBruteIdx);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return PeakChild(argv[2], argv[3], argv[4]);
    bool quick = false;
    std::string dumpParent;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--dump-dir") == 0 && i + 1 < argc) {
            dumpParent = argv[++i];
        } else {
            std::fprintf(stderr, "usage: scan_bench [--quick] [--dump-dir DIR]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    char tmpl[] = "/tmp/tvq-scan-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    std::string scratchParent = dir;
    if (!dumpParent.empty()) {
        std::string dumpTmpl = dumpParent + "/tvq-scan-bench-dumps-XXXXXX";
        if (mkdtemp(dumpTmpl.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a folder in %s\n", dumpParent.c_str());
            fs::remove_all(dir);
            return 1;
        }
        scratchParent = dumpTmpl;
    }
    const std::string scratch = scratchParent + "/scratch";
    fs::create_directories(scratch);

    std::printf("SCAN benchmark (times are the best of several runs; stdout to /dev/null)\n");
    std::printf("dump files go to %s (%s; page cache, not synced)\n", scratch.c_str(), FileSystemName(scratch));
    {
        const std::vector<uint8_t> big = MakeRandomFile(kBigSize, true);
        const std::vector<uint8_t> small = MakeRandomFile(kReferenceSize, true);
        const std::vector<uint8_t> clean = MakeRandomFile(kBigSize, false);
        RunKind("random", big, small, clean, dir, scratch, quick);
    }
    std::fflush(stdout);
    const std::vector<std::string> docs = CorpusDocuments();
    if (docs.empty()) {
        std::printf("\n== corpus file: skipped, no documents under %s/corpus\n", TVQ_SHARED_DIR);
    } else {
        const std::vector<uint8_t> big = MakeCorpusFile(docs, kBigSize);
        const std::vector<uint8_t> small = MakeCorpusFile(docs, kReferenceSize);
        RunKind("corpus", big, small, std::vector<uint8_t>(), dir, scratch, quick);
    }
    std::fflush(stdout);
    fs::remove_all(dir);
    if (scratchParent != dir) fs::remove_all(scratchParent);
    return 0;
}
