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
