// Hex dump and disassembly listing layouts, compared as whole transcripts.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump/disassembly.h"
#include "dump/hex_dump.h"
#include "support/golden.h"

namespace {

std::vector<uint8_t> CountingBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 0x1B);
    return v;
}

struct HexCase {
    const char* Name;
    uint32_t Start;
    uint32_t Count;
};

TEST(HexDump, LayoutsForEveryRowShape) {
    std::vector<uint8_t> bytes = CountingBytes(300);
    // A recognisable row: a DOS header's first sixteen bytes.
    const uint8_t mz[16] = {0x4D, 0x5A, 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    std::copy(mz, mz + 16, bytes.begin());
    bytes[16] = 0x20;
    bytes[17] = 0x7E;
    bytes[18] = 0x7F;
    bytes[19] = 0x80;
    const ByteView region{bytes.data(), bytes.size()};
    const HexCase cases[] = {
        {"count_0", 0, 0},     {"count_3", 0, 3},         {"count_8", 0, 8},
        {"count_16", 0, 16},   {"count_27", 0, 27},       {"count_256", 0, 256},
        {"near_end", 283, 256}, {"past_end", 300, 256},
    };
    for (const HexCase& c : cases) {
        const std::string out = CaptureStdout([&] { DumpHex("PE-File", region, c.Start, c.Count); });
        EXPECT_GOLDEN(std::string("dump/hex_") + c.Name, out);
    }
}

TEST(HexDump, BarStaysInColumn51OnEveryRow) {
    const std::vector<uint8_t> bytes = CountingBytes(40);
    for (uint32_t count = 1; count <= 40; ++count) {
        const std::string out =
            CaptureStdout([&] { DumpHex("X", ByteView{bytes.data(), bytes.size()}, 0, count); });
        size_t lineStart = out.find('\n', 1) + 1;  // skip the header line
        for (uint32_t row = 0; row < (count + 15) / 16; ++row) {
            const size_t end = out.find('\n', lineStart);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(out[lineStart + 50], '|') << "count " << count << " row " << row;
            lineStart = end + 1;
        }
    }
}

struct ListingCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    uint32_t Start;
};

TEST(Disassembly, ListingsOfTypicalAndBrokenCode) {
    std::vector<uint8_t> nops(40, 0x90);
    const ListingCase cases[] = {
        {"nops", nops, 4},
        // RET does not end the listing; what follows is decoded too.
        {"ret_then_bytes",
         {0xC3, 0x64, 0xA1, 0x30, 0x00, 0x00, 0x00, 0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xF0, 0xEB, 0xFE, 0xE8, 0x00, 0x00,
          0x00, 0x00, 0x58, 0xAC, 0x34, 0x11, 0xAA, 0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4, 0x90, 0x90, 0x90, 0x90, 0x90,
          0x90, 0x90, 0x90, 0x90},
         0},
        // Undecodable bytes print as db lines, one byte at a time.
        {"invalid_bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xC3, 0x0F, 0x0B, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
          0x90, 0x90},
         0},
        // The region ends inside a CALL's displacement.
        {"ends_mid_instruction", {0x90, 0x58, 0xE8, 0x00, 0x00}, 0},
        // Fewer than sixteen instructions are left.
        {"ends_early", {0x90, 0x90, 0x90, 0xC3}, 1},
    };
    for (const ListingCase& c : cases) {
        const std::string out =
            CaptureStdout([&] { DumpDisassembly(ByteView{c.Bytes.data(), c.Bytes.size()}, c.Start); });
        EXPECT_GOLDEN(std::string("dump/listing_") + c.Name, out);
    }
}

}  // namespace
