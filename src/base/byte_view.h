// Bounded, read-only views over untrusted bytes and the checked readers that
// every parser in the tool goes through. A range test is always written as
// `n <= size && off <= size - n` so that it cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// True when the n bytes at off lie wholly inside the view.
inline bool Fits(ByteView v, uint64_t off, uint64_t n) {
    return n <= v.size && off <= v.size - n;
}

inline bool ReadU8(ByteView v, uint64_t off, uint8_t* out) {
    if (!Fits(v, off, 1)) return false;
    *out = v.data[off];
    return true;
}

inline bool ReadU16LE(ByteView v, uint64_t off, uint16_t* out) {
    if (!Fits(v, off, 2)) return false;
    const uint8_t* p = v.data + off;
    *out = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
}

inline bool ReadU32LE(ByteView v, uint64_t off, uint32_t* out) {
    if (!Fits(v, off, 4)) return false;
    const uint8_t* p = v.data + off;
    *out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

inline bool ReadU64LE(ByteView v, uint64_t off, uint64_t* out) {
    uint32_t lo = 0, hi = 0;
    if (!ReadU32LE(v, off, &lo) || !ReadU32LE(v, off + 4, &hi)) return false;
    *out = static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
    return true;
}

// The n bytes at off as a view of their own; false (and *out untouched) when
// they do not lie inside v.
inline bool SubView(ByteView v, uint64_t off, uint64_t n, ByteView* out) {
    if (!Fits(v, off, n)) return false;
    out->data = v.data + off;
    out->size = static_cast<size_t>(n);
    return true;
}

// What is left of v from off on (empty when off is past the end).
inline ByteView TailView(ByteView v, uint64_t off) {
    if (off >= v.size) return ByteView{v.data + v.size, 0};
    return ByteView{v.data + off, v.size - static_cast<size_t>(off)};
}
