// INFO mode: the storage tree listing of a compound file and the extraction
// of the VBA macro source held in its module streams.
#include "storage/info_mode.h"

#include <algorithm>
#include <cstring>

#include "driver/console.h"
#include "storage/info_listing.h"
#include "storage/ovba.h"

namespace {

constexpr size_t kHeaderDashes = 17;
constexpr size_t kMaxNameDashes = 62;
constexpr size_t kMacroBoxDashes = 77;
constexpr size_t kNoMacroDashes = 23;
constexpr uint32_t kMaxIndent = 256;
// Decompressed bytes (dir streams and module texts together) allowed per byte
// of input, beyond one full module text. Real projects inflate about fourfold;
// a hostile container could reach some 680-fold per stream.
constexpr uint64_t kInflatePerFileByte = 16;
// A decompressed `dir` stream is a few kilobytes; this only bounds a hostile one.
constexpr size_t kDirTextLimit = kMacroTextLimit;
constexpr uint8_t kModuleSignature[3] = {0x01, 0x16, 0x01};
constexpr char16_t kDirStreamName[] = u"dir";

struct Pending {
    uint32_t Id;
    uint32_t Depth;
};

void PrintDashes(FILE* out, size_t n) { PrintRepeated(out, '-', n); }

// One blank per level. A hostile file can nest storages as deep as it has
// entries, which would make the output grow with the square of its size, so
// past kMaxIndent levels the line carries the depth as a number instead.
void PrintIndent(FILE* out, uint32_t depth) {
    if (depth <= kMaxIndent) {
        PrintRepeated(out, ' ', depth);
        return;
    }
    PrintRepeated(out, ' ', kMaxIndent);
    std::fprintf(out, "[depth %u] ", depth);
}

// " - DAMAGED: <words>[ 0x<id>]" for one recorded problem.
void PrintDamage(FILE* out, CfbDamage d, uint32_t at) {
    std::fprintf(out, " - DAMAGED: %s", CfbDamageText(d));
    if (CfbDamageShowsId(d)) std::fprintf(out, " 0x%x", at);
}

void PrintTreeDamage(FILE* out, const CfbChildren& kids) {
    if (kids.Damage == CfbDamage::None) return;
    PrintDamage(out, kids.Damage, kids.DamageAt);
    if (kids.MoreDamage > 0) std::fprintf(out, " (and %u more problems)", kids.MoreDamage);
}

// Decompresses a container within what is left of the run's budget.
void Inflate(InfoWalk& walk, ByteView container, size_t limit, std::vector<uint8_t>* out) {
    const size_t allowed = static_cast<size_t>(std::min<uint64_t>(limit, walk.InflateBudget));
    DecompressContainer(container, allowed, out);
    walk.InflateBudget -= std::min<uint64_t>(walk.InflateBudget, out->size());
}

// Code-page text compared as Latin-1; the names that matter here are ASCII.
std::u16string WidenBytes(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return w;
}

// The child stream a module record names: by MODULESTREAMNAME in the code
// page, then its Unicode form, then by MODULENAME. kCfbNoStream when none.
uint32_t FindModuleStream(const CfbFile& file, const CfbChildren& kids, const VbaModuleEntry& m) {
    const std::u16string candidates[] = {WidenBytes(m.StreamName), m.StreamNameUnicode, WidenBytes(m.ModuleName)};
    for (const std::u16string& want : candidates) {
        if (want.empty()) continue;
        // The children are in canonical order: search the run of equal names.
        auto it = std::lower_bound(kids.Ids.begin(), kids.Ids.end(), want, [&file](uint32_t id, const std::u16string& w) {
            return CompareCfbNames(CfbEntryName(file.Entries[id]), w) < 0;
        });
        for (; it != kids.Ids.end() && CfbNamesEqual(CfbEntryName(file.Entries[*it]), want); ++it)
            if (file.Entries[*it].Type == kCfbTypeStream) return *it;
    }
    return kCfbNoStream;
}

// When a storage holds a `dir` stream, its modules are read from it before
// any of the storage's streams is listed: each named module stream remembers
// where its source starts.
void ReadProjectModules(InfoWalk& walk, CfbFile& file, const CfbChildren& kids) {
    uint32_t dirId = kCfbNoStream;
    for (uint32_t id : kids.Ids) {
        const CfbEntry& e = file.Entries[id];
        if (e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), kDirStreamName)) {
            dirId = id;
            break;
        }
    }
    if (dirId == kCfbNoStream) return;
    std::vector<uint8_t> packed;
    ReadCfbStream(file, dirId, UINT64_MAX, &packed);
    if (packed.empty()) return;
    std::vector<uint8_t>& dir = walk.InflateBuffer;
    dir.clear();
    Inflate(walk, ByteView{packed.data(), packed.size()}, kDirTextLimit, &dir);
    std::vector<VbaModuleEntry> modules;
    ParseDirStream(ByteView{dir.data(), dir.size()}, &modules);
    for (const VbaModuleEntry& m : modules) {
        if (!m.HasTextOffset) continue;  // left to the byte search
        const uint32_t id = FindModuleStream(file, kids, m);
        if (id == kCfbNoStream || walk.NamedModule[id] != 0) continue;
        walk.NamedModule[id] = 1;
        walk.ModuleOffset[id] = m.TextOffset;
    }
}

// A module's source container starts at `container`: decompress it, cut the
// text at its first zero byte and write it (or keep it) under the stream's name.
void ExtractMacroSource(InfoWalk& walk, const std::string& name, ByteView container) {
    if (walk.WriteFiles)
        NoteMacroFound(*walk.Run, walk.Macros);
    else
        walk.Macros.MacroFound = true;
    std::vector<uint8_t>& text = walk.InflateBuffer;
    text.clear();
    Inflate(walk, container, kMacroTextLimit, &text);
    const auto zero = std::find(text.begin(), text.end(), uint8_t{0});
    const size_t len = static_cast<size_t>(zero - text.begin());
    if (len == 0) return;
    if (walk.WriteFiles)
        WriteMacroFile(*walk.Run, walk.Macros, name, text.data(), len);
    else
        walk.Found.push_back(FoundModule{name, std::vector<uint8_t>(text.begin(), zero)});
}

// The macro check of one stream: a module named by its storage's `dir` is
// taken from its MODULEOFFSET; any other stream that begins 01 16 01 is
// searched for its container start.
void InspectModuleStream(InfoWalk& walk, CfbFile& file, uint32_t id) {
    const std::string name = CfbNameUtf8(CfbEntryName(file.Entries[id]), false);
    std::vector<uint8_t> bytes;
    if (walk.NamedModule[id] != 0) {
        ReadCfbStream(file, id, UINT64_MAX, &bytes);
        const uint32_t start = walk.ModuleOffset[id];
        if (start < bytes.size() && bytes[start] == 0x01)
            ExtractMacroSource(walk, name, TailView(ByteView{bytes.data(), bytes.size()}, start));
        return;
    }
    ReadCfbStream(file, id, sizeof kModuleSignature, &bytes);
    if (bytes.size() < sizeof kModuleSignature || std::memcmp(bytes.data(), kModuleSignature, sizeof kModuleSignature) != 0)
        return;
    bytes.clear();
    ReadCfbStream(file, id, UINT64_MAX, &bytes);
    uint32_t start = 0;
    const ByteView stream{bytes.data(), bytes.size()};
    if (FindContainerStart(stream, &start)) ExtractMacroSource(walk, name, TailView(stream, start));
}

void PrintStreamLabel(InfoWalk& walk, CfbFile& file, uint32_t id) {
    FILE* out = walk.Out;
    std::fputs("   [TYPE: Stream", out);
    InspectModuleStream(walk, file, id);
    const CfbEntry& e = file.Entries[id];
    const CfbLayout& lay = CfbStreamLayout(file, id);
    uint64_t offset = 0;
    if (lay.Length > 0 && CfbStreamOffset(file, id, &offset))
        std::fprintf(out, " - OFFSET: 0x%llx", static_cast<unsigned long long>(offset));
    std::fprintf(out, " - LEN: %llu", static_cast<unsigned long long>(lay.Length));
    if (lay.Damage != CfbDamage::None) {
        std::fprintf(out, " - DAMAGED: %llu bytes declared, %s", static_cast<unsigned long long>(e.Size),
                     CfbDamageText(lay.Damage));
        if (CfbDamageShowsId(lay.Damage)) std::fprintf(out, " 0x%x", lay.DamageAt);
        // Sector numbers of a small stream count 64-byte sectors of the mini stream.
        if (lay.InMiniStream && CfbDamageShowsId(lay.Damage) && lay.Damage != CfbDamage::ChainHitsMarker &&
            lay.Damage != CfbDamage::MiniStreamMissing)
            std::fputs(" of the mini stream", out);
    }
    if (e.Child != kCfbNoStream) PrintDamage(out, CfbDamage::StreamHasChildren, 0);
    std::fputs("]\n", out);
}

// Collects a storage's children, reads its VBA project if it holds one, and
// queues the children (first child on top) one level deeper.
void ExpandStorage(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth, std::vector<Pending>* stack,
                   CfbChildren* kids) {
    CollectCfbChildren(file, id, &walk.Listed, kids);
    ReadProjectModules(walk, file, *kids);
    for (size_t i = kids->Ids.size(); i > 0; --i) stack->push_back(Pending{kids->Ids[i - 1], depth});
}

}  // namespace

void PrintInfoHeader(InfoWalk& walk) {
    RunState& rs = *walk.Run;
    for (char* p = rs.BaseName; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    const size_t dashes = std::min(std::strlen(rs.BaseName), kMaxNameDashes);
    std::fputs("\n", walk.Out);
    PrintDashes(walk.Out, kHeaderDashes + dashes);
    std::fputs("\n", walk.Out);
    SetConsoleAttribute(rs, kAttrCyan);
    std::fprintf(walk.Out, "[OLE Struct of: %s]\n", rs.BaseName);
    SetConsoleAttribute(rs, kAttrNormal);
    PrintDashes(walk.Out, kHeaderDashes + dashes);
    std::fputs("\n", walk.Out);
}

void WalkStorage(InfoWalk& walk, CfbFile& file) {
    const size_t n = file.Entries.size();
    walk.Listed.assign(n, 0);
    walk.NamedModule.assign(n, 0);
    walk.ModuleOffset.assign(n, 0);
    walk.Listed[kCfbRootId] = 1;
    walk.InflateBudget = kMacroTextLimit + kInflatePerFileByte * uint64_t{file.Image.size};

    std::vector<Pending> stack;
    CfbChildren kids;
    ExpandStorage(walk, file, kCfbRootId, 0, &stack, &kids);
    if (kids.Damage != CfbDamage::None) {
        std::fputs("[Root Entry", walk.Out);
        PrintTreeDamage(walk.Out, kids);
        std::fputs("]\n", walk.Out);
    }
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const CfbEntry& e = file.Entries[p.Id];
        PrintIndent(walk.Out, p.Depth);
        std::fputs(CfbNameUtf8(CfbEntryName(e), true).c_str(), walk.Out);
        switch (e.Type) {
            case kCfbTypeStorage:
                ExpandStorage(walk, file, p.Id, p.Depth + 1, &stack, &kids);
                std::fputs("   [TYPE: Storage", walk.Out);
                PrintTreeDamage(walk.Out, kids);
                std::fputs("]\n", walk.Out);
                break;
            case kCfbTypeStream:
                PrintStreamLabel(walk, file, p.Id);
                break;
            case kCfbTypeLockBytes:
                std::fputs("   [TYPE: Lockbytes]\n", walk.Out);
                break;
            case kCfbTypeProperty:
                std::fputs("   [TYPE: Property]\n", walk.Out);
                break;
            default:
                std::fputs("   [TYPE: Unknown]\n", walk.Out);
                break;
        }
    }
}

void PrintMacroReport(InfoWalk& walk) {
    FILE* out = walk.Out;
    if (walk.Macros.MacroFound) {
        PrintDashes(out, kMacroBoxDashes);
        std::fputs("\n", out);
        SetConsoleAttribute(*walk.Run, kAttrYellow);
        std::fputs("                VB-MACRO CODE WAS FOUND INSIDE THIS FILE!\n", out);
        std::fprintf(out, "               The decompressed Macro code was stored here:\n\n------> %s\n",
                     walk.Macros.MacroDirectory.c_str());
        SetConsoleAttribute(*walk.Run, kAttrNormal);
        PrintDashes(out, kMacroBoxDashes);
        std::fputs("\n", out);
        return;
    }
    PrintDashes(out, kNoMacroDashes);
    std::fputs("\nNo VB-Macro code found!\n", out);
}

int ListCompoundFile(InfoWalk& walk) {
    PrintInfoHeader(walk);
    CfbFile file;
    const CfbOpenError err = OpenCfb(ImageView(*walk.Run), &file);
    if (err != CfbOpenError::None) {
        std::fprintf(walk.Out, "\nUnable to read the OLE structure of %s: %s\n", walk.Run->InputPath.c_str(),
                     CfbOpenErrorText(err));
        return kStatusUnreadable;
    }
    WalkStorage(walk, file);
    PrintMacroReport(walk);
    return kStatusDone;
}

void RunInfoMode(RunState& rs) {
    InfoWalk walk;
    walk.Run = &rs;
    walk.Out = stdout;
    walk.WriteFiles = true;
    EndRun(ListCompoundFile(walk));
}
