// The batch's side of the report lines: checking a worker's report, and the
// line written for a file whose worker gave none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// True when `text` is exactly one JSON object, with nothing but whitespace
// around it. *body gets the object's text without that whitespace.
bool IsOneJsonObject(std::string_view text, std::string_view* body);

// Why a file has no report of its own.
enum class WorkerFailure { Killed, Timeout, NoReport, ReportTooLarge, OutputFolder, CannotStart };

struct FailedFile {
    std::string Path;
    bool Scan = false;  // the mode: SCAN, else INFO
    bool Triage = false;  // ... or TRIAGE
    bool Brute = false;
    bool Debug = false;
    WorkerFailure Failure = WorkerFailure::NoReport;
    int Signal = 0;          // Killed: the signal
    int ExitStatus = -1;     // NoReport: the worker's exit status (0..255)
    unsigned Seconds = 0;    // Timeout: the limit
    std::string Detail;      // errno text (OutputFolder, CannotStart) or the worker's standard error
};

// The file's line: the report's frame (tool, version, mode, switches, input,
// warnings), status kStatusWorkerFailed, a message, and a "batch" object
// saying what went wrong. Ends with a newline.
std::string FailureLine(const FailedFile& f);
