// OOXML package decryption: the EncryptionInfo header (standard or agile),
// key derivation, the password verifier, then the EncryptedPackage stream.
#include "crypto/office_crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <string_view>

#include "crypto/crypto_primitives.h"

namespace {

// ---- Shared pieces ----------------------------------------------------------

constexpr uint32_t kAesBlock = 16;
// Agile packages are encrypted in segments of this many plain bytes.
constexpr uint32_t kAgileSegment = 4096;
// The rounds standard encryption always uses.
constexpr uint32_t kStandardSpinCount = 50000;

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d = static_cast<uint8_t>(d | (a[i] ^ b[i]));
    return d == 0;
}

// AES from libcrypto failed: no memory, or the cipher could not be fetched.
constexpr const char* kLibcryptoWhy = "AES not available from libcrypto";

std::string SpinCapWhy(uint64_t spinCount, const CryptoLimits& limits) {
    return "spin count " + std::to_string(spinCount) + " above the limit of " + std::to_string(limits.SpinCount);
}

// The package's size field and encrypted bytes; decides how many plain bytes
// the result will hold. False when the stream is too short for its size field.
struct PackagePlan {
    ByteView Data;        // the encrypted bytes after the size field
    uint64_t Plain = 0;   // bytes the result will hold
    bool LimitCut = false;
};

bool PlanPackage(ByteView package, const CryptoLimits& limits, CryptoResult* r, PackagePlan* plan) {
    if (!ReadU64LE(package, 0, &r->ClaimedSize)) return false;
    plan->Data = TailView(package, 8);
    const uint64_t whole = plan->Data.size - plan->Data.size % kAesBlock;
    plan->Plain = r->ClaimedSize;
    if (plan->Plain > whole) {
        plan->Plain = whole;
        r->ShortData = true;
    }
    if (plan->Plain > limits.OutputBytes) {
        plan->Plain = limits.OutputBytes;
        plan->LimitCut = true;
    }
    return true;
}

void FinishPackage(CryptoResult* r, const PackagePlan& plan) {
    r->Bytes.resize(plan.Plain);
    if (plan.LimitCut) {
        r->Status = CryptoStatus::LimitReached;
        r->Why = "decrypted package larger than the output limit";
    } else {
        r->Status = CryptoStatus::Decrypted;
        if (r->ShortData) r->Why = "package stream shorter than its size field";
    }
}

// ---- Standard encryption ----------------------------------------------------

// The key from the password (the standard derivation: 50,000 SHA-1 rounds,
// block 0, then the 0x36/0x5C expansion cut to the key size).
void StandardKey(ByteView salt, ByteView password, uint32_t keyBytes, uint8_t* key) {
    uint8_t h[kMaxHashSize];
    SpinHash(HashAlg::Sha1, salt, password, kStandardSpinCount, h);
    uint8_t block[4] = {0, 0, 0, 0};
    uint8_t final[20];
    HashParts(HashAlg::Sha1, {View(h, 20), View(block, 4)}, final);
    uint8_t b1[64], b2[64];
    std::memset(b1, 0x36, sizeof b1);
    std::memset(b2, 0x5C, sizeof b2);
    for (int i = 0; i < 20; ++i) {
        b1[i] ^= final[i];
        b2[i] ^= final[i];
    }
    uint8_t x[40];
    HashParts(HashAlg::Sha1, {View(b1, 64)}, x);
    HashParts(HashAlg::Sha1, {View(b2, 64)}, x + 20);
    std::memcpy(key, x, keyBytes);
}

// Hashes of the standard derivation beyond its spin rounds: the first, the
// block's and the two of the expansion.
constexpr uint64_t kStandardExtraHashes = 4;

CryptoResult DecryptStandard(ByteView info, ByteView package, ByteView password, KeyDerivationBudget* budget,
                             const CryptoLimits& limits, CryptoResult r) {
    CryptoApiHeader h;
    if (const char* why = ReadCryptoApiHeader(info, 4, &h)) return Fail(r, CryptoStatus::Damaged, why);
    r.KeyBits = h.KeyBits;
    if ((h.Flags | h.HeaderFlags) & kCryptoApiFlagExternal) {
        r.Scheme = CryptoScheme::Extensible;
        return Fail(r, CryptoStatus::Unsupported, "unsupported extensible encryption (an external provider)");
    }
    if (!(h.HeaderFlags & kCryptoApiFlagCryptoApi) || !(h.HeaderFlags & kCryptoApiFlagAes))
        return Fail(r, CryptoStatus::Unsupported, "unsupported standard encryption without AES");
    uint32_t wantBits = 0;
    switch (h.AlgId) {
        case 0:
        case kCryptoApiAlgAes128: wantBits = 128; break;
        case kCryptoApiAlgAes192: wantBits = 192; break;
        case kCryptoApiAlgAes256: wantBits = 256; break;
        default: break;
    }
    if (wantBits == 0 || (h.AlgIdHash != 0 && h.AlgIdHash != kCryptoApiHashSha1))
        return Fail(r, CryptoStatus::Unsupported,
                    "unsupported cipher " + (h.AlgId == 0 ? std::string("AES-128") : CryptoApiAlgText(h.AlgId)) +
                        " with " + CryptoApiHashText(h.AlgIdHash));
    if (h.KeyBits != wantBits) return Fail(r, CryptoStatus::Damaged, "key size does not match the cipher");

    CryptoApiVerifier v;
    if (const char* why = ReadCryptoApiVerifier(info, h, 32, &v)) return Fail(r, CryptoStatus::Damaged, why);

    r.SpinCount = kStandardSpinCount;
    if (limits.SpinCount < kStandardSpinCount) return Fail(r, CryptoStatus::LimitReached, SpinCapWhy(r.SpinCount, limits));
    const uint32_t keyBytes = h.KeyBits / 8;
    uint8_t key[32];
    const KeyDescriptor d{KeyKind::Standard, HashAlg::Sha1, keyBytes, kStandardSpinCount, password, v.Salt,
                          kStandardSpinCount + kStandardExtraHashes};
    if (!DeriveKey(budget, d, key, keyBytes, [&](uint8_t* out) { StandardKey(v.Salt, password, keyBytes, out); }))
        return Fail(r, CryptoStatus::LimitReached, kKeyBudgetWhy);
    uint8_t plainVerifier[16], plainHash[32], check[20];
    if (!AesDecrypt(key, keyBytes, nullptr, v.EncryptedVerifier.data, 16, plainVerifier) ||
        !AesDecrypt(key, keyBytes, nullptr, v.EncryptedVerifierHash.data, 32, plainHash))
        return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);
    HashParts(HashAlg::Sha1, {View(plainVerifier, 16)}, check);
    if (!ConstantTimeEqual(check, plainHash, 20)) return Fail(r, CryptoStatus::WrongPassword, "wrong password");

    PackagePlan plan;
    if (!PlanPackage(package, limits, &r, &plan))
        return Fail(r, CryptoStatus::Damaged, "package stream shorter than its size field");
    // ECB: only the blocks that hold the wanted bytes.
    const uint64_t blocks = (plan.Plain + kAesBlock - 1) / kAesBlock * kAesBlock;
    r.Bytes.resize(static_cast<size_t>(blocks));
    if (blocks > 0 && !AesDecrypt(key, keyBytes, nullptr, plan.Data.data, static_cast<size_t>(blocks), r.Bytes.data()))
        return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);
    FinishPackage(&r, plan);
    return r;
}

// ---- Agile encryption: the XML descriptor -----------------------------------

// Attribute values of one element, as views into the descriptor. A value is
// kept only for the names the decryptor asks about.
enum AgileAttr : uint8_t {
    kAttrSaltValue,
    kAttrBlockSize,
    kAttrKeyBits,
    kAttrHashAlgorithm,
    kAttrCipherAlgorithm,
    kAttrCipherChaining,
    kAttrSpinCount,
    kAttrVerifierInput,
    kAttrVerifierValue,
    kAttrKeyValue,
    kAttrUri,
    kAttrCount,
};

constexpr const char* kAttrNames[kAttrCount] = {
    "saltValue",       "blockSize",       "keyBits",
    "hashAlgorithm",   "cipherAlgorithm", "cipherChaining",
    "spinCount",       "encryptedVerifierHashInput", "encryptedVerifierHashValue",
    "encryptedKeyValue", "uri",
};

struct AgileElement {
    bool Found = false;
    std::string_view Attr[kAttrCount];
    bool Has[kAttrCount] = {};
};

// The part of a name after its namespace prefix.
std::string_view LocalName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view kPasswordEncryptorUri = "http://schemas.microsoft.com/office/2006/keyEncryptor/password";

// One pass over the descriptor: the keyData element and the encryptedKey
// element of the password key encryptor. Comments, processing instructions
// and declarations are skipped; depth is a counter, not recursion.
// False when the markup is broken before both elements were seen.
bool ScanDescriptor(std::string_view xml, AgileElement* keyData, AgileElement* encryptedKey) {
    size_t pos = 0;
    int depth = 0;
    int passwordDepth = -1;  // depth of the open password keyEncryptor, -1 when none
    while (pos < xml.size()) {
        const size_t lt = xml.find('<', pos);
        if (lt == std::string_view::npos) break;
        std::string_view rest = xml.substr(lt);
        if (rest.substr(0, 4) == "<!--") {
            const size_t end = xml.find("-->", lt + 4);
            if (end == std::string_view::npos) return false;
            pos = end + 3;
            continue;
        }
        if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
            const size_t end = xml.find('>', lt + 2);
            if (end == std::string_view::npos) return false;
            pos = end + 1;
            continue;
        }
        size_t p = lt + 1;
        const bool closing = p < xml.size() && xml[p] == '/';
        if (closing) ++p;
        const size_t nameStart = p;
        while (p < xml.size() && !IsXmlSpace(xml[p]) && xml[p] != '>' && xml[p] != '/') ++p;
        const std::string_view name = LocalName(xml.substr(nameStart, p - nameStart));
        if (closing) {
            const size_t end = xml.find('>', p);
            if (end == std::string_view::npos) return false;
            --depth;
            if (depth == passwordDepth && name == "keyEncryptor") passwordDepth = -1;
            pos = end + 1;
            continue;
        }
        // Attributes: name = "value" or name = 'value', until > or />.
        AgileElement el;
        bool selfClosing = false;
        for (;;) {
            while (p < xml.size() && IsXmlSpace(xml[p])) ++p;
            if (p >= xml.size()) return false;
            if (xml[p] == '>') break;
            if (xml[p] == '/') {
                if (p + 1 >= xml.size() || xml[p + 1] != '>') return false;
                selfClosing = true;
                ++p;
                break;
            }
            const size_t an = p;
            while (p < xml.size() && !IsXmlSpace(xml[p]) && xml[p] != '=' && xml[p] != '>' && xml[p] != '/') ++p;
            const std::string_view attr = LocalName(xml.substr(an, p - an));
            while (p < xml.size() && IsXmlSpace(xml[p])) ++p;
            if (p >= xml.size() || xml[p] != '=') return false;
            ++p;
            while (p < xml.size() && IsXmlSpace(xml[p])) ++p;
            if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) return false;
            const char quote = xml[p++];
            const size_t close = xml.find(quote, p);
            if (close == std::string_view::npos) return false;
            for (int i = 0; i < kAttrCount; ++i) {
                if (!el.Has[i] && attr == kAttrNames[i]) {
                    el.Has[i] = true;
                    el.Attr[i] = xml.substr(p, close - p);
                }
            }
            p = close + 1;
        }
        pos = p + 1;
        if (name == "keyData" && depth == 1 && !keyData->Found) {
            *keyData = el;
            keyData->Found = true;
        } else if (name == "keyEncryptor" && passwordDepth < 0 && el.Has[kAttrUri] &&
                   el.Attr[kAttrUri] == kPasswordEncryptorUri && !selfClosing) {
            passwordDepth = depth;
        } else if (name == "encryptedKey" && passwordDepth >= 0 && depth == passwordDepth + 1 &&
                   !encryptedKey->Found) {
            *encryptedKey = el;
            encryptedKey->Found = true;
        }
        if (!selfClosing) ++depth;
        if (keyData->Found && encryptedKey->Found) return true;
    }
    return keyData->Found && encryptedKey->Found;
}

// A decimal attribute, saturating at UINT64_MAX; false when empty or not digits.
bool ParseDecimal(std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > 40) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

// Longest base64 value decoded: salts and encrypted keys and hashes are at
// most 64 bytes (a SHA-512 hash) in any descriptor Office writes; 1 KiB
// leaves room and keeps the copies small.
constexpr size_t kAgileValueMax = 1024;

// A base64 attribute value (no whitespace inside, as Office writes it).
bool DecodeBase64(std::string_view s, std::vector<uint8_t>* out) {
    if (s.empty() || s.size() % 4 != 0 || s.size() / 4 * 3 > kAgileValueMax) return false;
    size_t pad = 0;
    if (s.back() == '=') ++pad;
    if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
    out->resize(s.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    if (n < 0 || static_cast<size_t>(n) != out->size() || out->size() <= pad) return false;
    out->erase(out->end() - static_cast<std::ptrdiff_t>(pad), out->end());
    return true;
}

bool ParseHashName(std::string_view s, HashAlg* out) {
    struct Row { std::string_view Name; HashAlg Alg; };
    static constexpr Row kRows[] = {
        {"SHA1", HashAlg::Sha1},     {"SHA-1", HashAlg::Sha1},     {"SHA256", HashAlg::Sha256},
        {"SHA-256", HashAlg::Sha256}, {"SHA384", HashAlg::Sha384}, {"SHA-384", HashAlg::Sha384},
        {"SHA512", HashAlg::Sha512}, {"SHA-512", HashAlg::Sha512},
    };
    for (const Row& r : kRows)
        if (s == r.Name) {
            *out = r.Alg;
            return true;
        }
    return false;
}

// The cipher settings of one element: AES in CBC with a 16-byte block and a
// 128/192/256-bit key, and a known hash. Returns the failure reason, or "".
struct AgileCipher {
    HashAlg Hash = HashAlg::Sha1;
    uint32_t KeyBytes = 0;
    std::vector<uint8_t> Salt;
};

std::string ReadCipher(const AgileElement& el, AgileCipher* c, CryptoStatus* status) {
    *status = CryptoStatus::Damaged;
    for (int a : {kAttrSaltValue, kAttrBlockSize, kAttrKeyBits, kAttrHashAlgorithm, kAttrCipherAlgorithm})
        if (!el.Has[a]) return "key descriptor lacks a cipher attribute";
    uint64_t block = 0, bits = 0;
    if (!ParseDecimal(el.Attr[kAttrBlockSize], &block) || !ParseDecimal(el.Attr[kAttrKeyBits], &bits))
        return "key descriptor holds a bad number";
    *status = CryptoStatus::Unsupported;
    const std::string_view cipher = el.Attr[kAttrCipherAlgorithm], hash = el.Attr[kAttrHashAlgorithm];
    const bool hashKnown = ParseHashName(hash, &c->Hash);
    if (cipher != "AES" || !hashKnown) {
        const std::string name = cipher == "AES" ? "AES-" + std::to_string(bits) : ReasonToken(cipher);
        return "unsupported cipher " + name + " with " + ReasonToken(hash);
    }
    if (el.Has[kAttrCipherChaining] && el.Attr[kAttrCipherChaining] != "ChainingModeCBC")
        return "unsupported chaining " + ReasonToken(el.Attr[kAttrCipherChaining]);
    if (block != kAesBlock) return "unsupported cipher block size " + std::to_string(block);
    if (bits != 128 && bits != 192 && bits != 256) return "unsupported AES key size " + std::to_string(bits);
    *status = CryptoStatus::Damaged;
    if (!DecodeBase64(el.Attr[kAttrSaltValue], &c->Salt)) return "key descriptor salt is not base64";
    c->KeyBytes = static_cast<uint32_t>(bits / 8);
    return "";
}

// An IV of blockSize bytes: the value cut, or filled up with 0x36.
void FitTo(const uint8_t* v, size_t n, size_t want, uint8_t* out) {
    for (size_t i = 0; i < want; ++i) out[i] = i < n ? v[i] : 0x36;
}

// Decrypts one encrypted value with the key for `blockKey`.
bool AgileValue(const AgileCipher& c, const uint8_t* spun, const uint8_t blockKey[8],
                const std::vector<uint8_t>& enc, std::vector<uint8_t>* plain) {
    uint8_t h[kMaxHashSize], key[32], iv[kAesBlock];
    const size_t hs = HashSize(c.Hash);
    HashParts(c.Hash, {View(spun, hs), View(blockKey, 8)}, h);
    FitTo(h, hs, c.KeyBytes, key);
    FitTo(c.Salt.data(), c.Salt.size(), kAesBlock, iv);
    plain->resize(enc.size());
    return AesDecrypt(key, c.KeyBytes, iv, enc.data(), enc.size(), plain->data());
}

constexpr uint8_t kBlockVerifierInput[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
constexpr uint8_t kBlockVerifierValue[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
constexpr uint8_t kBlockKeyValue[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};

CryptoResult DecryptAgile(ByteView info, ByteView package, ByteView password, KeyDerivationBudget* budget,
                          const CryptoLimits& limits, CryptoResult r) {
    uint32_t reserved = 0;
    if (!ReadU32LE(info, 4, &reserved)) return Fail(r, CryptoStatus::Damaged, "encryption header cut short");
    ByteView xmlBytes = TailView(info, 8);
    if (xmlBytes.size > kEncryptionXmlLimit)
        return Fail(r, CryptoStatus::LimitReached, "key descriptor larger than its limit");
    const std::string_view xml(reinterpret_cast<const char*>(xmlBytes.data), xmlBytes.size);

    AgileElement keyDataEl, keyEl;
    if (!ScanDescriptor(xml, &keyDataEl, &keyEl))
        return Fail(r, CryptoStatus::Damaged, "key descriptor lacks keyData or the password key");
    CryptoStatus st = CryptoStatus::Damaged;
    AgileCipher data, enc;
    if (std::string why = ReadCipher(keyDataEl, &data, &st); !why.empty()) return Fail(r, st, std::move(why));
    if (std::string why = ReadCipher(keyEl, &enc, &st); !why.empty()) return Fail(r, st, std::move(why));
    r.KeyBits = data.KeyBytes * 8;
    if (!keyEl.Has[kAttrSpinCount] || !ParseDecimal(keyEl.Attr[kAttrSpinCount], &r.SpinCount))
        return Fail(r, CryptoStatus::Damaged, "key descriptor lacks a spin count");
    std::vector<uint8_t> encInput, encValue, encKey;
    if (!keyEl.Has[kAttrVerifierInput] || !keyEl.Has[kAttrVerifierValue] || !keyEl.Has[kAttrKeyValue] ||
        !DecodeBase64(keyEl.Attr[kAttrVerifierInput], &encInput) ||
        !DecodeBase64(keyEl.Attr[kAttrVerifierValue], &encValue) ||
        !DecodeBase64(keyEl.Attr[kAttrKeyValue], &encKey))
        return Fail(r, CryptoStatus::Damaged, "password key values missing or not base64");
    const size_t hashLen = HashSize(enc.Hash);
    if (encInput.size() % kAesBlock || encValue.size() % kAesBlock || encKey.size() % kAesBlock ||
        encInput.size() < enc.Salt.size() || encValue.size() < hashLen || encKey.size() < data.KeyBytes)
        return Fail(r, CryptoStatus::Damaged, "password key values of the wrong size");
    if (r.SpinCount > limits.SpinCount) return Fail(r, CryptoStatus::LimitReached, SpinCapWhy(r.SpinCount, limits));

    uint8_t spun[kMaxHashSize];
    const KeyDescriptor d{KeyKind::Agile, enc.Hash, enc.KeyBytes, r.SpinCount, password, View(enc.Salt), r.SpinCount + 1};
    if (!DeriveKey(budget, d, spun, hashLen, [&](uint8_t* out) {
            SpinHash(enc.Hash, View(enc.Salt), password, static_cast<uint32_t>(r.SpinCount), out);
        }))
        return Fail(r, CryptoStatus::LimitReached, kKeyBudgetWhy);
    std::vector<uint8_t> input, value, secret;
    uint8_t check[kMaxHashSize];
    if (!AgileValue(enc, spun, kBlockVerifierInput, encInput, &input) ||
        !AgileValue(enc, spun, kBlockVerifierValue, encValue, &value))
        return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);
    HashParts(enc.Hash, {View(input.data(), enc.Salt.size())}, check);
    if (!ConstantTimeEqual(check, value.data(), hashLen)) return Fail(r, CryptoStatus::WrongPassword, "wrong password");
    if (!AgileValue(enc, spun, kBlockKeyValue, encKey, &secret)) return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);

    PackagePlan plan;
    if (!PlanPackage(package, limits, &r, &plan))
        return Fail(r, CryptoStatus::Damaged, "package stream shorter than its size field");
    AesCbc* cbc = AesCbcNew(secret.data(), data.KeyBytes);
    if (cbc == nullptr) return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);
    r.Bytes.resize(static_cast<size_t>((plan.Plain + kAesBlock - 1) / kAesBlock * kAesBlock));
    const size_t dataHash = HashSize(data.Hash);
    bool ok = true;
    for (uint64_t off = 0, seg = 0; ok && off < r.Bytes.size(); off += kAgileSegment, ++seg) {
        uint8_t index[4], h[kMaxHashSize], iv[kAesBlock];
        PutLE32(index, static_cast<uint32_t>(seg));
        HashParts(data.Hash, {View(data.Salt), View(index, 4)}, h);
        FitTo(h, dataHash, kAesBlock, iv);
        const uint64_t n = r.Bytes.size() - off < kAgileSegment ? r.Bytes.size() - off : kAgileSegment;
        ok = AesCbcDecrypt(cbc, iv, plan.Data.data + off, static_cast<size_t>(n), r.Bytes.data() + off);
    }
    AesCbcFree(cbc);
    if (!ok) return Fail(r, CryptoStatus::Unsupported, kLibcryptoWhy);
    FinishPackage(&r, plan);
    return r;
}

}  // namespace

const char* CryptoStatusText(CryptoStatus s) {
    switch (s) {
        case CryptoStatus::Decrypted: return "decrypted";
        case CryptoStatus::WrongPassword: return "wrong password";
        case CryptoStatus::Unsupported: return "unsupported";
        case CryptoStatus::Damaged: return "damaged";
        case CryptoStatus::LimitReached: return "limit reached";
        case CryptoStatus::NotEncrypted: return "not encrypted";
    }
    return "damaged";
}

CryptoResult DecryptOfficePackage(ByteView info, ByteView package, std::u16string_view password,
                                  KeyDerivationBudget* budget, const CryptoLimits& limits) {
    KeyDerivationBudget callOnly;
    if (budget == nullptr) budget = &callOnly;
    CryptoResult r;
    EncryptionVersion v;
    r.Scheme = PackageScheme(info, &v);
    if (!ReadEncryptionVersion(info, 0, &v)) return Fail(r, CryptoStatus::Damaged, "encryption header cut short");
    r.VersionMajor = v.Major;
    r.VersionMinor = v.Minor;
    const std::vector<uint8_t> pw = PasswordBytes(password);
    switch (r.Scheme) {
        case CryptoScheme::Agile: return DecryptAgile(info, package, View(pw), budget, limits, r);
        case CryptoScheme::Standard: return DecryptStandard(info, package, View(pw), budget, limits, r);
        case CryptoScheme::Extensible:
            return Fail(r, CryptoStatus::Unsupported, "unsupported extensible encryption (an external provider)");
        default: break;
    }
    return Fail(r, CryptoStatus::Unsupported,
                "unknown encryption version " + std::to_string(v.Major) + "." + std::to_string(v.Minor));
}
