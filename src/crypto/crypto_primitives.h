// The few cryptographic operations the decryptors need. Hashes come from
// libcrypto's low-level functions and RC4 from the tree (rc4.h); AES goes
// through EVP (for AES-NI) in a library context of the tool's own, served by
// the default provider built into libcrypto. No provider module is ever
// loaded and no OpenSSL configuration file is read, so the process holds
// one libcrypto, the one it was linked with. Internal to src/crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/key_derivation_budget.h"
#include "crypto/office_crypto.h"

enum class HashAlg : uint8_t { Md5, Sha1, Sha256, Sha384, Sha512 };
constexpr size_t kMaxHashSize = 64;

size_t HashSize(HashAlg alg);

// out (HashSize(alg) bytes) = hash of the parts in order.
void HashParts(HashAlg alg, std::initializer_list<ByteView> parts, uint8_t* out);

// Iterated derivation shared by standard and agile encryption:
// H0 = H(salt + password), Hn = H(LE32(n - 1) + Hn-1) for n = 1..rounds.
// out receives HashSize(alg) bytes.
void SpinHash(HashAlg alg, ByteView salt, ByteView password, uint32_t rounds, uint8_t* out);

// AES decryption without padding; n must be a multiple of 16. keyLen 16, 24
// or 32. iv null selects ECB, else CBC. False only when libcrypto fails.
bool AesDecrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in, size_t n,
                uint8_t* out);

// A reusable CBC decryptor with a fixed key, for data in many segments.
struct AesCbc;
AesCbc* AesCbcNew(const uint8_t* key, size_t keyLen);
bool AesCbcDecrypt(AesCbc* c, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out);
void AesCbcFree(AesCbc* c);

// RC4 key stream: out receives n bytes of the stream for key. False only
// when keyLen is not 1..256.
bool Rc4Stream(const uint8_t* key, size_t keyLen, uint8_t* out, size_t n);

// The password as UTF-16LE bytes.
std::vector<uint8_t> PasswordBytes(std::u16string_view password);

inline ByteView View(const uint8_t* p, size_t n) { return ByteView{p, n}; }
inline ByteView View(const std::vector<uint8_t>& v) { return ByteView{v.data(), v.size()}; }

// ---- Key derivation under the run's budget ------------------------------------

enum class KeyKind : uint8_t { Standard = 1, Agile = 2, Rc4 = 3, Rc4CryptoApi = 4 };

// What a derivation is asked: together these decide its result.
struct KeyDescriptor {
    KeyKind Kind = KeyKind::Standard;
    HashAlg Hash = HashAlg::Sha1;
    uint32_t KeyBytes = 0;
    uint64_t SpinCount = 0;
    ByteView Password;
    ByteView Salt;
    uint64_t Rounds = 0;  // hashes the derivation costs, drawn from the budget
};

// Copies a remembered result for d into out (n bytes); false when none.
bool FindDerivedKey(KeyDerivationBudget* budget, const KeyDescriptor& d, uint8_t* out, size_t n);
// Takes d.Rounds from the budget; false (and Exhausted set) when they are
// not left, taking nothing.
bool DrawRounds(KeyDerivationBudget* budget, const KeyDescriptor& d);
// Remembers d's result while the cache has room.
void RememberDerivedKey(KeyDerivationBudget* budget, const KeyDescriptor& d, const uint8_t* key, size_t n);

// The result of d (n bytes, at most kMaxHashSize) into out: remembered, or
// computed by derive(out) after its rounds were drawn. False when the budget
// cannot pay for it.
template <typename Derive>
bool DeriveKey(KeyDerivationBudget* budget, const KeyDescriptor& d, uint8_t* out, size_t n, Derive derive) {
    if (FindDerivedKey(budget, d, out, n)) return true;
    if (!DrawRounds(budget, d)) return false;
    derive(out);
    RememberDerivedKey(budget, d, out, n);
    return true;
}

// The reason a derivation the budget could not pay for gives.
constexpr const char* kKeyBudgetWhy = "key derivation limit reached";

// ---- Results --------------------------------------------------------------------

// A result that ends with status `s` for the reason `why`, holding no bytes.
inline CryptoResult Fail(CryptoResult r, CryptoStatus s, std::string why) {
    r.Status = s;
    r.Why = std::move(why);
    r.Bytes.clear();
    return r;
}

// A value from the file made fit for a reason text: printable ASCII only
// (anything else becomes '?'), at most 24 characters.
std::string ReasonToken(std::string_view s);

inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
