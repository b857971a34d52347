// Field instructions (binary Word documents, Word packages, RTF) and
// external relationships, with the tables that word each finding.
#include <expat.h>

#include <algorithm>
#include <cstring>

#include "base/bit_text.h"
#include "base/term_text.h"
#include "base/ascii_text.h"
#include "base/xml_feed.h"
#include "links/links.h"
#include "links/links_text.h"

namespace {

struct KindText {
    LinkKind Kind;
    const char* Word;
    const char* Description;
};

// One row per kind: the word and the sentence the output gives.
constexpr KindText kKindTexts[] = {
    {LinkKind::DdeAuto, "DDEAUTO",
     "DDEAUTO field: Word asks to start this program through DDE as soon as the document opens"},
    {LinkKind::Dde, "DDE", "DDE field: Word starts this program through DDE when the document's fields are updated"},
    {LinkKind::IncludeField, "include field",
     "INCLUDETEXT / INCLUDEPICTURE / IMPORT field: content is fetched from this outside address when fields update"},
    {LinkKind::LinkField, "link field", "LINK field: a linked object is read from this outside file when fields update"},
    {LinkKind::HyperlinkField, "hyperlink field", "HYPERLINK field to an outside address"},
    {LinkKind::RemoteTemplate, "remote template",
     "Remote template: the document's template (which may carry macros) is fetched from this address when it opens"},
    {LinkKind::OleObjectLink, "OLE object link",
     "Linked OLE object: its source is fetched from this address when the link is updated (the CVE-2017-0199 family)"},
    {LinkKind::Frame, "frame", "Frame: a web page is loaded from this address into the document"},
    {LinkKind::Image, "image", "Image loaded from this outside address when the document is shown"},
    {LinkKind::Hyperlink, "hyperlink", "Hyperlink relationship to an outside address"},
    {LinkKind::ExternalLinkPath, "external link path", "External workbook link: values are read from this outside file"},
    {LinkKind::SubDocument, "subdocument", "Subdocument of a master document, loaded from this outside address"},
    {LinkKind::OtherExternal, "other", "Relationship to an outside address"},
    {LinkKind::UrlMoniker, "URL moniker",
     "OLE link with a URL moniker: the linked object is fetched from this URL (the CVE-2017-0199 family)"},
    {LinkKind::FileMoniker, "file moniker",
     "OLE link with a file moniker: the linked object is opened from this path, which may be a remote share or a "
     "script (the CVE-2017-0199 family)"},
};

const KindText* FindKind(LinkKind kind) {
    for (const KindText& k : kKindTexts)
        if (k.Kind == kind) return &k;
    return nullptr;
}

constexpr BitText kLimitTexts[] = {
    {kLinkLimitLinks, "link limit reached: further findings counted only"},
    {kLinkLimitText, "field instruction cut at the field text limit"},
    {kLinkLimitPieces, "piece limit reached: later text not read"},
    {kLinkLimitNesting, "fields nested past the nesting limit: inner fields not read"},
    {kLinkLimitTextWalk, "pieces claim more text than the stream holds: walk stopped"},
    {kLinkLimitObjects, "object limit reached: further objects not inspected"},
    {kLinkLimitMonikers, "moniker limit reached: further monikers not read"},
    {kLinkLimitStreamRead, "a stream or part was read only up to the read limit"},
};

constexpr BitText kProblemTexts[] = {
    {kLinkWordNotFib, "WordDocument stream without a FIB"},
    {kLinkWordEncrypted, "Word text encrypted or obfuscated: fields not read"},
    {kLinkWordNoPieceTable, "no readable piece table: fields not read"},
    {kLinkWordPieceOutside, "a text piece lies outside the WordDocument stream"},
    {kLinkXmlMalformed, "malformed XML part (or one with a DTD): read up to the error"},
    {kLinkTableMissing, "the table stream the FIB names is missing: fields not read"},
    {kLinkCfbUnreadable, "an embedded compound file could not be opened"},
    {kLinkWord95, "Word 6.0/95 document: its text read as one run from fcMin to fcMac"},
};

// Field keywords that fetch or run something. Command: the rest of the
// instruction is what runs; otherwise the first argument is the address.
struct FieldRule {
    const char* Keyword;
    LinkKind Kind;
    bool Command;
    uint32_t Argument = 0;  // which argument is the address (LINK: class, file, item)
};
constexpr FieldRule kFieldRules[] = {
    {"DDEAUTO", LinkKind::DdeAuto, true},          {"DDE", LinkKind::Dde, true},
    {"INCLUDETEXT", LinkKind::IncludeField, false}, {"INCLUDEPICTURE", LinkKind::IncludeField, false},
    {"INCLUDE", LinkKind::IncludeField, false},     {"IMPORT", LinkKind::IncludeField, false},
    {"LINK", LinkKind::LinkField, false, 1},           {"HYPERLINK", LinkKind::HyperlinkField, false},
};

// Relationship types (the last segment of the Type URI) and their kinds.
struct RelRule {
    const char* Type;
    LinkKind Kind;
};
constexpr RelRule kRelRules[] = {
    {"attachedTemplate", LinkKind::RemoteTemplate}, {"oleObject", LinkKind::OleObjectLink},
    {"frame", LinkKind::Frame},                     {"image", LinkKind::Image},
    {"hyperlink", LinkKind::Hyperlink},             {"externalLinkPath", LinkKind::ExternalLinkPath},
    {"subDocument", LinkKind::SubDocument},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    // U+00A0 (no-break space, C2 A0 in UTF-8) counts as blank: Word writes it.
    while (b < e) {
        if (IsSpace(s[b])) ++b;
        else if (b + 1 < e && static_cast<uint8_t>(s[b]) == 0xC2 && static_cast<uint8_t>(s[b + 1]) == 0xA0) b += 2;
        else break;
    }
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Argument `index` (from 0) of an instruction, switches not counted, with
// field-code escapes ("\\" for "\") undone. *local is set when a \l switch
// (a place inside the document) comes before it.
std::string NthArgument(std::string_view s, uint32_t index, bool* local) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i >= s.size()) break;
        if (s[i] == '\\' && i + 1 < s.size() && IsLetter(s[i + 1]) && (i + 2 == s.size() || IsSpace(s[i + 2]))) {
            if (s[i + 1] == 'l' || s[i + 1] == 'L') *local = true;
            i += 2;
            continue;
        }
        std::string arg;
        const bool quoted = s[i] == '"';
        if (quoted) ++i;
        while (i < s.size() && (quoted ? s[i] != '"' : !IsSpace(s[i]))) {
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
            arg.push_back(s[i]);
            ++i;
        }
        if (quoted && i < s.size()) ++i;
        if (index == 0) return arg;
        --index;
    }
    return {};
}

}  // namespace

const char* LinkKindWord(LinkKind kind) {
    const KindText* k = FindKind(kind);
    return k ? k->Word : "";
}
const char* LinkKindDescription(LinkKind kind) {
    const KindText* k = FindKind(kind);
    return k ? k->Description : "";
}
const char* LinkLimitText(uint32_t bit) { return FindText(kLimitTexts, bit); }
const char* LinkProblemText(uint32_t bit) { return FindText(kProblemTexts, bit); }

namespace links {

bool EqualsNoCase(std::string_view a, std::string_view b) { return AsciiEqualsNoCase(a, b); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool AppendBounded(std::string* text, std::string_view s, size_t limit) {
    if (text->size() >= limit) return false;
    const size_t room = limit - text->size();
    text->append(s.substr(0, std::min(room, s.size())));
    return s.size() <= room;
}

bool RoomForFinding(LinkScan* out) {
    if (out->Links.size() + out->Equations.size() < kLinkLimit) return true;
    out->Limits |= kLinkLimitLinks;
    ++out->Dropped;
    return false;
}

void AddLink(LinkScan* out, LinkKind kind, std::string_view target, std::string_view detail, std::string where) {
    if (!RoomForFinding(out)) return;
    ExternalLink l;
    l.Kind = kind;
    l.Cut = target.size() > kLinkTextLimit || detail.size() > kLinkTextLimit;
    l.Target.assign(target.substr(0, kLinkTextLimit));
    l.Detail.assign(detail.substr(0, kLinkTextLimit));
    l.Where = std::move(where);
    out->Links.push_back(std::move(l));
}

bool LooksExternal(std::string_view target) {
    const std::string_view t = Trim(target);
    if (t.size() >= 2 && ((t[0] == '\\' && t[1] == '\\') || (t[0] == '/' && t[1] == '/'))) return true;
    size_t i = 0;
    while (i < t.size() && (IsLetter(t[i]) || (i > 0 && ((t[i] >= '0' && t[i] <= '9') || t[i] == '+' || t[i] == '.' || t[i] == '-'))))
        ++i;
    if (i == 0 || i >= t.size() || t[i] != ':') return false;
    const std::string_view scheme = t.substr(0, i);
    if (EqualsNoCase(scheme, "file") || EqualsNoCase(scheme, "mhtml")) return true;
    // "C:\..." is a drive letter, not a scheme.
    return i > 1 && t.substr(i).size() >= 3 && t[i + 1] == '/' && t[i + 2] == '/';
}

std::string Decimal(uint64_t v) { return std::to_string(v); }

void FieldTracker::Begin(uint64_t pos) {
    if (Skipped > 0 || Open >= kLinkFieldNestingLimit) {
        ++Skipped;
        Out->Limits |= kLinkLimitNesting;
        return;
    }
    if (Stack.size() <= Open) Stack.emplace_back();
    Frame& f = Stack[Open++];
    f.Text.clear();
    f.InResult = false;
    f.Cut = false;
    f.Pos = pos;
}

void FieldTracker::Separate() {
    if (Skipped > 0 || Open == 0) return;
    Stack[Open - 1].InResult = true;
}

void FieldTracker::End() {
    if (Skipped > 0) {
        --Skipped;
        return;
    }
    if (Open == 0) return;  // an end mark without its field
    Finish(Stack[Open - 1]);
    --Open;
}

FieldTracker::Frame* FieldTracker::Target() {
    if (!Collecting()) return nullptr;
    Frame& top = Stack[Open - 1];
    if (!top.InResult) return &top;
    if (Open >= 2 && !Stack[Open - 2].InResult) return &Stack[Open - 2];
    return nullptr;
}

void FieldTracker::Text(std::string_view s) {
    Frame* f = Target();
    if (f == nullptr || f->Cut) return;
    if (!AppendBounded(&f->Text, s, kLinkFieldTextLimit)) {
        f->Cut = true;
        Out->Limits |= kLinkLimitText;
    }
}

void FieldTracker::Char(uint32_t cp) {
    Frame* f = Target();
    if (f == nullptr || f->Cut) return;
    if (cp < 0x20) {
        if (cp != '\t' && cp != '\r' && cp != '\n' && cp != 0x0B) return;
        cp = ' ';
    }
    if (f->Text.size() + 4 > kLinkFieldTextLimit) {
        f->Cut = true;
        Out->Limits |= kLinkLimitText;
        return;
    }
    AppendUtf8(cp, &f->Text);
}

void FieldTracker::Finish(Frame& f) {
    std::string where(Where);
    where += PosWord;
    where += PosHex ? HexText(f.Pos) : Decimal(f.Pos);
    ClassifyFieldInstruction(f.Text, where, Out);
}

void FieldTracker::Flush() {
    Skipped = 0;
    while (Open > 0) End();
}

}  // namespace links

using links::EqualsNoCase;

bool ClassifyFieldInstruction(std::string_view instruction, std::string_view where, LinkScan* out) {
    const std::string_view s = Trim(instruction);
    size_t i = 0;
    // The keyword may stand in quotes: "DDEAUTO" works as DDEAUTO does.
    bool quoted = false;
    if (i < s.size() && s[i] == '"') {
        quoted = true;
        ++i;
        while (i < s.size() && IsSpace(s[i])) ++i;
    }
    const size_t start = i;
    while (i < s.size() && IsLetter(s[i])) ++i;
    const std::string_view keyword = s.substr(start, i - start);
    if (keyword.empty()) return false;
    if (quoted && i < s.size() && s[i] == '"') ++i;
    const std::string_view rest = s.substr(i);
    // The keyword ends at a blank, a quote, a switch or the end.
    if (!rest.empty() && !IsSpace(rest[0]) && rest[0] != '"' && rest[0] != '\\') return false;
    for (const FieldRule& r : kFieldRules) {
        if (!EqualsNoCase(keyword, r.Keyword)) continue;
        if (r.Command) {
            links::AddLink(out, r.Kind, Trim(rest), s, std::string(where));
            return true;
        }
        bool local = false;
        const std::string target = NthArgument(rest, r.Argument, &local);
        if (local || !links::LooksExternal(target)) return false;
        links::AddLink(out, r.Kind, target, s, std::string(where));
        return true;
    }
    return false;
}

// ---- Binary Word documents -----------------------------------------------------

namespace {

constexpr uint16_t kFibIdent = 0xA5EC;
constexpr uint16_t kFib95Ident = 0xA5DC;  // Word 6.0 and Word 95
constexpr uint64_t kFib95FcMin = 0x18;    // fcMin, fcMac: where their text starts and ends
constexpr uint16_t kFibEncrypted = 0x0100;
constexpr uint16_t kFibWhichTable = 0x0200;
constexpr uint16_t kFibObfuscated = 0x8000;
constexpr uint32_t kFcClxIndex = 33;  // fcClx / lcbClx: the 34th pair of FibRgFcLcb97
constexpr uint32_t kFcCompressed = 0x40000000;
constexpr uint32_t kFcMask = 0x3FFFFFFF;

// The PlcPcd of a Clx: skips its Prc entries (clxt 1) up to the Pcdt (clxt 2).
bool FindPlcPcd(ByteView clx, ByteView* plc) {
    uint64_t at = 0;
    while (at < clx.size) {
        uint8_t clxt = 0;
        ReadU8(clx, at, &clxt);
        if (clxt == 1) {
            uint16_t cb = 0;
            if (!ReadU16LE(clx, at + 1, &cb)) return false;
            at += 3 + uint64_t{cb};
        } else if (clxt == 2) {
            uint32_t lcb = 0;
            if (!ReadU32LE(clx, at + 1, &lcb)) return false;
            return SubView(clx, at + 5, lcb, plc);
        } else {
            return false;
        }
    }
    return false;
}

// Feeds `count` characters at p (8-bit or UTF-16) to the tracker.
void WalkText(const uint8_t* p, uint64_t count, bool compressed, uint64_t cpStart, links::FieldTracker* tracker) {
    uint16_t pendingHigh = 0;
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t ch = compressed ? Windows1252CodePoint(p[k]) : static_cast<uint32_t>(p[2 * k] | (p[2 * k + 1] << 8));
        if (ch == 0x13) {
            tracker->Begin(cpStart + k);
        } else if (ch == 0x14) {
            tracker->Separate();
        } else if (ch == 0x15) {
            tracker->End();
        } else if (tracker->Collecting()) {
            if (ch >= 0xD800 && ch <= 0xDBFF) {
                pendingHigh = static_cast<uint16_t>(ch);
                continue;
            }
            if (ch >= 0xDC00 && ch <= 0xDFFF && pendingHigh != 0)
                ch = 0x10000 + ((static_cast<uint32_t>(pendingHigh) - 0xD800) << 10) + (ch - 0xDC00);
            tracker->Char(ch);
        }
        pendingHigh = 0;
    }
}

// Word 6.0 / 95: the text as one 8-bit run from fcMin to fcMac (a
// fast-saved document keeps later edits elsewhere; those are not read).
void FindWord95Fields(ByteView wd, std::string_view where, LinkScan* out) {
    uint32_t fcMin = 0, fcMac = 0;
    ByteView text;
    if (!ReadU32LE(wd, kFib95FcMin, &fcMin) || !ReadU32LE(wd, kFib95FcMin + 4, &fcMac) || fcMac < fcMin ||
        !SubView(wd, fcMin, fcMac - fcMin, &text)) {
        out->Problems |= kLinkWordNoPieceTable;
        return;
    }
    links::FieldTracker tracker;
    tracker.Out = out;
    tracker.Where = where;
    WalkText(text.data, text.size, true, 0, &tracker);
    tracker.Flush();
}

}  // namespace

void FindWordBinaryFields(ByteView wd, ByteView table0, ByteView table1, std::string_view where, LinkScan* out) {
    uint16_t ident = 0, flags = 0, csw = 0, cslw = 0, cbRgFcLcb = 0;
    if (!ReadU16LE(wd, 0, &ident) || (ident != kFibIdent && ident != kFib95Ident) || !ReadU16LE(wd, 0x0A, &flags)) {
        out->Problems |= kLinkWordNotFib;
        return;
    }
    if ((flags & (kFibEncrypted | kFibObfuscated)) != 0) {
        out->Problems |= kLinkWordEncrypted;
        return;
    }
    if (ident == kFib95Ident) {
        out->Problems |= kLinkWord95;
        FindWord95Fields(wd, where, out);
        return;
    }
    const ByteView table = (flags & kFibWhichTable) != 0 ? table1 : table0;
    if (table.size == 0) {
        out->Problems |= kLinkTableMissing;
        return;
    }
    uint64_t at = 32;
    uint32_t fcClx = 0, lcbClx = 0;
    ByteView clx, plc;
    bool ok = ReadU16LE(wd, at, &csw);
    at += 2 + uint64_t{csw} * 2;
    ok = ok && ReadU16LE(wd, at, &cslw);
    at += 2 + uint64_t{cslw} * 4;
    ok = ok && ReadU16LE(wd, at, &cbRgFcLcb) && cbRgFcLcb > kFcClxIndex;
    at += 2 + uint64_t{kFcClxIndex} * 8;
    ok = ok && ReadU32LE(wd, at, &fcClx) && ReadU32LE(wd, at + 4, &lcbClx) && SubView(table, fcClx, lcbClx, &clx) &&
         FindPlcPcd(clx, &plc) && plc.size >= 16;
    if (!ok) {
        out->Problems |= kLinkWordNoPieceTable;
        return;
    }
    uint64_t pieces = (plc.size - 4) / 12;
    if (pieces > kWordPieceLimit) {
        pieces = kWordPieceLimit;
        out->Limits |= kLinkLimitPieces;
    }
    const uint64_t pcdBase = (pieces + 1) * 4;
    // Real pieces do not overlap, so the text is never longer than the
    // stream: pieces that claim more are built to make the walk repeat.
    uint64_t budget = wd.size;
    links::FieldTracker tracker;
    tracker.Out = out;
    tracker.Where = where;
    for (uint64_t i = 0; i < pieces && budget > 0; ++i) {
        uint32_t cpStart = 0, cpEnd = 0, fc = 0;
        if (!ReadU32LE(plc, i * 4, &cpStart) || !ReadU32LE(plc, i * 4 + 4, &cpEnd) ||
            !ReadU32LE(plc, pcdBase + i * 8 + 2, &fc))
            break;
        if (cpEnd <= cpStart) continue;
        const bool compressed = (fc & kFcCompressed) != 0;
        const uint64_t offset = compressed ? (fc & kFcMask) / 2 : (fc & kFcMask);
        const uint64_t unit = compressed ? 1 : 2;
        uint64_t count = cpEnd - cpStart;
        if (offset >= wd.size) {
            out->Problems |= kLinkWordPieceOutside;
            continue;
        }
        const uint64_t fits = (wd.size - offset) / unit;
        if (count > fits) {
            count = fits;
            out->Problems |= kLinkWordPieceOutside;
        }
        if (count > budget) {
            count = budget;
            out->Limits |= kLinkLimitTextWalk;
        }
        budget -= count;
        WalkText(wd.data + offset, count, compressed, cpStart, &tracker);
        if (budget == 0 && i + 1 < pieces) out->Limits |= kLinkLimitTextWalk;
    }
    tracker.Flush();
}

// ---- XML parts -------------------------------------------------------------------

namespace {

int XMLCALL ByteForByte(void*, const XML_Char*, XML_Encoding* info) {
    for (int i = 0; i < 256; ++i) info->map[i] = i;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// Runs expat over `xml` with the handlers of `self`: how far it read.
// Internal entities are not expanded (a default handler takes them), the
// DTD's parameter entities are not parsed, and a document type declaration
// stops the parse: Office refuses parts that carry one, so a part with one
// is built for some other reader (an entity bomb, a parser confusion).
template <typename Reader>
XmlRead RunXml(ByteView xml, Reader* self) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return XmlRead::Malformed;
    self->Parser = parser;
    struct Doctype {
        Reader* Self;
        bool Seen = false;
    } doctype{self};
    XML_SetUserData(parser, &doctype);
    XML_SetStartDoctypeDeclHandler(parser, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* d = static_cast<Doctype*>(u);
        d->Seen = true;
        XML_StopParser(d->Self->Parser, XML_FALSE);
    });
    XML_SetElementHandler(
        parser, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<Doctype*>(u)->Self->Start(n, a); },
        [](void* u, const XML_Char* n) { static_cast<Doctype*>(u)->Self->End(n); });
    XML_SetCharacterDataHandler(
        parser, [](void* u, const XML_Char* s, int len) { static_cast<Doctype*>(u)->Self->Text(s, len); });
    XML_SetDefaultHandler(parser, [](void*, const XML_Char*, int) {});
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(parser, ByteForByte, nullptr);
    const bool ok = FeedXml(parser, xml);
    XML_ParserFree(parser);
    self->Parser = nullptr;
    return ok ? XmlRead::Whole : doctype.Seen ? XmlRead::Doctype : XmlRead::Malformed;
}

struct DocxReader {
    XML_Parser Parser = nullptr;
    links::FieldTracker Tracker;
    std::string_view PartName;
    LinkScan* Out = nullptr;
    bool InText = false;

    uint64_t Here() const {
        const XML_Index at = XML_GetCurrentByteIndex(Parser);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }

    void Start(const XML_Char* name, const XML_Char** attrs) {
        const std::string_view local = XmlLocalName(name);
        if (local == "fldChar") {
            const std::string_view type = XmlAttribute(attrs, "fldCharType");
            if (type == "begin") Tracker.Begin(Here());
            else if (type == "separate") Tracker.Separate();
            else if (type == "end") Tracker.End();
        } else if (local == "instrText" || local == "t") {
            InText = true;
        } else if (local == "fldSimple") {
            std::string where(PartName);
            where += " byte ";
            where += links::Decimal(Here());
            ClassifyFieldInstruction(XmlAttribute(attrs, "instr"), where, Out);
        } else if (local == "attachedTemplate" && links::LooksExternal(XmlAttribute(attrs, "val"))) {
            // Word 2003 XML names the template itself (a package's
            // settings name it through a relationship).
            std::string where(PartName);
            where += " byte ";
            where += links::Decimal(Here());
            links::AddLink(Out, LinkKind::RemoteTemplate, XmlAttribute(attrs, "val"), "w:attachedTemplate", std::move(where));
        }
    }
    void End(const XML_Char* name) {
        const std::string_view local = XmlLocalName(name);
        if (local == "instrText" || local == "t") InText = false;
    }
    void Text(const XML_Char* s, int len) {
        if (InText && len > 0 && Tracker.Collecting()) Tracker.Text(std::string_view(s, static_cast<size_t>(len)));
    }
};

struct RelsReader {
    XML_Parser Parser = nullptr;
    std::string_view RelsName;
    LinkScan* Out = nullptr;

    void Start(const XML_Char* name, const XML_Char** attrs) {
        if (XmlLocalName(name) != "Relationship") return;
        if (!EqualsNoCase(XmlAttribute(attrs, "TargetMode"), "External")) return;
        const std::string_view type = XmlAttribute(attrs, "Type");
        const size_t slash = type.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? type : type.substr(slash + 1);
        LinkKind kind = LinkKind::OtherExternal;
        for (const RelRule& r : kRelRules)
            if (EqualsNoCase(last, r.Type)) kind = r.Kind;
        std::string where(RelsName);
        where += " Id=";
        where += XmlAttribute(attrs, "Id").substr(0, 256);
        links::AddLink(Out, kind, XmlAttribute(attrs, "Target"), type, std::move(where));
    }
    void End(const XML_Char*) {}
    void Text(const XML_Char*, int) {}
};

ByteView Clip(ByteView v, LinkScan* out) {
    if (v.size <= kLinkStreamReadLimit) return v;
    out->Limits |= kLinkLimitStreamRead;
    return ByteView{v.data, static_cast<size_t>(kLinkStreamReadLimit)};
}

}  // namespace

bool IsWordFieldPart(std::string_view name) {
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!links::StartsWithNoCase(name, "word/") || base.size() < 4 ||
        !EqualsNoCase(base.substr(base.size() - 4), ".xml"))
        return false;
    static constexpr std::string_view kStems[] = {"document", "header", "footer", "footnotes", "endnotes", "comments",
                                                  "glossary"};
    for (std::string_view stem : kStems)
        if (links::StartsWithNoCase(base, stem)) return true;
    return false;
}

XmlRead FindDocxFields(ByteView partXml, std::string_view partName, LinkScan* out) {
    DocxReader r;
    r.PartName = partName;
    r.Out = out;
    r.Tracker.Out = out;
    r.Tracker.Where = partName;
    r.Tracker.PosWord = " byte ";
    const XmlRead read = RunXml(Clip(partXml, out), &r);
    if (read != XmlRead::Whole) out->Problems |= kLinkXmlMalformed;
    r.Tracker.Flush();
    return read;
}

XmlRead FindExternalRelationships(ByteView relsXml, std::string_view relsName, LinkScan* out) {
    RelsReader r;
    r.RelsName = relsName;
    r.Out = out;
    const XmlRead read = RunXml(Clip(relsXml, out), &r);
    if (read != XmlRead::Whole) out->Problems |= kLinkXmlMalformed;
    return read;
}

const char* XmlReadText(XmlRead r) {
    switch (r) {
        case XmlRead::Whole: return "";
        case XmlRead::Malformed: return "XML not well-formed";
        case XmlRead::Doctype: return "XML with a document type declaration (Office refuses it)";
    }
    return "";
}
