#include "scan/probes.h"

#include "base/limits.h"
#include "base/pe_header.h"
#include "scan/catalogue.h"
#include "scan/hit_collector.h"
#include "scan/report.h"
#include "scan/scan.h"
#include "scan/vector_path.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVQ_HAVE_AVX2_PATH 1
#endif

// One pass finds every offset that starts with EB, E9 or "MZ" (at most one
// of the three per offset) and runs that probe's attempt there. Hits go to
// a HitCollector with one slot per probe, so they print probe by probe.

namespace {

constexpr uint32_t kNearJumpQueue = 16;

bool IsPopForShortJump(uint32_t q) {
    return (q >= 0x58 && q <= 0x5B) || q == 0x5E || q == 0x5F;
}

bool IsPopForNearJump(uint32_t q) {
    return (q >= 0x58 && q <= 0x5B) || (q >= 0x5D && q <= 0x5F);
}

int64_t Signed32(uint32_t v) { return static_cast<int64_t>(static_cast<int32_t>(v)); }

struct ProbeSweep {
    HitCollector* Hits = nullptr;
    // Near jumps whose target lies in the image wait here, oldest first, while
    // their target's cache line is fetched: a target may be anywhere in the file.
    uint32_t Waiting[kNearJumpQueue] = {};
    uint32_t WaitingHead = 0;
    uint32_t WaitingCount = 0;
};

// What each probe's hits are called, made once.
struct ProbeNames {
    char What[kProbeCount][64];
};
ProbeNames MakeProbeNames() {
    ProbeNames n{};
    for (uint32_t i = 0; i < kProbeCount; ++i) RowWhat(kProbeRows[i].Message, nullptr, n.What[i], sizeof n.What[i]);
    return n;
}

void ReportProbeHit(const HitCollector& c, uint32_t probe, uint32_t o) {
    const ProbeRow& row = kProbeRows[probe];
    HitEvent h;
    h.Message = row.Message;
    static const ProbeNames names = MakeProbeNames();
    h.What = names.What[probe];
    h.Source = HitSource::Probe;
    h.Row = probe;
    h.Offset = o;
    h.Weight = row.Weight;
    h.Dump = HitDumpAt(row.Dump, c.Image, o);
    h.Part = c.Part;
    ReportHit(*c.Rs, h);
}

uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The three attempts on the image, with the reads' range tests written out
// once instead of byte by byte; a read that would leave the image makes the
// attempt fail. o + 3 < size holds.
bool ShortJumpHit(const uint8_t* img, int64_t size, int64_t o) {
    const int64_t c = o + 2 + static_cast<int8_t>(img[o + 1]);
    if (c < 0 || c + 5 > size || img[c] != 0xE8) return false;
    const int64_t t = c + 5 + Signed32(LoadU32(img + c + 1));
    return t >= 0 && t < size && IsPopForShortJump(img[t]);
}

bool NearJumpHit(const uint8_t* img, int64_t size, int64_t o) {
    if (o + 5 > size) return false;
    const int64_t j = o + 5 + Signed32(LoadU32(img + o + 1));
    return j >= 0 && j + 6 <= size && img[j] == 0xE8 && LoadU32(img + j + 1) == 0 && IsPopForNearJump(img[j + 5]);
}

bool ExecutableHit(const uint8_t* img, int64_t size, int64_t o) {
    return MatchPeHeaderWith([img](uint64_t i) { return img[i]; }, static_cast<uint64_t>(size),
                             static_cast<uint64_t>(o), PeSignature::Short);
}

void FinishOldestNearJump(ProbeSweep& sweep, const uint8_t* img, uint64_t size) {
    const uint32_t o = sweep.Waiting[sweep.WaitingHead];
    sweep.WaitingHead = (sweep.WaitingHead + 1) % kNearJumpQueue;
    --sweep.WaitingCount;
    if (NearJumpHit(img, static_cast<int64_t>(size), o)) CollectHit(*sweep.Hits, kProbeNearJump, o);
}

void FinishNearJumps(ProbeSweep& sweep, const uint8_t* img, uint64_t size) {
    while (sweep.WaitingCount > 0) FinishOldestNearJump(sweep, img, size);
}

// Queues a near jump whose target lies in the image and prefetches the target.
void QueueNearJump(ProbeSweep& sweep, const uint8_t* img, uint64_t size, uint64_t o) {
    if (o + 5 > size) return;
    const int64_t j = static_cast<int64_t>(o) + 5 + Signed32(LoadU32(img + o + 1));
    if (j < 0 || j + 6 > static_cast<int64_t>(size)) return;
    __builtin_prefetch(img + j);
    if (sweep.WaitingCount == kNearJumpQueue) FinishOldestNearJump(sweep, img, size);
    sweep.Waiting[(sweep.WaitingHead + sweep.WaitingCount) % kNearJumpQueue] = static_cast<uint32_t>(o);
    ++sweep.WaitingCount;
}

// Tries the probe that the byte at o selects; o + 3 < size holds.
inline void TryOffset(ProbeSweep& sweep, const uint8_t* img, uint64_t size, uint64_t o) {
    const int64_t at = static_cast<int64_t>(o);
    const int64_t n = static_cast<int64_t>(size);
    uint32_t probe;
    bool hit;
    switch (img[o]) {
        case 0xEB:
            probe = kProbeShortJump;
            hit = ShortJumpHit(img, n, at);
            break;
        case 0xE9:
            QueueNearJump(sweep, img, size, o);
            return;
        case 0x4D:
            probe = kProbeExecutable;
            hit = ExecutableHit(img, n, at);
            break;
        default:
            return;
    }
    if (hit) CollectHit(*sweep.Hits, probe, static_cast<uint32_t>(o));
}

#ifdef TVQ_HAVE_AVX2_PATH
struct ProbeMasks {
    uint32_t ShortJump;  // EB
    uint32_t Other;      // "MZ", or E9 whose displacement could stay inside the image
};

// Candidates among the 32 offsets from `at`. A near jump can only land in the
// image when |r| < size, so r's top byte lies within `reach` of 0 (a top
// byte t passes when t + reach + 1, wrapped, is at most 2 * reach + 1).
__attribute__((target("avx2"), always_inline)) inline ProbeMasks ProbeCandidates32(const uint8_t* at, __m256i reachBias,
                                                                                  __m256i reachLimit) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    const __m256i v4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4));
    const __m256i top = _mm256_add_epi8(v4, reachBias);
    const __m256i nearOk = _mm256_cmpeq_epi8(_mm256_min_epu8(top, reachLimit), top);
    const __m256i near = _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xE9))), nearOk);
    const __m256i shortJ = _mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xEB)));
    const __m256i mz = _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(0x4D)),
                                        _mm256_cmpeq_epi8(v1, _mm256_set1_epi8(0x5A)));
    return ProbeMasks{static_cast<uint32_t>(_mm256_movemask_epi8(shortJ)),
                      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(near, mz)))};
}

// 1 when the short jump at o lands on E8; o - 126 to o + 129 are in the image.
__attribute__((always_inline)) inline uint64_t ShortJumpReachesCall(const uint8_t* img, uint64_t o) {
    const uint64_t c = o + 2 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(img[o + 1])));
    return static_cast<uint64_t>(img[c] == 0xE8);
}

// Tries the 64 offsets from p: bit i of `jumps` is set for a short jump at
// p + i, of `others` for "MZ" or a near jump that may stay in the image.
// o - 126 to o + 129 are in the image for every offset o of the block.
inline void TryBlock(ProbeSweep& sweep, const uint8_t* img, uint64_t size, uint64_t p, uint64_t jumps,
                     uint64_t others) {
    // Short jumps: keep those whose target holds E8. About one block in five
    // has a short jump and few have two, so the first one is tested without
    // a branch (bit 63 stands in when there is none: its test is harmless
    // and keeps nothing) and only the rest take a loop.
    uint64_t mask = others;
    const uint64_t first = static_cast<uint64_t>(__builtin_ctzll(jumps | (uint64_t{1} << 63)));
    mask |= (ShortJumpReachesCall(img, p + first) & ((jumps >> first) & 1)) << first;
    jumps &= jumps - 1;
    while (__builtin_expect(jumps != 0, 0)) {
        const uint64_t i = static_cast<uint64_t>(__builtin_ctzll(jumps));
        mask |= ShortJumpReachesCall(img, p + i) << i;
        jumps &= jumps - 1;
    }
    while (mask != 0) {
        TryOffset(sweep, img, size, p + static_cast<uint64_t>(__builtin_ctzll(mask)));
        mask &= mask - 1;
    }
}

// Offsets [0, returned) were tried. Blocks start at 128 bytes in and end 192
// bytes before the end, so that every short-jump target (o - 126 to o + 129)
// and the byte after it can be read without a test.
__attribute__((target("avx2"))) uint64_t ProbeBlocksAvx2(ProbeSweep& sweep, const uint8_t* img, uint64_t size) {
    const uint64_t reach = size >> 24;
    const uint8_t r = reach >= 127 ? 127 : static_cast<uint8_t>(reach);
    const __m256i reachBias = _mm256_set1_epi8(static_cast<char>(r + 1));
    const __m256i reachLimit = _mm256_set1_epi8(static_cast<char>(reach >= 127 ? 0xFF : 2 * r + 1));
    uint64_t p = 0;
    for (; p < 128 && p + 3 < size; ++p) TryOffset(sweep, img, size, p);
    for (; p + 64 + 192 <= size; p += 64) {
        const ProbeMasks lo = ProbeCandidates32(img + p, reachBias, reachLimit);
        const ProbeMasks hi = ProbeCandidates32(img + p + 32, reachBias, reachLimit);
        TryBlock(sweep, img, size, p, lo.ShortJump | (static_cast<uint64_t>(hi.ShortJump) << 32),
                 lo.Other | (static_cast<uint64_t>(hi.Other) << 32));
    }
    return p;
}

// The same with AVX-512, 64 offsets per step, from the first 64-byte aligned
// address at least 128 bytes in. Each cache line is loaded once, aligned,
// and the views one and four bytes on are assembled from it and the next
// line (VPERMT2B): loads that straddle two lines are slow when the file is
// not cached.
#define TVQ_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

TVQ_VBMI_TARGET __m512i StepIndex(uint32_t k) {
    alignas(64) uint8_t index[64];
    for (uint32_t i = 0; i < 64; ++i) index[i] = static_cast<uint8_t>(i + k);
    return _mm512_load_si512(index);
}

TVQ_VBMI_TARGET uint64_t ProbeBlocksVbmi(ProbeSweep& sweep, const uint8_t* img, uint64_t size) {
    const uint64_t reach = size >> 24;
    const uint8_t r = reach >= 127 ? 127 : static_cast<uint8_t>(reach);
    const __m512i reachBias = _mm512_set1_epi8(static_cast<char>(r + 1));
    const __m512i reachLimit = _mm512_set1_epi8(static_cast<char>(reach >= 127 ? 0xFF : 2 * r + 1));
    const __m512i step1 = StepIndex(1);
    const __m512i step4 = StepIndex(4);
    const uint64_t start = 128 + ((64 - (reinterpret_cast<uintptr_t>(img) & 63)) & 63);
    uint64_t p = 0;
    for (; p < start && p + 3 < size; ++p) TryOffset(sweep, img, size, p);
    if (p + 64 + 192 > size) return p;
    __m512i v0 = _mm512_load_si512(img + p);
    for (; p + 64 + 192 <= size; p += 64) {
        const __m512i next = _mm512_load_si512(img + p + 64);
        const __m512i v1 = _mm512_permutex2var_epi8(v0, step1, next);
        const __m512i v4 = _mm512_permutex2var_epi8(v0, step4, next);
        const __m512i top = _mm512_add_epi8(v4, reachBias);
        const uint64_t nearJumps = _mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xE9))) &
                                   _mm512_cmple_epu8_mask(top, reachLimit);
        const uint64_t mz = _mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(0x4D)) &
                            _mm512_cmpeq_epi8_mask(v1, _mm512_set1_epi8(0x5A));
        const uint64_t jumps = _mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xEB)));
        v0 = next;
        TryBlock(sweep, img, size, p, jumps, nearJumps | mz);
    }
    return p;
}
#undef TVQ_VBMI_TARGET
#endif

void ProbePass(ProbeSweep& sweep, ByteView image, VectorPath path) {
    uint64_t p = 0;
#ifdef TVQ_HAVE_AVX2_PATH
    if (path == VectorPath::Avx512)
        p = ProbeBlocksVbmi(sweep, image.data, image.size);
    else if (path == VectorPath::Avx2)
        p = ProbeBlocksAvx2(sweep, image.data, image.size);
#else
    (void)path;
#endif
    // The last three bytes never start an attempt.
    for (; p + 3 < image.size; ++p) TryOffset(sweep, image.data, image.size, p);
    FinishNearJumps(sweep, image.data, image.size);
}

}  // namespace

void RunStructuralProbes(RunState& rs, ByteView image, const std::string* part) {
    RunStructuralProbesBounded(rs, image, kProbeHitLimit, VectorPath::Widest, part);
}

void RunStructuralProbesBounded(RunState& rs, ByteView image, uint64_t hitLimit, VectorPath path,
                                const std::string* part) {
    if (image.data == nullptr) return;
    const VectorPath resolved = ResolveVectorPath(path);
    HitCollector hits = MakeHitCollector(rs, image, part, kProbeCount, hitLimit, ReportProbeHit);
    ProbeSweep sweep;
    sweep.Hits = &hits;
    SweepCollectingHits(hits, [&] { ProbePass(sweep, image, resolved); });
}
