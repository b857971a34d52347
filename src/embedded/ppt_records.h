// The record tree of a PowerPoint `PowerPoint Document` stream, walked for the
// records an analyst needs: every ExOleObjStg (an embedded OLE object or the
// VBA project, stored plainly or as zlib data) and the CryptSession10Container
// that marks an encrypted presentation.
//
// Every record header is 8 bytes: a u16 holding recVer (low 4 bits) and
// recInstance (high 12 bits), a u16 recType and a u32 recLen. recVer 0xF
// makes a container whose body is a sequence of records. No length is
// trusted: a record that claims more than its container (or the stream)
// holds is clipped to it and counted, and the walk never leaves its
// container. Containers are followed with an explicit stack, capped at
// kPptRecordDepthLimit; at most kPptRecordLimit headers are read.
//
// PowerPoint itself reaches objects through the persist directory, so a
// file can hide a record where the tree does not lead (behind a record whose
// length skips it, or after garbage). After the tree walk, the whole stream
// is searched for headers of the two record types that the walk did not
// reach; such a header is only taken when its body looks like what it should
// hold (see PptOleObject::FoundBySearch and WalkPptRecords).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "base/inflate.h"
#include "storage/cfb.h"

constexpr uint16_t kPptExOleObjStg = 0x1011;
constexpr uint16_t kPptCryptSession10Container = 0x2F14;
constexpr uint32_t kPptRecordHeaderSize = 8;

// One ExOleObjStg record.
struct PptOleObject {
    uint64_t Offset = 0;        // of the record header, inside the stream
    uint32_t Depth = 0;         // 0 for a record at the top level of the stream
    uint16_t Version = 0;       // recVer
    uint16_t Instance = 0;      // recInstance: 0 stored plainly, 1 compressed
    bool Compressed = false;    // Instance == 1
    uint32_t RecordLength = 0;  // recLen as stored
    bool Clipped = false;       // recLen ran past its container or the stream
    bool HasClaimedSize = false;
    uint32_t ClaimedSize = 0;   // compressed: the decompressed size the record states
    ByteView Payload;           // the stored object, or the zlib data after the size
    bool FoundBySearch = false; // not on the tree walk's path; found by the search
};

// Where the stream says it is encrypted: a record of the type with recVer
// 0xF (one with another recVer is no such container and is walked as an atom).
// Its body is an encryption header, not records, so the walk does not enter it.
struct PptCryptSession {
    uint64_t Offset = 0;          // of the record header
    uint32_t RecordLength = 0;
    bool Clipped = false;
    bool FoundBySearch = false;
    bool HasVersion = false;
    uint16_t VersionMajor = 0;    // of the encryption header the record holds
    uint16_t VersionMinor = 0;
};

struct PptRecordWalk {
    std::vector<PptOleObject> OleObjects;     // in stream order within each pass
    std::vector<PptCryptSession> CryptSessions;
    uint32_t Records = 0;          // headers read by the tree walk
    uint32_t ClippedRecords = 0;   // records whose recLen was clipped
    uint64_t FirstClippedAt = 0;   // header offset of the first one
    uint32_t ShortTails = 0;       // containers (or the stream) ending in 1-7 stray bytes
    uint32_t MaxDepth = 0;
    bool DepthLimitReached = false;   // containers below kPptRecordDepthLimit left unread
    bool RecordLimitReached = false;  // the walk stopped at kPptRecordLimit headers
    bool OleObjectLimitReached = false;  // more than kPptOleObjectLimit ExOleObjStg records
    bool CryptSessionLimitReached = false;  // more than kPptCryptSessionLimit of those
};

// Walks `stream` (a whole `PowerPoint Document` stream) and fills *out.
// Payload views point into `stream`, which must outlive them.
void WalkPptRecords(ByteView stream, PptRecordWalk* out);

// The object's bytes: the stored payload, or its zlib data inflated.
struct PptOleBytes {
    std::vector<uint8_t> Bytes;
    // Complete, or Limit when `limit` bytes were produced and more follow;
    // Truncated when the record was clipped or the zlib data stops early (or
    // a compressed record is too short to hold its size); Damaged for bad
    // zlib data. What came before the problem is kept in Bytes.
    InflateEnd End = InflateEnd::Complete;
    // Compressed only: the record's stated size disagrees with what its data
    // inflates to (known when End is Complete, or when Limit was reached
    // beyond a smaller stated size).
    bool SizeDisagrees = false;
};

// Copies or inflates at most `limit` bytes of the object (kEmbeddedInflateLimit
// is the tool's limit).
void ReadPptOleObject(const PptOleObject& object, size_t limit, PptOleBytes* out);

// True when the root of `file` holds an `EncryptedSummary` stream, which only
// an encrypted presentation has. `root` is the root storage's children.
bool PptHasEncryptedSummary(const CfbFile& file, const CfbChildren& root);
