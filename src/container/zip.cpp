/*
 * Reads a ZIP package from an image in memory. It finds the end record (and a ZIP64 one behind
 * it), reads the central directory entry by entry and checks each entry against its local header,
 * recording every disagreement as a problem bit. When no end record or readable directory exists,
 * it walks the local headers from the start instead. After the directory it searches the bytes no
 * member covers for local headers that no entry names, marks members whose bytes overlap, and
 * collects the sorted boundaries that later readings use as the "up to the next header" extent.
 * Member data is read either once with the central method and size, or in every way the two
 * headers allow, keeping only distinct results.
 */
#include "container/zip.h"

#include "base/bit_text.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/limits.h"

namespace {

// Read as little-endian, the low byte of each signature is 'P', which is why FindEnd and NextSig
// look for a 'P' before reading all four bytes.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kDescriptorSize = 16;  // with its signature; 12 without
// Fixed sizes of the records, without their variable name, extra and comment fields.
constexpr uint32_t kEndSize = 22;
constexpr uint32_t kZip64LocatorSize = 20;
constexpr uint32_t kZip64EndSize = 56;
constexpr uint32_t kCentralSize = 46;
constexpr uint32_t kLocalSize = 30;
// Header id of the ZIP64 extended information record inside an extra field.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// A read that runs past the view counts as no signature, so callers can probe near the end of the
// image without checking bounds first.
bool HasSig(ByteView v, uint64_t off, uint32_t sig) {
    uint32_t s = 0;
    return ReadU32LE(v, off, &s) && s == sig;
}

// Returns an empty view when the name does not fit in `v`, so a caller can compare its length with
// the stated one to detect a cut name. The view points into `v` and lives only as long as the
// image does.
std::string_view NameAt(ByteView v, uint64_t off, uint64_t n) {
    ByteView s;
    if (!SubView(v, off, n, &s)) return {};
    return std::string_view(reinterpret_cast<const char*>(s.data), s.size);
}

// The ZIP64 extra field of a header: replaces, in order, each of the fields
// whose 32-bit value is 0xFFFFFFFF. False when one is missing.
bool ApplyZip64Extra(ByteView extra, uint64_t* fields[], int count) {
    // When no field holds the 0xFFFFFFFF sentinel, no ZIP64 record is needed, so a missing or
    // damaged extra field is not a problem then.
    bool needed = false;
    for (int i = 0; i < count; ++i) needed = needed || *fields[i] == 0xFFFFFFFF;
    if (!needed) return true;
    // The extra field is a chain of records: a 2-byte id, a 2-byte length, then that many bytes.
    uint64_t p = 0;
    while (Fits(extra, p, 4)) {
        uint16_t id = 0, len = 0;
        ReadU16LE(extra, p, &id);
        ReadU16LE(extra, p + 2, &len);
        ByteView body;
        // A record whose length runs past the extra field ends the search as a failure.
        if (!SubView(extra, p + 4, len, &body)) return false;
        if (id == kZip64ExtraId) {
            uint64_t q = 0;
            // Only sentinel fields take 8 bytes each, in the order the caller gives. For a central
            // entry where only the local offset is 0xFFFFFFFF, that offset is read from byte 0 of
            // the record body.
            for (int i = 0; i < count; ++i) {
                if (*fields[i] != 0xFFFFFFFF) continue;
                if (!ReadU64LE(body, q, fields[i])) return false;
                q += 8;
            }
            return true;
        }
        // The record did not match, so the search moves past its 4-byte head and its body.
        p += 4 + uint64_t{len};
    }
    return false;
}

// Finds the end record: the one nearest the end whose comment fits in the file.
bool FindEnd(ByteView image, uint64_t* pos) {
    if (image.size < kEndSize) return false;
    const uint64_t last = image.size - kEndSize;
    // Only the last kZipEndSearch bytes are searched, so a file with no end record costs a bounded
    // scan.
    const uint64_t first = image.size > kZipEndSearch ? image.size - kZipEndSearch : 0;
    // Counts down from `last` to `first` inclusive. `p-- > first` keeps the unsigned index from
    // wrapping when `first` is 0. For a 22-byte image, `last` is 0 and the only position tried is
    // 0.
    for (uint64_t p = last + 1; p-- > first;) {
        if (image.data[p] != 'P' || !HasSig(image, p, kEndSig)) continue;
        uint16_t commentLen = 0;
        ReadU16LE(image, p + 20, &commentLen);
        // A candidate whose comment length runs past the file is rejected, and the search goes on
        // toward the start. The first candidate that fits, nearest the end, wins.
        if (Fits(image, p + kEndSize, commentLen)) {
            *pos = p;
            return true;
        }
    }
    return false;
}

// Fills the Local* fields from the local header at m->LocalOffset and compares them with the
// central fields already in `m`. It must run after those fields are set, and it never clears the
// problem bits it finds.
void ReadLocal(ByteView image, ZipMember* m) {
    // The Fits check covers all 30 fixed bytes, so the reads below, whose results are not checked,
    // succeed.
    if (!HasSig(image, m->LocalOffset, kLocalSig) || !Fits(image, m->LocalOffset, kLocalSize)) {
        m->Problems |= kZipNoLocalHeader;
        return;
    }
    const uint64_t o = m->LocalOffset;
    uint16_t nameLen = 0, extraLen = 0;
    uint32_t comp = 0, uncomp = 0;
    // Fixed-field offsets of a local header: flags 6, method 8, CRC 14, compressed size 18,
    // uncompressed size 22, name length 26, extra length 28.
    ReadU16LE(image, o + 6, &m->LocalFlags);
    ReadU16LE(image, o + 8, &m->LocalMethod);
    ReadU32LE(image, o + 14, &m->LocalCrc);
    ReadU32LE(image, o + 18, &comp);
    ReadU32LE(image, o + 22, &uncomp);
    ReadU16LE(image, o + 26, &nameLen);
    ReadU16LE(image, o + 28, &extraLen);
    m->LocalCompressedSize = comp;
    m->LocalUncompressedSize = uncomp;
    m->LocalName = NameAt(image, o + kLocalSize, nameLen);
    // NameAt returns an empty view when the name runs past the file, so a length that differs from
    // nameLen means the header was cut.
    if (m->LocalName.size() != nameLen) m->Problems |= kZipDataOutsideFile;
    ByteView extra;
    // The ZIP64 sizes are looked up only when the whole extra field lies inside the file.
    if (SubView(image, o + kLocalSize + nameLen, extraLen, &extra)) {
        // A local ZIP64 field holds both sizes when either is 0xFFFFFFFF.
        if (comp == 0xFFFFFFFF || uncomp == 0xFFFFFFFF) {
            // Both sizes are set to the sentinel so that ApplyZip64Extra takes both from the
            // record, uncompressed first, even when only one header field was 0xFFFFFFFF.
            m->LocalUncompressedSize = 0xFFFFFFFF;
            m->LocalCompressedSize = 0xFFFFFFFF;
            uint64_t* fields[] = {&m->LocalUncompressedSize, &m->LocalCompressedSize};
            if (!ApplyZip64Extra(extra, fields, 2)) m->Problems |= kZipBadZip64Extra;
        }
    }
    // nameLen and extraLen are at most 65535 each, and `o + kLocalSize` is known to fit, so this
    // sum cannot overflow.
    const uint64_t data = o + kLocalSize + nameLen + extraLen;
    // DataOffset stays 0 when the data would begin past the end. Because real data always starts
    // at least 30 bytes in, every caller reads 0 as "no data".
    if (data > image.size) {
        m->Problems |= kZipDataOutsideFile;
    } else {
        m->DataOffset = data;
        // The central compressed size is checked here, since that is the extent a plain reading
        // uses.
        if (!Fits(image, data, m->CompressedSize)) m->Problems |= kZipDataOutsideFile;
    }

    if (m->LocalName != m->Name) m->Problems |= kZipNameDisagrees;
    if (m->LocalMethod != m->Method) m->Problems |= kZipMethodDisagrees;
    // With the descriptor flag set, a local header may hold zero sizes and put the real sizes
    // after the data, so zeros there are not counted as a disagreement.
    const bool descriptorZeros = (m->LocalFlags & kFlagDescriptor) != 0 && m->LocalCompressedSize == 0 &&
                                 m->LocalUncompressedSize == 0;
    if (!descriptorZeros &&
        (m->LocalCompressedSize != m->CompressedSize || m->LocalUncompressedSize != m->UncompressedSize))
        m->Problems |= kZipSizeDisagrees;
    if ((m->LocalFlags & kFlagEncrypted) != 0) m->Problems |= kZipEncrypted;
    if ((m->LocalFlags & kFlagDescriptor) != 0) m->Problems |= kZipDataDescriptor;
    // XOR keeps the bits in which the two headers differ, and the mask limits the comparison to
    // the encryption and descriptor flags.
    if (((m->LocalFlags ^ m->Flags) & (kFlagEncrypted | kFlagDescriptor)) != 0) m->Problems |= kZipFlagsDisagree;
}

// ---- The local-header walk --------------------------------------------------

bool IsAnySig(ByteView v, uint64_t p) {
    uint32_t s = 0;
    // The ZIP64 locator signature is not among these five, so it never ends a skip or a descriptor
    // search.
    return ReadU32LE(v, p, &s) &&
           (s == kLocalSig || s == kCentralSig || s == kEndSig || s == kDescriptorSig || s == kZip64EndSig);
}

// The first offset >= from where a zip signature (any of them, or only a
// local header's) starts; image.size when there is none.
uint64_t NextSig(ByteView image, uint64_t from, bool localOnly) {
    // memchr jumps straight to each 'P'. When the four bytes there are not a wanted signature, the
    // search resumes one byte later.
    while (from < image.size) {
        const void* hit = std::memchr(image.data + from, 'P', image.size - from);
        if (hit == nullptr) break;
        const uint64_t p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - image.data);
        if (localOnly ? HasSig(image, p, kLocalSig) : IsAnySig(image, p)) return p;
        from = p + 1;
    }
    return image.size;
}

// Inflates raw deflate data without keeping what it produces, only to learn
// where the stream ends. Output counts against *budget; false when the
// stream does not end (damage, the data runs out, or the budget does).
bool DeflateEnd(ByteView data, uint64_t* budget, uint64_t* consumed, bool* budgetOut) {
    // A window-bits value of -15 makes zlib read raw deflate, with no zlib header or trailer.
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    // 64 KiB of output space, overwritten at each step, since only the stream's end matters.
    std::vector<uint8_t> scratch(size_t{64} << 10);
    size_t fed = 0;
    bool ended = false;
    for (;;) {
        // Input is fed in pieces of at most UINT_MAX bytes, because avail_in is a uInt.
        if (zs.avail_in == 0 && fed < data.size) {
            const size_t n = std::min<size_t>(data.size - fed, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(data.data + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        // With no budget left the loop stops before another inflate call, so the stream counts as
        // not ended.
        if (*budget == 0) {
            *budgetOut = true;
            break;
        }
        // Each step's output room is capped by the budget, so the total output never exceeds the
        // budget the caller passed in.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(scratch.size(), *budget));
        zs.next_out = scratch.data();
        zs.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        *budget -= step - zs.avail_out;
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        // Inflation goes on after Z_OK, and after Z_BUF_ERROR while input remains. Z_BUF_ERROR
        // with every byte fed and taken means the data ran out before the stream ended.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && !(zs.avail_in == 0 && fed == data.size))) break;
    }
    *consumed = fed - zs.avail_in;
    inflateEnd(&zs);
    return ended;
}

// Where data whose sizes are in a data descriptor ends when nothing else
// tells: at the first descriptor that states the very size up to itself
// (with its signature, or the 12 bytes before the next header without one);
// failing that, at the first signature. Bytes looked at count against
// *budget, as inflated bytes do.
uint64_t DescriptorEnd(ByteView image, uint64_t data, uint64_t* budget, bool* budgetOut) {
    // The first signature after the data, the fallback end when no descriptor's stated size
    // matches.
    uint64_t first = image.size;
    uint64_t from = data;
    while (from < image.size) {
        const uint64_t q = NextSig(image, from, false);
        if (q == image.size) break;
        // Bytes from `from` through the signature are charged. With from = 100 and q = 150, cost
        // is 51.
        const uint64_t cost = q - from + 1;
        if (cost > *budget) {
            *budget = 0;
            *budgetOut = true;
            break;
        }
        *budget -= cost;
        if (first == image.size) first = q;
        uint32_t size = 0;
        // A signed descriptor holds the compressed size 8 bytes in, after its signature and CRC,
        // and matches when that size equals q - data. An unsigned one must end right at q, so its
        // size sits at q - 8 and has to equal the distance from the data to q - 12.
        if (HasSig(image, q, kDescriptorSig)) {
            if (ReadU32LE(image, q + 8, &size) && size == q - data) return q;
        } else if (q >= data + kDescriptorSize - 4 && ReadU32LE(image, q - 8, &size) &&
                   size == q - (kDescriptorSize - 4) - data) {
            return q - (kDescriptorSize - 4);
        }
        // The search restarts one byte past q, so a signature that matched nothing is not found
        // again.
        from = q + 1;
    }
    // A descriptor without signature that ends the file.
    uint32_t size = 0;
    // Example: data at 100 and a 162-byte file. If the value at offset 154 is 50, the data ends at
    // 150, and a 12-byte descriptor fills the rest of the file.
    if (!*budgetOut && image.size >= data + kDescriptorSize - 4 && ReadU32LE(image, image.size - 8, &size) &&
        size == image.size - (kDescriptorSize - 4) - data)
        return image.size - (kDescriptorSize - 4);
    return first;
}

// The end of the data that runs up to `boundary`, without the data
// descriptor right before it (one that states the size up to itself).
uint64_t WithoutDescriptor(ByteView image, uint64_t data, uint64_t boundary) {
    // The signed 16-byte form is tried before the unsigned 12-byte one. With data at 100 and a
    // boundary at 216, a descriptor signature at 200 and the value 100 at 208 give an end of 200.
    uint32_t size = 0;
    if (boundary >= data + kDescriptorSize && HasSig(image, boundary - kDescriptorSize, kDescriptorSig) &&
        ReadU32LE(image, boundary - 8, &size) && size == boundary - kDescriptorSize - data)
        return boundary - kDescriptorSize;
    if (boundary >= data + kDescriptorSize - 4 && ReadU32LE(image, boundary - 8, &size) &&
        size == boundary - (kDescriptorSize - 4) - data)
        return boundary - (kDescriptorSize - 4);
    return boundary;
}

// Reads the local header at `at` as a member of its own, with no central
// entry: its extent from its own sizes, or, when a data descriptor holds
// them, from the deflate stream's own end or (stored data) the descriptor
// that follows it; then the descriptor. Returns the offset after it all, or 0
// when no header can be read there.
uint64_t WalkMember(ByteView image, uint64_t at, uint64_t* budget, uint32_t* packageProblems, ZipMember* out) {
    // A fresh member, so its central fields are zero until the local values are copied in below.
    ZipMember m;
    m.LocalOffset = at;
    ReadLocal(image, &m);
    // A missing header, or data that starts past the end, gives 0, which ends the walk or skips
    // the signature.
    if ((m.Problems & kZipNoLocalHeader) != 0 || m.DataOffset == 0) return 0;
    // These bits compared the local header with the empty central fields, or with a size of zero,
    // so they mean nothing for a walked member. The data extent is checked again below against the
    // local size.
    m.Problems &= ~uint32_t{kZipNameDisagrees | kZipMethodDisagrees | kZipSizeDisagrees | kZipFlagsDisagree |
                            kZipDataOutsideFile};
    m.Problems |= kZipNoCentralEntry;
    m.Name = m.LocalName;
    m.Method = m.LocalMethod;
    m.Flags = m.LocalFlags;
    m.Crc = m.LocalCrc;
    m.UncompressedSize = m.LocalUncompressedSize;
    if (m.Method != kMethodStored && m.Method != kMethodDeflate) m.Problems |= kZipUnsupportedMethod;
    const bool descriptor = (m.Flags & kFlagDescriptor) != 0;
    // Cannot underflow: ReadLocal sets DataOffset only when it is at most image.size.
    const uint64_t room = image.size - m.DataOffset;
    uint64_t size = 0;
    // The header's own size is used unless the descriptor flag is set and the size is zero.
    if (!descriptor || m.LocalCompressedSize != 0) {
        size = m.LocalCompressedSize;
        if (size > room) {
            size = room;
            m.Problems |= kZipDataOutsideFile;
        }
    } else {
        bool ended = false, budgetOut = false;
        // Only unencrypted deflate can be inflated to find its own end. Stored or encrypted data
        // fall through to the descriptor search.
        if (m.Method == kMethodDeflate && (m.Flags & kFlagEncrypted) == 0)
            ended = DeflateEnd(TailView(image, m.DataOffset), budget, &size, &budgetOut);
        // The descriptor search spends what the failed inflate left of the same budget.
        if (!ended) size = DescriptorEnd(image, m.DataOffset, budget, &budgetOut) - m.DataOffset;
        if (budgetOut) *packageProblems |= kZipWalkInflateLimit;
    }
    m.CompressedSize = size;
    uint64_t after = m.DataOffset + size;
    // A signed 16-byte descriptor is read when one fits. An unsigned 12-byte one is accepted only
    // when a signature or the end of the file follows it, because it carries no mark of its own.
    if (descriptor) {
        uint32_t crc = 0, uncomp = 0;
        uint64_t fields = 0;  // where the CRC is
        if (HasSig(image, after, kDescriptorSig) && Fits(image, after, kDescriptorSize)) {
            fields = after + 4;
            after += kDescriptorSize;
        } else if (Fits(image, after, kDescriptorSize - 4) &&
                   (after + kDescriptorSize - 4 == image.size || IsAnySig(image, after + kDescriptorSize - 4))) {
            fields = after;
            after += kDescriptorSize - 4;
        }
        if (fields != 0 && ReadU32LE(image, fields, &crc) && ReadU32LE(image, fields + 8, &uncomp)) {
            // A nonzero value from the header is kept. The descriptor fills only fields the header
            // left at zero.
            if (m.Crc == 0) m.Crc = crc;
            if (m.UncompressedSize == 0) m.UncompressedSize = uncomp;
        }
    }
    *out = m;
    return after;
}

// The whole image walked through its local headers, as when no central
// directory can be read.
void WalkLocalHeaders(ZipPackage* zip) {
    const ByteView image = zip->Image;
    zip->LocalWalk = true;
    zip->Problems |= kZipNoCentralDirectory;
    // One inflate and search budget is shared by every member of the walk.
    uint64_t budget = kZipLocalWalkInflateLimit;
    uint64_t pos = 0;
    while (pos < image.size) {
        // Anywhere other than a local header: a central or end signature ends the walk. Anything
        // else is skipped up to the next local signature and flagged.
        if (!HasSig(image, pos, kLocalSig)) {
            if (HasSig(image, pos, kCentralSig) || HasSig(image, pos, kEndSig)) break;
            const uint64_t next = NextSig(image, pos, true);
            if (next == image.size) break;
            zip->Problems |= kZipWalkSkippedBytes;
            pos = next;
        }
        if (zip->Members.size() == kZipMemberLimit) {
            zip->Problems |= kZipWalkTooManyMembers;
            break;
        }
        ZipMember m;
        const uint64_t after = WalkMember(image, pos, &budget, &zip->Problems, &m);
        // after is at least DataOffset, which lies 30 or more bytes past pos, so each pass moves
        // forward. A 0 stops the walk.
        if (after == 0) break;
        zip->Members.push_back(m);
        pos = after;
    }
}

// Local headers before the central directory that no central entry leads
// to: the bytes no member covers are searched for them, and each one found
// is walked as a member of its own.
void FindLocalOnlyMembers(ZipPackage* zip) {
    const ByteView image = zip->Image;
    struct Range {
        uint64_t Begin, End;
    };
    // Each member that has local data covers the bytes from its header to the end of its data,
    // clipped to the file.
    std::vector<Range> covered;
    covered.reserve(zip->Members.size());
    for (const ZipMember& m : zip->Members) {
        if ((m.Problems & kZipNoLocalHeader) != 0 || m.DataOffset == 0) continue;
        // Either header's size: bytes a reader takes as this member's are not searched.
        const uint64_t room = image.size - m.DataOffset;
        const uint64_t size = std::max(m.CompressedSize, m.LocalCompressedSize);
        covered.push_back(Range{m.LocalOffset, m.DataOffset + std::min(size, room)});
    }
    // Ranges are sorted by start, then ranges that overlap or touch are merged. [0,100) and
    // [100,150) become [0,150).
    std::sort(covered.begin(), covered.end(), [](const Range& a, const Range& b) { return a.Begin < b.Begin; });
    std::vector<Range> merged;
    for (const Range& r : covered) {
        if (!merged.empty() && r.Begin <= merged.back().End) merged.back().End = std::max(merged.back().End, r.End);
        else merged.push_back(r);
    }
    // Local-only members are looked for only before the central directory.
    const uint64_t until = std::min<uint64_t>(zip->CentralOffset, image.size);
    uint64_t budget = kZipLocalWalkInflateLimit;
    // The signatures are found in rising order, so k only moves forward and the whole search is
    // linear.
    size_t k = 0;  // first merged range that may hold pos
    uint64_t pos = 0;
    while (pos < until) {
        const uint64_t q = NextSig(image, pos, true);
        if (q >= until) break;
        while (k < merged.size() && merged[k].End <= q) ++k;
        // A signature inside a covered range belongs to a known member's bytes, so the search
        // jumps to the range's end.
        if (k < merged.size() && merged[k].Begin <= q) {
            pos = merged[k].End;
            continue;
        }
        if (zip->Members.size() == kZipMemberLimit) {
            zip->Problems |= kZipTooManyMembers;
            break;
        }
        ZipMember m;
        const uint64_t after = WalkMember(image, q, &budget, &zip->Problems, &m);
        if (after == 0) {  // a signature with no room for its header
            pos = q + 1;
            continue;
        }
        zip->Members.push_back(m);
        zip->Problems |= kZipLocalOnlyMembers;
        pos = after;
    }
}

// Boundaries are the sorted, distinct offsets at which a member's data must stop: each local
// header, the central directory and end record when they were read, and the end of the file.
void SetBoundaries(ZipPackage* zip) {
    std::vector<uint64_t>& b = zip->Boundaries;
    b.reserve(zip->Members.size() + 3);
    for (const ZipMember& m : zip->Members)
        if ((m.Problems & kZipNoLocalHeader) == 0) b.push_back(m.LocalOffset);
    // A local-header walk read no directory and no end record, so neither offset is added.
    if (!zip->LocalWalk) {
        b.push_back(zip->CentralOffset);
        b.push_back(zip->EndOffset);
    }
    b.push_back(zip->Image.size);
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
}

// Marks every member whose bytes (local header through compressed data)
// overlap another member's.
void MarkOverlaps(ZipPackage* zip) {
    struct Range {
        uint64_t Begin, End;
        uint32_t Index;
    };
    std::vector<Range> ranges;
    ranges.reserve(zip->Members.size());
    for (uint32_t i = 0; i < zip->Members.size(); ++i) {
        const ZipMember& m = zip->Members[i];
        if ((m.Problems & kZipNoLocalHeader) != 0) continue;
        // Data that runs past the end of the file is taken to the end.
        const uint64_t end = m.DataOffset != 0 && Fits(zip->Image, m.DataOffset, m.CompressedSize)
                                 ? m.DataOffset + m.CompressedSize
                                 : zip->Image.size;
        // The max gives each range at least one byte, so two members whose headers share an offset
        // still overlap.
        ranges.push_back(Range{m.LocalOffset, std::max(end, m.LocalOffset + 1), i});
    }
    // Sorting by start and then by index keeps the order stable when starts are equal.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.Begin != b.Begin ? a.Begin < b.Begin : a.Index < b.Index;
    });
    // A sweep: maxEnd is the farthest end seen so far and holder the member that reached it. For A
    // [0,100), B [50,80), C [90,120), B and C each begin before 100, so both are marked together
    // with A.
    uint64_t maxEnd = 0;
    uint32_t holder = 0;
    bool any = false;
    for (const Range& r : ranges) {
        if (any && r.Begin < maxEnd) {
            zip->Members[r.Index].Problems |= kZipOverlaps;
            zip->Members[holder].Problems |= kZipOverlaps;
            zip->Problems |= kZipOverlappingMembers;
        }
        if (!any || r.End > maxEnd) {
            maxEnd = r.End;
            holder = r.Index;
        }
        any = true;
    }
}

// Without a readable directory: the local headers, when they hold a member.
ZipOpenError WalkInstead(ZipPackage* zip, ZipOpenError error) {
    // The package is reset but keeps the image, so nothing from the failed directory read survives
    // into the walk.
    const ByteView image = zip->Image;
    *zip = ZipPackage{};
    zip->Image = image;
    WalkLocalHeaders(zip);
    if (zip->Members.empty()) {
        *zip = ZipPackage{};
        zip->Image = image;
        return error;
    }
    SetBoundaries(zip);
    return ZipOpenError::None;
}

}  // namespace

ZipOpenError ReadZip(ByteView image, ZipPackage* zip) {
    *zip = ZipPackage{};
    zip->Image = image;
    uint64_t end = 0;
    if (!FindEnd(image, &end)) return WalkInstead(zip, ZipOpenError::NoEndRecord);
    zip->EndOffset = end;
    uint16_t count16 = 0, commentLen = 0;
    uint32_t cdSize32 = 0, cdOffset32 = 0;
    // End-record fields: total entries at 10, directory size at 12, directory offset at 16,
    // comment length at 20.
    ReadU16LE(image, end + 10, &count16);
    ReadU32LE(image, end + 12, &cdSize32);
    ReadU32LE(image, end + 16, &cdOffset32);
    ReadU16LE(image, end + 20, &commentLen);
    if (end + kEndSize + commentLen != image.size) zip->Problems |= kZipTrailingBytes;
    uint64_t count = count16, cdSize = cdSize32, cdOffset = cdOffset32;
    uint64_t directoryEnd = end;  // where the directory should stop

    // The ZIP64 locator sits right before the end record.
    if (end >= kZip64LocatorSize && HasSig(image, end - kZip64LocatorSize, kZip64LocatorSig)) {
        uint64_t recordAt = 0;
        ReadU64LE(image, end - kZip64LocatorSize + 8, &recordAt);
        // Where a ZIP64 end record would sit if it lay right before the locator, or 0 when there
        // is no room for one.
        const uint64_t adjacent = end - kZip64LocatorSize >= kZip64EndSize ? end - kZip64LocatorSize - kZip64EndSize : 0;
        // The offset the locator states is used only when a whole record is there; otherwise the
        // adjacent position is tried.
        if (!(HasSig(image, recordAt, kZip64EndSig) && Fits(image, recordAt, kZip64EndSize))) recordAt = adjacent;
        if (HasSig(image, recordAt, kZip64EndSig) && Fits(image, recordAt, kZip64EndSize)) {
            zip->Zip64 = true;
            // The ZIP64 record's entry count, directory size and directory offset, at 32, 40 and
            // 48.
            ReadU64LE(image, recordAt + 32, &count);
            ReadU64LE(image, recordAt + 40, &cdSize);
            ReadU64LE(image, recordAt + 48, &cdOffset);
            directoryEnd = recordAt;
        } else {
            zip->Problems |= kZipBadZip64End;
        }
    }
    zip->ClaimedMembers = count;
    zip->CentralSize = cdSize;

    // Where the directory is: where it says, or, when bytes were put before
    // the package, right before the end record.
    uint64_t start = cdOffset;
    // No directory at the stated offset, but one at directoryEnd - cdSize, further in: the
    // difference is taken as bytes put before the package. Stated 1000, size 200, directoryEnd
    // 1500 give start 1300 and PrefixBytes 300, which is added to each local offset below.
    if (!HasSig(image, cdOffset, kCentralSig) && cdSize <= directoryEnd && directoryEnd - cdSize > cdOffset &&
        HasSig(image, directoryEnd - cdSize, kCentralSig)) {
        start = directoryEnd - cdSize;
        zip->PrefixBytes = start - cdOffset;
        zip->Problems |= kZipPrefixBytes;
    }
    if (start > image.size) return WalkInstead(zip, ZipOpenError::CentralOutside);
    zip->CentralOffset = start;

    // At most kZipCentralDirectoryLimit bytes of the directory are read, whatever size it claims.
    uint64_t readable = cdSize;
    if (readable > kZipCentralDirectoryLimit) {
        readable = kZipCentralDirectoryLimit;
        zip->Problems |= kZipCentralTooLarge;
    }
    // The view is clipped to the end of the file and to the limit. When it is shorter than
    // `readable`, the file ended first.
    ByteView cd = TailView(image, start);
    if (readable < cd.size) cd.size = static_cast<size_t>(readable);
    if (cd.size < readable) zip->Problems |= kZipCentralTruncated;

    // The reservation is also bounded by how many 46-byte entries the bytes can hold, so a huge
    // claimed count cannot force a large allocation.
    const uint64_t expect = std::min<uint64_t>({count, kZipMemberLimit, cd.size / kCentralSize});
    zip->Members.reserve(static_cast<size_t>(expect));
    uint64_t p = 0;
    while (p < cd.size) {
        // Entries must follow one another directly. Anything else ends the directory, and it
        // counts as truncated only when fewer entries than claimed were read.
        if (!HasSig(cd, p, kCentralSig)) {
            if (zip->Members.size() < count) zip->Problems |= kZipCentralTruncated;
            break;
        }
        if (zip->Members.size() == kZipMemberLimit) {
            zip->Problems |= kZipTooManyMembers;
            break;
        }
        uint16_t nameLen = 0, extraLen = 0, commentLen2 = 0;
        // The comment length is the last length needed to size the entry. Other fixed reads may
        // fail quietly, but the Fits check on the whole entry then rejects it.
        if (!ReadU16LE(cd, p + 32, &commentLen2)) {
            zip->Problems |= kZipCentralTruncated;
            break;
        }
        ZipMember m;
        uint32_t crc = 0, comp = 0, uncomp = 0, local = 0;
        uint16_t disk = 0;
        ReadU16LE(cd, p + 8, &m.Flags);
        ReadU16LE(cd, p + 10, &m.Method);
        ReadU32LE(cd, p + 16, &crc);
        ReadU32LE(cd, p + 20, &comp);
        ReadU32LE(cd, p + 24, &uncomp);
        ReadU16LE(cd, p + 28, &nameLen);
        ReadU16LE(cd, p + 30, &extraLen);
        ReadU16LE(cd, p + 34, &disk);
        ReadU32LE(cd, p + 42, &local);
        // Computed in 64 bits: 46 plus three 16-bit lengths.
        const uint64_t entrySize = uint64_t{kCentralSize} + nameLen + extraLen + commentLen2;
        if (!Fits(cd, p, entrySize)) {
            zip->Problems |= kZipCentralTruncated;
            break;
        }
        m.Crc = crc;
        m.CompressedSize = comp;
        m.UncompressedSize = uncomp;
        m.LocalOffset = local;
        m.Name = NameAt(cd, p + kCentralSize, nameLen);
        ByteView extra;
        SubView(cd, p + kCentralSize + nameLen, extraLen, &extra);
        // The ZIP64 record lists uncompressed size, compressed size, then local offset, in that
        // order.
        uint64_t* fields[] = {&m.UncompressedSize, &m.CompressedSize, &m.LocalOffset};
        if (!ApplyZip64Extra(extra, fields, 3)) m.Problems |= kZipBadZip64Extra;
        // The prefix shift is skipped only where the addition would wrap.
        if (m.LocalOffset <= UINT64_MAX - zip->PrefixBytes) m.LocalOffset += zip->PrefixBytes;
        if ((m.Flags & kFlagEncrypted) != 0) m.Problems |= kZipEncrypted;
        if ((m.Flags & kFlagDescriptor) != 0) m.Problems |= kZipDataDescriptor;
        if (m.Method != kMethodStored && m.Method != kMethodDeflate) m.Problems |= kZipUnsupportedMethod;
        // Runs after every central field is set, because ReadLocal compares against them.
        ReadLocal(image, &m);
        zip->Members.push_back(m);
        p += entrySize;
    }
    // A member limit cut the count on purpose, so a count mismatch is not flagged then.
    if (zip->Members.size() != count && !(zip->Problems & kZipTooManyMembers)) zip->Problems |= kZipCountDisagrees;
    // Members found outside the directory must exist before overlaps are marked and boundaries
    // collected, so both see them.
    FindLocalOnlyMembers(zip);
    MarkOverlaps(zip);
    SetBoundaries(zip);
    return ZipOpenError::None;
}

// Appends at most `limit` bytes of the member's data to `out`, using the central method and
// compressed size only. It checks CRC and size only when the output is complete.
ZipDataResult InflateZipMember(const ZipPackage& zip, const ZipMember& member, size_t limit,
                               std::vector<uint8_t>* out) {
    ZipDataResult r;
    if ((member.Problems & kZipEncrypted) != 0) {
        r.End = ZipDataEnd::Encrypted;
        return r;
    }
    if (member.Method != kMethodStored && member.Method != kMethodDeflate) {
        r.End = ZipDataEnd::Unsupported;
        return r;
    }
    if ((member.Problems & kZipNoLocalHeader) != 0 || member.DataOffset == 0) {
        r.End = ZipDataEnd::NoData;
        return r;
    }
    ByteView data = TailView(zip.Image, member.DataOffset);
    // Data that runs past the file is read to the file's end instead.
    const bool fits = member.CompressedSize <= data.size;
    if (fits) data.size = static_cast<size_t>(member.CompressedSize);
    const size_t start = out->size();

    if (member.Method == kMethodStored) {
        const size_t n = std::min(data.size, limit);
        out->insert(out->end(), data.data, data.data + n);
        // Stored: Complete when every compressed byte was copied, Limit when the limit stopped the
        // copy, Truncated when the file ran out. A zero-size member gives Complete.
        if (n == member.CompressedSize) r.End = ZipDataEnd::Complete;
        else if (n == limit) r.End = ZipDataEnd::Limit;
        else r.End = ZipDataEnd::Truncated;
    } else {
        const InflateResult ir = InflateBounded(data, InflateFormat::Raw, limit, out);
        switch (ir.End) {
            case InflateEnd::Complete: r.End = ZipDataEnd::Complete; break;
            case InflateEnd::Limit: r.End = ZipDataEnd::Limit; break;
            case InflateEnd::Truncated: r.End = ZipDataEnd::Truncated; break;
            case InflateEnd::Damaged: r.End = ZipDataEnd::Damaged; break;
        }
    }
    r.Produced = out->size() - start;
    if (r.End == ZipDataEnd::Complete) {
        // The CRC covers only the bytes this call appended, from offset `start`.
        const uLong crc = crc32_z(0L, out->data() + start, static_cast<z_size_t>(r.Produced));
        r.Crc = crc == member.Crc ? ZipCrc::Match : ZipCrc::Mismatch;
        r.SizeMatches = r.Produced == member.UncompressedSize;
    }
    return r;
}

namespace {

// `method` applied to `size` bytes at the member's data offset (clipped to
// the file: then a reading that uses them all is Truncated).
void ReadOneWay(const ZipPackage& zip, const ZipMember& m, uint16_t method, uint64_t size, size_t limit,
                ZipReading* r) {
    // Fills one reading with `method` over `size` bytes. The result is kept in r->Bytes and
    // replaces them for stored data.
    r->Method = method;
    ByteView data = TailView(zip.Image, m.DataOffset);
    const bool clipped = size > data.size;
    if (!clipped) data.size = static_cast<size_t>(size);
    r->DataSize = data.size;
    std::vector<uint8_t>& out = r->Bytes;
    ZipDataResult& res = r->Result;
    if (method == kMethodStored) {
        const size_t n = std::min(data.size, limit);
        out.assign(data.data, data.data + n);
        // Stored data cut by the limit is Limit even when it was also clipped. Clipped data that
        // was read whole is Truncated.
        if (n < data.size) res.End = ZipDataEnd::Limit;
        else res.End = clipped ? ZipDataEnd::Truncated : ZipDataEnd::Complete;
    } else {
        // Room for the size the central header gives, as far as the data
        // could make it (deflate expands at most 1032 times) and the limit
        // allows: a member's bytes are allocated once instead of regrown.
        constexpr uint64_t kDeflateMaxExpansion = 1032;
        // Data of 10 bytes whose header claims 1e9 bytes, with a limit of 1e6, reserves min(1e9,
        // 1e6, 10320) = 10320 bytes.
        out.reserve(static_cast<size_t>(std::min<uint64_t>({m.UncompressedSize, limit, data.size * kDeflateMaxExpansion})));
        switch (InflateBounded(data, InflateFormat::Raw, limit, &out).End) {
            case InflateEnd::Complete: res.End = ZipDataEnd::Complete; break;
            case InflateEnd::Limit: res.End = ZipDataEnd::Limit; break;
            case InflateEnd::Truncated: res.End = ZipDataEnd::Truncated; break;
            case InflateEnd::Damaged: res.End = ZipDataEnd::Damaged; break;
        }
    }
    res.Produced = out.size();
    if (res.End == ZipDataEnd::Complete) {
        const uLong crc = crc32_z(0L, out.data(), static_cast<z_size_t>(out.size()));
        res.Crc = crc == m.Crc ? ZipCrc::Match : ZipCrc::Mismatch;
        // The local header's CRC is checked too, since a reading may follow the local header's
        // method or size.
        r->LocalCrcMatches = crc == m.LocalCrc;
        res.SizeMatches = out.size() == m.UncompressedSize;
    }
}

bool Supported(uint16_t method) { return method == kMethodStored || method == kMethodDeflate; }

}  // namespace

// Gives one reading when the headers agree and the plain reading is complete with a matching CRC.
// Otherwise it tries each method the headers name over the longest extent either header or the
// next boundary allows, and keeps the distinct results.
void ReadZipMemberReadings(const ZipPackage& zip, const ZipMember& m, size_t limit, ZipReadings* out) {
    out->Readings.clear();
    out->Alternatives = false;
    out->Produced = 0;
    if ((m.Problems & kZipNoLocalHeader) != 0 || m.DataOffset == 0) {
        out->PlainEnd = ZipDataEnd::NoData;
        return;
    }
    // Encryption stops every reading only when both headers set the flag. When just one does,
    // readings are still tried.
    if ((m.Flags & kFlagEncrypted) != 0 && (m.LocalFlags & kFlagEncrypted) != 0) {
        out->PlainEnd = ZipDataEnd::Encrypted;
        return;
    }
    // The plain reading: central method over the central compressed size.
    ZipReading plain;
    plain.Extent = ZipExtent::CentralSize;
    plain.MethodFrom = m.Method == m.LocalMethod ? ZipMethodFrom::Both : ZipMethodFrom::Central;
    plain.Ways = ZipWayBit(plain.MethodFrom, ZipExtent::CentralSize);
    const bool plainRead = Supported(m.Method);
    if (plainRead) {
        ReadOneWay(zip, m, m.Method, m.CompressedSize, limit, &plain);
        out->PlainEnd = plain.Result.End;
    } else {
        out->PlainEnd = ZipDataEnd::Unsupported;
    }
    // Any of these bits means another method or extent might give different bytes.
    constexpr uint32_t kDisagreement =
        kZipMethodDisagrees | kZipSizeDisagrees | kZipFlagsDisagree | kZipNoCentralEntry | kZipDataOutsideFile;
    const bool plainGood =
        plainRead && plain.Result.End == ZipDataEnd::Complete && plain.Result.Crc == ZipCrc::Match;
    if ((m.Problems & kDisagreement) == 0 && plainGood) {
        out->Produced = plain.Bytes.size();
        out->Readings.push_back(std::move(plain));
        return;
    }
    out->Alternatives = true;

    // The extents either header gives, and the one up to the next header.
    struct Extent {
        ZipExtent Kind;
        uint64_t Size;
    };
    Extent extents[3];
    int count = 0;
    extents[count++] = Extent{ZipExtent::CentralSize, m.CompressedSize};
    // A descriptor's zero local size is no extent. A walked member's local size is already its
    // central size.
    const bool descriptorZeros = (m.LocalFlags & kFlagDescriptor) != 0 && m.LocalCompressedSize == 0;
    if (!descriptorZeros && (m.Problems & kZipNoCentralEntry) == 0)
        extents[count++] = Extent{ZipExtent::LocalSize, m.LocalCompressedSize};
    // upper_bound gives the first boundary strictly after the data offset, so the member's own
    // header offset is never chosen.
    const auto next = std::upper_bound(zip.Boundaries.begin(), zip.Boundaries.end(), m.DataOffset);
    const uint64_t nextAt = next == zip.Boundaries.end() ? zip.Image.size : *next;
    // > 0 unless a descriptor fills the gap: the boundary lies after the data offset.
    extents[count++] = Extent{ZipExtent::NextHeader, WithoutDescriptor(zip.Image, m.DataOffset, nextAt) - m.DataOffset};
    const uint64_t room = zip.Image.size - m.DataOffset;

    struct Method {
        uint16_t Code;
        ZipMethodFrom From;
    };
    // One method when both headers agree; otherwise the central method first, then the local one.
    Method methods[2];
    int methodCount = 0;
    if (m.Method == m.LocalMethod) {
        methods[methodCount++] = Method{m.Method, ZipMethodFrom::Both};
    } else {
        methods[methodCount++] = Method{m.Method, ZipMethodFrom::Central};
        methods[methodCount++] = Method{m.LocalMethod, ZipMethodFrom::Local};
    }
    for (int i = 0; i < methodCount; ++i) {
        const Method& method = methods[i];
        if (!Supported(method.Code)) continue;
        // The longest extent (clipped to the file) holds every shorter one.
        int longest = 0;
        uint32_t ways = 0;
        for (int e = 0; e < count; ++e) {
            ways |= ZipWayBit(method.From, extents[e].Kind);
            // The strict comparison keeps the earlier extent on a tie, so the central size wins
            // over an equal local or next-header size.
            if (std::min(extents[e].Size, room) > std::min(extents[longest].Size, room)) longest = e;
        }
        ZipReading r;
        // The plain reading is reused when it used the same method and extent, which saves a
        // second inflate.
        if (plainRead && method.Code == m.Method && longest == 0) {
            r = std::move(plain);
        } else {
            ReadOneWay(zip, m, method.Code, extents[longest].Size, limit, &r);
        }
        r.MethodFrom = method.From;
        r.Extent = extents[longest].Kind;
        r.Ways = ways;
        // An empty result adds no reading.
        if (r.Bytes.empty()) continue;
        bool same = false;
        // Identical bytes are kept once, and every reading already equal to them takes the new way
        // bits.
        for (ZipReading& k : out->Readings) {
            if (k.Bytes == r.Bytes) {
                k.Ways |= r.Ways;
                same = true;
            }
        }
        if (same) continue;
        out->Produced += r.Bytes.size();
        out->Readings.push_back(std::move(r));
    }
}

std::string ZipWaysText(uint32_t ways) {
    static const char* const kFrom[] = {"both headers' method", "central method", "local method"};
    static const char* const kExtent[] = {"central size", "local size", "up to the next header"};
    std::string s;
    // Bit f*3+e names kFrom[f] with kExtent[e]. Ways with only bit 4 set give "central method,
    // local size".
    for (uint32_t f = 0; f < 3; ++f) {
        for (uint32_t e = 0; e < 3; ++e) {
            if ((ways & (1u << (f * 3 + e))) == 0) continue;
            if (!s.empty()) s += "; ";
            s += kFrom[f];
            s += ", ";
            s += kExtent[e];
        }
    }
    return s;
}

bool IsOfficePackage(const ZipPackage& zip) {
    // A package counts only when it begins with a local header and has a member named
    // "[Content_Types].xml", compared ignoring ASCII case, so "[content_types].XML" matches.
    if (!HasSig(zip.Image, 0, kLocalSig)) return false;
    constexpr std::string_view kTypes = "[Content_Types].xml";
    for (const ZipMember& m : zip.Members) {
        if (m.Name.size() != kTypes.size()) continue;
        bool same = true;
        for (size_t i = 0; i < kTypes.size() && same; ++i) {
            char a = m.Name[i], b = kTypes[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return true;
    }
    return false;
}

namespace {

constexpr BitText kMemberTexts[] = {
    {kZipEncrypted, "encrypted"},
    {kZipDataDescriptor, "sizes in a data descriptor"},
    {kZipUnsupportedMethod, "unsupported method"},
    {kZipNoLocalHeader, "no local header"},
    {kZipNameDisagrees, "local name differs"},
    {kZipSizeDisagrees, "local sizes differ"},
    {kZipMethodDisagrees, "local method differs"},
    {kZipOverlaps, "overlaps another member"},
    {kZipDataOutsideFile, "data runs past the end of the file"},
    {kZipBadZip64Extra, "ZIP64 field missing"},
    {kZipFlagsDisagree, "local flags differ"},
    {kZipNoCentralEntry, "no central directory entry"},
};

constexpr BitText kPackageTexts[] = {
    {kZipCentralTruncated, "central directory truncated"},
    {kZipCentralTooLarge, "central directory larger than the limit"},
    {kZipTooManyMembers, "more members than the limit"},
    {kZipCountDisagrees, "member count differs from the end record"},
    {kZipTrailingBytes, "bytes after the end record"},
    {kZipPrefixBytes, "bytes before the package"},
    {kZipBadZip64End, "ZIP64 end record unreadable"},
    {kZipOverlappingMembers, "overlapping members"},
    {kZipNoCentralDirectory, "no central directory: walked through its local headers"},
    {kZipWalkSkippedBytes, "bytes skipped between local headers"},
    {kZipWalkInflateLimit, "local-header walk inflate limit reached"},
    {kZipWalkTooManyMembers, "more local headers than the limit"},
    {kZipLocalOnlyMembers, "local headers no central entry names"},
};

}  // namespace

// Looks a single problem bit up in its table.
const char* ZipMemberProblemText(uint32_t bit) { return FindText(kMemberTexts, bit); }
const char* ZipPackageProblemText(uint32_t bit) { return FindText(kPackageTexts, bit); }

const char* ZipOpenErrorText(ZipOpenError e) {
    switch (e) {
        case ZipOpenError::None: return "readable";
        case ZipOpenError::NoEndRecord: return "no end-of-central-directory record";
        case ZipOpenError::CentralOutside: return "central directory outside the file";
    }
    // Reached only for a value outside the enumerators.
    return "unreadable";
}

const char* ZipDataEndText(ZipDataEnd e) {
    switch (e) {
        case ZipDataEnd::Complete: return "complete";
        case ZipDataEnd::Limit: return "limit reached";
        case ZipDataEnd::Truncated: return "truncated";
        case ZipDataEnd::Damaged: return "damaged";
        case ZipDataEnd::Unsupported: return "unsupported method";
        case ZipDataEnd::Encrypted: return "encrypted";
        case ZipDataEnd::NoData: return "no local header";
    }
    // A value outside the enumerators reads as damaged.
    return "damaged";
}
