// What PowerPoint loads: the Current User stream, the UserEditAtom chain and
// the persist directory, and the objects they lead to - current or left by an
// incremental save, the VBA project among them - including a real record
// hidden inside a decoy ExOleObjStg, on built streams and on a real
// presentation rebuilt that way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/limits.h"
#include "embedded/ppt_records.h"
#include "storage/cfb.h"
#include "support/embedded_builder.h"

using namespace embfix;

namespace {

namespace fs = std::filesystem;

ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }

PptRecordWalk Walk(const Bytes& currentUser, const Bytes& stream) {
    PptRecordWalk w;
    WalkPptDocument(View(currentUser), View(stream), &w);
    return w;
}

const PptOleObject* At(const PptRecordWalk& w, uint64_t offset) {
    for (const PptOleObject& o : w.OleObjects)
        if (o.Offset == offset) return &o;
    return nullptr;
}

Bytes Inflated(const PptOleObject& o) {
    PptOleBytes b;
    ReadPptOleObject(o, kEmbeddedInflateLimit, &b);
    return b.Bytes;
}

Bytes Project(uint8_t fill) { return FakeCompoundFile(3000, fill); }

// A one-edit presentation: the document (id 1), the VBA project (id 2,
// compressed) and an embedded object (id 3, stored).
struct Deck {
    StreamBuilder S;
    uint32_t Vba = 0, Embedded = 0, Edit = 0;
};

Deck OneEdit() {
    Deck d;
    const uint32_t doc = d.S.Add(Document(2, {3}));
    d.Vba = d.S.Add(CompressedObject(Project(0x56), 3000));
    d.Embedded = d.S.Add(StoredObject(FakeCompoundFile(200, 0x45)));
    const uint32_t dir = d.S.Add(PersistDirectory({{1, {doc, d.Vba, d.Embedded}}}));
    d.Edit = d.S.Add(UserEdit(0, dir, 1));
    return d;
}

TEST(PptPersist, CurrentObjectsAndTheVbaProject) {
    const Deck d = OneEdit();
    const PptRecordWalk w = Walk(CurrentUser(d.Edit), d.S.B);
    EXPECT_TRUE(w.Chain.HasCurrentUser);
    EXPECT_FALSE(w.Chain.FromStreamEnd || w.Chain.Loop || w.Chain.BadEdit || w.Chain.BadDirectory);
    EXPECT_EQ(w.Chain.Edits, 1u);
    EXPECT_EQ(w.Chain.PersistEntries, 3u);
    EXPECT_TRUE(w.Chain.HasDocument);
    EXPECT_TRUE(w.Chain.HasVbaInfo);
    EXPECT_EQ(w.Chain.VbaPersistId, 2u);
    EXPECT_TRUE(w.Chain.VbaFound);
    EXPECT_EQ(w.Chain.MissingObjects, 0u);
    ASSERT_EQ(w.OleObjects.size(), 2u);
    const PptOleObject& vba = w.OleObjects[0];
    EXPECT_EQ(vba.Offset, d.Vba);
    EXPECT_EQ(vba.State, PptObjectState::Current);
    EXPECT_TRUE(vba.Persisted && vba.Referenced && vba.VbaProject);
    EXPECT_EQ(vba.PersistId, 2u);
    EXPECT_EQ(Inflated(vba), Project(0x56));
    const PptOleObject& emb = w.OleObjects[1];
    EXPECT_EQ(emb.State, PptObjectState::Current);
    EXPECT_TRUE(emb.Referenced);
    EXPECT_FALSE(emb.VbaProject || emb.FoundBySearch || emb.InsideObject);

    // Without a Current User stream the last top-level edit stands in.
    const PptRecordWalk alone = Walk({}, d.S.B);
    EXPECT_TRUE(alone.Chain.FromStreamEnd);
    EXPECT_FALSE(alone.Chain.HasCurrentUser);
    ASSERT_EQ(alone.OleObjects.size(), 2u);
    EXPECT_TRUE(alone.OleObjects[0].VbaProject);
}

// An incremental save appends a new VBA project and a directory that
// points id 2 at it: the old one stays in the stream, stale.
TEST(PptPersist, IncrementalSaveLeavesAStaleObject) {
    Deck d = OneEdit();
    const uint32_t newer = d.S.Add(CompressedObject(Project(0x77), 3000));
    const uint32_t dir2 = d.S.Add(PersistDirectory({{2, {newer}}}));
    const uint32_t edit2 = d.S.Add(UserEdit(d.Edit, dir2, 1));
    const PptRecordWalk w = Walk(CurrentUser(edit2), d.S.B);
    EXPECT_EQ(w.Chain.Edits, 2u);
    EXPECT_EQ(w.Chain.ReplacedEntries, 1u);
    ASSERT_EQ(w.OleObjects.size(), 3u);
    const PptOleObject* old = At(w, d.Vba);
    const PptOleObject* now = At(w, newer);
    ASSERT_TRUE(old && now);
    EXPECT_EQ(old->State, PptObjectState::Stale);
    EXPECT_TRUE(old->Persisted);
    EXPECT_FALSE(old->VbaProject || old->Referenced);
    EXPECT_EQ(now->State, PptObjectState::Current);
    EXPECT_TRUE(now->VbaProject);
    EXPECT_EQ(Inflated(*now), Project(0x77));
    // The Current User stream still naming the first edit: PowerPoint loads
    // the old project, and the newer one is only found by the search.
    const PptRecordWalk first = Walk(CurrentUser(d.Edit), d.S.B);
    EXPECT_TRUE(At(first, d.Vba)->VbaProject);
    EXPECT_EQ(At(first, newer)->State, PptObjectState::Stale);
}

// The evasion: the real VBA record sits inside a decoy ExOleObjStg (whose
// zlib data inflates to one byte) and the directory points into the decoy.
TEST(PptPersist, RecordInsideADecoyIsLoadedAsPowerPointLoadsIt) {
    StreamBuilder s;
    const uint32_t doc = s.Add(Document(2, {}));
    const Bytes real = CompressedObject(Project(0x33), 3000);
    const uint32_t decoy = s.Add(DecoyWrapping(real));
    const uint32_t inner = decoy + static_cast<uint32_t>(DecoyHiddenAt());
    const uint32_t dir = s.Add(PersistDirectory({{1, {doc, inner}}}));
    const uint32_t edit = s.Add(UserEdit(0, dir, 1));
    for (const Bytes& cu : {CurrentUser(edit), Bytes{}}) {
        const PptRecordWalk w = Walk(cu, s.B);
        ASSERT_EQ(w.OleObjects.size(), 2u);
        const PptOleObject* outer = At(w, decoy);
        const PptOleObject* hidden = At(w, inner);
        ASSERT_TRUE(outer && hidden);
        EXPECT_EQ(outer->State, PptObjectState::Stale);
        EXPECT_FALSE(outer->VbaProject);
        EXPECT_EQ(Inflated(*outer), Bytes{'x'});
        EXPECT_EQ(hidden->State, PptObjectState::Current);
        EXPECT_TRUE(hidden->VbaProject && hidden->InsideObject && !hidden->FoundBySearch);
        EXPECT_EQ(Inflated(*hidden), Project(0x33));
    }
    // With the directory unreadable, the search still finds it inside the decoy.
    Bytes broken = s.B;
    broken[dir + 2] = 0;  // the directory's record type
    const PptRecordWalk w = Walk(CurrentUser(edit), broken);
    EXPECT_TRUE(w.Chain.BadDirectory);
    const PptOleObject* hidden = At(w, inner);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->FoundBySearch && hidden->InsideObject);
    EXPECT_EQ(hidden->State, PptObjectState::Stale);
}

// Damaged and hostile chains: each is said, and the objects are still found.
TEST(PptPersist, DamagedChains) {
    const Deck d = OneEdit();
    struct Case {
        const char* Name;
        Bytes CurrentUser;
        Bytes Stream;
        bool Loop, BadEdit, FromStreamEnd;
        PptObjectState VbaState;
    };
    Bytes looping = d.S.B;
    // The edit names itself as the one before it.
    for (uint32_t i = 0; i < 4; ++i) looping[d.Edit + 16 + i] = static_cast<uint8_t>(d.Edit >> (8 * i));
    Bytes noEdit = d.S.B;
    noEdit[d.Edit + 2] = 0xBA;  // no UserEditAtom anywhere
    const Case cases[] = {
        {"edit names itself", CurrentUser(d.Edit), looping, true, false, false, PptObjectState::Current},
        {"current edit offset past the stream", CurrentUser(0xFFFFFFF0), d.S.B, false, true, true,
         PptObjectState::Current},
        {"current edit offset at another record", CurrentUser(d.Vba), d.S.B, false, true, true,
         PptObjectState::Current},
        {"no Current User atom", Bytes(40, 0), d.S.B, false, false, true, PptObjectState::Current},
        {"no edit at all", CurrentUser(d.Edit), noEdit, false, true, false, PptObjectState::NoDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const PptRecordWalk w = Walk(c.CurrentUser, c.Stream);
        EXPECT_EQ(w.Chain.Loop, c.Loop);
        EXPECT_EQ(w.Chain.BadEdit, c.BadEdit);
        EXPECT_EQ(w.Chain.FromStreamEnd, c.FromStreamEnd);
        ASSERT_EQ(w.OleObjects.size(), 2u);
        EXPECT_EQ(w.OleObjects[0].State, c.VbaState);
        EXPECT_EQ(w.OleObjects[0].VbaProject, c.VbaState == PptObjectState::Current);
    }

    // The VBAInfoAtom names an id the directory does not hold.
    StreamBuilder s;
    const uint32_t doc = s.Add(Document(9, {3}));
    const uint32_t emb = s.Add(StoredObject(FakeCompoundFile(64, 1)));
    const uint32_t dir = s.Add(PersistDirectory({{1, {doc}}, {3, {emb}}}));
    const PptRecordWalk w = Walk(CurrentUser(s.Add(UserEdit(0, dir, 1))), s.B);
    EXPECT_TRUE(w.Chain.HasVbaInfo);
    EXPECT_FALSE(w.Chain.VbaFound);
    EXPECT_EQ(w.Chain.MissingObjects, 1u);
}

TEST(PptPersist, ChainAndDirectoryLimits) {
    // More edits than the limit, each naming the one before it.
    StreamBuilder s;
    const uint32_t obj = s.Add(StoredObject(FakeCompoundFile(64, 2)));
    const uint32_t dir = s.Add(PersistDirectory({{1, {obj}}}));
    uint32_t last = 0;
    for (uint32_t i = 0; i <= kPptUserEditLimit; ++i) last = s.Add(UserEdit(last, dir, 5));
    PptRecordWalk w = Walk(CurrentUser(last), s.B);
    EXPECT_TRUE(w.Chain.EditLimitReached);
    EXPECT_EQ(w.Chain.Edits, kPptUserEditLimit);
    ASSERT_EQ(w.OleObjects.size(), 1u);
    EXPECT_EQ(w.OleObjects[0].State, PptObjectState::Current);

    // One directory with more offsets than the limit (runs of 4095 ids).
    std::vector<PersistRun> runs;
    for (uint32_t id = 1; id <= kPptPersistEntryLimit; id += 4095) runs.push_back({id, std::vector<uint32_t>(4095, 0)});
    StreamBuilder big;
    const uint32_t bigDir = big.Add(PersistDirectory(runs));
    w = Walk(CurrentUser(big.Add(UserEdit(0, bigDir, 1))), big.B);
    EXPECT_TRUE(w.Chain.PersistLimitReached);
    EXPECT_GT(w.Chain.PersistEntries, kPptPersistEntryLimit - 4096);
    EXPECT_LT(w.Chain.PersistEntries, kPptPersistEntryLimit);

    // Edits that all name one directory of empty runs: read edit after
    // edit, it stops at the limit.
    StreamBuilder empty;
    const uint32_t emptyDir = empty.Add(Record(0, 0, 0x1772, Bytes(4 * 4096, 0)));
    last = 0;
    for (uint32_t i = 0; i < 300; ++i) last = empty.Add(UserEdit(last, emptyDir, 1));
    w = Walk(CurrentUser(last), empty.B);
    EXPECT_TRUE(w.Chain.PersistLimitReached);
    EXPECT_EQ(w.Chain.PersistEntries, 0u);
    EXPECT_LT(w.Chain.Edits, 300u);
}

// ---- A real presentation --------------------------------------------------

std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool OpensWithVbaStorage(const Bytes& bytes) {
    CfbFile f;
    if (OpenCfb(View(bytes), &f) != CfbOpenError::None) return false;
    return FindCfbChild(f, kCfbRootId, u"VBA", kCfbTypeStorage) != kCfbNoStream;
}

// SimpleMacro.ppt as PowerPoint loads it, then rebuilt as the evasion: the
// VBA record's own header destroyed, a copy wrapped in a decoy appended
// with a new edit whose directory points inside the decoy.
TEST(PptPersist, SimpleMacroWithTheProjectHiddenInADecoy) {
    const fs::path path = fs::path(TVQ_SHARED_DIR) / "corpus" / "ppt" / "SimpleMacro.ppt";
    if (!fs::exists(path)) GTEST_SKIP() << "corpus absent";
    const std::vector<uint8_t> file = ReadFile(path);
    CfbFile cfb;
    ASSERT_EQ(OpenCfb(View(file), &cfb), CfbOpenError::None);
    Bytes cu, stream;
    const uint32_t cuId = FindCfbChild(cfb, kCfbRootId, u"Current User", kCfbTypeStream);
    const uint32_t docId = FindCfbChild(cfb, kCfbRootId, u"PowerPoint Document", kCfbTypeStream);
    ASSERT_NE(cuId, kCfbNoStream);
    ASSERT_NE(docId, kCfbNoStream);
    ReadCfbStream(cfb, cuId, UINT64_MAX, &cu);
    ReadCfbStream(cfb, docId, UINT64_MAX, &stream);

    const PptRecordWalk w = Walk(cu, stream);
    EXPECT_TRUE(w.Chain.HasCurrentUser);
    EXPECT_FALSE(w.Chain.FromStreamEnd || w.Chain.BadEdit || w.Chain.Loop || w.Chain.BadDirectory);
    EXPECT_TRUE(w.Chain.HasDocument && w.Chain.HasVbaInfo && w.Chain.VbaFound);
    const PptOleObject* vba = nullptr;
    for (const PptOleObject& o : w.OleObjects)
        if (o.VbaProject) vba = &o;
    ASSERT_TRUE(vba);
    EXPECT_EQ(vba->Offset, 0x95f2u);
    EXPECT_EQ(vba->State, PptObjectState::Current);
    EXPECT_TRUE(OpensWithVbaStorage(Inflated(*vba)));

    const uint64_t recordSize = kPptRecordHeaderSize + vba->RecordLength;
    const Bytes real(stream.begin() + static_cast<long>(vba->Offset),
                     stream.begin() + static_cast<long>(vba->Offset + recordSize));
    StreamBuilder s;
    s.B = stream;
    s.B[vba->Offset + 2] = 0;  // the record type: no longer an ExOleObjStg
    s.B[vba->Offset + 3] = 0;
    const uint32_t decoy = s.Add(DecoyWrapping(real));
    const uint32_t inner = decoy + static_cast<uint32_t>(DecoyHiddenAt());
    const uint32_t dir = s.Add(PersistDirectory({{w.Chain.VbaPersistId, {inner}}}));
    const uint32_t edit = s.Add(UserEdit(w.Chain.CurrentEditOffset, dir, w.Chain.DocumentPersistId));
    Bytes cu2 = cu;
    for (int i = 0; i < 4; ++i) cu2[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(edit >> (8 * i));

    const PptRecordWalk e = Walk(cu2, s.B);
    EXPECT_EQ(e.Chain.Edits, w.Chain.Edits + 1);
    const PptOleObject* hidden = At(e, inner);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->VbaProject && hidden->InsideObject);
    EXPECT_EQ(hidden->State, PptObjectState::Current);
    EXPECT_TRUE(OpensWithVbaStorage(Inflated(*hidden)));
    EXPECT_EQ(At(e, decoy)->State, PptObjectState::Stale);
    EXPECT_EQ(At(e, vba->Offset), nullptr);
}

}  // namespace
