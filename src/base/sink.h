// What the analyses find, handed to an output sink as it is found. The
// analyses decide; a sink only renders: the console text, or the JSON
// report. Every string here is outside text as found (document names, paths);
// a sink makes it safe for where it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"

enum class RunMode { None, Info, Scan };

// What DEBUG shows after a hit. `Region` holds the bytes; a dump never reads
// outside it.
enum class DumpKind { Disassembly, Hex };
struct DumpRequest {
    DumpKind Kind = DumpKind::Disassembly;
    ByteView Region;
    uint32_t Position = 0;
    const char* Label = nullptr;  // hex dumps only
    uint32_t Length = 0;          // hex dumps only
};

// Where a hit comes from.
enum class HitSource : uint8_t { Catalogue, Probe, Brute };

struct HitEvent {
    const char* Line = nullptr;  // the console line, ending in "\n"
    size_t LineLength = 0;
    std::string_view What;       // what was found ("NOP slides signature", "API-Name WinExec string")
    HitSource Source = HitSource::Catalogue;
    uint32_t Row = 0;            // catalogue row, probe number, or 0 (compound file) / 1 (executable) for BRUTE
    uint64_t Offset = 0;
    int Weight = 0;
    const char* Method = nullptr;  // BRUTE: "XOR" or "ADD"
    int Key = -1;                  // BRUTE: the key
    DumpRequest Dump;
    bool ShowDump = false;         // DEBUG: the dump follows the line
    const std::string* Part = nullptr;  // the part swept (offsets are relative to it); null: the file
};

// One element of a compound file's storage tree, decoded whole before it is
// shown.
struct ListedElement {
    uint32_t Depth = 0;
    const std::vector<std::u16string>* Path = nullptr;  // names from the root's child down to this element
    bool PathCut = false;              // the run's name budget is spent: the report gives the last name only
    std::string ListingName;           // the name as the listing shows it (UTF-8)
    uint8_t Type = 0;                  // directory entry type
    bool HasOffset = false;
    uint64_t Offset = 0;
    bool HasLength = false;            // streams
    uint64_t Length = 0;
    std::vector<std::string> Damage;   // each shown as " - DAMAGED: <text>"
    std::string NotExtracted;          // a module kept out in whole or part: "NOT EXTRACTED: why"
    std::string Part;                  // the embedded object it belongs to; empty: the file itself
};

// One module of a VBA project, after extraction.
struct ModuleReport {
    std::string ProjectPath;  // storage holding the project ("Macros/VBA")
    std::string StreamPath;   // the module stream
    std::string ModuleName;   // as the listing shows it
    uint64_t TextLength = 0;
    std::string TextSha256;   // hex, empty when no text
    std::string FileName;     // written under this name; empty when not
    std::string NotWritten;   // why not, when FileName is empty
};

struct MacroSummary {
    bool Found = false;
    std::string Directory;                   // the macro folder's path
    std::vector<const ModuleReport*> Renamed;  // written under another name than the module's
    std::vector<const ModuleReport*> Missing;  // not extracted
    std::vector<std::string> Undecoded;        // VBA projects whose dir stream could not be decoded
};

// Something a file carries beyond its own tree: an embedded compound file,
// a package member, an RTF object, a base64 part, a decrypted stream. INFO
// shows it as a line of the listing (nested content follows one level
// deeper); SCAN introduces the sweeps over its bytes with it.
struct PartEvent {
    uint32_t Depth = 0;
    std::string Kind;       // "compound file", "package part", "rtf object", ...
    std::string Where;      // what carries it: a stream's path, a member's name, an offset
    std::string Text;       // the whole line's words, as the console shows them
    uint64_t Offset = 0;    // inside what carries it
    uint64_t Size = 0;      // bytes of the part (after decompression or decoding)
    bool Compressed = false;
    std::string Problem;    // a limit reached or damage met, said; empty when none
};

// A file packaged inside the document (an OLE Package object).
struct PayloadEvent {
    uint32_t Depth = 0;
    std::string Where;
    std::string Label;
    std::string OriginalPath;
    uint64_t Size = 0;
    std::string Sha256;
    std::string Class;      // "executable (PE header)", "script (.vbs)" or "other"
    std::string FileName;   // written under this name in the objects folder; empty when not
    std::string Problem;    // why not, or damage
};

// Encrypted content: what scheme, where, and whether the built-in default
// password opened it.
struct EncryptionEvent {
    std::string Scheme;
    std::string Where;
    bool Decrypted = false;
    bool DocumentEncryption = true;  // false: a VBA project locked for viewing
    std::string Why;                 // when not decrypted: why the default password did not open it
};

// A file the tool wrote or could not write.
struct WrittenFile {
    std::string Name;   // the name created (or that could not be)
    std::string Error;  // empty when written
};

class ReportSink {
public:
    virtual ~ReportSink() = default;
    // The run.
    virtual void Banner() = 0;
    virtual void Usage() = 0;
    virtual void ModeSelected(RunMode mode) = 0;
    virtual void Opening(const std::string& path) = 0;
    virtual void FileSize(uint64_t size) = 0;
    virtual void InputDigest(const std::string& sha256) = 0;
    virtual void ValidFormat() = 0;
    // The container the input is, when it is not a bare compound file.
    virtual void Container(const char* kind) = 0;
    // A message the run ends with (or goes on after), exactly as the console
    // shows it, with its status.
    virtual void Failure(int status, const std::string& text) = 0;
    virtual void Warning(const std::string& text) = 0;
    // INFO.
    virtual void ListingHeader(const std::string& name) = 0;
    virtual void TreeDamage(const std::string& rootDamage) = 0;
    virtual void Element(const ListedElement& e) = 0;
    virtual void Module(const ModuleReport& m) = 0;
    virtual void MacroReport(const MacroSummary& s) = 0;
    // SCAN.
    virtual void ScanStart() = 0;
    virtual void Hit(const HitEvent& h) = 0;
    virtual void BruteStart() = 0;
    virtual void BruteProgress(const char* method, uint32_t key) = 0;
    virtual void BrutePassEnd() = 0;
    virtual void DumpNotice(const char* method, uint32_t key, const WrittenFile& f) = 0;
    // `incomplete`: parts of the file could not be read (encrypted, damaged,
    // over a limit), so "nothing found" cannot be said.
    virtual void Verdict(const std::string& name, int64_t index, bool incomplete) = 0;
    // What files carry beyond their own tree.
    virtual void Part(const PartEvent& p) = 0;
    virtual void Payload(const PayloadEvent& p) = 0;
    virtual void Encryption(const EncryptionEvent& e) = 0;
    // The end of the run: its status. Returns the status to exit with (a sink
    // whose output failed turns it into the output-lost status).
    virtual int End(int status) = 0;
};
