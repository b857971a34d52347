// INFO mode: the storage tree listing of a compound file and the extraction
// of the VBA macro source held in its module streams.
#include "storage/info_listing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "analysis/analysis_report.h"
#include "analysis/hidden_text.h"
#include "analysis/vba_analysis.h"
#include "base/digest.h"
#include "base/term_text.h"
#include "rules/rules_run.h"
#include "storage/info_listing.h"
#include "storage/ovba.h"
#include "storage/vba_project_info.h"

namespace {

constexpr uint8_t kModuleSignature[3] = {0x01, 0x16, 0x01};
constexpr char16_t kDirStreamName[] = u"dir";
constexpr const char* kBudgetProblem = "the run's decompression budget is used up";
constexpr const char* kBudgetNote = "NOT EXTRACTED: the run's decompression budget is used up";

struct Pending {
    uint32_t Id;
    uint32_t Depth;
};

// " <words>[ 0x<id>]" for one recorded problem.
std::string DamageText(CfbDamage d, uint32_t at) {
    std::string s = CfbDamageText(d);
    if (CfbDamageShowsId(d)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " 0x%x", at);
        s += buf;
    }
    return s;
}

std::string TreeDamageText(const CfbChildren& kids) {
    std::string s = DamageText(kids.Damage, kids.DamageAt);
    if (kids.MoreDamage > 0) s += " (and " + std::to_string(kids.MoreDamage) + " more problems)";
    return s;
}

InfoWalk& Top(InfoWalk& walk) {
    InfoWalk* w = &walk;
    while (w->Parent != nullptr) w = w->Parent;
    return *w;
}

// Decompresses a container within what is left of the run's budget; true
// when the budget, not `limit`, stopped it.
bool InflateIn(InfoWalk& walk, ByteView container, size_t limit, std::vector<uint8_t>* out, bool* clean) {
    InfoWalk& t = Top(walk);
    const size_t allowed = static_cast<size_t>(std::min<uint64_t>(limit, t.InflateBudget));
    *clean = DecompressContainer(container, allowed, out);
    t.InflateBudget -= std::min<uint64_t>(t.InflateBudget, out->size());
    return allowed < limit && out->size() >= allowed;
}

// Code-page text compared as Latin-1; the names that matter here are ASCII.
std::u16string WidenBytes(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return w;
}

std::string PathText(const std::vector<std::u16string>& path, size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth && i < path.size(); ++i) {
        if (i > 0) s += '/';
        s += CfbNameUtf8(path[i], false);
    }
    return s;
}

// The child stream a module record names: by MODULESTREAMNAME in the code
// page, then its Unicode form, then by MODULENAME. kCfbNoStream when none.
uint32_t FindModuleStream(const CfbFile& file, const CfbChildren& kids, const VbaModuleEntry& m) {
    const std::u16string candidates[] = {WidenBytes(m.StreamName), m.StreamNameUnicode, WidenBytes(m.ModuleName)};
    for (const std::u16string& want : candidates) {
        if (want.empty()) continue;
        // The children are in canonical order: search the run of equal names.
        auto it = std::lower_bound(kids.Ids.begin(), kids.Ids.end(), want, [&file](uint32_t id, const std::u16string& w) {
            return CompareCfbNames(CfbEntryName(CfbEntryAt(file, id)), w) < 0;
        });
        for (; it != kids.Ids.end() && CfbNamesEqual(CfbEntryName(CfbEntryAt(file, *it)), want); ++it)
            if (CfbEntryAt(file, *it).Type == kCfbTypeStream) return *it;
    }
    return kCfbNoStream;
}

// Decompresses a dir stream only as far as its records go: first a small
// part, then more while its terminator has not been reached. True when the
// run's budget, not the stream, stopped it short of its terminator.
bool InflateDir(InfoWalk& w, ByteView packed, std::vector<uint8_t>* dir, std::vector<VbaModuleEntry>* modules) {
    InfoWalk& walk = Top(w);
    for (size_t step = kDirFirstStep;; step *= 4) {
        const size_t limit = std::min(step, kDirTextLimit);
        dir->clear();
        modules->clear();
        const size_t allowed = static_cast<size_t>(std::min<uint64_t>(limit, walk.InflateBudget));
        const bool clean = DecompressContainer(packed, allowed, dir);
        const bool terminated = ParseDirStream(ByteView{dir->data(), dir->size()}, modules);
        if (terminated || !clean || dir->size() < allowed || allowed < limit || limit == kDirTextLimit) {
            walk.InflateBudget -= std::min<uint64_t>(walk.InflateBudget, dir->size());
            return !terminated && clean && allowed < limit && dir->size() >= allowed;
        }
    }
}

// The PROJECT stream beside the VBA storage (in the storage that holds it)
// says which modules are classes, forms and documents.
using ProjectKindMap = std::unordered_map<std::string, ModuleKind>;

const ProjectKindMap* ReadProjectKinds(InfoWalk& walk, CfbFile& file) {
    if (walk.StorageIds.size() < 2) return nullptr;
    const auto stream = walk.ProjectStreams.find(walk.StorageIds[walk.StorageIds.size() - 2]);
    if (stream == walk.ProjectStreams.end()) return nullptr;
    // Projects side by side share one PROJECT stream: it is read once.
    auto cached = walk.ProjectKinds.find(stream->second);
    if (cached == walk.ProjectKinds.end()) {
        std::vector<uint8_t> text;
        ReadCfbStream(file, stream->second, kProjectTextLimit, &text);
        std::vector<std::pair<std::string, ModuleKind>> lines;
        ParseProjectModuleKinds(ByteView{text.data(), text.size()}, &lines);
        cached = walk.ProjectKinds.emplace(stream->second, ProjectKindMap{}).first;
        for (auto& [name, kind] : lines) cached->second.emplace(std::move(name), kind);
    }
    return &cached->second;
}

// A module's kind: what PROJECT says of its name, else what its MODULETYPE
// record tells.
ModuleKind KindOf(const VbaModuleEntry& m, const ProjectKindMap* kinds) {
    if (kinds != nullptr) {
        const auto it = kinds->find(m.ModuleName);
        if (it != kinds->end()) return it->second;
    }
    if (m.Type == 0x0021) return ModuleKind::Standard;
    if (m.Type == 0x0022) return ModuleKind::NonProcedural;
    return ModuleKind::Unknown;
}

// The project's _VBA_PROJECT stream, for its compiled code's identifiers.
// A layout the reader does not know is said once; its modules' compiled code
// is then not compared with their source. SIZE_MAX when there is no stream.
size_t ReadCompiledProject(InfoWalk& walk, CfbFile& file, const CfbChildren& kids) {
    static const std::u16string kVbaProjectName = u"_VBA_PROJECT";
    for (uint32_t id : kids.Ids) {
        const CfbEntry& e = CfbEntryAt(file, id);
        if (e.Type != kCfbTypeStream || !CfbNamesEqual(CfbEntryName(e), kVbaProjectName)) continue;
        std::vector<uint8_t> bytes;
        ReadCfbStream(file, id, kEncryptionReadLimit, &bytes);
        PcodeProject p;
        // Version 0xFFFF is what a project written by another program than
        // Office carries: it holds no compiled code (Office compiles the
        // source when it opens it), so there is nothing to compare.
        if (!ReadVbaProjectStream(ByteView{bytes.data(), bytes.size()}, &p) && p.Version != 0xFFFF) {
            Top(walk).Analysis.Notes.push_back("Compiled code of the project " +
                                               (walk.Part.empty() ? "" : walk.Part + ":") +
                                               PathText(walk.Path, walk.Path.size()) + " not compared with its source: " +
                                               p.Problem);
        }
        walk.Projects.push_back(std::move(p));
        return walk.Projects.size() - 1;
    }
    return SIZE_MAX;
}

// The compiled code of a module against its source: a module whose compiled
// code holds what its source does not is said, and what only the compiled
// code holds is analysed as if it were source.
void CompareCompiledCode(InfoWalk& walk, const PcodeProject& project, ByteView stream, uint32_t textOffset,
                         ByteView text, const ModuleReport& m) {
    PcodeModule code;
    DecodeModulePcode(project, stream, textOffset, &code);
    StompingVerdict v;
    CompareWithSource(code, text, &v);
    if (!v.Stomped) return;
    IndicatorRow r;
    r.Category = "Stomping";
    r.Group = std::string(kGroupStomping);
    r.Keyword = kStompingSentence;
    r.Description = v.Reason;
    std::string only;
    for (const std::string& s : v.CallsOnlyInPcode) only += (only.empty() ? "" : ", ") + s;
    for (const std::string& s : v.StringsOnlyInPcode) only += (only.empty() ? "\"" : ", \"") + s + "\"";
    if (only.empty())
        for (const std::string& s : v.OnlyInPcode) only += (only.empty() ? "" : ", ") + s;
    if (!only.empty()) r.Argument = "only in the compiled code: " + only;
    r.Module = m.ModuleName;
    r.Where = m.StreamPath;
    AnalysisReport& report = Top(walk).Analysis;
    AddIndicatorRow(std::move(r), &report);
    std::string pseudo;
    PcodeOnlyText(code, v, &pseudo);
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(pseudo.data()), pseudo.size()}, m.ModuleName, &a);
    AddModuleRows(a, m.ModuleName + " (compiled code)", m.StreamPath, &report);
}

// The project's own fields and references from its decoded dir stream, as
// metadata items (INFO).
void AddProjectInfo(InfoWalk& walk, ByteView dir, const std::string& where) {
    VbaProjectInfo info;
    const bool named = ReadDirProjectInfo(dir, &info);
    if (!named && info.References.empty()) return;
    MetadataReport& m = Top(walk).Metadata;
    auto field = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        MetadataItem item;
        item.Set = kSetVbaProject;
        item.Name = name;
        item.Value = value;
        item.Where = where;
        AddMetadataItem(std::move(item), &m);
    };
    field("Name", info.Name);
    field("Description", info.Description);
    field("HelpFile", info.HelpFile);
    if (info.HasCodePage) field("CodePage", std::to_string(info.CodePage));
    field("Constants", info.Constants);
    for (VbaReference& ref : info.References) {
        MetadataItem item;
        item.Set = kSetVbaReference;
        item.Name = std::move(ref.Name);
        item.Value = std::move(ref.Libid);
        item.Path = std::move(ref.Path);
        item.Where = where;
        AddMetadataItem(std::move(item), &m);
    }
    if (info.Cut) m.Notes.push_back("VBA project " + where + ": its references are not all read (damaged or over the limit)");
}

// When a storage holds a `dir` stream, its modules are read from it before
// any of the storage's streams is listed: each named module stream remembers
// where its source starts.
void ReadProjectModules(InfoWalk& walk, CfbFile& file, const CfbChildren& kids) {
    uint32_t dirId = kCfbNoStream;
    for (uint32_t id : kids.Ids) {
        const CfbEntry& e = CfbEntryAt(file, id);
        if (e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), kDirStreamName)) {
            dirId = id;
            break;
        }
    }
    if (dirId == kCfbNoStream) return;
    std::vector<uint8_t> packed;
    ReadCfbStream(file, dirId, UINT64_MAX, &packed);
    if (packed.empty()) return;
    std::vector<VbaModuleEntry> modules;
    InfoWalk& t = Top(walk);
    const bool budgetStopped = InflateDir(walk, ByteView{packed.data(), packed.size()}, &t.InflateBuffer, &modules);
    if (walk.Listing) {
        const std::string project = PathText(walk.Path, walk.Path.size());
        AddProjectInfo(walk, ByteView{t.InflateBuffer.data(), t.InflateBuffer.size()},
                       (walk.Part.empty() ? "" : walk.Part + ":") + (project.empty() ? "dir" : project + "/dir"));
    }
    if (!budgetStopped && modules.empty()) {
        // A dir stream this reader cannot decode at all: an older project
        // format (Excel 5/95) or a damaged one. Its source is not extracted,
        // and the report says so instead of "No VB-Macro code found!". (The
        // status stays: such projects sit beside current ones in real files.)
        t.UndecodedProjects.push_back((walk.Part.empty() ? "" : walk.Part + ":") + PathText(walk.Path, walk.Path.size()));
    }
    if (budgetStopped) {
        // The project's module list could not be read whole: its modules may
        // be missing from what follows, and the run says so.
        ModuleReport m;
        m.ProjectPath = PathText(walk.Path, walk.Path.size());
        m.StreamPath = m.ProjectPath.empty() ? "dir" : m.ProjectPath + "/dir";
        m.ModuleName = "dir";
        m.NotWritten = kBudgetNote;
        t.Incomplete = true;
        walk.DirNotes.emplace_back(dirId, kBudgetNote);
        t.Modules.push_back(m);
    }
    const ProjectKindMap* kinds = modules.empty() ? nullptr : ReadProjectKinds(walk, file);
    const size_t project = modules.empty() ? SIZE_MAX : ReadCompiledProject(walk, file, kids);
    for (const VbaModuleEntry& m : modules) {
        if (!m.HasTextOffset) continue;  // left to the byte search
        const uint32_t id = FindModuleStream(file, kids, m);
        if (id == kCfbNoStream || walk.ModuleOffset.count(id) != 0) continue;
        walk.ModuleOffset[id] = m.TextOffset;
        walk.ModuleKinds[id] = KindOf(m, kinds);
        if (project != SIZE_MAX) walk.ModuleProject[id] = project;
    }
}

// A module's source container starts at `container`: decompress it and write
// (or keep) its whole text under the stream's name. Returns what the listing
// line says of it: "" when it was extracted whole.
std::string ExtractMacroSource(InfoWalk& w, uint32_t depth, ByteView container, ModuleKind kind,
                               const PcodeProject* project = nullptr, ByteView stream = {}, uint32_t textOffset = 0) {
    InfoWalk& walk = Top(w);
    ModuleReport m;
    m.ProjectPath = (w.Part.empty() ? "" : w.Part + ":") + PathText(w.Path, depth);
    m.StreamPath = (w.Part.empty() ? "" : w.Part + ":") + PathText(w.Path, depth + 1);
    const std::string name = CfbNameUtf8(w.Path[depth], false);
    m.ModuleName = name;
    m.Kind = ModuleKindName(kind);
    if (walk.WriteFiles)
        NoteMacroFound(*walk.Run, walk.Macros);
    else
        walk.Macros.MacroFound = true;
    std::vector<uint8_t>& text = walk.InflateBuffer;
    text.clear();
    bool clean = true;
    const bool budget = InflateIn(walk, container, kMacroTextLimit, &text, &clean);
    std::string problem;
    if (budget)
        problem = kBudgetProblem;
    else if (!clean && text.empty())
        problem = "its compressed source cannot be decompressed";
    else if (text.size() >= kMacroTextLimit)
        problem = "its text is cut at 16777215 bytes";
    m.TextLength = text.size();
    if (!text.empty()) m.TextSha256 = Sha256Hex(ByteView{text.data(), text.size()});
    if (!text.empty() && walk.WriteFiles) {
        const std::string err = WriteMacroFile(*walk.Run, walk.Macros, name, text.data(), text.size(), &m.FileName);
        if (!err.empty()) {
            m.FileName.clear();
            m.NotWritten = err;
            if (walk.FirstWriteError.empty()) walk.FirstWriteError = err;
        }
    } else if (!text.empty() && walk.Listing && walk.KeepTexts) {
        walk.Found.push_back(FoundModule{name, text});
    }
    std::string note;
    if (!problem.empty()) {
        walk.Incomplete = true;
        note = (text.empty() ? "NOT EXTRACTED: " : "EXTRACTED IN PART: ") + problem;
        if (m.NotWritten.empty()) m.NotWritten = note;
    }
    if (walk.Run->JsonCode) {
        if (text.size() <= kJsonCodeBytesLimit - walk.InlineCodeBytes) {
            walk.InlineCodeBytes += text.size();
            m.Code.assign(reinterpret_cast<const char*>(text.data()), text.size());
            m.HasCode = true;
        } else {
            m.CodeCut = true;
        }
    }
    ScanPartWithRules(*walk.Run, ByteView{text.data(), text.size()}, "vba source", m.StreamPath);
    VbaAnalysis analysis;
    AnalyzeVbaModule(ByteView{text.data(), text.size()}, name, &analysis);
    AddModuleRows(analysis, m.ModuleName, m.StreamPath, &walk.Analysis);
    if (walk.Listing) KeepForFolding(&walk.Folds, m.ProjectPath, m.ModuleName, m.StreamPath, ByteView{text.data(), text.size()});
    // A text cut at a limit would make the compiled code look stomped.
    if (project != nullptr && project->Decodable && problem.empty())
        CompareCompiledCode(w, *project, stream, textOffset, ByteView{text.data(), text.size()}, m);
    walk.Modules.push_back(std::move(m));
    return note;
}

ModuleKind KindFor(const InfoWalk& walk, uint32_t id) {
    const auto it = walk.ModuleKinds.find(id);
    return it == walk.ModuleKinds.end() ? ModuleKind::Unknown : it->second;
}

// The macro check of one stream: a module named by its storage's `dir` is
// taken from its MODULEOFFSET; any other stream that begins 01 16 01 is
// searched for its container start.
std::string InspectModuleStream(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth) {
    std::vector<uint8_t> bytes;
    const auto named = walk.ModuleOffset.find(id);
    if (named != walk.ModuleOffset.end()) {
        ReadCfbStream(file, id, UINT64_MAX, &bytes);
        const uint32_t start = named->second;
        if (start < bytes.size() && bytes[start] == 0x01) {
            const auto project = walk.ModuleProject.find(id);
            const ByteView stream{bytes.data(), bytes.size()};
            return ExtractMacroSource(walk, depth, TailView(stream, start), KindFor(walk, id),
                                      project == walk.ModuleProject.end() ? nullptr : &walk.Projects[project->second],
                                      stream, start);
        }
        return "";
    }
    ReadCfbStream(file, id, sizeof kModuleSignature, &bytes);
    if (bytes.size() < sizeof kModuleSignature || std::memcmp(bytes.data(), kModuleSignature, sizeof kModuleSignature) != 0)
        return "";
    bytes.clear();
    ReadCfbStream(file, id, UINT64_MAX, &bytes);
    uint32_t start = 0;
    const ByteView stream{bytes.data(), bytes.size()};
    if (FindContainerStart(stream, &start))
        return ExtractMacroSource(walk, depth, TailView(stream, start), ModuleKind::Unknown);
    return "";
}

void DescribeStream(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth, ListedElement* el) {
    el->NotExtracted = InspectModuleStream(walk, file, id, depth);
    for (const auto& [dirId, note] : walk.DirNotes)
        if (dirId == id) el->NotExtracted = note;
    const CfbEntry& e = CfbEntryAt(file, id);
    const CfbLayout& lay = CfbStreamLayout(file, id);
    uint64_t offset = 0;
    el->HasOffset = lay.Length > 0 && CfbStreamOffset(file, id, &offset);
    el->Offset = offset;
    el->HasLength = true;
    el->Length = lay.Length;
    if (lay.Damage != CfbDamage::None) {
        std::string d = std::to_string(e.Size) + " bytes declared, " + DamageText(lay.Damage, lay.DamageAt);
        // Sector numbers of a small stream count 64-byte sectors of the mini stream.
        if (lay.InMiniStream && CfbDamageShowsId(lay.Damage) && lay.Damage != CfbDamage::ChainHitsMarker &&
            lay.Damage != CfbDamage::MiniStreamMissing)
            d += " of the mini stream";
        el->Damage.push_back(d);
    }
    if (e.Child != kCfbNoStream) el->Damage.push_back(CfbDamageText(CfbDamage::StreamHasChildren));
}

// Collects a storage's children, reads its VBA project if it holds one, and
// queues the children (first child on top) one level deeper.
void ExpandStorage(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth, std::vector<Pending>* stack,
                   CfbChildren* kids) {
    CollectCfbChildren(file, id, &walk.Listed, kids);
    if (walk.Listing) {
        static const std::u16string kProjectName = u"PROJECT";
        for (uint32_t kid : kids->Ids) {
            const CfbEntry& e = CfbEntryAt(file, kid);
            if (e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), kProjectName)) {
                walk.ProjectStreams[id] = kid;
                break;
            }
        }
    }
    if (walk.StorageSeen != nullptr) walk.StorageSeen(walk, file, id, *kids);
    // SCAN reads the modules too when the analyst's rules are to see them.
    if (walk.Listing || walk.Run->Rules != nullptr) ReadProjectModules(walk, file, *kids);
    for (size_t i = kids->Ids.size(); i > 0; --i) stack->push_back(Pending{kids->Ids[i - 1], depth});
}

}  // namespace

void WalkStorage(InfoWalk& walk, CfbFile& file) {
    ClearCfbEntrySet(&walk.Listed);
    walk.ModuleOffset.clear();
    walk.ModuleKinds.clear();
    walk.Projects.clear();
    walk.ModuleProject.clear();
    walk.ProjectStreams.clear();
    walk.ProjectKinds.clear();
    TakeCfbEntry(file, kCfbRootId, &walk.Listed);
    // One decompression budget per run, set by the input itself: a nested
    // compound file draws on it and never adds to it.
    if (walk.Parent == nullptr && walk.InflateBudget == 0)
        walk.InflateBudget = kMacroTextLimit + kInflatePerFileByte * uint64_t{file.Image.size};
    ReportSink& sink = *walk.Run->Sink;

    std::vector<Pending> stack;
    walk.StorageIds.assign(1, kCfbRootId);
    CfbChildren kids;
    ExpandStorage(walk, file, kCfbRootId, 0, &stack, &kids);
    // The root's damage: the listing's own line for the input, a part line
    // (which SCAN shows too) for a nested compound file.
    if (kids.Damage != CfbDamage::None && (walk.Listing || walk.Parent != nullptr)) {
        if (walk.Parent == nullptr) {
            sink.TreeDamage(TreeDamageText(kids));
        } else {
            PartEvent p;
            p.Depth = walk.DepthBase;
            p.Shape = PartShape::RootDamage;
            p.Where = walk.Part;
            p.Detail = TreeDamageText(kids);
            sink.Part(p);
        }
    }
    ListedElement el;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const CfbEntry& e = CfbEntryAt(file, p.Id);
        walk.Path.resize(p.Depth);
        walk.Path.emplace_back(CfbEntryName(e));
        walk.StorageIds.resize(p.Depth + 1);
        if (e.Type == kCfbTypeStorage) walk.StorageIds.push_back(p.Id);
        if (!walk.Listing) {
            if (e.Type == kCfbTypeStorage) ExpandStorage(walk, file, p.Id, p.Depth + 1, &stack, &kids);
            else if (e.Type == kCfbTypeStream) {
                if (walk.Run->Rules != nullptr) InspectModuleStream(walk, file, p.Id, p.Depth);
                if (walk.StreamHook != nullptr) walk.StreamHook(walk, file, p.Id, walk.DepthBase + p.Depth);
            }
            continue;
        }
        el = ListedElement{};
        el.Depth = walk.DepthBase + p.Depth;
        // Names that reach the output are paid for from the run's budget:
        // a nested tree repeats its part's name on every element, and the
        // report gives every element its whole path.
        el.Part = walk.Part;
        if (!el.Part.empty() && !TakeNameBytes(&walk.Run->Budget, el.Part.size())) el.Part = walk.PartNumber;
        walk.PathBytes.resize(p.Depth);
        // A name in the report's path costs its quotes and comma too.
        walk.PathBytes.push_back((p.Depth == 0 ? 0 : walk.PathBytes[p.Depth - 1]) + CfbEntryName(e).size() + 3);
        el.PathCut = !TakeNameBytes(&walk.Run->Budget, walk.PathBytes.back());
        el.ListingName = TerminalSafe(CfbNameUtf8(CfbEntryName(e), true));
        el.Type = e.Type <= kCfbTypeProperty ? e.Type : 0;
        if (e.Type == kCfbTypeStorage) {
            ExpandStorage(walk, file, p.Id, p.Depth + 1, &stack, &kids);
            if (kids.Damage != CfbDamage::None) el.Damage.push_back(TreeDamageText(kids));
        } else if (e.Type == kCfbTypeStream) {
            DescribeStream(walk, file, p.Id, p.Depth, &el);
        }
        el.Path = &walk.Path;
        sink.Element(el);
        if (e.Type == kCfbTypeStream && walk.StreamHook != nullptr) walk.StreamHook(walk, file, p.Id, walk.DepthBase + p.Depth);
    }
}

void ReportMacros(InfoWalk& walk) {
    MacroSummary s;
    s.Found = walk.Macros.MacroFound;
    s.Undecoded = walk.UndecodedProjects;
    s.Directory = walk.Macros.MacroDirectory;
    s.Modules = &walk.Modules;
    s.ExcelMacros = walk.ExcelMacros;
    for (const ModuleReport& m : walk.Modules) {
        if (!m.FileName.empty() && m.FileName != m.ModuleName) s.Renamed.push_back(&m);
        if (!m.NotWritten.empty()) s.Missing.push_back(&m);
    }
    walk.Run->Sink->MacroReport(s);
    // Items over the run's limit were not listed nor analysed.
    if (walk.Metadata.LimitReached) walk.Incomplete = true;
    walk.Run->Sink->Metadata(walk.Metadata);
    AddFoldedRows(walk.Folds, &walk.Analysis);
    // Analysis dropped at a limit (named in the report's notes): the run
    // cannot say it saw everything.
    if (walk.Analysis.LimitReached) walk.Run->Incomplete = true;
    BuildSummary(&walk.Analysis, walk.Encrypted || walk.Run->Encrypted);
    walk.Run->Sink->Analysis(walk.Analysis);
}

int ListCompoundFile(InfoWalk& walk, ByteView image) {
    RunState& rs = *walk.Run;
    for (char* p = rs.BaseName; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    rs.Sink->ListingHeader(rs.BaseName);
    CfbFile file;
    const CfbOpenError err = OpenCfb(image, &file);
    if (err != CfbOpenError::None) {
        rs.Sink->Failure(kStatusUnreadable, "\nUnable to read the OLE structure of " + TerminalSafe(rs.InputPath) +
                                                ": " + CfbOpenErrorText(err) + "\n");
        return kStatusUnreadable;
    }
    WalkStorage(walk, file);
    if (walk.TreeHook != nullptr) walk.TreeHook(walk, file);
    ReportMacros(walk);
    return FinishInfo(walk);
}

int FinishInfo(InfoWalk& walk) {
    RunState& rs = *walk.Run;
    if (walk.Macros.MacroFound && walk.WriteFiles && walk.Macros.DirFd < 0) {
        rs.Sink->Failure(kStatusMacroCreate, "Cannot create " + TerminalSafe(walk.Macros.MacroDirectory) + ": " +
                                                 std::string(std::strerror(walk.Macros.FolderError)) + "\n");
        return kStatusMacroCreate;
    }
    if (!walk.FirstWriteError.empty()) {
        rs.Sink->Failure(kStatusMacroCreate, walk.FirstWriteError + "\n");
        return kStatusMacroCreate;
    }
    if (walk.Encrypted || rs.Encrypted) {
        rs.Sink->Failure(kStatusEncrypted, "\nEncrypted content was not analysed\n");
        return kStatusEncrypted;
    }
    if (walk.Incomplete || rs.Incomplete) {
        bool moduleNamed = false;
        for (const ModuleReport& m : walk.Modules) moduleNamed = moduleNamed || !m.NotWritten.empty();
        rs.Sink->Failure(kStatusIncomplete, moduleNamed ? "\nMacro extraction incomplete: see the modules named above\n"
                                                        : "\nAnalysis incomplete: a limit or damage kept part of the file "
                                                          "out (see the lines above)\n");
        return kStatusIncomplete;
    }
    return kStatusDone;
}
