// Builds the inputs of the link readers for tests, seeds and benchmarks:
// binary Word streams with a piece table, \1Ole streams with monikers,
// Equation Native streams, OLE1 objects and RTF hex. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linkfix {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void AppendUtf16(Bytes& b, const std::u16string& s) {
    for (char16_t c : s) Put16(b, c);
}

// One piece of Word text: 8-bit (compressed) or UTF-16.
struct Piece {
    std::u16string Text;
    bool Compressed = true;
};

struct WordStreams {
    Bytes WordDocument;
    Bytes Table;  // the table stream the FIB names
};

constexpr uint32_t kTextStart = 0x800;

// A WordDocument stream whose FIB names a Clx in the table stream, the
// pieces' text from kTextStart on. flags are FibBase's (0x0200: 1Table).
inline WordStreams Word(const std::vector<Piece>& pieces, uint16_t flags = 0x0200) {
    WordStreams w;
    Bytes& wd = w.WordDocument;
    wd.assign(kTextStart, 0);
    wd[0] = 0xEC;
    wd[1] = 0xA5;
    wd[0x0A] = static_cast<uint8_t>(flags);
    wd[0x0B] = static_cast<uint8_t>(flags >> 8);
    // csw 14, cslw 22, cbRgFcLcb 93: the Word 97 FIB.
    size_t at = 32;
    wd[at] = 14;
    at += 2 + 28;
    wd[at] = 22;
    at += 2 + 88;
    wd[at] = 93;
    const size_t blob = at + 2;
    std::vector<uint32_t> cps{0}, fcs;
    for (const Piece& p : pieces) {
        const uint32_t offset = static_cast<uint32_t>(wd.size());
        if (p.Compressed) {
            for (char16_t c : p.Text) wd.push_back(static_cast<uint8_t>(c));
            fcs.push_back((offset * 2) | 0x40000000u);
        } else {
            AppendUtf16(wd, p.Text);
            fcs.push_back(offset);
        }
        cps.push_back(cps.back() + static_cast<uint32_t>(p.Text.size()));
    }
    Bytes plc;
    for (uint32_t cp : cps) Put32(plc, cp);
    for (uint32_t fc : fcs) {
        Put16(plc, 0);
        Put32(plc, fc);
        Put16(plc, 0);
    }
    Bytes& t = w.Table;
    t.assign(16, 0xAA);  // something before the Clx
    const uint32_t fcClx = static_cast<uint32_t>(t.size());
    t.push_back(1);  // a Prc to skip
    Put16(t, 3);
    t.insert(t.end(), {0x01, 0x02, 0x03});
    t.push_back(2);
    Put32(t, static_cast<uint32_t>(plc.size()));
    t.insert(t.end(), plc.begin(), plc.end());
    Set32(wd, blob + 33 * 8, fcClx);
    Set32(wd, blob + 33 * 8 + 4, static_cast<uint32_t>(t.size() - fcClx));
    return w;
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr uint8_t kUrlMonikerClsid[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                          0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
constexpr uint8_t kFileMonikerClsid[16] = {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kCompositeMonikerClsid[16] = {0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kEquationClsid[16] = {0x02, 0xCE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

inline Bytes UrlMoniker(const std::string& url) {
    Bytes b(kUrlMonikerClsid, kUrlMonikerClsid + 16);
    Put32(b, static_cast<uint32_t>((url.size() + 1) * 2));
    AppendUtf16(b, U16(url));
    Put16(b, 0);
    return b;
}

inline Bytes FileMoniker(const std::string& path) {
    Bytes b(kFileMonikerClsid, kFileMonikerClsid + 16);
    Put16(b, 0);  // cAnti
    Put32(b, static_cast<uint32_t>(path.size() + 1));
    Append(b, path);
    b.push_back(0);
    Put16(b, 0xFFFF);
    Put16(b, 0xDEAD);
    b.insert(b.end(), 16, 0);
    Put32(b, 0);
    Put32(b, 0);  // no Unicode path
    return b;
}

inline Bytes Composite(const std::vector<Bytes>& parts) {
    Bytes b(kCompositeMonikerClsid, kCompositeMonikerClsid + 16);
    Put32(b, static_cast<uint32_t>(parts.size()));
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// An OLEStream: version, flags, update option, reserved, then the reserved,
// relative and absolute moniker streams behind sizes that count themselves.
inline Bytes OleStream(uint32_t flags, const Bytes& absolute, const Bytes& relative = {}) {
    Bytes b;
    Put32(b, 0x02000001);
    Put32(b, flags);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);  // no reserved moniker
    Put32(b, relative.empty() ? 0 : static_cast<uint32_t>(relative.size() + 4));
    b.insert(b.end(), relative.begin(), relative.end());
    Put32(b, absolute.empty() ? 0 : static_cast<uint32_t>(absolute.size() + 4));
    b.insert(b.end(), absolute.begin(), absolute.end());
    Put32(b, 0xFFFFFFFF);  // ClsidIndicator and what follows, left short
    return b;
}

// Equation Native: EQNOLEFILEHDR, then MTEF v3 (header, the records given,
// a FONT record with `fontName` and a trailing END).
inline Bytes EquationNative(const Bytes& recordsBeforeFont, const Bytes& fontName, bool terminate = true) {
    Bytes mtef{0x03, 0x01, 0x01, 0x03, 0x0A};
    mtef.insert(mtef.end(), recordsBeforeFont.begin(), recordsBeforeFont.end());
    mtef.insert(mtef.end(), {0x08, 0x5A, 0x5A});
    mtef.insert(mtef.end(), fontName.begin(), fontName.end());
    if (terminate) mtef.insert(mtef.end(), {0x00, 0x00});
    Bytes b;
    Put16(b, 28);
    Put32(b, 0x00020000);
    Put16(b, 0xC16E);
    Put32(b, static_cast<uint32_t>(mtef.size()));
    b.insert(b.end(), 16, 0);
    b.insert(b.end(), mtef.begin(), mtef.end());
    return b;
}

// An embedded OLE1 object (format 2) of `className` around `native`.
inline Bytes Ole1Embedded(const std::string& className, const Bytes& native) {
    Bytes b;
    Put32(b, 0x00000501);
    Put32(b, 2);
    Put32(b, static_cast<uint32_t>(className.size() + 1));
    Append(b, className);
    b.push_back(0);
    Put32(b, 0);  // topic
    Put32(b, 0);  // item
    Put32(b, static_cast<uint32_t>(native.size()));
    b.insert(b.end(), native.begin(), native.end());
    return b;
}

inline std::string HexText(const Bytes& b) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        s.push_back(kDigits[b[i] >> 4]);
        s.push_back(kDigits[b[i] & 15]);
        if (i % 64 == 63) s.push_back('\n');
    }
    return s;
}

}  // namespace linkfix
