#include "scan/catalogue.h"

namespace {
constexpr uint16_t A = kAnyByte;
constexpr DumpKind kDis = DumpKind::Disassembly;
constexpr DumpKind kHex = DumpKind::Hex;
}  // namespace

// clang-format off
const SignatureRow kSignatureCatalogue[kSignatureRowCount] = {
    // 1: MOV r32, FS:[30h] for EAX (short form), EBX, ECX, EDX, ESI, EDI
    {"FS:[30h] (Method 1) signature found at offset: 0x%x\n",
     {{0x64, 0xA1, 0x30, 0x00, 0x00}, {0x64, 0x8B, 0x1D, 0x30, 0x00}, {0x64, 0x8B, 0x0D, 0x30, 0x00},
      {0x64, 0x8B, 0x15, 0x30, 0x00}, {0x64, 0x8B, 0x35, 0x30, 0x00}, {0x64, 0x8B, 0x3D, 0x30, 0x00}},
     6, 5, 0, kDis, 3, false, false},
    // 2: PUSH 30h; one byte; FS-prefixed MOV
    {"FS:[30] (Method 2) signature found at offset: 0x%x\n",
     {{0x6A, 0x30, A, 0x64, 0x8B}}, 1, 5, 0, kDis, 3, false, false},
    // 3
    {"FS:[30] (Method 3) signature found at offset: 0x%x\n",
     {{0x33, A, A, 0xB3, 0x64, 0x8B}}, 1, 6, 0, kDis, 3, false, false},
    // 4: JZ short; rotate/shift by 0Dh; ADD r32, r/m32
    {"API-Hashing signature found at offset: 0x%x\n",
     {{0x74, A, 0xC1, A, 0x0D, 0x03}}, 1, 6, 0, kDis, 3, false, false},
    // 5: NOP slide, one hit per run
    {"NOP slides signature found at offset: 0x%x\n",
     {{0x90, 0x90, 0x90}}, 1, 3, 0, kDis, 1, true, false},
    // 6: API names, searched name by name
    {"API-Name %s string found at offset: 0x%x\n",
     {}, 0, 0, 0, kHex, 2, false, true},
    // 7: embedded compound file; the file's own signature at 0 is skipped
    {"Embedded OLE signature found at offset: 0x%x\n",
     {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}, 1, 8, 8, kHex, 1, false, false},
    // 8: PUSH EBP; MOV EBP, ESP; ADD ESP, imm8
    {"Function prolog signature found at offset: 0x%x\n",
     {{0x55, 0x8B, 0xEC, 0x83, 0xC4}}, 1, 5, 0, kDis, 3, false, false},
    // 9: PUSH EBP; MOV EBP, ESP; SUB ESP, imm32
    {"Function prolog signature found at offset: 0x%x\n",
     {{0x55, 0x8B, 0xEC, 0x81, 0xEC}}, 1, 5, 0, kDis, 3, false, false},
    // 10: PUSH DWORD [EBP+d8]; CALL DWORD [EBP+d8]
    {"PUSH DWORD[]/CALL[] signature found at offset: 0x%x\n",
     {{0xFF, 0x75, A, 0xFF, 0x55}}, 1, 5, 0, kDis, 3, false, false},
    // 11-17: LODSB; op AL; STOSB
    {"LODSB/STOSB XOR decryption signature found at offset: 0x%x\n",
     {{0xAC, 0x34, A, 0xAA}}, 1, 4, 0, kDis, 3, false, false},
    {"LODSB/STOSB ADD decryption signature found at offset: 0x%x\n",
     {{0xAC, 0x04, A, 0xAA}}, 1, 4, 0, kDis, 3, false, false},
    {"LODSB/STOSB SUB decryption signature found at offset: 0x%x\n",
     {{0xAC, 0x2C, A, 0xAA}}, 1, 4, 0, kDis, 3, false, false},
    {"LODSB/STOSB ROL decryption signature found at offset: 0x%x\n",
     {{0xAC, 0xD0, 0xC0, 0xAA}}, 1, 4, 0, kDis, 3, false, false},
    {"LODSB/STOSB ROR decryption signature found at offset: 0x%x\n",
     {{0xAC, 0xD0, 0xC8, 0xAA}}, 1, 4, 0, kDis, 3, false, false},
    {"LODSB/STOSB ROL decryption signature found at offset: 0x%x\n",
     {{0xAC, 0xC0, 0xC0, A, 0xAA}}, 1, 5, 0, kDis, 3, false, false},
    {"LODSB/STOSB ROR decryption signature found at offset: 0x%x\n",
     {{0xAC, 0xC0, 0xC8, A, 0xAA}}, 1, 5, 0, kDis, 3, false, false},
    // 18-20: LODSW; op AX, imm16; STOSW
    {"LODSW/STOSW XOR decryption signature found at offset: 0x%x\n",
     {{0x66, 0xAD, 0x66, 0x35, A, A, 0x66, 0xAB}}, 1, 8, 0, kDis, 3, false, false},
    {"LODSW/STOSW ADD decryption signature found at offset: 0x%x\n",
     {{0x66, 0xAD, 0x66, 0x05, A, A, 0x66, 0xAB}}, 1, 8, 0, kDis, 3, false, false},
    {"LODSW/STOSW SUB decryption signature found at offset: 0x%x\n",
     {{0x66, 0xAD, 0x66, 0x2D, A, A, 0x66, 0xAB}}, 1, 8, 0, kDis, 3, false, false},
    // 21-23: LODSD; op EAX, imm32; STOSD
    {"LODSD/STOSD XOR decryption signature found at offset: 0x%x\n",
     {{0xAD, 0x35, A, A, A, A, 0xAB}}, 1, 7, 0, kDis, 3, false, false},
    {"LODSD/STOSD ADD decryption signature found at offset: 0x%x\n",
     {{0xAD, 0x05, A, A, A, A, 0xAB}}, 1, 7, 0, kDis, 3, false, false},
    {"LODSD/STOSD SUB decryption signature found at offset: 0x%x\n",
     {{0xAD, 0x2D, A, A, A, A, 0xAB}}, 1, 7, 0, kDis, 3, false, false},
    // 24: FLDZ; FNSTENV [ESP-0Ch]
    {"FLDZ/FSTENV [esp-12] signature found at offset: 0x%x\n",
     {{0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4}}, 1, 6, 0, kDis, 3, false, false},
    // 25: CALL next; POP EAX/ECX/EDX/EBX/ESI/EDI, then the separate POP EBP
    // test. Both share one line, so an offset gives at most one hit.
    {"CALL next/POP signature found at offset: 0x%x\n",
     {{0xE8, 0x00, 0x00, 0x00, 0x00, 0x58}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x59},
      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5A}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B},
      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5E}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5F},
      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D}},
     7, 6, 0, kDis, 3, false, false},
};

const ApiName kApiNameList[kApiNameCount] = {
    {"UrlDownloadToFile", 17},
    {"GetTempPath", 11},
    {"GetWindowsDirectory", 19},
    {"GetSystemDirectory", 18},
    {"WinExec", 7},
    {"IsBadReadPtr", 12},
    {"IsBadWritePtr", 13},
    {"CreateFile", 10},
    {"CloseHandle", 11},
    {"ReadFile", 8},
    {"WriteFile", 9},
    {"SetFilePointer", 14},
    {"VirtualAlloc", 12},
    {"GetProcAddr", 11},
    {"LoadLibrary", 11},
};
// clang-format on

size_t FormatHitLine(char* buf, size_t cap, const char* message, const char* text, uint32_t offset) {
    if (cap == 0) return 0;
    size_t n = 0;
    for (const char* m = message; *m != '\0' && n + 1 < cap; ++m) {
        if (m[0] == '%' && m[1] == 'x') {
            char digits[8];
            size_t count = 0;
            uint32_t v = offset;
            do {
                digits[count++] = "0123456789abcdef"[v & 0xFu];
                v >>= 4;
            } while (v != 0);
            while (count > 0 && n + 1 < cap) buf[n++] = digits[--count];
            ++m;
        } else if (m[0] == '%' && m[1] == 's') {
            for (const char* t = text; t != nullptr && *t != '\0' && n + 1 < cap; ++t) buf[n++] = *t;
            ++m;
        } else {
            buf[n++] = *m;
        }
    }
    buf[n] = '\0';
    return n;
}
