#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "container/mime.h"
#include "storage/cfb.h"
#include "support/cfb_builder.h"
#include "support/zip_writer.h"

namespace {

// A small compound file holding one stream, as a macro blob would.
std::vector<uint8_t> CompoundFile() {
    cfbfix::Plan plan;
    plan.Entries = {cfbfix::Root(1), cfbfix::Stream(u"Macros", std::vector<uint8_t>(5000, 'M'))};
    return cfbfix::Build(plan).Bytes;
}

MimeScan Scan(const std::string& text) {
    MimeScan scan;
    ScanMime(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &scan);
    return scan;
}

std::string Mht(const std::string& partHeaders, const std::string& body, const std::string& tail = "--b--\r\n") {
    return "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n"
           "preamble\r\n"
           "--b\r\n"
           "Content-Type: text/html; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<html><body>hello=20world</body></html>\r\n"
           "--b\r\n" +
           partHeaders + "\r\n" + body + (body.ends_with("\n") || tail.empty() ? "" : "\r\n") + tail;
}

void ExpectCompound(const MimePart& part, const std::vector<uint8_t>& cfb, const char* name) {
    ASSERT_TRUE(part.Active.Present) << name;
    EXPECT_EQ(part.Active.End, InflateEnd::Complete) << name;
    EXPECT_TRUE(part.Active.Inflated == cfb) << name;
    CfbFile file;
    EXPECT_EQ(OpenCfb(ByteView{part.Active.Inflated.data(), part.Active.Inflated.size()}, &file), CfbOpenError::None)
        << name;
}

// MHT documents with an ActiveMime part, in the forms Word writes and in
// forms meant to slip past a strict reader.
TEST(Mime, MhtActiveMime) {
    const std::vector<uint8_t> cfb = CompoundFile();
    const std::vector<uint8_t> blob = zipfix::ActiveMimeBlob(cfb);
    const std::string b64 = zipfix::Base64(blob);
    struct Case {
        const char* Name;
        std::string Text;
        std::string Location;
        uint32_t Flags;
        uint32_t ActiveFlags;
    };
    std::vector<uint8_t> badField = zipfix::ActiveMimeBlob(cfb, 0x1234);
    std::vector<uint8_t> prefixed = zipfix::Bytes("xx");
    prefixed.insert(prefixed.end(), blob.begin(), blob.end());
    const Case cases[] = {
        {"as written",
         Mht("Content-Location: file:///C:/D4A8/editdata.mso\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Type: application/x-mso\r\n",
             b64),
         "file:///C:/D4A8/editdata.mso", 0, 0},
        {"header case and folding, LF line ends",
         "mime-version: 1.0\nCONTENT-TYPE: multipart/related; boundary=b\n\n--b\n"
         "content-type: application/x-mso;\n\tname=\"editdata.mso\"\nCoNtEnT-TrAnSfEr-EnCoDiNg:\n  BASE64\n\n" +
             zipfix::Base64(blob, 64) + "\n--b--\n",
         "editdata.mso", 0, 0},
        {"junk in the base64", Mht("Content-Transfer-Encoding: base64\r\n", "!!" + b64.substr(0, 40) + "*" + b64.substr(40)),
         "", kBase64OtherCharacters, 0},
        {"runs to the end of the file", Mht("Content-Transfer-Encoding: base64\r\n", b64, ""), "", kBase64Unterminated,
         0},
        {"header field that points nowhere", Mht("Content-Transfer-Encoding: base64\r\n", zipfix::Base64(badField)), "",
         0, kActiveMimeZlibSearched},
        {"bytes before the magic", Mht("Content-Transfer-Encoding: base64\r\n", zipfix::Base64(prefixed)), "", 0,
         kActiveMimePrefix},
    };
    for (const Case& c : cases) {
        const MimeScan scan = Scan(c.Text);
        EXPECT_EQ(scan.Kind, MimeKind::Mime) << c.Name;
        ASSERT_EQ(scan.Parts.size(), 1u) << c.Name;
        const MimePart& p = scan.Parts[0];
        EXPECT_EQ(p.Location, c.Location) << c.Name;
        EXPECT_EQ(p.Flags, c.Flags) << c.Name;
        EXPECT_EQ(p.Active.Flags, c.ActiveFlags) << c.Name;
        ASSERT_TRUE(p.Offset > 0 && p.Offset + p.Length <= c.Text.size()) << c.Name;
        EXPECT_EQ(c.Text[p.Offset - 1], '\n') << c.Name;  // the body starts on a line of its own
        ExpectCompound(p, cfb, c.Name);
    }
}

// Word 2003 XML and flat packages: w:binData and pkg:binaryData contents.
TEST(Mime, WordXml) {
    const std::vector<uint8_t> cfb = CompoundFile();
    const std::string b64 = zipfix::Base64(zipfix::ActiveMimeBlob(cfb));
    const std::string word =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<?mso-application progid=\"Word.Document\"?>\r\n"
        "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\">"
        "<w:docOleData><w:binData w:name=\"oledata.mso\"/></w:docOleData>"
        "<w:docSuppData><w:binData w:name=\"editdata.mso\">\r\n" +
        b64 + "</w:binData></w:docSuppData><w:body/></w:wordDocument>";
    MimeScan scan = Scan(word);
    EXPECT_EQ(scan.Kind, MimeKind::WordXml);
    ASSERT_EQ(scan.Parts.size(), 1u);
    EXPECT_EQ(scan.Parts[0].Location, "editdata.mso");
    EXPECT_EQ(scan.Parts[0].Flags, 0u);
    ExpectCompound(scan.Parts[0], cfb, "word xml");

    const std::string flat =
        "<?xml version=\"1.0\"?><pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">"
        "<pkg:part pkg:name=\"/word/vbaProject.bin\" pkg:contentType=\"application/vnd.ms-office.vbaProject\">"
        "<pkg:binaryData>" +
        zipfix::Base64(cfb) + "</pkg:binaryData></pkg:part></pkg:package>";
    scan = Scan(flat);
    EXPECT_EQ(scan.Kind, MimeKind::WordXml);
    ASSERT_EQ(scan.Parts.size(), 1u);
    EXPECT_EQ(scan.Parts[0].Location, "/word/vbaProject.bin");
    EXPECT_TRUE(scan.Parts[0].Data == cfb);
    EXPECT_FALSE(scan.Parts[0].Active.Present);

    // An element that never closes runs to the end of the file.
    scan = Scan(word.substr(0, word.size() - 60));
    ASSERT_EQ(scan.Parts.size(), 1u);
    EXPECT_TRUE(scan.Parts[0].Flags & kBase64Unterminated);

    EXPECT_EQ(DetectMime(ByteView{reinterpret_cast<const uint8_t*>("<?xml?><html/>"), 14}), MimeKind::None);
}

// The lenient decoder: its stops and what it skips.
TEST(Mime, Base64Decode) {
    struct Case {
        const char* In;
        size_t Limit;
        const char* Out;
        uint32_t Flags;
    };
    const Case cases[] = {
        {"QWN0aXZlTWltZQ==", 100, "ActiveMime", 0},
        {"QWN0\r\naXZl\n TWlt\tZQ", 100, "ActiveMime", 0},
        {"QWN0aXZlTWltZQ", 4, "Acti", kBase64Cut},
        {"QW#N0", 100, "Act", kBase64OtherCharacters},
        {"QWN0a", 100, "Act", kBase64LoneCharacter},
        {"QQ==QUFB", 100, "A", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        const std::string in = c.In;
        EXPECT_EQ(DecodeBase64(ByteView{reinterpret_cast<const uint8_t*>(in.data()), in.size()}, c.Limit, &out), c.Flags)
            << c.In;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.Out) << c.In;
    }
}

// An ActiveMime blob whose stream inflates past the limit, and one with no
// stream at all.
TEST(Mime, ActiveMimeLimits) {
    const std::vector<uint8_t> big(1 << 20, 'z');
    const std::vector<uint8_t> blob = zipfix::ActiveMimeBlob(big);
    ActiveMime am;
    ASSERT_TRUE(ParseActiveMime(ByteView{blob.data(), blob.size()}, 1000, &am));
    EXPECT_EQ(am.End, InflateEnd::Limit);
    EXPECT_EQ(am.Inflated.size(), 1000u);
    EXPECT_EQ(am.ZlibOffset, 0x32u);
    EXPECT_EQ(am.UncompressedSize, big.size());

    std::vector<uint8_t> noStream(blob.begin(), blob.begin() + 0x32);
    noStream.resize(400, 0x11);
    ASSERT_TRUE(ParseActiveMime(ByteView{noStream.data(), noStream.size()}, 1000, &am));
    EXPECT_EQ(am.Flags, kActiveMimeZlibSearched | kActiveMimeNoZlib);
    EXPECT_TRUE(am.Inflated.empty());

    EXPECT_FALSE(ParseActiveMime(ByteView{big.data(), big.size()}, 1000, &am));
}

TEST(Mime, PartLimit) {
    std::string text = "MIME-Version: 1.0\r\n\r\n";
    for (uint32_t i = 0; i < kMimePartLimit + 3; ++i) text += "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQQ==\r\n";
    const MimeScan scan = Scan(text);
    EXPECT_EQ(scan.Parts.size(), kMimePartLimit);
    EXPECT_EQ(scan.PartsSeen, kMimePartLimit + 3);
    EXPECT_TRUE(scan.Problems & kMimeTooManyParts);
}

}  // namespace
