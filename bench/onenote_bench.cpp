// Reading a OneNote section against the raw sweep over the same bytes: the
// reader must cost no more than a sweep (one forward search for the objects,
// the node lists read once). A 64 MiB section is built: a thousand
// attachments of 64 KiB of varied bytes, named by the store list, between
// stretches of page data; and the shared sample with attachments as it is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "container/onenote.h"
#include "report/console_sink.h"
#include "scan/scan.h"

namespace {

using Bytes = std::vector<uint8_t>;

void U32(Bytes& b, uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void U64(Bytes& b, uint64_t v) { U32(b, static_cast<uint32_t>(v)), U32(b, static_cast<uint32_t>(v >> 32)); }

constexpr uint8_t kFileType[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                   0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
constexpr uint8_t kHeader[16] = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45,
                                 0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};
constexpr uint8_t kFooter[16] = {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A,
                                 0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24};

// Objects and page data, and a store list naming every object.
const Bytes& Section() {
    static const Bytes b = [] {
        Bytes f(1024, 0);
        std::memcpy(f.data(), kFileType, 16);
        uint32_t x = 2463534242u;
        auto next = [&x] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
        std::vector<uint64_t> objects;
        while (f.size() < (uint64_t{64} << 20)) {
            for (int i = 0; i < 32 * 1024; ++i) f.push_back(static_cast<uint8_t>(next() % 61 + 32));
            objects.push_back(f.size());
            f.insert(f.end(), kHeader, kHeader + 16);
            U64(f, 64 * 1024);
            U32(f, 0);
            U64(f, 0);
            for (int i = 0; i < 64 * 1024; ++i) f.push_back(static_cast<uint8_t>(next()));
            f.insert(f.end(), kFooter, kFooter + 16);
        }
        // The store list: one fragment naming every object by place.
        const uint64_t list = f.size();
        U64(f, 0xA4567AB1F5F7F4C4ull);
        U32(f, 2);
        U32(f, 0);
        for (size_t i = 0; i < objects.size(); ++i) {
            U32(f, 0x094u | 32u << 10 | 1u << 27);
            U64(f, objects[i]);
            U32(f, 64 * 1024 + 52);
            U64(f, i);
            U64(f, ~uint64_t{0} - i);
        }
        U64(f, ~uint64_t{0});
        U32(f, 0);
        U64(f, 0x8BC215C38233BA4Bull);
        const uint64_t listSize = f.size() - list;
        // The root list, one node referencing the store list.
        const uint64_t root = f.size();
        U64(f, 0xA4567AB1F5F7F4C4ull);
        U32(f, 1);
        U32(f, 0);
        U32(f, 0x090u | 16u << 10 | 2u << 27);
        U64(f, list);
        U32(f, static_cast<uint32_t>(listSize));
        U64(f, ~uint64_t{0});
        U32(f, 0);
        U64(f, 0x8BC215C38233BA4Bull);
        for (unsigned k = 0; k < 8; ++k) f[172 + k] = static_cast<uint8_t>(root >> (8 * k));
        const uint64_t rootSize = f.size() - root;
        for (unsigned k = 0; k < 4; ++k) f[180 + k] = static_cast<uint8_t>(rootSize >> (8 * k));
        return f;
    }();
    return b;
}

void BM_ReadOneNote(benchmark::State& state) {
    const Bytes& f = Section();
    size_t files = 0;
    for (auto _ : state) {
        OneNoteScan s;
        ReadOneNote(ByteView{f.data(), f.size()}, &s);
        files = s.Files.size();
        benchmark::DoNotOptimize(s.Files.data());
    }
    state.counters["files"] = static_cast<double>(files);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_ReadOneNote)->Unit(benchmark::kMillisecond);

// The yardstick: SCAN's signature sweep over the same bytes.
void BM_SweepSameBytes(benchmark::State& state) {
    const Bytes& f = Section();
    FILE* null = std::fopen("/dev/null", "w");
    ConsoleSink console;
    console.Out = null;
    for (auto _ : state) {
        RunState rs;
        rs.Sink = &console;
        SweepSignatures(rs, ByteView{f.data(), f.size()});
        benchmark::DoNotOptimize(rs.MaliciousIndex);
    }
    if (null != nullptr) std::fclose(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_SweepSameBytes)->Unit(benchmark::kMillisecond);

// The shared sample with attachments, read as it is.
void BM_ReadSample(benchmark::State& state) {
    std::ifstream in(std::string(TVQ_SHARED_DIR) + "/onenote-samples/testOneNote.one", std::ios::binary);
    const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.empty()) {
        state.SkipWithError("sample absent");
        return;
    }
    for (auto _ : state) {
        OneNoteScan s;
        ReadOneNote(ByteView{f.data(), f.size()}, &s);
        benchmark::DoNotOptimize(s.Files.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_ReadSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
