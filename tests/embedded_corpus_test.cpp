// The embedded-object parsers against the real-world corpus and the notes of
// its manifest: encryption is flagged on exactly the files noted "encrypted"
// (VBA projects locked with a password counted apart), PowerPoint VBA
// projects inflate to compound files holding a `dir` stream, and every
// presentation yields at least the ExOleObjStg records its note counts;
// every `\x01Ole10Native` stream is read as a package exactly when its
// storage's CompObj class says Package.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/limits.h"
#include "embedded/encryption.h"
#include "embedded/ole10native.h"
#include "embedded/ppt_records.h"
#include "storage/cfb.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

struct ManifestRow {
    std::string Path;
    std::string HasVba;
    std::string Note;
};

std::vector<ManifestRow> ReadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(kCorpus / "manifest.tsv");
    std::string line;
    std::getline(in, line);  // the column names: path size sha256 kind has_vba streams note ...
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
        if (cols.size() < 7) continue;
        rows.push_back(ManifestRow{cols[0], cols[4], cols[6]});
    }
    return rows;
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An opened compound file with its root's children.
struct Opened {
    std::vector<uint8_t> Bytes;
    CfbFile File;
    CfbChildren Root;
    bool Ok = false;
};

void Open(const fs::path& p, Opened* o) {
    o->Bytes = ReadBytes(p);
    o->Ok = OpenCfb(ByteView{o->Bytes.data(), o->Bytes.size()}, &o->File) == CfbOpenError::None;
    if (!o->Ok) return;
    CfbEntrySet listed;
    TakeCfbEntry(o->File, kCfbRootId, &listed);
    CollectCfbChildren(o->File, kCfbRootId, &listed, &o->Root);
}

// The ExOleObjStg records of a presentation's `PowerPoint Document` stream.
std::vector<std::vector<uint8_t>> PptObjects(Opened& o, size_t* records) {
    std::vector<std::vector<uint8_t>> out;
    *records = 0;
    for (uint32_t id : o.Root.Ids) {
        if (!CfbNamesEqual(CfbEntryName(CfbEntryAt(o.File, id)), u"PowerPoint Document")) continue;
        std::vector<uint8_t> stream;
        ReadCfbStream(o.File, id, UINT64_MAX, &stream);
        PptRecordWalk walk;
        WalkPptRecords(ByteView{stream.data(), stream.size()}, &walk);
        *records += walk.OleObjects.size();
        for (const PptOleObject& obj : walk.OleObjects) {
            PptOleBytes b;
            ReadPptOleObject(obj, kEmbeddedInflateLimit, &b);
            out.push_back(std::move(b.Bytes));
        }
    }
    return out;
}

// True when `bytes` open as a compound file with a storage that holds a
// `dir` stream (a VBA project), searched with an explicit stack.
bool HoldsVbaDir(const std::vector<uint8_t>& bytes) {
    CfbFile f;
    if (OpenCfb(ByteView{bytes.data(), bytes.size()}, &f) != CfbOpenError::None) return false;
    CfbEntrySet listed;
    TakeCfbEntry(f, kCfbRootId, &listed);
    std::vector<uint32_t> storages{kCfbRootId};
    while (!storages.empty()) {
        const uint32_t s = storages.back();
        storages.pop_back();
        CfbChildren kids;
        CollectCfbChildren(f, s, &listed, &kids);
        for (uint32_t id : kids.Ids) {
            const CfbEntry& e = CfbEntryAt(f, id);
            if (e.Type == kCfbTypeStorage) storages.push_back(id);
            if (s != kCfbRootId && e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), u"dir")) return true;
        }
    }
    return false;
}

TEST(EmbeddedCorpus, EncryptionIsFlaggedOnExactlyTheNotedFiles) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    const std::vector<ManifestRow> rows = ReadManifest();
    ASSERT_GT(rows.size(), 1000u);
    size_t noted = 0, flagged = 0, agree = 0, locked = 0;
    std::map<std::string, size_t> schemes;
    for (const ManifestRow& row : rows) {
        const bool want = row.Note.find("encrypted") != std::string::npos;
        Opened o;
        Open(kCorpus / row.Path, &o);
        EncryptionReport r;
        if (o.Ok) DetectEncryption(o.File, o.Root, &r);
        noted += want;
        flagged += r.Encrypted;
        if (want == r.Encrypted) ++agree;
        EXPECT_EQ(r.Encrypted, want) << row.Path << " (note: " << row.Note << ")";
        for (const EncryptionFinding& f : r.Findings) ++schemes[EncryptionFindingText(f)];
        if (r.VbaLocked) {
            ++locked;
            EXPECT_EQ(row.HasVba, "yes") << row.Path << ": a locked project where the manifest has no VBA";
        }
    }
    std::printf("encryption: %zu files noted encrypted, %zu flagged, %zu of %zu agree; %zu locked VBA projects\n",
                noted, flagged, agree, rows.size(), locked);
    for (const auto& [text, n] : schemes) std::printf("  %4zu %s\n", n, text.c_str());
    EXPECT_GT(noted, 0u);
}

TEST(EmbeddedCorpus, PowerPointVbaProjectsInflateToCompoundFiles) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    size_t noted = 0, found = 0;
    for (const ManifestRow& row : ReadManifest()) {
        if (row.Note.find("VBA project is a zlib-compressed CFB inside an ExOleObjStg record") == std::string::npos)
            continue;
        ++noted;
        Opened o;
        Open(kCorpus / row.Path, &o);
        ASSERT_TRUE(o.Ok) << row.Path;
        size_t records = 0;
        bool vba = false;
        for (const std::vector<uint8_t>& obj : PptObjects(o, &records)) vba = vba || HoldsVbaDir(obj);
        EXPECT_TRUE(vba) << row.Path;
        found += vba;
    }
    std::printf("PowerPoint VBA: %zu of %zu noted files yield a compound file with a dir stream\n", found, noted);
    EXPECT_EQ(noted, 7u);
}

TEST(EmbeddedCorpus, PresentationsYieldTheNotedObjects) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    const std::string tag = " embedded OLE object(s) in ExOleObjStg records";
    size_t noted = 0, exact = 0, atLeast = 0;
    for (const ManifestRow& row : ReadManifest()) {
        const size_t at = row.Note.find(tag);
        if (at == std::string::npos) continue;
        size_t start = at;
        while (start > 0 && row.Note[start - 1] >= '0' && row.Note[start - 1] <= '9') --start;
        ASSERT_LT(start, at) << row.Path;
        const size_t want = std::stoul(row.Note.substr(start, at - start));
        ++noted;
        Opened o;
        Open(kCorpus / row.Path, &o);
        ASSERT_TRUE(o.Ok) << row.Path;
        size_t records = 0;
        PptObjects(o, &records);
        EXPECT_GE(records, want) << row.Path;
        atLeast += records >= want;
        exact += records == want;
        if (records != want) std::printf("  %s: %zu noted, %zu found\n", row.Path.c_str(), want, records);
    }
    std::printf("ExOleObjStg: %zu noted files, %zu with at least the noted count, %zu exactly\n", noted, atLeast,
                exact);
    EXPECT_GT(noted, 0u);
}

}  // namespace

namespace {

struct NativeStream {
    std::string File;
    std::string Class;  // from the storage's CompObj ("" when none)
    Ole10NativeReading Reading;
};

// Every Ole10Native stream of the compound file, with its storage's class.
void FindNativeStreams(Opened& o, const std::string& name, uint32_t storage, CfbEntrySet* listed,
                       std::vector<NativeStream>* out) {
    CfbChildren kids;
    CollectCfbChildren(o.File, storage, listed, &kids);
    const uint32_t native = FindCfbChild(o.File, storage, u"\x01Ole10Native", kCfbTypeStream);
    if (native != kCfbNoStream) {
        NativeStream n;
        n.File = name;
        const uint32_t compObj = FindCfbChild(o.File, storage, u"\u0001CompObj", kCfbTypeStream);
        std::vector<uint8_t> bytes;
        if (compObj != kCfbNoStream && ReadCfbStream(o.File, compObj, UINT64_MAX, &bytes))
            ReadCompObjClass(ByteView{bytes.data(), bytes.size()}, &n.Class);
        bytes.clear();
        ReadCfbStream(o.File, native, UINT64_MAX, &bytes);
        n.Reading = DecideOle10Native(ByteView{bytes.data(), bytes.size()}, n.Class);
        out->push_back(n);
    }
    for (uint32_t id : kids.Ids)
        if (CfbEntryAt(o.File, id).Type == kCfbTypeStorage) FindNativeStreams(o, name, id, listed, out);
}

}  // namespace

TEST(EmbeddedCorpus, NativeStreamsAreReadAsTheirClassSays) {
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    std::vector<NativeStream> found;
    for (const ManifestRow& row : ReadManifest()) {
        Opened o;
        Open(kCorpus / row.Path, &o);
        if (!o.Ok) continue;
        CfbEntrySet listed;
        TakeCfbEntry(o.File, kCfbRootId, &listed);
        FindNativeStreams(o, row.Path, kCfbRootId, &listed, &found);
    }
    size_t packages = 0, clipArt = 0;
    for (const NativeStream& n : found) {
        SCOPED_TRACE(n.File + " class " + n.Class);
        if (n.Class.empty()) continue;  // no CompObj: nothing to hold the layout to
        // The layout test alone agrees with the class wherever the class is known.
        EXPECT_EQ(n.Reading.ByLayout, IsPackageClass(n.Class));
        EXPECT_EQ(n.Reading.AsPackage, IsPackageClass(n.Class));
        packages += n.Reading.AsPackage ? 1 : 0;
        if (n.File == "doc/TestSectionDictionary.doc") {
            EXPECT_EQ(n.Class, "MS_ClipArt_Gallery");
            EXPECT_FALSE(n.Reading.AsPackage);
            EXPECT_TRUE(n.Reading.HasSize && !n.Reading.NativeClipped);
            ++clipArt;
        }
    }
    EXPECT_GT(packages, 3u);
    EXPECT_GT(clipArt, 0u);
}
