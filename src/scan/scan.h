// SCAN mode's three stages over a byte range, called in this order. Hits go
// to the run's sink and their weights to its MaliciousIndex.
#pragma once

#include "base/run_state.h"

// Runs the signature catalogue over `image`.
void SweepSignatures(RunState& rs, ByteView image);
// Follows jumps and calls, and finds unencrypted executables.
void RunStructuralProbes(RunState& rs, ByteView image);
// Tries every one-byte XOR and ADD key (BRUTE only); memory dumps are written
// into rs.OutputDirFd. Returns kStatusDone, or the status of a failure that
// ended the sweep early (no memory for its hit table).
int SweepDecryptionKeys(RunState& rs, ByteView image);
