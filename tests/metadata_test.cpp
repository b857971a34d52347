// Metadata and hiding places: the property set reader, the VBA project's
// own fields and references, the package's XML property parts, and the run
// that lists them and analyses the text a macro would read.
// g++ 12 at -O3 reports overflows inside the standard library's vector code
// for the small byte vectors built here that cannot happen (it loses the
// sizes through the inlined growth paths).
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "analysis/hidden_text.h"
#include "base/limits.h"
#include "container/package_properties.h"
#include "storage/form_strings.h"
#include "storage/property_set.h"
#include "storage/vba_project_info.h"
#include "storage/word_variables.h"
#include "support/run_tool.h"
#include "support/zip_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first; for example Le(b, 0x04E4, 2) pushes E4
// then 04. Every multi-byte field the fixtures below build goes through here, so they are all
// little-endian.
void Le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends zero bytes until the size is a multiple of 4. A vector that is already aligned,
// including an empty one, is left as it is.
void Pad(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

// One property: its id and its typed value (type, padding, value).
struct Prop {
    // Property id written into the set's table; with a dictionary present, the reader swaps it for
    // a name.
    uint32_t Id;
    // Already-typed bytes from Typed or one of its wrappers, copied into the set's value area
    // unchanged.
    Bytes Value;
};
// Lays out a typed value as a two-byte type, two zero bytes, then the body, padded to 4 bytes.
// I2(1252), for example, becomes 02 00 00 00 E4 04 00 00: eight bytes, two of them padding.
Bytes Typed(uint16_t type, const Bytes& body) {
    Bytes b;
    Le(b, type, 2);
    Le(b, 0, 2);
    b.insert(b.end(), body.begin(), body.end());
    Pad(b);
    return b;
}
// The 16-bit value is written as its unsigned bit pattern, so -1 becomes FF FF.
Bytes I2(int16_t v) {
    Bytes b;
    Le(b, static_cast<uint16_t>(v), 2);
    return Typed(0x02, b);
}
// The count includes the terminating zero. Lpstr("Caf\xE9") has count 5, and 4 + 4 + 5 = 13 bytes
// are padded to 16. The bytes are copied as they are, so they mean whatever the set's code page
// says.
Bytes Lpstr(const std::string& s) {
    Bytes b;
    Le(b, s.size() + 1, 4);
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return Typed(0x1E, b);
}
// The count is in UTF-16 units and includes the terminator, so u"ab" writes 3 followed by six
// bytes of text.
Bytes Lpwstr(const std::u16string& s) {
    Bytes b;
    Le(b, s.size() + 1, 4);
    for (char16_t c : s) Le(b, c, 2);
    Le(b, 0, 2);
    return Typed(0x1F, b);
}
// The eight raw bytes of a FILETIME under type 0x40. The reader prints it either as a timestamp or
// as a duration, depending on the property id (see EditTime in the first test).
Bytes FileTime(uint64_t v) {
    Bytes b;
    Le(b, v, 8);
    return Typed(0x40, b);
}

// The 16-byte format id that the reader reports as the "summary" kind, as the expected Items text
// in the tests shows.
constexpr uint8_t kSummary[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                  0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
// Format id reported as "document summary".
constexpr uint8_t kDocSummary[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                     0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
// Format id reported as "custom". It differs from kDocSummary only in its first byte, so a reader
// that compared fewer bytes would mix the two up.
constexpr uint8_t kCustom[16] = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                 0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

// Builds one property set: total size, property count, an (id, offset) table, then the values.
// Offsets count from the start of the set. With two properties, head = 8 + 16 = 24, so the first
// value sits at 24 and the second at 24 plus the first value's size.
Bytes Set(const std::vector<Prop>& props) {
    Bytes table, values;
    const size_t head = 8 + 8 * props.size();
    for (const Prop& p : props) {
        Le(table, p.Id, 4);
        Le(table, head + values.size(), 4);
        values.insert(values.end(), p.Value.begin(), p.Value.end());
    }
    Bytes s;
    Le(s, head + values.size(), 4);
    Le(s, props.size(), 4);
    s.insert(s.end(), table.begin(), table.end());
    s.insert(s.end(), values.begin(), values.end());
    return s;
}

// Builds a whole property stream. The header is 28 bytes (2 + 2 + 4 + 16 + 4), followed by 20
// bytes per set (a format id and an offset), then the sets in order. With one set, that set starts
// at 48 and its offset field sits at 44.
Bytes Stream(const std::vector<std::pair<const uint8_t*, Bytes>>& sets) {
    Bytes s;
    Le(s, 0xFFFE, 2);
    Le(s, 0, 2);
    Le(s, 0x00020006, 4);
    s.insert(s.end(), 16, 0);
    Le(s, sets.size(), 4);
    size_t at = 28 + 20 * sets.size();
    for (const auto& [fmtid, set] : sets) {
        s.insert(s.end(), fmtid, fmtid + 16);
        Le(s, at, 4);
        at += set.size();
    }
    for (const auto& [fmtid, set] : sets) s.insert(s.end(), set.begin(), set.end());
    return s;
}

// Flattens the reading into "kind:name=value" lines in the reader's own order. Comparing these
// strings therefore checks names, values, order and the absence of extra items all at once.
std::string Items(const PropertySetReading& r) {
    std::string s;
    for (const PropertyItem& i : r.Items) s += std::string(PropertySetKindName(i.Set)) + ":" + i.Name + "=" + i.Value + "\n";
    return s;
}

// A non-owning view. The vector it points into must outlive every read made through it.
ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }

// 2024-03-05T10:11:12Z as a FILETIME.
constexpr uint64_t kFileTime = (uint64_t{1709633472} + 11644473600ULL) * 10000000ULL;

}  // namespace

// Covers the summary fields by id: 0x0A holds 3723 seconds, which prints as PT1H2M3S (3600 + 120 +
// 3). Type 0x03 with value 7 prints as PageCount=7, and type 0x0B with FF FF prints as true.
TEST(PropertySet, ValuesAreNamedTypedAndInTheSetsCodePage) {
    Bytes dict;
    Le(dict, 2, 4);
    // Each dictionary entry is an id, a byte length that counts the terminator, and the bytes.
    // "Payload" plus its zero is 8 bytes and "Run" is 4. The first field is the number of entries.
    Le(dict, 2, 4), Le(dict, 8, 4), dict.insert(dict.end(), {'P', 'a', 'y', 'l', 'o', 'a', 'd', 0});
    Le(dict, 3, 4), Le(dict, 4, 4), dict.insert(dict.end(), {'R', 'u', 'n', 0});
    Bytes vec;  // TitlesOfParts: two strings
    Le(vec, 2, 4);
    for (const char* t : {"Sheet1", "Macro1"}) {
        Le(vec, std::strlen(t) + 1, 4);
        vec.insert(vec.end(), t, t + std::strlen(t) + 1);
        Pad(vec);
    }
    Bytes vecTyped;
    // A vector of code-page strings (0x101E). Each element has its own count and is padded to 4;
    // "Sheet1" takes 4 + 7 bytes, padded to 12.
    Le(vecTyped, 0x101E, 2), Le(vecTyped, 0, 2), vecTyped.insert(vecTyped.end(), vec.begin(), vec.end());
    // Code page 1252 is listed first in each set. The expected output shows the 0xE9 byte in the
    // title turned into the two UTF-8 bytes C3 A9.
    const Bytes stream = Stream({
        {kSummary, Set({{1, I2(1252)}, {2, Lpstr("Caf\xE9")}, {0x0C, FileTime(kFileTime)},
                        {0x0A, FileTime(uint64_t{3723} * 10000000)}, {0x0E, Typed(0x03, {7, 0, 0, 0})}})},
        {kDocSummary, Set({{1, I2(1252)}, {0x0D, vecTyped}, {0x10, Typed(0x0B, {0xFF, 0xFF})}})},
    });
    PropertySetReading r;
    ASSERT_TRUE(ReadPropertySetStream(View(stream), &r));
    EXPECT_EQ(Items(r),
              "summary:CodePage=1252\nsummary:Title=Caf\xC3\xA9\nsummary:Created=2024-03-05T10:11:12Z\n"
              "summary:EditTime=PT1H2M3S\nsummary:PageCount=7\n"
              "document summary:CodePage=1252\ndocument summary:TitlesOfParts=Sheet1; Macro1\n"
              "document summary:LinksUpToDate=true\n");
    EXPECT_EQ(r.Problems, 0u);

    // The custom section: names from its dictionary; Unicode strings.
    const Bytes custom = Stream({{kDocSummary, Set({{1, I2(1252)}})},
                                 {kCustom, Set({{0, Bytes(dict.begin(), dict.end())}, {1, I2(1252)},
                                                {2, Lpwstr(u"cmd /c calc")}, {3, Typed(0x03, {1, 0, 0, 0})}})}});
    // Property id 0 holds the dictionary. It does not appear as an item itself; ids 2 and 3 come
    // out under the names it gives them.
    PropertySetReading c;
    ASSERT_TRUE(ReadPropertySetStream(View(custom), &c));
    EXPECT_EQ(Items(c), "document summary:CodePage=1252\ncustom:CodePage=1252\ncustom:Payload=cmd /c calc\ncustom:Run=1\n");

    // Code page 1200: code-page strings are UTF-16 too.
    Bytes wide;
    // Under code page 1200 the count of a 0x1E string is 6, which is the byte length of the three
    // UTF-16 characters without the terminator. The reader must decode these as UTF-16 rather than
    // as single bytes.
    Le(wide, 6, 4);
    for (char16_t ch : std::u16string(u"\u00c4bc")) Le(wide, ch, 2);
    Le(wide, 0, 2);
    PropertySetReading u;
    ASSERT_TRUE(ReadPropertySetStream(View(Stream({{kSummary, Set({{1, I2(1200)}, {4, Typed(0x1E, wide)}})}})), &u));
    EXPECT_EQ(Items(u), "summary:CodePage=1200\nsummary:Author=\xC3\x84" "bc\n");
}

// Each case gives the reader's return value (whether a usable set was found), the problem flags it
// raised, and the items that survived the damage.
TEST(PropertySet, DamageIsSaidAndWhatIsSoundKept) {
    struct Case {
        const char* Name;
        Bytes Stream;
        bool IsSet;
        uint32_t Problems;
        std::string Items;
    };
    Bytes badOrder = Stream({{kSummary, Set({{2, Lpstr("x")}})}});
    // Overwrites the low byte of the first header field that Stream wrote (0xFFFE), which the
    // "byte order" case expects to be refused.
    badOrder[0] = 0xFF;
    Bytes offsetOutside = Stream({{kSummary, Set({{2, Lpstr("x")}})}});
    // Byte 44 is the low byte of the first set's offset (28 + 16). Setting it to 0xF0 puts the set
    // at 240, past the end of this short stream.
    offsetOutside[44] = 0xF0;  // the set's offset
    Bytes longString = Stream({{kSummary, Set({{4, Lpstr("ok")}, {2, Lpstr("x")}})}});
    // The last value, Lpstr("x"), is 12 bytes, so size - 8 is the low byte of its count. That
    // count becomes 255 and runs past the set, while the Author value before it is still read.
    longString[longString.size() - 8] = 0xFF;  // the last string's length, past the set
    Bytes manyProps = Stream({{kSummary, Set({{2, Lpstr("t")}})}});
    // The set starts at 48, so bytes 52 to 54 are the low three bytes of its property count. A
    // count of 1 becomes 0x00FFFFFF, far more entries than the table holds.
    manyProps[28 + 20 + 4] = 0xFF, manyProps[28 + 20 + 5] = 0xFF, manyProps[28 + 20 + 6] = 0xFF;  // count
    Bytes hugeVector;
    // A vector of 4-byte integers (0x1003) claims 0xFFFFFFF0 elements but holds one, 5. The case
    // expects that one element to be kept and the overrun to be flagged.
    Le(hugeVector, 0x1003, 2), Le(hugeVector, 0, 2), Le(hugeVector, 0xFFFFFFF0u, 4), Le(hugeVector, 5, 4);
    const Case cases[] = {
        {"byte order", badOrder, false, kPropertyHeaderBad, ""},
        {"three sets", Stream({{kSummary, Set({})}, {kSummary, Set({})}, {kSummary, Set({})}}), false, kPropertyHeaderBad, ""},
        {"set outside", offsetOutside, true, kPropertySetOutside, ""},
        {"string past its set", longString, true, kPropertyValueOutside, "summary:Author=ok\n"},
        {"count past its table", manyProps, true, kPropertySetOutside, "summary:Title=t\n"},
        {"unknown type", Stream({{kSummary, Set({{2, Typed(0x0C, {0, 0, 0, 0})}, {4, Lpstr("a")}})}}), true,
         kPropertyTypeUnknown, "summary:Author=a\n"},
        {"vector count past its set", Stream({{kSummary, Set({{0x0E, hugeVector}})}}), true, kPropertyValueOutside,
         "summary:PageCount=5\n"},
        {"custom set without a dictionary", Stream({{kCustom, Set({{0x42, Lpstr("v")}})}}), true, 0, "custom:property 0x42=v\n"},
    };
    // The three expectations are checked separately, so a failing case shows exactly which of
    // return value, flags or items went wrong.
    for (const Case& c : cases) {
        PropertySetReading r;
        EXPECT_EQ(ReadPropertySetStream(View(c.Stream), &r), c.IsSet) << c.Name;
        EXPECT_EQ(r.Problems, c.Problems) << c.Name;
        EXPECT_EQ(Items(r), c.Items) << c.Name;
    }
}

TEST(PropertySet, VectorStringsWrittenWithoutPaddingAreFollowed) {
    // Office writes HeadingPairs and TitlesOfParts with each string right
    // after the one before, not at its padded end.
    auto raw = [](Bytes& b, const std::string& t) {
        // Unlike Lpstr, this writes no padding, so the next string starts right after this one's
        // zero.
        Le(b, t.size() + 1, 4);
        b.insert(b.end(), t.begin(), t.end());
        b.push_back(0);
    };
    Bytes titles;
    Le(titles, 0x101E, 2), Le(titles, 0, 2), Le(titles, 3, 4);
    raw(titles, "Arial"), raw(titles, "Default Design"), raw(titles, "Slide 1");
    Pad(titles);
    Bytes pairs;
    // A vector of variants (0x100C) with four elements. Each element carries its own type header,
    // alternating between a string and a 4-byte integer.
    Le(pairs, 0x100C, 2), Le(pairs, 0, 2), Le(pairs, 4, 4);
    Le(pairs, 0x1E, 2), Le(pairs, 0, 2), raw(pairs, "Fonts Used");
    Le(pairs, 0x03, 2), Le(pairs, 0, 2), Le(pairs, 1, 4);
    Le(pairs, 0x1E, 2), Le(pairs, 0, 2), raw(pairs, "Slide Titles");
    Le(pairs, 0x03, 2), Le(pairs, 0, 2), Le(pairs, 1, 4);
    // Unpadded strings are read in sequence, and the pairs come out as one "; "-joined value with
    // the integers shown as decimal numbers.
    PropertySetReading r;
    ASSERT_TRUE(ReadPropertySetStream(View(Stream({{kDocSummary, Set({{0x0D, titles}, {0x0C, pairs}})}})), &r));
    EXPECT_EQ(Items(r), "document summary:TitlesOfParts=Arial; Default Design; Slide 1\n"
                        "document summary:HeadingPairs=Fonts Used; 1; Slide Titles; 1\n");
    EXPECT_EQ(r.Problems, 0u);
}

TEST(PropertySet, OneLongValueSharedByManyPropertiesIsBounded) {
    // Every entry of the table points at the same 60 KiB string.
    const std::string big(60000, 'A');
    std::vector<Prop> props;
    // Forty properties with empty values, so head = 8 + 8 * 40 = 328 and Set points every offset
    // at 328.
    for (uint32_t i = 0; i < 40; ++i) props.push_back({0x100 + i, {}});
    Bytes set = Set(props);
    // The shared string is appended at 328, the end of the table, so it lies inside the set once
    // the size field is rewritten.
    const uint32_t at = static_cast<uint32_t>(set.size());
    const Bytes value = Lpstr(big);
    set.insert(set.end(), value.begin(), value.end());
    // Entry i's offset field sits at 12 + 8i: 8 bytes of set header plus the entry's 4-byte id.
    for (uint32_t i = 0; i < 40; ++i)
        for (int k = 0; k < 4; ++k) set[12 + 8 * i + static_cast<uint32_t>(k)] = static_cast<uint8_t>(at >> (8 * k));
    const uint32_t size = static_cast<uint32_t>(set.size());
    // The set's size field is rewritten to cover the appended string. Without this, the string
    // would fall outside the set and be refused as ValueOutside instead of cut.
    for (int k = 0; k < 4; ++k) set[static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (8 * k));
    PropertySetReading r;
    ASSERT_TRUE(ReadPropertySetStream(View(Stream({{kSummary, set}})), &r));
    // Forty reads of 60000 bytes would total 2.4 MB. Instead the per-stream text limit cuts them,
    // and the cut is flagged while the earlier items stay.
    EXPECT_NE(r.Problems & kPropertyTextCut, 0u);
    uint64_t kept = 0;
    for (const PropertyItem& i : r.Items) kept += i.Value.size();
    EXPECT_LE(kept, kPropertyStreamTextLimit);
    EXPECT_GE(r.Items.size(), 16u);
}

// Times are converted to UTC and given second precision with a trailing Z. Zero is the FILETIME
// epoch itself.
TEST(PropertySet, FileTimesAreUtcIso8601) {
    EXPECT_EQ(FileTimeText(kFileTime), "2024-03-05T10:11:12Z");
    EXPECT_EQ(FileTimeText(0), "1601-01-01T00:00:00Z");
    // A value whose year would pass 9999 is printed as its decimal number rather than as a date.
    EXPECT_EQ(FileTimeText(UINT64_MAX), std::to_string(UINT64_MAX));  // past the year 9999
}

// ---- The VBA project's dir stream --------------------------------------------------

namespace {

// A dir-stream record: a two-byte id, a four-byte size, then exactly that many data bytes.
void Record(Bytes& d, uint16_t id, const std::string& data) {
    Le(d, id, 2);
    Le(d, data.size(), 4);
    d.insert(d.end(), data.begin(), data.end());
}
// A counted string inside a reference record: a four-byte length, then the bytes with no
// terminator.
void Counted(Bytes& d, const std::string& s) {
    Le(d, s.size(), 4);
    d.insert(d.end(), s.begin(), s.end());
}

}  // namespace

TEST(VbaProjectInfo, ProjectFieldsAndEveryKindOfReference) {
    Bytes d;
    // The 0x0001 record carries four bytes of data. The test reads no field from it; it is the
    // first record the reader meets.
    Record(d, 0x0001, std::string("\x01\0\0\0", 4));
    // The code page record holds 0x04E4, which is the 1252 checked below.
    Record(d, 0x0003, std::string("\xE4\x04", 2));
    Record(d, 0x0004, "Dropper");
    Record(d, 0x0005, "desc");
    // A UTF-16 description record. Its text is what ends up in Description, replacing the "desc"
    // from record 0x0005.
    Record(d, 0x0040, std::string("d\0e\0s\0c\0!\0", 10));
    Record(d, 0x0006, "C:\\h.chm");
    Record(d, 0x003D, "C:\\h.chm");
    // The 4 here is not followed by four bytes but by six (a 4-byte and a 2-byte number). The
    // reader has to step over this record by its fixed layout, not by the size field.
    Le(d, 0x0009, 2), Le(d, 4, 4), Le(d, 1, 4), Le(d, 2, 2);  // PROJECTVERSION: no size field
    Record(d, 0x000C, "DEBUG=1");
    // A registered reference with a name.
    Record(d, 0x0016, "stdole");
    // The size field is 0 even though a counted libid and six reserved bytes follow. The test
    // expects the reference to be read by its layout anyway.
    Le(d, 0x000D, 2), Le(d, 0, 4), Counted(d, "*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#C:\\stdole2.tlb#OLE"),
        Le(d, 0, 4), Le(d, 0, 2);
    // A control reference: name, original, twiddled, its name again, extended.
    Record(d, 0x0016, "MSForms");
    Record(d, 0x0033, "*\\G{0D452EE1-E08F-101A-852E-02608C4D0BB4}#2.0#0#C:\\FM20.DLL#Forms");
    // The twiddled libid gives the reference its path (C:\tw.exd); the reference keeps the first
    // name record, not the second one below.
    Le(d, 0x002F, 2), Le(d, 0, 4), Counted(d, "*\\G{TWIDDLED}#2.0#0#C:\\tw.exd#Forms"), Le(d, 0, 4), Le(d, 0, 2);
    Record(d, 0x0016, "MSForms again");
    // The extended part is a counted libid followed by 26 bytes that this test leaves as zeros.
    Le(d, 0x0030, 2), Le(d, 0, 4), Counted(d, "*\\G{EXT}#2.0#0#C:\\ext.exd#x"), d.insert(d.end(), 26, 0);
    // A project reference.
    Record(d, 0x0016, "Helper");
    // The absolute libid, then the relative one, then a 4-byte and a 2-byte number. The path comes
    // from the absolute form with its "*\C" prefix removed.
    Le(d, 0x000E, 2), Le(d, 0, 4), Counted(d, "*\\C\\\\evil.example\\share\\helper.xlam"), Counted(d, "*\\Chelper.xlam"),
        Le(d, 1, 4), Le(d, 0, 2);
    // Anything after this record is not read as project info, so the module records that would
    // follow are not needed here.
    Le(d, 0x000F, 2), Le(d, 2, 4), Le(d, 1, 2);  // PROJECTMODULES ends the reading
    VbaProjectInfo info;
    ASSERT_TRUE(ReadDirProjectInfo(View(d), &info));
    EXPECT_EQ(info.Name, "Dropper");
    // Record 0x0040's UTF-16 text replaces the code-page text of 0x0005.
    EXPECT_EQ(info.Description, "desc!");  // the Unicode record wins
    EXPECT_EQ(info.HelpFile, "C:\\h.chm");
    EXPECT_EQ(info.CodePage, 1252u);
    EXPECT_EQ(info.Constants, "DEBUG=1");
    ASSERT_EQ(info.References.size(), 3u);
    EXPECT_EQ(info.References[0].Name, "stdole");
    EXPECT_EQ(info.References[0].Path, "C:\\stdole2.tlb");
    EXPECT_EQ(info.References[1].Name, "MSForms");
    EXPECT_STREQ(info.References[1].Kind, "control");
    // The path comes from the twiddled libid, not from the original record 0x0033.
    EXPECT_EQ(info.References[1].Path, "C:\\tw.exd");
    EXPECT_EQ(info.References[2].Name, "Helper");
    EXPECT_EQ(info.References[2].Path, "\\\\evil.example\\share\\helper.xlam");
    EXPECT_FALSE(info.Cut);

    // Cut short inside a reference: what came before is kept, the cut said.
    const Bytes cut(d.begin(), d.begin() + 150);
    VbaProjectInfo part;
    // The records before the stdole reference take 122 bytes, so 150 bytes end inside its libid.
    // The read still succeeds, keeps the name and sets Cut.
    EXPECT_TRUE(ReadDirProjectInfo(View(cut), &part));
    EXPECT_EQ(part.Name, "Dropper");
    EXPECT_TRUE(part.Cut);
}

TEST(VbaProjectInfo, LibidPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#C:\\Windows\\stdole2.tlb#OLE Automation",
         "C:\\Windows\\stdole2.tlb"},
        {"*\\G{guid}#2.0#0#C:\\no description", "C:\\no description"},
        {"*\\G{guid}#2.0", ""},
        {"*\\CC:\\a.xlam", "C:\\a.xlam"},
        {"*\\H\\\\host\\x.dotm", "\\\\host\\x.dotm"},
        {"G{guid}#1#2#3#4", ""},
        {"", ""},
    };
    // For "*\G" the path is the fourth '#'-separated field. For "*\C" and "*\H" it is the rest of
    // the string after the letter. Strings that are too short, or that lack the "*\" prefix, give
    // an empty path.
    for (const auto& [libid, path] : cases) EXPECT_EQ(LibidPath(libid), path) << libid;
}

// ---- Word document variables and form text ---------------------------------------------

namespace {

void Utf16(Bytes& b, const std::u16string& s) {
    Le(b, s.size(), 2);
    for (char16_t c : s) Le(b, c, 2);
}

// A FIB whose fcStwUser / lcbStwUser pair says (fc, lcb), with its flags.
Bytes Fib(uint16_t flags, uint32_t fc, uint32_t lcb, uint16_t pairs = 93) {
    // The layout is a 32-byte base, csw with 14 two-byte words, cslw with 22 four-byte values,
    // then the pair count and 8 bytes per pair. That puts the pairs at offset 154.
    Bytes f;
    // The two-byte value that marks a FIB. The "not a FIB" case clears its high byte.
    Le(f, 0xA5EC, 2);
    f.resize(0x0A, 0);
    // Flags go at offset 0x0A. In the calls below, 0x0200 gives table1, and 0x0300 is the near
    // miss the test labels encrypted.
    Le(f, flags, 2);
    f.resize(32, 0);
    Le(f, 14, 2), f.resize(f.size() + 28, 0);  // csw and FibRgW97
    Le(f, 22, 2), f.resize(f.size() + 88, 0);  // cslw and FibRgLw97
    // The number of fc/lcb pairs. The default of 93 reaches well past the pair this test fills in.
    Le(f, pairs, 2);
    const size_t base = f.size();
    f.resize(base + size_t{pairs} * 8, 0);
    // The pair sits at index 60 (byte 480 of the pair area), so it exists only when there are at
    // least 61 pairs. With exactly 60 the FIB is too short, and the pair is left unwritten.
    if (pairs > 60)
        for (int k = 0; k < 4; ++k) {
            f[base + 480 + static_cast<size_t>(k)] = static_cast<uint8_t>(fc >> (8 * k));
            f[base + 484 + static_cast<size_t>(k)] = static_cast<uint8_t>(lcb >> (8 * k));
        }
    return f;
}

}  // namespace

TEST(WordVariables, TheFibPointsAtNamesThenValues) {
    bool table1 = false;
    uint32_t fc = 0, lcb = 0;
    // On success the flag and both numbers are passed back through the pointers.
    ASSERT_TRUE(WordVariablesRange(View(Fib(0x0200, 0x1234, 40)), &table1, &fc, &lcb));
    EXPECT_TRUE(table1);
    EXPECT_EQ(fc, 0x1234u);
    EXPECT_EQ(lcb, 40u);
    // Near misses: no variables, encrypted, a FIB too short for the pair, not a FIB.
    EXPECT_FALSE(WordVariablesRange(View(Fib(0x0200, 0x1234, 0)), &table1, &fc, &lcb));
    // Same FIB as above, but the added 0x0100 flag bit alone turns the result to false.
    EXPECT_FALSE(WordVariablesRange(View(Fib(0x0300, 0x1234, 40)), &table1, &fc, &lcb));
    EXPECT_FALSE(WordVariablesRange(View(Fib(0x0200, 0x1234, 40, 60)), &table1, &fc, &lcb));
    Bytes other = Fib(0, 1, 1);
    // Clears the high byte of the marker value, so nothing after it is read as a FIB.
    other[1] = 0x00;
    EXPECT_FALSE(WordVariablesRange(View(other), &table1, &fc, &lcb));

    Bytes stw;
    // 0xFFFF marks the extended table, followed by the entry count (2) and 4 bytes of extra data
    // per name. Clearing the first byte below makes the table not extended.
    Le(stw, 0xFFFF, 2), Le(stw, 2, 2), Le(stw, 4, 2);
    Utf16(stw, u"Url"), Le(stw, 0, 4);
    Utf16(stw, u"Key"), Le(stw, 0, 4);
    // All names and their extra data come first, then all values in the same order. A value of
    // length 0 gives an empty string.
    Utf16(stw, u"http://x.example/é"), Utf16(stw, u"");
    std::vector<WordVariable> vars;
    bool cut = false;
    ASSERT_TRUE(ReadStwUser(View(stw), &vars, &cut));
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].Name, "Url");
    EXPECT_EQ(vars[0].Value, "http://x.example/\xC3\xA9");
    EXPECT_EQ(vars[1].Name, "Key");
    EXPECT_EQ(vars[1].Value, "");
    EXPECT_FALSE(cut);
    // Cut inside the second value: the names and the first value are kept.
    std::vector<WordVariable> part;
    // The empty last value is just its two-byte count, so dropping one byte splits that count. The
    // call returns false but keeps both names and the first value.
    EXPECT_FALSE(ReadStwUser(View(Bytes(stw.begin(), stw.end() - 1)), &part, &cut));
    ASSERT_EQ(part.size(), 2u);
    EXPECT_EQ(part[0].Value, "http://x.example/\xC3\xA9");
    // Not an extended table.
    Bytes plain = stw;
    // Changes the 0xFFFF marker to 0x02FF, which the reader turns down as not extended.
    plain[0] = 0x02;
    EXPECT_FALSE(ReadStwUser(View(plain), &part, &cut));
}

TEST(FormStrings, PrintableRunsInBothWidths) {
    // Four leading bytes of noise, so the first run starts at offset 4.
    Bytes o = {0x00, 0x01, 0x02, 0x80};
    for (char c : std::string("Caption1")) o.push_back(static_cast<uint8_t>(c));
    // "abc" stops at a zero. The test comment calls it too short, while the four-letter runs in
    // the second part do count.
    o.insert(o.end(), {0x00, 0x00, 'a', 'b', 'c', 0x00});  // a run too short
    for (char16_t c : std::u16string(u"cmd /c calc")) Le(o, c, 2);
    o.insert(o.end(), {0x07, 0x00});
    // In code page 1252, each 0xE9 is decoded to UTF-8 é, so non-ASCII code-page bytes can be part
    // of a run.
    o.insert(o.end(), {0xE9, 't', 0xE9, 's', 0x01});  // code-page text
    std::vector<FormString> found;
    bool cut = false;
    // Runs are reported in stream order, whether they are single-byte or UTF-16.
    FindFormStrings(View(o), 1252, &found, &cut);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Offset, 4u);
    EXPECT_EQ(found[0].Text, "Caption1");
    EXPECT_EQ(found[1].Text, "cmd /c calc");
    EXPECT_EQ(found[2].Text, "\xC3\xA9t\xC3\xA9s");
    EXPECT_FALSE(cut);

    // Only so many strings are kept from one stream.
    Bytes many;
    // Each "abcd" plus 0x01 makes one four-character run, so there are five more runs than the
    // limit. Only the limit is kept, and cut is set.
    for (uint32_t i = 0; i < kFormStringLimit + 5; ++i) many.insert(many.end(), {'a', 'b', 'c', 'd', 0x01});
    std::vector<FormString> bounded;
    FindFormStrings(View(many), 1252, &bounded, &cut);
    EXPECT_EQ(bounded.size(), kFormStringLimit);
    EXPECT_TRUE(cut);
}

// ---- Package XML parts -----------------------------------------------------------------

TEST(PackageProperties, PartsAreKnownByNameAndRead) {
    struct Case {
        const char* Member;
        PackageXmlKind Kind;
    };
    // Kinds are known by the member's full path. Settings counts only under word/, and ActiveX
    // only for .xml files. Binary files, images and .rels files are of no kind.
    const Case kinds[] = {
        {"docProps/core.xml", PackageXmlKind::Core},       {"docProps/app.xml", PackageXmlKind::App},
        {"docProps/custom.xml", PackageXmlKind::Custom},   {"word/settings.xml", PackageXmlKind::Settings},
        {"customUI/customUI14.xml", PackageXmlKind::CustomUi}, {"customUI/customUI.xml", PackageXmlKind::CustomUi},
        {"word/activeX/activeX12.xml", PackageXmlKind::ActiveX}, {"xl/activeX/activeX1.xml", PackageXmlKind::ActiveX},
        {"word/activeX/activeX1.bin", PackageXmlKind::None}, {"customUI/images/customUI.png", PackageXmlKind::None},
        {"docProps/thumbnail.jpeg", PackageXmlKind::None},  {"word/settings.xml.rels", PackageXmlKind::None},
        {"xl/settings.xml", PackageXmlKind::None},
    };
    // Each member path is checked on its own, and the path is printed on failure.
    for (const Case& c : kinds) EXPECT_EQ(PackageXmlKindOf(c.Member), c.Kind) << c.Member;

    // Flattens a reading into item lines, then callback lines, then the class id, then the
    // malformed flag, so one string comparison covers every part.
    auto read = [](PackageXmlKind kind, const std::string& xml) {
        PackageXmlReading r;
        ReadPackageXml(kind, ByteView{reinterpret_cast<const uint8_t*>(xml.data()), xml.size()}, &r);
        std::string s;
        for (const PackageXmlItem& i : r.Items) s += i.Name + "=" + i.Value + "\n";
        for (const PackageCallback& c : r.Callbacks) s += c.Attribute + "->" + c.Procedure + " (" + c.Control + ")\n";
        if (!r.ClassId.empty()) s += "class " + r.ClassId + "\n";
        if (r.Malformed) s += "malformed\n";
        return s;
    };
    // The empty title is dropped, "&amp;" is decoded, and a namespace declared on the element
    // itself is still matched. Items are named by the local name without the prefix.
    EXPECT_EQ(read(PackageXmlKind::Core,
                   "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:creator>Eve</dc:creator>\n  <dc:title/>"
                   "<cp:lastModifiedBy>M &amp; M</cp:lastModifiedBy><dcterms:created xmlns:dcterms=\"t\">"
                   "2024-01-02T03:04:05Z</dcterms:created></cp:coreProperties>"),
              "creator=Eve\nlastModifiedBy=M & M\ncreated=2024-01-02T03:04:05Z\n");
    EXPECT_EQ(read(PackageXmlKind::App,
                   "<Properties xmlns:vt=\"v\"><Application>Microsoft Excel</Application><TitlesOfParts><vt:vector "
                   "size=\"2\" baseType=\"lpstr\"><vt:lpstr>Sheet1</vt:lpstr>\n<vt:lpstr>Macro1</vt:lpstr></vt:vector>"
                   "</TitlesOfParts></Properties>"),
              "Application=Microsoft Excel\nTitlesOfParts=Sheet1; Macro1\n");
    EXPECT_EQ(read(PackageXmlKind::Custom,
                   "<Properties xmlns:vt=\"v\"><property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" "
                   "name=\"Stage2\"><vt:lpwstr>http://x.example/p.exe</vt:lpwstr></property></Properties>"),
              "Stage2=http://x.example/p.exe\n");
    // "&#xA;" in an attribute becomes a newline, and the variable whose value is empty is left
    // out.
    EXPECT_EQ(read(PackageXmlKind::Settings,
                   "<w:settings xmlns:w=\"w\"><w:docVars><w:docVar w:name=\"a\" w:val=\"b&#xA;c\"/>"
                   "<w:docVar w:name=\"empty\" w:val=\"\"/></w:docVars></w:settings>"),
              "a=b\nc\n");
    // A callback lists the control's id in parentheses. The root element has no id, so its
    // parentheses are empty.
    EXPECT_EQ(read(PackageXmlKind::CustomUi,
                   "<customUI xmlns=\"x\" onLoad=\"Ribbon_Load\"><ribbon><tabs><tab id=\"t\" getVisible=\"Vis\">"
                   "<button id=\"b\" onAction=\"Clicked\" label=\"x\"/></tab></tabs></ribbon></customUI>"),
              "onLoad->Ribbon_Load ()\ngetVisible->Vis (t)\nonAction->Clicked (b)\n");
    EXPECT_EQ(read(PackageXmlKind::ActiveX,
                   "<ax:ocx xmlns:ax=\"a\" ax:classid=\"{8BD21D10-EC42-11CE-9E0D-00AA006002F3}\"/>"),
              "class {8BD21D10-EC42-11CE-9E0D-00AA006002F3}\n");
    // The property read before the broken tag is kept, and the flag is set.
    EXPECT_EQ(read(PackageXmlKind::Custom, "<Properties><property name=\"k\"><vt:lpwstr>v</vt:lpwstr></property><bad"),
              "k=v\nmalformed\n");

    // Class ids are matched without regard to case. An unknown id gives nullptr rather than an
    // empty name.
    EXPECT_STREQ(ActiveXClassName("{8bd21d10-ec42-11ce-9e0d-00aa006002f3}"), "Forms.TextBox.1");
    EXPECT_EQ(ActiveXClassName("{00000000-0000-0000-0000-000000000000}"), nullptr);
    // The listed names count as callbacks that run without a click. onAction and onChange do not,
    // and neither does a bare "get" or a non-callback attribute.
    for (const char* a : {"onLoad", "loadImage", "getLabel", "getVisible"}) EXPECT_TRUE(IsAutoCallback(a)) << a;
    for (const char* a : {"onAction", "onChange", "get", "label"}) EXPECT_FALSE(IsAutoCallback(a)) << a;
}

// ---- The run ----------------------------------------------------------------------------

TEST(MetadataReport, ItemsAndTextAreBoundedPerRun) {
    // Builds a small item so that only the value's size and the set vary between the two reports.
    auto item = [](const char* set, const std::string& value) {
        MetadataItem m;
        m.Set = set;
        m.Name = "n";
        m.Value = value;
        m.Where = "w";
        return m;
    };
    MetadataReport many;
    // Adds one item past the limit. That item is dropped, LimitReached is set, and exactly one
    // note is added however much is dropped.
    for (uint32_t i = 0; i <= kMetadataItemLimit; ++i) AddMetadataItem(item(kSetSummary, "v"), &many);
    EXPECT_EQ(many.Items.size(), kMetadataItemLimit);
    EXPECT_TRUE(many.LimitReached);
    EXPECT_EQ(many.Notes.size(), 1u);

    MetadataReport big;
    const std::string value(size_t{1} << 20, 'x');
    for (int i = 0; i < 20; ++i) AddMetadataItem(item(kSetCustom, value), &big);
    // Fifteen 1 MiB values fit under the text limit but a sixteenth does not. Later items are
    // dropped, not cut to fit.
    EXPECT_EQ(big.Items.size(), 15u);
    EXPECT_LE(big.TextBytes, kMetadataTextLimit);
    EXPECT_TRUE(big.LimitReached);
}

TEST(MetadataRun, PackagePropertiesAndHiddenTextReachTheReportAndTheAnalysis) {
    const std::string custom =
        "<Properties xmlns:vt=\"v\"><property name=\"Cmd\"><vt:lpwstr>powershell -enc SQBFAFgA</vt:lpwstr>"
        "</property></Properties>";
    const std::string settings =
        "<w:settings xmlns:w=\"w\"><w:docVars><w:docVar w:name=\"Url\" w:val=\"http://stage2.example/a.exe\"/>"
        "</w:docVars></w:settings>";
    const std::string ui = "<customUI xmlns=\"x\" onLoad=\"Boot\"/>";
    // Builds a package in memory with the three kinds of hiding place the tool should report. The
    // customUI part is passed with 0 rather than 8, unlike the others.
    const zipfix::Built zip = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>"), 8},
                                             {"docProps/core.xml", zipfix::Bytes("<c><creator>Eve</creator></c>"), 8},
                                             {"docProps/custom.xml", zipfix::Bytes(custom), 8},
                                             {"word/settings.xml", zipfix::Bytes(settings), 8},
                                             {"customUI/customUI14.xml", zipfix::Bytes(ui), 0},
                                             {"word/document.xml", zipfix::Bytes("<w:document/>"), 8}});
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/m.docm", zip.Bytes));
    // The tool runs as a separate process with the temporary folder as its working directory, and
    // its JSON output is parsed as a whole.
    const ToolRun json = RunTool({"--json", dir + "/m.docm", "info"}, dir);
    rapidjson::Document doc;
    doc.Parse(json.Output.c_str(), json.Output.size());
    ASSERT_FALSE(doc.HasParseError()) << json.Output;
    ASSERT_TRUE(doc.HasMember("metadata"));
    std::string items;
    for (const auto& m : doc["metadata"].GetArray())
        items += std::string(m["set"].GetString()) + "|" + m["name"].GetString() + "|" + m["value"].GetString() + "|" +
                 m["where"].GetString() + "\n";
    EXPECT_EQ(items,
              "core|creator|Eve|docProps/core.xml\n"
              "custom|Cmd|powershell -enc SQBFAFgA|docProps/custom.xml\n"
              "document variable|Url|http://stage2.example/a.exe|word/settings.xml\n");
    std::string rows;
    for (const auto& r : doc["indicators"].GetArray())
        rows += std::string(r["category"].GetString()) + "|" + r["group"].GetString() + "|" + r["keyword"].GetString() +
                "|" + r["module"].GetString() + "\n";
    // The onLoad callback counts as an auto-run entry, with the part's path given as the module.
    EXPECT_NE(rows.find("AutoExec|auto-run|Boot|customUI/customUI14.xml\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("|custom Cmd\n"), std::string::npos) << rows;
    // The URL in a document variable is found by the analysis, with "document variable Url" as its
    // module. It shows that metadata values are fed into the same scan as macro text.
    EXPECT_NE(rows.find("IOC|indicator|http://stage2.example/a.exe|document variable Url\n"), std::string::npos) << rows;
    EXPECT_TRUE(doc["summary"]["auto_run"].GetBool());

    // The console run is checked only for the heading and the first line that follows it.
    const ToolRun console = RunTool({dir + "/m.docm", "info"}, dir);
    EXPECT_NE(console.Output.find("\nMETADATA (where: set: name: value):\n"
                                  "  docProps/core.xml: core: creator: Eve\n"),
              std::string::npos)
        << console.Output;
}

// ---- The corpus ------------------------------------------------------------------------

TEST(MetadataCorpus, RealDocumentsGiveTheirItems) {
    // The corpus sits under a folder fixed at build time, and the test is skipped when its
    // manifest cannot be read.
    const std::string corpus = std::string(TVQ_SHARED_DIR) + "/corpus/";
    if (ReadFileBytes(corpus + "manifest.tsv").empty()) GTEST_SKIP() << "no corpus at " << corpus;
    struct Case {
        const char* File;
        const char* Item;  // set|name|value|where as the JSON report has it
    };
    const Case cases[] = {
        // Strings in the set's code page (Hebrew 1255, whose converter holds the last letter back; UTF-8).
        {"doc/Bug45473.doc", "summary|Author|IBM User|SummaryInformation"},
        {"doc/TestChineseProperties.doc", "summary|Keywords|\xE4\xB8\xAD\xE6\x96\x87|SummaryInformation"},
        {"doc/Bug45473.doc", "summary|EditTime|PT1H6M0S|SummaryInformation"},
        {"doc/Bug45473.doc", "summary|Created|2008-07-23T11:38:00Z|SummaryInformation"},
        // Vectors Office writes without the strings' padding.
        {"damaged/57272_corrupted_usereditatom.ppt",
         "document summary|TitlesOfParts|Arial; Default Design; Slide 1; Slide 2; Slide 3; Slide 4; Slide 5; Slide "
         "6|DocumentSummaryInformation"},
        // Binary document variables, package properties, VBA references, form text, ActiveX.
        {"doc/test09.doc", "document variable|Random|23|1Table"},
        {"ooxml/SimpleMacro.docm", "core|creator|Javen ONeal|docProps/core.xml"},
        {"ooxml/SimpleMacro.docm", "app|Application|Microsoft Office Word|docProps/app.xml"},
        {"ooxml/oleform-PR314.docm", "vba reference|Normal|*\\CNormal|word/vbaProject.bin:VBA/dir"},
        {"ooxml/oleform-PR314.docm", "form control|o@0xfc|mouahaha|word/vbaProject.bin:UserFormTEST1/o"},
        {"ooxml/truncated62886.docx", "activex control|ClassId|{5512D11C-5CC6-11CF-8D67-00AA00BDCE1D}|word/activeX/activeX1.xml"},
    };
    const std::string dir = MakeTempDir();
    std::string lastFile, items;
    for (const Case& c : cases) {
        // Each document runs once for consecutive cases that share it. Bug45473.doc is listed
        // apart from its other cases, so it runs twice.
        if (lastFile != c.File) {
            lastFile = c.File;
            // --output-dir sends anything the run writes into the temporary folder rather than
            // next to the corpus.
            const ToolRun run = RunTool({"--json", "--output-dir", dir, corpus + c.File, "info"}, dir);
            rapidjson::Document doc;
            doc.Parse(run.Output.c_str(), run.Output.size());
            ASSERT_FALSE(doc.HasParseError()) << c.File;
            items.clear();
            for (const auto& m : doc["metadata"].GetArray())
                items += std::string(m["set"].GetString()) + "|" + m["name"].GetString() + "|" + m["value"].GetString() +
                         "|" + m["where"].GetString() + "\n";
        }
        EXPECT_NE(items.find(std::string(c.Item) + "\n"), std::string::npos) << c.File << ": " << c.Item << "\n" << items;
    }
}
