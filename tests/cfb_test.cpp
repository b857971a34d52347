// The compound-file reader and the INFO listing on small hand-built files:
// sector sizes and versions, canonical order, offsets, and every kind of
// damage a hostile file can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "storage/cfb.h"
#include "report/console_sink.h"
#include "report/console_sink.h"
#include "storage/info_listing.h"
#include "support/cfb_builder.h"
#include "support/run_tool.h"

using namespace cfbfix;

namespace {

struct Listing {
    int Status = 0;
    std::string Text;
    std::vector<std::string> Lines;
    bool MacroFound = false;
    std::vector<FoundModule> Found;
};

Listing List(const std::vector<uint8_t>& bytes, const char* name = "test.doc") {
    RunState rs;
    rs.InputPath = std::string("/in/") + name;
    rs.Image = bytes.data();
    rs.ImageSize = static_cast<uint32_t>(bytes.size());
    std::snprintf(rs.BaseName, sizeof rs.BaseName, "%s", name);
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    InfoWalk walk;
    walk.Run = &rs;
    static ConsoleSink consoleSink;
    consoleSink.Out = mem;
    rs.Sink = &consoleSink;
    walk.WriteFiles = false;
    Listing l;
    l.Status = ListCompoundFile(walk, ImageView(rs));
    std::fclose(mem);
    l.Text.assign(text, len);
    std::free(text);
    // The analysis and summary after the macro report are not the listing.
    const size_t analysis = std::min(l.Text.find("\nAnalysis (where: "), l.Text.find("\nSummary:\n"));
    if (analysis != std::string::npos) l.Text.resize(analysis);
    std::istringstream in(l.Text);
    for (std::string line; std::getline(in, line);) l.Lines.push_back(line);
    l.MacroFound = walk.Macros.MacroFound;
    l.Found = walk.Found;
    return l;
}

// The element lines between the header and the "No VB-Macro" report.
std::vector<std::string> Elements(const Listing& l) {
    if (l.Lines.size() < 6) return {};
    return std::vector<std::string>(l.Lines.begin() + 4, l.Lines.end() - 2);
}

std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// File position of the first byte of entry id's data, as the builder laid it out.
uint64_t DataPos(const Image& img, uint32_t id) {
    if (!img.InMini[id]) return SectorPos(img, img.Start[id]);
    const uint64_t inMini = uint64_t{img.Start[id]} * 64;
    return SectorPos(img, img.Start[0] + static_cast<uint32_t>(inMini / img.SectorSize)) + inMini % img.SectorSize;
}

std::string StreamLine(const Image& img, uint32_t id, size_t depth, const std::string& name, size_t len) {
    return std::string(depth, ' ') + name + "   [TYPE: Stream - OFFSET: " + Hex(DataPos(img, id)) +
           " - LEN: " + std::to_string(len) + "]";
}

bool Contains(const Listing& l, const std::string& part) { return l.Text.find(part) != std::string::npos; }

size_t CountLinesWith(const Listing& l, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : l.Lines)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// A root with a storage, streams in the mini stream and in the FAT (one of
// exactly 4096 bytes), an empty stream, and names whose canonical order
// differs from their tree order.
//   0 root: 1 "b", 2 "a"(4096), 3 "é", 4 "F", 5 "AB"(storage), 6 "\1X", 7 "Zed"(empty)
//   5 "AB": 8 "Mod"(5000), 9 "x"(64), 10 "y"(65)
Plan SamplePlan(uint16_t version, uint32_t shift) {
    Plan s;
    s.MajorVersion = version;
    s.SectorShift = shift;
    s.Entries.resize(11);
    s.Entries[0] = Root();
    s.Entries[1] = Stream(u"b", Bytes(100, 1));
    s.Entries[2] = Stream(u"a", Bytes(4096, 2));
    s.Entries[3] = Stream(u"\u00e9", Bytes(10, 3));
    s.Entries[4] = Stream(u"F", Bytes(20, 4));
    s.Entries[5] = Storage(u"AB");
    s.Entries[6] = Stream(u"\u0001X", Bytes(30, 6));
    s.Entries[7] = Stream(u"Zed");
    s.Entries[8] = Stream(u"Mod", Bytes(5000, 8));
    s.Entries[9] = Stream(u"x", Bytes(64, 9));
    s.Entries[10] = Stream(u"y", Bytes(65, 10));
    ChainSiblings(s, 0, {7, 5, 1, 3, 2, 6, 4});
    ChainSiblings(s, 5, {10, 8, 9});
    return s;
}

std::vector<std::string> SampleLines(const Image& img) {
    return {
        StreamLine(img, 2, 0, "a", 4096),
        StreamLine(img, 1, 0, "b", 100),
        StreamLine(img, 4, 0, "F", 20),
        StreamLine(img, 3, 0, "\u00e9", 10),
        StreamLine(img, 6, 0, "X", 30),
        "AB   [TYPE: Storage]",
        StreamLine(img, 9, 1, "x", 64),
        StreamLine(img, 10, 1, "y", 65),
        StreamLine(img, 8, 1, "Mod", 5000),
        "Zed   [TYPE: Stream - LEN: 0]",
    };
}

struct Geometry {
    uint16_t Version;
    uint32_t Shift;
};

}  // namespace

class CfbGeometry : public testing::TestWithParam<Geometry> {};

// Versions 3 and 4, 512- and 4096-byte sectors (also 4096 on version 3).
TEST_P(CfbGeometry, ListsEveryElementInCanonicalOrderWithTrueOffsets) {
    const Image img = Build(SamplePlan(GetParam().Version, GetParam().Shift));
    const Listing l = List(img.Bytes);
    ASSERT_EQ(l.Status, 0) << l.Text;
    EXPECT_EQ(Elements(l), SampleLines(img)) << l.Text;
    EXPECT_EQ(l.Lines[l.Lines.size() - 2], "-----------------------");
    EXPECT_EQ(l.Lines.back(), "No VB-Macro code found!");

    CfbFile f;
    ASSERT_EQ(OpenCfb(ByteView{img.Bytes.data(), img.Bytes.size()}, &f), CfbOpenError::None);
    for (uint32_t id : {1u, 2u, 8u, 10u}) {
        std::vector<uint8_t> got;
        EXPECT_TRUE(ReadCfbStream(f, id, UINT64_MAX, &got));
        EXPECT_EQ(got, SamplePlan(3, 9).Entries[id].Data) << id;
    }
    std::vector<uint8_t> head;
    EXPECT_TRUE(ReadCfbStream(f, 8, 3, &head));
    EXPECT_EQ(head.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Versions, CfbGeometry,
                         testing::Values(Geometry{3, 9}, Geometry{4, 12}, Geometry{3, 12}, Geometry{4, 9}));

TEST(CfbListing, HeaderUpperCasesBaseNameAndFitsDashes) {
    const Image img = Build(SamplePlan(3, 9));
    const Listing l = List(img.Bytes, "evil.Doc");
    ASSERT_GE(l.Lines.size(), 4u);
    EXPECT_EQ(l.Lines[0], "");
    EXPECT_EQ(l.Lines[1], std::string(17 + 8, '-'));
    EXPECT_EQ(l.Lines[2], "[OLE Struct of: EVIL.DOC]");
    EXPECT_EQ(l.Lines[3], std::string(17 + 8, '-'));
    const std::string longName(70, 'n');
    const Listing wide = List(img.Bytes, longName.c_str());
    EXPECT_EQ(wide.Lines[1], std::string(79, '-'));
}

// Version 3 ignores a size's high 32 bits; version 4 takes them, and the
// stream is then as long as its chain.
TEST(CfbReader, SizeHighWordCountsOnlyInVersion4) {
    for (uint16_t version : {uint16_t{3}, uint16_t{4}}) {
        Plan s = SamplePlan(version, 9);
        s.Entries[8].SizeField = (uint64_t{1} << 32) | 5000;
        const Image img = Build(s);
        const Listing l = List(img.Bytes);
        ASSERT_EQ(l.Status, 0);
        if (version == 3) {
            EXPECT_EQ(Elements(l), SampleLines(img));
        } else {
            EXPECT_TRUE(Contains(l, " Mod   [TYPE: Stream - OFFSET: " + Hex(DataPos(img, 8)) +
                                        " - LEN: 5120 - DAMAGED: 4294972296 bytes declared, its sector chain ends early]"))
                << l.Text;
        }
    }
}

// Each kind of chain damage is named on its stream's line, shows what could
// be read, and the walk goes on to the following elements.
TEST(CfbReader, ChainDamageIsReportedOnTheStreamLine) {
    const Image clean = Build(SamplePlan(3, 9));
    const uint32_t mod = clean.Start[8];  // "Mod": 5000 bytes, sectors mod..mod+9
    const uint32_t pastEnd = static_cast<uint32_t>(clean.Bytes.size() / 512) + 5;
    struct Case {
        const char* What;
        std::string Expected;
    } cases[] = {
        {"free", "LEN: 512 - DAMAGED: 5000 bytes declared, its sector chain runs into the free or reserved sector id 0xffffffff]"},
        {"end", "LEN: 1024 - DAMAGED: 5000 bytes declared, its sector chain ends early]"},
        {"loop", "LEN: 1536 - DAMAGED: 5000 bytes declared, its sector chain loops back to sector " + Hex(mod) + "]"},
        {"past", "LEN: 512 - DAMAGED: 5000 bytes declared, its sector chain points past the end of the file, to sector " +
                     Hex(pastEnd) + "]"},
        {"shared", "Mod   [TYPE: Stream - LEN: 0 - DAMAGED: 5000 bytes declared, its sector chain runs into another "
                   "stream's sector " + Hex(clean.Start[2]) + "]"},
        {"truncated", "LEN: 4908 - DAMAGED: 5000 bytes declared, the file ends inside its sector " + Hex(mod + 9) + "]"},
        {"mini-missing", "y   [TYPE: Stream - LEN: 0 - DAMAGED: 65 bytes declared, its chain points outside the mini "
                         "stream, to mini sector 0x400]"},
        {"mini-loop", "y   [TYPE: Stream - OFFSET: " + Hex(DataPos(clean, 10)) +
                          " - LEN: 64 - DAMAGED: 65 bytes declared, its sector chain loops back to sector " +
                          Hex(clean.Start[10]) + " of the mini stream]"},
        {"mini-broken", "y   [TYPE: Stream - OFFSET: " + Hex(DataPos(clean, 10)) +
                            " - LEN: 64 - DAMAGED: 65 bytes declared, its sector chain ends early]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Image img = clean;
        const std::string what = c.What;
        if (what == "free") SetFat(img, mod, kFree);
        if (what == "end") SetFat(img, mod + 1, kEnd);
        if (what == "loop") SetFat(img, mod + 2, mod);
        if (what == "past") SetFat(img, mod, pastEnd);
        if (what == "shared") Put32(img.Bytes, EntryPos(img, 8) + kEntStart, clean.Start[2]);
        if (what == "mini-missing") Put32(img.Bytes, EntryPos(img, 10) + kEntStart, 0x400);
        if (what == "mini-broken") Put32(img.Bytes, MiniFatEntryPos(img, clean.Start[10]), kEnd);
        if (what == "mini-loop") Put32(img.Bytes, MiniFatEntryPos(img, clean.Start[10]), clean.Start[10]);
        if (what == "truncated") {
            // "Mod" is the last stream of the file; leave 300 of the 392
            // bytes it needs from its last sector.
            ASSERT_EQ(SectorPos(img, mod + 9) + 512, img.Bytes.size());
            img.Bytes.resize(img.Bytes.size() - 212);
        }
        const Listing l = List(img.Bytes);
        EXPECT_EQ(l.Status, 0);
        EXPECT_TRUE(Contains(l, c.Expected)) << l.Text;
        EXPECT_TRUE(Contains(l, "Zed   [TYPE: Stream - LEN: 0]")) << l.Text;  // the walk went on
        EXPECT_EQ(l.Lines.back(), "No VB-Macro code found!");
    }
}

// Two streams whose chains share a sector: the one first in the directory
// owns it, the other stops there and says so, and the bytes of each do not
// depend on which is read first. (The listing reads "Hi", entry 2, before
// "Low", entry 1: shorter names sort first.)
TEST(CfbReader, SharedSectorsBelongToTheFirstEntryWhateverOrderReadsThem) {
    // A stream of `count` sectors of `unit` bytes: its first sector filled
    // with `first`, the others with `rest`.
    const auto fill = [](size_t unit, size_t count, char first, char rest) {
        std::vector<uint8_t> v(unit * count, static_cast<uint8_t>(rest));
        std::fill(v.begin(), v.begin() + static_cast<long>(unit), static_cast<uint8_t>(first));
        return v;
    };
    struct Case {
        const char* What;
        size_t Unit;   // 512: FAT sectors; 64: mini sectors
        size_t Count;  // sectors per stream (a FAT stream holds 4096 bytes at least)
        // The first link of entry From (1 "Low", 2 "Hi") is sent to sector
        // To of the other entry; with Start, its start field is.
        uint32_t From;
        uint32_t To;
        bool Start;
        // What each reads, a letter per sector (l, L: Low's; h, H: Hi's).
        const char* Low;
        const char* High;
    };
    const Case cases[] = {
        {"high runs into low", 512, 8, 2, 1, false, "lLLLLLLL", "h"},
        {"low runs into high", 512, 8, 1, 1, false, "lHHHHHHH", "h"},
        {"high starts in low", 512, 8, 2, 0, true, "lLLLLLLL", ""},
        {"mini: high runs into low", 64, 2, 2, 1, false, "lL", "h"},
        {"mini: low runs into high", 64, 2, 1, 1, false, "lH", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Plan plan;
        plan.Entries = {Root(), Stream(u"Low", fill(c.Unit, c.Count, 'l', 'L')),
                        Stream(u"Hi", fill(c.Unit, c.Count, 'h', 'H'))};
        ChainSiblings(plan, 0, {1, 2});
        Image img = Build(plan);
        const bool mini = c.Unit == 64;
        ASSERT_EQ(img.InMini[1], mini);
        const uint32_t from = img.Start[c.From];
        const uint32_t to = img.Start[c.From == 1 ? 2 : 1] + c.To;
        if (c.Start)
            Put32(img.Bytes, EntryPos(img, c.From) + kEntStart, to);
        else if (mini)
            Put32(img.Bytes, MiniFatEntryPos(img, from), to);
        else
            SetFat(img, from, to);
        const auto expected = [&](const char* sectors) {
            std::vector<uint8_t> v;
            for (const char* p = sectors; *p != '\0'; ++p) v.insert(v.end(), c.Unit, static_cast<uint8_t>(*p));
            return v;
        };
        for (const bool lowFirst : {true, false}) {
            SCOPED_TRACE(lowFirst ? "low read first" : "high read first");
            CfbFile f;
            ASSERT_EQ(OpenCfb(ByteView{img.Bytes.data(), img.Bytes.size()}, &f), CfbOpenError::None);
            std::vector<uint8_t> low, high;
            for (const uint32_t id : lowFirst ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{2, 1})
                ReadCfbStream(f, id, UINT64_MAX, id == 1 ? &low : &high);
            EXPECT_EQ(low, expected(c.Low));
            EXPECT_EQ(high, expected(c.High));
            EXPECT_EQ(CfbStreamLayout(f, 1).Damage, CfbDamage::None);
            EXPECT_EQ(CfbStreamLayout(f, 2).Damage, CfbDamage::SectorShared);
            EXPECT_EQ(CfbStreamLayout(f, 2).DamageAt, c.From == 2 ? to : img.Start[2] + 1);
        }
    }
}

// Tree pointers that leave the directory, loop, or share a subtree: each
// entry is listed once, the storage says what is wrong, nothing hangs.
TEST(CfbReader, TreeDamageListsEachEntryOnce) {
    struct Case {
        const char* What;
        const char* Expected;
    } cases[] = {
        {"out-of-range", "AB   [TYPE: Storage - DAMAGED: its tree points past the end of the directory, to entry 0x3e7]"},
        {"cycle-to-parent", "AB   [TYPE: Storage - DAMAGED: its tree leads back to an entry already listed, entry 0x5]"},
        {"self-loop", "AB   [TYPE: Storage - DAMAGED: its tree leads back to an entry already listed, entry 0x8]"},
        {"shared-subtree", "[TYPE: Storage - DAMAGED: its tree leads back to an entry already listed, entry 0xa]"},
        {"root", "[Root Entry - DAMAGED: its tree points past the end of the directory, to entry 0x12345678]"},
        {"stream-child", "Zed   [TYPE: Stream - LEN: 0 - DAMAGED: a stream with child entries, which are not listed]"},
        {"types", " y   [TYPE: Unknown]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Plan s = SamplePlan(3, 9);
        const std::string what = c.What;
        if (what == "out-of-range") s.Entries[9].Right = 999;
        if (what == "cycle-to-parent") s.Entries[9].Left = 5;
        if (what == "self-loop") s.Entries[8].Right = 8;
        if (what == "shared-subtree") {
            s.Entries[7].Type = 1;  // "Zed" becomes a storage holding AB's children too
            s.Entries[7].Child = 10;
        }
        if (what == "root") s.Entries[4].Left = 0x12345678;
        if (what == "stream-child") s.Entries[7].Child = 1;
        if (what == "types") {
            s.Entries[10].Type = 7;
            s.Entries[9].Type = 3;
            s.Entries[1].Type = 4;
        }
        const Image img = Build(s);
        const Listing l = List(img.Bytes);
        EXPECT_EQ(l.Status, 0);
        EXPECT_TRUE(Contains(l, c.Expected)) << l.Text;
        for (const char* name : {" Mod   ", "Zed   ", "AB   "}) EXPECT_EQ(CountLinesWith(l, name), 1u) << name << "\n" << l.Text;
        if (what == "types") {
            EXPECT_TRUE(Contains(l, " x   [TYPE: Lockbytes]\n"));
            EXPECT_TRUE(Contains(l, "\nb   [TYPE: Property]\n"));
        }
    }
}

// A storage nested thousands deep is walked without recursion; past 256
// levels the indent stops growing and the depth is shown as a number.
TEST(CfbReader, DeepNestingIsWalkedIteratively) {
    const uint32_t depth = 3000;
    Plan s;
    s.Entries.push_back(Root());
    for (uint32_t i = 1; i <= depth; ++i) {
        s.Entries.push_back(Storage(u"S"));
        s.Entries[i - 1].Child = i;
    }
    const Image img = Build(s);
    const Listing l = List(img.Bytes);
    ASSERT_EQ(l.Status, 0);
    ASSERT_EQ(Elements(l).size(), depth);
    EXPECT_EQ(Elements(l)[256], std::string(256, ' ') + "S   [TYPE: Storage]");
    EXPECT_EQ(Elements(l)[257], std::string(256, ' ') + "[depth 257] S   [TYPE: Storage]");
    EXPECT_EQ(Elements(l).back(), std::string(256, ' ') + "[depth 2999] S   [TYPE: Storage]");
}

// More than 109 FAT sectors: the DIFAT chain names the rest. A DIFAT chain
// that loops leaves the far sectors without FAT entries, and nothing hangs.
TEST(CfbReader, DifatChainCoversLargeFiles) {
    Plan s;
    s.Entries.push_back(Root(1));
    s.Entries.push_back(Stream(u"Big", Bytes(8u << 20, 5)));
    Image img = Build(s);
    ASSERT_GE(img.DifatSectors.size(), 1u);
    CfbFile f;
    ASSERT_EQ(OpenCfb(ByteView{img.Bytes.data(), img.Bytes.size()}, &f), CfbOpenError::None);
    std::vector<uint8_t> got;
    EXPECT_TRUE(ReadCfbStream(f, 1, UINT64_MAX, &got));
    EXPECT_TRUE(got == s.Entries[1].Data);
    EXPECT_EQ(CfbStreamLayout(f, 1).Damage, CfbDamage::None);

    // The DIFAT sector points back to itself and the header claims 1000 of
    // them: read once, nothing lost.
    Put32(img.Bytes, SectorPos(img, img.DifatSectors[0]) + img.SectorSize - 4, img.DifatSectors[0]);
    Put32(img.Bytes, 0x48, 1000);
    const std::string clean = "Big   [TYPE: Stream - OFFSET: " + Hex(DataPos(img, 1)) + " - LEN: 8388608]";
    Listing l = List(img.Bytes);
    EXPECT_EQ(l.Status, 0);
    EXPECT_TRUE(Contains(l, clean)) << l.Text;

    // The DIFAT chain starts past the end: the FAT sectors it named are
    // missing and the stream breaks off where their entries were needed.
    Put32(img.Bytes, 0x44, 0x00FFFFFF);
    l = List(img.Bytes);
    EXPECT_EQ(l.Status, 0);
    const uint32_t covered = 109 * 128;  // sectors the header's FAT sectors describe
    EXPECT_TRUE(Contains(l, " - DAMAGED: 8388608 bytes declared, its sector chain runs into the free or reserved "
                            "sector id 0xffffffff]"))
        << l.Text;
    // The last described sector still leads to one more, whose entry is gone.
    EXPECT_TRUE(Contains(l, "LEN: " + std::to_string(uint64_t{covered - img.Start[1] + 1} * 512))) << l.Text;
}

// Files that cannot be walked at all end with the reason and status -12.
TEST(CfbReader, UnreadableStructureEndsWithReason) {
    struct Case {
        const char* What;
        const char* Reason;
    } cases[] = {
        {"short", "the file is shorter than a compound-file header"},
        {"sector-shift", "the sector size is neither 512 nor 4096 bytes"},
        {"mini-shift", "the mini sector size is not 64 bytes"},
        {"no-directory", "the directory cannot be read"},
        {"directory-past-end", "the directory cannot be read"},
        {"no-root", "the directory has no root entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Image img = Build(SamplePlan(3, 9));
        const std::string what = c.What;
        if (what == "short") img.Bytes.resize(300);
        if (what == "sector-shift") Put16(img.Bytes, 0x1E, 10);
        if (what == "mini-shift") Put16(img.Bytes, 0x20, 7);
        if (what == "no-directory") Put32(img.Bytes, 0x30, kEnd);
        if (what == "directory-past-end") Put32(img.Bytes, 0x30, 0x7FFFFFFF);
        if (what == "no-root") img.Bytes[EntryPos(img, 0) + kEntType] = 1;
        const Listing l = List(img.Bytes);
        EXPECT_EQ(l.Status, kStatusUnreadable);
        ASSERT_EQ(l.Lines.size(), 6u) << l.Text;
        EXPECT_EQ(l.Lines[2], "[OLE Struct of: TEST.DOC]");
        EXPECT_EQ(l.Lines[4], "");
        EXPECT_EQ(l.Lines[5], std::string("Unable to read the OLE structure of /in/test.doc: ") + c.Reason);
    }
}

// Names are compared after simple upper-casing of all of Unicode; the
// listing drops control characters, blanks and C1 controls.
TEST(CfbNames, UpperCasingOrderAndListingForm) {
    EXPECT_EQ(CfbUpperCase(u'a'), u'A');
    EXPECT_EQ(CfbUpperCase(u'\u00e9'), u'\u00c9');
    EXPECT_EQ(CfbUpperCase(u'\u00ff'), u'\u0178');
    EXPECT_EQ(CfbUpperCase(u'\u044f'), u'\u042f');  // я
    EXPECT_EQ(CfbUpperCase(u'\u0101'), u'\u0100');
    EXPECT_EQ(CfbUpperCase(u'\u0100'), u'\u0100');
    EXPECT_EQ(CfbUpperCase(u'\u00df'), u'\u00df');  // ß has no single upper-case unit
    EXPECT_EQ(CfbUpperCase(u'1'), u'1');
    EXPECT_LT(CompareCfbNames(u"zz", u"aaa"), 0);  // shorter first
    EXPECT_EQ(CompareCfbNames(u"abc", u"ABC"), 0);
    EXPECT_GT(CompareCfbNames(u"\u00e9", u"f"), 0);  // É (0xC9) comes after F
    EXPECT_EQ(CfbNameUtf8(u"\u0005Sum mary\t\u0085\u041b", true), "Summary\xd0\x9b");
    EXPECT_EQ(CfbNameUtf8(u"a/b\u0001", false), "a/b\x01");
    EXPECT_EQ(CfbNameUtf8(u"\xd800x", false), "\xef\xbf\xbdx");  // lone surrogate
    EXPECT_EQ(CfbNameUtf8(u"\xd83d\xde00", false), "\xf0\x9f\x98\x80");
}

namespace {

// A module stream: the 01 16 01 signature, a performance cache (with a byte
// pattern that looks like a container start), and the source container at
// `offset`.
std::vector<uint8_t> ModuleStream(uint32_t offset, const std::string& text) {
    std::vector<uint8_t> s(offset, 0);
    s[0] = 0x01;
    s[1] = 0x16;
    s[2] = 0x01;
    if (offset > 20) {
        s[10] = 0x01;  // a false container start inside the cache
        s[11] = 0x41;
        s[12] = 0xB2;
    }
    const std::vector<uint8_t> c = Container(text);
    s.insert(s.end(), c.begin(), c.end());
    s.resize(s.size() + 16, 0);
    return s;
}

// Source text of more than one chunk.
std::string LongText() {
    std::string t;
    for (int i = 0; i < 300; ++i) t += "Sub A" + std::to_string(i) + "()\r\nEnd Sub\r\n";
    return t;
}

std::vector<uint8_t> Packed(const std::vector<uint8_t>& raw) { return Container(std::string(raw.begin(), raw.end())); }

// Macros/VBA holding a dir stream and these streams:
//   "Module1" named by dir, source at 200 behind a false start in its cache
//   "Лист1"   named by dir only in its Unicode stream-name form
//   "Stray"   not named by dir, found by the byte search
//   "Zero"    named, but its MODULEOFFSET points at zero bytes
//   "NoSrc"   begins 01 16 01, not named, holds no container start
Plan ProjectPlan(bool withSource) {
    Plan s;
    s.Entries = {Root(1), Storage(u"Macros"), Storage(u"VBA")};
    s.Entries[1].Child = 2;
    std::vector<DirModule> mods = {{"Zero", u"Zero", 100, false}};
    std::vector<uint8_t> zero(300, 0);
    zero[0] = 0x01, zero[1] = 0x16, zero[2] = 0x01;
    std::vector<uint8_t> noSrc(40, 0x01);
    noSrc[1] = 0x16;
    s.Entries.push_back(Stream(u"Zero", zero));
    s.Entries.push_back(Stream(u"NoSrc", noSrc));
    if (withSource) {
        mods.push_back({"Module1", u"Module1", 200, false});
        mods.push_back({"Sheet1", u"\u041b\u0438\u0441\u04421", 50, true});
        s.Entries.push_back(Stream(u"Module1", ModuleStream(200, LongText() + std::string("\0tail", 5))));
        s.Entries.push_back(Stream(u"\u041b\u0438\u0441\u04421", ModuleStream(50, "Attribute VB_Name = \"Sheet1\"\r\n")));
        s.Entries.push_back(Stream(u"Stray", ModuleStream(16, std::string(1000, 'x'))));
    }
    s.Entries.push_back(Stream(u"dir", Packed(DirStream(mods))));
    std::vector<uint32_t> kids;
    for (uint32_t i = 3; i < s.Entries.size(); ++i) kids.push_back(i);
    ChainSiblings(s, 2, kids);
    return s;
}

}  // namespace

// Modules named by dir are taken from their MODULEOFFSET (never from a false
// start in the cache), matched by their Unicode stream name when the code-page
// one is missing; other 01 16 01 streams fall back to the byte search.
TEST(CfbMacros, ModulesComeFromDirOffsetsAndTheFallbackSearch) {
    const Listing l = List(Build(ProjectPlan(true)).Bytes);
    ASSERT_EQ(l.Status, 0) << l.Text;
    EXPECT_TRUE(l.MacroFound);
    ASSERT_EQ(l.Found.size(), 3u) << l.Text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const FoundModule& m : l.Found) got.emplace_back(m.Name, std::string(m.Text.begin(), m.Text.end()));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Stray", std::string(1000, 'x')},
        {"\xd0\x9b\xd0\xb8\xd1\x81\xd1\x82" "1", "Attribute VB_Name = \"Sheet1\"\r\n"},
        {"Module1", LongText() + std::string("\0tail", 5)},  // a NUL byte no longer cuts the text
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Contains(l, "VB-MACRO CODE WAS FOUND INSIDE THIS FILE!")) << l.Text;
}

TEST(CfbMacros, NoSourceStartMeansNoMacroFound) {
    const Listing l = List(Build(ProjectPlan(false)).Bytes);
    ASSERT_EQ(l.Status, 0);
    EXPECT_FALSE(l.MacroFound);
    EXPECT_TRUE(l.Found.empty());
    EXPECT_EQ(l.Lines.back(), "No VB-Macro code found!");
}

// The tool itself: two projects with a module of the same name both keep
// their text, the second as "-2", inside <cwd>/<BASENAME>-Macros.
TEST(CfbMacros, ToolWritesEveryModuleIntoTheMacroFolder) {
    Plan s;
    s.Entries = {Root(1), Storage(u"P1"), Storage(u"P2")};
    s.Entries[1].Right = 2;
    const std::vector<uint8_t> dir = Packed(DirStream({{"ThisDocument", u"ThisDocument", 40, false}}));
    for (uint32_t project = 1; project <= 2; ++project) {
        const uint32_t first = static_cast<uint32_t>(s.Entries.size());
        s.Entries[project].Child = first;
        s.Entries.push_back(Stream(u"dir", dir));
        s.Entries.push_back(Stream(u"ThisDocument", ModuleStream(40, "text " + std::to_string(project))));
        s.Entries[first].Right = first + 1;
    }
    const std::string cwd = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(cwd + "/two.doc", Build(s).Bytes));
    const ToolRun run = RunTool({cwd + "/two.doc", "info"}, cwd);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("------> " + cwd + "/TWO.DOC-Macros\n"), std::string::npos) << run.Output;
    EXPECT_EQ(ReadFileText(cwd + "/TWO.DOC-Macros/ThisDocument"), "text 1");
    EXPECT_EQ(ReadFileText(cwd + "/TWO.DOC-Macros/ThisDocument-2"), "text 2");
    // The report says which file holds the module whose name had to change.
    EXPECT_NE(run.Output.find("        module ThisDocument is in file ThisDocument-2\n"), std::string::npos) << run.Output;
    std::filesystem::remove_all(cwd);
}
