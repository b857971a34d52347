// Decoding throughput of a module's compiled code, in bytes of compiled
// lines per second, on a built module of typical lines (string literals,
// calls, loads and stores, procedure definitions), and the comparison of a
// module's lists with its source, in source bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pcode/pcode.h"
#include "support/pcode_builder.h"

namespace {

using pcode_test::Bytes;
using pcode_test::ModuleBuilder;

std::vector<std::string> Names(size_t n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("Identifier" + std::to_string(i));
    return names;
}

// About `lines` lines of six kinds, over 500 project names.
Bytes BuiltModule(uint32_t lines, uint32_t* textOffset, uint64_t* codeBytes) {
    ModuleBuilder m;
    const uint32_t first = pcode_test::FirstId(0x97, 1);
    for (uint32_t i = 0; i < lines; ++i) {
        Bytes& l = m.NewLine();
        const uint32_t a = first + i % 500, b = first + (i * 7 + 3) % 500;
        switch (i % 6) {
            case 0: m.FuncDefn(l, a); break;
            case 1:
                m.LitStr(l, "cmd /c echo " + std::to_string(i));
                m.Op(l, "ArgsCall", {ModuleBuilder::Id(a), 1});
                break;
            case 2:
                m.Op(l, "Ld", {ModuleBuilder::Id(a)});
                m.Op(l, "LitDI2", {1});
                m.Op(l, "ArgsLd", {ModuleBuilder::Id(0x6E), 2});
                m.Op(l, "St", {ModuleBuilder::Id(b)});
                break;
            case 3:
                m.Op(l, "Ld", {ModuleBuilder::Id(a)});
                m.Op(l, "MemLd", {ModuleBuilder::Id(b)});
                m.LitStr(l, "Sheet" + std::to_string(i % 40));
                m.Op(l, "ArgsMemCall", {ModuleBuilder::Id(b), 1});
                break;
            case 4: m.Op(l, "QuoteRem", {0}); l.push_back(0); l.push_back(0); break;
            default: m.Op(l, "EndSub"); break;
        }
    }
    *codeBytes = 0;
    for (const Bytes& l : m.Lines) *codeBytes += l.size();
    return m.Stream("", textOffset);
}

void BM_DecodeModulePcode(benchmark::State& state) {
    const Bytes projectStream = pcode_test::ProjectStream(Names(500));
    PcodeProject project;
    if (!ReadVbaProjectStream(ByteView{projectStream.data(), projectStream.size()}, &project)) {
        state.SkipWithError("project not read");
        return;
    }
    uint32_t textOffset = 0;
    uint64_t codeBytes = 0;
    const Bytes module = BuiltModule(static_cast<uint32_t>(state.range(0)), &textOffset, &codeBytes);
    PcodeModule m;
    for (auto _ : state) {
        const bool ok = DecodeModulePcode(project, ByteView{module.data(), module.size()}, textOffset, &m);
        benchmark::DoNotOptimize(ok);
    }
    if (!m.OperationsDecoded) state.SkipWithError(m.Problem.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(codeBytes));
}
BENCHMARK(BM_DecodeModulePcode)->Arg(1000)->Arg(60000);

void BM_ReadVbaProjectStream(benchmark::State& state) {
    const Bytes stream = pcode_test::ProjectStream(Names(static_cast<size_t>(state.range(0))));
    PcodeProject project;
    for (auto _ : state) {
        const bool ok = ReadVbaProjectStream(ByteView{stream.data(), stream.size()}, &project);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReadVbaProjectStream)->Arg(20000);

void BM_CompareWithSource(benchmark::State& state) {
    PcodeModule m;
    m.Decoded = m.OperationsDecoded = true;
    m.Lines = m.CodeLines = 1;
    m.Identifiers = Names(500);
    for (int i = 0; i < 500; ++i) m.Strings.push_back("cmd /c echo " + std::to_string(i));
    std::string source;
    for (int i = 0; source.size() < static_cast<size_t>(state.range(0)); ++i)
        source += "    Identifier" + std::to_string(i % 500) + " = Shell(\"cmd /c echo " + std::to_string(i % 500) +
                  "\") ' a comment\r\n";
    StompingVerdict v;
    for (auto _ : state) {
        CompareWithSource(m, ByteView{reinterpret_cast<const uint8_t*>(source.data()), source.size()}, &v);
        benchmark::DoNotOptimize(v.Stomped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_CompareWithSource)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
