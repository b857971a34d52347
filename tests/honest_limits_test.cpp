// Through the tool: what it could not read, or stopped reading at a limit,
// is said where it happens and ends the run incomplete (-13, 243 to the
// shell), never as a clean run; and a flood of one kind of finding cannot
// hide another kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "support/nested_fixtures.h"
#include "support/run_tool.h"
#include "support/zip_writer.h"
#include "ovba_compressor.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kIncomplete = 243;  // -13 as the shell sees it

ToolRun RunOn(const Bytes& file, const std::string& name, const std::vector<std::string>& words) {
    const std::string dir = MakeTempDir();
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, file));
    std::vector<std::string> args{path};
    args.insert(args.end(), words.begin(), words.end());
    return RunTool(args, dir);
}

// A Word package whose one relationships part is `rels`.
Bytes PackageWithRels(const std::string& rels) {
    const std::string types =
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
    const std::string document =
        "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body/></w:document>";
    return zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(types)},
                          {"word/document.xml", zipfix::Bytes(document)},
                          {"word/_rels/settings.xml.rels", zipfix::Bytes(rels)}})
        .Bytes;
}

std::string Rels(const std::string& doctype, const std::string& target) {
    return "<?xml version=\"1.0\"?>" + doctype +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "attachedTemplate\" Target=\"" +
           target + "\" TargetMode=\"External\"/></Relationships>";
}

// A package whose document part inflates to garbage part-way: its deflate
// data is cut short and the rest overwritten.
Bytes PackageWithBrokenMember() {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "<w:p>paragraph " + std::to_string(i) + "</w:p>";
    zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>")},
                                     {"word/document.xml", zipfix::Bytes(text)}});
    // The member's data starts after its local header (30 bytes, its name).
    const uint64_t data = b.LocalOffsets[1] + 30 + std::string("word/document.xml").size();
    for (uint64_t i = data + 5000; i < data + 5400 && i < b.CentralOffset; ++i) b.Bytes[i] = 0xFF;
    return b.Bytes;
}

// An RTF object whose native data starts like a compound file and is not one.
Bytes RtfWithUnreadableObject() {
    Bytes native(kCompoundSignature, kCompoundSignature + 8);
    native.resize(700, 0xEE);
    return nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", native));
}

// Parts the tool could not read: each is said on its line, and the run
// (INFO and SCAN alike) ends incomplete.
TEST(UnreadIsNeverClean, PartsNotReadEndTheRunIncomplete) {
    const std::string laughs =
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>";
    struct Case {
        const char* Name;
        Bytes File;
        const char* FileName;
        std::string Line;  // the line that says it
    };
    const Case cases[] = {
        {"relationship target holding ESC", PackageWithRels(Rels("", "http://example.com/t&#x1b;.dotm")), "esc.docx",
         "word/_rels/settings.xml.rels - OFFSET: "},
        {"billion laughs DTD", PackageWithRels(Rels(laughs, "http://example.com/&d;")), "laughs.docx",
         "NOT READ WHOLE: XML with a document type declaration (Office refuses it)]"},
        {"member that does not inflate", PackageWithBrokenMember(), "broken.docx", "[PART: word/document.xml - "},
        {"embedded object that does not open", RtfWithUnreadableObject(), "object.rtf", "UNREADABLE: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ToolRun info = RunOn(c.File, c.FileName, {"info"});
        EXPECT_EQ(info.Status, kIncomplete) << info.Output;
        const size_t at = info.Output.find(c.Line);
        ASSERT_NE(at, std::string::npos) << info.Output;
        const std::string line = info.Output.substr(at, info.Output.find('\n', at) - at);
        EXPECT_TRUE(line.find("NOT READ") != std::string::npos || line.find("DAMAGED") != std::string::npos ||
                    line.find("UNREADABLE") != std::string::npos)
            << line;
        EXPECT_NE(info.Output.find("Analysis incomplete"), std::string::npos) << info.Output;
        const ToolRun scan = RunOn(c.File, c.FileName, {"scan"});
        EXPECT_EQ(scan.Status, kIncomplete) << scan.Output;
        EXPECT_EQ(scan.Output.find("No malicious traces found"), std::string::npos) << scan.Output;
    }
}

}  // namespace
