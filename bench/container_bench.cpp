// Throughput of reading a package and inflating all of its parts, in
// inflated bytes per second, on a ~64 MiB package built from the corpus's
// real vbaProject.bin files (repeated) and XML-like text parts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/zip.h"
#include "nested/nested.h"
#include "report/console_sink.h"
#include "scan/scan.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPackageTarget = size_t{64} << 20;

std::vector<zipfix::Member> Parts() {
    std::vector<std::vector<uint8_t>> projects;
    const fs::path dir = fs::path(TVQ_SHARED_DIR) / "corpus" / "vba-bin";
    if (!fs::is_directory(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        projects.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<zipfix::Member> members;
    size_t total = 0;
    for (int round = 0; total < kPackageTarget; ++round) {
        for (size_t i = 0; i < projects.size() && total < kPackageTarget; ++i) {
            members.push_back({"word/part" + std::to_string(round) + "_" + std::to_string(i) + ".bin", projects[i], 8});
            total += projects[i].size();
        }
        std::string text;
        for (int k = 0; text.size() < 256 * 1024; ++k)
            text += "<w:p><w:r><w:t>Paragraph " + std::to_string(k * 31 + round) + " of the document</w:t></w:r></w:p>\n";
        members.push_back({"word/document" + std::to_string(round) + ".xml", zipfix::Bytes(text), 8});
        total += text.size();
    }
    return members;
}

void BM_InflatePackage(benchmark::State& state) {
    const std::vector<zipfix::Member> members = Parts();
    if (members.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    const zipfix::Built built = zipfix::Write(members);
    uint64_t plain = 0;
    for (const auto& m : members) plain += m.Data.size();
    std::vector<uint8_t> out;
    out.reserve(size_t{8} << 20);
    for (auto _ : state) {
        ZipPackage zip;
        ReadZip(ByteView{built.Bytes.data(), built.Bytes.size()}, &zip);
        uint64_t budget = kZipRunInflateLimit;
        for (const ZipMember& m : zip.Members) {
            out.clear();
            const size_t limit = static_cast<size_t>(std::min<uint64_t>(kZipMemberInflateLimit, budget));
            const ZipDataResult r = InflateZipMember(zip, m, limit, &out);
            budget -= r.Produced;
            if (r.Crc != ZipCrc::Match) state.SkipWithError("CRC mismatch");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["package_MiB"] = static_cast<double>(built.Bytes.size()) / (1 << 20);
    state.counters["members"] = static_cast<double>(members.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
}
BENCHMARK(BM_InflatePackage)->Unit(benchmark::kMillisecond);

// The three figures side by side for SCAN on a package: inflating its parts
// (above), the sweeps over the inflated bytes alone, and the whole part sweep
// of SCAN (reading the package, inflating and sweeping every member, with the
// console output going to /dev/null). The last should stay within the sum of
// the first two plus 10 %.
struct PackageFixture {
    zipfix::Built Built;
    std::vector<std::vector<uint8_t>> Plain;
};

const PackageFixture& Fixture() {
    static const PackageFixture f = [] {
        PackageFixture p;
        const std::vector<zipfix::Member> members = Parts();
        if (members.empty()) return p;
        std::vector<zipfix::Member> all = members;
        all.push_back({"[Content_Types].xml", zipfix::Bytes("<Types/>"), 8});
        p.Built = zipfix::Write(all);
        for (const auto& m : all) p.Plain.push_back(m.Data);
        return p;
    }();
    return f;
}

void BM_SweepInflatedParts(benchmark::State& state) {
    const PackageFixture& f = Fixture();
    if (f.Plain.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    FILE* sink = std::fopen("/dev/null", "w");
    ConsoleSink console;
    console.Out = sink;
    uint64_t plain = 0;
    for (const auto& p : f.Plain) plain += p.size();
    for (auto _ : state) {
        RunState rs;
        rs.Sink = &console;
        for (const auto& p : f.Plain) {
            SweepSignatures(rs, ByteView{p.data(), p.size()});
            RunStructuralProbes(rs, ByteView{p.data(), p.size()});
        }
        benchmark::DoNotOptimize(rs.MaliciousIndex);
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
}
BENCHMARK(BM_SweepInflatedParts)->Unit(benchmark::kMillisecond);

void BM_ScanPackageParts(benchmark::State& state) {
    const PackageFixture& f = Fixture();
    if (f.Plain.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    FILE* sink = std::fopen("/dev/null", "w");
    ConsoleSink console;
    console.Out = sink;
    uint64_t plain = 0;
    for (const auto& p : f.Plain) plain += p.size();
    const ByteView image{f.Built.Bytes.data(), f.Built.Bytes.size()};
    for (auto _ : state) {
        RunState rs;
        rs.Sink = &console;
        ScanParts(rs, image, InputKind::Package);
        benchmark::DoNotOptimize(rs.MaliciousIndex);
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
}
BENCHMARK(BM_ScanPackageParts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
