// Throughput of the macro analysis with the full rule table, in bytes of
// module text per second, next to the decompression of the same text (the
// step that produces it), so that the two can be compared on one machine.
// Three kinds of text: macro-like source with the usual mix of code,
// strings and comments; source dense with keywords, indicators and encoded
// strings (every line a finding); and one long line without a line break.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/vba_analysis.h"
#include "analysis/vba_fold.h"
#include "ovba_compressor.h"
#include "storage/ovba.h"

namespace {

std::vector<uint8_t> Ordinary(size_t size) {
    std::string text = "Attribute VB_Name = \"Module1\"\r\nOption Explicit\r\n";
    for (int i = 0; text.size() < size; ++i) {
        const std::string n = std::to_string(i);
        text += "' Worker " + n + ": fills the sheet from the list and totals each row\r\n";
        text += "Private Function Worker" + n + "(ByVal count As Long, rng As Range) As Double\r\n";
        text += "    Dim total As Double, row As Long, label As String\r\n";
        text += "    For row = 1 To count\r\n";
        text += "        label = \"Item \" & row & \" of \" & count\r\n";
        text += "        rng.Cells(row, 2).Value = label: total = total + rng.Cells(row, 3).Value\r\n";
        text += "    Next row\r\n";
        text += "    If total > " + std::to_string(i * 7 % 1000) + " Then MsgBox \"Total: \" & total, vbInformation\r\n";
        text += "    Worker" + n + " = total\r\nEnd Function\r\n\r\n";
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Dense(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        const std::string n = std::to_string(i % 500);
        text += "Sub Document_Open()\r\n";
        text += "    Set o = CreateObject(\"WScript.Shell\"): o.Run \"powershell -nop -w hidden -enc SQBFAFgAIAAoAGMAYQBsAGMAKQA=\", 0\r\n";
        text += "    u = \"http://host" + n + ".example.com/a" + n + ".exe\": f = Environ(\"TEMP\") & \"\\x" + n + ".vbs\"\r\n";
        text += "    s = StrReverse(\"exe.dmc\") & Chr(99) & Chr(109) & Chr(100)\r\n";
        text += "    h = \"687474703A2F2F6576696C2E636F6D2F782E657865\"\r\n";
        text += "End Sub\r\n";
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> OneLine(size_t size) {
    std::string text = "x = ";
    while (text.size() < size) text += "a.b & Chr(c) & \"d.e\" & Shellfish & ";
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void RunAnalysis(benchmark::State& state, const std::vector<uint8_t>& text) {
    VbaAnalysis a;
    for (auto _ : state) {
        AnalyzeVbaModule(ByteView{text.data(), text.size()}, "Module1", &a);
        benchmark::DoNotOptimize(a.Findings.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["findings"] = static_cast<double>(a.Findings.size());
}

// The folding of the same text's string expressions (one module, one
// project), to be read beside the analysis: it may cost at most as much.
void RunFold(benchmark::State& state, const std::vector<uint8_t>& text) {
    VbaFoldResult r;
    const std::vector<VbaFoldModule> modules{VbaFoldModule{"Module1", ByteView{text.data(), text.size()}}};
    for (auto _ : state) {
        FoldVbaProject(modules, &r);
        benchmark::DoNotOptimize(r.Strings.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["folded"] = static_cast<double>(r.Strings.size());
}

void RunDecompress(benchmark::State& state, const std::vector<uint8_t>& plain) {
    const std::vector<uint8_t> container = ovba_test::Compress(plain);
    std::vector<uint8_t> out;
    out.reserve(plain.size() + 4096);
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(DecompressContainer(ByteView{container.data(), container.size()}, 16777215, &out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}

void BM_AnalyseOrdinary(benchmark::State& state) { RunAnalysis(state, Ordinary(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_AnalyseOrdinary)->Arg(64 << 10)->Arg(4 << 20);

void BM_FoldOrdinary(benchmark::State& state) { RunFold(state, Ordinary(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_FoldOrdinary)->Arg(64 << 10)->Arg(4 << 20);

void BM_DecompressOrdinary(benchmark::State& state) {
    RunDecompress(state, Ordinary(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_DecompressOrdinary)->Arg(4 << 20);

void BM_AnalyseDense(benchmark::State& state) { RunAnalysis(state, Dense(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_AnalyseDense)->Arg(4 << 20);

void BM_FoldDense(benchmark::State& state) { RunFold(state, Dense(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_FoldDense)->Arg(4 << 20);

void BM_DecompressDense(benchmark::State& state) { RunDecompress(state, Dense(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_DecompressDense)->Arg(4 << 20);

void BM_AnalyseOneLine(benchmark::State& state) { RunAnalysis(state, OneLine(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_AnalyseOneLine)->Arg(4 << 20);

void BM_FoldOneLine(benchmark::State& state) { RunFold(state, OneLine(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_FoldOneLine)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
