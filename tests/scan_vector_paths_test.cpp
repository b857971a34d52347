// The sweeps' block loops against the plain reference, on every vector path
// this processor can run (the SCAN sweeps have AVX-512 VBMI and AVX2 loops;
// SSE2 runs them one by one) and at every alignment of the image: the wide loops start at an aligned address, so the bytes
// before it, the blocks and the bytes after them are split differently for
// each start address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scan/vector_path.h"
#include "support/reference_scan.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PathCase {
    VectorPath Path;
    const char* Name;
};

constexpr PathCase kPaths[] = {
    {VectorPath::Avx512, "AVX-512"},
    {VectorPath::Avx2, "AVX2"},
    {VectorPath::Sse2, "SSE2"},
    {VectorPath::OneByOne, "one by one"},
};

// Bytes dense in pattern starts, short jumps landing on CALLs, near jumps
// and "MZ", so that block masks often hold several candidates.
Bytes DenseFile(std::mt19937& rng, size_t size) {
    static const uint8_t kBytes[] = {0x00, 0x30, 0x4D, 0x5A, 0x58, 0x5D, 0x5E, 0x64, 0x8B, 0x90, 0xAC, 0xAA,
                                     0xAD, 0xE8, 0xE9, 0xEB, 0xFE, 0xFF, 0x50, 0x45, 0x55, 0xEC, 0x66, 0xD9};
    Bytes file(size);
    for (auto& b : file) b = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : kBytes[rng() % sizeof kBytes];
    // CALL next / POP and short jumps onto it, around block edges
    for (size_t at = 60; at + 16 < size; at += 61 + rng() % 70) {
        const uint8_t call[] = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B};
        for (size_t i = 0; i < sizeof call; ++i) file[at + i] = call[i];
        const size_t from = at > 100 ? at - 100 + rng() % 90 : at + 8;
        if (from + 2 < size) {
            file[from] = 0xEB;
            file[from + 1] = static_cast<uint8_t>(static_cast<int64_t>(at) - static_cast<int64_t>(from) - 2);
        }
    }
    return file;
}

TEST(ScanVectorPaths, EveryPathAndAlignmentMatchesTheReference) {
    std::mt19937 rng(64);
    for (size_t size : {size_t{8}, size_t{70}, size_t{131}, size_t{260}, size_t{700}, size_t{2000}}) {
        const Bytes file = DenseFile(rng, size);
        const ScanTranscript ref = ScanInMemory(file.data(), static_cast<uint32_t>(size), false, true);
        if (size > 100) {
            ASSERT_NE(ref.Output.find("found at offset"), std::string::npos) << "size " << size;
        }
        for (const PathCase& c : kPaths) {
            if (!VectorPathAvailable(c.Path)) continue;
            for (size_t shift = 0; shift < 64; ++shift) {
                Bytes room(shift + size + 64);
                std::copy(file.begin(), file.end(), room.begin() + static_cast<std::ptrdiff_t>(shift));
                // Bytes after the image must never be read: make them patterns.
                for (size_t i = shift + size; i < room.size(); ++i) room[i] = 0x90;
                const ScanTranscript real =
                    ScanInMemory(room.data() + shift, static_cast<uint32_t>(size), false, false, 0, c.Path);
                ASSERT_EQ(ref.Output, real.Output) << c.Name << ", size " << size << ", shift " << shift;
                ASSERT_EQ(ref.Index, real.Index) << c.Name << ", size " << size << ", shift " << shift;
            }
        }
    }
}

}  // namespace
