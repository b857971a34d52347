// Which block loops the byte sweeps (catalogue and probes) run: the widest
// the processor has, or a narrower one, so that tests can check every path
// on one machine. All paths give the same hits.
#pragma once

#include <cstdint>

enum class VectorPath : uint8_t {
    Widest,    // AVX-512 VBMI when present, else AVX2 when present, else one by one
    Avx2,      // AVX2 when present, else one by one
    OneByOne,  // no block loop
};

void PinVectorPath(VectorPath path);

// The block loop to run now, from the pinned path and the processor.
bool UseVbmiBlocks();
bool UseAvx2Blocks();
