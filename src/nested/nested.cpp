#include "nested/nested.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/digest.h"
#include "base/inflate.h"
#include "base/limits.h"
#include "base/term_text.h"
#include "container/mime.h"
#include "container/rtf.h"
#include "container/zip.h"
#include "crypto/office_crypto.h"
#include "embedded/encryption.h"
#include "embedded/ole10native.h"
#include "embedded/ppt_records.h"
#include "scan/scan.h"
#include "storage/cfb.h"

namespace {

constexpr char16_t kPptDocument[] = u"PowerPoint Document";
constexpr char16_t kOle10Native[] = u"\x01Ole10Native";
constexpr char16_t kEncryptionInfo[] = u"EncryptionInfo";
constexpr char16_t kEncryptedPackage[] = u"EncryptedPackage";
constexpr char16_t kWorkbook[] = u"Workbook";

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

bool IsCompound(ByteView v) {
    return v.size >= sizeof kCompoundSignature && std::memcmp(v.data, kCompoundSignature, sizeof kCompoundSignature) == 0;
}

// Run-wide bookkeeping of what all nested objects may still take.
struct Budget {
    uint64_t* BytesLeft;
    bool* Incomplete;
    // The limit for one object: its own, cut to what the run has left.
    size_t Allow(uint64_t own) const { return static_cast<size_t>(std::min(own, *BytesLeft)); }
    void Take(size_t n) { *BytesLeft -= std::min<uint64_t>(*BytesLeft, n); }
};

// ---- Reading what a compound file carries ---------------------------------

// One object found inside a compound file's stream.
struct Carried {
    std::string Kind;       // "compound file", "ExOleObjStg"
    std::string Where;      // the stream's path
    uint64_t Offset = 0;    // inside the stream
    bool Compressed = false;
    std::vector<uint8_t> Bytes;
    std::string Problem;
};

std::string StreamPath(const std::vector<std::u16string>& path) {
    std::string s;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) s += '/';
        s += CfbNameUtf8(path[i], true);
    }
    return TerminalSafe(s);
}

// The ExOleObjStg records of a PowerPoint Document stream, and a stream
// that is itself a compound file.
void FindCarried(CfbFile& file, uint32_t id, const std::string& where, Budget& budget, std::vector<Carried>* out) {
    const CfbEntry& e = CfbEntryAt(file, id);
    if (CfbNamesEqual(CfbEntryName(e), kPptDocument)) {
        std::vector<uint8_t> stream;
        ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
        PptRecordWalk walk;
        WalkPptRecords(ByteView{stream.data(), stream.size()}, &walk);
        for (const PptOleObject& o : walk.OleObjects) {
            Carried c;
            c.Kind = "ExOleObjStg";
            c.Where = where;
            c.Offset = o.Offset;
            c.Compressed = o.Compressed;
            PptOleBytes bytes;
            ReadPptOleObject(o, budget.Allow(kEmbeddedInflateLimit), &bytes);
            budget.Take(bytes.Bytes.size());
            c.Bytes = std::move(bytes.Bytes);
            if (bytes.End == InflateEnd::Limit) {
                c.Problem = "limit reached: only the first " + std::to_string(c.Bytes.size()) + " bytes read";
                *budget.Incomplete = true;
            } else if (bytes.End != InflateEnd::Complete) {
                c.Problem = std::string("DAMAGED: ") + InflateEndText(bytes.End);
            } else if (o.Clipped) {
                c.Problem = "DAMAGED: record longer than its container";
            }
            out->push_back(std::move(c));
        }
        if (walk.OleObjectLimitReached || walk.RecordLimitReached || walk.DepthLimitReached) *budget.Incomplete = true;
        return;
    }
    std::vector<uint8_t> head;
    ReadCfbStream(file, id, sizeof kCompoundSignature, &head);
    if (!IsCompound(ByteView{head.data(), head.size()})) return;
    Carried c;
    c.Kind = "compound file";
    c.Where = where;
    const uint64_t size = CfbEntryAt(file, id).Size;
    ReadCfbStream(file, id, budget.Allow(size), &c.Bytes);
    budget.Take(c.Bytes.size());
    if (c.Bytes.size() < size && *budget.BytesLeft == 0) {
        c.Problem = "limit reached";
        *budget.Incomplete = true;
    }
    out->push_back(std::move(c));
}

std::string CarriedText(const Carried& c) {
    std::string t = "EMBEDDED " + c.Kind + " - IN: " + c.Where + " - AT: " + Hex(c.Offset) + " - " +
                    (c.Compressed ? "zlib-compressed" : "stored") + " - SIZE: " + std::to_string(c.Bytes.size());
    if (!IsCompound(ByteView{c.Bytes.data(), c.Bytes.size()})) t += " - not a compound file";
    if (!c.Problem.empty()) t += " - " + c.Problem;
    return t;
}

PartEvent CarriedEvent(const Carried& c, uint32_t depth) {
    PartEvent p;
    p.Depth = depth;
    p.Kind = c.Kind;
    // The name the elements of its tree carry as their part.
    p.Where = c.Where + "@" + Hex(c.Offset);
    p.Offset = c.Offset;
    p.Size = c.Bytes.size();
    p.Compressed = c.Compressed;
    p.Problem = c.Problem;
    p.Text = CarriedText(c);
    return p;
}

// ---- INFO --------------------------------------------------------------------

InfoWalk& Outermost(InfoWalk& walk) {
    InfoWalk* w = &walk;
    while (w->Parent != nullptr) w = w->Parent;
    return *w;
}

uint32_t NestingOf(const InfoWalk& walk) {
    uint32_t n = 0;
    for (const InfoWalk* w = &walk; w->Parent != nullptr; w = w->Parent) ++n;
    return n;
}

Budget BudgetOf(InfoWalk& walk) {
    InfoWalk& t = Outermost(walk);
    return Budget{&t.NestedBytesLeft, &t.Incomplete};
}

void StreamContent(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth);
void ListAny(InfoWalk& walk, ByteView bytes, uint32_t depth, const std::string& part, uint32_t nesting);

// Lists a compound file found inside another, one level below its line.
void ListNestedCompound(InfoWalk& parent, ByteView bytes, uint32_t depth, const std::string& part) {
    RunState& rs = *parent.Run;
    if (NestingOf(parent) + 1 > kNestingDepthLimit) {
        PartEvent p;
        p.Depth = depth;
        p.Kind = "limit";
        p.Where = part;
        p.Text = "NOT OPENED: nesting deeper than " + std::to_string(kNestingDepthLimit) + " levels";
        rs.Sink->Part(p);
        Outermost(parent).Incomplete = true;
        return;
    }
    CfbFile file;
    const CfbOpenError err = OpenCfb(bytes, &file);
    if (err != CfbOpenError::None) {
        PartEvent p;
        p.Depth = depth;
        p.Kind = "unreadable";
        p.Where = part;
        p.Text = std::string("UNREADABLE: ") + CfbOpenErrorText(err);
        rs.Sink->Part(p);
        return;
    }
    InfoWalk child;
    child.Run = parent.Run;
    child.Parent = &parent;
    child.DepthBase = depth;
    child.Part = part;
    child.StreamHook = StreamContent;
    child.WriteFiles = Outermost(parent).WriteFiles;
    WalkStorage(child, file);
}

// A packaged file: listed (label, original path, size, digest, what it
// is), written into the objects folder, and opened when it is itself a
// compound file.
void ReportPackage(InfoWalk& walk, const Ole10Native& pkg, uint32_t depth, const std::string& where) {
    InfoWalk& t = Outermost(walk);
    PayloadEvent p;
    p.Depth = depth;
    p.Where = where;
    p.Label = pkg.Label;
    p.OriginalPath = pkg.OriginalPath;
    p.Size = pkg.Data.size;
    p.Sha256 = Sha256Hex(pkg.Data);
    const PackageClass cls = ClassifyPackage(pkg);
    p.Class = cls.Kind == PackageKind::Executable ? std::string("executable (") + cls.Why + ")"
              : cls.Kind == PackageKind::Script   ? std::string("script (") + cls.Why + ")"
                                                  : std::string("other");
    if (pkg.DataClipped) p.Problem = "DAMAGED: " + std::to_string(pkg.ClaimedDataSize) + " bytes claimed";
    if (t.WriteFiles && pkg.Data.size > 0) {
        // The file's own name: the last part of the label, else of the path.
        std::string name = pkg.Label.empty() ? pkg.OriginalPath : pkg.Label;
        const size_t cut = name.find_last_of("/\\");
        if (cut != std::string::npos) name = name.substr(cut + 1);
        NoteMacroFound(*t.Run, t.Objects);
        const std::string err = WriteMacroFile(*t.Run, t.Objects, name, pkg.Data.data, pkg.Data.size, &p.FileName);
        if (!err.empty()) {
            p.FileName.clear();
            p.Problem = err;
            if (t.FirstWriteError.empty()) t.FirstWriteError = err;
        } else {
            p.FileName = t.Objects.MacroDirectory + "/" + p.FileName;
        }
    }
    t.Run->Sink->Payload(p);
    if (IsCompound(pkg.Data)) ListNestedCompound(walk, pkg.Data, depth + 1, where);
}

void ListPackage(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth, const std::string& where) {
    std::vector<uint8_t> stream;
    ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
    Ole10Native pkg;
    if (ParseOle10Native(ByteView{stream.data(), stream.size()}, &pkg)) ReportPackage(walk, pkg, depth, where);
}

// After a stream's line: what the stream carries.
void StreamContent(InfoWalk& walk, CfbFile& file, uint32_t id, uint32_t depth) {
    const std::string where = (walk.Part.empty() ? "" : walk.Part + ":") + StreamPath(walk.Path);
    if (CfbNamesEqual(CfbEntryName(CfbEntryAt(file, id)), kOle10Native)) {
        ListPackage(walk, file, id, depth + 1, where);
        return;
    }
    std::vector<Carried> carried;
    Budget budget = BudgetOf(walk);
    FindCarried(file, id, where, budget, &carried);
    for (const Carried& c : carried) {
        walk.Run->Sink->Part(CarriedEvent(c, depth + 1));
        const ByteView bytes{c.Bytes.data(), c.Bytes.size()};
        if (IsCompound(bytes)) ListNestedCompound(walk, bytes, depth + 2, where + "@" + Hex(c.Offset));
    }
}

// ---- Containers (INFO) ----------------------------------------------------------

void PartLine(RunState& rs, uint32_t depth, const std::string& kind, const std::string& where, uint64_t offset,
              uint64_t size, bool compressed, const std::string& text, const std::string& problem) {
    PartEvent p;
    p.Depth = depth;
    p.Kind = kind;
    p.Where = where;
    p.Offset = offset;
    p.Size = size;
    p.Compressed = compressed;
    p.Problem = problem;
    p.Text = problem.empty() ? text : text + " - " + problem;
    rs.Sink->Part(p);
}

std::string ZipProblems(uint32_t bits, const char* (*text)(uint32_t)) {
    std::string s;
    for (uint32_t b = 1; b != 0; b <<= 1) {
        if ((bits & b) == 0) continue;
        s += s.empty() ? "DAMAGED: " : ", ";
        s += text(b);
    }
    return s;
}

void ListZip(InfoWalk& walk, ByteView image, uint32_t depth, const std::string& where, uint32_t nesting) {
    RunState& rs = *walk.Run;
    ZipPackage zip;
    const ZipOpenError err = ReadZip(image, &zip);
    if (err != ZipOpenError::None) {
        PartLine(rs, depth, "package", where, 0, image.size, false, "PACKAGE: " + where, std::string("UNREADABLE: ") + ZipOpenErrorText(err));
        return;
    }
    if (zip.Problems != 0)
        PartLine(rs, depth, "package", where, 0, image.size, false, "PACKAGE: " + where, ZipProblems(zip.Problems, ZipPackageProblemText));
    Budget budget = BudgetOf(walk);
    for (const ZipMember& m : zip.Members) {
        const std::string name = TerminalSafe(std::string(m.Name));
        std::vector<uint8_t> bytes;
        const ZipDataResult r = InflateZipMember(zip, m, budget.Allow(kZipMemberInflateLimit), &bytes);
        budget.Take(bytes.size());
        std::string problem = ZipProblems(m.Problems, ZipMemberProblemText);
        if (r.End == ZipDataEnd::Limit) {
            problem += (problem.empty() ? "" : " - ") + std::string("limit reached");
            *budget.Incomplete = true;
        } else if (r.End != ZipDataEnd::Complete) {
            problem += (problem.empty() ? "" : " - ") + std::string("DAMAGED: ") + ZipDataEndText(r.End);
        } else if (r.Crc == ZipCrc::Mismatch) {
            problem += (problem.empty() ? "" : " - ") + std::string("DAMAGED: CRC mismatch");
        }
        if ((m.Problems & kZipNameDisagrees) != 0)
            problem += " (local name: " + TerminalSafe(std::string(m.LocalName)) + ")";
        char text[160];
        std::snprintf(text, sizeof text, " - OFFSET: 0x%" PRIx64 " - STORED: %" PRIu64 " - INFLATED: %zu - METHOD: %s",
                      m.LocalOffset, m.CompressedSize, bytes.size(),
                      m.Method == 0 ? "stored" : m.Method == 8 ? "deflate" : std::to_string(m.Method).c_str());
        PartLine(rs, depth, "package part", where.empty() ? name : where + ":" + name, m.LocalOffset, bytes.size(),
                 m.Method != 0, "PART: " + name + text, problem);
        const ByteView v{bytes.data(), bytes.size()};
        ListAny(walk, v, depth + 1, where.empty() ? name : where + ":" + name, nesting + 1);
    }
}

void ListRtf(InfoWalk& walk, ByteView image, uint32_t depth, const std::string& where) {
    RunState& rs = *walk.Run;
    RtfScan scan;
    ScanRtf(image, &scan);
    for (const RtfObject& o : scan.Objects) {
        const Ole1Header& h = o.Ole;
        std::string text = "RTF OBJECT - AT: " + Hex(o.Offset) + " - DECODED: " + std::to_string(o.Data.size());
        if (h.Present) {
            text += " - CLASS: " + TerminalSafe(h.ClassName) + " - FORMAT: " +
                    (h.Format == kOle1Embedded ? "embedded" : h.Format == kOle1Linked ? "linked" : h.Format == kOle1Static ? "static" : std::to_string(h.Format)) +
                    " - NATIVE: " + std::to_string(h.NativeAvailable);
        }
        std::string problem;
        if ((o.Flags & kRtfObjectCut) != 0) {
            problem = "limit reached";
            Outermost(walk).Incomplete = true;
        }
        const std::string name = (where.empty() ? "" : where + ":") + "object@" + Hex(o.Offset);
        PartLine(rs, depth, "rtf object", name, o.Offset, o.Data.size(), false, text, problem);
        const ByteView native = Ole1Native(o);
        if (native.size == 0) continue;
        if (IsCompound(native)) {
            ListNestedCompound(walk, native, depth + 1, name);
        } else if (h.ClassName == "Package") {
            // An OLE1 Package: the native data is the packaged file's record.
            Ole10Native pkg;
            std::vector<uint8_t> framed(4, 0);
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(native.size, UINT32_MAX));
            framed[0] = static_cast<uint8_t>(n), framed[1] = static_cast<uint8_t>(n >> 8), framed[2] = static_cast<uint8_t>(n >> 16),
            framed[3] = static_cast<uint8_t>(n >> 24);
            framed.insert(framed.end(), native.data, native.data + native.size);
            if (ParseOle10Native(ByteView{framed.data(), framed.size()}, &pkg)) ReportPackage(walk, pkg, depth + 1, name);
        }
    }
    if (scan.Problems != 0) {
        std::string s;
        for (uint32_t b = 1; b != 0; b <<= 1)
            if ((scan.Problems & b) != 0) s += (s.empty() ? "" : ", ") + std::string(RtfScanProblemText(b));
        PartLine(rs, depth, "rtf", where, 0, image.size, false, "RTF - " + s, "");
        if ((scan.Problems & (kRtfTooManyObjects | kRtfFileBytesReached)) != 0) Outermost(walk).Incomplete = true;
    }
}

void ListMime(InfoWalk& walk, ByteView image, uint32_t depth, const std::string& where) {
    RunState& rs = *walk.Run;
    MimeScan scan;
    ScanMime(image, &scan);
    for (const MimePart& m : scan.Parts) {
        std::string text = "BASE64 PART - AT: " + Hex(m.Offset) + " - NAME: " + TerminalSafe(m.Location) +
                           " - DECODED: " + std::to_string(m.Data.size());
        if (m.Active.Present) text += " - ActiveMime, INFLATED: " + std::to_string(m.Active.Inflated.size());
        const std::string problem = (m.Flags & kBase64Cut) != 0 ? "limit reached" : "";
        if (!problem.empty()) Outermost(walk).Incomplete = true;
        const std::string name = (where.empty() ? "" : where + ":") + (m.Location.empty() ? "part@" + Hex(m.Offset) : TerminalSafe(m.Location));
        PartLine(rs, depth, "base64 part", name, m.Offset, m.Data.size(), false, text, problem);
        const ByteView inner = m.Active.Present ? ByteView{m.Active.Inflated.data(), m.Active.Inflated.size()}
                                                : ByteView{m.Data.data(), m.Data.size()};
        if (IsCompound(inner)) ListNestedCompound(walk, inner, depth + 1, name);
    }
    if ((scan.Problems & (kMimeTooManyParts | kMimeFileBytesReached)) != 0) {
        Outermost(walk).Incomplete = true;
        PartLine(rs, depth, "mime", where, 0, image.size, false, "MIME - limit reached", "");
    }
}

// Lists whatever `bytes` hold, one level below the line that named them.
void ListAny(InfoWalk& walk, ByteView bytes, uint32_t depth, const std::string& part, uint32_t nesting) {
    const InputKind kind = DetectInputKind(bytes);
    if (kind == InputKind::Other) return;
    if (nesting > kNestingDepthLimit) {
        PartLine(*walk.Run, depth, "limit", part, 0, bytes.size, false,
                 "NOT OPENED: nesting deeper than " + std::to_string(kNestingDepthLimit) + " levels", "");
        Outermost(walk).Incomplete = true;
        return;
    }
    switch (kind) {
        case InputKind::Compound: ListNestedCompound(walk, bytes, depth, part); break;
        case InputKind::Package: ListZip(walk, bytes, depth, part, nesting); break;
        case InputKind::Rtf: ListRtf(walk, bytes, depth, part); break;
        case InputKind::Mime: ListMime(walk, bytes, depth, part); break;
        case InputKind::Other: break;
    }
}

// ---- Encryption -------------------------------------------------------------

// What a compound file's encryption allows: the default password is tried
// where the tool can decrypt; the plain bytes (a package or a workbook
// stream) come back in *plain. Every finding is said.
void HandleEncryption(RunState& rs, CfbFile& file, std::vector<uint8_t>* plain, std::string* plainName, bool* plainIsPackage) {
    std::unordered_set<uint32_t> listed{kCfbRootId};
    CfbChildren root;
    CollectCfbChildren(file, kCfbRootId, &listed, &root);
    EncryptionReport report;
    DetectEncryption(file, root, &report);
    for (const EncryptionFinding& f : report.Findings) {
        EncryptionEvent e;
        e.Scheme = EncryptionFindingText(f);
        e.Where = TerminalSafe(f.Where);
        e.DocumentEncryption = IsDocumentEncryption(f);
        if (e.DocumentEncryption && plain->empty()) {
            CryptoResult r;
            if (f.App == EncryptedApp::Ooxml && (f.Scheme == CryptoScheme::Standard || f.Scheme == CryptoScheme::Agile)) {
                std::vector<uint8_t> info, pkg;
                const uint32_t i = FindCfbChild(file, kCfbRootId, kEncryptionInfo, kCfbTypeStream);
                const uint32_t p = FindCfbChild(file, kCfbRootId, kEncryptedPackage, kCfbTypeStream);
                if (i != kCfbNoStream && p != kCfbNoStream) {
                    ReadCfbStream(file, i, kEncryptionXmlLimit, &info);
                    ReadCfbStream(file, p, kDecryptedBytesLimit + 16, &pkg);
                    r = DecryptOfficePackage(ByteView{info.data(), info.size()}, ByteView{pkg.data(), pkg.size()},
                                             kDefaultOfficePassword, &rs.KeyBudget);
                    *plainIsPackage = true;
                    *plainName = "EncryptedPackage";
                }
            } else if (f.App == EncryptedApp::Excel &&
                       (f.Scheme == CryptoScheme::Rc4 || f.Scheme == CryptoScheme::Rc4CryptoApi)) {
                std::vector<uint8_t> book;
                const uint32_t b = FindCfbChild(file, kCfbRootId, kWorkbook, kCfbTypeStream);
                if (b != kCfbNoStream) {
                    ReadCfbStream(file, b, kDecryptedBytesLimit, &book);
                    r = DecryptXlsWorkbook(ByteView{book.data(), book.size()}, kDefaultOfficePassword, &rs.KeyBudget);
                    *plainIsPackage = false;
                    *plainName = "Workbook";
                }
            }
            if (r.Status == CryptoStatus::LimitReached) rs.Incomplete = true;  // r.Why says which limit
            if (r.Status == CryptoStatus::Decrypted) {
                e.Decrypted = true;
                e.Where = *plainName;
                *plain = std::move(r.Bytes);
            }
        }
        if (e.DocumentEncryption && !e.Decrypted) rs.Encrypted = true;
        rs.Sink->Encryption(e);
    }
}

// ---- SCAN -------------------------------------------------------------------

struct ScanState {
    RunState& Rs;
    uint64_t BytesLeft = kNestedBytesLimit;
};

void ScanAny(ScanState& s, ByteView bytes, const std::string& name, uint32_t nesting);

// Sweeps one part's bytes, offsets relative to it.
void SweepPart(ScanState& s, ByteView bytes, const std::string& name, const std::string& text) {
    RunState& rs = s.Rs;
    PartEvent p;
    p.Kind = "part";
    p.Where = name;
    p.Size = bytes.size;
    p.Text = text;
    rs.Sink->Part(p);
    rs.CurrentPart = name;
    SweepSignatures(rs, bytes);
    RunStructuralProbes(rs, bytes);
    rs.CurrentPart.clear();
}

void ScanCompound(ScanState& s, ByteView image, const std::string& name, uint32_t nesting) {
    CfbFile file;
    if (OpenCfb(image, &file) != CfbOpenError::None) return;
    // Every stream the tree reaches, depth first.
    std::unordered_set<uint32_t> listed{kCfbRootId};
    struct Item {
        uint32_t Id;
        std::vector<std::u16string> Path;
    };
    std::vector<Item> stack{{kCfbRootId, {}}};
    Budget budget{&s.BytesLeft, &s.Rs.Incomplete};
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        CfbChildren kids;
        CollectCfbChildren(file, it.Id, &listed, &kids);
        for (size_t k = kids.Ids.size(); k > 0; --k) {
            const uint32_t id = kids.Ids[k - 1];
            const CfbEntry& e = CfbEntryAt(file, id);
            std::vector<std::u16string> path = it.Path;
            path.emplace_back(CfbEntryName(e));
            if (e.Type == kCfbTypeStorage) {
                stack.push_back(Item{id, path});
                continue;
            }
            if (e.Type != kCfbTypeStream) continue;
            const std::string where = (name.empty() ? "" : name + ":") + StreamPath(path);
            std::vector<Carried> carried;
            FindCarried(file, id, where, budget, &carried);
            for (const Carried& c : carried) {
                const ByteView v{c.Bytes.data(), c.Bytes.size()};
                const std::string part = where + "@" + Hex(c.Offset);
                // Stored objects are in the raw sweep already; compressed ones are not.
                if (c.Compressed) SweepPart(s, v, part, CarriedText(c));
                ScanAny(s, v, part, nesting + 1);
            }
            if (CfbNamesEqual(CfbEntryName(e), kOle10Native)) {
                std::vector<uint8_t> stream;
                ReadCfbStream(file, id, kEncryptionReadLimit, &stream);
                Ole10Native pkg;
                if (ParseOle10Native(ByteView{stream.data(), stream.size()}, &pkg))
                    ScanAny(s, pkg.Data, where + "@package", nesting + 1);
            }
        }
    }
    std::vector<uint8_t> plain;
    std::string plainName;
    bool isPackage = false;
    HandleEncryption(s.Rs, file, &plain, &plainName, &isPackage);
    if (!plain.empty()) {
        const std::string part = (name.empty() ? "" : name + ":") + plainName + " (decrypted)";
        const ByteView v{plain.data(), plain.size()};
        SweepPart(s, v, part, part + " - SIZE: " + std::to_string(plain.size()));
        if (isPackage) ScanAny(s, v, part, nesting + 1);
    }
}

void ScanZip(ScanState& s, ByteView image, const std::string& name, uint32_t nesting) {
    ZipPackage zip;
    if (ReadZip(image, &zip) != ZipOpenError::None) return;
    Budget budget{&s.BytesLeft, &s.Rs.Incomplete};
    for (const ZipMember& m : zip.Members) {
        std::vector<uint8_t> bytes;
        const ZipDataResult r = InflateZipMember(zip, m, budget.Allow(kZipMemberInflateLimit), &bytes);
        budget.Take(bytes.size());
        if (r.End == ZipDataEnd::Limit) s.Rs.Incomplete = true;
        if (bytes.empty()) continue;
        const std::string part = (name.empty() ? "" : name + ":") + TerminalSafe(std::string(m.Name));
        const ByteView v{bytes.data(), bytes.size()};
        std::string text = part + " - INFLATED: " + std::to_string(bytes.size());
        if (r.End == ZipDataEnd::Limit) text += " - limit reached";
        SweepPart(s, v, part, text);
        ScanAny(s, v, part, nesting + 1);
    }
}

void ScanRtfParts(ScanState& s, ByteView image, const std::string& name, uint32_t nesting) {
    RtfScan scan;
    ScanRtf(image, &scan);
    for (const RtfObject& o : scan.Objects) {
        const std::string part = (name.empty() ? "" : name + ":") + "object@" + Hex(o.Offset);
        const ByteView v{o.Data.data(), o.Data.size()};
        std::string text = "RTF OBJECT - AT: " + Hex(o.Offset) + " - DECODED: " + std::to_string(o.Data.size());
        if (o.Ole.Present) text += " - CLASS: " + TerminalSafe(o.Ole.ClassName);
        SweepPart(s, v, part, text);
        const ByteView native = Ole1Native(o);
        if (native.size > 0) ScanAny(s, native, part + "/native", nesting + 1);
    }
    for (const RtfHexRun& h : scan.HexRuns) {
        const std::string part = (name.empty() ? "" : name + ":") + "hex@" + Hex(h.Offset);
        SweepPart(s, ByteView{h.Data.data(), h.Data.size()}, part,
                  "RTF HEX RUN - AT: " + Hex(h.Offset) + " - DECODED: " + std::to_string(h.Data.size()));
    }
    if ((scan.Problems & (kRtfTooManyObjects | kRtfTooManyHexRuns | kRtfFileBytesReached)) != 0) s.Rs.Incomplete = true;
}

void ScanMimeParts(ScanState& s, ByteView image, const std::string& name, uint32_t nesting) {
    MimeScan scan;
    ScanMime(image, &scan);
    for (const MimePart& m : scan.Parts) {
        const std::string part = (name.empty() ? "" : name + ":") + (m.Location.empty() ? "part@" + Hex(m.Offset) : TerminalSafe(m.Location));
        SweepPart(s, ByteView{m.Data.data(), m.Data.size()}, part,
                  "BASE64 PART - AT: " + Hex(m.Offset) + " - DECODED: " + std::to_string(m.Data.size()));
        if (m.Active.Present && !m.Active.Inflated.empty()) {
            const ByteView v{m.Active.Inflated.data(), m.Active.Inflated.size()};
            SweepPart(s, v, part + "/ActiveMime", "ACTIVEMIME - INFLATED: " + std::to_string(v.size));
            ScanAny(s, v, part + "/ActiveMime", nesting + 1);
        }
    }
    if ((scan.Problems & (kMimeTooManyParts | kMimeFileBytesReached)) != 0) s.Rs.Incomplete = true;
}

void ScanAny(ScanState& s, ByteView bytes, const std::string& name, uint32_t nesting) {
    const InputKind kind = DetectInputKind(bytes);
    if (kind == InputKind::Other) return;
    if (nesting > kNestingDepthLimit) {
        s.Rs.Incomplete = true;
        s.Rs.Sink->Warning("not opened (nesting deeper than " + std::to_string(kNestingDepthLimit) + " levels): " + name);
        return;
    }
    switch (kind) {
        case InputKind::Compound: ScanCompound(s, bytes, name, nesting); break;
        case InputKind::Package: ScanZip(s, bytes, name, nesting); break;
        case InputKind::Rtf: ScanRtfParts(s, bytes, name, nesting); break;
        case InputKind::Mime: ScanMimeParts(s, bytes, name, nesting); break;
        case InputKind::Other: break;
    }
}

}  // namespace

namespace {
void ListEncryptedContent(InfoWalk& walk, CfbFile& file);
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
    return InputKind::Other;
}

const char* InputKindText(InputKind kind) {
    switch (kind) {
        case InputKind::Compound: return "compound file";
        case InputKind::Package: return "OOXML package";
        case InputKind::Rtf: return "RTF document";
        case InputKind::Mime: return "MHT or Word XML document";
        case InputKind::Other: return "other";
    }
    return "other";
}

int RunInfo(RunState& rs, ByteView image, InputKind kind) {
    InfoWalk walk;
    walk.Run = &rs;
    walk.WriteFiles = true;
    walk.StreamHook = StreamContent;
    walk.TreeHook = ListEncryptedContent;
    walk.NestedBytesLeft = kNestedBytesLimit;
    walk.Objects.Suffix = "-Objects";
    int status = kStatusDone;
    if (kind == InputKind::Compound) {
        status = ListCompoundFile(walk, image);
    } else {
        for (char* p = rs.BaseName; *p != '\0'; ++p)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        rs.Sink->ListingHeader(rs.BaseName);
        walk.InflateBudget = kMacroTextLimit + kInflatePerFileByte * uint64_t{image.size};
        ListAny(walk, image, 0, "", 0);
        ReportMacros(walk);
        status = FinishInfo(walk);
    }
    if (walk.Macros.DirFd >= 0) close(walk.Macros.DirFd);
    if (walk.Objects.DirFd >= 0) close(walk.Objects.DirFd);
    return status;
}

namespace {

void ListEncryptedContent(InfoWalk& walk, CfbFile& file) {
    RunState& rs = *walk.Run;
    std::vector<uint8_t> plain;
    std::string plainName;
    bool isPackage = false;
    HandleEncryption(rs, file, &plain, &plainName, &isPackage);
    if (rs.Encrypted) walk.Encrypted = true;
    if (!plain.empty() && isPackage) {
        PartLine(rs, 0, "decrypted package", plainName, 0, plain.size(), false,
                 "DECRYPTED " + plainName + " - SIZE: " + std::to_string(plain.size()), "");
        ListAny(walk, ByteView{plain.data(), plain.size()}, 1, plainName + " (decrypted)", 1);
    }
}

}  // namespace

void ScanParts(RunState& rs, ByteView image, InputKind kind) {
    ScanState s{rs};
    ScanAny(s, image, "", 0);
    (void)kind;
}
