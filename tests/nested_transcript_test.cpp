// Whole runs of the tool on nested content built from the bundled sample, as
// transcripts (colour off): an OOXML package, an RTF object, an MHT document,
// a presentation's compressed VBA record and a packaged executable. The
// temporary folder's path is replaced by "<cwd>".
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/golden.h"
#include "support/nested_fixtures.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Sample() { return ReadFileBytes(std::string(TVQ_SOURCE_DIR) + "/samples/sample.doc"); }

struct Case {
    const char* Golden;  // tests/cases/<Golden>.out
    const char* Input;   // the file's name in the run's folder
    nestfix::Bytes (*Make)();
    const char* Mode;
    int Status;
    const char* Writes;  // a file the run writes, relative to its folder; empty: none checked
};

nestfix::Bytes MakePackage() { return nestfix::Package(Sample()); }
nestfix::Bytes MakeRtf() { return nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", Sample())); }
nestfix::Bytes MakeMht() { return nestfix::Mht(Sample()); }
nestfix::Bytes MakePresentation() { return nestfix::Presentation(Sample()); }
nestfix::Bytes MakePackagedFile() { return nestfix::PackagedFile(nestfix::FakeExecutable()); }

// The evasions readers must see through, one fixture each.

// A presentation whose VBA record hides in a decoy ExOleObjStg that the
// persist directory points into.
nestfix::Bytes MakeDecoyPresentation() { return nestfix::DecoyPresentation(Sample()); }

// RTF whose object hex carries control symbols (\'hh), which Word skips
// whole with their two digits: one after an even count of digits, one in
// the middle of a byte (after an odd count), where Word drops the digit
// before it, so the digit is given again after it. A reader that keeps the
// symbol's digits, or pairs the odd digit across it, decodes the object
// wrong.
nestfix::Bytes MakeRtfControlSymbols() {
    nestfix::Bytes rtf = nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", Sample()));
    std::string s(rtf.begin(), rtf.end());
    const std::string open = "{\\*\\objdata\n";
    const size_t data = s.find(open) + open.size();
    // After the 64 digits of the first hex line: an even count.
    s.insert(data + 64, "\\'41");
    // One digit into the fourth line: an odd count.
    const size_t odd = data + 4 + 3 * 65 + 1;
    s.insert(odd, "\\'7a" + s.substr(odd - 1, 1));
    return nestfix::Bytes(s.begin(), s.end());
}

// MHT whose ActiveMime part has 400 padding headers before its encoding
// (past 16 KiB of header), and is quoted-printable.
nestfix::Bytes MakeMhtPaddedQuotedPrintable() {
    static const char* kHex = "0123456789ABCDEF";
    const nestfix::Bytes blob = zipfix::ActiveMimeBlob(Sample());
    std::string body;
    size_t line = 0;
    for (uint8_t c : blob) {
        std::string enc;
        if (c >= 33 && c <= 126 && c != '=') {
            enc = std::string(1, static_cast<char>(c));
        } else {
            enc = "=";
            enc += kHex[c >> 4];
            enc += kHex[c & 15];
        }
        if (line + enc.size() > 75) {
            body += "=\r\n";
            line = 0;
        }
        body += enc;
        line += enc.size();
    }
    std::string pad;
    for (int i = 0; i < 400; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
    const std::string s =
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/related; boundary=\"----=_NextPart_01\"\r\n"
        "\r\n"
        "------=_NextPart_01\r\n"
        "Content-Location: file:///C:/doc_files/editdata.mso\r\n" +
        pad +
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Type: application/x-mso\r\n"
        "\r\n" +
        body + "\r\n\r\n------=_NextPart_01--\r\n";
    return nestfix::Bytes(s.begin(), s.end());
}

// A package cut before its central directory (a truncated download).
nestfix::Bytes MakeTruncatedPackage() {
    const zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>")}, {"word/vbaProject.bin", Sample()}});
    return nestfix::Bytes(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(b.CentralOffset));
}

// A package whose central header says the project is stored while the
// local one says deflate.
nestfix::Bytes MakeDisagreeingPackage() {
    zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>")}, {"word/vbaProject.bin", Sample()}});
    zipfix::Set16(b.Bytes, b.CentralEntries[1] + 10, 0);
    return b.Bytes;
}

// An \x01Ole10Native stream whose storage's class (CompObj's ProgID) is no
// Package: listed as that class's native data, not read as a packaged file.
nestfix::Bytes MakeClipArtNativeData() {
    auto ansi = [](nestfix::Bytes& b, const std::string& s) {
        const uint32_t n = static_cast<uint32_t>(s.size() + 1);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    };
    nestfix::Bytes compObj = {0x01, 0x00, 0xFE, 0xFF, 0x03, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    compObj.resize(28, 0);
    ansi(compObj, "Microsoft Clip Gallery");
    ansi(compObj, "MS_ClipArt_Gallery");
    ansi(compObj, "MS_ClipArt_Gallery");
    static const char kNative[] = "\x20\x00\x00\x00\xF5\x05\x01\x01Science & Technology - clip art gallery entry";
    const nestfix::Bytes native(kNative, kNative + 36);
    return nestfix::Compound({{u"\x01" u"CompObj", compObj}, {u"\x01" u"Ole10Native", native}});
}

// A package whose member holds an executable XOR-encoded with key 0x5a:
// only BRUTE over the inflated member finds it.
nestfix::Bytes MakeHiddenExecutablePackage() {
    const nestfix::Bytes exe = embfix::TinyPe();
    nestfix::Bytes member(512 + exe.size() + 512, 0x20);
    for (size_t i = 0; i < exe.size(); ++i) member[512 + i] = static_cast<uint8_t>(exe[i] ^ 0x5a);
    return zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("<Types/>")}, {"word/media/image1.bin", member}}).Bytes;
}

const Case kCases[] = {
    {"nested/package_info", "macro.docm", MakePackage, "info", 0, "MACRO.DOCM-Macros/ThisDocument"},
    {"nested/package_scan", "macro.docm", MakePackage, "scan", 0, ""},
    {"nested/rtf_info", "object.rtf", MakeRtf, "info", 0, "OBJECT.RTF-Macros/ThisDocument"},
    {"nested/rtf_scan", "object.rtf", MakeRtf, "scan", 0, ""},
    {"nested/mht_info", "archive.mht", MakeMht, "info", 0, "ARCHIVE.MHT-Macros/ThisDocument"},
    {"nested/ppt_info", "deck.ppt", MakePresentation, "info", 0, "DECK.PPT-Macros/ThisDocument"},
    {"nested/ppt_scan", "deck.ppt", MakePresentation, "scan", 0, ""},
    {"nested/packaged_exe_info", "packaged.doc", MakePackagedFile, "info", 0, "PACKAGED.DOC-Objects/invoice.exe"},
    {"nested/decoy_ppt_info", "decoy.ppt", MakeDecoyPresentation, "info", 0, "DECOY.PPT-Macros/ThisDocument"},
    {"nested/decoy_ppt_scan", "decoy.ppt", MakeDecoyPresentation, "scan", 0, ""},
    {"nested/rtf_control_symbols_info", "symbols.rtf", MakeRtfControlSymbols, "info", 0, "SYMBOLS.RTF-Macros/ThisDocument"},
    {"nested/mht_padded_qp_info", "padded.mht", MakeMhtPaddedQuotedPrintable, "info", 0, "PADDED.MHT-Macros/ThisDocument"},
    {"nested/truncated_package_info", "cut.docm", MakeTruncatedPackage, "info", 0, "CUT.DOCM-Macros/ThisDocument"},
    {"nested/disagreeing_headers_info", "lying.docm", MakeDisagreeingPackage, "info", 0, "LYING.DOCM-Macros/ThisDocument"},
    {"nested/native_data_info", "clipart.doc", MakeClipArtNativeData, "info", 0, ""},
    {"nested/native_data_scan", "clipart.doc", MakeClipArtNativeData, "scan", 0, ""},
    {"nested/hidden_exe_part_brute", "hidden.docx", MakeHiddenExecutablePackage, "scan brute", 0, ""},
};

TEST(NestedTranscript, RunsOnNestedContentMatchTheirTranscripts) {
    const std::vector<uint8_t> sample = Sample();
    ASSERT_FALSE(sample.empty());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Golden);
        const std::string dir = MakeTempDir();
        const nestfix::Bytes input = c.Make();
        ASSERT_TRUE(WriteFileBytes(dir + "/" + c.Input, input));
        // The mode and its switches, a word each.
        std::vector<std::string> args = {c.Input};
        for (size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
            end = std::string(c.Mode).find(' ', at);
            args.push_back(std::string(c.Mode).substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        ToolRun run = RunTool(args, dir);
        for (size_t at = run.Output.find(dir); at != std::string::npos; at = run.Output.find(dir, at))
            run.Output.replace(at, dir.size(), "<cwd>");
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_GOLDEN(c.Golden, run.Output);
        if (*c.Writes != 0) {
            EXPECT_TRUE(fs::is_regular_file(dir + "/" + c.Writes)) << c.Writes << "\n" << run.Output;
        }
        fs::remove_all(dir);
    }
}

// The module written from each carrier is the one the bare sample yields.
TEST(NestedTranscript, EveryCarrierYieldsTheSampleModuleByteForByte) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/sample.doc", Sample()));
    ASSERT_EQ(RunTool({"sample.doc", "info"}, dir).Status, 0);
    const std::vector<uint8_t> module = ReadFileBytes(dir + "/SAMPLE.DOC-Macros/ThisDocument");
    ASSERT_FALSE(module.empty());
    for (const Case& c : kCases) {
        const std::string written = c.Writes;
        if (written.find("-Macros/") == std::string::npos) continue;
        SCOPED_TRACE(c.Input);
        ASSERT_TRUE(WriteFileBytes(dir + "/" + c.Input, c.Make()));
        RunTool({c.Input, "info"}, dir);
        EXPECT_TRUE(ReadFileBytes(dir + "/" + written) == module);
    }
    fs::remove_all(dir);
}

TEST(NestedTranscript, ThePackagedExecutableIsWrittenWhole) {
    const std::string dir = MakeTempDir();
    const nestfix::Bytes exe = nestfix::FakeExecutable();
    ASSERT_TRUE(WriteFileBytes(dir + "/packaged.doc", nestfix::PackagedFile(exe)));
    const ToolRun run = RunTool({"packaged.doc", "info"}, dir);
    EXPECT_TRUE(ReadFileBytes(dir + "/PACKAGED.DOC-Objects/invoice.exe") == exe) << run.Output;
    EXPECT_NE(run.Output.find("SHA256: " + Sha256Hex(exe.data(), exe.size())), std::string::npos) << run.Output;
    fs::remove_all(dir);
}

}  // namespace
