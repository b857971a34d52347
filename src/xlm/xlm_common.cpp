// Text helpers, the report's bounded adders and the analysis text.
#include <string>
#include <utility>

#include "base/limits.h"
#include "xlm/xlm_internal.h"

std::string XlmJoin(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string s;
    s.reserve(n);
    for (std::string_view p : parts) s.append(p);
    return s;
}

std::string XlmColumnText(uint32_t col) {
    std::string s;
    uint64_t n = uint64_t{col} + 1;
    while (n > 0) {
        const uint64_t d = (n - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + d));
        n = (n - 1) / 26;
    }
    return s;
}

std::string XlmCellText(uint32_t row, uint32_t col) {
    return XlmColumnText(col) + std::to_string(uint64_t{row} + 1);
}

std::string XlmSheetPrefix(std::string_view name) {
    bool plain = !name.empty();
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || static_cast<unsigned char>(c) >= 0x80;
        if (!ok) plain = false;
    }
    if (plain) return std::string(name) + "!";
    std::string s = "'";
    for (char c : name) {
        if (c == '\'') s += '\'';
        s += c;
    }
    return s + "'!";
}

void AppendUtf16Le(ByteView bytes, size_t units, std::string* out) {
    for (size_t i = 0; i < units; ++i) {
        uint16_t u = 0;
        if (!ReadU16LE(bytes, uint64_t{i} * 2, &u)) return;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint16_t lo = 0;
            if (i + 1 < units && ReadU16LE(bytes, (uint64_t{i} + 1) * 2, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00u);
                ++i;
            }
        }
        AppendUtf8(cp, out);
    }
}

void AppendLatin1(ByteView bytes, std::string* out) {
    for (size_t i = 0; i < bytes.size; ++i) AppendUtf8(bytes.data[i], out);
}

bool ClipXlmText(std::string* s) {
    if (s->size() <= kXlmFormulaTextLimit) return false;
    size_t n = kXlmFormulaTextLimit;
    while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
    s->resize(n);
    return true;
}

void AddXlmProblem(XlmReport* r, XlmProblem p, std::string_view where) {
    for (const XlmProblemNote& n : r->Problems)
        if (n.Kind == p && n.Where == where) return;
    // Problem notes are few kinds times the places they concern; a place is
    // a sheet or part, itself bounded, but a hostile file can name many, so
    // only the first note per kind keeps its place past a few hundred.
    if (r->Problems.size() >= 1024) {
        for (const XlmProblemNote& n : r->Problems)
            if (n.Kind == p) return;
        where = {};
    }
    XlmProblemNote note;
    note.Kind = p;
    note.Where.assign(where.substr(0, 256));
    r->Problems.push_back(std::move(note));
}

namespace {

void Reached(XlmReport* r, XlmProblem p) {
    r->LimitReached = true;
    AddXlmProblem(r, p, {});
}

// Charges the report's text budget for `n` bytes.
bool ChargeText(XlmReport* r, uint64_t n) {
    if (n > kXlmTextBytesLimit - r->TextBytes) {
        Reached(r, XlmProblem::TextLimit);
        return false;
    }
    r->TextBytes += n;
    return true;
}

}  // namespace

bool AddXlmCell(XlmReport* r, XlmCell cell) {
    if (r->Cells.size() >= kXlmCellLimit) {
        Reached(r, XlmProblem::CellLimit);
        return false;
    }
    ClipXlmText(&cell.Formula);
    ClipXlmText(&cell.CachedValue);
    if (!ChargeText(r, cell.Formula.size() + cell.CachedValue.size() + cell.Sheet.size() + cell.Cell.size()))
        return false;
    r->Cells.push_back(std::move(cell));
    return true;
}

bool AddXlmName(XlmReport* r, XlmName name) {
    if (r->Names.size() >= kXlmNameLimit) {
        Reached(r, XlmProblem::NameLimit);
        return false;
    }
    ClipXlmText(&name.Name);
    ClipXlmText(&name.Formula);
    if (!ChargeText(r, name.Name.size() + name.Formula.size() + name.Sheet.size())) return false;
    r->Names.push_back(std::move(name));
    return true;
}

bool AddXlmDde(XlmReport* r, DdeLink link) {
    if (r->Dde.size() >= kXlmDdeLimit) {
        Reached(r, XlmProblem::DdeLimit);
        return false;
    }
    ClipXlmText(&link.Command);
    ClipXlmText(&link.Where);
    if (!ChargeText(r, link.Command.size() + link.Where.size())) return false;
    r->Dde.push_back(std::move(link));
    return true;
}

bool AddXlmSheet(XlmReport* r, XlmSheet sheet) {
    if (r->Sheets.size() >= kXlmSheetLimit) {
        Reached(r, XlmProblem::SheetLimit);
        return false;
    }
    ClipXlmText(&sheet.Name);
    ClipXlmText(&sheet.Part);
    if (!ChargeText(r, sheet.Name.size() + sheet.Part.size())) return false;
    r->Sheets.push_back(std::move(sheet));
    return true;
}

bool XlmReport::HasMacroSheet() const {
    for (const XlmSheet& s : Sheets)
        if (s.Type == XlmSheetType::MacroSheet) return true;
    return false;
}

bool XlmReport::HasAutoRunName() const {
    for (const XlmName& n : Names)
        if (n.AutoRun) return true;
    return false;
}

namespace {

// One line of analysis text: apostrophes outside double-quoted strings
// become double quotes; line breaks inside become blanks.
void AppendAnalysisLine(std::string_view s, std::string* out) {
    bool inString = false;
    for (char c : s) {
        if (c == '"') inString = !inString;
        else if (c == '\'' && !inString) c = '"';
        if (c == '\r' || c == '\n') c = ' ';
        out->push_back(c);
    }
    out->push_back('\n');
}

void AppendLiteralLine(std::string_view s, std::string* out) {
    out->push_back('"');
    for (char c : s) {
        if (c == '\r' || c == '\n') c = ' ';
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->append("\"\n");
}

}  // namespace

std::string XlmAnalysisText(const XlmReport& report) {
    std::string out;
    for (const XlmName& n : report.Names)
        if (!n.Formula.empty()) AppendAnalysisLine(n.Formula, &out);
    for (const XlmCell& c : report.Cells) {
        if (!c.Formula.empty()) AppendAnalysisLine(c.Formula, &out);
        if (!c.CachedValue.empty()) AppendLiteralLine(c.CachedValue, &out);
    }
    for (const DdeLink& d : report.Dde) AppendAnalysisLine(d.Command, &out);
    return out;
}
