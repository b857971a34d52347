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
// PowerPoint itself does not walk the tree: it reads the CurrentUserAtom of
// the `Current User` stream, follows the UserEditAtom chain it points at
// (each edit names the previous one and its own PersistDirectoryAtom), builds
// the persist directory (persist id -> stream offset, later edits overriding
// earlier ones) and loads the objects the directory points at, wherever they
// sit - inside another record's body too. WalkPptDocument does the same and
// takes every ExOleObjStg at an offset any edit's directory names, marking
// which ones the current edit loads and which one the document's VBAInfoAtom
// names as the VBA project.
//
// A file can also hide a record where neither the tree nor the directory
// leads (behind a record whose length skips it, after garbage, inside a decoy
// record). After the tree walk and the directory, the whole stream is
// searched for headers of the two record types not found yet - inside other
// objects' records too; such a header is only taken when its body looks like
// what it should hold (see PptOleObject::FoundBySearch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "base/inflate.h"
#include "storage/cfb.h"

constexpr uint16_t kPptExOleObjStg = 0x1011;
constexpr uint16_t kPptCryptSession10Container = 0x2F14;
constexpr uint16_t kPptCurrentUserAtom = 0x0FF6;
constexpr uint16_t kPptUserEditAtom = 0x0FF5;
constexpr uint16_t kPptPersistDirectoryAtom = 0x1772;
constexpr uint16_t kPptDocumentContainer = 0x03E8;
constexpr uint16_t kPptExOleObjAtom = 0x0FC3;
constexpr uint16_t kPptVbaInfoAtom = 0x0400;
constexpr uint32_t kPptRecordHeaderSize = 8;

// Whether PowerPoint loads an object.
enum class PptObjectState : uint8_t {
    NoDirectory,  // no persist directory could be read, so nothing can be told
    Current,      // the current edit's persist directory points at it: PowerPoint loads it
    Stale,        // only a replaced directory entry points at it (left by an incremental
                  // save), or no directory entry at all (found by the walk or the search)
};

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
    bool FoundBySearch = false; // neither on the tree walk's path nor at a persisted offset
    bool Persisted = false;     // some edit's persist directory points at its header
    uint32_t PersistId = 0;     // when Persisted: the current entry's id, else the newest one's
    PptObjectState State = PptObjectState::NoDirectory;
    bool Referenced = false;    // Current, and the current document names its persist id
                                // (an ExOleObjAtom or the VBAInfoAtom)
    bool VbaProject = false;    // Current, and the current document's VBAInfoAtom names it
    bool InsideObject = false;  // its header lies inside another ExOleObjStg record found here
};

// What the CurrentUserAtom and the UserEditAtom chain led to.
struct PptEditChain {
    bool HasCurrentUser = false;   // a CurrentUserAtom was read from the Current User bytes
    bool EncryptedToken = false;   // its headerToken says the document is encrypted
    bool FromStreamEnd = false;    // no usable CurrentUserAtom: the last top-level UserEditAtom of
                                   // the stream was taken as the current edit
    uint32_t CurrentEditOffset = 0;  // where the chain starts
    uint32_t Edits = 0;            // UserEditAtoms read
    bool EditLimitReached = false; // the chain went on past kPptUserEditLimit edits
    bool Loop = false;             // an offsetLastEdit led back to an edit already read
    bool BadEdit = false;          // an offset led to no UserEditAtom
    bool BadDirectory = false;     // an edit's offsetPersistDirectory led to no PersistDirectoryAtom
    uint32_t PersistEntries = 0;   // offsets read from all directories
    bool PersistLimitReached = false;  // the directories hold more than kPptPersistEntryLimit words
    uint32_t ReplacedEntries = 0;  // entries a later edit overrode
    bool HasDocument = false;      // the current docPersistIdRef leads to a DocumentContainer
    uint32_t DocumentPersistId = 0;
    uint64_t DocumentOffset = 0;
    bool HasVbaInfo = false;       // the document holds a VBAInfoAtom
    uint32_t VbaPersistId = 0;     // its persistIdRef
    bool VbaFound = false;         // an ExOleObjStg sits where that id points
    uint32_t MissingObjects = 0;   // ids the document names with no ExOleObjStg where they point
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
    std::vector<PptOleObject> OleObjects;     // in stream order, each offset once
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
    PptEditChain Chain;
};

// Walks `stream` (a whole `PowerPoint Document` stream) as PowerPoint loads
// it, starting from the CurrentUserAtom in `currentUser` (the whole `Current
// User` stream; empty when the file has none, and then the last top-level
// UserEditAtom of the stream is taken), then the tree and the search; fills
// *out. Payload views point into `stream`, which must outlive them.
void WalkPptDocument(ByteView currentUser, ByteView stream, PptRecordWalk* out);

// The same without a Current User stream.
void WalkPptRecords(ByteView stream, PptRecordWalk* out);

// Words for an object's state ("current", "stale", "no persist directory").
const char* PptObjectStateText(PptObjectState s);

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
