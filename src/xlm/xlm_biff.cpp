// Legacy workbooks (BIFF8, and BIFF5 with its own token layout): the
// globals substream's sheets, names, external links and shared strings,
// then each macro sheet's substream with its FORMULA and label cells.
//
// Records are read through bounded views; a record continued in CONTINUE
// records is read as one sequence of pieces, where a string's characters
// that cross into the next piece start over with their own flags byte.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "xlm/xlm_internal.h"

namespace {

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kName = 0x0018;
constexpr uint16_t kExternSheet = 0x0017;
constexpr uint16_t kSupBook = 0x01AE;
constexpr uint16_t kExternName = 0x0023;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kLabelSst = 0x00FD;

// BOF substream types.
constexpr uint16_t kBofGlobals = 0x0005;
constexpr uint16_t kBofMacroSheet = 0x0040;

struct Record {
    uint16_t Type = 0;
    uint64_t Offset = 0;
    ByteView Body;
};

// A record and the CONTINUE records after it, as pieces.
struct Pieces {
    std::vector<ByteView> Parts;
    size_t Part = 0;
    uint64_t Off = 0;

    bool AtEnd() {
        while (Part < Parts.size() && Off >= Parts[Part].size) {
            ++Part;
            Off = 0;
        }
        return Part >= Parts.size();
    }
    bool U8(uint8_t* v) {
        if (AtEnd()) return false;
        *v = Parts[Part].data[Off++];
        return true;
    }
    bool U16(uint16_t* v) {
        uint8_t a = 0, b = 0;
        if (!U8(&a) || !U8(&b)) return false;
        *v = static_cast<uint16_t>(a | (b << 8));
        return true;
    }
    bool U32(uint32_t* v) {
        uint16_t a = 0, b = 0;
        if (!U16(&a) || !U16(&b)) return false;
        *v = a | (static_cast<uint32_t>(b) << 16);
        return true;
    }
    bool Skip(uint64_t n) {
        while (n > 0) {
            if (AtEnd()) return false;
            const uint64_t here = std::min<uint64_t>(n, Parts[Part].size - Off);
            Off += here;
            n -= here;
        }
        return true;
    }
    // cch characters; where they cross into the next piece, that piece
    // starts with a new flags byte. At most `keep` bytes of text are kept.
    bool Chars(uint32_t cch, bool high, std::string* out, size_t keep) {
        uint32_t done = 0;
        while (done < cch) {
            if (Part < Parts.size() && Off >= Parts[Part].size) {
                ++Part;
                Off = 0;
                uint8_t flags = 0;
                if (!U8(&flags)) return false;
                high = (flags & 1) != 0;
            }
            if (Part >= Parts.size()) return false;
            const ByteView p = Parts[Part];
            const uint64_t width = high ? 2 : 1;
            const uint64_t avail = (p.size - Off) / width;
            if (avail == 0) return false;  // a character split across pieces
            const uint64_t n = std::min<uint64_t>(avail, cch - done);
            if (out->size() < keep) {
                ByteView v{p.data + Off, static_cast<size_t>(n * width)};
                if (high) AppendUtf16Le(v, static_cast<size_t>(n), out);
                else AppendLatin1(v, out);
            }
            Off += n * width;
            done += static_cast<uint32_t>(n);
        }
        return true;
    }
    // XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count).
    bool String(bool shortCount, std::string* out, size_t keep) {
        uint32_t cch = 0;
        if (shortCount) {
            uint8_t c = 0;
            if (!U8(&c)) return false;
            cch = c;
        } else {
            uint16_t c = 0;
            if (!U16(&c)) return false;
            cch = c;
        }
        uint8_t flags = 0;
        if (!U8(&flags)) return false;
        return Chars(cch, (flags & 1) != 0, out, keep);
    }
};

struct SupBook {
    enum Kind : uint8_t { Self, AddIn, External, Dde } Type = External;
    std::string Path;  // external: the file; DDE: server
    std::string Topic; // DDE topic
    std::vector<std::string> SheetNames;
    std::vector<std::string> ExternNames;  // as formulas show them
};

struct RawName {
    std::string Name;
    uint16_t Itab = 0;
    bool BuiltIn = false;
    bool Hidden = false;
    bool AutoRun = false;
    std::vector<uint8_t> Rgce;
};

struct RawSheet {
    std::string Name;
    uint32_t Offset = 0;
    uint8_t Dt = 0;
    uint8_t State = 0;
};

struct Reader {
    ByteView S;
    XlmReport* Out = nullptr;
    bool Biff8 = true;
    uint64_t Records = 0;
    bool RecordLimitHit = false;

    std::vector<RawSheet> Sheets;
    std::vector<RawName> Names;
    std::vector<SupBook> Books;
    struct Xti { uint16_t Book; uint16_t First; uint16_t Last; };
    std::vector<Xti> Xtis;
    std::vector<std::string> Sst;
    uint64_t SstBytes = 0;

    uint64_t ExternBytes = 0;  // bytes of all external names' texts (kXlmTextBytesLimit)
    std::vector<std::string> SheetNames, NameTexts, Prefixes;
    std::vector<const std::vector<std::string>*> XtiNames;

    // Reads the record header at *pos; false at the stream's end, on a
    // record cut by it, or at the record limit.
    bool Next(uint64_t* pos, Record* r) {
        uint16_t type = 0, size = 0;
        if (*pos >= S.size) return false;
        if (!ReadU16LE(S, *pos, &type) || !ReadU16LE(S, *pos + 2, &size) || !SubView(S, *pos + 4, size, &r->Body)) {
            AddXlmProblem(Out, XlmProblem::RecordTruncated, {});
            return false;
        }
        if (++Records > kXlmRecordLimit) {
            if (!RecordLimitHit) {
                RecordLimitHit = true;
                Out->LimitReached = true;
                AddXlmProblem(Out, XlmProblem::RecordLimit, {});
            }
            return false;
        }
        r->Type = type;
        r->Offset = *pos;
        *pos += 4u + size;
        return true;
    }

    // The record's body and the bodies of the CONTINUE records after it;
    // *pos moves past them.
    void Continued(const Record& r, uint64_t* pos, Pieces* p) {
        p->Parts.assign(1, r.Body);
        p->Part = 0;
        p->Off = 0;
        for (;;) {
            uint16_t type = 0;
            if (!ReadU16LE(S, *pos, &type) || type != kContinue) return;
            Record c;
            uint64_t at = *pos;
            if (!Next(&at, &c)) return;
            p->Parts.push_back(c.Body);
            *pos = at;
        }
    }

    void BoundSheet(ByteView b) {
        RawSheet s;
        if (!ReadU32LE(b, 0, &s.Offset) || !ReadU8(b, 4, &s.State) || !ReadU8(b, 5, &s.Dt)) return;
        Pieces p;
        p.Parts.assign(1, TailView(b, 6));
        if (Biff8) {
            p.String(true, &s.Name, kXlmFormulaTextLimit);
        } else {
            uint8_t cch = 0;
            ByteView chars;
            if (ReadU8(b, 6, &cch) && SubView(b, 7, cch, &chars)) AppendLatin1(chars, &s.Name);
        }
        if (Sheets.size() >= kXlmSheetLimit) {
            Out->LimitReached = true;
            AddXlmProblem(Out, XlmProblem::SheetLimit, {});
            return;
        }
        Sheets.push_back(std::move(s));
    }

    void Name(Pieces& p) {
        if (Names.size() >= kXlmNameLimit) {
            Out->LimitReached = true;
            AddXlmProblem(Out, XlmProblem::NameLimit, {});
            return;
        }
        RawName n;
        uint16_t grbit = 0, cce = 0, itab = 0;
        uint8_t key = 0, cch = 0;
        if (!p.U16(&grbit) || !p.U8(&key) || !p.U8(&cch) || !p.U16(&cce) || !p.Skip(2) || !p.U16(&itab) ||
            !p.Skip(4))
            return;
        n.Hidden = (grbit & 0x0001) != 0;
        n.BuiltIn = (grbit & 0x0020) != 0;
        n.Itab = itab;
        std::string raw;
        if (Biff8) {
            uint8_t flags = 0;
            if (!p.U8(&flags) || !p.Chars(cch, (flags & 1) != 0, &raw, kXlmFormulaTextLimit)) return;
        } else {
            if (!p.Chars(cch, false, &raw, kXlmFormulaTextLimit)) return;
        }
        if (n.BuiltIn && !raw.empty()) {
            const uint8_t code = static_cast<uint8_t>(raw[0]);
            const char* known = XlmBuiltInName(code);
            n.Name = known != nullptr ? known : XlmJoin({"<built-in name ", std::to_string(code), ">"});
            if (raw.size() > 1) n.Name += raw.substr(1);
            n.AutoRun = code == 0x01 || code == 0x02 || code == 0x0A || code == 0x0B;
        } else {
            n.Name = std::move(raw);
        }
        n.AutoRun = n.AutoRun || IsXlmAutoRunName(n.Name);
        for (uint16_t i = 0; i < cce; ++i) {
            uint8_t b = 0;
            if (!p.U8(&b)) break;
            n.Rgce.push_back(b);
        }
        Names.push_back(std::move(n));
    }

    void SupBookRecord(Pieces& p) {
        SupBook b;
        uint16_t ctab = 0, cch = 0;
        if (!p.U16(&ctab) || !p.U16(&cch)) return;
        if (cch == 0x0401) {
            b.Type = SupBook::Self;
        } else if (cch == 0x3A01) {
            b.Type = SupBook::AddIn;
        } else {
            uint8_t flags = 0;
            std::string path;
            if (!p.U8(&flags) || !p.Chars(cch, (flags & 1) != 0, &path, kXlmFormulaTextLimit)) {
                Books.push_back(std::move(b));
                return;
            }
            const size_t sep = path.find('\x03');
            const bool encoded = !path.empty() && static_cast<unsigned char>(path[0]) <= 0x08;
            const std::string server = sep == std::string::npos ? std::string() : path.substr(0, sep);
            const bool serverLike = !server.empty() && server.find_first_of(".\\/:") == std::string::npos;
            if (sep != std::string::npos && !encoded && serverLike) {
                b.Type = SupBook::Dde;
                b.Path = server;
                b.Topic = path.substr(sep + 1);
            } else {
                b.Type = SupBook::External;
                for (char& c : path)
                    if (static_cast<unsigned char>(c) < 0x09) c = '\\';
                b.Path = std::move(path);
                for (uint16_t i = 0; i < ctab && i < 4096; ++i) {
                    std::string sheet;
                    if (!p.String(false, &sheet, kXlmFormulaTextLimit)) break;
                    b.SheetNames.push_back(std::move(sheet));
                }
            }
        }
        Books.push_back(std::move(b));
    }

    std::string DdePrefix(const SupBook& b) const {
        std::string topic = "'";
        for (char c : b.Topic) {
            if (c == '\'') topic += '\'';
            topic += c;
        }
        return b.Path + "|" + topic + "'";
    }

    void ExternName(Pieces& p) {
        if (Books.empty()) return;
        SupBook& b = Books.back();
        if (b.ExternNames.size() >= kXlmNameLimit) return;
        uint16_t flags = 0;
        std::string name;
        if (!p.U16(&flags) || !p.Skip(4) || !p.String(true, &name, kXlmFormulaTextLimit)) return;
        // Each name repeats its link's path: a long path and many names
        // would otherwise cost their product.
        const uint64_t cost = name.size() + b.Path.size() + b.Topic.size() + 8;
        if (cost > kXlmTextBytesLimit - ExternBytes) {
            Out->LimitReached = true;
            AddXlmProblem(Out, XlmProblem::TextLimit, {});
            return;
        }
        ExternBytes += cost;
        switch (b.Type) {
            case SupBook::Dde: b.ExternNames.push_back(DdePrefix(b) + "!" + name); break;
            case SupBook::External: b.ExternNames.push_back("[" + b.Path + "]" + name); break;
            default: b.ExternNames.push_back(std::move(name)); break;
        }
    }

    void ExternSheet(Pieces& p) {
        if (!Biff8) return;
        uint16_t count = 0;
        if (!p.U16(&count)) return;
        for (uint16_t i = 0; i < count; ++i) {
            if (Xtis.size() >= kXlmNameLimit) {
                Out->LimitReached = true;
                AddXlmProblem(Out, XlmProblem::NameLimit, {});
                return;
            }
            Xti x{};
            if (!p.U16(&x.Book) || !p.U16(&x.First) || !p.U16(&x.Last)) break;
            Xtis.push_back(x);
        }
    }

    void SstRecord(Pieces& p) {
        uint32_t total = 0, unique = 0;
        if (!p.U32(&total) || !p.U32(&unique)) return;
        for (uint32_t i = 0; i < unique; ++i) {
            uint16_t cch = 0;
            uint8_t flags = 0;
            uint16_t runs = 0;
            uint32_t ext = 0;
            if (!p.U16(&cch) || !p.U8(&flags)) return;
            if ((flags & 0x08) && !p.U16(&runs)) return;
            if ((flags & 0x04) && !p.U32(&ext)) return;
            std::string s;
            const bool keep = Sst.size() < kXlmSstStringLimit && SstBytes < kXlmSstBytesLimit;
            if (!p.Chars(cch, (flags & 1) != 0, &s, keep ? kXlmFormulaTextLimit : 0)) return;
            if (!p.Skip(uint64_t{runs} * 4) || !p.Skip(ext)) return;
            if (!keep) {
                Out->LimitReached = true;
                AddXlmProblem(Out, XlmProblem::StringTableLimit, {});
                return;
            }
            ClipXlmText(&s);
            SstBytes += s.size();
            Sst.push_back(std::move(s));
        }
    }

    // Resolves the EXTERNSHEET entries and names once the globals are read.
    void Resolve() {
        for (const RawSheet& s : Sheets) SheetNames.push_back(s.Name);
        for (const RawName& n : Names) NameTexts.push_back(n.Name);
        for (const Xti& x : Xtis) {
            std::string prefix;
            const std::vector<std::string>* names = nullptr;
            if (x.Book < Books.size()) {
                const SupBook& b = Books[x.Book];
                names = &b.ExternNames;
                auto sheetName = [&](uint16_t i, const std::vector<std::string>& list) {
                    return i < list.size() ? list[i] : XlmJoin({"<sheet ", std::to_string(i), ">"});
                };
                if (b.Type == SupBook::Self) {
                    if (x.First == 0xFFFE) prefix = "";
                    else if (x.First == 0xFFFF) prefix = "#REF!";
                    else if (x.First == x.Last) prefix = XlmSheetPrefix(sheetName(x.First, SheetNames));
                    else {
                        std::string two = sheetName(x.First, SheetNames) + ":" + sheetName(x.Last, SheetNames);
                        prefix = XlmSheetPrefix(two);
                    }
                } else if (b.Type == SupBook::Dde) {
                    prefix = DdePrefix(b) + "!";
                } else if (b.Type == SupBook::External) {
                    prefix = XlmSheetPrefix("[" + b.Path + "]" + sheetName(x.First, b.SheetNames));
                }
            } else {
                prefix = XlmJoin({"<external ", std::to_string(x.Book), ">!"});
            }
            if (prefix.size() > kXlmSheetPrefixLimit) {
                prefix.resize(kXlmSheetPrefixLimit);
                prefix += "...!";
            }
            Prefixes.push_back(std::move(prefix));
            XtiNames.push_back(names);
        }
    }

    XlmFormulaContext Context(uint32_t row, uint32_t col) const {
        XlmFormulaContext c;
        c.Layout = Biff8 ? XlmTokenLayout::Biff8 : XlmTokenLayout::Biff5;
        c.SheetNames = &SheetNames;
        c.DefinedNames = &NameTexts;
        c.SheetPrefixes = &Prefixes;
        c.ExternNames = &XtiNames;
        c.Row = row;
        c.Col = col;
        return c;
    }

    void NoteDecode(const XlmDecodeResult& d, std::string_view where) {
        if (d.Truncated) AddXlmProblem(Out, XlmProblem::FormulaTruncated, where);
        if (d.Unknown) AddXlmProblem(Out, XlmProblem::FormulaUnknownToken, where);
        if (d.TooComplex) AddXlmProblem(Out, XlmProblem::FormulaTooComplex, where);
    }

    void EmitNamesAndLinks() {
        for (const RawName& n : Names) {
            XlmName x;
            x.Name = n.Name;
            x.BuiltIn = n.BuiltIn;
            x.Hidden = n.Hidden;
            x.AutoRun = n.AutoRun;
            if (n.Itab >= 1 && n.Itab <= SheetNames.size()) x.Sheet = SheetNames[n.Itab - 1u];
            if (Biff8 && !n.Rgce.empty()) {
                XlmDecodeResult d;
                DecodeXlmFormula(ByteView{n.Rgce.data(), n.Rgce.size()}, Context(0, 0), &d);
                NoteDecode(d, n.Name);
                x.Formula = "=" + d.Text;
            }
            if (!AddXlmName(Out, std::move(x))) break;
        }
        for (const SupBook& b : Books) {
            if (b.Type != SupBook::Dde) continue;
            if (b.ExternNames.empty()) {
                AddXlmDde(Out, DdeLink{DdePrefix(b), "SUPBOOK"});
                continue;
            }
            for (const std::string& item : b.ExternNames)
                if (!AddXlmDde(Out, DdeLink{item, "SUPBOOK"})) return;
        }
    }

    // Reads the globals substream; false when the stream cannot be read.
    bool Globals() {
        uint64_t pos = 0;
        Record r;
        uint16_t first = 0;
        if (!ReadU16LE(S, 0, &first) || first != kBof || !Next(&pos, &r)) {
            AddXlmProblem(Out, XlmProblem::NoBof, {});
            return false;
        }
        uint16_t vers = 0, dt = 0;
        ReadU16LE(r.Body, 0, &vers);
        ReadU16LE(r.Body, 2, &dt);
        Biff8 = vers == 0x0600;
        if (!Biff8 && vers != 0x0500) {
            AddXlmProblem(Out, XlmProblem::NoBof, {});
            return false;
        }
        if (dt != kBofGlobals) {
            AddXlmProblem(Out, XlmProblem::NoBof, {});
            return false;
        }
        if (!Biff8) AddXlmProblem(Out, XlmProblem::NotBiff8, {});
        while (Next(&pos, &r)) {
            if (r.Type == kEof) break;
            Pieces p;
            switch (r.Type) {
                case kFilePass:
                    AddXlmProblem(Out, XlmProblem::Encrypted, {});
                    return false;
                case kBoundSheet: BoundSheet(r.Body); break;
                case kName: Continued(r, &pos, &p); Name(p); break;
                case kSupBook: Continued(r, &pos, &p); SupBookRecord(p); break;
                case kExternName: Continued(r, &pos, &p); ExternName(p); break;
                case kExternSheet: Continued(r, &pos, &p); ExternSheet(p); break;
                case kSst: Continued(r, &pos, &p); SstRecord(p); break;
                default: break;
            }
        }
        return true;
    }

    static XlmSheetType TypeOf(uint8_t dt) {
        switch (dt) {
            case 0: return XlmSheetType::Worksheet;
            case 1: return XlmSheetType::MacroSheet;
            case 2: return XlmSheetType::Chart;
            case 6: return XlmSheetType::VbModule;
            default: return XlmSheetType::Other;
        }
    }
    static XlmVisibility VisibilityOf(uint8_t state) {
        switch (state & 0x03) {
            case 0: return XlmVisibility::Visible;
            case 1: return XlmVisibility::Hidden;
            case 2: return XlmVisibility::VeryHidden;
            default: return XlmVisibility::Unknown;
        }
    }

    // The cells of one macro sheet, from its BOF up to its EOF or `end`.
    void SheetCells(const std::string& sheet, uint64_t start, uint64_t end) {
        uint64_t pos = start;
        Record r;
        int depth = 0;
        size_t pending = SIZE_MAX;  // the cell whose cached string the next STRING record holds
        while (pos < end && Next(&pos, &r)) {
            if (r.Type == kBof) {
                ++depth;
                continue;
            }
            if (r.Type == kEof) {
                if (--depth <= 0) return;
                continue;
            }
            if (depth != 1) continue;
            uint16_t row = 0, col = 0;
            if (r.Type == kFormula) {
                pending = SIZE_MAX;
                uint16_t cce = 0;
                ByteView rgce;
                if (!ReadU16LE(r.Body, 0, &row) || !ReadU16LE(r.Body, 2, &col)) continue;
                XlmCell cell;
                cell.Sheet = sheet;
                cell.Cell = XlmCellText(row, col);
                if (!ReadU16LE(r.Body, 20, &cce)) {
                    AddXlmProblem(Out, XlmProblem::FormulaTruncated, sheet);
                    continue;
                }
                if (!SubView(r.Body, 22, cce, &rgce)) {
                    AddXlmProblem(Out, XlmProblem::FormulaTruncated, sheet);
                    rgce = TailView(r.Body, 22);
                }
                XlmDecodeResult d;
                DecodeXlmFormula(rgce, Context(row, col), &d);
                NoteDecode(d, sheet);
                cell.Formula = "=" + d.Text;
                uint8_t kind = 0;
                uint16_t marker = 0;
                const bool stringResult =
                    ReadU8(r.Body, 6, &kind) && ReadU16LE(r.Body, 12, &marker) && marker == 0xFFFF && kind == 0;
                if (!AddXlmCell(Out, std::move(cell))) return;
                if (stringResult) pending = Out->Cells.size() - 1;
            } else if (r.Type == kString) {
                Pieces p;
                Continued(r, &pos, &p);
                if (pending == SIZE_MAX) continue;
                std::string s;
                if (Biff8) {
                    p.String(false, &s, kXlmFormulaTextLimit);
                } else {
                    uint16_t cch = 0;
                    ByteView chars;
                    if (ReadU16LE(r.Body, 0, &cch) && SubView(r.Body, 2, cch, &chars)) AppendLatin1(chars, &s);
                }
                ClipXlmText(&s);
                if (s.size() <= kXlmTextBytesLimit - Out->TextBytes) {
                    Out->TextBytes += s.size();
                    Out->Cells[pending].CachedValue = std::move(s);
                } else {
                    Out->LimitReached = true;
                    AddXlmProblem(Out, XlmProblem::TextLimit, {});
                }
                pending = SIZE_MAX;
            } else if (r.Type == kLabel || r.Type == kRString || r.Type == kLabelSst) {
                if (!ReadU16LE(r.Body, 0, &row) || !ReadU16LE(r.Body, 2, &col)) continue;
                XlmCell cell;
                cell.Sheet = sheet;
                cell.Cell = XlmCellText(row, col);
                if (r.Type == kLabelSst) {
                    uint32_t isst = 0;
                    if (!ReadU32LE(r.Body, 6, &isst)) continue;
                    if (isst < Sst.size()) cell.CachedValue = Sst[isst];
                } else if (Biff8) {
                    Pieces p;
                    p.Parts.assign(1, TailView(r.Body, 6));
                    p.String(false, &cell.CachedValue, kXlmFormulaTextLimit);
                } else {
                    uint16_t cch = 0;
                    ByteView chars;
                    if (ReadU16LE(r.Body, 6, &cch) && SubView(r.Body, 8, cch, &chars)) AppendLatin1(chars, &cell.CachedValue);
                }
                if (!AddXlmCell(Out, std::move(cell))) return;
            }
        }
    }

    void SheetsAndCells() {
        // Every sheet's start, sorted: a substream is read up to the next
        // one's start at most, so that sheets pointing into each other
        // cannot make the walk read the stream twice.
        std::vector<uint64_t> starts;
        for (const RawSheet& s : Sheets) starts.push_back(s.Offset);
        starts.push_back(S.size);
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::unordered_set<uint64_t> walked;
        for (const RawSheet& s : Sheets) {
            XlmSheet x;
            x.Name = s.Name;
            x.Type = TypeOf(s.Dt);
            x.Visibility = VisibilityOf(s.State);
            x.StreamOffset = s.Offset;
            // The substream's own BOF says what the sheet is too; Excel
            // follows it, so a macro sheet listed as a worksheet is one.
            uint16_t type = 0, size = 0, dt = 0;
            const bool bof = ReadU16LE(S, s.Offset, &type) && ReadU16LE(S, uint64_t{s.Offset} + 2, &size) &&
                             type == kBof && size >= 4 && ReadU16LE(S, uint64_t{s.Offset} + 6, &dt);
            const bool bofMacro = bof && dt == kBofMacroSheet;
            if (bofMacro != (x.Type == XlmSheetType::MacroSheet) && bof &&
                (bofMacro || x.Type == XlmSheetType::MacroSheet)) {
                AddXlmProblem(Out, XlmProblem::SheetTypeDisagrees, s.Name);
                x.Type = XlmSheetType::MacroSheet;
            }
            const bool macro = x.Type == XlmSheetType::MacroSheet;
            if (macro && !bof) AddXlmProblem(Out, XlmProblem::SheetNotFound, s.Name);
            const bool again = walked.count(s.Offset) != 0;
            if (macro && bof && again) AddXlmProblem(Out, XlmProblem::SheetShared, s.Name);
            x.FormulasDecoded = macro && bof && !again;
            const bool walk = macro && bof && !again;
            if (!AddXlmSheet(Out, std::move(x))) return;
            if (!walk) continue;
            walked.insert(s.Offset);
            const uint64_t end = *std::upper_bound(starts.begin(), starts.end(), uint64_t{s.Offset});
            SheetCells(s.Name, s.Offset, end);
        }
    }
};

}  // namespace

bool ReadBiffWorkbook(ByteView stream, XlmReport* out) {
    Reader r;
    r.S = stream;
    r.Out = out;
    if (!r.Globals()) return false;
    r.Resolve();
    r.EmitNamesAndLinks();
    r.SheetsAndCells();
    return true;
}
