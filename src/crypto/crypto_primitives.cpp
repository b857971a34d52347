// libcrypto's low-level hash functions are deprecated in OpenSSL 3 in favour
// of EVP, whose first use reads the OpenSSL configuration (which may load
// provider modules); they are also faster for the short inputs of a spin loop.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/crypto_primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/rc4.h"

namespace {

// ---- Hashes ---------------------------------------------------------------------

struct HashCtx {
    HashAlg Alg;
    union {
        MD5_CTX Md5;
        SHA_CTX Sha1;
        SHA256_CTX Sha256;
        SHA512_CTX Sha512;  // SHA-384 too
    } U;
};

void HashInit(HashCtx& c, HashAlg alg) {
    c.Alg = alg;
    switch (alg) {
        case HashAlg::Md5: MD5_Init(&c.U.Md5); break;
        case HashAlg::Sha1: SHA1_Init(&c.U.Sha1); break;
        case HashAlg::Sha256: SHA256_Init(&c.U.Sha256); break;
        case HashAlg::Sha384: SHA384_Init(&c.U.Sha512); break;
        case HashAlg::Sha512: SHA512_Init(&c.U.Sha512); break;
    }
}

void HashUpdate(HashCtx& c, const uint8_t* p, size_t n) {
    if (n == 0) return;
    switch (c.Alg) {
        case HashAlg::Md5: MD5_Update(&c.U.Md5, p, n); break;
        case HashAlg::Sha1: SHA1_Update(&c.U.Sha1, p, n); break;
        case HashAlg::Sha256: SHA256_Update(&c.U.Sha256, p, n); break;
        case HashAlg::Sha384: SHA384_Update(&c.U.Sha512, p, n); break;
        case HashAlg::Sha512: SHA512_Update(&c.U.Sha512, p, n); break;
    }
}

void HashFinal(HashCtx& c, uint8_t* out) {
    switch (c.Alg) {
        case HashAlg::Md5: MD5_Final(out, &c.U.Md5); break;
        case HashAlg::Sha1: SHA1_Final(out, &c.U.Sha1); break;
        case HashAlg::Sha256: SHA256_Final(out, &c.U.Sha256); break;
        case HashAlg::Sha384: SHA384_Final(out, &c.U.Sha512); break;
        case HashAlg::Sha512: SHA512_Final(out, &c.U.Sha512); break;
    }
}

// ---- AES through EVP ------------------------------------------------------------

// The ciphers, fetched once into the tool's own library context. The
// configuration file is not read (it could name provider modules to load
// into every context); fetching then activates only the default provider,
// which is part of libcrypto.
struct CryptoLib {
    OSSL_LIB_CTX* Ctx = nullptr;
    EVP_CIPHER* AesEcb[3] = {};  // 128, 192, 256
    EVP_CIPHER* AesCbc[3] = {};
};

const CryptoLib& Lib() {
    static const CryptoLib lib = [] {
        CryptoLib l;
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        l.Ctx = OSSL_LIB_CTX_new();
        if (l.Ctx == nullptr) return l;
        static const char* const kEcb[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
        static const char* const kCbc[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
        for (int i = 0; i < 3; ++i) {
            l.AesEcb[i] = EVP_CIPHER_fetch(l.Ctx, kEcb[i], nullptr);
            l.AesCbc[i] = EVP_CIPHER_fetch(l.Ctx, kCbc[i], nullptr);
        }
        return l;
    }();
    return lib;
}

int AesIndex(size_t keyLen) {
    switch (keyLen) {
        case 16: return 0;
        case 24: return 1;
        case 32: return 2;
        default: return -1;
    }
}

// Runs an initialised decryption over n bytes, in pieces that fit an int.
bool RunCipher(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
    constexpr size_t kPiece = size_t{1} << 30;
    while (n > 0) {
        const size_t take = n < kPiece ? n : kPiece;
        int got = 0;
        if (EVP_CipherUpdate(ctx, out, &got, in, static_cast<int>(take)) != 1) return false;
        if (static_cast<size_t>(got) != take) return false;
        in += take;
        out += take;
        n -= take;
    }
    return true;
}

bool SameBytes(const std::vector<uint8_t>& a, ByteView b) {
    return a.size() == b.size && (b.size == 0 || std::memcmp(a.data(), b.data, b.size) == 0);
}

bool SameDescriptor(const KeyDerivationEntry& e, const KeyDescriptor& d, size_t n) {
    return e.Kind == static_cast<uint8_t>(d.Kind) && e.Hash == static_cast<uint8_t>(d.Hash) &&
           e.KeyBytes == d.KeyBytes && e.SpinCount == d.SpinCount && e.Result.size() == n &&
           SameBytes(e.Password, d.Password) && SameBytes(e.Salt, d.Salt);
}

}  // namespace

size_t HashSize(HashAlg alg) {
    switch (alg) {
        case HashAlg::Md5: return 16;
        case HashAlg::Sha1: return 20;
        case HashAlg::Sha256: return 32;
        case HashAlg::Sha384: return 48;
        case HashAlg::Sha512: return 64;
    }
    return 0;
}

void HashParts(HashAlg alg, std::initializer_list<ByteView> parts, uint8_t* out) {
    HashCtx c;
    HashInit(c, alg);
    for (const ByteView& p : parts) HashUpdate(c, p.data, p.size);
    HashFinal(c, out);
}

void SpinHash(HashAlg alg, ByteView salt, ByteView password, uint32_t rounds, uint8_t* out) {
    const size_t hs = HashSize(alg);
    uint8_t buf[4 + kMaxHashSize];
    HashParts(alg, {salt, password}, buf + 4);
    HashCtx c;
    for (uint32_t i = 0; i < rounds; ++i) {
        PutLE32(buf, i);
        HashInit(c, alg);
        HashUpdate(c, buf, 4 + hs);
        HashFinal(c, buf + 4);
    }
    std::memcpy(out, buf + 4, hs);
}

bool AesDecrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t n,
                uint8_t* out) {
    const int idx = AesIndex(keyLen);
    if (idx < 0 || n % 16 != 0) return false;
    const EVP_CIPHER* cipher = iv == nullptr ? Lib().AesEcb[idx] : Lib().AesCbc[idx];
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_DecryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              RunCipher(ctx, in, n, out);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

struct AesCbc {
    EVP_CIPHER_CTX* Ctx = nullptr;
};

AesCbc* AesCbcNew(const uint8_t* key, size_t keyLen) {
    const int idx = AesIndex(keyLen);
    if (idx < 0 || Lib().AesCbc[idx] == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (EVP_DecryptInit_ex2(ctx, Lib().AesCbc[idx], key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return new AesCbc{ctx};
}

bool AesCbcDecrypt(AesCbc* c, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out) {
    if (c == nullptr || n % 16 != 0) return false;
    // A new IV with the key kept: no second key schedule per segment.
    if (EVP_DecryptInit_ex2(c->Ctx, nullptr, nullptr, iv, nullptr) != 1) return false;
    return RunCipher(c->Ctx, in, n, out);
}

void AesCbcFree(AesCbc* c) {
    if (c == nullptr) return;
    EVP_CIPHER_CTX_free(c->Ctx);
    delete c;
}

bool Rc4Stream(const uint8_t* key, size_t keyLen, uint8_t* out, size_t n) {
    if (keyLen == 0 || keyLen > 256) return false;
    Rc4State st;
    Rc4Init(&st, key, keyLen);
    if (n > 0) std::memset(out, 0, n);
    Rc4Apply(&st, out, n);
    return true;
}

std::vector<uint8_t> PasswordBytes(std::u16string_view password) {
    std::vector<uint8_t> out;
    out.reserve(password.size() * 2);
    for (char16_t u : password) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

bool FindDerivedKey(KeyDerivationBudget* budget, const KeyDescriptor& d, uint8_t* out, size_t n) {
    for (const KeyDerivationEntry& e : budget->Cache) {
        if (!SameDescriptor(e, d, n)) continue;
        std::memcpy(out, e.Result.data(), n);
        ++budget->CacheHits;
        return true;
    }
    return false;
}

bool DrawRounds(KeyDerivationBudget* budget, const KeyDescriptor& d) {
    if (d.Rounds > budget->RoundsLeft) {
        budget->Exhausted = true;
        return false;
    }
    budget->RoundsLeft -= d.Rounds;
    ++budget->Derivations;
    return true;
}

void RememberDerivedKey(KeyDerivationBudget* budget, const KeyDescriptor& d, const uint8_t* key, size_t n) {
    if (budget->Cache.size() >= kKeyDerivationCacheLimit) return;
    KeyDerivationEntry e;
    e.Kind = static_cast<uint8_t>(d.Kind);
    e.Hash = static_cast<uint8_t>(d.Hash);
    e.KeyBytes = d.KeyBytes;
    e.SpinCount = d.SpinCount;
    e.Password.assign(d.Password.data, d.Password.data + d.Password.size);
    e.Salt.assign(d.Salt.data, d.Salt.data + d.Salt.size);
    e.Result.assign(key, key + n);
    budget->Cache.push_back(std::move(e));
}

std::string ReasonToken(std::string_view s) {
    constexpr size_t kMax = 24;
    std::string out;
    for (size_t i = 0; i < s.size() && i < kMax; ++i) out += s[i] > 0x20 && s[i] < 0x7F ? s[i] : '?';
    if (s.size() > kMax) out += "...";
    if (out.empty()) out = "(empty)";
    return out;
}
