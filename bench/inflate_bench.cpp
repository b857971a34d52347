// Inflation throughput of compressed embedded objects, in inflated bytes per
// second: our bounded zlib inflation (InflateBounded, as ReadPptOleObject
// uses it) against libdeflate's whole-buffer zlib decompressor, on two
// payloads that PowerPoint stores that way: 4 MiB of VBA-like source text,
// and a 4 MiB compound file holding a VBA project (compressed module
// streams) beside a mixed binary stream. Both are zlib level 6, as the
// writers use.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/inflate.h"
#include "base/limits.h"
#include "ovba_compressor.h"
#include "support/cfb_builder.h"

namespace {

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

// Alternating runs of zeros, small integers and noise, like a document's
// binary streams.
std::vector<uint8_t> MixedBinary(size_t size) {
    std::vector<uint8_t> b(size);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        switch ((i / 512) % 4) {
            case 0: b[i] = 0; break;
            case 1: b[i] = static_cast<uint8_t>(i % 16); break;
            case 2: b[i] = static_cast<uint8_t>(x & 0x3F); break;
            default: b[i] = static_cast<uint8_t>(x); break;
        }
    }
    return b;
}

// A compound file: Macros/VBA with 8 module streams (2 MiB of source,
// compressed as VBA stores it) and a 2 MiB binary stream at the root.
std::vector<uint8_t> CompoundFile() {
    using namespace cfbfix;
    Plan plan;
    plan.Entries = {Root(1), Storage(u"Macros"), Storage(u"VBA")};
    plan.Entries[1].Child = 2;
    std::vector<uint32_t> modules;
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> text = SourceText(256 << 10);
        text[0] = static_cast<uint8_t>('A' + i);
        modules.push_back(static_cast<uint32_t>(plan.Entries.size()));
        plan.Entries.push_back(Stream(u"Module" + std::u16string(1, static_cast<char16_t>(u'1' + i)),
                                      ovba_test::Compress(text)));
    }
    ChainSiblings(plan, 2, modules);
    plan.Entries[1].Right = static_cast<uint32_t>(plan.Entries.size());
    plan.Entries.push_back(Stream(u"Data", MixedBinary(2 << 20)));
    return Build(plan).Bytes;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& plain) {
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 6);
    out.resize(n);
    return out;
}

const std::vector<uint8_t>& Payload(int which) {
    static const std::vector<uint8_t> text = SourceText(4 << 20);
    static const std::vector<uint8_t> cfb = CompoundFile();
    return which == 0 ? text : cfb;
}

void Label(benchmark::State& state, const std::vector<uint8_t>& plain, const std::vector<uint8_t>& z) {
    state.SetLabel(state.range(0) == 0 ? "VBA text" : "compound file");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
    state.counters["ratio"] = static_cast<double>(z.size()) / static_cast<double>(plain.size());
}

void BM_InflateBounded(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Payload(static_cast<int>(state.range(0)));
    const std::vector<uint8_t> z = Deflate(plain);
    std::vector<uint8_t> out;
    out.reserve(plain.size());
    for (auto _ : state) {
        out.clear();
        const InflateResult r = InflateBounded(ByteView{z.data(), z.size()}, InflateFormat::Zlib,
                                               kEmbeddedInflateLimit, &out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != plain) state.SkipWithError("zlib output differs");
    Label(state, plain, z);
}
BENCHMARK(BM_InflateBounded)->Arg(0)->Arg(1);

// libdeflate needs the whole output buffer up front: sized here from the
// true size, as a caller would size it from the record's stated size.
void BM_Libdeflate(benchmark::State& state) {
    const std::vector<uint8_t>& plain = Payload(static_cast<int>(state.range(0)));
    const std::vector<uint8_t> z = Deflate(plain);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(plain.size());
    size_t got = 0;
    for (auto _ : state) {
        const libdeflate_result r = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    if (got != plain.size() || out != plain) state.SkipWithError("libdeflate output differs");
    Label(state, plain, z);
}
BENCHMARK(BM_Libdeflate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
