// The run's state: what the command line asked for, the mapped input, the
// sink that everything found goes to, and what the run has learned so far.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/key_derivation_budget.h"
#include "base/limits.h"
#include "base/run_budget.h"
#include "base/sink.h"
#include "base/status.h"
#include "base/password.h"

// What the command line asked for: set once before the input is read, and
// only read after that.
struct RunOptions {
    std::string InputPath;
    RunMode Mode = RunMode::None;
    bool DebugEnabled = false;
    bool BruteEnabled = false;
    bool JsonCode = false;  // the JSON report carries each module's source text
    // The passwords every encrypted part is tried with, in order (the
    // default first); set by the driver, never empty once a run starts.
    const std::vector<PasswordCandidate>* Passwords = nullptr;
};

// The input as mapped, and the name the output gives it.
struct RunInput {
    int InputFile = -1;            // file descriptor of the input
    void* InputMapping = nullptr;  // start of the read-only mapping
    const uint8_t* Image = nullptr;
    uint32_t ImageSize = 0;
    char BaseName[kBaseNameStorage] = {};
};

// Where the run's findings and files go.
struct RunOutput {
    ReportSink* Sink = nullptr;
    ProgressSink* Progress = nullptr;  // the console's banner and BRUTE progress; null for a report
    // Where output files go: an open folder and its path as shown.
    int OutputDirFd = AT_FDCWD;
    std::string OutputDirPath;
    // False: the run writes no file (TRIAGE without --output-dir): macro
    // texts, packaged files and BRUTE's dumps are analysed, not kept.
    bool WriteFiles = true;
};

// What the run has found and spent so far.
struct RunTotals {
    // Sum of the hits' weights. 64 bits: a file of 4 GiB can hold over a
    // billion short-jump hits, and the index must never wrap to 0.
    int64_t MaliciousIndex = 0;
    // The first failed write of the run (kStatusDumpCreate or
    // kStatusMacroCreate); the run finishes and then ends with it.
    int WriteFailure = 0;
    // What the run could not look at: encrypted content it could not open,
    // or a limit that kept something out.
    bool Encrypted = false;
    bool Incomplete = false;
    // What the run may still spend on what the input carries.
    RunBudget Budget;
    // What the run's key derivations may still spend, and what they derived:
    // every decryption of the run draws on this one budget.
    KeyDerivationBudget KeyBudget;
    // The analyst's compiled rules and what the run may still spend on them;
    // null when no rules were given.
    struct RulesRun* Rules = nullptr;
};

// The run's state, split by what changes: options (read-only once the
// command line is read), the input, output settings and totals; code that
// only needs one of them takes that one.
struct RunState : RunOptions, RunInput, RunOutput, RunTotals {};

inline ByteView ImageView(const RunInput& in) { return ByteView{in.Image, in.ImageSize}; }

// Adds a hit's weight to the index.
inline void AddToIndex(int64_t* index, int weight) { *index += weight; }
