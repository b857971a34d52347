// SCAN mode's three stages over a byte range, called in this order. Hits go
// to the run's sink and their weights to its MaliciousIndex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/run_state.h"
#include "scan/vector_path.h"

// `part` names the part of the file `image` is (hits carry it, and their
// offsets are relative to it); null: the file itself.
//
// Runs the signature catalogue over `image`.
void SweepSignatures(RunState& rs, ByteView image, const std::string* part = nullptr);
// Follows jumps and calls, and finds unencrypted executables.
void RunStructuralProbes(RunState& rs, ByteView image, const std::string* part = nullptr);
// Tries every one-byte XOR and ADD key (BRUTE only); memory dumps are written
// into rs.OutputDirFd, a part's dumps with its name in theirs. Returns
// kStatusDone, or the status of a failure that ended the sweep early (no
// memory for its hit table).
int SweepDecryptionKeys(RunState& rs, ByteView image, const std::string* part = nullptr);

// The same three with the number of hits each may hold before it falls back
// to searching again in parts (printing the same), and the vector path to
// take. The stages above use the tool's limits and VectorPath::Widest; the
// tests pass tiny limits and every path.
void SweepSignaturesBounded(RunState& rs, ByteView image, uint64_t hitLimit, VectorPath path = VectorPath::Widest,
                            const std::string* part = nullptr);
void RunStructuralProbesBounded(RunState& rs, ByteView image, uint64_t hitLimit, VectorPath path = VectorPath::Widest,
                                const std::string* part = nullptr);
// hitLimit is at least 1.
int SweepDecryptionKeysBounded(RunState& rs, ByteView image, size_t hitLimit, VectorPath path = VectorPath::Widest,
                               const std::string* part = nullptr);
