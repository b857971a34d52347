// Structural probes: tests that follow displacements stored in the scanned
// bytes themselves (JMP short/near to CALL/POP, MZ with its e_lfanew to PE);
// a displacement may point anywhere, and an attempt whose reads would leave
// the image fails.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/run_state.h"

// RunStructuralProbes with the number of hits it may hold before it falls
// back to one pass per probe, printing as it goes.
void RunStructuralProbesBounded(RunState& rs, ByteView image, uint64_t hitLimit);

// Hit lines of the three probes.
constexpr const char* kShortJumpMessage = "JMP [0xEB]/CALL/POP signature found at offset: 0x%x\n";
constexpr const char* kNearJumpMessage = "JMP [0xE9]/CALL/POP signature found at offset: 0x%x\n";
constexpr const char* kExecutableMessage = "unencrypted MZ/PE signature found at offset: 0x%x\n";
