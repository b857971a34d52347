// OneNote sections: the file data store objects, and the names the file node
// lists give them. See onenote.h.
#include "container/onenote.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/limits.h"
#include "base/term_text.h"

namespace {

// GUIDs as stored (little-endian first three fields).
constexpr uint8_t kOneFileType[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                      0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
constexpr uint8_t kFileDataHeader[16] = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45,
                                         0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};
constexpr uint8_t kFileDataFooter[16] = {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A,
                                         0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24};

// FileDataStoreObject: header GUID, cbLength, unused, reserved, then data.
constexpr uint64_t kFileDataPrefix = 16 + 8 + 4 + 8;
// The header's root file node list reference (FileChunkReference64x32).
constexpr uint64_t kRootListOffset = 172;
// FileNodeListFragment: magic, list id, sequence; at its end the next
// fragment's reference (12 bytes) and the footer (8 bytes).
constexpr uint64_t kFragmentMagic = 0xA4567AB1F5F7F4C4ull;
constexpr uint64_t kFragmentHeader = 16;
constexpr uint64_t kFragmentTrailer = 12 + 8;

// File node ids.
constexpr uint32_t kChunkTerminator = 0x0FF;
constexpr uint32_t kFileDataStoreObjectReference = 0x094;
constexpr uint32_t kFileData3RefCount = 0x072;
constexpr uint32_t kFileData3LargeRefCount = 0x073;
constexpr uint32_t kObjectDeclaration2RefCount = 0x0A4;
constexpr uint32_t kObjectDeclaration2LargeRefCount = 0x0A5;
constexpr uint32_t kReadOnlyDeclaration2RefCount = 0x0C4;
constexpr uint32_t kReadOnlyDeclaration2LargeRefCount = 0x0C5;
// Base types: a node followed by a reference to data, or to a list.
constexpr uint32_t kBaseTypeData = 1;
constexpr uint32_t kBaseTypeList = 2;

// Object kinds (JCID) and properties (PropertyID) of the OneNote format.
constexpr uint32_t kJcidEmbeddedFileNode = 0x00060035;
constexpr uint32_t kPropEmbeddedFileContainer = 0x20001D9B;
constexpr uint32_t kPropEmbeddedFileName = 0x1C001D63;

struct Chunk {
    uint64_t Stp = 0;
    uint64_t Cb = 0;
    bool Nil = false;
};

// A file data object's declaration: its id, in which list, and the object
// it names.
struct FileDataDecl {
    uint32_t List = 0;
    uint32_t Oid = 0;
    std::string Guid;  // upper-case, in braces
    std::string Extension;
};
// An embedded file node: its name and its file data's id.
struct EmbeddedFileNode {
    uint32_t List = 0;
    uint32_t ContainerOid = 0;
    bool HasContainer = false;
    std::string Name;
};

struct Reader {
    ByteView File;
    OneNoteScan* Out = nullptr;
    uint64_t Budget = kOneNoteNodeLimit;
    uint64_t TextLeft = kOneNoteTextLimit;
    std::unordered_set<uint64_t> Fragments;     // fragments read (a list met twice is read once)
    std::unordered_map<std::string, uint64_t> StoreObjects;  // GUID text -> object offset
    std::vector<FileDataDecl> Decls;
    std::vector<EmbeddedFileNode> Nodes;
};

// UTF-16LE units to UTF-8, up to a NUL, cut to kPackageNameLimit bytes;
// the bytes read are taken from the section's text budget (empty, and said,
// once it is spent).
std::string Utf16Text(ByteView v, uint64_t* left, uint32_t* problems) {
    std::string s;
    if (v.size > *left) {
        *problems |= kOneNoteNamesCut;
        *left = 0;
        return s;
    }
    *left -= v.size;
    for (uint64_t i = 0; i + 1 < v.size && s.size() < kPackageNameLimit; i += 2) {
        uint16_t u = 0;
        ReadU16LE(v, i, &u);
        if (u == 0) break;
        char32_t cp = u;
        uint16_t low = 0;
        if (u >= 0xD800 && u < 0xDC00 && ReadU16LE(v, i + 2, &low) && low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xD800 && u < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(cp, &s);
    }
    return s;
}

std::string GuidText(ByteView v, uint64_t at) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Data1..Data3 little-endian, Data4 as stored.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s = "{";
    for (int k = 0; k < 16; ++k) {
        uint8_t b = 0;
        ReadU8(v, at + static_cast<uint64_t>(kOrder[k]), &b);
        if (k == 4 || k == 6 || k == 8 || k == 10) s += '-';
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s + "}";
}

// A StringInStorageBuffer: u32 count of UTF-16 units, then the units.
bool ReadStorageString(Reader& r, ByteView v, uint64_t* at, std::string* out) {
    uint32_t cch = 0;
    ByteView text;
    if (!ReadU32LE(v, *at, &cch) || !SubView(v, *at + 4, uint64_t{cch} * 2, &text)) return false;
    *out = Utf16Text(text, &r.TextLeft, &r.Out->Problems);
    *at += 4 + uint64_t{cch} * 2;
    return true;
}

// A FileNodeChunkReference in the formats a node's header gives.
bool ReadChunk(ByteView v, uint64_t* at, uint32_t stpFormat, uint32_t cbFormat, Chunk* out) {
    uint64_t stp = 0, cb = 0, stpNil = 0, cbBytes = 0;
    uint8_t b8 = 0;
    uint16_t b16 = 0;
    uint32_t b32 = 0;
    switch (stpFormat) {
        case 0:
            if (!ReadU64LE(v, *at, &stp)) return false;
            stpNil = UINT64_MAX, *at += 8;
            break;
        case 1:
            if (!ReadU32LE(v, *at, &b32)) return false;
            stp = b32, stpNil = UINT32_MAX, *at += 4;
            break;
        case 2:
            if (!ReadU16LE(v, *at, &b16)) return false;
            stp = uint64_t{b16} * 8, stpNil = uint64_t{UINT16_MAX} * 8, *at += 2;
            break;
        default:
            if (!ReadU32LE(v, *at, &b32)) return false;
            stp = uint64_t{b32} * 8, stpNil = uint64_t{UINT32_MAX} * 8, *at += 4;
            break;
    }
    switch (cbFormat) {
        case 0:
            if (!ReadU32LE(v, *at, &b32)) return false;
            cb = b32, cbBytes = 4;
            break;
        case 1:
            if (!ReadU64LE(v, *at, &cb)) return false;
            cbBytes = 8;
            break;
        case 2:
            if (!ReadU8(v, *at, &b8)) return false;
            cb = uint64_t{b8} * 8, cbBytes = 1;
            break;
        default:
            if (!ReadU16LE(v, *at, &b16)) return false;
            cb = uint64_t{b16} * 8, cbBytes = 2;
            break;
    }
    *at += cbBytes;
    out->Stp = stp;
    out->Cb = cb;
    out->Nil = stp == stpNil || (stp == 0 && cb == 0);
    return true;
}

// One property set (PropertySet): each property's data steps on; object id
// properties take the next ids of the OIDs stream.
struct PropWalk {
    ByteView Body;
    uint64_t At = 0;
    uint64_t OidIndex = 0;
    ByteView Oids;  // CompactIDs
    EmbeddedFileNode* Node = nullptr;
    Reader* R = nullptr;
};

bool WalkPropertySet(PropWalk& p, uint32_t depth) {
    if (depth > kOneNotePropertyDepthLimit) return false;
    uint16_t count = 0;
    if (!ReadU16LE(p.Body, p.At, &count)) return false;
    const uint64_t prids = p.At + 2;
    p.At = prids + uint64_t{count} * 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (p.R->Budget == 0) return false;
        --p.R->Budget;
        uint32_t prid = 0, n = 0;
        if (!ReadU32LE(p.Body, prids + uint64_t{i} * 4, &prid)) return false;
        const uint32_t type = (prid >> 26) & 0x1F;
        switch (type) {
            case 0x1:
            case 0x2: break;
            case 0x3: p.At += 1; break;
            case 0x4: p.At += 2; break;
            case 0x5: p.At += 4; break;
            case 0x6: p.At += 8; break;
            case 0x7: {
                ByteView data;
                if (!ReadU32LE(p.Body, p.At, &n) || !SubView(p.Body, p.At + 4, n, &data)) return false;
                if (prid == kPropEmbeddedFileName) p.Node->Name = Utf16Text(data, &p.R->TextLeft, &p.R->Out->Problems);
                p.At += 4 + uint64_t{n};
                break;
            }
            case 0x8:
                if (prid == kPropEmbeddedFileContainer &&
                    ReadU32LE(p.Oids, p.OidIndex * 4, &p.Node->ContainerOid))
                    p.Node->HasContainer = true;
                ++p.OidIndex;
                break;
            case 0x9:
                if (!ReadU32LE(p.Body, p.At, &n)) return false;
                p.OidIndex += n;
                p.At += 4;
                break;
            case 0xA:
            case 0xC: break;
            case 0xB:
            case 0xD: p.At += 4; break;
            case 0x10: {
                if (!ReadU32LE(p.Body, p.At, &n)) return false;
                p.At += 4;
                if (n == 0) break;
                p.At += 4;  // the PropertyID of the elements
                for (uint32_t k = 0; k < n; ++k)
                    if (!WalkPropertySet(p, depth + 1)) return false;
                break;
            }
            case 0x11:
                if (!WalkPropertySet(p, depth + 1)) return false;
                break;
            default: return false;
        }
        if (p.At > p.Body.size) return false;
    }
    return true;
}

// An ObjectSpaceObjectPropSet of an embedded file node: the OIDs stream (and
// the OSIDs and ContextIDs streams when present) then the property set.
void ReadEmbeddedFileNode(Reader& r, const Chunk& blob, uint32_t list) {
    ByteView set;
    if (blob.Nil || !SubView(r.File, blob.Stp, blob.Cb, &set)) return;
    uint32_t header = 0;
    if (!ReadU32LE(set, 0, &header)) return;
    PropWalk p;
    p.R = &r;
    const uint64_t oids = header & 0xFFFFFF;
    if (!SubView(set, 4, oids * 4, &p.Oids)) return;
    uint64_t at = 4 + oids * 4;
    if ((header & 0x80000000u) == 0) {  // an OSIDs stream follows
        uint32_t osids = 0;
        if (!ReadU32LE(set, at, &osids)) return;
        at += 4 + uint64_t{osids & 0xFFFFFF} * 4;
        if ((osids & 0x40000000u) != 0) {  // and a ContextIDs stream
            uint32_t contexts = 0;
            if (!ReadU32LE(set, at, &contexts)) return;
            at += 4 + uint64_t{contexts & 0xFFFFFF} * 4;
        }
    }
    if (at > set.size) return;
    p.Body = TailView(set, at);
    EmbeddedFileNode node;
    node.List = list;
    p.Node = &node;
    WalkPropertySet(p, 0);
    if (!node.HasContainer) return;
    if (r.Nodes.size() >= kOneNoteDeclarationLimit) {
        r.Out->Problems |= kOneNoteNamesCut;
        return;
    }
    r.Nodes.push_back(std::move(node));
}

void WalkList(Reader& r, const Chunk& ref, uint32_t depth);

// One file node at `at` (its header read): what it names is noted, the list
// it references walked.
void ReadNode(Reader& r, ByteView node, uint32_t header, uint32_t list, uint32_t depth) {
    const uint32_t id = header & 0x3FF;
    const uint32_t stpFormat = (header >> 23) & 3, cbFormat = (header >> 25) & 3, base = (header >> 27) & 0xF;
    uint64_t at = 4;
    Chunk ref;
    if ((base == kBaseTypeData || base == kBaseTypeList) && !ReadChunk(node, &at, stpFormat, cbFormat, &ref)) return;
    if (base == kBaseTypeList) {
        WalkList(r, ref, depth + 1);
        return;
    }
    if (id == kFileDataStoreObjectReference && !ref.Nil) {
        if (r.StoreObjects.size() >= kOneNoteDeclarationLimit) r.Out->Problems |= kOneNoteNamesCut;
        else if (Fits(node, at, 16)) r.StoreObjects.emplace(GuidText(node, at), ref.Stp);
    } else if (id == kFileData3RefCount || id == kFileData3LargeRefCount) {
        FileDataDecl d;
        d.List = list;
        // oid, jcid, cRef (one byte, or four in the large form), the reference.
        uint64_t p = 12 + (id == kFileData3RefCount ? 1 : 4);
        std::string reference;
        if (r.Decls.size() >= kOneNoteDeclarationLimit) {
            r.Out->Problems |= kOneNoteNamesCut;
            return;
        }
        if (!ReadU32LE(node, 4, &d.Oid) || !ReadStorageString(r, node, &p, &reference)) return;
        ReadStorageString(r, node, &p, &d.Extension);
        constexpr std::string_view kInFile = "<ifndf>";
        if (!reference.starts_with(kInFile)) return;
        d.Guid = reference.substr(kInFile.size());
        for (char& c : d.Guid)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        r.Decls.push_back(std::move(d));
    } else if (id == kObjectDeclaration2RefCount || id == kObjectDeclaration2LargeRefCount ||
               id == kReadOnlyDeclaration2RefCount || id == kReadOnlyDeclaration2LargeRefCount) {
        uint32_t jcid = 0;
        if (base == kBaseTypeData && ReadU32LE(node, at + 4, &jcid) && jcid == kJcidEmbeddedFileNode)
            ReadEmbeddedFileNode(r, ref, list);
    }
}

// A file node list: its fragments in turn, each node of each.
void WalkList(Reader& r, const Chunk& ref, uint32_t depth) {
    if (ref.Nil) return;
    if (depth > kOneNoteListDepthLimit) {
        r.Out->Problems |= kOneNoteDepthCut;
        return;
    }
    Chunk at = ref;
    uint32_t listId = 0;
    bool first = true;
    while (!at.Nil) {
        if (r.Budget == 0) {
            r.Out->Problems |= kOneNoteNodesCut;
            return;
        }
        --r.Budget;
        if (!r.Fragments.insert(at.Stp).second) return;
        ByteView frag;
        uint64_t magic = 0, tail = 0;
        uint32_t id = 0;
        if (!SubView(r.File, at.Stp, at.Cb, &frag) || frag.size < kFragmentHeader + kFragmentTrailer ||
            !ReadU64LE(frag, 0, &magic) || magic != kFragmentMagic || !ReadU32LE(frag, 8, &id) ||
            !ReadU64LE(frag, frag.size - 8, &tail) || (!first && id != listId)) {
            r.Out->Problems |= kOneNoteListDamaged;
            return;
        }
        listId = id;
        first = false;
        const uint64_t end = frag.size - kFragmentTrailer;
        uint64_t pos = kFragmentHeader;
        while (pos + 4 <= end) {
            uint32_t header = 0;
            ReadU32LE(frag, pos, &header);
            const uint32_t nodeId = header & 0x3FF;
            const uint64_t size = (header >> 10) & 0x1FFF;
            if (nodeId == 0 || nodeId == kChunkTerminator || size < 4 || size > end - pos) break;
            if (r.Budget == 0) {
                r.Out->Problems |= kOneNoteNodesCut;
                return;
            }
            --r.Budget;
            ByteView node;
            SubView(frag, pos, size, &node);
            ReadNode(r, node, header, listId, depth);
            pos += size;
        }
        uint64_t next = end;
        if (!ReadChunk(frag, &next, 0, 0, &at)) return;
        // The next reference is a FileChunkReference64x32: nil is all ones.
        at.Nil = at.Stp == UINT64_MAX || (at.Stp == 0 && at.Cb == 0);
    }
}

// The names and extensions the lists give, set on the objects found.
void NameFiles(Reader& r) {
    Chunk root;
    uint64_t at = kRootListOffset;
    if (!ReadChunk(r.File, &at, 0, 0, &root) || root.Nil) {
        r.Out->Problems |= kOneNoteNoRoot;
        return;
    }
    WalkList(r, root, 0);
    std::unordered_map<uint64_t, OneNoteFile*> byOffset;
    for (OneNoteFile& f : r.Out->Files) byOffset.emplace(f.Offset, &f);
    auto object = [&](const std::string& guid) -> OneNoteFile* {
        const auto s = r.StoreObjects.find(guid);
        if (s == r.StoreObjects.end()) return nullptr;
        const auto f = byOffset.find(s->second);
        return f == byOffset.end() ? nullptr : f->second;
    };
    for (const auto& [guid, offset] : r.StoreObjects) {
        const auto f = byOffset.find(offset);
        if (f != byOffset.end()) f->second->Listed = true;
    }
    std::unordered_map<uint64_t, const FileDataDecl*> declById;  // (list, oid)
    for (const FileDataDecl& d : r.Decls) {
        declById.emplace(uint64_t{d.List} << 32 | d.Oid, &d);
        OneNoteFile* f = object(d.Guid);
        if (f != nullptr && f->Extension.empty()) f->Extension = d.Extension;
    }
    for (const EmbeddedFileNode& n : r.Nodes) {
        const auto d = declById.find(uint64_t{n.List} << 32 | n.ContainerOid);
        if (d == declById.end()) continue;
        OneNoteFile* f = object(d->second->Guid);
        if (f != nullptr && f->Name.empty()) f->Name = n.Name;
    }
}

constexpr struct {
    uint32_t Bit;
    const char* Text;
} kProblemTexts[] = {
    {kOneNoteFilesCut, "more embedded files than are kept (the rest counted only)"},
    {kOneNoteNodesCut, "node limit reached while reading the file lists (names may be missing)"},
    {kOneNoteListDamaged, "a file node list is damaged (names may be missing)"},
    {kOneNoteDepthCut, "file node lists nested too deep (names may be missing)"},
    {kOneNoteNoRoot, "no root file node list (names not read)"},
    {kOneNoteNamesCut, "limit reached reading names (names may be missing)"},
};

}  // namespace

bool IsOneNote(ByteView file) { return file.size >= 16 && std::memcmp(file.data, kOneFileType, 16) == 0; }

bool ReadOneNote(ByteView file, OneNoteScan* out) {
    if (!IsOneNote(file)) return false;
    uint64_t pos = 16;
    while (pos < file.size) {
        const void* hit = memmem(file.data + pos, file.size - pos, kFileDataHeader, sizeof kFileDataHeader);
        if (hit == nullptr) break;
        const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - file.data);
        uint64_t size = 0;
        if (!ReadU64LE(file, at + 16, &size) || at + kFileDataPrefix > file.size) break;
        ++out->FilesSeen;
        OneNoteFile f;
        f.Offset = at;
        f.ClaimedSize = size;
        const uint64_t room = file.size - (at + kFileDataPrefix);
        f.Clipped = size > room;
        SubView(file, at + kFileDataPrefix, f.Clipped ? room : size, &f.Data);
        // The data is padded to 8 bytes: counted from the object's start in
        // the notebooks written, from the data's start as documented. The
        // footer is taken at the first of the eight places that holds it.
        uint64_t footer = at + kFileDataPrefix + f.Data.size;
        f.NoFooter = true;
        for (uint64_t pad = 0; !f.Clipped && pad < 8 && f.NoFooter; ++pad)
            if (Fits(file, footer + pad, 16) && std::memcmp(file.data + footer + pad, kFileDataFooter, 16) == 0) {
                footer += pad;
                f.NoFooter = false;
            }
        // A whole object's data is its own: a GUID inside it is not an object
        // of this notebook. A broken one may be anything: the search goes on
        // inside it.
        pos = f.NoFooter ? at + 16 : footer + 16;
        if (out->Files.size() >= kOneNoteFileLimit) {
            out->Problems |= kOneNoteFilesCut;
            continue;
        }
        out->Files.push_back(std::move(f));
    }
    Reader r;
    r.File = file;
    r.Out = out;
    NameFiles(r);
    return true;
}

const char* OneNoteProblemText(uint32_t bit) {
    for (const auto& t : kProblemTexts)
        if (t.Bit == bit) return t.Text;
    return "unknown problem";
}
