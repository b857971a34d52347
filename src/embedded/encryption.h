// Whether a compound file is encrypted, and with what: Word, Excel and
// PowerPoint binary documents, encrypted OOXML packages (the package sits in
// a compound file as EncryptedPackage), and, apart from those, VBA projects
// locked with a password (their source is still readable; the lock only
// stops the editor from showing it).
//
// Where each application keeps its marker:
//   Word        WordDocument's FIB: fEncrypted (bit 8 of the u16 at 0x0A) and
//               fObfuscated (bit 15, XOR); otherwise the version header at the
//               start of the table stream (1Table or 0Table, by fWhichTblStm,
//               bit 9): 1.1 RC4, 2.2/3.2/4.2 RC4 CryptoAPI.
//   Excel       a FILEPASS record (FindFilePass): type 0 XOR, type 1 then the
//               version as for Word. Before BIFF8 there is only XOR.
//   PowerPoint  a CryptSession10Container record in `PowerPoint Document`
//               (see ppt_records.h) of version 2.2/3.2/4.2 (CryptoAPI RC4,
//               the only one PowerPoint writes), or an EncryptedSummary stream.
//   OOXML       EncryptionInfo and EncryptedPackage streams at the root;
//               EncryptionInfo's version: 4.4 Agile, 3.3/4.3 Extensible,
//               2.2/3.2/4.2 Standard.
//   VBA         a PROJECT stream (in any storage) whose DPB= line decodes to
//               a password, or does not decode at all. Every project has the
//               line; without a password it decodes to one zero byte.
// Versions are read and named by ReadEncryptionVersion and SchemeOfVersion
// (crypto/encryption_header.h), as decryption reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "crypto/encryption_header.h"
#include "storage/cfb.h"

// Whose marker a finding is: the application's (with the scheme it names)
// or a VBA project's lock.
enum class EncryptedApp : uint8_t {
    Word,
    Excel,
    PowerPoint,
    Ooxml,        // an encrypted package
    VbaProject,   // a VBA project locked for viewing: not an encryption of the document
};

struct EncryptionFinding {
    EncryptedApp App = EncryptedApp::Word;
    // The scheme the marker names (the same enum decryption reports). Unknown:
    // encrypted, but the version or type is of no scheme the tool knows, or
    // the header is missing or cut (Word's table stream, a short FILEPASS, a
    // CryptSession10Container of another version, an EncryptedSummary alone,
    // an EncryptionInfo of another version). VbaProject findings carry Unknown.
    CryptoScheme Scheme = CryptoScheme::Unknown;
    std::string Where;  // the stream holding the marker, storages joined by '/', names as stored (UTF-8)
};

// A short stable text per finding ("word rc4 cryptoapi", "excel encrypted,
// scheme unknown", "ooxml agile encryption", "vba project locked").
const char* EncryptionFindingText(const EncryptionFinding& f);
// False only for VbaProject findings.
bool IsDocumentEncryption(const EncryptionFinding& f);

struct EncryptionReport {
    std::vector<EncryptionFinding> Findings;
    bool Encrypted = false;     // a finding other than a VbaProject one
    bool VbaLocked = false;     // a VbaProject finding
    bool ReadClipped = false;   // a stream was read only up to kEncryptionReadLimit
};

// Looks for every marker above in `file`; `root` is the root storage's
// children (CollectCfbChildren of kCfbRootId).
void DetectEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out);
// The same for a document's own encryption only (Word, Excel, PowerPoint,
// OOXML), in the storage whose children `root` holds: what a walk that
// meets the PROJECT streams itself asks (see AddVbaProjectLock).
void DetectDocumentEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out);
// Adds the finding when PROJECT stream `id`, at `path` in its file, locks
// its VBA project for viewing.
void AddVbaProjectLock(CfbFile& file, uint32_t id, const std::string& path, EncryptionReport* out);

// The piece that works on one stream's bytes: a workbook's FILEPASS is read
// by FindFilePass (crypto/encryption_header.h), which decryption uses too.

// What a PROJECT stream's DPB= line says.
enum class VbaPassword : uint8_t {
    NoLine,       // no DPB= line
    None,         // the line decodes to "no password"
    Set,          // the line decodes to a password (hash)
    Undecodable,  // the line is there but does not decode
};
VbaPassword ProjectPassword(ByteView projectText);
