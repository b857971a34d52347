// The OneNote section reader: the files a notebook carries, their names
// from the file node lists, damage and hostile lists; and a whole INFO run
// over a built notebook (the attachment said, classed and saved).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/onenote.h"
#include "support/run_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

void U8(Bytes& b, uint8_t v) { b.push_back(v); }
void U16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void U32(Bytes& b, uint32_t v) { U16(b, uint16_t(v)), U16(b, uint16_t(v >> 16)); }
void U64(Bytes& b, uint64_t v) { U32(b, uint32_t(v)), U32(b, uint32_t(v >> 32)); }
void Put(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
void Set32(Bytes& b, size_t at, uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}
void Set64(Bytes& b, size_t at, uint64_t v) { Set32(b, at, uint32_t(v)), Set32(b, at + 4, uint32_t(v >> 32)); }
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes Utf16(const std::string& s) {
    Bytes b;
    for (char c : s) U16(b, uint8_t(c));
    return b;
}

const Bytes kFileType = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
const Bytes kDataHeader = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45, 0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};
const Bytes kDataFooter = {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A, 0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24};
// {00112233-4455-6677-8899-AABBCCDDEEFF} as stored, and as text.
const Bytes kObjectGuid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kObjectGuidText[] = "{00112233-4455-6677-8899-aabbccddeeff}";

// A file node header: id, size, 8-byte stp and 4-byte cb, base type.
uint32_t NodeHeader(uint32_t id, uint32_t size, uint32_t base) { return id | size << 10 | base << 27; }

// A FileDataStoreObject holding `data`, padded as OneNote writes it.
Bytes StoreObject(const Bytes& data, bool footer = true) {
    Bytes b = kDataHeader;
    U64(b, data.size());
    U32(b, 0);
    U64(b, 0);
    Put(b, data);
    while (b.size() % 8 != 0) U8(b, 0);
    if (footer) Put(b, kDataFooter);
    return b;
}

// A file node list fragment with `nodes`, no next fragment.
Bytes Fragment(uint32_t listId, const Bytes& nodes) {
    Bytes b;
    U64(b, 0xA4567AB1F5F7F4C4ull);
    U32(b, listId);
    U32(b, 0);
    Put(b, nodes);
    U64(b, ~uint64_t{0});
    U32(b, 0);
    U64(b, 0x8BC215C38233BA4Bull);
    return b;
}

Bytes ListReference(uint32_t id, uint64_t stp, uint32_t cb) {
    Bytes b;
    U32(b, NodeHeader(id, 16, 2));
    U64(b, stp);
    U32(b, cb);
    return b;
}

struct Notebook {
    Bytes File;
    size_t ObjectAt = 0;
};

// A section with one attachment, `data`, named `name` by its embedded file
// node, its declaration giving `extension`; then `tail` (more bytes).
Notebook Build(const Bytes& data, const std::string& name, const std::string& extension, const Bytes& tail = {}) {
    Bytes file(1024, 0);
    std::copy(kFileType.begin(), kFileType.end(), file.begin());
    const uint32_t oid = 0x01000007;
    // The embedded file node's properties: OIDs (one, no OSIDs), then the
    // name and the container.
    Bytes props;
    U32(props, 0x80000001u);
    U32(props, oid);
    U16(props, 3);
    U32(props, 0x14001C00);  // a four-byte property before them
    U32(props, 0x1C001D63);
    U32(props, 0x20001D9B);
    U32(props, 0xDEADBEEF);
    const Bytes nameText = Utf16(name);
    U32(props, uint32_t(nameText.size()));
    Put(props, nameText);

    const size_t rootAt = 1024;
    // Nodes of the object group list: the file data object's declaration and
    // the embedded file node's.
    Bytes decl;
    const Bytes ref = Utf16(std::string("<ifndf>") + kObjectGuidText), ext = Utf16(extension);
    U32(decl, 0);
    U32(decl, oid);
    U32(decl, 0x00080036);
    U8(decl, 1);
    U32(decl, uint32_t(ref.size() / 2));
    Put(decl, ref);
    U32(decl, uint32_t(ext.size() / 2));
    Put(decl, ext);
    Set32(decl, 0, NodeHeader(0x072, uint32_t(decl.size()), 0));
    Bytes embedded;
    U32(embedded, NodeHeader(0x0A4, 4 + 12 + 10, 1));
    U64(embedded, 0);  // the property set's place, set below
    U32(embedded, uint32_t(props.size()));
    U32(embedded, oid + 0x100);
    U32(embedded, 0x00060035);
    U8(embedded, 0);
    U8(embedded, 1);

    const size_t rootSize = Fragment(1, Bytes(32, 0)).size();
    const size_t storeListAt = rootAt + rootSize;
    const size_t storeListSize = Fragment(2, Bytes(32, 0)).size();
    const size_t groupAt = storeListAt + storeListSize;
    const size_t groupSize = Fragment(3, Bytes(decl.size() + embedded.size(), 0)).size();
    const size_t propsAt = groupAt + groupSize;
    const size_t objectAt = (propsAt + props.size() + 7) / 8 * 8;
    Set64(embedded, 4, propsAt);

    Bytes rootNodes = ListReference(0x090, storeListAt, uint32_t(storeListSize));
    Put(rootNodes, ListReference(0x0B0, groupAt, uint32_t(groupSize)));
    Bytes storeNode;
    U32(storeNode, NodeHeader(0x094, 32, 1));
    U64(storeNode, objectAt);
    U32(storeNode, uint32_t(StoreObject(data).size()));
    Put(storeNode, kObjectGuid);
    Bytes groupNodes = decl;
    Put(groupNodes, embedded);

    Put(file, Fragment(1, rootNodes));
    Put(file, Fragment(2, storeNode));
    Put(file, Fragment(3, groupNodes));
    Put(file, props);
    file.resize(objectAt, 0);
    Put(file, StoreObject(data));
    Put(file, tail);
    Set64(file, 172, rootAt);
    Set32(file, 180, uint32_t(rootSize));
    return Notebook{file, objectAt};
}

OneNoteScan Read(const Bytes& b) {
    OneNoteScan s;
    EXPECT_TRUE(ReadOneNote(ByteView{b.data(), b.size()}, &s));
    return s;
}

TEST(OneNote, NamesAttachmentsFromTheLists) {
    const Bytes script = {'@', 'e', 'c', 'h', 'o', ' ', 'o', 'f', 'f', '\r', '\n'};
    const Notebook nb = Build(script, "invoice.bat", ".bat");
    const OneNoteScan s = Read(nb.File);
    ASSERT_EQ(s.Files.size(), 1u);
    const OneNoteFile& f = s.Files[0];
    EXPECT_EQ(f.Offset, nb.ObjectAt);
    EXPECT_EQ(std::string(f.Data.data, f.Data.data + f.Data.size), std::string(script.begin(), script.end()));
    EXPECT_EQ(f.Name, "invoice.bat");
    EXPECT_EQ(f.Extension, ".bat");
    EXPECT_TRUE(f.Listed);
    EXPECT_FALSE(f.Clipped || f.NoFooter);
    EXPECT_EQ(s.Problems, 0u);
}

TEST(OneNote, DamageAndHiddenObjects) {
    const Bytes data(40, 'A');
    // An object no list names (after the listed one), a notebook inside an
    // object's data (its object is the inner notebook's, not this one's),
    // an object without its footer, one that claims more than the file holds.
    Bytes inner = StoreObject(Bytes(10, 'i'));
    inner.insert(inner.begin(), kFileType.begin(), kFileType.end());
    struct Case {
        const char* Name;
        Bytes Tail;
        size_t Files;
        bool Listed, Clipped, NoFooter;
    } cases[] = {
        {"unlisted", StoreObject(data), 2, false, false, false},
        {"nested notebook", StoreObject(inner), 2, false, false, false},
        {"no footer", StoreObject(data, false), 2, false, false, true},
        {"clipped", Head(StoreObject(data), 50), 2, false, true, true},
        {"header cut", Bytes(kDataHeader.begin(), kDataHeader.end()), 1, true, false, false},
    };
    for (const Case& c : cases) {
        const OneNoteScan s = Read(Build(data, "a.txt", ".txt", c.Tail).File);
        ASSERT_EQ(s.Files.size(), c.Files) << c.Name;
        const OneNoteFile& f = s.Files.back();
        EXPECT_EQ(f.Listed, c.Listed) << c.Name;
        EXPECT_EQ(f.Clipped, c.Clipped) << c.Name;
        EXPECT_EQ(f.NoFooter, c.NoFooter) << c.Name;
        if (c.Clipped) {
            EXPECT_EQ(f.Data.size, 50u - 36u) << c.Name;
        }
    }
}

TEST(OneNote, HostileListsEndAndAreSaid) {
    const Bytes data(8, 'x');
    Notebook nb = Build(data, "a.txt", ".txt");
    // The root list's first node pointed back at the root list: read once,
    // and the store list it named is no longer reached.
    Bytes selfRef = nb.File;
    Set64(selfRef, 1024 + 16 + 4, 1024);
    OneNoteScan s = Read(selfRef);
    ASSERT_EQ(s.Files.size(), 1u);
    EXPECT_FALSE(s.Files[0].Listed);
    // A reference past the file's end, a fragment without its magic, no root.
    Bytes outside = nb.File;
    Set64(outside, 1024 + 16 + 4, uint64_t{1} << 40);
    EXPECT_NE(Read(outside).Problems & kOneNoteListDamaged, 0u);
    Bytes noMagic = nb.File;
    noMagic[1024] ^= 0xFF;
    s = Read(noMagic);
    EXPECT_NE(s.Problems & kOneNoteListDamaged, 0u);
    ASSERT_EQ(s.Files.size(), 1u);  // found by the search all the same
    EXPECT_TRUE(s.Files[0].Name.empty());
    Bytes noRoot = nb.File;
    Set64(noRoot, 172, ~uint64_t{0});
    EXPECT_NE(Read(noRoot).Problems & kOneNoteNoRoot, 0u);
    // More declarations than are kept: the reading stops keeping them, and
    // says so. (The root's second node now names a list of copies.)
    Bytes many = nb.File;
    const Bytes decl = [] {
        const Bytes ref = Utf16("<ifndf>x");
        Bytes d;
        U32(d, NodeHeader(0x072, uint32_t(4 + 4 + 4 + 1 + 4 + ref.size() + 4), 0));
        U32(d, 7), U32(d, 0x00080036), U8(d, 1), U32(d, uint32_t(ref.size() / 2)), Put(d, ref), U32(d, 0);
        return d;
    }();
    Bytes copies;
    for (uint32_t i = 0; i <= kOneNoteDeclarationLimit; ++i) Put(copies, decl);
    const Bytes list = Fragment(9, copies);
    Set64(many, 1024 + 16 + 16 + 4, many.size());
    Set32(many, 1024 + 16 + 16 + 12, uint32_t(list.size()));
    Put(many, list);
    EXPECT_NE(Read(many).Problems & kOneNoteNamesCut, 0u);
    // Not a section: the file type GUID is wrong.
    Bytes other = nb.File;
    other[0] ^= 1;
    OneNoteScan none;
    EXPECT_FALSE(ReadOneNote(ByteView{other.data(), other.size()}, &none));
}

TEST(OneNote, InfoSaysClassesAndSavesAttachments) {
    struct Case {
        const char* Name;
        Bytes Data;
        std::string FileName, Extension, Class;
    } cases[] = {
        {"named script", {'e', 'c', 'h', 'o'}, "run.hta", ".hta", "script (.hta)"},
        {"shortcut by its header",
         {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46, 1, 2},
         "",
         "",
         "script (shortcut header)"},
        {"picture", {0x89, 'P', 'N', 'G', 13, 10}, "", ".png", "other (PNG image)"},
    };
    for (const Case& c : cases) {
        const std::string dir = MakeTempDir();
        ASSERT_TRUE(WriteFileBytes(dir + "/nb.one", Build(c.Data, c.FileName, c.Extension).File));
        const ToolRun run = RunTool({dir + "/nb.one", "INFO"}, dir);
        EXPECT_EQ(run.Status, 0) << c.Name;
        EXPECT_NE(run.Output.find("[*] Container: OneNote section"), std::string::npos) << c.Name;
        EXPECT_NE(run.Output.find("[PACKAGED FILE: " + c.FileName + " - FROM:  - SIZE: " + std::to_string(c.Data.size())),
                  std::string::npos)
            << c.Name << run.Output;
        EXPECT_NE(run.Output.find(" - " + c.Class + " - SAVED AS: "), std::string::npos) << c.Name << run.Output;
        // Saved under its own name, or its place and declared extension.
        const std::string saved = dir + "/NB.ONE-Objects/" + (c.FileName.empty() ? "file@0x" : c.FileName);
        bool found = false;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/NB.ONE-Objects"))
            if (e.path().string().starts_with(saved) && e.path().string().ends_with(c.Extension)) {
                EXPECT_EQ(ReadFileBytes(e.path().string()), c.Data) << c.Name;
                found = true;
            }
        EXPECT_TRUE(found) << c.Name;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
