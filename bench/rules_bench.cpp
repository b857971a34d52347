// The analyst's own rules at the size of a public rule set: 1,000 generated
// rules (text strings with the usual modifiers, hex strings with wildcards
// and jumps, a few regular expressions; conditions on counts, headers and
// size) compiled, and run over 64 MiB of mixed bytes: random data, macro-like
// text and wide strings, with some of the rules' strings planted so that a
// few dozen rules match. The same rules and bytes are handed to
// YARA's own command-line scanner when `yara` is installed, as a yardstick
// (`yara` compiles the rules first; `yara -C` loads them compiled by `yarac`).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/rules.h"

namespace {

constexpr int kRules = 1000;
constexpr size_t kBufferSize = size_t{64} << 20;

struct Lcg {
    uint64_t State = 0x9E3779B97F4A7C15ull;
    uint32_t Next() {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(State >> 33);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

const char* const kWords[] = {
    "CreateObject", "WScript.Shell", "powershell", "-EncodedCommand", "URLDownloadToFile", "VirtualAlloc",
    "RtlMoveMemory", "Document_Open", "Workbook_Open", "AutoOpen", "Environ", "ShellExecute", "certutil",
    "bitsadmin", "regsvr32", "mshta", "rundll32", "schtasks", "FromBase64String", "Invoke-Expression",
    "DownloadString", "Net.WebClient", "ADODB.Stream", "SaveToFile", "MSXML2.XMLHTTP", "Scripting.FileSystemObject",
    "GetObject", "winmgmts", "Win32_Process", "CallByName", "kernel32", "user32", "LoadLibraryA",
    "GetProcAddress", "CreateThread", "WriteProcessMemory", "EnumSystemLocalesA", "EQNEDT32", "Package",
    "Ole10Native", "ExecuteExcel4Macro", "Auto_Close", "frmMain", "StrReverse", "ChrW", "Replace",
};
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string Token(Lcg& r, size_t n) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string t;
    for (size_t i = 0; i < n; ++i) t += kAlphabet[r.Below(36)];
    return t;
}

std::string HexString(Lcg& r) {
    char b[8];
    std::string s = "{ ";
    const uint32_t n = 8 + r.Below(12);
    for (uint32_t i = 0; i < n; ++i) {
        if (i >= 2 && i + 2 < n && r.Below(8) == 0) {
            s += "?? ";
        } else if (i >= 3 && i + 3 < n && r.Below(16) == 0) {
            std::snprintf(b, sizeof b, "[%u-%u] ", r.Below(4), 4 + r.Below(8));
            s += b;
        } else {
            std::snprintf(b, sizeof b, "%02X ", r.Below(256));
            s += b;
        }
    }
    return s + "}";
}

// The text a rule's first string looks for, so that it can be planted.
struct Generated {
    std::string Source;
    std::vector<std::string> Plantable;
};

Generated GenerateRules() {
    Lcg r;
    Generated g;
    for (int i = 0; i < kRules; ++i) {
        const std::string id = std::to_string(i);
        std::string rule = "rule Generated_" + id + " : office" + (i % 3 == 0 ? " maldoc" : "") + " {\n";
        rule += "  meta:\n    author = \"analyst\"\n    description = \"generated rule " + id +
                "\"\n    score = " + std::to_string(r.Below(100)) + "\n";
        rule += "  strings:\n";
        const uint32_t strings = 2 + r.Below(5);
        for (uint32_t s = 0; s < strings; ++s) {
            const std::string sid = "$s" + std::to_string(s);
            const uint32_t kind = r.Below(10);
            if (i % 40 == 0 && s == 0) {
                rule += "    " + sid + " = /https?:\\/\\/[a-z0-9]{4,12}\\.example" + std::to_string(r.Below(1000)) +
                        "\\.com\\/[a-z]{1,8}\\.(exe|dll|hta)/ nocase\n";
            } else if (kind < 5) {
                const std::string text = std::string(kWords[r.Below(kWordCount)]) + "_" + Token(r, 6);
                if (s == 0) g.Plantable.push_back(text);
                const char* const mods[] = {"", " ascii", " ascii wide", " nocase", " wide", " fullword"};
                rule += "    " + sid + " = \"" + text + "\"" + mods[r.Below(6)] + "\n";
            } else {
                rule += "    " + sid + " = " + HexString(r) + "\n";
            }
        }
        const char* const conditions[] = {"any of them", "2 of them", "all of them", "any of them and filesize < 100MB",
                                          "#s0 > 1 or 2 of them", "uint16(0) == 0x5A4D and any of them"};
        rule += std::string("  condition:\n    ") + conditions[r.Below(6)] + "\n}\n\n";
        g.Source += rule;
    }
    return g;
}

std::vector<uint8_t> MakeBuffer(const Generated& g) {
    Lcg r;
    r.State = 42;
    std::vector<uint8_t> buf;
    buf.reserve(kBufferSize);
    while (buf.size() < kBufferSize) {
        switch (r.Below(4)) {
            case 0: {  // random bytes, as compressed or encrypted data
                const uint32_t n = 4096 + r.Below(8192);
                for (uint32_t i = 0; i < n; ++i) buf.push_back(static_cast<uint8_t>(r.Next()));
                break;
            }
            case 1: {  // macro-like text
                for (int k = 0; k < 64; ++k) {
                    const std::string line = std::string("    Set o = ") + kWords[r.Below(kWordCount)] + "(\"" +
                                             Token(r, 12) + "\"): o.Run x & \"" + kWords[r.Below(kWordCount)] + "\"\r\n";
                    buf.insert(buf.end(), line.begin(), line.end());
                }
                break;
            }
            case 2: {  // wide text, as in compound-file streams
                for (int k = 0; k < 256; ++k) {
                    const std::string w = std::string(kWords[r.Below(kWordCount)]) + " ";
                    for (char c : w) {
                        buf.push_back(static_cast<uint8_t>(c));
                        buf.push_back(0);
                    }
                }
                break;
            }
            default:  // sectors of zeros
                buf.insert(buf.end(), 512 * (1 + r.Below(8)), 0);
                break;
        }
        // Now and then one rule's string, so that some rules match.
        if (r.Below(64) == 0) {
            const std::string& s = g.Plantable[r.Below(static_cast<uint32_t>(g.Plantable.size() / 10))];
            buf.insert(buf.end(), s.begin(), s.end());
        }
    }
    buf.resize(kBufferSize);
    return buf;
}

std::string TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tvq-rules-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) == nullptr ? std::string() : std::string(buf.data());
}

struct Fixture {
    std::string Dir;
    std::string RulesPath;
    std::string DataPath;
    std::vector<uint8_t> Buffer;
    RuleSet* Rules = nullptr;
};

Fixture* gFixture = nullptr;

Fixture& Shared() {
    if (gFixture == nullptr) {
        gFixture = new Fixture;
        Fixture& x = *gFixture;
        const Generated g = GenerateRules();
        x.Dir = TempDir();
        x.RulesPath = x.Dir + "/generated.yar";
        std::ofstream(x.RulesPath) << g.Source;
        x.Buffer = MakeBuffer(g);
        x.DataPath = x.Dir + "/data.bin";
        std::ofstream(x.DataPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(x.Buffer.data()), static_cast<std::streamsize>(x.Buffer.size()));
        std::vector<RuleCompileError> errors;
        x.Rules = CompileRules({x.RulesPath}, &errors);
        for (const RuleCompileError& e : errors)
            if (!e.Warning) std::fprintf(stderr, "%s:%d: %s\n", e.File.c_str(), e.Line, e.Message.c_str());
    }
    return *gFixture;
}

void BM_CompileRules(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        std::vector<RuleCompileError> errors;
        RuleSet* set = CompileRules({f.RulesPath}, &errors);
        if (set == nullptr) state.SkipWithError("the generated rules do not compile");
        FreeRuleSet(set);
    }
    state.counters["rules"] = kRules;
}
BENCHMARK(BM_CompileRules)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanRules(benchmark::State& state) {
    Fixture& f = Shared();
    if (f.Rules == nullptr) {
        state.SkipWithError("the generated rules do not compile");
        return;
    }
    size_t matches = 0;
    for (auto _ : state) {
        RuleScanBudget budget;
        StartRuleScanBudget(&budget);
        std::vector<RuleMatch> out;
        if (!ScanWithRules(f.Rules, ByteView{f.Buffer.data(), f.Buffer.size()}, "file", "data.bin", &budget, &out))
            state.SkipWithError("the scan did not finish");
        matches = out.size();
    }
    state.counters["matching_rules"] = static_cast<double>(matches);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.Buffer.size()));
}
BENCHMARK(BM_ScanRules)->Unit(benchmark::kMillisecond)->Iterations(5);

// The walk hands over many small parts (streams, members, modules): the
// same 64 MiB as 16,384 parts of 4 KiB, each its own scan with its externals.
void BM_ScanSmallParts(benchmark::State& state) {
    Fixture& f = Shared();
    if (f.Rules == nullptr) {
        state.SkipWithError("the generated rules do not compile");
        return;
    }
    constexpr size_t kPart = 4096;
    for (auto _ : state) {
        RuleScanBudget budget;
        StartRuleScanBudget(&budget);
        std::vector<RuleMatch> out;
        for (size_t off = 0; off + kPart <= f.Buffer.size(); off += kPart)
            if (!ScanWithRules(f.Rules, ByteView{f.Buffer.data() + off, kPart}, "package part", "word/document.xml",
                               &budget, &out))
                state.SkipWithError("a scan did not finish");
    }
    state.counters["parts"] = static_cast<double>(f.Buffer.size() / kPart);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.Buffer.size()));
}
BENCHMARK(BM_ScanSmallParts)->Unit(benchmark::kMillisecond)->Iterations(3);

bool HaveCommand(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// One run of a shell command, its output thrown away; false when it fails.
bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// YARA's own scanner over the same file: compiling the source and scanning
// (what a user of `yara rules.yar file` waits for), and scanning with rules
// compiled beforehand by `yarac`.
void BM_YaraCommand(benchmark::State& state) {
    Fixture& f = Shared();
    if (!HaveCommand("yara")) {
        state.SkipWithError("yara is not installed");
        return;
    }
    const bool compiled = state.range(0) != 0;
    std::string rules = f.RulesPath;
    if (compiled) {
        rules = f.Dir + "/generated.yarc";
        if (!RunQuiet("yarac '" + f.RulesPath + "' '" + rules + "'")) {
            state.SkipWithError("yarac failed");
            return;
        }
    }
    const std::string command =
        std::string("yara -w -p 1 ") + (compiled ? "-C '" : "'") + rules + "' '" + f.DataPath + "'";
    // The processor time of the child processes, beside the wall time
    // (which a busy machine stretches).
    rusage before {}, after {};
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state)
        if (!RunQuiet(command)) state.SkipWithError("yara failed");
    getrusage(RUSAGE_CHILDREN, &after);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    const double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    state.counters["child_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.Buffer.size()));
}
BENCHMARK(BM_YaraCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The 64 MiB file and the rules are not left behind.
    if (gFixture != nullptr) {
        FreeRuleSet(gFixture->Rules);
        std::error_code ec;
        if (!gFixture->Dir.empty()) std::filesystem::remove_all(gFixture->Dir, ec);
        delete gFixture;
    }
    return 0;
}
