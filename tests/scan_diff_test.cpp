// The real scanner against the plain reference on many generated files:
// identical output and index, with and without DEBUG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/reference_scan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes that the catalogue and the probes look for, so that random files
// built from them are full of near misses and overlapping matches.
const Bytes kInteresting = {0x00, 0x03, 0x04, 0x05, 0x0D, 0x11, 0x1A, 0x1D, 0x24, 0x2C, 0x2D, 0x30, 0x33,
                            0x34, 0x35, 0x3D, 0x45, 0x4D, 0x50, 0x55, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D,
                            0x5E, 0x5F, 0x64, 0x66, 0x6A, 0x74, 0x75, 0x81, 0x83, 0x8B, 0x90, 0xA1, 0xAA,
                            0xAB, 0xAC, 0xAD, 0xB1, 0xB3, 0xC0, 0xC1, 0xC4, 0xC8, 0xCF, 0xD0, 0xD9, 0xE0,
                            0xE1, 0xE8, 0xE9, 0xEB, 0xEC, 0xEE, 0xF4, 0xFE, 0xFF};

// Every byte string whose presence makes a hit (patterns with their
// don't-care bytes as 00, API names, probe sequences).
std::vector<Bytes> Plantable() {
    std::vector<Bytes> p = {
        {0x64, 0xA1, 0x30, 0x00, 0x00}, {0x64, 0x8B, 0x1D, 0x30, 0x00}, {0x64, 0x8B, 0x0D, 0x30, 0x00},
        {0x64, 0x8B, 0x15, 0x30, 0x00}, {0x64, 0x8B, 0x35, 0x30, 0x00}, {0x64, 0x8B, 0x3D, 0x30, 0x00},
        {0x6A, 0x30, 0x5E, 0x64, 0x8B}, {0x33, 0xC0, 0x01, 0xB3, 0x64, 0x8B}, {0x74, 0x07, 0xC1, 0xCF, 0x0D, 0x03},
        {0x90, 0x90, 0x90}, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, {0x55, 0x8B, 0xEC, 0x83, 0xC4},
        {0x55, 0x8B, 0xEC, 0x81, 0xEC}, {0xFF, 0x75, 0x08, 0xFF, 0x55}, {0xAC, 0x34, 0x11, 0xAA},
        {0xAC, 0x04, 0x11, 0xAA}, {0xAC, 0x2C, 0x11, 0xAA}, {0xAC, 0xD0, 0xC0, 0xAA}, {0xAC, 0xD0, 0xC8, 0xAA},
        {0xAC, 0xC0, 0xC0, 0x03, 0xAA}, {0xAC, 0xC0, 0xC8, 0x03, 0xAA},
        {0x66, 0xAD, 0x66, 0x35, 0x12, 0x34, 0x66, 0xAB}, {0x66, 0xAD, 0x66, 0x05, 0x12, 0x34, 0x66, 0xAB},
        {0x66, 0xAD, 0x66, 0x2D, 0x12, 0x34, 0x66, 0xAB}, {0xAD, 0x35, 1, 2, 3, 4, 0xAB}, {0xAD, 0x05, 1, 2, 3, 4, 0xAB},
        {0xAD, 0x2D, 1, 2, 3, 4, 0xAB}, {0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4},
        // probes: short jump over a POP to a backward CALL; near jump to CALL next/POP
        {0xEB, 0x03, 0x59, 0xEB, 0x05, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF},
        {0xE9, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D},
        {0xEB, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5E}, {0xEB, 0xFE}, {0xEB, 0xF9},
    };
    for (uint8_t pop : Bytes{0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F})
        p.push_back({0xE8, 0x00, 0x00, 0x00, 0x00, pop});
    for (const char* name : {"UrlDownloadToFile", "GetTempPath", "GetWindowsDirectory", "GetSystemDirectory", "WinExec",
                             "IsBadReadPtr", "IsBadWritePtr", "CreateFile", "CloseHandle", "ReadFile", "WriteFile",
                             "SetFilePointer", "VirtualAlloc", "GetProcAddr", "LoadLibrary"})
        p.push_back(Bytes(name, name + std::char_traits<char>::length(name)));
    return p;
}

void Plant(Bytes& file, size_t at, const Bytes& what) {
    for (size_t i = 0; i < what.size() && at + i < file.size(); ++i) file[at + i] = what[i];
}

void PutU32(Bytes& file, int64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        if (at + i >= 0 && at + i < static_cast<int64_t>(file.size()))
            file[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Compares both scanners on one file, with and without DEBUG.
void ExpectSame(const Bytes& file, const std::string& what) {
    const auto* data = file.empty() ? nullptr : file.data();
    const auto size = static_cast<uint32_t>(file.size());
    const ScanTranscript real = ScanInMemory(data, size, false, false);
    const ScanTranscript ref = ScanInMemory(data, size, false, true);
    ASSERT_EQ(ref.Output, real.Output) << what;
    ASSERT_EQ(ref.Index, real.Index) << what;
    const ScanTranscript realDebug = ScanInMemory(data, size, true, false);
    const ScanTranscript refDebug = ScanInMemory(data, size, true, true);
    ASSERT_EQ(refDebug.Output, realDebug.Output) << what << " (DEBUG)";
    ASSERT_EQ(real.Index, realDebug.Index) << what << " (DEBUG)";
}

TEST(ScanDiff, RandomFilesOfInterestingBytes) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 1500; ++round) {
        const size_t size = 8 + rng() % (round < 1000 ? 80 : 3000);
        Bytes file(size);
        for (auto& b : file)
            b = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : kInteresting[rng() % kInteresting.size()];
        if (rng() % 3 == 0) Plant(file, rng() % size, Plantable()[rng() % Plantable().size()]);
        ExpectSame(file, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

TEST(ScanDiff, EveryPatternAtTheEdgesAndCutByTheEnd) {
    std::mt19937 rng(7);
    for (const Bytes& pattern : Plantable()) {
        for (size_t size : {size_t{8}, size_t{9}, size_t{12}, size_t{40}, size_t{300}}) {
            for (int64_t back = 0; back <= static_cast<int64_t>(pattern.size()) + 4; ++back) {
                Bytes file(size);
                for (auto& b : file) b = static_cast<uint8_t>(rng());
                Plant(file, 0, pattern);
                Plant(file, 8, pattern);
                const int64_t at = static_cast<int64_t>(size) - static_cast<int64_t>(pattern.size()) + back - 2;
                if (at >= 0) Plant(file, static_cast<size_t>(at), pattern);
                ExpectSame(file, "pattern of " + std::to_string(pattern.size()) + " bytes, size " +
                                     std::to_string(size) + ", at " + std::to_string(at));
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(ScanDiff, NopRunsReachingTheEnd) {
    for (size_t size = 8; size < 24; ++size)
        for (size_t start = 0; start < size; ++start)
            for (size_t gap = 0; gap < 3; ++gap) {
                Bytes file(size, 0x41);
                for (size_t i = start; i < size; ++i) file[i] = 0x90;
                if (gap > 0 && start + gap + 1 < size) file[start + gap] = 0x00;  // split the run
                ExpectSame(file, "NOPs from " + std::to_string(start) + " of " + std::to_string(size));
                if (HasFatalFailure()) return;
            }
}

TEST(ScanDiff, JumpsAndCallsLeadingEverywhere) {
    std::mt19937 rng(99);
    for (uint32_t size : {8u, 16u, 64u, 300u, 1000u}) {
        const int64_t s = size;
        // Targets around the start and the end of the file.
        const std::vector<int64_t> targets = {-6, -5, -1, 0, 1, 2, s - 7, s - 6, s - 5, s - 2, s - 1, s, s + 1, s + 300};
        for (int64_t o : {int64_t{0}, int64_t{3}, int64_t{127}, int64_t{128}, int64_t{191}, s / 2, s - 300, s - 257,
                          s - 12, s - 7, s - 5, s - 4}) {
            if (o < 0 || o + 4 > s) continue;
            for (int64_t target : targets) {
                for (int variant = 0; variant < 4; ++variant) {
                    Bytes file(size);
                    for (auto& b : file) b = static_cast<uint8_t>(rng());
                    const size_t at = static_cast<size_t>(o);
                    if (variant == 0) {
                        // Short jump to a CALL right behind it; the CALL leads to target.
                        Plant(file, at, {0xEB, 0x00, 0xE8});
                        PutU32(file, o + 3, static_cast<uint32_t>(target - (o + 7)));
                        if (target >= 0 && target < s) file[static_cast<size_t>(target)] = 0x5B;
                    } else if (variant == 1) {
                        // CALL at o leading to target, and a short jump back to it behind.
                        file[at] = 0xE8;
                        PutU32(file, o + 1, static_cast<uint32_t>(target - (o + 5)));
                        Plant(file, at + 5, {0xEB, 0xF9});
                        if (target >= 0 && target < s) file[static_cast<size_t>(target)] = 0x5F;
                    } else {
                        // Near jump whose displacement leads to target, with a CALL next/POP there.
                        file[at] = 0xE9;
                        PutU32(file, o + 1, static_cast<uint32_t>(target - (o + 5)));
                        if (variant == 3 && target >= 0) {
                            Bytes callPop = {0xE8, 0, 0, 0, 0, 0x58};
                            Plant(file, static_cast<size_t>(target), callPop);
                        }
                    }
                    ExpectSame(file, "size " + std::to_string(size) + " jump at " + std::to_string(o) +
                                         " to " + std::to_string(target) + " variant " + std::to_string(variant));
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(ScanDiff, ExecutableHeaderLfanewEdges) {
    std::mt19937 rng(5);
    for (uint32_t size : {8u, 63u, 64u, 65u, 66u, 67u, 200u}) {
        const int64_t s = size;
        for (int64_t o : {int64_t{0}, int64_t{1}, s - 66, s - 65, s - 64, s - 63, s - 4}) {
            if (o < 0) continue;
            for (int64_t pe : {int64_t{-2}, int64_t{-1}, int64_t{0}, o, s - 3, s - 2, s - 1, s, s + 5}) {
                Bytes file(size);
                for (auto& b : file) b = static_cast<uint8_t>(rng());
                if (pe >= 0) Plant(file, static_cast<size_t>(pe), {'P', 'E'});
                Plant(file, static_cast<size_t>(o), {'M', 'Z'});
                PutU32(file, o + 60, static_cast<uint32_t>(pe - o));
                ExpectSame(file, "size " + std::to_string(size) + " MZ at " + std::to_string(o) + " PE at " +
                                     std::to_string(pe));
                if (HasFatalFailure()) return;
            }
        }
    }
    // Extreme e_lfanew values.
    for (uint32_t e : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFC4u}) {
        Bytes file(128, 0x00);
        Plant(file, 0, {'M', 'Z'});
        PutU32(file, 60, e);
        ExpectSame(file, "e_lfanew " + std::to_string(e));
    }
}

// Files with more hits than the scanner may hold: it prints slot by slot in
// passes of its own, with the same result.
TEST(ScanDiff, MoreHitsThanTheScannerHolds) {
    std::mt19937 rng(3);
    const std::vector<Bytes> plantable = Plantable();
    for (int round = 0; round < 40; ++round) {
        Bytes file(200 + rng() % 400);
        for (auto& b : file) b = kInteresting[rng() % kInteresting.size()];
        for (int k = 0; k < 30; ++k) Plant(file, rng() % file.size(), plantable[rng() % plantable.size()]);
        const ScanTranscript ref = ScanInMemory(file.data(), static_cast<uint32_t>(file.size()), false, true);
        for (uint64_t limit : {1u, 2u, 7u, 25u}) {
            const ScanTranscript real =
                ScanInMemory(file.data(), static_cast<uint32_t>(file.size()), false, false, limit);
            ASSERT_EQ(ref.Output, real.Output) << "round " << round << " limit " << limit;
            ASSERT_EQ(ref.Index, real.Index) << "round " << round << " limit " << limit;
        }
    }
}

// Real documents, and all of them at once as one image (so that the block
// filter crosses every file boundary).
TEST(ScanDiff, CorpusDocuments) {
    const std::filesystem::path corpus = std::filesystem::path(TVQ_SHARED_DIR) / "corpus";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
        if (e.is_regular_file() && e.path().parent_path().filename() != "reference") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Bytes all;
    int checked = 0;
    for (size_t i = 0; i < files.size() && all.size() < (4u << 20); i += 9) {
        std::ifstream in(files[i], std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (file.size() < 8) continue;
        ExpectSame(file, files[i].string());
        if (HasFatalFailure()) return;
        all.insert(all.end(), file.begin(), file.end());
        ++checked;
    }
    const ScanTranscript real = ScanInMemory(all.data(), static_cast<uint32_t>(all.size()), false, false);
    const ScanTranscript ref = ScanInMemory(all.data(), static_cast<uint32_t>(all.size()), false, true);
    EXPECT_EQ(ref.Output, real.Output);
    EXPECT_EQ(ref.Index, real.Index);
    EXPECT_GT(checked, 10);
    EXPECT_GT(real.Index, 0);
}

}  // namespace
