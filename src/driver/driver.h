#pragma once

#include <string>
#include <vector>

#include "base/run_state.h"

// Runs the tool for one command line and returns the run's exit status. The
// only code that ends the process is main(), with this status.
int RunDriver(int argc, const char* const* argv);

// The last path component of `path` (both '/' and '\' separate), cut to
// kBaseNameLimit bytes, into `out` (kBaseNameStorage bytes, zero-filled). A
// path that ends in a separator gives "_".
void DeriveBaseName(const char* path, char* out);

// Removes the extension (from the last dot of the name on) in place.
void RemoveExtension(char* name);

// Compiles (or loads) the rules that `options` (--rules, --rules-compiled,
// among others the one-file run takes) name, once for the process: a run
// started later in this process (or in a worker forked from it) uses them
// and compiles nothing. True when there are none; false with the message
// (each rule error with its file and line) when they cannot be had.
bool PreloadRules(const std::vector<std::string>& options, std::string* error);

// True when `words` (a mode word and its switches, without the path) form a
// command the one-file run accepts; *mode gets the mode. A batch checks its
// mode words with it before it passes them on to every file's run.
bool ReadModeWords(const std::vector<std::string>& words, RunMode* mode);
