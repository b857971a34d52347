// The formula decoder: a parsed formula's tokens (Rgce, reverse Polish
// order) back to the text Excel shows, for the BIFF8 and BIFF12 layouts.
// Each token pushes a text or combines the texts on the stack; the bytes
// copied are counted against a budget proportional to the tokens' size, so
// that deeply nested formulas cost linear time (their text is cut instead).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "xlm/xlm_internal.h"

namespace {

const char* ErrorText(uint8_t code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        case 0x2B: return "#GETTING_DATA";
        default: return nullptr;
    }
}

struct BinaryOp {
    uint8_t Ptg;
    const char* Text;
};
constexpr BinaryOp kBinaryOps[] = {
    {0x03, "+"}, {0x04, "-"}, {0x05, "*"}, {0x06, "/"}, {0x07, "^"}, {0x08, "&"}, {0x09, "<"},
    {0x0A, "<="}, {0x0B, "="}, {0x0C, ">="}, {0x0D, ">"}, {0x0E, "<>"}, {0x0F, " "}, {0x10, ","}, {0x11, ":"},
};

std::string Hex(const char* prefix, uint32_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%s 0x%0*" PRIX32 ">", prefix, digits, v);
    return buf;
}

struct Decoder {
    ByteView In;
    const XlmFormulaContext* C = nullptr;
    XlmDecodeResult* Out = nullptr;
    std::vector<std::string> Stack;
    uint64_t Work = 0;
    uint64_t Budget = 0;
    uint64_t Pos = 0;
    bool Biff12 = false;
    bool Biff5 = false;
    bool Stopped = false;
    std::string StopNote;  // said after the text when decoding stopped

    void Stop(std::string note) {
        Stopped = true;
        StopNote = std::move(note);
    }
    void Truncated() {
        Out->Truncated = true;
        Stop("<formula truncated>");
    }
    void UnknownToken(uint8_t ptg) {
        Out->Unknown = true;
        Stop(Hex("ptg", ptg, 2));
    }

    // Counts the bytes a new text costs; false (and stop) past the budget.
    bool Spend(size_t n) {
        Work += n;
        if (Work > Budget) {
            Out->TooComplex = true;
            Stop("<formula too complex: cut>");
            return false;
        }
        return true;
    }
    void Push(std::string s) {
        if (!Spend(s.size())) return;
        if (ClipXlmText(&s)) Out->TooComplex = true;
        Stack.push_back(std::move(s));
    }
    bool Pop(size_t n) {
        if (Stack.size() < n) {
            Out->Truncated = true;
            Stop("<formula stack empty>");
            return false;
        }
        return true;
    }

    bool U8(uint8_t* v) {
        if (!ReadU8(In, Pos, v)) return Truncated(), false;
        Pos += 1;
        return true;
    }
    bool U16(uint16_t* v) {
        if (!ReadU16LE(In, Pos, v)) return Truncated(), false;
        Pos += 2;
        return true;
    }
    bool U32(uint32_t* v) {
        if (!ReadU32LE(In, Pos, v)) return Truncated(), false;
        Pos += 4;
        return true;
    }
    bool Skip(uint64_t n) {
        if (!Fits(In, Pos, n)) return Truncated(), false;
        Pos += n;
        return true;
    }
    bool Row(uint32_t* v) {
        if (Biff12) return U32(v);
        uint16_t r = 0;
        if (!U16(&r)) return false;
        *v = r;
        return true;
    }

    // "$A$1" from a row and a column word (bit 15: row relative, bit 14:
    // column relative, low 14 bits the column).
    static std::string CellRef(uint32_t row, uint16_t colWord) {
        std::string s;
        if ((colWord & 0x4000) == 0) s += '$';
        s += XlmColumnText(colWord & 0x3FFFu);
        if ((colWord & 0x8000) == 0) s += '$';
        s += std::to_string(static_cast<uint64_t>(row) + 1);
        return s;
    }
    // R1C1 text of a reference relative to the formula's cell (ptgRefN,
    // ptgAreaN): relative parts are signed offsets.
    std::string RelativeRef(uint32_t row, uint16_t colWord) const {
        std::string s = "R";
        if (colWord & 0x8000) {
            const int64_t off = Biff12 ? static_cast<int32_t>(row) : static_cast<int16_t>(static_cast<uint16_t>(row));
            if (off != 0) s += XlmJoin({"[", std::to_string(off), "]"});
        } else {
            s += std::to_string(static_cast<uint64_t>(row) + 1);
        }
        s += "C";
        if (colWord & 0x4000) {
            int64_t off;
            if (Biff12) {
                const uint16_t c = colWord & 0x3FFF;
                off = (c & 0x2000) ? static_cast<int64_t>(c) - 0x4000 : c;
            } else {
                off = static_cast<int8_t>(static_cast<uint8_t>(colWord & 0xFF));
            }
            if (off != 0) s += XlmJoin({"[", std::to_string(off), "]"});
        } else {
            s += std::to_string(static_cast<uint64_t>(colWord & 0x3FFF) + 1);
        }
        return s;
    }

    std::string SheetPrefix(uint16_t ixti) const {
        if (C->SheetPrefixes != nullptr && ixti < C->SheetPrefixes->size()) return (*C->SheetPrefixes)[ixti];
        return XlmJoin({"<sheet ", std::to_string(ixti), ">!"});
    }

    // BIFF5 keeps the relative flags in the row word and the column in a
    // byte; the result is the BIFF8 form.
    bool Biff5Cell(uint32_t* row, uint16_t* col) {
        uint16_t r = 0;
        uint8_t c = 0;
        if (!U16(&r) || !U8(&c)) return false;
        *row = r & 0x3FFFu;
        *col = static_cast<uint16_t>(c | (r & 0xC000u));
        return true;
    }

    bool ReadRef(bool relative, std::string* s) {
        uint32_t row = 0;
        uint16_t col = 0;
        if (Biff5) {
            if (!Biff5Cell(&row, &col)) return false;
            *s = CellRef(row, col);
            return true;
        }
        if (!Row(&row) || !U16(&col)) return false;
        *s = relative ? RelativeRef(row, col) : CellRef(row, col);
        return true;
    }
    bool ReadArea(bool relative, std::string* s) {
        uint32_t r1 = 0, r2 = 0;
        uint16_t c1 = 0, c2 = 0;
        if (Biff5) {
            uint16_t w1 = 0, w2 = 0;
            uint8_t b1 = 0, b2 = 0;
            if (!U16(&w1) || !U16(&w2) || !U8(&b1) || !U8(&b2)) return false;
            *s = XlmJoin({CellRef(w1 & 0x3FFFu, static_cast<uint16_t>(b1 | (w1 & 0xC000u))), ":",
                          CellRef(w2 & 0x3FFFu, static_cast<uint16_t>(b2 | (w2 & 0xC000u)))});
            return true;
        }
        if (!Row(&r1) || !Row(&r2) || !U16(&c1) || !U16(&c2)) return false;
        *s = relative ? XlmJoin({RelativeRef(r1, c1), ":", RelativeRef(r2, c2)}) : XlmJoin({CellRef(r1, c1), ":", CellRef(r2, c2)});
        return true;
    }

    bool ReadString(std::string* s) {
        std::string text;
        if (Biff12) {
            uint16_t cch = 0;
            if (!U16(&cch)) return false;
            ByteView chars;
            if (!SubView(In, Pos, uint64_t{cch} * 2, &chars)) return Truncated(), false;
            AppendUtf16Le(chars, cch, &text);
            Pos += uint64_t{cch} * 2;
        } else if (Biff5) {
            uint8_t cch = 0;
            ByteView chars;
            if (!U8(&cch)) return false;
            if (!SubView(In, Pos, cch, &chars)) return Truncated(), false;
            AppendLatin1(chars, &text);
            Pos += cch;
        } else {
            uint8_t cch = 0, flags = 0;
            if (!U8(&cch) || !U8(&flags)) return false;
            const uint64_t n = (flags & 1) ? uint64_t{cch} * 2 : cch;
            ByteView chars;
            if (!SubView(In, Pos, n, &chars)) return Truncated(), false;
            if (flags & 1) AppendUtf16Le(chars, cch, &text);
            else AppendLatin1(chars, &text);
            Pos += n;
        }
        s->clear();
        s->reserve(text.size() + 2);
        s->push_back('"');
        for (char c : text) {
            if (c == '"') *s += '"';
            *s += c;
        }
        *s += '"';
        return true;
    }

    void Call(std::string name, size_t argc) {
        if (!Pop(argc)) return;
        const size_t first = Stack.size() - argc;
        size_t n = name.size() + 2 + argc;
        for (size_t i = first; i < Stack.size(); ++i) n += Stack[i].size();
        if (!Spend(n)) return;
        std::string s = std::move(name);
        s += '(';
        for (size_t i = first; i < Stack.size(); ++i) {
            if (i != first) s += ',';
            s += Stack[i];
            if (s.size() > kXlmFormulaTextLimit) break;
        }
        s += ')';
        if (ClipXlmText(&s)) Out->TooComplex = true;
        Stack.resize(first);
        Stack.push_back(std::move(s));
    }

    void Func() {
        uint16_t iftab = 0;
        if (!U16(&iftab)) return;
        const char* name = XlmFunctionName(iftab);
        const int args = XlmFunctionFixedArgs(iftab);
        if (name == nullptr || args < 0) {
            Out->Unknown = true;
            Stop(Hex("function", iftab, 4));
            return;
        }
        Call(name, static_cast<size_t>(args));
    }

    void FuncVar() {
        uint8_t argc = 0;
        uint16_t tab = 0;
        if (!U8(&argc) || !U16(&tab)) return;
        argc &= 0x7F;
        const bool command = (tab & 0x8000) != 0;
        const uint16_t index = tab & 0x7FFF;
        if (!command && index == 0xFF) {  // a user-defined or add-in function: its name is the first argument
            if (argc == 0 || !Pop(argc)) {
                if (!Stopped) Truncated();
                return;
            }
            const size_t at = Stack.size() - argc;
            std::string name = std::move(Stack[at]);
            Stack.erase(Stack.begin() + static_cast<std::ptrdiff_t>(at));
            Call(std::move(name), argc - 1u);
            return;
        }
        const char* name = command ? XlmCommandName(index) : XlmFunctionName(index);
        if (name == nullptr) {
            Out->Unknown = true;
            Call(Hex(command ? "command" : "function", index, 4), argc);
            return;
        }
        Call(name, argc);
    }

    void Attr() {
        uint8_t grbit = 0;
        uint16_t data = 0;
        if (!U8(&grbit) || !U16(&data)) return;
        if (grbit & 0x04) {  // tAttrChoose: a jump table of data + 1 offsets
            Skip((uint64_t{data} + 1) * 2);
            return;
        }
        if (grbit & 0x10) {  // tAttrSum: SUM of the one argument
            Call("SUM", 1);
        }
        // tAttrVolatile, tAttrIf, tAttrGoto, tAttrSpace, tAttrBaxcel: no value
    }

    void Token(uint8_t ptg) {
        for (const BinaryOp& op : kBinaryOps) {
            if (op.Ptg != ptg) continue;
            if (!Pop(2)) return;
            std::string b = std::move(Stack.back());
            Stack.pop_back();
            if (!Spend(b.size() + 2)) return;
            std::string& a = Stack.back();
            a += op.Text;
            a += b;
            if (ClipXlmText(&a)) Out->TooComplex = true;
            return;
        }
        switch (ptg) {
            case 0x01: {  // ptgExp: a shared or array formula's anchor
                if (Biff12 || Biff5) return UnknownToken(ptg);
                uint16_t r = 0, c = 0;
                if (!U16(&r) || !U16(&c)) return;
                return Push(XlmJoin({"<shared formula ", XlmCellText(r, c), ">"}));
            }
            case 0x02: {  // ptgTbl
                if (Biff12 || Biff5) return UnknownToken(ptg);
                uint16_t r = 0, c = 0;
                if (!U16(&r) || !U16(&c)) return;
                return Push(XlmJoin({"<table ", XlmCellText(r, c), ">"}));
            }
            case 0x12: case 0x13: case 0x14: case 0x15: {
                if (!Pop(1)) return;
                std::string& a = Stack.back();
                if (!Spend(a.size() + 2)) return;
                if (ptg == 0x12) a = XlmJoin({"+", a});
                else if (ptg == 0x13) a = XlmJoin({"-", a});
                else if (ptg == 0x14) a += '%';
                else a = XlmJoin({"(", a, ")"});
                if (ClipXlmText(&a)) Out->TooComplex = true;
                return;
            }
            case 0x16: return Push("");
            case 0x17: {
                std::string s;
                if (ReadString(&s)) Push(std::move(s));
                return;
            }
            case 0x19: return Attr();
            case 0x1C: {
                uint8_t e = 0;
                if (!U8(&e)) return;
                const char* t = ErrorText(e);
                return Push(t != nullptr ? t : Hex("error", e, 2));
            }
            case 0x1D: {
                uint8_t b = 0;
                if (!U8(&b)) return;
                return Push(b ? "TRUE" : "FALSE");
            }
            case 0x1E: {
                uint16_t v = 0;
                if (!U16(&v)) return;
                return Push(std::to_string(v));
            }
            case 0x1F: {
                uint64_t bits = 0;
                if (!ReadU64LE(In, Pos, &bits)) return Truncated();
                Pos += 8;
                double d;
                static_assert(sizeof d == sizeof bits);
                __builtin_memcpy(&d, &bits, sizeof d);
                char buf[40];
                std::snprintf(buf, sizeof buf, "%.15g", d);
                return Push(buf);
            }
            default: break;
        }
        if (ptg < 0x20 || ptg > 0x7F) return UnknownToken(ptg);
        if (Biff5) {
            // Only the tokens whose BIFF5 layout the decoder reads.
            const uint8_t base = static_cast<uint8_t>((ptg & 0x1F) | 0x20);
            if (base != 0x21 && base != 0x22 && base != 0x24 && base != 0x25) return UnknownToken(ptg);
        }
        switch (static_cast<uint8_t>((ptg & 0x1F) | 0x20)) {
            case 0x20:  // ptgArray: the values follow the formula
                if (Biff12 || !Skip(7)) return Biff12 ? UnknownToken(ptg) : void();
                return Push("{array}");
            case 0x21: return Func();
            case 0x22: return FuncVar();
            case 0x23: {
                uint32_t idx = 0;
                if (!U32(&idx)) return;
                if (C->DefinedNames != nullptr && idx >= 1 && idx <= C->DefinedNames->size())
                    return Push((*C->DefinedNames)[idx - 1]);
                return Push(XlmJoin({"<name ", std::to_string(idx), ">"}));
            }
            case 0x24: case 0x2C: {
                std::string s;
                if (ReadRef((ptg & 0x1F) == 0x0C, &s)) Push(std::move(s));
                return;
            }
            case 0x25: case 0x2D: {
                std::string s;
                if (ReadArea((ptg & 0x1F) == 0x0D, &s)) Push(std::move(s));
                return;
            }
            case 0x26: case 0x27: case 0x28:  // ptgMemArea, ptgMemErr, ptgMemNoMem: the subexpression follows
                Skip(6);
                return;
            case 0x29:  // ptgMemFunc
                Skip(2);
                return;
            case 0x2A:
                if (Skip(Biff12 ? 6 : 4)) Push("#REF!");
                return;
            case 0x2B:
                if (Skip(Biff12 ? 12 : 8)) Push("#REF!");
                return;
            case 0x39: {
                uint16_t ixti = 0;
                uint32_t idx = 0;
                if (!U16(&ixti) || !U32(&idx)) return;
                const std::vector<std::string>* names =
                    C->ExternNames != nullptr && ixti < C->ExternNames->size() ? (*C->ExternNames)[ixti] : nullptr;
                if (names != nullptr && idx >= 1 && idx <= names->size()) return Push((*names)[idx - 1]);
                return Push(XlmJoin({"<external name ", std::to_string(ixti), ":", std::to_string(idx), ">"}));
            }
            case 0x3A: case 0x3B: {
                uint16_t ixti = 0;
                if (!U16(&ixti)) return;
                std::string s;
                if ((ptg & 0x1F) == 0x1A ? ReadRef(false, &s) : ReadArea(false, &s)) Push(SheetPrefix(ixti) + s);
                return;
            }
            case 0x3C: case 0x3D: {
                uint16_t ixti = 0;
                if (!U16(&ixti)) return;
                const uint64_t n = (ptg & 0x1F) == 0x1C ? (Biff12 ? 6 : 4) : (Biff12 ? 12 : 8);
                if (Skip(n)) Push(SheetPrefix(ixti) + "#REF!");
                return;
            }
            default: return UnknownToken(ptg);
        }
    }

    void Run() {
        while (!Stopped && Pos < In.size) {
            const uint8_t ptg = In.data[Pos++];
            Token(ptg);
        }
        std::string text;
        for (size_t i = 0; i < Stack.size(); ++i) {
            if (i != 0) text += ' ';
            text += Stack[i];
            if (text.size() > kXlmFormulaTextLimit) break;
        }
        if (Stopped) {
            if (!text.empty()) text += ' ';
            text += StopNote;
        }
        if (ClipXlmText(&text)) Out->TooComplex = true;
        Out->Text = std::move(text);
    }
};

}  // namespace

void DecodeXlmFormula(ByteView rgce, const XlmFormulaContext& ctx, XlmDecodeResult* out) {
    *out = XlmDecodeResult{};
    Decoder d;
    d.In = rgce;
    d.C = &ctx;
    d.Out = out;
    d.Biff12 = ctx.Layout == XlmTokenLayout::Biff12;
    d.Biff5 = ctx.Layout == XlmTokenLayout::Biff5;
    d.Budget = uint64_t{kXlmDecodeWorkFloor} + uint64_t{kXlmDecodeWorkPerByte} * rgce.size;
    d.Run();
}
