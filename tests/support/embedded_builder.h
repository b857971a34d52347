// Builds PowerPoint records, zlib data and Ole10Native packages for the
// embedded-object tests and benchmarks. Header-only.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace embfix {

using Bytes = std::vector<uint8_t>;

// (Written by index after one resize: g++ 12 at -O3 warns wrongly about
// push_back followed by insert.)
inline void AddLE(Bytes& b, uint32_t v, size_t n) {
    const size_t at = b.size();
    b.resize(at + n);
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Add16(Bytes& b, uint16_t v) { AddLE(b, v, 2); }
inline void Add32(Bytes& b, uint32_t v) { AddLE(b, v, 4); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr uint64_t kBodySize = ~uint64_t{0};

// One record: header and body; `length` overrides recLen when given.
inline Bytes Record(uint16_t ver, uint16_t inst, uint16_t type, const Bytes& body, uint64_t length = kBodySize) {
    Bytes b;
    Add16(b, static_cast<uint16_t>((inst << 4) | (ver & 0xF)));
    Add16(b, type);
    Add32(b, static_cast<uint32_t>(length == kBodySize ? body.size() : length));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
inline Bytes Container(uint16_t type, const Bytes& body, uint64_t length = kBodySize) {
    return Record(0xF, 0, type, body, length);
}

inline Bytes Zlib(const Bytes& plain, int level = 6) {
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(n);
    compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), level);
    out.resize(n);
    return out;
}

// A compressed ExOleObjStg (recInstance 1): the stated size, then zlib data.
inline Bytes CompressedObject(const Bytes& plain, uint32_t statedSize) {
    const Bytes z = Zlib(plain);
    Bytes body(4 + z.size());
    for (size_t i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(statedSize >> (8 * i));
    std::copy(z.begin(), z.end(), body.begin() + 4);
    return Record(0, 1, 0x1011, body);
}
inline Bytes StoredObject(const Bytes& plain) { return Record(0, 0, 0x1011, plain); }

// A stand-in for a stored compound file: the signature, then filler.
inline Bytes FakeCompoundFile(size_t size, uint8_t fill) {
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    Bytes b(size < 8 ? 8 : size, fill);
    std::copy(sig, sig + 8, b.begin());
    return b;
}

// A CryptSession10Container holding an encryption header of version major.minor.
inline Bytes CryptSession(uint16_t major, uint16_t minor, uint16_t ver = 0xF) {
    Bytes body;
    Add16(body, major);
    Add16(body, minor);
    Add32(body, 0x04);  // flags
    body.resize(40, 0);
    return Record(ver, 0, 0x2F14, body);
}

// ---- What PowerPoint loads: Current User, edits, persist directories ------

// The whole `Current User` stream: a CurrentUserAtom naming the current edit.
inline Bytes CurrentUser(uint32_t offsetToCurrentEdit, uint32_t headerToken = 0xE391C05F) {
    Bytes body;
    Add32(body, 0x14);
    Add32(body, headerToken);
    Add32(body, offsetToCurrentEdit);
    Add16(body, 4);       // lenUserName
    Add16(body, 0x03F4);  // docFileVersion
    body.push_back(3);
    body.push_back(0);
    Add16(body, 0);
    for (char c : std::string("user")) body.push_back(static_cast<uint8_t>(c));
    Add32(body, 8);  // relVersion
    return Record(0, 0, 0x0FF6, body);
}

inline Bytes UserEdit(uint32_t offsetLastEdit, uint32_t offsetPersistDirectory, uint32_t docPersistIdRef) {
    Bytes body;
    Add32(body, 0x100);  // lastSlideIdRef
    Add16(body, 0);
    body.push_back(0);
    body.push_back(3);
    Add32(body, offsetLastEdit);
    Add32(body, offsetPersistDirectory);
    Add32(body, docPersistIdRef);
    Add32(body, 16);  // persistIdSeed
    Add16(body, 1);   // lastView
    Add16(body, 0);
    return Record(0, 0, 0x0FF5, body);
}

// A PersistDirectoryAtom: for each run, its first persist id and the
// offsets of that id and the ones after it.
struct PersistRun {
    uint32_t FirstId;
    std::vector<uint32_t> Offsets;
};
inline Bytes PersistDirectory(const std::vector<PersistRun>& runs) {
    Bytes body;
    for (const PersistRun& r : runs) {
        Add32(body, r.FirstId | static_cast<uint32_t>(r.Offsets.size() << 20));
        for (uint32_t o : r.Offsets) Add32(body, o);
    }
    return Record(0, 0, 0x1772, body);
}

// A DocumentContainer naming the VBA project's persist id (0: none) and
// one ExOleObjAtom per embedded object id.
inline Bytes Document(uint32_t vbaId, const std::vector<uint32_t>& objectIds) {
    Bytes objects = Record(0, 0, 0x040A, Bytes(8, 0));  // ExObjListAtom
    for (uint32_t id : objectIds) {
        Bytes atom;
        for (uint32_t v : {1u, 0u, 1u, 0u, id, 0u}) Add32(atom, v);
        objects = Cat({objects, Container(0x0FCC, Record(1, 0, 0x0FC3, atom))});
    }
    Bytes body = Cat({Record(1, 0, 0x03E9, Bytes(40, 0)), Container(0x0409, objects)});
    if (vbaId != 0) {
        Bytes info;
        for (uint32_t v : {vbaId, 1u, 2u}) Add32(info, v);
        body = Cat({body, Container(0x07D0, Container(0x03FF, Record(2, 0, 0x0400, info)))});
    }
    return Container(0x03E8, body);
}

// A stream put together record by record, telling where each one went.
struct StreamBuilder {
    Bytes B;
    uint32_t Add(const Bytes& record) {
        const uint32_t at = static_cast<uint32_t>(B.size());
        B.insert(B.end(), record.begin(), record.end());
        return at;
    }
};

// A decoy ExOleObjStg whose zlib data (of one byte) is followed, inside its
// own length, by `hidden` (the real record).
inline Bytes DecoyWrapping(const Bytes& hidden) {
    const Bytes z = Zlib(Bytes{'x'});
    Bytes body;
    Add32(body, 1);
    body.insert(body.end(), z.begin(), z.end());
    body.insert(body.end(), hidden.begin(), hidden.end());
    return Record(0, 1, 0x1011, body);
}
// Where the hidden record starts inside DecoyWrapping's output.
inline size_t DecoyHiddenAt() { return 8 + 4 + Zlib(Bytes{'x'}).size(); }

// An Ole10Native stream: the fields in order, with the Unicode names
// appended when `unicode` is set.
struct Package {
    uint16_t Flags = 2;
    std::string Label = "payload.vbs";
    std::string OriginalPath = "C:\\Users\\a\\payload.vbs";
    uint16_t Reserved = 0;
    uint16_t Kind = 3;
    std::string TempPath = "C:\\Temp\\payload.vbs";
    Bytes Data = {'W', 'S', 'c', 'r', 'i', 'p', 't'};
    bool Unicode = true;
};

inline void AddUnicode(Bytes& b, const std::string& ascii) {
    Add32(b, static_cast<uint32_t>(ascii.size()));
    for (char c : ascii) Add16(b, static_cast<uint16_t>(static_cast<unsigned char>(c)));
}

inline Bytes PackageStream(const Package& p) {
    Bytes body;
    Add16(body, p.Flags);
    body.insert(body.end(), p.Label.begin(), p.Label.end());
    body.push_back(0);
    body.insert(body.end(), p.OriginalPath.begin(), p.OriginalPath.end());
    body.push_back(0);
    Add16(body, p.Reserved);
    Add16(body, p.Kind);
    Add32(body, static_cast<uint32_t>(p.TempPath.size() + 1));
    body.insert(body.end(), p.TempPath.begin(), p.TempPath.end());
    body.push_back(0);
    Add32(body, static_cast<uint32_t>(p.Data.size()));
    body.insert(body.end(), p.Data.begin(), p.Data.end());
    if (p.Unicode) {
        AddUnicode(body, p.TempPath);
        AddUnicode(body, p.Label);
        AddUnicode(body, p.OriginalPath);
    }
    Bytes out(4 + body.size());
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(body.size() >> (8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The smallest PE image HasPeHeader accepts: "MZ", e_lfanew at 0x3C and
// "PE\0\0" where it points (0x40 or beyond). With `stray`, e_lfanew is
// set to it instead and no "PE" is written.
inline Bytes TinyPe(uint32_t peAt = 0x40, uint32_t stray = 0) {
    Bytes b(peAt + 4, 0);
    b[0] = 'M';
    b[1] = 'Z';
    const uint32_t lfanew = stray != 0 ? stray : peAt;
    for (int i = 0; i < 4; ++i) b[0x3C + static_cast<size_t>(i)] = static_cast<uint8_t>(lfanew >> (8 * i));
    if (stray == 0) {
        b[peAt] = 'P';
        b[peAt + 1] = 'E';
    }
    return b;
}

}  // namespace embfix
