// Builds small `_VBA_PROJECT` streams and module streams with compiled lines
// in the layout the p-code decoder reads (VBA 6/7), for tests, seeds and
// benchmarks: an identifier table, and lines of operations given by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovba_compressor.h"
#include "pcode/pcode_tables.h"

namespace pcode_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}

// The number of the first project identifier a build gives out (one past
// VBA's own names): VBA 6 0x100, VBA 7 0x104, 64-bit VBA 7 0x107.
inline uint32_t FirstId(uint16_t version, uint16_t platform) {
    if (version < 0x97) return 0x100;
    return platform == 3 ? 0x107 : 0x104;
}

// A `_VBA_PROJECT` stream of `version` (a known one) on `platform` holding
// `names` as its identifiers, no references and no module records.
inline Bytes ProjectStream(const std::vector<std::string>& names, uint16_t version = 0x97, uint16_t platform = 1) {
    Bytes b{0xCC, 0x61};
    Put16(b, version);
    b.push_back(0);
    Put16(b, platform);
    b.resize(0x1E, 0);
    Put16(b, 0);  // references
    Put16(b, 0);
    Put16(b, 0);  // a table of 2-byte entries
    Put16(b, 0);  // a table of 4-byte entries
    Put16(b, 0);
    for (int i = 0; i < 3; ++i) Put16(b, 0xFFFF);  // absent structures
    b.resize(b.size() + 0x64, 0);
    Put16(b, 0);  // module records
    b.resize(b.size() + 6, 0);
    Put32(b, 0);  // a counted table
    b.resize(b.size() + 6, 0);
    const uint32_t last = FirstId(version, platform) - 1;
    Put16(b, last + static_cast<uint32_t>(names.size()));  // next free number
    Put16(b, static_cast<uint32_t>(names.size()));         // records
    Put16(b, last);
    Put32(b, 0);
    for (const std::string& n : names) {
        b.push_back(static_cast<uint8_t>(n.size()));
        b.push_back(0x04);
        b.insert(b.end(), n.begin(), n.end());
        Put32(b, 0);
    }
    b.insert(b.end(), {0x02, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x00, 0x00});
    return b;
}

// The operation word of `mnemonic` for a 32-bit or 64-bit build.
inline uint16_t OpWord(const std::string& mnemonic, bool is64Bit, uint32_t flags = 0) {
    size_t count = 0;
    const PcodeOp* ops = PcodeOps(&count);
    for (uint32_t n = 0; n < 0x400; ++n) {
        size_t i = 0;
        if (PcodeOpIndex(n, is64Bit, &i) && mnemonic == ops[i].Mnemonic)
            return static_cast<uint16_t>(n | (flags << 10));
    }
    return 0xFFFF;
}

// Writes compiled lines. Identifier operands are numbers (Id()); procedure
// definitions are added to the module's table of definitions.
struct ModuleBuilder {
    uint16_t Platform = 1;
    std::vector<Bytes> Lines;
    Bytes Definitions;

    bool Is64() const { return Platform == 3; }
    static uint16_t Id(uint32_t number) { return static_cast<uint16_t>(number << 1); }

    Bytes& NewLine() {
        Lines.emplace_back();
        return Lines.back();
    }
    // An operation with only 16-bit operands.
    void Op(Bytes& line, const std::string& mnemonic, std::vector<uint16_t> operands = {}) {
        Put16(line, OpWord(mnemonic, Is64()));
        for (uint16_t v : operands) Put16(line, v);
    }
    void LitStr(Bytes& line, const std::string& s) {
        Put16(line, OpWord("LitStr", Is64()));
        Put16(line, static_cast<uint32_t>(s.size()));
        line.insert(line.end(), s.begin(), s.end());
        if (s.size() & 1) line.push_back(0);
    }
    // FuncDefn of a procedure named by identifier number `id`.
    void FuncDefn(Bytes& line, uint32_t id) {
        Put16(line, OpWord("FuncDefn", Is64()));
        Put32(line, static_cast<uint32_t>(Definitions.size()));
        Put16(Definitions, 0);
        Put16(Definitions, Id(id));
        Definitions.resize(Definitions.size() + 60, 0);
    }

    // The module stream: the compiled code, then `source` compressed, which
    // starts at *textOffset.
    Bytes Stream(const std::string& source, uint32_t* textOffset) const {
        Bytes b{0x01, 0x16};
        Put16(b, Platform);
        b.resize(0x40, 0);
        // The table of definitions: its place (less 10, or 12 for 64-bit)
        // at 0x11, its size before it.
        const uint32_t defsAt = static_cast<uint32_t>(b.size());
        Set32(b, 0x11, defsAt - (Is64() ? 12 : 10));
        Put32(b, static_cast<uint32_t>(Definitions.size()));
        b.insert(b.end(), Definitions.begin(), Definitions.end());
        const uint32_t tableAt = static_cast<uint32_t>(b.size());
        Set32(b, 0x19, tableAt - 0x3C);
        Put16(b, 0xCAFE);
        Put16(b, 1);
        Put16(b, static_cast<uint32_t>(Lines.size()));
        uint32_t offset = 0;
        for (const Bytes& l : Lines) {
            Put32(b, 0);
            Put16(b, static_cast<uint32_t>(l.size()));
            Put16(b, 0);
            Put32(b, offset);
            offset += static_cast<uint32_t>(l.size());
        }
        b.resize(b.size() + 10, 0);
        for (const Bytes& l : Lines) b.insert(b.end(), l.begin(), l.end());
        *textOffset = static_cast<uint32_t>(b.size());
        const Bytes packed = ovba_test::Compress(Bytes(source.begin(), source.end()));
        b.insert(b.end(), packed.begin(), packed.end());
        return b;
    }
};

}  // namespace pcode_test
