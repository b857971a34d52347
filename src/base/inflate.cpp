#include "base/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace {

// Output is inflated through a buffer of this size and appended, so a
// claimed size is never allocated up front and nothing is zero-filled.
constexpr size_t kInflateStep = size_t{64} << 10;

}  // namespace

InflateResult InflateBounded(ByteView in, InflateFormat format, size_t limit, std::vector<uint8_t>* out) {
    InflateResult r;
    z_stream zs{};
    const int windowBits = format == InflateFormat::Zlib ? 15 : -15;
    if (inflateInit2(&zs, windowBits) != Z_OK) {
        r.End = InflateEnd::Damaged;
        return r;
    }
    uint8_t chunk[kInflateStep];
    size_t produced = 0;
    size_t fed = 0;
    int rc = Z_OK;
    for (;;) {
        if (zs.avail_in == 0 && fed < in.size) {
            const size_t n = std::min<size_t>(in.size - fed, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(in.data + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        if (produced == limit) {
            // One byte more decides whether the stream really goes on.
            uint8_t probe = 0;
            zs.next_out = &probe;
            zs.avail_out = 1;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (zs.avail_out == 0) r.End = InflateEnd::Limit;
            else if (rc == Z_STREAM_END) r.End = InflateEnd::Complete;
            else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) r.End = InflateEnd::Damaged;
            else r.End = InflateEnd::Truncated;
            break;
        }
        const size_t step = std::min(kInflateStep, limit - produced);
        zs.next_out = chunk;
        zs.avail_out = static_cast<uInt>(step);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (step - zs.avail_out));
        produced += step - zs.avail_out;
        if (rc == Z_STREAM_END) {
            r.End = InflateEnd::Complete;
            break;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
            r.End = InflateEnd::Damaged;
            break;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size) {
            r.End = InflateEnd::Truncated;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            r.End = InflateEnd::Damaged;
            break;
        }
    }
    r.Consumed = fed - zs.avail_in;
    inflateEnd(&zs);
    return r;
}

const char* InflateEndText(InflateEnd end) {
    switch (end) {
        case InflateEnd::Complete: return "complete";
        case InflateEnd::Limit: return "limit reached";
        case InflateEnd::Truncated: return "truncated";
        case InflateEnd::Damaged: return "damaged";
    }
    return "damaged";
}
