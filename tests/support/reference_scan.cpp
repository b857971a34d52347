#include "support/reference_scan.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "report/console_sink.h"
#include "scan/report.h"
#include "scan/scan.h"

// A hit known by its finished line: the line itself is the message (it holds
// no "%"), and the offset is the number after its "0x".
void ReportLine(RunState& rs, const char* line, size_t lineLen, const DumpRequest& dump, int weight) {
    HitEvent h;
    h.Message = line;
    h.Dump = dump;
    h.Weight = weight;
    for (size_t i = 0; i + 1 < lineLen; ++i) {
        if (line[i] == '0' && line[i + 1] == 'x') {
            h.Offset = std::strtoull(line + i + 2, nullptr, 16);
            break;
        }
    }
    ReportHit(rs, h);
}

uint32_t gReferenceProbeFault = 0;

namespace {

constexpr int ANY = -1;

// The sweep frame: offset from `first` while offset < size - 3; an
// alternative matches when each compared position lies inside the file and
// holds the pattern's byte.
void Sweep(RunState& rs, const std::vector<std::vector<int>>& alternatives, uint32_t first, const char* message,
           bool hexDump, int weight) {
    const uint32_t size = rs.ImageSize;
    if (size < 3) return;
    for (uint32_t offset = first; offset < size - 3; offset++) {
        bool any = false;
        for (const std::vector<int>& alt : alternatives) {
            bool ok = true;
            for (size_t k = 0; k < alt.size(); k++) {
                if (alt[k] == ANY) continue;
                if (static_cast<uint64_t>(offset) + k >= size || rs.Image[offset + k] != alt[k]) {
                    ok = false;
                    break;
                }
            }
            if (ok) any = true;
        }
        if (any) {
            char line[512];
            const int n = snprintf(line, sizeof line, message, offset);
            const ByteView image{rs.Image, rs.ImageSize};
            ReportLine(rs, line, static_cast<size_t>(n),
                      hexDump ? HexAt(image, offset, "PE-File", 256) : DisassemblyAt(image, offset), weight);
        }
    }
}

void NopSweep(RunState& rs) {
    const uint32_t size = rs.ImageSize;
    if (size < 3) return;
    for (uint32_t offset = 0; offset < size - 3; offset++) {
        if (offset + 2 < size && rs.Image[offset] == 0x90 && rs.Image[offset + 1] == 0x90 &&
            rs.Image[offset + 2] == 0x90) {
            char line[512];
            const int n = snprintf(line, sizeof line, "NOP slides signature found at offset: 0x%x\n", offset);
            ReportLine(rs, line, static_cast<size_t>(n), DisassemblyAt(ByteView{rs.Image, rs.ImageSize}, offset), 1);
            while (offset < size && rs.Image[offset] == 0x90) offset++;
        }
    }
}

void ApiNameSweep(RunState& rs) {
    static const char* const kNames[] = {
        "UrlDownloadToFile", "GetTempPath", "GetWindowsDirectory", "GetSystemDirectory", "WinExec",
        "IsBadReadPtr",      "IsBadWritePtr", "CreateFile",        "CloseHandle",        "ReadFile",
        "WriteFile",         "SetFilePointer", "VirtualAlloc",     "GetProcAddr",        "LoadLibrary"};
    const uint32_t size = rs.ImageSize;
    if (size < 3) return;
    for (const char* name : kNames) {
        for (uint32_t offset = 0; offset < size - 3; offset++) {
            bool ok = true;
            for (uint32_t k = 0; name[k] != '\0'; k++) {
                if (static_cast<uint64_t>(offset) + k >= size || rs.Image[offset + k] != static_cast<uint8_t>(name[k])) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                char line[512];
                const int n = snprintf(line, sizeof line, "API-Name %s string found at offset: 0x%x\n", name, offset);
                ReportLine(rs, line, static_cast<size_t>(n), HexAt(ByteView{rs.Image, rs.ImageSize}, offset, "PE-File", 256),
                          2);
            }
        }
    }
}

void CallPopSweep(RunState& rs) {
    const char* message = "CALL next/POP signature found at offset: 0x%x\n";
    const uint32_t size = rs.ImageSize;
    if (size < 3) return;
    const ByteView image{rs.Image, rs.ImageSize};
    for (uint32_t offset = 0; offset < size - 3; offset++) {
        const bool call = offset + 5 < size && rs.Image[offset] == 0xE8 && rs.Image[offset + 1] == 0 &&
                          rs.Image[offset + 2] == 0 && rs.Image[offset + 3] == 0 && rs.Image[offset + 4] == 0;
        char line[512];
        if (call) {
            const uint8_t pop = rs.Image[offset + 5];
            if (pop == 0x58 || pop == 0x59 || pop == 0x5A || pop == 0x5B || pop == 0x5E || pop == 0x5F) {
                const int n = snprintf(line, sizeof line, message, offset);
                ReportLine(rs, line, static_cast<size_t>(n), DisassemblyAt(image, offset), 3);
            }
            if (pop == 0x5D) {
                const int n = snprintf(line, sizeof line, message, offset);
                ReportLine(rs, line, static_cast<size_t>(n), DisassemblyAt(image, offset), 3);
            }
        }
    }
}

// ---- probes ----

void Report(RunState& rs, const char* message, uint32_t offset, bool hexDump, int weight) {
    char line[512];
    const int n = snprintf(line, sizeof line, message, offset);
    const ByteView image{rs.Image, rs.ImageSize};
    ReportLine(rs, line, static_cast<size_t>(n), hexDump ? HexAt(image, offset, "PE-File", 256) : DisassemblyAt(image, offset),
              weight);
}

}  // namespace

void ReferenceSweepSignatures(RunState& rs) {
    printf("[*] Scanning now...\n\n");
    if (rs.Image == nullptr) return;
    Sweep(rs, {{0x64, 0xA1, 0x30, 0x00, 0x00}, {0x64, 0x8B, 0x1D, 0x30, 0x00}, {0x64, 0x8B, 0x0D, 0x30, 0x00},
               {0x64, 0x8B, 0x15, 0x30, 0x00}, {0x64, 0x8B, 0x35, 0x30, 0x00}, {0x64, 0x8B, 0x3D, 0x30, 0x00}},
          0, "FS:[30h] (Method 1) signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x6A, 0x30, ANY, 0x64, 0x8B}}, 0, "FS:[30] (Method 2) signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x33, ANY, ANY, 0xB3, 0x64, 0x8B}}, 0, "FS:[30] (Method 3) signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x74, ANY, 0xC1, ANY, 0x0D, 0x03}}, 0, "API-Hashing signature found at offset: 0x%x\n", false, 3);
    NopSweep(rs);
    ApiNameSweep(rs);
    Sweep(rs, {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}, 8, "Embedded OLE signature found at offset: 0x%x\n",
          true, 1);
    Sweep(rs, {{0x55, 0x8B, 0xEC, 0x83, 0xC4}}, 0, "Function prolog signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x55, 0x8B, 0xEC, 0x81, 0xEC}}, 0, "Function prolog signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xFF, 0x75, ANY, 0xFF, 0x55}}, 0, "PUSH DWORD[]/CALL[] signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0x34, ANY, 0xAA}}, 0, "LODSB/STOSB XOR decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0x04, ANY, 0xAA}}, 0, "LODSB/STOSB ADD decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0x2C, ANY, 0xAA}}, 0, "LODSB/STOSB SUB decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0xD0, 0xC0, 0xAA}}, 0, "LODSB/STOSB ROL decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0xD0, 0xC8, 0xAA}}, 0, "LODSB/STOSB ROR decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAC, 0xC0, 0xC0, ANY, 0xAA}}, 0, "LODSB/STOSB ROL decryption signature found at offset: 0x%x\n", false,
          3);
    Sweep(rs, {{0xAC, 0xC0, 0xC8, ANY, 0xAA}}, 0, "LODSB/STOSB ROR decryption signature found at offset: 0x%x\n", false,
          3);
    Sweep(rs, {{0x66, 0xAD, 0x66, 0x35, ANY, ANY, 0x66, 0xAB}}, 0,
          "LODSW/STOSW XOR decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x66, 0xAD, 0x66, 0x05, ANY, ANY, 0x66, 0xAB}}, 0,
          "LODSW/STOSW ADD decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0x66, 0xAD, 0x66, 0x2D, ANY, ANY, 0x66, 0xAB}}, 0,
          "LODSW/STOSW SUB decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAD, 0x35, ANY, ANY, ANY, ANY, 0xAB}}, 0,
          "LODSD/STOSD XOR decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAD, 0x05, ANY, ANY, ANY, ANY, 0xAB}}, 0,
          "LODSD/STOSD ADD decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xAD, 0x2D, ANY, ANY, ANY, ANY, 0xAB}}, 0,
          "LODSD/STOSD SUB decryption signature found at offset: 0x%x\n", false, 3);
    Sweep(rs, {{0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4}}, 0, "FLDZ/FSTENV [esp-12] signature found at offset: 0x%x\n",
          false, 3);
    CallPopSweep(rs);
}

uint32_t GuardedRead(RunState& /*rs*/, ByteView region, int64_t pos, uint32_t width) {
    if (pos < 0 || !Fits(region, static_cast<uint64_t>(pos), width)) {
        gReferenceProbeFault = 1;
        return 0;
    }
    const uint8_t* p = region.data + pos;
    uint32_t v = 0;
    for (uint32_t i = width; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

namespace {

bool IsPopForShortJump(uint32_t q) { return q == 0x58 || q == 0x59 || q == 0x5A || q == 0x5B || q == 0x5E || q == 0x5F; }

bool IsPopForNearJump(uint32_t q) { return IsPopForShortJump(q) || q == 0x5D; }

int64_t Signed32(uint32_t v) { return static_cast<int64_t>(static_cast<int32_t>(v)); }

}  // namespace

bool ProbeShortJumpCallPop(RunState& rs, ByteView region, uint32_t o) {
    gReferenceProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 1) != 0xEB) return false;
    // The displacement byte is signed, as the processor takes it.
    const int64_t d = static_cast<int8_t>(static_cast<uint8_t>(GuardedRead(rs, region, at + 1, 1)));
    const int64_t c = at + 2 + d;
    if (GuardedRead(rs, region, c, 1) != 0xE8) return false;
    const int64_t t = c + 5 + Signed32(GuardedRead(rs, region, c + 1, 4));
    if (t >= static_cast<int64_t>(region.size)) return false;
    const uint32_t q = GuardedRead(rs, region, t, 1);
    return IsPopForShortJump(q) && gReferenceProbeFault == 0;
}

bool ProbeNearJumpCallPop(RunState& rs, ByteView region, uint32_t o) {
    gReferenceProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 1) != 0xE9) return false;
    const int64_t j = at + 5 + Signed32(GuardedRead(rs, region, at + 1, 4));
    if (GuardedRead(rs, region, j, 1) != 0xE8) return false;
    const uint32_t r2 = GuardedRead(rs, region, j + 1, 4);
    if (gReferenceProbeFault != 0) return false;
    if (r2 != 0) return false;
    if (j + 5 >= static_cast<int64_t>(region.size)) return false;
    const uint32_t q = GuardedRead(rs, region, j + 5, 1);
    return IsPopForNearJump(q) && gReferenceProbeFault == 0;
}

bool MatchExecutableHeader(RunState& rs, ByteView region, uint32_t o) {
    gReferenceProbeFault = 0;
    const int64_t at = o;
    if (GuardedRead(rs, region, at, 2) != 0x5A4D) return false;  // "MZ"
    const int64_t e = Signed32(GuardedRead(rs, region, at + 60, 4));
    if (GuardedRead(rs, region, at + e, 2) != 0x4550) return false;  // "PE"
    return gReferenceProbeFault == 0;
}

void ReferenceStructuralProbes(RunState& rs) {
    if (rs.Image == nullptr) return;
    const uint32_t S = rs.ImageSize;
    if (S < 3) return;
    const ByteView image{rs.Image, S};
    for (uint32_t o = 0; o < S - 3; o++)
        if (ProbeShortJumpCallPop(rs, image, o))
            Report(rs, "JMP [0xEB]/CALL/POP signature found at offset: 0x%x\n", o, false, 3);
    for (uint32_t o = 0; o < S - 3; o++)
        if (ProbeNearJumpCallPop(rs, image, o))
            Report(rs, "JMP [0xE9]/CALL/POP signature found at offset: 0x%x\n", o, false, 3);
    for (uint32_t o = 0; o < S - 3; o++)
        if (MatchExecutableHeader(rs, image, o))
            Report(rs, "unencrypted MZ/PE signature found at offset: 0x%x\n", o, true, 4);
}

ScanTranscript ScanInMemory(const uint8_t* data, uint32_t size, bool debug, bool reference, uint64_t hitLimit,
                            VectorPath path) {
    RunState rs;
    rs.Mode = RunMode::Scan;
    rs.Image = data;
    rs.ImageSize = size;
    rs.DebugEnabled = debug;
    ConsoleSink console;
    rs.Sink = &console;
    rs.Progress = &console;
    fflush(stdout);
    char* text = nullptr;
    size_t length = 0;
    FILE* saved = stdout;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) abort();
    stdout = memory;
    if (reference) {
        ReferenceSweepSignatures(rs);
        ReferenceStructuralProbes(rs);
    } else if (hitLimit != 0 || path != VectorPath::Widest) {
        const uint64_t limit = hitLimit != 0 ? hitLimit : UINT64_MAX;
        rs.Sink->ScanStart();
        SweepSignaturesBounded(rs, ImageView(rs), limit, path);
        RunStructuralProbesBounded(rs, ImageView(rs), limit, path);
    } else {
        rs.Sink->ScanStart();
        SweepSignatures(rs, ImageView(rs));
        RunStructuralProbes(rs, ImageView(rs));
    }
    fclose(memory);
    stdout = saved;
    ScanTranscript result;
    result.Output.assign(text, length);
    result.Index = static_cast<int32_t>(rs.MaliciousIndex);
    free(text);
    return result;
}
