// The brute-force sweep against its plain reference on generated files:
// identical output, index and dump files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scan/vector_path.h"
#include "support/reference_brute.h"

namespace {

constexpr uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

struct Planter {
    std::vector<uint8_t>& File;
    std::mt19937& Rng;

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Rng() % n); }

    // Writes plain byte p at pos as it reads after encryption with (isXor, key).
    void Put(int64_t pos, uint8_t p, bool isXor, uint8_t key) {
        if (pos < 0 || pos >= static_cast<int64_t>(File.size())) return;
        File[static_cast<size_t>(pos)] = isXor ? static_cast<uint8_t>(p ^ key) : static_cast<uint8_t>(p - key);
    }

    // An offset for a signature of `span` bytes: anywhere, at the first
    // possible place, at the last one, or cut by the end of the file.
    int64_t PickOffset(uint32_t span, uint32_t first) {
        const int64_t size = static_cast<int64_t>(File.size());
        switch (Below(6)) {
            case 0: return first;
            case 1: return size - span;
            case 2: return size - span + 1 + Below(span);  // cut by the end
            case 3: return Below(8);
            default: return Below(static_cast<uint32_t>(size));
        }
    }

    void PlantOle(bool isXor, uint8_t key) {
        const int64_t o = PickOffset(8, 8);
        for (int j = 0; j < 8; ++j) Put(o + j, kOle[j], isXor, key);
    }

    void PlantExecutable(bool isXor, uint8_t key) {
        const int64_t size = static_cast<int64_t>(File.size());
        const int64_t o = Below(4) == 0 ? size - 64 - Below(3) + Below(2) : PickOffset(64, 0);
        Put(o, 'M', isXor, key);
        Put(o + 1, 'Z', isXor, key);
        // e_lfanew: inside, back before the header, before the file, at the
        // last two bytes, at the very last byte, past the end, far away.
        int64_t e = 0;
        switch (Below(8)) {
            case 0: e = -o - 1 - Below(100); break;
            case 1: e = size - 2 - o; break;
            case 2: e = size - 1 - o; break;
            case 3: e = size - o + Below(10); break;
            case 4: e = static_cast<int32_t>(Rng()); break;
            case 5: e = -static_cast<int64_t>(Below(static_cast<uint32_t>(std::max<int64_t>(o, 1)))); break;
            default: e = 64 + Below(static_cast<uint32_t>(std::max<int64_t>(size - o - 64, 1))); break;
        }
        const uint32_t raw = static_cast<uint32_t>(static_cast<int32_t>(e));
        for (int j = 0; j < 4; ++j) Put(o + 60 + j, static_cast<uint8_t>(raw >> (8 * j)), isXor, key);
        if (Below(8) != 0) {
            Put(o + e, 'P', isXor, key);
            Put(o + e + 1, 'E', isXor, key);
        }
    }
};

std::vector<uint8_t> MakeFile(std::mt19937& rng) {
    static const uint32_t kSizeClasses[] = {8, 16, 70, 300, 1500, 5000};
    uint32_t size = 8;
    const uint32_t pick = static_cast<uint32_t>(rng() % 40);
    if (pick == 0)
        size = 66000 + static_cast<uint32_t>(rng() % 2000);  // beyond one write chunk
    else
        size = 8 + static_cast<uint32_t>(rng() % kSizeClasses[pick % 6]);
    std::vector<uint8_t> file(size);
    // Some files are of a few byte values only, so keys collide often.
    const uint32_t alphabet = rng() % 3 == 0 ? 4 : 256;
    for (uint8_t& b : file) b = static_cast<uint8_t>(rng() % alphabet);
    Planter planter{file, rng};
    const uint32_t plants = 1 + static_cast<uint32_t>(rng() % 5);
    const bool oneKey = rng() % 2 == 0;
    const uint8_t sharedKey = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < plants; ++i) {
        const bool isXor = rng() % 2 == 0;
        const uint8_t key = oneKey ? sharedKey : static_cast<uint8_t>(rng() % 9 == 0 ? 0 : rng());
        if (rng() % 3 == 0)
            planter.PlantOle(isXor, key);
        else
            planter.PlantExecutable(isXor, key);
    }
    return file;
}

void ExpectSameOutcome(const BruteOutcome& want, const BruteOutcome& got, const std::string& what) {
    if (want.Output != got.Output) {
        const auto diff = std::mismatch(want.Output.begin(), want.Output.end(), got.Output.begin(), got.Output.end());
        const size_t at = static_cast<size_t>(diff.first - want.Output.begin());
        const size_t from = at > 120 ? at - 120 : 0;
        ADD_FAILURE() << what << ": output differs at byte " << at << "\nreference: ..."
                      << want.Output.substr(from, 240) << "\nsweep:     ..." << got.Output.substr(from, 240);
    }
    EXPECT_EQ(want.Index, got.Index) << what;
    ASSERT_EQ(want.Files.size(), got.Files.size()) << what;
    for (size_t i = 0; i < want.Files.size(); ++i) {
        EXPECT_EQ(want.Files[i].first, got.Files[i].first) << what;
        EXPECT_TRUE(want.Files[i].second == got.Files[i].second) << what << ": bytes of " << want.Files[i].first;
    }
}

struct PathCase {
    VectorPath Path;
    const char* Name;
};
const PathCase kPaths[] = {
    {VectorPath::OneByOne, "one by one"},
    {VectorPath::Sse2, "SSE2"},
    {VectorPath::Avx2, "AVX2"},
    {VectorPath::Avx512, "AVX-512"},
};

// Every vector path the processor has, against the reference.
TEST(BruteDiff, GeneratedFilesMatchReference) {
    std::mt19937 rng(20261213);
    static const char* const kBaseNames[] = {"sample", "", "a.b c"};
    int withHits = 0, withDumps = 0;
    for (int round = 0; round < 600; ++round) {
        const std::vector<uint8_t> file = MakeFile(rng);
        const bool debug = round % 4 == 1;
        const size_t limit = round % 3 == 2 ? 1 + rng() % 4 : kBruteHitLimit;
        const std::string base = kBaseNames[round % 3];
        const BruteOutcome want = RunBruteSide(true, file, base, debug, 0);
        if (want.Index != 0) ++withHits;
        if (!want.Files.empty()) ++withDumps;
        for (const PathCase& c : kPaths) {
            if (!VectorPathAvailable(c.Path)) continue;
            ExpectSameOutcome(want, RunBruteSide(false, file, base, debug, limit, c.Path),
                              "round " + std::to_string(round) + " (size " + std::to_string(file.size()) + ", limit " +
                                  std::to_string(limit) + ", " + c.Name + (debug ? ", DEBUG)" : ")"));
        }
        if (HasFailure()) break;
    }
    // The generator must actually reveal things, or the comparison proves little.
    EXPECT_GT(withHits, 200);
    EXPECT_GT(withDumps, 50);
}

// Many hits under a few keys, with limits so small that the sweep has to
// search again in batches and in slices of one key.
TEST(BruteDiff, DenseHitsWithSmallLimits) {
    std::mt19937 rng(7);
    std::vector<uint8_t> file(4096);
    for (uint8_t& b : file) b = static_cast<uint8_t>(rng());
    Planter planter{file, rng};
    for (int i = 0; i < 40; ++i) {
        const uint8_t key = static_cast<uint8_t>(1 + i % 3);
        const bool isXor = i % 2 == 0;
        const int64_t o = 8 + 80 * i;
        for (int j = 0; j < 8; ++j) planter.Put(o + 64 + j, kOle[j], isXor, key);
        planter.Put(o, 'M', isXor, key);
        planter.Put(o + 1, 'Z', isXor, key);
        for (int j = 0; j < 4; ++j) planter.Put(o + 60 + j, j == 0 ? 16 : 0, isXor, key);
        planter.Put(o + 16, 'P', isXor, key);
        planter.Put(o + 17, 'E', isXor, key);
    }
    const BruteOutcome want = RunBruteSide(true, file, "dense", true, 0);
    EXPECT_GE(want.Index, 40 * 5);
    for (size_t limit : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{64}, kBruteHitLimit}) {
        for (const PathCase& c : kPaths) {
            if (!VectorPathAvailable(c.Path)) continue;
            ExpectSameOutcome(want, RunBruteSide(false, file, "dense", true, limit, c.Path),
                              "limit " + std::to_string(limit) + ", " + c.Name);
        }
    }
}

// More hits than the table's first allocation, back to back.
TEST(BruteDiff, ThousandsOfHits) {
    std::vector<uint8_t> file(8 + 8 * 5000);
    std::mt19937 rng(11);
    Planter planter{file, rng};
    for (int i = 0; i < 5000; ++i)
        for (int j = 0; j < 8; ++j)
            planter.Put(8 + 8 * i + j, kOle[j], i % 3 != 0, static_cast<uint8_t>(1 + i % 7));
    const BruteOutcome want = RunBruteSide(true, file, "many", false, 0);
    EXPECT_EQ(want.Index, 5000);
    for (size_t limit : {size_t{3000}, size_t{4097}, kBruteHitLimit})
        ExpectSameOutcome(want, RunBruteSide(false, file, "many", false, limit), "limit " + std::to_string(limit));
}

// BaseName is cut so that the dump file's name stays within 255 bytes; the
// notice shows the name actually created.
TEST(BruteDiff, LongBaseNamesMatchReference) {
    std::vector<uint8_t> file(200, 0x33);
    std::mt19937 rng(3);
    Planter planter{file, rng};
    planter.Put(20, 'M', true, 0x5A);
    planter.Put(21, 'Z', true, 0x5A);
    for (int j = 0; j < 4; ++j) planter.Put(80 + j, j == 0 ? 100 : 0, true, 0x5A);
    planter.Put(120, 'P', true, 0x5A);
    planter.Put(121, 'E', true, 0x5A);
    for (size_t len : {size_t{228}, size_t{229}, size_t{230}, size_t{600}, size_t{1000}}) {
        const std::string base(len, 'n');
        const BruteOutcome want = RunBruteSide(true, file, base, false, 0);
        const BruteOutcome got = RunBruteSide(false, file, base, false, kBruteHitLimit);
        ExpectSameOutcome(want, got, "base name of " + std::to_string(len));
        ASSERT_EQ(got.Files.size(), 1u);
        EXPECT_EQ(got.Files[0].first.size(), std::min<size_t>(len, 229) + 26);
        EXPECT_NE(got.Output.find("filename: " + got.Files[0].first + "\n"), std::string::npos);
    }
}

// Real documents: long zero runs, FF fills, text and embedded objects.
TEST(BruteDiff, CorpusDocumentsMatchReference) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(TVQ_SHARED_DIR) / "corpus";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) GTEST_SKIP() << "no corpus at " << root;
    std::vector<fs::path> docs;
    for (const char* sub : {"doc", "ppt", "other-cfb"}) {
        for (const auto& e : fs::directory_iterator(root / sub, ec))
            if (e.is_regular_file() && e.file_size() >= 8 && e.file_size() <= 120 * 1024) docs.push_back(e.path());
    }
    std::sort(docs.begin(), docs.end());
    if (docs.empty()) GTEST_SKIP() << "no small documents in the corpus";
    const size_t step = std::max<size_t>(1, docs.size() / 10);
    for (size_t i = 0; i < docs.size(); i += step) {
        std::ifstream in(docs[i], std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const BruteOutcome want = RunBruteSide(true, file, "doc", true, 0);
        ExpectSameOutcome(want, RunBruteSide(false, file, "doc", true, kBruteHitLimit), docs[i].filename().string());
    }
}

}  // namespace
