#include "container/mime.h"

#include "base/bit_text.h"

#include <algorithm>
#include <string_view>

#include "base/limits.h"

namespace {

constexpr std::string_view kActiveMimeMagic = "ActiveMime";
// Offsets in an ActiveMime header, from its magic.
constexpr uint32_t kAmCompressedSize = 0x1A;
constexpr uint32_t kAmFieldSize = 0x1E;
constexpr uint32_t kAmFixedPart = 0x2E;  // the zlib stream starts here + the field size
constexpr uint32_t kAmUncompressedBack = 4;  // the uncompressed size sits right before the stream
// Bytes a trial inflation must yield to accept a zlib header found by search.
constexpr size_t kZlibTrialBytes = 64;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view AsText(ByteView v) { return std::string_view(reinterpret_cast<const char*>(v.data), v.size); }

// Offset of `needle` in `hay`, ignoring ASCII case; npos when absent.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && Lower(hay[i + k]) == Lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FindNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(static_cast<uint8_t>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && IsSpace(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
    return s;
}

int Base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsZlibHeader(ByteView v, uint64_t off) {
    uint8_t cmf = 0, flg = 0;
    if (!ReadU8(v, off, &cmf) || !ReadU8(v, off + 1, &flg)) return false;
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The value of a parameter (name="value" or name=value) in a header value.
std::string_view Parameter(std::string_view value, std::string_view name) {
    size_t at = 0;
    while ((at = FindNoCase(value, name, at)) != std::string_view::npos) {
        const bool boundary = at == 0 || value[at - 1] == ';' || value[at - 1] == ':' ||
                              IsSpace(static_cast<uint8_t>(value[at - 1]));
        size_t p = at + name.size();
        at = p;
        if (!boundary || p >= value.size() || value[p] != '=') continue;
        ++p;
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

struct PartHeaders {
    bool Base64 = false;
    std::string Location;
};

// Reads a header block (lines joined by '\n'; folded lines begin with white space).
PartHeaders ReadHeaders(std::string_view block) {
    PartHeaders h;
    std::string_view location, id, name;
    size_t p = 0;
    while (p < block.size()) {
        size_t e = block.find('\n', p);
        if (e == std::string_view::npos) e = block.size();
        // A header is its first line and every folded line after it.
        size_t end = e;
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
        if (StartsNoCase(field, "content-transfer-encoding") && field.size() == 25) {
            if (FindNoCase(value, "base64") != std::string_view::npos) h.Base64 = true;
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
    const std::string_view pick = !location.empty() ? location : !id.empty() ? id : name;
    h.Location.assign(pick.data(), pick.size());
    return h;
}

struct Collector {
    ByteView In;
    MimeScan* Out = nullptr;
    uint64_t FileBytes = 0;

    size_t Budget(uint64_t limit) {
        const uint64_t left = FileBytes < kMimeFileBytesLimit ? kMimeFileBytesLimit - FileBytes : 0;
        return static_cast<size_t>(std::min(limit, left));
    }

    void AddPart(uint64_t begin, uint64_t end, std::string location, bool unterminated) {
        ++Out->PartsSeen;
        if (Out->Parts.size() >= kMimePartLimit) {
            Out->Problems |= kMimeTooManyParts;
            return;
        }
        MimePart part;
        part.Offset = begin;
        part.Length = end - begin;
        part.Location = std::move(location);
        if (part.Location.size() > kMimeHeaderBlockLimit) part.Location.resize(kMimeHeaderBlockLimit);
        ByteView body;
        SubView(In, begin, end - begin, &body);
        const size_t budget = Budget(kBase64PartLimit);
        part.Flags = DecodeBase64(body, budget, &part.Data);
        if (unterminated) part.Flags |= kBase64Unterminated;
        if ((part.Flags & kBase64Cut) != 0 && budget < kBase64PartLimit) Out->Problems |= kMimeFileBytesReached;
        FileBytes += part.Data.size();
        const size_t inflateBudget = Budget(kActiveMimeInflateLimit);
        if (ParseActiveMime(ByteView{part.Data.data(), part.Data.size()}, inflateBudget, &part.Active)) {
            FileBytes += part.Active.Inflated.size();
            if (part.Active.End == InflateEnd::Limit && inflateBudget < kActiveMimeInflateLimit)
                Out->Problems |= kMimeFileBytesReached;
        }
        Out->Parts.push_back(std::move(part));
    }

    // MIME: header blocks, and bodies that end at a line starting "--".
    void ScanMimeLines() {
        const std::string_view text = AsText(In);
        bool inHeaders = true;
        std::string block;
        PartHeaders current;
        bool inBase64 = false;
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
                    inBase64 = current.Base64;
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
                if (inBase64) AddPart(bodyStart, p, std::move(current.Location), false);
                inBase64 = false;
                inHeaders = true;
            }
            p = next;
        }
        if (!inHeaders && inBase64 && bodyStart < text.size())
            AddPart(bodyStart, text.size(), std::move(current.Location), true);
    }

    // Word XML: the contents of every binData / binaryData element.
    void ScanXmlTags() {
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
            const std::string_view loc = !name.empty() ? name : tag == "binaryData" ? partName : std::string_view{};
            const size_t end = bodyEnd == std::string_view::npos ? text.size() : bodyEnd;
            AddPart(close + 1, end, std::string(loc), bodyEnd == std::string_view::npos);
            p = end;
        }
    }
};

constexpr BitText kBase64Texts[] = {
    {kBase64Cut, "byte limit reached"},
    {kBase64OtherCharacters, "characters outside the alphabet skipped"},
    {kBase64LoneCharacter, "a lone last character dropped"},
    {kBase64Unterminated, "runs to the end of the file"},
};

constexpr BitText kActiveMimeTexts[] = {
    {kActiveMimePrefix, "bytes before the magic"},
    {kActiveMimeZlibSearched, "stream not where the header says; found by search"},
    {kActiveMimeNoZlib, "no zlib stream"},
};

constexpr BitText kScanTexts[] = {
    {kMimeTooManyParts, "more parts than the limit"},
    {kMimeFileBytesReached, "decoded byte limit for the file reached"},
    {kMimeHeaderCut, "header block longer than the limit"},
};

}  // namespace

MimeKind DetectMime(ByteView image) {
    const std::string_view head = AsText(ByteView{image.data, std::min<size_t>(image.size, kMimeSniffBytes)});
    if (FindNoCase(head, "MIME-Version:") != std::string_view::npos ||
        FindNoCase(head, "Content-Type: multipart/") != std::string_view::npos)
        return MimeKind::Mime;
    size_t p = 0;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
    while (p < head.size() && IsSpace(static_cast<uint8_t>(head[p]))) ++p;
    if (head.substr(p, 5) != "<?xml") return MimeKind::None;
    if (head.find("wordDocument") != std::string_view::npos || head.find(":package") != std::string_view::npos ||
        head.find("binData") != std::string_view::npos)
        return MimeKind::WordXml;
    return MimeKind::None;
}

uint32_t DecodeBase64(ByteView in, size_t limit, std::vector<uint8_t>* out) {
    uint32_t flags = 0;
    uint32_t acc = 0;
    int bits = 0;
    int chars = 0;  // characters of the current quantum
    size_t produced = 0;
    for (size_t i = 0; i < in.size; ++i) {
        const uint8_t c = in.data[i];
        const int v = Base64Value(c);
        if (v < 0) {
            if (c == '=') break;
            if (!IsSpace(c)) flags |= kBase64OtherCharacters;
            continue;
        }
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        chars = (chars + 1) & 3;
        if (bits >= 8) {
            if (produced == limit) return flags | kBase64Cut;
            bits -= 8;
            out->push_back(static_cast<uint8_t>(acc >> bits));
            ++produced;
        }
    }
    if (chars == 1) flags |= kBase64LoneCharacter;
    return flags;
}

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
    out->End = InflateBounded(TailView(blob, out->ZlibOffset), InflateFormat::Zlib, limit, &out->Inflated).End;
    return true;
}

bool ScanMime(ByteView image, MimeScan* out) {
    *out = MimeScan{};
    out->Kind = DetectMime(image);
    if (out->Kind == MimeKind::None) return false;
    Collector c;
    c.In = image;
    c.Out = out;
    if (out->Kind == MimeKind::Mime) c.ScanMimeLines();
    else c.ScanXmlTags();
    return true;
}

const char* MimeKindText(MimeKind k) {
    switch (k) {
        case MimeKind::None: return "none";
        case MimeKind::Mime: return "MIME";
        case MimeKind::WordXml: return "Word XML";
    }
    return "none";
}

const char* Base64FlagText(uint32_t bit) { return FindText(kBase64Texts, bit); }
const char* ActiveMimeFlagText(uint32_t bit) { return FindText(kActiveMimeTexts, bit); }
const char* MimeScanProblemText(uint32_t bit) { return FindText(kScanTexts, bit); }
