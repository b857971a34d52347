// The embedded-object parsers on small hand-built inputs: the PowerPoint
// record walk and its search, object payloads, Ole10Native packages and
// their classifier, and the encryption markers of each document kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/limits.h"
#include "embedded/encryption.h"
#include "embedded/ole10native.h"
#include "embedded/ppt_records.h"
#include "support/cfb_builder.h"
#include "support/embedded_builder.h"

using namespace embfix;

namespace {

ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }

PptRecordWalk Walk(const Bytes& stream) {
    PptRecordWalk w;
    WalkPptRecords(View(stream), &w);
    return w;
}

Bytes Plain(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + (i % 251) * 3);
    return b;
}

// ---- PowerPoint record walk -------------------------------------------------

TEST(PptRecords, FindsEveryObjectAtEveryDepth) {
    // The 4-byte stated size and the real plain size are both 5000, so reading this object should
    // complete with no size disagreement.
    const Bytes inner = CompressedObject(Plain(5000, 1), 5000);
    const Bytes stored = StoredObject(FakeCompoundFile(600, 0x42));
    // An ExOleObjStg built as a container holding another one.
    const Bytes nestedHolder = Record(0xF, 0, 0x1011, StoredObject(FakeCompoundFile(64, 7)));
    // A top-level 0x03E8 container holding, in order, a 12-byte atom, a 0x0409 container (a 3-byte
    // atom and the compressed object) and the holder; the offsets computed below follow this
    // order.
    const Bytes doc = Container(0x03E8, Cat({Record(0, 0, 0x03E9, Bytes(12, 0)),
                                             Container(0x0409, Cat({Record(0, 0, 0x0FBA, Bytes(3, 1)), inner})),
                                             nestedHolder}));
    // After the container come a stored object at depth 0 and a trailing 28-byte 0x0FF5 atom, so
    // objects sit at three depths with no clipping and no leftover bytes.
    const Bytes stream = Cat({doc, stored, Record(0, 0, 0x0FF5, Bytes(28, 0))});
    const PptRecordWalk w = Walk(stream);
    // Four objects in offset order: the compressed one, the holder, the record inside the holder
    // and the top-level stored one.
    ASSERT_EQ(w.OleObjects.size(), 4u);
    EXPECT_EQ(w.ClippedRecords, 0u);
    EXPECT_EQ(w.ShortTails, 0u);
    EXPECT_FALSE(w.DepthLimitReached || w.RecordLimitReached);

    // 8 for the outer header, 8 + 12 for the first atom, 8 for the 0x0409 header and 8 + 3 for its
    // atom: 47 bytes before the compressed object.
    const uint64_t innerAt = 8 + (8 + 12) + 8 + (8 + 3);
    // The same prefix up to the 0x0409 container, then that whole container: its header, the
    // 3-byte atom with its header, and the compressed object.
    const uint64_t holderAt = 8 + (8 + 12) + (8 + 8 + 3 + inner.size());
    const struct {
        uint64_t Offset;
        uint32_t Depth;
        bool Compressed;
        size_t Size;
    } want[] = {
        {innerAt, 2, true, 5000},
        {holderAt, 1, false, 8 + 64},  // its body is the record it holds
        {holderAt + 8, 2, false, 64},
        {doc.size(), 0, false, 600},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const PptOleObject& o = w.OleObjects[i];
        EXPECT_EQ(o.Offset, want[i].Offset);
        EXPECT_EQ(o.Depth, want[i].Depth);
        EXPECT_EQ(o.Compressed, want[i].Compressed);
        EXPECT_FALSE(o.Clipped || o.FoundBySearch);
        PptOleBytes b;
        // Stored objects give their bodies unchanged, so the table's sizes are body sizes; the
        // compressed one gives its 5000 plain bytes.
        ReadPptOleObject(o, kEmbeddedInflateLimit, &b);
        EXPECT_EQ(b.End, InflateEnd::Complete);
        EXPECT_FALSE(b.SizeDisagrees);
        EXPECT_EQ(b.Bytes.size(), want[i].Size);
    }
    PptOleBytes b;
    // Reading the same walk result again gives the plain bytes back exactly, and ClaimedSize is
    // the size stored before the zlib data.
    ReadPptOleObject(w.OleObjects[0], kEmbeddedInflateLimit, &b);
    EXPECT_EQ(b.Bytes, Plain(5000, 1));
    EXPECT_EQ(w.OleObjects[0].ClaimedSize, 5000u);
}

TEST(PptRecords, OverlongLengthsAreClippedToTheirContainer) {
    // The atom inside claims 1000 bytes; its container holds 20. The object
    // after the container must be found by the walk itself, where it is.
    const Bytes liar = Record(0, 0, 0x0FBA, Bytes(12, 0xAA), 1000);
    const Bytes box = Container(0x03F8, liar);
    const Bytes obj = StoredObject(FakeCompoundFile(100, 1));
    // The last top-level record claims more than the stream holds.
    const Bytes tail = Container(0x03E8, Record(0, 0, 0x0FBA, Bytes(4, 0)), 0x7FFFFFFF);
    const Bytes stream = Cat({box, obj, tail, Bytes{1, 2, 3}});
    const PptRecordWalk w = Walk(stream);
    ASSERT_EQ(w.OleObjects.size(), 1u);
    EXPECT_EQ(w.OleObjects[0].Offset, box.size());
    EXPECT_FALSE(w.OleObjects[0].FoundBySearch);
    // The two clipped records are the lying atom and the tail container; the first sits at offset
    // 8, right after the 0x03F8 header.
    EXPECT_EQ(w.ClippedRecords, 2u);
    EXPECT_EQ(w.FirstClippedAt, 8u);
    // The clipped tail container ends at the stream's end: 3 stray bytes there.
    EXPECT_EQ(w.ShortTails, 1u);
    // Five records: the 0x03F8 container, its atom, the stored object, the tail container and its
    // atom; the three stray bytes are too few for a header and count as a short tail, not a
    // record.
    EXPECT_EQ(w.Records, 5u);

    // An object whose own length runs past the stream: clipped, payload kept.
    const Bytes cut = Record(0, 0, 0x1011, FakeCompoundFile(50, 3), 5000);
    const PptRecordWalk c = Walk(cut);
    ASSERT_EQ(c.OleObjects.size(), 1u);
    EXPECT_TRUE(c.OleObjects[0].Clipped);
    EXPECT_EQ(c.OleObjects[0].RecordLength, 5000u);
    EXPECT_EQ(c.OleObjects[0].Payload.size, 50u);
    PptOleBytes b;
    ReadPptOleObject(c.OleObjects[0], kEmbeddedInflateLimit, &b);
    // A stored object cut short reads as Truncated yet still hands back the 50 bytes it has.
    EXPECT_EQ(b.End, InflateEnd::Truncated);
    EXPECT_EQ(b.Bytes.size(), 50u);
}

TEST(PptRecords, DepthLimitStopsTheWalkAndTheSearchStillFindsTheObject) {
    Bytes deep = CompressedObject(Plain(300, 9), 300);
    // Each wrap puts one 8-byte container header in front, so after limit + 10 wraps the object
    // starts at (limit + 10) * 8, ten levels below where the walk stops.
    for (uint32_t i = 0; i < kPptRecordDepthLimit + 10; ++i) deep = Container(0x03E8, deep);
    const PptRecordWalk w = Walk(deep);
    EXPECT_TRUE(w.DepthLimitReached);
    // MaxDepth stops at the limit itself, not at the real nesting depth.
    EXPECT_EQ(w.MaxDepth, kPptRecordDepthLimit);
    ASSERT_EQ(w.OleObjects.size(), 1u);
    // The walk never reaches the object, so only the search can report it.
    EXPECT_TRUE(w.OleObjects[0].FoundBySearch);
    EXPECT_EQ(w.OleObjects[0].Offset, uint64_t{kPptRecordDepthLimit + 10} * 8);
}

TEST(PptRecords, RecordLimitIsReported) {
    Bytes stream;
    // Each empty atom is exactly its 8-byte header, so limit + 1 of them take (limit + 1) * 8
    // bytes.
    stream.reserve(uint64_t{kPptRecordLimit + 1} * 8);
    for (uint32_t i = 0; i <= kPptRecordLimit; ++i) {
        const Bytes r = Record(0, 0, 0x0FBA, {});
        stream.insert(stream.end(), r.begin(), r.end());
    }
    const PptRecordWalk w = Walk(stream);
    EXPECT_TRUE(w.RecordLimitReached);
    // Exactly the limit is counted; the one record beyond it is where the walk stops and sets the
    // flag.
    EXPECT_EQ(w.Records, kPptRecordLimit);
}

TEST(PptRecords, SearchTakesOnlyPlausibleHiddenRecords) {
    const Bytes hidden = CompressedObject(Plain(2000, 4), 2000);
    const Bytes hiddenStored = StoredObject(FakeCompoundFile(80, 5));
    // A bogus header pattern whose body is neither zlib nor a compound file.
    const Bytes bogus = Record(0, 0, 0x1011, Bytes(40, 0x11));
    const Bytes bogusZ = Record(0, 1, 0x1011, Bytes(40, 0x11));
    // A walked stored object whose payload holds an ExOleObjStg of its own
    // (an embedded presentation, or a decoy wrapping the real record): found
    // too, and said to lie inside another object.
    const Bytes nestedInPayload = StoredObject(Cat({FakeCompoundFile(16, 0), hidden}));
    // The first record claims to cover everything after it.
    const Bytes lead = Record(0, 0, 0x0FBA, Bytes(4, 0), 0x7FFFFFF0);
    const Bytes stream = Cat({nestedInPayload, lead, bogus, hidden, bogusZ, hiddenStored});
    const PptRecordWalk w = Walk(stream);
    // Four are taken: the walked stored object, the compressed one inside its payload, and the two
    // hidden ones; both bogus headers are skipped.
    ASSERT_EQ(w.OleObjects.size(), 4u);
    EXPECT_FALSE(w.OleObjects[0].FoundBySearch || w.OleObjects[0].InsideObject);
    EXPECT_EQ(w.OleObjects[0].Offset, 0u);
    EXPECT_TRUE(w.OleObjects[1].FoundBySearch && w.OleObjects[1].InsideObject);
    EXPECT_EQ(w.OleObjects[1].Offset, 8u + 16u);
    // hidden follows nestedInPayload, the 12-byte lead and the 48-byte bogus record; hiddenStored
    // then follows hidden and the 48-byte bogusZ.
    const uint64_t hiddenAt = nestedInPayload.size() + lead.size() + bogus.size();
    EXPECT_TRUE(w.OleObjects[2].FoundBySearch);
    EXPECT_EQ(w.OleObjects[2].Offset, hiddenAt);
    EXPECT_TRUE(w.OleObjects[3].FoundBySearch);
    EXPECT_EQ(w.OleObjects[3].Offset, hiddenAt + hidden.size() + bogusZ.size());
    // For these inputs every object, stored or compressed, walked or searched, reports
    // NoDirectory.
    for (const PptOleObject& o : w.OleObjects) EXPECT_EQ(o.State, PptObjectState::NoDirectory);
    PptOleBytes b;
    // A searched object reads the same as a walked one: all 2000 plain bytes.
    ReadPptOleObject(w.OleObjects[2], kEmbeddedInflateLimit, &b);
    EXPECT_EQ(b.Bytes, Plain(2000, 4));
}

TEST(PptRecords, PayloadEndsAreNamed) {
    const Bytes plain = Plain(10000, 2);
    Bytes z = Zlib(plain);
    // Half of the zlib stream, so inflation runs out of input before the stream's end.
    Bytes cutZ(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
    Bytes badZ = z;
    // The deflate data itself is untouched, so all 10000 bytes still come out, yet the end is
    // reported as Damaged.
    badZ[z.size() - 1] ^= 0xFF;  // the Adler-32 at its end
    // Builds a compressed object record: a 4-byte stated plain size, then the given zlib bytes,
    // under instance 1.
    auto compressed = [](const Bytes& data, uint32_t stated) {
        Bytes body;
        Add32(body, stated);
        body.insert(body.end(), data.begin(), data.end());
        return Record(0, 1, 0x1011, body);
    };
    // Disagrees means the stated size and the output differ: with limit 4096, a stated 10000 lies
    // beyond the limit and is not contradicted, while a stated 100 is already exceeded and is. A
    // Size of SIZE_MAX marks a row whose output length goes unchecked.
    const struct Case {
        const char* Name;
        Bytes Record;
        size_t Limit;
        InflateEnd End;
        bool Disagrees;
        size_t Size;  // bytes produced, when known
    } cases[] = {
        {"exact", compressed(z, 10000), kEmbeddedInflateLimit, InflateEnd::Complete, false, 10000},
        {"stated too small", compressed(z, 9999), kEmbeddedInflateLimit, InflateEnd::Complete, true, 10000},
        {"stated too large", compressed(z, 20000), kEmbeddedInflateLimit, InflateEnd::Complete, true, 10000},
        {"limit, stated beyond it", compressed(z, 10000), 4096, InflateEnd::Limit, false, 4096},
        {"limit, stated within it", compressed(z, 100), 4096, InflateEnd::Limit, true, 4096},
        {"zlib cut", compressed(cutZ, 10000), kEmbeddedInflateLimit, InflateEnd::Truncated, false, SIZE_MAX},
        {"zlib checksum wrong", compressed(badZ, 10000), kEmbeddedInflateLimit, InflateEnd::Damaged, false, 10000},
        {"no room for the size", Record(0, 1, 0x1011, Bytes{1, 2}), kEmbeddedInflateLimit, InflateEnd::Truncated,
         false, 0},
        {"stored beyond the limit", StoredObject(plain), 100, InflateEnd::Limit, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const PptRecordWalk w = Walk(c.Record);
        ASSERT_EQ(w.OleObjects.size(), 1u);
        PptOleBytes b;
        ReadPptOleObject(w.OleObjects[0], c.Limit, &b);
        EXPECT_EQ(b.End, c.End);
        EXPECT_EQ(b.SizeDisagrees, c.Disagrees);
        // Only the zlib-cut row skips this check; its end kind and the limit bound are still
        // checked.
        if (c.Size != SIZE_MAX) {
            EXPECT_EQ(b.Bytes.size(), c.Size);
        }
        // Whatever the end, the output never exceeds the limit passed to the read: 4096 in the
        // limit rows and 100 for the 10000-byte stored object.
        EXPECT_LE(b.Bytes.size(), c.Limit);
    }
}

TEST(PptRecords, CryptSessionIsFoundWalkedOrHidden) {
    // On the walk's path, at the top level: its body is not walked as records.
    const Bytes walked = Cat({Container(0x03E8, Record(0, 0, 0x0FBA, Bytes(4, 0))), CryptSession(4, 2)});
    PptRecordWalk w = Walk(walked);
    ASSERT_EQ(w.CryptSessions.size(), 1u);
    EXPECT_FALSE(w.CryptSessions[0].FoundBySearch);
    EXPECT_EQ(w.CryptSessions[0].VersionMajor, 4);
    EXPECT_EQ(w.CryptSessions[0].VersionMinor, 2);
    // Three records: the container, its atom and the crypt session; nothing inside the session's
    // body is counted.
    EXPECT_EQ(w.Records, 3u);

    // Behind encrypted bytes that read as a record claiming the rest.
    const Bytes hidden = Cat({Record(0x3, 0x51, 0x9A2C, Bytes(30, 0x5C), 0xFFFFFFF0), CryptSession(2, 2)});
    w = Walk(hidden);
    ASSERT_EQ(w.CryptSessions.size(), 1u);
    EXPECT_TRUE(w.CryptSessions[0].FoundBySearch);

    // A record of the type that is no container, and a hidden one of another
    // version, are not taken.
    EXPECT_TRUE(Walk(CryptSession(4, 2, 0x0)).CryptSessions.empty());
    // The empty atom's 0xFFFF length hides the 1.1 session from the walk, and the search passes it
    // over for its version.
    EXPECT_TRUE(Walk(Cat({Record(0, 0, 0x0FBA, {}, 0xFFFF), CryptSession(1, 1)})).CryptSessions.empty());
}

TEST(PptRecords, ShortAndEmptyStreams) {
    // Any 1 to 7 bytes is too short for an 8-byte header: no record and one short tail; an empty
    // stream has neither.
    for (size_t n = 0; n < 8; ++n) {
        const PptRecordWalk w = Walk(Bytes(n, 0x0F));
        EXPECT_EQ(w.Records, 0u);
        EXPECT_EQ(w.ShortTails, n == 0 ? 0u : 1u);
    }
}

// ---- Ole10Native ------------------------------------------------------------

TEST(Ole10NativePackage, ReadsEveryField) {
    // Default Package fields except for Data, so the expected names come from p itself.
    Package p;
    p.Data = Plain(333, 6);
    const Bytes s = PackageStream(p);
    Ole10Native o;
    ASSERT_TRUE(ParseOle10Native(View(s), &o));
    EXPECT_FALSE(o.TotalSizeDisagrees || o.Truncated || o.NameUnterminated || o.NameCut || o.TempPathClipped ||
                 o.DataClipped || o.UnicodeClipped);
    // 2 and 3 are the flags and kind values PackageStream writes, read back unchanged.
    EXPECT_EQ(o.Flags, 2);
    EXPECT_EQ(o.Label, p.Label);
    EXPECT_EQ(o.OriginalPath, p.OriginalPath);
    EXPECT_EQ(o.Kind, 3);
    EXPECT_EQ(o.TempPath, p.TempPath);
    EXPECT_EQ(o.ClaimedDataSize, 333u);
    EXPECT_EQ(Bytes(o.Data.data, o.Data.data + o.Data.size), p.Data);
    // Three Unicode names follow the data, in the order temp path, label, original path.
    EXPECT_EQ(o.UnicodeNames, 3u);
    EXPECT_EQ(o.TempPathUnicode, u"C:\\Temp\\payload.vbs");
    EXPECT_EQ(o.LabelUnicode, u"payload.vbs");
    EXPECT_EQ(o.OriginalPathUnicode, u"C:\\Users\\a\\payload.vbs");
}

TEST(Ole10NativePackage, DamageIsClippedAndNamed) {
    Package p;
    p.Unicode = false;
    const Bytes whole = PackageStream(p);
    // In the ANSI layout a 4-byte total size and 2-byte flags put the label at 6; each name ends
    // in a NUL; 4 bytes (a 2-byte reserved field and the 2-byte kind) separate the original path
    // from the temp path's 4-byte length; the data length follows the temp path and its NUL.
    const size_t labelAt = 6, pathAt = labelAt + p.Label.size() + 1;
    const size_t tempLenAt = pathAt + p.OriginalPath.size() + 1 + 4;
    const size_t dataLenAt = tempLenAt + 4 + p.TempPath.size() + 1;
    // Keeps the first n bytes of the whole stream.
    auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<long>(n)); };
    // Copies the whole stream and overwrites one 32-bit field, leaving everything else intact.
    auto patch32 = [&](size_t at, uint32_t v) {
        Bytes b = whole;
        cfbfix::Put32(b, at, v);
        return b;
    };
    Bytes withUnicode = PackageStream(Package{});
    // Counting back from the end past the original path's UTF-16 characters and its 4-byte count
    // reaches that count; 0x40000000 characters cannot fit, so only the first two Unicode names
    // are read.
    cfbfix::Put32(withUnicode, withUnicode.size() - 4 - 2 * Package{}.OriginalPath.size(), 0x40000000);
    // Every cut before the data leaves no data and a total size that no longer matches the stream;
    // a cut three bytes into the label also leaves it unterminated. Patched lengths clip the field
    // they govern instead of ending the parse.
    const struct Case {
        const char* Name;
        Bytes Stream;
        bool HasData, Truncated, Unterminated, TempClipped, DataClipped, UnicodeClipped, TotalDisagrees;
        size_t DataSize;
    } cases[] = {
        {"empty", {}, false, true, false, false, false, false, false, 0},
        {"inside the label", cut(labelAt + 3), false, true, true, false, false, false, true, 0},
        {"after the path", cut(pathAt + p.OriginalPath.size() + 1), false, true, false, false, false, false, true, 0},
        {"temp path past the end", patch32(tempLenAt, 0xFFFFFFF0), false, true, false, true, false, false, false, 0},
        {"no data size", cut(dataLenAt + 2), false, true, false, false, false, false, true, 0},
        {"data past the end", patch32(dataLenAt, 100000), true, false, false, false, true, false, false,
         p.Data.size()},
        {"total size wrong", patch32(0, 5), true, false, false, false, false, false, true, p.Data.size()},
        {"unicode count past the end", withUnicode, true, false, false, false, false, true, false, p.Data.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Ole10Native o;
        // The return value is HasData: a package without readable data fails even when its names
        // were read.
        EXPECT_EQ(ParseOle10Native(View(c.Stream), &o), c.HasData);
        EXPECT_EQ(o.HasData, c.HasData);
        EXPECT_EQ(o.Truncated, c.Truncated);
        EXPECT_EQ(o.NameUnterminated, c.Unterminated);
        EXPECT_EQ(o.TempPathClipped, c.TempClipped);
        EXPECT_EQ(o.DataClipped, c.DataClipped);
        EXPECT_EQ(o.UnicodeClipped, c.UnicodeClipped);
        EXPECT_EQ(o.TotalSizeDisagrees, c.TotalDisagrees);
        EXPECT_EQ(o.Data.size, c.DataSize);
        // Data is a view into the parsed stream, so its bytes must lie within the stream's own
        // range.
        if (o.Data.size > 0) {
            EXPECT_GE(o.Data.data, c.Stream.data());
            EXPECT_LE(o.Data.data + o.Data.size, c.Stream.data() + c.Stream.size());
        }
    }
    Ole10Native o;
    ParseOle10Native(View(withUnicode), &o);
    // With the third count clipped, the two names before it are still kept.
    EXPECT_EQ(o.UnicodeNames, 2u);
    EXPECT_EQ(o.LabelUnicode, u"payload.vbs");
}

TEST(Ole10NativePackage, LongNamesAreCut) {
    Package p;
    // A label 103 characters over the limit, ending in .js.
    p.Label = std::string(kPackageNameLimit + 100, 'x') + ".js";
    p.Unicode = false;
    const Bytes s = PackageStream(p);
    Ole10Native o;
    ASSERT_TRUE(ParseOle10Native(View(s), &o));
    EXPECT_TRUE(o.NameCut);
    // The label is cut to exactly the limit, yet the parse skips to its NUL, so the original path
    // after it still reads correctly.
    EXPECT_EQ(o.Label.size(), kPackageNameLimit);
    EXPECT_EQ(o.OriginalPath, p.OriginalPath);  // parsing went on past the whole label
}

TEST(Ole10NativePackage, Classifier) {
    // A PE header wins over the name (notes.txt still counts as executable); MZ alone, or an
    // e_lfanew pointing outside the data, does not. Script extensions count only in the last path
    // component, ignoring case and trailing dots and spaces, and must match a table entry in full
    // length.
    const struct Case {
        const char* Name;
        Bytes Data;
        const char* Path;
        PackageKind Kind;
        const char* Why;
    } cases[] = {
        {"pe", TinyPe(), "C:\\a\\notes.txt", PackageKind::Executable, "PE header"},
        {"pe far in", TinyPe(0x200), "x", PackageKind::Executable, "PE header"},
        {"mz whose e_lfanew leaves the data", TinyPe(0x40, 0x7FFFFFF0), "x.txt", PackageKind::Other, ""},
        {"mz alone", Bytes{'M', 'Z'}, "x.doc", PackageKind::Other, ""},
        {"vbs", Bytes{1}, "C:\\a\\run.vbs", PackageKind::Script, ".vbs"},
        {"upper case", Bytes{1}, "C:\\A\\RUN.JSE", PackageKind::Script, ".jse"},
        {"trailing dots and spaces", Bytes{1}, "C:\\a\\run.hta. . ", PackageKind::Script, ".hta"},
        {"lnk", Bytes{1}, "invoice.pdf.lnk", PackageKind::Script, ".lnk"},
        {"dot in a folder only", Bytes{1}, "C:\\a.bat\\readme", PackageKind::Other, ""},
        {"extension longer than one in the table", Bytes{1}, "C:\\a\\x.jsx", PackageKind::Other, ""},
        {"extension shorter", Bytes{1}, "x.j", PackageKind::Other, ""},
        {"no name", Bytes{1}, "", PackageKind::Other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Package p;
        p.Data = c.Data;
        // Label and temp path are cleared, so the original path is the only name the classifier
        // sees.
        p.Label = "";
        p.TempPath = "";
        p.OriginalPath = c.Path;
        p.Unicode = false;
        Ole10Native o;
        const Bytes stream = PackageStream(p);  // the parse keeps views into it
        ParseOle10Native(View(stream), &o);
        // Why names the evidence: "PE header", the lowercase extension, or an empty string for
        // Other.
        const PackageClass k = ClassifyPackage(o);
        EXPECT_EQ(k.Kind, c.Kind);
        EXPECT_STREQ(k.Why, c.Why);
    }
    // A name found only in the Unicode tail still counts.
    Package p;
    p.Label = p.OriginalPath = p.TempPath = "";
    // With all names empty and Unicode on, the stream ends in three empty Unicode names.
    Bytes s = PackageStream(p);
    Bytes tail;
    AddUnicode(tail, "");
    AddUnicode(tail, "");
    AddUnicode(tail, "C:\\x\\stage.ps1");
    // The three empty Unicode names take 4 bytes each, so dropping 12 bytes removes them before
    // the built tail goes on.
    s.resize(s.size() - 12);
    s.insert(s.end(), tail.begin(), tail.end());
    Ole10Native o;
    ParseOle10Native(View(s), &o);
    // The ANSI names are empty, so the .ps1 comes from the Unicode original path.
    EXPECT_STREQ(ClassifyPackage(o).Why, ".ps1");
    // Case folding does not turn ä into a, so no script extension is returned.
    EXPECT_EQ(ScriptExtension(std::u16string_view(u"a.B\u00E4t")), nullptr);
}

// Which streams are packages: the class first (any case), else the layout,
// which must fit exactly.
TEST(Ole10NativePackage, PackageLayoutAndClass) {
    Package p;
    // One stream with the three Unicode names, and after the next line one without them.
    const Bytes unicode = PackageStream(p);
    p.Unicode = false;
    const Bytes plain = PackageStream(p);
    auto patched = [](Bytes b, size_t at, uint32_t v) {
        cfbfix::Put32(b, at, v);
        return b;
    };
    // Appends bytes and rewrites the total size to the new length minus its own 4 bytes, so only
    // the tail under test can break the layout, not the size field.
    auto grown = [](Bytes b, std::initializer_list<uint8_t> tail) {
        b.insert(b.end(), tail);
        cfbfix::Put32(b, 0, static_cast<uint32_t>(b.size() - 4));
        return b;
    };
    // Same offsets as in the damage cases: label at 6, NUL-ended names, 4 bytes before the temp
    // path's length, the data length after the temp path's NUL.
    const size_t tempLenAt = 6 + p.Label.size() + 1 + p.OriginalPath.size() + 1 + 4;
    const size_t dataLenAt = tempLenAt + 4 + p.TempPath.size() + 1;
    Bytes twoNames = plain;
    AddUnicode(twoNames, "a");
    AddUnicode(twoNames, "b");
    // The total size is fixed up, so only the count of Unicode names, two instead of three, keeps
    // this from fitting.
    cfbfix::Put32(twoNames, 0, static_cast<uint32_t>(twoNames.size() - 4));
    // A link: label, path, reserved, kind 1, a u16 and the target's path.
    Bytes link = {0, 0, 0, 0, 2, 0};
    // Label then path, each copied with its NUL.
    for (const char* part : {"calc.exe", "C:\\Windows\\calc.exe"}) link.insert(link.end(), part, part + std::strlen(part) + 1);
    Add16(link, 0);
    Add16(link, kPackageLink);
    Add16(link, 1);
    // The target's path reuses the default temp path and ends in a NUL; nothing follows it.
    link.insert(link.end(), p.TempPath.begin(), p.TempPath.end());
    link.push_back(0);
    // The total size covers everything after its own 4 bytes.
    cfbfix::Put32(link, 0, static_cast<uint32_t>(link.size() - 4));
    Bytes nulInTemp = plain;
    // Zeroes the fourth character of the temp path while its length still counts the whole path,
    // so the name ends early inside its stated length.
    nulInTemp[tempLenAt + 4 + 3] = 0;
    // Native data of another class: a size and opaque bytes.
    Bytes other;
    Add32(other, 300);
    for (int i = 0; i < 300; ++i) other.push_back(static_cast<uint8_t>(i * 37 + 11));
    // A layout fits only with the total size equal to the bytes after it, each length matching
    // what is present, and nothing after the data or the Unicode names but at most three zero
    // bytes: two or three zeros fit, four zeros or one non-zero byte do not.
    const struct Case {
        const char* Name;
        Bytes Stream;
        bool Fits;
    } cases[] = {
        {"with Unicode names", unicode, true},
        {"without", plain, true},
        {"total size one short", patched(plain, 0, static_cast<uint32_t>(plain.size() - 5)), false},
        {"zero padding after the data", grown(plain, {0, 0}), true},
        {"zero padding after the names", grown(unicode, {0, 0, 0}), true},
        {"four zero bytes after the data", grown(plain, {0, 0, 0, 0}), false},
        {"a byte after the data", grown(plain, {1}), false},
        {"two Unicode names only", twoNames, false},
        {"a byte after the Unicode names", grown(unicode, {7}), false},
        {"a link", link, true},
        {"a link with a byte after its path", grown(link, {1}), false},
        {"temp path length one short", patched(plain, tempLenAt, static_cast<uint32_t>(p.TempPath.size())), false},
        {"NUL inside the temp path", nulInTemp, false},
        {"data size past the end", patched(plain, dataLenAt, 100000), false},
        {"cut", Bytes(plain.begin(), plain.begin() + 20), false},
        {"empty", {}, false},
        {"native data of another class", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FitsPackageLayout(View(c.Stream)), c.Fits);
        // With an empty class the decision rests on the layout alone, so ByLayout follows Fits and
        // ByClass stays false.
        const Ole10NativeReading r = DecideOle10Native(View(c.Stream), "");
        EXPECT_EQ(r.AsPackage, c.Fits);
        EXPECT_EQ(r.ByLayout, c.Fits);
        EXPECT_FALSE(r.ByClass);
    }

    // The class decides when it says Package, in any case; other classes
    // leave it to the layout.
    for (const char* cls : {"Package", "package", "PACKAGE", "pAcKaGe"}) {
        SCOPED_TRACE(cls);
        // These bytes do not fit the layout, so only the class makes them a package.
        const Ole10NativeReading r = DecideOle10Native(View(other), cls);
        EXPECT_TRUE(r.AsPackage && r.ByClass && !r.ByLayout);
    }
    // Matching is on the whole name: a trailing space, an extra word or a missing letter each
    // fail.
    for (const char* cls : {"Packager Shell Object", "Package ", "MS_ClipArt_Gallery", "Packag"}) {
        SCOPED_TRACE(cls);
        EXPECT_FALSE(IsPackageClass(cls));
        const Ole10NativeReading r = DecideOle10Native(View(other), cls);
        EXPECT_FALSE(r.AsPackage);
        EXPECT_EQ(r.ClassName, cls);
        // The non-package reading keeps the class and exposes the 4-byte size and the 300 bytes
        // right after it, pointing into the stream.
        EXPECT_EQ(r.ClaimedSize, 300u);
        EXPECT_EQ(r.Native.size, 300u);
        EXPECT_EQ(r.Native.data, other.data() + 4);
        EXPECT_FALSE(r.NativeClipped);
    }
    // A class other than Package does not block a layout that fits.
    EXPECT_TRUE(DecideOle10Native(View(unicode), "MS_ClipArt_Gallery").AsPackage);  // the layout fits exactly
    // The size says 5000 but 300 bytes follow, so Native is clipped to the 300 present and
    // flagged.
    const Ole10NativeReading clipped = DecideOle10Native(View(patched(other, 0, 5000)), "Equation.3");
    EXPECT_TRUE(clipped.NativeClipped);
    EXPECT_EQ(clipped.Native.size, 300u);
    // Class names compare without regard to case, but every other character must match.
    EXPECT_TRUE(ClassNamesEqual("Word.Document.8", "WORD.document.8"));
    EXPECT_FALSE(ClassNamesEqual("Word.Document.8", "Word.Document.6"));
}

// The ProgID of a CompObj stream, after each form of clipboard format.
TEST(Ole10NativePackage, CompObjClass) {
    // A length that counts the terminating NUL, the characters, then the NUL: "Package" takes 4 +
    // 8 bytes.
    auto ansi = [](Bytes& b, const std::string& s) {
        Add32(b, static_cast<uint32_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    };
    // A 28-byte header, the user type string, the clipboard format in whichever form the caller
    // writes, the ProgID, then a trailing 32-bit value.
    auto compObj = [&](const std::function<void(Bytes&)>& clipboard, const std::string& progId) {
        Bytes b = {0x01, 0x00, 0xFE, 0xFF, 0x03, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        b.resize(28, 0);
        ansi(b, "Microsoft Clip Gallery");
        clipboard(b);
        ansi(b, progId);
        Add32(b, 0x71B239F4);
        return b;
    };
    const Bytes named = compObj([&](Bytes& b) { ansi(b, "MS_ClipArt_Gallery"); }, "MS_ClipArt_Gallery");
    // A zero length stands for no clipboard format.
    const Bytes none = compObj([](Bytes& b) { Add32(b, 0); }, "Package");
    // 0xFFFFFFFF followed by a 32-bit standard format number.
    const Bytes standard = compObj([](Bytes& b) { Add32(b, 0xFFFFFFFF); Add32(b, 3); }, "Word.Document.8");
    // An empty ProgID is written as length 1 and a lone NUL; reading it must fail.
    const Bytes empty = compObj([](Bytes& b) { Add32(b, 0); }, "");
    // Dropping 7 bytes removes the trailing 4-byte value and the last 3 bytes of "Package" with
    // its NUL, so the ProgID ends inside its stated length. Offset 28, right after the header,
    // holds the user type's length.
    const struct Case {
        const char* Name;
        Bytes Stream;
        bool Ok;
        std::string Class;
    } cases[] = {
        {"named clipboard format", named, true, "MS_ClipArt_Gallery"},
        {"no clipboard format", none, true, "Package"},
        {"standard clipboard format", standard, true, "Word.Document.8"},
        {"empty ProgID", empty, false, ""},
        {"cut inside the ProgID", Bytes(none.begin(), none.end() - 7), false, ""},
        {"user type length past the end", [&] { Bytes b = none; cfbfix::Put32(b, 28, 0xFFFFFFF0); return b; }(), false, ""},
        {"header only", Bytes(none.begin(), none.begin() + 28), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starting from a non-empty value shows that a failed read clears the output rather than
        // leaving it.
        std::string cls = "stale";
        EXPECT_EQ(ReadCompObjClass(View(c.Stream), &cls), c.Ok);
        EXPECT_EQ(cls, c.Class);
    }
}

// ---- Encryption -------------------------------------------------------------

struct Detected {
    // Each pair is a finding's text and the stream it was found in.
    std::vector<std::pair<std::string, std::string>> Findings;  // text, stream
    bool Encrypted = false;
    bool Locked = false;
};

// Builds a compound file whose root holds the given entries as siblings, opens it and runs
// DetectEncryption over the root's children, flattening the report into strings and flags. A
// failed open is reported through EXPECT, so detection still runs.
Detected Detect(const std::vector<cfbfix::Entry>& kids) {
    cfbfix::Plan plan;
    plan.Entries.push_back(cfbfix::Root());
    std::vector<uint32_t> ids;
    for (const cfbfix::Entry& e : kids) {
        // Each entry's id is its index in plan.Entries; the root is 0, so the kids get 1, 2 and so
        // on.
        ids.push_back(static_cast<uint32_t>(plan.Entries.size()));
        plan.Entries.push_back(e);
    }
    cfbfix::ChainSiblings(plan, 0, ids);
    const cfbfix::Image img = cfbfix::Build(plan);
    CfbFile f;
    EXPECT_EQ(OpenCfb(ByteView{img.Bytes.data(), img.Bytes.size()}, &f), CfbOpenError::None);
    CfbEntrySet listed;
    // The root is taken into listed before its children are collected, the same order the VBA case
    // below uses.
    TakeCfbEntry(f, kCfbRootId, &listed);
    CfbChildren root;
    CollectCfbChildren(f, 0, &listed, &root);
    EncryptionReport r;
    DetectEncryption(f, root, &r);
    Detected d;
    for (const EncryptionFinding& x : r.Findings) d.Findings.push_back({EncryptionFindingText(x), x.Where});
    d.Encrypted = r.Encrypted;
    d.Locked = r.VbaLocked;
    return d;
}

// 0x200 zero bytes with a fixed 16-bit value at 0 and the flag word at offset 0x0A; only those
// flags vary between rows.
Bytes Fib(uint16_t flags) {
    Bytes b(0x200, 0);
    cfbfix::Put16(b, 0, 0xA5EC);
    cfbfix::Put16(b, 0x0A, flags);
    return b;
}
// Major and minor as 16-bit values, then a 32-bit flags value, zero-padded to 64 bytes.
Bytes Version(uint16_t major, uint16_t minor, uint32_t flags = 0) {
    Bytes b;
    Add16(b, major);
    Add16(b, minor);
    Add32(b, flags);
    b.resize(64, 0);
    return b;
}

TEST(Encryption, WordSchemes) {
    // As the rows use them, enc marks encryption, obf with it selects xor, and table1 picks 1Table
    // over 0Table as the stream read for the version.
    const uint16_t enc = 0x0100, obf = 0x8000, table1 = 0x0200;
    // Version 1.1 gives rc4, 2.2 and 4.2 give cryptoapi, 3.3 is unknown. Xor is reported at
    // WordDocument, and so is a table named by the flags but absent; an empty named table still
    // reports at the table.
    const struct Case {
        const char* Name;
        uint16_t Flags;
        const char16_t* Table;
        Bytes Header;
        bool Found;
        const char* Scheme;
        const char* Where;
    } cases[] = {
        {"plain", table1, u"1Table", Version(1, 1), false, "word encrypted, scheme unknown", ""},
        {"xor", enc | obf | table1, u"1Table", Version(1, 1), true, "word xor obfuscation", "WordDocument"},
        {"rc4", enc | table1, u"1Table", Version(1, 1), true, "word rc4", "1Table"},
        {"rc4 in 0Table", enc, u"0Table", Version(1, 1), true, "word rc4", "0Table"},
        {"cryptoapi 2.2", enc | table1, u"1Table", Version(2, 2), true, "word rc4 cryptoapi", "1Table"},
        {"cryptoapi 4.2", enc | table1, u"1Table", Version(4, 2), true, "word rc4 cryptoapi", "1Table"},
        {"other version", enc | table1, u"1Table", Version(3, 3), true, "word encrypted, scheme unknown", "1Table"},
        {"table the FIB does not name", enc | table1, u"0Table", Version(1, 1), true, "word encrypted, scheme unknown",
         "WordDocument"},
        {"empty table", enc | table1, u"1Table", Bytes{}, true, "word encrypted, scheme unknown", "1Table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Detected d = Detect({cfbfix::Stream(u"WordDocument", Fib(c.Flags)), cfbfix::Stream(c.Table, c.Header)});
        // Without the encryption flag nothing is reported, and that row's scheme and place go
        // unchecked.
        ASSERT_EQ(d.Findings.size(), c.Found ? 1u : 0u);
        EXPECT_EQ(d.Encrypted, c.Found);
        if (!c.Found) continue;
        EXPECT_EQ(d.Findings[0].first, c.Scheme);
        EXPECT_EQ(d.Findings[0].second, c.Where);
    }
}

// Each record is a 16-bit type, a 16-bit body length and the body, back to back.
Bytes Biff(std::initializer_list<std::pair<uint16_t, Bytes>> records) {
    Bytes b;
    for (const auto& [type, body] : records) {
        Add16(b, type);
        Add16(b, static_cast<uint16_t>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

TEST(Encryption, ExcelFilePass) {
    using S = CryptoScheme;
    // The two BOF bodies differ only in their second byte; with bof5 a 4-byte FilePass body reads
    // as Xor.
    const Bytes bof8 = {0x00, 0x06, 0x05, 0x00, 0, 0, 0, 0};
    const Bytes bof5 = {0x00, 0x05, 0x05, 0x00, 0, 0, 0, 0};
    // A FilePass body for the RC4 family: a 16-bit type 1, then major and minor, zero-padded to 54
    // bytes.
    auto rc4 = [](uint16_t major, uint16_t minor) {
        Bytes b{1, 0};
        Add16(b, major);
        Add16(b, minor);
        b.resize(54, 0);
        return b;
    };
    // Type 0, then four key bytes: the xor form.
    const Bytes xor8 = {0, 0, 0x12, 0x34, 0x56, 0x78};
    // Only a FilePass between the first BOF and the globals' EOF (0x000A) counts: one after that
    // EOF is not seen, a stream without a BOF gives nothing, and a BOF claiming 0xFFFF bytes in a
    // 5-byte stream is not read. Versions 1.1 and 4.2 give Rc4 and Rc4CryptoApi; other versions,
    // an unknown type or an empty body give Unknown.
    const struct Case {
        const char* Name;
        Bytes Stream;
        bool Found;
        S Scheme;
    } cases[] = {
        {"xor", Biff({{0x0809, bof8}, {0x002F, xor8}, {0x000A, {}}}), true, S::Xor},
        {"rc4", Biff({{0x0809, bof8}, {0x00E1, {0, 0}}, {0x002F, rc4(1, 1)}}), true, S::Rc4},
        {"cryptoapi", Biff({{0x0809, bof8}, {0x002F, rc4(4, 2)}}), true, S::Rc4CryptoApi},
        {"rc4 of another version", Biff({{0x0809, bof8}, {0x002F, rc4(9, 9)}}), true, S::Unknown},
        {"unknown type", Biff({{0x0809, bof8}, {0x002F, {7, 0}}}), true, S::Unknown},
        {"empty filepass", Biff({{0x0809, bof8}, {0x002F, {}}}), true, S::Unknown},
        {"biff5", Biff({{0x0809, bof5}, {0x002F, {0x12, 0x34, 0x56, 0x78}}}), true, S::Xor},
        {"junk before the first bof", Biff({{0x1234, {1, 2, 3}}, {0x002F, xor8}, {0x0809, bof8}, {0x002F, xor8}}),
         true, S::Xor},
        {"none", Biff({{0x0809, bof8}, {0x0042, {0xE4, 0x04}}, {0x000A, {}}}), false, S::Xor},
        {"only after the globals' eof", Biff({{0x0809, bof8}, {0x000A, {}}, {0x0809, bof8}, {0x002F, xor8}}), false,
         S::Xor},
        {"no bof", Biff({{0x002F, xor8}}), false, S::Xor},
        {"bof cut short", Bytes{0x09, 0x08, 0xFF, 0xFF, 0x00}, false, S::Xor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FilePass fp;
        EXPECT_EQ(FindFilePass(View(c.Stream), &fp), c.Found);
        if (c.Found) {
            // Scheme is checked only for rows where a FilePass was found.
            EXPECT_EQ(fp.Scheme, c.Scheme);
        }
    }
    // Through the compound file, a BIFF5 FilePass in a stream named Book is reported with Book as
    // its place.
    const Detected d = Detect({cfbfix::Stream(u"Book", Biff({{0x0809, bof5}, {0x002F, {1, 2, 3, 4}}}))});
    ASSERT_EQ(d.Findings.size(), 1u);
    EXPECT_EQ(d.Findings[0].second, "Book");
}

// 4.4 is agile, 3.3 and 4.3 extensible, 2.2, 3.2 and 4.2 standard, and 1.1 unknown; every row
// passes flags 0x40 and is reported at EncryptionInfo.
TEST(Encryption, OoxmlAndPowerPoint) {
    const struct Case {
        uint16_t Major, Minor;
        const char* Scheme;
    } cases[] = {
        {4, 4, "ooxml agile encryption"}, {4, 3, "ooxml extensible encryption"}, {3, 3, "ooxml extensible encryption"}, {2, 2, "ooxml standard encryption"},
        {3, 2, "ooxml standard encryption"}, {4, 2, "ooxml standard encryption"}, {1, 1, "ooxml encrypted, scheme unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
        const Detected d = Detect({cfbfix::Stream(u"EncryptionInfo", Version(c.Major, c.Minor, 0x40)),
                                   cfbfix::Stream(u"EncryptedPackage", Bytes(100, 1))});
        ASSERT_EQ(d.Findings.size(), 1u);
        EXPECT_EQ(d.Findings[0].first, c.Scheme);
        EXPECT_EQ(d.Findings[0].second, "EncryptionInfo");
    }
    // A standard header whose flags name an external provider: extensible, as decryption says.
    EXPECT_EQ(Detect({cfbfix::Stream(u"EncryptionInfo", Version(4, 2, 0x34)), cfbfix::Stream(u"EncryptedPackage", Bytes(9, 1))})
                  .Findings.at(0)
                  .first,
              "ooxml extensible encryption");
    // EncryptionInfo without EncryptedPackage yields no finding at all.
    EXPECT_TRUE(Detect({cfbfix::Stream(u"EncryptionInfo", Version(4, 4))}).Findings.empty());
    // Two bytes cannot hold the version pair, yet with EncryptedPackage present a finding is still
    // made, with the scheme unknown.
    EXPECT_EQ(Detect({cfbfix::Stream(u"EncryptionInfo", Bytes{4, 0}), cfbfix::Stream(u"EncryptedPackage", Bytes{1})})
                  .Findings.at(0)
                  .first,
              "ooxml encrypted, scheme unknown");

    // A container holding an 8-byte atom, then an empty 0x0FF5 record: a walkable stream with no
    // crypt session.
    const Bytes plainPpt = Cat({Container(0x03E8, Record(0, 0, 0x0FBA, Bytes(8, 0))), Record(0, 0, 0x0FF5, {})});
    EXPECT_FALSE(Detect({cfbfix::Stream(u"PowerPoint Document", plainPpt)}).Encrypted);
    // A 4.2 crypt session is reported once, at the PowerPoint stream, even with EncryptedSummary
    // present too.
    const Detected crypt = Detect({cfbfix::Stream(u"PowerPoint Document", Cat({plainPpt, CryptSession(4, 2)})),
                                   cfbfix::Stream(u"EncryptedSummary", Bytes(50, 0))});
    ASSERT_EQ(crypt.Findings.size(), 1u);
    EXPECT_EQ(crypt.Findings[0].first, "powerpoint rc4 cryptoapi");
    EXPECT_EQ(crypt.Findings[0].second, "PowerPoint Document");
    // EncryptedSummary alone still marks encryption, with the scheme unknown and the summary
    // stream as its place.
    const Detected summary = Detect({cfbfix::Stream(u"PowerPoint Document", plainPpt),
                                     cfbfix::Stream(u"EncryptedSummary", Bytes(50, 0))});
    ASSERT_EQ(summary.Findings.size(), 1u);
    EXPECT_EQ(summary.Findings[0].first, "powerpoint encrypted, scheme unknown");
    EXPECT_EQ(summary.Findings[0].second, "EncryptedSummary");
}

// The VBA project's data encryption, for building DPB= values.
std::string EncodeProjectValue(uint8_t seed, uint8_t key, const Bytes& data) {
    // The header is seed, seed ^ 2 and seed ^ key. Each later byte is the plain byte XORed with
    // the sum of the encrypted byte two back and the previous plain byte, starting from key,
    // out[2] and out[1]. With seed 0x01 and key 0x77 the header is 01 03 76, and a first length
    // byte of 1 becomes 1 ^ (0x03 + 0x77) = 0x7B.
    Bytes out{seed, static_cast<uint8_t>(seed ^ 2), static_cast<uint8_t>(seed ^ key)};
    uint8_t plain1 = key, enc1 = out[2], enc2 = out[1];
    auto put = [&](uint8_t b) {
        const uint8_t e = static_cast<uint8_t>(b ^ static_cast<uint8_t>(enc2 + plain1));
        out.push_back(e);
        enc2 = enc1;
        enc1 = e;
        plain1 = b;
    };
    // (seed & 6) / 2 ignored bytes, 0 to 3: none for seeds 0x01, 0x08 and 0x00, one for 0x42,
    // three for 0xA6.
    for (int i = 0; i < (seed & 6) / 2; ++i) put(0x5A);
    // The data length in 4 bytes, low byte first.
    for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(data.size() >> (8 * i)));
    for (uint8_t b : data) put(b);
    std::string hex;
    char two[3];
    for (uint8_t b : out) {
        // Two uppercase hex digits per byte; the buffer holds them plus the NUL.
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

// PROJECT text with the given DPB line between the CMG and GC lines, each ending in CRLF, then a
// blank line and a section header.
Bytes ProjectText(const std::string& dpbLine) {
    const std::string t = "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\nDocument=ThisDocument/&H00000000\r\n"
                          "Name=\"Project\"\r\nCMG=\"0705D8E3D8EDDBF1DBF1DBF1DBF1\"\r\n" +
                          dpbLine + "GC=\"2E2C01FE02FE02\"\r\n\r\n[Host Extender Info]\r\n";
    return Bytes(t.begin(), t.end());
}

TEST(Encryption, VbaProjectPassword) {
    // 29 bytes, not all zero; data of one zero byte reads as no password, while one non-zero byte
    // or this hash reads as set.
    Bytes hash(29, 0x33);
    hash[0] = 0xFF;
    hash[28] = 0;
    // With seed 0 there are no ignored bytes, so 30 hex digits give 15 bytes: 3 header, 4 length
    // and 8 data, but the length says 29. A value that is not hex, or no value at all, cannot be
    // decoded either.
    const struct Case {
        const char* Name;
        std::string Line;
        VbaPassword Want;
    } cases[] = {
        {"no line", "", VbaPassword::NoLine},
        {"no password, seed with no ignored bytes", "DPB=\"" + EncodeProjectValue(0x01, 0x77, {0}) + "\"\r\n",
         VbaPassword::None},
        {"no password, three ignored bytes", "DPB=\"" + EncodeProjectValue(0xA6, 0x10, {0}) + "\"\r\n",
         VbaPassword::None},
        {"password hash", "DPB=\"" + EncodeProjectValue(0x42, 0xC3, hash) + "\"\r\n", VbaPassword::Set},
        {"one non-zero byte", "DPB=\"" + EncodeProjectValue(0x08, 0x01, {1}) + "\"\r\n", VbaPassword::Set},
        {"length past the value", "DPB=\"" + EncodeProjectValue(0x00, 0x01, hash).substr(0, 30) + "\"\r\n",
         VbaPassword::Undecodable},
        {"not hex", "DPB=\"XYZ123\"\r\n", VbaPassword::Undecodable},
        {"empty", "DPB=\r\n", VbaPassword::Undecodable},
        // Only a line that begins with DPB= counts; a lone CR ends a line too.
        {"inside another line", "X=\"DPB=" + EncodeProjectValue(0x42, 0xC3, hash) + "\"\r\n", VbaPassword::NoLine},
        {"after a lone CR", "X=1\rDPB=\"" + EncodeProjectValue(0x42, 0xC3, hash) + "\"\r\n", VbaPassword::Set},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // ProjectText's result lives until the end of this statement, long enough for the view
        // passed in.
        EXPECT_EQ(ProjectPassword(View(ProjectText(c.Line))), c.Want);
    }

    // In a compound file: found below any storage, apart from encryption.
    cfbfix::Plan plan;
    // Root(1) gives the root a child at index 1, the storage; setting its Child to 2 puts PROJECT
    // beneath it.
    plan.Entries = {cfbfix::Root(1), cfbfix::Storage(u"_VBA_PROJECT_CUR"),
                    cfbfix::Stream(u"PROJECT", ProjectText("DPB=\"" + EncodeProjectValue(0x42, 0xC3, hash) + "\"\r\n"))};
    plan.Entries[1].Child = 2;
    const cfbfix::Image img = cfbfix::Build(plan);
    CfbFile f;
    ASSERT_EQ(OpenCfb(ByteView{img.Bytes.data(), img.Bytes.size()}, &f), CfbOpenError::None);
    CfbEntrySet listed;
    TakeCfbEntry(f, kCfbRootId, &listed);
    CfbChildren root;
    CollectCfbChildren(f, 0, &listed, &root);
    EncryptionReport r;
    DetectEncryption(f, root, &r);
    // A locked project sets VbaLocked and adds a finding but leaves Encrypted false; Where joins
    // the storage and stream names with a slash.
    EXPECT_FALSE(r.Encrypted);
    EXPECT_TRUE(r.VbaLocked);
    ASSERT_EQ(r.Findings.size(), 1u);
    EXPECT_EQ(r.Findings[0].Where, "_VBA_PROJECT_CUR/PROJECT");
    EXPECT_STREQ(EncryptionFindingText(r.Findings[0]), "vba project locked");
}

}  // namespace
