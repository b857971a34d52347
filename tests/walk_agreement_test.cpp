// INFO and SCAN walk the same file: the parts each reports, the encryption
// lines and the status (where no module was kept out) must be the same, on
// built cases where they used to disagree and on every corpus document.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/office_crypto.h"
#include "support/cfb_builder.h"
#include "support/embedded_builder.h"
#include "support/nested_fixtures.h"
#include "support/office_crypto_builder.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSource = TVQ_SOURCE_DIR;
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

Bytes Sample() { return ReadFileBytes(kSource + "/samples/sample.doc"); }

// A package holding `content` as one more member.
Bytes PackageWith(const std::string& name, const Bytes& content) {
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "content-types\"><Default Extension=\"bin\" ContentType=\"application/vnd.openxmlformats-officedocument."
        "oleObject\"/></Types>";
    return zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(types)}, {name, content}}).Bytes;
}

// A BIFF8 workbook stream encrypted with RC4 under `password`.
Bytes Rc4Workbook(std::u16string_view password) {
    using namespace cryptofix;
    const Rc4Setup setup = Rc4FilePass(password);
    std::vector<uint8_t> s;
    Record(s, 0x0809, Bof());
    Record(s, 0x002F, setup.FilePass);
    Record(s, 0x0085, Pattern(14, 6));
    Record(s, 0x00FC, Pattern(300, 7));
    Record(s, 0x000A, {});
    EncryptWorkbook(setup, s);
    return s;
}

// A compound file with `streams` inside the storage ObjectPool/_1234 (where
// Word keeps an embedded object), next to a WordDocument stream.
Bytes WordWithObject(const std::vector<std::pair<std::u16string, Bytes>>& streams) {
    cfbfix::Plan plan;
    plan.Entries.push_back(cfbfix::Root());
    plan.Entries.push_back(cfbfix::Stream(u"WordDocument", Bytes(600, 0)));
    plan.Entries.push_back(cfbfix::Storage(u"ObjectPool"));
    plan.Entries.push_back(cfbfix::Storage(u"_1234"));
    std::vector<uint32_t> inner;
    for (const auto& [name, data] : streams) {
        inner.push_back(static_cast<uint32_t>(plan.Entries.size()));
        plan.Entries.push_back(cfbfix::Stream(name, data));
    }
    cfbfix::ChainSiblings(plan, 0, {1, 2});
    cfbfix::ChainSiblings(plan, 2, {3});
    cfbfix::ChainSiblings(plan, 3, inner);
    return cfbfix::Build(plan).Bytes;
}

Bytes DefaultPasswordPackage(const Bytes& plainPackage, bool agile) {
    cryptofix::AgileSettings s;
    s.SpinCount = 1000;
    const cryptofix::Encrypted e = agile ? cryptofix::Agile(kDefaultOfficePassword, s, plainPackage)
                                         : cryptofix::Standard(kDefaultOfficePassword, 128, plainPackage);
    return nestfix::Compound({{u"EncryptionInfo", e.Info}, {u"EncryptedPackage", e.Package}});
}

struct Report {
    ToolRun Run;
    rapidjson::Document Doc;
};

Report RunJson(const std::string& input, const char* mode) {
    Report r;
    const std::string dir = MakeTempDir();
    r.Run = RunTool({"--json", "--output-dir", dir, input, mode}, dir);
    fs::remove_all(dir);
    r.Doc.Parse(r.Run.Output.c_str(), r.Run.Output.size());
    return r;
}

std::string Field(const rapidjson::Value& v, const char* key) {
    if (!v.IsObject() || !v.HasMember(key)) return "";
    const rapidjson::Value& f = v[key];
    if (f.IsString()) return std::string(f.GetString(), f.GetStringLength());
    if (f.IsBool()) return f.GetBool() ? "true" : "false";
    if (f.IsUint64()) return std::to_string(f.GetUint64());
    return "?";
}

// The parts and encryption lines of a report, one string each, in order.
std::vector<std::string> Findings(const rapidjson::Document& doc) {
    std::vector<std::string> out;
    for (const char* list : {"parts", "payloads", "encryption"}) {
        if (!doc.IsObject() || !doc.HasMember(list)) continue;
        for (const rapidjson::Value& v : doc[list].GetArray()) {
            std::string s = list;
            for (const char* key : {"kind", "where", "text", "depth", "scheme", "decrypted", "label", "sha256", "size"}) {
                s.push_back('|');
                s.append(Field(v, key));
            }
            out.push_back(s);
        }
    }
    return out;
}

bool ModuleKeptOut(const rapidjson::Document& doc) {
    if (!doc.IsObject() || !doc.HasMember("modules")) return false;
    for (const rapidjson::Value& m : doc["modules"].GetArray())
        if (m.HasMember("problem") || !m.HasMember("file")) return true;
    return false;
}

// INFO and SCAN of `input` agree; returns INFO's report.
void ExpectModesAgree(const std::string& input, Report* infoOut = nullptr) {
    SCOPED_TRACE(input);
    Report info = RunJson(input, "info");
    Report scan = RunJson(input, "scan");
    ASSERT_FALSE(info.Doc.HasParseError()) << info.Run.Output;
    ASSERT_FALSE(scan.Doc.HasParseError()) << scan.Run.Output;
    EXPECT_EQ(Findings(info.Doc), Findings(scan.Doc));
    // INFO alone reads the tree's structure (-12) and extracts modules (-11,
    // or -13 for a module kept out); otherwise the status is the file's.
    const int infoStatus = info.Doc["status"].GetInt();
    if (infoStatus != -12 && infoStatus != -11 && !ModuleKeptOut(info.Doc)) {
        EXPECT_EQ(infoStatus, scan.Doc["status"].GetInt()) << info.Run.Output;
    }
    if (infoOut != nullptr) *infoOut = std::move(info);
}

std::string Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
}

int Status(const Report& r) { return r.Doc["status"].GetInt(); }

size_t Count(const rapidjson::Document& doc, const char* list) {
    return doc.HasMember(list) ? doc[list].GetArray().Size() : 0;
}

TEST(WalkAgreement, EncryptionInsideNestedContentIsSeenByBothModes) {
    const std::string dir = MakeTempDir();
    const Bytes secretBook = nestfix::Compound({{u"Workbook", Rc4Workbook(u"secret")}});
    const Bytes macroPackage = nestfix::Package(Sample());
    struct Case {
        const char* Name;
        Bytes Input;
        int Status;        // the same in both modes
        size_t Modules;    // INFO's modules
        bool Decrypted;    // an encryption line says decrypted
    };
    const Case cases[] = {
        // A package member that is an encrypted workbook nobody can open.
        {"member_rc4.docx", PackageWith("word/embeddings/oleObject1.bin", secretBook), -16, 0, false},
        // A package member that the default password opens, macros inside.
        {"member_default.docx", PackageWith("word/embeddings/Book1.xlsm", DefaultPasswordPackage(macroPackage, false)),
         0, 1, true},
        // An object storage below the root holding an encrypted workbook.
        {"objectpool_rc4.doc", WordWithObject({{u"Workbook", Rc4Workbook(u"secret")}}), -16, 0, false},
        // An object storage holding an agile package under the default password.
        {"objectpool_agile.doc",
         WordWithObject({{u"EncryptionInfo", cryptofix::Agile(kDefaultOfficePassword, {}, macroPackage).Info},
                         {u"EncryptedPackage", cryptofix::Agile(kDefaultOfficePassword, {}, macroPackage).Package}}),
         0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Write(dir, c.Name, c.Input);
        Report info;
        ExpectModesAgree(path, &info);
        EXPECT_EQ(Status(info), c.Status) << info.Run.Output;
        EXPECT_EQ(Count(info.Doc, "modules"), c.Modules) << info.Run.Output;
        ASSERT_GE(Count(info.Doc, "encryption"), 1u) << info.Run.Output;
        EXPECT_EQ(info.Doc["encryption"][0]["decrypted"].GetBool(), c.Decrypted) << info.Run.Output;
    }
    fs::remove_all(dir);
}

TEST(WalkAgreement, PackagedFilesInRtfAreReportedByBothModes) {
    const std::string dir = MakeTempDir();
    embfix::Package p;
    p.Label = "run.vbs";
    p.OriginalPath = "C:\\x\\run.vbs";
    p.TempPath = "C:\\t\\run.vbs";
    p.Data = zipfix::Bytes("CreateObject(\"WScript.Shell\").Run \"calc\"");
    Bytes native = embfix::PackageStream(p);
    native.erase(native.begin(), native.begin() + 4);  // OLE1 carries the record without its size
    const std::string path = Write(dir, "pkg.rtf", nestfix::Rtf(nestfix::Ole1Embedded("Package", native)));
    Report info;
    ExpectModesAgree(path, &info);
    EXPECT_EQ(Count(info.Doc, "payloads"), 1u) << info.Run.Output;
    fs::remove_all(dir);
}

// A presentation whose VBA project record sits inside a decoy ExOleObjStg
// (its own zlib data is one byte), with the persist directory pointing into
// the decoy: what PowerPoint loads is the hidden record, and so does the tool.
TEST(WalkAgreement, AVbaProjectHiddenInADecoyRecordIsExtracted) {
    const std::string dir0 = MakeTempDir();
    const std::string path = Write(dir0, "decoy.ppt", nestfix::DecoyPresentation(Sample()));
    Report info;
    ExpectModesAgree(path, &info);
    EXPECT_EQ(Status(info), 0) << info.Run.Output;
    ASSERT_EQ(Count(info.Doc, "modules"), 1u) << info.Run.Output;
    EXPECT_EQ(Field(info.Doc["modules"][0], "name"), "ThisDocument");
    // The decoy is listed as what it is: stale, one byte, no compound file.
    bool decoySaid = false, hiddenSaid = false;
    for (const rapidjson::Value& p : info.Doc["parts"].GetArray()) {
        const std::string text = Field(p, "text");
        decoySaid = decoySaid || (text.find("SIZE: 1 - stale - not a compound file") != std::string::npos);
        hiddenSaid = hiddenSaid || (text.find("current, VBA project") != std::string::npos);
    }
    EXPECT_TRUE(decoySaid && hiddenSaid) << info.Run.Output;
    fs::remove_all(dir0);
}

// Headers that disagree about the project's member: whichever header an
// evasion lies in, some reading inflates the project and its macro comes out.
TEST(WalkAgreement, ZipHeadersThatDisagreeCannotHideTheProject) {
    struct Damage {
        const char* Name;
        bool Central;    // the field changed is the central header's (else the local one's)
        uint64_t Field;  // offset inside that header
        uint32_t Value;
        int Width;
    };
    const Damage cases[] = {
        {"central_says_stored", true, 10, 0, 2},
        {"local_says_stored", false, 8, 0, 2},
        {"central_size_10", true, 20, 10, 4},
        {"local_flag_encrypted", false, 6, 1, 2},
    };
    const std::string dir = MakeTempDir();
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.Name);
        zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>")}, {"word/vbaProject.bin", Sample()}});
        const uint64_t at = (d.Central ? b.CentralEntries[1] : b.LocalOffsets[1]) + d.Field;
        if (d.Width == 2)
            zipfix::Set16(b.Bytes, at, d.Value);
        else
            zipfix::Set32(b.Bytes, at, d.Value);
        Report info;
        ExpectModesAgree(Write(dir, std::string(d.Name) + ".docm", b.Bytes), &info);
        EXPECT_EQ(Count(info.Doc, "modules"), 1u) << info.Run.Output;
    }
    fs::remove_all(dir);
}

TEST(WalkAgreement, EveryCorpusDocumentGivesTheSamePartsInBothModes) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), kCorpus);
        if (rel.begin()->string() == "reference" || rel.parent_path().empty()) continue;
        ExpectModesAgree(e.path().string());
        ++files;
    }
    EXPECT_GT(files, 1000u);
}

}  // namespace
