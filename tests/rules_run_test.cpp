// Through the tool: the analyst's rules see what the walk decodes (module
// source inside VBA's compression, an inflated package member, a decrypted
// package, an RTF object's hex), in INFO and SCAN alike; a rule that does
// not compile ends the run before anything is read; a rule that matches a
// million times is bounded and said.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/office_crypto.h"
#include "support/nested_fixtures.h"
#include "support/office_crypto_builder.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSource = TVQ_SOURCE_DIR;

Bytes Sample() { return ReadFileBytes(kSource + "/samples/sample.doc"); }

// The rule matches text that only the decoded form holds: "Sub AutoOpen" is
// compressed in the module stream, and the sample's bytes never hold it
// plainly.
const char* kRules =
    "rule SourceText { strings: $a = \"Sub AutoOpen\" condition: $a }\n"
    "rule OnlyInSource { strings: $a = \"Sub AutoOpen\" condition: $a and part_kind == \"vba source\" }\n";

struct Matched {
    int Status = 0;
    std::vector<std::string> Rules;  // "rule@part_kind"
    std::string Output;
};

Matched RunWithRules(const Bytes& input, const std::string& rules, const std::string& mode,
                     const std::vector<std::string>& more = {}) {
    const std::string dir = MakeTempDir();
    EXPECT_TRUE(WriteFileBytes(dir + "/in.bin", input));
    EXPECT_TRUE(WriteFileBytes(dir + "/r.yar", Bytes(rules.begin(), rules.end())));
    std::vector<std::string> args = {"--json", "--rules", dir + "/r.yar"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(dir + "/in.bin");
    args.push_back(mode);
    const ToolRun run = RunTool(args, dir);
    Matched m;
    m.Status = run.Status;
    m.Output = run.Output;
    rapidjson::Document d;
    if (!d.Parse(run.Output.c_str()).HasParseError() && d.HasMember("rule_matches"))
        for (const auto& r : d["rule_matches"].GetArray())
            m.Rules.push_back(std::string(r["rule"].GetString()) + "@" + r["part_kind"].GetString());
    fs::remove_all(dir);
    return m;
}

bool Has(const Matched& m, const std::string& what) {
    for (const std::string& r : m.Rules)
        if (r == what) return true;
    return false;
}

TEST(RulesRun, RulesSeeWhatOnlyDecodingReveals) {
    const Bytes sample = Sample();
    ASSERT_FALSE(sample.empty());
    // The raw bytes do not hold the text: no rule can match the file itself.
    ASSERT_EQ(std::search(sample.begin(), sample.end(), std::begin("Sub AutoOpen"), std::end("Sub AutoOpen") - 1),
              sample.end());
    using namespace cryptofix;
    const Encrypted locked = Agile(kDefaultOfficePassword, AgileSettings{}, nestfix::Package(sample));
    const Bytes encrypted = nestfix::Compound({{u"EncryptionInfo", locked.Info}, {u"EncryptedPackage", locked.Package}});
    struct Case {
        const char* What;
        Bytes Input;
    };
    const Case cases[] = {
        {"compound file", sample},
        {"inflated package member", nestfix::Package(sample)},
        {"decrypted package", encrypted},
        {"rtf object hex", nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", sample))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        for (const char* mode : {"info", "scan"}) {
            SCOPED_TRACE(mode);
            const Matched m = RunWithRules(c.Input, kRules, mode);
            EXPECT_TRUE(Has(m, "OnlyInSource@vba source")) << m.Output;
            EXPECT_FALSE(Has(m, "SourceText@file")) << m.Output;
        }
    }
}

TEST(RulesRun, ARuleThatDoesNotCompileEndsTheRunBeforeReading) {
    const Matched m = RunWithRules(Sample(), "rule Broken {\n condition: $missing\n}\n", "info");
    EXPECT_EQ(m.Status, 255);
    // The file and the line YARA names (the rule's closing brace).
    EXPECT_NE(m.Output.find("r.yar:3: undefined string"), std::string::npos) << m.Output;
    EXPECT_EQ(m.Output.find("\"elements\""), std::string::npos) << m.Output;  // nothing was listed
}

TEST(RulesRun, AMillionMatchesAreBoundedAndSaid) {
    // 3 MB of one byte: a one-byte string matches at every offset.
    const Bytes junk(3u << 20, 'A');
    Bytes input = Sample();
    input.insert(input.end(), junk.begin(), junk.end());
    const Matched m = RunWithRules(input, "rule Noisy { strings: $a = \"A\" condition: $a }\n", "scan");
    EXPECT_TRUE(Has(m, "Noisy@file")) << m.Output.substr(0, 2000);
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(m.Output.c_str()).HasParseError());
    const auto& strings = d["rule_matches"][0]["strings"];
    EXPECT_LE(strings.Size(), 1000u);
    EXPECT_TRUE(d["rule_matches"][0].HasMember("strings_cut"));
    EXPECT_EQ(m.Status, 256 - 13) << "a capped string makes the run incomplete";
    EXPECT_NE(m.Output.find("LIMIT REACHED"), std::string::npos);
}

TEST(RulesRun, CompiledRulesAreSavedAndLoaded) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/r.yar", Bytes(kRules, kRules + std::strlen(kRules))));
    const ToolRun save = RunTool({"--rules", dir + "/r.yar", "--rules-save", dir + "/r.bin"}, dir);
    EXPECT_EQ(save.Status, 0) << save.Output;
    EXPECT_NE(save.Output.find("2 rules compiled into"), std::string::npos) << save.Output;
    ASSERT_TRUE(WriteFileBytes(dir + "/in.doc", Sample()));
    const ToolRun run = RunTool({"--rules-compiled", dir + "/r.bin", dir + "/in.doc", "info"}, dir);
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("[RULE] r:OnlyInSource - vba source Macros/VBA/ThisDocument: $a at 0x"), std::string::npos)
        << run.Output;
    fs::remove_all(dir);
}

}  // namespace
