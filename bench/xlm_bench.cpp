// Throughput of the legacy workbook reader over a macro sheet of many
// FORMULA records (obfuscated macro sheets spread their code over tens of
// thousands of cells), in bytes of workbook stream per second, and of the
// formula decoder alone on one long formula.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xlm/xlm.h"
#include "xlm/xlm_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

void Rec(Bytes* b, uint16_t type, const Bytes& body) {
    Put16(b, type);
    Put16(b, static_cast<uint32_t>(body.size()));
    b->insert(b->end(), body.begin(), body.end());
}

Bytes Bof(uint16_t dt) {
    Bytes b;
    Put16(&b, 0x0600);
    Put16(&b, dt);
    for (int i = 0; i < 12; ++i) b.push_back(0);
    return b;
}

// A formula as obfuscated macro sheets write them: characters built with
// CHAR() and joined, then handed to FORMULA() to write the next cell.
Bytes Tokens(uint32_t i) {
    Bytes t;
    for (int k = 0; k < 8; ++k) {
        t.push_back(0x1E);
        Put16(&t, 65 + (i + static_cast<uint32_t>(k)) % 26);
        t.push_back(0x41);
        Put16(&t, 111);  // CHAR
        if (k > 0) t.push_back(0x08);
    }
    t.push_back(0x24);
    Put16(&t, i & 0xFFFF);
    Put16(&t, 0xC001);
    t.push_back(0x42);
    t.push_back(2);
    Put16(&t, 0x8000 | 96);  // FORMULA
    return t;
}

Bytes Workbook(size_t size) {
    Bytes w;
    Rec(&w, 0x0809, Bof(0x0005));
    const size_t sheet = w.size();
    Bytes bs;
    for (int k = 0; k < 4; ++k) bs.push_back(0);
    bs.push_back(0);
    bs.push_back(1);
    bs.push_back(6);
    bs.push_back(0);
    for (char c : std::string("Macro1")) bs.push_back(static_cast<uint8_t>(c));
    Rec(&w, 0x0085, bs);
    Rec(&w, 0x000A, {});
    const uint32_t at = static_cast<uint32_t>(w.size());
    for (int i = 0; i < 4; ++i) w[sheet + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(at >> (8 * i));
    Rec(&w, 0x0809, Bof(0x0040));
    for (uint32_t i = 0; w.size() < size; ++i) {
        const Bytes t = Tokens(i);
        Bytes f;
        Put16(&f, i & 0xFFFF);
        Put16(&f, i >> 16);
        Put16(&f, 15);
        for (int k = 0; k < 14; ++k) f.push_back(0);
        Put16(&f, static_cast<uint32_t>(t.size()));
        f.insert(f.end(), t.begin(), t.end());
        Rec(&w, 0x0006, f);
    }
    Rec(&w, 0x000A, {});
    return w;
}

void BM_ReadBiffWorkbook(benchmark::State& state) {
    const Bytes w = Workbook(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        XlmReport r;
        ReadBiffWorkbook(ByteView{w.data(), w.size()}, &r);
        benchmark::DoNotOptimize(r.Cells.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.size()));
}
BENCHMARK(BM_ReadBiffWorkbook)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeLongFormula(benchmark::State& state) {
    Bytes t;
    for (uint32_t i = 0; t.size() < 8000; ++i) {
        t.push_back(0x1E);
        Put16(&t, 65 + i % 26);
        t.push_back(0x41);
        Put16(&t, 111);
        if (i > 0) t.push_back(0x08);
    }
    XlmFormulaContext c;
    for (auto _ : state) {
        XlmDecodeResult d;
        DecodeXlmFormula(ByteView{t.data(), t.size()}, c, &d);
        benchmark::DoNotOptimize(d.Text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_DecodeLongFormula);

}  // namespace

BENCHMARK_MAIN();
