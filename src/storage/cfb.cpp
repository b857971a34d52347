#include "storage/cfb.h"

#include "base/limits.h"

#include <algorithm>
#include <cstring>

namespace {

// ---- Header fields --------------------------------------------------------
constexpr uint64_t kOffMajorVersion = 0x1A;
constexpr uint64_t kOffSectorShift = 0x1E;
constexpr uint64_t kOffMiniSectorShift = 0x20;
constexpr uint64_t kOffDirStart = 0x30;
constexpr uint64_t kOffMiniCutoff = 0x38;
constexpr uint64_t kOffMiniFatStart = 0x3C;
constexpr uint64_t kOffDifatStart = 0x44;
constexpr uint64_t kOffDifatCount = 0x48;
constexpr uint64_t kOffHeaderDifat = 0x4C;

// ---- Directory entry fields -----------------------------------------------
constexpr uint64_t kEntNameLength = 0x40;
constexpr uint64_t kEntType = 0x42;
constexpr uint64_t kEntLeft = 0x44;
constexpr uint64_t kEntRight = 0x48;
constexpr uint64_t kEntChild = 0x4C;
constexpr uint64_t kEntStart = 0x74;
constexpr uint64_t kEntSize = 0x78;


struct DamageRow {
    CfbDamage Kind;
    const char* Text;
    bool ShowsId;
};
constexpr DamageRow kDamageTable[] = {
    {CfbDamage::None, "", false},
    {CfbDamage::ChainEndsEarly, "its sector chain ends early", false},
    {CfbDamage::ChainHitsMarker, "its sector chain runs into the free or reserved sector id", true},
    {CfbDamage::SectorOutOfRange, "its sector chain points past the end of the file, to sector", true},
    {CfbDamage::SectorUnmapped, "no allocation table entry covers its sector", true},
    {CfbDamage::ChainLoops, "its sector chain loops back to sector", true},
    {CfbDamage::SectorShared, "its sector chain runs into another stream's sector", true},
    {CfbDamage::FileEndsInside, "the file ends inside its sector", true},
    {CfbDamage::MiniStreamMissing, "its chain points outside the mini stream, to mini sector", true},
    {CfbDamage::EntryOutOfRange, "its tree points past the end of the directory, to entry", true},
    {CfbDamage::EntryRevisited, "its tree leads back to an entry already listed, entry", true},
    {CfbDamage::StreamHasChildren, "a stream with child entries, which are not listed", false},
};

struct OpenErrorRow {
    CfbOpenError Kind;
    const char* Text;
};
constexpr OpenErrorRow kOpenErrorTable[] = {
    {CfbOpenError::None, "no error"},
    {CfbOpenError::TooShort, "the file is shorter than a compound-file header"},
    {CfbOpenError::BadSignature, "the compound-file signature is missing"},
    {CfbOpenError::BadSectorSize, "the sector size is neither 512 nor 4096 bytes"},
    {CfbOpenError::BadMiniSectorSize, "the mini sector size is not 64 bytes"},
    {CfbOpenError::NoDirectory, "the directory cannot be read"},
    {CfbOpenError::NoRootEntry, "the directory has no root entry"},
};

// Simple upper-case mapping of the Basic Multilingual Plane: each row maps
// First..Last, every Stride-th unit, by adding Delta.
struct UpperRow {
    uint16_t First;
    uint16_t Last;
    int32_t Delta;
    uint8_t Stride;
};
constexpr UpperRow kUpperTable[] = {
    {0x0061, 0x007A, -32, 1},
    {0x00B5, 0x00B5, 743, 1},
    {0x00E0, 0x00F6, -32, 1},
    {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1},
    {0x0101, 0x012F, -1, 2},
    {0x0131, 0x0131, -232, 1},
    {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},
    {0x014B, 0x0177, -1, 2},
    {0x017A, 0x017E, -1, 2},
    {0x017F, 0x017F, -300, 1},
    {0x0180, 0x0180, 195, 1},
    {0x0183, 0x0185, -1, 2},
    {0x0188, 0x0188, -1, 1},
    {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1},
    {0x0195, 0x0195, 97, 1},
    {0x0199, 0x0199, -1, 1},
    {0x019A, 0x019A, 163, 1},
    {0x019E, 0x019E, 130, 1},
    {0x01A1, 0x01A5, -1, 2},
    {0x01A8, 0x01A8, -1, 1},
    {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1},
    {0x01B4, 0x01B6, -1, 2},
    {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1},
    {0x01BF, 0x01BF, 56, 1},
    {0x01C5, 0x01C5, -1, 1},
    {0x01C6, 0x01C6, -2, 1},
    {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 1},
    {0x01CB, 0x01CB, -1, 1},
    {0x01CC, 0x01CC, -2, 1},
    {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1},
    {0x01DF, 0x01EF, -1, 2},
    {0x01F2, 0x01F2, -1, 1},
    {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1},
    {0x01F9, 0x021F, -1, 2},
    {0x0223, 0x0233, -1, 2},
    {0x023C, 0x023C, -1, 1},
    {0x023F, 0x0240, 10815, 1},
    {0x0242, 0x0242, -1, 1},
    {0x0247, 0x024F, -1, 2},
    {0x0250, 0x0250, 10783, 1},
    {0x0251, 0x0251, 10780, 1},
    {0x0252, 0x0252, 10782, 1},
    {0x0253, 0x0253, -210, 1},
    {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1},
    {0x0259, 0x0259, -202, 1},
    {0x025B, 0x025B, -203, 1},
    {0x025C, 0x025C, 42319, 1},
    {0x0260, 0x0260, -205, 1},
    {0x0261, 0x0261, 42315, 1},
    {0x0263, 0x0263, -207, 1},
    {0x0265, 0x0265, 42280, 1},
    {0x0266, 0x0266, 42308, 1},
    {0x0268, 0x0268, -209, 1},
    {0x0269, 0x0269, -211, 1},
    {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1},
    {0x026C, 0x026C, 42305, 1},
    {0x026F, 0x026F, -211, 1},
    {0x0271, 0x0271, 10749, 1},
    {0x0272, 0x0272, -213, 1},
    {0x0275, 0x0275, -214, 1},
    {0x027D, 0x027D, 10727, 1},
    {0x0280, 0x0280, -218, 1},
    {0x0282, 0x0282, 42307, 1},
    {0x0283, 0x0283, -218, 1},
    {0x0287, 0x0287, 42282, 1},
    {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1},
    {0x028A, 0x028B, -217, 1},
    {0x028C, 0x028C, -71, 1},
    {0x0292, 0x0292, -219, 1},
    {0x029D, 0x029D, 42261, 1},
    {0x029E, 0x029E, 42258, 1},
    {0x0345, 0x0345, 84, 1},
    {0x0371, 0x0373, -1, 2},
    {0x0377, 0x0377, -1, 1},
    {0x037B, 0x037D, 130, 1},
    {0x03AC, 0x03AC, -38, 1},
    {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1},
    {0x03C2, 0x03C2, -31, 1},
    {0x03C3, 0x03CB, -32, 1},
    {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1},
    {0x03D0, 0x03D0, -62, 1},
    {0x03D1, 0x03D1, -57, 1},
    {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1},
    {0x03D7, 0x03D7, -8, 1},
    {0x03D9, 0x03EF, -1, 2},
    {0x03F0, 0x03F0, -86, 1},
    {0x03F1, 0x03F1, -80, 1},
    {0x03F2, 0x03F2, 7, 1},
    {0x03F3, 0x03F3, -116, 1},
    {0x03F5, 0x03F5, -96, 1},
    {0x03F8, 0x03F8, -1, 1},
    {0x03FB, 0x03FB, -1, 1},
    {0x0430, 0x044F, -32, 1},
    {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2},
    {0x04C2, 0x04CE, -1, 2},
    {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2},
    {0x0561, 0x0586, -48, 1},
    {0x10D0, 0x10FA, 3008, 1},
    {0x10FD, 0x10FF, 3008, 1},
    {0x13F8, 0x13FD, -8, 1},
    {0x1C80, 0x1C80, -6254, 1},
    {0x1C81, 0x1C81, -6253, 1},
    {0x1C82, 0x1C82, -6244, 1},
    {0x1C83, 0x1C84, -6242, 1},
    {0x1C85, 0x1C85, -6243, 1},
    {0x1C86, 0x1C86, -6236, 1},
    {0x1C87, 0x1C87, -6181, 1},
    {0x1C88, 0x1C88, 35266, 1},
    {0x1D79, 0x1D79, 35332, 1},
    {0x1D7D, 0x1D7D, 3814, 1},
    {0x1D8E, 0x1D8E, 35384, 1},
    {0x1E01, 0x1E95, -1, 2},
    {0x1E9B, 0x1E9B, -59, 1},
    {0x1EA1, 0x1EFF, -1, 2},
    {0x1F00, 0x1F07, 8, 1},
    {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1},
    {0x1F30, 0x1F37, 8, 1},
    {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2},
    {0x1F60, 0x1F67, 8, 1},
    {0x1F70, 0x1F71, 74, 1},
    {0x1F72, 0x1F75, 86, 1},
    {0x1F76, 0x1F77, 100, 1},
    {0x1F78, 0x1F79, 128, 1},
    {0x1F7A, 0x1F7B, 112, 1},
    {0x1F7C, 0x1F7D, 126, 1},
    {0x1FB0, 0x1FB1, 8, 1},
    {0x1FBE, 0x1FBE, -7205, 1},
    {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1},
    {0x214E, 0x214E, -28, 1},
    {0x2170, 0x217F, -16, 1},
    {0x2184, 0x2184, -1, 1},
    {0x24D0, 0x24E9, -26, 1},
    {0x2C30, 0x2C5F, -48, 1},
    {0x2C61, 0x2C61, -1, 1},
    {0x2C65, 0x2C65, -10795, 1},
    {0x2C66, 0x2C66, -10792, 1},
    {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1},
    {0x2C76, 0x2C76, -1, 1},
    {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2},
    {0x2CF3, 0x2CF3, -1, 1},
    {0x2D00, 0x2D25, -7264, 1},
    {0x2D27, 0x2D27, -7264, 1},
    {0x2D2D, 0x2D2D, -7264, 1},
    {0xA641, 0xA66D, -1, 2},
    {0xA681, 0xA69B, -1, 2},
    {0xA723, 0xA72F, -1, 2},
    {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2},
    {0xA77F, 0xA787, -1, 2},
    {0xA78C, 0xA78C, -1, 1},
    {0xA791, 0xA793, -1, 2},
    {0xA794, 0xA794, 48, 1},
    {0xA797, 0xA7A9, -1, 2},
    {0xA7B5, 0xA7C3, -1, 2},
    {0xA7C8, 0xA7CA, -1, 2},
    {0xA7D1, 0xA7D1, -1, 1},
    {0xA7D7, 0xA7D9, -1, 2},
    {0xA7F6, 0xA7F6, -1, 1},
    {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1},
    {0xFF41, 0xFF5A, -32, 1},
};

// ---- Sector access --------------------------------------------------------

// File position of sector `s` (sector 0 follows the header's sector).
uint64_t SectorPosition(const CfbFile& f, uint32_t s) {
    return (static_cast<uint64_t>(s) + 1) << f.SectorShift;
}

// Bytes of sector `s` that lie inside the file (a short last sector counts).
uint64_t SectorBytes(const CfbFile& f, uint32_t s) {
    const uint64_t pos = SectorPosition(f, s);
    if (pos >= f.Image.size) return 0;
    return std::min<uint64_t>(f.SectorSize, f.Image.size - pos);
}

// File position of mini sector `m`; false when it lies outside the mini stream.
bool MiniSectorPosition(const CfbFile& f, uint32_t m, uint64_t* pos) {
    const uint64_t inStream = static_cast<uint64_t>(m) * kCfbMiniSectorSize;
    if (inStream >= f.MiniStreamSize) return false;
    const uint64_t index = inStream >> f.SectorShift;
    if (index >= f.MiniStream.size()) return false;
    *pos = SectorPosition(f, f.MiniStream[static_cast<size_t>(index)]) + (inStream & (f.SectorSize - 1));
    return true;
}

// Bytes of mini sector `m` that the mini stream and the file both hold.
uint64_t MiniSectorBytes(const CfbFile& f, uint32_t m) {
    uint64_t pos = 0;
    if (!MiniSectorPosition(f, m, &pos) || pos >= f.Image.size) return 0;
    const uint64_t inStream = static_cast<uint64_t>(m) * kCfbMiniSectorSize;
    uint64_t n = std::min<uint64_t>(kCfbMiniSectorSize, f.MiniStreamSize - inStream);
    return std::min<uint64_t>(n, f.Image.size - pos);
}

uint32_t ReadU32At(ByteView v, uint64_t off, uint32_t fallback) {
    uint32_t x = 0;
    return ReadU32LE(v, off, &x) ? x : fallback;
}

// Appends the 32-bit entries of sector `s` to *table; a sector that is not in
// the file, or its missing tail, adds free entries.
void AppendSectorTable(const CfbFile& f, uint32_t s, std::vector<uint32_t>* table) {
    const uint32_t perSector = f.SectorSize / 4;
    ByteView sector{};
    if (s <= kCfbMaxRegSect && s < f.SectorCount) SubView(f.Image, SectorPosition(f, s), SectorBytes(f, s), &sector);
    const size_t at = table->size();
    table->resize(at + perSector, kCfbFreeSect);  // a missing tail stays free
    uint32_t* out = table->data() + at;
    for (uint32_t i = 0; i < perSector; ++i)
        if (!ReadU32LE(sector, uint64_t{i} * 4, &out[i])) break;
}

// Follows a chain of structure sectors (directory, mini FAT) through the FAT,
// at most once through each sector, and returns them in order.
std::vector<uint32_t> StructureChain(const CfbFile& f, uint32_t start) {
    std::vector<uint32_t> chain;
    std::vector<uint8_t> seen(f.SectorCount, 0);
    uint32_t cur = start;
    while (cur <= kCfbMaxRegSect && cur < f.SectorCount && seen[cur] == 0) {
        seen[cur] = 1;
        chain.push_back(cur);
        if (cur >= f.Fat.size()) break;
        cur = f.Fat[cur];
    }
    return chain;
}

// The FAT sector ids named by the header's DIFAT and the DIFAT chain, as many
// as are needed to cover every sector of the file.
std::vector<uint32_t> FatSectorIds(const CfbFile& f) {
    const uint32_t perSector = f.SectorSize / 4;
    const uint64_t needed = (uint64_t{f.SectorCount} + perSector - 1) / perSector;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kCfbHeaderDifatCount && ids.size() < needed; ++i) {
        const uint32_t id = ReadU32At(f.Image, kOffHeaderDifat + uint64_t{i} * 4, kCfbFreeSect);
        if (id == kCfbFreeSect || id == kCfbEndOfChain) break;
        ids.push_back(id);
    }
    const uint32_t difatSectors = ReadU32At(f.Image, kOffDifatCount, 0);
    std::vector<uint8_t> seen(f.SectorCount, 0);
    uint32_t cur = ReadU32At(f.Image, kOffDifatStart, kCfbEndOfChain);
    for (uint32_t n = 0; n < difatSectors && ids.size() < needed; ++n) {
        if (cur > kCfbMaxRegSect || cur >= f.SectorCount || seen[cur] != 0) break;
        seen[cur] = 1;
        ByteView sector{};
        SubView(f.Image, SectorPosition(f, cur), SectorBytes(f, cur), &sector);
        for (uint32_t i = 0; i + 1 < perSector && ids.size() < needed; ++i) {
            const uint32_t id = ReadU32At(sector, uint64_t{i} * 4, kCfbFreeSect);
            if (id == kCfbFreeSect || id == kCfbEndOfChain) break;
            ids.push_back(id);
        }
        cur = ReadU32At(sector, uint64_t{perSector - 1} * 4, kCfbEndOfChain);
    }
    return ids;
}

void ReadEntry(ByteView raw, bool version4, CfbEntry* e) {
    uint16_t nameBytes = 0;
    ReadU16LE(raw, kEntNameLength, &nameBytes);
    uint32_t units = std::min<uint32_t>(nameBytes, 64) / 2;
    if (units > 0) --units;  // the terminator
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t u = 0;
        ReadU16LE(raw, uint64_t{i} * 2, &u);
        e->Name[i] = static_cast<char16_t>(u);
    }
    e->NameLength = static_cast<uint8_t>(units);
    ReadU8(raw, kEntType, &e->Type);
    ReadU32LE(raw, kEntLeft, &e->Left);
    ReadU32LE(raw, kEntRight, &e->Right);
    ReadU32LE(raw, kEntChild, &e->Child);
    ReadU32LE(raw, kEntStart, &e->Start);
    ReadU64LE(raw, kEntSize, &e->Size);
    if (!version4) e->Size &= 0xFFFFFFFFu;
}

// Walks the chain of entry `id` until `need` bytes are found, claiming each
// sector for the entry. Stops at the first damage and records it.
void WalkStreamChain(CfbFile& f, uint32_t id, bool mini, uint64_t need, CfbLayout* lay) {
    const std::vector<uint32_t>& table = mini ? f.MiniFat : f.Fat;
    std::vector<uint32_t>& owner = mini ? f.MiniSectorOwner : f.SectorOwner;
    const uint32_t unit = mini ? kCfbMiniSectorSize : f.SectorSize;
    const uint32_t self = id + 1;
    const uint64_t full = mini ? f.FullMiniSectors : f.FullSectors;
    uint32_t cur = CfbEntryAt(f, id).Start;
    uint64_t got = 0;
    // Room for the sectors the size asks for, up to kChainReserve: a short
    // stream's list is allocated once, and a size the file cannot back
    // costs no more than that.
    constexpr uint64_t kChainReserve = 64;
    lay->Sectors.reserve(static_cast<size_t>(std::min<uint64_t>(need / unit + 1, kChainReserve)));
    while (got < need) {
        CfbDamage damage = CfbDamage::None;
        if (cur == kCfbEndOfChain)
            damage = CfbDamage::ChainEndsEarly;
        else if (cur > kCfbMaxRegSect)
            damage = CfbDamage::ChainHitsMarker;
        else if (cur >= owner.size())
            damage = mini ? CfbDamage::MiniStreamMissing : CfbDamage::SectorOutOfRange;
        else if (owner[cur] == self)
            damage = CfbDamage::ChainLoops;
        else if (owner[cur] != 0)
            damage = CfbDamage::SectorShared;
        if (damage != CfbDamage::None) {
            lay->Damage = damage;
            lay->DamageAt = cur;
            break;
        }
        const uint64_t have = cur < full ? unit : mini ? MiniSectorBytes(f, cur) : SectorBytes(f, cur);
        const uint64_t want = std::min<uint64_t>(unit, need - got);
        if (have == 0) {
            lay->Damage = CfbDamage::FileEndsInside;
            lay->DamageAt = cur;
            break;
        }
        owner[cur] = self;
        lay->Sectors.push_back(cur);
        if (have < want) {
            got += have;
            lay->Damage = CfbDamage::FileEndsInside;
            lay->DamageAt = cur;
            break;
        }
        got += want;
        if (got >= need) break;
        if (cur >= table.size()) {
            lay->Damage = CfbDamage::SectorUnmapped;
            lay->DamageAt = cur;
            break;
        }
        cur = table[cur];
    }
    lay->Length = got;
}

// What is kept for entry `id` (< count, the directory's entries), made
// empty on first use; *made says it was made now. For a directory of at most
// kCfbDenseEntries, `index` gives each id its place in `items` plus one (0:
// none yet), and `items` has room for every entry from the first, so that
// references stay valid; a bigger directory keeps its items in `sparse`.
template <typename T>
T& EntrySlot(std::vector<uint32_t>& index, std::vector<T>& items, std::unordered_map<uint32_t, T>& sparse,
             uint32_t count, uint32_t id, bool* made) {
    if (count > kCfbDenseEntries) {
        const auto [it, inserted] = sparse.try_emplace(id);
        *made = inserted;
        return it->second;
    }
    if (index.empty()) {
        index.assign(count, 0);
        items.reserve(count);  // never regrown
    }
    *made = index[id] == 0;
    if (*made) {
        items.emplace_back();
        index[id] = static_cast<uint32_t>(items.size());
    }
    return items[index[id] - 1];
}

CfbLayout& LayoutSlot(CfbFile& f, uint32_t id) {
    bool made = false;
    return EntrySlot(f.LayoutIndex, f.DenseLayouts, f.Layouts, f.EntryCount, id, &made);
}

// Settles which stream owns each sector, once, before any reader asks: the
// streams the directory tree reaches walk their chains in directory order
// (entry id), each claiming the sectors no earlier entry holds. A sector two
// streams share belongs to the one first in the directory, and the other
// says so where its chain runs into it, so every reader (the listing depth
// first, the link scan breadth first, a look-up by name) gets the same bytes
// for the same stream whatever order it asks in. The tree is walked as the
// listing walks it (left, right, and a storage's child), each entry once;
// entries it never reaches cost nothing.
void SettleSectorOwners(CfbFile& f) {
    CfbEntrySet reached;
    reached.FlagPerEntry = f.EntryCount <= kCfbDenseEntries;
    TakeCfbEntry(f, kCfbRootId, &reached);
    std::vector<uint32_t> streams;
    std::vector<uint32_t> stack{CfbEntryAt(f, kCfbRootId).Child};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        if (id >= f.EntryCount || !TakeCfbEntry(f, id, &reached)) continue;
        const CfbEntry& e = CfbEntryAt(f, id);
        if (e.Type == kCfbTypeStream && e.Size > 0) streams.push_back(id);
        if (e.Type == kCfbTypeStorage) stack.push_back(e.Child);
        stack.push_back(e.Right);
        stack.push_back(e.Left);
    }
    std::sort(streams.begin(), streams.end());
    for (uint32_t id : streams) CfbStreamLayout(f, id);
}

void NoteTreeDamage(CfbChildren* out, CfbDamage d, uint32_t at) {
    if (out->Damage == CfbDamage::None) {
        out->Damage = d;
        out->DamageAt = at;
    } else {
        ++out->MoreDamage;
    }
}

}  // namespace

const char* CfbDamageText(CfbDamage d) {
    for (const DamageRow& row : kDamageTable)
        if (row.Kind == d) return row.Text;
    return "damaged";
}

bool CfbDamageShowsId(CfbDamage d) {
    for (const DamageRow& row : kDamageTable)
        if (row.Kind == d) return row.ShowsId;
    return false;
}

const char* CfbOpenErrorText(CfbOpenError e) {
    for (const OpenErrorRow& row : kOpenErrorTable)
        if (row.Kind == e) return row.Text;
    return "unreadable";
}

CfbOpenError OpenCfb(ByteView image, CfbFile* file) {
    CfbFile& f = *file;
    f = CfbFile{};
    f.Image = image;
    if (!Fits(image, 0, kCfbHeaderSize)) return CfbOpenError::TooShort;
    if (std::memcmp(image.data, kCompoundSignature, sizeof kCompoundSignature) != 0) return CfbOpenError::BadSignature;

    uint16_t sectorShift = 0, miniShift = 0;
    ReadU16LE(image, kOffMajorVersion, &f.MajorVersion);
    ReadU16LE(image, kOffSectorShift, &sectorShift);
    ReadU16LE(image, kOffMiniSectorShift, &miniShift);
    // The sector size is taken from its own field whatever the version says.
    if (sectorShift != 9 && sectorShift != 12) return CfbOpenError::BadSectorSize;
    if (miniShift != 6) return CfbOpenError::BadMiniSectorSize;
    f.SectorShift = sectorShift;
    f.SectorSize = 1u << sectorShift;
    f.MiniCutoff = ReadU32At(image, kOffMiniCutoff, 0);
    const uint64_t body = image.size > f.SectorSize ? image.size - f.SectorSize : 0;
    f.SectorCount = static_cast<uint32_t>(std::min<uint64_t>((body + f.SectorSize - 1) / f.SectorSize, kCfbMaxRegSect));

    // FAT: one table entry per sector of the file.
    const std::vector<uint32_t> fatSectors = FatSectorIds(f);
    f.Fat.reserve(fatSectors.size() * (f.SectorSize / 4));
    for (uint32_t id : fatSectors) AppendSectorTable(f, id, &f.Fat);
    f.Fat.resize(f.SectorCount, kCfbFreeSect);
    f.SectorOwner.assign(f.SectorCount, 0);

    // Directory.
    const uint32_t dirStart = ReadU32At(image, kOffDirStart, kCfbEndOfChain);
    const uint32_t perSectorEntries = f.SectorSize / kCfbEntrySize;
    uint64_t entries = 0;
    for (uint32_t s : StructureChain(f, dirStart)) {
        const uint64_t have = SectorBytes(f, s);
        const uint64_t fit = std::min<uint64_t>(have / kCfbEntrySize, perSectorEntries);
        if (fit == 0) break;
        f.DirSectors.push_back(s);
        entries += fit;
        if (have < f.SectorSize) break;  // a short last sector ends the directory
    }
    // Entry ids are 32-bit and kCfbNoStream is none of them.
    f.EntryCount = static_cast<uint32_t>(std::min<uint64_t>(entries, kCfbNoStream));
    if (f.EntryCount == 0) return CfbOpenError::NoDirectory;
    if (CfbEntryAt(f, kCfbRootId).Type != kCfbTypeRoot) return CfbOpenError::NoRootEntry;

    // Mini stream: the root entry's chain, as far as the root's size reaches.
    CfbLayout& root = LayoutSlot(f, kCfbRootId);
    root.Known = true;
    const uint64_t wholeInFile = image.size >> f.SectorShift;  // the header counts as one
    f.FullSectors = static_cast<uint32_t>(std::min<uint64_t>(f.SectorCount, wholeInFile > 0 ? wholeInFile - 1 : 0));
    WalkStreamChain(f, kCfbRootId, false, CfbEntryAt(f, kCfbRootId).Size, &root);
    f.MiniStream = root.Sectors;
    f.MiniStreamSize = root.Length;
    size_t wholeMini = 0;
    while (wholeMini < f.MiniStream.size() && f.MiniStream[wholeMini] < f.FullSectors) ++wholeMini;
    f.FullMiniSectors = std::min<uint64_t>(uint64_t{wholeMini} << (f.SectorShift - 6), f.MiniStreamSize / kCfbMiniSectorSize);
    const uint64_t miniSectors = (f.MiniStreamSize + kCfbMiniSectorSize - 1) / kCfbMiniSectorSize;
    f.MiniSectorOwner.assign(static_cast<size_t>(miniSectors), 0);

    // Mini FAT: as many entries as the mini stream has mini sectors.
    const uint32_t miniFatStart = ReadU32At(image, kOffMiniFatStart, kCfbEndOfChain);
    if (miniSectors > 0) {
        for (uint32_t s : StructureChain(f, miniFatStart)) {
            AppendSectorTable(f, s, &f.MiniFat);
            if (f.MiniFat.size() >= miniSectors) break;
        }
        if (f.MiniFat.size() > miniSectors) f.MiniFat.resize(static_cast<size_t>(miniSectors));
    }
    SettleSectorOwners(f);
    return CfbOpenError::None;
}

const CfbEntry& CfbEntryAt(const CfbFile& f, uint32_t id) {
    static const CfbEntry kUnused{};
    if (id >= f.EntryCount) return kUnused;
    bool made = false;
    CfbEntry& e = EntrySlot(f.DenseIndex, f.DenseEntries, f.EntryCache, f.EntryCount, id, &made);
    if (!made) return e;
    const uint32_t perSector = f.SectorSize / kCfbEntrySize;
    ByteView raw{};
    if (SubView(f.Image, SectorPosition(f, f.DirSectors[id / perSector]) + uint64_t{id % perSector} * kCfbEntrySize,
                kCfbEntrySize, &raw))
        ReadEntry(raw, f.MajorVersion == 4, &e);
    return e;
}

const CfbLayout& CfbStreamLayout(CfbFile& f, uint32_t id) {
    static const CfbLayout kNone{};
    if (id >= f.EntryCount) return kNone;
    CfbLayout& lay = LayoutSlot(f, id);
    if (lay.Known) return lay;
    lay.Known = true;
    const CfbEntry& e = CfbEntryAt(f, id);
    if (e.Type != kCfbTypeStream || e.Size == 0) return lay;
    lay.InMiniStream = e.Size < f.MiniCutoff;
    WalkStreamChain(f, id, lay.InMiniStream, e.Size, &lay);
    return lay;
}

bool CfbStreamOffset(CfbFile& f, uint32_t id, uint64_t* offset) {
    const CfbLayout& lay = CfbStreamLayout(f, id);
    if (lay.Sectors.empty()) return false;
    if (!lay.InMiniStream) {
        *offset = SectorPosition(f, lay.Sectors[0]);
        return true;
    }
    return MiniSectorPosition(f, lay.Sectors[0], offset);
}

namespace {

// Up to this many children are sorted by insertion: a storage holds a few
// streams as a rule, and beyond this the merge sort's n log n wins.
constexpr size_t kCfbInsertionSortLimit = 32;

// Hands the readable pieces of the stream's first `limit` bytes, in order,
// to `take`; returns how many bytes it handed.
template <typename Take>
uint64_t ForEachStreamPiece(CfbFile& f, uint32_t id, uint64_t limit, Take&& take) {
    const CfbLayout& lay = CfbStreamLayout(f, id);
    const uint64_t want = std::min(limit, lay.Length);
    const uint32_t unit = lay.InMiniStream ? kCfbMiniSectorSize : f.SectorSize;
    uint64_t done = 0;
    for (uint32_t s : lay.Sectors) {
        if (done >= want) break;
        uint64_t pos = 0;
        if (lay.InMiniStream) {
            if (!MiniSectorPosition(f, s, &pos)) break;
        } else {
            pos = SectorPosition(f, s);
        }
        ByteView piece{};
        if (!SubView(f.Image, pos, std::min<uint64_t>(unit, want - done), &piece)) break;
        take(piece, done);
        done += piece.size;
    }
    return done;
}

}  // namespace

bool ReadCfbStream(CfbFile& f, uint32_t id, uint64_t limit, std::vector<uint8_t>* out) {
    const uint64_t done = ForEachStreamPiece(
        f, id, limit, [out](ByteView piece, uint64_t) { out->insert(out->end(), piece.data, piece.data + piece.size); });
    return done >= std::min(limit, CfbEntryAt(f, id).Size);
}

size_t ReadCfbStreamHead(CfbFile& f, uint32_t id, uint8_t* buf, size_t n) {
    return static_cast<size_t>(
        ForEachStreamPiece(f, id, n, [buf](ByteView piece, uint64_t at) { std::memcpy(buf + at, piece.data, piece.size); }));
}

bool TakeCfbEntry(const CfbFile& f, uint32_t id, CfbEntrySet* set) {
    if (set->FlagPerEntry && f.EntryCount <= kCfbDenseEntries && id < f.EntryCount) {
        if (set->Flags.size() < f.EntryCount) set->Flags.resize(f.EntryCount, 0);
        if (set->Flags[id] != 0) return false;
        set->Flags[id] = 1;
        return true;
    }
    return set->Sparse.insert(id).second;
}

void ClearCfbEntrySet(CfbEntrySet* set) {
    set->Flags.clear();
    set->Sparse.clear();
}

void CollectCfbChildren(const CfbFile& f, uint32_t parent, CfbEntrySet* listed, CfbChildren* out) {
    out->Ids.clear();  // keeps its room for the next storage
    out->Damage = CfbDamage::None;
    out->DamageAt = 0;
    out->MoreDamage = 0;
    if (parent >= f.EntryCount) return;
    std::vector<uint32_t> stack;
    stack.push_back(CfbEntryAt(f, parent).Child);
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        if (id == kCfbNoStream) continue;
        if (id >= f.EntryCount) {
            NoteTreeDamage(out, CfbDamage::EntryOutOfRange, id);
            continue;
        }
        if (!TakeCfbEntry(f, id, listed)) {
            NoteTreeDamage(out, CfbDamage::EntryRevisited, id);
            continue;
        }
        out->Ids.push_back(id);
        const CfbEntry& e = CfbEntryAt(f, id);
        stack.push_back(e.Right);
        stack.push_back(e.Left);
    }
    // Each name is looked up once; the cached entries do not move.
    std::vector<std::pair<std::u16string_view, uint32_t>> named;
    named.reserve(out->Ids.size());
    for (uint32_t id : out->Ids) named.emplace_back(CfbEntryName(CfbEntryAt(f, id)), id);
    const auto before = [](const auto& a, const auto& b) { return CompareCfbNames(a.first, b.first) < 0; };
    if (named.size() <= kCfbInsertionSortLimit) {
        // A storage's few children: sorted in place, as stably, without the
        // merge sort's buffer.
        for (size_t i = 1; i < named.size(); ++i)
            for (size_t j = i; j > 0 && before(named[j], named[j - 1]); --j) std::swap(named[j], named[j - 1]);
    } else {
        std::stable_sort(named.begin(), named.end(), before);
    }
    for (size_t i = 0; i < named.size(); ++i) out->Ids[i] = named[i].second;
}

uint32_t FindCfbChild(const CfbFile& f, uint32_t parent, std::u16string_view name, uint8_t type) {
    CfbEntrySet listed;
    listed.FlagPerEntry = false;
    TakeCfbEntry(f, parent, &listed);
    CfbChildren kids;
    CollectCfbChildren(f, parent, &listed, &kids);
    for (uint32_t id : kids.Ids) {
        const CfbEntry& e = CfbEntryAt(f, id);
        if (e.Type == type && CfbNamesEqual(CfbEntryName(e), name)) return id;
    }
    return kCfbNoStream;
}

char16_t CfbUpperCase(char16_t unit) {
    // ASCII, the units of nearly every name, without the search (the table's
    // first row maps a-z the same way).
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    // Last row whose First is not above the unit.
    size_t lo = 0, hi = std::size(kUpperTable);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (kUpperTable[mid].First <= unit)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return unit;
    const UpperRow& row = kUpperTable[lo - 1];
    if (unit > row.Last || (unit - row.First) % row.Stride != 0) return unit;
    return static_cast<char16_t>(static_cast<int32_t>(unit) + row.Delta);
}

int CompareCfbNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        const char16_t x = CfbUpperCase(a[i]), y = CfbUpperCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool CfbNamesEqual(std::u16string_view a, std::u16string_view b) { return CompareCfbNames(a, b) == 0; }

std::string CfbNameUtf8(std::u16string_view name, bool forListing) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        uint32_t cp = name[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(name[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (forListing && (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F))) continue;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}
