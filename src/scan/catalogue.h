// The signature catalogue of SCAN mode: one row per sweep, in the order in
// which the sweeps run and print, and the list of API names that row 6 looks
// for. Also the small formatter that fills a hit message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/report.h"

// A pattern position that accepts any byte.
constexpr uint16_t kAnyByte = 0x100;
constexpr uint32_t kMaxAlternatives = 7;
constexpr uint32_t kMaxPatternBytes = 8;

struct SignatureRow {
    const char* Message = nullptr;  // "%x" takes the offset; the API row has "%s" for the name first
    uint16_t Alternatives[kMaxAlternatives][kMaxPatternBytes] = {};  // bytes or kAnyByte
    uint8_t AlternativeCount = 0;  // 0 for the API-name row, which uses kApiNameList
    uint8_t Span = 0;              // bytes from the first to the last compared one
    uint8_t FirstOffset = 0;       // 8 for the embedded compound file
    DumpKind Dump = DumpKind::Disassembly;  // disassembly at the hit, or "PE-File" hex dump
    uint8_t Weight = 0;
    bool SkipsRun = false;         // NOP sweep: one hit per run of 90 bytes
    bool UsesApiNames = false;
};

struct ApiName {
    const char* Name;
    uint8_t Length;
};

constexpr uint32_t kSignatureRowCount = 25;
constexpr uint32_t kApiNameCount = 15;
extern const SignatureRow kSignatureCatalogue[kSignatureRowCount];
extern const ApiName kApiNameList[kApiNameCount];

// Label of every hex dump that a catalogue or probe hit asks for.
constexpr const char* kPeFileLabel = "PE-File";

// The dump of a catalogue or probe hit at o: a disassembly, or the "PE-File"
// hex dump.
inline DumpRequest HitDumpAt(DumpKind kind, ByteView image, uint32_t o) {
    return kind == DumpKind::Hex ? HexAt(image, o, kPeFileLabel, kHitDumpLength) : DisassemblyAt(image, o);
}

