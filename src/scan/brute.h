// The brute-force decryption sweep: one-byte XOR and ADD keys, searched for
// hidden compound files and executables.
#pragma once

#include <cstddef>

#include "driver/run_state.h"

// Most hits the sweep keeps in memory at once (8 bytes each). A file with
// more is searched again in batches of keys, so memory stays bounded
// whatever the input holds.
constexpr size_t kBruteHitLimit = size_t{1} << 21;

// SweepDecryptionKeys with a chosen hit limit (at least 1); the tests use
// tiny limits to drive the batched path.
void SweepDecryptionKeysWithLimit(RunState& rs, size_t hitLimit);
