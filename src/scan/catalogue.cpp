#include "scan/catalogue.h"

namespace {
constexpr uint16_t A = kAnyByte;
constexpr DumpKind kHex = DumpKind::Hex;
}  // namespace

// clang-format off
const SignatureRow kSignatureCatalogue[kSignatureRowCount] = {
    // 1: MOV r32, FS:[30h] for EAX (short form), EBX, ECX, EDX, ESI, EDI
    {.Message = "FS:[30h] (Method 1) signature found at offset: 0x%x\n",
     .Alternatives = {{0x64, 0xA1, 0x30, 0x00, 0x00}, {0x64, 0x8B, 0x1D, 0x30, 0x00}, {0x64, 0x8B, 0x0D, 0x30, 0x00},
                      {0x64, 0x8B, 0x15, 0x30, 0x00}, {0x64, 0x8B, 0x35, 0x30, 0x00}, {0x64, 0x8B, 0x3D, 0x30, 0x00}},
     .AlternativeCount = 6, .Span = 5, .Weight = 3},
    // 2: PUSH 30h; one byte; FS-prefixed MOV
    {.Message = "FS:[30] (Method 2) signature found at offset: 0x%x\n",
     .Alternatives = {{0x6A, 0x30, A, 0x64, 0x8B}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    // 3
    {.Message = "FS:[30] (Method 3) signature found at offset: 0x%x\n",
     .Alternatives = {{0x33, A, A, 0xB3, 0x64, 0x8B}},
     .AlternativeCount = 1, .Span = 6, .Weight = 3},
    // 4: JZ short; rotate/shift by 0Dh; ADD r32, r/m32
    {.Message = "API-Hashing signature found at offset: 0x%x\n",
     .Alternatives = {{0x74, A, 0xC1, A, 0x0D, 0x03}},
     .AlternativeCount = 1, .Span = 6, .Weight = 3},
    // 5: NOP slide, one hit per run
    {.Message = "NOP slides signature found at offset: 0x%x\n",
     .Alternatives = {{0x90, 0x90, 0x90}},
     .AlternativeCount = 1, .Span = 3, .Weight = 1, .SkipsRun = true},
    // 6: API names, searched name by name
    {.Message = "API-Name %s string found at offset: 0x%x\n", .Dump = kHex, .Weight = 2, .UsesApiNames = true},
    // 7: embedded compound file; the file's own signature at 0 is skipped
    {.Message = "Embedded OLE signature found at offset: 0x%x\n",
     .Alternatives = {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}},
     .AlternativeCount = 1, .Span = 8, .FirstOffset = 8, .Dump = kHex, .Weight = 1},
    // 8: PUSH EBP; MOV EBP, ESP; ADD ESP, imm8
    {.Message = "Function prolog signature found at offset: 0x%x\n",
     .Alternatives = {{0x55, 0x8B, 0xEC, 0x83, 0xC4}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    // 9: PUSH EBP; MOV EBP, ESP; SUB ESP, imm32
    {.Message = "Function prolog signature found at offset: 0x%x\n",
     .Alternatives = {{0x55, 0x8B, 0xEC, 0x81, 0xEC}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    // 10: PUSH DWORD [EBP+d8]; CALL DWORD [EBP+d8]
    {.Message = "PUSH DWORD[]/CALL[] signature found at offset: 0x%x\n",
     .Alternatives = {{0xFF, 0x75, A, 0xFF, 0x55}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    // 11-17: LODSB; op AL; STOSB
    {.Message = "LODSB/STOSB XOR decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0x34, A, 0xAA}},
     .AlternativeCount = 1, .Span = 4, .Weight = 3},
    {.Message = "LODSB/STOSB ADD decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0x04, A, 0xAA}},
     .AlternativeCount = 1, .Span = 4, .Weight = 3},
    {.Message = "LODSB/STOSB SUB decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0x2C, A, 0xAA}},
     .AlternativeCount = 1, .Span = 4, .Weight = 3},
    {.Message = "LODSB/STOSB ROL decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0xD0, 0xC0, 0xAA}},
     .AlternativeCount = 1, .Span = 4, .Weight = 3},
    {.Message = "LODSB/STOSB ROR decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0xD0, 0xC8, 0xAA}},
     .AlternativeCount = 1, .Span = 4, .Weight = 3},
    {.Message = "LODSB/STOSB ROL decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0xC0, 0xC0, A, 0xAA}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    {.Message = "LODSB/STOSB ROR decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAC, 0xC0, 0xC8, A, 0xAA}},
     .AlternativeCount = 1, .Span = 5, .Weight = 3},
    // 18-20: LODSW; op AX, imm16; STOSW
    {.Message = "LODSW/STOSW XOR decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0x66, 0xAD, 0x66, 0x35, A, A, 0x66, 0xAB}},
     .AlternativeCount = 1, .Span = 8, .Weight = 3},
    {.Message = "LODSW/STOSW ADD decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0x66, 0xAD, 0x66, 0x05, A, A, 0x66, 0xAB}},
     .AlternativeCount = 1, .Span = 8, .Weight = 3},
    {.Message = "LODSW/STOSW SUB decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0x66, 0xAD, 0x66, 0x2D, A, A, 0x66, 0xAB}},
     .AlternativeCount = 1, .Span = 8, .Weight = 3},
    // 21-23: LODSD; op EAX, imm32; STOSD
    {.Message = "LODSD/STOSD XOR decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAD, 0x35, A, A, A, A, 0xAB}},
     .AlternativeCount = 1, .Span = 7, .Weight = 3},
    {.Message = "LODSD/STOSD ADD decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAD, 0x05, A, A, A, A, 0xAB}},
     .AlternativeCount = 1, .Span = 7, .Weight = 3},
    {.Message = "LODSD/STOSD SUB decryption signature found at offset: 0x%x\n",
     .Alternatives = {{0xAD, 0x2D, A, A, A, A, 0xAB}},
     .AlternativeCount = 1, .Span = 7, .Weight = 3},
    // 24: FLDZ; FNSTENV [ESP-0Ch]
    {.Message = "FLDZ/FSTENV [esp-12] signature found at offset: 0x%x\n",
     .Alternatives = {{0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4}},
     .AlternativeCount = 1, .Span = 6, .Weight = 3},
    // 25: CALL next; POP EAX/ECX/EDX/EBX/ESI/EDI, then the separate POP EBP
    // test. Both share one line, so an offset gives at most one hit.
    {.Message = "CALL next/POP signature found at offset: 0x%x\n",
     .Alternatives = {{0xE8, 0x00, 0x00, 0x00, 0x00, 0x58}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x59},
                      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5A}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B},
                      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5E}, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5F},
                      {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D}},
     .AlternativeCount = 7, .Span = 6, .Weight = 3},
};

const ApiName kApiNameList[kApiNameCount] = {
    {.Name = "UrlDownloadToFile", .Length = 17},
    {.Name = "GetTempPath", .Length = 11},
    {.Name = "GetWindowsDirectory", .Length = 19},
    {.Name = "GetSystemDirectory", .Length = 18},
    {.Name = "WinExec", .Length = 7},
    {.Name = "IsBadReadPtr", .Length = 12},
    {.Name = "IsBadWritePtr", .Length = 13},
    {.Name = "CreateFile", .Length = 10},
    {.Name = "CloseHandle", .Length = 11},
    {.Name = "ReadFile", .Length = 8},
    {.Name = "WriteFile", .Length = 9},
    {.Name = "SetFilePointer", .Length = 14},
    {.Name = "VirtualAlloc", .Length = 12},
    {.Name = "GetProcAddr", .Length = 11},
    {.Name = "LoadLibrary", .Length = 11},
};
// clang-format on

