// SCAN mode's three stages, called by the driver in this order.
#pragma once

#include "driver/run_state.h"

// Prints "[*] Scanning now...\n\n" and runs the signature catalogue.
void SweepSignatures(RunState& rs);
// Follows jumps and calls, and finds unencrypted executables.
void RunStructuralProbes(RunState& rs);
// Tries every one-byte XOR and ADD key (BRUTE only).
void SweepDecryptionKeys(RunState& rs);
