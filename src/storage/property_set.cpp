#include "storage/property_set.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "base/code_page.h"
#include "base/limits.h"

namespace {

constexpr uint8_t kSummaryFmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                       0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
constexpr uint8_t kDocSummaryFmtid[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                          0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
constexpr uint8_t kCustomFmtid[16] = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                      0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

struct PropertyName {
    uint32_t Id;
    const char* Name;
};
// The properties the format defines for each set.
constexpr PropertyName kSummaryNames[] = {
    {0x01, "CodePage"},    {0x02, "Title"},       {0x03, "Subject"},     {0x04, "Author"},
    {0x05, "Keywords"},    {0x06, "Comments"},    {0x07, "Template"},    {0x08, "LastSavedBy"},
    {0x09, "RevisionNumber"}, {0x0A, "EditTime"}, {0x0B, "LastPrinted"}, {0x0C, "Created"},
    {0x0D, "LastSaved"},   {0x0E, "PageCount"},   {0x0F, "WordCount"},   {0x10, "CharCount"},
    {0x11, "Thumbnail"},   {0x12, "ApplicationName"}, {0x13, "DocSecurity"},
};
constexpr PropertyName kDocSummaryNames[] = {
    {0x01, "CodePage"},        {0x02, "Category"},          {0x03, "PresentationFormat"}, {0x04, "ByteCount"},
    {0x05, "LineCount"},       {0x06, "ParagraphCount"},    {0x07, "SlideCount"},         {0x08, "NoteCount"},
    {0x09, "HiddenSlideCount"}, {0x0A, "MultimediaClipCount"}, {0x0B, "ScaleCrop"},       {0x0C, "HeadingPairs"},
    {0x0D, "TitlesOfParts"},   {0x0E, "Manager"},           {0x0F, "Company"},            {0x10, "LinksUpToDate"},
    {0x11, "CharCountWithSpaces"}, {0x13, "SharedDoc"},     {0x14, "LinkBase"},           {0x15, "HyperlinkList"},
    {0x16, "HyperlinksChanged"}, {0x17, "Version"},         {0x18, "DigitalSignature"},   {0x1A, "ContentType"},
    {0x1B, "ContentStatus"},   {0x1C, "Language"},          {0x1D, "DocVersion"},
};
constexpr PropertyName kCommonNames[] = {
    {0x01, "CodePage"}, {0x80000000u, "Locale"}, {0x80000003u, "Behavior"},
};

// Property types (VARENUM) the format allows in a property set.
constexpr uint16_t kVtEmpty = 0x00, kVtNull = 0x01, kVtI2 = 0x02, kVtI4 = 0x03, kVtR4 = 0x04, kVtR8 = 0x05,
                   kVtCy = 0x06, kVtDate = 0x07, kVtBstr = 0x08, kVtError = 0x0A, kVtBool = 0x0B,
                   kVtVariant = 0x0C, kVtDecimal = 0x0E, kVtI1 = 0x10, kVtUi1 = 0x11, kVtUi2 = 0x12,
                   kVtUi4 = 0x13, kVtI8 = 0x14, kVtUi8 = 0x15, kVtInt = 0x16, kVtUint = 0x17,
                   kVtLpstr = 0x1E, kVtLpwstr = 0x1F, kVtFiletime = 0x40, kVtBlob = 0x41, kVtStream = 0x42,
                   kVtStorage = 0x43, kVtStreamedObject = 0x44, kVtStoredObject = 0x45, kVtBlobObject = 0x46,
                   kVtCf = 0x47, kVtClsid = 0x48, kVtVersionedStream = 0x49, kVtVector = 0x1000;

const char* FindName(const PropertyName* table, size_t n, uint32_t id) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].Id == id) return table[i].Name;
    return nullptr;
}

// Whether a string's length field at `pos` fits what follows it.
bool LengthAt(ByteView v, size_t pos) {
    uint32_t n = 0;
    return ReadU32LE(v, pos, &n) && n > 0 && Fits(v, pos + 4, n);
}

// A whole number's decimal text into buf (at least 24 bytes).
void Number(char* buf, int64_t v) {
    const auto r = std::to_chars(buf, buf + 23, v);
    *r.ptr = '\0';
}

size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

struct ValueReader {
    ByteView Set;  // the property set: offsets are relative to its start
    uint32_t CodePage = 0;
    bool Cut = false;
    bool Outside = false;
    bool Unknown = false;
    bool Duration = false;  // a FILETIME holding a length of time (EditTime)
    size_t Unpadded = 0;    // the bytes the last string took without its padding (0: not a string)
    bool Nothing = false;   // the value is VT_EMPTY or VT_NULL: no value at all
    bool Text = false;      // a string was read
};

// Whether a value's header (a known type, zero padding) starts at `pos`.
bool TypeHeaderAt(ByteView v, size_t pos) {
    uint16_t type = 0, padding = 0;
    if (!ReadU16LE(v, pos, &type) || !ReadU16LE(v, pos + 2, &padding) || padding != 0) return false;
    return (type >= 0x02 && type <= 0x1F && type != 0x0C && type != 0x0D && type != 0x09 && type != 0x0F) ||
           (type >= 0x40 && type <= 0x49);
}

void Append(ValueReader& r, std::string* out, std::string_view text) {
    if (out->size() >= kPropertyValueLimit) {
        r.Cut = r.Cut || !text.empty();
        return;
    }
    const size_t room = kPropertyValueLimit - out->size();
    if (text.size() > room) {
        r.Cut = true;
        text = text.substr(0, room);
    }
    out->append(text);
}

// A string's bytes up to its first terminator (a NUL byte, or a NUL unit in
// UTF-16).
std::string_view UntilNul(ByteView v, bool wide) {
    const char* p = reinterpret_cast<const char*>(v.data);
    size_t n = v.size;
    if (wide) {
        for (size_t i = 0; i + 1 < n; i += 2)
            if (p[i] == 0 && p[i + 1] == 0) return std::string_view(p, i);
        return std::string_view(p, n & ~size_t{1});
    }
    const void* nul = std::memchr(p, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - p);
    return std::string_view(p, n);
}

std::string TimeText(int64_t seconds) {
    // Past the year 9999 (or before 1601) a time is no date anyone wrote.
    if (seconds < -11644473600LL || seconds > 253402300799LL) return "";
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return "";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string DurationText(uint64_t filetime) {
    uint64_t s = filetime / 10000000;
    const uint64_t days = s / 86400;
    s %= 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "P%" PRIu64 "DT%" PRIu64 "H%" PRIu64 "M%" PRIu64 "S", days, s / 3600, (s / 60) % 60,
                  s % 60);
    std::string t = buf;
    if (days == 0) t.erase(1, t.find('T') - 1);  // "PT1H2M3S"
    return t;
}

std::string GuidText(ByteView g) {
    char buf[40];
    uint32_t a = 0;
    uint16_t b = 0, c = 0;
    ReadU32LE(g, 0, &a);
    ReadU16LE(g, 4, &b);
    ReadU16LE(g, 6, &c);
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", a, b, c, g.data[8], g.data[9],
                  g.data[10], g.data[11], g.data[12], g.data[13], g.data[14], g.data[15]);
    return buf;
}

// Reads one value of `type` (no vector bit) at `pos` of the set: its text
// appended to *out, the bytes it takes (padded to four) in *used. False
// when it runs outside the set or its type is not one the format allows.
bool ReadScalar(ValueReader& r, size_t pos, uint16_t type, std::string* out, size_t* used) {
    const ByteView v = r.Set;
    char buf[64];
    auto fixed = [&](size_t n) {
        if (!Fits(v, pos, n)) {
            r.Outside = true;
            return false;
        }
        *used = Pad4(n);
        return true;
    };
    switch (type) {
        case kVtEmpty:
        case kVtNull:
            *used = 0;
            r.Nothing = true;
            return true;
        case kVtI1:
        case kVtUi1: {
            if (!fixed(1)) return false;
            const uint8_t b = v.data[pos];
            Number(buf, type == kVtI1 ? int64_t{static_cast<int8_t>(b)} : int64_t{b});
            break;
        }
        case kVtI2:
        case kVtUi2:
        case kVtBool: {
            uint16_t x = 0;
            if (!fixed(2)) return false;
            ReadU16LE(v, pos, &x);
            if (type == kVtBool)
                std::strcpy(buf, x == 0 ? "false" : "true");
            else if (type == kVtI2)
                Number(buf, static_cast<int16_t>(x));
            else
                Number(buf, x);
            break;
        }
        case kVtI4:
        case kVtInt:
        case kVtUi4:
        case kVtUint:
        case kVtError: {
            uint32_t x = 0;
            if (!fixed(4)) return false;
            ReadU32LE(v, pos, &x);
            if (type == kVtError)
                std::snprintf(buf, sizeof buf, "error 0x%08X", x);
            else if (type == kVtI4 || type == kVtInt)
                Number(buf, static_cast<int32_t>(x));
            else
                Number(buf, x);
            break;
        }
        case kVtR4: {
            uint32_t x = 0;
            if (!fixed(4)) return false;
            ReadU32LE(v, pos, &x);
            float f = 0;
            std::memcpy(&f, &x, sizeof f);
            std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
            break;
        }
        case kVtR8:
        case kVtDate:
        case kVtCy:
        case kVtI8:
        case kVtUi8:
        case kVtFiletime: {
            uint64_t x = 0;
            if (!fixed(8)) return false;
            ReadU64LE(v, pos, &x);
            if (type == kVtFiletime) {
                const std::string t = r.Duration ? DurationText(x) : FileTimeText(x);
                Append(r, out, t);
                return true;
            }
            if (type == kVtR8 || type == kVtDate) {
                double d = 0;
                std::memcpy(&d, &x, sizeof d);
                // A date: days since 1899-12-30, the fraction the time of day.
                if (type == kVtDate && d > -657435.0 && d < 2958466.0) {
                    Append(r, out, TimeText(static_cast<int64_t>((d - 25569.0) * 86400.0)));
                    return true;
                }
                std::snprintf(buf, sizeof buf, "%g", d);
            } else if (type == kVtCy) {
                const int64_t c = static_cast<int64_t>(x);
                std::snprintf(buf, sizeof buf, "%" PRId64 ".%04" PRIu64, c / 10000,
                              static_cast<uint64_t>(c < 0 ? -(c % 10000) : c % 10000));
            } else if (type == kVtI8) {
                std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(x));
            } else {
                std::snprintf(buf, sizeof buf, "%" PRIu64, x);
            }
            break;
        }
        case kVtDecimal:
            if (!fixed(16)) return false;
            std::snprintf(buf, sizeof buf, "decimal");
            break;
        case kVtClsid:
            if (!fixed(16)) return false;
            Append(r, out, GuidText(ByteView{v.data + pos, 16}));
            return true;
        case kVtBstr:
        case kVtLpstr:
        case kVtLpwstr:
        case kVtStream:
        case kVtStorage:
        case kVtStreamedObject:
        case kVtStoredObject: {
            uint32_t n = 0;
            if (!ReadU32LE(v, pos, &n)) {
                r.Outside = true;
                return false;
            }
            // A Unicode string counts characters; a code-page string (and the
            // name of a stream or storage, written the same way) bytes.
            const bool wide = type == kVtLpwstr || r.CodePage == 1200;
            const uint64_t bytes = type == kVtLpwstr ? uint64_t{n} * 2 : n;
            ByteView s;
            if (!SubView(v, pos + 4, bytes, &s)) {
                r.Outside = true;
                return false;
            }
            *used = 4 + Pad4(static_cast<size_t>(bytes));
            r.Unpadded = 4 + static_cast<size_t>(bytes);
            r.Text = true;
            const std::string_view raw = UntilNul(s, wide);
            Append(r, out, wide ? Utf16LeToUtf8(raw) : CodePageToUtf8(raw, r.CodePage));
            return true;
        }
        case kVtBlob:
        case kVtBlobObject:
        case kVtCf: {
            uint32_t n = 0;
            if (!ReadU32LE(v, pos, &n) || !Fits(v, pos + 4, n)) {
                r.Outside = true;
                return false;
            }
            *used = 4 + Pad4(n);
            std::snprintf(buf, sizeof buf, "%s, %u bytes", type == kVtCf ? "clipboard data" : "binary data", n);
            break;
        }
        case kVtVersionedStream: {
            if (!Fits(v, pos, 16)) {
                r.Outside = true;
                return false;
            }
            size_t name = 0;
            const std::string guid = GuidText(ByteView{v.data + pos, 16});
            std::string text;
            if (!ReadScalar(r, pos + 16, kVtLpstr, &text, &name)) return false;
            *used = 16 + name;
            Append(r, out, guid + " " + text);
            return true;
        }
        default:
            r.Unknown = true;
            return false;
    }
    Append(r, out, buf);
    return true;
}

// A whole property value at `pos`: its type, then one scalar or a vector.
bool ReadTyped(ValueReader& r, size_t pos, std::string* out, size_t* used, uint32_t nesting = 0) {
    uint16_t type = 0;
    if (!ReadU16LE(r.Set, pos, &type) || !Fits(r.Set, pos, 4)) {
        r.Outside = true;
        return false;
    }
    pos += 4;
    const uint16_t base = type & 0x0FFF;
    if ((type & kVtVector) == 0) {
        if ((type & 0xF000) != 0 || base == kVtVariant) {
            r.Unknown = true;
            return false;
        }
        size_t n = 0;
        if (!ReadScalar(r, pos, type, out, &n)) return false;
        *used = 4 + n;
        return true;
    }
    if ((type & 0xE000) != 0) {
        r.Unknown = true;
        return false;
    }
    uint32_t count = 0;
    if (!ReadU32LE(r.Set, pos, &count)) {
        r.Outside = true;
        return false;
    }
    size_t at = pos + 4;
    // Fixed-size elements lie packed, the vector padded as a whole; strings
    // and variants take their own padded lengths.
    size_t packed = 0;
    switch (base) {
        case kVtI1: case kVtUi1: packed = 1; break;
        case kVtI2: case kVtUi2: case kVtBool: packed = 2; break;
        default: break;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (i >= kPropertyVectorLimit) {
            r.Cut = true;
            break;
        }
        const size_t before = out->size();
        if (i > 0) Append(r, out, "; ");
        size_t n = 0;
        bool ok = false;
        if (base == kVtVariant) {
            // A variant holds no vector of its own: one level only.
            r.Unpadded = 0;
            ok = nesting == 0 && ReadTyped(r, at, out, &n, nesting + 1);
            if (nesting != 0) r.Unknown = true;
            // Office writes the strings of HeadingPairs without their
            // padding: the next element starts right after the string when
            // a value's header lies there and none at the padded place.
            if (ok && r.Unpadded != 0 && r.Unpadded + 4 != n && i + 1 < count &&
                !TypeHeaderAt(r.Set, at + n) && TypeHeaderAt(r.Set, at + 4 + r.Unpadded))
                n = 4 + r.Unpadded;
        } else {
            r.Unpadded = 0;
            ok = ReadScalar(r, at, base, out, &n);
            if (ok && packed != 0) n = packed;
            // TitlesOfParts too is written without the strings' padding:
            // the next element starts right after a string when a plausible
            // length lies there and none at the padded place.
            if (ok && r.Unpadded != 0 && r.Unpadded != n && i + 1 < count && !LengthAt(r.Set, at + n) &&
                LengthAt(r.Set, at + r.Unpadded))
                n = r.Unpadded;
        }
        if (!ok) {
            out->resize(before);  // no separator before an element that is not there
            return false;
        }
        at += n;
        // Every element takes at least one byte: a count past the set's end
        // stops at its end.
        if (n == 0 && at >= r.Set.size) break;
    }
    *used = Pad4(at - pos) + 4;
    return true;
}

// The dictionary (property 0) of a set: custom properties' names by id.
void ReadDictionary(ByteView set, size_t pos, uint32_t codePage, std::unordered_map<uint32_t, std::string>* names,
                    uint32_t* problems) {
    uint32_t count = 0;
    if (!ReadU32LE(set, pos, &count)) {
        *problems |= kPropertyValueOutside;
        return;
    }
    pos += 4;
    const bool wide = codePage == 1200;
    for (uint32_t i = 0; i < count; ++i) {
        if (i >= kPropertyCountLimit) {
            *problems |= kPropertyCountCut;
            return;
        }
        uint32_t id = 0, length = 0;
        if (!ReadU32LE(set, pos, &id) || !ReadU32LE(set, pos + 4, &length)) {
            *problems |= kPropertyValueOutside;
            return;
        }
        const uint64_t bytes = wide ? uint64_t{length} * 2 : length;
        ByteView s;
        if (!SubView(set, pos + 8, bytes, &s)) {
            *problems |= kPropertyValueOutside;
            return;
        }
        std::string_view raw = UntilNul(s, wide);
        if (raw.size() > kPropertyValueLimit) raw = raw.substr(0, kPropertyValueLimit);
        names->emplace(id, wide ? Utf16LeToUtf8(raw) : CodePageToUtf8(raw, codePage));
        pos += 8 + static_cast<size_t>(wide ? Pad4(static_cast<size_t>(bytes)) : bytes);
    }
}

void ReadSet(ByteView stream, uint32_t offset, PropertySetKind kind, PropertySetReading* out) {
    uint32_t size = 0, count = 0;
    ByteView set;
    if (!ReadU32LE(stream, offset, &size) || !ReadU32LE(stream, uint64_t{offset} + 4, &count) || size < 8) {
        out->Problems |= kPropertySetOutside;
        return;
    }
    if (!SubView(stream, offset, size, &set)) {
        // A set longer than its stream: what lies inside is read.
        out->Problems |= kPropertySetOutside;
        set = TailView(stream, offset);
    }
    // A table longer than its set is damage; a sound one past the limit is
    // the limit reached.
    if (!Fits(set, 8, uint64_t{count} * 8)) {
        out->Problems |= kPropertySetOutside;
        count = static_cast<uint32_t>(set.size < 8 ? 0 : (set.size - 8) / 8);
    }
    if (count > kPropertyCountLimit) {
        out->Problems |= kPropertyCountCut;
        count = kPropertyCountLimit;
    }
    // The code page first: every string of the set is in it.
    uint32_t codePage = 0;
    bool haveCodePage = false;
    uint32_t dictionary = 0;
    bool hasDictionary = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, at = 0;
        ReadU32LE(set, 8 + uint64_t{i} * 8, &id);
        ReadU32LE(set, 12 + uint64_t{i} * 8, &at);
        uint16_t type = 0, cp = 0;
        if (id == 1 && ReadU16LE(set, at, &type) && type == kVtI2 && ReadU16LE(set, uint64_t{at} + 4, &cp)) {
            codePage = cp;
            haveCodePage = true;
        }
        if (id == 0) {
            dictionary = at;
            hasDictionary = true;
        }
    }
    if (out->CodePage == 0) out->CodePage = codePage;
    std::unordered_map<uint32_t, std::string> names;
    if (hasDictionary) ReadDictionary(set, dictionary, codePage, &names, &out->Problems);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, at = 0;
        ReadU32LE(set, 8 + uint64_t{i} * 8, &id);
        ReadU32LE(set, 12 + uint64_t{i} * 8, &at);
        if (id == 0) continue;
        PropertyItem item;
        item.Set = kind;
        item.Id = id;
        const char* known = nullptr;
        if (kind == PropertySetKind::Summary) known = FindName(kSummaryNames, std::size(kSummaryNames), id);
        if (kind == PropertySetKind::DocumentSummary) known = FindName(kDocSummaryNames, std::size(kDocSummaryNames), id);
        if (known == nullptr) known = FindName(kCommonNames, std::size(kCommonNames), id);
        if (known == nullptr) {
            const auto named = names.find(id);
            if (named != names.end()) item.Name = named->second;
        }
        if (item.Name.empty()) {
            if (known != nullptr) {
                item.Name = known;
            } else {
                char buf[24];
                std::snprintf(buf, sizeof buf, "property 0x%X", id);
                item.Name = buf;
            }
        }
        ValueReader r;
        r.Set = set;
        r.CodePage = codePage;
        r.Duration = kind == PropertySetKind::Summary && id == 0x0A;
        size_t used = 0;
        if (id == 1 && haveCodePage) {
            // The code page: a number, though stored as a signed 16-bit one.
            item.Value = std::to_string(codePage);
        } else if (!ReadTyped(r, at, &item.Value, &used)) {
            if (r.Outside) out->Problems |= kPropertyValueOutside;
            if (r.Unknown) out->Problems |= kPropertyTypeUnknown;
            if (item.Value.empty()) continue;
        }
        // A property without a value (VT_EMPTY, VT_NULL) is as good as absent.
        if (r.Nothing && item.Value.empty()) continue;
        item.Cut = r.Cut;
        item.Text = r.Text;
        // Many properties may share one long value: the stream's text is
        // bounded as a whole.
        if (item.Value.size() + item.Name.size() > out->TextLeft) {
            out->Problems |= kPropertyTextCut;
            return;
        }
        out->TextLeft -= item.Value.size() + item.Name.size();
        out->Items.push_back(std::move(item));
    }
}

}  // namespace

const char* PropertySetKindName(PropertySetKind k) {
    switch (k) {
        case PropertySetKind::Summary: return "summary";
        case PropertySetKind::DocumentSummary: return "document summary";
        case PropertySetKind::Custom: return "custom";
        case PropertySetKind::Other: return "other";
    }
    return "other";
}

const char* PropertySetProblemText(uint32_t bit) {
    switch (bit) {
        case kPropertyHeaderBad: return "not a property set stream";
        case kPropertySetOutside: return "a property set lies outside its stream";
        case kPropertyValueOutside: return "a value runs outside its set";
        case kPropertyTypeUnknown: return "a value of a type not allowed here";
        case kPropertyCountCut: return "more properties than are read";
        case kPropertyTextCut: return "more text than is kept";
        default: return "damaged";
    }
}

std::string FileTimeText(uint64_t filetime) {
    const uint64_t seconds = filetime / 10000000;
    const std::string t = TimeText(static_cast<int64_t>(seconds) - 11644473600LL);
    return t.empty() ? std::to_string(filetime) : t;
}

bool ReadPropertySetStream(ByteView stream, PropertySetReading* out, PropertySetKind firstSet) {
    uint16_t order = 0;
    uint32_t sets = 0;
    if (stream.size > kPropertySetStreamLimit) stream.size = kPropertySetStreamLimit;
    if (!ReadU16LE(stream, 0, &order) || order != 0xFFFE || !ReadU32LE(stream, 24, &sets) || sets == 0 || sets > 2) {
        out->Problems |= kPropertyHeaderBad;
        return false;
    }
    for (uint32_t i = 0; i < sets; ++i) {
        ByteView fmtid;
        uint32_t offset = 0;
        if (!SubView(stream, 28 + uint64_t{i} * 20, 16, &fmtid) || !ReadU32LE(stream, 44 + uint64_t{i} * 20, &offset)) {
            out->Problems |= kPropertySetOutside;
            break;
        }
        PropertySetKind kind = PropertySetKind::Other;
        if (std::memcmp(fmtid.data, kSummaryFmtid, 16) == 0) kind = PropertySetKind::Summary;
        if (std::memcmp(fmtid.data, kDocSummaryFmtid, 16) == 0) kind = PropertySetKind::DocumentSummary;
        if (std::memcmp(fmtid.data, kCustomFmtid, 16) == 0) kind = PropertySetKind::Custom;
        if (kind == PropertySetKind::Other && i == 0) kind = firstSet;
        ReadSet(stream, offset, kind, out);
    }
    return true;
}
