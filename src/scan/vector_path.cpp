#include "scan/vector_path.h"

namespace {

// Each path needs its own features and every narrower path's.
VectorPath DetectWidest() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse2")) return VectorPath::OneByOne;
    if (!__builtin_cpu_supports("avx2")) return VectorPath::Sse2;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vbmi"))
        return VectorPath::Avx2;
    return VectorPath::Avx512;
#else
    return VectorPath::OneByOne;
#endif
}

VectorPath ProcessorWidest() {
    static const VectorPath widest = DetectWidest();
    return widest;
}

}  // namespace

VectorPath ResolveVectorPath(VectorPath wanted) {
    const VectorPath widest = ProcessorWidest();
    // The enumerators run from wide to narrow.
    return static_cast<uint8_t>(wanted) < static_cast<uint8_t>(widest) ? widest : wanted;
}

bool VectorPathAvailable(VectorPath path) {
    return path == VectorPath::Widest || ResolveVectorPath(path) == path;
}
