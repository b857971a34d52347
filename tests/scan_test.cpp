// SCAN sweeps and probes: exact output on small hand-made files, and the
// probes' region functions on regions of every small size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dump/disassembly.h"
#include "dump/hex_dump.h"
#include "support/reference_scan.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kHeader = "[*] Scanning now...\n\n";

// A file of `size` bytes of 'A' (no trait) with `parts` written at their offsets.
Bytes MakeFile(size_t size, std::initializer_list<std::pair<size_t, Bytes>> parts) {
    Bytes f(size, 0x41);
    for (const auto& [at, bytes] : parts)
        for (size_t i = 0; i < bytes.size(); ++i) f.at(at + i) = bytes[i];
    return f;
}

Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

struct ExactCase {
    const char* Name;
    Bytes File;
    std::string Lines;  // everything after the header
    int32_t Index;
};

TEST(ScanExact, HitLinesOrderAndIndex) {
    const ExactCase cases[] = {
        {"nothing", MakeFile(64, {}), "", 0},
        {"method 1 before method 2", MakeFile(32, {{4, {0x6A, 0x30, 0x5E, 0x64, 0x8B, 0x35, 0x30, 0x00, 0x00, 0x00}}}),
         "FS:[30h] (Method 1) signature found at offset: 0x7\n"
         "FS:[30] (Method 2) signature found at offset: 0x4\n",
         6},
        {"NOP runs", MakeFile(40, {{3, Bytes(10, 0x90)}, {14, Bytes(3, 0x90)}, {20, Bytes(2, 0x90)}}),
         "NOP slides signature found at offset: 0x3\nNOP slides signature found at offset: 0xe\n", 2},
        {"NOP run to the end", MakeFile(20, {{12, Bytes(8, 0x90)}}), "NOP slides signature found at offset: 0xc\n", 1},
        {"three NOPs at the very end", MakeFile(20, {{17, Bytes(3, 0x90)}}), "", 0},
        {"four NOPs at the very end", MakeFile(20, {{16, Bytes(4, 0x90)}}), "NOP slides signature found at offset: 0x10\n",
         1},
        {"LODSB XOR as the last four bytes", MakeFile(20, {{16, {0xAC, 0x34, 0x11, 0xAA}}}),
         "LODSB/STOSB XOR decryption signature found at offset: 0x10\n", 3},
        {"method 1 cut by the end", MakeFile(20, {{16, {0x64, 0xA1, 0x30, 0x00}}}), "", 0},
        {"API name inside a longer name, case-sensitive",
         MakeFile(64, {{2, Text("CreateFileA")}, {20, Text("createfilea")}, {40, Text("URLDownloadToFileA")}}),
         "API-Name CreateFile string found at offset: 0x2\n", 2},
        {"API names in list order", MakeFile(48, {{0x10, Text("LoadLibrary")}, {0x20, Text("WinExec")}}),
         "API-Name WinExec string found at offset: 0x20\nAPI-Name LoadLibrary string found at offset: 0x10\n", 4},
        {"API name ending the file", MakeFile(30, {{19, Text("GetProcAddr")}}),
         "API-Name GetProcAddr string found at offset: 0x13\n", 2},
        {"embedded compound file, not the one at 0",
         MakeFile(600, {{0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
                        {512, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}}),
         "Embedded OLE signature found at offset: 0x200\n", 1},
        {"shared messages keep their rows' order",
         MakeFile(64, {{0, {0xAC, 0xC0, 0xC0, 0x01, 0xAA}}, {10, {0xAC, 0xD0, 0xC0, 0xAA}},
                       {20, {0x55, 0x8B, 0xEC, 0x81, 0xEC}}, {30, {0x55, 0x8B, 0xEC, 0x83, 0xC4}}}),
         "Function prolog signature found at offset: 0x1e\nFunction prolog signature found at offset: 0x14\n"
         "LODSB/STOSB ROL decryption signature found at offset: 0xa\n"
         "LODSB/STOSB ROL decryption signature found at offset: 0x0\n",
         12},
        {"CALL next/POP EBP, not POP ESP", MakeFile(32, {{2, {0xE8, 0, 0, 0, 0, 0x5D}}, {12, {0xE8, 0, 0, 0, 0, 0x5C}}}),
         "CALL next/POP signature found at offset: 0x2\n", 3},
        {"short jump to CALL back to POP", MakeFile(32, {{4, {0xEB, 0x03, 0x59, 0xEB, 0x05, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF}}}),
         "JMP [0xEB]/CALL/POP signature found at offset: 0x4\n", 3},
        {"near jump to CALL next/POP",
         MakeFile(32, {{4, {0xE9, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x58}}}),
         "CALL next/POP signature found at offset: 0x9\nJMP [0xE9]/CALL/POP signature found at offset: 0x4\n", 6},
        {"short jump does not take POP EBP, near jump does",
         MakeFile(40, {{0, {0xEB, 0x00, 0xE8, 0, 0, 0, 0, 0x5D}}, {16, {0xE9, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x5D}}}),
         "CALL next/POP signature found at offset: 0x2\nCALL next/POP signature found at offset: 0x15\n"
         "JMP [0xE9]/CALL/POP signature found at offset: 0x10\n",
         9},
        {"POP ESP never counts", MakeFile(40, {{0, {0xEB, 0x00, 0xE8, 0, 0, 0, 0, 0x5C}},
                                               {16, {0xE9, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x5C}}}),
         "", 0},
        // EB FE jumps to itself; the CALL 256 bytes on is not reached.
        {"EB FE is a jump to itself", MakeFile(300, {{0x10, {0xEB, 0xFE}}, {0x110, {0xE8, 0x10, 0, 0, 0}}, {0x125, {0x58}}}),
         "", 0},
        // EB F0 at 0x20 goes to 0x12, whose CALL leads to the POP EBX at 0x40.
        {"backward short jump", MakeFile(80, {{0x12, {0xE8, 0x29, 0, 0, 0}}, {0x20, {0xEB, 0xF0}}, {0x40, {0x5B}}}),
         "JMP [0xEB]/CALL/POP signature found at offset: 0x20\n", 3},
        {"CALL leading before the file", MakeFile(40, {{8, {0xEB, 0x00, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF}}}), "", 0},
        {"near jump with a CALL that is not next",
         MakeFile(40, {{0, {0xE9, 0, 0, 0, 0, 0xE8, 1, 0, 0, 0, 0x58, 0x58}}}), "", 0},
        {"backward near jump",
         MakeFile(40, {{4, {0xE8, 0, 0, 0, 0, 0x58}}, {15, {0xE9, 0xF0, 0xFF, 0xFF, 0xFF}}}),
         "CALL next/POP signature found at offset: 0x4\nJMP [0xE9]/CALL/POP signature found at offset: 0xf\n", 6},
        {"E9 at size - 4", MakeFile(20, {{16, {0xE9, 0xF7, 0xFF, 0xFF}}}), "", 0},
        {"MZ and PE", MakeFile(200, {{0, {'M', 'Z'}}, {60, {0x80, 0, 0, 0}}, {128, {'P', 'E', 'x', 'y'}}}),
         "unencrypted MZ/PE signature found at offset: 0x0\n", 4},
        {"MZ at size - 64 reaching back", MakeFile(100, {{2, {'P', 'E'}}, {36, {'M', 'Z'}}, {96, {0xDE, 0xFF, 0xFF, 0xFF}}}),
         "unencrypted MZ/PE signature found at offset: 0x24\n", 4},
        {"MZ at size - 63", MakeFile(100, {{2, {'P', 'E'}}, {37, {'M', 'Z'}}, {97, {0xE1, 0xFF, 0xFF}}}), "", 0},
        {"e_lfanew before the file", MakeFile(100, {{4, {'M', 'Z'}}, {64, {0xFB, 0xFF, 0xFF, 0xFF}}}), "", 0},
        {"PE at the last byte", MakeFile(100, {{0, {'M', 'Z'}}, {60, {99, 0, 0, 0}}, {99, {'P'}}}), "", 0},
    };
    for (const ExactCase& c : cases) {
        const ScanTranscript t = ScanInMemory(c.File.data(), static_cast<uint32_t>(c.File.size()), false, false);
        EXPECT_EQ(kHeader + c.Lines, t.Output) << c.Name;
        EXPECT_EQ(c.Index, t.Index) << c.Name;
    }
}

std::string Captured(void (*fn)(const Bytes&, uint32_t), const Bytes& f, uint32_t at) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn(f, at);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ScanExact, DebugAddsOnlyTheDumpAtTheHit) {
    const Bytes f = MakeFile(200, {{0, {'M', 'Z'}}, {60, {0x80, 0, 0, 0}}, {128, {'P', 'E'}},
                                   {150, {0xEB, 0x00, 0xE8, 0, 0, 0, 0, 0x5E}}, {190, Text("WinExec")}});
    const ScanTranscript plain = ScanInMemory(f.data(), 200, false, false);
    const ScanTranscript debug = ScanInMemory(f.data(), 200, true, false);
    const auto hex = [](const Bytes& b, uint32_t at) { DumpHex("PE-File", ByteView{b.data(), b.size()}, at, 256); };
    const auto dis = [](const Bytes& b, uint32_t at) { DumpDisassembly(ByteView{b.data(), b.size()}, at); };
    const std::string expected =
        kHeader + "API-Name WinExec string found at offset: 0xbe\n" + Captured(hex, f, 190) +
        "CALL next/POP signature found at offset: 0x98\n" + Captured(dis, f, 0x98) +
        "JMP [0xEB]/CALL/POP signature found at offset: 0x96\n" + Captured(dis, f, 150) +
        "unencrypted MZ/PE signature found at offset: 0x0\n" + Captured(hex, f, 0);
    EXPECT_EQ(expected, debug.Output);
    EXPECT_EQ(kHeader + "API-Name WinExec string found at offset: 0xbe\n"
                        "CALL next/POP signature found at offset: 0x98\n"
                        "JMP [0xEB]/CALL/POP signature found at offset: 0x96\n"
                        "unencrypted MZ/PE signature found at offset: 0x0\n",
              plain.Output);
    EXPECT_EQ(12, plain.Index);
    EXPECT_EQ(plain.Index, debug.Index);
}

TEST(ScanExact, OffsetsAboveNinePrintAsLowerCaseHex) {
    Bytes f(0x10000 + 16, 0x41);
    const Bytes nops = {0x90, 0x90, 0x90};
    std::copy(nops.begin(), nops.end(), f.begin() + 0xFABC);
    const ScanTranscript t = ScanInMemory(f.data(), static_cast<uint32_t>(f.size()), false, false);
    EXPECT_EQ(kHeader + "NOP slides signature found at offset: 0xfabc\n", t.Output);
}

TEST(ScanRegion, GuardedReadStaysInsideAndRecordsTheAttempt) {
    const Bytes b = {0x11, 0x22, 0x33, 0x44, 0x55};
    const ByteView region{b.data(), b.size()};
    RunState rs;
    EXPECT_EQ(0x55443322u, GuardedRead(rs, region, 1, 4));
    EXPECT_EQ(0x5544u, GuardedRead(rs, region, 3, 2));
    EXPECT_EQ(0x11u, GuardedRead(rs, region, 0, 1));
    EXPECT_EQ(0u, gReferenceProbeFault);
    struct Outside {
        int64_t Pos;
        uint32_t Width;
    };
    for (const Outside o : {Outside{-1, 1}, Outside{-1, 4}, Outside{2, 4}, Outside{4, 2}, Outside{5, 1},
                            Outside{INT64_MIN, 4}, Outside{INT64_MAX, 4}, Outside{INT64_MAX - 1, 2}}) {
        gReferenceProbeFault = 0;
        EXPECT_EQ(0u, GuardedRead(rs, region, o.Pos, o.Width)) << o.Pos << "/" << o.Width;
        EXPECT_NE(0u, gReferenceProbeFault) << o.Pos << "/" << o.Width;
    }
}

// Every region of 0 to 80 bytes cut from the front of hit-bearing bytes, at
// every offset up to 80: the attempts say what the plain rules say, and the
// sanitizers see no read outside.
TEST(ScanRegion, AttemptsOnSmallRegions) {
    Bytes mz = MakeFile(80, {{0, {'M', 'Z'}}, {60, {4, 0, 0, 0}}, {4, {'P', 'E'}}});
    // The CALL at 3 leads back to the EB at 0, which is no POP.
    Bytes shortJump = {0xEB, 0x01, 0x41, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF, 0x41};
    Bytes shortHit = {0xEB, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x58};
    Bytes nearHit = {0xE9, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5F};
    RunState rs;
    for (size_t n = 0; n <= 80; ++n) {
        for (uint32_t o = 0; o <= 80; ++o) {
            const ByteView cutMz{mz.data(), n};
            EXPECT_EQ(o == 0 && n >= 64, MatchExecutableHeader(rs, cutMz, o)) << n << " " << o;
            const ByteView cutShort{shortHit.data(), std::min(n, shortHit.size())};
            EXPECT_EQ(o == 0 && cutShort.size == 8, ProbeShortJumpCallPop(rs, cutShort, o)) << n << " " << o;
            EXPECT_FALSE(ProbeShortJumpCallPop(rs, ByteView{shortJump.data(), std::min(n, shortJump.size())}, o));
            const ByteView cutNear{nearHit.data(), std::min(n, nearHit.size())};
            EXPECT_EQ(o == 0 && cutNear.size == 11, ProbeNearJumpCallPop(rs, cutNear, o)) << n << " " << o;
        }
    }
    // A fault makes the attempt fail even where the bytes read as zero would match.
    const Bytes zeroTail = {0xE9, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00};
    EXPECT_FALSE(ProbeNearJumpCallPop(rs, ByteView{zeroTail.data(), zeroTail.size()}, 0));
    EXPECT_NE(0u, gReferenceProbeFault);
}

// Images shorter than the compound-file signature cannot reach SCAN through
// the tool, but the sweeps must still be safe on them.
TEST(ScanRegion, TinyImages) {
    const Bytes b = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    for (uint32_t n = 0; n <= 7; ++n) {
        const ScanTranscript real = ScanInMemory(n == 0 ? nullptr : b.data(), n, true, false);
        const ScanTranscript ref = ScanInMemory(n == 0 ? nullptr : b.data(), n, true, true);
        EXPECT_EQ(ref.Output, real.Output) << n;
        EXPECT_EQ(ref.Index, real.Index) << n;
    }
}

}  // namespace
