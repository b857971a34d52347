#include "base/hit_line.h"

#include <cstdint>

namespace {

// Appends v in lower-case hex, at least `width` digits.
size_t AppendHex(char* buf, size_t n, size_t cap, uint64_t v, size_t width) {
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[v & 0xFu];
        v >>= 4;
    } while (v != 0);
    while (count < width && count < sizeof digits) digits[count++] = '0';
    while (count > 0 && n + 1 < cap) buf[n++] = digits[--count];
    return n;
}

}  // namespace

size_t FormatHitLine(const HitEvent& h, char* buf, size_t cap) {
    if (cap == 0) return 0;
    size_t n = 0;
    for (const char* m = h.Message; m != nullptr && *m != '\0' && n + 1 < cap; ++m) {
        if (m[0] == '%' && m[1] == 'x') {
            n = AppendHex(buf, n, cap, h.Offset, 1);
            ++m;
        } else if (m[0] == '%' && m[1] == '0' && m[2] == '2' && m[3] == 'x') {
            n = AppendHex(buf, n, cap, static_cast<uint64_t>(h.Key < 0 ? 0 : h.Key), 2);
            m += 3;
        } else if (m[0] == '%' && m[1] == 's') {
            for (const char* t = h.Name; t != nullptr && *t != '\0' && n + 1 < cap; ++t) buf[n++] = *t;
            ++m;
        } else {
            buf[n++] = *m;
        }
    }
    buf[n] = '\0';
    return n;
}
