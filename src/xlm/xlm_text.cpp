// Text formats that carry formulas: SYLK (records of ';'-separated fields,
// one per line) and CSV. Both are read in one pass over the bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "base/term_text.h"
#include "xlm/xlm_internal.h"

namespace {

bool IsIdent(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A field that Excel evaluates and that calls something: it begins with
// '=', '+', '-' or '@' and holds a function call or a DDE '|'.
bool IsFormulaField(std::string_view f) {
    while (!f.empty() && f[0] == ' ') f.remove_prefix(1);
    if (f.empty() || (f[0] != '=' && f[0] != '+' && f[0] != '-' && f[0] != '@')) return false;
    bool inString = false;
    for (size_t i = 1; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '"') inString = !inString;
        if (inString) continue;
        if (c == '|' && i > 1 && IsIdent(f[i - 1])) return true;
        if (c == '(' && i > 1 && IsIdent(f[i - 1])) {
            size_t s = i;
            while (s > 1 && IsIdent(f[s - 1])) --s;
            const char first = f[s];
            if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_') return true;
        }
    }
    return false;
}

bool IsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (n == 4 || (n == 1 && c < 0xC2)) return false;
        if (s.size() - i - 1 < n) return false;  // cut by the end
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Text of a file: kept as it is when it is UTF-8, else read as Latin-1
// (the ANSI code pages agree with it on letters and digits).
std::string Latin1Text(std::string_view s) {
    if (IsUtf8(s)) return std::string(s);
    std::string out;
    AppendLatin1(ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}, &out);
    return out;
}

// ---- CSV ----------------------------------------------------------------------

// Text as Excel opens it: stray control bytes (a NUL, an old end-of-file
// mark 0x1A) do not stop it, so a few are allowed; bytes that are mostly
// control codes are some other file.
bool LooksLikeText(ByteView b) {
    const uint64_t allowed = std::max<uint64_t>(kCsvStrayControlBytes, b.size / kCsvControlShare);
    uint64_t controls = 0;
    for (size_t i = 0; i < b.size; ++i) {
        const uint8_t c = b.data[i];
        if (((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) && ++controls > allowed) return false;
    }
    return true;
}

// The separators Excel splits text on: the list separator of the user's
// locale (',' or ';'), tab for text files, '|' as chosen in the import; a
// first line "sep=X" names any other (a space among them).
constexpr char kCsvSeparators[] = {',', ';', '\t', '|'};

// CSV text as Excel reads it: a UTF-8 byte order mark dropped, UTF-16 (with
// its mark) made UTF-8, a first line "sep=X" taken for its separator.
struct CsvText {
    std::string Converted;  // UTF-16 input as UTF-8
    ByteView Body;          // the text after the mark and the sep= line
    char Sep = 0;           // named by sep=, else 0
};

bool PrepareCsv(ByteView b, CsvText* t) {
    if (b.size >= 2 && ((b.data[0] == 0xFF && b.data[1] == 0xFE) || (b.data[0] == 0xFE && b.data[1] == 0xFF))) {
        const bool big = b.data[0] == 0xFE;
        t->Converted.reserve(b.size / 2);
        for (size_t i = 2; i + 1 < b.size; i += 2) {
            char32_t u = big ? char32_t(b.data[i]) << 8 | b.data[i + 1] : char32_t(b.data[i + 1]) << 8 | b.data[i];
            if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // pairs are not letters of a formula's syntax
            AppendUtf8(u, &t->Converted);
        }
        b = ByteView{reinterpret_cast<const uint8_t*>(t->Converted.data()), t->Converted.size()};
    } else if (b.size >= 3 && b.data[0] == 0xEF && b.data[1] == 0xBB && b.data[2] == 0xBF) {
        b = TailView(b, 3);
    }
    if (b.size >= 5 && std::memcmp(b.data, "sep=", 4) == 0 && b.data[4] != '\r' && b.data[4] != '\n') {
        t->Sep = static_cast<char>(b.data[4]);
        size_t end = 5;
        while (end < b.size && b.data[end] != '\n') ++end;
        b = TailView(b, end < b.size ? end + 1 : end);
    }
    t->Body = b;
    return b.size > 0 && LooksLikeText(b);
}

// Walks every field; `fn(row, col, text)` returns false to stop.
template <typename Fn>
void ForEachField(ByteView b, char sep, Fn fn) {
    uint32_t row = 0, col = 0;
    std::string field;
    bool quoted = false, sawQuote = false;
    size_t i = 0;
    auto flush = [&]() {
        const bool go = fn(row, col, std::string_view(field));
        field.clear();
        sawQuote = false;
        return go;
    };
    while (i < b.size) {
        const char c = static_cast<char>(b.data[i++]);
        if (quoted) {
            if (c == '"') {
                if (i < b.size && b.data[i] == '"') {
                    if (field.size() <= kXlmFormulaTextLimit) field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else if (field.size() <= kXlmFormulaTextLimit) {
                field += c;
            }
            continue;
        }
        if (c == '"' && !sawQuote && field.empty()) {
            quoted = true;
            sawQuote = true;
        } else if (c == sep) {
            if (!flush()) return;
            if (col < UINT32_MAX) ++col;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i < b.size && b.data[i] == '\n') ++i;
            if (!flush()) return;
            col = 0;
            if (row < UINT32_MAX) ++row;
        } else if (field.size() <= kXlmFormulaTextLimit) {
            field += c;
        }
    }
    if (!field.empty()) fn(row, col, std::string_view(field));
}

// ---- SYLK ---------------------------------------------------------------------

// The fields of one SYLK record (";;" stands for a ';' inside a field).
void SplitSylk(std::string_view line, std::vector<std::string>* fields) {
    fields->clear();
    std::string f;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ';') {
            if (i + 1 < line.size() && line[i + 1] == ';') {
                f += ';';
                ++i;
                continue;
            }
            fields->push_back(std::move(f));
            f.clear();
            continue;
        }
        f += line[i];
    }
    fields->push_back(std::move(f));
}

bool ParseNumber(std::string_view s, uint32_t* v) {
    if (s.empty() || s.size() > 9) return false;
    uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    *v = n;
    return true;
}

std::string SylkValue(std::string_view k) {
    if (k.size() >= 2 && k.front() == '"' && k.back() == '"') return Latin1Text(k.substr(1, k.size() - 2));
    return Latin1Text(k);
}

}  // namespace

// DDE calls written in a formula: server|topic!item, the topic often
// quoted ('...' with '' inside). Each becomes a link said at `where`.
void FindDdeCalls(std::string_view f, std::string_view where, XlmReport* out) {
    bool inString = false;
    for (size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '"') inString = !inString;
        if (inString || c != '|') continue;
        size_t s = i;
        while (s > 0 && IsIdent(f[s - 1])) --s;
        if (s == i) continue;
        size_t e = i + 1;
        if (e < f.size() && f[e] == '\'') {
            ++e;
            while (e < f.size()) {
                if (f[e] == '\'' && e + 1 < f.size() && f[e + 1] == '\'') e += 2;
                else if (f[e] == '\'') { ++e; break; }
                else ++e;
            }
        } else {
            while (e < f.size() && f[e] != '!' && f[e] != ',' && f[e] != ')' && f[e] != ';') ++e;
        }
        if (e < f.size() && f[e] == '!') {
            ++e;
            while (e < f.size() && (IsIdent(f[e]) || f[e] == '$' || f[e] == '\'')) ++e;
        }
        if (!AddXlmDde(out, DdeLink{std::string(f.substr(s, e - s)), std::string(where)})) return;
        i = e - 1;
    }
}

bool DetectSylk(ByteView bytes) {
    return bytes.size >= 3 && bytes.data[0] == 'I' && bytes.data[1] == 'D' && bytes.data[2] == ';';
}

bool ReadSylk(ByteView bytes, XlmReport* out) {
    if (!DetectSylk(bytes)) return false;
    XlmSheet sheet;
    sheet.Name = "SYLK";
    sheet.FormulasDecoded = true;
    AddXlmSheet(out, sheet);
    uint32_t row = 1, col = 1;
    std::vector<std::string> fields;
    size_t start = 0;
    uint64_t records = 0;
    while (start < bytes.size) {
        size_t end = start;
        while (end < bytes.size && bytes.data[end] != '\n' && bytes.data[end] != '\r') ++end;
        const std::string_view line(reinterpret_cast<const char*>(bytes.data + start), end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (++records > kXlmRecordLimit) {
            out->LimitReached = true;
            AddXlmProblem(out, XlmProblem::RecordLimit, "SYLK");
            break;
        }
        SplitSylk(line.substr(0, 4 * size_t{kXlmFormulaTextLimit}), &fields);
        const std::string& type = fields[0];
        if (type == "C" || type == "F") {
            std::string expr, value;
            bool hasExpr = false;
            for (size_t i = 1; i < fields.size(); ++i) {
                const std::string& f = fields[i];
                if (f.empty()) continue;
                const std::string_view rest = std::string_view(f).substr(1);
                if (f[0] == 'X') ParseNumber(rest, &col);
                else if (f[0] == 'Y') ParseNumber(rest, &row);
                else if (type == "C" && f[0] == 'E') {
                    expr.assign(rest);
                    hasExpr = true;
                } else if (type == "C" && f[0] == 'K') {
                    value = SylkValue(rest);
                }
            }
            if (type != "C" || !hasExpr) continue;
            XlmCell cell;
            cell.Sheet = "SYLK";
            cell.Cell = XlmCellText(row == 0 ? 0 : row - 1, col == 0 ? 0 : col - 1);
            cell.Formula = Latin1Text(expr);
            if (cell.Formula.empty() || cell.Formula[0] != '=') cell.Formula = XlmJoin({"=", cell.Formula});
            cell.CachedValue = std::move(value);
            FindDdeCalls(cell.Formula, "SYLK " + cell.Cell, out);
            if (!AddXlmCell(out, std::move(cell))) break;
        } else if (type == "NN") {
            XlmName n;
            for (size_t i = 1; i < fields.size(); ++i) {
                const std::string& f = fields[i];
                if (f.empty()) continue;
                if (f[0] == 'N') n.Name = Latin1Text(std::string_view(f).substr(1));
                else if (f[0] == 'E') n.Formula = XlmJoin({"=", Latin1Text(std::string_view(f).substr(1))});
            }
            n.AutoRun = IsXlmAutoRunName(n.Name);
            if (!AddXlmName(out, std::move(n))) break;
        }
    }
    return true;
}

namespace {

// The separator the formulas are read with: the one sep= names; else the
// first of Excel's separators under which a field is a formula (the file
// may be opened under any locale, and with no separator at all it is one
// column). 0 when no field is a formula.
char FormulaSeparator(const CsvText& t) {
    auto holdsFormula = [&](char sep) {
        bool found = false;
        ForEachField(t.Body, sep, [&](uint32_t, uint32_t, std::string_view f) {
            found = IsFormulaField(f);
            return !found;
        });
        return found;
    };
    if (t.Sep != 0) return holdsFormula(t.Sep) ? t.Sep : 0;
    // One pass says which separators occur, and whether anything could be a
    // formula at all (a call's '(' or DDE's '|'). A separator that does not
    // occur splits nothing: under it the text is one column, read once.
    bool seen[256] = {};
    for (size_t i = 0; i < t.Body.size; ++i) seen[t.Body.data[i]] = true;
    if (!seen[static_cast<uint8_t>('(')] && !seen[static_cast<uint8_t>('|')]) return 0;
    bool oneColumnRead = false;
    for (char sep : kCsvSeparators) {
        if (!seen[static_cast<uint8_t>(sep)]) {
            if (oneColumnRead) continue;
            oneColumnRead = true;
        }
        if (holdsFormula(sep)) return sep;
    }
    return 0;
}

}  // namespace

bool DetectCsvFormulas(ByteView bytes) {
    if (bytes.size == 0 || DetectSylk(bytes)) return false;
    CsvText t;
    return PrepareCsv(bytes, &t) && FormulaSeparator(t) != 0;
}

bool ReadCsv(ByteView bytes, XlmReport* out) {
    if (bytes.size == 0 || DetectSylk(bytes)) return false;
    CsvText t;
    if (!PrepareCsv(bytes, &t)) return false;
    const char sep = FormulaSeparator(t);
    if (sep == 0) return false;
    XlmSheet sheet;
    sheet.Name = "CSV";
    sheet.FormulasDecoded = true;
    AddXlmSheet(out, sheet);
    ForEachField(t.Body, sep, [&](uint32_t row, uint32_t col, std::string_view f) {
        if (!IsFormulaField(f)) return true;
        XlmCell cell;
        cell.Sheet = "CSV";
        cell.Cell = XlmCellText(row, col);
        cell.Formula = Latin1Text(f);
        FindDdeCalls(cell.Formula, "CSV " + cell.Cell, out);
        return AddXlmCell(out, std::move(cell));
    });
    return true;
}
