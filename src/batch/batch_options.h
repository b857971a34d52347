// The batch command line: its own options, the options each file's run gets,
// the mode and switches, and the files (from the command line and from lists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/sink.h"

struct BatchOptions {
    uint32_t Jobs = 0;  // 0: as many as the CPUs this process may run on
    bool KeepOrder = false;
    uint32_t TimeoutSeconds = 0;  // set from kBatchTimeoutDefault when parsed
    uint64_t MemoryMiB = 0;       // 0 after parsing: no limit (--file-memory 0)
    std::string OutputDir = ".";
    bool Help = false;
    bool Version = false;
    // Words of each file's command line: the options passed on (as given),
    // then, after the file, the mode and switch words (as given).
    std::vector<std::string> PassedOn;
    std::vector<std::string> ModeWords;
    RunMode Mode = RunMode::None;  // what ModeWords select
    bool Scan = false;             // Mode is SCAN
    bool Triage = false;           // Mode is TRIAGE
    bool Brute = false;
    bool Debug = false;
    // The files of the command line and of the lists read whole; with
    // FilesFromStdin ("--files-from -") more come from standard input while
    // the batch runs, split as the lists are (at NUL bytes with Nul).
    std::vector<std::string> Files;
    bool FilesFromStdin = false;
    bool Nul = false;
};

// Reads the command line into *out. The lists named by --files-from are read
// too (except "-", standard input, which the batch reads as it runs), their
// entries split at newlines or, with -0 /
// --null, at NUL bytes; empty entries are skipped. False with *error set (one
// line, no trailing newline) when the command line is wrong or a list cannot
// be read.
bool ParseBatchCommandLine(int argc, const char* const* argv, BatchOptions* out, std::string* error);

// Splits a file list's bytes into names (at '\n', or at '\0' when `nul`),
// skipping empty names.
void SplitFileList(const std::string& bytes, bool nul, std::vector<std::string>* names);

// The usage text of batch mode.
const char* BatchUsageText();
