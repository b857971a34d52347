/*
 * Finds and decodes binary parts embedded in MIME text and Word XML files. DetectMime sniffs the
 * file's head, and ScanMime then either walks MIME lines or parses Word XML with expat. The MIME
 * walk reads each header block and decodes base64 or quoted-printable bodies up to the next line
 * starting with "--". The expat reader decodes binData/binaryData text as base64 and records
 * xmlData ranges; if expat rejects the file, those results are thrown away and a lenient
 * tag-by-tag scan runs instead. Every decoded part passes through Collector::FinishPart, which
 * charges its bytes to one per-file budget and tries ParseActiveMime on it; problems and per-part
 * flags are bit sets with text tables.
 */
#include "container/mime.h"

#include "base/bit_text.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/limits.h"
#include "base/xml_feed.h"

namespace {

// Searched for only within the first kActiveMimeMagicSearch bytes of a decoded part.
constexpr std::string_view kActiveMimeMagic = "ActiveMime";
// Offsets in an ActiveMime header, from its magic.
constexpr uint32_t kAmCompressedSize = 0x1A;
// With a field size of 4, the stream is expected at magic + 0x2E + 4 = magic + 0x32, and the
// uncompressed size is read 4 bytes before that.
constexpr uint32_t kAmFieldSize = 0x1E;
constexpr uint32_t kAmFixedPart = 0x2E;  // the zlib stream starts here + the field size
constexpr uint32_t kAmUncompressedBack = 4;  // the uncompressed size sits right before the stream
// Bytes a trial inflation must yield to accept a zlib header found by search.
constexpr size_t kZlibTrialBytes = 64;

// ASCII only and independent of the locale, so bytes above 0x7F compare as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view AsText(ByteView v) { return std::string_view(reinterpret_cast<const char*>(v.data), v.size); }

// Offset of `needle` in `hay`, ignoring ASCII case; npos when absent.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0) {
    // A plain scan that compares at each position, which is fine for the short header values and
    // tag texts it is given.
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && Lower(hay[i + k]) == Lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Compares only the prefix's length. Callers that add a size check get exact equality ignoring
// case.
bool StartsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FindNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(static_cast<uint8_t>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && IsSpace(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
    return s;
}

// Returns -1 for anything that is not a hex digit, which callers take as a bad escape.
int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte's base64 value, or one of three marks above 63.
constexpr uint8_t kB64Space = 64, kB64Pad = 65, kB64Other = 66;
// Built at compile time. Feed skips white space silently, skips other bytes while setting a flag,
// and stops at '='.
constexpr auto kBase64Table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t v = kB64Other;
        if (c >= 'A' && c <= 'Z') v = static_cast<uint8_t>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<uint8_t>(c - 'a' + 26);
        else if (c >= '0' && c <= '9') v = static_cast<uint8_t>(c - '0' + 52);
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') v = kB64Pad;
        else if (c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\v') v = kB64Space;
        t[static_cast<size_t>(c)] = v;
    }
    return t;
}();

// This is the zlib (RFC 1950) header check: method 8 (deflate), window field at most 7,
// CMF*256+FLG a multiple of 31, and no preset dictionary. For example, 0x78 0x9C gives 30876 =
// 31*996, which passes. It is false when fewer than two bytes remain at off.
bool IsZlibHeader(ByteView v, uint64_t off) {
    uint8_t cmf = 0, flg = 0;
    if (!ReadU8(v, off, &cmf) || !ReadU8(v, off + 1, &flg)) return false;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The value of a parameter (name="value" or name=value) in a header value.
std::string_view Parameter(std::string_view value, std::string_view name) {
    // The name must follow the start, ';', ':' or white space. So when searching for "name", the
    // match inside "filename=" (preceded by 'e') is skipped. The result is "" both when the
    // parameter is absent and when it is empty.
    size_t at = 0;
    while ((at = FindNoCase(value, name, at)) != std::string_view::npos) {
        const bool boundary = at == 0 || value[at - 1] == ';' || value[at - 1] == ':' ||
                              IsSpace(static_cast<uint8_t>(value[at - 1]));
        size_t p = at + name.size();
        at = p;
        // at already points past this match, so the next search starts after it.
        if (!boundary || p >= value.size() || value[p] != '=') continue;
        ++p;
        // A quoted value runs to the closing quote, or to the end if there is none. An unquoted
        // value stops at ';' or white space.
        if (p < value.size() && value[p] == '"') {
            const size_t close = value.find('"', p + 1);
            return value.substr(p + 1, close == std::string_view::npos ? std::string_view::npos : close - p - 1);
        }
        size_t e = p;
        while (e < value.size() && value[e] != ';' && !IsSpace(static_cast<uint8_t>(value[e]))) ++e;
        return value.substr(p, e - p);
    }
    return {};
}

// Decoded stays false for any other transfer encoding (7bit and the like), and such a part is not
// collected.
struct PartHeaders {
    bool Decoded = false;  // base64 or quoted-printable: a part to decode
    MimeEncoding Encoding = MimeEncoding::Base64;
    std::string Location;
};

// Reads a header block (lines joined by '\n'; folded lines begin with white space).
PartHeaders ReadHeaders(std::string_view block) {
    // The returned views point into block, so Location is copied before returning. When a field
    // repeats, its last occurrence wins.
    PartHeaders h;
    std::string_view location, id, name;
    size_t p = 0;
    while (p < block.size()) {
        size_t e = block.find('\n', p);
        if (e == std::string_view::npos) e = block.size();
        // A header is its first line and every folded line after it.
        size_t end = e;
        // Folded continuation lines are taken into the same header until a line starts with
        // something other than a space or tab.
        while (end + 1 < block.size() && (block[end + 1] == ' ' || block[end + 1] == '\t')) {
            end = block.find('\n', end + 1);
            if (end == std::string_view::npos) end = block.size();
        }
        const std::string_view line = block.substr(p, end - p);
        p = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view field = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        // A prefix match plus the exact length gives a case-insensitive equality test on the field
        // name.
        if (StartsNoCase(field, "content-transfer-encoding") && field.size() == 25) {
            if (FindNoCase(value, "base64") != std::string_view::npos) {
                h.Decoded = true;
                h.Encoding = MimeEncoding::Base64;
            } else if (FindNoCase(value, "quoted-printable") != std::string_view::npos) {
                h.Decoded = true;
                h.Encoding = MimeEncoding::QuotedPrintable;
            }
        } else if (StartsNoCase(field, "content-location") && field.size() == 16) {
            location = value;
        } else if (StartsNoCase(field, "content-id") && field.size() == 10) {
            id = value;
        } else if (StartsNoCase(field, "content-type") || StartsNoCase(field, "content-disposition")) {
            std::string_view n = Parameter(value, "name");
            if (n.empty()) n = Parameter(value, "filename");
            if (!n.empty()) name = n;
        }
    }
    // The part's location is Content-Location, else Content-ID, else the name parameter.
    const std::string_view pick = !location.empty() ? location : !id.empty() ? id : name;
    h.Location.assign(pick.data(), pick.size());
    return h;
}

// Holds the file's view and output for one scan. FileBytes accumulates decoded and inflated bytes
// across all parts, so kMimeFileBytesLimit bounds the whole file.
struct Collector {
    ByteView In;
    MimeScan* Out = nullptr;
    uint64_t FileBytes = 0;

    // Returns the smaller of `limit` and what is left of the file limit, and 0 once that is used
    // up. For example, 100 bytes short of the file limit, Budget(kBase64PartLimit) is 100.
    size_t Budget(uint64_t limit) {
        const uint64_t left = FileBytes < kMimeFileBytesLimit ? kMimeFileBytesLimit - FileBytes : 0;
        return static_cast<size_t>(std::min(limit, left));
    }

    // A new part (nullptr beyond the part limit, which is counted and said).
    MimePart* NewPart(uint64_t begin, std::string location, MimeEncoding encoding) {
        // PartsSeen counts every part found, including those refused by the limit.
        ++Out->PartsSeen;
        if (Out->Parts.size() >= kMimePartLimit) {
            Out->Problems |= kMimeTooManyParts;
            return nullptr;
        }
        MimePart& part = Out->Parts.emplace_back();
        part.Offset = begin;
        part.Encoding = encoding;
        part.Location = std::move(location);
        if (part.Location.size() > kMimeHeaderBlockLimit) part.Location.resize(kMimeHeaderBlockLimit);
        return &part;
    }

    // The part's bytes are decoded (with `budget` given): count them, and
    // inflate an ActiveMime blob among them.
    void FinishPart(MimePart* part, size_t budget, bool unterminated) {
        if (unterminated) part->Flags |= kBase64Unterminated;
        // A cut is charged to the file limit only when the budget was below the per-part limit,
        // that is, when the file's remaining bytes rather than the part limit stopped decoding.
        if ((part->Flags & kBase64Cut) != 0 && budget < kBase64PartLimit) Out->Problems |= kMimeFileBytesReached;
        FileBytes += part->Data.size();
        // Taken after the decoded bytes are added, so inflated output draws from the same file
        // budget.
        const size_t inflateBudget = Budget(kActiveMimeInflateLimit);
        if (ParseActiveMime(ByteView{part->Data.data(), part->Data.size()}, inflateBudget, &part->Active)) {
            FileBytes += part->Active.Inflated.size();
            if (part->Active.End == InflateEnd::Limit && inflateBudget < kActiveMimeInflateLimit)
                Out->Problems |= kMimeFileBytesReached;
        }
    }

    // An empty element (<pkg:xmlData/>, or with nothing inside) is no part.
    void AddXmlPart(std::string_view name, uint64_t begin, uint64_t end, bool unterminated) {
        // AddXmlPart records only a range (offset and length). Its content is not decoded.
        if (end <= begin) return;
        if (Out->XmlParts.size() >= kMimePartLimit) {
            Out->Problems |= kMimeTooManyParts;
            return;
        }
        XmlDataPart& x = Out->XmlParts.emplace_back();
        x.Name.assign(name.substr(0, kMimeHeaderBlockLimit));
        x.Offset = begin;
        x.Length = end > begin ? end - begin : 0;
        x.Unterminated = unterminated;
    }

    void AddPart(uint64_t begin, uint64_t end, std::string location, bool unterminated,
                 MimeEncoding encoding = MimeEncoding::Base64) {
        MimePart* part = NewPart(begin, std::move(location), encoding);
        if (part == nullptr) return;
        // The line break before a boundary belongs to the boundary.
        if (encoding == MimeEncoding::QuotedPrintable && !unterminated) {
            if (end > begin && In.data[end - 1] == '\n') --end;
            if (end > begin && In.data[end - 1] == '\r') --end;
        }
        part->Length = end - begin;
        ByteView body;
        SubView(In, begin, end - begin, &body);
        const size_t budget = Budget(kBase64PartLimit);
        part->Flags = encoding == MimeEncoding::QuotedPrintable ? DecodeQuotedPrintable(body, budget, &part->Data)
                                                                 : DecodeBase64(body, budget, &part->Data);
        FinishPart(part, budget, unterminated);
    }

    // MIME: header blocks, and bodies that end at a line starting "--".
    void ScanMimeLines() {
        // Text before the first blank line is read as a header block. After each line starting
        // with "--", a new header block is expected. A body is collected only when its headers
        // named base64 or quoted-printable.
        const std::string_view text = AsText(In);
        bool inHeaders = true;
        std::string block;
        PartHeaders current;
        bool inPart = false;
        uint64_t bodyStart = 0;
        size_t p = 0;
        while (p < text.size()) {
            size_t e = text.find('\n', p);
            const size_t next = e == std::string_view::npos ? text.size() : e + 1;
            if (e == std::string_view::npos) e = text.size();
            std::string_view line = text.substr(p, e - p);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (inHeaders) {
                if (Trim(line).empty()) {
                    current = ReadHeaders(block);
                    block.clear();
                    inHeaders = false;
                    inPart = current.Decoded;
                    bodyStart = next;
                } else if (block.size() < kMimeHeaderBlockLimit) {
                    const size_t room = kMimeHeaderBlockLimit - block.size();
                    if (line.size() + 1 > room) Out->Problems |= kMimeHeaderCut;
                    block.append(line.substr(0, std::min(line.size(), room)));
                    if (block.size() < kMimeHeaderBlockLimit) block.push_back('\n');
                } else {
                    Out->Problems |= kMimeHeaderCut;
                }
            } else if (line.size() >= 2 && line[0] == '-' && line[1] == '-') {
                // The body ends at the start of the boundary line, so the line break before it is
                // included (AddPart removes it for quoted-printable).
                if (inPart) AddPart(bodyStart, p, std::move(current.Location), false, current.Encoding);
                inPart = false;
                inHeaders = true;
            }
            p = next;
        }
        // An open part at the end of the file is kept as unterminated, but only if its body is not
        // empty.
        if (!inHeaders && inPart && bodyStart < text.size())
            AddPart(bodyStart, text.size(), std::move(current.Location), true, current.Encoding);
    }

    // Word XML the parser rejected: the contents of every binData /
    // binaryData element, found tag by tag.
    void ScanXmlTags() {
        // Tag names end at white space, '>', '/' or '<', and they are compared by the text after
        // their last ':'. The end of a data element is the next "</" of any tag.
        const std::string_view text = AsText(In);
        std::string_view partName;  // pkg:name of the enclosing pkg:part
        size_t p = 0;
        while ((p = text.find('<', p)) != std::string_view::npos) {
            size_t e = p + 1;
            while (e < text.size() && !IsSpace(static_cast<uint8_t>(text[e])) && text[e] != '>' && text[e] != '/' &&
                   text[e] != '<')
                ++e;
            std::string_view tag = text.substr(p + 1, e - p - 1);
            const size_t colon = tag.rfind(':');
            if (colon != std::string_view::npos) tag.remove_prefix(colon + 1);
            const bool data = tag == "binData" || tag == "binaryData";
            if (tag == "xmlData") {
                const std::string_view full = text.substr(p + 1, e - p - 1);
                const size_t close = text.find('>', e);
                if (close == std::string_view::npos) break;
                // close lies past the tag name, so close - 1 is inside the text. A self-closing
                // xmlData has no content.
                if (text[close - 1] == '/') {
                    p = close + 1;
                    continue;
                }
                size_t end = close + 1;
                for (;;) {  // the end tag of the same name
                    end = text.find("</", end);
                    // The end tag must repeat the start tag's full prefixed name. Without one, the
                    // range runs to the end of the file and is marked unterminated.
                    if (end == std::string_view::npos || text.substr(end + 2, full.size()) == full) break;
                    end += 2;
                }
                AddXmlPart(partName, close + 1, end == std::string_view::npos ? text.size() : end,
                           end == std::string_view::npos);
                p = end == std::string_view::npos ? text.size() : end;
                continue;
            }
            // Tags other than part and data tags are skipped just past their name, so a '<' inside
            // their attributes starts the next search.
            if (!data && tag != "part") {
                p = e;
                continue;
            }
            const size_t close = text.find('>', e);
            if (close == std::string_view::npos) break;
            const std::string_view attrs = text.substr(e, close - e);
            const std::string_view name = Parameter(attrs, "name");
            if (!data) {
                partName = name;
                p = close + 1;
                continue;
            }
            if (close > 0 && text[close - 1] == '/') {  // an empty element
                p = close + 1;
                continue;
            }
            const size_t bodyEnd = text.find("</", close + 1);
            // A binaryData element without its own name takes the enclosing part's name. A binData
            // element uses only its own.
            const std::string_view loc = !name.empty() ? name : tag == "binaryData" ? partName : std::string_view{};
            const size_t end = bodyEnd == std::string_view::npos ? text.size() : bodyEnd;
            AddPart(close + 1, end, std::string(loc), bodyEnd == std::string_view::npos);
            p = end;
        }
    }
};

// Word XML read by expat. Element and attribute names are matched by their
// local part (after the last ':'), as the prefixes vary between writers.
struct XmlReader {
    Collector* C = nullptr;
    XML_Parser Parser = nullptr;
    std::string PartName;      // pkg:name of the enclosing pkg:part
    MimePart* Part = nullptr;  // the data element being read (nullptr: none, or beyond the limit)
    bool InData = false;
    uint64_t DataDepth = 0;    // element depth of the data element
    uint64_t Depth = 0;
    size_t PartBudget = 0;
    Base64Decoder Decoder;
    uint64_t XmlDepth = 0;     // element depth of the pkg:xmlData being read (0: none)
    uint64_t XmlStart = 0;     // file offset of its content

    // Byte offset of the event being handled, or 0 when expat reports none.
    uint64_t Here() const {
        const XML_Index at = XML_GetCurrentByteIndex(Parser);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }

    void Start(const XML_Char* name, const XML_Char** attrs) {
        ++Depth;
        // Depth still counts elements nested in the data, so End can find the data element's own
        // end tag.
        if (InData) return;  // elements inside the data: their text is the data's
        const std::string_view local = XmlLocalName(name);
        if (local == "part") {
            PartName.assign(XmlAttribute(attrs, "name"));
            return;
        }
        // An xmlData nested inside another is not recorded separately.
        if (local == "xmlData" && XmlDepth == 0) {
            const int count = XML_GetCurrentByteCount(Parser);
            XmlDepth = Depth;
            // Adding the start tag's byte count puts the content's offset just after the start
            // tag.
            XmlStart = Here() + static_cast<uint64_t>(std::max(count, 0));
            return;
        }
        if (local != "binData" && local != "binaryData") return;
        const std::string_view own = XmlAttribute(attrs, "name");
        const std::string_view loc = !own.empty() ? own : local == "binaryData" ? std::string_view(PartName) : std::string_view{};
        const int count = XML_GetCurrentByteCount(Parser);
        InData = true;
        DataDepth = Depth;
        Part = C->NewPart(Here() + static_cast<uint64_t>(std::max(count, 0)), std::string(loc), MimeEncoding::Base64);
        // Beyond the part limit, InData is still set so that nested elements are ignored, and Text
        // decodes nothing because Part is null.
        if (Part == nullptr) return;
        PartBudget = C->Budget(kBase64PartLimit);
        // Each element gets a fresh decoder writing straight into the part's data. Its state
        // carries across the text pieces expat delivers separately.
        Decoder = Base64Decoder{};
        Decoder.Limit = PartBudget;
        Decoder.Out = &Part->Data;
    }

    // The data element ends at `end` (the file offset of its end tag, or
    // the file's end when `unterminated`).
    void EndData(uint64_t end, bool unterminated) {
        InData = false;
        if (Part == nullptr) return;
        Part->Length = end >= Part->Offset ? end - Part->Offset : 0;
        // Part is always the last entry of Parts here: only NewPart appends, and no other part
        // starts while InData is set. That makes pop_back and the PartsSeen decrement undo NewPart
        // exactly.
        if (Part->Length == 0) {  // an empty element (<w:binData/>): no part
            C->Out->Parts.pop_back();
            --C->Out->PartsSeen;
            Part = nullptr;
            return;
        }
        Part->Flags |= Decoder.Finish();
        C->FinishPart(Part, PartBudget, unterminated);
        Part = nullptr;
    }

    void End(const XML_Char* name) {
        // An element closes a range only at the depth it was opened, so nested elements of the
        // same name do not end it early.
        if (XmlDepth != 0 && Depth == XmlDepth) {
            C->AddXmlPart(PartName, XmlStart, Here(), false);
            XmlDepth = 0;
        }
        if (InData && Depth == DataDepth) EndData(Here(), false);
        else if (!InData && XmlLocalName(name) == "part") PartName.clear();
        if (Depth > 0) --Depth;
    }

    void Text(const XML_Char* s, int len) {
        if (Part != nullptr && len > 0)
            Decoder.Feed(ByteView{reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(len)});
    }

    // Markup no other handler takes; among it, references to declared
    // entities, which are not expanded.
    void Other(const XML_Char* s, int len) {
        // References to entities that are not expanded reach the default handler as raw text
        // starting with '&'. Inside data they are flagged, not decoded.
        if (Part != nullptr && len > 0 && s[0] == '&') Part->Flags |= kXmlEntitySkipped;
    }

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        static_cast<XmlReader*>(self)->Start(name, attrs);
    }
    static void XMLCALL OnEnd(void* self, const XML_Char* name) { static_cast<XmlReader*>(self)->End(name); }
    static void XMLCALL OnText(void* self, const XML_Char* s, int len) { static_cast<XmlReader*>(self)->Text(s, len); }
    static void XMLCALL OnOther(void* self, const XML_Char* s, int len) { static_cast<XmlReader*>(self)->Other(s, len); }
    static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<XmlReader*>(self)->C->Out->Problems |= kMimeXmlDoctype;
    }
    // An encoding expat does not know (windows-1252 and the like): read
    // byte for byte. Base64 is ASCII in all of them.
    static int XMLCALL OnUnknownEncoding(void*, const XML_Char*, XML_Encoding* info) {
        // Maps each byte to the code point of the same value. With no convert function, every byte
        // is one character.
        for (int i = 0; i < 256; ++i) info->map[i] = i;
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
    }

    // False when the parser rejects the file.
    bool Run() {
        // A new parser is created and freed on each call, and the handlers reach this object
        // through the user data.
        Parser = XML_ParserCreate(nullptr);
        if (Parser == nullptr) return false;
        XML_SetUserData(Parser, this);
        XML_SetElementHandler(Parser, OnStart, OnEnd);
        XML_SetCharacterDataHandler(Parser, OnText);
        // A default handler set this way (not the "Expand" one) keeps
        // internal entities from being expanded; external ones are never
        // read, and parameter entities (the DTD's) are not parsed.
        XML_SetDefaultHandler(Parser, OnOther);
        XML_SetStartDoctypeDeclHandler(Parser, OnDoctype);
        XML_SetParamEntityParsing(Parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetUnknownEncodingHandler(Parser, OnUnknownEncoding, nullptr);
        const bool ok = FeedXml(Parser, C->In);
        XML_ParserFree(Parser);
        Parser = nullptr;
        return ok;
    }
};

// Looked up by the flag accessors at the end of this file; each entry pairs one flag bit with its
// text.
constexpr BitText kBase64Texts[] = {
    {kBase64Cut, "byte limit reached"},
    {kBase64OtherCharacters, "characters outside the alphabet skipped"},
    {kBase64LoneCharacter, "a lone last character dropped"},
    {kBase64Unterminated, "runs to the end of the file"},
    {kQpBadEscape, "'=' escapes that are not hex kept as they are"},
    {kXmlEntitySkipped, "entity references inside the data not expanded"},
};

constexpr BitText kActiveMimeTexts[] = {
    {kActiveMimePrefix, "bytes before the magic"},
    {kActiveMimeZlibSearched, "stream not where the header says; found by search"},
    {kActiveMimeNoZlib, "no zlib stream"},
    {kActiveMimeNotInflated, "zlib stream damaged or cut short"},
};

constexpr BitText kScanTexts[] = {
    {kMimeTooManyParts, "more parts than the limit"},
    {kMimeFileBytesReached, "decoded byte limit for the file reached"},
    {kMimeHeaderCut, "header block longer than the limit"},
    {kMimeXmlMalformed, "XML not well-formed; read leniently"},
    {kMimeXmlDoctype, "document type declaration (not loaded)"},
};

// Whether "MIME-Version:" or "Content-Type: multipart/" occurs in `head`,
// letters in any case. Each holds one '-': the search goes from dash to dash
// (few in most text, found by memchr) instead of comparing at every byte,
// as every part the walk opens is sniffed.
bool HasMimeHeader(std::string_view head) {
    // Each needle holds one '-'. For a dash at i, the candidate match starts at i minus the
    // needle's dash position. For example, "MIME-Version:" has its dash at 4, so a dash at offset
    // 10 tests the 13 bytes from offset 6.
    constexpr std::string_view kNeedles[] = {"MIME-Version:", "Content-Type: multipart/"};
    for (size_t i = head.find('-'); i != std::string_view::npos; i = head.find('-', i + 1)) {
        for (const std::string_view needle : kNeedles) {
            const size_t dash = needle.find('-');
            // Skips candidates that would start before the head or run past its end.
            if (i < dash || head.size() - (i - dash) < needle.size()) continue;
            if (StartsNoCase(head.substr(i - dash), needle)) return true;
        }
    }
    return false;
}

}  // namespace

MimeKind DetectMime(ByteView image) {
    // Only the first kMimeSniffBytes bytes are looked at. The MIME check ignores case, while the
    // XML markers below are case-sensitive.
    const std::string_view head = AsText(ByteView{image.data, std::min<size_t>(image.size, kMimeSniffBytes)});
    if (HasMimeHeader(head)) return MimeKind::Mime;
    size_t p = 0;
    // Skips a UTF-8 byte order mark, then white space, before requiring "<?xml".
    if (head.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
    while (p < head.size() && IsSpace(static_cast<uint8_t>(head[p]))) ++p;
    if (head.substr(p, 5) != "<?xml") return MimeKind::None;
    if (head.find("wordDocument") != std::string_view::npos || head.find(":package") != std::string_view::npos ||
        head.find("binData") != std::string_view::npos)
        return MimeKind::WordXml;
    return MimeKind::None;
}

// Acc, Bits and Chars carry leftover bits between calls, so base64 split over several pieces
// decodes as one. Once '=' is seen or the limit is hit, Stopped makes every later call do nothing.
void Base64Decoder::Feed(ByteView in) {
    if (Stopped || in.size == 0) return;
    // Room for every byte this piece can yield, written through a pointer
    // and trimmed after: the state stays in registers.
    const size_t room = std::min<size_t>(in.size / 4 * 3 + 3, Limit - Produced);
    const size_t base = Out->size();
    Out->resize(base + room);
    uint8_t* dst = Out->data() + base;
    size_t made = 0;
    uint32_t acc = Acc;
    int bits = Bits;
    int chars = Chars;
    uint32_t flags = Flags;
    bool stopped = false;
    for (size_t i = 0; i < in.size; ++i) {
        const uint8_t v = kBase64Table[in.data[i]];
        if (v >= 64) {
            if (v == kB64Pad) {
                stopped = true;
                break;
            }
            if (v == kB64Other) flags |= kBase64OtherCharacters;
            continue;
        }
        // Each character adds 6 bits, and a byte is written once 8 are held. In "TWE=", T (19) and
        // W (22) give 12 bits, and the top 8 yield 'M'. E (4) brings 10 bits and yields 'a', then
        // '=' stops decoding with Chars at 3.
        acc = (acc << 6 | v) & 0xFFFFFF;
        bits += 6;
        chars = (chars + 1) & 3;
        if (bits >= 8) {
            // At the limit, the character's bits stay in acc and decoding stops with kBase64Cut
            // set.
            if (made == room) {
                flags |= kBase64Cut;
                stopped = true;
                break;
            }
            bits -= 8;
            dst[made++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    Out->resize(base + made);
    Acc = acc;
    Bits = bits;
    Chars = chars;
    Produced += made;
    Flags = flags;
    Stopped = stopped;
}

uint32_t Base64Decoder::Finish() {
    // One character holds only 6 bits and cannot make a byte. It is flagged only when decoding was
    // not cut, since a cut stops decoding midway.
    if (Chars == 1 && (Flags & kBase64Cut) == 0) Flags |= kBase64LoneCharacter;
    return Flags;
}

uint32_t DecodeBase64(ByteView in, size_t limit, std::vector<uint8_t>* out) {
    Base64Decoder d;
    d.Limit = limit;
    d.Out = out;
    d.Feed(in);
    return d.Finish();
}

// Decodes line by line. Trailing spaces and tabs are dropped, and a final '=' joins the line to
// the next without a break. Hard breaks are kept as CRLF or LF, as in the input. For example,
// "a=3Db=" followed by a newline yields "a=b" with no break. At the limit, decoding stops with
// kBase64Cut set.
uint32_t DecodeQuotedPrintable(ByteView in, size_t limit, std::vector<uint8_t>* out) {
    uint32_t flags = 0;
    size_t produced = 0;
    auto put = [&](uint8_t b) {
        if (produced == limit) {
            flags |= kBase64Cut;
            return false;
        }
        out->push_back(b);
        ++produced;
        return true;
    };
    size_t p = 0;
    while (p < in.size) {
        const void* nl = std::memchr(in.data + p, '\n', in.size - p);
        const size_t e = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - in.data) : in.size;
        size_t end = e;  // the line without its break and trailing white space
        const bool cr = end > p && in.data[end - 1] == '\r';
        if (cr) --end;
        while (end > p && (in.data[end - 1] == ' ' || in.data[end - 1] == '\t')) --end;
        const bool soft = end > p && in.data[end - 1] == '=';
        if (soft) --end;
        for (size_t i = p; i < end; ++i) {
            uint8_t b = in.data[i];
            if (b == '=') {
                // An escape needs two hex digits before the line's end. Otherwise the '=' is
                // output as it stands and kQpBadEscape is set.
                const int hi = i + 2 < end ? HexDigit(in.data[i + 1]) : -1;
                const int lo = i + 2 < end ? HexDigit(in.data[i + 2]) : -1;
                if (hi >= 0 && lo >= 0) {
                    b = static_cast<uint8_t>(hi << 4 | lo);
                    i += 2;
                } else {
                    flags |= kQpBadEscape;
                }
            }
            if (!put(b)) return flags;
        }
        // A last line with no newline gets no break appended.
        if (nl != nullptr && !soft) {
            if (cr && !put('\r')) return flags;
            if (!put('\n')) return flags;
        }
        p = e + 1;
    }
    return flags;
}

// Returns true whenever the magic is found, even when no stream can be inflated; the flags then
// say what went wrong. The stream is looked for where the header fields place it, and searched for
// only when those fields do not lead to a zlib header.
bool ParseActiveMime(ByteView blob, size_t limit, ActiveMime* out) {
    *out = ActiveMime{};
    const std::string_view head = AsText(ByteView{blob.data, std::min<size_t>(blob.size, kActiveMimeMagicSearch)});
    const size_t m = head.find(kActiveMimeMagic);
    if (m == std::string_view::npos) return false;
    out->Present = true;
    out->MagicOffset = m;
    if (m != 0) out->Flags |= kActiveMimePrefix;
    ReadU32LE(blob, m + kAmCompressedSize, &out->CompressedSize);
    ReadU32LE(blob, m + kAmFieldSize, &out->FieldSize);
    bool found = false;
    // Only field sizes 4 and 8 are trusted to place the stream. Any other size goes straight to
    // the search.
    if (out->FieldSize == 4 || out->FieldSize == 8) {
        const uint64_t z = m + kAmFixedPart + out->FieldSize;
        ReadU32LE(blob, z - kAmUncompressedBack, &out->UncompressedSize);
        if (IsZlibHeader(blob, z)) {
            out->ZlibOffset = z;
            found = true;
        }
    }
    if (!found) {
        out->Flags |= kActiveMimeZlibSearched;
        const uint64_t last = std::min<uint64_t>(blob.size, m + kActiveMimeZlibSearch);
        // Starts just past the magic and keeps two bytes available for each header test. A
        // candidate is accepted only when a trial inflation of up to 64 bytes does not report
        // damage, since two bytes pass the header check fairly often.
        for (uint64_t z = m + kActiveMimeMagic.size(); z + 2 <= last && !found; ++z) {
            if (!IsZlibHeader(blob, z)) continue;
            std::vector<uint8_t> trial;
            const InflateResult r = InflateBounded(TailView(blob, z), InflateFormat::Zlib, kZlibTrialBytes, &trial);
            if (r.End == InflateEnd::Damaged) continue;
            out->ZlibOffset = z;
            found = true;
        }
    }
    if (!found) {
        out->Flags |= kActiveMimeNoZlib;
        return true;
    }
    // The full inflation is bounded by `limit`. A damaged or truncated stream keeps whatever was
    // inflated before the failure and is flagged.
    out->End = InflateBounded(TailView(blob, out->ZlibOffset), InflateFormat::Zlib, limit, &out->Inflated).End;
    if (out->End == InflateEnd::Damaged || out->End == InflateEnd::Truncated) out->Flags |= kActiveMimeNotInflated;
    return true;
}

// Returns false only when DetectMime finds neither MIME nor Word XML.
bool ScanMime(ByteView image, MimeScan* out) {
    *out = MimeScan{};
    out->Kind = DetectMime(image);
    if (out->Kind == MimeKind::None) return false;
    Collector c;
    c.In = image;
    c.Out = out;
    if (out->Kind == MimeKind::Mime) {
        c.ScanMimeLines();
        return true;
    }
    XmlReader xml;
    xml.C = &c;
    if (xml.Run()) return true;
    // Rejected (a cut file among others): what the parser found is replaced
    // by a lenient reading.
    const uint32_t keep = out->Problems & kMimeXmlDoctype;
    *out = MimeScan{};
    out->Kind = MimeKind::WordXml;
    out->Problems = keep | kMimeXmlMalformed;
    c.FileBytes = 0;
    c.ScanXmlTags();
    return true;
}



// Each returns the text for one bit, looked up in the matching table.
const char* Base64FlagText(uint32_t bit) { return FindText(kBase64Texts, bit); }
const char* ActiveMimeFlagText(uint32_t bit) { return FindText(kActiveMimeTexts, bit); }
const char* MimeScanProblemText(uint32_t bit) { return FindText(kScanTexts, bit); }
