#include "dump/disassembly.h"

#include <Zydis/Zydis.h>

#include <cstdio>

#include "dump/hex_dump.h"

namespace {

constexpr unsigned kListingLines = 16;

// The decoder and formatter are set up once: 32-bit code, Intel syntax.
struct Disassembler {
    ZydisDecoder Decoder;
    ZydisFormatter Formatter;
    bool Ready = false;
};

Disassembler& SharedDisassembler() {
    static Disassembler d;
    if (!d.Ready) {
        ZydisDecoderInit(&d.Decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
        ZydisFormatterInit(&d.Formatter, ZYDIS_FORMATTER_STYLE_INTEL);
        // "dword ptr fs:[0x30]": sizes always shown, lower-case hex without
        // padding, negative immediates and displacements with their sign.
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE, ZYDIS_PADDING_DISABLED);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_RELATIVE, ZYDIS_PADDING_DISABLED);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_DISP_PADDING, ZYDIS_PADDING_DISABLED);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
        ZydisFormatterSetProperty(&d.Formatter, ZYDIS_FORMATTER_PROP_IMM_SIGNEDNESS, ZYDIS_SIGNEDNESS_SIGNED);
        d.Ready = true;
    }
    return d;
}

// "00000200  64 A1 30 00 00 00        mov eax, ..." : offset, bytes, text.
void PrintLine(uint32_t offset, const uint8_t* bytes, size_t n, const char* text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char cells[3 * ZYDIS_MAX_INSTRUCTION_LENGTH + 1];
    size_t k = 0;
    for (size_t i = 0; i < n && i < ZYDIS_MAX_INSTRUCTION_LENGTH; ++i) {
        if (i > 0) cells[k++] = ' ';
        cells[k++] = kHex[bytes[i] >> 4];
        cells[k++] = kHex[bytes[i] & 0xF];
    }
    cells[k] = '\0';
    std::printf("%08x  %-24s %s\n", offset, cells, text);
}

}  // namespace

void DumpDisassembly(ByteView region, uint32_t start) {
    Disassembler& d = SharedDisassembler();
    std::fputc('\n', stdout);
    uint64_t pos = start;
    for (unsigned line = 0; line < kListingLines; ++line) {
        if (pos >= region.size) {
            std::printf("%08x  ; end of data: %u of %u instructions listed\n", static_cast<uint32_t>(pos), line,
                        kListingLines);
            break;
        }
        const uint8_t* p = region.data + pos;
        const size_t left = region.size - static_cast<size_t>(pos);
        ZydisDecodedInstruction instr;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        const ZyanStatus st = ZydisDecoderDecodeFull(&d.Decoder, p, left, &instr, ops);
        if (st == ZYDIS_STATUS_NO_MORE_DATA) {
            PrintLine(static_cast<uint32_t>(pos), p, left, "; instruction cut off by the end of data");
            break;
        }
        if (!ZYAN_SUCCESS(st)) {
            char text[16];
            std::snprintf(text, sizeof(text), "db 0x%02x", p[0]);
            PrintLine(static_cast<uint32_t>(pos), p, 1, text);
            pos += 1;
            continue;
        }
        char text[256];
        if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&d.Formatter, &instr, ops, instr.operand_count_visible,
                                                          text, sizeof(text), pos, ZYAN_NULL)))
            std::snprintf(text, sizeof(text), "(unformattable)");
        PrintLine(static_cast<uint32_t>(pos), p, instr.length, text);
        pos += instr.length;
    }
    PrintDumpEnd();
}
