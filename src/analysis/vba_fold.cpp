/*
 * Evaluates constant VBA string expressions across a whole project and records each folded string
 * with its source expression, the operations used and where it was seen. FoldVbaProject runs two
 * passes over the modules, sharing one step budget. Collect lexes each module statement by
 * statement, notes in Defs which names are assigned exactly once, and keeps candidate statements
 * that name a known function or join with & or +. MarkKnown then builds a bit filter of the
 * once-assigned names. Fold re-lexes the promising candidates, Classify splits them into
 * expression ranges, and Parser evaluates those ranges, resolving names lazily through Resolve.
 * Results are deduplicated per module by value, and each limit that is hit sets a flag on the
 * result.
 */
#include "analysis/vba_fold.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/limits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Bytes and words ------------------------------------------------------------

constexpr uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes 0x80 and above count as letters, so a name written with code-page letters lexes as one
// identifier instead of breaking into operator tokens.
constexpr bool IsIdentStart(uint8_t c) { return IsAlpha(c) || c >= 0x80; }
// Built at compile time so that IsIdent, which the lexer calls for every byte of a name, is a
// single table lookup.
constexpr auto kIdentByte = [] {
    std::array<bool, 256> a{};
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<uint8_t>(c);
        a[static_cast<size_t>(c)] = IsAlpha(b) || IsDigit(b) || b == '_' || b >= 0x80;
    }
    return a;
}();
constexpr bool IsIdent(uint8_t c) { return kIdentByte[c]; }
constexpr bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }
// Returns 0-15 for a hex digit and -1 otherwise; octal callers reuse it and reject any d >= 8
// themselves.
int HexDigit(uint8_t c) {
    if (IsDigit(c)) return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Lowers only ASCII letters and leaves bytes 0x80 and above unchanged, so keys built from it match
// case-insensitively only for ASCII.
std::string LowerText(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(Lower(static_cast<uint8_t>(c)));
    return r;
}

// The words the folder tells apart (statement heads, operators, words that
// end an expression). Anything else is a name.
enum class Kw : uint8_t {
    None, Const, Dim, Static, Public, Private, Global, Friend, Sub, Function, Property, End, Declare, For, Each,
    Set, Let, ReDim, LSet, RSet, Input, Line, Get, If, Then, Else, ElseIf, Rem, As, ByVal, ByRef, Optional,
    ParamArray, New, To, Step, In, Mod, And, Or, Xor, Not, Eqv, Imp, Like, Is, Me, Nothing, Empty, Null,
    AddressOf, TypeOf, Call, Case, Select, Do, Loop, While, Until, Wend, Next, With, Exit, GoTo, GoSub, On,
    Error, Resume, Return, Type, Enum, Implements, Event, RaiseEvent, Erase, Open, Close, Print, Write, Put,
    Seek, Lock, Unlock, Option, Attribute, WithEvents, Preserve,
};
struct KwRow {
    std::string_view Word;
    Kw K;
};
// Every word here is lower case and at most 12 bytes long, because PackWord refuses longer words
// and place ignores that refusal.
constexpr KwRow kKeywords[] = {
    {"const", Kw::Const}, {"dim", Kw::Dim}, {"static", Kw::Static}, {"public", Kw::Public},
    {"private", Kw::Private}, {"global", Kw::Global}, {"friend", Kw::Friend}, {"sub", Kw::Sub},
    {"function", Kw::Function}, {"property", Kw::Property}, {"end", Kw::End}, {"declare", Kw::Declare},
    {"for", Kw::For}, {"each", Kw::Each}, {"set", Kw::Set}, {"let", Kw::Let}, {"redim", Kw::ReDim},
    {"lset", Kw::LSet}, {"rset", Kw::RSet}, {"input", Kw::Input}, {"line", Kw::Line}, {"get", Kw::Get},
    {"if", Kw::If}, {"then", Kw::Then}, {"else", Kw::Else}, {"elseif", Kw::ElseIf}, {"rem", Kw::Rem},
    {"as", Kw::As}, {"byval", Kw::ByVal}, {"byref", Kw::ByRef}, {"optional", Kw::Optional},
    {"paramarray", Kw::ParamArray}, {"new", Kw::New}, {"to", Kw::To}, {"step", Kw::Step}, {"in", Kw::In},
    {"mod", Kw::Mod}, {"and", Kw::And}, {"or", Kw::Or}, {"xor", Kw::Xor}, {"not", Kw::Not}, {"eqv", Kw::Eqv},
    {"imp", Kw::Imp}, {"like", Kw::Like}, {"is", Kw::Is}, {"me", Kw::Me}, {"nothing", Kw::Nothing},
    {"empty", Kw::Empty}, {"null", Kw::Null}, {"addressof", Kw::AddressOf}, {"typeof", Kw::TypeOf},
    {"call", Kw::Call}, {"case", Kw::Case}, {"select", Kw::Select}, {"do", Kw::Do}, {"loop", Kw::Loop},
    {"while", Kw::While}, {"until", Kw::Until}, {"wend", Kw::Wend}, {"next", Kw::Next}, {"with", Kw::With},
    {"exit", Kw::Exit}, {"goto", Kw::GoTo}, {"gosub", Kw::GoSub}, {"on", Kw::On}, {"error", Kw::Error},
    {"resume", Kw::Resume}, {"return", Kw::Return}, {"type", Kw::Type}, {"enum", Kw::Enum},
    {"implements", Kw::Implements}, {"event", Kw::Event}, {"raiseevent", Kw::RaiseEvent}, {"erase", Kw::Erase},
    {"open", Kw::Open}, {"close", Kw::Close}, {"print", Kw::Print}, {"write", Kw::Write}, {"put", Kw::Put},
    {"seek", Kw::Seek}, {"lock", Kw::Lock}, {"unlock", Kw::Unlock}, {"option", Kw::Option},
    {"attribute", Kw::Attribute}, {"withevents", Kw::WithEvents}, {"preserve", Kw::Preserve},
};

// Several spellings map to one member (AscW and AscB to Asc, MidB to Mid, CInt, CByte and CLngLng
// to CLng), so Apply evaluates them identically.
enum class Fn : uint8_t {
    None, Chr, ChrW, ChrB, Asc, StrReverse, Replace, Mid, Left, Right, LCase, UCase, Trim, LTrim, RTrim, Len,
    Space, String, Split, Join, Array, Hex, Oct, Val, CStr, CLng, Str,
};
struct FnRow {
    std::string_view Word;
    Fn F;
};
constexpr FnRow kFunctions[] = {
    {"chr", Fn::Chr},       {"chrw", Fn::ChrW},     {"chrb", Fn::ChrB},     {"asc", Fn::Asc},
    {"ascw", Fn::Asc},      {"ascb", Fn::Asc},      {"strreverse", Fn::StrReverse},
    {"replace", Fn::Replace}, {"mid", Fn::Mid},     {"midb", Fn::Mid},      {"left", Fn::Left},
    {"leftb", Fn::Left},    {"right", Fn::Right},   {"rightb", Fn::Right},  {"lcase", Fn::LCase},
    {"ucase", Fn::UCase},   {"trim", Fn::Trim},     {"ltrim", Fn::LTrim},   {"rtrim", Fn::RTrim},
    {"len", Fn::Len},       {"space", Fn::Space},   {"string", Fn::String}, {"split", Fn::Split},
    {"join", Fn::Join},     {"array", Fn::Array},   {"hex", Fn::Hex},       {"oct", Fn::Oct},
    {"val", Fn::Val},       {"cstr", Fn::CStr},     {"clng", Fn::CLng},     {"cint", Fn::CLng},
    {"cbyte", Fn::CLng},    {"clnglng", Fn::CLng},  {"str", Fn::Str},
};

// Up to twelve lower-case bytes in two words; longer words are no keyword.
struct Packed {
    // A holds bytes 0-7 and B holds bytes 8-11, first byte least significant. For example, "chr"
    // packs to A = 'c' | 'h'<<8 | 'r'<<16 and B = 0.
    uint64_t A = 0, B = 0;
    bool operator==(const Packed&) const = default;
};
// Case is folded while packing, so "CHR", "Chr" and "chr" give equal Packed values. An empty word
// or one over 12 bytes is rejected and never matches a table row.
bool PackWord(std::string_view w, Packed* p) {
    if (w.empty() || w.size() > 12) return false;
    *p = Packed{};
    for (size_t i = 0; i < w.size(); ++i) {
        const uint64_t c = Lower(static_cast<uint8_t>(w[i]));
        if (i < 8) p->A |= c << (8 * i);
        else p->B |= c << (8 * (i - 8));
    }
    return true;
}

// Keywords and the functions the folder knows, in a table of 256 slots at
// the slot their hash picks or the next free one after (a zero word marks a
// free slot: no word packs to zero).
struct KwSlot {
    Packed Word;
    Kw K = Kw::None;
    Fn F = Fn::None;
};
// Mixes both halves and keeps the top 8 bits of the 64-bit product, which gives a slot from 0 to
// 255.
size_t KwHash(const Packed& p) { return static_cast<size_t>(((p.A ^ (p.B * 31)) * 0x9E3779B97F4A7C15u) >> 56); }
// Built once on first use. It holds about 120 rows in 256 slots with linear probing, so every
// probe sequence reaches a free slot and both look-up loops end.
const std::array<KwSlot, 256>& KeywordTable() {
    static const std::array<KwSlot, 256> table = [] {
        std::array<KwSlot, 256> t{};
        // Rows are only inserted and never removed, so a probe chain is never broken by a gap and
        // a look-up may stop at the first empty slot.
        auto place = [&](std::string_view w, Kw k, Fn f) {
            Packed p;
            PackWord(w, &p);
            size_t s = KwHash(p);
            while (t[s].Word.A != 0) s = (s + 1) & 255;
            t[s] = KwSlot{p, k, f};
        };
        for (const KwRow& r : kKeywords) place(r.Word, r.K, Fn::None);
        for (const FnRow& r : kFunctions) place(r.Word, Kw::None, r.F);
        return t;
    }();
    return table;
}
// The keyword or function a word (without its type suffix) is, if any.
const KwSlot* WordOfPacked(const Packed& p) {
    // The table reference is fetched once; after that each look-up only probes.
    static const std::array<KwSlot, 256>& t = KeywordTable();
    // Probing ends at an empty slot (not found) or an exact match. Both halves are compared, so
    // two words that share their first 8 bytes stay distinct.
    for (size_t s = KwHash(p);; s = (s + 1) & 255) {
        if (t[s].Word.A == 0) return nullptr;
        if (t[s].Word == p) return &t[s];
    }
}
// Does the same look-up as WordOfPacked, but starts from raw bytes. SkipRest and KnownName use it
// because they scan text without making tokens.
const KwSlot* WordOf(std::string_view w) {
    Packed p;
    if (!PackWord(w, &p)) return nullptr;
    const auto& t = KeywordTable();
    for (size_t s = KwHash(p);; s = (s + 1) & 255) {
        if (t[s].Word.A == 0) return nullptr;
        if (t[s].Word == p) return &t[s];
    }
}

// ---- Tokens ------------------------------------------------------------------

enum class Tk : uint8_t { Ident, Str, Num, Op };
struct Tok {
    // For numbers, the value after Radix's Integer/Long sign rule. It is meaningful only when
    // NumOk is set.
    int64_t N = 0;
    uint32_t B = 0, E = 0;  // bytes in the text (a module's text is below 4 GiB)
    Tk K = Tk::Op;
    Kw Key = Kw::None;   // idents: the keyword it is
    Fn F = Fn::None;     // idents: the function it names
    bool NumOk = false;  // numbers: an integer VBA holds exactly (not a float)
    char Op = 0;         // ops: the byte; '<>' is 'n', '<=' 'l', '>=' 'g', ':=' 'a'
};
// Keeps Tok at 24 bytes, so the token vectors reused for every statement stay compact. A new field
// has to fit or the assertion has to change.
static_assert(sizeof(Tok) == 24);

// Reads a text statement by statement: a statement ends at ':' or at a line
// end that is not continued (" _"); comments are skipped.
struct Lexer {
    // N may be less than the module's length. Fold and Resolve set it to a statement's end so that
    // Next reads exactly that statement.
    const uint8_t* D = nullptr;
    size_t N = 0;
    size_t Pos = 0;
    // Counts every LF passed, including those joined by " _" continuations, so it always names the
    // physical line.
    uint32_t LineNo = 1;
    // Of the statement read last: names of functions the folder knows, and
    // & or + operators. A statement with neither folds nothing.
    uint32_t Fns = 0, Joins = 0;

    // The next statement's tokens (false at the end of the text), with the
    // line it begins on.
    bool Next(std::vector<Tok>* toks, uint32_t* line, size_t limit = SIZE_MAX) {
        // Resets the per-statement counters. *line starts at the current line and Run moves it
        // past blank lines, so it ends on the statement's first line.
        toks->clear();
        *line = LineNo;
        Fns = Joins = 0;
        Cut = false;
        return Run(toks, line, limit);
    }
    // The rest of a statement Next cut (appended to toks).
    void Rest(std::vector<Tok>* toks) {
        // The line number is discarded. Fns and Joins are not reset, so they count the statement's
        // head and its rest together.
        uint32_t line = 0;
        Cut = false;
        Run(toks, &line, SIZE_MAX);
    }
    bool Cut = false;  // Next stopped at its token limit, inside the statement

    // Returns true when it produced tokens or stopped at the limit. Cut only means that Pos < N at
    // that point; the bytes left may be blanks before a line end.
    bool Run(std::vector<Tok>* toks, uint32_t* line, size_t limit) {
        while (Pos < N) {
            if (toks->size() >= limit) {
                Cut = true;
                return true;
            }
            const uint8_t c = D[Pos];
            // CR is treated as a blank, so CR LF and LF line ends behave the same way.
            if (IsBlank(c) || c == '\r') {
                do ++Pos;
                while (Pos < N && (IsBlank(D[Pos]) || D[Pos] == '\r'));
                continue;
            }
            if (c == '\n') {
                ++Pos;
                ++LineNo;
                // A line end closes a statement only once the statement has tokens. Blank lines
                // just move *line forward.
                if (!toks->empty()) return true;
                *line = LineNo;
                continue;
            }
            // Handles a line continuation: a '_' after a blank, followed only by blanks or CR up
            // to an LF or the end, joins the next line. For example, "a = 1 & _\r\n 2" gives the
            // tokens a = 1 & 2. The '_' inside "a_b" is never reached here, because Ident consumes
            // it.
            if (c == '_' && Pos > 0 && IsBlank(D[Pos - 1])) {
                size_t q = Pos + 1;
                while (q < N && (IsBlank(D[q]) || D[q] == '\r')) ++q;
                if (q >= N || D[q] == '\n') {
                    // Pos = q + 1 skips the LF. At the end of the text it steps one past N, which
                    // still ends the loop.
                    if (q < N) ++LineNo;
                    Pos = q + 1;
                    continue;
                }
            }
            // SkipLine stops on the LF rather than after it, so the line-end case then closes the
            // statement and counts the line.
            if (c == '\'') {
                SkipLine();
                continue;
            }
            if (c == ':') {
                // ':=' marks a named argument and becomes op 'a'. A lone ':' separates statements
                // on one line.
                if (Pos + 1 < N && D[Pos + 1] == '=') {
                    PushOp(toks, 'a', 2);
                    continue;
                }
                ++Pos;
                if (!toks->empty()) return true;
                continue;
            }
            if (c == '"') {
                String(toks);
                continue;
            }
            // A '.' starts a number only where an operand is expected (first, or after an
            // operator), so ".5" in "x = .5" is a number, while after a name the '.' is member
            // access.
            if (IsDigit(c) || (c == '.' && Pos + 1 < N && IsDigit(D[Pos + 1]) &&
                               (toks->empty() || toks->back().K == Tk::Op))) {
                Number(toks);
                continue;
            }
            // '&' followed by H or O and a digit starts a radix constant ("&H41"). Otherwise, as
            // in "& h", it is the concatenation operator.
            if (c == '&' && Pos + 2 < N && (Lower(D[Pos + 1]) == 'h' || Lower(D[Pos + 1]) == 'o') &&
                HexDigit(D[Pos + 2]) >= 0) {
                Radix(toks);
                continue;
            }
            // '[' starts a bracketed name such as [My Name], which Ident reads up to ']'.
            if (IsIdentStart(c) || c == '[') {
                Ident(toks);
                // Rem is a comment only as the first word of a statement. Clearing the tokens
                // drops it, and SkipLine leaves the LF for the line-end case.
                if (toks->size() == 1 && toks->back().Key == Kw::Rem) {
                    toks->clear();
                    SkipLine();
                }
                continue;
            }
            // Any other byte becomes a one-byte operator token. The two-byte comparisons are coded
            // as single letters so that Op stays one char.
            char op = static_cast<char>(c);
            size_t len = 1;
            if (c == '<' && Pos + 1 < N && (D[Pos + 1] == '>' || D[Pos + 1] == '=')) {
                op = D[Pos + 1] == '>' ? 'n' : 'l';
                len = 2;
            } else if (c == '>' && Pos + 1 < N && D[Pos + 1] == '=') {
                op = 'g';
                len = 2;
            }
            PushOp(toks, op, len);
        }
        // At the end of the text this is true only when the last statement produced tokens.
        return !toks->empty();
    }

    // Moves to the next LF (not past it), or to N when there is none.
    void SkipLine() {
        const void* nl = Pos < N ? std::memchr(D + Pos, '\n', N - Pos) : nullptr;
        Pos = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - D) : N;
    }

    // The rest of a statement Next cut, without tokens: its end (after its
    // last byte that is not blank or a comment), with Fns and Joins
    // counted from its bytes ('(' after a function's name, '&', '+').
    // With `depth` 1 (the statement began with a name and '('), *parenAssign
    // tells whether '=' follows the ')' that closes it: name(...) = value.
    size_t SkipRest(int depth = 0, bool* parenAssign = nullptr) {
        Cut = false;
        // The only bytes that can change the scan's state are quotes, comments, line ends, ':',
        // joins and parentheses. Every other byte is skipped in bulk.
        static constexpr auto kStop = [] {
            std::array<bool, 256> a{};
            for (char c : std::string_view("\"'\n:&+()")) a[static_cast<uint8_t>(c)] = true;
            return a;
        }();
        // Where the statement ends, blanks after it included (harmless to
        // whoever reads it again).
        size_t last = Pos;
        while (Pos < N) {
            size_t p = Pos;
#if defined(__SSE2__)
            // Sixteen bytes at a time up to one that stops the scan.
            {
                // Each 16-byte block is compared against all eight stop bytes at once. Bit i of
                // the movemask is set when byte p+i stops the scan, and ctz finds the first such
                // byte; a mask of 0b1000 advances p by 3.
                const __m128i q = _mm_set1_epi8('"'), a = _mm_set1_epi8('\''), lf = _mm_set1_epi8('\n'),
                              colon = _mm_set1_epi8(':'), amp = _mm_set1_epi8('&'), plus = _mm_set1_epi8('+'),
                              open = _mm_set1_epi8('('), close = _mm_set1_epi8(')');
                while (N - p >= 16) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(D + p));
                    const __m128i hit = _mm_or_si128(
                        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, a)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, colon))),
                        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, plus)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close))));
                    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
                    if (mask != 0) {
                        p += static_cast<size_t>(__builtin_ctz(mask));
                        break;
                    }
                    p += 16;
                }
            }
#endif
            while (p < N && !kStop[D[p]]) ++p;
            // The skipped bytes belong to the statement, so its end moves to p. Reaching N ends
            // the statement there.
            if (p != Pos) {
                Pos = last = p;
                if (p >= N) break;
            }
            const uint8_t c = D[Pos];
            switch (c) {
                case ')':
                    // The depth only counts when the scan started at 1. The ')' that brings it
                    // back to 0 closes the leading name's '(', and '=' after blanks marks
                    // name(...) = value. For example, "a(1) = 2" sets *parenAssign, and "a(1)"
                    // alone clears it.
                    if (depth > 0 && --depth == 0 && parenAssign != nullptr) {
                        size_t q = Pos + 1;
                        while (q < N && IsBlank(D[q])) ++q;
                        *parenAssign = q < N && D[q] == '=';
                    }
                    last = ++Pos;
                    break;
                // Skips a string literal, treating a doubled quote as one quote. An unclosed
                // string ends at CR or LF, as it does in Lexer::String.
                case '"':
                    ++Pos;
                    while (Pos < N && D[Pos] != '\n' && D[Pos] != '\r') {
                        if (D[Pos] == '"') {
                            if (Pos + 1 < N && D[Pos + 1] == '"') {
                                Pos += 2;
                                continue;
                            }
                            ++Pos;
                            break;
                        }
                        ++Pos;
                    }
                    last = Pos;
                    break;
                // The comment is skipped without moving last, so the statement's end stays before
                // the comment.
                case '\'':
                    SkipLine();
                    break;
                // Walks back over CR and blanks to find a " _" continuation. Without one, the
                // statement ends here and the LF is consumed.
                case '\n': {
                    size_t b = Pos;
                    while (b > 0 && (D[b - 1] == '\r' || IsBlank(D[b - 1]))) --b;
                    const bool continued = b >= 2 && D[b - 1] == '_' && IsBlank(D[b - 2]);
                    ++Pos;
                    ++LineNo;
                    if (!continued) return last;
                    break;
                }
                // ':=' stays inside the statement as a named argument. A lone ':' ends the
                // statement and is consumed.
                case ':':
                    if (Pos + 1 < N && D[Pos + 1] == '=') {
                        Pos += 2;
                        last = Pos;
                        break;
                    }
                    ++Pos;
                    return last;
                case '&': case '+':
                    ++Joins;
                    last = ++Pos;
                    break;
                case '(': {
                    if (depth > 0) ++depth;
                    size_t b = Pos;
                    while (b > 0 && Pos - b < 13 && IsIdent(D[b - 1])) --b;
                    // Up to 12 identifier bytes before '(' are looked up. The back-walk may reach
                    // 13 bytes so that a longer name fails the size check instead of matching its
                    // tail; for example "xchr(" looks up "xchr", not "chr". A blank between the
                    // name and '(' means nothing is counted.
                    if (b < Pos && Pos - b <= 12) {
                        const KwSlot* w = WordOf(std::string_view(reinterpret_cast<const char*>(D) + b, Pos - b));
                        Fns += w != nullptr && w->F != Fn::None;
                    }
                    last = ++Pos;
                    break;
                }
                default:
                    last = ++Pos;
                    break;
            }
        }
        return last;
    }
    // Unary '+' counts as a join too; Joins only decides whether a statement is worth keeping.
    void PushOp(std::vector<Tok>* toks, char op, size_t len) {
        Joins += op == '&' || op == '+';
        Tok t;
        t.K = Tk::Op;
        t.Op = op;
        t.B = static_cast<uint32_t>(Pos);
        t.E = static_cast<uint32_t>(Pos + len);
        Pos += len;
        toks->push_back(t);
    }
    // The token spans both quotes. An unclosed string ends at CR or LF with no closing quote, and
    // Primary handles that.
    void String(std::vector<Tok>* toks) {
        Tok t;
        t.K = Tk::Str;
        t.B = static_cast<uint32_t>(Pos);
        ++Pos;
        while (Pos < N && D[Pos] != '\n' && D[Pos] != '\r') {
            if (D[Pos] == '"') {
                if (Pos + 1 < N && D[Pos + 1] == '"') {
                    Pos += 2;
                    continue;
                }
                ++Pos;
                break;
            }
            ++Pos;
        }
        t.E = static_cast<uint32_t>(Pos);
        toks->push_back(t);
    }
    // Reads a decimal integer exactly while it stays near 2^53. Further digits clear ok but are
    // still consumed, so the token covers the whole literal.
    void Number(std::vector<Tok>* toks) {
        Tok t;
        t.K = Tk::Num;
        t.B = static_cast<uint32_t>(Pos);
        bool ok = true;
        int64_t v = 0;
        while (Pos < N && IsDigit(D[Pos])) {
            // The check comes before the multiplication, so v never passes 2^53 + 9 and the int64
            // arithmetic cannot overflow.
            if (v > (int64_t{1} << 53) / 10) ok = false;
            else v = v * 10 + (D[Pos] - '0');
            ++Pos;
        }
        // A fraction or an exponent: a number the folder does not take.
        if (Pos < N && D[Pos] == '.') {
            ok = false;
            ++Pos;
            while (Pos < N && IsDigit(D[Pos])) ++Pos;
        }
        // An e or d counts as an exponent only when a digit or sign follows it, so "5 d" and
        // similar text are not swallowed.
        if (Pos + 1 < N && (Lower(D[Pos]) == 'e' || Lower(D[Pos]) == 'd') &&
            (IsDigit(D[Pos + 1]) || D[Pos + 1] == '-' || D[Pos + 1] == '+')) {
            ok = false;
            Pos += 2;
            while (Pos < N && IsDigit(D[Pos])) ++Pos;
        }
        // The suffixes % (Integer) and & (Long) keep the value an integer. ! (Single), # (Double)
        // and @ (Currency) make it a value the folder does not take.
        if (Pos < N && (D[Pos] == '%' || D[Pos] == '&' || D[Pos] == '!' || D[Pos] == '#' || D[Pos] == '@')) {
            if (D[Pos] == '!' || D[Pos] == '#' || D[Pos] == '@') ok = false;
            ++Pos;
        }
        t.E = static_cast<uint32_t>(Pos);
        t.N = v;
        t.NumOk = ok;
        toks->push_back(t);
    }
    // &H and &O constants: up to four digits an Integer (16 bits, signed),
    // else a Long (32 bits, signed); the suffix & makes a Long.
    void Radix(std::vector<Tok>* toks) {
        Tok t;
        t.K = Tk::Num;
        t.B = static_cast<uint32_t>(Pos);
        // Worked values: "&HFFFF" has no & suffix and is at most 0xFFFF, so it becomes Integer -1;
        // "&HFFFF&" stays 65535; "&H10000" becomes the Long 65536.
        const int base = Lower(D[Pos + 1]) == 'h' ? 16 : 8;
        Pos += 2;
        uint64_t v = 0;
        size_t digits = 0;
        bool ok = true;
        while (Pos < N) {
            const int d = HexDigit(D[Pos]);
            if (d < 0 || d >= base) break;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            // More than 11 digits, or a value over 32 bits (below), marks the number as not held
            // exactly. Digits are still consumed.
            if (++digits > 11) ok = false;
            ++Pos;
        }
        bool longSuffix = false;
        if (Pos < N && (D[Pos] == '&' || D[Pos] == '%')) {
            longSuffix = D[Pos] == '&';
            ++Pos;
        }
        if (v > 0xFFFFFFFFu) ok = false;
        int64_t n;
        // Without the & suffix, values up to 0xFFFF wrap as 16-bit signed; larger values wrap as
        // 32-bit signed.
        if (!longSuffix && v <= 0xFFFF) n = static_cast<int16_t>(static_cast<uint16_t>(v));
        else n = static_cast<int32_t>(static_cast<uint32_t>(v));
        t.E = static_cast<uint32_t>(Pos);
        t.N = n;
        t.NumOk = ok;
        toks->push_back(t);
    }
    // A bracketed name runs to ']' or to the line end and is never a keyword or a function.
    void Ident(std::vector<Tok>* toks) {
        Tok t;
        t.K = Tk::Ident;
        t.B = static_cast<uint32_t>(Pos);
        if (D[Pos] == '[') {
            while (Pos < N && D[Pos] != ']' && D[Pos] != '\n') ++Pos;
            if (Pos < N && D[Pos] == ']') ++Pos;
            t.E = static_cast<uint32_t>(Pos);
            toks->push_back(t);
            return;
        }
        // Packed as it is read (PackWord's form), for the look-up.
        Packed p;
        size_t k = 0;
        // Bytes past the twelfth are consumed but not packed. k still counts them, so a name over
        // 12 bytes skips the look-up.
        for (; Pos < N && IsIdent(D[Pos]); ++Pos, ++k) {
            const uint64_t c = Lower(D[Pos]);
            if (k < 8) p.A |= c << (8 * k);
            else if (k < 12) p.B |= c << (8 * (k - 8));
        }
        const size_t end = Pos;
        // The type suffixes that cannot be an operator here.
        if (Pos < N && (D[Pos] == '$' || D[Pos] == '%')) ++Pos;
        // E includes a $ or % suffix. NameKey strips it again, so "Chr$" and "Chr" key alike.
        t.E = static_cast<uint32_t>(Pos);
        if (const KwSlot* w = k <= 12 ? WordOfPacked(p) : nullptr) {
            // Chr$ is Chr; a keyword takes no suffix.
            if (end == Pos) t.Key = w->K;
            t.F = w->F;
            // Every token that names a known function counts, even without '(' after it. The count
            // only selects statements to read again.
            Fns += w->F != Fn::None;
        }
        toks->push_back(t);
    }
};

// ---- Values --------------------------------------------------------------------

struct Val {
    // None means the value is not known. For Str the value is in S, for Num in N, and for Arr in
    // A.
    enum Kind : uint8_t { None, Str, Num, Arr } K = None;
    int64_t N = 0;
    std::string S;
    std::vector<std::string> A;  // an array's elements, as text
    // Bit set of kFold* operations that produced the value. It is 0 for a bare literal, which
    // Record then skips because nothing was folded.
    uint32_t Ops = 0;
    // Bytes of the value built by an operation that makes characters (Chr, StrReverse, Replace,
    // substrings, ...). Concatenation adds the two sides' counts.
    uint32_t Hidden = 0;
};

// Names as the project knows them: lower case, without a type suffix.
std::string NameKey(std::string_view w) {
    // Strips brackets and one $ or % suffix, then lowers the name. For example, "[MyVar]" gives
    // "myvar" and "Name$" gives "name"; an unclosed "[abc" gives "abc".
    if (!w.empty() && w.front() == '[') w = w.substr(1, w.size() >= 2 && w.back() == ']' ? w.size() - 2 : w.size() - 1);
    if (!w.empty() && (w.back() == '$' || w.back() == '%')) w.remove_suffix(1);
    return LowerText(w);
}

// A hash of NameKey(w), without building it.
uint64_t NameHash(std::string_view w) {
    if (!w.empty() && w.front() == '[') w = w.substr(1, w.size() >= 2 && w.back() == ']' ? w.size() - 2 : w.size() - 1);
    if (!w.empty() && (w.back() == '$' || w.back() == '%')) w.remove_suffix(1);
    // Applies the same stripping as NameKey, then hashes the lowered bytes one at a time. For a
    // name as the lexer produces it, DefOf (from token text) and Resolve (from a key) therefore
    // reach one Defs entry.
    uint64_t h = 0xcbf29ce484222325u;
    for (char c : w) h = (h ^ Lower(static_cast<uint8_t>(c))) * 0x100000001b3u;
    return h;
}

// One name's definitions across the project.
struct Def {
    // Kept so that Resolve can tell a real match from another name with the same hash.
    std::string Name;         // NameKey of the one assignment's name
    uint32_t Count = 0;       // assignments (2 or more: not folded)
    uint32_t Module = 0;      // of the one assignment
    size_t B = 0, E = 0;      // its value's bytes in that module's text
    // 1 marks a cycle: "Const a = b & "x"" with "Const b = a" reaches a again while it is still
    // being evaluated, and Resolve then gives no value.
    uint8_t State = 0;        // 0 not evaluated, 1 being evaluated, 2 done
    Val Memo;
};


// The vb* constants and the two truth values.
bool BuiltinConstant(std::string_view key, Val* v) {
    // True is -1, as in VBA. vbNullChar is handled separately because a one-NUL const char* row
    // would be read back as an empty string.
    struct Row {
        std::string_view Name;
        const char* Text;  // nullptr: a number
        int64_t N;
    };
    static constexpr Row kRows[] = {
        {"vbcrlf", "\r\n", 0},   {"vbnewline", "\r\n", 0}, {"vbcr", "\r", 0},        {"vblf", "\n", 0},
        {"vbtab", "\t", 0},      {"vbnullstring", "", 0},  {"vbback", "\b", 0},      {"vbformfeed", "\f", 0},
        {"vbverticaltab", "\v", 0}, {"vbhide", nullptr, 0}, {"vbnormalfocus", nullptr, 1},
        {"vbminimizedfocus", nullptr, 2}, {"vbmaximizedfocus", nullptr, 3}, {"vbnormalnofocus", nullptr, 4},
        {"vbminimizednofocus", nullptr, 6}, {"vbbinarycompare", nullptr, 0}, {"vbtextcompare", nullptr, 1},
        {"true", nullptr, -1},   {"false", nullptr, 0},
    };
    // The NUL is assigned by length, so the string keeps exactly one zero byte.
    if (key == "vbnullchar") {
        v->K = Val::Str;
        v->S.assign(1, '\0');
        return true;
    }
    for (const Row& r : kRows) {
        if (r.Name != key) continue;
        if (r.Text != nullptr) {
            v->K = Val::Str;
            v->S = r.Text;
        } else {
            v->K = Val::Num;
            v->N = r.N;
        }
        return true;
    }
    return false;
}

// A number as text, as VBA's & writes it.
std::string NumText(int64_t n) { return std::to_string(n); }

// A string VBA would take as a whole number ("  42", "-7", "&H41").
bool TextNumber(std::string_view s, int64_t* out) {
    // Accepts only optional spaces, one sign and 1 to 15 decimal digits, so the value stays below
    // 10^15 and cannot overflow. For example, " 42 " gives 42, while "4.2" and "" give false.
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    size_t e = s.size();
    while (e > i && s[e - 1] == ' ') --e;
    s = s.substr(i, e - i);
    if (s.empty()) return false;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // More than 15 digits is not taken as a number.
    if (s.empty() || s.size() > 15) return false;
    int64_t v = 0;
    for (char c : s) {
        if (!IsDigit(static_cast<uint8_t>(c))) return false;
        v = v * 10 + (c - '0');
    }
    *out = neg ? -v : v;
    return true;
}

// One code point as bytes: up to 0xFF a byte (the project's code page),
// beyond it UTF-8.
void AppendCode(std::string* s, int64_t c) {
    // Callers keep c between 0 and 0xFFFF, so at most three UTF-8 bytes are needed. For example,
    // ChrW(8364) appends E2 82 AC.
    if (c <= 0xFF) {
        s->push_back(static_cast<char>(c));
    } else if (c <= 0x7FF) {
        s->push_back(static_cast<char>(0xC0 | (c >> 6)));
        s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s->push_back(static_cast<char>(0xE0 | (c >> 12)));
        s->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// ---- Statements --------------------------------------------------------------

// What one statement (or one part of a single-line If) holds for the folder.
struct Stmt {
    bool Proc = false;     // a Sub/Function/Property line (ProcName names it)
    bool EndProc = false;  // End Sub/Function/Property
    size_t ProcName = SIZE_MAX;
    std::vector<std::pair<size_t, size_t>> Ranges;  // token ranges of expressions to fold
    std::vector<std::pair<size_t, size_t>> Defs;    // (name token, index into Ranges) assigned once here
    std::vector<size_t> Poisoned;                   // name tokens written in a way that is not folded
};

// Returns the index after the matching ')', or e when the parenthesis is not closed.
size_t SkipParens(const std::vector<Tok>& t, size_t i, size_t e) {
    // t[i] is '(': the index after its ')' (or e).
    int depth = 0;
    for (; i < e; ++i) {
        if (t[i].K != Tk::Op) continue;
        if (t[i].Op == '(') ++depth;
        else if (t[i].Op == ')' && --depth == 0) return i + 1;
    }
    return e;
}

bool IsOp(const Tok& t, char op) { return t.K == Tk::Op && t.Op == op; }
bool IsName(const Tok& t) { return t.K == Tk::Ident && t.Key == Kw::None; }

// Splits [b, e) at commas outside parentheses.
void SplitTopLevel(const std::vector<Tok>& t, size_t b, size_t e, std::vector<std::pair<size_t, size_t>>* out) {
    // Always emits at least one range, the last ending at e; an empty input gives (b, b). "a = 1,
    // b = 2" splits into "a = 1" and "b = 2".
    int depth = 0;
    size_t s = b;
    for (size_t i = b; i < e; ++i) {
        if (t[i].K != Tk::Op) continue;
        if (t[i].Op == '(') ++depth;
        else if (t[i].Op == ')') --depth;
        else if (t[i].Op == ',' && depth <= 0) {
            out->emplace_back(s, i);
            s = i + 1;
        }
    }
    out->emplace_back(s, e);
}

// Declared ahead because Classify calls it for each part.
void ClassifyPart(ByteView Text, const std::vector<Tok>& t, size_t b, size_t e, Stmt* st);

// A statement: a single-line If is cut at Then and Else into its parts.
void Classify(ByteView text, const std::vector<Tok>& t, Stmt* st) {
    *st = Stmt{};
    // For an If, Ranges[0] holds the condition. "If x Then a = Chr(65) Else b = 1" gives the
    // condition, the part "a = Chr(65)" and the part "b = 1". In a block If nothing follows Then,
    // so the only part is empty.
    const size_t n = t.size();
    size_t b = 0;
    if (n > 0 && (t[0].Key == Kw::If || t[0].Key == Kw::ElseIf)) {
        for (size_t i = 1; i < n; ++i) {
            if (t[i].Key != Kw::Then) continue;
            st->Ranges.emplace_back(1, i);  // the condition
            b = i + 1;
            break;
        }
        if (b == 0) return;  // a condition running on past the line
    }
    // Else splits the rest into parts that are classified one by one, so an assignment in either
    // branch is still seen.
    for (size_t i = b; i < n; ++i) {
        if (t[i].Key != Kw::Else) continue;
        ClassifyPart(text, t, b, i, st);
        b = i + 1;
    }
    ClassifyPart(text, t, b, n, st);
}

void ClassifyPart(ByteView Text, const std::vector<Tok>& t, size_t b, size_t e, Stmt* st) {
    if (b >= e) return;
    // A line label or number first: skipped.
    if (t[b].K == Tk::Num && b + 1 < e) ++b;
    // A leading number followed by more tokens is a line number and is skipped; a label such as
    // "L1:" is already a statement of its own.
    size_t i = b;
    bool declared = false;
    // Modifiers set declared. After them only Const and procedure headers produce anything; a
    // plain Dim assigns nothing.
    while (i < e && (t[i].Key == Kw::Public || t[i].Key == Kw::Private || t[i].Key == Kw::Global ||
                     t[i].Key == Kw::Friend || t[i].Key == Kw::Static || t[i].Key == Kw::Dim)) {
        declared = true;
        ++i;
    }
    if (i >= e) return;
    const Kw head = t[i].Key;
    // A procedure header records its name token. Its parameters are poisoned because their values
    // come from the callers. For "Sub F(ByVal s As String, Optional n = 5)", s and n are poisoned
    // and the default 5 is not folded.
    if (head == Kw::Sub || head == Kw::Function || head == Kw::Property) {
        size_t p = i + 1;
        if (head == Kw::Property && p < e && (t[p].Key == Kw::Get || t[p].Key == Kw::Let || t[p].Key == Kw::Set)) ++p;
        if (p >= e || t[p].K != Tk::Ident) return;
        st->Proc = true;
        st->ProcName = p;
        // Parameters: names after '(' or ',' (and the words before a name).
        int depth = 0;
        bool expectName = false;
        // Only names directly inside the outer parentheses, right after '(' or ',', are
        // parameters; the type names after As are passed over.
        for (size_t q = p + 1; q < e; ++q) {
            const Tok& k = t[q];
            if (IsOp(k, '(')) {
                if (++depth == 1) expectName = true;
                continue;
            }
            if (IsOp(k, ')')) {
                --depth;
                continue;
            }
            if (depth == 1 && IsOp(k, ',')) {
                expectName = true;
                continue;
            }
            if (depth != 1 || !expectName || k.K != Tk::Ident) continue;
            if (k.Key == Kw::ByVal || k.Key == Kw::ByRef || k.Key == Kw::Optional || k.Key == Kw::ParamArray) continue;
            if (k.Key == Kw::None) st->Poisoned.push_back(q);
            expectName = false;
        }
        return;
    }
    // End Sub, End Function and End Property set EndProc; End If, End With and bare End set
    // nothing.
    if (head == Kw::End) {
        if (i + 1 < e && (t[i + 1].Key == Kw::Sub || t[i + 1].Key == Kw::Function || t[i + 1].Key == Kw::Property))
            st->EndProc = true;
        return;
    }
    // These statements hold nothing to fold and write no name.
    if (head == Kw::Declare || head == Kw::Option || head == Kw::Attribute || head == Kw::Type || head == Kw::Enum ||
        head == Kw::Implements || head == Kw::Event)
        return;
    // Each "name [As type] = value" part of a Const is split out. For example, "Const a = 1, b As
    // String = "x"" gives two ranges and two definitions.
    if (head == Kw::Const) {
        std::vector<std::pair<size_t, size_t>> parts;
        SplitTopLevel(t, i + 1, e, &parts);
        for (const auto& [pb, pe] : parts) {
            if (pb >= pe || !IsName(t[pb])) continue;
            size_t q = pb + 1;
            while (q < pe && !IsOp(t[q], '=')) ++q;
            if (q >= pe) continue;
            st->Ranges.emplace_back(q + 1, pe);
            st->Defs.emplace_back(pb, st->Ranges.size() - 1);
        }
        return;
    }
    if (declared) return;  // Dim x As String, y: nothing assigned
    // ReDim and Erase change the arrays they name, so each name after the head, a ',' or Preserve
    // is poisoned; "ReDim Preserve arr(10)" poisons arr.
    if (head == Kw::ReDim || head == Kw::Erase) {
        for (size_t q = i + 1; q < e; ++q)
            if (IsName(t[q]) && (q == i + 1 || IsOp(t[q - 1], ',') || t[q - 1].Key == Kw::Preserve)) st->Poisoned.push_back(q);
        return;
    }
    // A For or For Each variable changes on every pass, so it never has one value.
    if (head == Kw::For) {
        size_t q = i + 1;
        if (q < e && t[q].Key == Kw::Each) ++q;
        if (q < e && IsName(t[q])) st->Poisoned.push_back(q);
        return;
    }
    // LSet and RSet overwrite their target in place.
    if (head == Kw::LSet || head == Kw::RSet) {
        if (i + 1 < e && IsName(t[i + 1])) st->Poisoned.push_back(i + 1);
        return;
    }
    // The words before the first comma name a file number rather than a variable, so only names
    // after it are poisoned.
    if (head == Kw::Input || head == Kw::Line || head == Kw::Get) {
        // Input #1, a, b / Line Input #1, a / Get #1, , a: every name after
        // the first comma is read from a file.
        bool after = false;
        for (size_t q = i + 1; q < e; ++q) {
            if (IsOp(t[q], ',')) after = true;
            else if (after && IsName(t[q])) st->Poisoned.push_back(q);
        }
        return;
    }
    // Set, Let and Call are skipped, so "Set x = ..." is handled like "x = ...", and a Call's
    // argument list becomes a range to fold.
    if (head == Kw::Set || head == Kw::Let || head == Kw::Call) ++i;
    if (i >= e) return;
    // name = value
    if (IsName(t[i]) && i + 1 < e && IsOp(t[i + 1], '=')) {
        // The value is the range after '='; Defs pairs the name token with that range's index.
        st->Ranges.emplace_back(i + 2, e);
        st->Defs.emplace_back(i, st->Ranges.size() - 1);
        return;
    }
    // name(...) = value: an array element, or the Mid statement, writes the name.
    if (IsName(t[i]) && i + 1 < e && IsOp(t[i + 1], '(')) {
        const size_t close = SkipParens(t, i + 1, e);
        if (close < e && IsOp(t[close], '=')) {
            size_t target = i;
            // Mid(x, 2, 1) = "a": x is written.
            if (i + 2 < close && IsName(t[i + 2])) {
                const std::string_view w(reinterpret_cast<const char*>(Text.data) + t[i].B, t[i].E - t[i].B);
                const std::string key = NameKey(w);
                if (key == "mid" || key == "midb") target = i + 2;
            }
            st->Poisoned.push_back(target);
            if (target != i) st->Poisoned.push_back(i);
            // The indexes or Mid's arguments and the assigned value are still folded; only the
            // written names lose their value.
            st->Ranges.emplace_back(i + 1, close);
            st->Ranges.emplace_back(close + 1, e);
            return;
        }
    }
    // Anything else, such as a call statement or an expression left over, is folded as one range
    // starting at i.
    st->Ranges.emplace_back(i, e);
}

// ---- The folder ------------------------------------------------------------------

struct Folder {
    const std::vector<VbaFoldModule>* Modules = nullptr;
    VbaFoldResult* Out = nullptr;
    // By NameHash of the name; Name tells two names of one hash apart (the
    // second is then taken as written twice: never folded).
    std::unordered_map<uint64_t, Def> Defs;
    // operator[] creates an entry with Count 0 the first time a hash is seen, so every written
    // name gets an entry.
    Def& DefOf(uint32_t m, const Tok& t) { return Defs[NameHash(TokText(m, t))]; }
    std::unordered_map<std::string, uint32_t> ModuleNames;  // lower case -> index
    // Remaining budget. Tokens cost one step each, scanned bytes one step per 8, and built strings
    // one step per byte.
    uint64_t Steps = 0;
    // Nesting depth of Expr calls, including those made through Resolve into definitions, checked
    // against kFoldDepthLimit.
    uint32_t Depth = 0;
    // Results are recorded only while this is set. Resolve clears it, so a definition's inner
    // strings are not recorded at each use.
    bool Recording = false;
    bool Stopped = false;  // the step budget is spent
    // The statement being folded: where it is, for the results.
    uint32_t CurModule = 0;
    uint32_t CurLine = 0;
    std::string CurProc;
    // Cleared per module by Fold, so the same value in another module starts a new entry.
    std::unordered_map<std::string, size_t> Seen;  // value -> index in Out->Strings (this module)
    // Not reset per module, so kFoldKeptBytesLimit bounds the whole project.
    uint64_t KeptBytes = 0;                         // of Out->Strings' values
    // At most 8 names, without duplicates, listed in the result's Names field.
    std::vector<std::string> UsedNames;            // the names the expression being folded used

    const VbaFoldModule& Mod(uint32_t m) const { return (*Modules)[m]; }
    std::string_view TokText(uint32_t m, const Tok& t) const {
        return std::string_view(reinterpret_cast<const char*>(Mod(m).Text.data) + t.B, t.E - t.B);
    }

    // Once Stopped is set, every later call fails. A request larger than what remains spends it
    // all: with Steps = 5, Spend(3) leaves 2 and Spend(4) then stops.
    bool Spend(uint64_t n) {
        if (Stopped) return false;
        if (n > Steps) {
            Steps = 0;
            Stopped = true;
            Out->StepLimitReached = true;
            return false;
        }
        Steps -= n;
        return true;
    }

    // ---- Reading a statement's definitions (first pass) ----

    // A statement that may fold something (it names a function the folder
    // knows, or joins with & or +): read again in the second pass.
    struct Candidate {
        // Bytes and first line of the statement in its module's text.
        uint32_t B, E, Line;
        uint32_t Proc;  // index into ProcNames, or UINT32_MAX at module level
        bool Fns;       // it names a function the folder knows
    };
    // Kept in source order, so Fold records results in the order the statements appear.
    std::vector<std::vector<Candidate>> Candidates;  // per module
    std::vector<std::string> ProcNames;
    // Shared by all modules, so procedures with the same name in two modules get one index.
    std::unordered_map<std::string, uint32_t> ProcIndex;
    std::vector<Tok> Toks;  // the statement being read (reused)

    // Must run for every module before Fold, because a name counts as assigned once only after all
    // its writes in the project are known.
    void Collect(uint32_t m) {
        Lexer lx{Mod(m).Text.data, Mod(m).Text.size};
        std::vector<Tok>& toks = Toks;
        uint32_t line = 0;
        uint32_t proc = UINT32_MAX;
        Stmt st;
        // Most statements only need a look at how they begin: a keyword
        // first, or a name and '(', is read whole; a name and '=' assigns
        // what follows; anything else assigns nothing.
        constexpr size_t kHead = 2;
        // Only two tokens are read at first (kHead). Most statements can be judged from their
        // head, and the rest is skipped by bytes in SkipRest.
        while (lx.Next(&toks, &line, kHead)) {
            // Each token costs a step; when the budget is spent, collecting stops for good.
            if (!Spend(toks.size())) return;
            const uint32_t begin = toks.front().B;
            // An If with more text has its end found by bytes first, to tell a block If from a
            // single-line If.
            if (lx.Cut && (toks[0].Key == Kw::If || toks[0].Key == Kw::ElseIf)) {
                // A block If (nothing after its Then) assigns nothing; a
                // single-line If is read whole.
                const size_t end = lx.SkipRest();
                // Bytes skipped cost one step per 8.
                if (!Spend((end - begin) / 8 + 1)) return;
                // In a block If only the condition can fold. It becomes a candidate when it has
                // functions or joins, and it assigns nothing.
                if (EndsInThen(Mod(m).Text, begin, end)) {
                    if (lx.Fns + lx.Joins != 0)
                        Candidates[m].push_back(Candidate{begin, static_cast<uint32_t>(end), line, proc, lx.Fns != 0});
                    continue;
                }
                // A single-line If is read again whole, by a lexer bounded at its end, and then
                // classified below like any whole statement.
                Lexer whole{Mod(m).Text.data, end};
                whole.Pos = begin;
                whole.LineNo = line;
                uint32_t ignored = 0;
                whole.Next(&toks, &ignored);
                if (!Spend(toks.size())) return;
            } else if (lx.Cut && IsName(toks[0]) && IsOp(toks[1], '(')) {
                // A call, unless it is name(...) = value (an element, or
                // the Mid statement): read whole then.
                bool parenAssign = false;
                // A depth of 1 tracks the leading name's parentheses, to tell a call from
                // name(...) = value.
                const size_t end = lx.SkipRest(1, &parenAssign);
                if (!Spend((end - begin) / 8 + 1)) return;
                // A call assigns nothing; it is kept only as a candidate to fold.
                if (!parenAssign) {
                    if (lx.Fns + lx.Joins != 0)
                        Candidates[m].push_back(Candidate{begin, static_cast<uint32_t>(end), line, proc, lx.Fns != 0});
                    continue;
                }
                Lexer whole{Mod(m).Text.data, end};
                whole.Pos = begin;
                whole.LineNo = line;
                uint32_t ignored = 0;
                whole.Next(&toks, &ignored);
                if (!Spend(toks.size())) return;
            } else if (lx.Cut && (toks[0].Key == Kw::Set || toks[0].Key == Kw::Let) && IsName(toks[1])) {
                // Set name = value: its name; anything else assigns no name.
                lx.Run(&toks, &line, 3);
                // Run added exactly one token, so three tokens ending in '=' mean "Set name =
                // ...". The value starts at the end of that '=' token.
                const bool assigns = toks.size() == 3 && IsOp(toks[2], '=');
                const size_t rhs = toks.back().E;
                // If Run stopped at its limit, SkipRest finds the statement's end; otherwise the
                // statement ended at the third token.
                const size_t end = lx.Cut ? lx.SkipRest() : toks.back().E;
                if (!Spend((end - begin) / 8 + 1)) return;
                if (assigns) Assign(m, toks[1], rhs, end);
                if (lx.Fns + lx.Joins != 0)
                    Candidates[m].push_back(Candidate{begin, static_cast<uint32_t>(end), line, proc, lx.Fns != 0});
                continue;
            } else if (lx.Cut) {
                // WholeStatement decides whether the rest must be tokenised to learn what is
                // written.
                if (WholeStatement(toks)) {
                    lx.Rest(&toks);
                    if (!Spend(toks.size())) return;
                } else {
                    // For "name = value" the value starts where the second token ('=') ends;
                    // Assign trims the blanks before it.
                    const size_t rhs = toks[1].E;
                    const size_t end = lx.SkipRest();
                    if (!Spend((end - begin) / 8 + 1)) return;
                    // "For i = 1 To n" never gives i one value, so it is counted as written twice.
                    // Other heads, such as "Debug.Print x", write no name.
                    if (IsName(toks[0]) && IsOp(toks[1], '=')) Assign(m, toks[0], rhs, end);
                    else if (toks[0].Key == Kw::For && IsName(toks[1])) DefOf(m, toks[1]).Count += 2;
                    if (lx.Fns + lx.Joins != 0)
                        Candidates[m].push_back(Candidate{begin, static_cast<uint32_t>(end), line, proc, lx.Fns != 0});
                    continue;
                }
            }
            // Reached by statements read whole, including short ones that fit within kHead tokens,
            // because Cut is then false.
            Classify(Mod(m).Text, toks, &st);
            if (st.Proc) {
                // One index per name: a statement repeated in procedures of
                // one name is the same statement.
                const std::string name(TokText(m, toks[st.ProcName]).substr(0, kVbaFieldLimit));
                const auto [it, added] = ProcIndex.emplace(name, static_cast<uint32_t>(ProcNames.size()));
                if (added) ProcNames.push_back(name);
                proc = it->second;
            }
            // After End Sub (or Function or Property), statements lie at module level again.
            if (st.EndProc) proc = UINT32_MAX;
            // Procedure headers are never candidates, so their default parameter values are not
            // folded.
            if (lx.Fns + lx.Joins != 0 && !st.Proc)
                Candidates[m].push_back(Candidate{toks.front().B, toks.back().E, line, proc, lx.Fns != 0});
            // Adding 2 keeps Count at 2 or more even when this is the only write, so Resolve
            // always refuses the name.
            for (size_t p : st.Poisoned) DefOf(m, toks[p]).Count += 2;
            for (const auto& [name, range] : st.Defs) {
                const auto [rb, re] = st.Ranges[range];
                // An empty value range records an empty span, which Assign treats as written
                // twice.
                if (rb < re) Assign(m, toks[name], toks[rb].B, toks[re - 1].E);
                else Assign(m, toks[name], 0, 0);
            }
        }
    }

    // Whether a statement that begins with these two tokens must be read
    // whole to know what it assigns: a declaration that may hold Const, a
    // procedure's parameters, a single-line If, a name written by a
    // statement (ReDim, For Each, LSet, Input ...), name(...) = value.
    // Anything else assigns at most its first name (name = value).
    static bool EndsInThen(ByteView text, size_t begin, size_t end) {
        while (end > begin && (IsBlank(text.data[end - 1]) || text.data[end - 1] == '\r')) --end;
        // True when the trimmed bytes end in "then" with no identifier byte just before it. "If x
        // Then" qualifies, while "... y = athen" does not. Five bytes are required so that end - 5
        // stays inside the statement.
        return end - begin >= 5 && Lower(text.data[end - 1]) == 'n' && Lower(text.data[end - 2]) == 'e' &&
               Lower(text.data[end - 3]) == 'h' && Lower(text.data[end - 4]) == 't' && !IsIdent(text.data[end - 5]);
    }

    // Called only on a cut statement, so t holds at least two tokens.
    static bool WholeStatement(const std::vector<Tok>& t) {
        if (t[0].K == Tk::Num) return true;  // a line number first: what follows may assign
        if (t[0].K != Tk::Ident) return false;
        switch (t[0].Key) {
            // Only name followed by '(' needs the whole statement, since "name = value" is handled
            // from its head.
            case Kw::None: return IsOp(t[1], '(');
            case Kw::For: return t[1].Key == Kw::Each;
            case Kw::Public: case Kw::Private: case Kw::Global: case Kw::Friend: case Kw::Static: case Kw::Dim:
                // Dim x As String assigns nothing; Public Const, Private Sub
                // (its parameters) are read whole.
                return t[1].Key == Kw::Const || t[1].Key == Kw::Sub || t[1].Key == Kw::Function ||
                       t[1].Key == Kw::Property || t[1].Key == Kw::Static;
            // Set and Let reach this case only when their second token is not a name. Else and End
            // are read whole so that Classify sees the Else parts and End Sub.
            case Kw::Const: case Kw::Sub: case Kw::Function: case Kw::Property: case Kw::ReDim: case Kw::Erase:
            case Kw::LSet: case Kw::RSet: case Kw::Input: case Kw::Line: case Kw::Get: case Kw::If: case Kw::ElseIf:
            case Kw::Set: case Kw::Let: case Kw::End: case Kw::Else:
                return true;
            default: return false;
        }
    }

    // name = the text [b, e) of module m (empty: not a value).
    void Assign(uint32_t m, const Tok& name, size_t b, size_t e) {
        // Only the first write is kept. Any later write, including a write to another name with
        // the same hash, raises Count above 1 and Resolve then refuses the name; "x = 1" followed
        // by "x = 2" gives Count 2.
        Def& d = DefOf(m, name);
        if (++d.Count != 1) return;
        d.Name = NameKey(TokText(m, name));
        d.Module = m;
        d.B = b;
        d.E = e;
        while (d.B < d.E && IsBlank(Mod(m).Text.data[d.B])) ++d.B;
        // A value of only blanks is treated as written twice, so it is never resolved.
        if (d.B >= d.E) d.Count = 2;
    }

    // ---- Folding ----

    struct Parser {
        // Evaluates while it parses tokens T[I, E) by precedence climbing. A sub-expression that
        // folds to a string inside a parent that cannot fold is recorded on its own through Flush.
        Folder& F;
        uint32_t M;
        const std::vector<Tok>& T;
        size_t I, E;
        // Set on the depth limit or a spent budget; every loop checks it and unwinds without
        // recording more.
        bool Abort = false;

        std::string_view Text(const Tok& t) const { return F.TokText(M, t); }
        bool At(char op) const { return I < E && IsOp(T[I], op); }
        bool AtKw(Kw k) const { return I < E && T[I].K == Tk::Ident && T[I].Key == k; }

        // Binding power of the operator at I (0: none).
        int Power() const {
            // Higher numbers bind tighter, and 0 ends the expression. In "1 + 2 & 3", '+' (9)
            // binds before '&' (8), giving (1+2) & 3 = "33".
            if (I >= E) return 0;
            const Tok& t = T[I];
            if (t.K == Tk::Op) {
                switch (t.Op) {
                    case '^': return 14;
                    case '*': case '/': return 12;
                    case '\\': return 11;
                    case '+': case '-': return 9;
                    case '&': return 8;
                    case '=': case 'n': case '<': case '>': case 'l': case 'g': return 7;
                    default: return 0;
                }
            }
            if (t.K != Tk::Ident) return 0;
            switch (t.Key) {
                case Kw::Mod: return 10;
                case Kw::Like: case Kw::Is: return 7;
                case Kw::And: return 5;
                case Kw::Or: return 4;
                case Kw::Xor: return 3;
                case Kw::Eqv: return 2;
                case Kw::Imp: return 1;
                default: return 0;
            }
        }

        // A folded operand that its parent does not fold: a result of its own.
        void Flush(const Val& v, size_t b, size_t e) {
            // Only strings are reported. Record also drops values with no operation and spans that
            // are empty.
            if (v.K == Val::Str) F.Record(M, T, b, e, v);
        }

        // An expression from I; false when no expression starts there
        // (nothing is consumed then).
        bool Expr(int minPower, Val* out, size_t* begin) {
            // Returns true with out left None when an expression was consumed but did not fold;
            // false means nothing was consumed.
            if (Abort) return false;
            // Bounds recursion through nested operators, parentheses and resolved names alike.
            if (++F.Depth > kFoldDepthLimit) {
                F.Out->DepthLimitReached = true;
                Abort = true;
                --F.Depth;
                return false;
            }
            const size_t b = I;
            *begin = b;
            bool ok = Unary(out);
            while (ok && !Abort) {
                const int p = Power();
                // Requiring p > minPower makes equal powers associate left: "8 - 2 - 1" is (8-2)-1
                // = 5.
                if (p == 0 || p <= minPower) break;
                const Tok op = T[I];
                ++I;
                const size_t rb = I;
                Val rhs;
                size_t rbegin = rb;
                // ^ binds to the right; the rest to the left.
                if (!Expr(op.Op == '^' && op.K == Tk::Op ? p - 1 : p, &rhs, &rbegin)) {
                    // A missing right operand: the left value is recorded alone, without the
                    // operator token (rb - 1), and the result becomes unknown.
                    Flush(*out, b, rb - 1);
                    *out = Val{};
                    break;
                }
                Val r;
                Binary(op, *out, rhs, &r);
                // When the operator does not fold, each string side is its own result. In "If s =
                // "ab" & "c" Then", s is unknown and '=' folds nothing, so "abc" is recorded on
                // its own.
                if (r.K == Val::None) {
                    Flush(*out, b, rb - 1);
                    Flush(rhs, rb, I);
                }
                *out = std::move(r);
            }
            --F.Depth;
            return ok;
        }

        // Returns true whenever it consumed something, even if nothing folded (out stays None).
        bool Unary(Val* out) {
            if (I >= E) return false;
            if (At('-') || At('+')) {
                const bool neg = At('-');
                ++I;
                size_t b = I;
                Val v;
                // The operand is parsed above power 12, so "-a * b" applies the minus to a only,
                // and "-5 + 3" folds to -2.
                if (!Expr(12, &v, &b)) return true;  // "-" alone: nothing to fold
                if (v.K == Val::Num) {
                    *out = v;
                    if (neg) out->N = -v.N;
                    out->Ops |= kFoldArith;
                } else {
                    Flush(v, b, I);
                }
                return true;
            }
            // The operand is folded for its own sake and the result stays unknown. Expr(6) makes
            // Not bind above And (5).
            if (AtKw(Kw::Not) || AtKw(Kw::AddressOf) || AtKw(Kw::TypeOf) || AtKw(Kw::New)) {
                ++I;
                size_t b = I;
                Val v;
                if (Expr(6, &v, &b)) Flush(v, b, I);
                return true;
            }
            return Primary(out);
        }

        bool Primary(Val* out) {
            // Every operand costs a step.
            if (!F.Spend(1)) {
                Abort = true;
                return false;
            }
            const Tok& t = T[I];
            switch (t.K) {
                case Tk::Str: {
                    ++I;
                    out->K = Val::Str;
                    const std::string_view raw = Text(t);
                    // Without its quotes ("" inside is one quote).
                    const size_t inner = raw.size() >= 2 && raw.back() == '"' ? raw.size() - 2 : raw.size() - 1;
                    out->S.reserve(inner);
                    // Copies the inside without the quotes, keeping one quote of each doubled
                    // pair. For `"a""b"`, raw has 6 bytes, inner is 4, and S becomes a"b. An
                    // unclosed string only drops its opening quote.
                    for (size_t k = 1; k < 1 + inner; ++k) {
                        out->S.push_back(raw[k]);
                        if (raw[k] == '"') ++k;
                    }
                    return Postfix(out, I - 1);
                }
                case Tk::Num:
                    ++I;
                    // Fractions, floats and out-of-range numbers are consumed but stay None.
                    if (t.NumOk) {
                        out->K = Val::Num;
                        out->N = t.N;
                    }
                    return true;
                case Tk::Op:
                    // A parenthesised value passes through unchanged. An unclosed '(' has its
                    // inner string recorded alone.
                    if (t.Op == '(') {
                        ++I;
                        size_t b = I;
                        Val v;
                        const bool inner = Expr(0, &v, &b);
                        if (At(')')) {
                            ++I;
                            if (inner) *out = std::move(v);
                            return Postfix(out, b - 1);
                        }
                        // Not closed: a list or something else.
                        if (inner) Flush(v, b, I);
                        return true;
                    }
                    // ".Member" inside a With block and a bang access have no known value.
                    if (t.Op == '.' || t.Op == '!') {
                        // A member of a With block's object, or a bang access: not known.
                        ++I;
                        if (I < E && T[I].K == Tk::Ident) ++I;
                        return Postfix(out, I);
                    }
                    return false;
                case Tk::Ident:
                    break;
            }
            switch (t.Key) {
                case Kw::None: break;
                // Me, Nothing, Empty and Null are consumed without a value; Postfix then skips any
                // member access.
                case Kw::Me: case Kw::Nothing: case Kw::Empty: case Kw::Null:
                    ++I;
                    return Postfix(out, I);
                default:
                    // Then, To, As and the like start no expression. Nothing is consumed, so
                    // FoldRanges steps over the token.
                    return false;  // Then, To, As, ...: no expression here
            }
            return Name(out);
        }

        // A name: a builtin function, a constant, a project name, a library
        // qualifier (VBA.Chr), a member access.
        bool Name(Val* out) {
            // Builds the key only when a look-up needs it; most names are of nothing the folder
            // knows.
            const size_t start = I;
            // The name's key is built only when it is needed (most names are
            // of nothing the folder knows).
            size_t word = I;
            ++I;
            // VBA.Mid, Strings.Chr, Module1.Name.
            while (At('.') && I + 1 < E && T[I + 1].K == Tk::Ident) {
                const std::string key = NameKey(Text(T[word]));
                // Only library prefixes and the project's module names are looked through, so
                // "VBA.Chr(65)" folds and "Module1.X" resolves to X's single project-wide
                // definition.
                const bool library = key == "vba" || key == "strings" || key == "conversion" || key == "interaction";
                const bool module = !library && F.ModuleNames.count(key) != 0;
                if (!library && !module) return Postfix(out, start);  // an object's member: not known
                word = I + 1;
                I += 2;
            }
            const Fn fn = T[word].F;
            // A known function is applied only when '(' follows it, except Array, which may be
            // written without parentheses and then gives an empty array.
            if (fn != Fn::None && (At('(') || fn == Fn::Array)) {
                std::vector<Val> args;
                std::vector<std::pair<size_t, size_t>> spans;
                if (At('(') && !Args(&args, &spans)) return true;
                Call(fn, args, spans, out);
                return Postfix(out, start);
            }
            const std::string_view text = Text(T[word]);
            const uint8_t first = Lower(static_cast<uint8_t>(text[0]));
            Val v;
            // Every built-in constant begins with v, t or f, so other names skip BuiltinConstant's
            // row scan.
            if ((first == 'v' || first == 't' || first == 'f') && BuiltinConstant(NameKey(text), &v)) {
                *out = std::move(v);
                return Postfix(out, start);
            }
            // A clear bit proves the name is not assigned once, so the key is built and looked up
            // only on a hit; collisions only cost a look-up.
            if (F.MaybeKnown(text)) {
                const std::string key = NameKey(text);
                F.Resolve(key, out);
                if (out->K != Val::None) {
                    out->Ops |= kFoldConstant;
                    F.UsedName(key);
                }
            }
            // Without a known value, the arguments fold on their own. With an array, they index
            // it. Any other known value with arguments becomes unknown, and "()" with no arguments
            // keeps the value.
            if (At('(')) {
                // An array's element, or a call of a function of the project
                // (whose arguments are folded, not passed).
                std::vector<Val> args;
                std::vector<std::pair<size_t, size_t>> spans;
                if (!Args(&args, &spans)) {
                    *out = Val{};
                    return true;
                }
                if (out->K == Val::Arr) {
                    Index(args, spans, out);
                } else if (out->K == Val::None) {
                    FlushArgs(args, spans);
                } else if (!args.empty()) {
                    // name(1) of a value that is no array: not known.
                    FlushArgs(args, spans);
                    *out = Val{};
                }
                // A function without arguments: its assigned value.
            }
            return Postfix(out, start);
        }

        // (args): false when the list is not closed (I is then at E).
        bool Args(std::vector<Val>* args, std::vector<std::pair<size_t, size_t>>* spans) {
            // A left-out argument is kept as None in its place, so positions still line up: in
            // Replace(s, "a", "b", , 1) the count stays argument 4.
            ++I;  // '('
            if (At(')')) {
                ++I;
                return true;
            }
            for (;;) {
                // A named argument (name:=value): its value.
                if (I + 1 < E && T[I].K == Tk::Ident && IsOp(T[I + 1], 'a')) I += 2;
                Val v;
                size_t b = I;
                // A ',' or ')' right away means the argument was left out.
                if (At(',') || At(')')) {
                    v = Val{};  // left out
                } else if (!Expr(0, &v, &b)) {
                    // The arguments read so far are recorded, then the parser skips to the
                    // matching ')'.
                    FlushArgs(*args, *spans);
                    SkipTo(')');
                    return false;
                }
                args->push_back(std::move(v));
                spans->emplace_back(b, I);
                if (At(',')) {
                    ++I;
                    continue;
                }
                if (At(')')) {
                    ++I;
                    return true;
                }
                FlushArgs(*args, *spans);
                SkipTo(')');
                return false;
            }
        }

        // Moves just past the ')' that matches the '(' already consumed; nested pairs raise and
        // lower depth, and if none matches it stops at E.
        void SkipTo(char op) {
            int depth = 0;
            for (; I < E; ++I) {
                if (IsOp(T[I], '(')) ++depth;
                if (IsOp(T[I], op) && depth-- == 0) {
                    ++I;
                    return;
                }
            }
        }

        void FlushArgs(const std::vector<Val>& args, const std::vector<std::pair<size_t, size_t>>& spans) {
            for (size_t k = 0; k < args.size(); ++k) Flush(args[k], spans[k].first, spans[k].second);
        }

        // What follows a value: an element (Split(...)(1)), a member (not
        // known).
        bool Postfix(Val* out, size_t start) {
            // Handles indexing such as Split(s, ",")(1). A member access ends the value: what came
            // before is recorded and the rest is unknown.
            while (!Abort) {
                if (At('(') && out->K == Val::Arr) {
                    std::vector<Val> args;
                    std::vector<std::pair<size_t, size_t>> spans;
                    if (!Args(&args, &spans)) {
                        *out = Val{};
                        return true;
                    }
                    Index(args, spans, out);
                    continue;
                }
                if ((At('.') || At('!')) && I + 1 < E && T[I + 1].K == Tk::Ident) {
                    Flush(*out, start, I);
                    *out = Val{};
                    I += 2;
                    continue;
                }
                // An unknown value followed by '(' has its arguments folded for their own sake.
                if (At('(') && out->K == Val::None) {
                    std::vector<Val> args;
                    std::vector<std::pair<size_t, size_t>> spans;
                    if (!Args(&args, &spans)) return true;
                    FlushArgs(args, spans);
                    continue;
                }
                return true;
            }
            return true;
        }

        void Index(const std::vector<Val>& args, const std::vector<std::pair<size_t, size_t>>& spans, Val* out) {
            int64_t k = 0;
            // Needs one whole-number argument inside the bounds. Split("a,b,c", ",")(1) gives "b",
            // while an index of 3 records the argument and gives None.
            if (args.size() == 1 && Number(args[0], &k) && k >= 0 && static_cast<uint64_t>(k) < out->A.size()) {
                Val v;
                v.K = Val::Str;
                v.S = out->A[static_cast<size_t>(k)];
                v.Ops = out->Ops | kFoldSplitJoin;
                // Hidden is capped at the element's size, since an element cannot hide more bytes
                // than it holds.
                v.Hidden = static_cast<uint32_t>(std::min<size_t>(v.S.size(), out->Hidden));
                *out = std::move(v);
                return;
            }
            FlushArgs(args, spans);
            *out = Val{};
        }

        // Numeric text counts as a number, so Chr("65") folds like Chr(65).
        static bool Number(const Val& v, int64_t* n) {
            if (v.K == Val::Num) {
                *n = v.N;
                return true;
            }
            return v.K == Val::Str && TextNumber(v.S, n);
        }
        // Numbers become their decimal text, as & would write them: "a" & 5 gives "a5".
        static bool Text(const Val& v, std::string* s) {
            if (v.K == Val::Str) {
                *s = v.S;
                return true;
            }
            if (v.K == Val::Num) {
                *s = NumText(v.N);
                return true;
            }
            return false;
        }

        // A size over the limit sets the flag. Otherwise the size is spent as steps, so building
        // text costs its bytes.
        bool Fits(size_t size) {
            if (size > kFoldStringLimit) {
                F.Out->SizeLimitReached = true;
                return false;
            }
            return F.Spend(size);
        }

        void Binary(const Tok& op, const Val& a, const Val& b, Val* r) {
            // Keyword operators such as Mod, And and Like are Ident tokens and never fold here.
            if (op.K != Tk::Op) return;  // Mod, And, Like ...: Mod only, below
            const uint32_t ops = a.Ops | b.Ops;
            // '+' concatenates only when both sides are strings. "1" + 2 mixes kinds and is not
            // folded.
            if (op.Op == '&' || (op.Op == '+' && a.K == Val::Str && b.K == Val::Str)) {
                std::string x, y;
                if (!Text(a, &x) || !Text(b, &y) || !Fits(x.size() + y.size())) return;
                r->K = Val::Str;
                r->S = std::move(x);
                r->S += y;
                r->Ops = ops | kFoldConcat;
                // Only string sides add Hidden; a number's text counts as written out.
                r->Hidden = (a.K == Val::Str ? a.Hidden : 0) + (b.K == Val::Str ? b.Hidden : 0);
                return;
            }
            // Arithmetic needs two numbers and gives up on overflow.
            if (a.K != Val::Num || b.K != Val::Num) return;
            int64_t v = 0;
            switch (op.Op) {
                case '+': if (__builtin_add_overflow(a.N, b.N, &v)) return; break;
                case '-': if (__builtin_sub_overflow(a.N, b.N, &v)) return; break;
                case '*': if (__builtin_mul_overflow(a.N, b.N, &v)) return; break;
                case '\\':
                    if (b.N == 0 || (a.N == INT64_MIN && b.N == -1)) return;
                    v = a.N / b.N;
                    break;
                // Folds only exact quotients, so 8 / 2 gives 4 and 7 / 2 stays unknown.
                case '/':
                    if (b.N == 0 || (a.N == INT64_MIN && b.N == -1) || a.N % b.N != 0) return;
                    v = a.N / b.N;
                    break;
                default: return;
            }
            r->K = Val::Num;
            r->N = v;
            r->Ops = ops | kFoldArith;
        }

        // On failure each argument is recorded on its own. On success the arguments' Ops are added
        // to the result.
        void Call(Fn fn, const std::vector<Val>& args, const std::vector<std::pair<size_t, size_t>>& spans, Val* out) {
            Val r;
            if (!Apply(fn, args, &r)) {
                FlushArgs(args, spans);
                *out = Val{};
                return;
            }
            for (const Val& a : args) r.Ops |= a.Ops;
            *out = std::move(r);
        }

        // One builtin on folded arguments; false when it does not fold.
        bool Apply(Fn fn, const std::vector<Val>& a, Val* r) {
            // A left-out argument is allowed only for functions with optional arguments; those
            // check given() themselves.
            for (const Val& v : a)
                if (v.K == Val::None && fn != Fn::Replace && fn != Fn::Mid && fn != Fn::Split && fn != Fn::Join)
                    return false;
            const size_t n = a.size();
            std::string s;
            int64_t k = 0, k2 = 0;
            auto str = [&](std::string v, uint32_t op, uint32_t hidden) {
                if (!Fits(v.size())) return false;
                r->K = Val::Str;
                r->S = std::move(v);
                r->Ops = op;
                r->Hidden = hidden;
                return true;
            };
            auto num = [&](int64_t v, uint32_t op) {
                r->K = Val::Num;
                r->N = v;
                r->Ops = op;
                return true;
            };
            auto given = [&](size_t i) { return i < n && a[i].K != Val::None; };
            switch (fn) {
                case Fn::None: return false;
                case Fn::Chr: case Fn::ChrW: case Fn::ChrB: {
                    if (n != 1 || !Number(a[0], &k)) return false;
                    // ChrW maps -32768..-1 to 0x8000..0xFFFF, so ChrW(-1) gives code 0xFFFF. Chr
                    // and ChrB take 0 to 255 only.
                    if (fn == Fn::ChrW && k < 0 && k >= -32768) k += 65536;
                    if (k < 0 || k > (fn == Fn::ChrW ? 0xFFFF : 0xFF)) return false;
                    AppendCode(&s, k);
                    const auto made = static_cast<uint32_t>(s.size());
                    return str(std::move(s), kFoldChr, made);
                }
                // Gives the first byte of the text; Asc("") does not fold.
                case Fn::Asc:
                    if (n != 1 || !Text(a[0], &s) || s.empty()) return false;
                    return num(static_cast<uint8_t>(s[0]), kFoldAsc);
                case Fn::StrReverse: {
                    if (n != 1 || !Text(a[0], &s)) return false;
                    std::reverse(s.begin(), s.end());
                    const auto made = static_cast<uint32_t>(s.size());
                    return str(std::move(s), kFoldReverse, made);
                }
                // Replace(s, find, with, start, count, compare). A start argument that is present
                // must be given, and the result begins at start. Replace("abcabc", "b", "x", 3)
                // drops "ab" and gives "caxc".
                case Fn::Replace: {
                    std::string find, with;
                    if (n < 3 || n > 6 || !Text(a[0], &s) || !Text(a[1], &find) || !Text(a[2], &with)) return false;
                    int64_t start = 1, count = -1, compare = 0;
                    if (n > 3 && (!given(3) || !Number(a[3], &start))) return false;
                    if (n > 4 && given(4) && !Number(a[4], &count)) return false;
                    if (n > 5 && given(5) && !Number(a[5], &compare)) return false;
                    if (start < 1 || compare < 0 || compare > 1) return false;
                    // A start beyond length + 1 folds to the empty string.
                    if (static_cast<uint64_t>(start) > s.size() + 1) return str(std::string(), kFoldReplace, 0);
                    s.erase(0, static_cast<size_t>(start - 1));
                    if (find.empty() || count == 0) return str(std::move(s), kFoldReplace, 0);
                    // Compare mode 1 searches lowered copies but copies the kept bytes from s, so
                    // the text that is not replaced keeps its case.
                    const std::string hay = compare == 1 ? LowerText(s) : s;
                    const std::string needle = compare == 1 ? LowerText(find) : find;
                    std::string res;
                    size_t at = 0;
                    int64_t done = 0;
                    for (;;) {
                        const size_t f = (count >= 0 && done >= count) ? std::string::npos : hay.find(needle, at);
                        if (f == std::string::npos) {
                            res.append(s, at, std::string::npos);
                            break;
                        }
                        res.append(s, at, f - at);
                        res += with;
                        if (!Fits(res.size())) return false;
                        at = f + needle.size();
                        ++done;
                    }
                    const auto made = static_cast<uint32_t>(res.size());
                    return str(std::move(res), kFoldReplace, made);
                }
                // 1-based start and optional length. Mid("hello", 2, 3) gives "ell", and a start
                // past the end gives "".
                case Fn::Mid: {
                    if (n < 2 || n > 3 || !given(0) || !given(1) || !Text(a[0], &s) || !Number(a[1], &k) || k < 1)
                        return false;
                    int64_t len = INT64_MAX;
                    if (n == 3 && (!given(2) || !Number(a[2], &len) || len < 0)) return false;
                    // Clamping both the start and the length keeps substr within s.
                    const size_t from = std::min<size_t>(s.size(), static_cast<size_t>(k - 1));
                    std::string sub = s.substr(from, static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(s.size()))));
                    const auto made = static_cast<uint32_t>(sub.size());
                    return str(std::move(sub), kFoldSubstring, made);
                }
                // Counts are clamped to the text, so Right("hello", 2) gives "lo" and Left("hi",
                // 9) gives "hi".
                case Fn::Left: case Fn::Right: {
                    if (n != 2 || !Text(a[0], &s) || !Number(a[1], &k) || k < 0) return false;
                    const size_t len = std::min<size_t>(s.size(), static_cast<size_t>(std::min<int64_t>(k, INT32_MAX)));
                    std::string sub = fn == Fn::Left ? s.substr(0, len) : s.substr(s.size() - len);
                    return str(std::move(sub), kFoldSubstring, static_cast<uint32_t>(len));
                }
                // Only ASCII letters change case, and Hidden passes through unchanged.
                case Fn::LCase: case Fn::UCase: {
                    if (n != 1 || !Text(a[0], &s)) return false;
                    for (char& c : s) {
                        const auto u = static_cast<uint8_t>(c);
                        if (fn == Fn::LCase) c = static_cast<char>(Lower(u));
                        else if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 32);
                    }
                    return str(std::move(s), kFoldCase, a[0].Hidden);
                }
                // Only spaces are trimmed, not tabs.
                case Fn::Trim: case Fn::LTrim: case Fn::RTrim: {
                    if (n != 1 || !Text(a[0], &s)) return false;
                    size_t b = 0, e = s.size();
                    if (fn != Fn::RTrim) while (b < e && s[b] == ' ') ++b;
                    if (fn != Fn::LTrim) while (e > b && s[e - 1] == ' ') --e;
                    return str(s.substr(b, e - b), kFoldCase, std::min<uint32_t>(a[0].Hidden, static_cast<uint32_t>(e - b)));
                }
                // Counts bytes of the value's text, so Len(123) gives 3.
                case Fn::Len:
                    if (n != 1 || !Text(a[0], &s)) return false;
                    return num(static_cast<int64_t>(s.size()), kFoldArith);
                // A count above kFoldStringLimit does not fold.
                case Fn::Space:
                    if (n != 1 || !Number(a[0], &k) || k < 0 || static_cast<uint64_t>(k) > kFoldStringLimit) return false;
                    return str(std::string(static_cast<size_t>(k), ' '), kFoldRepeat, 0);
                // The character is a code from 0 to 255 or the first byte of a string: String(3,
                // "ab") gives "aaa" and String(2, 65) gives "AA".
                case Fn::String: {
                    if (n != 2 || !Number(a[0], &k) || k < 0) return false;
                    if (static_cast<uint64_t>(k) > kFoldStringLimit) {
                        F.Out->SizeLimitReached = true;
                        return false;
                    }
                    char c = 0;
                    if (a[1].K == Val::Num) {
                        if (a[1].N < 0 || a[1].N > 255) return false;
                        c = static_cast<char>(a[1].N);
                    } else if (!a[1].S.empty()) {
                        c = a[1].S[0];
                    } else {
                        return false;
                    }
                    return str(std::string(static_cast<size_t>(k), c), kFoldRepeat, 0);
                }
                case Fn::Split: {
                    std::string delim = " ";
                    if (n < 1 || n > 4 || !given(0) || !Text(a[0], &s) || (n > 1 && (!given(1) || !Text(a[1], &delim))))
                        return false;
                    // Only Split(s) and Split(s, delim) fold. Split("a b") gives {"a", "b"}.
                    if (n > 2) return false;  // a limit or a compare: not folded
                    r->K = Val::Arr;
                    r->Ops = kFoldSplitJoin;
                    r->Hidden = a[0].Hidden;
                    // An empty string gives an empty array, and an empty delimiter gives one
                    // element holding the whole text.
                    if (s.empty()) return true;
                    if (delim.empty()) {
                        r->A.push_back(s);
                        return true;
                    }
                    // Each element costs a step.
                    size_t at = 0;
                    for (;;) {
                        if (!F.Spend(1)) return false;
                        const size_t f = s.find(delim, at);
                        r->A.push_back(s.substr(at, f == std::string::npos ? std::string::npos : f - at));
                        if (f == std::string::npos) break;
                        at = f + delim.size();
                    }
                    return true;
                }
                // The first argument must already be an array value, from Split, Array or a
                // resolved name.
                case Fn::Join: {
                    std::string delim = " ";
                    if (n < 1 || n > 2 || a[0].K != Val::Arr || (n == 2 && (!given(1) || !Text(a[1], &delim))))
                        return false;
                    std::string res;
                    for (size_t i = 0; i < a[0].A.size(); ++i) {
                        if (i != 0) res += delim;
                        res += a[0].A[i];
                        if (!Fits(res.size())) return false;
                    }
                    return str(std::move(res), kFoldSplitJoin, a[0].Hidden);
                }
                // Each element is stored as text (numbers in decimal), and the total bytes are
                // bounded by Fits.
                case Fn::Array: {
                    r->K = Val::Arr;
                    r->Ops = kFoldSplitJoin;
                    size_t total = 0;
                    for (const Val& v : a) {
                        if (!Text(v, &s)) return false;
                        total += s.size();
                        if (!Fits(total)) return false;
                        r->A.push_back(s);
                        r->Hidden += v.K == Val::Str ? v.Hidden : 0;
                    }
                    return true;
                }
                // Negative numbers are written as 16-bit values from -32768 and as 32-bit values
                // below that: Hex(-1) gives "FFFF" and Hex(-40000) gives "FFFF63C0".
                case Fn::Hex: case Fn::Oct: {
                    if (n != 1 || !Number(a[0], &k)) return false;
                    uint64_t u;
                    if (k >= 0) u = static_cast<uint64_t>(k);
                    else if (k >= -32768) u = static_cast<uint16_t>(static_cast<int16_t>(k));
                    else if (k >= INT32_MIN) u = static_cast<uint32_t>(static_cast<int32_t>(k));
                    else return false;
                    char buf[32];
                    std::snprintf(buf, sizeof buf, fn == Fn::Hex ? "%llX" : "%llo", static_cast<unsigned long long>(u));
                    return str(buf, kFoldHexVal, static_cast<uint32_t>(std::strlen(buf)));
                }
                // After leading blanks, &H or &O digits fold to at most 8 digits; otherwise a
                // signed decimal of at most 15 digits. Trailing text is ignored: Val("12abc")
                // gives 12, and Val("abc") gives 0.
                case Fn::Val: {
                    if (n != 1 || !Text(a[0], &s)) return false;
                    // Leading blanks, then &H/&O digits or a decimal integer.
                    size_t i = 0;
                    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
                    // Up to 0xFFFF the value is Integer-signed, so Val("&HFFFF") gives -1.
                    if (i + 1 < s.size() && s[i] == '&' && (Lower(static_cast<uint8_t>(s[i + 1])) == 'h' || Lower(static_cast<uint8_t>(s[i + 1])) == 'o')) {
                        const int base = Lower(static_cast<uint8_t>(s[i + 1])) == 'h' ? 16 : 8;
                        uint64_t v = 0;
                        size_t digits = 0;
                        for (i += 2; i < s.size(); ++i) {
                            const int d = HexDigit(static_cast<uint8_t>(s[i]));
                            if (d < 0 || d >= base) break;
                            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
                            if (++digits > 8) return false;
                        }
                        return num(v <= 0xFFFF ? static_cast<int16_t>(static_cast<uint16_t>(v))
                                               : static_cast<int32_t>(static_cast<uint32_t>(v)),
                                   kFoldHexVal);
                    }
                    bool neg = false;
                    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
                    int64_t v = 0;
                    size_t digits = 0;
                    for (; i < s.size() && IsDigit(static_cast<uint8_t>(s[i])); ++i) {
                        v = v * 10 + (s[i] - '0');
                        if (++digits > 15) return false;
                    }
                    // A fraction or exponent: not a whole number.
                    if (i < s.size() && (s[i] == '.' || Lower(static_cast<uint8_t>(s[i])) == 'e')) return false;
                    return num(neg ? -v : v, kFoldHexVal);
                }
                // A number becomes its decimal text, and a string passes through with its Hidden
                // count.
                case Fn::CStr:
                    if (n != 1 || !Text(a[0], &s)) return false;
                    return str(std::move(s), kFoldHexVal, a[0].Hidden);
                // The number, or numeric text, passes through unchanged.
                case Fn::CLng:
                    if (n != 1 || !Number(a[0], &k)) return false;
                    return num(k, kFoldHexVal);
                // A non-negative number gets a leading blank: Str(5) gives " 5" and Str(-5) gives
                // "-5".
                case Fn::Str:
                    if (n != 1 || a[0].K != Val::Num) return false;
                    k2 = a[0].N;
                    return str((k2 >= 0 ? " " : "") + NumText(k2), kFoldHexVal, 0);
            }
            return false;
        }
    };

    // Names are noted only while recording a top-level expression, so names used inside a resolved
    // definition are not credited.
    void UsedName(const std::string& key) {
        if (!Recording) return;
        for (const std::string& u : UsedNames)
            if (u == key) return;
        if (UsedNames.size() < 8) UsedNames.push_back(key);
    }

    // The value of a name assigned once in the project, folded once.
    void Resolve(const std::string& key, Val* out) {
        *out = Val{};
        // A value requires Count 1 and the exact key, which guards against another name with the
        // same hash.
        const auto it = Defs.find(NameHash(key));
        if (it == Defs.end() || it->second.Count != 1 || it->second.Name != key) return;
        Def& d = it->second;
        // A memoised value is reused, but its bytes are spent again, so repeated use is bounded
        // like rebuilding it.
        if (d.State == 2) {
            // A copy of a value costs its bytes, like building it.
            size_t bytes = d.Memo.S.size();
            for (const std::string& e : d.Memo.A) bytes += e.size() + 1;
            if (Spend(bytes)) *out = d.Memo;
            return;
        }
        // A name reached again while it is being evaluated gives no value.
        if (d.State == 1) return;  // refers to itself
        d.State = 1;
        // Recording and UsedNames are saved and cleared, so the definition's own strings and names
        // do not show up at this use.
        const bool recording = Recording;
        Recording = false;
        const std::vector<std::string> used = std::move(UsedNames);
        UsedNames.clear();
        // The lexer ends at d.E, so only the assigned value is read.
        Lexer lx{Mod(d.Module).Text.data, d.E};
        lx.Pos = d.B;
        std::vector<Tok> toks;
        uint32_t line = 0;
        Val v;
        if (lx.Next(&toks, &line) && Spend(toks.size())) {
            Parser p{*this, d.Module, toks, 0, toks.size()};
            size_t b = 0;
            // The whole value must be one expression.
            if (!p.Expr(0, &v, &b) || p.I != toks.size() || p.Abort) v = Val{};
        }
        // A name assigned Space(n) or String(n, c) and nothing else is a
        // buffer a DLL function fills (passed by reference): not its value.
        if (v.K == Val::Str && (v.Ops & kFoldRepeat) != 0 && (v.Ops & ~(kFoldRepeat | kFoldArith | kFoldConstant)) == 0)
            v = Val{};
        // Restores the outer expression's state, so recording at the use site carries on.
        UsedNames = used;
        Recording = recording;
        // The memo is stored even when no value folded, so a failed definition is not evaluated
        // again.
        d.Memo = v;
        d.State = 2;
        *out = std::move(v);
    }

    // A folded string of the statement being folded.
    void Record(uint32_t m, const std::vector<Tok>& t, size_t b, size_t e, const Val& v) {
        // With no operation, the string is a literal as written: nothing was folded and nothing is
        // worth reporting.
        if (!Recording || v.Ops == 0 || b >= e) return;
        // Space(n) or String(n, c) alone builds no text worth a row.
        if ((v.Ops & ~(kFoldRepeat | kFoldArith | kFoldConstant)) == 0 && (v.Ops & kFoldRepeat) != 0) return;
        // The same value from any expression in this module counts against its first entry, which
        // keeps its first expression and line.
        const auto it = Seen.find(v.S);
        if (it != Seen.end()) {
            ++Out->Strings[it->second].Count;
            if (Recorded != nullptr) Recorded->push_back(static_cast<uint32_t>(it->second));
            return;
        }
        // Caps both the number of entries and their total bytes project-wide. A value over either
        // is dropped and flagged.
        if (Seen.size() >= kFoldValueLimit || Out->Strings.size() >= kFoldValueLimit ||
            v.S.size() > kFoldKeptBytesLimit - KeptBytes) {
            Out->ValueLimitReached = true;
            return;
        }
        KeptBytes += v.S.size();
        VbaFolded f;
        f.Module = m;
        // The expression is the source bytes from its first token to its last, clipped to
        // kVbaFieldLimit.
        const std::string_view text(reinterpret_cast<const char*>(Mod(m).Text.data) + t[b].B, t[e - 1].E - t[b].B);
        f.Expression.assign(text.substr(0, kVbaFieldLimit));
        f.Clipped = text.size() > kVbaFieldLimit;
        f.Value = v.S;
        f.Ops = v.Ops;
        f.Hidden = v.Hidden;
        // Names are joined with ", " until the next one would pass kVbaFieldLimit.
        for (const std::string& u : UsedNames) {
            if (f.Names.size() + u.size() + 2 > kVbaFieldLimit) break;
            f.Names += (f.Names.empty() ? "" : ", ") + u;
        }
        f.Procedure = CurProc;
        f.Line = CurLine;
        Seen.emplace(v.S, Out->Strings.size());
        if (Recorded != nullptr) Recorded->push_back(static_cast<uint32_t>(Out->Strings.size()));
        Out->Strings.push_back(std::move(f));
    }

    // Names assigned once, as bits of their hashes: a statement that holds
    // no string, no function the folder knows and none of these names
    // folds nothing, and is not parsed.
    static constexpr size_t kKnownBits = 1 << 14;
    // 1 << 14 bits in 64-bit words, filled only from names with Count 1.
    std::vector<uint64_t> Known;
    // Must run after every Collect and before Fold. A collision only makes an unknown name look
    // known, which costs a parse and no value.
    void MarkKnown() {
        Known.assign(kKnownBits / 64, 0);
        for (const auto& [hash, d] : Defs) {
            if (d.Count != 1) continue;
            const uint64_t h = hash % kKnownBits;
            Known[h / 64] |= uint64_t{1} << (h % 64);
        }
    }
    // A name at [b, e) of module m that may have a value: a function the
    // folder knows, a vb constant, a name assigned once.
    bool KnownName(uint32_t m, size_t b, size_t e) const {
        // The name w is never empty: both callers pass a span that starts on an identifier byte.
        const std::string_view w(reinterpret_cast<const char*>(Mod(m).Text.data) + b, e - b);
        // A "vb" prefix counts as known, since built-in constants start with it.
        if (w.size() >= 2 && Lower(static_cast<uint8_t>(w[0])) == 'v' && Lower(static_cast<uint8_t>(w[1])) == 'b') return true;
        if (const KwSlot* k = WordOf(w.back() == '$' ? w.substr(0, w.size() - 1) : w); k != nullptr && k->F != Fn::None)
            return true;
        // Reads the same bit MarkKnown set, so a clear bit means the name is not assigned once.
        const uint64_t h = NameHash(w) % kKnownBits;
        return ((Known[h / 64] >> (h % 64)) & 1) != 0;
    }

    // Read from its bytes, before any token is made: a statement whose & and
    // + all have an operand that cannot be known (a name never assigned
    // once, a member, a call of something else) and that names no function
    // the folder knows folds nothing.
    bool Promising(uint32_t m, const Candidate& c) const {
        // A statement naming a known function is always folded.
        if (c.Fns) return true;
        const uint8_t* d = Mod(m).Text.data;
        // '_' is passed over here as part of a line continuation.
        auto skipBack = [&](size_t i) {  // the byte before i that is no blank, CR, LF or '_'
            while (i > c.B && (IsBlank(d[i - 1]) || d[i - 1] == '\r' || d[i - 1] == '\n' || d[i - 1] == '_')) --i;
            return i;
        };
        auto skipOn = [&](size_t i) {
            while (i < c.E && (IsBlank(d[i]) || d[i] == '\r' || d[i] == '\n' || d[i] == '_')) ++i;
            return i;
        };
        // An operand ending before i (left) or starting at i (right).
        auto left = [&](size_t i) {
            // A left operand counts when it ends in a quote, ')', a digit or a known name (with an
            // optional $). In "s = a & b" with neither a nor b assigned once, the statement is
            // skipped without making tokens.
            i = skipBack(i);
            if (i <= c.B) return false;
            const uint8_t x = d[i - 1];
            if (x == '"' || x == ')' || IsDigit(x)) return true;
            if (x == '$' || IsIdent(x)) {
                size_t e = i, b = x == '$' ? i - 1 : i;
                while (b > c.B && IsIdent(d[b - 1])) --b;
                return b < e && KnownName(m, b, e);
            }
            return false;
        };
        auto right = [&](size_t i) {
            i = skipOn(i);
            if (i >= c.E) return false;
            const uint8_t x = d[i];
            // '(', '-' and '&' are counted as possibly known without looking further.
            if (x == '"' || x == '(' || x == '-' || x == '&' || IsDigit(x)) return true;
            if (IsIdentStart(x)) {
                size_t e = i;
                while (e < c.E && IsIdent(d[e])) ++e;
                if (e < c.E && d[e] == '$') ++e;
                return KnownName(m, i, e);
            }
            return false;
        };
        // Scans the candidate's bytes for a join whose operands may both be known.
        for (size_t i = c.B; i < c.E; ++i) {
            const uint8_t x = d[i];
            if (x == '"') {
                for (++i; i < c.E && d[i] != '"'; ++i) {
                }
                continue;  // "" inside: two strings here, the same answer
            }
            // A quote outside strings starts a comment, so no code follows.
            if (x == '\'') return false;
            // '&' followed by H or O is the start of a radix constant, not a join.
            if ((x == '&' || x == '+') && !(x == '&' && i + 1 < c.E && (Lower(d[i + 1]) == 'h' || Lower(d[i + 1]) == 'o')) &&
                left(i) && right(i + 1))
                return true;
        }
        return false;
    }

    // The same filter test as KnownName, but from a key that is already built.
    bool MaybeKnown(std::string_view key) const {
        const uint64_t h = NameHash(key) % kKnownBits;
        return ((Known[h / 64] >> (h % 64)) & 1) != 0;
    }

    // Checked after tokenising: a string literal, a known function or a possibly known name is
    // needed for anything to fold.
    bool Worth(uint32_t m, const std::vector<Tok>& toks) const {
        for (const Tok& t : toks) {
            if (t.K == Tk::Str || t.F != Fn::None) return true;
            if (t.K != Tk::Ident || t.Key != Kw::None) continue;
            const uint64_t h = NameHash(TokText(m, t)) % kKnownBits;
            if ((Known[h / 64] >> (h % 64)) & 1) return true;
        }
        return false;
    }

    // Statements folded in this module, by a hash of their bytes and
    // procedure: the Out->Strings entries each counted (Touched[Begin, End)).
    struct Repeat {
        // Index of the statement's first occurrence in Candidates.
        size_t Candidate;
        uint32_t Begin, End;
    };
    // Keyed by a hash of the bytes mixed with the procedure index, so equal lines in different
    // procedures are folded separately (their CurProc differs).
    std::unordered_map<uint64_t, Repeat> Repeats;
    std::vector<uint32_t> Touched;
    // Points at Touched while a statement is folded; Record appends each Strings index it adds or
    // counts.
    std::vector<uint32_t>* Recorded = nullptr;

    // Clears the per-module state, then folds each promising candidate in source order.
    void Fold(uint32_t m) {
        Seen.clear();
        Repeats.clear();
        Touched.clear();
        CurModule = m;
        std::vector<Tok>& toks = Toks;
        Stmt st;
        for (const Candidate& c : Candidates[m]) {
            if (Stopped) return;
            if (!Promising(m, c)) continue;
            // The same statement again (in the same procedure) folds the
            // same: its results are counted again, not folded again.
            const std::string_view bytes(reinterpret_cast<const char*>(Mod(m).Text.data) + c.B, c.E - c.B);
            const uint64_t h = NameHash(bytes) ^ (uint64_t{c.Proc} * 0x9E3779B97F4A7C15u);
            if (const auto seen = Repeats.find(h); seen != Repeats.end()) {
                const Repeat& r = seen->second;
                const Candidate& first = Candidates[m][r.Candidate];
                // The bytes are compared too, so a hash collision cannot reuse the wrong
                // statement's results.
                if (first.Proc == c.Proc && first.E - first.B == c.E - c.B &&
                    std::memcmp(Mod(m).Text.data + first.B, bytes.data(), bytes.size()) == 0) {
                    if (!Spend(bytes.size() / 8 + 1)) return;
                    // A repeat raises the Count of each Strings entry the first occurrence
                    // touched, at a cost of bytes/8 + 1 steps instead of a parse.
                    for (uint32_t k = r.Begin; k < r.End; ++k) ++Out->Strings[Touched[k]].Count;
                    continue;
                }
            }
            const size_t touchedBefore = Touched.size();
            Recorded = &Touched;
            // The lexer is bounded at the candidate's end so Next reads just this statement; it
            // sets CurLine to its first line.
            Lexer lx{Mod(m).Text.data, c.E};
            lx.Pos = c.B;
            lx.LineNo = c.Line;
            const size_t index = static_cast<size_t>(&c - Candidates[m].data());
            if (!lx.Next(&toks, &CurLine) || !Worth(m, toks)) {
                // A statement that cannot fold is still remembered, with an empty span, so its
                // repeats are skipped cheaply.
                Repeats[h] = Repeat{index, static_cast<uint32_t>(touchedBefore), static_cast<uint32_t>(touchedBefore)};
                continue;
            }
            if (c.Proc == UINT32_MAX) CurProc.clear();
            else CurProc = ProcNames[c.Proc];
            // Classify splits the statement into ranges again; Collect's classification was not
            // kept.
            Classify(Mod(m).Text, toks, &st);
            FoldRanges(m, st);
            Repeats[h] = Repeat{index, static_cast<uint32_t>(touchedBefore), static_cast<uint32_t>(Touched.size())};
        }
    }

    // Every expression in each range is parsed in turn. "MsgBox "ab" & Chr(67)" first parses
    // MsgBox (no value), then parses "ab" & Chr(67) and records "abC".
    void FoldRanges(uint32_t m, const Stmt& st) {
        const std::vector<Tok>& toks = Toks;
        {
            for (const auto& [b, e] : st.Ranges) {
                // Every expression of the range, one after another; a token
                // that starts none is stepped over.
                Parser p{*this, m, toks, b, e};
                // Recording is on only at top level, and UsedNames is cleared for each expression.
                while (p.I < e && !p.Abort && !Stopped) {
                    Recording = true;
                    UsedNames.clear();
                    Val v;
                    size_t start = p.I;
                    const bool ok = p.Expr(0, &v, &start);
                    // The top-level value is recorded here; nested values were recorded by the
                    // parser when their parents could not fold them.
                    if (ok && !p.Abort) p.Flush(v, start, p.I);
                    Recording = false;
                    // A token that starts no expression is stepped over, so the loop always
                    // advances.
                    if (!ok) ++p.I;
                }
            }
        }
    }
};

}  // namespace

// Lists names in fixed order: kFoldConcat | kFoldChr gives "&, Chr".
std::string FoldOpsText(uint32_t ops) {
    static constexpr std::pair<uint32_t, const char*> kNames[] = {
        {kFoldConcat, "&"},         {kFoldChr, "Chr"},          {kFoldAsc, "Asc"},
        {kFoldReverse, "StrReverse"}, {kFoldReplace, "Replace"}, {kFoldSubstring, "Mid/Left/Right"},
        {kFoldCase, "case/trim"},   {kFoldSplitJoin, "Split/Join/Array"}, {kFoldHexVal, "Hex/Val/conversion"},
        {kFoldArith, "arithmetic"}, {kFoldRepeat, "String/Space"}, {kFoldConstant, "constants"},
    };
    std::string s;
    for (const auto& [bit, name] : kNames)
        if ((ops & bit) != 0) s += (s.empty() ? "" : ", ") + std::string(name);
    return s;
}

// Resets *out first, so every return leaves a complete result.
void FoldVbaProject(const std::vector<VbaFoldModule>& modules, VbaFoldResult* out) {
    *out = VbaFoldResult{};
    Folder f;
    f.Modules = &modules;
    f.Out = out;
    uint64_t bytes = 0;
    for (const VbaFoldModule& m : modules) {
        // Token offsets are 32 bits: a longer text (no module is) is not read.
        if (m.Text.size > UINT32_MAX) return;
        // Total text size, used to scale the step budget.
        bytes += m.Text.size;
    }
    // The budget grows with the project's text, so time stays linear in its size.
    f.Steps = kFoldStepFloor + kFoldStepsPerByte * bytes;
    // Module names are lowered so qualifiers such as "MODULE1.X" match. With two equal names,
    // emplace keeps the first index.
    for (uint32_t m = 0; m < modules.size(); ++m) f.ModuleNames.emplace(LowerText(modules[m].Name), m);
    // One candidate list per module; every module is collected before any module is folded, so a
    // name assigned once in any module resolves everywhere.
    f.Candidates.resize(modules.size());
    // Names of modules shadow nothing here: Module1.X is X.
    for (uint32_t m = 0; m < modules.size() && !f.Stopped; ++m) f.Collect(m);
    // Builds the known-name filter between the two passes, once all assignments are counted.
    f.MarkKnown();
    // Folding stops at the first module that exhausts the budget; later modules are not folded.
    for (uint32_t m = 0; m < modules.size() && !f.Stopped; ++m) f.Fold(m);
}
