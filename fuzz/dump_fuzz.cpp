// Hex dump and disassembly listing at arbitrary offsets of arbitrary bytes.
// Input: 4 bytes of start position (little-endian), 1 byte of count, region.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/byte_view.h"
#include "dump/disassembly.h"
#include "dump/hex_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    const ByteView input{data, size};
    uint32_t start = 0;
    uint8_t count = 0;
    if (!ReadU32LE(input, 0, &start) || !ReadU8(input, 4, &count)) return 0;
    // The region is copied to a heap block of its exact size, so that any read
    // past its end is caught.
    const std::vector<uint8_t> region(data + 5, data + size);
    const ByteView view{region.data(), region.size()};
    const uint32_t near = region.empty() ? 0 : start % static_cast<uint32_t>(region.size() + 1);
    DumpHex("PE-File", view, near, static_cast<uint32_t>(count) * 2u);
    DumpHex("PE-File", view, start, 256);
    DumpDisassembly(view, near);
    DumpDisassembly(view, start);
    return 0;
}
