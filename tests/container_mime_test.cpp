/*
 * Tests for the scanner that finds encoded parts in MHT/MIME mail, Word 2003 XML and flat XML
 * packages, and for the decoders behind it. Each case builds text in memory and passes it through
 * Scan to ScanMime. The result is a MimeScan with the document kind, the parts found, any XML-data
 * parts and problem bits. Each part records its encoding, location, flags, its body's Offset and
 * Length in the input, the decoded Data and any ActiveMime result. ExpectCompound then checks that
 * the inflated ActiveMime payload is the original compound file and that OpenCfb accepts it.
 */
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
    // The compound file is built with the cfbfix builder, so tests can compare inflated bytes
    // against this exact buffer.
    cfbfix::Plan plan;
    plan.Entries = {cfbfix::Root(1), cfbfix::Stream(u"Macros", std::vector<uint8_t>(5000, 'M'))};
    return cfbfix::Build(plan).Bytes;
}

// The scan reads the string's bytes in place; the returned part offsets index into `text`, which
// is why the tests check them against the same string they scanned.
MimeScan Scan(const std::string& text) {
    MimeScan scan;
    ScanMime(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &scan);
    return scan;
}

// Builds a multipart/related document with boundary "b" whose first part is quoted-printable HTML,
// so the part under test is always the last one. A CRLF is added after the body unless the body
// already ends in a newline or `tail` is empty. With an empty tail there is no closing "--b--", so
// the part runs to the end of the text. With the default tail, a body "QQ==" becomes
// "QQ==\r\n--b--\r\n".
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

// The ASSERT here returns only from this helper when no ActiveMime was found; the calling test
// goes on to its next case.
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
    // The blob is built with an extra argument, 0x1234. The case named "header field that points
    // nowhere" expects that to make the parser search for the zlib stream rather than take its
    // offset from the header.
    std::vector<uint8_t> badField = zipfix::ActiveMimeBlob(cfb, 0x1234);
    // Two bytes before the ActiveMime magic; the parser is expected to flag the prefix and still
    // inflate the payload.
    std::vector<uint8_t> prefixed = zipfix::Bytes("xx");
    prefixed.insert(prefixed.end(), blob.begin(), blob.end());
    // In the LF case the location comes from the name parameter of a folded Content-Type, since
    // the part has no Content-Location. The header names there are mixed case and the encoding
    // value is on a continuation line.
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
        ASSERT_FALSE(scan.Parts.empty()) << c.Name;
        // The tested part is the last one: in the Mht-built cases the HTML part comes before it.
        const MimePart& p = scan.Parts.back();
        EXPECT_EQ(p.Encoding, MimeEncoding::Base64) << c.Name;
        EXPECT_EQ(p.Location, c.Location) << c.Name;
        EXPECT_EQ(p.Flags, c.Flags) << c.Name;
        EXPECT_EQ(p.Active.Flags, c.ActiveFlags) << c.Name;
        // Offset and Length must lie within the input and must not start at 0, because a header
        // block always comes before the body.
        ASSERT_TRUE(p.Offset > 0 && p.Offset + p.Length <= c.Text.size()) << c.Name;
        EXPECT_EQ(c.Text[p.Offset - 1], '\n') << c.Name;  // the body starts on a line of its own
        ExpectCompound(p, cfb, c.Name);
    }
}

// Word 2003 XML and flat packages: w:binData and pkg:binaryData contents.
TEST(Mime, WordXml) {
    const std::vector<uint8_t> cfb = CompoundFile();
    const std::string b64 = zipfix::Base64(zipfix::ActiveMimeBlob(cfb));
    // The self-closing binData for oledata.mso holds no content, and the test expects it to yield
    // no part, hence exactly one.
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

    // A flat package carries the compound file as plain base64 with no ActiveMime wrapper. So Data
    // equals the file itself and Active stays absent.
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

    // XML that is neither a Word document nor a package is not taken as any MIME kind.
    EXPECT_EQ(DetectMime(ByteView{reinterpret_cast<const uint8_t*>("<?xml?><html/>"), 14}), MimeKind::None);
}

// A flat package's parts held as XML: each part's content, as it lies in
// the file, by the parser and (for a file it rejects) by the lenient reader.
TEST(Mime, FlatPackageXmlParts) {
    const std::string doc = "<w:document><w:body><w:p/></w:body></w:document>";
    const std::string rels = "<Relationships><Relationship Id=\"r\"/></Relationships>";
    const std::string flat = "<?xml version=\"1.0\"?><pkg:package xmlns:pkg=\"urn:p\">"
                             "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData>" + doc +
                             "</pkg:xmlData></pkg:part><pkg:part pkg:name=\"/_rels/.rels\"><pkg:xmlData>" + rels +
                             "</pkg:xmlData></pkg:part><pkg:part pkg:name=\"/e\"><pkg:xmlData/></pkg:part>";
    // The same parts must come out whether the strict parser accepts the file or the lenient
    // reader handles it after a rejection.
    for (const bool wellFormed : {true, false}) {
        // Cut before the package's end tag, the parser rejects the file.
        const std::string text = wellFormed ? flat + "</pkg:package>" : flat + "<pkg:part";
        const MimeScan scan = Scan(text);
        EXPECT_EQ((scan.Problems & kMimeXmlMalformed) != 0, !wellFormed);
        // The third part, "/e", has an empty xmlData element and must not be counted.
        ASSERT_EQ(scan.XmlParts.size(), 2u) << wellFormed;  // an empty element is no part
        const std::string want[] = {doc, rels};
        const char* names[] = {"/word/document.xml", "/_rels/.rels"};
        for (size_t i = 0; i < 2; ++i) {
            const XmlDataPart& x = scan.XmlParts[i];
            EXPECT_EQ(x.Name, names[i]) << wellFormed;
            EXPECT_EQ(text.substr(x.Offset, x.Length), want[i]) << wellFormed;
            EXPECT_FALSE(x.Unterminated);
        }
    }
}

// Parts that a short header block or a base64-only reader would miss: a
// part whose headers are padded past 16 KiB, an ActiveMime part in
// quoted-printable, and a header block past the limit (said, not silent).
TEST(Mime, LongHeadersAndQuotedPrintable) {
    const std::vector<uint8_t> cfb = CompoundFile();
    const std::vector<uint8_t> blob = zipfix::ActiveMimeBlob(cfb);
    std::string pad;
    // Each padding line is 51 to 53 bytes, so 400 of them come to about 21,000 bytes, past 16 KiB.
    for (int i = 0; i < 400; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
    ASSERT_GT(pad.size(), 16u * 1024);
    // Quoted-printable as an encoder writes it: printable bytes as they are,
    // the rest as =XX (some in lower case), soft breaks every 70 or so.
    std::string qp;
    size_t col = 0;
    for (size_t i = 0; i < blob.size(); ++i) {
        const uint8_t b = blob[i];
        // Every third escape uses lower-case hex digits, so the decoder must accept both cases.
        const char* digits = i % 3 == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
        const std::string esc = {'=', digits[b >> 4], digits[b & 15]};
        // Only bytes 33 to 126 other than '=' are written literally. Space is escaped, so no line
        // can end in white space that the decoder would strip.
        const std::string piece = (b >= 33 && b <= 126 && b != '=') ? std::string(1, static_cast<char>(b)) : esc;
        // A soft break goes in before a line would pass 72 columns. On even indexes it is "=" then
        // CRLF; on odd ones two spaces come between, and the decoder must drop them.
        if (col + piece.size() > 72) {
            qp += i % 2 == 0 ? "=\r\n" : "=  \r\n";  // white space after a soft break is dropped
            col = 0;
        }
        qp += piece;
        col += piece.size();
    }
    struct Case {
        const char* Name;
        std::string Text;
        MimeEncoding Encoding;
    };
    const Case cases[] = {
        {"400 padding headers", Mht(pad + "Content-Transfer-Encoding: base64\r\n", zipfix::Base64(blob)),
         MimeEncoding::Base64},
        {"quoted-printable", Mht("Content-Location: editdata.mso\r\nContent-Transfer-Encoding: quoted-printable\r\n", qp),
         MimeEncoding::QuotedPrintable},
        {"quoted-printable, padded, LF ends",
         "MIME-Version: 1.0\n\n--b\n" + pad + "Content-Transfer-Encoding: Quoted-Printable\n\n" + qp + "\n--b--\n",
         MimeEncoding::QuotedPrintable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const MimeScan scan = Scan(c.Text);
        // The padded header block stays under kMimeHeaderBlockLimit, so no problem bit may be set.
        EXPECT_EQ(scan.Problems, 0u);
        ASSERT_FALSE(scan.Parts.empty());
        const MimePart& p = scan.Parts.back();
        EXPECT_EQ(p.Encoding, c.Encoding);
        EXPECT_EQ(p.Flags, 0u);
        EXPECT_TRUE(p.Data == blob);
        ExpectCompound(p, cfb, c.Name);
    }
    // The HTML part in front is quoted-printable too, and decoded.
    const MimeScan scan = Scan(cases[0].Text);
    ASSERT_EQ(scan.Parts.size(), 2u);
    EXPECT_EQ(scan.Parts[0].Encoding, MimeEncoding::QuotedPrintable);
    EXPECT_EQ(std::string(scan.Parts[0].Data.begin(), scan.Parts[0].Data.end()), "<html><body>hello world</body></html>");

    // Twice the header-block limit must set kMimeHeaderCut rather than silently lose the part.
    std::string huge;
    while (huge.size() <= 2 * kMimeHeaderBlockLimit) huge += "X-Pad: " + std::string(100, 'p') + "\r\n";
    const MimeScan cut = Scan(Mht(huge + "Content-Transfer-Encoding: base64\r\n", zipfix::Base64(blob)));
    EXPECT_TRUE(cut.Problems & kMimeHeaderCut);
}

TEST(Mime, QuotedPrintableDecode) {
    struct Case {
        const char* In;
        size_t Limit;
        std::string Out;
        uint32_t Flags;
    };
    // Trailing blanks before a hard line break are dropped and the break is kept. An invalid
    // escape like "=G1", or "=4" at the end, is copied literally and flagged. A limit of 2 stops
    // after "AB" and sets the same cut flag the base64 decoder uses.
    const Case cases[] = {
        {"a=3Db=3d", 100, "a=b=", 0},
        {"ab=\r\ncd=\nef", 100, "abcdef", 0},
        {"ab  \t\r\ncd \nx", 100, "ab\r\ncd\nx", 0},
        {"=00=FF=fe", 100, std::string("\0\xFF\xFE", 3), 0},
        {"a=G1=4", 100, "a=G1=4", kQpBadEscape},
        {"a=\r", 100, "a", 0},
        {"=41=42=43", 2, "AB", kBase64Cut},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        const std::string in = c.In;
        EXPECT_EQ(DecodeQuotedPrintable(ByteView{reinterpret_cast<const uint8_t*>(in.data()), in.size()}, c.Limit, &out),
                  c.Flags)
            << c.In;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.Out) << c.In;
    }
}

// w:binData read as XML text: comments, CDATA sections, character and
// predefined entity references are what an XML parser makes of them; a
// declared entity is not expanded; a file the parser rejects is read
// leniently and said to be malformed.
TEST(Mime, WordXmlAsXml) {
    const std::vector<uint8_t> cfb = CompoundFile();
    const std::vector<uint8_t> blob = zipfix::ActiveMimeBlob(cfb);
    // The unwrapped base64 of the blob; the cases splice markup into it at fixed character
    // positions.
    const std::string b = zipfix::Base64(blob, 0);
    auto doc = [](const std::string& data, const std::string& prolog = "") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + prolog +
               "<w:wordDocument xmlns:w=\"http://schemas.microsoft.com/office/word/2003/wordml\"><w:docSuppData>"
               "<w:binData w:name=\"editdata.mso\">" +
               data + "</w:binData></w:docSuppData></w:wordDocument>";
    };
    // 'Q' is &#81; and '+' / '/' may be written as references too.
    std::string refs = b.substr(0, 40);
    // Characters 40 to 79 are rewritten as character references; the decoded text must not change.
    for (size_t i = 40; i < 80; ++i) refs += b[i] == 'Q' ? "&#81;" : b[i] == '+' ? "&#x2B;" : b[i] == '/' ? "&#x2f;" : std::string(1, b[i]);
    refs += b.substr(80);
    struct Case {
        const char* Name;
        std::string Text;
        uint32_t Flags;
        uint32_t Problems;
    };
    // Comments and processing instructions hold base64-looking text that must not be decoded.
    // Predefined entities decode to & < > " and ', which are not base64 letters, so they set
    // kBase64OtherCharacters while the data still decodes. The declared entity sets
    // kXmlEntitySkipped on the part and kMimeXmlDoctype on the scan.
    const Case cases[] = {
        {"comments hold no data",
         doc(b.substr(0, 30) + "<!-- QUFBQUFB -->" + b.substr(30, 30) + "<!--x-->" + b.substr(60)), 0, 0},
        {"CDATA is data", doc(b.substr(0, 30) + "<![CDATA[" + b.substr(30, 50) + "]]>" + b.substr(80)), 0, 0},
        {"character references", doc(refs), 0, 0},
        {"decimal and hex references to letters",
         doc("&#" + std::to_string(static_cast<int>(b[0])) + ";&#x" + std::string{"0123456789abcdef"[b[1] >> 4]} +
             std::string{"0123456789abcdef"[b[1] & 15]} + ";" + b.substr(2)),
         0, 0},
        {"predefined entities are characters, not letters",
         doc(b.substr(0, 30) + "&amp;&lt;&gt;&quot;&apos;" + b.substr(30)), kBase64OtherCharacters, 0},
        {"a processing instruction holds no data", doc(b.substr(0, 30) + "<?pi QUFB?>" + b.substr(30)), 0, 0},
        {"text of an element inside is data", doc(b.substr(0, 30) + "<x>" + b.substr(30, 10) + "</x>" + b.substr(40)), 0,
         0},
        {"declared entity not expanded",
         doc(b.substr(0, 32) + "&e;" + b.substr(32), "<!DOCTYPE w:wordDocument [<!ENTITY e \"QUFB\">]>"),
         kXmlEntitySkipped, kMimeXmlDoctype},
        {"unknown encoding read byte for byte",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><w:wordDocument><w:binData w:name=\"editdata.mso\">" + b +
             "</w:binData><w:t>caf\xE9</w:t></w:wordDocument>",
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const MimeScan scan = Scan(c.Text);
        EXPECT_EQ(scan.Kind, MimeKind::WordXml);
        EXPECT_EQ(scan.Problems, c.Problems);
        ASSERT_EQ(scan.Parts.size(), 1u);
        const MimePart& p = scan.Parts[0];
        EXPECT_EQ(p.Location, "editdata.mso");
        EXPECT_EQ(p.Flags, c.Flags);
        // The part's span ends right at the closing tag, so Offset and Length cover the raw text,
        // with its markup, rather than the decoded characters.
        EXPECT_EQ(c.Text.compare(p.Offset + p.Length, 12, "</w:binData>"), 0);
        ExpectCompound(p, cfb, c.Name);
    }
    // Not well-formed (an undeclared entity): read again tag by tag.
    const MimeScan bad = Scan("<?xml version=\"1.0\"?><w:wordDocument><w:t>&nbsp;</w:t><w:binData w:name=\"x\">" + b +
                              "</w:binData></w:wordDocument>");
    EXPECT_TRUE(bad.Problems & kMimeXmlMalformed);
    ASSERT_EQ(bad.Parts.size(), 1u);
    ExpectCompound(bad.Parts[0], cfb, "malformed");
}

// The lenient decoder: its stops and what it skips.
TEST(Mime, Base64Decode) {
    struct Case {
        const char* In;
        size_t Limit;
        const char* Out;
        uint32_t Flags;
    };
    // White space is skipped silently. A '#' is skipped with a flag and decoding goes on, giving
    // "Act" from "QWN0". A single leftover character that cannot make a byte is flagged as lone.
    // Decoding stops at the "==" padding, and the characters after it are ignored without a flag.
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
    // One MiB of 'z' inflates far past the 1000-byte limit, so Inflated is cut to 1000 and End is
    // Limit. UncompressedSize still reports the full size from the blob's header.
    const std::vector<uint8_t> big(1 << 20, 'z');
    const std::vector<uint8_t> blob = zipfix::ActiveMimeBlob(big);
    ActiveMime am;
    ASSERT_TRUE(ParseActiveMime(ByteView{blob.data(), blob.size()}, 1000, &am));
    EXPECT_EQ(am.End, InflateEnd::Limit);
    EXPECT_EQ(am.Inflated.size(), 1000u);
    EXPECT_EQ(am.ZlibOffset, 0x32u);
    EXPECT_EQ(am.UncompressedSize, big.size());

    // Keeping only the first 0x32 bytes and padding with 0x11 leaves a header but no zlib stream,
    // so both the searched and no-zlib flags are set.
    std::vector<uint8_t> noStream(blob.begin(), blob.begin() + 0x32);
    noStream.resize(400, 0x11);
    ASSERT_TRUE(ParseActiveMime(ByteView{noStream.data(), noStream.size()}, 1000, &am));
    EXPECT_EQ(am.Flags, kActiveMimeZlibSearched | kActiveMimeNoZlib);
    EXPECT_TRUE(am.Inflated.empty());

    // Bytes with no ActiveMime header are rejected outright.
    EXPECT_FALSE(ParseActiveMime(ByteView{big.data(), big.size()}, 1000, &am));

    // A stream that does not inflate (damaged, or cut short) is said to.
    std::vector<uint8_t> damaged = zipfix::ActiveMimeBlob(std::vector<uint8_t>(5000, 'q'));
    std::vector<uint8_t> shortened(damaged.begin(), damaged.end() - 8);
    for (size_t i = 0x34; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(damaged[i] ^ 0xA5);
    for (const auto* b : {&damaged, &shortened}) {
        ASSERT_TRUE(ParseActiveMime(ByteView{b->data(), b->size()}, 1 << 20, &am));
        EXPECT_EQ(am.Flags, kActiveMimeNotInflated);
        EXPECT_NE(am.End, InflateEnd::Complete);
    }
}

TEST(Mime, PartLimit) {
    std::string text = "MIME-Version: 1.0\r\n\r\n";
    // No boundary is declared, yet the test expects each "--b" line to start a part. There are
    // three more parts than the limit.
    for (uint32_t i = 0; i < kMimePartLimit + 3; ++i) text += "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQQ==\r\n";
    const MimeScan scan = Scan(text);
    // Only kMimePartLimit parts are kept; PartsSeen counts all of them, and the overflow is
    // reported as a problem bit.
    EXPECT_EQ(scan.Parts.size(), kMimePartLimit);
    EXPECT_EQ(scan.PartsSeen, kMimePartLimit + 3);
    EXPECT_TRUE(scan.Problems & kMimeTooManyParts);
}

}  // namespace
