#include "analysis/vba_analysis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "analysis/vba_rules.h"
#include "base/limits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Small byte tests --------------------------------------------------------

constexpr uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
constexpr bool IsAlpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsAlnum(uint8_t c) { return IsAlpha(c) || IsDigit(c); }
bool IsHex(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint8_t HexValue(uint8_t c) {
    if (IsDigit(c)) return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(Lower(c) - 'a' + 10);
}
// Characters of a host name or file name (without its folder).
bool IsNameChar(uint8_t c) { return IsAlnum(c) || c == '.' || c == '-' || c == '_'; }
constexpr auto kUrlChar = [] {
    std::array<bool, 256> a{};
    for (int c = 0x21; c < 0x7F; ++c) a[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("\"'<>`{}|\\^")) a[static_cast<uint8_t>(c)] = false;
    return a;
}();
bool IsUrlChar(uint8_t c) { return kUrlChar[c]; }
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    const size_t n = b.size();
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(static_cast<uint8_t>(a[i])) != Lower(static_cast<uint8_t>(b[i]))) return false;
    return true;
}

std::string_view Span(ByteView t, size_t begin, size_t end) {
    return std::string_view(reinterpret_cast<const char*>(t.data) + begin, end - begin);
}

// Decoded text worth showing: ASCII letters, digits, punctuation and white
// space only, with at least one letter or digit. Random bytes almost never
// pass; text that is UTF-16LE (PowerShell's -EncodedCommand) passes after its
// zero high bytes are dropped.
bool PrintableText(std::string_view s) {
    bool alnum = false;
    for (char ch : s) {
        const auto c = static_cast<uint8_t>(ch);
        if (c == '\t' || c == '\r' || c == '\n') continue;
        if (c < 0x20 || c >= 0x7F) return false;
        alnum = alnum || IsAlnum(c);
    }
    return alnum;
}

// Text as it is, or UTF-16LE text narrowed in place: every second byte
// zero and the others printable.
bool ToPrintable(std::string* s) {
    if (PrintableText(*s)) return true;
    const size_t n = s->size();
    if (n < 4 || n % 2 != 0) return false;
    char* p = s->data();
    bool alnum = false;
    for (size_t i = 0; i < n; i += 2) {
        const auto c = static_cast<uint8_t>(p[i]);
        if (p[i + 1] != 0) return false;
        if (c == '\t' || c == '\r' || c == '\n') continue;
        if (c < 0x20 || c >= 0x7F) return false;
        alnum = alnum || IsAlnum(c);
    }
    if (!alnum) return false;
    for (size_t i = 0; i < n / 2; ++i) p[i] = p[2 * i];
    s->resize(n / 2);
    return true;
}

// File-name extensions of executables and scripts, and the top-level domains
// a bare host name must end in to count. Both lists leave out words that end
// ordinary VBA object names in strings ("Excel.Application", "Word.Document",
// "Forms.Frame.1"): no "app", "com" as an extension, "document", "frame".
constexpr std::string_view kFileExtensions[] = {"exe", "dll", "scr", "pif", "vbs", "vbe", "js",  "jse", "wsf",
                                           "wsh", "ps1", "psm1", "bat", "cmd", "hta", "jar", "lnk", "msi",
                                           "cpl", "sct", "ocx", "sys", "wsc", "chm", "reg", "inf", "msc", "url",
                                           // disk images and notebooks that carry the files above
                                           "iso", "img", "vhd", "vhdx", "one"};
constexpr std::string_view kTopLevelDomains[] = {
    "com", "net", "org", "info", "biz", "io", "co", "me", "cc", "tv", "ws", "pw", "tk", "ml", "ga", "cf", "gq",
    "top", "xyz", "club", "online", "site", "live", "icu", "ru", "su", "ua", "cn", "de", "uk", "fr", "it", "nl",
    "pl", "br", "in", "jp", "kr", "es", "eu", "us", "ca", "au", "ir", "kz", "vn", "tr", "onion", "gov", "edu"};

// Up to eight bytes in one word, the first in the low byte; 0 for longer
// words. No listed word has a NUL, so two words of at most eight bytes are
// equal exactly when their packed forms are.
constexpr uint64_t Pack(std::string_view w) {
    if (w.size() > 8) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < w.size(); ++i) v |= static_cast<uint64_t>(Lower(static_cast<uint8_t>(w[i]))) << (8 * i);
    return v;
}

// A list's packed words in a table of 128 slots (more than twice as many as
// words), each at the slot its hash picks or the next free one after; 0
// marks a free slot (no word packs to 0).
constexpr size_t ListSlot(uint64_t packed) { return static_cast<size_t>((packed * 0x9E3779B97F4A7C15u) >> 57); }

template <size_t N>
constexpr std::array<uint64_t, 128> PackList(const std::string_view (&list)[N]) {
    static_assert(N * 2 <= 128);
    std::array<uint64_t, 128> a{};
    for (size_t i = 0; i < N; ++i) {
        const uint64_t v = Pack(list[i]);
        size_t s = ListSlot(v);
        while (a[s] != 0 && a[s] != v) s = (s + 1) % 128;
        a[s] = v;
    }
    return a;
}
constexpr auto kPackedExtensions = PackList(kFileExtensions);
constexpr auto kPackedDomains = PackList(kTopLevelDomains);

// ---- Byte classes of the indicator and encoded-string scans ------------------

enum : uint8_t { kAlpha = 1, kDigit = 2, kHexDigit = 4, kBase64Extra = 8 };
constexpr auto kByteClass = [] {
    std::array<uint8_t, 256> a{};
    for (int c = 'a'; c <= 'z'; ++c) a[static_cast<size_t>(c)] = a[static_cast<size_t>(c - 32)] = kAlpha;
    for (int c = 'a'; c <= 'f'; ++c) a[static_cast<size_t>(c)] = a[static_cast<size_t>(c - 32)] = kAlpha | kHexDigit;
    for (int c = '0'; c <= '9'; ++c) a[static_cast<size_t>(c)] = kDigit | kHexDigit;
    a['+'] = a['/'] = kBase64Extra;
    return a;
}();
bool IsBase64Byte(uint8_t c) { return kByteClass[c] != 0; }
// The 6-bit value of each base64 byte.
constexpr auto kBase64Value = [] {
    std::array<uint8_t, 256> a{};
    for (int c = 'A'; c <= 'Z'; ++c) a[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) a[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) a[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0' + 52);
    a['+'] = 62;
    a['/'] = 63;
    return a;
}();

// What a byte does to the indicator scan, in bits: kEndsName (no name
// character, nor ':' or LF), kLook ('.', ':', LF: may start something),
// kDigitByte (a digit: needs a look only where an IP address can begin) and
// kNoIpAfter (a letter, digit, '.' or '_': no IP address begins after it).
// Letters, '-' and '_' are inside a name and do nothing.
enum : uint8_t { kEndsName = 1, kLook = 2, kDigitByte = 4, kNoIpAfter = 8 };
constexpr auto kIndicatorByte = [] {
    std::array<uint8_t, 256> a{};
    for (size_t c = 0; c < 256; ++c) {
        const auto b = static_cast<uint8_t>(c);
        uint8_t v = 0;
        if (IsDigit(b)) v |= kDigitByte;
        else if (b == '.' || b == ':' || b == '\n') v |= kLook;
        else if (!(IsAlpha(b) || b == '-' || b == '_')) v |= kEndsName;
        if (IsAlpha(b) || IsDigit(b) || b == '.' || b == '_') v |= kNoIpAfter;
        a[c] = v;
    }
    return a;
}();
static_assert(kNoIpAfter >> 1 == kDigitByte);

// The indicator scan's byte loop sixteen bytes at a time from j (> 0): up
// to the first byte that stops it ('.', ':', LF, or a digit not after a byte
// of kNoIpAfter), with *runStart after the last byte before it that ends a
// name. Returns that byte's place, or where fewer than sixteen bytes are
// left (the byte loop goes on from there).
size_t SkipIndicatorBlocks(const uint8_t* d, size_t j, size_t n, size_t* runStart) {
#if defined(__SSE2__)
    auto set = [](char c) { return _mm_set1_epi8(c); };
    // c - lo <= hi - lo, unsigned.
    auto within = [](__m128i v, __m128i lo, __m128i span) {
        const __m128i x = _mm_sub_epi8(v, lo);
        return _mm_cmpeq_epi8(_mm_min_epu8(x, span), x);
    };
    const __m128i zero = set('0'), nine = set(9), a = set('a'), z = set(25), lowerBit = set(0x20);
    const __m128i dot = set('.'), colon = set(':'), lf = set('\n'), dash = set('-'), underscore = set('_');
    while (n - j >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j - 1));
        const __m128i digit = within(v, zero, nine);
        const __m128i look = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, colon)),
                                          _mm_cmpeq_epi8(v, lf));
        const __m128i prevNoIp =
            _mm_or_si128(_mm_or_si128(within(_mm_or_si128(p, lowerBit), a, z), within(p, zero, nine)),
                         _mm_or_si128(_mm_cmpeq_epi8(p, dot), _mm_cmpeq_epi8(p, underscore)));
        const __m128i stop = _mm_or_si128(look, _mm_andnot_si128(prevNoIp, digit));
        const __m128i name = _mm_or_si128(_mm_or_si128(within(_mm_or_si128(v, lowerBit), a, z), digit),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, dash), _mm_cmpeq_epi8(v, underscore)));
        const auto stops = static_cast<uint32_t>(_mm_movemask_epi8(stop));
        auto ends = static_cast<uint32_t>(_mm_movemask_epi8(name)) ^ 0xFFFFu;
        // Only the bytes before the first stop count; the loop stops there.
        const uint32_t before = stops != 0 ? (stops & (0u - stops)) - 1 : 0xFFFFu;
        ends &= before;
        if (ends != 0) *runStart = j + static_cast<size_t>(std::bit_width(ends));
        if (stops != 0) return j + static_cast<size_t>(std::countr_zero(stops));
        j += 16;
    }
#else
    (void)d;
    (void)n;
    (void)runStart;
#endif
    return j;
}

// ---- Finding keys ---------------------------------------------------------------

// Eight bytes with ASCII 'A'..'Z' made lower case, all at once: a byte's
// high bit is set in ge/gt when its low seven bits are >= 'A' / > 'Z'
// (the sums never carry into the next byte), and bytes from 0x80 are left.
uint64_t LowerWord(uint64_t x) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    const uint64_t low7 = x & ~kHigh;
    const uint64_t ge = low7 + kOnes * (0x80 - 'A');
    const uint64_t gt = low7 + kOnes * (0x80 - 'Z' - 1);
    return x | (((ge & ~gt & ~x) & kHigh) >> 2);
}

// Pack of a word, eight bytes at a time.
uint64_t PackWord(std::string_view w) {
    if constexpr (std::endian::native != std::endian::little) return Pack(w);
    if (w.size() > 8) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < w.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(w[i])) << (8 * i);
    return LowerWord(v);
}

// The word (ASCII letters and digits, any case) is in the list.
bool InList(std::string_view word, const std::array<uint64_t, 128>& list) {
    if (word.empty() || word.size() > 8) return false;
    const uint64_t v = PackWord(word);
    for (size_t s = ListSlot(v);; s = (s + 1) % 128) {
        if (list[s] == v) return true;
        if (list[s] == 0) return false;
    }
}

uint64_t Mix(uint64_t h) {
    h *= 0x9E3779B97F4A7C15u;
    return h ^ (h >> 32);
}

// The bytes of s in words of eight, the first in the low byte, for the
// hash and the compare below: every eight bytes, the last of them overlapping
// the one before when the size is no multiple of eight; a shorter s in one
// word (two overlapping halves of four, or its first, middle and last byte).
// Two strings of one size are equal exactly when all their words are.
uint64_t LoadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
uint64_t ShortWord(const char* p, size_t n) {
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return a | (static_cast<uint64_t>(b) << 32);
    }
    if (n == 0) return 0;
    return static_cast<uint64_t>(static_cast<uint8_t>(p[0])) |
           (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
           (static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
}

// Hashes s (its lower case when Fold) into h, eight bytes a step. Each
// word's product is added to the rotated sum, so the multiplications do not
// wait on one another; one Mix at the end spreads the bits.
template <bool Fold>
uint64_t HashWords(uint64_t h, std::string_view s) {
    constexpr uint64_t kOdd = 0xC2B2AE3D27D4EB4Fu;
    const size_t n = s.size();
    auto step = [&](uint64_t w) { h = std::rotl(h, 23) + (Fold ? LowerWord(w) : w) * kOdd; };
    if (n >= 8) {
        for (size_t i = 0; n - i > 8; i += 8) step(LoadWord(s.data() + i));
        step(LoadWord(s.data() + n - 8));
    } else {
        step(ShortWord(s.data(), n));
    }
    return Mix(h ^ n);  // the length ends s: "ab" + "c" is not "a" + "bc"
}
uint64_t HashInto(uint64_t h, std::string_view s, bool fold) {
    return fold ? HashWords<true>(h, s) : HashWords<false>(h, s);
}

// a and b (of n bytes each) are equal.
bool SameBytes(const char* a, const char* b, size_t n) {
    if (n < 8) return ShortWord(a, n) == ShortWord(b, n);
    for (size_t i = 0; n - i > 8; i += 8)
        if (LoadWord(a + i) != LoadWord(b + i)) return false;
    return LoadWord(a + n - 8) == LoadWord(b + n - 8);
}

// kept (already lower case when Fold) equals s (ignoring case when Fold).
template <bool Fold>
bool SameKeyAs(const std::string& kept, std::string_view s) {
    const size_t n = s.size();
    if (kept.size() != n) return false;
    auto same = [&](uint64_t a, uint64_t b) { return a == (Fold ? LowerWord(b) : b); };
    if (n < 8) return same(ShortWord(kept.data(), n), ShortWord(s.data(), n));
    for (size_t i = 0; n - i > 8; i += 8)
        if (!same(LoadWord(kept.data() + i), LoadWord(s.data() + i))) return false;
    return same(LoadWord(kept.data() + n - 8), LoadWord(s.data() + n - 8));
}
bool SameKey(const std::string& kept, std::string_view s, bool fold) {
    return fold ? SameKeyAs<true>(kept, s) : SameKeyAs<false>(kept, s);
}

// The bytes that change the lexer's state.
constexpr auto kLexByte = [] {
    std::array<bool, 256> a{};
    a['"'] = a['\''] = a[':'] = a['\n'] = true;
    return a;
}();

// The first position in [i, stop) that holds a byte of kLexByte, or stop
// (stop < n, the size of the text d); sixteen (SSE2) or eight bytes at a
// time while none of them is one. The sixteen bytes may reach past stop (the
// next stop is mostly near): whatever they hold there is not looked at.
size_t SkipToLexByte(const uint8_t* d, size_t i, size_t stop, size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i apostrophe = _mm_set1_epi8('\'');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i lf = _mm_set1_epi8('\n');
    while (i < stop && n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apostrophe)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, lf)));
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
        if (mask != 0) return std::min(i + static_cast<size_t>(std::countr_zero(mask)), stop);
        i += 16;
    }
    if (i >= stop) return stop;
#else
    (void)n;
#endif
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (stop - i >= 8) {
        uint64_t v;
        std::memcpy(&v, d + i, 8);
        const uint64_t hit = zeroByte(v ^ (kOnes * '"')) | zeroByte(v ^ (kOnes * '\'')) |
                             zeroByte(v ^ (kOnes * ':')) | zeroByte(v ^ (kOnes * '\n'));
        if (hit != 0) {
            // The lowest marked byte is a real hit (a false mark only ever
            // follows a real one); its place, where the first byte is the
            // low one.
            if constexpr (std::endian::native == std::endian::little) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
            break;
        }
        i += 8;
    }
    while (i < stop && !kLexByte[d[i]]) ++i;
    return i;
}

// The findings made under a key (all but the plain keyword ones), looked up
// without building the key: the rule and either the decoded value (exact)
// or the keyword and argument (ignoring case). Open addressing, at most half
// full; there are no more keys than findings (kVbaFindingLimit).
struct FindingKeys {
    struct Key {
        uint64_t Hash;
        size_t Rule;
        bool Fold;      // A and B are kept in lower case and compared ignoring case
        std::string A;  // the decoded value, or the keyword
        std::string B;  // the argument
        size_t Finding;
    };
    std::vector<Key> Keys;
    // The key's hash in the high 32 bits (so that most other keys are told
    // apart without reading them) and 1 + its index into Keys in the low
    // 32; 0 for a free slot.
    std::vector<uint64_t> Slots;
    static uint64_t Tag(uint64_t h) { return h & 0xFFFFFFFF00000000u; }

    static uint64_t Hash(size_t rule, std::string_view a, std::string_view b, bool fold) {
        return HashInto(HashInto(Mix(rule + 1), a, fold), b, fold);
    }

    // Keys[k] equals (a, b).
    bool Same(size_t k, std::string_view a, std::string_view b, bool fold) const {
        const Key& key = Keys[k];
        return fold ? SameKeyAs<true>(key.A, a) && SameKeyAs<true>(key.B, b)
                    : SameKeyAs<false>(key.A, a) && SameKeyAs<false>(key.B, b);
    }

    // The index into Keys of the key, or SIZE_MAX.
    size_t Find(uint64_t h, size_t rule, std::string_view a, std::string_view b, bool fold) const {
        if (Slots.empty()) return SIZE_MAX;
        const size_t mask = Slots.size() - 1;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            const uint64_t slot = Slots[s];
            if (slot == 0) return SIZE_MAX;
            if (Tag(slot) != Tag(h)) continue;
            const Key& key = Keys[(slot & 0xFFFFFFFFu) - 1];
            if (key.Hash == h && key.Rule == rule && SameKey(key.A, a, fold) && SameKey(key.B, b, fold))
                return (slot & 0xFFFFFFFFu) - 1;
        }
    }

    void Add(uint64_t h, size_t rule, std::string_view a, std::string_view b, bool fold, size_t finding) {
        Key key{h, rule, fold, std::string(a), std::string(b), finding};
        if (fold) {
            for (char& c : key.A) c = static_cast<char>(Lower(static_cast<uint8_t>(c)));
            for (char& c : key.B) c = static_cast<char>(Lower(static_cast<uint8_t>(c)));
        }
        Keys.push_back(std::move(key));
        if (Keys.size() * 2 > Slots.size()) {
            Slots.assign(Slots.empty() ? 64 : Slots.size() * 2, 0);
            for (size_t k = 0; k < Keys.size(); ++k) Place(k);
        } else {
            Place(Keys.size() - 1);
        }
    }

    void Place(size_t k) {
        const size_t mask = Slots.size() - 1;
        size_t s = Keys[k].Hash & mask;
        while (Slots[s] != 0) s = (s + 1) & mask;
        Slots[s] = Tag(Keys[k].Hash) | (k + 1);
    }
};

// ---- The analysis of one module ------------------------------------------------

struct Analyzer {
    const VbaAutomaton& A = GetVbaAutomaton();
    std::span<const VbaRule> Rules = VbaRules();
    VbaAnalysis* Out = nullptr;
    FindingKeys Seen;                              // finding key -> index in Out->Findings
    std::vector<size_t> LastKey;                   // per rule: the index in Seen.Keys of its last key, or SIZE_MAX
    std::vector<uint32_t> Pending;                 // per rule: occurrences before MinCount
    std::vector<size_t> Plain;                     // per keyword rule: its finding without argument, or SIZE_MAX
    // Per rule: bit 1 when it made a finding seen in a comment, bit 2 one
    // seen elsewhere. Past kVbaFindingLimit, a rule's first finding (of
    // each) is still made.
    std::vector<uint8_t> RuleKept;
    std::vector<size_t> UndecodedOf;               // per decoded-string rule: its "not decoded" twin
    std::vector<VbaKeywordEnd> Ends;               // where keywords end in the module text
    // Each finding's Count, kept apart while the text is read (a small
    // array that stays in cache) and copied into Out->Findings at the end.
    std::vector<uint32_t> Counts;
    // The hex or base64 string being decoded, per decoding depth (a value is
    // scanned one level deeper while it is still in use).
    std::array<std::string, kVbaDecodeDepthLimit + 1> Scratch;
    uint64_t DecodedBytes = 0;
    size_t Counted = SIZE_MAX;  // the finding Emit counted last time it made none, or SIZE_MAX
    std::string Proc;      // the procedure being read
    std::string ArgScratch;         // the literal argument being reported (ReportAction)
    // The last Chr chain parsed (ChrChain): the bytes its parse read, from
    // ChainBack bytes before its start; where it ended (from its start); its
    // value and whether that is text. ChainBytes is empty when none is kept.
    static constexpr size_t kChainMargin = 8;  // bytes that must follow those read
    std::string ChainBytes;
    size_t ChainBack = 0, ChainGood = 0;
    std::string ChainValue;
    bool ChainText = false;
    // The last StrReverse literal, its reversed text and whether that is text.
    std::string ReverseArg, Reversed;
    bool ReversedText = false;
    std::string LastProcName;       // the last procedure declared with an auto-run name (AutoExec)
    size_t LastProcRule = SIZE_MAX;  // its auto-run row
    size_t ChainEnd = 0;   // module text before this offset belongs to a Chr chain already read
    size_t RuleUrl = 0, RuleIp = 0, RuleDomain = 0, RuleFile = 0;
    size_t RuleHex = 0, RuleBase64 = 0, RuleReversed = 0, RuleChr = 0, RuleDeclare = 0;

    Analyzer()
        : LastKey(VbaRules().size(), SIZE_MAX),
          Pending(VbaRules().size(), 0),
          Plain(VbaRules().size(), SIZE_MAX),
          RuleKept(VbaRules().size(), 0),
          UndecodedOf(VbaRules().size(), SIZE_MAX) {
        RuleUrl = FindVbaRule(RuleKind::Indicator, "URL");
        RuleIp = FindVbaRule(RuleKind::Indicator, "IP address");
        RuleDomain = FindVbaRule(RuleKind::Indicator, "domain");
        RuleFile = FindVbaRule(RuleKind::Indicator, "file name");
        RuleHex = FindVbaRule(RuleKind::Decoded, "Hex String");
        RuleBase64 = FindVbaRule(RuleKind::Decoded, "Base64 String");
        RuleReversed = FindVbaRule(RuleKind::Decoded, "StrReverse");
        RuleChr = FindVbaRule(RuleKind::Decoded, "Chr Concatenation");
        RuleDeclare = FindVbaRule(RuleKind::Declare, "Declare");
        for (size_t r = 0; r < Rules.size(); ++r)
            if (Rules[r].Kind == RuleKind::Decoded) UndecodedOf[r] = FindVbaRule(RuleKind::Undecoded, Rules[r].Pattern);
    }

    static std::string Clip(std::string_view s, bool* clipped) {
        if (s.size() <= kVbaFieldLimit) return std::string(s);
        *clipped = true;
        return std::string(s.substr(0, kVbaFieldLimit));
    }

    // Counts one occurrence; makes the finding on the first (or on the
    // rule's MinCount-th). True when a new finding was made.
    bool Emit(size_t rule, std::string_view keyword, std::string_view argument, std::string_view decoded,
              uint32_t line, FindingContext ctx, uint32_t depth) {
        // Most occurrences are of a keyword rule without argument: their one
        // finding is found by the rule's index, without a key (here, inline;
        // the rest out of line). Plain is set for keyword rules only.
        if (argument.empty() && Plain[rule] != SIZE_MAX) {
            Counted = Plain[rule];
            ++Counts[Counted];
            return false;
        }
        return EmitKeyed(rule, keyword, argument, decoded, line, ctx, depth);
    }

    [[gnu::noinline]] bool EmitKeyed(size_t rule, std::string_view keyword, std::string_view argument,
                                     std::string_view decoded, uint32_t line, FindingContext ctx, uint32_t depth) {
        const VbaRule& r = Rules[rule];
        const bool plain = r.Kind == RuleKind::Keyword && argument.empty();
        // The key: a decoded value as it is; otherwise the keyword (not for
        // keyword rules: "Shell" and "SHELL" are one finding) and argument
        // in any case.
        const bool fold = r.Kind != RuleKind::Decoded;
        const std::string_view keyA = !fold ? decoded : r.Kind == RuleKind::Keyword ? std::string_view() : keyword;
        const std::string_view keyB = !fold ? std::string_view() : argument;
        // The rule's last key first: a call, string or indicator often
        // comes again and again, and then needs no hash.
        if (LastKey[rule] != SIZE_MAX && Seen.Same(LastKey[rule], keyA, keyB, fold)) {
            Counted = Seen.Keys[LastKey[rule]].Finding;
            ++Counts[Counted];
            return false;
        }
        const uint64_t hash = FindingKeys::Hash(rule, keyA, keyB, fold);
        if (const size_t found = Seen.Find(hash, rule, keyA, keyB, fold); found != SIZE_MAX) {
            LastKey[rule] = found;
            Counted = Seen.Keys[found].Finding;
            ++Counts[Counted];
            return false;
        }
        Counted = SIZE_MAX;
        uint32_t count = 1;
        if (r.MinCount > 1) {
            if (++Pending[rule] < r.MinCount) return false;
            count = Pending[rule];
        }
        const uint8_t kind = ctx == FindingContext::Comment ? 1 : 2;
        if (Out->Findings.size() >= kVbaFindingLimit && (RuleKept[rule] & kind) != 0) {
            Out->FindingLimitReached = true;
            ++Out->DroppedOccurrences;
            Out->DroppedGroups |= 1u << static_cast<uint32_t>(r.Group);
            return false;
        }
        RuleKept[rule] |= kind;
        VbaFinding f;
        f.Category = r.Category;
        f.Group = r.Group;
        f.Keyword = Clip(keyword, &f.Clipped);
        f.Description = r.Description;
        f.Argument = Clip(argument, &f.Clipped);
        f.DecodedValue.assign(decoded);
        f.Procedure = Clip(Proc, &f.Clipped);
        f.Line = line;
        f.Count = count;
        f.Depth = depth;
        f.Context = ctx;
        Counts.push_back(count);
        if (plain) Plain[rule] = Out->Findings.size();
        else {
            Seen.Add(hash, rule, keyA, keyB, fold, Out->Findings.size());
            LastKey[rule] = Seen.Keys.size() - 1;
        }
        Out->Findings.push_back(std::move(f));
        return true;
    }

    // A decoded value: its finding, then the value scanned as text one level
    // deeper (only the first time that value is seen).
    // `checked` is the size the encoded string was checked against the
    // budget with before it was decoded (hex and base64), for Note.
    void Decoded(size_t rule, std::string_view encoded, std::string_view value, uint32_t line, FindingContext ctx,
                 uint32_t depth, uint64_t checked = 0) {
        if (value.size() > kVbaDecodedBytesLimit - DecodedBytes) {
            // A value decoded before is counted again (it holds nothing
            // new); any other is said not decoded.
            const uint64_t hash = FindingKeys::Hash(rule, value, std::string_view(), false);
            if (const size_t found = Seen.Find(hash, rule, value, std::string_view(), false); found != SIZE_MAX) {
                Counted = Seen.Keys[found].Finding;
                ++Counts[Counted];
                if (Recording) Note(false, checked, value.size());
                return;
            }
            Undecoded(rule, encoded, line, ctx, depth);
            return;
        }
        const bool made = Emit(rule, encoded, std::string_view(), value, line, ctx, depth);
        if (Recording) Note(made, checked, value.size());
        if (!made) return;
        DecodedBytes += value.size();
        if (depth + 1 > kVbaDecodeDepthLimit) {
            Out->DepthLimitReached = true;
            return;
        }
        ScanDecoded(value, line, depth + 1);
    }

    // What an indicator rule's findings are.
    IndicatorType IndicatorKind(size_t rule) const {
        if (rule == RuleUrl) return IndicatorType::Url;
        if (rule == RuleIp) return IndicatorType::Ip;
        if (rule == RuleDomain) return IndicatorType::Domain;
        return rule == RuleFile ? IndicatorType::File : IndicatorType::None;
    }

    // An encoded string the decoding budget leaves undecoded: a finding of
    // its own (its first kVbaFieldLimit bytes, and its size), counted as
    // obfuscation. The scan that met it is not replayed.
    void Undecoded(size_t rule, std::string_view encoded, uint32_t line, FindingContext ctx, uint32_t depth) {
        Out->DecodedLimitReached = true;
        Repeatable = false;
        const std::string size = std::to_string(encoded.size()) + " bytes";
        if (Emit(UndecodedOf[rule], encoded.substr(0, kVbaFieldLimit), size, std::string_view(), line, ctx, depth) &&
            encoded.size() > kVbaFieldLimit)
            Out->Findings.back().Clipped = true;
    }

    void Indicator(size_t rule, std::string_view text, std::string_view kind, uint32_t line, FindingContext ctx,
                   uint32_t depth) {
        const bool made = Emit(rule, text, kind, std::string_view(), line, ctx, depth);
        if (made) Out->Findings.back().Type = IndicatorKind(rule);
        if (Recording) Note(made, 0, 0);
    }

    // ---- Strings seen before ---------------------------------------------------

    // What the scan of a string literal of the module text did, when all
    // it did was count findings already made: per indicator or decoded
    // string, the sizes it was checked against the decoding budget with and
    // the finding it counted. The same bytes again (in the same context) do
    // the same: nothing else the scan reads changes, except the budget,
    // which only shrinks, and is checked again (Replay).
    static constexpr uint32_t kNoFinding = UINT32_MAX;  // a decoded string that was not text
    struct PieceCount {
        uint32_t Checked;  // before decoding (hex, base64); 0 for an indicator
        uint32_t Value;    // the decoded value's size; 0 for an indicator or a value that was not text
        uint32_t Finding;  // counted, or kNoFinding
    };
    // A piece kept: in a table of open addressing (Size 0 marks a free
    // slot; no piece kept is shorter than kPieceMinSize), so that a look-up
    // reads one slot before the text and the counts.
    struct Piece {
        uint64_t Hash = 0;
        size_t Offset = 0;        // in the module text
        uint32_t Size = 0;        // 0: a free slot
        uint32_t CountsBegin = 0;  // in PieceCounts
        uint8_t Counts = 0;        // how many
        FindingContext Ctx = FindingContext::Code;
    };
    // Pieces shorter than this are scanned again (as fast as a look-up).
    static constexpr size_t kPieceMinSize = 4;
    // Pieces kept, counts per piece, and slots a look-up tries (pieces whose
    // hashes collide are compared one by one): past these, pieces are
    // scanned.
    static constexpr size_t kPieceLimit = 4096;
    static constexpr size_t kPieceCountLimit = 64;
    static constexpr size_t kPieceProbeLimit = 16;
    std::vector<Piece> PieceSlots;  // at most half full; empty until a piece is kept
    static constexpr size_t kPieceSeenWords = 1024;
    std::vector<uint64_t> PieceSeen;  // a bit per piece hash seen (kPieceSeenWords words, or empty)
    size_t PiecesKept = 0;
    std::vector<PieceCount> PieceCounts;
    std::vector<PieceCount> Recorded;  // the scan being recorded
    bool Recording = false;
    bool Repeatable = true;  // the scan being recorded did nothing but count

    void Note(bool made, uint64_t checked, uint64_t value) {
        if (!Repeatable) return;
        if (made || Counted == SIZE_MAX) {
            Repeatable = false;
            return;
        }
        Recorded.push_back(
            PieceCount{static_cast<uint32_t>(checked), static_cast<uint32_t>(value), static_cast<uint32_t>(Counted)});
    }

    // A piece replayed only counts findings made before (a value decoded
    // before is counted whatever the budget has left), so the budget plays
    // no part here.
    void Replay(const Piece& p) {
        for (size_t k = p.CountsBegin; k < size_t{p.CountsBegin} + p.Counts; ++k) {
            const PieceCount c = PieceCounts[k];
            if (c.Finding != kNoFinding) ++Counts[c.Finding];
        }
    }

    // Indicators and encoded strings of the string or comment t[begin, end).
    void ScanPiece(ByteView t, size_t begin, size_t end, FindingContext ctx, uint32_t line) {
        const ByteView piece{t.data + begin, end - begin};
        // Comments (indicators only, looked for sixteen bytes at a time, and
        // mostly all different) are scanned as fast as they are looked up.
        if (piece.size < kPieceMinSize || ctx != FindingContext::String) {
            Indicators(piece, ctx, line, 0, true);
            if (ctx == FindingContext::String) EncodedStrings(piece, ctx, line, 0);
            return;
        }
        const std::string_view bytes = Span(t, begin, end);
        const uint64_t h = HashWords<false>(static_cast<uint64_t>(ctx) + 1, bytes);
        if (!PieceSlots.empty()) {
            const size_t mask = PieceSlots.size() - 1;
            for (size_t s = h & mask, tries = 0; tries < kPieceProbeLimit; s = (s + 1) & mask, ++tries) {
                const Piece& p = PieceSlots[s];
                if (p.Size == 0) break;
                if (p.Hash == h && p.Size == piece.size && p.Ctx == ctx &&
                    SameBytes(bytes.data() - begin + p.Offset, bytes.data(), piece.size)) {
                    Replay(p);
                    return;
                }
            }
        }
        Recording = true;
        Repeatable = true;
        Recorded.clear();
        Indicators(piece, ctx, line, 0, true);
        if (ctx == FindingContext::String) EncodedStrings(piece, ctx, line, 0);
        Recording = false;
        // Kept from its second sighting on: most strings seen
        // once are never seen again (and would fill the table, and the
        // cache, for nothing). A hash's bit may be set by another piece:
        // then a piece is kept at its first sighting, which is harmless.
        if (PieceSeen.empty()) PieceSeen.assign(kPieceSeenWords, 0);
        uint64_t& seen = PieceSeen[(h >> 6) % kPieceSeenWords];
        const uint64_t bit = uint64_t{1} << (h & 63);
        const bool again = (seen & bit) != 0;
        seen |= bit;
        if (!again || !Repeatable || Recorded.size() > kPieceCountLimit || PiecesKept >= kPieceLimit ||
            piece.size > UINT32_MAX)
            return;
        Piece kept;
        kept.Hash = h;
        kept.Offset = begin;
        kept.Size = static_cast<uint32_t>(piece.size);
        kept.CountsBegin = static_cast<uint32_t>(PieceCounts.size());
        kept.Counts = static_cast<uint8_t>(Recorded.size());
        kept.Ctx = ctx;
        PieceCounts.insert(PieceCounts.end(), Recorded.begin(), Recorded.end());
        if ((PiecesKept + 1) * 2 > PieceSlots.size()) {
            std::vector<Piece> old(PieceSlots.empty() ? 64 : PieceSlots.size() * 2);
            old.swap(PieceSlots);
            for (const Piece& p : old)
                if (p.Size != 0) PlacePiece(p);
        }
        PlacePiece(kept);
        ++PiecesKept;
    }

    // A piece placed past the probe limit is never found: harmless.
    void PlacePiece(const Piece& p) {
        const size_t mask = PieceSlots.size() - 1;
        size_t s = p.Hash & mask;
        while (PieceSlots[s].Size != 0) s = (s + 1) & mask;
        PieceSlots[s] = p;
    }

    // ---- Keyword matches --------------------------------------------------------

    // The string literal that follows a call's name: `Name "x"`, `Name("x")`,
    // `Name ( "x"`. *end gets the offset after its closing quote.
    template <class Text>
    static bool LiteralArgument(Text& t, size_t pos, std::string* out, size_t* end) {
        const size_t n = t.Size;
        auto d = [&](size_t i) { return t.At(i); };
        while (pos < n && IsBlank(d(pos))) ++pos;
        if (pos < n && d(pos) == '(') {
            ++pos;
            while (pos < n && IsBlank(d(pos))) ++pos;
        }
        if (pos >= n || d(pos) != '"') return false;
        ++pos;
        out->clear();
        // Up to each quote at once; "" inside is one quote.
        for (;;) {
            size_t e = pos;
            while (e < n && d(e) != '"' && d(e) != '\n' && d(e) != '\r') ++e;
            out->append(reinterpret_cast<const char*>(t.Data) + pos, e - pos);
            if (e >= n || d(e) != '"') return false;
            if (e + 1 < n && d(e + 1) == '"') {
                out->push_back('"');
                pos = e + 2;
                continue;
            }
            *end = e + 1;
            return true;
        }
    }
    static bool LiteralArgument(ByteView t, size_t pos, std::string* out, size_t* end) {
        PlainText p{t.data, t.size};
        return LiteralArgument(p, pos, out, end);
    }

    // Skips blanks and line continuations (" _" at the end of a line).
    template <class Text>
    static size_t SkipSpace(Text& t, size_t pos) {
        const size_t n = t.Size;
        auto d = [&](size_t i) { return t.At(i); };
        for (;;) {
            while (pos < n && IsBlank(d(pos))) ++pos;
            if (pos < n && d(pos) == '_') {
                size_t q = pos + 1;
                if (q < n && d(q) == '\r') ++q;
                if (q < n && d(q) == '\n' && pos > 0 && IsBlank(d(pos - 1))) {
                    pos = q + 1;
                    continue;
                }
            }
            return pos;
        }
    }

    // A VBA integer constant: decimal, &H hex or &O octal, at most 8 digits.
    template <class Text>
    static bool Number(Text& t, size_t* pos, uint32_t* value) {
        const size_t n = t.Size;
        auto d = [&](size_t i) { return t.At(i); };
        size_t p = *pos;
        uint32_t base = 10;
        if (p + 1 < n && d(p) == '&' && (Lower(d(p + 1)) == 'h' || Lower(d(p + 1)) == 'o')) {
            base = Lower(d(p + 1)) == 'h' ? 16 : 8;
            p += 2;
        }
        uint32_t v = 0;
        size_t digits = 0;
        while (p < n && digits < 8) {
            const uint8_t c = d(p);
            uint32_t dv;
            if (base == 16 && IsHex(c)) dv = HexValue(c);
            else if (base == 10 && IsDigit(c)) dv = static_cast<uint32_t>(c - '0');
            else if (base == 8 && c >= '0' && c <= '7') dv = static_cast<uint32_t>(c - '0');
            else break;
            v = v * base + dv;
            ++digits;
            ++p;
        }
        if (digits == 0 || (p < n && IsAlnum(d(p)))) return false;
        *pos = p;
        *value = v;
        return true;
    }

    // The module text as the helpers above read it: as it is, and with a note
    // of the lowest and highest place read.
    struct PlainText {
        const uint8_t* Data;
        size_t Size;
        uint8_t At(size_t i) const { return Data[i]; }
    };
    struct TrackedText {
        const uint8_t* Data;
        size_t Size;
        size_t Low, High;  // the places read: [Low, High)
        uint8_t At(size_t i) {
            Low = std::min(Low, i);
            High = std::max(High, i + 1);
            return Data[i];
        }
    };

    // Chr(n) & Chr(n) & "text" & ... from `start` (where a Chr name begins):
    // the constant prefix of the concatenation. Reported when it holds at
    // least two Chr calls and decodes to printable text. A chain that begins
    // with a literal ("po" & Chr(119) ...) is read from its first Chr.
    //
    // The parse depends on nothing but the bytes it reads (away from either
    // end of the text, where it would meet the end): the last chain is kept
    // with the bytes its parse read, and a chain of the same bytes is not
    // parsed again.
    void ChrChain(ByteView t, size_t start, uint32_t line, uint32_t depth) {
        const size_t n = t.size;
        if (!ChainBytes.empty() && start >= ChainBack && start > 0 &&
            n - (start - ChainBack) >= ChainBytes.size() + kChainMargin &&
            SameBytes(reinterpret_cast<const char*>(t.data) + start - ChainBack, ChainBytes.data(),
                      ChainBytes.size())) {
            ChainEnd = start + ChainGood;
            if (ChainText) Decoded(RuleChr, Span(t, start, ChainEnd), ChainValue, line, FindingContext::Code, depth);
            return;
        }
        TrackedText tt{t.data, n, start, start};
        auto d = [&](size_t i) { return tt.At(i); };
        std::string value;
        size_t pos = start, good = start;
        uint32_t chrCalls = 0;
        bool printable = true;
        for (;;) {
            pos = SkipSpace(tt, pos);
            if (pos + 3 <= n && Lower(d(pos)) == 'c' && Lower(d(pos + 1)) == 'h' && Lower(d(pos + 2)) == 'r' &&
                (pos == 0 || !IsVbaIdentByte(d(pos - 1)))) {
                size_t p = pos + 3;
                if (p < n && (Lower(d(p)) == 'w' || Lower(d(p)) == 'b')) ++p;
                if (p < n && d(p) == '$') ++p;
                p = SkipSpace(tt, p);
                if (p >= n || d(p) != '(') break;
                p = SkipSpace(tt, p + 1);
                uint32_t v = 0;
                if (!Number(tt, &p, &v)) break;
                p = SkipSpace(tt, p);
                if (p >= n || d(p) != ')') break;
                pos = p + 1;
                if (v > 0xFF) printable = false;
                value.push_back(static_cast<char>(v & 0xFF));
                ++chrCalls;
            } else if (pos < n && d(pos) == '"') {
                std::string lit;
                size_t end = 0;
                if (!LiteralArgument(tt, pos, &lit, &end)) break;
                value += lit;
                pos = end;
            } else {
                break;
            }
            good = pos;
            if (value.size() > kVbaDecodedBytesLimit) break;
            const size_t op = SkipSpace(tt, pos);
            if (op >= n || (d(op) != '&' && d(op) != '+')) break;
            pos = op + 1;
        }
        ChainEnd = good;
        const bool text = chrCalls >= 2 && printable && PrintableText(value);
        // Kept where the parse stayed clear of both ends of the text (it
        // looks a few bytes past those it reads).
        if (start > 0 && tt.High <= n && n - tt.High >= kChainMargin) {
            ChainBack = start - tt.Low;
            ChainBytes.assign(reinterpret_cast<const char*>(t.data) + tt.Low, tt.High - tt.Low);
            ChainGood = good - start;
            ChainValue = value;
            ChainText = text;
        } else {
            ChainBytes.clear();
        }
        if (text) Decoded(RuleChr, Span(t, start, good), value, line, FindingContext::Code, depth);
    }

    // A keyword match waiting to be reported: a later match that begins at
    // or before it and ends after it ("WScript.Shell" after "WScript")
    // replaces it, so that a keyword inside a longer one is not reported.
    struct Match {
        bool Has = false;
        size_t Start = 0, End = 0;  // t[Start..End] inclusive
        uint16_t Rule = 0;
        FindingContext Ctx = FindingContext::Code;
        uint32_t Line = 0;
    };

    // The end test, the same for every keyword ending at t[end]: not inside
    // an identifier.
    static bool EndsWord(ByteView t, size_t end) {
        return !(IsVbaIdentByte(t.data[end]) && end + 1 < t.size && IsVbaIdentByte(t.data[end + 1]));
    }

    // Every keyword ending at t[end] (state st), where EndsWord holds. Only
    // the longest that passes its start and context tests counts.
    void OnMatch(ByteView t, size_t end, uint32_t st, FindingContext ctx, uint32_t line, uint32_t depth,
                 Match* pending) {
        if (ctx == FindingContext::Comment) return;  // nothing in a comment runs
        const uint8_t* d = t.data;
        const RuleWhere skip = ctx == FindingContext::Code ? RuleWhere::StringOnly : RuleWhere::CodeOnly;
        for (uint32_t k = A.OutBegin[st]; k < A.OutBegin[st + 1]; ++k) {
            const VbaAutomaton::Out o = A.Outs[k];
            if (o.Where == skip) continue;
            const size_t start = end + 1 - o.Length;
            if (IsVbaIdentByte(d[start]) && start > 0 && IsVbaIdentByte(d[start - 1])) continue;
            if (pending->Has && start > pending->Start) Report(t, *pending, depth);
            *pending = Match{true, start, end, o.Rule, ctx, line};
            return;
        }
    }

    void Report(ByteView t, Match& m, uint32_t depth) {
        if (!m.Has) return;
        m.Has = false;
        // Most matches are of a rule without action (or outside code): only
        // counted, here; the rest out of line.
        if (m.Ctx != FindingContext::Code || Rules[m.Rule].Action == RuleAction::None) {
            Emit(m.Rule, Span(t, m.Start, m.End + 1), std::string_view(), std::string_view(), m.Line, m.Ctx, depth);
            return;
        }
        ReportAction(t, m, depth);
    }

    // A match in code of a rule with an action (only module text has code).
    [[gnu::noinline]] void ReportAction(ByteView t, const Match& m, uint32_t depth) {
        const RuleAction action = Rules[m.Rule].Action;
        const FindingContext ctx = FindingContext::Code;
        const std::string_view word = Span(t, m.Start, m.End + 1);
        size_t argEnd = 0;
        const bool literal = (action == RuleAction::StringArg || action == RuleAction::StrReverse) &&
                             LiteralArgument(t, m.End + 1, &ArgScratch, &argEnd);
        const std::string_view arg = literal ? std::string_view(ArgScratch) : std::string_view();
        Emit(m.Rule, word, action == RuleAction::StringArg && literal ? arg : std::string_view(), std::string_view(),
             m.Line, ctx, depth);
        if (action == RuleAction::StrReverse && literal) {
            // The same literal again (a module of many copies) is not
            // reversed and looked at again.
            if (arg != ReverseArg) {
                ReverseArg.assign(arg);
                Reversed.assign(arg.rbegin(), arg.rend());
                ReversedText = PrintableText(Reversed);
            }
            if (ReversedText) Decoded(RuleReversed, arg, Reversed, m.Line, ctx, depth);
        }
        if (action == RuleAction::ChrChain && m.Start >= ChainEnd) ChrChain(t, m.Start, m.Line, depth);
    }

    // ---- Indicators and encoded strings in a piece of text -----------------------

    // URLs, IPv4 addresses, domains with a known top-level domain, and file
    // names with an executable or script extension, in a string literal, a
    // comment or a decoded value. Lines are counted inside the piece only
    // when it is module text (countLines).
    void Indicators(ByteView r, FindingContext ctx, uint32_t line, uint32_t depth, bool countLines) {
        const uint8_t* d = r.data;
        const size_t n = r.size;
        size_t runStart = 0;  // start of the current run of name characters
        for (size_t i = 0; i < n; ++i) {
            {
                // The common case: bytes inside a name or ending one, which
                // start nothing.
                // A digit after a letter, digit, '.' or '_' starts nothing
                // (and is a name character: the run goes on).
                size_t j = i;
                if (j > 0) j = SkipIndicatorBlocks(d, j, n, &runStart);
                uint8_t prev = j > 0 ? kIndicatorByte[d[j - 1]] : 0;
                for (; j < n; ++j) {
                    const uint8_t k = kIndicatorByte[d[j]];
                    if (((k & kLook) | (k & kDigitByte & ~(prev >> 1))) != 0) break;
                    runStart = (k & kEndsName) != 0 ? j + 1 : runStart;
                    prev = k;
                }
                if (j == n) break;
                i = j;
            }
            const uint8_t c = d[i];
            if (c == '\n' && countLines) ++line;
            if (!IsNameChar(c)) runStart = i + 1;
            if (c == ':' && i + 2 < n && d[i + 1] == '/' && d[i + 2] == '/') {
                size_t s = i;
                while (s > 0 && i - s < 6 && IsAlpha(d[s - 1])) --s;
                const std::string_view scheme = Span(r, s, i);
                if (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https") || EqualsNoCase(scheme, "ftp") ||
                    EqualsNoCase(scheme, "ftps")) {
                    size_t e = i + 3;
                    while (e < n && IsUrlChar(d[e])) ++e;
                    size_t shown = e;
                    while (shown > i + 3 && std::strchr(".,;:)]", d[shown - 1]) != nullptr) --shown;
                    if (shown > i + 3) {
                        Indicator(RuleUrl, Span(r, s, shown), "URL", line, ctx, depth);
                        i = e - 1;
                        runStart = e;
                        continue;
                    }
                }
            }
            if (IsDigit(c) && (i == 0 || !(IsAlnum(d[i - 1]) || d[i - 1] == '.' || d[i - 1] == '_'))) {
                size_t p = i;
                int parts = 0;
                bool ok = true;
                uint32_t first = 0;
                for (; parts < 4; ++parts) {
                    if (parts > 0) {
                        if (p >= n || d[p] != '.') break;
                        ++p;
                    }
                    uint32_t v = 0;
                    size_t digits = 0;
                    while (p < n && IsDigit(d[p]) && digits < 4) {
                        v = v * 10 + static_cast<uint32_t>(d[p] - '0');
                        ++p;
                        ++digits;
                    }
                    if (digits == 0 || digits > 3 || v > 255) {
                        ok = false;
                        break;
                    }
                    if (parts == 0) first = v;
                }
                const bool tailOk = p >= n || !(IsAlnum(d[p]) || d[p] == '_' ||
                                                (d[p] == '.' && p + 1 < n && IsDigit(d[p + 1])));
                if (ok && parts == 4 && tailOk && first != 0) {
                    Indicator(RuleIp, Span(r, i, p), "IP address", line, ctx, depth);
                    i = p - 1;
                    runStart = p;
                    continue;
                }
            }
            if (c == '.' && i > runStart) {
                size_t w = i + 1;
                while (w < n && w - i - 1 < 16 && IsAlnum(d[w])) ++w;
                const size_t len = w - i - 1;
                // The word after the dot ends the name: no letter, digit or
                // underscore after it, and no further dotted label.
                const bool ends = w >= n || !(IsAlnum(d[w]) || d[w] == '_' || d[w] == '-' ||
                                              (d[w] == '.' && w + 1 < n && IsAlnum(d[w + 1])));
                if (len >= 2 && ends) {
                    const std::string_view suffix = Span(r, i + 1, w);
                    // A name does not begin with '.' or '-': dropped from the
                    // run for good, so that each byte is skipped once.
                    while (runStart < i && (d[runStart] == '.' || d[runStart] == '-')) ++runStart;
                    const size_t s = runStart;
                    if (s < i && InList(suffix, kPackedExtensions)) {
                        Indicator(RuleFile, Span(r, s, w), "file name", line, ctx, depth);
                        i = w - 1;
                        runStart = w;
                        continue;
                    }
                    if (s < i && IsAlnum(d[i - 1]) && InList(suffix, kPackedDomains)) {
                        Indicator(RuleDomain, Span(r, s, w), "domain", line, ctx, depth);
                        i = w - 1;
                        runStart = w;
                        continue;
                    }
                }
            }
        }
    }

    // Hex strings (at least 16 hex digits, no other letters) and base64
    // strings (at least 16 characters, a multiple of 4 with its padding) that
    // decode to printable text. The piece holds no line break (a string
    // literal ends at one; a decoded value keeps the line of its string), so
    // every finding takes `line`.
    void EncodedStrings(ByteView r, FindingContext ctx, uint32_t line, uint32_t depth) {
        const uint8_t* d = r.data;
        const size_t n = r.size;
        // A candidate is a run of base64 bytes (maximal: no such byte on
        // either side) of at least kMinBody bytes, the shortest that two '='
        // can pad to 16. Every such run starting at or after i holds one of
        // the bytes i + kMinBody - 1, i + 2 * kMinBody - 1, ...: only those
        // are looked at until one is a base64 byte, and the run around it is
        // then found both ways.
        constexpr size_t kMinBody = 14;
        size_t i = 0;
        while (i < n) {
            size_t probe = i + kMinBody - 1;
            while (probe < n && !IsBase64Byte(d[probe])) probe += kMinBody;
            if (probe >= n) return;
            size_t s = probe;
            while (s > i && IsBase64Byte(d[s - 1])) --s;
            bool hexOnly = true;
            {
                size_t j = s;
                uint8_t all = 0xFF;
                for (; j < n; ++j) {
                    const uint8_t k = kByteClass[d[j]];
                    if (k == 0) break;
                    all &= k;
                }
                hexOnly = (all & kHexDigit) != 0;
                i = j;
            }
            if (i - s < kMinBody) continue;
            const size_t body = i;
            while (i < n && d[i] == '=' && i - body < 2) ++i;
            const size_t len = i - s;
            // A string whose value could never fit the module's budget is
            // not decoded; any other is, and Decoded weighs it against what
            // is left (a value seen before costs nothing).
            if (hexOnly && body == i && len >= 16 && len % 2 == 0) {
                if (len / 2 > kVbaDecodedBytesLimit) {
                    Undecoded(RuleHex, Span(r, s, i), line, ctx, depth);
                    continue;
                }
                std::string& v = Scratch[depth];
                v.resize(len / 2);
                char* o = v.data();
                for (size_t k = s; k < i; k += 2)
                    *o++ = static_cast<char>((HexValue(d[k]) << 4) | HexValue(d[k + 1]));
                if (ToPrintable(&v)) Decoded(RuleHex, Span(r, s, i), v, line, ctx, depth, len / 2);
                else if (Recording) Recorded.push_back(PieceCount{static_cast<uint32_t>(len / 2), 0, kNoFinding});
                continue;
            }
            if (len >= 16 && len % 4 == 0) {
                if (len / 4 * 3 > kVbaDecodedBytesLimit) {
                    Undecoded(RuleBase64, Span(r, s, i), line, ctx, depth);
                    continue;
                }
                std::string& v = Scratch[depth];
                // 6 bits a character; the bits left over at the end (fewer
                // than 8) make no byte.
                v.resize((body - s) * 6 / 8);
                char* o = v.data();
                uint32_t acc = 0;
                int bits = 0;
                for (size_t k = s; k < body; ++k) {
                    acc = (acc << 6) | kBase64Value[d[k]];
                    bits += 6;
                    if (bits >= 8) {
                        bits -= 8;
                        *o++ = static_cast<char>((acc >> bits) & 0xFF);
                    }
                }
                if (ToPrintable(&v)) Decoded(RuleBase64, Span(r, s, i), v, line, ctx, depth, len / 4 * 3);
                else if (Recording) Recorded.push_back(PieceCount{static_cast<uint32_t>(len / 4 * 3), 0, kNoFinding});
            }
        }
    }

    void ScanDecoded(std::string_view value, uint32_t line, uint32_t depth) {
        const ByteView t{reinterpret_cast<const uint8_t*>(value.data()), value.size()};
        uint32_t st = 0;
        Match pending;
        for (size_t i = 0; i < t.size; ++i) {
            st = A.Next[st + A.Class[t.data[i]]];
            if (st >= A.FirstOutputRow && EndsWord(t, i))
                OnMatch(t, i, A.StateOfRow(st), FindingContext::Decoded, line, depth, &pending);
        }
        Report(t, pending, depth);
        Indicators(t, FindingContext::Decoded, line, depth, false);
        EncodedStrings(t, FindingContext::Decoded, line, depth);
    }

    // ---- Statements ------------------------------------------------------------

    // Blanks, and line continuations (" _" at a line's end) with them: a
    // statement split over lines is one statement.
    static size_t SkipGap(ByteView t, size_t p) {
        for (;;) {
            while (p < t.size && IsBlank(t.data[p])) ++p;
            size_t q = p;
            if (q >= t.size || t.data[q] != '_') return p;
            ++q;
            while (q < t.size && IsBlank(t.data[q])) ++q;
            if (q < t.size && t.data[q] == '\r') ++q;
            if (q < t.size && t.data[q] == '\n') ++q;
            if (q == p + 1 && q < t.size) return p;  // "_x": a word, no continuation
            p = q;
        }
    }

    static std::string_view Word(ByteView t, size_t* pos) {
        size_t p = SkipGap(t, *pos);
        const size_t s = p;
        while (p < t.size && IsVbaIdentByte(t.data[p])) ++p;
        *pos = p;
        return Span(t, s, p);
    }

    // The auto-run rows, exact names first, then prefixes, then suffixes.
    static const std::vector<size_t>& AutoExecRules() {
        static const std::vector<size_t> rows = [] {
            std::vector<size_t> r;
            const auto rules = VbaRules();
            for (RuleKind kind : {RuleKind::ProcName, RuleKind::ProcPrefix, RuleKind::ProcSuffix})
                for (size_t i = 0; i < rules.size(); ++i)
                    if (rules[i].Kind == kind) r.push_back(i);
            return r;
        }();
        return rows;
    }

    // Every prefix and suffix row holds a '_' (so a name without one can
    // match only an exact name).
    static bool AffixesHoldUnderscore() {
        static const bool all = [] {
            for (const VbaRule& r : VbaRules())
                if ((r.Kind == RuleKind::ProcPrefix || r.Kind == RuleKind::ProcSuffix) &&
                    r.Pattern.find('_') == std::string_view::npos)
                    return false;
            return true;
        }();
        return all;
    }

    // The auto-run row a procedure name matches, or SIZE_MAX.
    static size_t AutoExecRule(std::string_view name) {
        const auto rules = VbaRules();
        const bool affixes = name.find('_') != std::string_view::npos || !AffixesHoldUnderscore();
        for (size_t r : AutoExecRules()) {
            const std::string_view p = rules[r].Pattern;
            bool hit = false;
            if (rules[r].Kind != RuleKind::ProcName && !affixes) return SIZE_MAX;  // the exact names come first
            if (rules[r].Kind == RuleKind::ProcName) hit = name.size() == p.size() && EqualsNoCase(name, p);
            else if (name.size() > p.size() && rules[r].Kind == RuleKind::ProcPrefix)
                hit = EqualsNoCase(name.substr(0, p.size()), p);
            else if (name.size() > p.size())
                hit = EqualsNoCase(name.substr(name.size() - p.size()), p);
            if (hit) return r;
        }
        return SIZE_MAX;
    }

    void AutoExec(std::string_view name, uint32_t line) {
        // The last auto-run name again (a module of many copies) is not
        // looked up again.
        size_t rule = LastProcRule;
        if (name.size() != LastProcName.size() || !SameBytes(name.data(), LastProcName.data(), name.size())) {
            rule = AutoExecRule(name);
            if (rule == SIZE_MAX) return;
            LastProcName.assign(name);
            LastProcRule = rule;
        }
        Emit(rule, name, std::string_view(), std::string_view(), line, FindingContext::Code, 0);
    }

    static constexpr auto kHeadFirst = [] {
        std::array<bool, 256> a{};
        for (char c : std::string_view("defgprsDEFGPRS")) a[static_cast<uint8_t>(c)] = true;
        return a;
    }();

    // The start of a statement at pos (in code): Rem comments, procedure
    // declarations and ends, Declare statements. True when a Rem comment
    // begins; *commentStart gets where its text starts.
    bool StatementHead(ByteView t, size_t pos, uint32_t line, size_t* commentStart) {
        // Every word looked for here is 3 to 8 letters long, and begins
        // with one of these: most statements are told apart by their first
        // byte.
        size_t p = pos;
        while (p < t.size && IsBlank(t.data[p])) ++p;
        if (p >= t.size || !kHeadFirst[t.data[p]]) return false;
        std::string_view w = Word(t, &p);
        if (w.size() < 3 || w.size() > 8) return false;
        // The words as Pack packs them: one compare each (a word has no NUL
        // byte, and one longer than 8 bytes packs to 0, which is none).
        constexpr uint64_t kRem = Pack("rem"), kEnd = Pack("end"), kSub = Pack("sub"), kFunction = Pack("function"),
                           kProperty = Pack("property"), kPublic = Pack("public"), kPrivate = Pack("private"),
                           kFriend = Pack("friend"), kGlobal = Pack("global"), kStatic = Pack("static"),
                           kDeclare = Pack("declare"), kGet = Pack("get"), kLet = Pack("let"), kSet = Pack("set");
        uint64_t k = PackWord(w);
        if (k == kRem) {
            *commentStart = p;
            return true;
        }
        if (k == kEnd) {
            const uint64_t what = PackWord(Word(t, &p));
            if (what == kSub || what == kFunction || what == kProperty) Proc.clear();
            return false;
        }
        if (k == kPublic || k == kPrivate || k == kFriend || k == kGlobal) {
            w = Word(t, &p);
            k = PackWord(w);
        }
        if (k == kStatic) {
            w = Word(t, &p);
            k = PackWord(w);
        }
        if (k == kDeclare) {
            size_t q = p;
            w = Word(t, &q);
            if (EqualsNoCase(w, "ptrsafe")) w = Word(t, &q);
            if (!EqualsNoCase(w, "sub") && !EqualsNoCase(w, "function")) return false;
            const std::string_view name = Word(t, &q);
            if (name.empty() || !EqualsNoCase(Word(t, &q), "lib")) return false;
            std::string dll, alias;
            size_t end = 0;
            if (!LiteralArgument(t, SkipGap(t, q), &dll, &end)) return false;
            q = end;
            if (EqualsNoCase(Word(t, &q), "alias") && LiteralArgument(t, SkipGap(t, q), &alias, &end)) {
            } else {
                alias.assign(name);
            }
            Emit(RuleDeclare, name, dll + "!" + alias, std::string_view(), line, FindingContext::Code, 0);
            return false;
        }
        if (k == kProperty) {
            const uint64_t what = PackWord(Word(t, &p));
            if (what != kGet && what != kLet && what != kSet) return false;
            k = kSub;
        }
        if (k == kSub || k == kFunction) {
            const std::string_view name = Word(t, &p);
            if (name.empty()) return false;
            Proc.assign(name.substr(0, kVbaFieldLimit));
            AutoExec(name, line);
        }
        return false;
    }

    // ---- The module text: one pass ------------------------------------------------

    void ScanModule(ByteView t) {
        enum class Lex { Code, String, Comment } lex = Lex::Code;
        const uint8_t* d = t.data;
        const size_t n = t.size;
        uint32_t line = 1, pieceLine = 1;
        size_t pieceStart = 0;  // the open string's or comment's first byte
        bool statement = true;
        // Where keywords end, found ahead of the lexer: no byte that moves
        // the lexer ('"', '\'', ':', LF) is in a keyword, so the automaton's
        // state does not depend on the lexer's. They are found a stretch of
        // about kKeywordBatch bytes at a time, each stretch cut just after a
        // byte that takes every state to the root, so that the list stays
        // small (in cache, and no fresh pages for a long text) and equals the
        // one of a single pass over the whole text.
        constexpr size_t kKeywordBatch = 64 * 1024;
        size_t batchEnd = 0;
        const VbaKeywordEnd* end = nullptr;
        const VbaKeywordEnd* endsEnd = nullptr;
        auto refill = [&] {
            while (end == endsEnd && batchEnd < n) {
                const size_t b = batchEnd;
                size_t e = n - b > kKeywordBatch ? b + kKeywordBatch : n;
                while (e < n && A.Class[d[e - 1]] != 0) ++e;
                FindVbaKeywordEnds(A, ByteView{d + b, e - b}, &Ends, b);
                // An end whose byte and the next are both identifier bytes
                // fails every keyword's end test ("Shell" in "Shellfish"):
                // dropped here, before the lexer stops at it.
                VbaKeywordEnd* kept = Ends.data();
                for (const VbaKeywordEnd& x : Ends) {
                    *kept = x;
                    kept += EndsWord(t, x.Pos);
                }
                Ends.resize(static_cast<size_t>(kept - Ends.data()));
                batchEnd = e;
                end = Ends.data();
                endsEnd = end + Ends.size();
            }
        };
        refill();
        Match pending;
        auto closePiece = [&](size_t at) {
            if (pending.Has) Report(t, pending, 0);
            ScanPiece(t, pieceStart, at,
                      lex == Lex::String ? FindingContext::String : FindingContext::Comment, pieceLine);
            lex = Lex::Code;
        };
        for (size_t i = 0; i < n; ++i) {
            if (statement) {
                statement = false;
                if (pending.Has) Report(t, pending, 0);  // keeps findings in text order, with the right procedure
                if (StatementHead(t, i, line, &pieceStart)) {
                    lex = Lex::Comment;
                    pieceLine = line;
                }
            }
            // The common case: bytes that end no keyword and leave the lexer
            // as it is, skipped up to the next keyword end or lexer byte.
            const bool atEnd = end != endsEnd;
            i = SkipToLexByte(d, i, atEnd ? end->Pos : n - 1, n);
            if (atEnd && end->Pos == i) {
                OnMatch(t, i, A.StateOfRow(end->State),
                        lex == Lex::Code     ? FindingContext::Code
                        : lex == Lex::String ? FindingContext::String
                                             : FindingContext::Comment,
                        line, 0, &pending);
                ++end;
                refill();
            }
            const uint8_t c = d[i];
            if (!kLexByte[c]) continue;
            switch (c) {
                case '"':
                    if (lex == Lex::Code) {
                        lex = Lex::String;
                        pieceStart = i + 1;
                        pieceLine = line;
                    } else if (lex == Lex::String) {
                        if (i + 1 < n && d[i + 1] == '"') {
                            ++i;  // "" inside a string: a quote; no keyword holds one
                        } else {
                            closePiece(i);
                        }
                    }
                    break;
                case '\'':
                    if (lex == Lex::Code) {
                        lex = Lex::Comment;
                        pieceStart = i + 1;
                        pieceLine = line;
                    }
                    break;
                case ':':
                    if (lex == Lex::Code && (i + 1 >= n || d[i + 1] != '=')) statement = true;
                    break;
                case '\n': {
                    // " _" at the end of a line continues the statement (and a comment).
                    size_t b = i;
                    if (b > 0 && d[b - 1] == '\r') --b;
                    const bool continued = b >= 2 && d[b - 1] == '_' && IsBlank(d[b - 2]);
                    if (lex == Lex::String || (lex == Lex::Comment && !continued)) closePiece(b);
                    ++line;
                    if (lex == Lex::Code && !continued) statement = true;
                    break;
                }
                default:
                    break;
            }
        }
        if (lex != Lex::Code) closePiece(n);
        if (pending.Has) Report(t, pending, 0);
    }
};

}  // namespace

const char* FindingCategoryName(FindingCategory c) {
    switch (c) {
        case FindingCategory::AutoExec: return "AutoExec";
        case FindingCategory::Suspicious: return "Suspicious";
        case FindingCategory::Ioc: return "IOC";
        case FindingCategory::HexString: return "Hex String";
        case FindingCategory::Base64String: return "Base64 String";
        case FindingCategory::StrReverse: return "StrReverse";
        case FindingCategory::ChrConcat: return "Chr Concatenation";
    }
    return "?";
}

const char* RuleGroupName(RuleGroup g) {
    switch (g) {
        case RuleGroup::AutoRun: return "auto-run";
        case RuleGroup::Execution: return "execution";
        case RuleGroup::Network: return "network";
        case RuleGroup::FileSystem: return "file system";
        case RuleGroup::Registry: return "registry";
        case RuleGroup::Native: return "native code";
        case RuleGroup::Obfuscation: return "obfuscation";
        case RuleGroup::AntiAnalysis: return "anti-analysis";
        case RuleGroup::Indicator: return "indicator";
        case RuleGroup::Decoded: return "decoded";
    }
    return "?";
}

const char* FindingContextName(FindingContext c) {
    switch (c) {
        case FindingContext::Code: return "code";
        case FindingContext::String: return "string";
        case FindingContext::Comment: return "comment";
        case FindingContext::Decoded: return "decoded";
    }
    return "?";
}

void AnalyzeVbaModule(ByteView text, std::string_view moduleName, VbaAnalysis* out) {
    *out = VbaAnalysis{};
    out->ModuleName.assign(moduleName);
    Analyzer a;
    a.Out = out;
    a.ScanModule(text);
    for (size_t i = 0; i < out->Findings.size(); ++i) out->Findings[i].Count = a.Counts[i];
}
