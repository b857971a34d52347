// Listing time of a large compound file: a generated 10 MiB file with some
// 10,000 streams (most in the mini stream, some in the FAT) spread over 100
// storages, listed whole to /dev/null; and the reader alone (header, FAT,
// mini FAT, directory) on the same file. Also the largest corpus file when
// the corpus is present.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/cfb.h"
#include "report/console_sink.h"
#include "storage/info_listing.h"
#include "support/cfb_builder.h"

namespace {

using namespace cfbfix;

constexpr uint32_t kStorages = 100;
constexpr uint32_t kStreamsPerStorage = 100;

const std::vector<uint8_t>& LargeFile() {
    static const std::vector<uint8_t> bytes = [] {
        Plan s;
        s.Entries.push_back(Root());
        std::vector<uint32_t> storages;
        for (uint32_t d = 0; d < kStorages; ++d) {
            const uint32_t id = static_cast<uint32_t>(s.Entries.size());
            storages.push_back(id);
            s.Entries.push_back(Storage(u"Storage" + std::u16string(1, static_cast<char16_t>(u'A' + d % 26)) +
                                        std::u16string(1, static_cast<char16_t>(u'a' + d / 26))));
            std::vector<uint32_t> kids;
            for (uint32_t k = 0; k < kStreamsPerStorage; ++k) {
                kids.push_back(static_cast<uint32_t>(s.Entries.size()));
                // One stream in ten lives in the FAT (4 KiB), the rest in the mini stream.
                const size_t size = k % 10 == 0 ? 4096 : 64 + (k * 37) % 900;
                std::u16string name = u"Stream";
                for (uint32_t v = k; v > 0; v /= 10) name.push_back(static_cast<char16_t>(u'0' + v % 10));
                s.Entries.push_back(Stream(name, Bytes(size, static_cast<uint8_t>(k))));
            }
            ChainSiblings(s, id, kids);
        }
        ChainSiblings(s, 0, storages);
        return Build(s).Bytes;
    }();
    return bytes;
}

void ListImage(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    FILE* sink = std::fopen("/dev/null", "w");
    RunState rs;
    rs.InputPath = "bench.doc";
    rs.Image = bytes.data();
    rs.ImageSize = static_cast<uint32_t>(bytes.size());
    rs.BaseName[0] = 'b';
    for (auto _ : state) {
        InfoWalk walk;
        walk.Run = &rs;
        static ConsoleSink consoleSink;
        consoleSink.Out = sink;
        rs.Sink = &consoleSink;
        walk.WriteFiles = false;
        const int status = ListCompoundFile(walk, ImageView(rs));
        benchmark::DoNotOptimize(status);
        state.counters["status"] = status;
        state.counters["budget_left_MiB"] = static_cast<double>(walk.InflateBudget) / (1 << 20);
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_ListLargeFile(benchmark::State& state) {
    state.counters["file_MiB"] = static_cast<double>(LargeFile().size()) / (1 << 20);
    ListImage(state, LargeFile());
}
BENCHMARK(BM_ListLargeFile)->Unit(benchmark::kMillisecond);

void BM_OpenLargeFile(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = LargeFile();
    for (auto _ : state) {
        CfbFile file;
        benchmark::DoNotOptimize(OpenCfb(ByteView{bytes.data(), bytes.size()}, &file));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_OpenLargeFile)->Unit(benchmark::kMillisecond);

// A hostile 10 MiB file: 400 storages, each holding a `dir` stream of 24 KiB
// whose container inflates to 16 MiB (one literal and one long copy token per
// chunk). The run's decompression budget keeps the work near 16 bytes per
// input byte instead of 6.4 GB.
const std::vector<uint8_t>& InflatingFile() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> dir{0x01};
        for (int chunk = 0; chunk < 4096; ++chunk) {
            // header (size 6), flags (token 1 is a copy), 'A', copy of 4095 bytes at offset 1
            const uint8_t c[] = {0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F};
            dir.insert(dir.end(), c, c + sizeof c);
        }
        Plan s;
        s.Entries.push_back(Root());
        std::vector<uint32_t> storages;
        for (uint32_t d = 0; d < 400; ++d) {
            const uint32_t id = static_cast<uint32_t>(s.Entries.size());
            storages.push_back(id);
            std::u16string name = u"P";
            for (uint32_t v = d + 1; v > 0; v /= 10) name.push_back(static_cast<char16_t>(u'0' + v % 10));
            s.Entries.push_back(Storage(name));
            s.Entries[id].Child = id + 1;
            s.Entries.push_back(Stream(u"dir", dir));
        }
        ChainSiblings(s, 0, storages);
        return Build(s).Bytes;
    }();
    return bytes;
}

void BM_ListInflatingDirs(benchmark::State& state) {
    state.counters["file_MiB"] = static_cast<double>(InflatingFile().size()) / (1 << 20);
    ListImage(state, InflatingFile());
}
BENCHMARK(BM_ListInflatingDirs)->Unit(benchmark::kMillisecond);

// A sparse file of 4 GiB - 1 whose directory chain runs through the whole
// file: some 33 million directory entries, all but the root unreached by the
// tree. Only the 32 MiB FAT (and its DIFAT) hold data. Listing it must cost
// time and memory for the tree, not for the entries: the benchmark reports
// the process's peak memory beside the time.
std::string SparseDirectoryFile() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "tvq-sparse-dir.doc").string();
        constexpr uint64_t kSize = (uint64_t{1} << 32) - 1;
        constexpr uint32_t kSector = 512;
        const uint32_t sectors = static_cast<uint32_t>((kSize - kSector + kSector - 1) / kSector);
        const uint32_t fatSectors = (sectors + 127) / 128;
        const uint32_t difatSectors = (fatSectors - 109 + 126) / 127;
        const uint32_t fat0 = difatSectors, dir0 = fat0 + fatSectors;
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kSize)) != 0) return std::string();
        std::vector<uint8_t> head(kSector, 0);
        static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(kSig, kSig + 8, head.begin());
        Put16(head, 0x18, 0x3E), Put16(head, 0x1A, 3), Put16(head, 0x1C, 0xFFFE), Put16(head, 0x1E, 9),
            Put16(head, 0x20, 6);
        Put32(head, 0x2C, fatSectors), Put32(head, 0x30, dir0), Put32(head, 0x38, 4096);
        Put32(head, 0x3C, 0xFFFFFFFE), Put32(head, 0x44, 0), Put32(head, 0x48, difatSectors);
        for (uint32_t i = 0; i < 109; ++i) Put32(head, 0x4C + 4 * i, fat0 + i);
        std::vector<uint8_t> body(static_cast<size_t>(dir0 + 1) * kSector, 0xFF);
        for (uint32_t d = 0; d < difatSectors; ++d) {
            for (uint32_t i = 0; i < 127; ++i) {
                const uint32_t k = 109 + d * 127 + i;
                Put32(body, uint64_t{d} * kSector + 4 * i, k < fatSectors ? fat0 + k : 0xFFFFFFFF);
            }
            Put32(body, uint64_t{d} * kSector + 508, d + 1 < difatSectors ? d + 1 : 0xFFFFFFFE);
        }
        const uint64_t fatAt = uint64_t{fat0} * kSector;
        for (uint32_t i = 0; i < difatSectors; ++i) Put32(body, fatAt + 4 * i, 0xFFFFFFFC);
        for (uint32_t i = fat0; i < dir0; ++i) Put32(body, fatAt + 4 * uint64_t{i}, 0xFFFFFFFD);
        std::vector<uint8_t> root(128, 0);
        const std::u16string name = u"Root Entry";
        for (size_t i = 0; i < name.size(); ++i) Put16(root, 2 * i, name[i]);
        Put16(root, 64, 22), root[66] = 5, root[67] = 1;
        Put32(root, 68, 0xFFFFFFFF), Put32(root, 72, 0xFFFFFFFF), Put32(root, 76, 0xFFFFFFFF), Put32(root, 116, 0xFFFFFFFE);
        std::copy(root.begin(), root.end(), body.begin() + static_cast<long>(uint64_t{dir0} * kSector));
        // The directory chain: every sector from dir0 on points to the next.
        std::vector<uint8_t> chain(4 * static_cast<size_t>(sectors - dir0));
        for (uint32_t i = dir0; i < sectors; ++i) Put32(chain, 4 * uint64_t{i - dir0}, i + 1 < sectors ? i + 1 : 0xFFFFFFFE);
        bool ok = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
        // FAT entries of the sectors before dir0 are in `body`; from dir0 on, in `chain`.
        std::copy(chain.begin(), chain.begin() + static_cast<long>(std::min<size_t>(chain.size(), body.size() - fatAt - 4 * dir0)),
                  body.begin() + static_cast<long>(fatAt + 4 * uint64_t{dir0}));
        ok = ok && pwrite(fd, body.data(), body.size(), kSector) == static_cast<ssize_t>(body.size());
        const uint64_t chainAt = kSector + fatAt + 4 * uint64_t{dir0};
        const uint64_t already = std::min<uint64_t>(chain.size(), body.size() - fatAt - 4 * dir0);
        if (already < chain.size())
            ok = ok && pwrite(fd, chain.data() + already, chain.size() - already, static_cast<off_t>(chainAt + already)) ==
                           static_cast<ssize_t>(chain.size() - already);
        close(fd);
        return ok ? p : std::string();
    }();
    return path;
}

void BM_ListSparseDirectory(benchmark::State& state) {
    const std::string path = SparseDirectoryFile();
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot make the sparse file");
        return;
    }
    const size_t size = (size_t{1} << 32) - 1;
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    FILE* sink = std::fopen("/dev/null", "w");
    RunState rs;
    rs.InputPath = "sparse.doc";
    rs.Image = static_cast<const uint8_t*>(map);
    rs.ImageSize = static_cast<uint32_t>(size);
    rs.BaseName[0] = 's';
    ConsoleSink console;
    console.Out = sink;
    rs.Sink = &console;
    for (auto _ : state) {
        InfoWalk walk;
        walk.Run = &rs;
        walk.WriteFiles = false;
        benchmark::DoNotOptimize(ListCompoundFile(walk, ImageView(rs)));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
    state.counters["entries_M"] = 33.0;
    std::fclose(sink);
    munmap(map, size);
    close(fd);
}
BENCHMARK(BM_ListSparseDirectory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The corpus's largest compound file, as found on disk.
void BM_ListLargestCorpusFile(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path corpus = fs::path(TVQ_SHARED_DIR) / "corpus";
    fs::path largest;
    uintmax_t size = 0;
    if (fs::exists(corpus)) {
        for (const char* dir : {"doc", "xls", "ppt", "other-cfb"}) {
            if (!fs::exists(corpus / dir)) continue;
            for (const auto& e : fs::recursive_directory_iterator(corpus / dir))
                if (e.is_regular_file() && e.file_size() > size) size = e.file_size(), largest = e.path();
        }
    }
    if (largest.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    std::ifstream in(largest, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    state.SetLabel(largest.filename().string());
    ListImage(state, bytes);
}
BENCHMARK(BM_ListLargestCorpusFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
