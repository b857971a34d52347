#include "scan/probes.h"

#include <cstdio>
#include <vector>

#include "scan/catalogue.h"
#include "scan/report.h"
#include "scan/scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVQ_HAVE_AVX2_PATH 1
#endif

uint32_t GuardedRead(RunState& rs, ByteView region, int64_t pos, uint32_t width) {
    if (pos < 0 || !Fits(region, static_cast<uint64_t>(pos), width)) {
        rs.ProbeFault = 1;
        return 0;
    }
    const uint8_t* p = region.data + pos;
    uint32_t v = 0;
    for (uint32_t i = width; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

namespace {

bool IsPopForShortJump(uint32_t q) {
    return (q >= 0x58 && q <= 0x5B) || q == 0x5E || q == 0x5F;
}

bool IsPopForNearJump(uint32_t q) {
    return (q >= 0x58 && q <= 0x5B) || (q >= 0x5D && q <= 0x5F);
}

int64_t Signed32(uint32_t v) { return static_cast<int64_t>(static_cast<int32_t>(v)); }

}  // namespace

bool ProbeShortJumpCallPop(RunState& rs, ByteView region, uint32_t o) {
    rs.ProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 1) != 0xEB) return false;
    // The displacement byte is signed, as the processor takes it.
    const int64_t d = static_cast<int8_t>(static_cast<uint8_t>(GuardedRead(rs, region, at + 1, 1)));
    const int64_t c = at + 2 + d;
    if (GuardedRead(rs, region, c, 1) != 0xE8) return false;
    const int64_t t = c + 5 + Signed32(GuardedRead(rs, region, c + 1, 4));
    if (t >= static_cast<int64_t>(region.size)) return false;
    const uint32_t q = GuardedRead(rs, region, t, 1);
    return IsPopForShortJump(q) && rs.ProbeFault == 0;
}

bool ProbeNearJumpCallPop(RunState& rs, ByteView region, uint32_t o) {
    rs.ProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 1) != 0xE9) return false;
    const int64_t j = at + 5 + Signed32(GuardedRead(rs, region, at + 1, 4));
    if (GuardedRead(rs, region, j, 1) != 0xE8) return false;
    const uint32_t r2 = GuardedRead(rs, region, j + 1, 4);
    if (rs.ProbeFault != 0) return false;
    if (r2 != 0) return false;
    if (j + 5 >= static_cast<int64_t>(region.size)) return false;
    const uint32_t q = GuardedRead(rs, region, j + 5, 1);
    return IsPopForNearJump(q) && rs.ProbeFault == 0;
}

bool MatchExecutableHeader(RunState& rs, ByteView region, uint32_t o) {
    rs.ProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 2) != 0x5A4D) return false;  // "MZ"
    const int64_t e = Signed32(GuardedRead(rs, region, at + 60, 4));
    if (GuardedRead(rs, region, at + e, 2) != 0x4550) return false;  // "PE"
    return rs.ProbeFault == 0;
}

// ---- The probe sweep ------------------------------------------------------
// One pass finds every offset that starts with EB, E9 or "MZ" (at most one
// of the three per offset) and runs that probe's attempt there. Hits are
// kept per probe and printed probe by probe afterwards. A file with more hits
// than kProbeHitLimit is swept again once per probe, printing as it goes,
// so the memory held stays bounded.

namespace {

constexpr uint32_t kProbeCount = 3;
constexpr uint64_t kProbeHitLimit = 4u << 20;

struct ProbeSink {
    RunState* Rs = nullptr;
    std::vector<uint32_t> Hits[kProbeCount];
    uint64_t Total = 0;
    bool Overflow = false;
    int StreamProbe = -1;  // >= 0: report that probe's hits at once, drop the rest
};

void ReportProbeHit(RunState& rs, uint32_t probe, uint32_t o) {
    static const char* const kMessages[kProbeCount] = {kShortJumpMessage, kNearJumpMessage,
                                                       kExecutableMessage};
    char line[kHitLineCapacity];
    const size_t n = FormatHitLine(line, sizeof line, kMessages[probe], nullptr, o);
    const ByteView image = ImageView(rs);
    if (probe == 2)
        ReportHit(rs, line, n, HexAt(image, o, kPeFileLabel, kHitDumpLength), 4);
    else
        ReportHit(rs, line, n, DisassemblyAt(image, o), 3);
}

// Tries the probe that the byte at o selects; o + 3 < size holds.
inline void TryOffset(ProbeSink& sink, ByteView image, uint32_t o) {
    RunState& rs = *sink.Rs;
    uint32_t probe;
    bool hit;
    switch (image.data[o]) {
        case 0xEB:
            probe = 0;
            hit = ProbeShortJumpCallPop(rs, image, o);
            break;
        case 0xE9:
            probe = 1;
            hit = ProbeNearJumpCallPop(rs, image, o);
            break;
        case 0x4D:
            probe = 2;
            hit = MatchExecutableHeader(rs, image, o);
            break;
        default:
            return;
    }
    if (!hit) return;
    if (sink.StreamProbe >= 0) {
        if (static_cast<uint32_t>(sink.StreamProbe) == probe) ReportProbeHit(rs, probe, o);
        return;
    }
    if (sink.Overflow) return;
    sink.Hits[probe].push_back(o);
    if (++sink.Total > kProbeHitLimit) sink.Overflow = true;
}

#ifdef TVQ_HAVE_AVX2_PATH
// Offsets [0, returned) were tried; candidates are EB, E9, or 4D followed by 5A.
__attribute__((target("avx2"))) uint64_t ProbeBlocksAvx2(ProbeSink& sink, ByteView image) {
    const uint8_t* img = image.data;
    const uint64_t size = image.size;
    const __m256i eb = _mm256_set1_epi8(static_cast<char>(0xEB));
    const __m256i e9 = _mm256_set1_epi8(static_cast<char>(0xE9));
    const __m256i m = _mm256_set1_epi8(0x4D);
    const __m256i z = _mm256_set1_epi8(0x5A);
    uint64_t p = 0;
    for (; p + 33 <= size; p += 32) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(img + p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(img + p + 1));
        const __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v0, eb), _mm256_cmpeq_epi8(v0, e9)),
            _mm256_and_si256(_mm256_cmpeq_epi8(v0, m), _mm256_cmpeq_epi8(v1, z)));
        uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
        while (mask != 0) {
            TryOffset(sink, image, static_cast<uint32_t>(p + static_cast<uint64_t>(__builtin_ctz(mask))));
            mask &= mask - 1;
        }
    }
    return p;
}
#endif

void ProbePass(ProbeSink& sink, ByteView image) {
    uint64_t p = 0;
#ifdef TVQ_HAVE_AVX2_PATH
    if (__builtin_cpu_supports("avx2")) p = ProbeBlocksAvx2(sink, image);
#endif
    // The last three bytes never start an attempt.
    for (; p + 3 < image.size; ++p) TryOffset(sink, image, static_cast<uint32_t>(p));
}

}  // namespace

void RunStructuralProbes(RunState& rs) {
    const ByteView image = ImageView(rs);
    if (image.data == nullptr) return;
    ProbeSink sink;
    sink.Rs = &rs;
    ProbePass(sink, image);
    if (!sink.Overflow) {
        for (uint32_t probe = 0; probe < kProbeCount; ++probe)
            for (uint32_t o : sink.Hits[probe]) ReportProbeHit(rs, probe, o);
        return;
    }
    for (auto& hits : sink.Hits) std::vector<uint32_t>().swap(hits);
    for (uint32_t probe = 0; probe < kProbeCount; ++probe) {
        sink.StreamProbe = static_cast<int>(probe);
        ProbePass(sink, image);
    }
}
