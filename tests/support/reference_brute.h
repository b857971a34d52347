// A deliberately plain brute-force sweep, kept as the yardstick for the real
// one: for every key a fresh decrypted copy of the whole file, searched offset
// by offset, dump files written from that copy. Slow by design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/run_state.h"
#include "scan/vector_path.h"

void ReferenceSweepDecryptionKeys(RunState& rs);

// What one run of a sweep left behind.
struct BruteOutcome {
    std::string Output;  // standard output
    int32_t Index = 0;   // MaliciousIndex afterwards
    std::vector<std::pair<std::string, std::vector<uint8_t>>> Files;  // current directory, by name
};

// Runs the reference (reference = true) or the real sweep with the given hit
// limit and vector path on `bytes` (at least 8 of them), in a fresh temporary current
// directory, with standard output captured. The directory is removed again.
BruteOutcome RunBruteSide(bool reference, const std::vector<uint8_t>& bytes, const std::string& baseName, bool debug,
                          size_t hitLimit, VectorPath path = VectorPath::Widest);
