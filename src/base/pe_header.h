// The one test for an executable (PE) header, shared by the signature probes,
// the brute-force sweep and the classification of packaged files:
//
//   "MZ" at o, the 64-byte DOS header wholly inside the image, e_lfanew the
//   signed 32-bit value at o + 60, and the NT signature at o + e_lfanew
//   wholly inside the image (it may lie before o, never before the image).
//
// The scan catalogue and the brute-force sweep have always matched the first
// two bytes of the NT signature ("PE"); a packaged file is called an
// executable only with all four ("PE\0\0"). Bytes are read through a
// callable so that the brute-force sweep can test an image as it would read
// once decrypted, without decrypting it first.
#pragma once

#include <cstdint>

#include "base/byte_view.h"

enum class PeSignature : uint8_t {
    Short = 2,  // "PE"
    Full = 4,   // "PE\0\0"
};

// e_lfanew is bytes 60..63 of the DOS header.
constexpr uint32_t kPeLfanewOffset = 60;
constexpr uint32_t kPeDosHeaderSpan = kPeLfanewOffset + 4;

// byteAt(i) gives the image's byte at i (i < size). Inline and generic: the
// probe sweep calls it at every "MZ" of the input.
template <typename ByteAt>
inline bool MatchPeHeaderWith(ByteAt byteAt, uint64_t size, uint64_t o, PeSignature signature) {
    if (o > size || size - o < kPeDosHeaderSpan) return false;
    if (byteAt(o) != 'M' || byteAt(o + 1) != 'Z') return false;
    uint32_t raw = 0;
    for (uint32_t j = 0; j < 4; ++j) raw |= static_cast<uint32_t>(byteAt(o + kPeLfanewOffset + j)) << (8 * j);
    const int64_t pe = static_cast<int64_t>(o) + static_cast<int32_t>(raw);
    const uint64_t n = static_cast<uint64_t>(signature);
    if (pe < 0 || static_cast<uint64_t>(pe) > size || size - static_cast<uint64_t>(pe) < n) return false;
    const uint64_t p = static_cast<uint64_t>(pe);
    if (byteAt(p) != 'P' || byteAt(p + 1) != 'E') return false;
    return signature == PeSignature::Short || (byteAt(p + 2) == 0 && byteAt(p + 3) == 0);
}

inline bool MatchPeHeader(ByteView image, uint64_t o, PeSignature signature) {
    return MatchPeHeaderWith([image](uint64_t i) { return image.data[i]; }, image.size, o, signature);
}
