// Decryption costs: the key derivation of standard encryption (50,000 SHA-1
// rounds) and of agile encryption as Office writes it (100,000 SHA-512
// rounds), each through the whole decryption of a tiny package so that the
// derivation dominates; and bulk decryption of a 16 MiB package, standard
// (AES-128-ECB) and agile (AES-256-CBC in 4096-byte segments), reported as
// bytes per second, plus a 4 MiB RC4 workbook stream, the RC4 key stream
// itself (the tree's own RC4), and an agile decryption whose derivation the
// run's budget remembers from an earlier object (what a repeated encrypted
// part costs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/crypto_primitives.h"
#include "crypto/office_crypto.h"
#include "support/office_crypto_builder.h"

namespace {

using namespace cryptofix;

ByteView V(const std::vector<uint8_t>& v) { return ByteView{v.data(), v.size()}; }

void Run(benchmark::State& state, const Encrypted& e, size_t plainSize) {
    for (auto _ : state) {
        const CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr);
        if (r.Status != CryptoStatus::Decrypted) state.SkipWithError("not decrypted");
        benchmark::DoNotOptimize(r.Bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plainSize));
}

void BM_StandardKeyDerivation(benchmark::State& state) {
    static const Encrypted e = Standard(kDefaultOfficePassword, 128, Pattern(16, 1));
    Run(state, e, 16);
}
BENCHMARK(BM_StandardKeyDerivation)->Unit(benchmark::kMillisecond);

void BM_AgileKeyDerivationSha512(benchmark::State& state) {
    static const Encrypted e = Agile(kDefaultOfficePassword, AgileSettings{}, Pattern(16, 1));
    Run(state, e, 16);
}
BENCHMARK(BM_AgileKeyDerivationSha512)->Unit(benchmark::kMillisecond);

// The spin loop alone, without the verifier and key steps around it.
void BM_SpinHashSha512(benchmark::State& state) {
    const std::vector<uint8_t> salt = Pattern(16, 1), pw = PasswordBytes(kDefaultOfficePassword);
    uint8_t out[kMaxHashSize];
    for (auto _ : state) {
        SpinHash(HashAlg::Sha512, View(salt), View(pw), 100000, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SpinHashSha512)->Unit(benchmark::kMillisecond);

constexpr size_t kBulk = 16u << 20;

void BM_StandardBulkAes128Ecb(benchmark::State& state) {
    static const Encrypted e = Standard(kDefaultOfficePassword, 128, Pattern(kBulk, 2));
    Run(state, e, kBulk);
}
BENCHMARK(BM_StandardBulkAes128Ecb)->Unit(benchmark::kMillisecond);

void BM_AgileBulkAes256Cbc(benchmark::State& state) {
    static const Encrypted e = [] {
        AgileSettings s;
        s.SpinCount = 1;  // the bulk part only
        return Agile(kDefaultOfficePassword, s, Pattern(kBulk, 2));
    }();
    Run(state, e, kBulk);
}
BENCHMARK(BM_AgileBulkAes256Cbc)->Unit(benchmark::kMillisecond);

void BM_XlsRc4Workbook(benchmark::State& state) {
    // Records of 8,224 bytes (the most BIFF8 allows) after BOF and FILEPASS;
    // left unencrypted: the speed does not depend on the bytes.
    static const std::vector<uint8_t> stream = [] {
        const Rc4Setup setup = Rc4FilePass(kDefaultOfficePassword);
        std::vector<uint8_t> s;
        Record(s, 0x0809, Bof());
        Record(s, 0x002F, setup.FilePass);
        while (s.size() < (4u << 20)) Record(s, 0x003C, Pattern(8224, 3));
        return s;
    }();
    for (auto _ : state) {
        const CryptoResult r = DecryptXlsWorkbook(V(stream), kDefaultOfficePassword, nullptr);
        if (r.Status != CryptoStatus::Decrypted) state.SkipWithError("not decrypted");
        benchmark::DoNotOptimize(r.Bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_XlsRc4Workbook)->Unit(benchmark::kMillisecond);

// The tree's RC4 alone: key schedule and a 1024-byte key stream, as each
// block of a workbook stream needs.
void BM_Rc4KeyStreamBlock(benchmark::State& state) {
    const std::vector<uint8_t> key = Pattern(16, 4);
    uint8_t out[1024];
    for (auto _ : state) {
        Rc4Stream(key.data(), key.size(), out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof out));
}
BENCHMARK(BM_Rc4KeyStreamBlock);

// Agile as Office writes it (100,000 SHA-512 rounds), its derivation taken
// from the budget's cache: the verifier and key steps only.
void BM_AgileCachedDerivation(benchmark::State& state) {
    static const Encrypted e = Agile(kDefaultOfficePassword, AgileSettings{}, Pattern(16, 1));
    KeyDerivationBudget budget;
    DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, &budget);
    for (auto _ : state) {
        const CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, &budget);
        if (r.Status != CryptoStatus::Decrypted) state.SkipWithError("not decrypted");
        benchmark::DoNotOptimize(r.Bytes.data());
    }
    state.counters["derivations"] = static_cast<double>(budget.Derivations);
}
BENCHMARK(BM_AgileCachedDerivation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
