// The VBA container decompressor, the dir stream parser and the container
// search, on hand-built inputs whose expected results are worked out here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovba_compressor.h"
#include "storage/ovba.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLimit = 16777215;

ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One token of a compressed chunk: a literal byte or a raw 16-bit copy token.
struct Tok {
    bool Copy;
    uint16_t Value;
};

std::vector<Tok> Lits(const Bytes& b) {
    std::vector<Tok> t;
    for (uint8_t c : b) t.push_back({false, c});
    return t;
}

Tok Copy(unsigned offsetBits, size_t offset, size_t length) {
    return {true, static_cast<uint16_t>(((offset - 1) << (16 - offsetBits)) | (length - 3))};
}

// A compressed chunk: header (size from the data) and flag-byte groups.
Bytes CompressedChunk(const std::vector<Tok>& toks) {
    Bytes data;
    for (size_t i = 0; i < toks.size(); i += 8) {
        const size_t flagAt = data.size();
        data.push_back(0);
        for (size_t k = 0; k < 8 && i + k < toks.size(); ++k) {
            const Tok& t = toks[i + k];
            if (t.Copy) {
                data[flagAt] = static_cast<uint8_t>(data[flagAt] | (1u << k));
                data.push_back(static_cast<uint8_t>(t.Value & 0xFF));
                data.push_back(static_cast<uint8_t>(t.Value >> 8));
            } else {
                data.push_back(static_cast<uint8_t>(t.Value));
            }
        }
    }
    const unsigned header = 0xB000u | static_cast<unsigned>(data.size() + 2 - 3);
    Bytes chunk{static_cast<uint8_t>(header & 0xFF), static_cast<uint8_t>(header >> 8)};
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}

Bytes RawChunk(const Bytes& body) {
    Bytes chunk{0xFF, 0x3F};
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

Bytes Container(std::initializer_list<Bytes> chunks) {
    Bytes c{0x01};
    for (const Bytes& ch : chunks) c.insert(c.end(), ch.begin(), ch.end());
    return c;
}

// Bytes without short-period repeats, so a copy from a wrong offset shows.
Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 23);
    }
    return b;
}

struct Result {
    bool Ok;
    Bytes Out;
};

Result Decompress(const Bytes& container, size_t limit = kLimit) {
    Result r{false, {}};
    r.Ok = DecompressContainer(View(container), limit, &r.Out);
    return r;
}

TEST(DecompressContainer, LiteralOnlyChunk) {
    const Result r = Decompress(Container({CompressedChunk(Lits(Str("Attribute VB_Name")))}));
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Out, Str("Attribute VB_Name"));
}

// At each position where the offset/length split of a copy token changes, a
// token that reaches back to the chunk's start with the longest length that
// split allows must copy exactly those bytes.
TEST(DecompressContainer, CopyTokenSplitFollowsChunkPosition) {
    struct Case {
        size_t Pos;
        unsigned OffsetBits;
    };
    const Case cases[] = {{1, 4},    {2, 4},     {16, 4},    {17, 5},    {32, 5},   {33, 6},
                          {64, 6},   {65, 7},    {128, 7},   {129, 8},   {256, 8},  {257, 9},
                          {512, 9},  {513, 10},  {1024, 10}, {1025, 11}, {2048, 11}, {2049, 12},
                          {3000, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.Pos));
        const Bytes prefix = Pattern(c.Pos);
        const size_t length = std::min<size_t>((0xFFFFu >> c.OffsetBits) + 3, 4096 - c.Pos);
        std::vector<Tok> toks = Lits(prefix);
        toks.push_back(Copy(c.OffsetBits, c.Pos, length));
        toks.push_back({false, 'Z'});

        Bytes expected = prefix;
        for (size_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - c.Pos]);
        if (expected.size() < 4096) expected.push_back('Z');

        const Result r = Decompress(Container({CompressedChunk(toks)}));
        EXPECT_EQ(r.Ok, c.Pos + length < 4096);  // else the 'Z' overflows the chunk
        EXPECT_EQ(r.Out, expected);
    }
}

TEST(DecompressContainer, OverlappingCopyRepeatsRun) {
    // "ab" then offset 2, length 9: the copy reads what it has just written.
    const Result r = Decompress(Container({CompressedChunk({{false, 'a'}, {false, 'b'}, Copy(4, 2, 9)})}));
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Out, Str("abababababa"));
}

TEST(DecompressContainer, ChunksStartTheirOwnWindow) {
    const Bytes raw = Pattern(4096, 7);
    // A raw chunk, then a compressed one whose copy refers to its own bytes.
    Result r = Decompress(Container({RawChunk(raw), CompressedChunk({{false, 'x'}, {false, 'y'}, Copy(4, 2, 4)})}));
    EXPECT_TRUE(r.Ok);
    Bytes expected = raw;
    for (char ch : std::string("xyxyxy")) expected.push_back(static_cast<uint8_t>(ch));
    EXPECT_EQ(r.Out, expected);

    // A copy at the very start of the second chunk has nothing to refer to,
    // although the first chunk's bytes lie right before it.
    r = Decompress(Container({CompressedChunk(Lits(Str("abc"))), CompressedChunk({Copy(4, 1, 3)})}));
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Out, Str("abc"));
}

TEST(DecompressContainer, DamageKeepsWhatWasDecoded) {
    const Bytes good = Container({CompressedChunk(Lits(Str("Sub AutoOpen()")))});
    struct Case {
        const char* What;
        Bytes Input;
        Bytes Expected;
    };
    Bytes truncatedToken = Container({CompressedChunk({{false, 'a'}, {false, 'b'}, Copy(4, 2, 3)})});
    truncatedToken.pop_back();  // cut inside the copy token (size field still says more)
    const Bytes rawBody = Pattern(4096, 3);
    Bytes truncatedRaw = Container({RawChunk(rawBody)});
    truncatedRaw.erase(truncatedRaw.end() - 100, truncatedRaw.end());
    Bytes badChunkSig = good;
    badChunkSig[2] = 0xA0;  // signature bits 0b010
    Bytes secondBadHeader = good;
    secondBadHeader.push_back(0x00);
    secondBadHeader.push_back(0x00);
    Bytes strayByte = good;
    strayByte.push_back(0xB0);
    const Case cases[] = {
        {"empty input", {}, {}},
        {"wrong signature byte", Bytes{0x02, 0x03, 0xB0, 0x00, 'a'}, {}},
        {"copy token cut off", truncatedToken, Str("ab")},
        {"raw chunk cut off", truncatedRaw, Bytes(rawBody.begin(), rawBody.begin() + 3996)},
        {"bad chunk signature", badChunkSig, {}},
        {"second chunk header zero", secondBadHeader, Str("Sub AutoOpen()")},
        {"one byte after a chunk", strayByte, Str("Sub AutoOpen()")},
        {"back-reference before chunk start",
         Container({CompressedChunk({{false, 'a'}, {false, 'b'}, Copy(4, 3, 3), {false, 'c'}})}), Str("ab")},
        {"chunk decodes past 4096 bytes",
         Container({CompressedChunk({{false, 'q'}, Copy(4, 1, 4098)})}), Bytes(4096, 'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const Result r = Decompress(c.Input);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Out, c.Expected);
    }
}

TEST(DecompressContainer, ChunkSizePastEndIsTolerated) {
    // The header claims 40 more bytes than there are; the tokens are whole.
    Bytes c = Container({CompressedChunk(Lits(Str("End Sub")))});
    c[1] = static_cast<uint8_t>(c[1] + 40);
    const Result r = Decompress(c);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Out, Str("End Sub"));
}

TEST(DecompressContainer, StopsAtLimitInsideLiteralsCopiesAndRawChunks) {
    const Bytes raw = Pattern(4096, 5);
    const Bytes c = Container({CompressedChunk({{false, 'a'}, {false, 'b'}, Copy(4, 2, 10)}), RawChunk(raw)});
    Bytes all = Str("abababababab");
    all.insert(all.end(), raw.begin(), raw.end());
    for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{12}, size_t{13}, size_t{4000},
                         all.size(), all.size() + 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const Result r = Decompress(c, limit);
        EXPECT_TRUE(r.Ok);
        EXPECT_EQ(r.Out, Bytes(all.begin(), all.begin() + static_cast<long>(std::min(limit, all.size()))));
    }
}

TEST(DecompressContainer, AppendsAfterExistingBytes) {
    Bytes out = Str("XY");
    // The copy may not reach into bytes that were there before the call.
    const Bytes c = Container({CompressedChunk({{false, 'a'}, Copy(4, 2, 3)})});
    EXPECT_FALSE(DecompressContainer(View(c), kLimit, &out));
    EXPECT_EQ(out, Str("XYa"));
    // The limit counts appended bytes only.
    out = Str("XY");
    EXPECT_TRUE(DecompressContainer(View(Container({CompressedChunk(Lits(Str("abc")))})), 2, &out));
    EXPECT_EQ(out, Str("XYab"));
}

TEST(DecompressContainer, RoundTripsCompressedText) {
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "    If x" + std::to_string(i % 37) + " > 0 Then MsgBox \"Line " + std::to_string(i) + "\"\r\n";
    const Bytes src = Str(text);  // about 20 chunks
    const Result r = Decompress(ovba_test::Compress(src));
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Out, src);

    const Bytes noise = Pattern(8192, 11);  // incompressible: two raw chunks
    const Bytes c = ovba_test::Compress(noise);
    ASSERT_EQ(c.size(), 1u + 2 * 4098);
    const Result n = Decompress(c);
    EXPECT_TRUE(n.Ok);
    EXPECT_EQ(n.Out, noise);
}

// ---- dir stream ----------------------------------------------------------

void PutU16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
void PutU32(Bytes& b, uint32_t v) {
    PutU16(b, v & 0xFFFF);
    PutU16(b, v >> 16);
}
void PutBytes(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void PutCounted(Bytes& b, const std::string& s) {
    PutU32(b, static_cast<uint32_t>(s.size()));
    PutBytes(b, s);
}
void Rec(Bytes& b, unsigned id, const std::string& data) {
    PutU16(b, id);
    PutCounted(b, data);
}
std::string U32s(uint32_t v) {
    Bytes b;
    PutU32(b, v);
    return std::string(b.begin(), b.end());
}
std::string Utf16(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

struct DirImage {
    Bytes Data;
    size_t FirstModuleEnd = 0;  // just past the first module's terminator
};

// A dir stream as Office writes it, with every kind of reference. The Size
// fields that readers must ignore are deliberately wrong.
DirImage BuildDir(bool compatVersion) {
    DirImage d;
    Bytes& b = d.Data;
    Rec(b, 0x0001, U32s(1));
    if (compatVersion) Rec(b, 0x004A, U32s(2));
    Rec(b, 0x0002, U32s(0x409));
    Rec(b, 0x0014, U32s(0x409));
    Rec(b, 0x0003, std::string("\xE4\x04", 2));
    Rec(b, 0x0004, "Project");
    Rec(b, 0x0005, "");
    Rec(b, 0x0040, "");
    Rec(b, 0x0006, "");
    Rec(b, 0x003D, "");
    Rec(b, 0x0007, U32s(0));
    Rec(b, 0x0008, U32s(0));
    PutU16(b, 0x0009);  // PROJECTVERSION: Reserved 4, then 6 bytes
    PutU32(b, 4);
    PutU32(b, 0x5A1B2C3D);
    PutU16(b, 0x0019);  // a minor version that looks like a MODULENAME id
    Rec(b, 0x000C, "");
    Rec(b, 0x003C, "");
    // REFERENCENAME + REFERENCEREGISTERED
    Rec(b, 0x0016, "stdole");
    Rec(b, 0x003E, Utf16(u"stdole"));
    const std::string libid = "*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#stdole2.tlb#OLE Automation";
    PutU16(b, 0x000D);
    PutU32(b, 0);  // Size: ignored
    PutCounted(b, libid);
    PutU32(b, 0);
    PutU16(b, 0);
    // REFERENCENAME + REFERENCEORIGINAL + REFERENCECONTROL with its extended part
    Rec(b, 0x0016, "Office");
    Rec(b, 0x003E, Utf16(u"Office"));
    Rec(b, 0x0033, "*\\G{2DF8D04C-5BFA-101B-BDE5-00AA0044DE52}#2.0#0#mso.dll#Office");
    PutU16(b, 0x002F);
    PutU32(b, 0xFFFFFFFF);  // SizeTwiddled: ignored
    PutCounted(b, "*\\G{00000000-0000-0000-0000-000000000000}#0.0#0##");
    PutU32(b, 0);
    PutU16(b, 0);
    Rec(b, 0x0016, "OfficeExt");
    Rec(b, 0x003E, Utf16(u"OfficeExt"));
    PutU16(b, 0x0030);
    PutU32(b, 7);  // SizeExtended: ignored
    PutCounted(b, "*\\G{2DF8D04C-5BFA-101B-BDE5-00AA0044DE52}#2.0#0#mso.dll#Office");
    PutU32(b, 0);
    PutU16(b, 0);
    PutBytes(b, std::string(16, '\x19'));  // OriginalTypeLib
    PutU32(b, 0);                          // Cookie
    // REFERENCENAME + REFERENCEPROJECT
    Rec(b, 0x0016, "Other");
    Rec(b, 0x003E, Utf16(u"Other"));
    PutU16(b, 0x000E);
    PutU32(b, 1);  // Size: ignored
    PutCounted(b, "*\\CC:\\Other.dotm");
    PutCounted(b, "*\\COther.dotm");
    PutU32(b, 0x1234);
    PutU16(b, 1);
    // PROJECTMODULES, PROJECTCOOKIE
    PutU16(b, 0x000F);
    PutU32(b, 2);
    PutU16(b, 2);
    Rec(b, 0x0013, std::string("\xFF\xFF", 2));
    // Module 1, every record
    Rec(b, 0x0019, "ThisDocument");
    Rec(b, 0x0047, Utf16(u"ThisDocument"));
    Rec(b, 0x001A, "ThisDocument");
    Rec(b, 0x0032, Utf16(u"ThisDocument"));
    Rec(b, 0x001C, "");
    Rec(b, 0x0048, "");
    Rec(b, 0x0031, U32s(0x0000055B));
    Rec(b, 0x001E, U32s(0));
    Rec(b, 0x002C, std::string("\xFF\xFF", 2));
    Rec(b, 0x0022, "");
    Rec(b, 0x0025, "");
    Rec(b, 0x0028, "");
    Rec(b, 0x002B, "");
    d.FirstModuleEnd = b.size();
    // Module 2: no Unicode module name, a Cyrillic stream name
    Rec(b, 0x0019, "\xCB\xE8\xF1\xF2" "1");  // code page 1251
    Rec(b, 0x001A, "\xCB\xE8\xF1\xF2" "1");
    Rec(b, 0x0032, Utf16(u"Лист1"));
    Rec(b, 0x001C, "");
    Rec(b, 0x0048, "");
    Rec(b, 0x0031, U32s(0x00000A00));
    Rec(b, 0x001E, U32s(0));
    Rec(b, 0x002C, std::string("\xFF\xFF", 2));
    Rec(b, 0x0021, "");
    Rec(b, 0x002B, "");
    Rec(b, 0x0010, "");
    return d;
}

void ExpectFirstModule(const VbaModuleEntry& m) {
    EXPECT_EQ(m.ModuleName, "ThisDocument");
    EXPECT_EQ(m.ModuleNameUnicode, u"ThisDocument");
    EXPECT_EQ(m.StreamName, "ThisDocument");
    EXPECT_EQ(m.StreamNameUnicode, u"ThisDocument");
    EXPECT_EQ(m.TextOffset, 0x55Bu);
    EXPECT_TRUE(m.HasTextOffset);
}

TEST(ParseDirStream, ReadsModulesPastEveryReferenceKind) {
    for (bool compat : {true, false}) {
        SCOPED_TRACE(compat ? "with PROJECTCOMPATVERSION" : "without PROJECTCOMPATVERSION");
        const DirImage d = BuildDir(compat);
        std::vector<VbaModuleEntry> mods;
        EXPECT_TRUE(ParseDirStream(View(d.Data), &mods));
        ASSERT_EQ(mods.size(), 2u);
        ExpectFirstModule(mods[0]);
        EXPECT_EQ(mods[1].ModuleName, "\xCB\xE8\xF1\xF2" "1");
        EXPECT_EQ(mods[1].ModuleNameUnicode, u"");
        EXPECT_EQ(mods[1].StreamNameUnicode, u"Лист1");
        EXPECT_EQ(mods[1].TextOffset, 0xA00u);
    }
}

TEST(ParseDirStream, CutAnywhereKeepsWholeModulesAndFails) {
    const DirImage d = BuildDir(true);
    for (size_t n = 0; n + 6 < d.Data.size(); ++n) {  // every cut before the terminator record
        SCOPED_TRACE("cut at " + std::to_string(n));
        const Bytes cut(d.Data.begin(), d.Data.begin() + static_cast<long>(n));
        std::vector<VbaModuleEntry> mods;
        EXPECT_FALSE(ParseDirStream(View(cut), &mods));
        if (n >= d.FirstModuleEnd) {
            ASSERT_GE(mods.size(), 1u);
            ExpectFirstModule(mods[0]);
        }
        EXPECT_LE(mods.size(), 2u);
    }
}

TEST(ParseDirStream, AbsurdSizesAndCountsEndTheWalk) {
    // A record size near 4 GiB.
    Bytes huge;
    Rec(huge, 0x0001, U32s(1));
    PutU16(huge, 0x0004);
    PutU32(huge, 0xFFFFFFF0);
    PutBytes(huge, "Project");
    std::vector<VbaModuleEntry> mods;
    EXPECT_FALSE(ParseDirStream(View(huge), &mods));
    EXPECT_TRUE(mods.empty());

    // PROJECTMODULES claims 65535 modules; one follows, and no terminator.
    Bytes many;
    PutU16(many, 0x000F);
    PutU32(many, 2);
    PutU16(many, 0xFFFF);
    Rec(many, 0x0019, "Module1");
    Rec(many, 0x001A, "Module1");
    Rec(many, 0x0031, U32s(99));
    EXPECT_FALSE(ParseDirStream(View(many), &mods));
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].StreamName, "Module1");
    EXPECT_EQ(mods[0].TextOffset, 99u);

    // More modules than PROJECTMODULES can count: the walk stops at 65535.
    Bytes flood;
    for (int i = 0; i < 70000; ++i) {
        Rec(flood, 0x0019, "m");
        Rec(flood, 0x002B, "");
    }
    Rec(flood, 0x0010, "");
    mods.clear();
    EXPECT_FALSE(ParseDirStream(View(flood), &mods));
    EXPECT_EQ(mods.size(), 65535u);

    // Nothing but unknown records of size 0 up to the end.
    Bytes empty(600, 0x00);
    mods.clear();
    EXPECT_FALSE(ParseDirStream(View(empty), &mods));
    EXPECT_TRUE(mods.empty());
}

// ---- container search ----------------------------------------------------

TEST(FindContainerStart, FirstQualifyingPositionBelowLengthMinusThree) {
    struct Case {
        const char* What;
        Bytes Stream;
        bool Found;
        uint32_t Pos;
    };
    const Case cases[] = {
        {"after the cache", {0x01, 0x16, 0x01, 0x00, 0x01, 0x10, 0xB2, 0x00, 0x41}, true, 4},
        {"low nibble of the third byte is free", {0x00, 0x01, 0x7F, 0xBF, 0x00, 0x00}, true, 1},
        {"second byte zero is passed over", {0x01, 0x00, 0xB0, 0x01, 0x05, 0xB0, 0x00, 0x00}, true, 3},
        {"high nibble must be B", {0x01, 0x05, 0xA0, 0x01, 0x05, 0xC0, 0x00, 0x00}, false, 0},
        {"last start tried is len-4", {0x00, 0x01, 0x05, 0xB0, 0x00}, true, 1},
        {"start at len-3 is not tried", {0x00, 0x00, 0x01, 0x05, 0xB0}, false, 0},
        {"too short", {0x01, 0x05, 0xB0}, false, 0},
        {"empty", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        uint32_t pos = 12345;
        EXPECT_EQ(FindContainerStart(View(c.Stream), &pos), c.Found);
        if (c.Found) {
            EXPECT_EQ(pos, c.Pos);
        }
    }
}

}  // namespace
