// The VBA project formats that INFO mode needs to get at macro source: the
// compressed container of MS-OVBA (used by the `dir` stream and by every
// module's source), the `dir` stream's module records, and the byte search
// that finds a container in a module stream no readable `dir` describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_view.h"

// Decompresses an MS-OVBA CompressedContainer that starts with its signature
// byte 0x01 at container.data[0]. Appends at most `limit` bytes to *out.
// True when it decoded cleanly (also when it stopped because `limit` was
// reached); false on damage (wrong signature byte, bad chunk header, a
// back-reference before the chunk's start, a chunk that decodes to more than
// 4096 bytes, a truncated token or raw chunk), keeping what it decoded before.
bool DecompressContainer(ByteView container, size_t limit, std::vector<uint8_t>* out);

// One MODULE record of a `dir` stream. Names are kept as stored: ModuleName
// and StreamName in the project's code page, the Unicode forms as UTF-16.
// An absent field stays empty (TextOffset 0).
struct VbaModuleEntry {
    std::string ModuleName;
    std::string StreamName;
    std::u16string StreamNameUnicode;
    uint32_t TextOffset = 0;
    std::u16string ModuleNameUnicode;
    bool HasTextOffset = false;  // a MODULEOFFSET record was read
    // MODULETYPE: 0x21 a standard module, 0x22 a document, class or form
    // module (the PROJECT stream tells which); 0 when absent.
    uint16_t Type = 0;
};

// What a module is, as the report names it (ModuleKindName).
enum class ModuleKind : uint8_t { Unknown, Standard, Class, Form, Document, NonProcedural };
const char* ModuleKindName(ModuleKind k);

// The PROJECT stream's module lines ("Module=", "Class=", "BaseClass=",
// "Document=name/&H..."): the kind of every module it names, as
// (name, kind) pairs in the project's code page. Reads at most the stream's
// first kProjectTextLimit bytes.
void ParseProjectModuleKinds(ByteView projectText, std::vector<std::pair<std::string, ModuleKind>>* out);

// Parses a decompressed `dir` stream (PROJECTINFORMATION, PROJECTREFERENCES,
// PROJECTMODULES with its MODULE records) and appends one entry per module.
// True when the walk reached the stream's terminator record; false when a
// record runs past the end, the terminator is missing or the stream names
// more than 65535 modules (more than PROJECTMODULES can count; the walk stops
// there). Either way every module read so far is appended (an unterminated
// last module too).
bool ParseDirStream(ByteView dir, std::vector<VbaModuleEntry>* modules);

// The fallback search of a module-like stream for its container start: the
// first p with p < len-3, b[p]==1, b[p+1]!=0, (b[p+2]&0xF0)==0xB0.
bool FindContainerStart(ByteView stream, uint32_t* pos);
