// The `\x01Ole10Native` stream of an OLE Package object: a file dropped into
// a document, with the name it is shown under and the paths it came from.
//
// Layout, every field untrusted:
//   u32 total size (of what follows)   u16 flags
//   label           NUL-terminated ANSI
//   original path   NUL-terminated ANSI
//   u16 reserved    u16 kind (3: an embedded file, 1: a link)
//   u32 length + temp path (ANSI, NUL-terminated inside its length)
//   u32 data size + data
// then, from some writers, three Unicode names, each a u32 count of UTF-16
// units and the units: temp path, label, original path.
//
// Parsing follows the stream, not the total size; a length that runs past
// the stream is clipped to it and said to be clipped. Names are kept up to
// kPackageNameLimit bytes (units for the Unicode ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_view.h"

struct Ole10Native {
    uint32_t TotalSize = 0;
    bool TotalSizeDisagrees = false;  // the stream does not hold 4 + TotalSize bytes
    uint16_t Flags = 0;
    std::string Label;
    std::string OriginalPath;
    uint16_t Reserved = 0;
    uint16_t Kind = 0;                // 3 for an embedded file
    std::string TempPath;
    bool HasData = false;             // the data size field was read
    uint32_t ClaimedDataSize = 0;
    ByteView Data;                    // the data, clipped to the stream; points into it
    bool DataClipped = false;         // ClaimedDataSize runs past the stream
    // The Unicode names, as many as the stream holds after the data.
    uint32_t UnicodeNames = 0;        // 0 to 3: how many were read whole
    std::u16string TempPathUnicode;
    std::u16string LabelUnicode;
    std::u16string OriginalPathUnicode;
    // Damage.
    bool Truncated = false;           // the stream ends before the data size field
    bool NameUnterminated = false;    // a label or path runs to the stream's end with no NUL
    bool NameCut = false;             // a name was longer than kPackageNameLimit; its start is kept
    bool TempPathClipped = false;     // the temp path's length runs past the stream
    bool UnicodeClipped = false;      // a Unicode name's count runs past the stream
};

// Parses `stream` (a whole `\x01Ole10Native` stream). True when the data was
// reached (HasData); whatever came before a problem is kept either way.
bool ParseOle10Native(ByteView stream, Ole10Native* out);

enum class PackageKind : uint8_t {
    Other,
    Executable,  // the data is a PE image: MatchPeHeader at 0 with the whole "PE\0\0" (base/pe_header.h)
    Script,      // a name ends in an extension Windows runs or interprets (see .cpp table)
};

struct PackageClass {
    PackageKind Kind = PackageKind::Other;
    const char* Why = "";  // "PE header", or the extension as in the table (".vbs")
};

// Classifies a package: by its data first, then by the extension of each of
// its names (original path, label, temp path, then the Unicode ones).
PackageClass ClassifyPackage(const Ole10Native& package);

// ---- Which class an \x01Ole10Native stream holds ---------------------------
// The stream holds the native data of any OLE1 class: a u32 size and the
// data. Only for the Package class is that data the layout above; read as a
// package, other data yields garbage names. A stream is read as a package
// when its class says so, or, the class being unknown or another, when its
// bytes fit the package layout exactly.

// Class names (OLE1 class names, CompObj ProgIDs) compare without regard to
// ASCII case, as the registry looks them up.
bool ClassNamesEqual(std::string_view a, std::string_view b);
// True for "Package" in any case.
bool IsPackageClass(std::string_view cls);

// The kind of a package that links to a file instead of holding it.
constexpr uint16_t kPackageLink = 1;

// True when `stream` is exactly a package: the total size is the stream's
// size less 4; label and original path end in a NUL inside the stream; then
// either (kind 1, a link) a u16 and a NUL-terminated path ending where the
// stream ends, or the temp path's length holds a string whose only NUL is its
// last byte, the data fits, and what follows the data is nothing or the three
// Unicode names, each wholly inside the stream; up to 3 zero bytes of padding
// may end the stream (as some writers leave).
bool FitsPackageLayout(ByteView stream);

struct Ole10NativeReading {
    bool AsPackage = false;         // read it with ParseOle10Native
    bool ByClass = false;           // the class given names Package
    bool ByLayout = false;          // FitsPackageLayout
    std::string ClassName;          // the class given ("" when unknown)
    bool HasSize = false;           // the leading u32 could be read
    uint32_t ClaimedSize = 0;       // the native data's size, as claimed
    ByteView Native;                // the native data after it, clipped to the stream
    bool NativeClipped = false;     // ClaimedSize runs past the stream
};

// Decides how to read `stream`, whose storage's class (the CompObj ProgID,
// or an RTF object's OLE1 class name) is `storageClass` ("" when unknown).
// When AsPackage is unset, report the stream as native data of ClassName
// with ClaimedSize and Native.
Ole10NativeReading DecideOle10Native(ByteView stream, std::string_view storageClass);

// Reads the ProgID of a `\x01CompObj` stream: the header (28 bytes), the
// user type and clipboard format are stepped over and the third string
// (Reserved1, where OLE writes the ProgID) is returned without its NULs, cut
// to kPackageNameLimit bytes. False when the stream ends before it or it is
// empty.
bool ReadCompObjClass(ByteView compObjStream, std::string* cls);

// The pieces, for other callers: whether `data` holds a PE image, and the
// table's extension (or nullptr) for a file name or path. Trailing dots and
// spaces, which Windows drops, are ignored; case is ignored.
bool HasPeHeader(ByteView data);
const char* ScriptExtension(std::string_view name);
const char* ScriptExtension(std::u16string_view name);
