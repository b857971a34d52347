#include "driver/driver.h"

#include <fcntl.h>
#include <malloc.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/digest.h"
#include "base/new_file.h"
#include "base/term_text.h"
#include "batch/batch.h"
#include "driver/cause_line.h"
#include "crypto/passwords.h"
#include "driver/run.h"
#include "rules/rules_run.h"
#include "report/console_sink.h"
#include "report/json_sink.h"
#include "scan/scan.h"
#include "nested/nested.h"
#include "verdict/verdict_sink.h"

namespace {

// Command-line keywords: a word matches when, upper-cased, it begins with the
// keyword.
struct Keyword {
    const char* Text;
    size_t Length;
};
constexpr Keyword kInfoWord = {"INFO", 4};
constexpr Keyword kScanWord = {"SCAN", 4};
constexpr Keyword kTriageWord = {"TRIAGE", 6};
constexpr Keyword kDebugWord = {"DEBUG", 5};
constexpr Keyword kBruteWord = {"BRUTE", 5};

bool MatchesKeyword(const char* word, const Keyword& kw) {
    for (size_t i = 0; i < kw.Length; ++i) {
        char c = word[i];
        if (c == '\0') return false;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kw.Text[i]) return false;
    }
    return true;
}

// The command line with its options taken out: a word that begins with "--"
// is an option wherever it stands, until a bare "--".
struct CommandLine {
    std::vector<const char*> Words;
    bool Json = false;
    bool Help = false;
    bool Version = false;
    bool NoColour = false;
    const char* OutputDir = nullptr;
    bool JsonCode = false;
    // --password TEXT and --password-file FILE, in command-line order
    // (Password false: a file).
    struct PasswordSource {
        const char* Value;
        bool Password;
    };
    std::vector<PasswordSource> Passwords;
    std::vector<const char*> Rules;      // --rules: files or folders of rules
    const char* RulesCompiled = nullptr; // --rules-compiled: rules compiled before
    const char* RulesSave = nullptr;     // --rules-save: where to keep the compiled --rules
    bool Bad = false;  // an unknown option, or --output-dir without its folder
    std::string BadCause;  // why, for standard error: the first such word
};

// Options that take a value, for the words said when the value is missing.
constexpr const char* kValueOptions[] = {"--password",   "--password-file", "--rules",
                                         "--rules-save", "--rules-compiled", "--output-dir"};

std::string BadOptionCause(const char* word) {
    for (const char* o : kValueOptions)
        if (std::strcmp(word, o) == 0) return "option '" + std::string(o) + "' needs a value after it";
    return "unknown option '" + TerminalSafe(word) + "'";
}

CommandLine ParseOptions(int argc, const char* const* argv) {
    CommandLine cl;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        // The two short forms everyone tries first.
        if (options && (std::strcmp(w, "-h") == 0 || std::strcmp(w, "-V") == 0)) {
            (w[1] == 'h' ? cl.Help : cl.Version) = true;
            continue;
        }
        if (!options || std::strncmp(w, "--", 2) != 0) {
            cl.Words.push_back(w);
            continue;
        }
        if (std::strcmp(w, "--") == 0) {
            options = false;
        } else if (std::strcmp(w, "--json") == 0) {
            cl.Json = true;
        } else if (std::strcmp(w, "--json-code") == 0) {
            cl.JsonCode = true;
        } else if (std::strcmp(w, "--password") == 0 && i + 1 < argc) {
            cl.Passwords.push_back({argv[++i], true});
        } else if (std::strncmp(w, "--password=", 11) == 0) {
            cl.Passwords.push_back({w + 11, true});
        } else if (std::strcmp(w, "--password-file") == 0 && i + 1 < argc) {
            cl.Passwords.push_back({argv[++i], false});
        } else if (std::strncmp(w, "--password-file=", 16) == 0) {
            cl.Passwords.push_back({w + 16, false});
        } else if (std::strcmp(w, "--rules") == 0 && i + 1 < argc) {
            cl.Rules.push_back(argv[++i]);
        } else if (std::strncmp(w, "--rules=", 8) == 0) {
            cl.Rules.push_back(w + 8);
        } else if (std::strcmp(w, "--rules-compiled") == 0 && i + 1 < argc) {
            cl.RulesCompiled = argv[++i];
        } else if (std::strncmp(w, "--rules-compiled=", 17) == 0) {
            cl.RulesCompiled = w + 17;
        } else if (std::strcmp(w, "--rules-save") == 0 && i + 1 < argc) {
            cl.RulesSave = argv[++i];
        } else if (std::strncmp(w, "--rules-save=", 13) == 0) {
            cl.RulesSave = w + 13;
        } else if (std::strcmp(w, "--help") == 0) {
            cl.Help = true;
        } else if (std::strcmp(w, "--version") == 0) {
            cl.Version = true;
        } else if (std::strcmp(w, "--no-color") == 0) {
            cl.NoColour = true;
        } else if (std::strcmp(w, "--output-dir") == 0 && i + 1 < argc) {
            cl.OutputDir = argv[++i];
        } else if (std::strncmp(w, "--output-dir=", 13) == 0) {
            cl.OutputDir = w + 13;
        } else {
            if (!cl.Bad) cl.BadCause = BadOptionCause(w);
            cl.Bad = true;
        }
    }
    return cl;
}

// The words after the options: path, mode and switches. False when they do
// not form a command (the usage text follows).
// `cause`: why not, for standard error. A switch word that is neither
// switch is ignored, as it always was, and said.
bool ParseWords(RunState& rs, const CommandLine& cl, std::string* cause) {
    const size_t words = cl.Words.size();
    if (words < 2) {
        cause->assign(words == 0 ? "no file and no mode given" : "no mode given after the file");
        return false;
    }
    if (words > 4) {
        cause->assign("too many words: a file, a mode and at most two switches");
        return false;
    }
    rs.InputPath = cl.Words[0];
    const char* modeWord = cl.Words[1];
    if (MatchesKeyword(modeWord, kInfoWord)) {
        if (words > 2) {
            cause->assign("INFO takes no switch, but '" + TerminalSafe(cl.Words[2]) + "' follows it");
            return false;
        }
        rs.Mode = RunMode::Info;
        return true;
    }
    if (MatchesKeyword(modeWord, kTriageWord)) {
        // TRIAGE shows no hits, so DEBUG has nothing to add; BRUTE is its
        // only switch.
        rs.Mode = RunMode::Triage;
        for (size_t i = 2; i < words; ++i) {
            if (MatchesKeyword(cl.Words[i], kBruteWord))
                rs.BruteEnabled = true;
            else
                SayCause("", "switch '" + TerminalSafe(cl.Words[i]) + "' ignored: triage takes brute only");
        }
        return true;
    }
    if (!MatchesKeyword(modeWord, kScanWord)) {
        cause->assign("unknown mode '" + TerminalSafe(modeWord) + "'");
        return false;
    }
    rs.Mode = RunMode::Scan;
    for (size_t i = 2; i < words; ++i) {
        const bool debug = MatchesKeyword(cl.Words[i], kDebugWord);
        const bool brute = MatchesKeyword(cl.Words[i], kBruteWord);
        if (debug) rs.DebugEnabled = true;
        if (brute) rs.BruteEnabled = true;
        if (!debug && !brute) SayCause("", "unknown switch '" + TerminalSafe(cl.Words[i]) + "' ignored");
    }
    return true;
}

std::string Format(const char* fmt, const std::string& text, int code) {
    char buf[64];
    std::string out;
    const size_t at = std::string(fmt).find("%s");
    if (at == std::string::npos) {
        std::snprintf(buf, sizeof buf, fmt, code);
        return buf;
    }
    out = std::string(fmt, at) + text;
    std::snprintf(buf, sizeof buf, fmt + at + 2, code);
    return out + buf;
}

// The cause on standard error and to the report.
void TellCause(RunState& rs, std::string_view subject, std::string_view cause) {
    SayCause(subject, cause);
    if (rs.Sink != nullptr) rs.Sink->Cause(CauseText(subject, cause));
}

// `cause`: the words for standard error.
int Fail(RunState& rs, int status, const char* fmt, int code, const char* cause) {
    rs.Sink->Failure(status, Format(fmt, TerminalSafe(rs.InputPath), code));
    TellCause(rs, rs.InputPath, cause);
    return status;
}

int OpenAndMap(RunState& rs) {
    const char* path = rs.InputPath.c_str();
    rs.Sink->Opening(rs.InputPath);
    // O_NONBLOCK keeps a FIFO from stalling the open; only regular files pass.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        const int error = errno;
        return Fail(rs, kStatusCannotOpen, "\nCannot open file %s\n", 0, ErrorText(error));
    }
    rs.InputFile = fd;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        return Fail(rs, kStatusNoSize, "\nUnable to retrieve filesize for %s. RC=%d\n", error, ErrorText(error));
    }
    if (!S_ISREG(st.st_mode))
        return Fail(rs, kStatusCannotOpen, "\nCannot open file %s\n", 0,
                    S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    ProtectInputFile(st.st_dev, st.st_ino);
    // Sizes are 32-bit throughout; a larger file cannot be described.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        return Fail(rs, kStatusNoSize, "\nUnable to retrieve filesize for %s. RC=%d\n", EFBIG,
                    "is larger than 4 GiB, the most this tool reads");
    rs.ImageSize = static_cast<uint32_t>(st.st_size);
    rs.Sink->FileSize(rs.ImageSize);
    // An empty file cannot be mapped.
    if (rs.ImageSize == 0) return Fail(rs, kStatusNoMapping, "\nError creating a filemapping. RC=%d\n", EINVAL, "is empty");
    void* view = mmap(nullptr, rs.ImageSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
        const int error = errno;
        return Fail(rs, kStatusNoView, "\nError while mapping view of file. RC=%d\n", error, ErrorText(error));
    }
    rs.InputMapping = view;
    rs.Image = static_cast<const uint8_t*>(view);
    return kStatusDone;
}

void ReleaseInput(RunState& rs) {
    if (rs.InputMapping != nullptr) munmap(rs.InputMapping, rs.ImageSize);
    rs.InputMapping = nullptr;
    rs.Image = nullptr;
    if (rs.InputFile >= 0) close(rs.InputFile);
    rs.InputFile = -1;
}

int OpenOutputFolder(RunState& rs, const char* dir) {
    if (dir == nullptr) return kStatusDone;
    int error = 0;
    rs.OutputDirFd = OpenFolder(dir, &error);
    rs.OutputDirPath = dir;
    if (rs.OutputDirFd >= 0) return kStatusDone;
    rs.Sink->Failure(kStatusUsage, "\nThe output folder " + TerminalSafe(dir) + " cannot be used: " +
                                       std::strerror(error) + "\n");
    TellCause(rs, dir, std::string("output folder: ") + ErrorText(error));
    return kStatusUsage;
}

// Reads of the mapping fault with SIGBUS when another process truncates the
// input; the run then ends through this jump instead of dying.
sigjmp_buf gInputFault;
volatile sig_atomic_t gInputGuarded = 0;

void OnInputFault(int sig) {
    if (gInputGuarded == 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    siglongjmp(gInputFault, 1);
}

// Decoded parts come and go in buffers of megabytes. Left to its defaults,
// the allocator maps each such buffer afresh and unmaps it when freed, so
// every part pays a page fault per 4 KiB again (a package of 80 objects of
// 4 MiB took 8 s instead of 1.4 s). Kept in the heap, freed buffers are
// reused; the peak stays what the largest part needs.
void TuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void InstallSignals() {
    // A closed pipe or a file-size limit makes the write fail and be reported
    // instead of killing the tool.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The run's passwords: the built-in ones, then the analyst's in the order
// given. A password that cannot be used ends the run before anything is
// analysed.
int ReadPasswords(RunState& rs, const CommandLine& cl) {
    static std::vector<PasswordCandidate> passwords;
    passwords = BuiltInPasswords();
    rs.Passwords = &passwords;
    size_t given = 0;
    for (const CommandLine::PasswordSource& src : cl.Passwords) {
        std::string error;
        if (src.Password) {
            ++given;
            if (AddPassword(src.Value, "--password #" + std::to_string(given), &passwords)) continue;
            error = "--password #" + std::to_string(given) + " is empty, not UTF-8 or longer than " +
                    std::to_string(kPasswordLengthLimit) + " characters";
        } else {
            if (ReadPasswordFile(src.Value, &passwords, &error)) continue;
            error = "The password file " + TerminalSafe(src.Value) + " cannot be used: " + error;
        }
        rs.Sink->Failure(kStatusUsage, "\n" + error + "\n");
        TellCause(rs, "", error);
        return kStatusUsage;
    }
    return kStatusDone;
}

// The analyst's rules, compiled (or loaded) once before anything is read:
// the run's, or in batch mode the parent's that every worker inherits.
RulesRun gRules;

// Compiles --rules (or loads --rules-compiled) into gRules; false with the
// message (each rule error with its file and line) when they cannot be had.
bool LoadRunRules(const CommandLine& cl, std::string* message) {
    if (gRules.Set != nullptr || (cl.Rules.empty() && cl.RulesCompiled == nullptr)) return true;
    if (cl.RulesCompiled != nullptr) {
        std::string error;
        gRules.Set = LoadCompiledRules(cl.RulesCompiled, &error);
        if (gRules.Set == nullptr) message->assign("The compiled rules " + TerminalSafe(cl.RulesCompiled) + " cannot be loaded: " + error);
        return gRules.Set != nullptr;
    }
    std::vector<std::string> paths(cl.Rules.begin(), cl.Rules.end());
    std::vector<RuleCompileError> errors;
    gRules.Set = CompileRules(paths, &errors);
    if (gRules.Set != nullptr) return true;
    message->assign("The rules do not compile:");
    for (const RuleCompileError& e : errors) {
        if (e.Warning) continue;
        message->push_back('\n');
        message->append(TerminalSafe(e.File));
        if (e.Line > 0) message->append(":").append(std::to_string(e.Line));
        message->append(": ").append(TerminalSafe(e.Message));
    }
    return false;
}

// A rule that does not compile ends the run: its file and line are said.
int PrepareRules(RunState& rs, const CommandLine& cl) {
    if (cl.Rules.empty() && cl.RulesCompiled == nullptr) return kStatusDone;
    std::string message;
    if (!LoadRunRules(cl, &message)) {
        rs.Sink->Failure(kStatusUsage, "\n" + message + "\n");
        // The first line says it; the rule errors follow it on the report.
        TellCause(rs, "", message.substr(0, message.find('\n')));
        return kStatusUsage;
    }
    StartRuleScanBudget(&gRules.Budget);
    rs.Rules = &gRules;
    return kStatusDone;
}

// --rules-save: the rules compiled once and kept for later runs (a batch
// loads them with --rules-compiled); no file is analysed.
int SaveRulesOnly(const CommandLine& cl) {
    std::vector<std::string> paths(cl.Rules.begin(), cl.Rules.end());
    std::vector<RuleCompileError> errors;
    RuleSet* set = paths.empty() ? nullptr : CompileRules(paths, &errors);
    for (const RuleCompileError& e : errors)
        std::printf("%s%s:%d: %s\n", e.Warning ? "warning: " : "", TerminalSafe(e.File).c_str(), e.Line,
                    TerminalSafe(e.Message).c_str());
    if (set == nullptr) {
        std::printf("No rules compiled%s\n", paths.empty() ? ": --rules-save needs --rules" : "");
        std::fflush(stdout);
        SayCause("", paths.empty() ? "--rules-save needs --rules" : "the rules do not compile");
        return kStatusUsage;
    }
    std::string error;
    const bool saved = SaveCompiledRules(set, cl.RulesSave, &error);
    if (saved) {
        std::printf("%u rules compiled into %s\n", RuleCount(set), TerminalSafe(cl.RulesSave).c_str());
    } else {
        std::printf("The compiled rules cannot be written to %s: %s\n", TerminalSafe(cl.RulesSave).c_str(), error.c_str());
        SayCause(cl.RulesSave, "compiled rules cannot be written: " + error);
    }
    FreeRuleSet(set);
    return std::fflush(stdout) == 0 && saved ? kStatusDone : kStatusUsage;
}

// `json`: the JSON report when it is the sink (it carries the input's digest).
int RunWithSink(RunState& rs, const CommandLine& cl, bool parsed, JsonSink* json) {
    if (rs.Progress != nullptr) rs.Progress->Banner();
    if (!parsed) {
        rs.Sink->Usage();
        return kStatusUsage;
    }
    rs.Sink->ModeSelected(rs.Mode);
    int status = ReadPasswords(rs, cl);
    if (status != kStatusDone) return status;
    status = PrepareRules(rs, cl);
    if (status != kStatusDone) return status;
    status = OpenOutputFolder(rs, cl.OutputDir);
    if (status != kStatusDone) return status;
    status = OpenAndMap(rs);
    if (status != kStatusDone) {
        ReleaseInput(rs);
        return status;
    }
    if (json != nullptr) json->InputDigest(Sha256Hex(ImageView(rs)));
    status = RunGuarded(rs, ImageView(rs));
    ReleaseInput(rs);
    if (status == kStatusNotCompound) TellCause(rs, rs.InputPath, "not an Office file this tool reads");
    return status;
}

}  // namespace

void DeriveBaseName(const char* path, char* out) {
    const char* last = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    size_t n = std::strlen(last);
    if (n > kBaseNameLimit) n = kBaseNameLimit;
    std::memset(out, 0, kBaseNameStorage);
    std::memcpy(out, last, n);
    // A path ending in a separator names no file: "_" keeps output names whole.
    if (n == 0) out[0] = '_';
}

void RemoveExtension(char* name) {
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

int RunGuarded(RunState& rs, ByteView image) {
    // The sink as it was: the verdict's collector in front of it is gone when
    // the jump below lands.
    ReportSink* const sink = rs.Sink;
    struct sigaction sa {};
    sa.sa_handler = OnInputFault;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    if (sigsetjmp(gInputFault, 1) != 0) {
        gInputGuarded = 0;
        AbandonAllNewFiles();
        rs.Sink = sink;
        rs.Sink->Failure(kStatusInputChanged,
                         "\nThe file " + TerminalSafe(rs.InputPath) + " changed while it was being read\n");
        TellCause(rs, rs.InputPath, "changed while it was being read");
        return kStatusInputChanged;
    }
    gInputGuarded = 1;
    const int status = AnalyseImage(rs, image);
    gInputGuarded = 0;
    return status;
}

namespace {

// The run's sink for as long as it exists; the one before comes back when it
// goes, however the run ends.
struct SinkInFront {
    RunState& Rs;
    ReportSink* Before;
    SinkInFront(RunState& rs, ReportSink* front) : Rs(rs), Before(rs.Sink) { rs.Sink = front; }
    ~SinkInFront() { Rs.Sink = Before; }
    SinkInFront(const SinkInFront&) = delete;
    SinkInFront& operator=(const SinkInFront&) = delete;
};

int AnalyseInput(RunState& rs, ByteView image) {
    const InputKind kind = DetectInputFile(image);
    if (kind == InputKind::Other) {
        rs.Sink->Failure(kStatusNotCompound,
                         "\nSorry, no Office file this tool reads!\nIt reads compound files (DOC, XLS, PPT, ...), "
                         "OOXML packages,\nRTF, MHT and Word 2003 XML documents, OneNote sections,\nExcel 2003 XML, SYLK "
                         "and CSV files with formulas.\n");
        return kStatusNotCompound;
    }
    rs.Sink->ValidFormat();
    rs.Sink->Container(InputKindText(kind), kind == InputKind::Compound);
    DeriveBaseName(rs.InputPath.c_str(), rs.BaseName);
    ResetRunBudget(&rs.Budget, image.size);
    ScanPartWithRules(rs, image, "file", "");
    if (rs.Mode == RunMode::Info) return RunInfo(rs, image, kind);
    if (rs.Mode == RunMode::Triage) return RunTriage(rs, image, kind);

    RemoveExtension(rs.BaseName);
    rs.Sink->ScanStart();
    SweepSignatures(rs, image);
    RunStructuralProbes(rs, image);
    if (rs.BruteEnabled) {
        const int status = SweepDecryptionKeys(rs, image);
        if (status != kStatusDone) return status;
    }
    ScanParts(rs, image, kind);
    SayRuleLimits(rs);
    rs.Sink->Verdict(rs.BaseName, rs.MaliciousIndex, rs.Encrypted || rs.Incomplete);
    if (rs.WriteFailure != 0) return rs.WriteFailure;
    if (rs.Encrypted) return kStatusEncrypted;
    if (rs.Incomplete) return kStatusIncomplete;
    return kStatusDone;
}

}  // namespace

int AnalyseImage(RunState& rs, ByteView image) {
    VerdictCollector verdict(rs.Sink, &rs);
    const SinkInFront front(rs, &verdict);
    int status = AnalyseInput(rs, image);
    verdict.Finish(status);
    if (rs.Mode == RunMode::Triage && verdict.Emitted) status = TriageStatus(verdict.Report, status);
    return status;
}

bool PreloadRules(const std::vector<std::string>& options, std::string* error) {
    std::vector<const char*> argv = {kToolName};
    for (const std::string& o : options) argv.push_back(o.c_str());
    const CommandLine cl = ParseOptions(static_cast<int>(argv.size()), argv.data());
    return LoadRunRules(cl, error);
}

bool ReadModeWords(const std::vector<std::string>& words, RunMode* mode) {
    CommandLine cl;
    cl.Words.push_back("-");
    for (const std::string& w : words) cl.Words.push_back(w.c_str());
    static RunState probe;
    probe = RunState{};
    std::string cause;
    if (!ParseWords(probe, cl, &cause)) return false;
    *mode = probe.Mode;
    return true;
}

int RunDriver(int argc, const char* const* argv) {
    // Many files at once: the batch forks a worker per file, and each worker
    // comes back here with a one-file command line.
    if (IsBatchCommandLine(argc, argv)) return RunBatch(argc, argv);
    InstallSignals();
    TuneAllocator();
    const CommandLine cl = ParseOptions(argc, argv);
    const bool colour = ConsoleInit(cl.NoColour);
    if (cl.RulesSave != nullptr && !cl.Help && !cl.Version) return SaveRulesOnly(cl);
    if (cl.Help || cl.Version) {
        if (cl.Version) {
            std::printf("%s %s\n", kToolName, kToolVersion);
        } else {
            ConsoleSink console;
            console.Colour = colour;
            console.Usage();
        }
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kStatusDone : kStatusOutputLost;
    }
    // A batch worker comes back here for file after file: nothing of the
    // run before (totals, budgets, output folder, sink) reaches this one.
    static RunState rs;
    rs = RunState{};
    ConsoleSink console;
    console.Colour = colour;
    // The command line is read once; the sinks learn the mode and switches
    // first (INFO shows parts as lines of its listing; the report names
    // switches).
    std::string cause = cl.BadCause;
    const bool parsed = !cl.Bad && ParseWords(rs, cl, &cause);

    rs.JsonCode = cl.JsonCode;
    console.Listing = parsed && rs.Mode == RunMode::Info;
    console.Triage = parsed && rs.Mode == RunMode::Triage;
    // TRIAGE judges; it keeps files only where it is told to.
    rs.WriteFiles = !(parsed && rs.Mode == RunMode::Triage && cl.OutputDir == nullptr);
    JsonSink* json = nullptr;
    std::optional<JsonSink> jsonSink;
    if (cl.Json) {
        json = &jsonSink.emplace();
        json->Debug = parsed && rs.DebugEnabled;
        json->Brute = parsed && rs.BruteEnabled;
        rs.Sink = json;
    } else {
        rs.Sink = &console;
        rs.Progress = &console;
    }
    if (!parsed) TellCause(rs, "", cause);
    int status = kStatusDone;
    // Memory that cannot be had ends the run, not the process: what was
    // being written is removed and the report is closed whole.
    try {
        status = RunWithSink(rs, cl, parsed, json);
    } catch (const std::bad_alloc&) {
        gInputGuarded = 0;
        AbandonAllNewFiles();
        ReleaseInput(rs);
        rs.Sink->Failure(kStatusDumpAlloc, "\nOut of memory: the run was stopped\n");
        TellCause(rs, rs.InputPath, "out of memory");
        status = kStatusDumpAlloc;
    }
    status = rs.Sink->End(status);
    if (rs.OutputDirFd >= 0) close(rs.OutputDirFd);
    rs.OutputDirFd = AT_FDCWD;
    return status;
}
