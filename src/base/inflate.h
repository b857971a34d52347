// Bounded inflation of zlib and raw deflate streams (compressed embedded
// objects, package members, ActiveMime blobs). A size a file claims is never
// trusted: output stops at the caller's limit, and the result says why it
// stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"

enum class InflateFormat : uint8_t {
    Zlib,  // RFC 1950: two header bytes, deflate data, Adler-32
    Raw,   // RFC 1951 deflate data alone (zip members)
};

enum class InflateEnd : uint8_t {
    Complete,   // the stream ended where it says it ends
    Limit,      // `limit` bytes were produced and more would follow
    Truncated,  // the input ended before the stream did
    Damaged,    // the data is not a valid stream (what came before is kept)
};

struct InflateResult {
    InflateEnd End = InflateEnd::Complete;
    size_t Consumed = 0;  // input bytes read
};

// Appends at most `limit` inflated bytes of `in` to *out.
InflateResult InflateBounded(ByteView in, InflateFormat format, size_t limit, std::vector<uint8_t>* out);

// Short text for each end ("complete", "limit reached", ...).
const char* InflateEndText(InflateEnd end);
