// Compares the brute-force sweep with its plain reference on arbitrary bytes:
// standard output, index, dump file names and bytes must be identical.
//
// Input: one control byte, then the file (at least 8 bytes, at most 4 KiB).
// Control bit 0 turns DEBUG on; bit 1 picks a tiny hit limit (1 to 8, from
// bits 2-4) so that the sweep works in batches; bits 5-6 pick the vector
// path (the next narrower one where the processor lacks it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scan/vector_path.h"
// The references live with the tests; the brute-force one uses the scan
// reference's executable test.
#include "support/reference_brute.cpp"
#include "support/reference_scan.cpp"

namespace {

constexpr size_t kMaxFile = 4096;

[[noreturn]] void Differ(const char* what) {
    std::fprintf(stderr, "brute sweep and reference differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 8 || size > 1 + kMaxFile) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> file(data + 1, data + size);
    const bool debug = (control & 1) != 0;
    const size_t limit = (control & 2) != 0 ? 1 + ((control >> 2) & 7) : kBruteHitLimit;
    static const VectorPath kPaths[] = {VectorPath::OneByOne, VectorPath::Sse2, VectorPath::Avx2,
                                        VectorPath::Avx512};
    const VectorPath path = kPaths[(control >> 5) & 3];

    const BruteOutcome want = RunBruteSide(true, file, "fuzz", debug, 0);
    const BruteOutcome got = RunBruteSide(false, file, "fuzz", debug, limit, path);
    if (want.Output != got.Output) Differ("output");
    if (want.Index != got.Index) Differ("index");
    if (want.Files != got.Files) Differ("dump files");
    return 0;
}
