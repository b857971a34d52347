// The common hit routine of every scanner: a hit is a line, a dump request
// and a weight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/run_state.h"

enum class DumpKind { Disassembly, Hex };

// What a hit shows when DEBUG is on. `region` holds the bytes to show; the
// dump never reads outside it.
struct DumpRequest {
    DumpKind Kind = DumpKind::Disassembly;
    ByteView Region;
    uint32_t Position = 0;
    const char* Label = nullptr;  // hex dumps only
    uint32_t Length = 0;          // hex dumps only
};

inline DumpRequest DisassemblyAt(ByteView region, uint32_t pos) {
    return DumpRequest{DumpKind::Disassembly, region, pos, nullptr, 0};
}
inline DumpRequest HexAt(ByteView region, uint32_t pos, const char* label, uint32_t len = kHitDumpLength) {
    return DumpRequest{DumpKind::Hex, region, pos, label, len};
}

// Prints the hit line (already formatted, ending in "\n"), performs the dump
// when DEBUG is on, then adds the weight to MaliciousIndex.
void ReportHit(RunState& rs, const char* line, size_t lineLen, const DumpRequest& dump, int weight);
