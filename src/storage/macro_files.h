// The macro folder of INFO mode and the files written into it, one per
// module with source text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "driver/run_state.h"

struct MacroOutput {
    bool MacroFound = false;
    std::string MacroDirectory;
    std::set<std::string> Written;  // file names created in MacroDirectory this run
    std::map<std::string, uint32_t> NextSuffix;  // per name: next "-N" to try
};

// Sets MacroFound. On first use builds MacroDirectory as
// <current directory>/<BaseName>-Macros (the current directory may be of any
// length; BaseName is cut, on a character boundary, so that the folder's own
// name fits the file system's 255 bytes) and creates it with mode 0755. That
// it exists already is fine; any other failure shows when a file is created.
void NoteMacroFound(const RunState& rs, MacroOutput& out);

// The file name under which a module named `utf8Name` is written next:
// '/' and NUL become '_'; an empty name, "." and ".." get a leading '_'; a
// name already written this run gets "-2", "-3", ...; the result is at most
// 255 bytes, cut on a character boundary.
std::string MacroFileName(const MacroOutput& out, const std::string& utf8Name);

// Writes one module's text (already cut at its first zero byte; nothing is
// written when len is 0) into MacroDirectory under MacroFileName(), created or
// truncated with mode 0644 and never through a symbolic link, so it cannot
// land outside MacroDirectory. A file that cannot be created prints
// "Cannot create %s\n" with MacroDirectory; a failed or short write prints
// "Cannot write %s\n" with the file's path; both end the run with
// kStatusMacroCreate.
void WriteMacroFile(const RunState& rs, MacroOutput& out, const std::string& utf8Name,
                    const uint8_t* text, size_t len);
