#include <gtest/gtest.h>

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

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ByteView View(const std::vector<uint8_t>& b) { return ByteView{b.data(), b.size()}; }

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
    if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus absent";
    int seen = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::vector<uint8_t> vba = ReadAll(e.path());
        const auto members = OfficeMembers(vba);
        const zipfix::Built built = zipfix::Write(members);
        ZipPackage zip;
        ASSERT_EQ(ReadZip(View(built.Bytes), &zip), ZipOpenError::None) << e.path();
        EXPECT_EQ(zip.Problems, 0u) << e.path();
        EXPECT_TRUE(IsOfficePackage(zip));
        ASSERT_EQ(zip.Members.size(), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const ZipMember& m = zip.Members[i];
            EXPECT_EQ(m.Name, members[i].Name);
            EXPECT_EQ(m.LocalName, members[i].Name);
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
        if (e.path().filename().string().rfind("truncated", 0) == 0) {
            EXPECT_TRUE(err != ZipOpenError::None || zip.Problems != 0) << e.path();
            continue;
        }
        ASSERT_EQ(err, ZipOpenError::None) << e.path();
        EXPECT_TRUE(IsOfficePackage(zip)) << e.path();
        EXPECT_EQ(zip.Problems, 0u) << e.path();
        for (const ZipMember& m : zip.Members) {
            EXPECT_EQ(m.Problems & ~uint32_t{kZipDataDescriptor}, 0u) << e.path() << " " << m.Name;
            std::vector<uint8_t> out;
            const ZipDataResult r = InflateZipMember(zip, m, kZipMemberInflateLimit, &out);
            EXPECT_EQ(r.End, ZipDataEnd::Complete) << e.path() << " " << m.Name;
            EXPECT_EQ(r.Crc, ZipCrc::Match) << e.path() << " " << m.Name;
            if (m.Name.ends_with("vbaProject.bin")) {
                ++withProject;
                ASSERT_GE(out.size(), 8u);
                EXPECT_EQ(out[0], 0xD0);
                EXPECT_EQ(out[1], 0xCF);
            }
        }
    }
    EXPECT_GT(withProject, 0);
}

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
    struct Case {
        const char* Name;
        void (*Damage)(zipfix::Built& b);
        size_t Member;           // the member whose Problems are checked
        uint32_t MemberProblems; // bits that must be set
        uint32_t PackageProblems;
    };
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
             zipfix::Set16(b.Bytes, b.CentralEntries[0] + 8, 1);
             zipfix::Set16(b.Bytes, b.CentralEntries[2] + 10, 12);
         },
         0, kZipEncrypted, 0},
    };
    for (const Case& c : cases) {
        zipfix::Built b = zipfix::Write(Small());
        c.Damage(b);
        ZipPackage zip;
        ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None) << c.Name;
        ASSERT_GT(zip.Members.size(), c.Member) << c.Name;
        EXPECT_EQ(zip.Members[c.Member].Problems & c.MemberProblems, c.MemberProblems) << c.Name;
        EXPECT_EQ(zip.Problems & c.PackageProblems, c.PackageProblems) << c.Name;
        // Every member still yields what it can, within the limit.
        for (const ZipMember& m : zip.Members) {
            std::vector<uint8_t> out;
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
    EXPECT_EQ(InflateZipMember(zip, zip.Members[1], 100, &out).End, ZipDataEnd::Limit);
    EXPECT_EQ(out.size(), 100u);

    // A claimed uncompressed size far from the real one: the data is whole,
    // the size does not match.
    zipfix::Set32(b.Bytes, b.CentralEntries[1] + 24, 0xF0000000);
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    out.clear();
    ZipDataResult r = InflateZipMember(zip, zip.Members[1], kZipMemberInflateLimit, &out);
    EXPECT_EQ(r.End, ZipDataEnd::Complete);
    EXPECT_FALSE(r.SizeMatches);
    EXPECT_EQ(r.Crc, ZipCrc::Match);
    EXPECT_EQ(out.size(), 5000u);

    zipfix::Set32(b.Bytes, b.CentralEntries[1] + 16, 0x12345678);
    zipfix::Set16(b.Bytes, b.CentralEntries[0] + 10, 14);
    zipfix::Set16(b.Bytes, b.CentralEntries[2] + 8, 1);
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    out.clear();
    EXPECT_EQ(InflateZipMember(zip, zip.Members[1], kZipMemberInflateLimit, &out).Crc, ZipCrc::Mismatch);
    EXPECT_EQ(InflateZipMember(zip, zip.Members[0], kZipMemberInflateLimit, &out).End, ZipDataEnd::Unsupported);
    EXPECT_EQ(InflateZipMember(zip, zip.Members[2], kZipMemberInflateLimit, &out).End, ZipDataEnd::Encrypted);

    // A stored member whose data the file cuts short.
    zipfix::Built s = zipfix::Write({{"a", zipfix::Bytes(std::string(400, 's')), 0}});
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
    opt.Comment = std::string("PK\x05\x06") + std::string(40, 'x');
    const zipfix::Built b = zipfix::Write(Small(), opt);
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    EXPECT_TRUE(zip.Zip64);
    EXPECT_EQ(zip.ClaimedMembers, 3u);
    EXPECT_EQ(zip.Members.size(), 3u);
    EXPECT_EQ(zip.Problems, 0u);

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

    std::vector<uint8_t> none = zipfix::Bytes("PK\x03\x04 not a package at all");
    EXPECT_EQ(ReadZip(View(none), &zip), ZipOpenError::NoEndRecord);
}

// A million members claimed, more than the limit present: the listing stops
// at the limit and says so.
TEST(Zip, MemberLimit) {
    std::vector<zipfix::Member> many(kZipMemberLimit + 5, zipfix::Member{"m", {}, 0});
    zipfix::Options opt;
    opt.Zip64End = true;
    zipfix::Built b = zipfix::Write(many, opt);
    // The ZIP64 record's counts (at +24 and +32) claim a million.
    const uint64_t record = b.EndOffset - 20 - 56;
    for (uint64_t at : {record + 24, record + 32}) {
        zipfix::Set32(b.Bytes, at, 1000000);
        zipfix::Set32(b.Bytes, at + 4, 0);
    }
    ZipPackage zip;
    ASSERT_EQ(ReadZip(View(b.Bytes), &zip), ZipOpenError::None);
    EXPECT_EQ(zip.ClaimedMembers, 1000000u);
    EXPECT_EQ(zip.Members.size(), kZipMemberLimit);
    EXPECT_TRUE(zip.Problems & kZipTooManyMembers);
}

// Every prefix of a small package reads without fault.
TEST(Zip, EveryTruncation) {
    const zipfix::Built b = zipfix::Write(Small());
    for (size_t n = 0; n <= b.Bytes.size(); ++n) {
        const std::vector<uint8_t> cut(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(n));
        ZipPackage zip;
        if (ReadZip(View(cut), &zip) != ZipOpenError::None) continue;
        for (const ZipMember& m : zip.Members) {
            std::vector<uint8_t> out;
            InflateZipMember(zip, m, 1 << 16, &out);
        }
    }
}

}  // namespace
