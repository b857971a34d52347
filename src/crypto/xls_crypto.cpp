// Excel workbook stream decryption: the FILEPASS record, RC4 (MD5 keys) and
// CryptoAPI RC4 (SHA-1 keys), and the record walk that decrypts every
// encrypted record body by its position in the stream.
#include <cstring>

#include "crypto/crypto_primitives.h"
#include "crypto/office_crypto.h"

namespace {

constexpr uint16_t kRecBof = 0x0809;
constexpr uint16_t kRecEof = 0x000A;
constexpr uint16_t kRecFilePass = 0x002F;
constexpr uint16_t kRecBoundSheet = 0x0085;
constexpr uint16_t kBiff8 = 0x0600;
// The key changes every this many bytes of the stream.
constexpr uint32_t kRc4Block = 1024;

// Records whose bodies are never encrypted, one row each.
constexpr uint16_t kPlainRecords[] = {
    kRecBof,       // BOF
    kRecFilePass,  // FILEPASS
    0x0194,        // UsrExcl
    0x0195,        // FileLock
    0x00E1,        // InterfaceHdr
    0x0196,        // RRDInfo
    0x0138,        // RRDHead
};

bool BodyIsPlain(uint16_t type) {
    for (uint16_t t : kPlainRecords)
        if (t == type) return true;
    return false;
}


// What a key for one block is made from.
struct Rc4Keys {
    bool CryptoApi = false;
    uint8_t Base[kMaxHashSize] = {};  // RC4: the 5-byte truncated MD5; CryptoAPI: H0 (SHA-1)
    uint32_t KeyBytes = 0;            // CryptoAPI: key size from the header
};

// The RC4 key for `block`; returns its length (16 for RC4; the header's size,
// with 40-bit keys filled up to 128 bits with zeros, for CryptoAPI).
size_t BlockKey(const Rc4Keys& k, uint32_t block, uint8_t key[20]) {
    uint8_t b[4];
    PutLE32(b, block);
    uint8_t h[kMaxHashSize];
    if (!k.CryptoApi) {
        if (!HashParts(HashAlg::Md5, {View(k.Base, 5), View(b, 4)}, h)) return 0;
        std::memcpy(key, h, 16);
        return 16;
    }
    if (!HashParts(HashAlg::Sha1, {View(k.Base, 20), View(b, 4)}, h)) return 0;
    if (k.KeyBytes == 5) {
        std::memset(key, 0, 16);
        std::memcpy(key, h, 5);
        return 16;
    }
    std::memcpy(key, h, k.KeyBytes);
    return k.KeyBytes;
}

bool KeyStream(const Rc4Keys& k, uint32_t block, uint8_t* out, size_t n) {
    uint8_t key[20];
    const size_t len = BlockKey(k, block, key);
    return len > 0 && Rc4Stream(key, len, out, n);
}

// Reads the FILEPASS body, derives the key base and checks the password.
// Returns the failure phrase (with *status set), or null when the password
// matches.
const char* ReadFilePass(ByteView body, ByteView password, CryptoResult* r, Rc4Keys* k, CryptoStatus* status) {
    *status = CryptoStatus::Damaged;
    uint16_t type = 0;
    if (!ReadU16LE(body, 0, &type)) return "FILEPASS record cut short";
    if (type == 0) {
        r->Scheme = CryptoScheme::Xor;
        *status = CryptoStatus::Unsupported;
        return "XOR obfuscation";
    }
    if (type != 1) {
        *status = CryptoStatus::Unsupported;
        return "unknown FILEPASS encryption type";
    }
    if (!ReadU16LE(body, 2, &r->VersionMajor) || !ReadU16LE(body, 4, &r->VersionMinor))
        return "FILEPASS record cut short";
    const uint16_t major = r->VersionMajor, minor = r->VersionMinor;
    uint8_t plain[36];
    if (major == 1 && minor == 1) {
        r->Scheme = CryptoScheme::Rc4;
        r->KeyBits = 40;
        ByteView salt, encVerifier, encHash;
        if (!SubView(body, 6, 16, &salt) || !SubView(body, 22, 16, &encVerifier) || !SubView(body, 38, 16, &encHash))
            return "RC4 header cut short";
        uint8_t h0[16];
        if (!HashParts(HashAlg::Md5, {password}, h0)) return "OpenSSL failed";
        uint8_t buf[16 * 21];
        for (int i = 0; i < 16; ++i) {
            std::memcpy(buf + i * 21, h0, 5);
            std::memcpy(buf + i * 21 + 5, salt.data, 16);
        }
        uint8_t h1[16];
        if (!HashParts(HashAlg::Md5, {View(buf, sizeof buf)}, h1)) return "OpenSSL failed";
        std::memcpy(k->Base, h1, 5);
        *status = CryptoStatus::Unsupported;
        if (!KeyStream(*k, 0, plain, 32)) return "RC4 not available from OpenSSL";
        for (int i = 0; i < 32; ++i) plain[i] ^= i < 16 ? encVerifier.data[i] : encHash.data[i - 16];
        uint8_t check[16];
        if (!HashParts(HashAlg::Md5, {View(plain, 16)}, check)) return "OpenSSL failed";
        *status = CryptoStatus::WrongPassword;
        return std::memcmp(check, plain + 16, 16) == 0 ? nullptr : "verifier mismatch";
    }
    if (!((major == 2 || major == 3 || major == 4) && minor == 2)) {
        *status = CryptoStatus::Unsupported;
        return "FILEPASS encryption version not supported";
    }
    r->Scheme = CryptoScheme::Rc4CryptoApi;
    k->CryptoApi = true;
    uint32_t headerSize = 0;
    if (!ReadU32LE(body, 10, &headerSize)) return "CryptoAPI header cut short";
    ByteView header;
    if (headerSize < 32 || !SubView(body, 14, headerSize, &header)) return "CryptoAPI header size out of range";
    uint32_t algId = 0, algHash = 0, keyBits = 0;
    ReadU32LE(header, 8, &algId);
    ReadU32LE(header, 12, &algHash);
    ReadU32LE(header, 16, &keyBits);
    if (keyBits == 0) keyBits = 40;  // a zero size means the 40-bit default
    r->KeyBits = keyBits;
    *status = CryptoStatus::Unsupported;
    if (algId != 0 && algId != 0x6801) return "cipher other than RC4";
    if (algHash != 0 && algHash != 0x8004) return "hash algorithm other than SHA-1";
    if (keyBits < 40 || keyBits > 128 || keyBits % 8 != 0) return "RC4 key size out of range";
    k->KeyBytes = keyBits / 8;
    *status = CryptoStatus::Damaged;
    const ByteView verifier = TailView(body, 14 + uint64_t{headerSize});
    uint32_t saltSize = 0, hashSize = 0;
    ByteView salt, encVerifier, encHash;
    if (!ReadU32LE(verifier, 0, &saltSize) || saltSize != 16) return "verifier salt size is not 16";
    if (!SubView(verifier, 4, 16, &salt) || !SubView(verifier, 20, 16, &encVerifier) ||
        !ReadU32LE(verifier, 36, &hashSize) || !SubView(verifier, 40, 20, &encHash))
        return "password verifier cut short";
    if (hashSize != 20) return "verifier hash size is not 20";
    if (!HashParts(HashAlg::Sha1, {salt, password}, k->Base)) return "OpenSSL failed";
    *status = CryptoStatus::Unsupported;
    if (!KeyStream(*k, 0, plain, 36)) return "RC4 not available from OpenSSL";
    for (int i = 0; i < 36; ++i) plain[i] ^= i < 16 ? encVerifier.data[i] : encHash.data[i - 16];
    uint8_t check[20];
    if (!HashParts(HashAlg::Sha1, {View(plain, 16)}, check)) return "OpenSSL failed";
    *status = CryptoStatus::WrongPassword;
    return std::memcmp(check, plain + 16, 20) == 0 ? nullptr : "verifier mismatch";
}

// XORs the key stream over bytes [from, to) of the stream, one block's key
// stream at a time (positions only grow, so each block is made once).
struct StreamCipher {
    const Rc4Keys* Keys = nullptr;
    uint8_t Pad[kRc4Block] = {};
    uint64_t Block = UINT64_MAX;
};

bool XorRange(StreamCipher& c, uint8_t* data, uint64_t from, uint64_t to) {
    while (from < to) {
        const uint64_t block = from / kRc4Block;
        if (block != c.Block) {
            if (!KeyStream(*c.Keys, static_cast<uint32_t>(block), c.Pad, kRc4Block)) return false;
            c.Block = block;
        }
        const uint64_t end = (block + 1) * kRc4Block < to ? (block + 1) * kRc4Block : to;
        for (uint64_t i = from; i < end; ++i) data[i] ^= c.Pad[i % kRc4Block];
        from = end;
    }
    return true;
}

}  // namespace

CryptoResult DecryptXlsWorkbook(ByteView workbook, std::u16string_view password, const CryptoLimits& limits) {
    CryptoResult r;
    uint16_t type = 0, size = 0, version = 0;
    if (!ReadU16LE(workbook, 0, &type) || !ReadU16LE(workbook, 2, &size) || type != kRecBof)
        return Fail(r, CryptoStatus::Damaged, "workbook stream does not start with BOF");
    // Look for FILEPASS in the globals substream, before its EOF.
    uint64_t pos = 0, filePassAt = 0;
    ByteView body;
    bool found = false;
    while (Fits(workbook, pos, 4)) {
        ReadU16LE(workbook, pos, &type);
        ReadU16LE(workbook, pos + 2, &size);
        if (type == kRecFilePass) {
            if (!SubView(workbook, pos + 4, size, &body)) return Fail(r, CryptoStatus::Damaged, "FILEPASS record cut short");
            found = true;
            filePassAt = pos;
            break;
        }
        if (type == kRecEof) break;
        pos += 4 + uint64_t{size};
    }
    if (!found) return Fail(r, CryptoStatus::NotEncrypted, "no FILEPASS record");
    if (!ReadU16LE(workbook, 4, &version) || version != kBiff8) {
        r.Scheme = CryptoScheme::Xor;  // earlier versions know only XOR obfuscation
        return Fail(r, CryptoStatus::Unsupported, "FILEPASS in a workbook older than BIFF8");
    }

    const std::vector<uint8_t> pw = PasswordBytes(password);
    Rc4Keys keys;
    CryptoStatus status = CryptoStatus::Damaged;
    if (const char* why = ReadFilePass(body, View(pw), &r, &keys, &status)) return Fail(r, status, why);

    uint64_t total = workbook.size;
    if (total > limits.OutputBytes) total = limits.OutputBytes;
    r.Bytes.assign(workbook.data, workbook.data + total);
    StreamCipher cipher;
    cipher.Keys = &keys;
    // Every record: the 4-byte header stays, the body is decrypted unless its
    // type is one of the plain ones; BoundSheet8 keeps its stream position
    // (the first 4 bytes of the body) plain.
    for (pos = 0; pos + 4 <= total;) {
        uint16_t rt = 0, rs = 0;
        ReadU16LE(workbook, pos, &rt);
        ReadU16LE(workbook, pos + 2, &rs);
        uint64_t from = pos + 4, to = pos + 4 + uint64_t{rs};
        if (to > workbook.size) r.ShortData = true;
        if (to > total) to = total;
        if (rt == kRecBoundSheet) from += 4;
        if (!BodyIsPlain(rt) && from < to && !XorRange(cipher, r.Bytes.data(), from, to))
            return Fail(r, CryptoStatus::Unsupported, "RC4 not available from OpenSSL");
        pos = pos + 4 + uint64_t{rs};
    }
    // The FILEPASS record is blanked (type 0, body zeros, size kept, so every
    // stream position stays valid): the result reads as a plain workbook.
    for (uint64_t i = filePassAt; i < total && i < filePassAt + 4 + body.size; ++i)
        if (i < filePassAt + 2 || i >= filePassAt + 4) r.Bytes[i] = 0;
    if (total < workbook.size) {
        r.Status = CryptoStatus::LimitReached;
        r.Why = "workbook stream larger than the output limit";
    } else {
        r.Status = CryptoStatus::Decrypted;
        if (r.ShortData) r.Why = "last record cut by the stream's end";
    }
    return r;
}
