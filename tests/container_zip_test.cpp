/*
 * Tests the ZIP reader against packages built in memory by the zipfix writer, and against an
 * on-disk corpus whose tests skip when the directory is missing. Each test builds or loads bytes
 * and calls ReadZip to list members into a ZipPackage. It then reads member data either through
 * InflateZipMember, which gives one result, or through ReadZipMemberReadings, which gives every
 * reading that disagreeing headers allow. Damage is applied by patching header fields at their
 * standard ZIP offsets from the positions zipfix::Built records for each local header, central
 * entry and end record. Problem bits are mostly checked through masks, so a case requires only its
 * own bits unless a test compares Problems for equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/limits.h"
#include "container/zip.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty vector, not an
// error.
std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Built from the vector's data pointer and size, so the vector must outlive the view.
ByteView View(const std::vector<uint8_t>& b) { return ByteView{b.data(), b.size()}; }

// Method 8 is deflate and 0 is stored, so this package holds three deflated parts and one stored
// part, with the given bytes as the VBA project and the content-types part first.
std::vector<zipfix::Member> OfficeMembers(const std::vector<uint8_t>& vba) {
    return {
        {"[Content_Types].xml", zipfix::Bytes("<?xml version=\"1.0\"?><Types/>"), 8},
        {"word/document.xml", zipfix::Bytes(std::string(3000, 'w')), 8},
        {"word/vbaProject.bin", vba, 8},
        {"docProps/thumbnail.jpeg", zipfix::Bytes("stored bytes"), 0},
    };
}

// Every vbaProject.bin of the corpus, packed the way Office packs it, lists
// as written and inflates back byte for byte with a matching CRC.
TEST(Zip, CorpusProjectsRoundTrip) {
    const fs::path dir = fs::path(TVQ_SHARED_DIR) / "corpus" / "vba-bin";
    // Skipping instead of failing lets the suite pass where the corpus directory is not present.
    if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus absent";
    int seen = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::vector<uint8_t> vba = ReadAll(e.path());
        const auto members = OfficeMembers(vba);
        const zipfix::Built built = zipfix::Write(members);
        ZipPackage zip;
        // Asserting here stops the test at the first unreadable package, before the member loop
        // indexes into an empty list.
        ASSERT_EQ(ReadZip(View(built.Bytes), &zip), ZipOpenError::None) << e.path();
        EXPECT_EQ(zip.Problems, 0u) << e.path();
        EXPECT_TRUE(IsOfficePackage(zip));
        ASSERT_EQ(zip.Members.size(), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const ZipMember& m = zip.Members[i];
            EXPECT_EQ(m.Name, members[i].Name);
            EXPECT_EQ(m.LocalName, members[i].Name);
            // Matching the writer's offset for index i also proves that ReadZip lists members in
            // central-directory order.
            EXPECT_EQ(m.LocalOffset, built.LocalOffsets[i]);
            EXPECT_EQ(m.Method, members[i].Method);
            EXPECT_EQ(m.UncompressedSize, members[i].Data.size());
            EXPECT_EQ(m.Problems, 0u) << m.Name;
            std::vector<uint8_t> out;
            const ZipDataResult r = InflateZipMember(zip, m, kZipMemberInflateLimit, &out);
            EXPECT_EQ(r.End, ZipDataEnd::Complete) << m.Name;
            EXPECT_EQ(r.Crc, ZipCrc::Match) << m.Name;
            EXPECT_TRUE(r.SizeMatches);
            EXPECT_TRUE(out == members[i].Data) << e.path() << " " << m.Name;
        }
        ++seen;
    }
    // Guards against a run that passes only because the directory was empty.
    EXPECT_GT(seen, 0);
}

// The real packages of the corpus: every member of a readable package
// inflates completely with a matching CRC and no disagreement; the truncated
// one is refused or flagged, never a crash.
TEST(Zip, CorpusPackages) {
    const fs::path dir = fs::path(TVQ_SHARED_DIR) / "corpus" / "ooxml";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus absent";
    int withProject = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::vector<uint8_t> bytes = ReadAll(e.path());
        ZipPackage zip;
        const ZipOpenError err = ReadZip(View(bytes), &zip);
        // rfind at position 0 can only match at the start, so this tests whether the file name
        // starts with truncated.
        if (e.path().filename().string().rfind("truncated", 0) == 0) {
            // A truncated package passes if it either fails to open or opens with package problems
            // set.
            EXPECT_TRUE(err != ZipOpenError::None || zip.Problems != 0) << e.path();
            continue;
        }
        ASSERT_EQ(err, ZipOpenError::None) << e.path();
        EXPECT_TRUE(IsOfficePackage(zip)) << e.path();
        EXPECT_EQ(zip.Problems, 0u) << e.path();
        for (const ZipMember& m : zip.Members) {
            // Data descriptors are normal in real packages, so that one member bit is masked out
            // and every other bit must be clear.
            EXPECT_EQ(m.Problems & ~uint32_t{kZipDataDescriptor}, 0u) << e.path() << " " << m.Name;
            std::vector<uint8_t> out;
            const ZipDataResult r = InflateZipMember(zip, m, kZipMemberInflateLimit, &out);
            EXPECT_EQ(r.End, ZipDataEnd::Complete) << e.path() << " " << m.Name;
            EXPECT_EQ(r.Crc, ZipCrc::Match) << e.path() << " " << m.Name;
            if (m.Name.ends_with("vbaProject.bin")) {
                ++withProject;
                // The project must hold at least 8 bytes before its first two bytes are compared
                // with the expected leading bytes.
                ASSERT_GE(out.size(), 8u);
                EXPECT_EQ(out[0], 0xD0);
                EXPECT_EQ(out[1], 0xCF);
            }
        }
    }
    // Fails if no package in the corpus held a VBA project, since the signature checks would then
    // never have run.
    EXPECT_GT(withProject, 0);
}

// The base for the damage cases: three deflated members, the middle one 5000 bytes, which the
// cases index as 0, 1 and 2.
std::vector<zipfix::Member> Small() {
    return {
        {"[Content_Types].xml", zipfix::Bytes("types"), 8},
        {"word/vbaProject.bin", zipfix::Bytes(std::string(5000, 'v')), 8},
        {"word/document.xml", zipfix::Bytes(std::string(700, 'd')), 8},
    };
}

// Hostile packages: each trick is flagged on the member (or package) it
// concerns and nothing else breaks.
TEST(Zip, HostilePackagesAreFlagged) {
    // Damage patches freshly written bytes in place at standard ZIP field offsets, for example +42
    // for a central entry's local-header offset and +20 for its compressed size.
    struct Case {
        const char* Name;
        void (*Damage)(zipfix::Built& b);
        size_t Member;           // the member whose Problems are checked
        uint32_t MemberProblems; // bits that must be set
        // Bits that must be set on the package as a whole, 0 when none are required.
        uint32_t PackageProblems;
    };
    // A local name starts 30 bytes into its header, so +35 overwrites the sixth character of
    // member 1's local name. The shared-header case points entry 2 at member 1's local header, so
    // two entries claim the same bytes and the overlap lands on member 1.
    const Case cases[] = {
        {"local name differs",
         [](zipfix::Built& b) { b.Bytes[b.LocalOffsets[1] + 30 + 5] = 'X'; },
         1, kZipNameDisagrees, 0},
        {"local uncompressed size differs",
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.LocalOffsets[1] + 22, 1); },
         1, kZipSizeDisagrees, 0},
        {"local method differs",
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.LocalOffsets[1] + 8, 0); },
         1, kZipMethodDisagrees, 0},
        {"two entries share one local header",
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.CentralEntries[2] + 42, static_cast<uint32_t>(b.LocalOffsets[1])); },
         1, kZipOverlaps, kZipOverlappingMembers},
        {"compressed size claims past the end",
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.CentralEntries[0] + 20, 0x7FFFFFFF); },
         0, kZipDataOutsideFile | kZipOverlaps | kZipSizeDisagrees, kZipOverlappingMembers},
        {"no local header where the entry points",
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.CentralEntries[1] + 42, 3); },
         1, kZipNoLocalHeader, 0},
        {"directory size claims less than it holds",
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.EndOffset + 12, 100); },
         0, 0, kZipCentralTruncated | kZipCountDisagrees},
        {"count claims more than there are",
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.EndOffset + 10, 0xFFFF); },
         0, 0, kZipCountDisagrees},
        {"encrypted and unsupported",
         [](zipfix::Built& b) {
             // Bit 0 of entry 0's general-purpose flags marks it encrypted.
             zipfix::Set16(b.Bytes, b.CentralEntries[0] + 8, 1);
             // Entry 2 gets a method number the reader does not handle; only member 0's bit is
             // asserted, so this case also shows that the package still opens with both faults
             // present.
             zipfix::Set16(b.Bytes, b.CentralEntries[2] + 10, 12);
         },
         0, kZipEncrypted, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh build so that damage from one case never carries into the
        // next.
        zipfix::Built b = zipfix::Write(Small());
        c.Damage(b);
        ZipPackage zip;
        ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None) << c.Name;
        // Guards the index before Members[c.Member] is read.
        ASSERT_GT(zip.Members.size(), c.Member) << c.Name;
        EXPECT_EQ(zip.Members[c.Member].Problems & c.MemberProblems, c.MemberProblems) << c.Name;
        EXPECT_EQ(zip.Problems & c.PackageProblems, c.PackageProblems) << c.Name;
        // Every member still yields what it can, within the limit.
        for (const ZipMember& m : zip.Members) {
            std::vector<uint8_t> out;
            // A 1 MiB limit is far above every member here. The checks are that damaged headers
            // never produce more than the limit, and that Produced equals what was appended to the
            // initially empty out.
            const ZipDataResult r = InflateZipMember(zip, m, 1 << 20, &out);
            EXPECT_LE(out.size(), size_t{1} << 20);
            EXPECT_EQ(r.Produced, out.size());
        }
    }
}

// Why a member's data stopped, and the CRC check.
TEST(Zip, MemberDataEnds) {
    zipfix::Built b = zipfix::Write(Small());
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    std::vector<uint8_t> out;
    // Member 1 holds 5000 bytes, so a limit of 100 stops it early, with End Limit and exactly 100
    // bytes out.
    EXPECT_EQ(InflateZipMember(zip, zip.Members[1], 100, &out).End, ZipDataEnd::Limit);
    EXPECT_EQ(out.size(), 100u);

    // A claimed uncompressed size far from the real one: the data is whole,
    // the size does not match.
    zipfix::Set32(b.Bytes, b.CentralEntries[1] + 24, 0xF0000000);
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    out.clear();
    // +24 is the central uncompressed size. The data still ends where its deflate stream ends, so
    // 5000 bytes come out against a claim of 0xF0000000, and only SizeMatches reports the
    // difference.
    ZipDataResult r = InflateZipMember(zip, zip.Members[1], kZipMemberInflateLimit, &out);
    EXPECT_EQ(r.End, ZipDataEnd::Complete);
    EXPECT_FALSE(r.SizeMatches);
    EXPECT_EQ(r.Crc, ZipCrc::Match);
    EXPECT_EQ(out.size(), 5000u);

    // +16 is member 1's central CRC, so its correctly inflated bytes no longer match the stored
    // value.
    zipfix::Set32(b.Bytes, b.CentralEntries[1] + 16, 0x12345678);
    // +10 is entry 0's method, set to a number the reader does not handle.
    zipfix::Set16(b.Bytes, b.CentralEntries[0] + 10, 14);
    // +8 is entry 2's flags; setting bit 0 marks it encrypted, so its data is not inflated.
    zipfix::Set16(b.Bytes, b.CentralEntries[2] + 8, 1);
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    out.clear();
    EXPECT_EQ(InflateZipMember(zip, zip.Members[1], kZipMemberInflateLimit, &out).Crc, ZipCrc::Mismatch);
    EXPECT_EQ(InflateZipMember(zip, zip.Members[0], kZipMemberInflateLimit, &out).End, ZipDataEnd::Unsupported);
    EXPECT_EQ(InflateZipMember(zip, zip.Members[2], kZipMemberInflateLimit, &out).End, ZipDataEnd::Encrypted);

    // A stored member whose data the file cuts short.
    zipfix::Built s = zipfix::Write({{"a", zipfix::Bytes(std::string(400, 's')), 0}});
    // The central entry claims 100000 compressed bytes where the file holds only 400 stored bytes,
    // so the read runs into the end of the file.
    zipfix::Set32(s.Bytes, s.CentralEntries[0] + 20, 100000);
    ASSERT_EQ(ReadZip(View(s.Bytes), &zip), ZipOpenError::None);
    out.clear();
    r = InflateZipMember(zip, zip.Members[0], kZipMemberInflateLimit, &out);
    EXPECT_EQ(r.End, ZipDataEnd::Truncated);
    EXPECT_TRUE(zip.Members[0].Problems & kZipDataOutsideFile);
}

// The ZIP64 end record, bytes put before the package, and a trailing comment.
TEST(Zip, EndRecordForms) {
    zipfix::Options opt;
    opt.Zip64End = true;
    // The comment starts with the end-record signature, so the signature appears twice near the
    // end of the file, and the reader must still find the real record.
    opt.Comment = std::string("PK\x05\x06") + std::string(40, 'x');
    const zipfix::Built b = zipfix::Write(Small(), opt);
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    EXPECT_TRUE(zip.Zip64);
    // ClaimedMembers comes from the end records, so 3 here means the ZIP64 record was read.
    EXPECT_EQ(zip.ClaimedMembers, 3u);
    EXPECT_EQ(zip.Members.size(), 3u);
    EXPECT_EQ(zip.Problems, 0u);

    // 1000 bytes before the package shift every stored offset by 1000, so member 1's header is
    // found at 1000 plus its original offset.
    std::vector<uint8_t> prefixed = zipfix::Bytes(std::string(1000, 'M'));
    const zipfix::Built plain = zipfix::Write(Small());
    prefixed.insert(prefixed.end(), plain.Bytes.begin(), plain.Bytes.end());
    ASSERT_EQ(ReadZip(View(prefixed), &zip), ZipOpenError::None);
    EXPECT_EQ(zip.PrefixBytes, 1000u);
    EXPECT_TRUE(zip.Problems & kZipPrefixBytes);
    EXPECT_FALSE(IsOfficePackage(zip));  // no local header at the start
    ASSERT_EQ(zip.Members.size(), 3u);
    EXPECT_EQ(zip.Members[1].LocalOffset, 1000 + plain.LocalOffsets[1]);
    std::vector<uint8_t> out;
    EXPECT_EQ(InflateZipMember(zip, zip.Members[1], kZipMemberInflateLimit, &out).Crc, ZipCrc::Match);

    // The bytes start with a local-header signature but hold no end record and no usable member,
    // and the read fails with NoEndRecord.
    std::vector<uint8_t> none = zipfix::Bytes("PK\x03\x04 not a package at all");
    EXPECT_EQ(ReadZip(View(none), &zip), ZipOpenError::NoEndRecord);
}

// A million members claimed, more than the limit present: the listing stops
// at the limit and says so.
TEST(Zip, MemberLimit) {
    // kZipMemberLimit + 5 empty stored members named m, so the file really holds more entries than
    // the limit.
    std::vector<zipfix::Member> many(kZipMemberLimit + 5, zipfix::Member{"m", {}, 0});
    zipfix::Options opt;
    opt.Zip64End = true;
    zipfix::Built b = zipfix::Write(many, opt);
    // The ZIP64 record's counts (at +24 and +32) claim a million.
    const uint64_t record = b.EndOffset - 20 - 56;
    for (uint64_t at : {record + 24, record + 32}) {
        // Each count is 64 bits wide: the low word is set to a million and the high word is
        // cleared.
        zipfix::Set32(b.Bytes, at, 1000000);
        zipfix::Set32(b.Bytes, at + 4, 0);
    }
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    // The claimed count is kept as read, separately from the number of entries actually listed.
    EXPECT_EQ(zip.ClaimedMembers, 1000000u);
    EXPECT_EQ(zip.Members.size(), kZipMemberLimit);
    EXPECT_TRUE(zip.Problems & kZipTooManyMembers);
}

// ---- Readings of members whose headers disagree -----------------------------

// The reading whose bytes are `want`, or null.
const ZipReading* Holding(const ZipReadings& r, const std::vector<uint8_t>& want) {
    // Compares whole vectors, so a reading that is only a prefix of want does not match; the first
    // match in reading order is returned.
    for (const ZipReading& x : r.Readings)
        if (x.Bytes == want) return &x;
    return nullptr;
}

// Each trick makes one reader see the member and another miss it; the
// member's true content must come out of one reading, and that reading must
// name the way it was read.
TEST(ZipReadings, EveryDisagreementYieldsTheContent) {
    const std::vector<uint8_t> payload = zipfix::Bytes(std::string(4000, 'p') + "Attribute VB_Name");
    struct Case {
        const char* Name;
        uint16_t WrittenMethod;  // as the writer stores the data
        void (*Damage)(zipfix::Built& b);
        uint32_t Way;            // a way the content's reading names
        uint32_t Problem;        // the member's problem bit
        ZipDataEnd PlainEnd;     // the central method over the central size
    };
    // In the first case the central header says stored, so the plain reading copies the deflated
    // bytes and completes with the wrong content, and the payload comes only from the local method
    // over the central size. Where both compressed sizes are 10 the headers agree and no problem
    // bit is set, but 10 deflated bytes cannot hold the payload, so only a reading that runs up to
    // the next header finds it.
    const Case cases[] = {
        {"central says stored, local deflate", 8,
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.CentralEntries[1] + 10, 0); },
         ZipWayBit(ZipMethodFrom::Local, ZipExtent::CentralSize), kZipMethodDisagrees, ZipDataEnd::Complete},
        {"local says stored, central deflate", 8,
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.LocalOffsets[1] + 8, 0); },
         ZipWayBit(ZipMethodFrom::Central, ZipExtent::LocalSize), kZipMethodDisagrees, ZipDataEnd::Complete},
        {"stored data, central says deflate", 0,
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.CentralEntries[1] + 10, 8); },
         ZipWayBit(ZipMethodFrom::Local, ZipExtent::CentralSize), kZipMethodDisagrees, ZipDataEnd::Damaged},
        {"central compressed size 10", 8,
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.CentralEntries[1] + 20, 10); },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::LocalSize), kZipSizeDisagrees, ZipDataEnd::Truncated},
        {"local compressed size 10", 8,
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.LocalOffsets[1] + 18, 10); },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::CentralSize), kZipSizeDisagrees, ZipDataEnd::Complete},
        {"both compressed sizes 10", 8,
         [](zipfix::Built& b) {
             // Both copies are patched, so the sizes agree with each other while both are wrong.
             zipfix::Set32(b.Bytes, b.CentralEntries[1] + 20, 10);
             zipfix::Set32(b.Bytes, b.LocalOffsets[1] + 18, 10);
         },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::NextHeader), 0, ZipDataEnd::Truncated},
        {"stored, central size short", 0,
         [](zipfix::Built& b) { zipfix::Set32(b.Bytes, b.CentralEntries[1] + 20, 100); },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::LocalSize), kZipSizeDisagrees, ZipDataEnd::Complete},
        {"encryption flag only in the local header", 8,
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.LocalOffsets[1] + 6, 1); },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::CentralSize), kZipFlagsDisagree, ZipDataEnd::Complete},
        {"encryption flag only in the central header", 8,
         [](zipfix::Built& b) { zipfix::Set16(b.Bytes, b.CentralEntries[1] + 8, 1); },
         ZipWayBit(ZipMethodFrom::Both, ZipExtent::CentralSize), kZipFlagsDisagree, ZipDataEnd::Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The VBA member is written with the case's method, so stored and deflated data are both
        // exercised; its payload is 4000 bytes plus 17 characters of text, 4017 in all.
        zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes("types"), 8},
                                         {"word/vbaProject.bin", payload, c.WrittenMethod},
                                         {"word/document.xml", zipfix::Bytes(std::string(700, 'd')), 8}});
        c.Damage(b);
        ZipPackage zip;
        ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
        ASSERT_EQ(zip.Members.size(), 3u);
        const ZipMember& m = zip.Members[1];
        EXPECT_EQ(m.Problems & c.Problem, c.Problem);
        ZipReadings r;
        ReadZipMemberReadings(zip, m, kZipMemberInflateLimit, &r);
        // Alternatives is expected in every case, including the one where both sizes agree but the
        // plain reading is cut short.
        EXPECT_TRUE(r.Alternatives);
        EXPECT_EQ(r.PlainEnd, c.PlainEnd);
        const ZipReading* content = Holding(r, payload);
        ASSERT_NE(content, nullptr) << r.Readings.size() << " readings";
        // On failure, ZipWaysText shows which ways the matching reading did name.
        EXPECT_EQ(content->Ways & c.Way, c.Way) << ZipWaysText(content->Ways);
        EXPECT_EQ(content->Result.End, ZipDataEnd::Complete);
        EXPECT_EQ(content->Result.Crc, ZipCrc::Match);
        uint64_t total = 0;
        for (const ZipReading& x : r.Readings) {
            EXPECT_FALSE(x.Bytes.empty());
            total += x.Bytes.size();
        }
        // Produced counts the bytes of all readings together, not those of one reading.
        EXPECT_EQ(r.Produced, total);
        // The members around it are untouched: one plain reading each.
        for (size_t i : {size_t{0}, size_t{2}}) {
            ZipReadings plain;
            ReadZipMemberReadings(zip, zip.Members[i], kZipMemberInflateLimit, &plain);
            // The untouched neighbours give one plain reading, and it must equal what
            // InflateZipMember returns for them.
            EXPECT_FALSE(plain.Alternatives);
            ASSERT_EQ(plain.Readings.size(), 1u);
            std::vector<uint8_t> out;
            InflateZipMember(zip, zip.Members[i], kZipMemberInflateLimit, &out);
            EXPECT_EQ(plain.Readings[0].Bytes, out);
        }
    }
}

TEST(ZipReadings, EncryptedLimitsAndText) {
    zipfix::Built b = zipfix::Write(Small());
    // Both headers flag member 1 as encrypted, so no reading is attempted and the list stays
    // empty.
    zipfix::Set16(b.Bytes, b.CentralEntries[1] + 8, 1);
    zipfix::Set16(b.Bytes, b.LocalOffsets[1] + 6, 1);
    zipfix::Set16(b.Bytes, b.CentralEntries[2] + 10, 0);  // stored by the central header: 700 'd' deflate to little
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    ZipReadings r;
    ReadZipMemberReadings(zip, zip.Members[1], kZipMemberInflateLimit, &r);
    EXPECT_EQ(r.PlainEnd, ZipDataEnd::Encrypted);
    EXPECT_TRUE(r.Readings.empty());

    // Each reading stops at the limit and says so.
    ReadZipMemberReadings(zip, zip.Members[2], 100, &r);
    // Member 2 now has two candidate methods, central stored and local deflate, and so two
    // readings.
    ASSERT_EQ(r.Readings.size(), 2u);
    for (const ZipReading& x : r.Readings) {
        EXPECT_LE(x.Bytes.size(), 100u);
        // Only the deflate reading is sure to reach 100 bytes; the stored reading copies the
        // compressed bytes, which may be fewer.
        if (x.Method == 8) {
            EXPECT_EQ(x.Result.End, ZipDataEnd::Limit);
        }
    }
    // The text follows a fixed order, central method first, whatever order the bits were combined
    // in; readings are separated by a semicolon, and each reading's method and extent by a comma.
    EXPECT_EQ(ZipWaysText(ZipWayBit(ZipMethodFrom::Local, ZipExtent::CentralSize) |
                          ZipWayBit(ZipMethodFrom::Central, ZipExtent::NextHeader)),
              "central method, up to the next header; local method, central size");
}

// ---- Packages without a central directory ----------------------------------

// Cut before the central directory: the local headers are walked, in each
// form of data descriptor, and every member reads back whole.
TEST(ZipLocalWalk, PackagesCutBeforeTheirDirectory) {
    // The stored VBA part ends with the local-header signature bytes, so the walk must not take
    // them for the next member's header.
    const std::vector<zipfix::Member> members = {
        {"[Content_Types].xml", zipfix::Bytes("<Types/>"), 8},
        {"word/vbaProject.bin", zipfix::Bytes(std::string(3000, 'v') + "PK\x03\x04"), 0},
        {"word/document.xml", zipfix::Bytes(std::string(5000, 'd')), 8},
        {"docProps/thumbnail.jpeg", zipfix::Bytes(std::string(50, 't')), 0},
    };
    struct Form {
        const char* Name;
        zipfix::Options Opt;
    };
    zipfix::Options sig, nosig;
    sig.Descriptors = true;
    nosig.Descriptors = true;
    // nosig differs from sig only in having DescriptorSignature turned off.
    nosig.DescriptorSignature = false;
    const Form forms[] = {{"sizes in the local headers", {}}, {"descriptors", sig}, {"descriptors without signature", nosig}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.Name);
        const zipfix::Built b = zipfix::Write(members, f.Opt);
        // Cutting at CentralOffset keeps every local header and its data but drops the central
        // directory and the end record after it.
        const std::vector<uint8_t> cut(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(b.CentralOffset));
        ZipPackage zip;
        ASSERT_EQ(ReadZip(View(cut), &zip), ZipOpenError::None);
        EXPECT_TRUE(zip.LocalWalk);
        // An equality check, so in all three forms the walk must raise no problem other than the
        // missing directory.
        EXPECT_EQ(zip.Problems, uint32_t{kZipNoCentralDirectory});
        EXPECT_TRUE(IsOfficePackage(zip));
        ASSERT_EQ(zip.Members.size(), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const ZipMember& m = zip.Members[i];
            EXPECT_EQ(m.Name, members[i].Name);
            // Walked offsets must equal where the writer put each local header.
            EXPECT_EQ(m.LocalOffset, b.LocalOffsets[i]);
            EXPECT_TRUE(m.Problems & kZipNoCentralEntry);
            std::vector<uint8_t> out;
            const ZipDataResult r = InflateZipMember(zip, m, kZipMemberInflateLimit, &out);
            EXPECT_EQ(r.End, ZipDataEnd::Complete) << m.Name;
            EXPECT_EQ(r.Crc, ZipCrc::Match) << m.Name;
            EXPECT_EQ(out, members[i].Data) << m.Name;
            ZipReadings rs;
            ReadZipMemberReadings(zip, m, kZipMemberInflateLimit, &rs);
            EXPECT_NE(Holding(rs, members[i].Data), nullptr) << m.Name;
        }
    }

    // Not an Office package: walked all the same, and refused by the test.
    const zipfix::Built other = zipfix::Write({{"readme.txt", zipfix::Bytes("hello"), 0}});
    const std::vector<uint8_t> cut(other.Bytes.begin(), other.Bytes.begin() + static_cast<long>(other.CentralOffset));
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(cut), &zip), ZipOpenError::None);
    EXPECT_EQ(zip.Members.size(), 1u);
    EXPECT_FALSE(IsOfficePackage(zip));

    // Garbage between two members is skipped and said.
    const zipfix::Built b = zipfix::Write(members);
    // 300 bytes of g are placed just before member 2's local header, and the file is again cut
    // before its directory; all four members must still be found.
    std::vector<uint8_t> gap(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(b.LocalOffsets[2]));
    gap.insert(gap.end(), 300, 'g');
    gap.insert(gap.end(), b.Bytes.begin() + static_cast<long>(b.LocalOffsets[2]),
               b.Bytes.begin() + static_cast<long>(b.CentralOffset));
    ASSERT_EQ(ReadZip(View(gap), &zip), ZipOpenError::None);
    EXPECT_EQ(zip.Members.size(), members.size());
    EXPECT_TRUE(zip.Problems & kZipWalkSkippedBytes);
}

// The truncated download of the corpus: its directory is cut off before
// the end record, and every member it holds is read through its local header.
TEST(ZipLocalWalk, TruncatedCorpusPackage) {
    const fs::path p = fs::path(TVQ_SHARED_DIR) / "corpus" / "ooxml" / "truncated62886.docx";
    if (!fs::exists(p)) GTEST_SKIP() << "corpus absent";
    const std::vector<uint8_t> bytes = ReadAll(p);
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(bytes), &zip), ZipOpenError::None);
    EXPECT_TRUE(zip.LocalWalk);
    EXPECT_TRUE(zip.Problems & kZipNoCentralDirectory);
    EXPECT_TRUE(IsOfficePackage(zip));
    // Every member that the cut download holds is expected in the listing, none more.
    EXPECT_EQ(zip.Members.size(), 26u);
    for (const ZipMember& m : zip.Members) {
        ZipReadings r;
        ReadZipMemberReadings(zip, m, kZipMemberInflateLimit, &r);
        ASSERT_FALSE(r.Readings.empty()) << m.Name;
        EXPECT_EQ(r.Readings[0].Result.End, ZipDataEnd::Complete) << m.Name;
        EXPECT_EQ(r.Readings[0].Result.Crc, ZipCrc::Match) << m.Name;
        // With no central directory, the size to check against is the one in the local header.
        EXPECT_EQ(r.Readings[0].Bytes.size(), m.LocalUncompressedSize) << m.Name;
    }
}

// A member whose central entry points elsewhere still has its local
// header: found there, listed as such, and read.
TEST(ZipLocalWalk, LocalHeaderNoCentralEntryNames) {
    const auto members = Small();
    zipfix::Built b = zipfix::Write(members);
    // The middle central entry taken out, the end record told so.
    const uint64_t cut = b.CentralEntries[2] - b.CentralEntries[1];
    b.Bytes.erase(b.Bytes.begin() + static_cast<long>(b.CentralEntries[1]),
                  b.Bytes.begin() + static_cast<long>(b.CentralEntries[2]));
    const uint64_t end = b.EndOffset - cut;
    // +8 and +10 are the end record's entry counts for this disk and in total, both set to 2; +12
    // is the directory size, measured from its start to the moved end record.
    zipfix::Set16(b.Bytes, end + 8, 2);
    zipfix::Set16(b.Bytes, end + 10, 2);
    zipfix::Set32(b.Bytes, end + 12, static_cast<uint32_t>(end - b.CentralOffset));
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    EXPECT_TRUE(zip.Problems & kZipLocalOnlyMembers);
    // An equality check: recovering the member must add no other package problem.
    EXPECT_EQ(zip.Problems, uint32_t{kZipLocalOnlyMembers});
    ASSERT_EQ(zip.Members.size(), 3u);
    // The member found only by its local header is listed after the two central ones, so it is
    // index 2 even though it lies between them in the file.
    const ZipMember& found = zip.Members[2];
    EXPECT_EQ(found.Name, "word/vbaProject.bin");
    EXPECT_EQ(found.LocalOffset, b.LocalOffsets[1]);
    EXPECT_TRUE(found.Problems & kZipNoCentralEntry);
    ZipReadings r;
    ReadZipMemberReadings(zip, found, kZipMemberInflateLimit, &r);
    EXPECT_NE(Holding(r, members[1].Data), nullptr);
}

// Every prefix of a small package reads without fault, invents nothing, and
// recovers each member whose local header and data it holds whole (a
// download cut short is walked through its local headers).
TEST(Zip, EveryTruncation) {
    const std::vector<zipfix::Member> members = Small();
    const zipfix::Built b = zipfix::Write(members);
    // Looks up a member's original data by name; a null result means the reader listed a name that
    // no package holds.
    const auto original = [&](std::string_view name) -> const std::vector<uint8_t>* {
        for (const zipfix::Member& m : members)
            if (m.Name == name) return &m.Data;
        return nullptr;
    };
    // n runs over every length from 0 up to the full size, the empty file included.
    for (size_t n = 0; n <= b.Bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> cut(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(n));
        ZipPackage zip;
        // A prefix that cannot be opened at all is allowed; only prefixes that open are checked.
        if (ReadZip(View(cut), &zip) != ZipOpenError::None) continue;
        std::vector<bool> recovered(members.size(), false);
        for (const ZipMember& m : zip.Members) {
            const std::vector<uint8_t>* want = original(m.Name);
            ASSERT_NE(want, nullptr) << "a member no package holds: " << m.Name;
            std::vector<uint8_t> out;
            // 1 << 16 is 65536 bytes, above every member here, so the limit never shortens a
            // correct reading.
            const ZipDataResult got = InflateZipMember(zip, m, 1 << 16, &out);
            // What comes out is the member's content or the start of it.
            ASSERT_LE(out.size(), want->size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), want->begin())) << m.Name;
            if (got.End == ZipDataEnd::Complete) {
                EXPECT_EQ(out, *want) << m.Name;
            }
            ZipReadings r;
            ReadZipMemberReadings(zip, m, 1 << 16, &r);
            for (size_t i = 0; i < members.size(); ++i)
                if (members[i].Name == m.Name && Holding(r, *want) != nullptr) recovered[i] = true;
        }
        for (size_t i = 0; i < members.size(); ++i) {
            // Member i's header and data end where the next local header starts, or at the central
            // directory for the last member; for example, member 0 must be recovered once n
            // reaches LocalOffsets[1].
            const uint64_t end = i + 1 < members.size() ? b.LocalOffsets[i + 1] : b.CentralOffset;
            if (n >= end) {
                EXPECT_TRUE(recovered[i]) << members[i].Name;
            }
        }
    }
}

}  // namespace
