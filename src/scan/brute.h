// The brute-force decryption sweep: one-byte XOR and ADD keys, searched for
// hidden compound files and executables.
#pragma once

#include <cstddef>

#include "base/run_state.h"

// Most hits the sweep keeps in memory at once (8 bytes each). A file with
// more is searched again in batches of keys, so memory stays bounded
// whatever the input holds.
constexpr size_t kBruteHitLimit = size_t{1} << 21;

// How the sweep sifts the file for candidate offsets: the widest vector
// instructions the processor has (Best), one of them, or byte by byte
// (Portable). All give the same hits.
enum class BruteFilter { Best, Portable, Sse2, Avx2, Avx512 };

// True when this processor can run the filter.
bool BruteFilterAvailable(BruteFilter filter);

// SweepDecryptionKeys with a chosen hit limit (at least 1) and filter; the
// tests use tiny limits to drive the batched path, and every filter.
int SweepDecryptionKeysWithLimit(RunState& rs, ByteView image, size_t hitLimit, BruteFilter filter = BruteFilter::Best);
