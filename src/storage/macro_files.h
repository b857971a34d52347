// The macro folder of INFO mode and the files written into it, one per
// module with source text. Files are made by base/new_file.h: a planted link,
// hard link or FIFO at any of these names is never written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/run_state.h"

struct MacroOutput {
    const char* Suffix = "-Macros";  // the folder is <BaseName><Suffix>
    bool MacroFound = false;
    std::string MacroDirectory;  // its path as shown
    int DirFd = -1;              // the folder, opened without following links
    int FolderError = 0;         // why it could not be had (errno); 0: fine
    std::set<std::string> Written;  // file names created in MacroDirectory this run
    std::map<std::string, uint32_t> NextSuffix;  // per name: next "-N" to try
};

// The folder output files go to, as shown: rs.OutputDirPath, or the current
// directory (whatever its length; "." when it cannot be read).
std::string OutputFolderPath(const RunState& rs);

// The file in every folder the tool writes into (macro and objects folders)
// that names the input whose output it holds: one line, "tremvolquadrisen
// output of the input with SHA-256 <hex>".
inline constexpr const char* kOutputFolderMarker = ".tremvolquadrisen-input";

// Sets MacroFound. On first use opens (creating it with mode 0755) the folder
// <BaseName>-Macros in the output folder (BaseName made safe as the file
// names are, see MacroFileName, each byte that is not UTF-8 becoming '_'
// too, and cut on a character boundary so that the
// folder's own name fits 255 bytes) and remembers its path as <output
// folder>/<name>. The folder must be this input's: one the tool creates, or
// finds empty, gets the marker (kOutputFolderMarker) naming the input's
// SHA-256; one whose marker names this input is used again. A folder holding
// anything else (another input's output, files of unknown origin) is never
// mixed into: <BaseName>~2-Macros, ~3, ... are tried instead (up to
// kBatchFolderAttempts) and the run says which it writes into. An entry of
// that name that is not a real folder (a link, a file, a FIFO) is refused:
// FolderError says why.
void NoteMacroFound(const RunState& rs, MacroOutput& out);

// The file name under which a module named `utf8Name` is written next:
// '/' and every hidden code point (IsHiddenCodePoint: controls, format and
// bidi characters, line and paragraph separators, private use, unassigned)
// become '_', as does a leading '-'; bytes that are not UTF-8 stay; an empty
// name, "." and ".." get a leading '_'; a name already written this run gets
// "-2", "-3", ...; the result is at most kFileNameLimit bytes, cut on a
// character boundary and before a short extension (kKeptExtensionLimit),
// which is kept.
std::string MacroFileName(const MacroOutput& out, const std::string& utf8Name);

// Writes one module's text as a new file in the macro folder under
// MacroFileName(); *fileName gets the name used. Returns "" when written,
// else the message that says why not ("Cannot create <folder>: <reason>" or
// "Cannot write <path>: <reason>"); nothing half-written is left behind.
std::string WriteMacroFile(const RunState& rs, MacroOutput& out, const std::string& utf8Name, const uint8_t* text,
                           size_t len, std::string* fileName = nullptr);
