#include "base/term_text.h"

#include <cstdio>

namespace {

struct CodeRange {
    char32_t First;
    char32_t Last;
};

// Code points that must not reach a terminal as they are.
constexpr CodeRange kHiddenRanges[] = {
    {0x0080, 0x009F},  // C1 controls
    {0x200B, 0x200F},  // zero-width spaces and joiners, LRM, RLM
    {0x2028, 0x202E},  // line and paragraph separators, bidi embeddings and overrides
    {0x2060, 0x2064},  // word joiner and invisible operators
    {0x2066, 0x2069},  // bidi isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space (byte-order mark)
};

void AppendEscape(std::string* out, const char* fmt, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, fmt, value);
    if (n > 0) out->append(buf, static_cast<size_t>(n));
}

}  // namespace

bool IsHiddenCodePoint(char32_t cp) {
    for (const CodeRange& r : kHiddenRanges)
        if (cp >= r.First && cp <= r.Last) return true;
    return false;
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
            AppendEscape(&out, "\\u%04x", static_cast<unsigned>(cp));
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}
