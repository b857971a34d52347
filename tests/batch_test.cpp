// Batch mode: the command line, the checks on a worker's report, and whole
// batches of the built tool over good, damaged, encrypted and refused files,
// and over workers that crash, hang, allocate or print no report (the test
// build of the tool, TVQ_FAULT_BINARY, chooses a fault by the input's name).
// Every corpus file's batch line must be the report its one-file --json run
// prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/status.h"
#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "storage/macro_files.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = TVQ_SOURCE_DIR;
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// What a worker that allocates without end dies of: its address-space limit,
// except under AddressSanitizer, which applies none (its allocator ends the
// worker when the machine refuses, and the worker gives no report).
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kGreedyFailure = "no report";
#else
constexpr const char* kGreedyFailure = "memory limit";
#endif

// ---- The command line --------------------------------------------------------

bool Parse(std::vector<std::string> words, BatchOptions* out, std::string* error) {
    words.insert(words.begin(), "tremvolquadrisen");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    return ParseBatchCommandLine(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(BatchCommandLine, ModeSwitchesFilesAndOptions) {
    struct Case {
        std::vector<std::string> Words;
        bool Scan, Brute, Debug;
        std::vector<std::string> Files;
        std::vector<std::string> PassedOn;
    };
    const Case cases[] = {
        {{"--batch", "info", "a.doc", "b.xls"}, false, false, false, {"a.doc", "b.xls"}, {}},
        {{"--batch", "SCAN", "brute", "DEBUGGING", "a.doc"}, true, true, true, {"a.doc"}, {}},
        // After "--" every word is a file, switch-like names and options too.
        {{"--batch", "scan", "--", "brute", "--jobs"}, true, false, false, {"brute", "--jobs"}, {}},
        // Options stand anywhere before "--"; passed-on ones keep their value.
        {{"scan", "a.doc", "--batch", "--no-color", "--password", "pw", "--rules=r.txt", "b.doc"},
         true, false, false, {"a.doc", "b.doc"}, {"--no-color", "--password", "pw", "--rules=r.txt"}},
        // A file after the first one is a file even if it looks like a switch.
        {{"--batch", "scan", "a.doc", "debug"}, true, false, false, {"a.doc", "debug"}, {}},
    };
    for (const Case& c : cases) {
        BatchOptions o;
        std::string error;
        ASSERT_TRUE(Parse(c.Words, &o, &error)) << c.Words[1] << ": " << error;
        EXPECT_EQ(o.Scan, c.Scan);
        EXPECT_EQ(o.Brute, c.Brute);
        EXPECT_EQ(o.Debug, c.Debug);
        EXPECT_EQ(o.Files, c.Files);
        EXPECT_EQ(o.PassedOn, c.PassedOn);
        EXPECT_EQ(o.TimeoutSeconds, kBatchTimeoutDefault);
        EXPECT_EQ(o.MemoryMiB, kBatchMemoryDefaultMiB);
        EXPECT_GE(o.Jobs, 1u);
    }
    BatchOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--batch", "Triage", "brute", "a.doc"}, &o, &error)) << error;
    EXPECT_TRUE(o.Triage && o.Brute && !o.Scan);
    EXPECT_EQ(o.Files, std::vector<std::string>{"a.doc"});
    o = BatchOptions{};
    ASSERT_TRUE(Parse({"--batch", "--jobs=3", "--keep-order", "--file-timeout", "5", "--file-memory=0",
                       "--output-dir", "out", "info", "x"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.Jobs, 3u);
    EXPECT_TRUE(o.KeepOrder);
    EXPECT_EQ(o.TimeoutSeconds, 5u);
    EXPECT_EQ(o.MemoryMiB, 0u);
    EXPECT_EQ(o.OutputDir, "out");
}

TEST(BatchCommandLine, WrongCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--batch"},                                   // no mode
        {"--batch", "info"},                           // no files
        {"--batch", "list", "a.doc"},                  // no such mode
        {"--batch", "info", "brute", "a.doc"},         // INFO takes no switch
        {"--batch", "triage", "debug", "a.doc"},       // TRIAGE takes brute only
        {"--batch", "scan", "brute", "debug", "brute", "a.doc"},  // three switches
        {"--batch", "--jobs", "0", "info", "a.doc"},
        {"--batch", "--jobs", "257", "info", "a.doc"},
        {"--batch", "--jobs", "2x", "info", "a.doc"},
        {"--batch", "--file-timeout", "0", "info", "a.doc"},
        {"--batch", "--file-memory", "-1", "info", "a.doc"},
        {"--batch", "--frobnicate", "info", "a.doc"},
        {"--batch", "--keep-order=yes", "info", "a.doc"},
        {"--batch", "info", "a.doc", "--password"},    // value missing
        {"--batch", "--files-from", "/nonexistent/list", "info"},
        {"--batch", "--", "info", "a.doc"},            // the mode comes before "--"
    };
    for (const auto& words : cases) {
        BatchOptions o;
        std::string error;
        EXPECT_FALSE(Parse(words, &o, &error)) << words.back();
        EXPECT_FALSE(error.empty());
    }
}

TEST(BatchCommandLine, FileListsSplitAtNewlinesOrNuls) {
    std::vector<std::string> names;
    SplitFileList("a.doc\n\nb c.xls\nlast", false, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"a.doc", "b c.xls", "last"}));
    names.clear();
    SplitFileList(std::string("new\nline.doc\0\0x\0", 16), true, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"new\nline.doc", "x"}));
}

// ---- A worker's report -------------------------------------------------------

TEST(BatchReport, OnlyOneWholeObjectIsAReport) {
    struct Case {
        std::string Text;
        bool Ok;
    };
    const Case cases[] = {
        {"{\"a\":1}\n", true},
        {"  {\"a\":[1,{\"b\":\"}\"}]}\r\n\n", true},
        {"", false},
        {"\n", false},
        {"{\"a\":1", false},                 // cut short (a worker killed while writing)
        {"{\"a\":1}{\"b\":2}\n", false},     // two objects
        {"{\"a\":1}\nx\n", false},           // something after it
        {"[1,2]\n", false},                  // not an object
        {"{\"a\":\"\xff\"}\n", false},       // not UTF-8
        {"{\"a\":1,}\n", false},
    };
    for (const Case& c : cases) {
        std::string_view body;
        EXPECT_EQ(IsOneJsonObject(c.Text, &body), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_TRUE(body.front() == '{' && body.back() == '}');
        }
    }
}

// ---- Running the tool --------------------------------------------------------

struct Captured {
    std::string Out;
    std::string Err;
    int Status = -1;  // as the shell sees it
};

// Runs `binary` in `cwd` with `input` on standard input; standard error goes
// to a file. With `closedOutput`, standard output is a pipe nobody reads.
Captured RunBinary(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& input = "", bool closedOutput = false) {
    Captured run;
    const std::string errPath = cwd + "/.stderr";
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(125);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(126);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
    close(in[1]);
    if (closedOutput) close(out[0]);
    char buf[65536];
    ssize_t n;
    while (!closedOutput && (n = read(out[0], buf, sizeof buf)) > 0) run.Out.append(buf, static_cast<size_t>(n));
    if (!closedOutput) close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Err = ReadFileText(errPath);
    fs::remove(errPath);
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The batch's output read back: every line one JSON object, by input path.
struct Report {
    std::string Line;
    rapidjson::Document Doc;
};
std::vector<Report> ParseLines(const std::string& out) {
    std::vector<Report> reports;
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    for (const std::string& line : Lines(out)) {
        Report r;
        r.Line = line;
        r.Doc.Parse(line.c_str(), line.size());
        EXPECT_FALSE(r.Doc.HasParseError()) << line;
        EXPECT_TRUE(!r.Doc.HasParseError() && r.Doc.IsObject() && r.Doc.HasMember("input") &&
                    r.Doc.HasMember("status"))
            << line;
        if (!r.Doc.HasParseError() && r.Doc.IsObject() && r.Doc.HasMember("input")) reports.push_back(std::move(r));
    }
    return reports;
}
std::string PathOf(const Report& r) { return r.Doc["input"]["path"].GetString(); }

// Every line checked against docs/report.schema.json, one file per line.
void ExpectSchemaAccepts(const std::vector<Report>& reports, const std::string& dir) {
    fs::create_directories(dir);
    for (size_t i = 0; i < reports.size(); ++i) {
        const std::string text = reports[i].Line + "\n";
        WriteFileBytes(dir + "/" + std::to_string(i) + ".json", std::vector<uint8_t>(text.begin(), text.end()));
    }
    const std::string cmd = "python3 '" + kSource + "/tests/support/validate_report.py' '" + kSource +
                            "/docs/report.schema.json' '" + dir + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int rc = pclose(pipe);
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    fs::remove_all(dir);
    if (code == 77 || code == 127) return;  // no python3 jsonschema: the other checks stand
    EXPECT_EQ(code, 0) << output;
}

bool HasFaultTool() { return fs::exists(TVQ_FAULT_BINARY); }

// Runs the tool once for each command line, `width` runs at a time, each
// with its standard output in a file under `scratch`; returns the outputs.
std::vector<std::string> RunEach(const std::vector<std::vector<std::string>>& commands, size_t width,
                                 const std::string& scratch) {
    std::vector<std::string> outputs(commands.size());
    std::map<pid_t, size_t> running;
    size_t next = 0;
    while (next < commands.size() || !running.empty()) {
        while (next < commands.size() && running.size() < width) {
            const std::string outPath = scratch + "/" + std::to_string(next) + ".out";
            const pid_t pid = fork();
            if (pid == 0) {
                const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int null = open("/dev/null", O_WRONLY);
                if (out < 0 || null < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0) _exit(125);
                setenv("NO_COLOR", "1", 1);
                std::vector<char*> argv{const_cast<char*>(TVQ_BINARY)};
                for (const std::string& a : commands[next]) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execv(TVQ_BINARY, argv.data());
                _exit(126);
            }
            if (pid < 0) return outputs;
            running[pid] = next++;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        const std::string outPath = scratch + "/" + std::to_string(it->second) + ".out";
        outputs[it->second] = ReadFileText(outPath);
        fs::remove(outPath);
        running.erase(it);
    }
    return outputs;
}

// ---- Whole batches -----------------------------------------------------------

// Good, damaged, encrypted, refused and hostile files, and workers that
// crash, hang, print a broken report: one line each, with its own status,
// and the batch ends with -20 because some runs gave no report.
TEST(BatchRun, EveryFileGetsOneLineWithItsOwnStatus) {
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    fs::copy_file(sample, dir + "/crash-worker.doc");
    fs::copy_file(sample, dir + "/hang-worker.doc");
    fs::copy_file(sample, dir + "/mute-worker.doc");
    fs::copy_file(sample, dir + "/greedy-worker.doc");
    fs::create_directory(dir + "/folder.doc");
    WriteFileBytes(dir + "/empty.doc", {});
    WriteFileBytes(dir + "/text.doc", {'h', 'e', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(mkfifo((dir + "/fifo.doc").c_str(), 0644), 0);
    fs::create_directory(dir + "/out");

    struct Expect {
        std::string Path;
        int Status;
        const char* Failure;  // the batch object's failure, or nullptr
    };
    std::vector<Expect> expect = {
        {sample, 0, nullptr},
        {"crash-worker.doc", kStatusWorkerFailed, "killed"},
        {"hang-worker.doc", kStatusWorkerFailed, "timeout"},
        {"mute-worker.doc", kStatusWorkerFailed, "no report"},
        {"greedy-worker.doc", kStatusWorkerFailed, kGreedyFailure},
        {"folder.doc", kStatusCannotOpen, nullptr},
        {"fifo.doc", kStatusCannotOpen, nullptr},
        {"missing.doc", kStatusCannotOpen, nullptr},
        {"empty.doc", kStatusNoMapping, nullptr},
        {"text.doc", kStatusNotCompound, nullptr},
    };
    const fs::path encrypted = kCorpus / "doc" / "encrypted.doc";
    const fs::path damaged = kCorpus / "damaged" / "file_header.1";
    if (fs::exists(encrypted)) expect.push_back({encrypted.string(), kStatusEncrypted, nullptr});
    const bool haveDamaged = fs::exists(damaged);

    // Half the files on the command line, the rest from standard input.
    std::vector<std::string> args = {"--batch", "--jobs", "3", "--file-timeout", "1", "--output-dir", "out", "scan",
                                     "--"};
    std::string list;
    std::vector<std::string> order;  // the batch's list: the command line's files, then standard input's
    for (size_t i = 0; i < expect.size(); ++i) {
        if (i % 2 == 0) {
            args.push_back(expect[i].Path);
            order.push_back(expect[i].Path);
        }
    }
    for (size_t i = 1; i < expect.size(); i += 2) list += expect[i].Path + '\0';
    if (haveDamaged) list += damaged.string() + '\0';
    for (size_t i = 1; i < expect.size(); i += 2) order.push_back(expect[i].Path);
    if (haveDamaged) order.push_back(damaged.string());
    args.insert(args.begin() + 1, {"-0", "--files-from", "-"});
    const Captured run = RunBinary(TVQ_FAULT_BINARY, args, dir, list);
    EXPECT_EQ(run.Status, kStatusWorkerFailed & 0xFF) << run.Err;
    const std::vector<Report> reports = ParseLines(run.Out);
    ASSERT_EQ(reports.size(), expect.size() + (haveDamaged ? 1 : 0)) << run.Out;
    std::map<std::string, const Report*> byPath;
    for (const Report& r : reports) EXPECT_TRUE(byPath.emplace(PathOf(r), &r).second) << PathOf(r);
    for (const Expect& e : expect) {
        ASSERT_TRUE(byPath.count(e.Path)) << e.Path;
        const rapidjson::Document& d = byPath[e.Path]->Doc;
        EXPECT_EQ(d["status"].GetInt(), e.Status) << byPath[e.Path]->Line;
        EXPECT_STREQ(d["mode"].GetString(), "scan");
        ASSERT_TRUE(d.HasMember("batch")) << byPath[e.Path]->Line;
        // Every line says the file's place in the list, so that order can
        // be restored.
        const size_t place = static_cast<size_t>(std::find(order.begin(), order.end(), e.Path) - order.begin()) + 1;
        EXPECT_EQ(d["batch"]["index"].GetUint64(), place) << byPath[e.Path]->Line;
        EXPECT_EQ(d["batch"].HasMember("failure"), e.Failure != nullptr) << byPath[e.Path]->Line;
        if (e.Failure != nullptr && d["batch"].HasMember("failure")) {
            EXPECT_STREQ(d["batch"]["failure"].GetString(), e.Failure);
            EXPECT_TRUE(d.HasMember("message"));
        }
    }
    EXPECT_EQ(byPath["crash-worker.doc"]->Doc["batch"]["signal"].GetInt(), 11);
    EXPECT_EQ(byPath["hang-worker.doc"]->Doc["batch"]["seconds"].GetInt(), 1);
    // A damaged file is whatever its run says, never a failed worker.
    if (haveDamaged) {
        EXPECT_NE(byPath[damaged.string()]->Doc["status"].GetInt(), kStatusWorkerFailed);
    }
    // SCAN without BRUTE writes nothing: no file's folder is left behind.
    EXPECT_TRUE(fs::is_empty(dir + "/out"));
    ExpectSchemaAccepts(reports, dir + "/schema");
    fs::remove_all(dir);
}

// Lines come as files finish, or in the list's order with --keep-order: a
// slow first file is last without it and first with it.
TEST(BatchRun, KeepOrderWritesLinesInTheListsOrder) {
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    fs::copy_file(sample, dir + "/hang-worker.doc");
    std::vector<std::string> files = {"hang-worker.doc"};
    for (const char* name : {"f0.doc", "f1.doc", "f2.doc", "f3.doc", "f4.doc", "f5.doc", "f6.doc", "f7.doc",
                             "f8.doc", "f9.doc", "f10.doc", "f11.doc"}) {
        files.push_back(name);
        fs::copy_file(sample, dir + "/" + name);
    }
    for (const bool keep : {false, true}) {
        std::vector<std::string> args = {"--batch", "--jobs", "3", "--file-timeout", "1", "scan"};
        if (keep) args.insert(args.begin() + 1, "--keep-order");
        args.insert(args.end(), files.begin(), files.end());
        const Captured run = RunBinary(TVQ_FAULT_BINARY, args, dir);
        const std::vector<Report> reports = ParseLines(run.Out);
        ASSERT_EQ(reports.size(), files.size());
        std::vector<std::string> order;
        for (const Report& r : reports) order.push_back(PathOf(r));
        if (keep) {
            EXPECT_EQ(order, files);
        } else {
            EXPECT_EQ(order.back(), "hang-worker.doc");
            std::sort(order.begin(), order.end());
            std::vector<std::string> sorted = files;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(order, sorted);
        }
    }
    fs::remove_all(dir);
}

// Files of one name from two folders get folders of their own, numbered by
// their place in the list; an entry planted at a folder's name is never
// written through: the next free name is taken.
TEST(BatchRun, SameNamesGetSeparateOutputFolders) {
    const fs::path macro = kCorpus / "doc" / "SimpleMacro.doc";
    if (!fs::exists(macro)) GTEST_SKIP() << "no corpus";
    const std::string dir = MakeTempDir();
    fs::create_directories(dir + "/a");
    fs::create_directories(dir + "/b");
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/elsewhere");
    fs::copy_file(macro, dir + "/a/evil.doc");
    fs::copy_file(macro, dir + "/b/evil.doc");
    fs::create_directory_symlink(dir + "/elsewhere", dir + "/out/1-evil.doc");
    const ToolRun run = RunTool({"--batch", "--keep-order", "--output-dir", dir + "/out", "info", dir + "/a/evil.doc",
                             dir + "/b/evil.doc"});
    EXPECT_EQ(run.Status, 0);
    const std::vector<Report> reports = ParseLines(run.Output);
    ASSERT_EQ(reports.size(), 2u) << run.Output;
    const std::string first = reports[0].Doc["macro_folder"].GetString();
    const std::string second = reports[1].Doc["macro_folder"].GetString();
    EXPECT_EQ(first, dir + "/out/1~2-evil.doc/EVIL.DOC-Macros");
    EXPECT_EQ(second, dir + "/out/2-evil.doc/EVIL.DOC-Macros");
    for (const std::string& folder : {first, second}) {
        EXPECT_TRUE(fs::is_regular_file(folder + "/Module1")) << folder;
        EXPECT_FALSE(fs::is_symlink(fs::path(folder).parent_path()));
    }
    EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));
    fs::remove_all(dir);
}

// Before each file a worker holds only standard input, output and error (its
// request, result and error pipes): no other worker's pipe, no list, no
// folder of the batch, and nothing the files before it opened (their input,
// their output folders). One worker runs all the files, INFO writes their
// macros.
TEST(BatchRun, WorkersHoldNoDescriptorsBetweenFiles) {
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    const fs::path macro = kCorpus / "doc" / "SimpleMacro.doc";
    const std::string sample = fs::exists(macro) ? macro.string() : kSource + "/samples/sample.doc";
    std::vector<std::string> args = {"--batch", "--jobs", "1", "--files-from", "list", "info"};
    std::string list;
    for (int i = 0; i < 8; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, "fds-worker");
        name.append(".doc");
        fs::copy_file(sample, dir + "/" + name);
        list += name + "\n";
    }
    WriteFileBytes(dir + "/list", std::vector<uint8_t>(list.begin(), list.end()));
    const Captured run = RunBinary(TVQ_FAULT_BINARY, args, dir);
    EXPECT_EQ(run.Status, 0) << run.Out;
    const std::vector<Report> reports = ParseLines(run.Out);
    EXPECT_EQ(reports.size(), 8u);
    for (const Report& r : reports) EXPECT_EQ(r.Doc["status"].GetInt(), 0) << r.Line;
    fs::remove_all(dir);
}

// --file-memory is the worker's address space: an allocation past it fails
// (and the run goes on); with no limit it succeeds (and the test tool's
// worker then dies, so the limit is seen to be what refused it).
TEST(BatchRun, FileMemoryLimitsEachWorker) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer: no address-space limit is applied";
#endif
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    fs::copy_file(kSource + "/samples/sample.doc", dir + "/hog-worker.doc");
    const Captured limited = RunBinary(TVQ_FAULT_BINARY, {"--batch", "--file-memory", "256", "scan", "hog-worker.doc"}, dir);
    const Captured free = RunBinary(TVQ_FAULT_BINARY, {"--batch", "--file-memory", "0", "scan", "hog-worker.doc"}, dir);
    const std::vector<Report> a = ParseLines(limited.Out), b = ParseLines(free.Out);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].Doc["status"].GetInt(), 0) << a[0].Line;
    EXPECT_EQ(limited.Status, 0);
    EXPECT_EQ(b[0].Doc["status"].GetInt(), kStatusWorkerFailed) << b[0].Line;
    EXPECT_EQ(b[0].Doc["batch"]["signal"].GetInt(), 6) << b[0].Line;
    EXPECT_EQ(free.Status, kStatusWorkerFailed & 0xFF);
    fs::remove_all(dir);
}

// Wrong command lines, an unusable output folder and a closed standard output
// end the batch with their statuses and a line on standard error, never with
// JSON on standard output.
TEST(BatchRun, RefusedBatchesAndLostOutput) {
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    struct Case {
        std::vector<std::string> Args;
        int Status;
        const char* Says;
    };
    const Case cases[] = {
        {{"--batch", "scan"}, kStatusUsage & 0xFF, "no files"},
        {{"--batch", "--jobs", "x", "scan", sample}, kStatusUsage & 0xFF, "--jobs"},
        {{"--batch", "--output-dir", dir + "/none", "scan", sample}, kStatusUsage & 0xFF, "cannot be used"},
        {{"--batch", "--frobnicate", "scan", sample}, kStatusUsage & 0xFF, "unknown option"},
    };
    for (const Case& c : cases) {
        const Captured run = RunBinary(TVQ_BINARY, c.Args, dir);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
    }
    std::vector<std::string> many = {"--batch", "--jobs", "2", "scan"};
    for (int i = 0; i < 200; ++i) many.push_back(sample);
    const Captured lost = RunBinary(TVQ_BINARY, many, dir, "", true);
    EXPECT_EQ(lost.Status, kStatusOutputLost & 0xFF);
    EXPECT_NE(lost.Err.find("standard output could not be written"), std::string::npos) << lost.Err;
    const Captured help = RunBinary(TVQ_BINARY, {"--batch", "--help"}, dir);
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--file-timeout"), std::string::npos);
    fs::remove_all(dir);
}

// A running batch with pipes on its standard input and output.
struct Spawned {
    pid_t Pid = -1;
    int In = -1;   // its standard input
    int Out = -1;  // its standard output
};

Spawned Spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd) {
    Spawned s;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return s;
    s.Pid = fork();
    if (s.Pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(125);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(126);
    }
    close(in[0]);
    close(out[1]);
    s.In = in[1];
    s.Out = out[0];
    return s;
}

// Reads from `fd` into *text until it holds `lines` newlines, the pipe ends
// or `seconds` pass; true when the lines came.
bool ReadLines(int fd, std::string* text, size_t lines, int seconds) {
    const time_t end = time(nullptr) + seconds;
    while (static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) < lines) {
        pollfd pf{fd, POLLIN, 0};
        if (time(nullptr) >= end || poll(&pf, 1, 1000) < 0) return false;
        if ((pf.revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text->append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string ReadToEnd(int fd) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// A worker takes file after file; a worker that crashes is replaced, and one
// whose heap grew past what it may keep is recycled after its file. The
// test tool's pid-worker files say which worker ran them.
TEST(BatchRun, WorkersTakeFileAfterFileAndFailedOnesAreReplaced) {
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    const std::vector<std::string> files = {"pid-worker-a.doc", "crash-worker.doc", "pid-worker-b.doc",
                                            "pid-worker-c.doc", "leak-worker.doc",  "pid-worker-d.doc",
                                            "pid-worker-e.doc", "greedy-worker.doc", "pid-worker-f.doc"};
    for (const std::string& f : files) fs::copy_file(sample, dir + "/" + f);
    std::vector<std::string> args = {"--batch", "--jobs", "1", "--keep-order", "scan"};
    args.insert(args.end(), files.begin(), files.end());
    const Captured run = RunBinary(TVQ_FAULT_BINARY, args, dir);
    EXPECT_EQ(run.Status, kStatusWorkerFailed & 0xFF);
    const std::vector<Report> reports = ParseLines(run.Out);
    ASSERT_EQ(reports.size(), files.size()) << run.Out;
    const char* failures[] = {nullptr, "killed", nullptr, nullptr, nullptr, nullptr, nullptr, kGreedyFailure, nullptr};
    for (size_t i = 0; i < files.size(); ++i) {
        const rapidjson::Document& d = reports[i].Doc;
        EXPECT_EQ(d["status"].GetInt(), failures[i] != nullptr ? kStatusWorkerFailed : 0) << reports[i].Line;
        EXPECT_EQ(d["batch"]["index"].GetUint64(), i + 1);
        if (failures[i] != nullptr) {
            EXPECT_STREQ(d["batch"]["failure"].GetString(), failures[i]);
        }
    }
    auto pid = [&](const char* letter) { return ReadFileText(dir + "/pid-worker-" + letter + ".doc.pid"); };
    EXPECT_NE(pid("a"), pid("b"));  // the crash took a's worker with it
    EXPECT_EQ(pid("b"), pid("c"));  // one worker, two files
    EXPECT_NE(pid("c"), pid("d"));  // the leak's worker was recycled
    EXPECT_EQ(pid("d"), pid("e"));
    EXPECT_NE(pid("e"), pid("f"));  // out of memory: the file was run again in a fresh worker, which then retired
    fs::remove_all(dir);
}

// Files run one after another in one worker get the report each gets alone:
// a rule budget spent, rule matches, an output folder, an encrypted or
// refused file before them change nothing.
TEST(BatchRun, FilesInOneWorkerGetTheirOneFileReports) {
    const fs::path macro = kCorpus / "doc" / "SimpleMacro.doc";
    const fs::path encrypted = kCorpus / "doc" / "encrypted.doc";
    if (!fs::exists(macro) || !fs::exists(encrypted)) GTEST_SKIP() << "no corpus";
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    const std::string rules =
        "rule Noisy { strings: $a = \"A\" condition: $a }\n"
        "rule SourceText { strings: $a = \"Sub AutoOpen\" condition: $a and part_kind == \"vba source\" }\n";
    WriteFileBytes(dir + "/r.yar", std::vector<uint8_t>(rules.begin(), rules.end()));
    WriteFileBytes(dir + "/text.doc", {'h', 'e', 'l', 'l', 'o', '\n'});
    const std::vector<std::string> files = {macro.string(), sample, encrypted.string(), dir + "/text.doc",
                                            macro.string(), sample};
    for (const char* mode : {"info", "scan"}) {
        const std::string out = dir + "/out-" + mode;
        fs::create_directory(out);
        std::vector<std::string> args = {"--batch", "--jobs", "1", "--keep-order", "--rules", dir + "/r.yar",
                                         "--output-dir", out, mode};
        args.insert(args.end(), files.begin(), files.end());
        const Captured run = RunBinary(TVQ_BINARY, args, dir);
        const std::vector<std::string> lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), files.size()) << run.Err;
        const MacroOutput none;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string folder =
                out + "/" + MacroFileName(none, std::to_string(i + 1) + "-" + fs::path(files[i]).filename().string());
            fs::remove_all(folder);
            fs::create_directory(folder);
            const ToolRun one = RunTool({"--json", "--rules", dir + "/r.yar", "--output-dir", folder, files[i], mode});
            std::string expected = one.Output;
            while (!expected.empty() && expected.back() == '\n') expected.pop_back();
            expected.insert(expected.size() - 1, ",\"batch\":{\"index\":" + std::to_string(i + 1) + "}");
            EXPECT_EQ(lines[i], expected) << mode << " " << files[i];
        }
    }
    fs::remove_all(dir);
}

// --files-from - reads names as they come: the first file's line is out
// before the second name is written.
TEST(BatchRun, NamesFromStandardInputRunAsTheyArrive) {
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    Spawned s = Spawn(TVQ_BINARY, {"--batch", "--jobs", "2", "--files-from", "-", "scan"}, dir);
    ASSERT_GT(s.Pid, 0);
    const std::string first = sample + "\n";
    ASSERT_EQ(write(s.In, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::string out;
    EXPECT_TRUE(ReadLines(s.Out, &out, 1, 60)) << out;
    const std::string second = "missing.doc";  // the last name needs no newline
    ASSERT_EQ(write(s.In, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    close(s.In);
    out += ReadToEnd(s.Out);
    close(s.Out);
    int status = 0;
    waitpid(s.Pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<Report> reports = ParseLines(out);
    ASSERT_EQ(reports.size(), 2u) << out;
    EXPECT_EQ(PathOf(reports[0]), sample);
    EXPECT_EQ(reports[0].Doc["batch"]["index"].GetUint64(), 1u);
    EXPECT_EQ(PathOf(reports[1]), "missing.doc");
    EXPECT_EQ(reports[1].Doc["batch"]["index"].GetUint64(), 2u);
    EXPECT_EQ(reports[1].Doc["status"].GetInt(), kStatusCannotOpen);
    fs::remove_all(dir);
}

// A batch stopped half-way by SIGINT or SIGTERM writes only whole lines and
// ends of that signal (its hanging worker does not hold it); one whose
// reader goes away (`| head -1`) ends with -14 and the reader has a whole
// line.
TEST(BatchRun, LinesStayWholeWhenTheBatchIsStopped) {
    if (!HasFaultTool()) GTEST_SKIP() << "no fault tool";
    const std::string dir = MakeTempDir();
    const std::string sample = kSource + "/samples/sample.doc";
    fs::copy_file(sample, dir + "/hang-worker.doc");
    std::vector<std::string> args = {"--batch", "--jobs", "2", "--file-timeout", "600", "scan", "hang-worker.doc"};
    for (int i = 0; i < 30; ++i) args.push_back(sample);
    for (const int sig : {SIGINT, SIGTERM}) {
        Spawned s = Spawn(TVQ_FAULT_BINARY, args, dir);
        ASSERT_GT(s.Pid, 0);
        close(s.In);
        std::string out;
        ASSERT_TRUE(ReadLines(s.Out, &out, 20, 120)) << out;
        const time_t sent = time(nullptr);
        kill(s.Pid, sig);
        out += ReadToEnd(s.Out);
        close(s.Out);
        int status = 0;
        waitpid(s.Pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_LT(time(nullptr) - sent, 30);
        const std::vector<Report> reports = ParseLines(out);
        EXPECT_GE(reports.size(), 20u);
        EXPECT_LE(reports.size(), 30u);
        for (const Report& r : reports) EXPECT_EQ(r.Doc["status"].GetInt(), 0) << r.Line;
    }
    std::string script = "cd '" + dir + "' && '" + TVQ_BINARY + "' --batch --jobs 2 scan";
    for (int i = 0; i < 300; ++i) script += " '" + sample + "'";
    script += " 2>/dev/null | head -1; echo \"status ${PIPESTATUS[0]}\"\n";
    WriteFileBytes(dir + "/head.sh", std::vector<uint8_t>(script.begin(), script.end()));
    FILE* pipe = popen(("bash '" + dir + "/head.sh'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string text = ReadToEnd(fileno(pipe));
    pclose(pipe);
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    const std::vector<Report> first = ParseLines(text.substr(0, nl + 1));
    EXPECT_EQ(first.size(), 1u) << text;
    EXPECT_EQ(text.substr(nl + 1), "status " + std::to_string(kStatusOutputLost & 0xFF) + "\n");
    fs::remove_all(dir);
}

// Every corpus file, INFO and SCAN, two workers taking file after file: its
// batch line is, byte for byte, what `tremvolquadrisen --json --output-dir
// <its batch folder> FILE MODE` prints, with "batch": {"index": n} added.
// (The one-file run is given the batch's folder for the file, so that
// macro_folder and the objects' paths agree; nothing else is normalised.)
TEST(BatchRun, LinesAreTheOneFileReports) {
    if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kCorpus))
        if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers every run is many times slower: every fifth file
    // (the plain build compares them all).
    std::vector<std::string> some;
    for (size_t i = 0; i < files.size(); i += 5) some.push_back(files[i]);
    files.swap(some);
#endif
    const std::string dir = MakeTempDir();
    std::string list;
    for (const std::string& f : files) list += f + '\n';
    WriteFileBytes(dir + "/list", std::vector<uint8_t>(list.begin(), list.end()));
    for (const char* mode : {"info", "scan"}) {
        const std::string out = dir + "/out-" + mode;
        fs::create_directory(out);
        const Captured run = RunBinary(TVQ_BINARY,
                                  {"--batch", "--keep-order", "--jobs", "2", "--files-from", dir + "/list",
                                   "--output-dir", out, mode},
                                  dir);
        EXPECT_EQ(run.Status, 0) << run.Err;
        const std::vector<std::string> lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), files.size());
        const MacroOutput none;
        std::vector<std::vector<std::string>> commands;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string folder =
                out + "/" + MacroFileName(none, std::to_string(i + 1) + "-" + fs::path(files[i]).filename().string());
            fs::remove_all(folder);
            fs::create_directory(folder);
            commands.push_back({"--json", "--output-dir", folder, files[i], mode});
        }
        std::vector<std::string> ones = RunEach(commands, 3, dir);
        size_t differ = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            std::string& one = ones[i];
            while (!one.empty() && (one.back() == '\n' || one.back() == ' ')) one.pop_back();
            if (!one.empty()) one.insert(one.size() - 1, ",\"batch\":{\"index\":" + std::to_string(i + 1) + "}");
            if (lines[i] != one && ++differ <= 5)
                ADD_FAILURE() << mode << " " << files[i] << "\nbatch: " << lines[i].substr(0, 2000)
                              << "\none:   " << one.substr(0, 2000);
        }
        EXPECT_EQ(differ, 0u) << mode;
    }
    fs::remove_all(dir);
}

}  // namespace
