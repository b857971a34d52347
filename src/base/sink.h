// What the analyses find, handed to an output sink as it is found. The
// analyses decide; a sink only renders: the console text, or the JSON
// report. Every string here is outside text as found (document names, paths);
// a sink makes it safe for where it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/byte_view.h"
#include "base/indicator_type.h"
#include "base/run_budget.h"

enum class RunMode { None, Info, Scan, Triage };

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
    // The row's message (fixed text of the catalogue, probe or BRUTE table):
    // "%x" stands for the offset, "%02x" for the key, "%s" for Name; it ends
    // in "\n". FormatHitLine (base/hit_line.h) makes the console line of it.
    const char* Message = nullptr;
    const char* Name = nullptr;  // the API name of an API-name row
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
    const char* Kind = "unknown";  // "standard module", "class", "form", "document", ...
    // The source text itself (bytes in the project's code page), kept only
    // when the report is to carry it (--json-code); CodeCut when the run's
    // inline-code budget left it out.
    std::string Code;
    bool HasCode = false;
    bool CodeCut = false;
};

// One row of the analysis report: something a module, a sheet or a part
// would do, or points at. Category, Group and Description are fixed text from
// the analyses' tables; the other fields are outside text as found.
struct IndicatorRow {
    std::string Category;      // "AutoExec", "Suspicious", "IOC", "Hex String", ...
    std::string Group;         // the behaviour it counts for in the summary ("execution", "network", ...)
    std::string Keyword;       // what was found, as written
    std::string Description;   // what it means
    std::string Argument;      // what it acts on, when told ("WScript.Shell", "kernel32!VirtualAlloc", "URL")
    std::string DecodedValue;  // decoded strings: the text
    std::string Module;        // the module (or sheet, or part) it was found in
    std::string Where;         // the stream or part that holds it
    std::string Procedure;     // the procedure of its first occurrence
    uint32_t Line = 0;         // 1-based line of its first occurrence; 0: no line
    uint32_t Count = 1;        // occurrences
    std::string Context;       // "code", "string", "comment", "decoded"; empty when not text
    bool Clipped = false;      // a field was cut
    // The indicator the row is about, as a field of its own (a URL, a DDE
    // command, a link's target), and what kind of value it is; None when
    // the row names an operation rather than a value.
    std::string Value;
    IndicatorType Type = IndicatorType::None;
};

// One line of the closing summary: a behaviour and whether it was seen.
struct SummaryLine {
    const char* Key;    // the JSON report's key ("auto_run")
    const char* Label;  // the console's words ("Auto-run")
    bool Found = false;
    std::string Detail; // a few words of what made it so ("AutoOpen in Module1")
};

// One formula of an Excel 4 macro sheet (or a SYLK/CSV cell), decoded to
// text, in the sheet's order.
struct FormulaRow {
    std::string Sheet;    // the sheet's name
    std::string Cell;     // "A1" form
    std::string Formula;  // the expression as text ("=EXEC(\"calc\")")
    std::string Value;    // the cached result when the file keeps one
    std::string Where;    // the stream or part that holds the sheet
};

// What the document would do: every row, and the summary drawn from them.
struct AnalysisReport {
    std::vector<IndicatorRow> Rows;
    std::vector<FormulaRow> Formulas;  // Excel 4 macro formulas, shown after the rows
    std::vector<SummaryLine> Summary;
    // Some analysis was dropped at a limit (rows of one module or of the run,
    // decoded bytes, decoding depth, formulas): the run is incomplete.
    bool LimitReached = false;
    std::vector<std::string> Notes;   // limits reached, parts not analysed: said after the rows
    // Past the run's row limit, the first row of each kind (category, group,
    // meaning; in a comment or not) is still kept: the kinds kept so far.
    std::unordered_set<std::string> KindsKept;
    bool RowLimitSaid = false;
    // Summary groups that had rows not kept ("execution", ...).
    std::vector<std::string> CutGroups;
};

// One item of what a document says of itself (its property sets, package
// properties, VBA project fields and references) or of text it keeps where
// a macro may read it (document variables, form controls, custom
// properties), and the controls it holds. Set is fixed text
// (MetadataSetName's words); the other fields are outside text as found.
struct MetadataItem {
    const char* Set = "";  // "summary", "document summary", "custom", "core", "app", "vba project", ...
    std::string Name;      // the property, field or variable ("Author", "Project name", "Payload")
    std::string Value;     // as text (times in UTC ISO 8601)
    std::string Path;      // a VBA reference: the file its library id names
    std::string Where;     // the stream or part that holds it
    bool Cut = false;      // the value was cut at its limit
};

struct MetadataReport {
    std::vector<MetadataItem> Items;   // in the order met
    std::vector<std::string> Notes;    // damage met, limits reached (said after the items)
    bool LimitReached = false;         // kMetadataItemLimit or kMetadataTextLimit: more items than were kept
    uint64_t TextBytes = 0;            // bytes of names and values kept
};

struct MacroSummary {
    bool Found = false;
    std::string Directory;                   // the macro folder's path
    std::vector<const ModuleReport*> Renamed;  // written under another name than the module's
    std::vector<const ModuleReport*> Missing;  // not extracted
    std::vector<std::string> Undecoded;        // VBA projects whose dir stream could not be decoded
    const std::vector<ModuleReport>* Modules = nullptr;  // every module met, in the order met
    bool ExcelMacros = false;  // Excel 4 macro sheets were found (the analysis lists them)
};

// What a part is, which words its line says (base/part_line.h) and the kind
// the report names it by.
enum class PartShape : uint8_t {
    LimitReached,       // a run limit reached (Limit)
    RecordsCut,         // a PowerPoint Document stream whose records were not all read
    NestingCut,         // content nested deeper than the tool opens
    EmbeddedPptObject,  // an ExOleObjStg record's object
    EmbeddedCompound,   // a compound file held in a stream
    NativeData,         // an Ole10Native record that is not a packaged file
    DecryptedPackage,   // what a password opened: a package
    DecryptedStream,    //   or a stream (a decrypted workbook, document)
    Unreadable,         // a compound file that does not open (Detail: why)
    Package,            // a package whose directory is damaged or unreadable
    PackageMember,      // a package member as one reading decoded it
    RtfObject,
    RtfHexRun,
    RtfProblems,        // what the RTF reader met (Detail)
    Base64Part,         // a MIME part or w:binData
    QuotedPrintablePart,
    ActiveMime,         // the blob inflated from a MIME part
    MimeProblems,       // what the MIME reader met (Detail)
    RootDamage,         // a nested compound file's damaged root (Detail)
    OneNoteProblems,    // what the OneNote reader met (Detail)
    FlatPart,           // a flat package's part held as XML (its bytes lie in the file)
};

// Something a file carries beyond its own tree: an embedded compound file,
// a package member, an RTF object, a base64 part, a decrypted stream. INFO
// shows it as a line of the listing (nested content follows one level
// deeper); SCAN introduces the sweeps over its bytes with it.
struct PartEvent {
    uint32_t Depth = 0;
    PartShape Shape = PartShape::Package;
    std::string Where;      // the part as the report names it (what carries it, for limits and damage)
    std::string Name;       // the name its line shows; empty for the input itself
    uint64_t Offset = 0;    // inside what carries it
    uint64_t Size = 0;      // bytes of the part (after decompression or decoding)
    bool Compressed = false;
    uint64_t Stored = 0;    // a package member: the bytes its header says are stored
    uint16_t Method = 0;    // a package member: the method it was read with
    RunLimit Limit = RunLimit::Count;
    // An RTF object's OLE1 header (when it has one), or the class native
    // data belongs to (empty: unknown), terminal-safe.
    bool HasHeader = false;
    std::string Class;
    uint32_t Format = 0;    // the OLE1 header's format id
    uint64_t Native = 0;    // the native bytes it says it holds
    bool NotCompound = false;  // an embedded object whose bytes are no compound file
    // A MIME part's ActiveMime blob: its inflated size.
    bool HasActiveMime = false;
    uint64_t ActiveMimeSize = 0;
    // Words from the tool's own tables that the shape carries: an embedded
    // object's state, an RTF object's data tricks and header damage, a
    // MIME part's location, a reader's problems, why a file is unreadable.
    std::string Detail;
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
    std::string Why;                 // when not decrypted: why no password opened it
    // When decrypted: which password opened it ("the built-in default password",
    // "the common password \"infected\"", "--password #2", "password file
    // line 7"); an analyst's own password is never shown.
    std::string OpenedWith;
};

// An analyst's rule that matched a part of the file.
struct RuleMatchEvent {
    std::string Rule;
    std::string Namespace;  // the rules file's name, without its extension
    std::vector<std::string> Tags;
    std::vector<std::pair<std::string, std::string>> Meta;  // as the rule states it (numbers and booleans as text)
    std::string PartKind;   // "file", "package part", "vba source", ... (the rule's part_kind)
    std::string PartPath;   // the part's path as the report names it ("" for the file)
    struct StringHit {
        std::string Identifier;  // "$a"
        uint64_t Offset = 0;     // inside the part
        uint32_t Length = 0;
    };
    std::vector<StringHit> Strings;  // the matched strings, bounded per rule
    bool StringsCut = false;         // more matched than are kept
};

// A file the tool wrote or could not write.
struct WrittenFile {
    std::string Name;   // the name created (or that could not be)
    std::string Error;  // empty when written
};

// The run's verdict over everything it found (src/verdict): a level, whether
// parts of the file went unread, and the reasons, each naming the row of the
// verdict table that gave it. Rule, Level and the words around What are fixed
// text of the table; What and Where are outside text as found.
enum class VerdictLevel : uint8_t { Clean, Active, Suspicious, Malicious };
// What one reason weighs: a level, or "part of the file was not read".
enum class ReasonWeight : uint8_t { None, Unread, Active, Suspicious, Malicious };
struct VerdictReason {
    ReasonWeight Weight = ReasonWeight::None;
    const char* Rule = "";   // the verdict table's row ("autorun-execution")
    std::string What;        // what was found ("Shell, run by AutoOpen")
    std::string Where;       // the module, part or offset of its first sighting
    uint32_t Count = 1;      // sightings the same row gave for the same thing
};
struct VerdictReport {
    VerdictLevel Level = VerdictLevel::Clean;
    bool Incomplete = false;             // parts of the file were not read
    std::vector<VerdictReason> Reasons;  // heaviest first
    uint32_t ReasonsCut = 0;             // reasons left out past kVerdictReasonLimit
};

// What only a person watching the console needs: the banner and BRUTE's
// progress. The console sink is one; a report for programs has none
// (RunState::Progress is null then).
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void Banner() = 0;
    virtual void BruteProgress(const char* method, uint32_t key) = 0;
    virtual void BrutePassEnd() = 0;
};

class ReportSink {
public:
    virtual ~ReportSink() = default;
    // The run.
    virtual void Usage() = 0;
    virtual void ModeSelected(RunMode mode) = 0;
    virtual void Opening(const std::string& path) = 0;
    virtual void FileSize(uint64_t size) = 0;
    virtual void ValidFormat() = 0;
    // The container the input is. `bare`: a compound file by itself (the
    // console says nothing then; a report names it all the same).
    virtual void Container(const char* kind, bool bare) = 0;
    // A message the run ends with (or goes on after), exactly as the console
    // shows it, with its status.
    virtual void Failure(int status, const std::string& text) = 0;
    // Why the run refused or ended early, in a few words ("missing.doc: No
    // such file or directory"): standard error has it for a person; a report
    // for programs keeps it beside its message.
    virtual void Cause(const std::string& text) { (void)text; }
    virtual void Warning(const std::string& text) = 0;
    // INFO.
    virtual void ListingHeader(const std::string& name) = 0;
    virtual void TreeDamage(const std::string& rootDamage) = 0;
    virtual void Element(const ListedElement& e) = 0;
    virtual void MacroReport(const MacroSummary& s) = 0;
    // After the macro report: the document's metadata and hiding places.
    virtual void Metadata(const MetadataReport& m) = 0;
    // After the macro report: the analysis rows and the summary.
    virtual void Analysis(const AnalysisReport& r) = 0;
    // SCAN.
    virtual void ScanStart() = 0;
    virtual void Hit(const HitEvent& h) = 0;
    virtual void BruteStart() = 0;
    virtual void DumpNotice(const char* method, uint32_t key, const WrittenFile& f) = 0;
    // `incomplete`: parts of the file could not be read (encrypted, damaged,
    // over a limit), so "nothing found" cannot be said.
    virtual void Verdict(const std::string& name, int64_t index, bool incomplete) = 0;
    // What files carry beyond their own tree.
    virtual void Part(const PartEvent& p) = 0;
    virtual void Payload(const PayloadEvent& p) = 0;
    virtual void Encryption(const EncryptionEvent& e) = 0;
    // An analyst's rule matched (INFO and SCAN alike).
    virtual void RuleMatch(const RuleMatchEvent& m) = 0;
    // The run's verdict, once everything is found: INFO before its summary,
    // SCAN after its own verdict, TRIAGE first of its report.
    virtual void RunVerdict(const VerdictReport& v) = 0;
    // The end of the run: its status. Returns the status to exit with (a sink
    // whose output failed turns it into the output-lost status).
    virtual int End(int status) = 0;
};
