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
