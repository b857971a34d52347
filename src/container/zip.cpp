#include "container/zip.h"

#include "base/bit_text.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/limits.h"

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kEndSize = 22;
constexpr uint32_t kZip64LocatorSize = 20;
constexpr uint32_t kZip64EndSize = 56;
constexpr uint32_t kCentralSize = 46;
constexpr uint32_t kLocalSize = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

bool HasSig(ByteView v, uint64_t off, uint32_t sig) {
    uint32_t s = 0;
    return ReadU32LE(v, off, &s) && s == sig;
}

std::string_view NameAt(ByteView v, uint64_t off, uint64_t n) {
    ByteView s;
    if (!SubView(v, off, n, &s)) return {};
    return std::string_view(reinterpret_cast<const char*>(s.data), s.size);
}

// The ZIP64 extra field of a header: replaces, in order, each of the fields
// whose 32-bit value is 0xFFFFFFFF. False when one is missing.
bool ApplyZip64Extra(ByteView extra, uint64_t* fields[], int count) {
    bool needed = false;
    for (int i = 0; i < count; ++i) needed = needed || *fields[i] == 0xFFFFFFFF;
    if (!needed) return true;
    uint64_t p = 0;
    while (Fits(extra, p, 4)) {
        uint16_t id = 0, len = 0;
        ReadU16LE(extra, p, &id);
        ReadU16LE(extra, p + 2, &len);
        ByteView body;
        if (!SubView(extra, p + 4, len, &body)) return false;
        if (id == kZip64ExtraId) {
            uint64_t q = 0;
            for (int i = 0; i < count; ++i) {
                if (*fields[i] != 0xFFFFFFFF) continue;
                if (!ReadU64LE(body, q, fields[i])) return false;
                q += 8;
            }
            return true;
        }
        p += 4 + uint64_t{len};
    }
    return false;
}

// Finds the end record: the one nearest the end whose comment fits in the file.
bool FindEnd(ByteView image, uint64_t* pos) {
    if (image.size < kEndSize) return false;
    const uint64_t last = image.size - kEndSize;
    const uint64_t first = image.size > kZipEndSearch ? image.size - kZipEndSearch : 0;
    for (uint64_t p = last + 1; p-- > first;) {
        if (image.data[p] != 'P' || !HasSig(image, p, kEndSig)) continue;
        uint16_t commentLen = 0;
        ReadU16LE(image, p + 20, &commentLen);
        if (Fits(image, p + kEndSize, commentLen)) {
            *pos = p;
            return true;
        }
    }
    return false;
}

void ReadLocal(ByteView image, ZipMember* m) {
    if (!HasSig(image, m->LocalOffset, kLocalSig) || !Fits(image, m->LocalOffset, kLocalSize)) {
        m->Problems |= kZipNoLocalHeader;
        return;
    }
    const uint64_t o = m->LocalOffset;
    uint16_t nameLen = 0, extraLen = 0;
    uint32_t comp = 0, uncomp = 0;
    ReadU16LE(image, o + 6, &m->LocalFlags);
    ReadU16LE(image, o + 8, &m->LocalMethod);
    ReadU32LE(image, o + 18, &comp);
    ReadU32LE(image, o + 22, &uncomp);
    ReadU16LE(image, o + 26, &nameLen);
    ReadU16LE(image, o + 28, &extraLen);
    m->LocalCompressedSize = comp;
    m->LocalUncompressedSize = uncomp;
    m->LocalName = NameAt(image, o + kLocalSize, nameLen);
    if (m->LocalName.size() != nameLen) m->Problems |= kZipDataOutsideFile;
    ByteView extra;
    if (SubView(image, o + kLocalSize + nameLen, extraLen, &extra)) {
        // A local ZIP64 field holds both sizes when either is 0xFFFFFFFF.
        if (comp == 0xFFFFFFFF || uncomp == 0xFFFFFFFF) {
            m->LocalUncompressedSize = 0xFFFFFFFF;
            m->LocalCompressedSize = 0xFFFFFFFF;
            uint64_t* fields[] = {&m->LocalUncompressedSize, &m->LocalCompressedSize};
            if (!ApplyZip64Extra(extra, fields, 2)) m->Problems |= kZipBadZip64Extra;
        }
    }
    const uint64_t data = o + kLocalSize + nameLen + extraLen;
    if (data > image.size) {
        m->Problems |= kZipDataOutsideFile;
    } else {
        m->DataOffset = data;
        if (!Fits(image, data, m->CompressedSize)) m->Problems |= kZipDataOutsideFile;
    }

    if (m->LocalName != m->Name) m->Problems |= kZipNameDisagrees;
    if (m->LocalMethod != m->Method) m->Problems |= kZipMethodDisagrees;
    const bool descriptorZeros = (m->LocalFlags & kFlagDescriptor) != 0 && m->LocalCompressedSize == 0 &&
                                 m->LocalUncompressedSize == 0;
    if (!descriptorZeros &&
        (m->LocalCompressedSize != m->CompressedSize || m->LocalUncompressedSize != m->UncompressedSize))
        m->Problems |= kZipSizeDisagrees;
    if ((m->LocalFlags & kFlagEncrypted) != 0) m->Problems |= kZipEncrypted;
    if ((m->LocalFlags & kFlagDescriptor) != 0) m->Problems |= kZipDataDescriptor;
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
        ranges.push_back(Range{m.LocalOffset, std::max(end, m.LocalOffset + 1), i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.Begin != b.Begin ? a.Begin < b.Begin : a.Index < b.Index;
    });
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

}  // namespace

ZipOpenError ReadZip(ByteView image, ZipPackage* zip) {
    *zip = ZipPackage{};
    zip->Image = image;
    uint64_t end = 0;
    if (!FindEnd(image, &end)) return ZipOpenError::NoEndRecord;
    zip->EndOffset = end;
    uint16_t count16 = 0, commentLen = 0;
    uint32_t cdSize32 = 0, cdOffset32 = 0;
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
        const uint64_t adjacent = end - kZip64LocatorSize >= kZip64EndSize ? end - kZip64LocatorSize - kZip64EndSize : 0;
        if (!(HasSig(image, recordAt, kZip64EndSig) && Fits(image, recordAt, kZip64EndSize))) recordAt = adjacent;
        if (HasSig(image, recordAt, kZip64EndSig) && Fits(image, recordAt, kZip64EndSize)) {
            zip->Zip64 = true;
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
    if (!HasSig(image, cdOffset, kCentralSig) && cdSize <= directoryEnd && directoryEnd - cdSize > cdOffset &&
        HasSig(image, directoryEnd - cdSize, kCentralSig)) {
        start = directoryEnd - cdSize;
        zip->PrefixBytes = start - cdOffset;
        zip->Problems |= kZipPrefixBytes;
    }
    if (start > image.size) return ZipOpenError::CentralOutside;
    zip->CentralOffset = start;

    uint64_t readable = cdSize;
    if (readable > kZipCentralDirectoryLimit) {
        readable = kZipCentralDirectoryLimit;
        zip->Problems |= kZipCentralTooLarge;
    }
    ByteView cd = TailView(image, start);
    if (readable < cd.size) cd.size = static_cast<size_t>(readable);
    if (cd.size < readable) zip->Problems |= kZipCentralTruncated;

    const uint64_t expect = std::min<uint64_t>({count, kZipMemberLimit, cd.size / kCentralSize});
    zip->Members.reserve(static_cast<size_t>(expect));
    uint64_t p = 0;
    while (p < cd.size) {
        if (!HasSig(cd, p, kCentralSig)) {
            if (zip->Members.size() < count) zip->Problems |= kZipCentralTruncated;
            break;
        }
        if (zip->Members.size() == kZipMemberLimit) {
            zip->Problems |= kZipTooManyMembers;
            break;
        }
        uint16_t nameLen = 0, extraLen = 0, commentLen2 = 0;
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
        uint64_t* fields[] = {&m.UncompressedSize, &m.CompressedSize, &m.LocalOffset};
        if (!ApplyZip64Extra(extra, fields, 3)) m.Problems |= kZipBadZip64Extra;
        if (m.LocalOffset <= UINT64_MAX - zip->PrefixBytes) m.LocalOffset += zip->PrefixBytes;
        if ((m.Flags & kFlagEncrypted) != 0) m.Problems |= kZipEncrypted;
        if ((m.Flags & kFlagDescriptor) != 0) m.Problems |= kZipDataDescriptor;
        if (m.Method != kMethodStored && m.Method != kMethodDeflate) m.Problems |= kZipUnsupportedMethod;
        ReadLocal(image, &m);
        zip->Members.push_back(m);
        p += entrySize;
    }
    if (zip->Members.size() != count && !(zip->Problems & kZipTooManyMembers)) zip->Problems |= kZipCountDisagrees;
    MarkOverlaps(zip);
    return ZipOpenError::None;
}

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
    const bool fits = member.CompressedSize <= data.size;
    if (fits) data.size = static_cast<size_t>(member.CompressedSize);
    const size_t start = out->size();

    if (member.Method == kMethodStored) {
        const size_t n = std::min(data.size, limit);
        out->insert(out->end(), data.data, data.data + n);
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
        const uLong crc = crc32_z(0L, out->data() + start, static_cast<z_size_t>(r.Produced));
        r.Crc = crc == member.Crc ? ZipCrc::Match : ZipCrc::Mismatch;
        r.SizeMatches = r.Produced == member.UncompressedSize;
    }
    return r;
}

bool IsOfficePackage(const ZipPackage& zip) {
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
};

}  // namespace

const char* ZipMemberProblemText(uint32_t bit) { return FindText(kMemberTexts, bit); }
const char* ZipPackageProblemText(uint32_t bit) { return FindText(kPackageTexts, bit); }

const char* ZipOpenErrorText(ZipOpenError e) {
    switch (e) {
        case ZipOpenError::None: return "readable";
        case ZipOpenError::NoEndRecord: return "no end-of-central-directory record";
        case ZipOpenError::CentralOutside: return "central directory outside the file";
    }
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
    return "damaged";
}
