// INFO mode's storage listing and macro extraction over one compound file.
// The walk decodes each element whole (its layout, damage and, for a module
// stream, the extracted source) and then hands it to the run's sink.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/fold_rows.h"
#include "base/run_state.h"
#include "pcode/pcode.h"
#include "storage/ovba.h"
#include "storage/cfb.h"
#include "storage/macro_files.h"

// One module's source text, kept when the walk does not write files.
struct FoundModule {
    std::string Name;           // the stream's directory name in UTF-8
    std::vector<uint8_t> Text;  // the whole decompressed text
};

struct InfoWalk;
// Called after each stream's line: lists what the stream carries (embedded
// compound files, packaged files) one level deeper.
using StreamContentHook = void (*)(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth);
// Called when a storage's children are collected (the root's included),
// before any of them is listed.
using StorageHook = void (*)(InfoWalk& walk, CfbFile& file, uint32_t id, const CfbChildren& kids);

struct InfoWalk {
    RunState* Run = nullptr;       // BaseName, sink, output folder
    // A walk of a compound file found inside another: run-wide state (macro
    // folder, modules, budgets) is the outermost walk's.
    InfoWalk* Parent = nullptr;
    uint32_t DepthBase = 0;        // listing depth of its root's children
    std::string Part;              // names the embedded object; empty for the file itself
    std::string PartNumber;        // the same by number ("part #12"), once names are out of budget
    StreamContentHook StreamHook = nullptr;
    StorageHook StorageSeen = nullptr;
    // False: the tree is walked for what it carries only (SCAN): no element
    // is decoded or shown and no module extracted.
    bool Listing = true;
    // Opaque state of the walk over everything the file carries, and how
    // deep this compound file lies in it (0: the input itself).
    void* Context = nullptr;
    uint32_t Nesting = 0;
    // Called once the outermost tree is listed, before the closing report
    // (encryption and what it hides).
    void (*TreeHook)(InfoWalk& walk, CfbFile& file) = nullptr;
    MacroOutput Objects;           // the folder packaged files are written into
    uint64_t NestedBytesLeft = 0;  // bytes all embedded objects may still inflate to (outermost walk)
    bool Encrypted = false;        // content that could not be analysed (outermost walk)
    bool WriteFiles = true;        // false: texts go to Found, nothing is created
    bool KeepTexts = true;         // false: texts not written are not kept in Found either
    MacroOutput Macros;
    std::vector<FoundModule> Found;
    std::vector<ModuleReport> Modules;  // every module met, in listing order
    uint64_t InflateBudget = 0;    // decompressed bytes still allowed in this run
    std::vector<uint8_t> InflateBuffer;  // reused for every dir stream and module text
    // The entries taken into the listing, and the streams named as modules
    // by their storage's `dir` stream with that module's MODULEOFFSET. Both
    // hold only what the tree reaches.
    CfbEntrySet Listed;
    std::unordered_map<uint32_t, uint32_t> ModuleOffset;
    std::unordered_map<uint32_t, ModuleKind> ModuleKinds;  // the same streams' kinds
    // Each VBA project's _VBA_PROJECT stream as read (its compiled code's
    // identifiers), and the project of each module stream named above.
    std::vector<PcodeProject> Projects;
    std::unordered_map<uint32_t, size_t> ModuleProject;
    std::unordered_map<uint32_t, uint32_t> ProjectStreams;  // storage -> its PROJECT stream
    std::unordered_map<uint32_t, std::unordered_map<std::string, ModuleKind>> ProjectKinds;  // PROJECT stream -> its module lines
    // What the modules (and the other analyses) say the document would do
    // (outermost walk), and the module text the report still may carry
    // inline.
    AnalysisReport Analysis;
    // Module texts kept to fold their string expressions once all are read
    // (outermost walk).
    FoldKeeper Folds;
    MetadataReport Metadata;       // what the document says of itself (outermost walk)
    uint64_t InlineCodeBytes = 0;
    std::vector<std::u16string> Path;  // names from the root down to the element being listed
    std::vector<uint64_t> PathBytes;   // code units of Path up to each level, separators included
    std::vector<uint32_t> StorageIds;  // the storages around the element being listed, the root first
    std::string FirstWriteError;       // the first macro file that could not be written
    bool Incomplete = false;           // a module was kept out by a limit or damage
    bool ExcelMacros = false;          // Excel 4 macro sheets were found (outermost walk)
    std::vector<std::string> UndecodedProjects;  // storages whose dir stream could not be decoded
    std::vector<std::pair<uint32_t, std::string>> DirNotes;  // dir streams the budget cut short
    // Storages (the root's included) to check for encryption once the tree
    // is walked, with their paths and children as the walk took them.
    struct MarkedStorage {
        uint32_t Id = 0;
        std::string Path;
        CfbChildren Kids;
    };
    std::vector<MarkedStorage> EncryptionStorages;
    // The PROJECT streams met, with their paths, for the check of a VBA
    // project locked for viewing once the tree is walked.
    std::vector<std::pair<uint32_t, std::string>> ProjectTexts;
};

// Lists every element of `file` below the root depth first, children in
// canonical order, extracting the macro source of the module streams met on
// the way.
void WalkStorage(InfoWalk& walk, CfbFile& file);

// The closing report to the sink.
void ReportMacros(InfoWalk& walk);

// The run's status once the report is out: a write failure first
// (kStatusMacroCreate, after its message), then encrypted content not
// analysed (kStatusEncrypted), then a module kept out (kStatusIncomplete).
int FinishInfo(InfoWalk& walk);

// Header, reader, walk and report for `image`. Returns the run's status:
// kStatusDone; kStatusUnreadable after "Unable to read the OLE structure of
// ..." when the file cannot be walked at all; kStatusMacroCreate when a
// macro file could not be written; kStatusIncomplete when a module was kept
// out by a limit or damage.
int ListCompoundFile(InfoWalk& walk, ByteView image);
