#include "crypto/encryption_header.h"

namespace {

// What each version means where it stands, one row per version range.
struct VersionRow {
    uint16_t MajorFrom, MajorTo, Minor;
    CryptoScheme InPackage;
    CryptoScheme InBinary;
};

constexpr VersionRow kVersionRows[] = {
    {1, 1, 1, CryptoScheme::Unknown, CryptoScheme::Rc4},
    {2, 4, 2, CryptoScheme::Standard, CryptoScheme::Rc4CryptoApi},
    {3, 4, 3, CryptoScheme::Extensible, CryptoScheme::Unknown},
    {4, 4, 4, CryptoScheme::Agile, CryptoScheme::Unknown},
};

// The fields of the CryptoAPI header before its CSP name, and the verifier's
// fixed sizes.
constexpr uint32_t kHeaderFixedSize = 32;
constexpr uint32_t kVerifierSaltSize = 16;

// CryptoAPI algorithm identifiers, for reasons.
struct IdName {
    uint32_t Id;
    const char* Name;
};

constexpr IdName kAlgNames[] = {
    {kCryptoApiAlgRc4, "RC4"},
    {kCryptoApiAlgAes128, "AES-128"},
    {kCryptoApiAlgAes192, "AES-192"},
    {kCryptoApiAlgAes256, "AES-256"},
    {0x6601, "DES"},
    {0x6603, "3DES"},
    {0x6602, "RC2"},
};

constexpr IdName kHashNames[] = {
    {0, "SHA-1"},
    {kCryptoApiHashSha1, "SHA-1"},
    {0x8003, "MD5"},
    {0x8001, "MD2"},
    {0x8002, "MD4"},
    {0x800C, "SHA-256"},
    {0x800D, "SHA-384"},
    {0x800E, "SHA-512"},
};

std::string Hex(uint32_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "0x";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t d = (v >> shift) & 0xF;
        if (d == 0 && !started && shift > 12) continue;
        started = true;
        out += kDigits[d];
    }
    return out;
}

constexpr uint16_t kBofBiff4 = 0x0409, kBofBiff3 = 0x0209, kBofBiff2 = 0x0009;
constexpr uint16_t kBiff8Version = 0x0600;

}  // namespace

const char* CryptoSchemeText(CryptoScheme s) {
    switch (s) {
        case CryptoScheme::Unknown: return "unknown";
        case CryptoScheme::Standard: return "standard encryption";
        case CryptoScheme::Agile: return "agile encryption";
        case CryptoScheme::Extensible: return "extensible encryption";
        case CryptoScheme::Rc4: return "RC4";
        case CryptoScheme::Rc4CryptoApi: return "CryptoAPI RC4";
        case CryptoScheme::Xor: return "XOR obfuscation";
    }
    return "unknown";
}

bool ReadEncryptionVersion(ByteView bytes, uint64_t at, EncryptionVersion* out) {
    EncryptionVersion v;
    if (!ReadU16LE(bytes, at, &v.Major) || !ReadU16LE(bytes, at + 2, &v.Minor)) return false;
    *out = v;
    return true;
}

CryptoScheme SchemeOfVersion(EncryptionVersion v, EncryptionHolder holder) {
    for (const VersionRow& r : kVersionRows)
        if (v.Major >= r.MajorFrom && v.Major <= r.MajorTo && v.Minor == r.Minor)
            return holder == EncryptionHolder::Package ? r.InPackage : r.InBinary;
    return CryptoScheme::Unknown;
}

CryptoScheme PackageScheme(ByteView info, EncryptionVersion* version) {
    EncryptionVersion v;
    if (!ReadEncryptionVersion(info, 0, &v)) return CryptoScheme::Unknown;
    *version = v;
    const CryptoScheme scheme = SchemeOfVersion(v, EncryptionHolder::Package);
    uint32_t flags = 0;
    if (scheme == CryptoScheme::Standard && ReadU32LE(info, 4, &flags) && (flags & kCryptoApiFlagExternal) != 0)
        return CryptoScheme::Extensible;
    return scheme;
}

const char* ReadCryptoApiHeader(ByteView bytes, uint64_t at, CryptoApiHeader* out) {
    CryptoApiHeader h;
    if (!ReadU32LE(bytes, at, &h.Flags) || !ReadU32LE(bytes, at + 4, &h.HeaderSize))
        return "encryption header cut short";
    ByteView header;
    if (h.HeaderSize < kHeaderFixedSize || !SubView(bytes, at + 8, h.HeaderSize, &header))
        return "encryption header size out of range";
    ReadU32LE(header, 0, &h.HeaderFlags);
    ReadU32LE(header, 8, &h.AlgId);
    ReadU32LE(header, 12, &h.AlgIdHash);
    ReadU32LE(header, 16, &h.KeyBits);
    h.VerifierAt = at + 8 + uint64_t{h.HeaderSize};
    *out = h;
    return nullptr;
}

const char* ReadCryptoApiVerifier(ByteView bytes, const CryptoApiHeader& h, uint32_t hashBytes,
                                  CryptoApiVerifier* out) {
    const ByteView verifier = TailView(bytes, h.VerifierAt);
    CryptoApiVerifier v;
    uint32_t saltSize = 0;
    if (!ReadU32LE(verifier, 0, &saltSize)) return "password verifier cut short";
    if (saltSize != kVerifierSaltSize) return "verifier salt size is not 16";
    if (!SubView(verifier, 4, 16, &v.Salt) || !SubView(verifier, 20, 16, &v.EncryptedVerifier) ||
        !ReadU32LE(verifier, 36, &v.VerifierHashSize) || !SubView(verifier, 40, hashBytes, &v.EncryptedVerifierHash))
        return "password verifier cut short";
    if (v.VerifierHashSize != 20) return "verifier hash size is not 20";
    *out = v;
    return nullptr;
}

std::string CryptoApiAlgText(uint32_t algId) {
    for (const IdName& n : kAlgNames)
        if (n.Id == algId) return n.Name;
    return Hex(algId);
}

std::string CryptoApiHashText(uint32_t algIdHash) {
    for (const IdName& n : kHashNames)
        if (n.Id == algIdHash) return n.Name;
    return Hex(algIdHash);
}

bool FindFilePass(ByteView workbook, FilePass* out) {
    bool inGlobals = false;
    bool biff8 = false;
    uint64_t pos = 0;
    uint16_t type = 0, length = 0;
    while (ReadU16LE(workbook, pos, &type) && ReadU16LE(workbook, pos + 2, &length)) {
        const uint64_t at = pos;
        ByteView body;
        const bool whole = SubView(workbook, pos + 4, length, &body);
        if (!whole) body = TailView(workbook, pos + 4);
        pos += 4 + uint64_t{length};
        if (!inGlobals) {
            if (type != kBiffRecordBof && type != kBofBiff4 && type != kBofBiff3 && type != kBofBiff2) continue;
            uint16_t version = 0;
            biff8 = type == kBiffRecordBof && ReadU16LE(body, 0, &version) && version >= kBiff8Version;
            inGlobals = true;
            continue;
        }
        if (type == kBiffRecordEof) return false;
        if (type != kBiffRecordFilePass) continue;
        FilePass f;
        f.RecordAt = at;
        f.RecordSize = length;
        f.Body = body;
        f.BodyCut = !whole;
        f.Biff8 = biff8;
        if (!biff8) {
            f.Scheme = CryptoScheme::Xor;
        } else if (ReadU16LE(body, 0, &f.Type)) {
            if (f.Type == 0) f.Scheme = CryptoScheme::Xor;
            else if (f.Type == 1 && ReadEncryptionVersion(body, 2, &f.Version))
                f.Scheme = SchemeOfVersion(f.Version, EncryptionHolder::Binary);
        }
        *out = f;
        return true;
    }
    return false;
}
