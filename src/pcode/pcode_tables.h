// The fixed tables of the p-code decoder (data only; see pcode.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcode/pcode.h"

// One operation of the compiled code: its name, its operands in order (one
// letter each: N identifier number, W 16-bit value, I object table entry,
// F procedure, V variable, R type, T array type, C context; N, W and I take
// 16 bits, the others 32) and whether a counted byte string follows them.
struct PcodeOp {
    const char* Mnemonic;
    const char* Operands;
    bool VarArg;
};

// The operations in 64-bit VBA 7 numbering.
const PcodeOp* PcodeOps(size_t* count);

// The table index of operation `number` (the low ten bits of an operation
// word) of a 32-bit or 64-bit build; false past the table.
bool PcodeOpIndex(uint32_t number, bool is64Bit, size_t* index);

// VBA's own name for identifier number `number` (below the project's first),
// "" when the decoder has none to vouch for.
const char* PcodeBuiltinName(uint32_t number, uint8_t vbaMajor);
