// The few cryptographic operations the decryptors need, over OpenSSL's EVP
// interfaces in a library context of the tool's own (so that loading the
// legacy provider for RC4 changes nothing for other users of OpenSSL in the
// process). Internal to src/crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "crypto/office_crypto.h"

enum class HashAlg : uint8_t { Md5, Sha1, Sha256, Sha384, Sha512 };
constexpr size_t kMaxHashSize = 64;

size_t HashSize(HashAlg alg);

// out (HashSize(alg) bytes) = hash of the parts in order. False only when
// OpenSSL fails.
bool HashParts(HashAlg alg, std::initializer_list<ByteView> parts, uint8_t* out);

// Iterated derivation shared by standard and agile encryption:
// H0 = H(salt + password), Hn = H(LE32(n - 1) + Hn-1) for n = 1..rounds.
// out receives HashSize(alg) bytes.
bool SpinHash(HashAlg alg, ByteView salt, ByteView password, uint32_t rounds, uint8_t* out);

// AES decryption without padding; n must be a multiple of 16. keyLen 16, 24
// or 32. iv null selects ECB, else CBC.
bool AesDecrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t n,
                uint8_t* out);

// A reusable CBC decryptor with a fixed key, for data in many segments.
struct AesCbc;
AesCbc* AesCbcNew(const uint8_t* key, size_t keyLen);
bool AesCbcDecrypt(AesCbc* c, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out);
void AesCbcFree(AesCbc* c);

// RC4 key stream: out receives n bytes of the stream for key (keyLen 1..64).
// False when RC4 is not available from OpenSSL.
bool Rc4Stream(const uint8_t* key, size_t keyLen, uint8_t* out, size_t n);

// The password as UTF-16LE bytes.
std::vector<uint8_t> PasswordBytes(std::u16string_view password);

inline ByteView View(const uint8_t* p, size_t n) { return ByteView{p, n}; }
inline ByteView View(const std::vector<uint8_t>& v) { return ByteView{v.data(), v.size()}; }

// A result that ends with status `s` for the reason `why`, holding no bytes.
inline CryptoResult Fail(CryptoResult r, CryptoStatus s, const char* why) {
    r.Status = s;
    r.Why = why;
    r.Bytes.clear();
    return r;
}

inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
