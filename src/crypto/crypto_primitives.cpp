#include "crypto/crypto_primitives.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <cstring>

namespace {

// The algorithms, fetched once into the tool's own library context. RC4 lives
// only in OpenSSL 3's legacy provider; the default provider is loaded beside
// it because loading any provider by hand turns off the automatic one.
struct CryptoLib {
    OSSL_LIB_CTX* Ctx = nullptr;
    EVP_MD* Md[5] = {};          // indexed by HashAlg
    EVP_CIPHER* AesEcb[3] = {};  // 128, 192, 256
    EVP_CIPHER* AesCbc[3] = {};
    EVP_CIPHER* Rc4 = nullptr;
};

const CryptoLib& Lib() {
    static const CryptoLib lib = [] {
        CryptoLib l;
        l.Ctx = OSSL_LIB_CTX_new();
        if (l.Ctx == nullptr) return l;
        OSSL_PROVIDER_load(l.Ctx, "default");
        const bool legacy = OSSL_PROVIDER_load(l.Ctx, "legacy") != nullptr;
        static const char* const kMd[5] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
        for (int i = 0; i < 5; ++i) l.Md[i] = EVP_MD_fetch(l.Ctx, kMd[i], nullptr);
        static const char* const kEcb[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
        static const char* const kCbc[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
        for (int i = 0; i < 3; ++i) {
            l.AesEcb[i] = EVP_CIPHER_fetch(l.Ctx, kEcb[i], nullptr);
            l.AesCbc[i] = EVP_CIPHER_fetch(l.Ctx, kCbc[i], nullptr);
        }
        if (legacy) l.Rc4 = EVP_CIPHER_fetch(l.Ctx, "RC4", nullptr);
        return l;
    }();
    return lib;
}

const EVP_MD* Md(HashAlg alg) { return Lib().Md[static_cast<int>(alg)]; }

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

bool HashParts(HashAlg alg, std::initializer_list<ByteView> parts, uint8_t* out) {
    const EVP_MD* md = Md(alg);
    if (md == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    for (const ByteView& p : parts)
        if (ok && p.size > 0) ok = EVP_DigestUpdate(ctx, p.data, p.size) == 1;
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == HashSize(alg);
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool SpinHash(HashAlg alg, ByteView salt, ByteView password, uint32_t rounds, uint8_t* out) {
    const EVP_MD* md = Md(alg);
    if (md == nullptr) return false;
    const size_t hs = HashSize(alg);
    if (!HashParts(alg, {salt, password}, out)) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = true;
    uint8_t buf[4 + kMaxHashSize];
    std::memcpy(buf + 4, out, hs);
    for (uint32_t i = 0; ok && i < rounds; ++i) {
        buf[0] = static_cast<uint8_t>(i);
        buf[1] = static_cast<uint8_t>(i >> 8);
        buf[2] = static_cast<uint8_t>(i >> 16);
        buf[3] = static_cast<uint8_t>(i >> 24);
        ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, buf, 4 + hs) == 1 &&
             EVP_DigestFinal_ex(ctx, buf + 4, nullptr) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (ok) std::memcpy(out, buf + 4, hs);
    return ok;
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
    const EVP_CIPHER* rc4 = Lib().Rc4;
    if (rc4 == nullptr || keyLen == 0 || keyLen > 64 || n > INT_MAX) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    std::memset(out, 0, n);
    bool ok = EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyLen)) == 1 &&
              EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) == 1 && RunCipher(ctx, out, n, out);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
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
