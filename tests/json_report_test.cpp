// The --json report: every run of the built tool is made twice, once with the
// console text and once with --json, and the two must tell the same story
// (listing lines, hits, dumps, macro report, index, status); every report of
// a batch is then checked against docs/report.schema.json in one python3
// process (tests/support/validate_report.py; skipped without jsonschema).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/term_text.h"
#include "storage/cfb.h"
#include "support/cfb_builder.h"
#include "support/nested_fixtures.h"
#include "support/command_cases.h"
#include "support/folder_marker.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = TVQ_SOURCE_DIR;
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// ---- Reading the console text ------------------------------------------

// Lines split at "\n" and at the "\r" that BRUTE's progress line ends with.
std::vector<std::string> ConsoleLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// ---- Rendering what the report says the way the console shows it ---------

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0xFFFD;
        const size_t len = DecodeUtf8(s, i, &cp);
        i += len == 0 ? 1 : len;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// UTF-16 units as the report's path gives them (a lone surrogate as U+FFFD),
// by the reader's own conversion.
std::string ReportName(const std::u16string& units) { return CfbNameUtf8(units, false); }

// A JSON string whole: names may hold U+0000.
std::string Text(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

const char* ConsoleType(const std::string& t) {
    if (t == "storage") return "Storage";
    if (t == "stream") return "Stream";
    if (t == "lockbytes") return "Lockbytes";
    if (t == "property") return "Property";
    return "Unknown";
}

// The part of an element's listing line after its indent.
std::string ListingText(const rapidjson::Value& e, std::u16string* name) {
    const auto& path = e["path"];
    const rapidjson::SizeType last = path.Size() - 1;
    if (e.HasMember("path_utf16")) {
        name->clear();
        for (const auto& u : e["path_utf16"][last].GetArray()) name->push_back(static_cast<char16_t>(u.GetUint()));
    } else {
        *name = Utf8ToUtf16(Text(path[last]));
    }
    std::string line = TerminalSafe(CfbNameUtf8(*name, true)) + "   [TYPE: " + ConsoleType(Text(e["type"]));
    char buf[64];
    if (e.HasMember("offset")) {
        std::snprintf(buf, sizeof buf, " - OFFSET: 0x%llx", static_cast<unsigned long long>(e["offset"].GetUint64()));
        line += buf;
    }
    if (e.HasMember("length")) line += " - LEN: " + std::to_string(e["length"].GetUint64());
    for (const auto& d : e["damage"].GetArray()) line += " - DAMAGED: " + Text(d);
    if (e.HasMember("extraction")) line += " - " + Text(e["extraction"]);
    return line + "]";
}

// Whether `prefix` is the indent of a listing line at `depth`: that many
// blanks, or blanks and the depth as a number on a very deep line.
bool IsIndent(const std::string& prefix, uint64_t depth) {
    if (prefix == std::string(depth, ' ')) return true;
    const std::string tag = "[depth " + std::to_string(depth) + "] ";
    return prefix.size() >= tag.size() && prefix.compare(prefix.size() - tag.size(), tag.size(), tag) == 0 &&
           prefix.find_first_not_of(' ') == prefix.size() - tag.size();
}

std::string Str(const rapidjson::Value& doc, const char* key) {
    return doc.HasMember(key) && doc[key].IsString() ? Text(doc[key]) : std::string();
}

// Bytes as lower-case hex, as the report's *_hex fields give them, and back.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char ch : bytes) {
        hex += kDigits[static_cast<unsigned char>(ch) >> 4];
        hex += kDigits[static_cast<unsigned char>(ch) & 0xF];
    }
    return hex;
}
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// ---- One run, both ways ---------------------------------------------------

// A batch of reports, written to one folder and validated together.
struct Batch {
    std::string Dir = MakeTempDir();
    size_t Count = 0;
};

struct Pair {
    ToolRun Console;
    ToolRun Json;
};

// Runs `args` with the console text and with --json (after the words, or
// first when a bare "--" would make it a word or a trailing --output-dir its
// folder), each in `cwd` after `prepare` (with `clean`, files the first run
// writes are removed before the second).
Pair RunBoth(const std::vector<std::string>& args, const std::string& cwd,
             const std::function<void()>& prepare, bool clean) {
    std::vector<std::string> jsonArgs = args;
    bool bare = false;
    for (const std::string& a : args) bare = bare || a == "--";
    bare = bare || (!args.empty() && args.back() == "--output-dir");
    if (bare)
        jsonArgs.insert(jsonArgs.begin(), "--json");
    else
        jsonArgs.push_back("--json");
    Pair p;
    const auto wipe = [&] {
        if (!clean) return;
        for (const auto& entry : fs::directory_iterator(cwd)) fs::remove_all(entry.path());
    };
    if (prepare) prepare();
    p.Console = RunTool(args, cwd);
    wipe();
    if (prepare) prepare();
    p.Json = RunTool(jsonArgs, cwd);
    return p;
}

// The report parsed; checks that it agrees with the console text of the same
// run and saves it into the batch.
void ExpectAgreement(const std::string& label, const Pair& p, Batch* batch, rapidjson::Document* out = nullptr) {
    SCOPED_TRACE(label);
    {
        std::string file = label;
        for (char& c : file)
            if (c == '/' || c == ' ') c = '_';
        WriteFileBytes(batch->Dir + "/" + std::to_string(batch->Count++) + "-" + file + ".json",
                       std::vector<uint8_t>(p.Json.Output.begin(), p.Json.Output.end()));
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(p.Json.Output.c_str(), p.Json.Output.size());
    ASSERT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << "\n" << p.Json.Output;
    ASSERT_TRUE(doc.IsObject());
    ASSERT_TRUE(doc.HasMember("status") && doc["status"].IsInt()) << p.Json.Output;

    // Status: the report's, the JSON run's and the console run's.
    const int status = doc["status"].GetInt();
    EXPECT_EQ(static_cast<int>(static_cast<unsigned>(status) & 0xFFu), p.Json.Status);
    EXPECT_EQ(p.Console.Status, p.Json.Status);
    const std::string& text = p.Console.Output;
    if (status != 0) {
        const std::string message = Str(doc, "message");
        if (message == "usage") {
            EXPECT_NE(text.find("\nUsage:\n"), std::string::npos) << text;
        } else if (!StartsWith(message, "run ended with status ")) {
            EXPECT_NE(text.find(message), std::string::npos) << message << "\n" << text;
        }
    }

    const std::vector<std::string> lines = ConsoleLines(text);

    // Listing: one console line per element, in order.
    std::vector<std::string> listed;
    for (const std::string& l : lines)
        if (l.find("   [TYPE: ") != std::string::npos) listed.push_back(l);
    const size_t elements = doc.HasMember("elements") ? doc["elements"].Size() : 0;
    EXPECT_EQ(listed.size(), elements);
    // An element of nested content names its part by the part's `where` (and
    // offset, for a record in a stream); its line lies one level below the part's.
    std::map<std::string, uint64_t> partDepth;
    if (doc.HasMember("parts")) {
        for (const auto& part : doc["parts"].GetArray()) {
            // A record in a stream is named by the stream and its offset.
            char at[32];
            std::snprintf(at, sizeof at, "@0x%llx", static_cast<unsigned long long>(part["offset"].GetUint64()));
            partDepth.emplace(Text(part["where"]), part["depth"].GetUint64());
            partDepth.emplace(Text(part["where"]) + at, part["depth"].GetUint64());
        }
    }
    for (size_t i = 0; i < elements && i < listed.size(); ++i) {
        const rapidjson::Value& e = doc["elements"][static_cast<rapidjson::SizeType>(i)];
        std::u16string name;
        const std::string want = ListingText(e, &name);
        const std::string& got = listed[i];
        const bool whole = got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0;
        uint64_t depth = e["path"].Size() - 1;
        if (e.HasMember("part")) {
            const auto at = partDepth.find(Text(e["part"]));
            EXPECT_NE(at, partDepth.end()) << "no part is " << Text(e["part"]);
            if (at != partDepth.end()) depth += at->second + 1;
        }
        EXPECT_TRUE(whole && IsIndent(got.substr(0, got.size() - want.size()), depth))
            << "console: " << got << "\nreport:  " << want;
        if (e.HasMember("path_utf16")) {
            // The lossless form: the same names, and path is what it makes.
            ASSERT_EQ(e["path_utf16"].Size(), e["path"].Size());
            for (rapidjson::SizeType k = 0; k < e["path"].Size(); ++k) {
                std::u16string units;
                for (const auto& u : e["path_utf16"][k].GetArray()) units.push_back(static_cast<char16_t>(u.GetUint()));
                EXPECT_EQ(ReportName(units), Text(e["path"][k]));
            }
        }
    }
    if (doc.HasMember("root_damage")) {
        EXPECT_NE(text.find("[Root Entry - DAMAGED: " + Text(doc["root_damage"]) + "]"),
                  std::string::npos);
    }

    // Macro report.
    const bool found = doc.HasMember("macros_found") && doc["macros_found"].GetBool();
    EXPECT_EQ(found, text.find("VB-MACRO CODE WAS FOUND INSIDE THIS FILE!") != std::string::npos);
    if (found) {
        EXPECT_NE(text.find("------> " + TerminalSafe(Str(doc, "macro_folder")) + "\n"), std::string::npos);
    }
    if (doc.HasMember("modules")) {
        size_t problems = 0;
        for (const auto& m : doc["modules"].GetArray()) {
            if (m.HasMember("problem")) {
                ++problems;
                EXPECT_NE(text.find("Module " + TerminalSafe(Str(m, "stream")) + ": " + Str(m, "problem") + "\n"),
                          std::string::npos)
                    << Str(m, "stream");
            }
            // A module the report says was written is there, whole.
            if (!m.HasMember("file") || !found) continue;
            const std::vector<uint8_t> bytes = ReadFileBytes(Str(doc, "macro_folder") + "/" + Str(m, "file"));
            EXPECT_EQ(bytes.size(), m["text_length"].GetUint64()) << Str(m, "file");
            EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), Str(m, "sha256")) << Str(m, "file");
        }
        size_t consoleProblems = 0;
        for (const std::string& l : lines) consoleProblems += StartsWith(l, "Module ") ? 1u : 0u;
        EXPECT_EQ(consoleProblems, problems);
    }

    // Hits: the same lines and offsets, in order.
    std::vector<std::string> hitLines;
    for (const std::string& l : lines)
        if (l.find(" found at offset: 0x") != std::string::npos) hitLines.push_back(l);
    const size_t hits = doc.HasMember("hits") ? doc["hits"].Size() : 0;
    EXPECT_EQ(hitLines.size(), hits);
    for (size_t i = 0; i < hits && i < hitLines.size(); ++i) {
        const rapidjson::Value& h = doc["hits"][static_cast<rapidjson::SizeType>(i)];
        const std::string& l = hitLines[i];
        EXPECT_EQ(Str(h, "line"), l);
        const size_t at = l.find(" found at offset: 0x");
        EXPECT_EQ(std::strtoull(l.c_str() + at + 20, nullptr, 16), h["offset"].GetUint64()) << l;
        EXPECT_EQ(Str(h, "what"), l.substr(0, at));
    }

    // Dumps: the same files, in order.
    std::vector<std::string> dumpNames;
    const std::string dumping = "Dumping Memory to disk as filename: ";
    for (const std::string& l : lines)
        if (StartsWith(l, dumping)) dumpNames.push_back(l.substr(dumping.size()));
    const size_t dumps = doc.HasMember("dumps") ? doc["dumps"].Size() : 0;
    EXPECT_EQ(dumpNames.size(), dumps);
    for (size_t i = 0; i < dumps && i < dumpNames.size(); ++i)
        EXPECT_EQ(TerminalSafe(Str(doc["dumps"][static_cast<rapidjson::SizeType>(i)], "file")), dumpNames[i]);

    // Verdict and index.
    const size_t indexAt = text.find("Malicious Index = ");
    const bool clean = text.find("No malicious traces found in this file!") != std::string::npos;
    const bool incomplete = text.find("Analysis incomplete: no malicious traces in what could be read.") != std::string::npos;
    if (doc.HasMember("malicious_index")) {
        const int64_t index = doc["malicious_index"].GetInt64();
        if (index == 0) {
            // Never "nothing found" where a part was left unread.
            const bool unread = doc["status"].GetInt() == -13 || doc["status"].GetInt() == -16;
            EXPECT_EQ(Str(doc, "scan_verdict"), unread ? "incomplete" : "no malicious traces");
            EXPECT_EQ(clean, !unread) << text;
            EXPECT_EQ(incomplete, unread) << text;
        } else {
            ASSERT_NE(indexAt, std::string::npos) << text;
            EXPECT_EQ(std::strtoll(text.c_str() + indexAt + 18, nullptr, 10), index);
        }
    } else {
        EXPECT_FALSE(clean || incomplete || indexAt != std::string::npos) << text;
    }
    // The run's verdict: INFO's console opens its summary with the same level.
    if (doc.HasMember("verdict") && Str(doc, "mode") == "info") {
        const std::string level = Str(doc["verdict"], "level");
        const bool summary = doc.HasMember("summary");
        EXPECT_NE(text.find(summary ? "\n  Verdict:           " + level : "\nVerdict: " + level), std::string::npos) << text;
    }
    if (out != nullptr) out->Swap(doc);
}

// Validates every report of the batch in one python3 process.
void ValidateBatch(const Batch& batch) {
    const std::string cmd = "python3 '" + kSource + "/tests/support/validate_report.py' '" + kSource +
                            "/docs/report.schema.json' '" + batch.Dir + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int rc = pclose(pipe);
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    fs::remove_all(batch.Dir);
    if (code == 77 || code == 127) GTEST_SKIP() << "python3 with jsonschema is not available: " << output;
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find(std::to_string(batch.Count) + " reports checked, 0 bad"), std::string::npos) << output;
}

void ExpectInputIs(const rapidjson::Document& doc, const std::string& path) {
    ASSERT_TRUE(doc.HasMember("input"));
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    EXPECT_EQ(doc["input"]["size"].GetUint64(), bytes.size());
    EXPECT_EQ(Str(doc["input"], "sha256"), Sha256Hex(bytes.data(), bytes.size()));
}

// ---- The command line: driver_test's cases and the options -----------------

TEST(JsonReport, CommandLineCasesAgreeWithTheConsoleAndTheSchema) {
    const std::string dir = commandcases::MakeFixtureDir();
    Batch batch;
    for (const commandcases::Case& c : commandcases::kCases) {
        SCOPED_TRACE(c.Name);
        const Pair p = RunBoth(c.Args, dir, nullptr, false);
        EXPECT_EQ(p.Json.Status, c.Status) << p.Json.Output;
        // The cause on standard error does not depend on the report's form,
        // and the report keeps it beside its message.
        EXPECT_EQ(p.Json.Errors, c.Cause);
        rapidjson::Document parsed;
        parsed.Parse(p.Json.Output.c_str(), p.Json.Output.size());
        // Standard error's line without "tremvolquadrisen: " and its newline;
        // a run that ends well keeps no cause.
        const std::string said = c.Cause, prefix = "tremvolquadrisen: ";
        const std::string cause =
            c.Status == 0 || said.empty() ? std::string() : said.substr(prefix.size(), said.size() - prefix.size() - 1);
        if (parsed.IsObject()) {
            EXPECT_EQ(Str(parsed, "cause"), cause);
        }
        rapidjson::Document doc;
        ExpectAgreement(c.Name, p, &batch, &doc);
        if (c.Status == 255 && doc.IsObject()) {
            // A refused command line reports no mode; a refused folder keeps it.
            const bool folder = std::string(c.Name).find("output_dir") != std::string::npos &&
                                std::string(c.Name) != "output_dir_without_its_folder";
            EXPECT_EQ(doc.HasMember("mode"), folder);
            EXPECT_EQ(Str(doc, "message") == "usage", !folder);
        }
    }
    fs::remove_all(dir);
    ValidateBatch(batch);
}

// ---- The bundled sample and small built documents --------------------------

// A compound file with names that are not valid UTF-16 and a VBA project
// holding one good module and one whose source cannot be decompressed.
std::vector<uint8_t> OddNamesDocument() {
    using namespace cfbfix;
    const auto moduleStream = [](uint32_t offset, std::vector<uint8_t> container) {
        // (Copied by index: g++ 12 at -O3 warns wrongly about an insert
        // after the sized construction once this file inlines more.)
        std::vector<uint8_t> s(offset + container.size(), 0xCC);
        std::copy(container.begin(), container.end(), s.begin() + offset);
        return s;
    };
    Plan plan;
    plan.Entries = {Root(), Storage(u"VBA")};
    plan.Entries.push_back(Stream(u"dir", Container([] {
                                      const std::vector<uint8_t> d = DirStream(
                                          {{"Good", u"Good", 16, false}, {"Bad", u"Bad", 16, false}});
                                      return std::string(d.begin(), d.end());
                                  }())));
    plan.Entries.push_back(Stream(u"Good", moduleStream(16, Container("Attribute VB_Name = \"Good\"\r\n"))));
    // A chunk header without its signature: nothing can be decompressed.
    plan.Entries.push_back(Stream(u"Bad", moduleStream(16, {0x01, 0x00, 0x00, 0x41, 0x42})));
    plan.Entries.push_back(Stream(std::u16string(u"lone\xD800") + u"high", Bytes(100, 1)));
    plan.Entries.push_back(Stream(std::u16string(u"\xDC01") + u"low", Bytes(70, 2)));
    plan.Entries.push_back(Stream(std::u16string(u"pair\xD83D\xDE00"), Bytes(10, 3)));
    ChainSiblings(plan, 0, {1, 5, 6, 7});
    ChainSiblings(plan, 1, {2, 3, 4});
    return Build(plan).Bytes;
}

enum class Prepare { None, BlockMacroFile, BlockDump };

struct SampleCase {
    const char* Name;
    const char* Input;  // in the inputs folder
    std::vector<std::string> Words;
    Prepare Before;
    int Status;
};

const SampleCase kSampleCases[] = {
    {"sample_info", "sample.doc", {"info"}, Prepare::None, 0},
    {"sample_scan", "sample.doc", {"scan"}, Prepare::None, 0},
    {"sample_scan_brute_debug", "sample.doc", {"scan", "brute", "debug"}, Prepare::None, 0},
    {"sample_info_macro_file_blocked", "sample.doc", {"info"}, Prepare::BlockMacroFile, 245},
    {"sample_brute_dump_blocked", "sample.doc", {"scan", "brute"}, Prepare::BlockDump, 249},
    {"odd_names_info", "odd.doc", {"info"}, Prepare::None, 243},
    {"odd_names_scan", "odd.doc", {"scan", "brute"}, Prepare::None, 0},
    {"non_utf8_path_scan", "\xff\xfe-sample.doc", {"scan"}, Prepare::None, 0},
};

TEST(JsonReport, SampleRunsAgreeWithTheConsoleAndTheSchema) {
    const std::string inputs = MakeTempDir();
    const std::string cwd = MakeTempDir();
    const std::vector<uint8_t> sample = ReadFileBytes(kSource + "/samples/sample.doc");
    ASSERT_FALSE(sample.empty());
    WriteFileBytes(inputs + "/sample.doc", sample);
    WriteFileBytes(inputs + "/\xff\xfe-sample.doc", sample);
    WriteFileBytes(inputs + "/odd.doc", OddNamesDocument());
    Batch batch;
    for (const SampleCase& c : kSampleCases) {
        SCOPED_TRACE(c.Name);
        const std::string path = inputs + "/" + c.Input;
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.Words.begin(), c.Words.end());
        const auto prepare = [&] {
            if (c.Before == Prepare::BlockMacroFile) {
                // An earlier run's folder on this input, where a folder
                // stands at the module file's name.
                fs::create_directories(cwd + "/SAMPLE.DOC-Macros/ThisDocument/x");
                folderfix::MarkAsRunOn(cwd + "/SAMPLE.DOC-Macros", sample);
            }
            if (c.Before == Prepare::BlockDump) fs::create_directories(cwd + "/sample__memdump-XOR-Key=0x5a.dmp/x");
        };
        const Pair p = RunBoth(args, cwd, prepare, true);
        EXPECT_EQ(p.Json.Status, c.Status) << p.Json.Output;
        rapidjson::Document doc;
        ExpectAgreement(c.Name, p, &batch, &doc);
        for (const auto& entry : fs::directory_iterator(cwd)) fs::remove_all(entry.path());
        if (!doc.IsObject()) continue;
        ExpectInputIs(doc, path);
        // The input path comes back exactly: as text, or in hex when it is not UTF-8.
        const bool utf8 = path.find('\xff') == std::string::npos;
        EXPECT_EQ(doc["input"].HasMember("path_hex"), !utf8);
        if (utf8) {
            EXPECT_EQ(Str(doc["input"], "path"), path);
        } else {
            std::string hex;
            char b[3];
            for (const char ch : path) {
                std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
                hex += b;
            }
            EXPECT_EQ(Str(doc["input"], "path_hex"), hex);
        }
    }
    fs::remove_all(inputs);
    fs::remove_all(cwd);
    ValidateBatch(batch);
}

// The lossless names of the built document, and its statuses' reasons.
TEST(JsonReport, NamesThatAreNotUtf16AreAlsoGivenUnitByUnit) {
    const std::string dir = MakeTempDir();
    WriteFileBytes(dir + "/odd.doc", OddNamesDocument());
    const ToolRun run = RunTool({"--json", "odd.doc", "info"}, dir);
    rapidjson::Document doc;
    doc.Parse(run.Output.c_str(), run.Output.size());
    ASSERT_TRUE(doc.IsObject()) << run.Output;
    struct Want {
        std::u16string Units;
        const char* Path;  // as UTF-8
        bool Lossless;     // path_utf16 given
    };
    const Want wants[] = {
        {u"VBA", "VBA", false},
        {std::u16string(u"lone\xD800") + u"high", "lone\xEF\xBF\xBDhigh", true},
        {std::u16string(u"\xDC01") + u"low", "\xEF\xBF\xBDlow", true},
        {u"pair\xD83D\xDE00", "pair\xF0\x9F\x98\x80", false},
    };
    for (const Want& w : wants) {
        bool seen = false;
        for (const auto& e : doc["elements"].GetArray()) {
            if (e["path"].Size() != 1 || Text(e["path"][0]) != w.Path) continue;
            seen = true;
            ASSERT_EQ(e.HasMember("path_utf16"), w.Lossless) << w.Path;
            if (!w.Lossless) continue;
            std::u16string units;
            for (const auto& u : e["path_utf16"][0].GetArray()) units.push_back(static_cast<char16_t>(u.GetUint()));
            EXPECT_EQ(units, w.Units);
        }
        EXPECT_TRUE(seen) << w.Path << "\n" << run.Output;
    }
    // The module that could not be decompressed keeps the run from status 0.
    EXPECT_EQ(doc["status"].GetInt(), -13);
    bool bad = false;
    for (const auto& m : doc["modules"].GetArray())
        if (Str(m, "name") == "Bad") bad = StartsWith(Str(m, "problem"), "NOT EXTRACTED");
    EXPECT_TRUE(bad) << run.Output;
    fs::remove_all(dir);
}

// ---- The corpus -----------------------------------------------------------

class JsonCorpus : public testing::TestWithParam<const char*> {};

// Every document of one corpus folder, INFO and SCAN.
TEST_P(JsonCorpus, EveryDocumentAgreesWithTheConsoleAndTheSchema) {
    const fs::path folder = kCorpus / GetParam();
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    const std::string cwd = MakeTempDir();
    Batch batch;
    for (const std::string& f : files) {
        const std::string label = fs::relative(f, kCorpus).string();
        for (const char* mode : {"info", "scan"}) {
            const Pair p = RunBoth({f, mode}, cwd, nullptr, true);
            rapidjson::Document doc;
            ExpectAgreement(label + " " + mode, p, &batch, &doc);
            for (const auto& entry : fs::directory_iterator(cwd)) fs::remove_all(entry.path());
            if (doc.IsObject() && doc["status"].GetInt() == 0) ExpectInputIs(doc, f);
            if (HasFatalFailure()) break;
        }
    }
    fs::remove_all(cwd);
    ValidateBatch(batch);
}

INSTANTIATE_TEST_SUITE_P(Folders, JsonCorpus,
                         testing::Values("doc", "xls", "ppt", "vba-bin", "other-cfb", "damaged", "ooxml", "non-cfb"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// ---- Nested content: parts, payloads, encryption ----------------------------

struct NestedCase {
    const char* Name;
    const char* Input;  // a fixture's file name, or a corpus path when Corpus is set
    nestfix::Bytes (*Make)();
    std::vector<std::string> Words;
    int Status;
    bool Corpus;
};

nestfix::Bytes NestedSample() { return ReadFileBytes(kSource + "/samples/sample.doc"); }
nestfix::Bytes NestedPackage() { return nestfix::Package(NestedSample()); }
nestfix::Bytes NestedRtf() { return nestfix::Rtf(nestfix::Ole1Embedded("Word.Document.8", NestedSample())); }
nestfix::Bytes NestedMht() { return nestfix::Mht(NestedSample()); }
nestfix::Bytes NestedPresentation() { return nestfix::Presentation(NestedSample()); }
nestfix::Bytes NestedPackagedFile() { return nestfix::PackagedFile(nestfix::FakeExecutable()); }
// A packaged file whose label is far longer than a file name may be.
nestfix::Bytes NestedLongLabel() {
    embfix::Package p;
    p.Label = std::string(10000, 'A') + ".exe";
    p.OriginalPath = "C:\\Temp\\" + p.Label;
    p.Data = nestfix::FakeExecutable();
    return nestfix::Compound({{u"\x01" u"CompObj", nestfix::Bytes(76, 0)}, {u"\x01" u"Ole10Native", embfix::PackageStream(p)}});
}
// A packaged file named in a Windows code page (Latin-1 é, not UTF-8), with
// no Unicode names.
nestfix::Bytes NestedLatin1Label() {
    embfix::Package p;
    p.Label = "r\xe9sum\xe9.exe";
    p.OriginalPath = "C:\\Users\\a\\r\xe9sum\xe9.exe";
    p.Unicode = false;
    p.Data = nestfix::FakeExecutable();
    return nestfix::Compound({{u"\x01" u"CompObj", nestfix::Bytes(76, 0)}, {u"\x01" u"Ole10Native", embfix::PackageStream(p)}});
}

const NestedCase kNestedCases[] = {
    {"package_info", "macro.docm", NestedPackage, {"info"}, 0, false},
    {"package_scan", "macro.docm", NestedPackage, {"scan", "debug"}, 0, false},
    {"rtf_info", "object.rtf", NestedRtf, {"info"}, 0, false},
    {"rtf_scan", "object.rtf", NestedRtf, {"scan"}, 0, false},
    {"mht_info", "archive.mht", NestedMht, {"info"}, 0, false},
    {"mht_scan", "archive.mht", NestedMht, {"scan"}, 0, false},
    {"ppt_info", "deck.ppt", NestedPresentation, {"info"}, 0, false},
    {"ppt_scan_brute", "deck.ppt", NestedPresentation, {"scan", "brute"}, 0, false},
    {"packaged_info", "packaged.doc", NestedPackagedFile, {"info"}, 0, false},
    {"packaged_scan", "packaged.doc", NestedPackagedFile, {"scan"}, 0, false},
    {"packaged_long_label_info", "long.doc", NestedLongLabel, {"info"}, 0, false},
    {"packaged_latin1_label_info", "latin1.doc", NestedLatin1Label, {"info"}, 0, false},
    {"encrypted_doc_info", "doc/encrypted.doc", nullptr, {"info"}, 240, true},
    {"encrypted_doc_scan", "doc/encrypted.doc", nullptr, {"scan"}, 240, true},
    {"default_password_xlsm_info", "other-cfb/autostart-encrypt-standardpassword.xlsm", nullptr, {"info"}, 0, true},
    {"default_password_xls_scan", "xls/autostart-encrypt-standardpassword.xls", nullptr, {"scan"}, 0, true},
    {"calc_embedded_info", "doc/sample_with_calc_embedded.doc", nullptr, {"info"}, 0, true},
    {"ppt_macro_info", "ppt/SimpleMacro.ppt", nullptr, {"info"}, 0, true},
};

TEST(JsonReport, NestedRunsAgreeWithTheConsoleAndTheSchema) {
    const std::string inputs = MakeTempDir();
    const std::string cwd = MakeTempDir();
    const bool corpus = fs::exists(kCorpus / "manifest.tsv");
    Batch batch;
    for (const NestedCase& c : kNestedCases) {
        if (c.Corpus && !corpus) continue;
        SCOPED_TRACE(c.Name);
        std::string path;
        if (c.Corpus) {
            path = (kCorpus / c.Input).string();
        } else {
            path = inputs + "/" + c.Input;
            ASSERT_TRUE(WriteFileBytes(path, c.Make()));
        }
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.Words.begin(), c.Words.end());
        const Pair p = RunBoth(args, cwd, nullptr, true);
        EXPECT_EQ(p.Json.Status, c.Status) << p.Json.Output;
        rapidjson::Document doc;
        ExpectAgreement(c.Name, p, &batch, &doc);
        if (doc.IsObject()) {
            // Each part line of the console is a part of the report, in order.
            std::vector<std::string> partTexts;
            if (doc.HasMember("parts"))
                for (const auto& part : doc["parts"].GetArray()) partTexts.push_back(Text(part["text"]));
            const std::string& text = p.Console.Output;
            size_t from = 0;
            for (const std::string& t : partTexts) {
                const size_t at = text.find(t, from);
                EXPECT_NE(at, std::string::npos) << t << "\n" << text;
                if (at != std::string::npos) from = at + t.size();
            }
            // Every built input carries something INFO reports (SCAN sweeps
            // stored payloads with the file itself).
            if (!c.Corpus && c.Words[0] == "info") {
                EXPECT_FALSE(partTexts.empty() && !doc.HasMember("payloads")) << p.Json.Output;
            }
            // A payload's file holds what the report says.
            if (doc.HasMember("payloads")) {
                for (const auto& pl : doc["payloads"].GetArray()) {
                    if (!pl.HasMember("file")) continue;
                    const std::string file = pl.HasMember("file_hex") ? FromHex(Str(pl, "file_hex")) : Str(pl, "file");
                    const std::vector<uint8_t> bytes =
                        ReadFileBytes(file.front() == '/' ? file : cwd + "/" + file);
                    EXPECT_EQ(bytes.size(), pl["size"].GetUint64()) << file;
                    EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), Str(pl, "sha256")) << file;
                }
            }
            EXPECT_EQ(doc.HasMember("encryption"), c.Status == 240 || std::string(c.Input).find("encrypt") != std::string::npos)
                << p.Json.Output;
        }
        for (const auto& entry : fs::directory_iterator(cwd)) fs::remove_all(entry.path());
    }
    fs::remove_all(inputs);
    fs::remove_all(cwd);
    ValidateBatch(batch);
}

// A packaged file's names reach the report whole: a label that is not UTF-8
// has its bytes under label_hex (and so on), and the file it was written to
// can be found from file_hex; a label too long for a file name gives a name
// cut to fit that still ends in its extension.
TEST(JsonReport, PackagedFileNamesAreLosslessAndKeepTheirExtension) {
    struct Case {
        nestfix::Bytes (*Make)();
        std::string Label, OriginalPath;
        std::string SavedAs;  // the file's name in the objects folder
        bool Lossless;        // the *_hex fields are there
    };
    const Case cases[] = {
        {NestedLongLabel, std::string(10000, 'A') + ".exe", "C:\\Temp\\" + std::string(10000, 'A') + ".exe",
         std::string(240, 'A') + ".exe", false},
        {NestedLatin1Label, "r\xe9sum\xe9.exe", "C:\\Users\\a\\r\xe9sum\xe9.exe", "r\xe9sum\xe9.exe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.SavedAs.substr(0, 12));
        const std::string dir = MakeTempDir();
        ASSERT_TRUE(WriteFileBytes(dir + "/packaged.doc", c.Make()));
        const ToolRun run = RunTool({"--json", "packaged.doc", "info"}, dir);
        EXPECT_EQ(run.Status, 0) << run.Output;
        rapidjson::Document doc;
        doc.Parse(run.Output.c_str(), run.Output.size());
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("payloads")) << run.Output;
        const rapidjson::Value& pl = doc["payloads"][0];
        for (const char* key : {"label_hex", "original_path_hex", "file_hex"})
            EXPECT_EQ(pl.HasMember(key), c.Lossless) << key;
        if (c.Lossless) {
            EXPECT_EQ(Str(pl, "label_hex"), Hex(c.Label));
            EXPECT_EQ(Str(pl, "original_path_hex"), Hex(c.OriginalPath));
        } else {
            EXPECT_EQ(Str(pl, "label"), c.Label);
            EXPECT_EQ(Str(pl, "original_path"), c.OriginalPath);
        }
        const std::string file = c.Lossless ? FromHex(Str(pl, "file_hex")) : Str(pl, "file");
        EXPECT_EQ(file.substr(file.rfind('/') + 1), c.SavedAs);
        EXPECT_EQ(ReadFileBytes(file), nestfix::FakeExecutable());
        fs::remove_all(dir);
    }
}

}  // namespace
