// Nested content against the real-world corpus, through the built tool: VBA
// projects inside PowerPoint records and OOXML packages come out as they do
// from the bare project, packaged executables are written whole, the default
// password opens what it should, encryption is said on exactly the noted
// files, and plain files get no part sweeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/limits.h"
#include "embedded/ppt_records.h"
#include "storage/cfb.h"
#include "support/folder_marker.h"
#include "support/run_tool.h"
#include "support/sha256.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

// Corpus root under the shared directory; each test reads files below it by their manifest path.
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// Skips the enclosing test when manifest.tsv is absent, so a checkout without the corpus passes
// with skips rather than failing.
#define SKIP_WITHOUT_CORPUS() \
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus

// One manifest row: the corpus-relative path (first column) and the free-text note (seventh
// column) that tests match phrases against.
struct ManifestRow {
    std::string Path;
    std::string Note;
};

// A missing manifest gives an empty vector, because the first getline fails.
std::vector<ManifestRow> ReadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(kCorpus / "manifest.tsv");
    std::string line;
    // The header row is dropped unread, so the column positions are fixed by the indices used
    // below.
    std::getline(in, line);  // the column names: path size sha256 kind has_vba streams note ...
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
        // Rows with fewer than seven tab fields are dropped silently and never counted by any
        // test.
        if (cols.size() < 7) continue;
        rows.push_back(ManifestRow{cols[0], cols[6]});
    }
    return rows;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The tool's folder name for an input: its file name in upper case.
std::string UpperName(const fs::path& p) {
    // Only ASCII letters change, so "test.doc" becomes "TEST.DOC" and any other byte stays as it
    // is.
    std::string n = p.filename().string();
    for (char& c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return n;
}

// Every regular file under `dir`, by its path relative to it, with its bytes.
using Tree = std::map<std::string, std::vector<uint8_t>>;
// Keys are relative to `dir`, so trees read from two different temp folders compare equal when
// their contents match. A missing folder gives an empty tree, and folder marker files are left
// out.
Tree ReadTree(const fs::path& dir) {
    Tree t;
    if (!fs::is_directory(dir)) return t;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !folderfix::IsMarker(e.path().filename().string()))
            t[fs::relative(e.path(), dir).string()] = ReadFileBytes(e.path().string());
    return t;
}

// Names of a tree's files, for messages.
std::string Names(const Tree& t) {
    std::string s;
    // Each entry is written as "name (size) ", for example "Module1.bas (120) ".
    for (const auto& [name, bytes] : t) s += name + " (" + std::to_string(bytes.size()) + ") ";
    return s;
}

// Runs INFO on `input` in a fresh folder and returns the run with the
// macro folder's files; the folder is removed.
ToolRun InfoWithMacros(const fs::path& input, Tree* macros) {
    // A fresh folder per call keeps one run's output from mixing into another's, and the tree is
    // read before the folder is deleted.
    const std::string dir = MakeTempDir();
    ToolRun run = RunTool({input.string(), "info"}, dir);
    *macros = ReadTree(fs::path(dir) / (UpperName(input) + "-Macros"));
    fs::remove_all(dir);
    return run;
}

// The compressed ExOleObjStg records of a presentation, inflated (as far as
// their data goes), read independently of the tool's own nesting code.
std::vector<std::vector<uint8_t>> CompressedPptObjects(const fs::path& p) {
    // An empty result means the file is not a compound file, has no "PowerPoint Document" stream,
    // or has no compressed object with data.
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t> bytes = ReadFileBytes(p.string());
    CfbFile file;
    // Any open error other than None stops here with nothing found.
    if (OpenCfb(ByteView{bytes.data(), bytes.size()}, &file) != CfbOpenError::None) return out;
    CfbEntrySet listed;
    TakeCfbEntry(file, kCfbRootId, &listed);
    CfbChildren root;
    CollectCfbChildren(file, kCfbRootId, &listed, &root);
    const uint32_t id = FindCfbChild(file, kCfbRootId, u"PowerPoint Document", kCfbTypeStream);
    if (id == kCfbNoStream) return out;
    std::vector<uint8_t> stream;
    // UINT64_MAX puts no length cap on the stream read from this side.
    ReadCfbStream(file, id, UINT64_MAX, &stream);
    PptRecordWalk walk;
    WalkPptRecords(ByteView{stream.data(), stream.size()}, &walk);
    for (const PptOleObject& obj : walk.OleObjects) {
        // Uncompressed objects are skipped; only zlib-compressed records carry the projects under
        // test.
        if (!obj.Compressed) continue;
        PptOleBytes b;
        // Inflation is bounded by kEmbeddedInflateLimit, so an oversized record yields at most
        // that many bytes.
        ReadPptOleObject(obj, kEmbeddedInflateLimit, &b);
        // What came before damage is kept: the tool analyses it too.
        if (!b.Bytes.empty()) out.push_back(std::move(b.Bytes));
    }
    return out;
}

// Each presentation noted as holding a compressed project must give the same module files, byte
// for byte and by name, as running the tool on each inflated record saved as a standalone file.
TEST(NestedCorpus, PowerPointProjectsYieldTheModulesOfTheirInflatedCompoundFile) {
    SKIP_WITHOUT_CORPUS();
    size_t files = 0, modules = 0;
    for (const ManifestRow& row : ReadManifest()) {
        if (!Contains(row.Note, "VBA project is a zlib-compressed CFB inside an ExOleObjStg record")) continue;
        SCOPED_TRACE(row.Path);
        ++files;
        const fs::path input = kCorpus / row.Path;
        Tree fromPpt;
        const ToolRun run = InfoWithMacros(input, &fromPpt);
        EXPECT_EQ(run.Status, 0) << run.Output;

        // The same project read from each inflated record as a file of its own.
        Tree fromObjects;
        const std::string dir = MakeTempDir();
        const std::vector<std::vector<uint8_t>> objects = CompressedPptObjects(input);
        // ASSERT ends the whole test, not just this row, if no compressed record is found.
        ASSERT_FALSE(objects.empty());
        for (size_t i = 0; i < objects.size(); ++i) {
            const fs::path obj = fs::path(dir) / ("object" + std::to_string(i) + ".bin");
            ASSERT_TRUE(WriteFileBytes(obj.string(), objects[i]));
            Tree t;
            // The exit status of the per-record runs is ignored; only the files they write are
            // compared.
            InfoWithMacros(obj, &t);
            for (auto& [name, bytes] : t) {
                // Module names from different records are merged into one tree, so a name seen
                // twice would hide one record's file and fails instead.
                EXPECT_EQ(fromObjects.count(name), 0u) << name << " comes from two records";
                fromObjects[name] = std::move(bytes);
            }
        }
        fs::remove_all(dir);
        EXPECT_FALSE(fromPpt.empty());
        EXPECT_TRUE(fromPpt == fromObjects) << "presentation: " << Names(fromPpt) << "\nrecords: " << Names(fromObjects);
        modules += fromPpt.size();
    }
    // Exactly seven manifest rows carry that note, so adding or removing such a row changes this
    // count.
    EXPECT_EQ(files, 7u);
    std::printf("presentations: %zu files, %zu modules byte-exact against their inflated records\n", files, modules);
}

// For each listed document the single file in its Objects folder must start with "MZ", and the
// tool's packaged-file line must report that file's size, SHA-256 and saved path.
TEST(NestedCorpus, PackagedExecutablesAreWrittenWholeAsTheLineSays) {
    SKIP_WITHOUT_CORPUS();
    for (const char* name : {"doc/sample_with_calc_embedded.doc", "doc/test_pe_object.doc",
                             "doc/test_pe_object_classic.doc"}) {
        SCOPED_TRACE(name);
        const fs::path input = kCorpus / name;
        const std::string dir = MakeTempDir();
        const ToolRun run = RunTool({input.string(), "info"}, dir);
        EXPECT_EQ(run.Status, 0) << run.Output;
        const Tree objects = ReadTree(fs::path(dir) / (UpperName(input) + "-Objects"));
        fs::remove_all(dir);
        // More than one written object, or none, fails before the bytes are inspected.
        ASSERT_EQ(objects.size(), 1u) << Names(objects) << "\n" << run.Output;
        const std::vector<uint8_t>& bytes = objects.begin()->second;
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], 'M');
        EXPECT_EQ(bytes[1], 'Z');

        const size_t at = run.Output.find("[PACKAGED FILE: ");
        ASSERT_NE(at, std::string::npos) << run.Output;
        // If no newline follows, find returns npos and substr clamps at the end of the output, so
        // the last line is taken whole.
        const std::string line = run.Output.substr(at, run.Output.find('\n', at) - at);
        EXPECT_TRUE(Contains(line, " - SIZE: " + std::to_string(bytes.size()) + " - ")) << line;
        EXPECT_TRUE(Contains(line, " - SHA256: " + Sha256Hex(bytes.data(), bytes.size()) + " - ")) << line;
        EXPECT_TRUE(Contains(line, "executable")) << line;
        // The expected path is built from MakeTempDir's spelling and a "/" separator, so the tool
        // must report the folder exactly as it was given.
        EXPECT_TRUE(Contains(line, "SAVED AS: " + dir + "/" + UpperName(input) + "-Objects/" + objects.begin()->first))
            << line;
    }
}

// Every bare project in vba-bin is wrapped in a minimal xlsm package holding only a content-types
// part and xl/vbaProject.bin. The macro files extracted from both must match.
TEST(NestedCorpus, ProjectsInsideAPackageYieldWhatTheBareProjectYields) {
    SKIP_WITHOUT_CORPUS();
    const std::string dir = MakeTempDir();
    size_t files = 0, modules = 0;
    for (const auto& e : fs::directory_iterator(kCorpus / "vba-bin")) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().filename().string());
        ++files;
        const std::vector<uint8_t> project = ReadFileBytes(e.path().string());
        // For example "p.bin" becomes "p.bin.xlsm" in the shared temp folder; it is removed after
        // each comparison.
        const fs::path package = fs::path(dir) / (e.path().filename().string() + ".xlsm");
        const std::string types =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/></Types>";
        ASSERT_TRUE(WriteFileBytes(package.string(), zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(types)},
                                                                    {"xl/vbaProject.bin", project}})
                                                         .Bytes));
        Tree bare, packaged;
        const ToolRun bareRun = InfoWithMacros(e.path(), &bare);
        const ToolRun packagedRun = InfoWithMacros(package, &packaged);
        fs::remove(package);
        // Statuses are compared with each other rather than with zero, so a bare project the tool
        // rejects must be rejected the same way when packaged.
        EXPECT_EQ(packagedRun.Status, bareRun.Status) << packagedRun.Output;
        EXPECT_TRUE(bare == packaged) << "bare: " << Names(bare) << "\npackaged: " << Names(packaged);
        modules += bare.size();
    }
    fs::remove_all(dir);
    EXPECT_GT(files, 0u);
    std::printf("projects: %zu, %zu module files the same inside a package\n", files, modules);
}

// Packages must decrypt with the default password and still yield macros. The two xls workbooks
// must report decryption under both info and scan, and scan must show a decrypted Workbook part.
TEST(NestedCorpus, TheDefaultPasswordOpensPackagesAndWorkbooks) {
    SKIP_WITHOUT_CORPUS();
    for (const char* name : {"other-cfb/autostart-encrypt-standardpassword.xlsm",
                             "other-cfb/autostart-encrypt-standardpassword.xlsb"}) {
        SCOPED_TRACE(name);
        Tree macros;
        const ToolRun run = InfoWithMacros(kCorpus / name, &macros);
        EXPECT_EQ(run.Status, 0) << run.Output;
        EXPECT_FALSE(macros.empty()) << run.Output;
        EXPECT_TRUE(Contains(run.Output, "decrypted with the built-in default password")) << run.Output;
    }
    for (const char* name : {"xls/autostart-encrypt-standardpassword.xls", "xls/dde-test-encrypt-standardpassword.xls"}) {
        SCOPED_TRACE(name);
        const std::string dir = MakeTempDir();
        const ToolRun info = RunTool({(kCorpus / name).string(), "info"}, dir);
        // Both runs share one folder, which is removed only after scan.
        const ToolRun scan = RunTool({(kCorpus / name).string(), "scan"}, dir);
        fs::remove_all(dir);
        EXPECT_EQ(info.Status, 0) << info.Output;
        EXPECT_EQ(scan.Status, 0) << scan.Output;
        for (const ToolRun* run : {&info, &scan})
            EXPECT_TRUE(Contains(run->Output, "Workbook decrypted with the built-in default password")) << run->Output;
        EXPECT_TRUE(Contains(scan.Output, "\n[*] Part: DECRYPTED Workbook - SIZE: ")) << scan.Output;
    }
}

// A row's note containing "encrypted" decides the expectation. Noted files must either exit with
// 240 or be decrypted by a built-in password, and 240 must appear together with the "not analysed"
// message. Unnoted files must show neither.
TEST(NestedCorpus, EncryptionIsSaidOnExactlyTheNotedFiles) {
    SKIP_WITHOUT_CORPUS();
    const std::string dir = MakeTempDir();
    size_t noted = 0, refused = 0, opened = 0, runs = 0;
    for (const ManifestRow& row : ReadManifest()) {
        const bool want = Contains(row.Note, "encrypted");
        const ToolRun run = RunTool({(kCorpus / row.Path).string(), "info"}, dir);
        // The folder's contents are cleared but the folder itself is kept, so every run gets the
        // same output path.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        ++runs;
        const bool notAnalysed = Contains(run.Output, "[!] Encrypted content not analysed: ");
        // The default password or one of the common ones.
        const bool decrypted = Contains(run.Output, "decrypted with the built-in default password") ||
                               Contains(run.Output, "decrypted with the common password \"");
        // The bools add as 0 or 1, so these counters tally rows.
        noted += want;
        // This counts status 240 on every row, noted or not, for the summary line.
        refused += run.Status == 240;
        opened += decrypted;
        if (want) {
            EXPECT_TRUE(run.Status == 240 || decrypted) << row.Path << " (" << row.Note << ")\n" << run.Output;
            EXPECT_EQ(run.Status == 240, notAnalysed) << row.Path << "\n" << run.Output;
        } else {
            EXPECT_NE(run.Status, 240) << row.Path << "\n" << run.Output;
            EXPECT_FALSE(notAnalysed) << row.Path << "\n" << run.Output;
        }
    }
    fs::remove_all(dir);
    EXPECT_GT(noted, 0u);
    std::printf("encryption: %zu runs, %zu files noted encrypted, %zu with status 240, %zu decrypted by a built-in password\n",
                runs, noted, refused, opened);
}

TEST(NestedCorpus, PlainFilesGetNoPartSweeps) {
    SKIP_WITHOUT_CORPUS();
    const std::string dir = MakeTempDir();
    size_t files = 0;
    for (const ManifestRow& row : ReadManifest()) {
        // Documents and workbooks whose note names nothing: no embedded
        // objects, no compressed parts, no encryption, no damage.
        if (!row.Note.empty() || !(row.Path.rfind("doc/", 0) == 0 || row.Path.rfind("xls/", 0) == 0)) continue;
        ++files;
        const ToolRun run = RunTool({(kCorpus / row.Path).string(), "scan"}, dir);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        EXPECT_FALSE(Contains(run.Output, "[*] Part:")) << row.Path << "\n" << run.Output;
        // This matches warnings that begin any line after the first one.
        EXPECT_FALSE(Contains(run.Output, "\n[!]")) << row.Path << "\n" << run.Output;
        EXPECT_EQ(run.Status, 0) << row.Path << "\n" << run.Output;
    }
    fs::remove_all(dir);
    // More than ten such plain files must exist, so an emptied or renamed corpus folder fails
    // here.
    EXPECT_GT(files, 10u);
    std::printf("plain documents and workbooks: %zu scanned without part sweeps\n", files);
}

}  // namespace
