// The words of part lines the end-to-end transcripts do not reach: each
// shape's line as the console and the JSON report show it.
#include <gtest/gtest.h>

#include <string>

#include "base/limits.h"
#include "base/ole1_format.h"
#include "base/part_line.h"

namespace {

PartEvent Shape(PartShape s) {
    PartEvent p;
    p.Shape = s;
    return p;
}

TEST(PartLine, EachShapeIsWordedFromItsData) {
    struct Case {
        PartEvent Part;
        const char* Kind;
        std::string Line;
    };
    PartEvent nesting = Shape(PartShape::NestingCut);
    nesting.Problem = "limit reached";
    PartEvent records = Shape(PartShape::RecordsCut);
    records.Name = "PowerPoint Document";
    records.Problem = "limit reached";
    PartEvent unreadable = Shape(PartShape::Unreadable);
    unreadable.Detail = "bad sector size";
    PartEvent embedded = Shape(PartShape::EmbeddedCompound);
    embedded.Name = "ObjectPool/_1/Package";
    embedded.Size = 512;
    embedded.NotCompound = true;
    PartEvent ppt = Shape(PartShape::EmbeddedPptObject);
    ppt.Name = "PowerPoint Document";
    ppt.Offset = 0x1a2b;
    ppt.Compressed = true;
    ppt.Size = 4096;
    ppt.Detail = "current, VBA project";
    ppt.Problem = "DAMAGED: stream ends early";
    PartEvent rtf = Shape(PartShape::RtfObject);
    rtf.Offset = 0x40;
    rtf.Size = 77;
    rtf.HasHeader = true;
    rtf.Class = "Package";
    rtf.Format = kOle1Static;
    rtf.Native = 60;
    rtf.Detail = "DATA: control symbols skipped";
    PartEvent odd = rtf;
    odd.Format = 9;
    odd.HasHeader = true;
    odd.Detail.clear();
    PartEvent hex = Shape(PartShape::RtfHexRun);
    hex.Offset = 0x10;
    hex.Size = 3;
    PartEvent rtfProblems = Shape(PartShape::RtfProblems);
    rtfProblems.Detail = "too many objects";
    PartEvent member = Shape(PartShape::PackageMember);
    member.Name = "word/vbaProject.bin";
    member.Offset = 0x3c;
    member.Stored = 10;
    member.Size = 0;
    member.Method = 12;
    member.Problem = "NOT READ: unsupported method";
    PartEvent package = Shape(PartShape::Package);
    package.Problem = "DAMAGED: no central directory";
    PartEvent qp = Shape(PartShape::QuotedPrintablePart);
    qp.Offset = 0x99;
    qp.Detail = "editdata.mso";
    qp.Size = 20;
    qp.HasActiveMime = true;
    qp.ActiveMimeSize = 0;
    PartEvent native = Shape(PartShape::NativeData);
    native.Name = "\\x01Ole10Native";
    native.Size = 5;
    PartEvent flat = Shape(PartShape::FlatPart);
    flat.Offset = 0x12a;
    flat.Detail = "/word/document.xml";
    flat.Size = 213;
    flat.Problem = "DAMAGED: runs to the end of the file";
    PartEvent onenote = Shape(PartShape::OneNoteProblems);
    onenote.Detail = "a file node list is damaged (names may be missing)";
    PartEvent limit = Shape(PartShape::LimitReached);
    limit.Limit = RunLimit::Parts;
    limit.Problem = "limit reached";

    const Case cases[] = {
        {nesting, "limit",
         "NOT OPENED: nesting deeper than " + std::to_string(kNestingDepthLimit) + " levels - limit reached"},
        {records, "limit", "POWERPOINT RECORDS - IN: PowerPoint Document - not all records read - limit reached"},
        {unreadable, "unreadable", "UNREADABLE: bad sector size"},
        {embedded, "compound file",
         "EMBEDDED compound file - IN: ObjectPool/_1/Package - AT: 0x0 - stored - SIZE: 512 - not a compound file"},
        {ppt, "ExOleObjStg",
         "EMBEDDED ExOleObjStg - IN: PowerPoint Document - AT: 0x1a2b - zlib-compressed - SIZE: 4096 - current, VBA "
         "project - DAMAGED: stream ends early"},
        {rtf, "rtf object",
         "RTF OBJECT - AT: 0x40 - DECODED: 77 - CLASS: Package - FORMAT: static - NATIVE: 60 - DATA: control symbols "
         "skipped"},
        {odd, "rtf object", "RTF OBJECT - AT: 0x40 - DECODED: 77 - CLASS: Package - FORMAT: 9 - NATIVE: 60"},
        {hex, "rtf hex run", "RTF HEX RUN - AT: 0x10 - DECODED: 3"},
        {rtfProblems, "rtf", "RTF - too many objects"},
        {member, "package part",
         "PART: word/vbaProject.bin - OFFSET: 0x3c - STORED: 10 - INFLATED: 0 - METHOD: 12 - NOT READ: unsupported "
         "method"},
        {package, "package", "PACKAGE - DAMAGED: no central directory"},
        {qp, "quoted-printable part",
         "QUOTED-PRINTABLE PART - AT: 0x99 - NAME: editdata.mso - DECODED: 20 - ActiveMime, INFLATED: 0"},
        {native, "native data", "NATIVE DATA - IN: \\x01Ole10Native - CLASS: unknown - SIZE: 5"},
        {flat, "xml part",
         "XML PART - AT: 0x12a - NAME: /word/document.xml - SIZE: 213 - DAMAGED: runs to the end of the file"},
        {onenote, "onenote", "ONENOTE - a file node list is damaged (names may be missing)"},
        {limit, "limit",
         "LIMIT REACHED: parts per run (kRunPartLimit): later parts are not opened - limit reached"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatPartLine(c.Part), c.Line);
        EXPECT_STREQ(PartKindName(c.Part.Shape), c.Kind) << c.Line;
    }
}

}  // namespace
