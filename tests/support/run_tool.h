// Runs the built tool as a separate process and captures what it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ToolRun {
    std::string Output;  // everything written to standard output
    std::string Errors;  // everything written to standard error
    int Status = 0;      // exit status as the shell sees it (0..255), or -1 if it did not exit
};

// Runs TVQ_BINARY with `args` in the directory `cwd` (empty: the current one),
// with NO_COLOR set and standard output a pipe.
// `addressSpace`, when not 0, is the child's RLIMIT_AS in bytes.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& cwd = "", uint64_t addressSpace = 0);

// A fresh empty directory under the system's temporary folder.
std::string MakeTempDir();

// Writes `bytes` to `path`; false on failure.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
