// Writes small zip packages for tests, seeds and benchmarks, and tells where
// their headers lie so that a test can damage exactly one field. Also raw
// deflate, zlib compress and base64 helpers for container fixtures.
// Header-only, so that benchmarks and fuzz targets can use it too.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zipfix {

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Raw deflate (zip members) or zlib (windowBits 15) of `in`.
inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in, bool raw = true, int level = 6) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Put64(std::vector<uint8_t>& b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
}
inline void Set16(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Set32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}

struct Member {
    std::string Name;
    std::vector<uint8_t> Data;
    uint16_t Method = 8;  // 0 stored, 8 deflate
};

struct Built {
    std::vector<uint8_t> Bytes;
    std::vector<uint64_t> LocalOffsets;    // one per member
    std::vector<uint64_t> CentralEntries;  // file offset of each central entry
    uint64_t CentralOffset = 0;
    uint64_t EndOffset = 0;                // of the 22-byte end record
};

struct Options {
    bool Zip64End = false;  // write the ZIP64 end record and locator, with 0xFFFF.. in the end record
    std::string Comment;
    // Streaming form: local headers with bit 3 and zero CRC and sizes, a data
    // descriptor after each member's data (with or without its signature).
    bool Descriptors = false;
    bool DescriptorSignature = true;
};

inline Built Write(const std::vector<Member>& members, const Options& opt = {}) {
    Built b;
    std::vector<std::vector<uint8_t>> packed;
    for (const Member& m : members) {
        packed.push_back(m.Method == 8 ? Deflate(m.Data) : m.Data);
        const std::vector<uint8_t>& d = packed.back();
        const uint32_t crc = static_cast<uint32_t>(crc32_z(0, m.Data.data(), m.Data.size()));
        const bool dd = opt.Descriptors;
        b.LocalOffsets.push_back(b.Bytes.size());
        Put32(b.Bytes, 0x04034b50);
        Put16(b.Bytes, 20);
        Put16(b.Bytes, dd ? 8 : 0);
        Put16(b.Bytes, m.Method);
        Put32(b.Bytes, 0);
        Put32(b.Bytes, dd ? 0 : crc);
        Put32(b.Bytes, dd ? 0 : static_cast<uint32_t>(d.size()));
        Put32(b.Bytes, dd ? 0 : static_cast<uint32_t>(m.Data.size()));
        Put16(b.Bytes, static_cast<uint32_t>(m.Name.size()));
        Put16(b.Bytes, 0);
        b.Bytes.insert(b.Bytes.end(), m.Name.begin(), m.Name.end());
        b.Bytes.insert(b.Bytes.end(), d.begin(), d.end());
        if (dd) {
            if (opt.DescriptorSignature) Put32(b.Bytes, 0x08074b50);
            Put32(b.Bytes, crc);
            Put32(b.Bytes, static_cast<uint32_t>(d.size()));
            Put32(b.Bytes, static_cast<uint32_t>(m.Data.size()));
        }
    }
    b.CentralOffset = b.Bytes.size();
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        b.CentralEntries.push_back(b.Bytes.size());
        Put32(b.Bytes, 0x02014b50);
        Put16(b.Bytes, 20);
        Put16(b.Bytes, 20);
        Put16(b.Bytes, opt.Descriptors ? 8 : 0);
        Put16(b.Bytes, m.Method);
        Put32(b.Bytes, 0);
        Put32(b.Bytes, static_cast<uint32_t>(crc32_z(0, m.Data.data(), m.Data.size())));
        Put32(b.Bytes, static_cast<uint32_t>(packed[i].size()));
        Put32(b.Bytes, static_cast<uint32_t>(m.Data.size()));
        Put16(b.Bytes, static_cast<uint32_t>(m.Name.size()));
        Put16(b.Bytes, 0);
        Put16(b.Bytes, 0);
        Put16(b.Bytes, 0);
        Put16(b.Bytes, 0);
        Put32(b.Bytes, 0);
        Put32(b.Bytes, static_cast<uint32_t>(b.LocalOffsets[i]));
        b.Bytes.insert(b.Bytes.end(), m.Name.begin(), m.Name.end());
    }
    const uint64_t cdSize = b.Bytes.size() - b.CentralOffset;
    if (opt.Zip64End) {
        const uint64_t record = b.Bytes.size();
        Put32(b.Bytes, 0x06064b50);
        Put64(b.Bytes, 44);
        Put16(b.Bytes, 45);
        Put16(b.Bytes, 45);
        Put32(b.Bytes, 0);
        Put32(b.Bytes, 0);
        Put64(b.Bytes, members.size());
        Put64(b.Bytes, members.size());
        Put64(b.Bytes, cdSize);
        Put64(b.Bytes, b.CentralOffset);
        Put32(b.Bytes, 0x07064b50);
        Put32(b.Bytes, 0);
        Put64(b.Bytes, record);
        Put32(b.Bytes, 1);
    }
    b.EndOffset = b.Bytes.size();
    Put32(b.Bytes, 0x06054b50);
    Put16(b.Bytes, 0);
    Put16(b.Bytes, 0);
    const uint32_t count16 = opt.Zip64End ? 0xFFFF : static_cast<uint32_t>(members.size() & 0xFFFF);
    Put16(b.Bytes, count16);
    Put16(b.Bytes, count16);
    Put32(b.Bytes, opt.Zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(cdSize));
    Put32(b.Bytes, opt.Zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(b.CentralOffset));
    Put16(b.Bytes, static_cast<uint32_t>(opt.Comment.size()));
    b.Bytes.insert(b.Bytes.end(), opt.Comment.begin(), opt.Comment.end());
    return b;
}

inline std::string Base64(const std::vector<uint8_t>& in, size_t lineLength = 76) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t n = (uint32_t{in[i]} << 16) | (i + 1 < in.size() ? uint32_t{in[i + 1]} << 8 : 0) |
                           (i + 2 < in.size() ? uint32_t{in[i + 2]} : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
        col += 4;
        if (lineLength != 0 && col >= lineLength) {
            out += "\r\n";
            col = 0;
        }
    }
    return out;
}

// An ActiveMime blob around the zlib-compressed `content`, laid out as Word
// writes it (the stream at 0x32 with a field size of 4).
inline std::vector<uint8_t> ActiveMimeBlob(const std::vector<uint8_t>& content, uint32_t fieldSize = 4) {
    const std::vector<uint8_t> z = Deflate(content, false);
    std::vector<uint8_t> b = Bytes(std::string("ActiveMime\0\0", 12));
    Put16(b, 0xF001);
    Put32(b, 4);
    Put32(b, 0xFFFFFFFF);
    Put32(b, 0xF0070000);
    Put32(b, static_cast<uint32_t>(z.size()));
    Put32(b, fieldSize);
    Put32(b, 4);
    for (uint32_t i = 0; i < (fieldSize == 8 ? 8u : 4u); ++i) b.push_back(0);
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(content.size()));
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

}  // namespace zipfix
