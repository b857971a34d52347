// Builds small, valid compound files for tests, seeds and benchmarks, and
// tells where their parts lie so that a test can damage exactly one of them.
// Header-only, so that benchmarks and fuzz targets can use it too.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cfbfix {

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kNone = 0xFFFFFFFF;

struct Entry {
    std::u16string Name;
    uint8_t Type = 2;  // 1 storage, 2 stream, 5 root
    uint32_t Left = kNone, Right = kNone, Child = kNone;
    std::vector<uint8_t> Data;  // stream bytes
    uint64_t SizeField = 0;     // written as the size when not 0 (else Data's size)
};

inline Entry Root(uint32_t child = kNone) {
    Entry e;
    e.Name = u"Root Entry";
    e.Type = 5;
    e.Child = child;
    return e;
}
inline Entry Storage(const std::u16string& name) {
    Entry e;
    e.Name = name;
    e.Type = 1;
    return e;
}
inline Entry Stream(const std::u16string& name, std::vector<uint8_t> data = {}) {
    Entry e;
    e.Name = name;
    e.Type = 2;
    e.Data = std::move(data);
    return e;
}

struct Plan {
    uint16_t MajorVersion = 3;
    uint32_t SectorShift = 9;
    std::vector<Entry> Entries;  // entry 0 is the root
};

struct Image {
    std::vector<uint8_t> Bytes;
    uint32_t SectorSize = 0;
    std::vector<uint32_t> FatSectors;
    std::vector<uint32_t> DirSectors;
    std::vector<uint32_t> MiniFatSectors;
    std::vector<uint32_t> DifatSectors;
    std::vector<uint32_t> Start;  // per entry: first sector (or mini sector); kEnd when none
    std::vector<bool> InMini;     // per entry
};

inline void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put16(std::vector<uint8_t>& b, uint64_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
    Put32(b, at, static_cast<uint32_t>(v));
    Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint64_t SectorPos(const Image& img, uint32_t s) { return (uint64_t{s} + 1) * img.SectorSize; }

// File position of the FAT entry of sector s.
inline uint64_t FatEntryPos(const Image& img, uint32_t s) {
    const uint32_t per = img.SectorSize / 4;
    return SectorPos(img, img.FatSectors[s / per]) + uint64_t{s % per} * 4;
}
inline void SetFat(Image& img, uint32_t s, uint32_t v) { Put32(img.Bytes, FatEntryPos(img, s), v); }
inline uint32_t GetFat(const Image& img, uint32_t s) { return Get32(img.Bytes, FatEntryPos(img, s)); }

// File position of the mini FAT entry of mini sector m.
inline uint64_t MiniFatEntryPos(const Image& img, uint32_t m) {
    const uint32_t per = img.SectorSize / 4;
    return SectorPos(img, img.MiniFatSectors[m / per]) + uint64_t{m % per} * 4;
}

// File position of directory entry `id`.
inline uint64_t EntryPos(const Image& img, uint32_t id) {
    const uint32_t per = img.SectorSize / 128;
    return SectorPos(img, img.DirSectors[id / per]) + uint64_t{id % per} * 128;
}
constexpr uint64_t kEntLeft = 0x44, kEntRight = 0x48, kEntChild = 0x4C, kEntType = 0x42, kEntStart = 0x74,
                   kEntSize = 0x78;

inline uint32_t SectorsFor(uint64_t bytes, uint32_t ss) { return static_cast<uint32_t>((bytes + ss - 1) / ss); }

// Gives `count` consecutive sectors from *next a chain of their own in fat.
inline uint32_t AllocRun(std::vector<uint32_t>& fat, uint32_t* next, uint32_t count, std::vector<uint32_t>* ids) {
    const uint32_t first = *next;
    for (uint32_t k = 0; k < count; ++k) {
        fat[first + k] = k + 1 < count ? first + k + 1 : kEnd;
        if (ids != nullptr) ids->push_back(first + k);
    }
    *next += count;
    return count > 0 ? first : kEnd;
}

inline Image Build(const Plan& plan) {
    Image img;
    const uint32_t ss = 1u << plan.SectorShift;
    img.SectorSize = ss;
    const uint32_t per = ss / 4;
    const size_t n = plan.Entries.size();
    img.Start.assign(n, kEnd);
    img.InMini.assign(n, false);

    // Mini stream content and the mini FAT.
    std::vector<uint8_t> mini;
    std::vector<uint32_t> miniFat;
    for (size_t i = 1; i < n; ++i) {
        const Entry& e = plan.Entries[i];
        if (e.Type != 2 || e.Data.empty() || e.Data.size() >= 4096) continue;
        const uint32_t count = static_cast<uint32_t>((e.Data.size() + 63) / 64);
        const uint32_t first = static_cast<uint32_t>(miniFat.size());
        img.Start[i] = first;
        img.InMini[i] = true;
        for (uint32_t k = 0; k < count; ++k) miniFat.push_back(k + 1 < count ? first + k + 1 : kEnd);
        std::vector<uint8_t> padded = e.Data;
        padded.resize(uint64_t{count} * 64, 0);
        mini.insert(mini.end(), padded.begin(), padded.end());
    }
    const uint32_t dirCount = SectorsFor(n * 128, ss);
    const uint32_t miniFatCount = SectorsFor(miniFat.size() * 4, ss);
    const uint32_t miniCount = SectorsFor(mini.size(), ss);
    uint32_t bigCount = 0;
    for (size_t i = 1; i < n; ++i)
        if (plan.Entries[i].Type == 2 && plan.Entries[i].Data.size() >= 4096)
            bigCount += SectorsFor(plan.Entries[i].Data.size(), ss);
    const uint32_t payload = dirCount + miniFatCount + miniCount + bigCount;
    uint32_t fatCount = 1, difCount = 0;
    for (;;) {
        difCount = fatCount > 109 ? (fatCount - 109 + per - 2) / (per - 1) : 0;
        const uint32_t need = (payload + fatCount + difCount + per - 1) / per;
        if (need <= fatCount) break;
        fatCount = need;
    }
    const uint32_t total = difCount + fatCount + payload;
    img.Bytes.assign((uint64_t{total} + 1) * ss, 0);
    std::vector<uint32_t> fat(uint64_t{fatCount} * per, kFree);
    uint32_t next = 0;
    for (uint32_t k = 0; k < difCount; ++k) {
        img.DifatSectors.push_back(next);
        fat[next++] = kDifSect;
    }
    for (uint32_t k = 0; k < fatCount; ++k) {
        img.FatSectors.push_back(next);
        fat[next++] = kFatSect;
    }
    const uint32_t dirStart = AllocRun(fat, &next, dirCount, &img.DirSectors);
    const uint32_t miniFatStart = AllocRun(fat, &next, miniFatCount, &img.MiniFatSectors);
    const uint32_t miniStart = AllocRun(fat, &next, miniCount, nullptr);
    img.Start[0] = miniStart;
    for (size_t i = 1; i < n; ++i) {
        const Entry& e = plan.Entries[i];
        if (e.Type != 2 || e.Data.size() < 4096) continue;
        img.Start[i] = AllocRun(fat, &next, SectorsFor(e.Data.size(), ss), nullptr);
        std::memcpy(&img.Bytes[SectorPos(img, img.Start[i])], e.Data.data(), e.Data.size());
    }
    if (!mini.empty()) std::memcpy(&img.Bytes[SectorPos(img, miniStart)], mini.data(), mini.size());
    for (size_t k = 0; k < miniFat.size(); ++k)
        Put32(img.Bytes, SectorPos(img, img.MiniFatSectors[k / per]) + (k % per) * 4, miniFat[k]);
    for (size_t k = miniFat.size(); k < uint64_t{miniFatCount} * per; ++k)
        Put32(img.Bytes, SectorPos(img, img.MiniFatSectors[k / per]) + (k % per) * 4, kFree);
    for (size_t k = 0; k < fat.size(); ++k) Put32(img.Bytes, FatEntryPos(img, static_cast<uint32_t>(k)), fat[k]);

    // Header.
    std::vector<uint8_t>& b = img.Bytes;
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), sig, 8);
    Put16(b, 0x18, 0x3E);
    Put16(b, 0x1A, plan.MajorVersion);
    Put16(b, 0x1C, 0xFFFE);
    Put16(b, 0x1E, static_cast<uint16_t>(plan.SectorShift));
    Put16(b, 0x20, 6);
    if (plan.MajorVersion == 4) Put32(b, 0x28, dirCount);
    Put32(b, 0x2C, fatCount);
    Put32(b, 0x30, dirStart);
    Put32(b, 0x38, 4096);
    Put32(b, 0x3C, miniFatStart);
    Put32(b, 0x40, miniFatCount);
    Put32(b, 0x44, difCount > 0 ? img.DifatSectors[0] : kEnd);
    Put32(b, 0x48, difCount);
    for (uint32_t k = 0; k < 109; ++k) Put32(b, 0x4C + uint64_t{k} * 4, k < fatCount ? img.FatSectors[k] : kFree);
    for (uint32_t d = 0; d < difCount; ++d) {
        const uint64_t at = SectorPos(img, img.DifatSectors[d]);
        for (uint32_t k = 0; k + 1 < per; ++k) {
            const uint64_t idx = 109 + uint64_t{d} * (per - 1) + k;
            Put32(b, at + uint64_t{k} * 4, idx < fatCount ? img.FatSectors[idx] : kFree);
        }
        Put32(b, at + uint64_t{per - 1} * 4, d + 1 < difCount ? img.DifatSectors[d + 1] : kEnd);
    }

    // Directory (unused slots stay zero: type 0, no name).
    for (size_t i = 0; i < uint64_t{dirCount} * (ss / 128); ++i) {
        const uint64_t at = EntryPos(img, static_cast<uint32_t>(i));
        Put32(b, at + kEntLeft, kNone);
        Put32(b, at + kEntRight, kNone);
        Put32(b, at + kEntChild, kNone);
        if (i >= n) continue;
        const Entry& e = plan.Entries[i];
        for (size_t k = 0; k < e.Name.size() && k < 31; ++k) Put16(b, at + k * 2, static_cast<uint16_t>(e.Name[k]));
        Put16(b, at + 0x40, static_cast<uint16_t>((std::min<size_t>(e.Name.size(), 31) + 1) * 2));
        b[at + kEntType] = e.Type;
        b[at + 0x43] = 1;  // black
        Put32(b, at + kEntLeft, e.Left);
        Put32(b, at + kEntRight, e.Right);
        Put32(b, at + kEntChild, e.Child);
        Put32(b, at + kEntStart, i == 0 ? miniStart : img.Start[i]);
        const uint64_t size = i == 0 ? mini.size() : e.Data.size();
        Put64(b, at + kEntSize, e.SizeField != 0 ? e.SizeField : size);
    }
    return img;
}

// Entries whose siblings form a right-leaning chain under one parent: a quick
// way to give a storage several children.
inline void ChainSiblings(Plan& plan, uint32_t parent, const std::vector<uint32_t>& kids) {
    if (kids.empty()) return;
    plan.Entries[parent].Child = kids[0];
    for (size_t k = 0; k + 1 < kids.size(); ++k) plan.Entries[kids[k]].Right = kids[k + 1];
}

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// An MS-OVBA compressed container holding `text`: every full 4096-byte chunk
// raw, the last part as literal tokens when they fit a compressed chunk
// (up to 3640 bytes), else raw and padded with zero bytes.
inline std::vector<uint8_t> Container(const std::string& text) {
    std::vector<uint8_t> out{0x01};
    for (size_t pos = 0; pos < text.size(); pos += 4096) {
        const size_t len = std::min<size_t>(4096, text.size() - pos);
        if (len > 3640) {
            out.push_back(0xFF);  // raw chunk: size field 4095, signature 0b011, flag 0
            out.push_back(0x3F);
            const size_t at = out.size();
            out.resize(at + 4096, 0);
            std::memcpy(&out[at], text.data() + pos, len);
            continue;
        }
        std::vector<uint8_t> body;
        for (size_t k = 0; k < len; k += 8) {
            body.push_back(0x00);  // eight literal tokens
            for (size_t j = k; j < k + 8 && j < len; ++j) body.push_back(static_cast<uint8_t>(text[pos + j]));
        }
        const uint16_t header = static_cast<uint16_t>(0xB000 | ((body.size() + 2 - 3) & 0x0FFF));
        out.push_back(static_cast<uint8_t>(header));
        out.push_back(static_cast<uint8_t>(header >> 8));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// A `dir` stream (before compression) naming modules by stream name, with
// their MODULEOFFSET; `unicodeOnly` leaves the code-page stream name empty.
struct DirModule {
    std::string Name;
    std::u16string StreamNameUnicode;
    uint32_t Offset = 0;
    bool UnicodeOnly = false;
};

inline void PutRecord(std::vector<uint8_t>& d, uint16_t id, const std::vector<uint8_t>& data) {
    d.push_back(static_cast<uint8_t>(id));
    d.push_back(static_cast<uint8_t>(id >> 8));
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    d.insert(d.end(), data.begin(), data.end());
}

inline std::vector<uint8_t> DirStream(const std::vector<DirModule>& modules) {
    std::vector<uint8_t> d;
    PutRecord(d, 0x0F, {static_cast<uint8_t>(modules.size()), 0});  // PROJECTMODULES count
    PutRecord(d, 0x13, {0xFF, 0xFF});                                  // PROJECTCOOKIE
    for (const DirModule& m : modules) {
        PutRecord(d, 0x19, std::vector<uint8_t>(m.Name.begin(), m.Name.end()));
        PutRecord(d, 0x1A, m.UnicodeOnly ? std::vector<uint8_t>{} : std::vector<uint8_t>(m.Name.begin(), m.Name.end()));
        std::vector<uint8_t> uni;
        for (char16_t c : m.StreamNameUnicode) {
            uni.push_back(static_cast<uint8_t>(c));
            uni.push_back(static_cast<uint8_t>(c >> 8));
        }
        PutRecord(d, 0x32, uni);
        PutRecord(d, 0x31, {static_cast<uint8_t>(m.Offset), static_cast<uint8_t>(m.Offset >> 8),
                            static_cast<uint8_t>(m.Offset >> 16), static_cast<uint8_t>(m.Offset >> 24)});
        PutRecord(d, 0x2B, {});
    }
    PutRecord(d, 0x10, {});
    return d;
}

}  // namespace cfbfix
