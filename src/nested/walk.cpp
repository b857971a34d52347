// The one walk over everything a file carries. It turns the input into its
// parts (compound files at any depth with their storages and streams, the
// objects their streams hold, packaged files, package members, RTF objects
// and hex runs, MIME parts and ActiveMime blobs, decrypted content) and hands
// each to the run's sink. INFO and SCAN run this same walk: INFO lists each
// compound tree and extracts its macros and packaged files, SCAN sweeps the
// bytes of every part that the raw sweep could not see. So a file shows the
// same parts, encryption and status in both modes.
//
// Every part draws on the run's one budget (rs.Budget): parts opened, bytes
// decoded, bytes of names shown, bytes written, nesting depth. Reaching a
// limit is said once, where it happens, and makes the run incomplete.
#include "nested/nested.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_report.h"
#include "analysis/fold_rows.h"
#include "analysis/hidden_text.h"
#include "base/code_page.h"
#include "base/digest.h"
#include "base/hex_text.h"
#include "base/inflate.h"
#include "base/limits.h"
#include "base/part_line.h"
#include "base/term_text.h"
#include "container/mime.h"
#include "container/onenote.h"
#include "container/package_properties.h"
#include "container/rtf.h"
#include "container/zip.h"
#include "crypto/office_crypto.h"
#include "crypto/passwords.h"
#include "embedded/encryption.h"
#include "embedded/ole10native.h"
#include "embedded/ppt_records.h"
#include "links/links.h"
#include "rules/rules_run.h"
#include "xlm/xlm.h"
#include "xlm/xlm_fold.h"
#include "analysis/vba_analysis.h"
#include "scan/scan.h"
#include "storage/cfb.h"
#include "storage/form_strings.h"
#include "storage/property_set.h"
#include "storage/word_variables.h"

namespace {

constexpr char16_t kPptDocument[] = u"PowerPoint Document";
constexpr char16_t kOle10Native[] = u"\x01Ole10Native";
constexpr char16_t kCompObj[] = u"\u0001CompObj";
constexpr char16_t kCurrentUser[] = u"Current User";
constexpr char16_t kEncryptionInfo[] = u"EncryptionInfo";
constexpr char16_t kEncryptedPackage[] = u"EncryptedPackage";
constexpr char16_t kWorkbook[] = u"Workbook";
// Streams whose presence in a storage below the root makes it worth the
// encryption check: an embedded document or an encrypted package.
constexpr std::u16string_view kEncryptionMarkers[] = {u"WordDocument",     u"Workbook",       u"Book",
                                                      u"PowerPoint Document", u"EncryptionInfo", u"EncryptedPackage",
                                                      u"EncryptedSummary"};
bool IsCompound(ByteView v) {
    return v.size >= sizeof kCompoundSignature && std::memcmp(v.data, kCompoundSignature, sizeof kCompoundSignature) == 0;
}

// The walk's own state, one per run.
struct Walker {
    explicit Walker(RunState& rs) : Rs(rs) {}
    RunState& Rs;
    bool Listing = false;      // INFO: trees listed, macros and packaged files written
    bool Sweep = false;        // SCAN: decoded parts swept for shellcode traits (TRIAGE: both)
    InfoWalk* Top = nullptr;   // the outermost listing state (folders, modules)
    uint32_t Parts = 0;        // parts met so far: their numbers
    // Packaged files already written this run, by digest: a payload met
    // again (a package of packages repeats its members) is not written twice.
    std::unordered_map<std::string, std::string> Saved;
    // What the document would run or fetch without macros (INFO): fields,
    // outside relationships, OLE links, Equation Editor objects. Objects an
    // RTF document carries are looked at by its own reader (LinksCovered
    // counts the RTF objects being walked).
    LinkScan Links;
    uint32_t LinksCovered = 0;
};

Walker& Of(InfoWalk& iw) { return *static_cast<Walker*>(iw.Context); }

void MarkIncomplete(Walker& w) {
    w.Rs.Incomplete = true;
    if (w.Top != nullptr) w.Top->Incomplete = true;
}

// Says a run limit the first time it is reached, as a line where it happens.
void SayLimit(Walker& w, RunLimit limit, uint32_t depth, const std::string& where) {
    RunBudget& b = w.Rs.Budget;
    const uint32_t bit = 1u << static_cast<uint32_t>(limit);
    b.Reached |= bit;
    MarkIncomplete(w);
    if ((b.Said & bit) != 0) return;
    b.Said |= bit;
    PartEvent p;
    p.Depth = depth;
    p.Shape = PartShape::LimitReached;
    p.Limit = limit;
    p.Where = where;
    p.Problem = "limit reached";
    w.Rs.Sink->Part(p);
}

// A part's name as the output may show it: the name, or the part's number
// once the run's name budget is spent.
std::string PayName(Walker& w, const std::string& name, uint32_t number) {
    // A part's name is shown twice in the report: where it is, and its line.
    if (TakeNameBytes(&w.Rs.Budget, 2 * uint64_t{name.size()})) return name;
    return "part #" + std::to_string(number);
}

std::string Child(const std::string& where, const std::string& name) { return where.empty() ? name : where + ":" + name; }

// Takes one part from the run's budget; false when none is left (said).
bool TakePart(Walker& w, uint32_t depth, const std::string& where) {
    if (w.Rs.Budget.PartsLeft == 0) {
        SayLimit(w, RunLimit::Parts, depth, where);
        return false;
    }
    --w.Rs.Budget.PartsLeft;
    ++w.Parts;
    return true;
}

// The limit for one object's decoded bytes: its own, cut to what the run
// has left.
size_t AllowBytes(Walker& w, uint64_t own) { return static_cast<size_t>(std::min(own, w.Rs.Budget.NestedBytesLeft)); }
void TakeBytes(Walker& w, size_t n) { w.Rs.Budget.NestedBytesLeft -= std::min<uint64_t>(w.Rs.Budget.NestedBytesLeft, n); }

// Hands a part to the sink, named `name` once the name is paid for; SCAN
// then sweeps its bytes when they are decoded (not a stretch of the file
// that the raw sweep has seen). Returns the part's name as shown.
std::string EmitPart(Walker& w, PartEvent p, const std::string& name, ByteView bytes, bool decoded,
                     const char* whereSuffix = "") {
    const std::string shown = PayName(w, name, w.Parts);
    p.Name = shown;
    p.Where = shown + whereSuffix;
    w.Rs.Sink->Part(p);
    if (decoded && bytes.size > 0) ScanPartWithRules(w.Rs, bytes, PartKindName(p.Shape), p.Where);
    if (w.Sweep && decoded && bytes.size > 0) {
        const std::string* part = p.Where.empty() ? nullptr : &p.Where;
        SweepSignatures(w.Rs, bytes, part);
        RunStructuralProbes(w.Rs, bytes, part);
        if (w.Rs.BruteEnabled) SweepDecryptionKeys(w.Rs, bytes, part);
    }
    return shown;
}

void WalkAny(Walker& w, ByteView bytes, uint32_t depth, const std::string& where, uint32_t nesting);
std::string BitsText(uint32_t bits, const char* (*text)(uint32_t), const char* lead);
void AddXlmRows(Walker& w, const XlmReport& x, const std::string& where);
void ReadWorkbookMacros(Walker& w, CfbFile& file, const std::string& where);
void ReadPackageMacros(Walker& w, const ZipPackage& zip, const std::string& where);

// ---- Compound files -----------------------------------------------------------

std::string StreamPath(const std::vector<std::u16string>& path) {
    std::string s;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) s += '/';
        s += CfbNameUtf8(path[i], true);
    }
    return TerminalSafe(s);
}

// A file the document carries whole (a packaged file, a notebook's
// attachment): written into the objects folder by INFO under `name` (its
// last path component), once per digest; p.FileName or p.Problem say how it
// went.
void SavePayload(Walker& w, PayloadEvent& p, std::string name, ByteView data, uint32_t depth, const std::string& where) {
    InfoWalk* t = w.Top;
    if (!w.Listing || t == nullptr || !t->WriteFiles || data.size == 0) return;
    const auto saved = w.Saved.find(p.Sha256);
    if (saved != w.Saved.end()) {
        p.FileName = saved->second;
        return;
    }
    if (data.size > w.Rs.Budget.WrittenBytesLeft) {
        p.Problem = "NOT SAVED: limit reached";
        SayLimit(w, RunLimit::WrittenBytes, depth, where);
        return;
    }
    w.Rs.Budget.WrittenBytesLeft -= data.size;
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    NoteMacroFound(w.Rs, t->Objects);
    const std::string err = WriteMacroFile(w.Rs, t->Objects, name, data.data, data.size, &p.FileName);
    if (!err.empty()) {
        p.FileName.clear();
        p.Problem = err;
        if (t->FirstWriteError.empty()) t->FirstWriteError = err;
    } else {
        p.FileName = t->Objects.MacroDirectory + "/" + p.FileName;
        w.Saved.emplace(p.Sha256, p.FileName);
    }
}

// A packaged file: said (label, original path, size, digest, what it is),
// written into the objects folder by INFO, and opened when it is itself a
// file the tool reads.
void ReportPackage(Walker& w, const Ole10Native& pkg, uint32_t depth, const std::string& where, uint32_t nesting) {
    if (!TakePart(w, depth, where)) return;
    PayloadEvent p;
    p.Depth = depth;
    p.Where = PayName(w, where, w.Parts);
    p.Label = pkg.Label;
    p.OriginalPath = pkg.OriginalPath;
    p.Size = pkg.Data.size;
    p.Sha256 = Sha256Hex(pkg.Data);
    const PackageClass cls = ClassifyPackage(pkg);
    p.Class = cls.Kind == PackageKind::Executable ? std::string("executable (") + cls.Why + ")"
              : cls.Kind == PackageKind::Script   ? std::string("script (") + cls.Why + ")"
                                                  : std::string("other");
    if (pkg.DataClipped) p.Problem = "DAMAGED: " + std::to_string(pkg.ClaimedDataSize) + " bytes claimed";
    // The file's own name: the label, else the path.
    SavePayload(w, p, pkg.Label.empty() ? pkg.OriginalPath : pkg.Label, pkg.Data, depth, where);
    w.Rs.Sink->Payload(p);
    ScanPartWithRules(w.Rs, pkg.Data, "packaged file", p.Where);
    WalkAny(w, pkg.Data, depth + 1, p.Where, nesting + 1);
}

// One object held in a stream: listed, swept when it was compressed (a
// stored one lies in the file's bytes already), and opened.
void CarriedPart(Walker& w, PartShape shape, const std::string& where, uint64_t offset, bool compressed,
                 const std::vector<uint8_t>& bytes, const std::string& problem, uint32_t depth, uint32_t nesting,
                 const std::string& state = "") {
    PartEvent p;
    p.Depth = depth;
    p.Shape = shape;
    p.Offset = offset;
    p.Size = bytes.size();
    p.Compressed = compressed;
    p.Problem = problem;
    p.Detail = state;
    const ByteView v{bytes.data(), bytes.size()};
    p.NotCompound = !IsCompound(v);
    // The name the elements of its tree carry as their part.
    const std::string shown = EmitPart(w, p, where, v, compressed);
    WalkAny(w, v, depth + 1, shown + "@" + HexText(offset), nesting + 1);
}

// The ExOleObjStg records of a PowerPoint Document stream.
void PowerPointObjects(Walker& w, CfbFile& file, uint32_t storage, uint32_t id, const std::string& where, uint32_t depth,
                       uint32_t nesting) {
    std::vector<uint8_t> stream, currentUser;
    ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
    // PowerPoint loads what the Current User stream's edit chain names.
    const uint32_t user = FindCfbChild(file, storage, kCurrentUser, kCfbTypeStream);
    if (user != kCfbNoStream) ReadCfbStream(file, user, kPptCurrentUserLimit, &currentUser);
    PptRecordWalk walk;
    WalkPptDocument(ByteView{currentUser.data(), currentUser.size()}, ByteView{stream.data(), stream.size()}, &walk);
    for (const PptOleObject& o : walk.OleObjects) {
        if (!TakePart(w, depth, where)) return;
        PptOleBytes bytes;
        ReadPptOleObject(o, AllowBytes(w, kEmbeddedInflateLimit), &bytes);
        TakeBytes(w, bytes.Bytes.size());
        std::string problem;
        if (bytes.End == InflateEnd::Limit) {
            problem = "limit reached: only the first " + std::to_string(bytes.Bytes.size()) + " bytes read";
            MarkIncomplete(w);
            if (w.Rs.Budget.NestedBytesLeft == 0) SayLimit(w, RunLimit::NestedBytes, depth, where);
        } else if (bytes.End != InflateEnd::Complete) {
            // Its decompression failed part-way: the rest is unread, unless
            // what came out is all the record says it holds.
            problem = std::string("DAMAGED: ") + InflateEndText(bytes.End);
            if (!o.Compressed || !o.HasClaimedSize || bytes.Bytes.size() < o.ClaimedSize) MarkIncomplete(w);
        } else if (o.Clipped) {
            problem = "DAMAGED: record longer than its container";
        }
        // Current (what PowerPoint loads) or stale (left by an earlier save,
        // or found only by the search), and whether it holds the project.
        std::string state = PptObjectStateText(o.State);
        if (o.VbaProject) state += ", VBA project";
        CarriedPart(w, PartShape::EmbeddedPptObject, where, o.Offset, o.Compressed, bytes.Bytes, problem, depth, nesting, state);
    }
    if (walk.OleObjectLimitReached || walk.RecordLimitReached || walk.DepthLimitReached || walk.Chain.EditLimitReached ||
        walk.Chain.PersistLimitReached) {
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::RecordsCut;
        p.Problem = "limit reached";
        EmitPart(w, p, where, ByteView{}, false);
        MarkIncomplete(w);
    }
}

// An Ole10Native record (a stream's bytes, or an OLE1 object's native data
// framed the same way): a packaged file when its class or its exact layout
// says so, else the native data of its class, said and swept.
void NativeData(Walker& w, ByteView stream, const std::string& cls, uint32_t depth, const std::string& where,
                uint32_t nesting) {
    const Ole10NativeReading reading = DecideOle10Native(stream, cls);
    Ole10Native pkg;
    if (reading.AsPackage && ParseOle10Native(stream, &pkg)) {
        ReportPackage(w, pkg, depth, where, nesting);
        return;
    }
    if (!TakePart(w, depth, where)) return;
    PartEvent p;
    p.Depth = depth;
    p.Shape = PartShape::NativeData;
    p.Size = reading.Native.size;
    p.Class = TerminalSafe(reading.ClassName);
    if (reading.NativeClipped) p.Problem = "DAMAGED: " + std::to_string(reading.ClaimedSize) + " bytes claimed";
    const std::string shown = EmitPart(w, p, where, reading.Native, true);
    WalkAny(w, reading.Native, depth + 1, shown, nesting + 1);
}

// ---- Metadata and hiding places ----------------------------------------------

// One item for the report; `hidden`: text a macro reads as its data, which
// the macro analysis looks at too (as it is kept: a value over the run's
// limits is neither listed nor analysed).
void AddItem(Walker& w, const char* set, std::string name, std::string value, const std::string& where, bool cut,
             bool hidden = false) {
    if (w.Top == nullptr) return;
    MetadataItem item;
    item.Set = set;
    item.Name = std::move(name);
    item.Value = std::move(value);
    item.Where = where;
    item.Cut = cut;
    if (AddMetadataItem(std::move(item), &w.Top->Metadata) && hidden)
        AnalyzeHiddenText(w.Top->Metadata.Items.back(), &w.Top->Analysis);
}

// A property set stream ("\005SummaryInformation" and its kin): its
// properties as metadata items (INFO).
void PropertySetStream(Walker& w, InfoWalk& iw, CfbFile& file, uint32_t id) {
    if (w.Top == nullptr) return;
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, kPropertySetStreamLimit, &bytes);
    const std::u16string_view name = CfbEntryName(CfbEntryAt(file, id));
    const bool summary = CfbNamesEqual(name, u"\x05SummaryInformation");
    const bool docSummary = CfbNamesEqual(name, u"\x05DocumentSummaryInformation");
    PropertySetReading r;
    const bool isSet = ReadPropertySetStream(ByteView{bytes.data(), bytes.size()}, &r,
                                             summary      ? PropertySetKind::Summary
                                             : docSummary ? PropertySetKind::DocumentSummary
                                                          : PropertySetKind::Other);
    const std::string where = Child(iw.Part, StreamPath(iw.Path));
    // Other streams whose name starts with 5 need not be property sets (the
    // name is only a convention): one that is not is left alone.
    if (!isSet) {
        if (summary || docSummary) w.Top->Metadata.Notes.push_back("DAMAGED: " + where + ": not a property set stream");
        return;
    }
    for (PropertyItem& p : r.Items) {
        const char* set = p.Set == PropertySetKind::Summary           ? kSetSummary
                          : p.Set == PropertySetKind::DocumentSummary ? kSetDocumentSummary
                          : p.Set == PropertySetKind::Custom          ? kSetCustom
                                                                      : kSetOtherProperties;
        AddItem(w, set, std::move(p.Name), std::move(p.Value), where, p.Cut, p.Text && set == kSetCustom);
    }
    if (r.Problems != 0) {
        const bool limit = (r.Problems & (kPropertyCountCut | kPropertyTextCut)) != 0;
        w.Top->Metadata.Notes.push_back(std::string(limit ? "LIMIT REACHED: " : "DAMAGED: ") + where + ": " +
                                        BitsText(r.Problems, PropertySetProblemText, ""));
        if (limit) MarkIncomplete(w);
    }
}

// A UserForm's `o` or `f` stream (a storage that also holds the form's
// \003VBFrame stream): its strings as form control items (INFO).
void FormStream(Walker& w, InfoWalk& iw, CfbFile& file, uint32_t id) {
    if (w.Top == nullptr) return;
    const uint32_t parent = iw.StorageIds.empty() ? kCfbRootId : iw.StorageIds.back();
    if (FindCfbChild(file, parent, u"\x03VBFrame", kCfbTypeStream) == kCfbNoStream) return;
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, kPropertySetStreamLimit, &bytes);
    std::vector<FormString> found;
    bool cut = false;
    FindFormStrings(ByteView{bytes.data(), bytes.size()}, 1252, &found, &cut);
    const std::string where = Child(iw.Part, StreamPath(iw.Path));
    const char* stream = CfbNamesEqual(CfbEntryName(CfbEntryAt(file, id)), u"o") ? "o@" : "f@";
    for (FormString& f : found) AddItem(w, kSetFormControl, stream + HexText(f.Offset), std::move(f.Text), where, false, true);
    if (cut || CfbEntryAt(file, id).Size > kPropertySetStreamLimit) {
        w.Top->Metadata.Notes.push_back("LIMIT REACHED: " + where + ": more form text than is read");
        MarkIncomplete(w);
    }
}

// An ActiveX control's storage in a compound file (its \003OCXNAME stream
// names the control, the \001CompObj beside it its class): an item (INFO).
void ActiveXStorage(Walker& w, InfoWalk& iw, CfbFile& file, uint32_t id) {
    if (w.Top == nullptr) return;
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, kProjectTextLimit, &bytes);
    std::string name = Utf16LeToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    std::string cls;
    const uint32_t parent = iw.StorageIds.empty() ? kCfbRootId : iw.StorageIds.back();
    const uint32_t compObj = FindCfbChild(file, parent, kCompObj, kCfbTypeStream);
    if (compObj != kCfbNoStream) {
        std::vector<uint8_t> text;
        ReadCfbStream(file, compObj, kProjectTextLimit, &text);
        ReadCompObjClass(ByteView{text.data(), text.size()}, &cls);
    }
    AddItem(w, kSetActiveX, name, cls, Child(iw.Part, StreamPath(iw.Path)), false);
}

// A binary Word document's variables (INFO): the WordDocument stream's FIB
// says where in the table stream they lie; only that much of it is read.
void WordVariables(Walker& w, CfbFile& file, const std::string& where) {
    if (w.Top == nullptr) return;
    const uint32_t word = FindCfbChild(file, kCfbRootId, u"WordDocument", kCfbTypeStream);
    if (word == kCfbNoStream) return;
    uint8_t fib[1024];
    bool table1 = false;
    uint32_t fc = 0, lcb = 0;
    if (!WordVariablesRange(ByteView{fib, ReadCfbStreamHead(file, word, fib, sizeof fib)}, &table1, &fc, &lcb)) return;
    const char16_t* tableName = table1 ? u"1Table" : u"0Table";
    const std::string at = Child(where, table1 ? "1Table" : "0Table");
    const uint32_t table = FindCfbChild(file, kCfbRootId, tableName, kCfbTypeStream);
    std::vector<uint8_t> bytes;
    if (table != kCfbNoStream && uint64_t{fc} + lcb <= kWordVariablesReadLimit)
        ReadCfbStream(file, table, uint64_t{fc} + lcb, &bytes);
    ByteView stw;
    if (!SubView(ByteView{bytes.data(), bytes.size()}, fc, lcb, &stw)) {
        const bool limit = table != kCfbNoStream && uint64_t{fc} + lcb > kWordVariablesReadLimit;
        w.Top->Metadata.Notes.push_back(limit ? "LIMIT REACHED: " + at + ": document variables past the bytes read"
                                              : "DAMAGED: " + at + ": document variables outside the table stream");
        if (limit) MarkIncomplete(w);
        return;
    }
    std::vector<WordVariable> vars;
    bool cut = false;
    const bool sound = ReadStwUser(stw, &vars, &cut);
    for (WordVariable& v : vars) AddItem(w, kSetDocumentVariable, std::move(v.Name), std::move(v.Value), at, false, true);
    if (!sound) w.Top->Metadata.Notes.push_back("DAMAGED: " + at + ": document variables cut short");
    if (cut) {
        w.Top->Metadata.Notes.push_back("LIMIT REACHED: " + at + ": more document variables than are read");
        MarkIncomplete(w);
    }
}

// A package part that says what the document is or keeps (docProps, Word's
// settings, the ribbon, ActiveX controls): items and auto-run rows (INFO).
void PackageXmlPart(Walker& w, std::string_view name, ByteView bytes, const std::string& member) {
    const PackageXmlKind kind = PackageXmlKindOf(name);
    if (kind == PackageXmlKind::None || w.Top == nullptr) return;
    PackageXmlReading r;
    ReadPackageXml(kind, bytes, &r);
    const char* set = kind == PackageXmlKind::Core     ? kSetCore
                      : kind == PackageXmlKind::App    ? kSetApp
                      : kind == PackageXmlKind::Custom ? kSetCustom
                                                       : kSetDocumentVariable;
    const bool hidden = kind == PackageXmlKind::Custom || kind == PackageXmlKind::Settings;
    for (PackageXmlItem& item : r.Items)
        AddItem(w, set, std::move(item.Name), std::move(item.Value), member, item.Cut, hidden);
    if (kind == PackageXmlKind::ActiveX && !r.ClassId.empty()) {
        const char* cls = ActiveXClassName(r.ClassId);
        AddItem(w, kSetActiveX, "ClassId", cls == nullptr ? r.ClassId : r.ClassId + " (" + cls + ")", member, false);
    }
    for (const PackageCallback& c : r.Callbacks) {
        if (!IsAutoCallback(c.Attribute)) continue;
        IndicatorRow row;
        row.Category = "AutoExec";
        row.Group = "auto-run";
        row.Keyword = c.Procedure;
        row.Argument = c.Attribute;
        row.Description = c.Attribute == "onLoad"
                              ? "Ribbon callback: Office runs this macro when it loads the document's ribbon"
                              : "Ribbon callback: Office runs this macro to draw the ribbon, without a click";
        row.Module = member;
        row.Where = member;
        if (!AddIndicatorRow(std::move(row), &w.Top->Analysis)) break;
    }
    if (r.Cut) {
        w.Top->Metadata.Notes.push_back("LIMIT REACHED: " + member + ": more text than is kept");
        MarkIncomplete(w);
    }
    if (r.Malformed) w.Top->Metadata.Notes.push_back("DAMAGED: " + member + ": not well-formed XML (read up to the fault)");
}

// After a stream's line (or in its place, for SCAN): what the stream carries.
void StreamContent(InfoWalk& iw, CfbFile& file, uint32_t id, uint32_t depth) {
    Walker& w = Of(iw);
    const CfbEntry& e = CfbEntryAt(file, id);
    const std::u16string_view name = CfbEntryName(e);
    if (CfbNamesEqual(name, u"PROJECT")) {
        std::string path;
        for (const std::u16string& n : iw.Path) path += (path.empty() ? "" : "/") + CfbNameUtf8(n, false);
        iw.ProjectTexts.emplace_back(id, std::move(path));
    }
    if (w.Rs.Rules != nullptr) {
        // The analyst's rules see each stream whole, in order: a stream's
        // sectors need not lie together in the file. (A stream over
        // kEncryptionReadLimit is seen by the scan of the raw file only.)
        std::vector<uint8_t> stream;
        ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
        if (!stream.empty())
            ScanPartWithRules(w.Rs, ByteView{stream.data(), stream.size()}, "stream",
                              Child(iw.Part, StreamPath(iw.Path)));
    }
    if (w.Listing && !name.empty() && name[0] == u'\x05') PropertySetStream(w, iw, file, id);
    if (w.Listing && (CfbNamesEqual(name, u"o") || CfbNamesEqual(name, u"f"))) FormStream(w, iw, file, id);
    if (w.Listing && CfbNamesEqual(name, u"\x03OCXNAME")) ActiveXStorage(w, iw, file, id);
    const bool ppt = CfbNamesEqual(name, kPptDocument);
    const bool native = !ppt && CfbNamesEqual(name, kOle10Native);
    if (!ppt && !native) {
        uint8_t head[sizeof kCompoundSignature];
        if (!IsCompound(ByteView{head, ReadCfbStreamHead(file, id, head, sizeof head)})) return;
    }
    // The stream's path is built only for a stream that carries something:
    // a deep tree of plain streams costs no names.
    const std::string where = Child(iw.Part, StreamPath(iw.Path));
    if (ppt) {
        PowerPointObjects(w, file, iw.StorageIds.empty() ? kCfbRootId : iw.StorageIds.back(), id, where, depth + 1,
                          iw.Nesting);
        return;
    }
    if (native) {
        std::vector<uint8_t> stream;
        ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
        // The class the storage names (its CompObj stream's ProgID) or the
        // stream's exact layout says whether it is a Package.
        std::string cls;
        const uint32_t parent = iw.StorageIds.empty() ? kCfbRootId : iw.StorageIds.back();
        const uint32_t compObj = FindCfbChild(file, parent, kCompObj, kCfbTypeStream);
        if (compObj != kCfbNoStream) {
            std::vector<uint8_t> text;
            ReadCfbStream(file, compObj, kProjectTextLimit, &text);
            ReadCompObjClass(ByteView{text.data(), text.size()}, &cls);
        }
        NativeData(w, ByteView{stream.data(), stream.size()}, cls, depth + 1, where, iw.Nesting);
        return;
    }
    if (!TakePart(w, depth + 1, where)) return;
    const uint64_t size = e.Size;
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, AllowBytes(w, size), &bytes);
    TakeBytes(w, bytes.size());
    std::string problem;
    if (bytes.size() < size && w.Rs.Budget.NestedBytesLeft == 0) {
        problem = "limit reached";
        SayLimit(w, RunLimit::NestedBytes, depth + 1, where);
    }
    CarriedPart(w, PartShape::EmbeddedCompound, where, 0, false, bytes, problem, depth + 1, iw.Nesting);
}

// Notes a storage whose children may hold an encrypted document, for the
// check after its tree (the root of every compound file always).
void StorageSeen(InfoWalk& iw, CfbFile& file, uint32_t id, const CfbChildren& kids) {
    bool marked = id == kCfbRootId;
    for (size_t k = 0; !marked && k < kids.Ids.size(); ++k) {
        const std::u16string_view name = CfbEntryName(CfbEntryAt(file, kids.Ids[k]));
        for (std::u16string_view m : kEncryptionMarkers)
            if (CfbNamesEqual(name, m)) marked = true;
    }
    if (!marked) return;
    iw.EncryptionStorages.push_back({id, id == kCfbRootId ? std::string() : StreamPath(iw.Path), kids});
}

// The default password, tried on what the tool can decrypt; the plain bytes
// come back in *plain and the stream's name in *plainName, or why not in
// *why.
// The run's passwords, one after another, on one encrypted part: the first
// that opens it wins (*opener names it). A wrong password goes on to the
// next; any other failure (a scheme not decrypted, damage, a limit) ends the
// tries, since no password changes it.
bool TryPasswords(Walker& w, CfbFile& file, uint32_t storage, const EncryptionFinding& f, std::vector<uint8_t>* plain,
                  std::string* plainName, bool* isPackage, std::string* why, std::string* opener) {
    std::vector<uint8_t> info, data;
    bool package = false;
    if (f.App == EncryptedApp::Ooxml && (f.Scheme == CryptoScheme::Standard || f.Scheme == CryptoScheme::Agile)) {
        const uint32_t i = FindCfbChild(file, storage, kEncryptionInfo, kCfbTypeStream);
        const uint32_t p = FindCfbChild(file, storage, kEncryptedPackage, kCfbTypeStream);
        if (i == kCfbNoStream || p == kCfbNoStream) {
            *why = "EncryptionInfo or EncryptedPackage missing";
            return false;
        }
        ReadCfbStream(file, i, kEncryptionXmlLimit, &info);
        ReadCfbStream(file, p, kDecryptedBytesLimit + 16, &data);
        package = true;
        *plainName = "EncryptedPackage";
    } else if (f.App == EncryptedApp::Excel && (f.Scheme == CryptoScheme::Rc4 || f.Scheme == CryptoScheme::Rc4CryptoApi)) {
        const uint32_t b = FindCfbChild(file, storage, kWorkbook, kCfbTypeStream);
        if (b == kCfbNoStream) {
            *why = "Workbook stream missing";
            return false;
        }
        ReadCfbStream(file, b, kDecryptedBytesLimit, &data);
        *plainName = "Workbook";
    } else {
        *why = "this scheme is not decrypted";
        return false;
    }
    *isPackage = package;
    // A run set up without the driver (tests, fuzzing) tries the built-in ones.
    static const std::vector<PasswordCandidate> kBuiltIn = BuiltInPasswords();
    const std::vector<PasswordCandidate>& candidates = w.Rs.Passwords != nullptr ? *w.Rs.Passwords : kBuiltIn;
    for (const PasswordCandidate& c : candidates) {
        CryptoResult r = package ? DecryptOfficePackage(ByteView{info.data(), info.size()}, ByteView{data.data(), data.size()},
                                                        c.Text, &w.Rs.KeyBudget)
                                 : DecryptXlsWorkbook(ByteView{data.data(), data.size()}, c.Text, &w.Rs.KeyBudget);
        if (r.Status == CryptoStatus::Decrypted) {
            *plain = std::move(r.Bytes);
            *opener = c.Label;
            return true;
        }
        if (r.Status == CryptoStatus::LimitReached) MarkIncomplete(w);
        *why = r.Why;
        if (r.Status != CryptoStatus::WrongPassword) return false;
    }
    if (candidates.size() > 1) *why = "none of the " + std::to_string(candidates.size()) + " passwords tried opens it";
    return false;
}

// The encryption check of every storage noted in a compound file's tree:
// each finding said, the default password tried, what it opens walked.
void CheckEncryption(Walker& w, InfoWalk& iw, CfbFile& file, uint32_t depth, uint32_t nesting) {
    const auto storages = std::move(iw.EncryptionStorages);
    iw.EncryptionStorages.clear();
    for (const auto& [id, path, kids] : storages) {
        EncryptionReport report;
        DetectDocumentEncryption(file, kids, &report);
        // A VBA project locked for viewing: the PROJECT streams the walk met,
        // anywhere in the file.
        if (id == kCfbRootId)
            for (const auto& [project, projectPath] : iw.ProjectTexts) AddVbaProjectLock(file, project, projectPath, &report);
        const std::string prefix = Child(iw.Part, path.empty() ? std::string() : path + "/");
        std::vector<uint8_t> plain;
        std::string plainName;
        bool isPackage = false;
        for (const EncryptionFinding& f : report.Findings) {
            // The VBA lock check looks at the whole file from its root.
            if (id != kCfbRootId && !IsDocumentEncryption(f)) continue;
            EncryptionEvent e;
            e.Scheme = EncryptionFindingText(f);
            e.Where = PayName(w, iw.Part.empty() && path.empty() ? TerminalSafe(f.Where) : prefix + TerminalSafe(f.Where), w.Parts);
            e.DocumentEncryption = IsDocumentEncryption(f);
            if (e.DocumentEncryption && plain.empty() &&
                TryPasswords(w, file, id, f, &plain, &plainName, &isPackage, &e.Why, &e.OpenedWith)) {
                e.Decrypted = true;
                e.Where = PayName(w, prefix.empty() ? plainName : prefix + plainName, w.Parts);
            }
            if (e.DocumentEncryption && !e.Decrypted) {
                w.Rs.Encrypted = true;
                if (w.Top != nullptr) w.Top->Encrypted = true;
            }
            w.Rs.Sink->Encryption(e);
        }
        if (plain.empty() || !TakePart(w, depth, prefix)) continue;
        TakeBytes(w, plain.size());
        PartEvent p;
        p.Depth = depth;
        p.Shape = isPackage ? PartShape::DecryptedPackage : PartShape::DecryptedStream;
        p.Size = plain.size();
        const ByteView v{plain.data(), plain.size()};
        const std::string shown = EmitPart(w, p, prefix + plainName, v, true, " (decrypted)");
        if (isPackage) WalkAny(w, v, depth + 1, shown + " (decrypted)", nesting + 1);
        if (!isPackage && w.Listing) {
            XlmReport x;
            ReadBiffWorkbook(v, &x);
            if (!x.Sheets.empty()) AddXlmRows(w, x, shown + " (decrypted)");
        }
    }
}

// A compound file found inside the input, listed one level below the line
// that named it.
void WalkNestedCompound(Walker& w, ByteView bytes, uint32_t depth, const std::string& where, uint32_t nesting) {
    CfbFile file;
    const CfbOpenError err = OpenCfb(bytes, &file);
    if (err != CfbOpenError::None) {
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::Unreadable;
        p.Detail = CfbOpenErrorText(err);
        EmitPart(w, p, where, ByteView{}, false);
        // What it holds was not read: the run cannot call it clean.
        MarkIncomplete(w);
        return;
    }
    InfoWalk child;
    child.Run = &w.Rs;
    child.Parent = w.Top;
    child.DepthBase = depth;
    child.Part = where;
    child.PartNumber = "part #" + std::to_string(w.Parts);
    child.StreamHook = StreamContent;
    child.StorageSeen = StorageSeen;
    child.Listing = w.Listing;
    child.Context = &w;
    child.Nesting = nesting;
    child.WriteFiles = w.Top != nullptr && w.Top->WriteFiles;
    WalkStorage(child, file);
    CheckEncryption(w, child, file, depth, nesting);
    if (w.Listing && w.LinksCovered == 0) ScanCompoundFileLinks(file, where, &w.Links);
    if (w.Listing) WordVariables(w, file, where);
    if (w.Listing) ReadWorkbookMacros(w, file, where);
}

// ---- Containers ------------------------------------------------------------------

std::string BitsText(uint32_t bits, const char* (*text)(uint32_t), const char* lead) {
    std::string s;
    for (uint32_t b = 1; b != 0; b <<= 1) {
        if ((bits & b) == 0) continue;
        s += s.empty() ? lead : ", ";
        s += text(b);
    }
    return s;
}

// What a package's part (a zip member, a flat package's XML part) says about
// links: a relationships part's outside targets, a Word part's fields.
XmlRead PackagePartLinks(std::string_view name, ByteView v, const std::string& where, LinkScan* links) {
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".rels") return FindExternalRelationships(v, where, links);
    if (IsWordFieldPart(name)) return FindDocxFields(v, where, links);
    return XmlRead::Whole;
}

// A member's line: where its local header lies, its stored size, what it
// inflated to and the method applied.
PartEvent MemberPart(const ZipMember& m, uint16_t method, size_t inflated, uint32_t depth) {
    PartEvent p;
    p.Depth = depth;
    p.Shape = PartShape::PackageMember;
    p.Offset = m.LocalOffset;
    p.Stored = m.CompressedSize;
    p.Size = inflated;
    p.Method = method;
    p.Compressed = method != 0;
    return p;
}

void WalkZip(Walker& w, ByteView image, uint32_t depth, const std::string& where, uint32_t nesting) {
    ZipPackage zip;
    const ZipOpenError err = ReadZip(image, &zip);
    if (err != ZipOpenError::None || zip.Problems != 0) {
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::Package;
        p.Size = image.size;
        p.Problem = err != ZipOpenError::None ? std::string("UNREADABLE: ") + ZipOpenErrorText(err)
                                              : BitsText(zip.Problems, ZipPackageProblemText, "DAMAGED: ");
        // The input itself has no name of its own here.
        EmitPart(w, p, where, ByteView{}, false);
        if (err != ZipOpenError::None) return;
    }
    for (const ZipMember& m : zip.Members) {
        const std::string name = TerminalSafe(std::string(m.Name));
        if (!TakePart(w, depth, where)) return;
        ZipReadings r;
        ReadZipMemberReadings(zip, m, AllowBytes(w, kZipMemberInflateLimit), &r);
        TakeBytes(w, r.Produced);
        std::string problem = BitsText(m.Problems, ZipMemberProblemText, "DAMAGED: ");
        if ((m.Problems & kZipNameDisagrees) != 0)
            problem += " (local name: " + TerminalSafe(std::string(m.LocalName)) + ")";
        const std::string member = Child(where, name);
        if (r.Readings.empty()) {
            // Nothing came out under any reading: said, and the run cannot
            // claim to have seen the member.
            PartEvent p = MemberPart(m, m.Method, 0, depth);
            p.Problem = problem + (problem.empty() ? "" : " - ") +
                        (r.PlainEnd == ZipDataEnd::Encrypted ? std::string("NOT READ: encrypted")
                                                            : std::string("NOT READ: ") + ZipDataEndText(r.PlainEnd));
            EmitPart(w, p, member, ByteView{}, false);
            if (r.PlainEnd == ZipDataEnd::Encrypted) {
                EncryptionEvent e;
                e.Scheme = "zip encryption";
                e.Where = member;
                w.Rs.Encrypted = true;
                if (w.Top != nullptr) w.Top->Encrypted = true;
                w.Rs.Sink->Encryption(e);
            } else if (m.UncompressedSize != 0 || m.CompressedSize != 0) {
                MarkIncomplete(w);
            }
            continue;
        }
        for (const ZipReading& reading : r.Readings) {
            std::string said = problem;
            auto add = [&said](const std::string& t) { said += (said.empty() ? "" : " - ") + t; };
            if (r.Readings.size() > 1) add("READ AS: " + ZipWaysText(reading.Ways));
            if (reading.Result.End == ZipDataEnd::Limit) {
                add("limit reached");
                MarkIncomplete(w);
                if (w.Rs.Budget.NestedBytesLeft == 0) SayLimit(w, RunLimit::NestedBytes, depth, where);
            } else if (reading.Result.End != ZipDataEnd::Complete) {
                // The member's data could not be decoded to its end: the
                // rest is unread, unless what came out is all its header
                // says it holds.
                add(std::string("DAMAGED: ") + ZipDataEndText(reading.Result.End));
                if (m.UncompressedSize == 0 || reading.Bytes.size() < m.UncompressedSize) MarkIncomplete(w);
            } else if (reading.Result.Crc == ZipCrc::Mismatch && !reading.LocalCrcMatches) {
                add("DAMAGED: CRC mismatch");
            }
            const ByteView v{reading.Bytes.data(), reading.Bytes.size()};
            // The XML parts read for links (relationships, Word's field
            // parts), in both modes: one the XML parser rejects is said on
            // its line, and the run is incomplete (what follows the fault
            // is unread). Links are kept from the first reading only.
            const std::string_view raw = m.Name;
            const bool first = &reading == &r.Readings.front();
            LinkScan discard;
            LinkScan* links = w.Listing && first ? &w.Links : &discard;
            const XmlRead xml = PackagePartLinks(raw, v, member, links);
            if (xml != XmlRead::Whole) {
                add(std::string("NOT READ WHOLE: ") + XmlReadText(xml));
                MarkIncomplete(w);
            }
            PartEvent p = MemberPart(m, reading.Method, reading.Bytes.size(), depth);
            p.Problem = said;
            const std::string shown = EmitPart(w, p, member, v, true);
            if (w.Listing && first) PackageXmlPart(w, raw, v, member);
            WalkAny(w, v, depth + 1, shown, nesting + 1);
        }
    }
    if (w.Listing) ReadPackageMacros(w, zip, where);
}

void WalkRtf(Walker& w, ByteView image, uint32_t depth, const std::string& where, uint32_t nesting) {
    RtfScan scan;
    ScanRtf(image, &scan);
    // Fields, the template and every object's links and class, by the RTF
    // reader; the compound files inside its objects are not looked at again.
    const bool covers = w.Listing && w.LinksCovered == 0;
    if (covers) ScanRtfLinks(image, where.empty() ? std::string("RTF") : where, &w.Links);
    if (covers) ++w.LinksCovered;
    struct Uncover {
        Walker& W;
        bool On;
        ~Uncover() {
            if (On) --W.LinksCovered;
        }
    } uncover{w, covers};
    for (const RtfObject& o : scan.Objects) {
        if (!TakePart(w, depth, where)) return;
        const Ole1Header& h = o.Ole;
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::RtfObject;
        p.Offset = o.Offset;
        p.Size = o.Data.size();
        if (h.Present) {
            p.HasHeader = true;
            p.Class = TerminalSafe(h.ClassName);
            p.Format = h.Format;
            p.Native = h.NativeAvailable;
        }
        // What the object's data held besides hex digits (tricks a reader
        // must undo) and what is wrong with its OLE1 header.
        if ((o.Flags & ~kRtfObjectCut) != 0) p.Detail = BitsText(o.Flags & ~kRtfObjectCut, RtfObjectFlagText, "DATA: ");
        if (h.Present && h.Problems != 0)
            p.Detail += BitsText(h.Problems, Ole1ProblemText, p.Detail.empty() ? "DAMAGED: " : " - DAMAGED: ");
        if ((o.Flags & kRtfObjectCut) != 0) {
            p.Problem = "limit reached";
            MarkIncomplete(w);
        }
        const std::string shown =
            EmitPart(w, p, Child(where, "object@" + HexText(o.Offset)), ByteView{o.Data.data(), o.Data.size()}, true);
        const ByteView native = Ole1Native(o);
        if (native.size == 0) continue;
        if (IsPackageClass(h.ClassName) && !IsCompound(native)) {
            // An OLE1 Package: the native data is the packaged file's record,
            // as an Ole10Native stream holds it after its size.
            std::vector<uint8_t> framed(4, 0);
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(native.size, UINT32_MAX));
            framed[0] = static_cast<uint8_t>(n), framed[1] = static_cast<uint8_t>(n >> 8),
            framed[2] = static_cast<uint8_t>(n >> 16), framed[3] = static_cast<uint8_t>(n >> 24);
            framed.insert(framed.end(), native.data, native.data + native.size);
            Ole10Native pkg;
            const Ole10NativeReading reading = DecideOle10Native(ByteView{framed.data(), framed.size()}, h.ClassName);
            if (reading.AsPackage && ParseOle10Native(ByteView{framed.data(), framed.size()}, &pkg))
                ReportPackage(w, pkg, depth + 1, shown, nesting);
            continue;
        }
        WalkAny(w, native, depth + 1, shown, nesting + 1);
    }
    for (const RtfHexRun& r : scan.HexRuns) {
        if (!TakePart(w, depth, where)) return;
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::RtfHexRun;
        p.Offset = r.Offset;
        p.Size = r.Data.size();
        EmitPart(w, p, Child(where, "hex@" + HexText(r.Offset)), ByteView{r.Data.data(), r.Data.size()}, true);
    }
    if (scan.Problems != 0) {
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::RtfProblems;
        p.Size = image.size;
        p.Detail = BitsText(scan.Problems, RtfScanProblemText, "");
        EmitPart(w, p, where, ByteView{}, false);
        if ((scan.Problems & (kRtfTooManyObjects | kRtfTooManyHexRuns | kRtfFileBytesReached)) != 0) MarkIncomplete(w);
    }
}

void WalkMime(Walker& w, ByteView image, uint32_t depth, const std::string& where, uint32_t nesting) {
    MimeScan scan;
    ScanMime(image, &scan);
    for (const MimePart& m : scan.Parts) {
        if (!TakePart(w, depth, where)) return;
        PartEvent p;
        p.Depth = depth;
        p.Shape = m.Encoding == MimeEncoding::Base64 ? PartShape::Base64Part : PartShape::QuotedPrintablePart;
        p.Offset = m.Offset;
        p.Size = m.Data.size();
        p.Detail = TerminalSafe(m.Location);
        p.HasActiveMime = m.Active.Present;
        p.ActiveMimeSize = m.Active.Inflated.size();
        // What kept the part's bytes from being read whole: said, and the
        // run is incomplete.
        const uint32_t activeDamage = m.Active.Present ? m.Active.Flags & (kActiveMimeNoZlib | kActiveMimeNotInflated) : 0;
        if ((m.Flags & kBase64Cut) != 0) {
            p.Problem = "limit reached";
        } else if ((m.Flags & kXmlEntitySkipped) != 0) {
            p.Problem = BitsText(kXmlEntitySkipped, Base64FlagText, "DAMAGED: ");
        } else if (activeDamage != 0) {
            p.Problem = BitsText(activeDamage, ActiveMimeFlagText, "DAMAGED: ActiveMime ");
        }
        if (!p.Problem.empty()) MarkIncomplete(w);
        const std::string name = Child(where, m.Location.empty() ? "part@" + HexText(m.Offset) : TerminalSafe(m.Location));
        const std::string shown = EmitPart(w, p, name, ByteView{m.Data.data(), m.Data.size()}, true);
        if (m.Active.Present && !m.Active.Inflated.empty()) {
            if (!TakePart(w, depth + 1, shown)) return;
            const ByteView v{m.Active.Inflated.data(), m.Active.Inflated.size()};
            PartEvent a;
            a.Depth = depth + 1;
            a.Shape = PartShape::ActiveMime;
            a.Size = v.size;
            a.Compressed = true;
            const std::string blob = EmitPart(w, a, shown + "/ActiveMime", v, true);
            WalkAny(w, v, depth + 2, blob, nesting + 1);
        } else {
            WalkAny(w, ByteView{m.Data.data(), m.Data.size()}, depth + 1, shown, nesting + 1);
        }
    }
    // A flat package's parts held as XML go where a zip package's members
    // go: relationships and Word field parts read for links, then opened.
    for (const XmlDataPart& x : scan.XmlParts) {
        if (!TakePart(w, depth, where)) return;
        ByteView v;
        SubView(image, x.Offset, x.Length, &v);
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::FlatPart;
        p.Offset = x.Offset;
        p.Size = v.size;
        p.Detail = TerminalSafe(x.Name);
        if (x.Unterminated) {
            p.Problem = "DAMAGED: runs to the end of the file";
            MarkIncomplete(w);
        }
        const std::string shown = EmitPart(w, p, Child(where, x.Name.empty() ? "xml@" + HexText(x.Offset) : TerminalSafe(x.Name)),
                                           v, false);
        if (w.Listing) {
            // A part the XML parser rejects leaves the rest of it unread.
            const std::string_view name = x.Name.starts_with('/') ? std::string_view(x.Name).substr(1) : x.Name;
            if (PackagePartLinks(name, v, shown, &w.Links) != XmlRead::Whole) MarkIncomplete(w);
            PackageXmlPart(w, name, v, shown);
        }
        WalkAny(w, v, depth + 1, shown, nesting + 1);
    }
    // A Word 2003 XML document is one part: its fields are read from it whole.
    if (w.Listing && scan.Kind == MimeKind::WordXml && scan.XmlParts.empty())
        if (FindDocxFields(image, where.empty() ? std::string("Word XML") : where, &w.Links) != XmlRead::Whole)
            MarkIncomplete(w);
    if (scan.Problems != 0) {
        if ((scan.Problems & (kMimeTooManyParts | kMimeFileBytesReached | kMimeHeaderCut)) != 0) MarkIncomplete(w);
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::MimeProblems;
        p.Size = image.size;
        p.Detail = BitsText(scan.Problems, MimeScanProblemText, "");
        EmitPart(w, p, where, ByteView{}, false);
    }
}

// What a notebook's attachment is: by its bytes first (a PE image, a
// shortcut), then by its name or the extension its declaration gives; else
// the kind of file its first bytes say, or that extension.
struct Magic {
    std::string_view Bytes;
    const char* What;
};
constexpr Magic kFileMagic[] = {
    {"\x89PNG", "PNG image"},        {"\xFF\xD8\xFF", "JPEG image"}, {"GIF8", "GIF image"},
    {"%PDF", "PDF document"},       {"PK\x03\x04", "zip archive"},  {"{\\rtf", "RTF document"},
    {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "compound file"},
};
// A shell link's header size and class id (the first 20 bytes of a .lnk).
constexpr std::string_view kShellLinkHeader("\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20);

std::string OneNoteClass(const OneNoteFile& f) {
    const std::string_view head(reinterpret_cast<const char*>(f.Data.data), std::min<size_t>(f.Data.size, 64));
    if (HasPeHeader(f.Data)) return "executable (PE header)";
    if (head.starts_with(kShellLinkHeader)) return "script (shortcut header)";
    const char* ext = ScriptExtension(f.Name);
    if (ext == nullptr) ext = ScriptExtension(f.Extension);
    if (ext != nullptr) return std::string("script (") + ext + ")";
    for (const Magic& m : kFileMagic)
        if (head.starts_with(m.Bytes)) return std::string("other (") + m.What + ")";
    if (IsOneNote(f.Data)) return "other (OneNote section)";
    return f.Extension.empty() ? std::string("other") : "other (" + TerminalSafe(f.Extension) + ")";
}

// A OneNote section: every file it carries, as a packaged file is (said,
// saved into the objects folder, given to the analyst's rules, opened). The
// bytes lie in the file as they are, so the raw sweep has seen them.
void WalkOneNote(Walker& w, ByteView image, uint32_t depth, const std::string& where, uint32_t nesting) {
    OneNoteScan scan;
    ReadOneNote(image, &scan);
    for (const OneNoteFile& f : scan.Files) {
        if (!TakePart(w, depth, where)) return;
        PayloadEvent p;
        p.Depth = depth;
        p.Where = PayName(w, Child(where, "file@" + HexText(f.Offset)), w.Parts);
        p.Label = f.Name;
        p.Size = f.Data.size;
        p.Sha256 = Sha256Hex(f.Data);
        p.Class = OneNoteClass(f);
        if (f.Clipped) p.Problem = "DAMAGED: " + std::to_string(f.ClaimedSize) + " bytes claimed";
        else if (f.NoFooter) p.Problem = "DAMAGED: no footer after the data";
        else if (!f.Listed) p.Problem = "NOT LISTED: found by the search only";
        if (f.Clipped) MarkIncomplete(w);
        SavePayload(w, p, f.Name.empty() ? "file@" + HexText(f.Offset) + f.Extension : f.Name, f.Data, depth, where);
        w.Rs.Sink->Payload(p);
        ScanPartWithRules(w.Rs, f.Data, "packaged file", p.Where);
        WalkAny(w, f.Data, depth + 1, p.Where, nesting + 1);
    }
    if (scan.Problems != 0) {
        if ((scan.Problems & kOneNoteFilesCut) != 0) MarkIncomplete(w);
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::OneNoteProblems;
        p.Size = image.size;
        p.Detail = BitsText(scan.Problems, OneNoteProblemText, "");
        EmitPart(w, p, where, ByteView{}, false);
    }
}

// A container that is not a compound file: its parts, one level below the
// line that named it (or at the top, for the input itself).
void WalkContainer(Walker& w, ByteView bytes, InputKind kind, uint32_t depth, const std::string& where, uint32_t nesting) {
    switch (kind) {
        case InputKind::Package: WalkZip(w, bytes, depth, where, nesting); break;
        case InputKind::Rtf: WalkRtf(w, bytes, depth, where, nesting); break;
        case InputKind::Mime: WalkMime(w, bytes, depth, where, nesting); break;
        case InputKind::OneNote: WalkOneNote(w, bytes, depth, where, nesting); break;
        case InputKind::SpreadsheetXml:
        case InputKind::Sylk:
        case InputKind::Csv:
            if (w.Listing) {
                XlmReport x;
                const char* label = "CSV";
                if (kind == InputKind::SpreadsheetXml) {
                    ReadSpreadsheetXml(bytes, &x);
                    label = "SpreadsheetML";
                } else if (kind == InputKind::Sylk) {
                    ReadSylk(bytes, &x);
                    label = "SYLK";
                } else {
                    ReadCsv(bytes, &x);
                }
                AddXlmRows(w, x, where.empty() ? std::string(label) : where);
            }
            break;
        case InputKind::Compound:
        case InputKind::Other: break;
    }
}

// Opens whatever `bytes` hold, one level below the line that named them.
void WalkAny(Walker& w, ByteView bytes, uint32_t depth, const std::string& where, uint32_t nesting) {
    // Text spreadsheets are read as the input itself only (DetectInputFile):
    // inside another file, text that looks like one is just text.
    const InputKind kind = DetectInputKind(bytes);
    if (kind == InputKind::Other) return;
    if (nesting > kNestingDepthLimit) {
        PartEvent p;
        p.Depth = depth;
        p.Shape = PartShape::NestingCut;
        p.Size = bytes.size;
        p.Problem = "limit reached";
        EmitPart(w, p, where, ByteView{}, false);
        w.Rs.Budget.Reached |= 1u << static_cast<uint32_t>(RunLimit::NestingDepth);
        MarkIncomplete(w);
        return;
    }
    if (kind == InputKind::Compound)
        WalkNestedCompound(w, bytes, depth, where, nesting);
    else
        WalkContainer(w, bytes, kind, depth, where, nesting);
}

// Excel 4 functions that say what a macro sheet does: one row per function
// (matched as a call, "NAME(", in the decoded formula text).
struct XlmFunctionRule {
    const char* Call;
    std::string_view Group;
    const char* Description;
};
constexpr XlmFunctionRule kXlmFunctionRules[] = {
    {"EXEC(", "execution", "Runs a program or command line (Excel 4 macro)"},
    {"CALL(", "native code", "Calls a function in a DLL (Excel 4 macro)"},
    {"REGISTER(", "native code", "Declares a function in a DLL to call (Excel 4 macro)"},
    {"REGISTER.ID(", "native code", "Declares a function in a DLL to call (Excel 4 macro)"},
    {"RUN(", "execution", "Runs another macro (Excel 4 macro)"},
    {"FORMULA(", "obfuscation", "Writes a formula into a cell: the macro builds its own code"},
    {"FORMULA.FILL(", "obfuscation", "Writes formulas into cells: the macro builds its own code"},
    {"FORMULA.ARRAY(", "obfuscation", "Writes an array formula: the macro builds its own code"},
    {"SET.VALUE(", "obfuscation", "Writes a cell's value: the macro changes its own data"},
    {"CHAR(", "obfuscation", "Builds text from character codes: may hide strings"},
    {"GET.WORKSPACE(", "anti-analysis", "Reads the environment (sandbox checks)"},
    {"GET.DOCUMENT(", "anti-analysis", "Reads the document's properties (sandbox checks)"},
    {"GET.WINDOW(", "anti-analysis", "Reads the window's state (sandbox checks)"},
    {"FOPEN(", "file system", "Opens a file (Excel 4 macro)"},
    {"FWRITE(", "file system", "Writes to a file (Excel 4 macro)"},
    {"FWRITELN(", "file system", "Writes a line to a file (Excel 4 macro)"},
    {"FILE.DELETE(", "file system", "Deletes a file (Excel 4 macro)"},
    {"HALT(", kGroupXlm, "Ends the macro (often after running its payload)"},
    {"ALERT(", kGroupXlm, "Shows a message (Excel 4 macro)"},
};

// One legacy workbook's or package's Excel 4 macros as analysis rows: its
// macro sheets, the names Excel runs by itself, DDE links, the functions its
// formulas call, what the macro analysis finds in the formula text, and
// the formulas themselves.
void AddXlmRows(Walker& w, const XlmReport& x, const std::string& where) {
    if (w.Top == nullptr) return;
    InfoWalk& top = *w.Top;
    AnalysisReport& report = top.Analysis;
    const std::string label = where.empty() ? std::string("Workbook") : where;
    // What the formulas build: the formulas FORMULA writes are the sheet's
    // too (its rules, analysis and listing read them).
    XlmFoldResult folded;
    FoldXlmFormulas(x, &folded);
    XlmReport withWritten;
    if (!folded.Written.empty()) {
        withWritten = x;
        withWritten.Cells.insert(withWritten.Cells.end(), folded.Written.begin(), folded.Written.end());
    }
    const std::vector<XlmCell>& cells = folded.Written.empty() ? x.Cells : withWritten.Cells;
    for (const XlmSheet& s : x.Sheets) {
        if (s.Type != XlmSheetType::MacroSheet) continue;
        top.ExcelMacros = true;
        IndicatorRow r;
        r.Category = "XLM";
        r.Group = std::string(kGroupXlm);
        r.Keyword = s.Name;
        r.Argument = XlmVisibilityName(s.Visibility);
        r.Description = s.FormulasDecoded ? "Excel 4 macro sheet" : "Excel 4 macro sheet (its formulas not decoded)";
        r.Module = s.Name;
        r.Where = s.Part.empty() ? label : Child(label, s.Part);
        AddIndicatorRow(std::move(r), &report);
    }
    for (const XlmName& n : x.Names) {
        if (!n.AutoRun) continue;
        IndicatorRow r;
        r.Category = "AutoExec";
        r.Group = "auto-run";
        r.Keyword = n.Name;
        r.Argument = n.Formula;
        r.Description = "Excel runs the macro this name points at by itself (Excel 4 auto-run name)";
        r.Module = n.Sheet.empty() ? std::string("workbook names") : n.Sheet;
        r.Where = label;
        AddIndicatorRow(std::move(r), &report);
    }
    for (const DdeLink& d : x.Dde) {
        IndicatorRow r;
        r.Category = "DDE";
        r.Group = std::string(kGroupDde);
        r.Keyword = "DDE link";
        r.Argument = d.Command;
        r.Value = d.Command;
        r.Type = IndicatorType::Command;
        r.Description = "Excel starts this program through DDE when the link is updated";
        r.Module = d.Where;
        r.Where = label;
        AddIndicatorRow(std::move(r), &report);
    }
    // The functions the formulas call, each once with its first cell.
    for (const XlmFunctionRule& rule : kXlmFunctionRules) {
        const XlmCell* first = nullptr;
        uint32_t count = 0;
        for (const XlmCell& c : cells) {
            if (c.Formula.empty()) continue;
            const std::string_view f = c.Formula;
            const std::string_view call = rule.Call;
            for (size_t at = f.find(call); at != std::string_view::npos; at = f.find(call, at + 1)) {
                // A whole name: not the tail of a longer one (GET.WORKSPACE, not XGET.WORKSPACE).
                const char before = at == 0 ? '=' : f[at - 1];
                if ((before >= 'A' && before <= 'Z') || (before >= '0' && before <= '9') || before == '.' || before == '_')
                    continue;
                if (first == nullptr) first = &c;
                ++count;
            }
        }
        if (first == nullptr) continue;
        IndicatorRow r;
        r.Category = "XLM";
        r.Group = std::string(rule.Group);
        r.Keyword = std::string(rule.Call, std::strlen(rule.Call) - 1);
        r.Description = rule.Description;
        r.Module = first->Sheet + "!" + first->Cell;
        r.Where = label;
        r.Count = count;
        AddIndicatorRow(std::move(r), &report);
    }
    AddXlmFoldRows(folded, label, &report);
    // Indicators and encoded strings in the formulas, names and values, and
    // in what the calls were folded to.
    const std::string text = XlmAnalysisText(folded.Written.empty() ? x : withWritten) + XlmFoldAnalysisText(folded);
    ScanPartWithRules(w.Rs, ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "xlm formulas", label);
    if (!text.empty()) {
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "Excel 4 macros", &a);
        AddModuleRows(a, "Excel 4 macros", label, &report);
    }
    for (const XlmCell& c : cells) {
        if (report.Formulas.size() >= kXlmCellLimit) {
            report.LimitReached = true;
            report.Notes.push_back("LIMIT REACHED: Excel 4 formulas listed (kXlmCellLimit): the formulas of " + label +
                                   " are not all listed");
            break;
        }
        report.Formulas.push_back(FormulaRow{c.Sheet, c.Cell, c.Formula, c.CachedValue, label});
    }
    for (const XlmProblemNote& p : x.Problems) {
        // An encrypted workbook is said by the encryption check already.
        if (p.Kind == XlmProblem::Encrypted) continue;
        report.Notes.push_back(std::string(x.LimitReached ? "LIMIT REACHED: " : "") + "Excel 4 macros of " + label + ": " +
                               XlmProblemText(p.Kind) + (p.Where.empty() ? "" : " (" + p.Where + ")"));
    }
    if (x.LimitReached) {
        report.LimitReached = true;
        MarkIncomplete(w);
    }
    // A sheet or workbook part the XML parser rejected was read only up to
    // its fault.
    for (const XlmProblemNote& p : x.Problems)
        if (p.Kind == XlmProblem::XmlMalformed) MarkIncomplete(w);
}

// A compound file's workbook stream (Workbook, or Book of Excel 5), read
// for its Excel 4 macros (INFO).
void ReadWorkbookMacros(Walker& w, CfbFile& file, const std::string& where) {
    static const std::u16string kBook = u"Book";
    uint32_t id = FindCfbChild(file, kCfbRootId, kWorkbook, kCfbTypeStream);
    if (id == kCfbNoStream) id = FindCfbChild(file, kCfbRootId, kBook.c_str(), kCfbTypeStream);
    if (id == kCfbNoStream) return;
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, kEncryptionReadLimit, &bytes);
    XlmReport x;
    // An encrypted stream is read again once decrypted.
    if (!ReadBiffWorkbook(ByteView{bytes.data(), bytes.size()}, &x) && x.Sheets.empty()) return;
    AddXlmRows(w, x, Child(where, "Workbook"));
}

// A package's Excel 4 macros: its workbook part names the sheets, the macro
// sheets' parts hold the formulas, external link parts the DDE links (INFO).
// Each part is inflated once, from the run's budget.
void ReadPackageMacros(Walker& w, const ZipPackage& zip, const std::string& where) {
    // Members by name (the first of a name), each inflated at most once.
    std::unordered_map<std::string_view, const ZipMember*> byName;
    for (const ZipMember& m : zip.Members) byName.emplace(m.Name, &m);
    std::unordered_set<std::string_view> read;
    auto member = [&](std::string_view name, std::vector<uint8_t>* out) {
        const auto it = byName.find(name);
        if (it == byName.end() || !read.insert(it->first).second) return false;
        InflateZipMember(zip, *it->second, AllowBytes(w, kZipMemberInflateLimit), out);
        TakeBytes(w, out->size());
        return true;
    };
    XlmReport x;
    std::vector<uint8_t> book, rels;
    if (member("xl/workbook.xml", &book)) {
        member("xl/_rels/workbook.xml.rels", &rels);
        ReadPackageWorkbook(ByteView{book.data(), book.size()}, ByteView{rels.data(), rels.size()}, &x);
    } else if (member("xl/workbook.bin", &book)) {
        member("xl/_rels/workbook.bin.rels", &rels);
        ReadPackageWorkbookBin(ByteView{book.data(), book.size()}, ByteView{rels.data(), rels.size()}, &x);
    } else {
        return;
    }
    const std::vector<XlmSheet> sheets = x.Sheets;
    for (const XlmSheet& s : sheets) {
        std::vector<uint8_t> part;
        if (s.Type != XlmSheetType::MacroSheet || !member(s.Part, &part)) continue;
        const ByteView v{part.data(), part.size()};
        if (s.Part.ends_with(".bin"))
            ReadMacroSheetBin(s.Name, v, &x);
        else
            ReadMacroSheetXml(s.Name, v, &x);
    }
    for (const ZipMember& m : zip.Members) {
        if (!m.Name.starts_with("xl/externalLinks/externalLink")) continue;
        std::vector<uint8_t> part;
        if (!member(m.Name, &part)) continue;
        const ByteView v{part.data(), part.size()};
        if (m.Name.ends_with(".bin"))
            ReadExternalLinkBin(m.Name, v, &x);
        else
            ReadExternalLinkXml(m.Name, v, &x);
    }
    if (x.Sheets.empty() && x.Dde.empty() && x.Cells.empty()) return;
    AddXlmRows(w, x, where.empty() ? std::string("package") : where);
}

// The link findings of the run, as analysis rows (once the whole file is
// walked, before the closing report). Findings repeated by two readers of
// one object are one row.
void FlushLinks(Walker& w) {
    if (w.Top == nullptr) return;
    AnalysisReport& report = w.Top->Analysis;
    std::unordered_set<std::string> seen;
    for (const ExternalLink& l : w.Links.Links) {
        IndicatorRow r;
        const bool dde = l.Kind == LinkKind::Dde || l.Kind == LinkKind::DdeAuto;
        // A hyperlink waits for a click; everything else is fetched or run
        // by Office itself.
        const bool click = l.Kind == LinkKind::Hyperlink || l.Kind == LinkKind::HyperlinkField;
        r.Category = dde ? "DDE" : "External Link";
        r.Group = std::string(dde ? kGroupDde : click ? std::string_view("indicator") : kGroupExternalLink);
        r.Keyword = LinkKindWord(l.Kind);
        r.Argument = l.Target;
        r.Value = l.Target;
        r.Type = LinkTargetType(l.Kind, l.Target);
        r.Description = LinkKindDescription(l.Kind);
        r.Module = l.Where;
        r.Where = l.Where;
        r.Clipped = l.Cut;
        r.Context.clear();
        if (!seen.insert(r.Keyword + '\x1f' + r.Argument + '\x1f' + r.Where).second) continue;
        AddIndicatorRow(std::move(r), &report);
    }
    for (const EquationFinding& e : w.Links.Equations) {
        IndicatorRow r;
        r.Category = "Equation Editor";
        r.Group = std::string(kGroupEquation);
        r.Keyword = e.Cve.empty() ? "Equation Editor object" : e.Cve;
        std::string signs;
        for (uint32_t bit = 1; bit != 0 && bit <= e.Signs; bit <<= 1)
            if ((e.Signs & bit) != 0) signs += (signs.empty() ? "" : "; ") + std::string(EquationSignText(bit));
        r.Description = signs.empty() ? "Equation Editor object (the editor has known exploits): " + e.Why
                                      : "Equation Editor object with an exploit's sign: " + signs;
        if (e.FontFound) r.Argument = "font name of " + std::to_string(e.FontNameLength) + " bytes";
        r.Module = e.Where;
        r.Where = e.Where;
        if (!seen.insert("eq\x1f" + r.Keyword + '\x1f' + r.Where).second) continue;
        AddIndicatorRow(std::move(r), &report);
    }
    for (uint32_t bit = 1; bit != 0 && bit <= w.Links.Limits; bit <<= 1) {
        if ((w.Links.Limits & bit) == 0) continue;
        report.Notes.push_back(std::string("LIMIT REACHED: ") + LinkLimitText(bit));
        report.LimitReached = true;
        MarkIncomplete(w);
    }
    w.Links = LinkScan{};
}

// The input's own tree, after it is listed (INFO) or walked (SCAN).
void TopTreeDone(InfoWalk& iw, CfbFile& file) {
    Walker& w = Of(iw);
    CheckEncryption(w, iw, file, 0, 0);
    if (!w.Listing) return;
    ScanCompoundFileLinks(file, w.Rs.BaseName, &w.Links);
    WordVariables(w, file, "");
    ReadWorkbookMacros(w, file, "");
    FlushLinks(w);
    SayRuleLimits(w.Rs);
}

void SetUpTop(InfoWalk& walk, Walker& w) {
    walk.Run = &w.Rs;
    walk.StreamHook = StreamContent;
    walk.StorageSeen = StorageSeen;
    walk.TreeHook = TopTreeDone;
    walk.Context = &w;
    walk.Listing = w.Listing;
    w.Top = &walk;
}

}  // namespace

InputKind DetectInputKind(ByteView image) {
    if (IsCompound(image)) return InputKind::Compound;
    if (image.size >= 4 && std::memcmp(image.data, "PK\x03\x04", 4) == 0) {
        ZipPackage zip;
        if (ReadZip(image, &zip) == ZipOpenError::None && IsOfficePackage(zip)) return InputKind::Package;
        return InputKind::Other;
    }
    if (IsRtf(image)) return InputKind::Rtf;
    if (DetectMime(image) != MimeKind::None) return InputKind::Mime;
    if (IsOneNote(image)) return InputKind::OneNote;
    return InputKind::Other;
}

InputKind DetectInputFile(ByteView image) {
    const InputKind kind = DetectInputKind(image);
    if (kind != InputKind::Other) return kind;
    if (DetectSpreadsheetXml(image)) return InputKind::SpreadsheetXml;
    if (DetectSylk(image)) return InputKind::Sylk;
    if (DetectCsvFormulas(image)) return InputKind::Csv;
    return InputKind::Other;
}

const char* InputKindText(InputKind kind) {
    switch (kind) {
        case InputKind::Compound: return "compound file";
        case InputKind::Package: return "OOXML package";
        case InputKind::Rtf: return "RTF document";
        case InputKind::Mime: return "MHT or Word XML document";
        case InputKind::OneNote: return "OneNote section";
        case InputKind::SpreadsheetXml: return "Excel 2003 XML spreadsheet";
        case InputKind::Sylk: return "SYLK spreadsheet";
        case InputKind::Csv: return "CSV spreadsheet with formulas";
        case InputKind::Other: return "other";
    }
    return "other";
}

namespace {

// INFO's walk; TRIAGE's too, with the sweeps of every decoded part.
int ListAndAnalyse(RunState& rs, ByteView image, InputKind kind, bool sweep) {
    Walker w(rs);
    w.Listing = true;
    w.Sweep = sweep;
    InfoWalk walk;
    SetUpTop(walk, w);
    walk.WriteFiles = rs.WriteFiles;
    walk.KeepTexts = false;
    walk.Objects.Suffix = "-Objects";
    walk.InflateBudget = kMacroTextLimit + kInflatePerFileByte * uint64_t{image.size};
    int status = kStatusDone;
    if (kind == InputKind::Compound) {
        status = ListCompoundFile(walk, image);
    } else {
        for (char* p = rs.BaseName; *p != '\0'; ++p)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        rs.Sink->ListingHeader(rs.BaseName);
        WalkContainer(w, image, kind, 0, "", 0);
        FlushLinks(w);
        SayRuleLimits(rs);
        ReportMacros(walk);
        status = FinishInfo(walk);
    }
    if (walk.Macros.DirFd >= 0) close(walk.Macros.DirFd);
    if (walk.Objects.DirFd >= 0) close(walk.Objects.DirFd);
    return status;
}

}  // namespace

int RunInfo(RunState& rs, ByteView image, InputKind kind) { return ListAndAnalyse(rs, image, kind, false); }

int RunTriage(RunState& rs, ByteView image, InputKind kind) {
    // SCAN's sweeps over the file's own bytes, then INFO's walk, which sweeps
    // every part it decodes as SCAN's does: one walk for both.
    SweepSignatures(rs, image);
    RunStructuralProbes(rs, image);
    if (rs.BruteEnabled) {
        const int status = SweepDecryptionKeys(rs, image);
        if (status != kStatusDone) return status;
    }
    const int status = ListAndAnalyse(rs, image, kind, true);
    return rs.WriteFailure != 0 && status == kStatusDone ? rs.WriteFailure : status;
}

void ScanParts(RunState& rs, ByteView image, InputKind kind) {
    Walker w(rs);
    w.Listing = false;
    w.Sweep = true;
    InfoWalk walk;
    SetUpTop(walk, w);
    walk.WriteFiles = false;
    // Module sources are read only for the analyst's rules; they draw on the
    // same decompression budget as INFO's.
    walk.InflateBudget = kMacroTextLimit + kInflatePerFileByte * uint64_t{image.size};
    if (kind != InputKind::Compound) {
        WalkContainer(w, image, kind, 0, "", 0);
        return;
    }
    CfbFile file;
    if (OpenCfb(image, &file) != CfbOpenError::None) return;
    WalkStorage(walk, file);
    TopTreeDone(walk, file);
}
