// The catalogue sweeps in one pass over the image.
//
// Every row of the catalogue (and every name of the API row) is a "slot".
// No two slots can match at the same offset: their first bytes differ, or
// their alternatives differ at a compared position, and no API name is a
// prefix of another. So one pass can decide, at each offset, the one slot
// that matches there, if any, and keep the offset in that slot's list; the
// lists are printed afterwards slot by slot, which is the catalogue's order.
//
// Most offsets are rejected by a filter that looks at the four bytes from the
// offset: each byte is classified by its low and high nibble into 8 groups of
// slots (a table lookup per nibble, 32 bytes at a time with AVX2), and an
// offset is a candidate when some group accepts all four of its bytes. The
// group tables are derived from the catalogue rows, so a real match always
// passes; candidates are then checked exactly against their slots. With
// AVX-512 VBMI the filter takes 64 offsets per step and loads each cache line
// of the image once, aligned (see SweepBlocksVbmi); the vector path picks
// the loop. Hits go to a HitCollector with one slot per catalogue slot.
#include <cstring>

#include "base/limits.h"
#include "scan/catalogue.h"
#include "scan/hit_collector.h"
#include "scan/report.h"
#include "scan/scan.h"
#include "scan/vector_path.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVQ_HAVE_AVX2_PATH 1
#endif

namespace {

constexpr uint32_t kSlotCount = kSignatureRowCount - 1 + kApiNameCount;
constexpr uint32_t kFilterWidth = 4;   // bytes classified per offset
constexpr uint32_t kMaxSlotsPerByte = 8;

// Filter group of each catalogue row (bit index 0-7). Rows that share a group
// share its per-position nibble sets, so groups pair rows whose bytes combine
// into few false candidates.
constexpr uint8_t kRowGroup[kSignatureRowCount] = {
    6,                    // 1 FS:[30h] method 1
    1,                    // 2 PUSH 30h ... FS:
    2,                    // 3
    3,                    // 4 API hashing
    4,                    // 5 NOP
    5,                    // 6 API names
    6,                    // 7 compound file
    6, 6,                 // 8, 9 prologs
    1,                    // 10 PUSH/CALL [EBP]
    7, 7, 7, 7, 7, 7, 7,  // 11-17 LODSB/STOSB
    1, 1, 1,              // 18-20 LODSW/STOSW
    0, 0, 0,              // 21-23 LODSD/STOSD
    6,                    // 24 FLDZ/FSTENV
    4,                    // 25 CALL next/POP
};

struct Slot {
    const SignatureRow* Row;
    const ApiName* Name;  // API row only
};

struct SweepTables {
    Slot Slots[kSlotCount];
    char SlotWhat[kSlotCount][64];  // what each slot's hits are called (apart: the sweep never reads it)
    uint8_t SlotsByFirstByte[256][kMaxSlotsPerByte];
    uint8_t SlotCountByFirstByte[256];
    // Bit (b0 << 8 | b1) set: some slot can begin with the bytes b0 b1.
    uint64_t PairStarts[65536 / 64];
    // Group bits of each low / high nibble at each filter position.
    uint8_t Low[kFilterWidth][16];
    uint8_t High[kFilterWidth][16];
};

// Adds byte value b (or any byte) at filter position k to group g.
void AllowInGroup(SweepTables& t, uint32_t k, uint8_t g, uint16_t b) {
    const uint8_t bit = static_cast<uint8_t>(1u << g);
    for (uint32_t n = 0; n < 16; ++n) {
        if (b == kAnyByte || n == (b & 0xFu)) t.Low[k][n] |= bit;
        if (b == kAnyByte || n == (b >> 4)) t.High[k][n] |= bit;
    }
}

void AllowPair(SweepTables& t, uint8_t first, uint16_t second) {
    for (uint32_t b = 0; b < 256; ++b) {
        if (second != kAnyByte && b != second) continue;
        const uint32_t pair = (static_cast<uint32_t>(first) << 8) | b;
        t.PairStarts[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
}

void AddFirstByte(SweepTables& t, uint8_t first, uint32_t slot) {
    uint8_t& count = t.SlotCountByFirstByte[first];
    for (uint32_t i = 0; i < count; ++i)
        if (t.SlotsByFirstByte[first][i] == slot) return;
    if (count < kMaxSlotsPerByte) t.SlotsByFirstByte[first][count++] = static_cast<uint8_t>(slot);
}

SweepTables BuildTables() {
    SweepTables t{};
    uint32_t slot = 0;
    for (uint32_t r = 0; r < kSignatureRowCount; ++r) {
        const SignatureRow& row = kSignatureCatalogue[r];
        const uint8_t g = kRowGroup[r];
        if (row.UsesApiNames) {
            for (uint32_t n = 0; n < kApiNameCount; ++n, ++slot) {
                const ApiName& name = kApiNameList[n];
                t.Slots[slot] = Slot{&row, &name};
                RowWhat(row.Message, name.Name, t.SlotWhat[slot], sizeof t.SlotWhat[slot]);
                AddFirstByte(t, static_cast<uint8_t>(name.Name[0]), slot);
                AllowPair(t, static_cast<uint8_t>(name.Name[0]), static_cast<uint8_t>(name.Name[1]));
                for (uint32_t k = 0; k < kFilterWidth; ++k)
                    AllowInGroup(t, k, g, k < name.Length ? static_cast<uint8_t>(name.Name[k]) : kAnyByte);
            }
            continue;
        }
        t.Slots[slot] = Slot{&row, nullptr};
        RowWhat(row.Message, nullptr, t.SlotWhat[slot], sizeof t.SlotWhat[slot]);
        for (uint32_t a = 0; a < row.AlternativeCount; ++a) {
            AddFirstByte(t, static_cast<uint8_t>(row.Alternatives[a][0]), slot);
            AllowPair(t, static_cast<uint8_t>(row.Alternatives[a][0]), row.Alternatives[a][1]);
            for (uint32_t k = 0; k < kFilterWidth; ++k)
                AllowInGroup(t, k, g, k < row.Span ? row.Alternatives[a][k] : kAnyByte);
        }
        ++slot;
    }
    return t;
}

const SweepTables& Tables() {
    static const SweepTables tables = BuildTables();
    return tables;
}

// Exact test of one slot at offset p; p + 3 < size holds.
bool SlotMatches(const Slot& s, const uint8_t* img, uint64_t size, uint64_t p) {
    const SignatureRow& row = *s.Row;
    if (p < row.FirstOffset) return false;
    if (s.Name != nullptr) {
        return s.Name->Length <= size - p && std::memcmp(img + p, s.Name->Name, s.Name->Length) == 0;
    }
    if (row.Span > size - p) return false;
    bool matched = false;
    for (uint32_t a = 0; a < row.AlternativeCount && !matched; ++a) {
        matched = true;
        for (uint32_t k = 0; k < row.Span; ++k) {
            const uint16_t want = row.Alternatives[a][k];
            if (want != kAnyByte && img[p + k] != want) {
                matched = false;
                break;
            }
        }
    }
    // A run of 90 bytes is reported once, at its first byte.
    if (matched && row.SkipsRun && p > 0 && img[p - 1] == 0x90) return false;
    return matched;
}

void ReportSlotHit(const HitCollector& c, uint32_t slot, uint32_t o) {
    const Slot& s = Tables().Slots[slot];
    HitEvent h;
    h.Message = s.Row->Message;
    h.Name = s.Name ? s.Name->Name : nullptr;
    h.What = Tables().SlotWhat[slot];
    h.Source = HitSource::Catalogue;
    h.Row = static_cast<uint32_t>(s.Row - kSignatureCatalogue);
    h.Offset = o;
    h.Weight = s.Row->Weight;
    h.Dump = HitDumpAt(s.Row->Dump, c.Image, o);
    h.Part = c.Part;
    ReportHit(*c.Rs, h);
}

// Checks the slots that can begin with the byte at p; p + 3 < size holds.
inline void TryOffset(HitCollector& hits, const SweepTables& t, const uint8_t* img, uint64_t size, uint64_t p) {
    const uint8_t first = img[p];
    const uint32_t pair = (static_cast<uint32_t>(first) << 8) | img[p + 1];
    if ((t.PairStarts[pair >> 6] & (uint64_t{1} << (pair & 63))) == 0) return;
    const uint32_t count = t.SlotCountByFirstByte[first];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = t.SlotsByFirstByte[first][i];
        if (!SlotMatches(t.Slots[slot], img, size, p)) continue;
        CollectHit(hits, slot, static_cast<uint32_t>(p));
        return;  // no other slot can match here
    }
}

#ifdef TVQ_HAVE_AVX2_PATH
#define TVQ_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Group bits of the 32 bytes at `at`, from the low/high nibble tables of one
// filter position.
TVQ_AVX2 __m256i Classify(const uint8_t* at, __m256i low, __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

TVQ_AVX2 __m256i Broadcast16(const uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// Offsets [0, returned) were tried. Bit i of a block's mask is set when some
// group accepts the four bytes at p + i.
__attribute__((target("avx2"))) uint64_t SweepBlocksAvx2(HitCollector& hits, const SweepTables& t, const uint8_t* img,
                                                         uint64_t size) {
    static_assert(kFilterWidth == 4, "the block loop classifies four positions");
    const __m256i lo0 = Broadcast16(t.Low[0]), hi0 = Broadcast16(t.High[0]);
    const __m256i lo1 = Broadcast16(t.Low[1]), hi1 = Broadcast16(t.High[1]);
    const __m256i lo2 = Broadcast16(t.Low[2]), hi2 = Broadcast16(t.High[2]);
    const __m256i lo3 = Broadcast16(t.Low[3]), hi3 = Broadcast16(t.High[3]);
    const __m256i zero = _mm256_setzero_si256();
    uint64_t p = 0;
    for (; p + 64 + kFilterWidth - 1 <= size; p += 64) {
        const uint8_t* a = img + p;
        const __m256i g0 = _mm256_and_si256(_mm256_and_si256(Classify(a, lo0, hi0), Classify(a + 1, lo1, hi1)),
                                            _mm256_and_si256(Classify(a + 2, lo2, hi2), Classify(a + 3, lo3, hi3)));
        const uint8_t* b = a + 32;
        const __m256i g1 = _mm256_and_si256(_mm256_and_si256(Classify(b, lo0, hi0), Classify(b + 1, lo1, hi1)),
                                            _mm256_and_si256(Classify(b + 2, lo2, hi2), Classify(b + 3, lo3, hi3)));
        const uint32_t none0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(g0, zero)));
        const uint32_t none1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(g1, zero)));
        uint64_t mask = ~(static_cast<uint64_t>(none0) | (static_cast<uint64_t>(none1) << 32));
        if (__builtin_expect(mask == 0, 1)) continue;
        do {
            TryOffset(hits, t, img, size, p + static_cast<uint64_t>(__builtin_ctzll(mask)));
            mask &= mask - 1;
        } while (mask != 0);
    }
    return p;
}
#undef TVQ_AVX2

// The same filter with AVX-512 VBMI, 64 offsets per step. VPERMB looks a
// table up by the low 6 bits of each byte, so with each 16-entry nibble
// table repeated four times neither the byte nor its shifted copy needs its
// other bits masked off; three ternary-logic ANDs and one VPTESTMB fold the
// eight lookups into the block's candidate mask.
#define TVQ_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

TVQ_VBMI_TARGET inline __m512i Repeat16x4(const uint8_t* table) {
    uint8_t wide[64];
    for (uint32_t i = 0; i < 64; ++i) wide[i] = table[i & 15];
    return _mm512_loadu_si512(wide);
}

// VPERMB of the table by the bytes of `index`. (The zero-masking form with
// every lane kept is the plain instruction; g++ 12 warns on the plain
// intrinsic's header.)
TVQ_VBMI_TARGET inline __m512i Lookup64(__m512i index, __m512i table) {
    return _mm512_maskz_permutexvar_epi8(~uint64_t{0}, index, table);
}

// Offsets [p, returned) were tried; img + p is 64-byte aligned. Each cache
// line is loaded once, aligned, and the views from one to three bytes on are
// assembled from it and the next line: loads that straddle two lines cost
// the sweep twice the time of the filter itself when the file is not cached.
TVQ_VBMI_TARGET uint64_t SweepBlocksVbmi(HitCollector& hits, const SweepTables& t, const uint8_t* img, uint64_t size,
                                         uint64_t p) {
    static_assert(kFilterWidth == 4, "the block loop classifies four positions");
    if (p + 128 > size) return p;
    const __m512i lo0 = Repeat16x4(t.Low[0]), hi0 = Repeat16x4(t.High[0]);
    const __m512i lo1 = Repeat16x4(t.Low[1]), hi1 = Repeat16x4(t.High[1]);
    const __m512i lo2 = Repeat16x4(t.Low[2]), hi2 = Repeat16x4(t.High[2]);
    const __m512i lo3 = Repeat16x4(t.Low[3]), hi3 = Repeat16x4(t.High[3]);
    alignas(64) uint8_t steps[3][64];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < 64; ++i) steps[k][i] = static_cast<uint8_t>(i + k + 1);
    const __m512i step1 = _mm512_load_si512(steps[0]);
    const __m512i step2 = _mm512_load_si512(steps[1]);
    const __m512i step3 = _mm512_load_si512(steps[2]);
    __m512i v0 = _mm512_load_si512(img + p);
    for (; p + 128 <= size; p += 64) {
        const __m512i next = _mm512_load_si512(img + p + 64);
        const __m512i v1 = _mm512_permutex2var_epi8(v0, step1, next);
        const __m512i v2 = _mm512_permutex2var_epi8(v0, step2, next);
        const __m512i v3 = _mm512_permutex2var_epi8(v0, step3, next);
        // 0x80: a AND b AND c.
        const __m512i g01 = _mm512_ternarylogic_epi32(Lookup64(v0, lo0),
                                                      Lookup64(_mm512_srli_epi16(v0, 4), hi0),
                                                      Lookup64(v1, lo1), 0x80);
        const __m512i g12 = _mm512_ternarylogic_epi32(Lookup64(_mm512_srli_epi16(v1, 4), hi1),
                                                      Lookup64(v2, lo2),
                                                      Lookup64(_mm512_srli_epi16(v2, 4), hi2), 0x80);
        const __m512i g = _mm512_ternarylogic_epi32(g01, g12, Lookup64(v3, lo3), 0x80);
        uint64_t mask = _mm512_test_epi8_mask(g, Lookup64(_mm512_srli_epi16(v3, 4), hi3));
        v0 = next;
        if (__builtin_expect(mask == 0, 1)) continue;
        do {
            TryOffset(hits, t, img, size, p + static_cast<uint64_t>(__builtin_ctzll(mask)));
            mask &= mask - 1;
        } while (mask != 0);
    }
    return p;
}
#undef TVQ_VBMI_TARGET
#endif

// Tries the offsets [from, to) one by one; every sweep tries the offsets
// below size - 3.
void SweepOneByOne(HitCollector& hits, const SweepTables& t, const uint8_t* img, uint64_t size, uint64_t from,
                   uint64_t to) {
    for (uint64_t p = from; p < to && p + 3 < size; ++p)
        if (t.SlotCountByFirstByte[img[p]] != 0) TryOffset(hits, t, img, size, p);
}

void SweepPass(HitCollector& hits, const uint8_t* img, uint64_t size, VectorPath path) {
    const SweepTables& t = Tables();
    uint64_t p = 0;
#ifdef TVQ_HAVE_AVX2_PATH
    if (path == VectorPath::Avx512) {
        const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(img) & 63)) & 63;
        SweepOneByOne(hits, t, img, size, 0, head);
        p = SweepBlocksVbmi(hits, t, img, size, head < size ? head : size);
    } else if (path == VectorPath::Avx2) {
        p = SweepBlocksAvx2(hits, t, img, size);
    }
#else
    (void)path;
#endif
    SweepOneByOne(hits, t, img, size, p, size);
}

}  // namespace

void SweepSignatures(RunState& rs, ByteView image, const std::string* part) {
    SweepSignaturesBounded(rs, image, kCollectLimit, VectorPath::Widest, part);
}

void SweepSignaturesBounded(RunState& rs, ByteView image, uint64_t hitLimit, VectorPath path, const std::string* part) {
    if (image.data == nullptr) return;
    const VectorPath resolved = ResolveVectorPath(path);
    HitCollector hits = MakeHitCollector(rs, image, part, kSlotCount, hitLimit, ReportSlotHit);
    SweepCollectingHits(hits, [&] { SweepPass(hits, image.data, image.size, resolved); });
}
