#include "dump/hex_dump.h"

#include <cstdio>

#include "base/console.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kRowBytes = 16;

char Printable(uint8_t b) { return (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.'; }

// Appends one row (1 to 16 bytes) in the dump's column layout.
size_t FormatRow(const uint8_t* bytes, unsigned r, char* out) {
    size_t n = 0;
    for (unsigned i = 1; i <= r; ++i) {
        out[n++] = kHexDigits[bytes[i - 1] >> 4];
        out[n++] = kHexDigits[bytes[i - 1] & 0xF];
        out[n++] = ' ';
        if (i % 8 == 0) out[n++] = ' ';
    }
    if (r == kRowBytes) {
        out[n++] = '|';
        out[n++] = ' ';
    } else {
        // Filler cells keep the bar in column 51; the blank after the eighth
        // cell is part of the filler when the row holds fewer than eight bytes.
        for (unsigned k = kRowBytes - r; k >= 1; --k) {
            out[n++] = ' ';
            out[n++] = ' ';
            out[n++] = ' ';
            if (k == 8 && r != 8) out[n++] = ' ';
        }
        out[n++] = ' ';
        out[n++] = '|';
        out[n++] = ' ';
    }
    for (unsigned i = 0; i < r; ++i) out[n++] = Printable(bytes[i]);
    out[n++] = '\n';
    return n;
}

}  // namespace

void PrintDumpEnd() {
    PrintRepeated(stdout, '-', 74);
    std::fputs("\n\n", stdout);
}

void DumpHex(const char* label, ByteView region, uint32_t start, uint32_t count) {
    uint32_t shown = 0;
    if (start < region.size) {
        const size_t left = region.size - start;
        shown = left < count ? static_cast<uint32_t>(left) : count;
    }
    std::printf("\n[ %s - %u bytes ]\n", label, shown);
    const uint8_t* p = region.data + (shown > 0 ? start : 0);
    char row[96];
    uint32_t done = 0;
    while (done < shown) {
        const uint32_t left = shown - done;
        const unsigned r = left < kRowBytes ? left : kRowBytes;
        std::fwrite(row, 1, FormatRow(p + done, r, row), stdout);
        done += r;
    }
    // A short last row ends with its own "\n" above; full rows leave one
    // empty line before the closing dashes.
    if (shown % kRowBytes == 0) std::fputc('\n', stdout);
    PrintDumpEnd();
}
