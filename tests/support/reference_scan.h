// A deliberately plain second implementation of the catalogue sweeps and the
// structural probes: one loop per sweep over the whole image, every byte of a
// probe read through its own guarded read, lines formatted with snprintf.
// The tests compare the real scanner against it byte for byte.
#pragma once

#include <cstdint>
#include <string>

#include "base/run_state.h"

// Prints "[*] Scanning now...\n\n" and the catalogue's hits, like SweepSignatures.
void ReferenceSweepSignatures(RunState& rs);
// The three probes over the whole image, like RunStructuralProbes.
void ReferenceStructuralProbes(RunState& rs);

// What one SCAN pass (sweeps, then probes) printed, and the index it reached.
struct ScanTranscript {
    std::string Output;
    int32_t Index = 0;
};

// Runs the real scanner (or the reference) over `size` bytes at `data` with
// standard output caught in memory. A nonzero hitLimit runs the scanner's
// bounded entry points with that limit.
ScanTranscript ScanInMemory(const uint8_t* data, uint32_t size, bool debug, bool reference, uint64_t hitLimit = 0);
