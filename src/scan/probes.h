// Structural probes: tests that follow displacements stored in the scanned
// bytes themselves (JMP short/near to CALL/POP, MZ with its e_lfanew to PE).
// Every byte they read goes through GuardedRead, so a displacement may point
// anywhere: before the region, far past it, into its last bytes.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/run_state.h"

// Reads `width` bytes (1, 2 or 4) at the signed position `pos` of `region`,
// assembled little-endian. When the span does not lie wholly inside the
// region it reads nothing, sets rs.ProbeFault and yields 0.
uint32_t GuardedRead(RunState& rs, ByteView region, int64_t pos, uint32_t width);

// One attempt of each probe at offset o of `region`. Each clears
// rs.ProbeFault first and is true only when the trait is there and no read
// left the region.
//   EB d -> E8 r at c = o + 2 + (int8)d -> POP (58-5B, 5E, 5F) at c + 5 + r
bool ProbeShortJumpCallPop(RunState& rs, ByteView region, uint32_t o);
//   E9 r -> E8 00 00 00 00 at j = o + 5 + r -> POP (58-5B, 5D-5F) at j + 5
bool ProbeNearJumpCallPop(RunState& rs, ByteView region, uint32_t o);
//   "MZ" at o, "PE" at o + e_lfanew (signed, read at o + 60)
bool MatchExecutableHeader(RunState& rs, ByteView region, uint32_t o);

// RunStructuralProbes with the number of hits it may hold before it falls
// back to one pass per probe, printing as it goes.
void RunStructuralProbesBounded(RunState& rs, ByteView image, uint64_t hitLimit);

// Hit lines of the three probes.
constexpr const char* kShortJumpMessage = "JMP [0xEB]/CALL/POP signature found at offset: 0x%x\n";
constexpr const char* kNearJumpMessage = "JMP [0xE9]/CALL/POP signature found at offset: 0x%x\n";
constexpr const char* kExecutableMessage = "unencrypted MZ/PE signature found at offset: 0x%x\n";
