// Listing time of a large compound file: a generated 10 MiB file with some
// 10,000 streams (most in the mini stream, some in the FAT) spread over 100
// storages, listed whole to /dev/null; and the reader alone (header, FAT,
// mini FAT, directory) on the same file. Also the largest corpus file when
// the corpus is present.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/cfb.h"
#include "report/console_sink.h"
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
