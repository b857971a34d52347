// TRIAGE against INFO and SCAN on the same input: one walk with every
// analysis and every sweep should cost at most INFO plus SCAN; and the
// verdict itself (facts kept on the way, the table evaluated once) against
// the run it judges. Inputs: the bundled sample, a built document (a 4 MiB
// stream of mixed bytes beside a VBA module of 3,000 lines), and the corpus
// file with the most macro findings when the corpus is present. Console text
// goes to /dev/null; no file is written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/run.h"
#include "nested/nested.h"
#include "ovba_compressor.h"
#include "report/console_sink.h"
#include "support/nested_fixtures.h"
#include "verdict/verdict.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const Bytes& Sample() {
    static const Bytes b = ReadFileBytes(std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc");
    return b;
}

const Bytes& Built() {
    static const Bytes b = [] {
        Bytes data(4u << 20);
        uint32_t x = 12345;
        for (uint8_t& c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<uint8_t>(x >> 24);
        }
        std::string src = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n";
        for (int i = 0; i < 3000; ++i)
            src += "    s = s & Chr(" + std::to_string(65 + i % 26) + ") & \"http://example.com/" + std::to_string(i) +
                   "\" : CreateObject(\"Scripting.Dictionary\").Add i, s\r\n";
        src += "    Shell s\r\nEnd Sub\r\n";
        Bytes module = {0x01, 0x16, 0x01, 0x00};
        const Bytes packed = ovba_test::Compress(Bytes(src.begin(), src.end()));
        module.insert(module.end(), packed.begin(), packed.end());
        return nestfix::Compound({{u"Data", data}, {u"Module1", module}});
    }();
    return b;
}

// A module whose 20,000 distinct URLs fill the run's rows to their limit:
// the most facts a verdict weighs.
const Bytes& Rows() {
    static const Bytes b = [] {
        std::string src = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n";
        for (int i = 0; i < 20000; ++i) src += "    u = \"http://host" + std::to_string(i) + ".example.com/\"\r\n";
        src += "End Sub\r\n";
        Bytes module = {0x01, 0x16, 0x01, 0x00};
        const Bytes packed = ovba_test::Compress(Bytes(src.begin(), src.end()));
        module.insert(module.end(), packed.begin(), packed.end());
        return nestfix::Compound({{u"Module1", module}});
    }();
    return b;
}

const Bytes& CorpusFile() {
    static const Bytes b = ReadFileBytes(std::string(TVQ_SHARED_DIR) + "/corpus/xls/NetworkMashup.xls");
    return b;
}

int RunMode_(const Bytes& input, RunMode mode) {
    static FILE* devnull = std::fopen("/dev/null", "w");
    ConsoleSink console;
    console.Out = devnull;
    console.Listing = mode == RunMode::Info;
    console.Triage = mode == RunMode::Triage;
    RunState rs;
    rs.InputPath = "input.doc";
    rs.Mode = mode;
    rs.Sink = &console;
    rs.WriteFiles = false;
    rs.Image = input.data();
    rs.ImageSize = static_cast<uint32_t>(input.size());
    return AnalyseImage(rs, ByteView{input.data(), input.size()});
}

// INFO as AnalyseImage runs it, but with no verdict collector in front of
// the sink: what the verdict costs is the difference to Mode/*_info.
int InfoWithoutVerdict(const Bytes& input) {
    static FILE* devnull = std::fopen("/dev/null", "w");
    ConsoleSink console;
    console.Out = devnull;
    console.Listing = true;
    RunState rs;
    rs.InputPath = "input.doc";
    rs.Mode = RunMode::Info;
    rs.Sink = &console;
    rs.WriteFiles = false;
    const ByteView image{input.data(), input.size()};
    const InputKind kind = DetectInputFile(image);
    DeriveBaseName(rs.InputPath.c_str(), rs.BaseName);
    ResetRunBudget(&rs.Budget, image.size);
    return RunInfo(rs, image, kind);
}

void NoVerdict(benchmark::State& state, const Bytes& (*input)()) {
    const Bytes& in = input();
    if (in.empty()) {
        state.SkipWithError("input missing");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(InfoWithoutVerdict(in));
}
BENCHMARK_CAPTURE(NoVerdict, built_info, Built)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NoVerdict, rows_info, Rows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NoVerdict, corpus_info, CorpusFile)->Unit(benchmark::kMillisecond);

void Mode(benchmark::State& state, const Bytes& (*input)(), RunMode mode) {
    const Bytes& in = input();
    if (in.empty()) {
        state.SkipWithError("input missing");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(RunMode_(in, mode));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

BENCHMARK_CAPTURE(Mode, sample_info, Sample, RunMode::Info)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Mode, sample_scan, Sample, RunMode::Scan)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Mode, sample_triage, Sample, RunMode::Triage)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Mode, built_info, Built, RunMode::Info)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, built_scan, Built, RunMode::Scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, built_triage, Built, RunMode::Triage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, rows_info, Rows, RunMode::Info)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, rows_scan, Rows, RunMode::Scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, rows_triage, Rows, RunMode::Triage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, corpus_info, CorpusFile, RunMode::Info)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, corpus_scan, CorpusFile, RunMode::Scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Mode, corpus_triage, CorpusFile, RunMode::Triage)->Unit(benchmark::kMillisecond);

// The verdict alone over the most facts a run keeps (kRunFindingLimit rows
// and a hundred kinds of hits): `worst`, every row one the table weighs, 500
// keywords over six groups; `indicators`, the common flood (distinct URLs,
// which no row weighs) beside a few that count.
void VerdictOnly(benchmark::State& state, bool worst) {
    std::vector<VerdictFact> facts;
    std::deque<std::string> text;
    static const char* kGroups[] = {"execution", "network", "obfuscation", "native code", "file system", "auto-run"};
    for (uint32_t i = 0; i < 20000; ++i) {
        if (worst || i % 200 == 0)
            facts.push_back({FactKind::Row, "Suspicious", kGroups[i % 6], text.emplace_back("Keyword" + std::to_string(i % 500)),
                             "Module1", 1});
        else
            facts.push_back({FactKind::Row, "IOC", "indicator", text.emplace_back("http://host" + std::to_string(i) + ".example.com/"),
                             "Module1", 1});
    }
    for (uint32_t i = 0; i < 100; ++i) facts.push_back({FactKind::Hit, "hit", "", text.emplace_back("Hit" + std::to_string(i)), "", 1});
    for (auto _ : state) benchmark::DoNotOptimize(EvaluateVerdict(facts, false));
}
BENCHMARK_CAPTURE(VerdictOnly, worst, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VerdictOnly, indicators, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
