#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "container/rtf.h"

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutAnsi(std::vector<uint8_t>& b, const std::string& s) {
    if (s.empty()) {
        Put32(b, 0);
        return;
    }
    Put32(b, static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// An embedded OLE1 object of class `cls` around `native`.
std::vector<uint8_t> Ole1(const std::string& cls, const std::vector<uint8_t>& native, uint32_t format = 2,
                          uint32_t claimed = 0) {
    std::vector<uint8_t> b;
    Put32(b, 0x00000501);
    Put32(b, format);
    PutAnsi(b, cls);
    PutAnsi(b, "");
    PutAnsi(b, "");
    Put32(b, claimed != 0 ? claimed : static_cast<uint32_t>(native.size()));
    b.insert(b.end(), native.begin(), native.end());
    return b;
}

std::string Hex(const std::vector<uint8_t>& b, size_t from = 0, size_t to = SIZE_MAX) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < b.size() && i < to; ++i) {
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    return s;
}

// Equation-editor-like native data: a short header and opaque bytes.
std::vector<uint8_t> EquationNative() {
    std::vector<uint8_t> n = {0x1C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x9E, 0xC4};
    for (int i = 0; i < 40; ++i) n.push_back(static_cast<uint8_t>(0x41 + i));
    return n;
}

RtfScan Scan(const std::string& text) {
    RtfScan scan;
    EXPECT_TRUE(ScanRtf(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &scan));
    return scan;
}

// Each obfuscation real documents use around an object's hex: the object
// decodes to the same bytes, and the trick is flagged.
TEST(Rtf, ObfuscatedObjectData) {
    const std::vector<uint8_t> d = Ole1("Equation.3", EquationNative());
    const std::string h = Hex(d);
    const std::string head = "{\\rtf1\\ansi{\\object\\objemb\\objw200{\\*\\objclass Equation.3}{\\*\\objdata ";
    std::string spaced;
    for (size_t i = 0; i < h.size(); ++i) spaced += h[i] + std::string(i % 7 == 0 ? "\r\n" : i % 5 == 0 ? " \t" : "");
    // \'hh is skipped whole, even where its character is a hex digit
    // ('A', 'f', '0'); after an odd count of digits it drops the last one
    // (here a '7' put there for it to drop).
    const std::string escaped =
        h.substr(0, 10) + "\\'41" + h.substr(10, 6) + "\\'66\\'30" + h.substr(16, 6) + "\\'4 " + h.substr(22);
    const std::string oddEscaped = h.substr(0, 12) + "7\\'41" + h.substr(12, 4) + "7\\'4 " + h.substr(16);
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "{";
    deep += h.substr(20);
    for (int i = 0; i < 5000; ++i) deep += "}";

    struct Case {
        const char* Name;
        std::string Body;  // what stands between "\objdata " and the closing braces
        uint32_t Flags;
    };
    const Case cases[] = {
        {"plain", h, 0},
        {"white space and line breaks", spaced, 0},
        {"ignorable groups", h.substr(0, 12) + "{\\*\\panose 4142}" + h.substr(12, 8) + "{\\*\\x{\\y 99}}" + h.substr(20),
         kRtfSkippedGroups},
        {"control words", h.substr(0, 12) + "\\par " + h.substr(12, 8) + "\\fs24 \\-\\~" + h.substr(20), kRtfControlWords},
        {"odd number of digits", h + "7", kRtfOddDigits},
        {"odd digit before each construct but \\'hh", h.substr(0, 11) + "\\par " + h.substr(11, 2) + "{\\*\\g 9}" +
             h.substr(13, 2) + "{" + h.substr(15, 2) + "}" + h.substr(17),
         kRtfControlWords | kRtfSkippedGroups},
        {"raw bytes", h.substr(0, 20) + "\\bin5 " + std::string(d.begin() + 10, d.begin() + 15) + h.substr(30),
         kRtfBinData},
        {"escapes", escaped, kRtfEscapes},
        {"escapes after an odd digit", oddEscaped, kRtfEscapes | kRtfOddDigits},
        {"deep nesting inside", h.substr(0, 20) + deep, kRtfDeepInside},
        {"other characters", h.substr(0, 8) + "zz;" + h.substr(8), kRtfOtherCharacters},
    };
    for (const Case& c : cases) {
        const RtfScan scan = Scan(head + c.Body + "}}}");
        ASSERT_EQ(scan.Objects.size(), 1u) << c.Name;
        const RtfObject& o = scan.Objects[0];
        EXPECT_TRUE(o.Data == d) << c.Name;
        EXPECT_EQ(o.Flags, c.Flags) << c.Name;
        EXPECT_TRUE(o.InObjectGroup) << c.Name;
        EXPECT_EQ(o.Offset, head.size() - 9) << c.Name;
        EXPECT_EQ(o.Ole.ClassName, "Equation.3") << c.Name;
        EXPECT_TRUE(scan.HexRuns.empty()) << c.Name;
    }
}

// Word's reading of object data, construct by construct, after an even and
// after an odd count of digits: a pending digit waits across every construct
// but \'hh, and is dropped there and where the data ends (the rules are in
// rtf.cpp).
TEST(Rtf, WordDecodingRules) {
    struct Case {
        const char* Name;
        const char* Data;  // between "{\*\objdata " and the group's end
        bool Closed;       // the group closes (else the file ends inside it)
        std::vector<uint8_t> Bytes;
        uint32_t Flags;
    };
    const Case cases[] = {
        {"\\'hh after even", "01\\'4102", true, {0x01, 0x02}, kRtfEscapes},
        {"\\'hh after odd", "0\\'4112", true, {0x12}, kRtfEscapes | kRtfOddDigits},
        {"\\'hh after three", "012\\'4134", true, {0x01, 0x34}, kRtfEscapes | kRtfOddDigits},
        {"\\'h, one digit and a space", "0\\'a 12", true, {0x12}, kRtfEscapes | kRtfOddDigits},
        {"\\' with no digit", "0\\'zz12", true, {0x12}, kRtfEscapes | kRtfOddDigits | kRtfOtherCharacters},
        {"control word after even", "01\\par 02", true, {0x01, 0x02}, kRtfControlWords},
        {"control word after odd", "0\\par 1", true, {0x01}, kRtfControlWords},
        {"control word with parameter and space", "0\\fs-24 1", true, {0x01}, kRtfControlWords},
        {"only one space belongs to the word", "0\\fs24  1", true, {0x01}, kRtfControlWords},
        {"control symbol after odd", "0\\~1", true, {0x01}, kRtfControlWords},
        {"digits after a control word are its parameter", "0\\par12 3", true, {0x03}, kRtfControlWords},
        {"\\bin after even", "01\\bin2 XY02", true, {0x01, 'X', 'Y', 0x02}, kRtfBinData},
        {"\\bin after odd", "0\\bin2 XY1", true, {'X', 'Y', 0x01}, kRtfBinData},
        {"\\bin0 after odd", "0\\bin0 1", true, {0x01}, kRtfBinData},
        {"ignorable group after even", "01{\\*\\g 99}02", true, {0x01, 0x02}, kRtfSkippedGroups},
        {"ignorable group after odd", "0{\\*\\g 9{9}}1", true, {0x01}, kRtfSkippedGroups},
        {"plain group after odd", "0{1}2{34}", true, {0x01, 0x23}, kRtfOddDigits},
        {"white space after odd", "0 \r\n\t1", true, {0x01}, 0},
        {"end of group after even", "0102", true, {0x01, 0x02}, 0},
        {"end of group after odd", "010", true, {0x01}, kRtfOddDigits},
        {"end of file after odd", "010", false, {0x01}, kRtfOddDigits | kRtfUnterminated},
        {"odd digit before the nested group's end", "0{1}", true, {0x01}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const RtfScan scan = Scan(std::string("{\\rtf1{\\*\\objdata ") + c.Data + (c.Closed ? "}}" : ""));
        ASSERT_EQ(scan.Objects.size(), 1u);
        EXPECT_EQ(scan.Objects[0].Data, c.Bytes);
        EXPECT_EQ(scan.Objects[0].Flags, c.Flags);
    }
}

// A \'hh inside the hex of an object holding a compound file: the object
// decodes to the same bytes as without it after an even count of digits;
// after an odd count it drops the digit before it (given again after it).
TEST(Rtf, EscapeInsideCompoundObject) {
    std::vector<uint8_t> cfb(kCompoundSignature, kCompoundSignature + 8);
    cfb.resize(1536, 0x11);
    const std::vector<uint8_t> d = Ole1("Word.Document.8", cfb);
    const std::string h = Hex(d);
    const RtfScan plain = Scan("{\\rtf1{\\object{\\*\\objdata " + h + "}}}");
    ASSERT_EQ(plain.Objects.size(), 1u);
    ASSERT_TRUE(plain.Objects[0].Data == d);
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{61}, h.size() - 1}) {
        SCOPED_TRACE(at);
        const RtfScan scan =
            Scan("{\\rtf1{\\object{\\*\\objdata " + h.substr(0, at) + "\\'30" + h.substr(at - at % 2) + "}}}");
        ASSERT_EQ(scan.Objects.size(), 1u);
        EXPECT_TRUE(scan.Objects[0].Data == d);
        const ByteView native = Ole1Native(scan.Objects[0]);
        ASSERT_EQ(native.size, cfb.size());
        EXPECT_TRUE(std::equal(native.data, native.data + 8, kCompoundSignature));
    }
}

// Braces and backslashes inside \bin data are data, not structure; a length
// beyond the file is clipped to it; an object may stand without \object.
TEST(Rtf, RawBytesAndLooseObjects) {
    RtfScan scan = Scan("{\\rtf1{\\*\\objdata 0102\\bin3 }{\\0304}{\\*\\objdata 5}}");
    ASSERT_EQ(scan.Objects.size(), 2u);
    EXPECT_EQ(scan.Objects[0].Data, (std::vector<uint8_t>{1, 2, '}', '{', '\\', 3, 4}));
    EXPECT_FALSE(scan.Objects[0].InObjectGroup);
    EXPECT_EQ(scan.Objects[1].Flags, kRtfOddDigits);
    EXPECT_TRUE(scan.Objects[1].Data.empty());

    scan = Scan("{\\rtf1{\\object{\\*\\objdata 01\\bin99999999999999999999999 ab");
    ASSERT_EQ(scan.Objects.size(), 1u);
    EXPECT_EQ(scan.Objects[0].Data, (std::vector<uint8_t>{1, 'a', 'b'}));
    EXPECT_EQ(scan.Objects[0].Flags, kRtfBinData | kRtfUnterminated);

    scan = Scan("{\\rtf1{\\*\\objdata 01\\bin-5 02}}}}");
    ASSERT_EQ(scan.Objects.size(), 1u);
    EXPECT_EQ(scan.Objects[0].Data, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(scan.Problems & kRtfUnbalanced);

    // Deep nesting around the object: flagged, and the object still found.
    std::string deep = "{\\rtf1";
    for (int i = 0; i < 6000; ++i) deep += "{";
    deep += "{\\*\\objdata 0a0b}";
    for (int i = 0; i < 6000; ++i) deep += "}";
    scan = Scan(deep + "}");
    ASSERT_EQ(scan.Objects.size(), 1u);
    EXPECT_EQ(scan.Objects[0].Data, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_TRUE(scan.Problems & kRtfTooDeep);
    EXPECT_EQ(scan.MaxDepth, 6002u);

    const std::string notRtf = "{\\urtf1}";
    RtfScan none;
    EXPECT_FALSE(ScanRtf(ByteView{reinterpret_cast<const uint8_t*>(notRtf.data()), notRtf.size()}, &none));
    EXPECT_EQ(Scan("{\\rtxyz{\\objdata 41}").Objects.size(), 1u);
}

// OLE1 headers: an equation object, a compound file as native data, and the
// damaged forms.
TEST(Rtf, Ole1Headers) {
    const std::vector<uint8_t> eq = EquationNative();
    std::vector<uint8_t> cfb(kCompoundSignature, kCompoundSignature + 8);
    cfb.resize(1536, 0);
    std::vector<uint8_t> linked;
    Put32(linked, 0x501);
    Put32(linked, 1);
    PutAnsi(linked, "Excel.Sheet.8");
    PutAnsi(linked, "C:\\book.xls");
    PutAnsi(linked, "Sheet1");
    std::vector<uint8_t> cutClass;
    Put32(cutClass, 0x501);
    Put32(cutClass, 2);
    Put32(cutClass, 0x7FFFFFF0);
    cutClass.push_back('E');

    struct Case {
        const char* Name;
        std::vector<uint8_t> Data;
        uint32_t Format;
        std::string Class;
        uint32_t NativeSize;
        uint64_t NativeAvailable;
        uint32_t Problems;
    };
    const Case cases[] = {
        {"equation", Ole1("Equation.3", eq), 2, "Equation.3", static_cast<uint32_t>(eq.size()), eq.size(), 0},
        {"compound native", Ole1("Word.Document.8", cfb), 2, "Word.Document.8", 1536, 1536, 0},
        {"native shorter than claimed", Ole1("Package", eq, 2, 0x10000000), 2, "Package", 0x10000000, eq.size(),
         kOle1NativeShort},
        {"linked", linked, 1, "Excel.Sheet.8", 0, 0, 0},
        {"class length past the end", cutClass, 2, "", 0, 0, kOle1Truncated},
        {"unknown format", Ole1("X", eq, 7), 7, "", 0, 0, kOle1UnknownFormat},
    };
    for (const Case& c : cases) {
        const RtfScan scan = Scan("{\\rtf1{\\object{\\*\\objdata " + Hex(c.Data) + "}}}");
        ASSERT_EQ(scan.Objects.size(), 1u) << c.Name;
        const RtfObject& o = scan.Objects[0];
        EXPECT_TRUE(o.Ole.Present) << c.Name;
        EXPECT_EQ(o.Ole.Version, 0x501u) << c.Name;
        EXPECT_EQ(o.Ole.Format, c.Format) << c.Name;
        EXPECT_EQ(o.Ole.ClassName, c.Class) << c.Name;
        EXPECT_EQ(o.Ole.NativeSize, c.NativeSize) << c.Name;
        EXPECT_EQ(o.Ole.NativeAvailable, c.NativeAvailable) << c.Name;
        EXPECT_EQ(o.Ole.Problems, c.Problems) << c.Name;
        EXPECT_EQ(Ole1Native(o).size, c.NativeAvailable) << c.Name;
    }
    const RtfScan scan = Scan("{\\rtf1{\\object{\\*\\objdata " + Hex(Ole1("Word.Document.8", cfb)) + "}}}");
    const ByteView native = Ole1Native(scan.Objects[0]);
    ASSERT_GE(native.size, 8u);
    EXPECT_TRUE(std::equal(native.data, native.data + 8, kCompoundSignature));
    EXPECT_EQ(scan.Objects[0].Ole.TopicName, "");
    EXPECT_TRUE(scan.HexRuns.empty());  // object data is no hex run
}

// Long runs of hex outside objects are decoded on their own; short ones and
// runs broken by text are not.
TEST(Rtf, HexRunsOutsideObjects) {
    std::vector<uint8_t> blob(300);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    std::string lined;
    const std::string h = Hex(blob);
    for (size_t i = 0; i < h.size(); i += 64) lined += h.substr(i, 64) + "\r\n";
    const std::string head = "{\\rtf1 Some text {\\*\\datastore ";
    RtfScan scan = Scan(head + lined + "} more text " + h.substr(0, 510) + "}");
    ASSERT_EQ(scan.HexRuns.size(), 1u);
    EXPECT_EQ(scan.HexRuns[0].Offset, head.size());
    EXPECT_EQ(scan.HexRuns[0].Digits, 600u);
    EXPECT_TRUE(scan.HexRuns[0].Data == blob);

    // Control words, symbols and \'hh inside a run are skipped and do not
    // end it, even after an odd digit.
    scan = Scan("{\\rtf1 " + h.substr(0, 301) + "\\par\\'41\\~ " + h.substr(301) + "}");
    ASSERT_EQ(scan.HexRuns.size(), 1u);
    EXPECT_EQ(scan.HexRuns[0].Digits, 600u);
    EXPECT_TRUE(scan.HexRuns[0].Data == blob);

    // Broken by a character that is no hex digit: two short runs, none kept.
    scan = Scan("{\\rtf1 " + h.substr(0, 300) + "x" + h.substr(300) + "}");
    EXPECT_TRUE(scan.HexRuns.empty());
}

TEST(Rtf, ObjectLimit) {
    std::string text = "{\\rtf1";
    for (uint32_t i = 0; i < kRtfObjectLimit + 6; ++i) text += "{\\*\\objdata 0105}";
    const RtfScan scan = Scan(text + "}");
    EXPECT_EQ(scan.Objects.size(), kRtfObjectLimit);
    EXPECT_EQ(scan.ObjectsSeen, kRtfObjectLimit + 6);
    EXPECT_TRUE(scan.Problems & kRtfTooManyObjects);
}

}  // namespace
