// Decompression throughput of VBA compressed containers, in decompressed
// bytes per second, for three kinds of content: macro-like source text, long
// runs (copy tokens of the greatest lengths) and incompressible bytes (raw
// chunks). Also the dir stream parser on a dir with many modules.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovba_compressor.h"
#include "storage/ovba.h"

namespace {

constexpr size_t kMacroLimit = 16777215;

std::vector<uint8_t> SourceText(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "Private Sub Worker" + std::to_string(i % 97) + "(ByVal count As Long)\r\n";
        text += "    Dim shell As Object: Set shell = CreateObject(\"WScript.Shell\")\r\n";
        text += "    If count > " + std::to_string(i * 7 % 1000) + " Then shell.Run \"cmd /c echo " +
                std::to_string(i) + "\", 0\r\n";
        text += "End Sub\r\n\r\n";
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Runs(size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i / 3000) & 0x3F);
    return b;
}

std::vector<uint8_t> Noise(size_t size) {
    std::vector<uint8_t> b(size);
    uint32_t x = 2463534242u;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

void RunDecompress(benchmark::State& state, const std::vector<uint8_t>& plain) {
    const std::vector<uint8_t> container = ovba_test::Compress(plain);
    std::vector<uint8_t> out;
    out.reserve(plain.size() + 4096);
    for (auto _ : state) {
        out.clear();
        const bool ok = DecompressContainer(ByteView{container.data(), container.size()}, kMacroLimit, &out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() < plain.size()) state.SkipWithError("decompressed text is short");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
    state.counters["ratio"] = static_cast<double>(container.size()) / static_cast<double>(plain.size());
}

void BM_DecompressSourceText(benchmark::State& state) {
    RunDecompress(state, SourceText(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_DecompressSourceText)->Arg(64 << 10)->Arg(4 << 20);

void BM_DecompressRuns(benchmark::State& state) { RunDecompress(state, Runs(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_DecompressRuns)->Arg(4 << 20);

void BM_DecompressRawChunks(benchmark::State& state) {
    RunDecompress(state, Noise(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_DecompressRawChunks)->Arg(4 << 20);

void BM_ParseDirStream(benchmark::State& state) {
    std::vector<uint8_t> dir;
    auto put16 = [&](unsigned v) {
        dir.push_back(static_cast<uint8_t>(v));
        dir.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto rec = [&](unsigned id, const std::string& data) {
        put16(id);
        put16(static_cast<unsigned>(data.size()));
        put16(0);
        dir.insert(dir.end(), data.begin(), data.end());
    };
    const int modules = static_cast<int>(state.range(0));
    for (int i = 0; i < modules; ++i) {
        const std::string name = "Module" + std::to_string(i);
        rec(0x0019, name);
        rec(0x001A, name);
        rec(0x0031, std::string("\x10\x02\x00\x00", 4));
        rec(0x0021, "");
        rec(0x002B, "");
    }
    rec(0x0010, "");
    std::vector<VbaModuleEntry> out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(ParseDirStream(ByteView{dir.data(), dir.size()}, &out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(dir.size()));
}
BENCHMARK(BM_ParseDirStream)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
