#include "embedded/ppt_records.h"

#include <algorithm>
#include <cstring>

#include "base/limits.h"

namespace {

struct Frame {
    uint64_t End = 0;    // where the container's body ends
    uint32_t Depth = 0;  // depth of the records it holds
};

struct Header {
    uint16_t Version = 0;
    uint16_t Instance = 0;
    uint16_t Type = 0;
    uint32_t Length = 0;
};

bool ReadHeader(ByteView v, uint64_t at, Header* h) {
    uint16_t verInst = 0;
    if (!ReadU16LE(v, at, &verInst) || !ReadU16LE(v, at + 2, &h->Type) || !ReadU32LE(v, at + 4, &h->Length))
        return false;
    h->Version = static_cast<uint16_t>(verInst & 0x000F);
    h->Instance = static_cast<uint16_t>(verInst >> 4);
    return true;
}

// The record at `at` whose body (clipped to `end`) is [at + 8, bodyEnd).
PptOleObject MakeOleObject(ByteView stream, uint64_t at, const Header& h, uint64_t bodyEnd, bool clipped,
                           uint32_t depth) {
    PptOleObject o;
    o.Offset = at;
    o.Depth = depth;
    o.Version = h.Version;
    o.Instance = h.Instance;
    o.Compressed = h.Instance == 1;
    o.RecordLength = h.Length;
    o.Clipped = clipped;
    const uint64_t bodyStart = at + kPptRecordHeaderSize;
    ByteView body;
    SubView(stream, bodyStart, bodyEnd - bodyStart, &body);
    if (o.Compressed && ReadU32LE(body, 0, &o.ClaimedSize)) {
        o.HasClaimedSize = true;
        body = TailView(body, 4);
    }
    o.Payload = body;
    return o;
}

PptCryptSession MakeCryptSession(ByteView stream, uint64_t at, const Header& h, uint64_t bodyEnd, bool clipped) {
    PptCryptSession c;
    c.Offset = at;
    c.RecordLength = h.Length;
    c.Clipped = clipped;
    ByteView body;
    SubView(stream, at + kPptRecordHeaderSize, bodyEnd - at - kPptRecordHeaderSize, &body);
    c.HasVersion = ReadU16LE(body, 0, &c.VersionMajor) && ReadU16LE(body, 2, &c.VersionMinor);
    return c;
}

// A zlib header (RFC 1950) with deflate, a window of at most 32 KiB and no
// preset dictionary: what a compressed ExOleObjStg's data starts with.
bool LooksLikeZlib(ByteView v) {
    uint8_t cmf = 0, flg = 0;
    if (!ReadU8(v, 0, &cmf) || !ReadU8(v, 1, &flg)) return false;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

bool LooksLikeCompoundFile(ByteView v) {
    return Fits(v, 0, sizeof kCompoundSignature) &&
           std::memcmp(v.data, kCompoundSignature, sizeof kCompoundSignature) == 0;
}

bool LooksLikeObject(const PptOleObject& o) {
    return o.Compressed ? o.HasClaimedSize && LooksLikeZlib(o.Payload) : LooksLikeCompoundFile(o.Payload);
}

bool WalkedCryptSessionAt(const PptRecordWalk& walk, uint64_t at) {
    for (const PptCryptSession& c : walk.CryptSessions)
        if (!c.FoundBySearch && c.Offset == at) return true;
    return false;
}

void WalkTree(ByteView stream, PptRecordWalk* out) {
    std::vector<Frame> stack;
    stack.push_back(Frame{stream.size, 0});
    uint64_t pos = 0;
    while (!stack.empty()) {
        const Frame f = stack.back();
        if (pos >= f.End) {
            stack.pop_back();
            continue;
        }
        if (f.End - pos < kPptRecordHeaderSize) {
            ++out->ShortTails;
            pos = f.End;
            continue;
        }
        if (out->Records == kPptRecordLimit) {
            out->RecordLimitReached = true;
            return;
        }
        Header h;
        ReadHeader(stream, pos, &h);  // fits: at least 8 bytes remain before f.End <= stream.size
        ++out->Records;
        out->MaxDepth = std::max(out->MaxDepth, f.Depth);
        const uint64_t bodyStart = pos + kPptRecordHeaderSize;
        uint64_t bodyEnd = bodyStart + h.Length;
        const bool clipped = h.Length > f.End - bodyStart;
        if (clipped) {
            if (out->ClippedRecords == 0) out->FirstClippedAt = pos;
            ++out->ClippedRecords;
            bodyEnd = f.End;
        }
        if (h.Type == kPptExOleObjStg) {
            if (out->OleObjects.size() < kPptOleObjectLimit)
                out->OleObjects.push_back(MakeOleObject(stream, pos, h, bodyEnd, clipped, f.Depth));
            else
                out->OleObjectLimitReached = true;
        } else if (h.Type == kPptCryptSession10Container && h.Version == 0xF) {
            if (out->CryptSessions.size() < kPptCryptSessionLimit)
                out->CryptSessions.push_back(MakeCryptSession(stream, pos, h, bodyEnd, clipped));
            else
                out->CryptSessionLimitReached = true;
            pos = bodyEnd;  // it holds an encryption header, not records
            continue;
        }
        if (h.Version != 0xF) {
            pos = bodyEnd;
            continue;
        }
        if (f.Depth + 1 > kPptRecordDepthLimit) {
            out->DepthLimitReached = true;
            pos = bodyEnd;
            continue;
        }
        stack.push_back(Frame{bodyEnd, f.Depth + 1});
        pos = bodyStart;
    }
}

// Ranges [Offset, body end) of the objects the tree walk found whose body
// looks like an object (a bogus record in garbage can claim the rest of the
// stream), merged, in stream order: the search does not look inside them, so
// that the records of an embedded presentation stay its own.
struct Range {
    uint64_t Begin = 0;
    uint64_t End = 0;
};

std::vector<Range> WalkedRanges(const PptRecordWalk& walk) {
    std::vector<Range> r;
    for (const PptOleObject& o : walk.OleObjects) {
        if (!LooksLikeObject(o)) continue;
        // The body is the size field (when read) followed by the payload.
        const uint64_t body = (o.HasClaimedSize ? 4 : 0) + static_cast<uint64_t>(o.Payload.size);
        r.push_back(Range{o.Offset, o.Offset + kPptRecordHeaderSize + body});
    }
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.Begin < b.Begin; });
    std::vector<Range> merged;
    for (const Range& x : r) {
        if (!merged.empty() && x.Begin <= merged.back().End) merged.back().End = std::max(merged.back().End, x.End);
        else merged.push_back(x);
    }
    return merged;
}

void Search(ByteView stream, PptRecordWalk* out) {
    if (stream.size < kPptRecordHeaderSize) return;
    const std::vector<Range> skip = WalkedRanges(*out);
    size_t next = 0;           // first range that may still cover pos
    uint64_t foundUntil = 0;   // end of the last object this search took
    const uint8_t* b = stream.data;
    for (uint64_t pos = 0; pos + kPptRecordHeaderSize <= stream.size; ++pos) {
        const bool ole = b[pos + 2] == 0x11 && b[pos + 3] == 0x10 && (b[pos] == 0x00 || b[pos] == 0x10) &&
                         b[pos + 1] == 0x00;
        const bool crypt = b[pos + 2] == 0x14 && b[pos + 3] == 0x2F && b[pos] == 0x0F && b[pos + 1] == 0x00;
        if (!ole && !crypt) continue;
        if (crypt) {
            if (WalkedCryptSessionAt(*out, pos)) continue;
        } else {
            while (next < skip.size() && skip[next].End <= pos) ++next;
            if (next < skip.size() && skip[next].Begin <= pos) continue;
            if (pos < foundUntil) continue;
        }
        Header h;
        ReadHeader(stream, pos, &h);
        const uint64_t bodyStart = pos + kPptRecordHeaderSize;
        const bool clipped = h.Length > stream.size - bodyStart;
        const uint64_t bodyEnd = clipped ? stream.size : bodyStart + h.Length;
        if (ole) {
            PptOleObject o = MakeOleObject(stream, pos, h, bodyEnd, clipped, 0);
            if (!LooksLikeObject(o)) continue;
            if (out->OleObjects.size() >= kPptOleObjectLimit) {
                out->OleObjectLimitReached = true;
                continue;
            }
            o.FoundBySearch = true;
            out->OleObjects.push_back(o);
            foundUntil = bodyEnd;
        } else {
            PptCryptSession c = MakeCryptSession(stream, pos, h, bodyEnd, clipped);
            if (!c.HasVersion || c.VersionMajor < 2 || c.VersionMajor > 4 || c.VersionMinor != 2) continue;
            if (out->CryptSessions.size() >= kPptCryptSessionLimit) {
                out->CryptSessionLimitReached = true;
                continue;
            }
            c.FoundBySearch = true;
            out->CryptSessions.push_back(c);
        }
    }
}

}  // namespace

void WalkPptRecords(ByteView stream, PptRecordWalk* out) {
    *out = PptRecordWalk{};
    WalkTree(stream, out);
    Search(stream, out);
}

void ReadPptOleObject(const PptOleObject& object, size_t limit, PptOleBytes* out) {
    out->Bytes.clear();
    out->SizeDisagrees = false;
    if (!object.Compressed) {
        const size_t n = std::min(object.Payload.size, limit);
        out->Bytes.assign(object.Payload.data, object.Payload.data + n);
        if (object.Payload.size > limit) out->End = InflateEnd::Limit;
        else out->End = object.Clipped ? InflateEnd::Truncated : InflateEnd::Complete;
        return;
    }
    if (!object.HasClaimedSize) {
        out->End = InflateEnd::Truncated;
        return;
    }
    const InflateResult r = InflateBounded(object.Payload, InflateFormat::Zlib, limit, &out->Bytes);
    out->End = r.End;
    const uint64_t got = out->Bytes.size();
    out->SizeDisagrees = got > object.ClaimedSize || (r.End == InflateEnd::Complete && got != object.ClaimedSize);
}

bool PptHasEncryptedSummary(const CfbFile& file, const CfbChildren& root) {
    for (uint32_t id : root.Ids) {
        const CfbEntry& e = CfbEntryAt(file, id);
        if (e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), u"EncryptedSummary")) return true;
    }
    return false;
}
