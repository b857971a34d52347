// Which vector instructions the byte sweeps (catalogue, probes and the
// brute-force key search) may use. The processor is asked once; every sweep
// then takes the widest block loop it has that the chosen path allows, so
// a narrower path can be pinned to test each loop on one machine. All paths
// give the same hits.
#pragma once

#include <cstdint>

// From the widest to none; a path allows every narrower one.
enum class VectorPath : uint8_t {
    Widest,    // the widest path the processor has
    Avx512,    // AVX-512 F, BW and VBMI
    Avx2,
    Sse2,
    OneByOne,  // no block loop
};

// The path a sweep takes when `wanted` is asked for: the widest one that is
// no wider than `wanted` and that the processor has. Never Widest.
VectorPath ResolveVectorPath(VectorPath wanted);

// True when the processor has the path, so that it resolves to itself
// (Widest always does, in effect).
bool VectorPathAvailable(VectorPath path);
