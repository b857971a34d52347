// The batch's side of the report lines: checking a worker's report, and the
// line written for a file whose worker gave none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.h"

// True when `text` is exactly one JSON object, with nothing but whitespace
// around it. *body gets the object's text without that whitespace.
bool IsOneJsonObject(std::string_view text, std::string_view* body);

// Why a file has no report of its own.
enum class WorkerFailure { Killed, Timeout, NoReport, ReportTooLarge, OutputFolder, CannotStart, MemoryLimit };

struct FailedFile {
    std::string Path;
    uint64_t Index = 0;  // its place in the batch's list, from 1
    bool Scan = false;  // the mode: SCAN, else INFO
    std::string ModeName;  // the mode as the report names it (ReportModeName); "" : from Scan
    bool Triage = false;  // ... or TRIAGE
    bool Brute = false;
    bool Debug = false;
    WorkerFailure Failure = WorkerFailure::NoReport;
    int Signal = 0;          // Killed: the signal
    int ExitStatus = -1;     // NoReport: the worker's exit status (0..255)
    unsigned Seconds = 0;    // Timeout: the limit
    uint64_t MemoryMiB = 0;  // MemoryLimit: the limit
    std::string Detail;      // errno text (OutputFolder, CannotStart) or the worker's standard error
};

// The file's line: the report's frame (tool, version, mode, switches, input,
// warnings), status kStatusWorkerFailed, a message, and a "batch" object
// with the file's index, saying what went wrong. Ends with a newline.
std::string FailureLine(const FailedFile& f);

// The mode's name as the one-file JSON report writes it ("info", "scan",
// ...): asked of the report itself, so that a failure line names every mode
// the run knows as its report would.
std::string ReportModeName(RunMode mode);

// The line of a file whose run gave its report: the report (`body`, one
// JSON object as IsOneJsonObject took it) with "batch": {"index": index}
// added as its last member. Ends with a newline.
std::string ReportLine(std::string_view body, uint64_t index);
