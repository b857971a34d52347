// The encryption headers of Office files, read once for everyone: detection
// (src/embedded/encryption.cpp) names the scheme from them and decryption
// (office_crypto.cpp, xls_crypto.cpp) decrypts by them, so both always agree
// on what a file holds. Pure parsing of untrusted bytes through ByteView; no
// cryptography here.
//
//   Version header  two u16 (major, minor) at the start of an EncryptionInfo
//                   stream, a Word table stream, a PowerPoint CryptSession10
//                   container and the body of an RC4 FILEPASS record.
//   CryptoAPI header  after the version: flags, header size, the header
//                   (algorithm, hash, key size, CSP name) and the password
//                   verifier; standard encryption and CryptoAPI RC4 share it.
//   FILEPASS        the record (0x002F) of an Excel workbook stream that says
//                   the workbook is encrypted, and how.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"

// Every encryption scheme the tool names, detected or decrypted.
enum class CryptoScheme : uint8_t {
    Unknown,        // encrypted, by a version or type the tool does not know
    Standard,       // EncryptionInfo 2.2 / 3.2 / 4.2: AES-ECB, SHA-1 key
    Agile,          // EncryptionInfo 4.4: XML descriptor, AES-CBC in 4096-byte segments
    Extensible,     // EncryptionInfo 3.3 / 4.3: a third-party provider
    Rc4,            // binary documents 1.1: RC4 with MD5 keys
    Rc4CryptoApi,   // binary documents 2.2 / 3.2 / 4.2: RC4 with SHA-1 keys
    Xor,            // Word's fObfuscated, FILEPASS type 0 or a FILEPASS before BIFF8
};
const char* CryptoSchemeText(CryptoScheme s);

// ---- Version header -----------------------------------------------------------

struct EncryptionVersion {
    uint16_t Major = 0;
    uint16_t Minor = 0;
};

// The version at `at` of `bytes`; false when the four bytes are not there.
bool ReadEncryptionVersion(ByteView bytes, uint64_t at, EncryptionVersion* out);

// Where a version header stands decides what it means: the same 2.2 to 4.2
// that is standard encryption in an EncryptionInfo stream is CryptoAPI RC4 in
// a binary document.
enum class EncryptionHolder : uint8_t {
    Package,  // the EncryptionInfo stream of an encrypted OOXML package
    Binary,   // a Word table stream, an Excel FILEPASS, a PowerPoint CryptSession10
};

// 1.1 Rc4 (binary); x.2 (x = 2..4) Standard (package) or Rc4CryptoApi
// (binary); 3.3/4.3 Extensible and 4.4 Agile (package); else Unknown.
CryptoScheme SchemeOfVersion(EncryptionVersion v, EncryptionHolder holder);

// The scheme of an EncryptionInfo stream (EncryptionHolder::Package): by its
// version, except that a standard header whose flags (the u32 after the
// version) name an external provider is extensible encryption. Unknown when
// the version cannot be read; *version receives it when it can.
CryptoScheme PackageScheme(ByteView info, EncryptionVersion* version);

// ---- CryptoAPI header and verifier ------------------------------------------

struct CryptoApiHeader {
    uint32_t Flags = 0;          // the copy before the header
    uint32_t HeaderSize = 0;
    uint32_t HeaderFlags = 0;    // the header's own copy
    uint32_t AlgId = 0;          // 0: the scheme's default
    uint32_t AlgIdHash = 0;      // 0: SHA-1
    uint32_t KeyBits = 0;
    uint64_t VerifierAt = 0;     // where the verifier starts
};

struct CryptoApiVerifier {
    ByteView Salt;               // 16 bytes
    ByteView EncryptedVerifier;  // 16 bytes
    uint32_t VerifierHashSize = 0;
    ByteView EncryptedVerifierHash;  // as many bytes as the caller asked for
};

constexpr uint32_t kCryptoApiFlagCryptoApi = 0x04;
constexpr uint32_t kCryptoApiFlagExternal = 0x10;
constexpr uint32_t kCryptoApiFlagAes = 0x20;
constexpr uint32_t kCryptoApiAlgRc4 = 0x6801;
constexpr uint32_t kCryptoApiAlgAes128 = 0x660E;
constexpr uint32_t kCryptoApiAlgAes192 = 0x660F;
constexpr uint32_t kCryptoApiAlgAes256 = 0x6610;
constexpr uint32_t kCryptoApiHashSha1 = 0x8004;

// Reads the header that starts at `at` (just after the version) of `bytes`.
// Returns null, or the reason the bytes cannot be such a header (a fixed
// phrase: the header is damaged).
const char* ReadCryptoApiHeader(ByteView bytes, uint64_t at, CryptoApiHeader* out);

// Reads the verifier after header `h`, with an encrypted verifier hash of
// `hashBytes` bytes (20 for RC4, 32 for AES: the 20-byte hash padded to the
// block). Returns null or the reason, as above.
const char* ReadCryptoApiVerifier(ByteView bytes, const CryptoApiHeader& h, uint32_t hashBytes,
                                  CryptoApiVerifier* out);

// Names for a reason text: "AES-128", "RC4", "SHA-1", else the number in hex ("0x680E").
std::string CryptoApiAlgText(uint32_t algId);
std::string CryptoApiHashText(uint32_t algIdHash);

// ---- Excel FILEPASS -------------------------------------------------------------

constexpr uint16_t kBiffRecordBof = 0x0809;
constexpr uint16_t kBiffRecordEof = 0x000A;
constexpr uint16_t kBiffRecordFilePass = 0x002F;

struct FilePass {
    uint64_t RecordAt = 0;     // stream offset of the record's header
    uint16_t RecordSize = 0;   // its size field
    ByteView Body;             // its body, cut at the stream's end
    bool BodyCut = false;      // the record runs past the stream's end
    bool Biff8 = false;        // the globals' BOF says BIFF8; before it only XOR exists
    uint16_t Type = 0;         // BIFF8: 0 XOR, 1 RC4 of some version (0 when cut away)
    EncryptionVersion Version; // type 1: the version after the type (0.0 when cut away)
    CryptoScheme Scheme = CryptoScheme::Unknown;
};

// Finds the FILEPASS record of a workbook stream (Workbook or Book): records
// are read from the start; the first BOF of any BIFF version opens the
// globals substream (records before it are skipped), and a FILEPASS before
// the globals' EOF is the workbook's. Its scheme: Xor before BIFF8 or for
// type 0, by the version (binary) for type 1, Unknown for another type or a
// body too short to say. False when there is none.
bool FindFilePass(ByteView workbook, FilePass* out);
