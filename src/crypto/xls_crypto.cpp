// Excel workbook stream decryption: the FILEPASS record (found by
// FindFilePass, the same reader detection uses), RC4 (MD5 keys) and
// CryptoAPI RC4 (SHA-1 keys), and the record walk that decrypts every
// encrypted record body by its position in the stream.
#include <cstring>
#include <string>

#include "crypto/crypto_primitives.h"
#include "crypto/office_crypto.h"

namespace {

constexpr uint16_t kRecBoundSheet = 0x0085;
// Hashes the RC4 key base costs: one of the password, one of the salted copies.
constexpr uint64_t kRc4KeyHashes = 2;
// The key changes every this many bytes of the stream.
constexpr uint32_t kRc4Block = 1024;

// Records whose bodies are never encrypted, one row each.
constexpr uint16_t kPlainRecords[] = {
    kBiffRecordBof,       // BOF
    kBiffRecordFilePass,  // FILEPASS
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
        HashParts(HashAlg::Md5, {View(k.Base, 5), View(b, 4)}, h);
        std::memcpy(key, h, 16);
        return 16;
    }
    HashParts(HashAlg::Sha1, {View(k.Base, 20), View(b, 4)}, h);
    if (k.KeyBytes == 5) {
        std::memset(key, 0, 16);
        std::memcpy(key, h, 5);
        return 16;
    }
    std::memcpy(key, h, k.KeyBytes);
    return k.KeyBytes;
}

void KeyStream(const Rc4Keys& k, uint32_t block, uint8_t* out, size_t n) {
    uint8_t key[20];
    const size_t len = BlockKey(k, block, key);
    Rc4Stream(key, len, out, n);
}

// The RC4 (1.1) key base: MD5 of the password cut to 5 bytes, sixteen times
// with the salt, hashed and cut again.
void Rc4KeyBase(ByteView salt, ByteView password, uint8_t* out) {
    uint8_t h0[16];
    HashParts(HashAlg::Md5, {password}, h0);
    uint8_t buf[16 * 21];
    for (int i = 0; i < 16; ++i) {
        std::memcpy(buf + i * 21, h0, 5);
        std::memcpy(buf + i * 21 + 5, salt.data, 16);
    }
    uint8_t h1[16];
    HashParts(HashAlg::Md5, {View(buf, sizeof buf)}, h1);
    std::memcpy(out, h1, 5);
}

// Checks the password against the verifier and its hash, both encrypted with
// the block-0 key stream. Returns null when it matches, else the reason.
const char* CheckVerifier(const Rc4Keys& k, ByteView encVerifier, ByteView encHash, HashAlg hash) {
    const size_t hs = HashSize(hash);
    uint8_t plain[16 + 20];
    KeyStream(k, 0, plain, 16 + hs);
    for (size_t i = 0; i < 16 + hs; ++i) plain[i] ^= i < 16 ? encVerifier.data[i] : encHash.data[i - 16];
    uint8_t check[kMaxHashSize];
    HashParts(hash, {View(plain, 16)}, check);
    return std::memcmp(check, plain + 16, hs) == 0 ? nullptr : "wrong password";
}

// Reads the body of a FILEPASS record of type 1 (found and classified by
// FindFilePass), derives the key base under the budget and checks the
// password. Returns the failure reason (with *status set), or "" when the
// password matches.
std::string ReadFilePass(const FilePass& fp, ByteView password, KeyDerivationBudget* budget, CryptoResult* r,
                         Rc4Keys* k, CryptoStatus* status) {
    const ByteView body = fp.Body;
    *status = CryptoStatus::Damaged;
    if (r->Scheme == CryptoScheme::Rc4) {
        r->KeyBits = 40;
        ByteView salt, encVerifier, encHash;
        if (!SubView(body, 6, 16, &salt) || !SubView(body, 22, 16, &encVerifier) || !SubView(body, 38, 16, &encHash))
            return "RC4 header cut short";
        *status = CryptoStatus::LimitReached;
        const KeyDescriptor d{KeyKind::Rc4, HashAlg::Md5, 5, 0, password, salt, kRc4KeyHashes};
        if (!DeriveKey(budget, d, k->Base, 5, [&](uint8_t* out) { Rc4KeyBase(salt, password, out); }))
            return kKeyBudgetWhy;
        *status = CryptoStatus::WrongPassword;
        const char* why = CheckVerifier(*k, encVerifier, encHash, HashAlg::Md5);
        return why == nullptr ? "" : why;
    }
    k->CryptoApi = true;
    CryptoApiHeader h;
    if (const char* why = ReadCryptoApiHeader(body, 6, &h)) return why;
    uint32_t keyBits = h.KeyBits;
    if (keyBits == 0) keyBits = 40;  // a zero size means the 40-bit default
    r->KeyBits = keyBits;
    *status = CryptoStatus::Unsupported;
    if ((h.AlgId != 0 && h.AlgId != kCryptoApiAlgRc4) || (h.AlgIdHash != 0 && h.AlgIdHash != kCryptoApiHashSha1))
        return "unsupported cipher " + (h.AlgId == 0 ? std::string("RC4") : CryptoApiAlgText(h.AlgId)) + " with " +
               CryptoApiHashText(h.AlgIdHash);
    if (keyBits < 40 || keyBits > 128 || keyBits % 8 != 0) return "unsupported RC4 key size " + std::to_string(keyBits);
    k->KeyBytes = keyBits / 8;
    *status = CryptoStatus::Damaged;
    CryptoApiVerifier v;
    if (const char* why = ReadCryptoApiVerifier(body, h, 20, &v)) return why;
    *status = CryptoStatus::LimitReached;
    const KeyDescriptor d{KeyKind::Rc4CryptoApi, HashAlg::Sha1, k->KeyBytes, 0, password, v.Salt, 1};
    if (!DeriveKey(budget, d, k->Base, 20, [&](uint8_t* out) { HashParts(HashAlg::Sha1, {v.Salt, password}, out); }))
        return kKeyBudgetWhy;
    *status = CryptoStatus::WrongPassword;
    const char* why = CheckVerifier(*k, v.EncryptedVerifier, v.EncryptedVerifierHash, HashAlg::Sha1);
    return why == nullptr ? "" : why;
}

// XORs the key stream over bytes [from, to) of the stream, one block's key
// stream at a time (positions only grow, so each block is made once).
struct StreamCipher {
    const Rc4Keys* Keys = nullptr;
    uint8_t Pad[kRc4Block] = {};
    uint64_t Block = UINT64_MAX;
};

void XorRange(StreamCipher& c, uint8_t* data, uint64_t from, uint64_t to) {
    while (from < to) {
        const uint64_t block = from / kRc4Block;
        if (block != c.Block) {
            KeyStream(*c.Keys, static_cast<uint32_t>(block), c.Pad, kRc4Block);
            c.Block = block;
        }
        const uint64_t end = (block + 1) * kRc4Block < to ? (block + 1) * kRc4Block : to;
        for (uint64_t i = from; i < end; ++i) data[i] ^= c.Pad[i % kRc4Block];
        from = end;
    }
}

}  // namespace

CryptoResult DecryptXlsWorkbook(ByteView workbook, std::u16string_view password, KeyDerivationBudget* budget,
                                const CryptoLimits& limits) {
    KeyDerivationBudget callOnly;
    if (budget == nullptr) budget = &callOnly;
    CryptoResult r;
    FilePass fp;
    if (!FindFilePass(workbook, &fp)) return Fail(r, CryptoStatus::NotEncrypted, "no FILEPASS record");
    r.Scheme = fp.Scheme;
    r.VersionMajor = fp.Version.Major;
    r.VersionMinor = fp.Version.Minor;
    if (fp.BodyCut) return Fail(r, CryptoStatus::Damaged, "FILEPASS record cut short");
    switch (fp.Scheme) {
        case CryptoScheme::Rc4:
        case CryptoScheme::Rc4CryptoApi: break;
        case CryptoScheme::Xor:
            return Fail(r, CryptoStatus::Unsupported,
                        fp.Biff8 ? "unsupported XOR obfuscation" : "unsupported XOR obfuscation (before BIFF8)");
        default:
            if (fp.Body.size < 2) return Fail(r, CryptoStatus::Damaged, "FILEPASS record cut short");
            if (fp.Type != 1)
                return Fail(r, CryptoStatus::Unsupported, "unknown FILEPASS encryption type " + std::to_string(fp.Type));
            if (fp.Body.size < 6) return Fail(r, CryptoStatus::Damaged, "FILEPASS record cut short");
            return Fail(r, CryptoStatus::Unsupported,
                        "unknown FILEPASS encryption version " + std::to_string(fp.Version.Major) + "." +
                            std::to_string(fp.Version.Minor));
    }

    const std::vector<uint8_t> pw = PasswordBytes(password);
    Rc4Keys keys;
    CryptoStatus status = CryptoStatus::Damaged;
    if (std::string why = ReadFilePass(fp, View(pw), budget, &r, &keys, &status); !why.empty())
        return Fail(r, status, std::move(why));

    uint64_t total = workbook.size;
    if (total > limits.OutputBytes) total = limits.OutputBytes;
    r.Bytes.assign(workbook.data, workbook.data + total);
    StreamCipher cipher;
    cipher.Keys = &keys;
    // Every record: the 4-byte header stays, the body is decrypted unless its
    // type is one of the plain ones; BoundSheet8 keeps its stream position
    // (the first 4 bytes of the body) plain.
    for (uint64_t pos = 0; pos + 4 <= total;) {
        uint16_t rt = 0, rs = 0;
        ReadU16LE(workbook, pos, &rt);
        ReadU16LE(workbook, pos + 2, &rs);
        uint64_t from = pos + 4, to = pos + 4 + uint64_t{rs};
        if (to > workbook.size) r.ShortData = true;
        if (to > total) to = total;
        if (rt == kRecBoundSheet) from += 4;
        if (!BodyIsPlain(rt) && from < to) XorRange(cipher, r.Bytes.data(), from, to);
        pos = pos + 4 + uint64_t{rs};
    }
    // The FILEPASS record is blanked (type 0, body zeros, size kept, so every
    // stream position stays valid): the result reads as a plain workbook.
    const uint64_t filePassEnd = fp.RecordAt + 4 + fp.Body.size;
    for (uint64_t i = fp.RecordAt; i < total && i < filePassEnd; ++i)
        if (i < fp.RecordAt + 2 || i >= fp.RecordAt + 4) r.Bytes[i] = 0;
    if (total < workbook.size) {
        r.Status = CryptoStatus::LimitReached;
        r.Why = "workbook stream larger than the output limit";
    } else {
        r.Status = CryptoStatus::Decrypted;
        if (r.ShortData) r.Why = "last record cut by the stream's end";
    }
    return r;
}
