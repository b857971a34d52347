#include "base/term_text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "hidden_code_points.h"

namespace {

void AppendEscape(std::string* out, const char* fmt, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, fmt, value);
    if (n > 0) out->append(buf, static_cast<size_t>(n));
}

}  // namespace

bool IsHiddenCodePoint(char32_t cp) {
    if (cp > 0x10FFFF) return true;
    // The first range that ends at or after cp holds it, if any does.
    const auto* const end = std::end(kHiddenCodePointRanges);
    const auto* const r = std::lower_bound(std::begin(kHiddenCodePointRanges), end, cp,
                                           [](const HiddenCodePointRange& range, char32_t c) { return range.Last < c; });
    return r != end && cp >= r->First;
}

size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = at(i);
    size_t len = 0;
    char32_t v = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, v = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, v = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, v = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (len > text.size() - i) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = at(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

void AppendUtf8(char32_t cp, std::string* out) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t Windows1252CodePoint(uint8_t b) {
    static constexpr char16_t kHigh[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                           0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
}

std::string Utf8Clean(std::string_view s, bool* changed) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(s, i, &cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            if (changed != nullptr) *changed = true;
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

std::string TerminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {  // printable ASCII, most of any name
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            AppendEscape(&out, "\\x%02x", b);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t len = DecodeUtf8(text, i, &cp);
        if (len == 0) {
            AppendEscape(&out, "\\x%02x", b);
            ++i;
            continue;
        }
        if (IsHiddenCodePoint(cp))
            AppendEscape(&out, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

size_t Utf8CutLength(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    size_t n = 0;
    while (n < max) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(text, n, &cp);
        const size_t step = len > 0 ? len : 1;
        if (step > max - n) break;
        n += step;
    }
    return n;
}
