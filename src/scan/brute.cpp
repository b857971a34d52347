// Brute-force decryption sweep.
//
// A one-byte XOR or ADD key leaves the difference between neighbouring bytes
// unchanged: for XOR, c[i] ^ c[i+1] == p[i] ^ p[i+1]; for ADD,
// c[i+1] - c[i] == p[i+1] - p[i] (mod 256). So a single pass over the file
// finds every offset at which some key would turn the bytes into "MZ" or into
// the compound-file signature, and the first byte names that key. Each such
// candidate is confirmed on the decrypted view (bytes are decrypted as they
// are read), and the hits are then printed key by key as if every key had
// been tried on a decrypted copy of its own. The hits wait in a table of
// bounded size; a file with more of them is searched again, a batch of keys
// at a time. Dump files are written by decrypting the mapped file in chunks
// while writing; nothing holds a copy of the whole file.

#include "base/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/pe_header.h"
#include "base/term_text.h"
#include "scan/report.h"
#include "scan/scan.h"
#include "scan/vector_path.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVQ_BRUTE_X86 1
#endif

namespace {

constexpr uint32_t kOleLength = 8;
// Embedded compound files are looked for from this offset on; the file's own
// signature sits at 0.
constexpr uint32_t kOleFirstOffset = 8;
constexpr uint8_t kMzFirst = 0x4D;   // 'M'
constexpr uint8_t kMzSecond = 0x5A;  // 'Z'
// The block filters look as far as the end of the DOS header.
constexpr uint32_t kDosHeaderSpan = kPeDosHeaderSpan;

// Dump files are written in chunks of this size: large enough that the
// system calls cost little, small enough to stay in the processor's caches
// between decrypting a chunk and the kernel copying it out. Should the
// chunk's memory be refused, a small one on the stack does the job.
constexpr size_t kDumpChunk = size_t{1} << 20;
constexpr size_t kDumpFallbackChunk = 64 * 1024;

enum BrutePass : uint32_t { kPassXor = 0, kPassAdd = 1 };
enum HitKind : uint32_t { kKindOle = 0, kKindExe = 1 };

// Hits are grouped by (pass, key, kind); the group number orders them as they
// are printed: pass, then key, then compound files before executables.
constexpr uint32_t kGroupCount = 2 * 256 * 2;
constexpr uint32_t GroupOf(uint32_t pass, uint32_t key, uint32_t kind) { return (pass << 9) | (key << 1) | kind; }

// What each pass prints and how it names its dump files.
struct PassText {
    const char* Method;
    const char* FileSuffix;  // appended to BaseName to name the dump file
};

// clang-format off
constexpr PassText kPassTexts[2] = {
    {.Method = "XOR", .FileSuffix = "__memdump-XOR-Key=0x%02x.dmp"},
    {.Method = "ADD", .FileSuffix = "__memdump-ADD-Key=0x%02x.dmp"},
};
// clang-format on

// What a hit of each pass and kind prints and weighs; its dump shows the
// decrypted bytes from the hit on.
struct BruteHitRow {
    const char* Message;  // takes the offset, then the key (which the compound-file line leaves out)
    uint8_t Weight;
    const char* DumpLabel;
};

// clang-format off
constexpr BruteHitRow kBruteHitRows[2][2] = {  // [pass][kind]
    {{.Message = "XOR encrypted embedded OLE signature found at offset: 0x%x\n", .Weight = 1,
      .DumpLabel = "PE-File (after decryption)"},
     {.Message = "XOR encrypted MZ/PE signature found at offset: 0x%x - encryption KEY: 0x%02x\n", .Weight = 4,
      .DumpLabel = "PE-File (after decryption)"}},
    {{.Message = "ADD encrypted embedded OLE signature found at offset: 0x%x\n", .Weight = 1,
      .DumpLabel = "PE-File (after decryption)"},
     {.Message = "ADD encrypted MZ/PE signature found at offset: 0x%x - encryption KEY: 0x%02x\n", .Weight = 4,
      .DumpLabel = "PE-File (after decryption)"}},
};
// clang-format on

inline uint8_t Decrypt(uint32_t pass, uint8_t key, uint8_t b) {
    return pass == kPassXor ? static_cast<uint8_t>(b ^ key) : static_cast<uint8_t>(b + key);
}

// The key under which cipher byte c decrypts to plain byte p.
inline uint8_t KeyFor(uint32_t pass, uint8_t c, uint8_t p) {
    return pass == kPassXor ? static_cast<uint8_t>(c ^ p) : static_cast<uint8_t>(p - c);
}

// Decrypts n bytes, eight at a time where it can: XOR is a plain 64-bit XOR,
// and ADD adds the key to every byte without carries between them.
void DecryptBlock(uint32_t pass, uint8_t key, const uint8_t* in, uint8_t* out, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t keys = kOnes * key;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, in + i, 8);
        if (pass == kPassXor)
            x ^= keys;
        else
            x = ((x & ~kHigh) + (keys & ~kHigh)) ^ ((x ^ keys) & kHigh);
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = Decrypt(pass, key, in[i]);
}

#if TVQ_BRUTE_X86
__attribute__((target("avx2"))) void DecryptBlockAvx2(uint32_t pass, uint8_t key, const uint8_t* in, uint8_t* out,
                                                      size_t n) {
    const __m256i keys = _mm256_set1_epi8(static_cast<char>(key));
    size_t i = 0;
    if (pass == kPassXor) {
        for (; i + 32 <= n; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(x, keys));
        }
    } else {
        for (; i + 32 <= n; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, keys));
        }
    }
    DecryptBlock(pass, key, in + i, out + i, n - i);
}
#endif

// DecryptBlock with 32-byte vectors where the processor has them; for
// decrypting a whole dump file.
void DecryptBulk(bool avx2, uint32_t pass, uint8_t key, const uint8_t* in, uint8_t* out, size_t n) {
#if TVQ_BRUTE_X86
    if (avx2) {
        DecryptBlockAvx2(pass, key, in, out, n);
        return;
    }
#else
    (void)avx2;
#endif
    DecryptBlock(pass, key, in, out, n);
}

// The compound-file signature at offset o of the image decrypted with key.
bool MatchKeyedOle(ByteView image, uint32_t pass, uint8_t key, uint32_t o) {
    if (o < kOleFirstOffset || !Fits(image, o, kOleLength)) return false;
    for (uint32_t j = 0; j < kOleLength; ++j)
        if (Decrypt(pass, key, image.data[o + j]) != kCompoundSignature[j]) return false;
    return true;
}

// The "MZ"/"PE" test at offset o of the image as it reads decrypted with key.
bool MatchKeyedExecutable(ByteView image, uint32_t pass, uint8_t key, uint32_t o) {
    return MatchPeHeaderWith([&](uint64_t i) { return Decrypt(pass, key, image.data[i]); }, image.size, o,
                             PeSignature::Short);
}

// Confirmed hits, each packed as (group << 32) | offset, at most Limit of them.
struct HitTable {
    uint64_t* Hits = nullptr;
    size_t Count = 0;
    size_t Capacity = 0;
    size_t Limit = kBruteHitLimit;
    uint64_t Counts[kGroupCount] = {};
    bool Overflow = false;  // the first pass found more hits than Limit
    bool AllocFailed = false;  // not even the first block could be had
};

constexpr size_t kFirstHitCapacity = 4096;

// Appends a hit (the caller keeps Count below Limit). When the table cannot
// grow, the hits it holds become its limit and the sweep goes on in batches,
// as for a file with more hits than the limit; false then.
bool AppendHit(HitTable& t, uint64_t packed) {
    if (t.Count == t.Capacity) {
        const size_t grown = std::min(t.Limit, std::max(kFirstHitCapacity, 2 * t.Capacity));
        void* p = std::realloc(t.Hits, grown * sizeof(uint64_t));
        if (p == nullptr) {
            if (t.Capacity == 0) t.AllocFailed = true;
            t.Limit = std::max<size_t>(t.Capacity, 1);
            return false;
        }
        t.Hits = static_cast<uint64_t*>(p);
        t.Capacity = grown;
    }
    t.Hits[t.Count++] = packed;
    return true;
}

void ReleaseHits(HitTable& t) {
    std::free(t.Hits);
    t.Hits = nullptr;
    t.Count = 0;
    t.Capacity = 0;
}

inline uint32_t HitGroup(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
inline uint32_t HitOffset(uint64_t h) { return static_cast<uint32_t>(h); }

// One pass over the image. Counting: every hit is counted and kept while
// there is room. Otherwise (filling) only hits of groups [GroupLo, GroupHi)
// from offset Start on are kept; when the table is full the pass stops and
// StopOffset says where to resume.
struct KeyScan {
    ByteView Image;
    HitTable* Table = nullptr;
    bool Counting = true;
    uint32_t GroupLo = 0;
    uint32_t GroupHi = kGroupCount;
    uint32_t Start = 0;
    bool Full = false;
    uint32_t StopOffset = 0;
    VectorPath Path = VectorPath::OneByOne;
};

void RecordHit(KeyScan& s, uint32_t group, uint32_t o) {
    HitTable& t = *s.Table;
    const uint64_t packed = (static_cast<uint64_t>(group) << 32) | o;
    if (s.Counting) {
        ++t.Counts[group];
        if (t.Count >= t.Limit || !AppendHit(t, packed)) t.Overflow = true;
        return;
    }
    if (group < s.GroupLo || group >= s.GroupHi || s.Full) return;
    if (t.Count >= t.Limit || !AppendHit(t, packed)) {
        // Only a pass over a single group fills up (a batch of several groups
        // is sized to fit), and a group has at most one hit per offset, so
        // resuming at this offset reports nothing twice.
        s.Full = true;
        s.StopOffset = o;
    }
}

// Every key that could reveal a signature at offset o, confirmed.
void CheckOffset(KeyScan& s, uint32_t o) {
    const ByteView image = s.Image;
    if (!Fits(image, o, 2)) return;
    const uint8_t c0 = image.data[o];
    const uint8_t c1 = image.data[o + 1];
    const uint8_t x = static_cast<uint8_t>(c0 ^ c1);
    const uint8_t a = static_cast<uint8_t>(c1 - c0);
    if (x == (kCompoundSignature[0] ^ kCompoundSignature[1])) {
        const uint8_t k = KeyFor(kPassXor, c0, kCompoundSignature[0]);
        if (k != 0 && MatchKeyedOle(image, kPassXor, k, o)) RecordHit(s, GroupOf(kPassXor, k, kKindOle), o);
    }
    if (a == static_cast<uint8_t>(kCompoundSignature[1] - kCompoundSignature[0])) {
        const uint8_t k = KeyFor(kPassAdd, c0, kCompoundSignature[0]);
        if (k != 0 && MatchKeyedOle(image, kPassAdd, k, o)) RecordHit(s, GroupOf(kPassAdd, k, kKindOle), o);
    }
    if (x == (kMzFirst ^ kMzSecond)) {
        const uint8_t k = KeyFor(kPassXor, c0, kMzFirst);
        if (k != 0 && MatchKeyedExecutable(image, kPassXor, k, o)) RecordHit(s, GroupOf(kPassXor, k, kKindExe), o);
    }
    if (a == static_cast<uint8_t>(kMzSecond - kMzFirst)) {
        const uint8_t k = KeyFor(kPassAdd, c0, kMzFirst);
        if (k != 0 && MatchKeyedExecutable(image, kPassAdd, k, o)) RecordHit(s, GroupOf(kPassAdd, k, kKindExe), o);
    }
}

#if TVQ_BRUTE_X86
// Block filters: bit i of the mask is set when offset p + i may begin "MZ" or
// the compound-file signature under some XOR or ADD key. The mask is a
// superset; CheckOffset decides. Besides the byte differences, an "MZ"
// candidate must have a plausible top byte of e_lfanew (decrypted with the
// key that the "M" names): "PE" lies inside the file only when
// -size < e_lfanew < size, so with top = (size - 1) >> 24 the top byte t
// satisfies (uint8_t)(t + top + 1) <= 2 * top + 1.
// A block of w offsets reads p[0 .. w + 62].
constexpr uint32_t kFilterReach = kDosHeaderSpan - 1;

struct FilterConstants {
    uint8_t MzXor, MzAdd, OleXor1, OleXor2, OleAdd1, OleAdd2;
};
constexpr FilterConstants kFilter = {
    kMzFirst ^ kMzSecond,
    static_cast<uint8_t>(kMzSecond - kMzFirst),
    kCompoundSignature[0] ^ kCompoundSignature[1],
    kCompoundSignature[1] ^ kCompoundSignature[2],
    static_cast<uint8_t>(kCompoundSignature[1] - kCompoundSignature[0]),
    static_cast<uint8_t>(kCompoundSignature[2] - kCompoundSignature[1]),
};

// The filter's constants for a file of `size` bytes.
struct TopFilter {
    uint8_t Bias;
    uint8_t Span;
};
inline TopFilter TopFilterFor(uint32_t size) {
    const uint32_t topLimit = (size - 1) >> 24;
    return TopFilter{static_cast<uint8_t>(topLimit + 1),
                     topLimit >= 127 ? uint8_t{0xFF} : static_cast<uint8_t>(2 * topLimit + 1)};
}

inline uint64_t CandidateMaskSse2(const uint8_t* p, TopFilter f) {
    auto load = [p](uint32_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    auto splat = [](uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); };
    const __m128i v0 = load(0), v1 = load(1), v2 = load(2), top = load(kDosHeaderSpan - 1);
    const __m128i x01 = _mm_xor_si128(v0, v1), a01 = _mm_sub_epi8(v1, v0);
    const __m128i x12 = _mm_xor_si128(v1, v2), a12 = _mm_sub_epi8(v2, v1);
    const __m128i spanV = splat(f.Span);
    // Decrypted top byte: XOR gives top ^ c0 ^ 'M', ADD gives top + 'M' - c0.
    const __m128i topXor = _mm_add_epi8(_mm_xor_si128(_mm_xor_si128(top, v0), splat(kMzFirst)), splat(f.Bias));
    const __m128i topAdd = _mm_sub_epi8(_mm_add_epi8(top, splat(static_cast<uint8_t>(kMzFirst + f.Bias))), v0);
    const __m128i okXor = _mm_cmpeq_epi8(_mm_max_epu8(topXor, spanV), spanV);
    const __m128i okAdd = _mm_cmpeq_epi8(_mm_max_epu8(topAdd, spanV), spanV);
    const __m128i mzXor = _mm_and_si128(_mm_cmpeq_epi8(x01, splat(kFilter.MzXor)), okXor);
    const __m128i mzAdd = _mm_and_si128(_mm_cmpeq_epi8(a01, splat(kFilter.MzAdd)), okAdd);
    const __m128i oleXor =
        _mm_and_si128(_mm_cmpeq_epi8(x01, splat(kFilter.OleXor1)), _mm_cmpeq_epi8(x12, splat(kFilter.OleXor2)));
    const __m128i oleAdd =
        _mm_and_si128(_mm_cmpeq_epi8(a01, splat(kFilter.OleAdd1)), _mm_cmpeq_epi8(a12, splat(kFilter.OleAdd2)));
    const __m128i any = _mm_or_si128(_mm_or_si128(mzXor, mzAdd), _mm_or_si128(oleXor, oleAdd));
    return static_cast<uint32_t>(_mm_movemask_epi8(any));
}

__attribute__((target("avx2"))) inline uint64_t CandidateMaskAvx2(const uint8_t* p, TopFilter f) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kDosHeaderSpan - 1));
    const __m256i x01 = _mm256_xor_si256(v0, v1), a01 = _mm256_sub_epi8(v1, v0);
    const __m256i x12 = _mm256_xor_si256(v1, v2), a12 = _mm256_sub_epi8(v2, v1);
    const __m256i spanV = _mm256_set1_epi8(static_cast<char>(f.Span));
    const __m256i topXor =
        _mm256_add_epi8(_mm256_xor_si256(_mm256_xor_si256(top, v0), _mm256_set1_epi8(static_cast<char>(kMzFirst))),
                        _mm256_set1_epi8(static_cast<char>(f.Bias)));
    const __m256i topAdd =
        _mm256_sub_epi8(_mm256_add_epi8(top, _mm256_set1_epi8(static_cast<char>(kMzFirst + f.Bias))), v0);
    const __m256i okXor = _mm256_cmpeq_epi8(_mm256_max_epu8(topXor, spanV), spanV);
    const __m256i okAdd = _mm256_cmpeq_epi8(_mm256_max_epu8(topAdd, spanV), spanV);
    const __m256i mzXor =
        _mm256_and_si256(_mm256_cmpeq_epi8(x01, _mm256_set1_epi8(static_cast<char>(kFilter.MzXor))), okXor);
    const __m256i mzAdd =
        _mm256_and_si256(_mm256_cmpeq_epi8(a01, _mm256_set1_epi8(static_cast<char>(kFilter.MzAdd))), okAdd);
    const __m256i oleXor =
        _mm256_and_si256(_mm256_cmpeq_epi8(x01, _mm256_set1_epi8(static_cast<char>(kFilter.OleXor1))),
                         _mm256_cmpeq_epi8(x12, _mm256_set1_epi8(static_cast<char>(kFilter.OleXor2))));
    const __m256i oleAdd =
        _mm256_and_si256(_mm256_cmpeq_epi8(a01, _mm256_set1_epi8(static_cast<char>(kFilter.OleAdd1))),
                         _mm256_cmpeq_epi8(a12, _mm256_set1_epi8(static_cast<char>(kFilter.OleAdd2))));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(mzXor, mzAdd), _mm256_or_si256(oleXor, oleAdd));
    return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}

__attribute__((target("avx512bw"))) inline uint64_t CandidateMaskAvx512(const uint8_t* p, TopFilter f) {
    const __m512i v0 = _mm512_loadu_si512(p);
    const __m512i v1 = _mm512_loadu_si512(p + 1);
    const __m512i v2 = _mm512_loadu_si512(p + 2);
    const __m512i top = _mm512_loadu_si512(p + kDosHeaderSpan - 1);
    const __m512i x01 = _mm512_xor_si512(v0, v1), a01 = _mm512_sub_epi8(v1, v0);
    const __m512i x12 = _mm512_xor_si512(v1, v2), a12 = _mm512_sub_epi8(v2, v1);
    const __m512i spanV = _mm512_set1_epi8(static_cast<char>(f.Span));
    // 0x96: a ^ b ^ c.
    const __m512i topXor = _mm512_add_epi8(
        _mm512_ternarylogic_epi32(top, v0, _mm512_set1_epi8(static_cast<char>(kMzFirst)), 0x96),
        _mm512_set1_epi8(static_cast<char>(f.Bias)));
    const __m512i topAdd =
        _mm512_sub_epi8(_mm512_add_epi8(top, _mm512_set1_epi8(static_cast<char>(kMzFirst + f.Bias))), v0);
    const __mmask64 okXor = _mm512_cmple_epu8_mask(topXor, spanV);
    const __mmask64 okAdd = _mm512_cmple_epu8_mask(topAdd, spanV);
    const __mmask64 mzXor = _mm512_mask_cmpeq_epi8_mask(okXor, x01, _mm512_set1_epi8(static_cast<char>(kFilter.MzXor)));
    const __mmask64 mzAdd = _mm512_mask_cmpeq_epi8_mask(okAdd, a01, _mm512_set1_epi8(static_cast<char>(kFilter.MzAdd)));
    const __mmask64 oleXor = _mm512_mask_cmpeq_epi8_mask(
        _mm512_cmpeq_epi8_mask(x01, _mm512_set1_epi8(static_cast<char>(kFilter.OleXor1))), x12,
        _mm512_set1_epi8(static_cast<char>(kFilter.OleXor2)));
    const __mmask64 oleAdd = _mm512_mask_cmpeq_epi8_mask(
        _mm512_cmpeq_epi8_mask(a01, _mm512_set1_epi8(static_cast<char>(kFilter.OleAdd1))), a12,
        _mm512_set1_epi8(static_cast<char>(kFilter.OleAdd2)));
    return static_cast<uint64_t>(mzXor | mzAdd | oleXor | oleAdd);
}

// Masks are made for a run of blocks before any candidate is confirmed, so
// the filter loops stay free of calls. Each returns the OR of its masks.
constexpr uint32_t kRunBlocks = 64;

uint64_t MaskRunSse2(const uint8_t* p, uint32_t blocks, TopFilter f, uint64_t* masks) {
    uint64_t any = 0;
    for (uint32_t b = 0; b < blocks; ++b) any |= masks[b] = CandidateMaskSse2(p + 16 * b, f);
    return any;
}

__attribute__((target("avx2"))) uint64_t MaskRunAvx2(const uint8_t* p, uint32_t blocks, TopFilter f, uint64_t* masks) {
    uint64_t any = 0;
    for (uint32_t b = 0; b < blocks; ++b) any |= masks[b] = CandidateMaskAvx2(p + 32 * b, f);
    return any;
}

__attribute__((target("avx512bw"))) uint64_t MaskRunAvx512(const uint8_t* p, uint32_t blocks, TopFilter f,
                                                            uint64_t* masks) {
    uint64_t any = 0;
    for (uint32_t b = 0; b < blocks; ++b) any |= masks[b] = CandidateMaskAvx512(p + 64 * b, f);
    return any;
}
#endif

// Confirms the candidates of one block; false when the table ran full.
inline bool CheckBlock(KeyScan& s, uint32_t o, uint64_t mask) {
    while (mask != 0) {
        const uint32_t bit = static_cast<uint32_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
        CheckOffset(s, o + bit);
        if (s.Full) return false;
    }
    return true;
}

// Runs the block filter from offset o while a whole block fits; returns the
// offset at which the scalar tail takes over (or where the table ran full).
uint32_t ScanBlocks(KeyScan& s, uint32_t o) {
#if TVQ_BRUTE_X86
    const VectorPath path = s.Path;
    if (path == VectorPath::OneByOne) return o;
    const uint32_t width = path == VectorPath::Avx512 ? 64 : path == VectorPath::Avx2 ? 32 : 16;
    const uint32_t size = static_cast<uint32_t>(s.Image.size);
    if (size < width + kFilterReach || o > size - width - kFilterReach) return o;
    const uint32_t lastStart = size - width - kFilterReach;
    const TopFilter f = TopFilterFor(size);
    uint64_t masks[kRunBlocks];
    while (o <= lastStart) {
        const uint32_t blocks = std::min(kRunBlocks, (lastStart - o) / width + 1);
        const uint8_t* p = s.Image.data + o;
        const uint64_t any = path == VectorPath::Avx512 ? MaskRunAvx512(p, blocks, f, masks)
                             : path == VectorPath::Avx2 ? MaskRunAvx2(p, blocks, f, masks)
                                                        : MaskRunSse2(p, blocks, f, masks);
        if (any != 0) {
            for (uint32_t b = 0; b < blocks; ++b)
                if (!CheckBlock(s, o + b * width, masks[b])) return o;
        }
        o += blocks * width;
    }
#endif
    return o;
}

void ScanImage(KeyScan& s) {
    const uint32_t size = static_cast<uint32_t>(s.Image.size);
    uint32_t o = ScanBlocks(s, s.Start);
    if (s.Full) return;
    for (; o + 1 < size; ++o) {
        CheckOffset(s, o);
        if (s.Full) return;
    }
}

// Where the printing stands: the table holds, in order, the hits of the
// groups below BatchHi that are still to be printed; Cursor is the next one.
struct BruteRun {
    RunState* Rs = nullptr;
    VectorPath Path = VectorPath::OneByOne;
    ByteView Image;
    const std::string* Part = nullptr;  // the part the image is; null: the file
    std::string DumpLabel;              // what its dumps' names carry after the base name (made at the first dump)
    HitTable Table;
    size_t Cursor = 0;
    uint32_t BatchHi = 0;
};

void ReportKeyHit(BruteRun& run, uint32_t pass, uint8_t key, uint32_t kind, uint32_t o) {
    RunState& rs = *run.Rs;
    const BruteHitRow& row = kBruteHitRows[pass][kind];
    // The dump shows decrypted bytes from o, up to the image's last byte.
    uint8_t shown[kHitDumpLength];
    ByteView region{shown, 0};
    if (rs.DebugEnabled) {
        const ByteView tail = TailView(run.Image, o);
        region.size = std::min<size_t>(tail.size, kHitDumpLength);
        DecryptBlock(pass, key, tail.data, shown, region.size);
    }
    HitEvent h;
    h.Message = row.Message;
    // What the row's hits are called, made once per row.
    static const auto names = [] {
        std::array<std::array<std::array<char, 64>, 2>, 2> what{};
        for (uint32_t p = 0; p < 2; ++p)
            for (uint32_t k = 0; k < 2; ++k)
                RowWhat(kBruteHitRows[p][k].Message, nullptr, what[p][k].data(), what[p][k].size());
        return what;
    }();
    h.What = names[pass][kind].data();
    h.Source = HitSource::Brute;
    h.Row = kind;
    h.Offset = o;
    h.Weight = row.Weight;
    h.Method = kPassTexts[pass].Method;
    h.Key = key;
    h.Dump = HexAt(region, 0, row.DumpLabel, kHitDumpLength);
    h.Part = run.Part;
    ReportHit(rs, h);
}

// Fills the table with the hits of the groups from `first` on, as many
// whole groups as fit; a group too big to fit alone is printed here in
// slices, each found by a pass that resumes where the last one stopped.
void LoadBatch(BruteRun& run, uint32_t first) {
    HitTable& t = run.Table;
    uint64_t sum = 0;
    uint32_t hi = first;
    while (hi < kGroupCount && sum + t.Counts[hi] <= t.Limit) sum += t.Counts[hi++];
    t.Count = 0;
    run.Cursor = 0;
    if (hi > first) {
        KeyScan s{run.Image, &t, false, first, hi, 0, false, 0, run.Path};
        ScanImage(s);
        std::sort(t.Hits, t.Hits + t.Count);
        run.BatchHi = hi;
        return;
    }
    const uint32_t pass = first >> 9;
    const uint8_t key = static_cast<uint8_t>((first >> 1) & 0xFF);
    const uint32_t kind = first & 1;
    uint32_t start = 0;
    for (;;) {
        KeyScan s{run.Image, &t, false, first, first + 1, start, false, 0, run.Path};
        ScanImage(s);
        for (size_t i = 0; i < t.Count; ++i) ReportKeyHit(run, pass, key, kind, HitOffset(t.Hits[i]));
        t.Count = 0;
        if (!s.Full) break;
        start = s.StopOffset;
    }
    run.BatchHi = first + 1;
}

void PrintGroup(BruteRun& run, uint32_t pass, uint8_t key, uint32_t kind) {
    const uint32_t group = GroupOf(pass, key, kind);
    HitTable& t = run.Table;
    if (t.Counts[group] == 0) return;
    if (t.Overflow && group >= run.BatchHi) LoadBatch(run, group);
    while (run.Cursor < t.Count && HitGroup(t.Hits[run.Cursor]) == group)
        ReportKeyHit(run, pass, key, kind, HitOffset(t.Hits[run.Cursor++]));
}

// The dump file's name: BaseName, cut where needed so that the whole name
// with its suffix stays within the file system's limit.
std::string BuildDumpName(const char* baseName, uint32_t pass, uint8_t key, const std::string& label) {
    char suffix[48];
    const int n = std::snprintf(suffix, sizeof(suffix), kPassTexts[pass].FileSuffix, static_cast<unsigned>(key));
    const size_t suffixLen = n < 0 ? 0 : static_cast<size_t>(n);
    // A part's label goes between the base name and the suffix, and the
    // base name gives way to it: the name says which part the image is of.
    const size_t labelLen = std::min(label.size(), kDumpLabelLimit);
    const size_t room = kFileNameLimit - suffixLen - (labelLen > 0 ? labelLen + 2 : 0);
    std::string name(baseName, strnlen(baseName, kBaseNameStorage));
    name.resize(Utf8CutLength(name, room));  // never half a character
    if (labelLen > 0) name += "__" + label.substr(0, labelLen);
    name.append(suffix, suffixLen);
    return name;
}

// Writes the whole image, decrypted with key, as a new dump file in the
// output folder, then tells the sink the name it was written under (or why
// it could not be). A failure is remembered; the sweep goes on.
void WriteMemoryDump(BruteRun& run, uint32_t pass, uint8_t key) {
    RunState& rs = *run.Rs;
    if (!rs.WriteFiles) return;
    if (run.Part != nullptr && run.DumpLabel.empty()) {
        // The part's name, kept to letters, digits, '.', '-' and '_', says in
        // each dump's name which part it is an image of.
        for (char c : *run.Part) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                               c == '-' || c == '_';
            run.DumpLabel += plain ? c : '_';
        }
    }
    WrittenFile written;
    written.Name = BuildDumpName(rs.BaseName, pass, key, run.DumpLabel);
    NewFile f;
    bool ok = BeginNewFile(rs.OutputDirFd, written.Name, &f);
    if (ok) {
        uint8_t fallback[kDumpFallbackChunk];
        uint8_t* chunk = static_cast<uint8_t*>(std::malloc(kDumpChunk));
        const size_t chunkSize = chunk != nullptr ? kDumpChunk : sizeof(fallback);
        if (chunk == nullptr) chunk = fallback;
        // The sweep's vector path holds here too (AVX-512 gains nothing on a
        // copy bound by memory), so tests of each path cover each decryptor.
        const bool avx2 = run.Path == VectorPath::Avx2 || run.Path == VectorPath::Avx512;
        for (size_t done = 0; ok && done < run.Image.size;) {
            const size_t n = std::min(chunkSize, run.Image.size - done);
            DecryptBulk(avx2, pass, key, run.Image.data + done, chunk, n);
            ok = WriteNewFile(f, chunk, n);
            done += n;
        }
        if (chunk != fallback) std::free(chunk);
        ok = ok ? CommitNewFile(f) : (AbandonNewFile(f), false);
        if (!ok)
            written.Error = "Cannot write " + TerminalSafe(written.Name) + ": " + NewFileErrorText(f.Error);
    } else {
        written.Error = "Cannot create " + TerminalSafe(written.Name) + ": " + NewFileErrorText(f.Error);
    }
    if (!ok && rs.WriteFailure == 0) rs.WriteFailure = kStatusDumpCreate;
    rs.Sink->DumpNotice(kPassTexts[pass].Method, key, written);
}

}  // namespace

int SweepDecryptionKeysBounded(RunState& rs, ByteView image, size_t hitLimit, VectorPath path,
                               const std::string* part) {
    rs.Sink->BruteStart();
    BruteRun run;
    run.Rs = &rs;
    run.Path = ResolveVectorPath(path);
    run.Image = image;
    run.Part = part;
    run.Table.Limit = std::clamp<size_t>(hitLimit, 1, SIZE_MAX / (2 * sizeof(uint64_t)));
    KeyScan first{run.Image, &run.Table, true, 0, kGroupCount, 0, false, 0, run.Path};
    ScanImage(first);
    if (run.Table.AllocFailed) {
        char text[64];
        std::snprintf(text, sizeof text, "\nLocalAlloc() Error! RC=%d\n", ENOMEM);
        rs.Sink->Failure(kStatusDumpAlloc, text);
        ReleaseHits(run.Table);
        return kStatusDumpAlloc;
    }
    if (run.Table.Overflow) {
        run.Table.Count = 0;
    } else {
        std::sort(run.Table.Hits, run.Table.Hits + run.Table.Count);
        run.BatchHi = kGroupCount;
    }
    for (uint32_t pass : {kPassXor, kPassAdd}) {
        for (uint32_t k = 1; k <= 255; ++k) {
            const uint8_t key = static_cast<uint8_t>(k);
            if (rs.Progress != nullptr) rs.Progress->BruteProgress(kPassTexts[pass].Method, k);
            PrintGroup(run, pass, key, kKindOle);
            PrintGroup(run, pass, key, kKindExe);
            if (run.Table.Counts[GroupOf(pass, key, kKindExe)] != 0) WriteMemoryDump(run, pass, key);
        }
        if (rs.Progress != nullptr) rs.Progress->BrutePassEnd();
    }
    ReleaseHits(run.Table);
    return kStatusDone;
}

int SweepDecryptionKeys(RunState& rs, ByteView image, const std::string* part) {
    return SweepDecryptionKeysBounded(rs, image, kBruteHitLimit, VectorPath::Widest, part);
}
