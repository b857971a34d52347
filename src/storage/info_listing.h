// INFO mode's storage listing and macro extraction as functions that return,
// so that tests and the fuzz target can run them in-process. RunInfoMode
// (info_mode.h) runs them on the mapped input and ends the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/run_state.h"
#include "storage/cfb.h"
#include "storage/macro_files.h"

// One module's source text, kept when the walk does not write files.
struct FoundModule {
    std::string Name;           // the stream's directory name in UTF-8
    std::vector<uint8_t> Text;  // cut at its first zero byte
};

struct InfoWalk {
    RunState* Run = nullptr;       // input image, BaseName, console
    FILE* Out = nullptr;           // where the listing goes (stdout in a run)
    bool WriteFiles = true;        // false: texts go to Found, nothing is created
    MacroOutput Macros;
    std::vector<FoundModule> Found;
    uint64_t InflateBudget = 0;    // decompressed bytes still allowed in this run
    std::vector<uint8_t> InflateBuffer;  // reused for every dir stream and module text
    // Per directory entry: taken into the listing; named as a module by its
    // storage's `dir` stream, with that module's MODULEOFFSET.
    std::vector<uint8_t> Listed;
    std::vector<uint8_t> NamedModule;
    std::vector<uint32_t> ModuleOffset;
};

// Upper-cases BaseName (a-z) in place and prints the three header lines.
void PrintInfoHeader(InfoWalk& walk);

// Lists every element below the root depth first, children in canonical
// order, and extracts the macro source of the module streams met on the way.
void WalkStorage(InfoWalk& walk, CfbFile& file);

// The closing report: the yellow box naming MacroDirectory, or "No VB-Macro
// code found!".
void PrintMacroReport(InfoWalk& walk);

// Header, reader, walk and report for walk.Run's image. Returns the run's
// status: kStatusDone, or kStatusUnreadable after "Unable to read the OLE
// structure of ..." when the file cannot be walked at all.
int ListCompoundFile(InfoWalk& walk);
