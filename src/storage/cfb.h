// Our own compound-file (MS-CFB) reader. It works on the read-only image in
// place: the header, the DIFAT and its chain, the FAT, the mini FAT, the mini
// stream and the directory are read through bounds-checked views, and a
// stream's bytes are only copied when a caller asks for them.
//
// Damage is expected. Whatever cannot be read is recorded beside the part it
// belongs to (a stream's layout, a storage's child list) and the rest of the
// file stays readable. Which stream owns each sector is settled when the file
// is opened: the streams the directory tree reaches claim the sectors of their
// chains in directory order, so a loop, or a sector that an earlier entry
// holds, stops a chain, and every reader gets the same bytes for the same
// stream whatever order it asks in. The work done over a whole file is bounded
// by its number of sectors plus the number of entries the tree reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/byte_view.h"

// Special sector ids and the "no entry" id of the directory tree.
constexpr uint32_t kCfbMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kCfbDifSect = 0xFFFFFFFC;
constexpr uint32_t kCfbFatSect = 0xFFFFFFFD;
constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kCfbFreeSect = 0xFFFFFFFF;
constexpr uint32_t kCfbNoStream = 0xFFFFFFFF;

constexpr uint32_t kCfbHeaderSize = 512;
constexpr uint32_t kCfbEntrySize = 128;
constexpr uint32_t kCfbMiniSectorSize = 64;
constexpr uint32_t kCfbHeaderDifatCount = 109;
constexpr uint32_t kCfbRootId = 0;

// Object types of a directory entry.
enum CfbEntryType : uint8_t {
    kCfbTypeUnused = 0,
    kCfbTypeStorage = 1,
    kCfbTypeStream = 2,
    kCfbTypeLockBytes = 3,
    kCfbTypeProperty = 4,
    kCfbTypeRoot = 5,
};

// What stopped a chain walk or a tree walk early. CfbDamageText() words each
// one for the listing.
enum class CfbDamage : uint8_t {
    None,
    ChainEndsEarly,     // end-of-chain marker before the stream's length was reached
    ChainHitsMarker,    // the chain runs into a free or reserved sector id (At = the id)
    SectorOutOfRange,   // a sector id past the end of the file (At = the id)
    SectorUnmapped,     // no FAT (or mini FAT) entry covers the sector (At = the id)
    ChainLoops,         // the chain comes back to one of its own sectors (At = sector)
    SectorShared,       // the sector already belongs to another stream (At = sector)
    FileEndsInside,     // the file ends inside the sector (At = sector)
    MiniStreamMissing,  // the mini sector lies outside the mini stream (At = mini sector)
    EntryOutOfRange,    // a tree pointer names an entry past the directory (At = entry id)
    EntryRevisited,     // a tree pointer leads to an entry already listed (At = entry id)
    StreamHasChildren,  // a stream entry points to child entries, which are not listed
};

// The words for a damage kind, to be followed by the id it concerns where
// CfbDamageShowsId() says so.
const char* CfbDamageText(CfbDamage d);
bool CfbDamageShowsId(CfbDamage d);

// Why a file cannot be read at all.
enum class CfbOpenError : uint8_t {
    None,
    TooShort,          // shorter than the 512-byte header
    BadSignature,      // the eight signature bytes are wrong
    BadSectorSize,     // sector shift other than 9 (512) or 12 (4096)
    BadMiniSectorSize, // mini sector shift other than 6 (64)
    NoDirectory,       // the directory's first sector cannot be read
    NoRootEntry,       // entry 0 is not a root storage
};
const char* CfbOpenErrorText(CfbOpenError e);

// Longest name an entry holds, in UTF-16 units, without its terminator.
constexpr uint32_t kCfbNameUnits = 31;

struct CfbEntry {
    char16_t Name[kCfbNameUnits + 1] = {};  // as stored, without its terminator
    uint8_t NameLength = 0;                 // units used
    uint8_t Type = 0;
    uint32_t Left = kCfbNoStream;
    uint32_t Right = kCfbNoStream;
    uint32_t Child = kCfbNoStream;
    uint32_t Start = kCfbEndOfChain;
    uint64_t Size = 0;       // version 3 keeps only the low 32 bits
};

// Where a stream's bytes lie. Walked by OpenCfb for every stream the tree
// reaches (by CfbStreamLayout on first use for any other entry).
struct CfbLayout {
    bool Known = false;
    bool InMiniStream = false;
    uint64_t Length = 0;             // bytes its chain supplies, at most the entry's Size
    std::vector<uint32_t> Sectors;   // the sectors (or mini sectors) holding them, in order
    CfbDamage Damage = CfbDamage::None;
    uint32_t DamageAt = 0;
};

struct CfbFile {
    ByteView Image;
    uint16_t MajorVersion = 0;
    uint32_t SectorSize = 0;
    uint32_t SectorShift = 0;        // log2 of SectorSize: positions by shifts, not divisions
    uint32_t SectorCount = 0;        // sectors the file holds, a short last one included
    uint32_t MiniCutoff = 0;
    std::vector<uint32_t> Fat;       // at most SectorCount entries
    std::vector<uint32_t> MiniFat;
    std::vector<uint32_t> MiniStream;  // the root entry's sectors, in order
    uint64_t MiniStreamSize = 0;     // bytes of the mini stream that its chain holds
    // Sectors 0..FullSectors-1, and mini sectors 0..FullMiniSectors-1, lie
    // whole inside the file (and the mini stream): a chain walk takes them
    // without working out how much of each is there.
    uint32_t FullSectors = 0;
    uint64_t FullMiniSectors = 0;
    // The directory: its sectors in chain order and how many entries they
    // hold. Entries are decoded when first asked for and layouts walked when
    // first asked for, so a directory of millions of entries that the tree
    // never reaches costs next to nothing.
    std::vector<uint32_t> DirSectors;
    uint32_t EntryCount = 0;
    mutable std::unordered_map<uint32_t, CfbEntry> EntryCache;
    // The decoded entries of a directory of at most kCfbDenseEntries (the
    // cache above holds those of a bigger one): DenseIndex gives each id its
    // place in DenseEntries plus one (0: not decoded yet). DenseEntries has
    // room for every entry from the first, so the entries stay where they are
    // as more are decoded.
    mutable std::vector<uint32_t> DenseIndex;
    mutable std::vector<CfbEntry> DenseEntries;
    // The walked layouts, found the same way: by id through LayoutIndex in
    // DenseLayouts for a directory of at most kCfbDenseEntries, in Layouts
    // for a bigger one.
    std::unordered_map<uint32_t, CfbLayout> Layouts;
    std::vector<uint32_t> LayoutIndex;
    std::vector<CfbLayout> DenseLayouts;
    // Which entry (id + 1) claimed each sector and mini sector; 0 = none yet.
    std::vector<uint32_t> SectorOwner;
    std::vector<uint32_t> MiniSectorOwner;
};

// Reads the header, DIFAT, FAT, mini FAT, mini stream and directory of `image`,
// and walks the chains of the streams the directory tree reaches, in
// directory order. CfbOpenError::None when the file can be walked; damage
// below that level is kept for the entries it concerns.
CfbOpenError OpenCfb(ByteView image, CfbFile* file);

// Directory entry `id`, decoded on first use; an id past the directory gives
// an unused entry.
const CfbEntry& CfbEntryAt(const CfbFile& file, uint32_t id);

// The layout of entry `id` (a stream): settled by OpenCfb when the tree
// reaches it; an entry it does not reach is walked on first use, over the
// sectors no other stream holds. An id out of range or an entry that is no
// stream gives an empty layout.
const CfbLayout& CfbStreamLayout(CfbFile& file, uint32_t id);

// File position of the stream's first byte; false when it has none (empty or
// unreadable from its first sector).
bool CfbStreamOffset(CfbFile& file, uint32_t id, uint64_t* offset);

// Appends at most `limit` bytes of the stream, from its start, to *out.
// False when the stream holds fewer than min(limit, Size) readable bytes.
bool ReadCfbStream(CfbFile& file, uint32_t id, uint64_t limit, std::vector<uint8_t>* out);
// The same for the first `n` bytes at most, copied into buf: what a look at
// a stream's signature needs, without a buffer of its own. Returns how many.
size_t ReadCfbStreamHead(CfbFile& file, uint32_t id, uint8_t* buf, size_t n);

// The direct children of a storage, in the compound file's canonical order.
struct CfbChildren {
    std::vector<uint32_t> Ids;
    CfbDamage Damage = CfbDamage::None;  // the first problem met in its tree
    uint32_t DamageAt = 0;
    uint32_t MoreDamage = 0;             // how many further problems
};

// The entries already taken from one compound file: a flag per entry for a
// directory of at most kCfbDenseEntries, a hash set for a bigger one (whose
// entries the tree may never reach). A set that takes the children of one
// storage only sets FlagPerEntry false: a hash set then, whose cost follows
// the children, not the directory.
struct CfbEntrySet {
    bool FlagPerEntry = true;
    std::vector<uint8_t> Flags;
    std::unordered_set<uint32_t> Sparse;
};
// Takes `id`: true when it was not taken before.
bool TakeCfbEntry(const CfbFile& file, uint32_t id, CfbEntrySet* set);
void ClearCfbEntrySet(CfbEntrySet* set);

// Collects the children of storage `parent` by walking its red-black tree
// with an explicit stack. `listed` marks every entry taken, across the
// whole file, so that no entry is taken twice.
void CollectCfbChildren(const CfbFile& file, uint32_t parent, CfbEntrySet* listed, CfbChildren* out);

// The child of storage `parent` named `name` (simple upper-casing) with the
// given entry type; kCfbNoStream when there is none.
uint32_t FindCfbChild(const CfbFile& file, uint32_t parent, std::u16string_view name, uint8_t type);

// Canonical order of names: shorter first, then unit by unit after simple
// upper-casing.
char16_t CfbUpperCase(char16_t unit);
int CompareCfbNames(std::u16string_view a, std::u16string_view b);
bool CfbNamesEqual(std::u16string_view a, std::u16string_view b);
inline std::u16string_view CfbEntryName(const CfbEntry& e) { return std::u16string_view(e.Name, e.NameLength); }

// The name as UTF-8. With `forListing`, code points U+0000 to U+0020 and U+007F
// to U+009F are left out; otherwise every unit is kept. A lone surrogate
// becomes U+FFFD.
std::string CfbNameUtf8(std::u16string_view name, bool forListing);
