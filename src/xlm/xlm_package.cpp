// Package parts: xl/workbook.xml (or .bin) with its relationships, macro
// sheet parts (xml and BIFF12 .bin) and external links. XML is read with
// expat, elements and attributes matched by their local names (after the
// last ':'), entities not expanded and no DTD read.
#include <expat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "base/xml_feed.h"
#include "xlm/xlm_internal.h"

namespace {

using Attrs = const XML_Char**;

std::string_view XmlAttribute(Attrs attrs, std::string_view local) {
    for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
        if (XmlLocalName(attrs[i]) == local) return attrs[i + 1];
    return {};
}

// A reader gives these three; Parse feeds the document through them.
struct XmlHandler {
    virtual void Start(std::string_view local, Attrs attrs) = 0;
    virtual void End(std::string_view local) = 0;
    virtual void Text(std::string_view text) = 0;
    virtual ~XmlHandler() = default;
};

void XMLCALL OnStart(void* self, const XML_Char* name, Attrs attrs) {
    static_cast<XmlHandler*>(self)->Start(XmlLocalName(name), attrs);
}
void XMLCALL OnEnd(void* self, const XML_Char* name) { static_cast<XmlHandler*>(self)->End(XmlLocalName(name)); }
void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    if (len > 0) static_cast<XmlHandler*>(self)->Text(std::string_view(s, static_cast<size_t>(len)));
}
void XMLCALL OnOther(void*, const XML_Char*, int) {}

// False when the parser rejects the document (what came before was seen).
bool ParseXml(ByteView xml, XmlHandler* h) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    XML_SetUserData(parser, h);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    // The default handler (not the expanding one) keeps internal entities
    // from being expanded; parameter entities are not parsed.
    XML_SetDefaultHandler(parser, OnOther);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool ok = FeedXml(parser, xml);
    XML_ParserFree(parser);
    return ok;
}

void AppendBounded(std::string* s, std::string_view text) {
    if (s->size() >= kXlmFormulaTextLimit + 1) return;
    s->append(text.substr(0, kXlmFormulaTextLimit + 1 - s->size()));
}

struct Relationship {
    std::string Id, Type, Target;
};

struct RelsReader : XmlHandler {
    std::vector<Relationship> Rels;
    void Start(std::string_view local, Attrs attrs) override {
        if (local != "Relationship" || Rels.size() >= kXlmSheetLimit) return;
        Relationship r;
        r.Id.assign(XmlAttribute(attrs, "Id"));
        r.Type.assign(XmlAttribute(attrs, "Type"));
        r.Target.assign(XmlAttribute(attrs, "Target"));
        Rels.push_back(std::move(r));
    }
    void End(std::string_view) override {}
    void Text(std::string_view) override {}
};

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

XlmSheetType TypeOfRelationship(std::string_view type) {
    if (EndsWith(type, "/xlMacrosheet") || EndsWith(type, "/xlIntlMacrosheet") || EndsWith(type, "/macrosheet"))
        return XlmSheetType::MacroSheet;
    if (EndsWith(type, "/worksheet")) return XlmSheetType::Worksheet;
    if (EndsWith(type, "/chartsheet")) return XlmSheetType::Chart;
    if (EndsWith(type, "/dialogsheet")) return XlmSheetType::Dialog;
    return XlmSheetType::Other;
}

// The part a workbook relationship's target names: relative to "xl/", or
// from the package root when it begins with '/'.
std::string ResolveTarget(std::string_view target) {
    std::vector<std::string> parts;
    std::string_view rest = target;
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    else parts.push_back("xl");
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(seg);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += '/';
        out += parts[i];
    }
    return out;
}

XlmVisibility VisibilityOfState(std::string_view state) {
    if (state.empty() || state == "visible") return XlmVisibility::Visible;
    if (state == "hidden") return XlmVisibility::Hidden;
    if (state == "veryHidden") return XlmVisibility::VeryHidden;
    return XlmVisibility::Unknown;
}

struct PendingSheet {
    XlmSheet Sheet;
    std::string RelId;
};

struct PendingName {
    XlmName Name;
    int64_t LocalSheet = -1;
};

struct WorkbookReader : XmlHandler {
    std::vector<PendingSheet> Sheets;
    std::vector<PendingName> Names;
    bool InName = false;
    void Start(std::string_view local, Attrs attrs) override {
        if (local == "sheet" && Sheets.size() < kXlmSheetLimit) {
            PendingSheet s;
            s.Sheet.Name.assign(XmlAttribute(attrs, "name"));
            s.Sheet.Visibility = VisibilityOfState(XmlAttribute(attrs, "state"));
            s.RelId.assign(XmlAttribute(attrs, "id"));
            Sheets.push_back(std::move(s));
        } else if (local == "definedName" && Names.size() < kXlmNameLimit) {
            PendingName n;
            n.Name.Name.assign(XmlAttribute(attrs, "name"));
            n.Name.Hidden = XmlAttribute(attrs, "hidden") == "1" || XmlAttribute(attrs, "hidden") == "true";
            n.Name.BuiltIn = n.Name.Name.rfind("_xlnm.", 0) == 0;
            n.Name.AutoRun = IsXlmAutoRunName(n.Name.Name);
            const std::string_view local_id = XmlAttribute(attrs, "localSheetId");
            if (!local_id.empty() && local_id.size() < 10 &&
                std::all_of(local_id.begin(), local_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
                n.LocalSheet = std::stoll(std::string(local_id));
            Names.push_back(std::move(n));
            InName = true;
        }
    }
    void End(std::string_view local) override {
        if (local == "definedName") InName = false;
    }
    void Text(std::string_view text) override {
        if (InName && !Names.empty()) AppendBounded(&Names.back().Name.Formula, text);
    }
};

void JoinWorkbook(std::vector<PendingSheet>& sheets, std::vector<PendingName>& names,
                  const std::vector<Relationship>& rels, XlmReport* out) {
    std::unordered_map<std::string_view, const Relationship*> byId;
    for (const Relationship& r : rels) byId.emplace(r.Id, &r);
    for (PendingSheet& s : sheets) {
        const auto it = byId.find(s.RelId);
        if (it == byId.end()) continue;
        s.Sheet.Type = TypeOfRelationship(it->second->Type);
        s.Sheet.Part = ResolveTarget(it->second->Target);
    }
    for (PendingName& n : names) {
        if (n.LocalSheet >= 0 && static_cast<uint64_t>(n.LocalSheet) < sheets.size())
            n.Name.Sheet = sheets[static_cast<size_t>(n.LocalSheet)].Sheet.Name;
        if (!n.Name.Formula.empty() && n.Name.Formula[0] != '=') n.Name.Formula = XlmJoin({"=", n.Name.Formula});
        if (!AddXlmName(out, std::move(n.Name))) break;
    }
    for (PendingSheet& s : sheets)
        if (!AddXlmSheet(out, std::move(s.Sheet))) break;
}

std::vector<Relationship> ReadRels(ByteView rels, XlmReport* out) {
    RelsReader r;
    if (rels.size != 0 && !ParseXml(rels, &r)) AddXlmProblem(out, XlmProblem::XmlMalformed, "xl/_rels/workbook.xml.rels");
    return std::move(r.Rels);
}

// The sheet entry a sheet part's cells belong to; one is added (a macro
// sheet) when the workbook did not list it.
void MarkDecoded(std::string_view sheetName, bool decoded, XlmReport* out) {
    for (XlmSheet& s : out->Sheets) {
        if (s.Name != sheetName) continue;
        s.FormulasDecoded = decoded;
        return;
    }
    XlmSheet s;
    s.Name.assign(sheetName);
    s.Type = XlmSheetType::MacroSheet;
    s.FormulasDecoded = decoded;
    AddXlmSheet(out, std::move(s));
}

struct MacroSheetReader : XmlHandler {
    std::string Sheet;
    XlmReport* Out = nullptr;
    bool InCell = false, InFormula = false, InValue = false, Full = false;
    std::string Ref, Type, Formula, Value, SharedIndex;
    bool HasFormula = false;

    void Start(std::string_view local, Attrs attrs) override {
        if (local == "c") {
            InCell = true;
            HasFormula = false;
            Ref.assign(XmlAttribute(attrs, "r").substr(0, 32));
            Type.assign(XmlAttribute(attrs, "t").substr(0, 32));
            Formula.clear();
            Value.clear();
            SharedIndex.clear();
        } else if (InCell && local == "f") {
            InFormula = true;
            HasFormula = true;
            if (XmlAttribute(attrs, "t") == "shared") SharedIndex.assign(XmlAttribute(attrs, "si").substr(0, 32));
        } else if (InCell && (local == "v" || local == "t")) {
            InValue = true;
        }
    }
    void End(std::string_view local) override {
        if (local == "f") InFormula = false;
        else if (local == "v" || local == "t") InValue = false;
        else if (local == "c" && InCell) {
            InCell = false;
            if (!HasFormula || Full) return;
            XlmCell cell;
            cell.Sheet = Sheet;
            cell.Cell = Ref;
            if (Formula.empty() && !SharedIndex.empty()) cell.Formula = "=<shared formula " + SharedIndex + ">";
            else cell.Formula = "=" + Formula;
            if (Type == "str" || Type == "inlineStr") cell.CachedValue = std::move(Value);
            if (!AddXlmCell(Out, std::move(cell))) Full = true;
        }
    }
    void Text(std::string_view text) override {
        if (InFormula) AppendBounded(&Formula, text);
        else if (InValue) AppendBounded(&Value, text);
    }
};

struct ExternalLinkReader : XmlHandler {
    std::string Part;
    XlmReport* Out = nullptr;
    bool InDde = false;
    bool ItemSeen = false;
    std::string Prefix;

    static std::string Quote(std::string_view topic) {
        std::string s = "'";
        for (char c : topic) {
            if (c == '\'') s += '\'';
            s += c;
        }
        return s + "'";
    }
    void Start(std::string_view local, Attrs attrs) override {
        if (local == "ddeLink") {
            InDde = true;
            ItemSeen = false;
            Prefix.assign(XmlAttribute(attrs, "ddeService").substr(0, kXlmFormulaTextLimit));
            Prefix += '|';
            Prefix += Quote(XmlAttribute(attrs, "ddeTopic").substr(0, kXlmFormulaTextLimit));
        } else if (InDde && local == "ddeItem") {
            ItemSeen = true;
            const std::string_view item = XmlAttribute(attrs, "name").substr(0, kXlmFormulaTextLimit);
            AddXlmDde(Out, DdeLink{XlmJoin({Prefix, "!", item}), Part});
        }
    }
    void End(std::string_view local) override {
        if (local != "ddeLink" || !InDde) return;
        InDde = false;
        if (!ItemSeen) AddXlmDde(Out, DdeLink{Prefix, Part});
    }
    void Text(std::string_view) override {}
};

// ---- BIFF12 records -----------------------------------------------------------

struct Biff12Record {
    uint32_t Type = 0;
    ByteView Body;
};

// The record at *pos: a type of one or two bytes and a size of up to four,
// seven bits each. False at the end or on a record cut by it.
bool NextBiff12(ByteView s, uint64_t* pos, Biff12Record* r, bool* cut) {
    uint64_t p = *pos;
    if (p >= s.size) return false;
    uint32_t type = 0;
    for (int i = 0; i < 2; ++i) {
        uint8_t b = 0;
        if (!ReadU8(s, p++, &b)) return *cut = true, false;
        type |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (!ReadU8(s, p++, &b)) return *cut = true, false;
        size |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    if (!SubView(s, p, size, &r->Body)) return *cut = true, false;
    r->Type = type;
    *pos = p + size;
    return true;
}

// XLWideString at *off: a 32-bit count and UTF-16 units.
bool WideString(ByteView b, uint64_t* off, std::string* out) {
    uint32_t cch = 0;
    if (!ReadU32LE(b, *off, &cch)) return false;
    if (cch == 0xFFFFFFFF) {  // a null string
        *off += 4;
        return true;
    }
    ByteView chars;
    if (!SubView(b, *off + 4, uint64_t{cch} * 2, &chars)) return false;
    AppendUtf16Le(chars, std::min<size_t>(cch, kXlmFormulaTextLimit), out);
    *off += 4 + uint64_t{cch} * 2;
    return true;
}

}  // namespace

void ReadPackageWorkbook(ByteView workbookXml, ByteView workbookRels, XlmReport* out) {
    const std::vector<Relationship> rels = ReadRels(workbookRels, out);
    WorkbookReader w;
    if (workbookXml.size != 0 && !ParseXml(workbookXml, &w)) AddXlmProblem(out, XlmProblem::XmlMalformed, "xl/workbook.xml");
    JoinWorkbook(w.Sheets, w.Names, rels, out);
}

void ReadPackageWorkbookBin(ByteView workbookBin, ByteView workbookRels, XlmReport* out) {
    constexpr uint32_t kBrtName = 39;
    constexpr uint32_t kBrtBundleSh = 156;
    const std::vector<Relationship> rels = ReadRels(workbookRels, out);
    std::vector<PendingSheet> sheets;
    std::vector<PendingName> names;
    uint64_t pos = 0, records = 0;
    bool cut = false;
    Biff12Record r;
    while (NextBiff12(workbookBin, &pos, &r, &cut)) {
        if (++records > kXlmRecordLimit) {
            out->LimitReached = true;
            AddXlmProblem(out, XlmProblem::RecordLimit, "xl/workbook.bin");
            break;
        }
        if (r.Type == kBrtBundleSh && sheets.size() < kXlmSheetLimit) {
            uint32_t state = 0;
            uint64_t off = 8;
            PendingSheet s;
            if (!ReadU32LE(r.Body, 0, &state) || !WideString(r.Body, &off, &s.RelId) ||
                !WideString(r.Body, &off, &s.Sheet.Name))
                continue;
            s.Sheet.Visibility = state == 0 ? XlmVisibility::Visible
                                 : state == 1 ? XlmVisibility::Hidden
                                 : state == 2 ? XlmVisibility::VeryHidden
                                              : XlmVisibility::Unknown;
            sheets.push_back(std::move(s));
        } else if (r.Type == kBrtName && names.size() < kXlmNameLimit) {
            uint32_t flags = 0, itab = 0, cce = 0;
            uint64_t off = 9;
            PendingName n;
            if (!ReadU32LE(r.Body, 0, &flags) || !ReadU32LE(r.Body, 5, &itab) || !WideString(r.Body, &off, &n.Name.Name))
                continue;
            n.Name.Hidden = (flags & 1) != 0;
            n.Name.BuiltIn = (flags & 0x20) != 0;
            n.Name.AutoRun = IsXlmAutoRunName(n.Name.Name);
            if (itab != 0xFFFFFFFF) n.LocalSheet = itab;
            ByteView rgce;
            if (ReadU32LE(r.Body, off, &cce) && SubView(r.Body, off + 4, cce, &rgce) && cce != 0) {
                XlmFormulaContext c;
                c.Layout = XlmTokenLayout::Biff12;
                XlmDecodeResult d;
                DecodeXlmFormula(rgce, c, &d);
                n.Name.Formula = "=" + d.Text;
                if (d.Unknown) AddXlmProblem(out, XlmProblem::FormulaUnknownToken, n.Name.Name);
            }
            names.push_back(std::move(n));
        }
    }
    if (cut) AddXlmProblem(out, XlmProblem::RecordTruncated, "xl/workbook.bin");
    JoinWorkbook(sheets, names, rels, out);
}

void ReadMacroSheetXml(std::string_view sheetName, ByteView xml, XlmReport* out) {
    MacroSheetReader m;
    m.Sheet.assign(sheetName);
    m.Out = out;
    if (!ParseXml(xml, &m)) AddXlmProblem(out, XlmProblem::XmlMalformed, sheetName);
    MarkDecoded(sheetName, true, out);
}

void ReadMacroSheetBin(std::string_view sheetName, ByteView bin, XlmReport* out) {
    constexpr uint32_t kBrtRowHdr = 0;
    constexpr uint32_t kBrtCellSt = 6;
    constexpr uint32_t kBrtFmlaString = 8;
    constexpr uint32_t kBrtFmlaNum = 9;
    constexpr uint32_t kBrtFmlaError = 11;
    uint64_t pos = 0, records = 0;
    uint32_t row = 0;
    bool cut = false, undecoded = false;
    Biff12Record r;
    const std::string sheet(sheetName);
    while (NextBiff12(bin, &pos, &r, &cut)) {
        if (++records > kXlmRecordLimit) {
            out->LimitReached = true;
            AddXlmProblem(out, XlmProblem::RecordLimit, sheetName);
            break;
        }
        if (r.Type == kBrtRowHdr) {
            ReadU32LE(r.Body, 0, &row);
            continue;
        }
        if (r.Type != kBrtCellSt && (r.Type < kBrtFmlaString || r.Type > kBrtFmlaError)) continue;
        uint32_t col = 0;
        if (!ReadU32LE(r.Body, 0, &col)) continue;
        XlmCell cell;
        cell.Sheet = sheet;
        cell.Cell = XlmCellText(row, col);
        uint64_t off = 8;
        if (r.Type == kBrtCellSt) {
            if (!WideString(r.Body, &off, &cell.CachedValue)) continue;
            if (!AddXlmCell(out, std::move(cell))) break;
            continue;
        }
        if (r.Type == kBrtFmlaString) {
            if (!WideString(r.Body, &off, &cell.CachedValue)) {
                undecoded = true;
                continue;
            }
        } else {
            off += r.Type == kBrtFmlaNum ? 8 : 1;  // a number, or the one byte of a boolean or error
        }
        off += 2;  // grbitFlags
        uint32_t cce = 0;
        ByteView rgce;
        if (!ReadU32LE(r.Body, off, &cce) || !SubView(r.Body, off + 4, cce, &rgce)) {
            undecoded = true;
            AddXlmProblem(out, XlmProblem::FormulaTruncated, sheetName);
            continue;
        }
        XlmFormulaContext c;
        c.Layout = XlmTokenLayout::Biff12;
        c.Row = row;
        c.Col = col;
        XlmDecodeResult d;
        DecodeXlmFormula(rgce, c, &d);
        if (d.Unknown) AddXlmProblem(out, XlmProblem::FormulaUnknownToken, sheetName);
        if (d.Truncated) AddXlmProblem(out, XlmProblem::FormulaTruncated, sheetName);
        if (d.TooComplex) AddXlmProblem(out, XlmProblem::FormulaTooComplex, sheetName);
        cell.Formula = "=" + d.Text;
        if (!AddXlmCell(out, std::move(cell))) break;
    }
    if (cut) AddXlmProblem(out, XlmProblem::RecordTruncated, sheetName);
    if (undecoded) AddXlmProblem(out, XlmProblem::Biff12Undecoded, sheetName);
    MarkDecoded(sheetName, !undecoded, out);
}

void ReadExternalLinkXml(std::string_view partName, ByteView xml, XlmReport* out) {
    ExternalLinkReader e;
    e.Part.assign(partName);
    e.Out = out;
    if (!ParseXml(xml, &e)) AddXlmProblem(out, XlmProblem::XmlMalformed, partName);
}

void ReadExternalLinkBin(std::string_view partName, ByteView bin, XlmReport* out) {
    constexpr uint32_t kBrtBeginSupBook = 360;
    constexpr uint32_t kBrtSupNameStart = 577;
    constexpr uint16_t kSupBookDde = 1;
    uint64_t pos = 0, records = 0;
    bool cut = false, inDde = false, itemSeen = false;
    std::string prefix;
    Biff12Record r;
    auto finish = [&]() {
        if (inDde && !itemSeen) AddXlmDde(out, DdeLink{prefix, std::string(partName)});
        inDde = false;
    };
    while (NextBiff12(bin, &pos, &r, &cut)) {
        if (++records > kXlmRecordLimit) {
            out->LimitReached = true;
            AddXlmProblem(out, XlmProblem::RecordLimit, partName);
            break;
        }
        if (r.Type == kBrtBeginSupBook) {
            finish();
            uint16_t sbt = 0;
            uint64_t off = 2;
            std::string service, topic;
            if (!ReadU16LE(r.Body, 0, &sbt) || sbt != kSupBookDde || !WideString(r.Body, &off, &service) ||
                !WideString(r.Body, &off, &topic))
                continue;
            prefix = XlmJoin({service, "|", ExternalLinkReader::Quote(topic)});
            inDde = true;
            itemSeen = false;
        } else if (inDde && r.Type == kBrtSupNameStart) {
            uint64_t off = 0;
            std::string item;
            if (!WideString(r.Body, &off, &item)) continue;
            itemSeen = true;
            if (!AddXlmDde(out, DdeLink{XlmJoin({prefix, "!", item}), std::string(partName)})) return;
        }
    }
    finish();
    if (cut) AddXlmProblem(out, XlmProblem::RecordTruncated, partName);
}

// ---- Excel 2003 XML ---------------------------------------------------------------

namespace {

struct SpreadsheetXmlReader : XmlHandler {
    XlmReport* Out = nullptr;
    std::string Sheet;
    uint32_t Row = 0, Col = 0;  // 1-based; 0 before the first
    bool Full = false;

    // ss:Index, when given and a number, else the one after `previous`.
    static uint32_t Index(Attrs attrs, uint32_t previous) {
        const std::string_view v = XmlAttribute(attrs, "Index");
        uint64_t n = 0;
        for (char c : v.substr(0, 10)) {
            if (c < '0' || c > '9') return previous < UINT32_MAX ? previous + 1 : previous;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v.empty() || n == 0 || n > UINT32_MAX) return previous < UINT32_MAX ? previous + 1 : previous;
        return static_cast<uint32_t>(n);
    }

    void Start(std::string_view local, Attrs attrs) override {
        if (local == "Worksheet") {
            Sheet.assign(XmlAttribute(attrs, "Name").substr(0, 256));
            XlmSheet s;
            s.Name = Sheet;
            s.FormulasDecoded = true;
            AddXlmSheet(Out, s);
            Row = 0;
        } else if (local == "Row") {
            Row = Index(attrs, Row);
            Col = 0;
        } else if (local == "Cell") {
            Col = Index(attrs, Col);
            const std::string_view formula = XmlAttribute(attrs, "Formula");
            if (!formula.empty() && !Full) {
                XlmCell cell;
                cell.Sheet = Sheet;
                cell.Cell = XlmCellText(Row == 0 ? 0 : Row - 1, Col == 0 ? 0 : Col - 1);
                cell.Formula.assign(formula);
                ClipXlmText(&cell.Formula);
                FindDdeCalls(cell.Formula, "SpreadsheetML " + XlmSheetPrefix(Sheet) + cell.Cell, Out);
                if (!AddXlmCell(Out, std::move(cell))) Full = true;
            }
            // A merged cell covers the columns after it.
            uint32_t across = 0;
            for (char c : XmlAttribute(attrs, "MergeAcross").substr(0, 5))
                if (c >= '0' && c <= '9') across = across * 10 + static_cast<uint32_t>(c - '0');
            Col = Col > UINT32_MAX - across ? UINT32_MAX : Col + across;
        } else if (local == "NamedRange") {
            XlmName n;
            n.Name.assign(XmlAttribute(attrs, "Name").substr(0, 256));
            n.Formula.assign(XmlAttribute(attrs, "RefersTo"));
            ClipXlmText(&n.Formula);
            n.AutoRun = IsXlmAutoRunName(n.Name);
            n.Sheet = Sheet;
            AddXlmName(Out, std::move(n));
        }
    }
    void End(std::string_view) override {}
    void Text(std::string_view) override {}
};

}  // namespace

bool DetectSpreadsheetXml(ByteView bytes) {
    const std::string_view head(reinterpret_cast<const char*>(bytes.data), std::min<size_t>(bytes.size, kMimeSniffBytes));
    size_t p = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (p < head.size() && (head[p] == ' ' || head[p] == '\t' || head[p] == '\r' || head[p] == '\n')) ++p;
    if (head.substr(p, 5) != "<?xml") return false;
    return head.find("urn:schemas-microsoft-com:office:spreadsheet") != std::string_view::npos ||
           head.find("progid=\"Excel.Sheet\"") != std::string_view::npos;
}

bool ReadSpreadsheetXml(ByteView bytes, XlmReport* out) {
    if (!DetectSpreadsheetXml(bytes)) return false;
    SpreadsheetXmlReader r;
    r.Out = out;
    if (!ParseXml(bytes, &r)) AddXlmProblem(out, XlmProblem::XmlMalformed, "SpreadsheetML");
    return true;
}
