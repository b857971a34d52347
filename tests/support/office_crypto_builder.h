// Builds small encrypted inputs for the decryption tests, seeds and
// benchmarks: EncryptionInfo + EncryptedPackage pairs (standard and agile)
// and BIFF8 workbook streams with an RC4 or CryptoAPI RC4 FILEPASS record. The encryption side
// is written here from the documented key derivations, apart from the
// decryptor; only the hash and RC4 primitives are shared. Header-only.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_primitives.h"

namespace cryptofix {

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) { b.insert(b.end(), more.begin(), more.end()); }

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// AES encryption without padding (ECB when iv is empty); in.size() % 16 == 0.
inline std::vector<uint8_t> AesEncrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                       const std::vector<uint8_t>& in) {
    const EVP_CIPHER* c = nullptr;
    if (key.size() == 16) c = iv.empty() ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    if (key.size() == 24) c = iv.empty() ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    if (key.size() == 32) c = iv.empty() ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    std::vector<uint8_t> out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (!in.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::vector<uint8_t> Hash(HashAlg alg, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b = {}) {
    std::vector<uint8_t> out(HashSize(alg));
    HashParts(alg, {View(a), View(b)}, out.data());
    return out;
}

inline std::vector<uint8_t> Le32(uint32_t v) {
    std::vector<uint8_t> b;
    Put32(b, v);
    return b;
}

inline std::vector<uint8_t> Pw(std::u16string_view p) { return PasswordBytes(p); }

inline std::vector<uint8_t> PadTo16(std::vector<uint8_t> v, uint8_t fill = 0) {
    while (v.size() % 16) v.push_back(fill);
    return v;
}

// H0 = H(salt + pw), then rounds of H(LE32(i) + H), written out plainly.
inline std::vector<uint8_t> Spin(HashAlg alg, const std::vector<uint8_t>& salt, const std::vector<uint8_t>& pw,
                                 uint32_t rounds) {
    std::vector<uint8_t> h = Hash(alg, salt, pw);
    for (uint32_t i = 0; i < rounds; ++i) h = Hash(alg, Le32(i), h);
    return h;
}

struct Encrypted {
    std::vector<uint8_t> Info;
    std::vector<uint8_t> Package;
};

// A standard-encryption pair (EncryptionInfo 4.2) for `plain`.
inline Encrypted Standard(std::u16string_view password, uint32_t keyBits, const std::vector<uint8_t>& plain,
                          uint8_t seed = 1) {
    const std::vector<uint8_t> salt = Pattern(16, seed), verifier = Pattern(16, static_cast<uint8_t>(seed + 1));
    std::vector<uint8_t> h = Spin(HashAlg::Sha1, salt, Pw(password), 50000);
    h = Hash(HashAlg::Sha1, h, Le32(0));
    std::vector<uint8_t> b1(64, 0x36), b2(64, 0x5C);
    for (size_t i = 0; i < 20; ++i) {
        b1[i] ^= h[i];
        b2[i] ^= h[i];
    }
    std::vector<uint8_t> x = Hash(HashAlg::Sha1, b1);
    Append(x, Hash(HashAlg::Sha1, b2));
    const std::vector<uint8_t> key(x.begin(), x.begin() + keyBits / 8);

    Encrypted e;
    Put16(e.Info, 4);
    Put16(e.Info, 2);
    Put32(e.Info, 0x24);
    std::vector<uint8_t> header;
    Put32(header, 0x24);                                     // flags: CryptoAPI + AES
    Put32(header, 0);                                        // size extra
    Put32(header, keyBits == 128 ? 0x660E : keyBits == 192 ? 0x660F : 0x6610);
    Put32(header, 0x8004);                                   // SHA-1
    Put32(header, keyBits);
    Put32(header, 0x18);                                     // provider type
    Put32(header, 0);
    Put32(header, 0);
    for (char16_t c : std::u16string_view(u"Test CSP")) Put16(header, static_cast<uint16_t>(c));
    Put16(header, 0);
    Put32(e.Info, static_cast<uint32_t>(header.size()));
    Append(e.Info, header);
    Put32(e.Info, 16);
    Append(e.Info, salt);
    Append(e.Info, AesEncrypt(key, {}, verifier));
    Put32(e.Info, 20);
    Append(e.Info, AesEncrypt(key, {}, PadTo16(Hash(HashAlg::Sha1, verifier))));

    Put64(e.Package, plain.size());
    Append(e.Package, AesEncrypt(key, {}, PadTo16(plain)));
    return e;
}

// How an agile descriptor is written; the defaults are what Office writes.
struct AgileSettings {
    HashAlg Hash = HashAlg::Sha512;
    const char* HashName = "SHA512";
    uint32_t KeyBits = 256;
    uint32_t SpinCount = 100000;
    std::string SpinText;                     // overrides SpinCount in the XML when set
    std::string Before;                       // XML put before keyData (comments, other elements)
    std::string OtherEncryptor;               // a keyEncryptor put before the password one
    std::string CipherName = "AES";
    std::string Chaining = "ChainingModeCBC";
    char Quote = '"';
};

inline std::string Base64(const std::vector<uint8_t>& v) {
    std::string out(4 * ((v.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), v.data(), static_cast<int>(v.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<uint8_t> FitTo(std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0x36);
    return v;
}

// An agile pair (EncryptionInfo 4.4) for `plain`.
inline Encrypted Agile(std::u16string_view password, const AgileSettings& s, const std::vector<uint8_t>& plain,
                       uint8_t seed = 7) {
    const size_t keyBytes = s.KeyBits / 8;
    const std::vector<uint8_t> keySalt = Pattern(16, seed), dataSalt = Pattern(16, static_cast<uint8_t>(seed + 1));
    const std::vector<uint8_t> secret = Pattern(keyBytes, static_cast<uint8_t>(seed + 2));
    const std::vector<uint8_t> verifier = Pattern(16, static_cast<uint8_t>(seed + 3));
    const std::vector<uint8_t> spun = Spin(s.Hash, keySalt, Pw(password), s.SpinCount);
    auto keyFor = [&](std::vector<uint8_t> block) { return FitTo(Hash(s.Hash, spun, block), keyBytes); };
    const std::vector<uint8_t> encInput =
        AesEncrypt(keyFor({0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79}), keySalt, verifier);
    const std::vector<uint8_t> encValue =
        AesEncrypt(keyFor({0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E}), keySalt, PadTo16(Hash(s.Hash, verifier)));
    const std::vector<uint8_t> encKey =
        AesEncrypt(keyFor({0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6}), keySalt, PadTo16(secret));

    const char q = s.Quote;
    auto attr = [q](const char* name, const std::string& v) { return std::string(" ") + name + "=" + q + v + q; };
    auto cipher = [&](const std::vector<uint8_t>& salt) {
        return attr("saltSize", "16") + attr("blockSize", "16") + attr("keyBits", std::to_string(s.KeyBits)) +
               attr("hashSize", std::to_string(HashSize(s.Hash))) + attr("cipherAlgorithm", s.CipherName) +
               attr("cipherChaining", s.Chaining) + attr("hashAlgorithm", s.HashName) + attr("saltValue", Base64(salt));
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                      "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
                      "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">";
    xml += s.Before;
    xml += "<keyData" + cipher(dataSalt) + "/>";
    xml += "<dataIntegrity encryptedHmacKey=\"AAAA\" encryptedHmacValue=\"AAAA\"/><keyEncryptors>";
    xml += s.OtherEncryptor;
    xml += "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\"><p:encryptedKey" +
           attr("spinCount", s.SpinText.empty() ? std::to_string(s.SpinCount) : s.SpinText) + cipher(keySalt) +
           attr("encryptedVerifierHashInput", Base64(encInput)) + attr("encryptedVerifierHashValue", Base64(encValue)) +
           attr("encryptedKeyValue", Base64(encKey)) + "/></keyEncryptor></keyEncryptors></encryption>";

    Encrypted e;
    Put16(e.Info, 4);
    Put16(e.Info, 4);
    Put32(e.Info, 0x40);
    e.Info.insert(e.Info.end(), xml.begin(), xml.end());
    Put64(e.Package, plain.size());
    for (size_t off = 0, seg = 0; off < plain.size(); off += 4096, ++seg) {
        const std::vector<uint8_t> part(plain.begin() + static_cast<long>(off),
                                        plain.begin() + static_cast<long>(std::min(plain.size(), off + 4096)));
        const std::vector<uint8_t> iv = FitTo(Hash(s.Hash, dataSalt, Le32(static_cast<uint32_t>(seg))), 16);
        Append(e.Package, AesEncrypt(secret, iv, PadTo16(part)));
    }
    return e;
}

// ---- BIFF8 workbook streams ---------------------------------------------------

inline void Record(std::vector<uint8_t>& s, uint16_t type, const std::vector<uint8_t>& body) {
    Put16(s, type);
    Put16(s, static_cast<uint16_t>(body.size()));
    Append(s, body);
}

inline std::vector<uint8_t> Bof() {
    std::vector<uint8_t> b;
    Put16(b, 0x0600);  // BIFF8
    Put16(b, 0x0005);  // workbook globals
    Append(b, std::vector<uint8_t>(12, 0));
    return b;
}

// FILEPASS body for RC4 (1.1) or CryptoAPI RC4 (4.2), and its per-block key maker.
struct Rc4Setup {
    std::vector<uint8_t> FilePass;
    bool CryptoApi = false;
    uint32_t KeyBytes = 5;         // CryptoAPI: the key size (5 = 40 bits, used as 16 bytes)
    std::vector<uint8_t> KeyBase;  // RC4: 5 bytes; CryptoAPI: H0, 20 bytes
};

inline std::vector<uint8_t> Rc4Key(const Rc4Setup& s, uint32_t block) {
    if (!s.CryptoApi) return Hash(HashAlg::Md5, s.KeyBase, Le32(block));
    std::vector<uint8_t> h = Hash(HashAlg::Sha1, s.KeyBase, Le32(block));
    h.resize(s.KeyBytes);
    if (s.KeyBytes == 5) h.resize(16, 0);
    return h;
}

inline std::vector<uint8_t> Rc4Run(const std::vector<uint8_t>& key, size_t n) {
    std::vector<uint8_t> ks(n);
    Rc4Stream(key.data(), key.size(), ks.data(), n);
    return ks;
}

inline Rc4Setup Rc4FilePass(std::u16string_view password, uint8_t seed = 3) {
    Rc4Setup s;
    const std::vector<uint8_t> salt = Pattern(16, seed), verifier = Pattern(16, static_cast<uint8_t>(seed + 1));
    const std::vector<uint8_t> h0 = Hash(HashAlg::Md5, Pw(password));
    std::vector<uint8_t> buf;
    for (int i = 0; i < 16; ++i) {
        buf.insert(buf.end(), h0.begin(), h0.begin() + 5);
        Append(buf, salt);
    }
    const std::vector<uint8_t> h1 = Hash(HashAlg::Md5, buf);
    s.KeyBase.assign(h1.begin(), h1.begin() + 5);
    std::vector<uint8_t> both = verifier;
    Append(both, Hash(HashAlg::Md5, verifier));
    const std::vector<uint8_t> ks = Rc4Run(Rc4Key(s, 0), 32);
    for (size_t i = 0; i < 32; ++i) both[i] ^= ks[i];
    Put16(s.FilePass, 1);
    Put16(s.FilePass, 1);
    Put16(s.FilePass, 1);
    Append(s.FilePass, salt);
    Append(s.FilePass, both);
    return s;
}

// CryptoAPI RC4 (version 4.2, RC4 with SHA-1) with a key of keyBits (40..128).
inline Rc4Setup Rc4CryptoApiFilePass(std::u16string_view password, uint32_t keyBits, uint8_t seed = 5) {
    Rc4Setup s;
    s.CryptoApi = true;
    s.KeyBytes = keyBits / 8;
    const std::vector<uint8_t> salt = Pattern(16, seed), verifier = Pattern(16, static_cast<uint8_t>(seed + 1));
    s.KeyBase = Hash(HashAlg::Sha1, salt, Pw(password));
    std::vector<uint8_t> both = verifier;
    Append(both, Hash(HashAlg::Sha1, verifier));
    const std::vector<uint8_t> ks = Rc4Run(Rc4Key(s, 0), 36);
    for (size_t i = 0; i < 36; ++i) both[i] ^= ks[i];
    std::vector<uint8_t> header;
    Put32(header, 0x04);      // flags: CryptoAPI
    Put32(header, 0);         // size extra
    Put32(header, 0x6801);    // RC4
    Put32(header, 0x8004);    // SHA-1
    Put32(header, keyBits);
    Put32(header, 1);         // provider type
    Put32(header, 0);
    Put32(header, 0);
    for (char16_t c : std::u16string_view(u"Test CSP")) Put16(header, static_cast<uint16_t>(c));
    Put16(header, 0);
    Put16(s.FilePass, 1);     // RC4 of some version
    Put16(s.FilePass, 4);
    Put16(s.FilePass, 2);
    Put32(s.FilePass, 0x04);
    Put32(s.FilePass, static_cast<uint32_t>(header.size()));
    Append(s.FilePass, header);
    Put32(s.FilePass, 16);
    Append(s.FilePass, salt);
    both.insert(both.begin() + 16, {20, 0, 0, 0});  // the hash size sits between verifier and hash
    Append(s.FilePass, both);
    return s;
}

// Encrypts a plain workbook stream in place: every record body except the
// plain kinds (and BoundSheet8's first 4 bytes), by stream position.
inline void EncryptWorkbook(const Rc4Setup& s, std::vector<uint8_t>& stream) {
    static const uint16_t plainTypes[] = {0x0809, 0x002F, 0x0194, 0x0195, 0x00E1, 0x0196, 0x0138};
    size_t pos = 0;
    while (pos + 4 <= stream.size()) {
        const uint16_t type = static_cast<uint16_t>(stream[pos] | stream[pos + 1] << 8);
        const size_t size = static_cast<size_t>(stream[pos + 2] | stream[pos + 3] << 8);
        bool plain = false;
        for (uint16_t t : plainTypes) plain = plain || t == type;
        const size_t from = pos + 4 + (type == 0x0085 ? 4 : 0), to = std::min(stream.size(), pos + 4 + size);
        for (size_t i = from; !plain && i < to; ++i) {
            const std::vector<uint8_t> ks = Rc4Run(Rc4Key(s, static_cast<uint32_t>(i / 1024)), i % 1024 + 1);
            stream[i] ^= ks.back();
        }
        pos += 4 + size;
    }
}

}  // namespace cryptofix
