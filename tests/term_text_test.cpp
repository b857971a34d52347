// Which characters outside text may show as they are, on the terminal and
// in the file names the tool makes: one table of code points by Unicode
// general category, checked through both, and the whole table checked
// against Unicode's own category list where it is installed.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/term_text.h"
#include "storage/macro_files.h"

namespace {

std::string Utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// `mid` between the letters a and b.
std::string Between(const std::string& mid) {
    std::string s = "a";
    s += mid;
    s += 'b';
    return s;
}

struct CodePointCase {
    char32_t Cp;
    const char* Category;
    const char* Shown;  // as TerminalSafe shows it; nullptr: as it is
};

const CodePointCase kCodePoints[] = {
    // Cc: C0, DEL and C1 controls.
    {0x0000, "Cc", "\\x00"},
    {0x0009, "Cc", "\\x09"},
    {0x001B, "Cc", "\\x1b"},
    {0x007F, "Cc", "\\x7f"},
    {0x0080, "Cc", "\\u0080"},
    {0x0085, "Cc", "\\u0085"},
    {0x009B, "Cc", "\\u009b"},
    {0x009F, "Cc", "\\u009f"},
    // Cf: invisible and bidi format characters.
    {0x00AD, "Cf", "\\u00ad"},  // soft hyphen
    {0x061C, "Cf", "\\u061c"},  // Arabic letter mark
    {0x180E, "Cf", "\\u180e"},  // Mongolian vowel separator
    {0x200B, "Cf", "\\u200b"},
    {0x200D, "Cf", "\\u200d"},
    {0x200F, "Cf", "\\u200f"},
    {0x202A, "Cf", "\\u202a"},
    {0x202E, "Cf", "\\u202e"},
    {0x2060, "Cf", "\\u2060"},
    {0x2066, "Cf", "\\u2066"},
    {0x2069, "Cf", "\\u2069"},
    {0x206A, "Cf", "\\u206a"},
    {0x206B, "Cf", "\\u206b"},
    {0x206C, "Cf", "\\u206c"},
    {0x206D, "Cf", "\\u206d"},
    {0x206E, "Cf", "\\u206e"},
    {0x206F, "Cf", "\\u206f"},
    {0xFEFF, "Cf", "\\ufeff"},
    {0xFFF9, "Cf", "\\ufff9"},
    {0xFFFA, "Cf", "\\ufffa"},
    {0xFFFB, "Cf", "\\ufffb"},
    {0x110BD, "Cf", "\\U000110bd"},
    {0xE0001, "Cf", "\\U000e0001"},  // language tag
    {0xE0020, "Cf", "\\U000e0020"},  // tag space
    {0xE0041, "Cf", "\\U000e0041"},  // tag latin capital letter A
    {0xE007F, "Cf", "\\U000e007f"},  // cancel tag
    // Zl, Zp: separators that break lines unseen.
    {0x2028, "Zl", "\\u2028"},
    {0x2029, "Zp", "\\u2029"},
    // Co: private use, in the BMP and both private planes.
    {0xE000, "Co", "\\ue000"},
    {0xF8FF, "Co", "\\uf8ff"},
    {0xF0000, "Co", "\\U000f0000"},
    {0x10FFFD, "Co", "\\U0010fffd"},
    // Cn: unassigned code points and noncharacters.
    {0x0378, "Cn", "\\u0378"},
    {0xFDD0, "Cn", "\\ufdd0"},
    {0xFDEF, "Cn", "\\ufdef"},
    {0xFFFE, "Cn", "\\ufffe"},
    {0xFFFF, "Cn", "\\uffff"},
    {0x1FFFF, "Cn", "\\U0001ffff"},
    {0xE0000, "Cn", "\\U000e0000"},
    {0xE0080, "Cn", "\\U000e0080"},
    {0x10FFFF, "Cn", "\\U0010ffff"},
    // Everything else is drawn: letters, marks, symbols, spaces, beside the
    // hidden ranges as much as anywhere.
    {'A', "Lu", nullptr},
    {'~', "Sm", nullptr},
    {0x00A0, "Zs", nullptr},   // no-break space, right after the C1 controls
    {0x00E9, "Ll", nullptr},
    {0x0416, "Lu", nullptr},
    {0x0301, "Mn", nullptr},
    {0x061B, "Po", nullptr},   // just before U+061C
    {0x2027, "Po", nullptr},   // just before U+2028
    {0x2070, "No", nullptr},   // just after U+206F
    {0x3000, "Zs", nullptr},
    {0x4E2D, "Lo", nullptr},
    {0xF900, "Lo", nullptr},   // just after the private use area
    {0xFFFC, "So", nullptr},   // just after U+FFFB
    {0xFFFD, "So", nullptr},
    {0x1F600, "So", nullptr},
    {0xE0100, "Mn", nullptr},  // variation selector, beyond the tags
};

// Each code point between two letters: on the terminal escaped (or kept),
// in a file name replaced by '_' (or kept), the same characters for both.
TEST(HiddenCodePoints, EachCategoryOnTheTerminalAndInFileNames) {
    const MacroOutput out;
    for (const CodePointCase& c : kCodePoints) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<uint32_t>(c.Cp) << " " << c.Category);
        const std::string text = Between(Utf8(c.Cp));
        const bool hidden = c.Shown != nullptr;
        EXPECT_EQ(IsHiddenCodePoint(c.Cp), hidden);
        EXPECT_EQ(TerminalSafe(text), hidden ? Between(c.Shown) : text);
        EXPECT_EQ(MacroFileName(out, text), hidden ? "a_b" : text);
    }
}

// Bytes that are not well-formed UTF-8 are shown byte by byte on the
// terminal and stay as they are in a file name.
TEST(HiddenCodePoints, BytesThatAreNotUtf8) {
    struct Case {
        std::string Bytes;
        const char* Shown;
    };
    const Case cases[] = {
        {"\xff", "\\xff"},
        {"\xc0\x80", "\\xc0\\x80"},                  // overlong NUL
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},         // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xe2\x80", "\\xe2\\x80"},                  // cut short
        {"\x80", "\\x80"},                           // a lone continuation byte
        {"\xe2\x80\x1b", "\\xe2\\x80\\x1b"},         // cut short by a control
    };
    const MacroOutput out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Shown);
        EXPECT_EQ(TerminalSafe(Between(c.Bytes)), Between(c.Shown));
        std::string kept = c.Bytes;
        if (kept.back() == '\x1b') kept.back() = '_';
        EXPECT_EQ(MacroFileName(out, Between(c.Bytes)), Between(kept));
    }
}

// The table made at build time agrees with Unicode's derived category list
// for every code point (the generator reads UnicodeData.txt; this file is
// a second, independent rendering of the same data).
TEST(HiddenCodePoints, TableAgreesWithUnicodeCategoriesEverywhere) {
    std::ifstream in("/usr/share/unicode/extracted/DerivedGeneralCategory.txt");
    if (!in) GTEST_SKIP() << "unicode-data's DerivedGeneralCategory.txt is not installed";
    std::vector<bool> hidden(0x110000, true);  // a code point not listed is Cn
    std::string line;
    size_t listed = 0;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const size_t semi = line.find(';');
        if (semi == std::string::npos) continue;
        std::istringstream range(line.substr(0, semi));
        std::istringstream cat(line.substr(semi + 1));
        std::string first, category;
        range >> first;
        cat >> category;
        const size_t dots = first.find("..");
        const unsigned long lo = std::stoul(first.substr(0, dots), nullptr, 16);
        const unsigned long hi = dots == std::string::npos ? lo : std::stoul(first.substr(dots + 2), nullptr, 16);
        ASSERT_LE(hi, 0x10FFFFul) << line;
        const bool h = category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp" ||
                       category == "Co" || category == "Cn";
        for (unsigned long cp = lo; cp <= hi; ++cp) hidden[cp] = h;
        listed += hi - lo + 1;
    }
    ASSERT_GT(listed, 0x100000u);
    size_t wrong = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (IsHiddenCodePoint(cp) == hidden[cp]) continue;
        if (++wrong <= 10) ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(IsHiddenCodePoint(0x110000));
}

TEST(Utf8Cut, NeverEndsInsideACharacter) {
    struct Case {
        std::string Text;
        size_t Max;
        size_t Length;
    };
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 2, 2},
        {"a\xc3\xa9", 2, 1},             // é would be cut
        {"a\xc3\xa9", 3, 3},
        {"a\xe2\x82\xac" "b", 3, 1},     // € would be cut
        {"a\xf0\x9f\x98\x80", 4, 1},     // an emoji would be cut
        {"\xa9\xa9\xa9\xa9", 2, 2},      // not UTF-8: each byte stands alone
        {"\xe2\x82" "abc", 3, 3},        // a cut-short sequence counts byte by byte
        {"", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8CutLength(c.Text, c.Max), c.Length) << c.Text << " " << c.Max;
}

}  // namespace
