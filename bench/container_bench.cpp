// Throughput of reading a package and inflating all of its parts, in
// inflated bytes per second, on a ~64 MiB package built from the corpus's
// real vbaProject.bin files (repeated) and XML-like text parts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/zip.h"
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

}  // namespace

BENCHMARK_MAIN();
