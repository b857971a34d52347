// A deliberately plain second implementation of the catalogue sweeps and the
// structural probes: one loop per sweep over the whole image, every byte of a
// probe read through its own guarded read, lines formatted with snprintf.
// The tests compare the real scanner against it byte for byte.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"
#include "base/run_state.h"
#include "scan/vector_path.h"

// Prints "[*] Scanning now...\n\n" and the catalogue's hits, like SweepSignatures.
void ReferenceSweepSignatures(RunState& rs);
// The three probes over the whole image, like RunStructuralProbes, each
// attempt made by the functions below.
void ReferenceStructuralProbes(RunState& rs);

// Reads `width` bytes (1, 2 or 4) at the signed position `pos` of `region`,
// assembled little-endian. When the span does not lie wholly inside the
// region it reads nothing, sets rs.ProbeFault and yields 0.
uint32_t GuardedRead(RunState& rs, ByteView region, int64_t pos, uint32_t width);

// One attempt of each probe at offset o of `region`, every byte read through
// GuardedRead. Each clears rs.ProbeFault first and is true only when the
// trait is there and no read left the region.
//   EB d -> E8 r at c = o + 2 + (int8)d -> POP (58-5B, 5E, 5F) at c + 5 + r
bool ProbeShortJumpCallPop(RunState& rs, ByteView region, uint32_t o);
//   E9 r -> E8 00 00 00 00 at j = o + 5 + r -> POP (58-5B, 5D-5F) at j + 5
bool ProbeNearJumpCallPop(RunState& rs, ByteView region, uint32_t o);
//   "MZ" at o, "PE" at o + e_lfanew (signed, read at o + 60)
bool MatchExecutableHeader(RunState& rs, ByteView region, uint32_t o);

// What one SCAN pass (sweeps, then probes) printed, and the index it reached.
struct ScanTranscript {
    std::string Output;
    int32_t Index = 0;
};

// Runs the real scanner (or the reference) over `size` bytes at `data` with
// standard output caught in memory. A nonzero hitLimit, or a path other than
// Widest, runs the scanner's bounded entry points with that limit (none
// when 0) and path.
ScanTranscript ScanInMemory(const uint8_t* data, uint32_t size, bool debug, bool reference, uint64_t hitLimit = 0,
                            VectorPath path = VectorPath::Widest);

// Set by a guarded read of the reference probes that would leave its region;
// an attempt with it set reports nothing.
extern uint32_t gReferenceProbeFault;

// Reports a hit known by its finished console line (the references format
// their own lines): the line is the hit's message, its offset the number
// after "0x".
void ReportLine(RunState& rs, const char* line, size_t lineLen, const DumpRequest& dump, int weight);
