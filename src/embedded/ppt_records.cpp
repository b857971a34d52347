#include "embedded/ppt_records.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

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

// Where the tree walk saw the last UserEditAtom at the top level: the
// current edit when the Current User stream cannot say.
struct TreeNotes {
    bool HasLastEdit = false;
    uint64_t LastEdit = 0;
};

void WalkTree(ByteView stream, PptRecordWalk* out, TreeNotes* notes) {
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
        if (h.Type == kPptUserEditAtom && f.Depth == 0) {
            notes->HasLastEdit = true;
            notes->LastEdit = pos;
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

// ---- The persist directory, as PowerPoint builds it -------------------------

constexpr uint32_t kEncryptedHeaderToken = 0xF3D1C4DF;
// Fixed part of a UserEditAtom without its optional last field.
constexpr uint32_t kUserEditMinLength = 0x1C;

// One offset of one edit's PersistDirectoryAtom; Edit 0 is the current edit.
struct PersistEntry {
    uint32_t Id = 0;
    uint32_t Offset = 0;
    uint32_t Edit = 0;
};

// The record of `type` at `at`, its body clipped to the stream.
bool RecordAt(ByteView stream, uint64_t at, uint16_t type, Header* h, ByteView* body) {
    if (!ReadHeader(stream, at, h) || h->Type != type) return false;
    const uint64_t start = at + kPptRecordHeaderSize;  // <= stream.size: the header fits
    SubView(stream, start, std::min<uint64_t>(h->Length, stream.size - start), body);
    return true;
}

// rgPersistDirEntry: a u32 of persistId (low 20 bits) and cPersist (high 12),
// then cPersist offsets for the ids persistId, persistId + 1, ...
// Every word read (heads too, so that directories of empty runs, read again
// by edit after edit, cannot take time without end) counts against
// kPptPersistEntryLimit through *words.
void ReadDirectory(ByteView body, uint32_t edit, PptEditChain* chain, std::vector<PersistEntry>* entries,
                   uint32_t* words) {
    uint64_t p = 0;
    uint32_t head = 0;
    while (ReadU32LE(body, p, &head)) {
        if (++*words > kPptPersistEntryLimit) {
            chain->PersistLimitReached = true;
            return;
        }
        const uint32_t id = head & 0xFFFFF;
        const uint32_t count = head >> 20;
        p += 4;
        for (uint32_t k = 0; k < count; ++k, p += 4) {
            uint32_t offset = 0;
            if (!ReadU32LE(body, p, &offset)) return;  // a clipped directory: what was read stays
            if (++*words > kPptPersistEntryLimit) {
                chain->PersistLimitReached = true;
                return;
            }
            entries->push_back(PersistEntry{id + k, offset, edit});  // < 2^20 + 2^12: no wrap
            ++chain->PersistEntries;
        }
    }
}

// Follows the UserEditAtom chain from `at`; false when not even the first
// edit could be read. *docId is the current edit's docPersistIdRef.
bool FollowEdits(ByteView stream, uint64_t at, PptEditChain* chain, std::vector<PersistEntry>* entries,
                 uint32_t* docId) {
    std::unordered_set<uint64_t> seen;
    uint32_t words = 0;
    for (;;) {
        if (seen.count(at) != 0) {
            chain->Loop = true;
            break;
        }
        if (chain->Edits == kPptUserEditLimit) {
            chain->EditLimitReached = true;
            break;
        }
        Header h;
        ByteView body;
        if (!RecordAt(stream, at, kPptUserEditAtom, &h, &body) || body.size < kUserEditMinLength) {
            chain->BadEdit = true;
            break;
        }
        seen.insert(at);
        uint32_t last = 0, directory = 0, doc = 0;
        ReadU32LE(body, 8, &last);
        ReadU32LE(body, 12, &directory);
        ReadU32LE(body, 16, &doc);
        if (chain->Edits == 0) *docId = doc;
        ByteView dirBody;
        if (RecordAt(stream, directory, kPptPersistDirectoryAtom, &h, &dirBody))
            ReadDirectory(dirBody, chain->Edits, chain, entries, &words);
        else
            chain->BadDirectory = true;
        ++chain->Edits;
        if (chain->PersistLimitReached || last == 0) break;  // 0: the first edit of the file
        at = last;
    }
    return chain->Edits > 0;
}

// What the current document names: the VBA project's persist id and the
// ids of every ExOleObjAtom (embedded, linked and ActiveX objects alike).
struct DocumentRefs {
    bool HasVba = false;
    uint32_t VbaId = 0;
    std::vector<uint32_t> ObjectIds;  // sorted, each once
};

void ReadDocument(ByteView stream, uint64_t at, DocumentRefs* refs) {
    Header h;
    ByteView body;
    if (!RecordAt(stream, at, kPptDocumentContainer, &h, &body) || h.Version != 0xF) return;
    const uint64_t begin = at + kPptRecordHeaderSize;
    std::vector<Frame> stack;
    stack.push_back(Frame{begin + body.size, 0});
    uint64_t pos = begin;
    uint32_t records = 0;
    while (!stack.empty()) {
        const Frame f = stack.back();
        if (pos >= f.End || f.End - pos < kPptRecordHeaderSize) {
            pos = f.End;
            stack.pop_back();
            continue;
        }
        if (++records > kPptRecordLimit) break;
        ReadHeader(stream, pos, &h);  // fits: 8 bytes remain before f.End
        const uint64_t bodyStart = pos + kPptRecordHeaderSize;
        const uint64_t bodyEnd = bodyStart + std::min<uint64_t>(h.Length, f.End - bodyStart);
        uint32_t id = 0;
        if (h.Type == kPptVbaInfoAtom && !refs->HasVba && ReadU32LE(stream, bodyStart, &id) && bodyStart + 4 <= bodyEnd) {
            refs->HasVba = true;
            refs->VbaId = id;
        } else if (h.Type == kPptExOleObjAtom && bodyStart + 20 <= bodyEnd && ReadU32LE(stream, bodyStart + 16, &id)) {
            refs->ObjectIds.push_back(id);
        }
        if (h.Version == 0xF && f.Depth < kPptRecordDepthLimit) {
            stack.push_back(Frame{bodyEnd, f.Depth + 1});
            pos = bodyStart;
        } else {
            pos = bodyEnd;
        }
    }
    std::sort(refs->ObjectIds.begin(), refs->ObjectIds.end());
    refs->ObjectIds.erase(std::unique(refs->ObjectIds.begin(), refs->ObjectIds.end()), refs->ObjectIds.end());
}

// A persisted offset that holds an ExOleObjStg header.
struct PersistedObject {
    uint64_t Offset = 0;
    uint32_t Id = 0;
    bool Current = false;
};

// The directory's view of the stream: every offset any edit names, with the
// one each id currently has.
struct Directory {
    bool Read = false;
    std::vector<PersistEntry> Current;  // by id, the newest entry of each
    std::vector<PersistedObject> Objects;  // by offset, each once
    DocumentRefs Refs;
};

bool CurrentOffset(const Directory& d, uint32_t id, uint32_t* offset) {
    const auto it = std::lower_bound(d.Current.begin(), d.Current.end(), id,
                                     [](const PersistEntry& e, uint32_t v) { return e.Id < v; });
    if (it == d.Current.end() || it->Id != id) return false;
    *offset = it->Offset;
    return true;
}

bool IsOleObjectAt(ByteView stream, uint64_t at) {
    Header h;
    return ReadHeader(stream, at, &h) && h.Type == kPptExOleObjStg;
}

void ReadPersistDirectory(ByteView currentUser, ByteView stream, const TreeNotes& notes, PptEditChain* chain,
                          Directory* dir) {
    std::vector<PersistEntry> entries;
    uint32_t docId = 0;
    Header h;
    uint32_t token = 0, offset = 0;
    if (ReadHeader(currentUser, 0, &h) && h.Type == kPptCurrentUserAtom && ReadU32LE(currentUser, 12, &token) &&
        ReadU32LE(currentUser, 16, &offset)) {
        chain->HasCurrentUser = true;
        chain->EncryptedToken = token == kEncryptedHeaderToken;
        chain->CurrentEditOffset = offset;
        dir->Read = FollowEdits(stream, offset, chain, &entries, &docId);
    }
    if (!dir->Read && notes.HasLastEdit) {
        // No CurrentUserAtom, or one that leads nowhere: PowerPoint writes
        // the current edit last, so the last top-level UserEditAtom stands in.
        const PptEditChain fromUser = *chain;
        *chain = PptEditChain{};
        chain->HasCurrentUser = fromUser.HasCurrentUser;
        chain->EncryptedToken = fromUser.EncryptedToken;
        chain->BadEdit = fromUser.BadEdit;  // the Current User stream's offset led nowhere
        entries.clear();
        chain->FromStreamEnd = true;
        chain->CurrentEditOffset = static_cast<uint32_t>(std::min<uint64_t>(notes.LastEdit, UINT32_MAX));
        dir->Read = FollowEdits(stream, notes.LastEdit, chain, &entries, &docId);
    }
    if (!dir->Read) return;

    // Newest edit first within each id: the first entry of an id is current.
    std::sort(entries.begin(), entries.end(), [](const PersistEntry& a, const PersistEntry& b) {
        return a.Id != b.Id ? a.Id < b.Id : a.Edit < b.Edit;
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        const PersistEntry& e = entries[i];
        const bool current = i == 0 || entries[i - 1].Id != e.Id;
        if (current) dir->Current.push_back(e);
        else ++chain->ReplacedEntries;
        if (IsOleObjectAt(stream, e.Offset)) dir->Objects.push_back(PersistedObject{e.Offset, e.Id, current});
    }
    // One per offset: a current entry before a replaced one, then the newest.
    std::sort(dir->Objects.begin(), dir->Objects.end(), [](const PersistedObject& a, const PersistedObject& b) {
        if (a.Offset != b.Offset) return a.Offset < b.Offset;
        return a.Current > b.Current;
    });
    dir->Objects.erase(std::unique(dir->Objects.begin(), dir->Objects.end(),
                                   [](const PersistedObject& a, const PersistedObject& b) { return a.Offset == b.Offset; }),
                       dir->Objects.end());

    uint32_t docAt = 0;
    if (CurrentOffset(*dir, docId, &docAt) && ReadHeader(stream, docAt, &h) && h.Type == kPptDocumentContainer) {
        chain->HasDocument = true;
        chain->DocumentPersistId = docId;
        chain->DocumentOffset = docAt;
        ReadDocument(stream, docAt, &dir->Refs);
        chain->HasVbaInfo = dir->Refs.HasVba;
        chain->VbaPersistId = dir->Refs.VbaId;
    }
}

// Takes every ExOleObjStg at a persisted offset that the tree walk did not
// reach, and marks every object with what the directory says of it.
void AddPersisted(ByteView stream, const Directory& dir, PptRecordWalk* out) {
    std::vector<size_t> byOffset(out->OleObjects.size());
    for (size_t i = 0; i < byOffset.size(); ++i) byOffset[i] = i;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](size_t a, size_t b) { return out->OleObjects[a].Offset < out->OleObjects[b].Offset; });
    size_t k = 0;
    const size_t walked = out->OleObjects.size();
    for (const PersistedObject& p : dir.Objects) {
        while (k < walked && out->OleObjects[byOffset[k]].Offset < p.Offset) ++k;
        if (k < walked && out->OleObjects[byOffset[k]].Offset == p.Offset) {
            PptOleObject& o = out->OleObjects[byOffset[k]];
            o.Persisted = true;
            o.PersistId = p.Id;
            o.State = p.Current ? PptObjectState::Current : PptObjectState::Stale;
            continue;
        }
        if (out->OleObjects.size() >= kPptOleObjectLimit) {
            out->OleObjectLimitReached = true;
            continue;
        }
        Header h;
        ReadHeader(stream, p.Offset, &h);  // IsOleObjectAt read it
        const uint64_t bodyStart = p.Offset + kPptRecordHeaderSize;
        const bool clipped = h.Length > stream.size - bodyStart;
        PptOleObject o = MakeOleObject(stream, p.Offset, h, clipped ? stream.size : bodyStart + h.Length, clipped, 0);
        o.Persisted = true;
        o.PersistId = p.Id;
        o.State = p.Current ? PptObjectState::Current : PptObjectState::Stale;
        out->OleObjects.push_back(o);
    }
    for (PptOleObject& o : out->OleObjects)
        if (!o.Persisted) o.State = PptObjectState::Stale;
    for (PptOleObject& o : out->OleObjects) {
        if (o.State != PptObjectState::Current) continue;
        o.VbaProject = dir.Refs.HasVba && o.PersistId == dir.Refs.VbaId;
        o.Referenced = o.VbaProject ||
                       std::binary_search(dir.Refs.ObjectIds.begin(), dir.Refs.ObjectIds.end(), o.PersistId);
        out->Chain.VbaFound = out->Chain.VbaFound || o.VbaProject;
    }
    // Ids the document names where no ExOleObjStg sits.
    auto missing = [&](uint32_t id) {
        uint32_t at = 0;
        return !CurrentOffset(dir, id, &at) || !IsOleObjectAt(stream, at);
    };
    for (uint32_t id : dir.Refs.ObjectIds) out->Chain.MissingObjects += missing(id) ? 1u : 0u;
    if (dir.Refs.HasVba && !std::binary_search(dir.Refs.ObjectIds.begin(), dir.Refs.ObjectIds.end(), dir.Refs.VbaId))
        out->Chain.MissingObjects += missing(dir.Refs.VbaId) ? 1u : 0u;
}

// The whole stream searched for headers of the two record types that
// neither the tree nor the directory led to, inside other records too: a
// decoy record whose length covers the real one must not hide it.
void Search(ByteView stream, PptRecordWalk* out) {
    if (stream.size < kPptRecordHeaderSize) return;
    std::vector<uint64_t> known;
    known.reserve(out->OleObjects.size());
    for (const PptOleObject& o : out->OleObjects) known.push_back(o.Offset);
    std::sort(known.begin(), known.end());
    size_t next = 0;  // first known offset >= pos
    const uint8_t* b = stream.data;
    for (uint64_t pos = 0; pos + kPptRecordHeaderSize <= stream.size; ++pos) {
        const bool ole = b[pos + 2] == 0x11 && b[pos + 3] == 0x10 && (b[pos] == 0x00 || b[pos] == 0x10) &&
                         b[pos + 1] == 0x00;
        const bool crypt = b[pos + 2] == 0x14 && b[pos + 3] == 0x2F && b[pos] == 0x0F && b[pos + 1] == 0x00;
        if (!ole && !crypt) continue;
        if (crypt) {
            if (WalkedCryptSessionAt(*out, pos)) continue;
        } else {
            while (next < known.size() && known[next] < pos) ++next;
            if (next < known.size() && known[next] == pos) continue;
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
            o.State = out->Chain.Edits > 0 ? PptObjectState::Stale : PptObjectState::NoDirectory;
            out->OleObjects.push_back(o);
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

// Stream order, and which objects lie inside another object's record.
void Order(PptRecordWalk* out) {
    std::stable_sort(out->OleObjects.begin(), out->OleObjects.end(),
                     [](const PptOleObject& a, const PptOleObject& b) { return a.Offset < b.Offset; });
    uint64_t end = 0;
    for (PptOleObject& o : out->OleObjects) {
        o.InsideObject = o.Offset < end;
        const uint64_t body = (o.HasClaimedSize ? 4 : 0) + static_cast<uint64_t>(o.Payload.size);
        end = std::max(end, o.Offset + kPptRecordHeaderSize + body);
    }
}

}  // namespace

void WalkPptDocument(ByteView currentUser, ByteView stream, PptRecordWalk* out) {
    *out = PptRecordWalk{};
    TreeNotes notes;
    WalkTree(stream, out, &notes);
    Directory dir;
    ReadPersistDirectory(currentUser, stream, notes, &out->Chain, &dir);
    if (dir.Read) AddPersisted(stream, dir, out);
    Search(stream, out);
    Order(out);
}

void WalkPptRecords(ByteView stream, PptRecordWalk* out) { WalkPptDocument(ByteView{}, stream, out); }

const char* PptObjectStateText(PptObjectState s) {
    switch (s) {
        case PptObjectState::NoDirectory: return "no persist directory";
        case PptObjectState::Current: return "current";
        case PptObjectState::Stale: return "stale";
    }
    return "stale";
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
