#include "scan/vector_path.h"

namespace {

VectorPath gPinned = VectorPath::Widest;

}  // namespace

void PinVectorPath(VectorPath path) { gPinned = path; }

#if defined(__x86_64__) || defined(__i386__)
bool UseVbmiBlocks() {
    return gPinned == VectorPath::Widest && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512bw");
}

bool UseAvx2Blocks() { return gPinned != VectorPath::OneByOne && __builtin_cpu_supports("avx2"); }
#else
bool UseVbmiBlocks() { return false; }
bool UseAvx2Blocks() { return false; }
#endif
