// The XLM readers over the real corpus: every legacy workbook stream (RC4
// ones under Excel's default password decrypted first) and every package
// (encrypted ones under the default password decrypted first). What they
// find is pinned file by file, and the macro-sheet files are checked
// against the peer analyser's rows (its "XLM macro" finding).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "container/zip.h"
#include "crypto/office_crypto.h"
#include "storage/cfb.h"
#include "xlm/xlm.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

std::vector<uint8_t> Load(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ByteView V(const std::vector<uint8_t>& b) { return ByteView{b.data(), b.size()}; }

bool RootStream(CfbFile& f, std::u16string_view name, std::vector<uint8_t>* out) {
    const uint32_t id = FindCfbChild(f, kCfbRootId, name, kCfbTypeStream);
    if (id == kCfbNoStream) return false;
    ReadCfbStream(f, id, UINT64_MAX, out);
    return !out->empty();
}

// The parts of a package the XLM readers take, as the tool's walk is to
// hand them over.
void ReadPackage(ByteView image, XlmReport* r) {
    ZipPackage z;
    if (ReadZip(image, &z) != ZipOpenError::None) return;
    auto member = [&](std::string_view name, std::vector<uint8_t>* out) {
        for (const ZipMember& m : z.Members) {
            if (m.Name != name) continue;
            InflateZipMember(z, m, kZipMemberInflateLimit, out);
            return true;
        }
        return false;
    };
    std::vector<uint8_t> wb, rels;
    if (member("xl/workbook.xml", &wb)) {
        member("xl/_rels/workbook.xml.rels", &rels);
        ReadPackageWorkbook(V(wb), V(rels), r);
    } else if (member("xl/workbook.bin", &wb)) {
        member("xl/_rels/workbook.bin.rels", &rels);
        ReadPackageWorkbookBin(V(wb), V(rels), r);
    }
    const std::vector<XlmSheet> sheets = r->Sheets;
    for (const XlmSheet& s : sheets) {
        std::vector<uint8_t> part;
        if (s.Type != XlmSheetType::MacroSheet || !member(s.Part, &part)) continue;
        if (s.Part.ends_with(".bin")) ReadMacroSheetBin(s.Name, V(part), r);
        else ReadMacroSheetXml(s.Name, V(part), r);
    }
    for (const ZipMember& m : z.Members) {
        if (!m.Name.starts_with("xl/externalLinks/externalLink")) continue;
        std::vector<uint8_t> part;
        InflateZipMember(z, m, kZipMemberInflateLimit, &part);
        if (m.Name.ends_with(".bin")) ReadExternalLinkBin(m.Name, V(part), r);
        else ReadExternalLinkXml(m.Name, V(part), r);
    }
}

// What the readers find in one corpus file; false when it holds neither a
// workbook stream nor a package.
bool ReadCorpusFile(const fs::path& p, XlmReport* r) {
    const std::vector<uint8_t> bytes = Load(p);
    CfbFile f;
    if (OpenCfb(V(bytes), &f) != CfbOpenError::None) {
        ReadPackage(V(bytes), r);
        return true;
    }
    std::vector<uint8_t> book, info, package;
    if (RootStream(f, u"Workbook", &book) || RootStream(f, u"Book", &book)) {
        if (ReadBiffWorkbook(V(book), r)) return true;
        const CryptoResult c = DecryptXlsWorkbook(V(book), kDefaultOfficePassword, nullptr);
        if (c.Status != CryptoStatus::Decrypted) return true;
        *r = XlmReport{};
        ReadBiffWorkbook(V(c.Bytes), r);
        return true;
    }
    if (RootStream(f, u"EncryptionInfo", &info) && RootStream(f, u"EncryptedPackage", &package)) {
        const CryptoResult c = DecryptOfficePackage(V(info), V(package), kDefaultOfficePassword, nullptr);
        if (c.Status == CryptoStatus::Decrypted) ReadPackage(V(c.Bytes), r);
        return true;
    }
    return false;
}

std::vector<std::string> Lines(const XlmReport& r, size_t cells) {
    std::vector<std::string> out;
    for (const XlmSheet& s : r.Sheets)
        out.push_back("sheet " + s.Name + " " + XlmSheetTypeName(s.Type) + " " + XlmVisibilityName(s.Visibility) +
                      (s.FormulasDecoded ? " decoded" : ""));
    for (const XlmName& n : r.Names)
        if (n.AutoRun) out.push_back("autorun " + n.Name + " " + n.Formula);
    for (size_t i = 0; i < r.Cells.size() && i < cells; ++i)
        out.push_back("cell " + r.Cells[i].Sheet + "!" + r.Cells[i].Cell + " " + r.Cells[i].Formula + " | " +
                      r.Cells[i].CachedValue);
    out.push_back("cells " + std::to_string(r.Cells.size()) + ", dde " + std::to_string(r.Dde.size()));
    for (const XlmProblemNote& p : r.Problems) out.push_back(std::string("problem ") + XlmProblemText(p.Kind));
    return out;
}

struct Sweep {
    std::map<std::string, XlmReport> Found;  // files with a macro sheet, an auto-run name or a DDE link
    size_t Workbooks = 0;
};

const Sweep& CorpusSweep() {
    static const Sweep sweep = [] {
        Sweep s;
        for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
            if (!e.is_regular_file() || e.path().parent_path().filename() == "reference") continue;
            XlmReport r;
            if (!ReadCorpusFile(e.path(), &r)) continue;
            ++s.Workbooks;
            if (r.HasMacroSheet() || r.HasAutoRunName() || !r.Dde.empty())
                s.Found[fs::relative(e.path(), kCorpus).generic_string()] = std::move(r);
        }
        return s;
    }();
    return sweep;
}

TEST(XlmCorpus, MacroSheetsAndDdeLinksFileByFile) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    const Sweep& s = CorpusSweep();
    const std::vector<std::string> sample = {
        "sheet Macro1 macro sheet visible decoded",
        "sheet Sheet1 worksheet visible",
        "autorun Auto_Open =Macro1!$A$1",
        "cell Macro1!A1 =ALERT(\"This is a sample Excel 4 macro\") | ",
        "cell Macro1!A2 =HALT() | ",
        "cells 2, dde 0",
    };
    const std::vector<std::string> ddeTest = {
        "sheet Tabelle1 worksheet visible",
        "cells 0, dde 2",
    };
    const std::map<std::string, std::vector<std::string>> expected = {
        {"xls/excel4_sample_macro.xls", sample},
        {"xls/excel4_sample_macro.xlt", sample},
        {"xls/excel4_sample_macro_excel5_format.xls",
         {"sheet Macro1 macro sheet visible decoded", "sheet Sheet1 worksheet visible", "autorun Auto_Open ",
          "cell Macro1!A1 =ALERT(\"This is a sample Excel 4 macro\") | ", "cell Macro1!A2 =HALT() | ",
          "cells 2, dde 0", "problem BIFF5 workbook: names and 3-D references not decoded"}},
        {"xls/BlankSheetTypes.xls",
         {"sheet Sheet1 worksheet visible", "sheet Chart1 chart visible", "sheet Macro1 macro sheet visible decoded",
          "sheet Dialog1 worksheet visible", "cells 0, dde 0"}},
        {"xls/60405.xls",
         {"sheet MyWB worksheet visible", "sheet Macro1 macro sheet visible decoded", "autorun Auto_Open =Macro1!$B$1",
          "cell Macro1!A1  | Macro1", "cell Macro1!B1  | Auto_Open",
          "cell Macro1!A2 =ALIGNMENT(2,FALSE,1,0,FALSE) | ", "cell Macro1!B2 =ERROR(2,Recover) | ",
          "cells 42, dde 0"}},
        {"xls/strelka__test.xls",
         {"sheet Macro1 macro sheet hidden decoded", "sheet Sheet1 worksheet visible",
          "autorun Auto_Open =Macro1!$A$1", "cell Macro1!A1 =GET.WORKBOOK(16) | clean.xls",
          "cell Macro1!A2 =IF(A1=\"clean.xls\",GET.DOCUMENT(36),HALT()) | user",
          "cell Macro1!A3 =ALERT(A2&\" is editing \"&A1) | ", "cells 3, dde 0"}},
        {"xls/dde-test-encrypt-standardpassword.xls", ddeTest},
        {"xls/49219.xls", {"sheet Sayfa1 worksheet visible", "cells 0, dde 604"}},
        {"other-cfb/dde-test-encrypt-standardpassword.xlsx", ddeTest},
        {"other-cfb/dde-test-encrypt-standardpassword.xlsm", ddeTest},
        {"other-cfb/dde-test-encrypt-standardpassword.xlsb", ddeTest},
    };
    std::set<std::string> names;
    for (const auto& [path, report] : s.Found) names.insert(path);
    std::set<std::string> want;
    for (const auto& [path, lines] : expected) want.insert(path);
    EXPECT_EQ(names, want);
    for (const auto& [path, lines] : expected) {
        auto it = s.Found.find(path);
        if (it == s.Found.end()) continue;
        EXPECT_EQ(Lines(it->second, path == "xls/60405.xls" ? 4 : 3), lines) << path;
    }
    // The DDE command the test files carry, from each of the three places it is kept.
    const std::string command = "cmd|'/c calc.exe'!";
    for (const char* path : {"xls/dde-test-encrypt-standardpassword.xls", "other-cfb/dde-test-encrypt-standardpassword.xlsx",
                             "other-cfb/dde-test-encrypt-standardpassword.xlsb"}) {
        auto it = s.Found.find(path);
        ASSERT_NE(it, s.Found.end()) << path;
        ASSERT_FALSE(it->second.Dde.empty()) << path;
        EXPECT_EQ(it->second.Dde[0].Command.substr(0, command.size()), command) << path;
    }
    EXPECT_GT(s.Workbooks, 700u);
}

// The peer analyser says "XLM macro" for exactly the files in which the
// readers find a macro sheet, and "Auto_Open" beside it for those whose
// workbook has the auto-run name.
TEST(XlmCorpus, AgreesWithThePeerOnMacroSheets) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    std::ifstream in(kCorpus / "reference" / "peer-analysis.jsonl");
    std::set<std::string> peerXlm, peerAutoOpen;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("\"path\": \"");
        if (at == std::string::npos) continue;
        const size_t end = line.find('"', at + 9);
        const std::string path = line.substr(at + 9, end - at - 9);
        if (line.find("\"keyword\": \"XLM macro\"") != std::string::npos) peerXlm.insert(path);
        // Auto_Open of a macro sheet (a VBA procedure of that name is another matter).
        if (line.find("\"keyword\": \"Auto_Open\"") != std::string::npos &&
            line.find("\"keyword\": \"XLM macro\"") != std::string::npos)
            peerAutoOpen.insert(path);
    }
    ASSERT_FALSE(peerXlm.empty());
    std::set<std::string> ours, oursAutoOpen;
    for (const auto& [path, report] : CorpusSweep().Found) {
        if (report.HasMacroSheet()) ours.insert(path);
        if (report.HasMacroSheet() && report.HasAutoRunName()) oursAutoOpen.insert(path);
    }
    EXPECT_EQ(ours, peerXlm);
    EXPECT_EQ(oursAutoOpen, peerAutoOpen);
}

}  // namespace
