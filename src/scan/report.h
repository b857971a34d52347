// The common hit routine of every scanner: a hit is its row's message, what
// it found, where, a dump request and a weight; it goes to the run's sink and
// its weight to the index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/limits.h"
#include "base/run_state.h"

inline DumpRequest DisassemblyAt(ByteView region, uint32_t pos) {
    return DumpRequest{DumpKind::Disassembly, region, pos, nullptr, 0};
}
inline DumpRequest HexAt(ByteView region, uint32_t pos, const char* label, uint32_t len = kHitDumpLength) {
    return DumpRequest{DumpKind::Hex, region, pos, label, len};
}

// Hands the hit to the sink (with its dump when DEBUG is on), then adds its
// weight to MaliciousIndex.
void ReportHit(RunState& rs, HitEvent hit);

// What a row's hits are called: its message up to " found at offset" (the
// API row's "%s" filled with `apiName`). Made once per row, when the tables
// are built, into `out`.
void RowWhat(const char* message, const char* apiName, char* out, size_t capacity);
