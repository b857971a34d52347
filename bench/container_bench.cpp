// Throughput of reading a package and inflating all of its parts, in
// inflated bytes per second, on a ~64 MiB package built from the corpus's
// real vbaProject.bin files (repeated) and XML-like text parts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/mime.h"
#include "container/rtf.h"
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

// Where BRUTE's dumps go while it is measured.
struct Scratch {
    std::string Path;
    int Fd = -1;
    Scratch() {
        char tmpl[] = "/tmp/tvq-bench-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            Path = tmpl;
            Fd = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    ~Scratch() {
        if (Fd >= 0) close(Fd);
        std::error_code ec;
        if (!Path.empty()) std::filesystem::remove_all(Path, ec);
    }
};

// What each part benchmark runs with: dumps into a scratch folder, console
// output to /dev/null.
struct PartBench {
    Scratch Dumps;
    FILE* Null = std::fopen("/dev/null", "w");
    ConsoleSink Console;
    PartBench() { Console.Out = Null; }
    ~PartBench() {
        if (Null != nullptr) std::fclose(Null);
    }
    PartBench(const PartBench&) = delete;
    PartBench& operator=(const PartBench&) = delete;
    // Sets up a fresh run state for one pass.
    void Start(RunState* rs, bool brute) {
        rs->Sink = &Console;
        rs->OutputDirFd = Dumps.Fd;
        rs->BruteEnabled = brute;
        std::snprintf(rs->BaseName, sizeof rs->BaseName, "bench");
    }
};

// The sweeps (or, with `brute`, the brute-force sweep) over the inflated
// bytes alone.
void InflatedParts(benchmark::State& state, bool brute) {
    const PackageFixture& f = Fixture();
    if (f.Plain.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    PartBench bench;
    uint64_t plain = 0;
    for (const auto& p : f.Plain) plain += p.size();
    for (auto _ : state) {
        RunState rs;
        bench.Start(&rs, false);
        for (const auto& p : f.Plain) {
            const ByteView v{p.data(), p.size()};
            if (brute) {
                SweepDecryptionKeys(rs, v);
            } else {
                SweepSignatures(rs, v);
                RunStructuralProbes(rs, v);
            }
        }
        benchmark::DoNotOptimize(rs.MaliciousIndex);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
}

// SCAN's whole part walk (reading the package, inflating and sweeping every
// member; with `brute`, brute-forcing each too), console output to
// /dev/null.
void PackageParts(benchmark::State& state, bool brute) {
    const PackageFixture& f = Fixture();
    if (f.Plain.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    PartBench bench;
    uint64_t plain = 0;
    for (const auto& p : f.Plain) plain += p.size();
    const ByteView image{f.Built.Bytes.data(), f.Built.Bytes.size()};
    for (auto _ : state) {
        RunState rs;
        bench.Start(&rs, brute);
        ScanParts(rs, image, InputKind::Package);
        benchmark::DoNotOptimize(rs.MaliciousIndex);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
}

// SCAN's part walk should cost inflate + sweeps + 10 %; with BRUTE, the
// brute-force sweep on top at its own speed per decoded byte.
void BM_SweepInflatedParts(benchmark::State& state) { InflatedParts(state, false); }
BENCHMARK(BM_SweepInflatedParts)->Unit(benchmark::kMillisecond);
void BM_ScanPackageParts(benchmark::State& state) { PackageParts(state, false); }
BENCHMARK(BM_ScanPackageParts)->Unit(benchmark::kMillisecond);
void BM_BruteInflatedParts(benchmark::State& state) { InflatedParts(state, true); }
BENCHMARK(BM_BruteInflatedParts)->Unit(benchmark::kMillisecond);
void BM_BrutePackageParts(benchmark::State& state) { PackageParts(state, true); }
BENCHMARK(BM_BrutePackageParts)->Unit(benchmark::kMillisecond);

// The same comparison with the three measured side by side: each iteration
// inflates every member, sweeps the inflated bytes and runs SCAN's part walk,
// in rotating order, so that a slow spell of a shared machine falls on all
// three alike. `walk_over_parts` is the median of the iterations' walk time
// over their inflate + sweeps time: at most 1.10 is the goal.
void BM_ScanPartsOverInflateAndSweeps(benchmark::State& state) {
    const PackageFixture& f = Fixture();
    if (f.Plain.empty()) {
        state.SkipWithError("corpus absent");
        return;
    }
    PartBench bench;
    const ByteView image{f.Built.Bytes.data(), f.Built.Bytes.size()};
    std::vector<uint8_t> out;
    out.reserve(size_t{8} << 20);
    using Clock = std::chrono::steady_clock;
    std::vector<double> inflate, sweeps, walk, ratio;
    for (auto _ : state) {
        double took[3] = {0, 0, 0};
        const size_t first = ratio.size() % 3;
        for (size_t k = 0; k < 3; ++k) {
            const size_t which = (first + k) % 3;
            RunState rs;
            bench.Start(&rs, false);
            const auto t0 = Clock::now();
            if (which == 0) {
                ZipPackage zip;
                ReadZip(image, &zip);
                uint64_t budget = kZipRunInflateLimit;
                for (const ZipMember& m : zip.Members) {
                    out.clear();
                    const size_t limit = static_cast<size_t>(std::min<uint64_t>(kZipMemberInflateLimit, budget));
                    budget -= InflateZipMember(zip, m, limit, &out).Produced;
                }
                benchmark::DoNotOptimize(out.data());
            } else if (which == 1) {
                for (const auto& p : f.Plain) {
                    const ByteView v{p.data(), p.size()};
                    SweepSignatures(rs, v);
                    RunStructuralProbes(rs, v);
                }
            } else {
                ScanParts(rs, image, InputKind::Package);
            }
            benchmark::DoNotOptimize(rs.MaliciousIndex);
            took[which] = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        inflate.push_back(took[0]);
        sweeps.push_back(took[1]);
        walk.push_back(took[2]);
        ratio.push_back(took[2] / (took[0] + took[1]));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["inflate_ms"] = median(inflate) * 1e3;
    state.counters["sweeps_ms"] = median(sweeps) * 1e3;
    state.counters["walk_ms"] = median(walk) * 1e3;
    state.counters["walk_over_parts"] = median(ratio);
}
BENCHMARK(BM_ScanPartsOverInflateAndSweeps)->Unit(benchmark::kMillisecond)->Iterations(21);

// What BRUTE costs inside the part walk per decoded byte, against the
// brute-force sweep alone over the same bytes. On the package above the walk
// is some 35 times longer than the brute-force sweep, so the difference of
// the two walks drowns in the walk's own noise. Here the package holds 256
// stored members of 256 KiB of varied bytes: the walk without BRUTE is then
// mostly the sweeps, and BRUTE's share is measured to a few per cent. Each
// iteration runs the walk with and without BRUTE (in alternating order) and
// BRUTE alone over the same bytes. `per_byte_ratio` is the median of the
// iterations' (walk with BRUTE - walk) over the median of BRUTE alone: at
// most 1 when BRUTE over parts costs no more per byte than its own sweep.
const PackageFixture& StoredFixture() {
    static const PackageFixture f = [] {
        PackageFixture p;
        std::vector<zipfix::Member> members;
        uint32_t x = 2463534242u;
        for (int i = 0; i < 256; ++i) {
            std::vector<uint8_t> data(size_t{256} << 10);
            for (auto& c : data) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                c = static_cast<uint8_t>(x);
            }
            members.push_back({"word/media/image" + std::to_string(i) + ".bin", data, 0});
        }
        members.push_back({"[Content_Types].xml", zipfix::Bytes("<Types/>"), 8});
        p.Built = zipfix::Write(members);
        for (const auto& m : members) p.Plain.push_back(m.Data);
        return p;
    }();
    return f;
}

void BM_BruteCostPerDecodedByte(benchmark::State& state) {
    const PackageFixture& f = StoredFixture();
    PartBench bench;
    const ByteView image{f.Built.Bytes.data(), f.Built.Bytes.size()};
    using Clock = std::chrono::steady_clock;
    std::vector<double> walk, walkBrute, extra, alone;
    for (auto _ : state) {
        double took[2] = {0, 0};
        const int first = static_cast<int>(walk.size() % 2);
        for (int k = 0; k < 2; ++k) {
            const int brute = (first + k) % 2;
            RunState rs;
            bench.Start(&rs, brute != 0);
            const auto t0 = Clock::now();
            ScanParts(rs, image, InputKind::Package);
            took[brute] = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        walk.push_back(took[0]);
        walkBrute.push_back(took[1]);
        extra.push_back(took[1] - took[0]);
        RunState rs;
        bench.Start(&rs, false);
        const auto t0 = Clock::now();
        for (const auto& p : f.Plain) SweepDecryptionKeys(rs, ByteView{p.data(), p.size()});
        alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    uint64_t plain = 0;
    for (const auto& p : f.Plain) plain += p.size();
    state.counters["walk_ms"] = median(walk) * 1e3;
    state.counters["walk_brute_ms"] = median(walkBrute) * 1e3;
    state.counters["brute_in_walk_ms"] = median(extra) * 1e3;
    state.counters["brute_alone_ms"] = median(alone) * 1e3;
    state.counters["brute_alone_GBps"] = static_cast<double>(plain) / median(alone) / 1e9;
    state.counters["per_byte_ratio"] = median(extra) / median(alone);
}
BENCHMARK(BM_BruteCostPerDecodedByte)->Unit(benchmark::kMillisecond)->Iterations(61);

// The RTF scan and the MIME / Word XML part scans on ordinary documents of
// about 32 MiB: text paragraphs with one large object (RTF), and one large
// base64 part (MHT and Word 2003 XML), in decoded input bytes per second.
std::vector<uint8_t> Filler(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

const std::string& RtfDocument() {
    static const std::string doc = [] {
        static const char* kHex = "0123456789abcdef";
        std::string s = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\n";
        for (int k = 0; s.size() < (size_t{16} << 20); ++k)
            s += "{\\pard\\plain\\f0\\fs24 Paragraph " + std::to_string(k) +
                 " of the document, with caf\\'e9 text and \\b bold\\b0  words.\\par}\n";
        s += "{\\object\\objemb{\\*\\objclass Word.Document.8}{\\*\\objdata\n";
        const std::vector<uint8_t> data = Filler(size_t{8} << 20);
        for (size_t i = 0; i < data.size(); ++i) {
            s += kHex[data[i] >> 4];
            s += kHex[data[i] & 15];
            if (i % 64 == 63) s += '\n';
        }
        s += "}}}\n";
        return s;
    }();
    return doc;
}

void BM_ScanRtf(benchmark::State& state) {
    const std::string& doc = RtfDocument();
    for (auto _ : state) {
        RtfScan scan;
        ScanRtf(ByteView{reinterpret_cast<const uint8_t*>(doc.data()), doc.size()}, &scan);
        benchmark::DoNotOptimize(scan.Objects.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ScanRtf)->Unit(benchmark::kMillisecond);

const std::string& MimeDocument(bool xml) {
    static const std::string docs[2] = {
        [] {
            std::string s = "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
                            "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
            for (int k = 0; k < 20000; ++k) s += "<p class=3DMsoNormal>Paragraph " + std::to_string(k) + "=\r\n text</p>\r\n";
            s += "--b\r\nContent-Location: file:///C:/x/editdata.mso\r\nContent-Transfer-Encoding: base64\r\n\r\n";
            s += zipfix::Base64(Filler(size_t{24} << 20));
            s += "\r\n--b--\r\n";
            return s;
        }(),
        [] {
            std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:wordDocument xmlns:w=\"urn:w\"><w:body>";
            for (int k = 0; k < 20000; ++k) s += "<w:p><w:r><w:t>Paragraph " + std::to_string(k) + " text</w:t></w:r></w:p>";
            s += "</w:body><w:docSuppData><w:binData w:name=\"editdata.mso\">";
            s += zipfix::Base64(Filler(size_t{24} << 20));
            s += "</w:binData></w:docSuppData></w:wordDocument>";
            return s;
        }(),
    };
    return docs[xml ? 1 : 0];
}

void BM_ScanMime(benchmark::State& state) {
    const std::string& doc = MimeDocument(state.range(0) != 0);
    for (auto _ : state) {
        MimeScan scan;
        ScanMime(ByteView{reinterpret_cast<const uint8_t*>(doc.data()), doc.size()}, &scan);
        if (scan.Parts.empty()) state.SkipWithError("no part found");
        benchmark::DoNotOptimize(scan.Parts.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ScanMime)->Arg(0)->Arg(1)->ArgNames({"xml"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
