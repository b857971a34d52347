#pragma once

#include "driver/run_state.h"

// Runs the tool for one command line and ends the process with its status.
[[noreturn]] void RunDriver(RunState& rs, int argc, const char* const* argv);

// Prints the usage text and ends the run with status -1.
[[noreturn]] void PrintUsage(const RunState& rs);

// The last path component of `path` (both '/' and '\' separate), cut to
// kBaseNameLimit bytes, into `out` (kBaseNameStorage bytes, zero-filled).
void DeriveBaseName(const char* path, char* out);

// Removes the extension (from the last dot of the name on) in place.
void RemoveExtension(char* name);

// Prints the closing verdict box for the run's malicious index.
void PrintVerdict(const RunState& rs);
