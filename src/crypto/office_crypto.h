// Decryption of password-protected Office files with one known password, as
// pure functions over stream bytes: the caller reads the streams (through the
// compound-file reader) and decides what to do with the plain bytes.
//
// Two kinds are handled:
//   - an OOXML package inside a compound file (streams "EncryptionInfo" and
//     "EncryptedPackage"), with standard (AES-ECB, SHA-1) or agile (AES-CBC,
//     SHA-1/256/384/512, XML key descriptor) encryption;
//   - a BIFF8 Excel "Workbook" stream whose FILEPASS record names RC4 or
//     CryptoAPI RC4.
// Everything read from the streams is untrusted. A result always says why it
// holds no bytes, and says so too when a limit cut the work short.
//
// Key derivation is paid for from a budget of the whole run
// (KeyDerivationBudget, base/key_derivation_budget.h): the caller keeps one
// per run and passes it to every call, whatever the object and password.
// A derivation already done in the run (same password, salt, spin count,
// hash and key size) is taken from the budget's cache instead of being run
// again; one the budget cannot pay for is refused whole, with LimitReached,
// Why "key derivation limit reached" and the budget's Exhausted set: the run
// must then say it is incomplete. A null budget stands for a fresh one used
// by that call alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/key_derivation_budget.h"
#include "base/limits.h"
#include "crypto/encryption_header.h"

// The password Excel applies by itself when a workbook is protected without
// one the user chose, and tries by itself on opening, so the file opens with
// no prompt: hostile workbooks use it to hide their content from scanners.
// It is publicly known; the tool only ever tries this one password.
constexpr std::u16string_view kDefaultOfficePassword = u"VelvetSweatshop";

enum class CryptoStatus : uint8_t {
    Decrypted,      // Bytes hold the plain bytes
    WrongPassword,  // the password verifier does not match
    Unsupported,    // a method, algorithm or size this tool does not decrypt
    Damaged,        // the encryption header or the data cannot be read as such
    LimitReached,   // a named limit stopped the work: the spin count cap, the
                    // run's key-derivation budget, or the output size (see Why)
    NotEncrypted,   // a workbook stream without a FILEPASS record
};
const char* CryptoStatusText(CryptoStatus s);

// Caps a caller can lower below the tool's limits (the fuzz targets do, so
// that key derivation stays cheap).
struct CryptoLimits {
    uint32_t SpinCount = kDecryptSpinCountLimit;  // most derivation rounds tried
    uint64_t OutputBytes = kDecryptedBytesLimit;  // most plain bytes produced
};

struct CryptoResult {
    CryptoStatus Status = CryptoStatus::Damaged;
    CryptoScheme Scheme = CryptoScheme::Unknown;
    // Why the result is not a plain success, short enough for the caller's
    // line ("wrong password", "key derivation limit reached", "unsupported
    // cipher AES-128 with SHA-256", "package stream shorter than its size
    // field"): never empty unless Status is Decrypted with nothing to add.
    // Values taken from the file are cut and kept to printable ASCII.
    std::string Why;
    std::vector<uint8_t> Bytes;    // plain bytes: the whole result when Decrypted; the first
                                   // OutputBytes of it when LimitReached on the output size
    uint16_t VersionMajor = 0;     // of the encryption header
    uint16_t VersionMinor = 0;
    uint32_t KeyBits = 0;          // of the content key, when known
    uint64_t SpinCount = 0;        // derivation rounds the file asks for, when known
    uint64_t ClaimedSize = 0;      // plain size the EncryptedPackage stream claims
    bool ShortData = false;        // the encrypted stream held less than claimed (package
                                   // shorter than its size field, or a workbook record cut
                                   // by the stream's end); Bytes hold what it did hold
};

// Decrypts an OOXML package: `info` and `package` are the whole bytes of the
// EncryptionInfo and EncryptedPackage streams, `password` the password as
// typed (encoded as UTF-16LE inside). On success Bytes hold the package (a zip
// file), cut to the smaller of its size field and what the stream held.
CryptoResult DecryptOfficePackage(ByteView info, ByteView package, std::u16string_view password,
                                  KeyDerivationBudget* budget, const CryptoLimits& limits = {});

// Decrypts a BIFF8 Workbook stream protected by RC4 or CryptoAPI RC4. On
// success Bytes hold the stream with every encrypted record body decrypted:
// the same length, record headers untouched, and the FILEPASS record blanked
// (its type and body zeroed, its size kept, so that stream positions such as
// BoundSheet8's stay valid and the result reads as an unprotected workbook).
CryptoResult DecryptXlsWorkbook(ByteView workbook, std::u16string_view password, KeyDerivationBudget* budget,
                                const CryptoLimits& limits = {});
