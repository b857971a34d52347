// The whole tool in process on arbitrary bytes, as the driver runs it once
// the input is mapped: INFO, then SCAN with BRUTE and DEBUG, each reported
// both to the console rendering and to the JSON report, whose text must
// parse. Files the runs write go to one temporary folder, emptied after each
// input. BRUTE is left out for inputs over 64 KiB to keep runs fast.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "driver/run.h"
#include "report/console_sink.h"
#include "report/json_sink.h"

namespace {

constexpr size_t kBruteInputLimit = 64 * 1024;

struct Folder {
    std::string Path;
    int Fd = -1;
};

const Folder& OutputFolder();

// The folder is empty between inputs; it goes when the process ends.
void RemoveFolder() { rmdir(OutputFolder().Path.c_str()); }

// Created once; standard output (where the debug dumps go) is sent to
// /dev/null at the same time.
const Folder& OutputFolder() {
    static Folder folder = [] {
        Folder f;
        char tmpl[] = "/tmp/whole_run_fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        f.Path = tmpl;
        f.Fd = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f.Fd < 0) abort();
        std::fflush(stdout);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
        return f;
    }();
    static const bool registered = [] {
        std::atexit(RemoveFolder);
        return true;
    }();
    (void)registered;
    return folder;
}

// Removes everything the run wrote: files, and folders one level deep
// (the macro and objects folders hold files only).
void EmptyFolder(const Folder& f) {
    DIR* d = opendir(f.Path.c_str());
    if (d == nullptr) abort();
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        if (unlinkat(f.Fd, n.c_str(), 0) == 0) continue;
        const int sub = openat(f.Fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) abort();
        DIR* sd = fdopendir(sub);
        if (sd == nullptr) abort();
        std::vector<std::string> inner;
        while (const dirent* e = readdir(sd))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) inner.push_back(e->d_name);
        for (const std::string& i : inner)
            if (unlinkat(dirfd(sd), i.c_str(), 0) != 0) abort();
        closedir(sd);
        if (unlinkat(f.Fd, n.c_str(), AT_REMOVEDIR) != 0) abort();
    }
}

void Run(ByteView image, RunMode mode, bool brute, bool debug, bool json) {
    const Folder& folder = OutputFolder();
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) abort();
    ConsoleSink console;
    console.Out = out;
    console.Listing = mode == RunMode::Info;
    console.Triage = mode == RunMode::Triage;
    JsonSink jsonSink(out);
    jsonSink.Debug = debug;
    jsonSink.Brute = brute;
    RunState rs;
    rs.InputPath = "input.doc";
    rs.Mode = mode;
    rs.BruteEnabled = brute;
    rs.DebugEnabled = debug;
    rs.Sink = json ? static_cast<ReportSink*>(&jsonSink) : static_cast<ReportSink*>(&console);
    if (!json) rs.Progress = &console;
    rs.Image = image.data;
    rs.ImageSize = static_cast<uint32_t>(image.size);
    rs.OutputDirFd = folder.Fd;
    rs.OutputDirPath = folder.Path;
    rs.WriteFiles = mode != RunMode::Triage;
    rs.Sink->ModeSelected(mode);
    rs.Sink->Opening(rs.InputPath);
    rs.Sink->FileSize(image.size);
    const int status = AnalyseImage(rs, image);
    rs.Sink->End(status);
    std::fclose(out);
    if (json) {
        rapidjson::Document doc;
        doc.Parse(text, length);
        if (doc.HasParseError() || !doc.IsObject()) {
            std::fprintf(stderr, "the JSON report does not parse:\n%.*s\n", static_cast<int>(length), text);
            abort();
        }
    }
    std::free(text);
    EmptyFolder(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    // An exact-size heap copy, so that any read past the end is caught.
    const std::vector<uint8_t> copy(data, data + size);
    const ByteView image{copy.data(), copy.size()};
    for (const bool json : {false, true}) {
        Run(image, RunMode::Info, false, false, json);
        Run(image, RunMode::Scan, size <= kBruteInputLimit, true, json);
        Run(image, RunMode::Triage, false, false, json);
    }
    return 0;
}
