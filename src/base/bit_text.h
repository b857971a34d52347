// Tables of words for flag bits: one row per bit, looked up by the bit.
#pragma once

#include <cstddef>
#include <cstdint>

struct BitText {
    uint32_t Bit;
    const char* Text;
};

// The words of `bit` in `table`; "" when the table has no row for it.
template <size_t N>
const char* FindText(const BitText (&table)[N], uint32_t bit) {
    for (const BitText& t : table)
        if (t.Bit == bit) return t.Text;
    return "";
}
