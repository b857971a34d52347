// The catalogue sweeps and the structural probes on arbitrary bytes, checked
// against the plain reference: any difference in output or index aborts.
// The image is the whole input; DEBUG is on when its first byte is odd, and
// the first byte's bits 1-2 pick the vector path (the next narrower one
// where the processor lacks it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scan/vector_path.h"
#include "support/reference_scan.cpp"  // fuzz targets link only the core library

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    // An exact-size heap copy, so that any read past the end is caught.
    const std::vector<uint8_t> image(data, data + size);
    const uint8_t* bytes = image.empty() ? nullptr : image.data();
    const auto n = static_cast<uint32_t>(size);
    const bool debug = size > 0 && (data[0] & 1) != 0;
    static const VectorPath kPaths[] = {VectorPath::Widest, VectorPath::Avx512, VectorPath::Avx2,
                                        VectorPath::OneByOne};
    const VectorPath path = size > 0 ? kPaths[(data[0] >> 1) & 3] : VectorPath::Widest;
    const ScanTranscript real = ScanInMemory(bytes, n, debug, false, 0, path);
    const ScanTranscript ref = ScanInMemory(bytes, n, debug, true);
    if (real.Output != ref.Output || real.Index != ref.Index) {
        fprintf(stderr, "scanner and reference differ (index %d vs %d)\n--- scanner\n%s\n--- reference\n%s\n",
                real.Index, ref.Index, real.Output.c_str(), ref.Output.c_str());
        abort();
    }
    return 0;
}
