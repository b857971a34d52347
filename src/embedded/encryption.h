// Whether a compound file is encrypted, and with what: Word, Excel and
// PowerPoint binary documents, encrypted OOXML packages (the package sits in
// a compound file as EncryptedPackage), and, apart from those, VBA projects
// locked with a password (their source is still readable; the lock only
// stops the editor from showing it).
//
// Where each application keeps its marker:
//   Word        WordDocument's FIB: fEncrypted (bit 8 of the u16 at 0x0A) and
//               fObfuscated (bit 15, XOR); otherwise the version at the start
//               of the table stream (1Table or 0Table, by fWhichTblStm, bit 9):
//               1.1 RC4, 2.2/3.2/4.2 RC4 CryptoAPI.
//   Excel       a FILEPASS record (0x002F) in the globals substream of Workbook
//               or Book, between its BOF and its EOF: type 0 XOR, type 1 then
//               the version as for Word. Before BIFF8 there is only XOR.
//   PowerPoint  a CryptSession10Container record in `PowerPoint Document`
//               (see ppt_records.h), or an EncryptedSummary stream.
//   OOXML       EncryptionInfo and EncryptedPackage streams at the root;
//               EncryptionInfo's version: 4.4 Agile, 3.3/4.3 Extensible,
//               2.2/3.2/4.2 Standard.
//   VBA         a PROJECT stream (in any storage) whose DPB= line decodes to
//               a password, or does not decode at all. Every project has the
//               line; without a password it decodes to one zero byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "storage/cfb.h"

enum class EncryptionScheme : uint8_t {
    WordXor,
    WordRc4,
    WordRc4CryptoApi,
    WordUnknown,          // fEncrypted set, table stream header missing or of another version
    ExcelXor,
    ExcelRc4,
    ExcelRc4CryptoApi,
    ExcelUnknown,         // FILEPASS of another type or version, or too short
    PowerPointRc4CryptoApi,
    PowerPointUnknown,    // CryptSession10Container of another version, or EncryptedSummary alone
    OoxmlStandard,
    OoxmlAgile,
    OoxmlExtensible,
    OoxmlUnknown,         // EncryptionInfo of another version, or too short
    VbaProjectLocked,     // not an encryption of the document
};

// A short stable text per scheme ("word rc4 cryptoapi", "vba project locked").
const char* EncryptionSchemeText(EncryptionScheme scheme);
// False only for VbaProjectLocked.
bool IsDocumentEncryption(EncryptionScheme scheme);

struct EncryptionFinding {
    EncryptionScheme Scheme = EncryptionScheme::WordUnknown;
    std::string Where;  // the stream holding the marker, storages joined by '/', names as stored (UTF-8)
};

struct EncryptionReport {
    std::vector<EncryptionFinding> Findings;
    bool Encrypted = false;     // a finding other than VbaProjectLocked
    bool VbaLocked = false;     // a VbaProjectLocked finding
    bool ReadClipped = false;   // a stream was read only up to kEncryptionReadLimit
};

// Looks for every marker above in `file`; `root` is the root storage's
// children (CollectCfbChildren of kCfbRootId).
void DetectEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out);

// The pieces that work on one stream's bytes.

// The scheme a Workbook/Book stream's FILEPASS names; false when the globals
// substream holds none (or no BOF starts one).
bool ExcelFilePassScheme(ByteView workbook, EncryptionScheme* scheme);

// What a PROJECT stream's DPB= line says.
enum class VbaPassword : uint8_t {
    NoLine,       // no DPB= line
    None,         // the line decodes to "no password"
    Set,          // the line decodes to a password (hash)
    Undecodable,  // the line is there but does not decode
};
VbaPassword ProjectPassword(ByteView projectText);
