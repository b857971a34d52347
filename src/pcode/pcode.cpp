// The `_VBA_PROJECT` stream's identifier table and the compiled lines of a
// module stream (see pcode.h for what is decoded and why).
#include "pcode/pcode.h"

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "base/limits.h"
#include "pcode/pcode_tables.h"

namespace {

constexpr uint16_t kProjectMagic = 0x61CC;
constexpr uint16_t kLineTableMagic = 0xCAFE;
constexpr uint16_t kModuleMagic = 0x1601;
// The identifier table is followed by these bytes in every project we read;
// finding them tells that the walk over the variable-length parts before it
// kept in step.
constexpr uint8_t kIdentifierTableEnd[] = {0x02, 0xFF, 0xFF, 0x01, 0x01};
// Platforms (the stream's third reserved field).
constexpr uint16_t kPlatformWin32 = 1;
constexpr uint16_t kPlatformMac = 2;
constexpr uint16_t kPlatformWin64 = 3;
constexpr uint16_t kPlatformBigEndian = 0x0E;
// The identifier number that stands for Me.
constexpr uint32_t kMeNumber = 0x7FFF;

// A cursor over untrusted bytes: every read is checked, the first one that
// does not fit clears Ok and every later one fails too. Positions are 64-bit
// and every step at most 2^32 * 16, so they cannot wrap.
struct Cursor {
    ByteView V;
    uint64_t Pos = 0;
    bool Ok = true;

    uint8_t U8() {
        uint8_t v = 0;
        if (Ok && !ReadU8(V, Pos, &v)) Ok = false;
        Pos += 1;
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        if (Ok && !ReadU16LE(V, Pos, &v)) Ok = false;
        Pos += 2;
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        if (Ok && !ReadU32LE(V, Pos, &v)) Ok = false;
        Pos += 4;
        return v;
    }
    void Skip(uint64_t n) {
        Pos += n;
        if (Pos > V.size) Ok = false;
    }
    // A structure counted by a 16-bit (or 32-bit) number of elements of
    // `element` bytes; an all-ones count means the structure is absent.
    void SkipCounted16(uint64_t element) {
        const uint16_t n = U16();
        if (n != 0xFFFF) Skip(n * element);
    }
    void SkipCounted32(uint64_t element) {
        const uint32_t n = U32();
        if (n != 0xFFFFFFFF) Skip(n * element);
    }
};

std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string NotDecoded(uint16_t version, const char* why) {
    std::string s = "p-code of version " + Hex(version, 2) + " not decoded";
    if (why[0] != '\0') s += std::string(": ") + why;
    return s;
}

// Walks the variable-length parts of the stream up to its identifier table
// (references, module records, ...), reading only their lengths.
void SkipToIdentifiers(Cursor& c, uint16_t version) {
    c.Pos = 0x1E;
    const uint16_t references = c.U16();
    c.Skip(2);
    for (uint32_t i = 0; i < references && c.Ok; ++i) {
        const uint16_t length = c.U16();
        if (length == 0) {
            c.Skip(6);
        } else if (length < 5) {
            c.Skip(length);
        } else {
            // The reference's kind: the third UTF-16 unit of "*\G", "*\C", ...
            uint8_t kind = 0;
            if (c.Ok && !ReadU8(c.V, c.Pos + 4, &kind)) c.Ok = false;
            c.Skip(length);
            if (kind == 'C' || kind == 'D') c.SkipCounted16(1);
        }
        c.Skip(10);
        if (c.U16() != 0) {
            c.SkipCounted16(1);
            const uint16_t n = c.U16();
            if (n != 0) c.Skip(2);
            c.Skip(uint64_t{n} + 30);
        }
    }
    c.SkipCounted16(2);
    c.SkipCounted16(4);
    c.Skip(2);
    for (int i = 0; i < 3; ++i) c.SkipCounted16(1);
    c.Skip(0x64);
    const uint16_t modules = c.U16();
    for (uint32_t i = 0; i < modules && c.Ok; ++i) {
        c.SkipCounted16(1);
        c.SkipCounted16(1);
        c.SkipCounted16(1);
        c.Skip(2);
        if (version >= 0x6B) c.SkipCounted16(1);
        c.SkipCounted16(1);
        c.Skip(6);
        c.SkipCounted16(8);
        c.Skip(11);
    }
    c.Skip(6);
    c.SkipCounted32(1);
    c.Skip(6);
}

}  // namespace

bool ReadVbaProjectStream(ByteView stream, PcodeProject* out) {
    *out = PcodeProject{};
    PcodeProject& p = *out;
    uint16_t magic = 0;
    if (!ReadU16LE(stream, 0, &magic) || magic != kProjectMagic) {
        p.Problem = "not a _VBA_PROJECT stream: it does not begin with 0x61CC";
        return false;
    }
    if (!ReadU16LE(stream, 2, &p.Version) || !ReadU16LE(stream, 5, &p.Platform)) {
        p.Problem = "the _VBA_PROJECT stream ends inside its header";
        return false;
    }
    const PcodeVersionRow* row = FindPcodeVersion(p.Version);
    if (row == nullptr) {
        p.Problem = NotDecoded(p.Version, "");
        return false;
    }
    p.VbaMajor = row->VbaMajor;
    p.Office = row->Office;
    p.Is64Bit = p.Platform == kPlatformWin64;
    if (p.Platform == kPlatformBigEndian) {
        p.Problem = NotDecoded(p.Version, "big-endian (PowerPC Macintosh) layout");
        return false;
    }
    if (p.Platform != kPlatformWin32 && p.Platform != kPlatformMac && p.Platform != kPlatformWin64) {
        p.Problem = NotDecoded(p.Version, ("unknown platform " + Hex(p.Platform, 4)).c_str());
        return false;
    }
    if (p.Is64Bit && p.VbaMajor < 7) {
        p.Problem = NotDecoded(p.Version, "a 64-bit platform for a VBA build that has none");
        return false;
    }

    Cursor c{stream};
    SkipToIdentifiers(c, p.Version);
    const uint64_t header = c.Pos;
    const uint16_t next = c.U16();   // one past the last number in use
    const uint16_t records = c.U16();
    const uint16_t last = c.U16();   // the number before the project's first
    c.Skip(4);
    if (!c.Ok) {
        p.Problem = "the _VBA_PROJECT stream ends before its identifier table";
        return false;
    }
    // The table holds `records` entries; the last next-last of them are the
    // project's identifiers, the ones before are left over from earlier
    // compilations and have a longer header.
    if (next < last || records < uint32_t{next} - last) {
        p.Problem = "the identifier table's counts disagree (offset " + Hex(header, 4) + ")";
        return false;
    }
    const uint32_t count = uint32_t{next} - last;
    const uint32_t stale = records - count;
    for (uint32_t i = 0; i < stale && c.Ok; ++i) {
        c.Skip(4);
        const uint8_t length = c.U8();
        const uint8_t type = c.U8();
        if (type > 0x7F) c.Skip(6);
        c.Skip(length);
    }
    p.Identifiers.reserve(std::min<size_t>(count, stream.size / 2));
    for (uint32_t i = 0; i < count && c.Ok; ++i) {
        uint8_t length = c.U8();
        uint8_t type = c.U8();
        bool keyword = false;
        if (length == 0 && type == 0) {
            c.Skip(2);
            length = c.U8();
            type = c.U8();
            keyword = true;
        }
        if (type & 0x80) c.Skip(6);
        ByteView name;
        if (c.Ok && !SubView(stream, c.Pos, length, &name)) c.Ok = false;
        c.Skip(length);
        if (!keyword) c.Skip(4);
        if (c.Ok) p.Identifiers.emplace_back(reinterpret_cast<const char*>(name.data), name.size);
    }
    ByteView end;
    if (!c.Ok || !SubView(stream, c.Pos, sizeof kIdentifierTableEnd, &end) ||
        std::string_view(reinterpret_cast<const char*>(end.data), end.size) !=
            std::string_view(reinterpret_cast<const char*>(kIdentifierTableEnd), sizeof kIdentifierTableEnd)) {
        p.Identifiers.clear();
        p.Problem = "the identifier table does not end where its layout says (offset " + Hex(header, 4) + ")";
        return false;
    }
    p.FirstProjectId = uint32_t{last} + 1;
    p.Decodable = true;
    return true;
}

namespace {

// A list of distinct entries under the module's limits. The entries seen
// are views of the input (the project's identifiers, the module's bytes),
// which outlive the decoding.
struct KeptList {
    std::vector<std::string>* Out = nullptr;
    std::unordered_set<std::string_view> Seen;
};

struct ModuleState {
    const PcodeProject* Project = nullptr;
    PcodeModule* Out = nullptr;
    KeptList Identifiers, Builtins, Calls, Procedures, Strings;
    uint64_t StringBytes = 0;
};

void Keep(ModuleState& s, KeptList& list, std::string_view text, bool isString) {
    if (list.Seen.count(text) != 0) return;
    if (list.Out->size() >= kPcodeListLimit || (isString && text.size() > kPcodeStringBytesLimit - s.StringBytes)) {
        s.Out->LimitReached = true;
        ++s.Out->Dropped;
        return;
    }
    if (isString) s.StringBytes += text.size();
    list.Seen.insert(text);
    list.Out->emplace_back(text);
}

// What one line gives, kept only once the whole line has been read.
enum class ItemKind : uint8_t { Identifier, Builtin, Call, Procedure, String };
struct LineItem {
    ItemKind Kind;
    std::string_view Text;
};

// What the decoder does with an operation beyond stepping over it.
enum OpRole : uint8_t { kRoleOther, kRoleCall, kRoleLabel, kRoleString };

// One role per row of the operation table, worked out once from the names.
const std::vector<uint8_t>& OpRoles() {
    static const std::vector<uint8_t> roles = [] {
        size_t count = 0;
        const PcodeOp* ops = PcodeOps(&count);
        std::vector<uint8_t> r(count, kRoleOther);
        for (size_t i = 0; i < count; ++i) {
            const std::string_view m = ops[i].Mnemonic;
            if (m == "ArgsCall" || m == "ArgsMemCall" || m == "ArgsMemCallWith" || m == "ArgsLd" || m == "ArgsMemLd" ||
                m == "ArgsMemLdWith")
                r[i] = kRoleCall;
            else if (m == "OnError" || m == "Resume")
                r[i] = kRoleLabel;
            else if (m == "LitStr")
                r[i] = kRoleString;
        }
        return r;
    }();
    return roles;
}

// Names identifier number `word` (the number is its upper 15 bits) into
// *items; false (with *problem) when the number is past the project's table.
bool NameOperand(const ModuleState& s, uint16_t word, bool call, std::vector<LineItem>* items, std::string* problem) {
    const PcodeProject& p = *s.Project;
    const uint32_t number = word >> 1;
    std::string_view name;
    ItemKind kind = ItemKind::Builtin;
    if (number == kMeNumber) {
        name = "Me";
    } else if (number >= p.FirstProjectId) {
        const uint32_t i = number - p.FirstProjectId;
        if (i >= p.Identifiers.size()) {
            *problem = "identifier number " + Hex(number, 4) + " is past the project's table";
            return false;
        }
        name = p.Identifiers[i];
        kind = ItemKind::Identifier;
    } else {
        name = PcodeBuiltinName(number, p.VbaMajor);
    }
    if (name.empty()) return true;
    items->push_back({kind, name});
    if (call) items->push_back({ItemKind::Call, name});
    return true;
}

// Reads the operations of one line (the bytes `line`) into *items; false
// with *problem when they do not fit the layout.
bool DecodeLine(const ModuleState& s, ByteView line, ByteView definitions, std::vector<LineItem>* items,
                uint64_t* operations, std::string* problem) {
    const PcodeProject& p = *s.Project;
    size_t opCount = 0;
    const PcodeOp* ops = PcodeOps(&opCount);
    const std::vector<uint8_t>& roles = OpRoles();
    Cursor c{line};
    while (c.Ok && c.Pos < line.size) {
        const uint16_t word = c.U16();
        if (!c.Ok) break;
        const uint32_t number = word & 0x3FFu;
        const uint32_t flags = word >> 10;
        size_t index = 0;
        if (!PcodeOpIndex(number, p.Is64Bit, &index)) {
            *problem = "operation number " + Hex(number, 3) + " is not known";
            return false;
        }
        const PcodeOp& op = ops[index];
        const uint8_t role = roles[index];
        ++*operations;
        for (const char* a = op.Operands; *a != '\0' && c.Ok; ++a) {
            switch (*a) {
                case 'N': {
                    const uint16_t v = c.U16();
                    if (!c.Ok) break;
                    // On Error and Resume use the operand for a label only
                    // when no flag says Next or GoTo 0.
                    if (role == kRoleLabel && (flags != 0 || v == 0)) break;
                    if (!NameOperand(s, v, role == kRoleCall, items, problem)) return false;
                    break;
                }
                case 'W':
                case 'I':
                    c.Skip(2);
                    break;
                default: {
                    const uint32_t v = c.U32();
                    if (!c.Ok) break;
                    if (*a == 'C' && p.Is64Bit) c.Skip(4);
                    if (*a == 'V' && (flags & 0x10) != 0) c.Skip(2);
                    if (*a == 'F' || *a == 'V' || *a == 'R') {
                        // The definition's record: its name's number follows
                        // a 16-bit flags field.
                        uint16_t nameWord = 0;
                        if (!ReadU16LE(definitions, uint64_t{v} + 2, &nameWord)) {
                            *problem = "a definition lies outside the module's table of definitions";
                            return false;
                        }
                        const size_t before = items->size();
                        if (!NameOperand(s, nameWord, false, items, problem)) return false;
                        if (*a == 'F' && items->size() > before && (*items)[before].Kind == ItemKind::Identifier)
                            items->push_back({ItemKind::Procedure, (*items)[before].Text});
                    }
                    break;
                }
            }
        }
        if (op.VarArg && c.Ok) {
            const uint16_t n = c.U16();
            ByteView bytes;
            if (c.Ok && !SubView(line, c.Pos, n, &bytes)) c.Ok = false;
            if (c.Ok && role == kRoleString)
                items->push_back({ItemKind::String, std::string_view(reinterpret_cast<const char*>(bytes.data), n)});
            c.Skip(uint64_t{n} + (n & 1u));
        }
    }
    if (!c.Ok || c.Pos != line.size) {
        *problem = "its operations do not end where the line does";
        return false;
    }
    return true;
}

std::string LineProblem(uint32_t line, const std::string& what) {
    return "compiled line " + std::to_string(line + 1) + ": " + what;
}

}  // namespace

bool DecodeModulePcode(const PcodeProject& project, ByteView stream, uint32_t textOffset, PcodeModule* out) {
    *out = PcodeModule{};
    PcodeModule& m = *out;
    if (!project.Decodable) {
        m.Problem = project.Problem.empty() ? "the project's identifier table was not read" : project.Problem;
        return false;
    }
    if (textOffset == 0) {
        m.Problem = "the module has no compiled code (its source starts at offset 0)";
        return false;
    }
    // The compiled code lies before the source.
    const ByteView cache{stream.data, std::min<size_t>(stream.size, textOffset)};
    uint16_t magic = 0, platform = 0;
    if (!ReadU16LE(cache, 0, &magic) || !ReadU16LE(cache, 2, &platform) || magic != kModuleMagic ||
        platform != project.Platform) {
        m.Problem = "the module stream's header does not match the project's";
        return false;
    }
    Cursor c{cache};
    if (project.VbaMajor >= 6) {
        c.Pos = 0x19;
    } else {
        c.Pos = 11;
        c.SkipCounted32(1);
        c.Skip(64);
        c.SkipCounted16(16);
        c.SkipCounted32(1);
        c.Skip(6);
        c.SkipCounted32(1);
        c.Skip(77);
    }
    const uint64_t tableAt = uint64_t{c.U32()} + 0x3C;
    uint16_t tableMagic = 0, lines = 0;
    if (!c.Ok || !ReadU16LE(cache, tableAt, &tableMagic) || tableMagic != kLineTableMagic ||
        !ReadU16LE(cache, tableAt + 4, &lines)) {
        m.Problem = "no line table where the layout puts it";
        return false;
    }
    const uint64_t entries = tableAt + 6;
    const uint64_t codeStart = entries + uint64_t{lines} * 12 + 10;
    if (codeStart > cache.size) {
        m.Problem = "the line table runs past the compiled code";
        return false;
    }
    // First pass: every line must lie inside the compiled code, and together
    // they may not claim more bytes than it holds (lines do not overlap), so
    // decoding them costs no more than one read of the module.
    uint64_t claimed = 0;
    uint32_t codeLines = 0;
    for (uint32_t i = 0; i < lines; ++i) {
        uint16_t length = 0;
        uint32_t offset = 0;
        ReadU16LE(cache, entries + uint64_t{i} * 12 + 4, &length);
        ReadU32LE(cache, entries + uint64_t{i} * 12 + 8, &offset);
        if (length == 0) continue;
        if (!Fits(cache, codeStart + offset, length)) {
            m.Problem = LineProblem(i, "it lies outside the compiled code");
            return false;
        }
        claimed += length;
        if (claimed > cache.size - codeStart) {
            m.Problem = "the line table claims more bytes than the compiled code holds";
            return false;
        }
        ++codeLines;
    }
    m.Decoded = true;
    m.Lines = lines;
    m.CodeLines = codeLines;
    if (project.VbaMajor < 6) return true;  // VBA 5 operations are not decoded

    // The table of definitions (procedures, variables, types) that their
    // operands point into: its size and place are given at a fixed offset.
    ByteView definitions{};
    uint32_t defsAt = 0, defsSize = 0;
    if (ReadU32LE(cache, 0x11, &defsAt)) {
        const uint64_t at = uint64_t{defsAt} + (project.Is64Bit ? 12 : 10);
        if (ReadU32LE(cache, at, &defsSize)) SubView(cache, at + 4, defsSize, &definitions);
    }

    ModuleState s;
    s.Project = &project;
    s.Out = &m;
    s.Identifiers.Out = &m.Identifiers;
    s.Builtins.Out = &m.Builtins;
    s.Calls.Out = &m.Calls;
    s.Procedures.Out = &m.Procedures;
    s.Strings.Out = &m.Strings;
    std::vector<LineItem> items;
    for (uint32_t i = 0; i < lines; ++i) {
        uint16_t length = 0;
        uint32_t offset = 0;
        ReadU16LE(cache, entries + uint64_t{i} * 12 + 4, &length);
        ReadU32LE(cache, entries + uint64_t{i} * 12 + 8, &offset);
        if (length == 0) continue;
        ByteView line;
        SubView(cache, codeStart + offset, length, &line);
        items.clear();
        std::string problem;
        if (!DecodeLine(s, line, definitions, &items, &m.Operations, &problem)) {
            m.Problem = LineProblem(i, problem);
            return false;
        }
        for (const LineItem& it : items) {
            switch (it.Kind) {
                case ItemKind::Identifier: Keep(s, s.Identifiers, it.Text, false); break;
                case ItemKind::Builtin: Keep(s, s.Builtins, it.Text, false); break;
                case ItemKind::Call: Keep(s, s.Calls, it.Text, false); break;
                case ItemKind::Procedure: Keep(s, s.Procedures, it.Text, false); break;
                case ItemKind::String: Keep(s, s.Strings, it.Text, true); break;
            }
        }
    }
    m.OperationsDecoded = true;
    return true;
}
