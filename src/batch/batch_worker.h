// A batch worker: a process forked from the batch once, which then takes file
// after file. The batch writes it requests on its standard input; for each it
// runs the ordinary one-file entry (RunDriver with --json) and writes on its
// standard output the report, a NUL byte (which no JSON text holds) and a
// trailer. It ends at the end of its input, or after a trailer that says it
// retires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A request's fixed head, followed by the path's and the folder's bytes.
struct BatchRequestHead {
    uint64_t Index = 0;  // the file's place in the batch's list (from 0)
    uint32_t PathBytes = 0;
    uint32_t FolderBytes = 0;
};

// What the worker says after a file's report.
enum BatchResultFlag : uint32_t {
    kResultRetiring = 1,     // the worker ends now: requests still queued to it are not run
    kResultRetry = 2,        // the run ran out of memory in a worker that had run other files: run it
                             // again in a fresh worker (the report before the trailer is dropped)
    kResultOutOfMemory = 4,  // the run ran out of memory in a fresh worker: the file gets a failure line
};

constexpr uint32_t kBatchResultMagic = 0x31515654;  // "TVQ1"

struct BatchResultTrailer {
    uint32_t Magic = kBatchResultMagic;
    uint32_t Flags = 0;
    uint64_t Index = 0;
    int32_t Status = 0;
    uint32_t Files = 0;  // files this worker has run, this one included
};

// What a worker is given when it is forked.
struct BatchWorkerSetup {
    const char* Argv0 = nullptr;
    int Parent = 0;          // the batch's process id
    int RequestFd = -1;      // becomes standard input
    int ResultFd = -1;       // becomes standard output
    int ErrFd = -1;          // becomes standard error
    uint64_t MemoryMiB = 0;  // RLIMIT_AS; 0: none
    // Words of each file's command line before "--output-dir": --json and
    // the options passed on; after the file: the mode and switches.
    const std::vector<std::string>* Options = nullptr;
    const std::vector<std::string>* ModeWords = nullptr;
};

// The worker's life: never returns.
[[noreturn]] void RunBatchWorker(const BatchWorkerSetup& s);

// The batch's side: takes one whole result off the front of `stream` (what
// the worker wrote so far). *searched is how far the stream is known to hold
// no NUL (0 for a new stream; kept between calls so that a long report is
// searched once). True with *report and *trailer set and the result removed
// from `stream`; false when no whole result is there yet. *broken is set when
// the stream cannot be a worker's (a trailer without the magic): the worker
// is then stopped.
bool TakeBatchResult(std::string* stream, size_t* searched, std::string* report, BatchResultTrailer* trailer,
                     bool* broken);
