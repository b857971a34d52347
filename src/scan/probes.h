// Structural probes: tests that follow displacements stored in the scanned
// bytes themselves (JMP short/near to CALL/POP, MZ with its e_lfanew to PE);
// a displacement may point anywhere, and an attempt whose reads would leave
// the image fails. RunStructuralProbes (scan.h) runs them.
#pragma once

#include <cstdint>

#include "base/run_state.h"

// What a probe's hit prints and weighs; one row per probe, in the order in
// which their hits are printed.
struct ProbeRow {
    const char* Message = nullptr;  // "%x" takes the offset
    DumpKind Dump = DumpKind::Disassembly;  // disassembly at the hit, or "PE-File" hex dump
    uint8_t Weight = 0;
};

enum ProbeId : uint32_t {
    kProbeShortJump,  // EB d -> E8 r at c = o + 2 + (int8)d -> POP (58-5B, 5E, 5F) at c + 5 + r
    kProbeNearJump,   // E9 r -> E8 00 00 00 00 at j = o + 5 + r -> POP (58-5B, 5D-5F) at j + 5
    kProbeExecutable,  // "MZ" at o, "PE" at o + e_lfanew (signed, read at o + 60)
    kProbeCount,
};

// clang-format off
inline constexpr ProbeRow kProbeRows[kProbeCount] = {
    {.Message = "JMP [0xEB]/CALL/POP signature found at offset: 0x%x\n", .Weight = 3},
    {.Message = "JMP [0xE9]/CALL/POP signature found at offset: 0x%x\n", .Weight = 3},
    {.Message = "unencrypted MZ/PE signature found at offset: 0x%x\n", .Dump = DumpKind::Hex, .Weight = 4},
};
// clang-format on
