// A small MS-OVBA compressor for tests and benchmarks: greedy matching through
// a hash chain, one CompressedContainer per call. It lets the tests round-trip
// data that nobody would write by hand and gives the benchmarks real input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovba_test {

// Offset bits of a copy token after `pos` decoded bytes of a chunk.
inline unsigned OffsetBits(size_t pos) {
    unsigned bits = 4;
    while ((size_t{1} << bits) < pos) ++bits;
    return bits;
}

inline size_t Hash3(const uint8_t* p) {
    return static_cast<size_t>(((p[0] << 4) ^ (p[1] << 2) ^ p[2]) & 0xFFF);
}

inline void CompressChunk(const uint8_t* src, size_t n, std::vector<uint8_t>* out) {
    std::vector<uint8_t> data;
    std::vector<int> head(1 << 12, -1), prev(n, -1);
    size_t pos = 0;
    while (pos < n) {
        const size_t flagAt = data.size();
        data.push_back(0);
        for (int bit = 0; bit < 8 && pos < n; ++bit) {
            size_t bestLen = 0, bestOff = 0;
            if (pos > 0 && pos + 3 <= n) {
                const unsigned bits = OffsetBits(pos);
                const size_t maxLen = std::min<size_t>((0xFFFFu >> bits) + 3, n - pos);
                int cand = head[Hash3(src + pos)];
                for (int depth = 0; cand >= 0 && depth < 32; ++depth, cand = prev[static_cast<size_t>(cand)]) {
                    const size_t c = static_cast<size_t>(cand);
                    size_t len = 0;
                    while (len < maxLen && src[c + len] == src[pos + len]) ++len;
                    if (len > bestLen) {
                        bestLen = len;
                        bestOff = pos - c;
                    }
                }
                if (bestLen >= 3) {
                    const uint16_t token = static_cast<uint16_t>(((bestOff - 1) << (16 - bits)) | (bestLen - 3));
                    data.push_back(static_cast<uint8_t>(token & 0xFF));
                    data.push_back(static_cast<uint8_t>(token >> 8));
                    data[flagAt] = static_cast<uint8_t>(data[flagAt] | (1u << bit));
                }
            }
            if (bestLen < 3) {
                data.push_back(src[pos]);
                bestLen = 1;
            }
            for (size_t k = 0; k < bestLen; ++k, ++pos) {
                if (pos + 3 <= n) {
                    const size_t h = Hash3(src + pos);
                    prev[pos] = head[h];
                    head[h] = static_cast<int>(pos);
                }
            }
        }
    }
    if (data.size() > 4096) {
        // Does not pay: a raw chunk of 4096 bytes, padded with zeros.
        out->push_back(0xFF);
        out->push_back(0x3F);
        out->insert(out->end(), src, src + n);
        out->insert(out->end(), 4096 - n, 0);
        return;
    }
    const uint16_t header = static_cast<uint16_t>(0xB000 | (data.size() + 2 - 3));
    out->push_back(static_cast<uint8_t>(header & 0xFF));
    out->push_back(static_cast<uint8_t>(header >> 8));
    out->insert(out->end(), data.begin(), data.end());
}

// The whole container: signature byte 0x01, then one chunk per 4096 bytes.
inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& src) {
    std::vector<uint8_t> out{0x01};
    for (size_t at = 0; at < src.size(); at += 4096)
        CompressChunk(src.data() + at, std::min<size_t>(4096, src.size() - at), &out);
    return out;
}

}  // namespace ovba_test
