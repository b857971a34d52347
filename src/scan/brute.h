// The brute-force decryption sweep: one-byte XOR and ADD keys, searched for
// hidden compound files and executables (SweepDecryptionKeys in scan.h).
#pragma once

#include <cstddef>

// Most hits the sweep keeps in memory at once (8 bytes each). A file with
// more is searched again in batches of keys, so memory stays bounded
// whatever the input holds.
constexpr size_t kBruteHitLimit = size_t{1} << 21;
