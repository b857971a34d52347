// Small hostile files that used to stall the tool for hours, blow up its
// memory and output, or fill the disk: each run now ends within the run's one
// budget, says the limit it reached, and prints at most a few times the
// input's size.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/status.h"
#include "crypto/office_crypto.h"
#include "support/cfb_builder.h"
#include "support/embedded_builder.h"
#include "support/nested_fixtures.h"
#include "support/office_crypto_builder.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kTypes =
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";

// A compound file whose agile descriptor asks for ten million rounds per
// key derivation (the keys themselves are made with one round: the tool
// spends the rounds before it can tell).
Bytes ExpensiveAgile(uint8_t seed) {
    cryptofix::AgileSettings s;
    s.SpinCount = 1;
    s.SpinText = "10000000";
    const cryptofix::Encrypted e = cryptofix::Agile(kDefaultOfficePassword, s, Bytes(64, seed), seed);
    return nestfix::Compound({{u"EncryptionInfo", e.Info}, {u"EncryptedPackage", e.Package}});
}

// A package whose central directory names one stored member `count` times.
Bytes ManyEntriesForOneMember(const std::string& name, const Bytes& member, uint32_t count) {
    zipfix::Built b = zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(kTypes), 0}, {name, member, 0}});
    // Keep the local headers and the first central entry; repeat the member's entry.
    const Bytes types(b.Bytes.begin() + static_cast<long>(b.CentralEntries[0]),
                      b.Bytes.begin() + static_cast<long>(b.CentralEntries[1]));
    const Bytes entry(b.Bytes.begin() + static_cast<long>(b.CentralEntries[1]),
                      b.Bytes.begin() + static_cast<long>(b.EndOffset));
    Bytes out(b.Bytes.begin(), b.Bytes.begin() + static_cast<long>(b.CentralOffset));
    const uint64_t central = out.size();
    out.insert(out.end(), types.begin(), types.end());
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), entry.begin(), entry.end());
    const uint64_t size = out.size() - central;
    zipfix::Put32(out, 0x06054b50);
    zipfix::Put16(out, 0);
    zipfix::Put16(out, 0);
    zipfix::Put16(out, (count + 1) & 0xFFFF);
    zipfix::Put16(out, (count + 1) & 0xFFFF);
    zipfix::Put32(out, static_cast<uint32_t>(size));
    zipfix::Put32(out, static_cast<uint32_t>(central));
    zipfix::Put16(out, 0);
    return out;
}

// A chain of `levels` storages, each holding one small stream.
Bytes StorageChain(uint32_t levels) {
    cfbfix::Plan plan;
    plan.Entries.push_back(cfbfix::Root());
    uint32_t parent = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t storage = static_cast<uint32_t>(plan.Entries.size());
        plan.Entries.push_back(cfbfix::Storage(u"S" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26))));
        plan.Entries.push_back(cfbfix::Stream(u"data", Bytes(8, 1)));
        cfbfix::ChainSiblings(plan, parent, {storage, storage + 1});
        parent = storage;
    }
    return cfbfix::Build(plan).Bytes;
}

// A compound file packaging `size` bytes (mostly zeros: they deflate well).
Bytes PackagedZeros(uint32_t size, uint32_t tag) {
    Bytes payload(size, 0);
    for (int i = 0; i < 4; ++i) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(tag >> (8 * i));
    embfix::Package p;
    p.Label = "blob.bin";
    p.Data = payload;
    return nestfix::Compound({{u"\x01" u"Ole10Native", embfix::PackageStream(p)}});
}

struct Case {
    const char* Name;
    Bytes (*Make)();
    int Status;      // INFO's, and SCAN's unless said below
    int ScanStatus;  // SCAN writes no files, so no write limit ends it
};

const Case kCases[] = {
    {"agile_ten_million_rounds.doc", [] { return ExpensiveAgile(1); }, -16, -16},
    {"twenty_expensive_members.docx",
     [] {
         std::vector<zipfix::Member> m{{"[Content_Types].xml", zipfix::Bytes(kTypes), 8}};
         for (uint8_t i = 0; i < 20; ++i) m.push_back({"e" + std::to_string(i) + ".bin", ExpensiveAgile(i), 8});
         return zipfix::Write(m).Bytes;
     },
     -16, -16},
    {"one_member_named_65535_times.docx", [] { return ManyEntriesForOneMember("e.bin", ExpensiveAgile(3), 65534); }, -16, -16},
    {"long_name_many_inner_parts.docx",
     [] {
         const Bytes inner = ManyEntriesForOneMember("p", Bytes(4, 0), 65534);
         return zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(kTypes), 8}, {std::string(65535, 'N'), inner, 8}})
             .Bytes;
     },
     -13, -13},
    {"storage_chain_5000.doc", [] { return StorageChain(5000); }, 0, 0},
    {"package_of_packaged_files.docx",
     [] {
         std::vector<zipfix::Member> m{{"[Content_Types].xml", zipfix::Bytes(kTypes), 8}};
         for (uint32_t i = 0; i < 80; ++i) m.push_back({"o" + std::to_string(i) + ".bin", PackagedZeros(4u << 20, i), 8});
         return zipfix::Write(m).Bytes;
     },
     -13, 0},
};

TEST(WalkBudget, HostileFilesEndWithinTheRunsBudget) {
    const std::string dir = MakeTempDir();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        const Bytes input = c.Make();
        const std::string path = dir + "/" + c.Name;
        ASSERT_TRUE(WriteFileBytes(path, input));
        if (std::getenv("TVQ_KEEP_HOSTILE") != nullptr) WriteFileBytes(std::string(std::getenv("TVQ_KEEP_HOSTILE")) + "/" + c.Name, input);
        for (const std::vector<std::string>& args : {std::vector<std::string>{path, "info"},
                                                     std::vector<std::string>{path, "scan"},
                                                     std::vector<std::string>{"--json", path, "info"}}) {
            const std::string out = MakeTempDir();
            const auto start = std::chrono::steady_clock::now();
            const ToolRun run = RunTool(args, out);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fs::remove_all(out);
            SCOPED_TRACE(args[args.size() - 1] + (args[0] == "--json" ? " --json" : ""));
            std::printf("%s %s%s: %.2f s, %zu bytes in, %zu bytes out\n", c.Name, args.back().c_str(),
                        args[0] == "--json" ? " --json" : "", seconds, input.size(), run.Output.size());
            EXPECT_EQ(run.Status, (args[1] == "scan" ? c.ScanStatus : c.Status) & 0xFF) << run.Output.substr(0, 4000);
            // The output stays within a few times the input.
            EXPECT_LE(run.Output.size(), 64 * 1024 + 8 * input.size());
            // A guard against a stall, far above what a run takes (under two
            // seconds in a release build; the sanitizers' builds are slower).
            EXPECT_LT(seconds, 60.0);
        }
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Memory that cannot be had ends the run with its status and one line; the
// JSON report is still one whole object.
TEST(WalkBudget, OutOfMemoryIsAStatusNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    const std::string dir = MakeTempDir();
    const std::string path = dir + "/big_member.docx";
    ASSERT_TRUE(WriteFileBytes(
        path, zipfix::Write({{"[Content_Types].xml", zipfix::Bytes(kTypes), 8}, {"big.bin", Bytes(128u << 20, 0), 8}}).Bytes));
    const uint64_t limit = uint64_t{96} << 20;
    for (const char* mode : {"info", "scan"}) {
        SCOPED_TRACE(mode);
        const ToolRun text = RunTool({path, mode}, dir, limit);
        EXPECT_EQ(text.Status, kStatusDumpAlloc & 0xFF) << text.Output.substr(0, 2000);
        EXPECT_NE(text.Output.find("Out of memory: the run was stopped"), std::string::npos);
        const ToolRun json = RunTool({"--json", path, mode}, dir, limit);
        EXPECT_EQ(json.Status, kStatusDumpAlloc & 0xFF);
        rapidjson::Document doc;
        doc.Parse(json.Output.c_str(), json.Output.size());
        ASSERT_FALSE(doc.HasParseError()) << json.Output.substr(0, 2000);
        EXPECT_EQ(doc["status"].GetInt(), kStatusDumpAlloc);
    }
    fs::remove_all(dir);
#endif
}

}  // namespace
