// Inputs with nested content, built from the bundled sample (a compound file
// with a VBA module and shellcode traits) so that transcripts and report
// checks need no corpus: an OOXML package, an RTF object, an MHT document
// with an ActiveMime blob, a presentation whose VBA project is a compressed
// record, and a compound file packaging a small executable. Deterministic.
// Header-only, so that fuzz seeds can be made from it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/cfb_builder.h"
#include "support/embedded_builder.h"
#include "support/zip_writer.h"

namespace nestfix {

using Bytes = std::vector<uint8_t>;

// [Content_Types].xml, word/document.xml and word/vbaProject.bin, deflated.
inline Bytes Package(const Bytes& project) {
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>";
    return zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(types)},
                          {"word/document.xml", zipfix::Bytes(document)},
                          {"word/vbaProject.bin", project}})
        .Bytes;
}

// An OLE1 embedded object (version 0x0501, format 2) of class `className`
// whose native data is `native`.
inline Bytes Ole1Embedded(const std::string& className, const Bytes& native) {
    // (Assembled from whole pieces: g++ 12 at -O3 warns wrongly about
    // push_back followed by insert.)
    Bytes head, tail;
    embfix::Add32(head, 0x00000501);
    embfix::Add32(head, 2);
    embfix::Add32(head, static_cast<uint32_t>(className.size() + 1));
    embfix::Add32(tail, 0);  // topic name: empty
    embfix::Add32(tail, 0);  // item name: empty
    embfix::Add32(tail, static_cast<uint32_t>(native.size()));
    std::string name = className;
    name += '\0';
    return embfix::Cat({head, zipfix::Bytes(name), tail, native});
}

// An RTF document whose \object\objdata holds `object` as hex, 64 digits a line.
inline Bytes Rtf(const Bytes& object) {
    static const char* kHex = "0123456789abcdef";
    std::string s = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\pard Hello\\par\n"
                    "{\\object\\objemb\\objw1000\\objh1000{\\*\\objclass Word.Document.8}{\\*\\objdata\n";
    for (size_t i = 0; i < object.size(); ++i) {
        s += kHex[object[i] >> 4];
        s += kHex[object[i] & 15];
        if (i % 32 == 31) s += '\n';
    }
    s += "\n}}\n}\n";
    return zipfix::Bytes(s);
}

// An MHT document with an HTML part and an application/x-mso part holding
// an ActiveMime blob of `content`.
inline Bytes Mht(const Bytes& content) {
    std::string s =
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/related; boundary=\"----=_NextPart_01\"\r\n"
        "\r\n"
        "------=_NextPart_01\r\n"
        "Content-Location: file:///C:/doc.htm\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Type: text/html; charset=\"us-ascii\"\r\n"
        "\r\n"
        "<html><body>Hello</body></html>\r\n"
        "\r\n"
        "------=_NextPart_01\r\n"
        "Content-Location: file:///C:/doc_files/editdata.mso\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Type: application/x-mso\r\n"
        "\r\n";
    s += zipfix::Base64(zipfix::ActiveMimeBlob(content));
    s += "\r\n\r\n------=_NextPart_01--\r\n";
    return zipfix::Bytes(s);
}

// A compound file with `streams` at its root, in order.
inline Bytes Compound(const std::vector<std::pair<std::u16string, Bytes>>& streams) {
    cfbfix::Plan plan;
    plan.Entries.push_back(cfbfix::Root());
    std::vector<uint32_t> kids;
    for (const auto& [name, data] : streams) {
        kids.push_back(static_cast<uint32_t>(plan.Entries.size()));
        plan.Entries.push_back(cfbfix::Stream(name, data));
    }
    cfbfix::ChainSiblings(plan, 0, kids);
    return cfbfix::Build(plan).Bytes;
}

// One PowerPoint record, written by index after one resize (g++ 12 at -O3
// warns wrongly about an insert after the header's bytes in some callers).
inline Bytes Record(uint16_t verInst, uint16_t type, const Bytes& body) {
    Bytes b(8 + body.size(), 0);
    const uint32_t fields[3] = {verInst, type, static_cast<uint32_t>(body.size())};
    for (size_t i = 0; i < 2; ++i) b[i] = static_cast<uint8_t>(fields[0] >> (8 * i));
    for (size_t i = 0; i < 2; ++i) b[2 + i] = static_cast<uint8_t>(fields[1] >> (8 * i));
    for (size_t i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(fields[2] >> (8 * i));
    std::copy(body.begin(), body.end(), b.begin() + 8);
    return b;
}

// A presentation: a `PowerPoint Document` stream holding a Document
// container whose records are an atom and a zlib-compressed ExOleObjStg
// (recInstance 1: the plain size, then zlib data) holding `project`, and a
// `Current User` stream.
inline Bytes Presentation(const Bytes& project) {
    const Bytes z = embfix::Zlib(project);
    Bytes body(4 + z.size(), 0);
    for (size_t i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(project.size() >> (8 * i));
    std::copy(z.begin(), z.end(), body.begin() + 4);
    const Bytes document =
        Record(0x000F, 0x03E8, embfix::Cat({Record(0, 0x03E9, Bytes(40, 0)), Record(0x0010, 0x1011, body)}));
    return Compound({{u"Current User", Bytes(20, 0)}, {u"PowerPoint Document", document}});
}

// A small fake executable: "MZ", e_lfanew, "PE\0\0" and some filler text.
inline Bytes FakeExecutable() {
    Bytes pe = embfix::TinyPe();
    const std::string text = "This program cannot be run in DOS mode.";
    pe.insert(pe.end(), text.begin(), text.end());
    return pe;
}

// A compound file with an `\x01Ole10Native` stream packaging `payload` as
// "invoice.exe".
inline Bytes PackagedFile(const Bytes& payload) {
    embfix::Package p;
    p.Label = "invoice.exe";
    p.OriginalPath = "C:\\Users\\a\\Desktop\\invoice.exe";
    p.TempPath = "C:\\Users\\a\\AppData\\Local\\Temp\\invoice.exe";
    p.Data = payload;
    return Compound({{u"\x01" u"CompObj", Bytes(76, 0)}, {u"\x01" u"Ole10Native", embfix::PackageStream(p)}});
}

// A presentation whose VBA project record (`project` compressed) sits inside
// a decoy ExOleObjStg record (its own zlib data one byte), with the persist
// directory pointing into the decoy: what PowerPoint loads is the hidden
// record.
inline Bytes DecoyPresentation(const Bytes& project) {
    using namespace embfix;
    StreamBuilder s;
    const uint32_t doc = s.Add(Document(2, {}));
    const uint32_t decoy = s.Add(DecoyWrapping(CompressedObject(project, static_cast<uint32_t>(project.size()))));
    const uint32_t inner = decoy + static_cast<uint32_t>(DecoyHiddenAt());
    const uint32_t dir = s.Add(PersistDirectory({{1, {doc, inner}}}));
    const uint32_t edit = s.Add(UserEdit(0, dir, 1));
    return Compound({{u"Current User", CurrentUser(edit)}, {u"PowerPoint Document", s.B}});
}

}  // namespace nestfix
