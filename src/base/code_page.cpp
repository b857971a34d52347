#include "base/code_page.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <vector>

#include "base/term_text.h"

namespace {

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) AppendUtf8(Windows1252CodePoint(static_cast<uint8_t>(ch)), &out);
    return out;
}

// Through iconv; false when the system has no converter for the code page.
bool ConvertWithIconv(std::string_view bytes, uint32_t codePage, std::string* out) {
    char name[24];
    if (codePage == 10000)
        std::snprintf(name, sizeof name, "MACINTOSH");
    else
        std::snprintf(name, sizeof name, "CP%u", codePage);
    // One converter kept per process, for the code page met last: opening
    // one looks its module up each time, which costs more than converting
    // a document's few strings.
    static iconv_t cached = reinterpret_cast<iconv_t>(-1);
    static uint32_t cachedPage = 0;
    static bool cachedMissing = false;
    if (cachedPage != codePage || (cached == reinterpret_cast<iconv_t>(-1) && !cachedMissing)) {
        if (cached != reinterpret_cast<iconv_t>(-1)) iconv_close(cached);
        cached = iconv_open("UTF-8", name);
        cachedPage = codePage;
        cachedMissing = cached == reinterpret_cast<iconv_t>(-1);
    }
    if (cachedMissing) return false;
    iconv_t cd = cached;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
    std::vector<char> in(bytes.begin(), bytes.end());
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char buf[1024];
    while (inLeft > 0) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out->append(buf, static_cast<size_t>(outPtr - buf));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // A byte (or an unfinished sequence at the end) that does not decode.
        AppendUtf8(0xFFFD, out);
        ++inPtr;
        --inLeft;
    }
    // Converters that compose characters (CP1255, CP1258) hold the last one
    // back until they are flushed.
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out->append(buf, static_cast<size_t>(outPtr - buf));
    return true;
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const size_t n = bytes.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < n; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                AppendUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00), &out);
                ++i;
                continue;
            }
        }
        AppendUtf8(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u, &out);
    }
    return out;
}

std::string CodePageToUtf8(std::string_view bytes, uint32_t codePage) {
    switch (codePage) {
        case 1200: return Utf16LeToUtf8(bytes);
        case 65001: return Utf8Clean(bytes);
        case 0:
        case 1252: return Windows1252ToUtf8(bytes);
        default: break;
    }
    bool ascii = true;
    for (const char ch : bytes) ascii = ascii && static_cast<uint8_t>(ch) < 0x80;
    if (ascii) return std::string(bytes);
    std::string out;
    if (ConvertWithIconv(bytes, codePage, &out)) return out;
    return Windows1252ToUtf8(bytes);
}
