// Offsets and sizes as the output shows them in hexadecimal: "0x1a2b".
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string HexText(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}
