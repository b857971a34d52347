// The p-code decoder (the `_VBA_PROJECT` identifier table, a module's
// compiled lines) and the comparison with the source that tells VBA
// stomping: on built streams whose contents are worked out here, on every
// VBA project of the corpus (nothing said stomped, every line decoded), and
// on corpus modules whose source was swapped for a harmless one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/vba_analysis.h"
#include "base/limits.h"
#include "embedded/ppt_records.h"
#include "ovba_compressor.h"
#include "pcode/pcode.h"
#include "support/pcode_builder.h"
#include "support/run_tool.h"
#include "support/vba_projects.h"

namespace fs = std::filesystem;
using pcode_test::Bytes;
using pcode_test::ModuleBuilder;
using pcode_test::ProjectStream;

namespace {

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

ByteView View(const Bytes& b) { return ByteView{b.data(), b.size()}; }
ByteView View(const std::string& s) { return ByteView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A project of five names and a module that calls, loads and defines them:
//   Sub AutoOpen()
//       Shell "calc.exe"
//       x = Left(y, 1)     ' y: a project name, Left: one of VBA's own
//       Unload Me
//   End Sub
struct Fixture {
    Bytes Project;
    Bytes Module;
    uint32_t TextOffset = 0;
};

const std::vector<std::string> kNames = {"AutoOpen", "Shell", "x", "y", "Unload"};

Fixture MakeFixture(uint16_t version = 0x97, uint16_t platform = 1, const std::string& source = "") {
    Fixture f;
    f.Project = ProjectStream(kNames, version, platform);
    const uint32_t first = pcode_test::FirstId(version, platform);
    ModuleBuilder m;
    m.Platform = platform;
    m.FuncDefn(m.NewLine(), first + 0);
    Bytes& l1 = m.NewLine();
    m.LitStr(l1, "calc.exe");
    m.Op(l1, "ArgsCall", {ModuleBuilder::Id(first + 1), 1});
    Bytes& l2 = m.NewLine();
    m.Op(l2, "Ld", {ModuleBuilder::Id(first + 3)});
    m.Op(l2, "LitDI2", {1});
    m.Op(l2, "ArgsLd", {ModuleBuilder::Id(0x6E), 2});  // Left
    m.Op(l2, "St", {ModuleBuilder::Id(first + 2)});
    m.NewLine();  // a blank line: no operations
    Bytes& l4 = m.NewLine();
    m.Op(l4, "Ld", {0xFFFE});  // Me
    m.Op(l4, "ArgsCall", {ModuleBuilder::Id(0xB9), 1});  // Unload
    m.Op(m.NewLine(), "EndSub");
    f.Module = m.Stream(source, &f.TextOffset);
    return f;
}

TEST(Pcode, BuiltModuleListsItsNamesCallsProceduresAndStrings) {
    // 32-bit and 64-bit VBA 7 (operation numbers and the first identifier
    // number differ), VBA 6.
    for (const auto& [version, platform] : std::vector<std::pair<uint16_t, uint16_t>>{{0x97, 1}, {0x9A, 3}, {0x88, 1}}) {
        SCOPED_TRACE(version);
        const Fixture f = MakeFixture(version, platform);
        PcodeProject p;
        ASSERT_TRUE(ReadVbaProjectStream(View(f.Project), &p)) << p.Problem;
        EXPECT_EQ(p.Identifiers, kNames);
        EXPECT_EQ(p.Is64Bit, platform == 3);
        PcodeModule m;
        ASSERT_TRUE(DecodeModulePcode(p, View(f.Module), f.TextOffset, &m)) << m.Problem;
        EXPECT_TRUE(m.OperationsDecoded);
        EXPECT_EQ(m.Lines, 6u);
        EXPECT_EQ(m.CodeLines, 5u);
        EXPECT_EQ(m.Identifiers, (std::vector<std::string>{"AutoOpen", "Shell", "y", "x"}));
        EXPECT_EQ(m.Builtins, (std::vector<std::string>{"Left", "Me", "Unload"}));
        EXPECT_EQ(m.Calls, (std::vector<std::string>{"Shell", "Left", "Unload"}));
        EXPECT_EQ(m.Procedures, (std::vector<std::string>{"AutoOpen"}));
        EXPECT_EQ(m.Strings, (std::vector<std::string>{"calc.exe"}));
        EXPECT_FALSE(m.LimitReached);
    }
}

TEST(Pcode, ProjectStreamsThatCannotBeDecodedSayWhy) {
    const Bytes good = ProjectStream(kNames);
    struct Case {
        const char* Name;
        Bytes Stream;
        const char* Problem;  // start of the text
    };
    auto with = [&](size_t at, std::vector<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Where the identifier table's three counts start: before four reserved
    // bytes, the names and the table's end.
    const size_t countsAt = ProjectStream({}).size() - 8 - 10;
    const std::vector<Case> cases = {
        {"empty", {}, "not a _VBA_PROJECT stream"},
        {"other magic", with(0, {0xCD, 0x61}), "not a _VBA_PROJECT stream"},
        {"header cut", Bytes(good.begin(), good.begin() + 5), "the _VBA_PROJECT stream ends inside its header"},
        {"unknown version", with(2, {0x42, 0x00}), "p-code of version 0x42 not decoded"},
        {"big-endian Macintosh", with(5, {0x0E, 0x00}), "p-code of version 0x97 not decoded: big-endian"},
        {"unknown platform", with(5, {0x07, 0x00}), "p-code of version 0x97 not decoded: unknown platform"},
        {"64-bit VBA 6", ProjectStream(kNames, 0x88, 3), "p-code of version 0x88 not decoded: a 64-bit"},
        {"cut before the table", Bytes(good.begin(), good.begin() + 0x40), "the _VBA_PROJECT stream ends before"},
        {"counts disagree", with(countsAt, {0x00, 0x01}), "the identifier table's counts disagree"},
        {"table end missing", Bytes(good.begin(), good.end() - 8), "the identifier table does not end"},
        {"a name runs long", with(countsAt + 10, {0x30}), "the identifier table does not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PcodeProject p;
        EXPECT_FALSE(ReadVbaProjectStream(View(c.Stream), &p));
        EXPECT_FALSE(p.Decodable);
        EXPECT_TRUE(p.Identifiers.empty());
        EXPECT_EQ(p.Problem.rfind(c.Problem, 0), 0u) << p.Problem;
    }
    // Every cut of a good stream is refused, none is read past its end.
    for (size_t n = 0; n + 3 < good.size(); ++n) {
        PcodeProject p;
        EXPECT_FALSE(ReadVbaProjectStream(ByteView{good.data(), n}, &p)) << n;
    }
}

TEST(Pcode, ModuleStreamsThatDoNotFitTheLayoutSayWhy) {
    const Fixture f = MakeFixture();
    PcodeProject p;
    ASSERT_TRUE(ReadVbaProjectStream(View(f.Project), &p));
    const size_t tableAt = 0x3C + f.Module[0x19] + (size_t{f.Module[0x1A]} << 8);
    const size_t entries = tableAt + 6;
    const size_t codeStart = entries + 6 * 12 + 10;
    struct Case {
        const char* Name;
        size_t At;
        std::vector<uint8_t> Bytes;
        const char* Problem;
        bool Decoded;  // the line table was read
    };
    const std::vector<Case> cases = {
        {"other platform", 2, {3, 0}, "the module stream's header does not match", false},
        {"no line table", tableAt, {0xFE, 0xCB}, "no line table where the layout puts it", false},
        {"table past the code", tableAt + 4, {0xFF, 0x0F}, "the line table runs past the compiled code", false},
        {"line outside", entries + 12 + 8, {0xFF, 0xFF, 0, 0}, "compiled line 2: it lies outside", false},
        {"lines overlap", entries + 12 * 2 + 4, {30, 0}, "the line table claims more bytes", false},
        {"unknown operation", codeStart, {0xFF, 0x03}, "compiled line 1: operation number 0x3FF is not known", true},
        {"line ends early", entries + 4, {4, 0}, "compiled line 1: its operations do not end where the line does", true},
        {"name past the table", codeStart + 6 + 10 + 4, {0x40, 0x02}, "compiled line 2: identifier number 0x0120", true},
        {"definition outside", codeStart + 2, {0xFF, 0xFF, 0, 0}, "compiled line 1: a definition lies outside", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes b = f.Module;
        std::copy(c.Bytes.begin(), c.Bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.At));
        PcodeModule m;
        EXPECT_FALSE(DecodeModulePcode(p, View(b), f.TextOffset, &m));
        EXPECT_EQ(m.Problem.rfind(c.Problem, 0), 0u) << m.Problem;
        EXPECT_EQ(m.Decoded, c.Decoded);
        EXPECT_FALSE(m.OperationsDecoded);
        // Only the lines read whole before the damaged one are listed.
        if (std::string(c.Name) == "name past the table") {
            EXPECT_EQ(m.Procedures, (std::vector<std::string>{"AutoOpen"}));
            EXPECT_TRUE(m.Strings.empty());
        }
    }
    // No compiled code, an undecodable project, and every cut of the stream.
    PcodeModule m;
    EXPECT_FALSE(DecodeModulePcode(p, View(f.Module), 0, &m));
    EXPECT_EQ(m.Problem, "the module has no compiled code (its source starts at offset 0)");
    PcodeProject unknown;
    ReadVbaProjectStream(View(ProjectStream(kNames, 0x42)), &unknown);
    EXPECT_FALSE(DecodeModulePcode(unknown, View(f.Module), f.TextOffset, &m));
    EXPECT_EQ(m.Problem, "p-code of version 0x42 not decoded");
    for (size_t n = 0; n < f.TextOffset; ++n) {
        EXPECT_FALSE(DecodeModulePcode(p, ByteView{f.Module.data(), n}, f.TextOffset, &m)) << n;
        // A TextOffset inside the code cuts it just the same.
        EXPECT_FALSE(DecodeModulePcode(p, View(f.Module), static_cast<uint32_t>(n), &m)) << n;
    }
}

TEST(Pcode, ListsStopAtTheirLimits) {
    const Bytes project = ProjectStream({"s"});
    PcodeProject p;
    ASSERT_TRUE(ReadVbaProjectStream(View(project), &p));
    ModuleBuilder b;
    // More distinct literals than a list keeps, then literals longer than the
    // bytes a module keeps; repeats are kept once.
    for (uint32_t i = 0; i < kPcodeListLimit + 10; ++i) {
        std::string literal = "v";
        literal += std::to_string(i % (kPcodeListLimit + 5));
        b.LitStr(b.NewLine(), literal);
    }
    uint32_t textOffset = 0;
    Bytes stream = b.Stream("", &textOffset);
    PcodeModule m;
    ASSERT_TRUE(DecodeModulePcode(p, View(stream), textOffset, &m)) << m.Problem;
    EXPECT_EQ(m.Strings.size(), kPcodeListLimit);
    EXPECT_TRUE(m.LimitReached);
    EXPECT_EQ(m.Dropped, 5u);

    ModuleBuilder big;
    const std::string chunk(60000, 'a');
    const uint64_t fit = kPcodeStringBytesLimit / 60001;
    for (uint64_t i = 0; i < fit + 3; ++i) {
        std::string literal = chunk;
        literal += std::to_string(i);
        big.LitStr(big.NewLine(), literal);
    }
    stream = big.Stream("", &textOffset);
    ASSERT_TRUE(DecodeModulePcode(p, View(stream), textOffset, &m)) << m.Problem;
    EXPECT_EQ(m.Strings.size(), fit);
    EXPECT_TRUE(m.LimitReached);
    EXPECT_EQ(m.Dropped, 3u);
}

PcodeModule Compiled(std::vector<std::string> identifiers, std::vector<std::string> strings,
                     std::vector<std::string> calls = {}) {
    PcodeModule m;
    m.Decoded = m.OperationsDecoded = true;
    m.Lines = m.CodeLines = 3;
    m.Identifiers = std::move(identifiers);
    m.Strings = std::move(strings);
    m.Calls = std::move(calls);
    return m;
}

TEST(Stomping, ComparisonWithTheSource) {
    const std::string attributes = "Attribute VB_Name = \"Module1\"\r\n  attribute VB_Exposed = True\r\n";
    struct Case {
        const char* Name;
        PcodeModule Pcode;
        std::string Source;
        bool Stomped;
        std::vector<std::string> OnlyNames, OnlyCalls, OnlyStrings;
    };
    PcodeModule vba5;
    vba5.Decoded = true;
    vba5.Lines = vba5.CodeLines = 2;
    PcodeModule noCode = Compiled({}, {});
    noCode.CodeLines = 0;
    const std::vector<Case> cases = {
        {"same names and strings", Compiled({"Shell", "x"}, {"calc"}, {"Shell"}),
         "Sub A()\r\n  x = Shell(\"calc\")\r\nEnd Sub\r\n", false, {}, {}, {}},
        {"case differs", Compiled({"SHELL"}, {"CALC"}), "shell \"calc\"", false, {}, {}, {}},
        {"doubled quotes", Compiled({}, {"say \"hi\""}), "MsgBox \"say \"\"hi\"\"\"\n", false, {}, {}, {}},
        {"compiler names", Compiled({"_B_var_x", "_Evaluate"}, {}), "x = 1\n", false, {}, {}, {}},
        {"text after a zero byte", Compiled({"Shell"}, {}), std::string("x = 1\r\n\0Shell", 13), true, {"Shell"}, {}, {}},
        {"empty source", Compiled({"Shell"}, {"calc"}, {"Shell"}), "", true, {"Shell"}, {"Shell"}, {"calc"}},
        {"only Attribute lines", Compiled({"Run"}, {"Module1", "x"}, {"Run"}), attributes + "\r\n\r\n",
         true, {"Run"}, {"Run"}, {"x"}},
        {"decoy source", Compiled({"Hello", "Shell"}, {"cmd /c calc"}, {"Shell"}),
         attributes + "Sub Hello()\r\nEnd Sub\r\n", true, {"Shell"}, {"Shell"}, {"cmd /c calc"}},
        {"name only in a comment", Compiled({"Shell"}, {}), "x = 1 ' Shell\r\nRem\r\n", true, {"Shell"}, {}, {}},
        {"name only in a string", Compiled({"Shell"}, {}), "x = \"Shell\"\n", true, {"Shell"}, {}, {}},
        {"string only in a comment", Compiled({}, {"calc"}), "x = 1 ' \"calc\"\n", true, {}, {}, {"calc"}},
        {"no compiled lines", noCode, "", false, {}, {}, {}},
        {"VBA 5 lines, empty source", vba5, attributes, true, {}, {}, {}},
        {"VBA 5 lines, source with code", vba5, "Sub A()\nEnd Sub\n", false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StompingVerdict v;
        CompareWithSource(c.Pcode, View(c.Source), &v);
        EXPECT_TRUE(v.Compared);
        EXPECT_EQ(v.Stomped, c.Stomped);
        EXPECT_EQ(v.Reason.empty(), !c.Stomped);
        EXPECT_EQ(v.OnlyInPcode, c.OnlyNames);
        EXPECT_EQ(v.CallsOnlyInPcode, c.OnlyCalls);
        EXPECT_EQ(v.StringsOnlyInPcode, c.OnlyStrings);
    }
    // P-code that was not read, or read only in part, is not compared by name.
    PcodeModule undecoded;
    StompingVerdict v;
    CompareWithSource(undecoded, View(std::string()), &v);
    EXPECT_FALSE(v.Compared);
    EXPECT_FALSE(v.Stomped);
    PcodeModule partial = Compiled({"Shell"}, {"calc"});
    partial.OperationsDecoded = false;
    partial.Problem = "compiled line 3: its operations do not end where the line does";
    CompareWithSource(partial, View(std::string("x = 1\n")), &v);
    EXPECT_FALSE(v.Stomped);
}

TEST(Stomping, BuiltModuleWithADecoySourceFeedsItsCompiledCodeToTheAnalysis) {
    const Fixture f = MakeFixture(0x97, 1, "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\nEnd Sub\r\n");
    PcodeProject p;
    ASSERT_TRUE(ReadVbaProjectStream(View(f.Project), &p));
    PcodeModule m;
    ASSERT_TRUE(DecodeModulePcode(p, View(f.Module), f.TextOffset, &m)) << m.Problem;
    std::vector<uint8_t> source;
    ASSERT_TRUE(DecompressContainer(ByteView{f.Module.data() + f.TextOffset, f.Module.size() - f.TextOffset},
                                    kMacroTextLimit, &source));
    StompingVerdict v;
    CompareWithSource(m, View(source), &v);
    EXPECT_TRUE(v.Stomped);
    EXPECT_EQ(v.OnlyInPcode, (std::vector<std::string>{"AutoOpen", "Shell", "y", "x"}));
    EXPECT_EQ(v.CallsOnlyInPcode, (std::vector<std::string>{"Shell"}));
    EXPECT_EQ(v.StringsOnlyInPcode, (std::vector<std::string>{"calc.exe"}));

    std::string text;
    PcodeOnlyText(m, v, &text);
    EXPECT_EQ(text, "Sub AutoOpen()\r\nEnd Sub\r\nShell\r\ns = \"calc.exe\"\r\n");
    VbaAnalysis a;
    AnalyzeVbaModule(View(text), "Module1", &a);
    std::unordered_set<std::string> found;
    for (const VbaFinding& finding : a.Findings) found.insert(finding.Keyword);
    EXPECT_TRUE(found.count("AutoOpen")) << text;
    EXPECT_TRUE(found.count("Shell")) << text;
    EXPECT_TRUE(found.count("calc.exe")) << text;
}

// ---- The corpus --------------------------------------------------------------

// Every VBA project of a corpus file: its own, and those of the compound
// files PowerPoint keeps compressed in its document stream.
std::vector<vba_test::ProjectBytes> CorpusProjects(const fs::path& path, std::vector<Bytes>* keep) {
    std::vector<vba_test::ProjectBytes> out;
    keep->push_back(ReadFileBytes(path.string()));
    CfbFile file;
    if (OpenCfb(View(keep->back()), &file) != CfbOpenError::None) return out;
    vba_test::CollectProjects(file, &out);
    const uint32_t id = FindCfbChild(file, kCfbRootId, u"PowerPoint Document", kCfbTypeStream);
    if (id == kCfbNoStream) return out;
    Bytes stream;
    ReadCfbStream(file, id, UINT64_MAX, &stream);
    PptRecordWalk walk;
    WalkPptRecords(View(stream), &walk);
    for (const PptOleObject& obj : walk.OleObjects) {
        PptOleBytes b;
        ReadPptOleObject(obj, kEmbeddedInflateLimit, &b);
        keep->push_back(std::move(b.Bytes));
        CfbFile inner;
        if (OpenCfb(View(keep->back()), &inner) == CfbOpenError::None) vba_test::CollectProjects(inner, &out);
    }
    return out;
}

#define SKIP_WITHOUT_CORPUS() \
    if (!fs::exists(kCorpus / "manifest.tsv")) GTEST_SKIP() << "corpus not found at " << kCorpus

TEST(PcodeCorpus, EveryProjectDecodesAndNoModuleIsSaidStomped) {
    SKIP_WITHOUT_CORPUS();
    size_t projects = 0, decodable = 0, modules = 0, decoded = 0, operations = 0, compared = 0, stomped = 0;
    uint64_t codeLines = 0, strings = 0, calls = 0;
    std::vector<std::string> undecoded;
    for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
        if (!e.is_regular_file() || e.path().parent_path().filename() == "reference") continue;
        const std::string rel = fs::relative(e.path(), kCorpus).string();
        std::vector<Bytes> keep;
        for (const vba_test::ProjectBytes& project : CorpusProjects(e.path(), &keep)) {
            SCOPED_TRACE(rel + ":" + project.Path);
            ++projects;
            PcodeProject p;
            if (ReadVbaProjectStream(View(project.VbaProject), &p))
                ++decodable;
            else
                undecoded.push_back(rel + ": " + p.Problem);
            for (const vba_test::ModuleBytes& mb : project.Modules) {
                SCOPED_TRACE(mb.Name);
                ++modules;
                PcodeModule m;
                DecodeModulePcode(p, View(mb.Stream), mb.TextOffset, &m);
                if (p.Decodable) {
                    // Every module of a project we decode is read whole.
                    EXPECT_TRUE(m.Decoded) << m.Problem;
                    EXPECT_EQ(m.OperationsDecoded, p.VbaMajor >= 6) << m.Problem;
                    EXPECT_EQ(m.Problem, "");
                }
                decoded += m.Decoded;
                operations += m.OperationsDecoded;
                codeLines += m.CodeLines;
                strings += m.Strings.size();
                calls += m.Calls.size();
                StompingVerdict v;
                CompareWithSource(m, View(mb.Source), &v);
                compared += v.Compared;
                stomped += v.Stomped;
                EXPECT_FALSE(v.Stomped) << v.Reason;
            }
        }
    }
    std::printf("[ corpus   ] %zu projects (%zu decodable), %zu modules: %zu decoded, %zu with operations, "
                "%llu code lines, %llu strings, %llu calls; %zu compared, %zu stomped\n",
                projects, decodable, modules, decoded, operations, static_cast<unsigned long long>(codeLines),
                static_cast<unsigned long long>(strings), static_cast<unsigned long long>(calls), compared, stomped);
    for (const std::string& u : undecoded) std::printf("[ corpus   ] not decoded: %s\n", u.c_str());
    // Measured: 146 projects in compound files and 7 in PowerPoint objects;
    // the one left undecoded is a PowerPC Macintosh one (big-endian).
    EXPECT_EQ(projects, 153u);
    EXPECT_EQ(decodable, 152u);
    EXPECT_EQ(modules, 764u);
    EXPECT_EQ(decoded, 762u);
    EXPECT_EQ(operations, 749u);
    EXPECT_EQ(undecoded, (std::vector<std::string>{"xls/60273.xls: p-code of version 0x64 not decoded"}));
    EXPECT_EQ(stomped, 0u);
}

// A corpus module with its source swapped for a harmless one, as a stomping
// tool leaves it: the compiled code still calls CreateObject with its string.
TEST(PcodeCorpus, ModuleWithASwappedSourceIsSaidStomped) {
    SKIP_WITHOUT_CORPUS();
    struct Case {
        const char* File;
        const char* Module;
        std::vector<std::string> Calls, Strings;  // expected among the lists
        const char* Finding;  // a keyword the analysis finds in what only the compiled code holds
    };
    const std::vector<Case> cases = {
        {"xls/decoder.xls", "Module1", {"CreateObject"}, {"Scripting.Dictionary"}, "CreateObject"},
        {"xls/strelka__test.xls", "Module1", {"GetObject", "MsgBox"},  // 64-bit
         {"winmgmts:{impersonationLevel=impersonate}", "https://www.example.com/path/to/resource"}, "GetObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        std::vector<Bytes> keep;
        const std::vector<vba_test::ProjectBytes> projects = CorpusProjects(kCorpus / c.File, &keep);
        ASSERT_EQ(projects.size(), 1u);
        PcodeProject p;
        ASSERT_TRUE(ReadVbaProjectStream(View(projects[0].VbaProject), &p)) << p.Problem;
        const vba_test::ModuleBytes* mb = nullptr;
        for (const auto& m : projects[0].Modules)
            if (m.Name == c.Module) mb = &m;
        ASSERT_NE(mb, nullptr);

        // The real module is not stomped.
        PcodeModule m;
        ASSERT_TRUE(DecodeModulePcode(p, View(mb->Stream), mb->TextOffset, &m)) << m.Problem;
        StompingVerdict v;
        CompareWithSource(m, View(mb->Source), &v);
        EXPECT_FALSE(v.Stomped);

        for (const std::string& decoy :
             {std::string("Attribute VB_Name = \"") + c.Module + "\"\r\nSub Hello()\r\nEnd Sub\r\n",
              std::string("Attribute VB_Name = \"") + c.Module + "\"\r\n"}) {
            SCOPED_TRACE(decoy);
            Bytes stomped(mb->Stream.begin(), mb->Stream.begin() + mb->TextOffset);
            const Bytes packed = ovba_test::Compress(Bytes(decoy.begin(), decoy.end()));
            stomped.insert(stomped.end(), packed.begin(), packed.end());
            PcodeModule sm;
            ASSERT_TRUE(DecodeModulePcode(p, View(stomped), mb->TextOffset, &sm)) << sm.Problem;
            Bytes source;
            ASSERT_TRUE(DecompressContainer(ByteView{stomped.data() + mb->TextOffset, stomped.size() - mb->TextOffset},
                                            kMacroTextLimit, &source));
            CompareWithSource(sm, View(source), &v);
            EXPECT_TRUE(v.Stomped);
            EXPECT_FALSE(v.Reason.empty());
            for (const std::string& call : c.Calls) EXPECT_TRUE(Has(v.CallsOnlyInPcode, call)) << call;
            for (const std::string& s : c.Strings) EXPECT_TRUE(Has(v.StringsOnlyInPcode, s)) << s;
            if (c.Finding[0] != '\0') {
                std::string text;
                PcodeOnlyText(sm, v, &text);
                VbaAnalysis a;
                AnalyzeVbaModule(View(text), c.Module, &a);
                bool found = false;
                for (const VbaFinding& finding : a.Findings) found = found || finding.Keyword == c.Finding;
                EXPECT_TRUE(found) << text;
            }
        }
    }
}

}  // namespace
