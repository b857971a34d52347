#include "report/console_sink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/console.h"
#include "base/hit_line.h"
#include "base/part_line.h"
#include "base/status.h"
#include "base/term_text.h"
#include "dump/disassembly.h"
#include "dump/hex_dump.h"
#include "report/usage_text.h"
#include "verdict/verdict.h"

namespace {

constexpr char kBannerCredit[] = "|  shellcode & VBA triage for Office files |\n";
static_assert(sizeof(kBannerCredit) - 1 == 45, "the credit line is 42 characters inside the box");

constexpr size_t kHeaderDashes = 17;
constexpr size_t kMaxNameDashes = 62;
constexpr size_t kMacroBoxDashes = 77;
constexpr size_t kNoMacroDashes = 23;

void Dashes(FILE* out, size_t n) { PrintRepeated(out, '-', n); }

void PrintIndent(FILE* out, uint32_t depth) {
    if (depth <= kMaxIndent) {
        PrintRepeated(out, ' ', depth);
        return;
    }
    PrintRepeated(out, ' ', kMaxIndent);
    std::fprintf(out, "[depth %u] ", depth);
}

const char* TypeLabel(uint8_t type) {
    switch (type) {
        case 1: return "Storage";
        case 2: return "Stream";
        case 3: return "Lockbytes";
        case 4: return "Property";
        default: return "Unknown";
    }
}

}  // namespace

void SetConsoleAttribute(const ConsoleSink& sink, int attr) {
    if (sink.Colour) std::fputs(AttributeSequence(attr), sink.O());
}

void ConsoleSink::Banner() {
    SetConsoleAttribute(*this, kAttrCyan);
    std::fputs("\n+------------------------------------------+\n", O());
    std::fputs("|           Tremvolquadrisen v0.41         |\n", O());
    std::fputs(kBannerCredit, O());
    std::fputs("+------------------------------------------+\n", O());
    SetConsoleAttribute(*this, kAttrNormal);
}

void ConsoleSink::Usage() {
    std::fputs(kUsageText, O());
    Dashes(O(), 76);
    std::fputs("\n", O());
    SetConsoleAttribute(*this, kAttrYellow);
    std::fputs(kUsageAdvice, O());
    SetConsoleAttribute(*this, kAttrNormal);
    Dashes(O(), 76);
    std::fputs("\n", O());
}

void ConsoleSink::ModeSelected(RunMode mode) {
    const char* line = mode == RunMode::Info     ? "\n[*] INFO mode selected\n"
                       : mode == RunMode::Triage ? "\n[*] TRIAGE mode selected\n"
                                                 : "\n[*] SCAN mode selected\n";
    std::fputs(line, O());
}

void ConsoleSink::Opening(const std::string& path) {
    std::fprintf(O(), "[*] Opening file %s\n", TerminalSafe(path).c_str());
}

void ConsoleSink::FileSize(uint64_t size) {
    std::fprintf(O(), "[*] Filesize is %" PRIu64 " (0x%" PRIx64 ") Bytes\n", size, size);
}

void ConsoleSink::ValidFormat() { std::fputs("[*] Valid file format found.\n", O()); }

void ConsoleSink::Container(const char* kind, bool bare) {
    if (!bare) std::fprintf(O(), "[*] Container: %s\n", kind);
}

void ConsoleSink::Failure(int status, const std::string& text) {
    // What kept part of the file out is a warning to read on; anything else
    // ended the run.
    const bool partial = status == kStatusIncomplete || status == kStatusEncrypted || status == kStatusDone;
    SetConsoleAttribute(*this, partial ? kAttrYellow : kAttrRed);
    std::fputs(text.c_str(), O());
    SetConsoleAttribute(*this, kAttrNormal);
}

void ConsoleSink::Warning(const std::string& text) { std::fprintf(O(), "[!] %s\n", text.c_str()); }

void ConsoleSink::ListingHeader(const std::string& name) {
    if (Triage) return;
    const std::string shown = TerminalSafe(name);
    const size_t dashes = kHeaderDashes + std::min(shown.size(), kMaxNameDashes);
    std::fputs("\n", O());
    Dashes(O(), dashes);
    std::fputs("\n", O());
    SetConsoleAttribute(*this, kAttrCyan);
    std::fprintf(O(), "[OLE Struct of: %s]\n", shown.c_str());
    SetConsoleAttribute(*this, kAttrNormal);
    Dashes(O(), dashes);
    std::fputs("\n", O());
}

void ConsoleSink::TreeDamage(const std::string& rootDamage) {
    if (Triage) return;
    std::fprintf(O(), "[Root Entry - DAMAGED: %s]\n", rootDamage.c_str());
}

void ConsoleSink::Element(const ListedElement& e) {
    if (Triage) return;
    PrintIndent(O(), e.Depth);
    std::fputs(e.ListingName.c_str(), O());
    std::fprintf(O(), "   [TYPE: %s", TypeLabel(e.Type));
    if (e.HasOffset) std::fprintf(O(), " - OFFSET: 0x%" PRIx64, e.Offset);
    if (e.HasLength) std::fprintf(O(), " - LEN: %" PRIu64, e.Length);
    for (const std::string& d : e.Damage) std::fprintf(O(), " - DAMAGED: %s", d.c_str());
    if (!e.NotExtracted.empty()) std::fprintf(O(), " - %s", e.NotExtracted.c_str());
    std::fputs("]\n", O());
}

void ConsoleSink::MacroReport(const MacroSummary& s) {
    if (Triage) return;
    if (s.Found) {
        Dashes(O(), kMacroBoxDashes);
        std::fputs("\n", O());
        SetConsoleAttribute(*this, kAttrYellow);
        std::fputs("                VB-MACRO CODE WAS FOUND INSIDE THIS FILE!\n", O());
        std::fprintf(O(), "               The decompressed Macro code was stored here:\n\n------> %s\n",
                    TerminalSafe(s.Directory).c_str());
        for (const ModuleReport* m : s.Renamed)
            std::fprintf(O(), "        module %s is in file %s\n", TerminalSafe(m->ModuleName).c_str(),
                        TerminalSafe(m->FileName).c_str());
        SetConsoleAttribute(*this, kAttrNormal);
        Dashes(O(), kMacroBoxDashes);
        std::fputs("\n", O());
    } else if (s.Undecoded.empty()) {
        Dashes(O(), kNoMacroDashes);
        std::fputs("\nNo VB-Macro code found!\n", O());
    } else {
        Dashes(O(), kNoMacroDashes);
        std::fputs("\n", O());
    }
    if (s.ExcelMacros) std::fputs("EXCEL 4 (XLM) MACROS WERE FOUND INSIDE THIS FILE (see the analysis below)\n", O());
    for (const std::string& p : s.Undecoded)
        std::fprintf(O(), "VBA project found, not decoded (older format or damaged): %s\n", TerminalSafe(p).c_str());
    for (const ModuleReport* m : s.Missing)
        std::fprintf(O(), "Module %s: %s\n", TerminalSafe(m->StreamPath).c_str(), m->NotWritten.c_str());
}

namespace {

// A field of an analysis row on the console: escaped, and cut when long (the
// JSON report carries it whole).
std::string Shown(const std::string& text, size_t max) {
    const size_t cut = Utf8CutLength(text, max);
    if (cut >= text.size()) return TerminalSafe(text);
    return TerminalSafe(std::string_view(text).substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

constexpr size_t kShownField = 160;
constexpr size_t kShownDecoded = 240;

// "malicious", "clean (incomplete: parts of the file were not read)".
std::string VerdictLine(const VerdictReport& v) {
    std::string line = VerdictLevelName(v.Level);
    if (v.Incomplete) line += " (incomplete: parts of the file were not read)";
    return line;
}

// One line per reason: "<weight>: <what> in <where> [N times] (rule <row>)".
void PrintReasons(FILE* out, const char* indent, const VerdictReport& v) {
    for (const VerdictReason& r : v.Reasons) {
        std::fprintf(out, "%s%s: %s", indent, ReasonWeightName(r.Weight), TerminalSafe(r.What).c_str());
        if (!r.Where.empty()) std::fprintf(out, " in %s", TerminalSafe(r.Where).c_str());
        if (r.Count > 1) std::fprintf(out, " [%u times]", r.Count);
        std::fprintf(out, " (rule %s)\n", r.Rule);
    }
    if (v.ReasonsCut > 0) std::fprintf(out, "%sand %u more reasons\n", indent, v.ReasonsCut);
}

}  // namespace

void ConsoleSink::Metadata(const MetadataReport& m) {
    // TRIAGE's report is the verdict and its reasons; the JSON report keeps
    // the metadata in every mode.
    if (Triage || (m.Items.empty() && m.Notes.empty())) return;
    std::fputs("\nMETADATA (where: set: name: value):\n", O());
    // One write per line: a document has dozens of items.
    std::string line;
    for (const MetadataItem& item : m.Items) {
        line.assign("  ");
        line += Shown(item.Where, kShownField);
        line += ": ";
        line += item.Set;
        line += ": ";
        line += Shown(item.Name, kShownField);
        line += ": ";
        line += Shown(item.Value, kShownDecoded);
        if (!item.Path.empty()) line += " (file: " + Shown(item.Path, kShownField) + ")";
        if (item.Cut) line += " [cut]";
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), O());
    }
    for (const std::string& n : m.Notes) std::fprintf(O(), "%s\n", TerminalSafe(n).c_str());
}

void ConsoleSink::Analysis(const AnalysisReport& r) {
    if (!Triage && !r.Rows.empty()) {
        std::fputs("\nAnalysis (where: category: what - meaning):\n", O());
        for (const IndicatorRow& row : r.Rows) {
            std::fprintf(O(), "  %s", Shown(row.Module, kShownField).c_str());
            if (row.Line != 0) std::fprintf(O(), ":%u", row.Line);
            std::fprintf(O(), ": %s: %s", row.Category.c_str(), Shown(row.Keyword, kShownField).c_str());
            if (!row.Argument.empty()) std::fprintf(O(), " (%s)", Shown(row.Argument, kShownField).c_str());
            std::fprintf(O(), " - %s", row.Description.c_str());
            if (!row.DecodedValue.empty()) std::fprintf(O(), " -> \"%s\"", Shown(row.DecodedValue, kShownDecoded).c_str());
            if (row.Context == "comment") std::fputs(" [in a comment]", O());
            if (row.Count > 1) std::fprintf(O(), " [%u times]", row.Count);
            std::fputs("\n", O());
        }
    }
    if (!Triage && !r.Formulas.empty()) {
        std::fputs("\nExcel 4 macro formulas (sheet!cell: formula):\n", O());
        for (const FormulaRow& f : r.Formulas) {
            std::fprintf(O(), "  %s!%s: %s", Shown(f.Sheet, kShownField).c_str(), Shown(f.Cell, kShownField).c_str(),
                         Shown(f.Formula, kShownDecoded).c_str());
            if (!f.Value.empty()) std::fprintf(O(), " -> \"%s\"", Shown(f.Value, kShownField).c_str());
            std::fputs("\n", O());
        }
    }
    std::fputs("\nSummary:\n", O());
    if (HavePendingVerdict) {
        // INFO: the verdict opens the summary, its reasons under it.
        HavePendingVerdict = false;
        std::fprintf(O(), "  Verdict:%*s %s", 17 - 7, "", VerdictLine(PendingVerdict).c_str());
        std::fputs("\n", O());
        PrintReasons(O(), "    ", PendingVerdict);
    }
    for (const SummaryLine& l : r.Summary) {
        const int pad = static_cast<int>(17 - std::min<size_t>(17, std::strlen(l.Label)));
        std::fprintf(O(), "  %s:%*s %s", l.Label, pad, "", l.Found ? "yes" : "no");
        if (!l.Detail.empty()) std::fprintf(O(), " (%s)", TerminalSafe(l.Detail).c_str());
        std::fputs("\n", O());
    }
    // What the analysis could not look at closes the summary.
    for (const std::string& n : r.Notes) std::fprintf(O(), "%s\n", TerminalSafe(n).c_str());
}

void ConsoleSink::ScanStart() {
    if (!Triage) std::fputs("[*] Scanning now...\n\n", O());
}

void ConsoleSink::Hit(const HitEvent& h) {
    if (Triage) return;
    char line[kHitLineCapacity];
    std::fwrite(line, 1, FormatHitLine(h, line, sizeof line), O());
    if (!h.ShowDump) return;
    if (h.Dump.Kind == DumpKind::Disassembly)
        DumpDisassembly(h.Dump.Region, h.Dump.Position);
    else
        DumpHex(h.Dump.Label, h.Dump.Region, h.Dump.Position, h.Dump.Length);
}

void ConsoleSink::BruteStart() {
    if (Triage) return;
    std::fputs("\nBrute-forcing for encrypted PE- and embedded OLE-files now...\n", O());
}

void ConsoleSink::BruteProgress(const char* method, uint32_t key) {
    std::fprintf(O(), "Bruting %s Key: 0x%02x\r", method, key);
}

void ConsoleSink::BrutePassEnd() { std::fputs("\n", O()); }

void ConsoleSink::DumpNotice(const char*, uint32_t, const WrittenFile& f) {
    if (Triage) {
        if (!f.Error.empty()) std::fprintf(O(), "%s\n", f.Error.c_str());
        return;
    }
    std::fprintf(O(), "\nDumping Memory to disk as filename: %s\n\n", TerminalSafe(f.Name).c_str());
    if (!f.Error.empty()) std::fprintf(O(), "%s\n", f.Error.c_str());
}

void ConsoleSink::Verdict(const std::string& name, int64_t index, bool incomplete) {
    std::fputs("\n\nAnalysis finished!\n\n", O());
    const std::string shown = TerminalSafe(name);
    if (index != 0) {
        const size_t width = 45 + shown.size();
        SetConsoleAttribute(*this, kAttrYellow);
        Dashes(O(), width);
        std::fprintf(O(), "\n%s seems to be malicious! Malicious Index = %02" PRId64 "\n", shown.c_str(), index);
        Dashes(O(), width);
        std::fputs("\n", O());
        SetConsoleAttribute(*this, kAttrNormal);
        return;
    }
    SetConsoleAttribute(*this, kAttrGrey);
    Dashes(O(), 69);
    std::fputs("\n", O());
    if (incomplete) {
        std::fputs("   Analysis incomplete: no malicious traces in what could be read.\n", O());
        std::fputs("Parts of this file were not read (see the lines above).\n", O());
        std::fputs("Assure that this file is being scanned with the \"info\" parameter too.\n", O());
        Dashes(O(), 69);
        std::fputs("\n", O());
        SetConsoleAttribute(*this, kAttrNormal);
        return;
    }
    std::fputs("             No malicious traces found in this file!\n", O());
    std::fputs("Assure that this file is being scanned with the \"info\" parameter too.\n", O());
    Dashes(O(), 69);
    std::fputs("\n", O());
    SetConsoleAttribute(*this, kAttrNormal);
}

void ConsoleSink::Part(const PartEvent& p) {
    if (Triage) return;  // what a part kept unread is a reason of the verdict
    const std::string line = FormatPartLine(p);
    if (Listing) {
        PrintIndent(O(), p.Depth);
        std::fprintf(O(), "[%s]\n", line.c_str());
        return;
    }
    std::fprintf(O(), "\n[*] Part: %s\n", line.c_str());
}

void ConsoleSink::Payload(const PayloadEvent& p) {
    if (Triage) return;
    PrintIndent(O(), p.Depth);
    std::fprintf(O(), "[PACKAGED FILE: %s - FROM: %s - SIZE: %" PRIu64 " - SHA256: %s - %s", TerminalSafe(p.Label).c_str(),
                 TerminalSafe(p.OriginalPath).c_str(), p.Size, p.Sha256.c_str(), p.Class.c_str());
    if (!p.FileName.empty()) std::fprintf(O(), " - SAVED AS: %s", TerminalSafe(p.FileName).c_str());
    if (!p.Problem.empty()) std::fprintf(O(), " - %s", p.Problem.c_str());
    std::fputs("]\n", O());
}

void ConsoleSink::Encryption(const EncryptionEvent& e) {
    if (Triage) return;
    if (!e.DocumentEncryption)
        std::fprintf(O(), "[*] VBA project locked for viewing (%s); its source was extracted all the same\n",
                     TerminalSafe(e.Where).c_str());
    else if (e.Decrypted)
        std::fprintf(O(), "[*] %s decrypted with %s (%s)\n", TerminalSafe(e.Where).c_str(), e.OpenedWith.c_str(),
                     e.Scheme.c_str());
    else if (e.Why.empty())
        std::fprintf(O(), "[!] Encrypted content not analysed: %s (%s)\n", e.Scheme.c_str(), TerminalSafe(e.Where).c_str());
    else
        std::fprintf(O(), "[!] Encrypted content not analysed: %s (%s): %s\n", e.Scheme.c_str(), TerminalSafe(e.Where).c_str(),
                     TerminalSafe(e.Why).c_str());
}

void ConsoleSink::RuleMatch(const RuleMatchEvent& m) {
    if (Triage) return;
    SetConsoleAttribute(*this, kAttrYellow);
    std::fprintf(O(), "[RULE] %s:%s", TerminalSafe(m.Namespace).c_str(), TerminalSafe(m.Rule).c_str());
    if (!m.Tags.empty()) {
        std::string tags;
        for (const std::string& t : m.Tags) {
            if (!tags.empty()) tags.push_back(',');
            tags.append(TerminalSafe(t));
        }
        std::fprintf(O(), " [%s]", tags.c_str());
    }
    std::fprintf(O(), " - %s", TerminalSafe(m.PartKind).c_str());
    if (!m.PartPath.empty()) std::fprintf(O(), " %s", TerminalSafe(m.PartPath).c_str());
    SetConsoleAttribute(*this, kAttrNormal);
    // A few of the matched strings on the line; the report has them all.
    constexpr size_t kShownStrings = 8;
    for (size_t i = 0; i < m.Strings.size() && i < kShownStrings; ++i)
        std::fprintf(O(), "%s%s at 0x%" PRIx64, i == 0 ? ": " : ", ", TerminalSafe(m.Strings[i].Identifier).c_str(),
                     m.Strings[i].Offset);
    if (m.Strings.size() > kShownStrings || m.StringsCut) std::fputs(", ...", O());
    std::fputs("\n", O());
}

void ConsoleSink::RunVerdict(const VerdictReport& v) {
    if (Listing && !Triage) {
        PendingVerdict = v;
        HavePendingVerdict = true;
        return;
    }
    // SCAN's console keeps its own verdict box alone; the JSON report and
    // TRIAGE carry this one.
    if (!Triage) return;
    PrintVerdict(v);
}

void ConsoleSink::PrintVerdict(const VerdictReport& v) {
    const bool bad = v.Level == VerdictLevel::Suspicious || v.Level == VerdictLevel::Malicious;
    std::fputs("\n", O());
    SetConsoleAttribute(*this, v.Level == VerdictLevel::Malicious ? kAttrRed : bad ? kAttrYellow : kAttrNormal);
    std::fprintf(O(), "Verdict: %s\n", VerdictLine(v).c_str());
    SetConsoleAttribute(*this, kAttrNormal);
    PrintReasons(O(), "  ", v);
}

int ConsoleSink::End(int status) {
    // INFO stopped before its summary (an unreadable tree): the verdict
    // closes the run instead.
    if (HavePendingVerdict) {
        HavePendingVerdict = false;
        PrintVerdict(PendingVerdict);
    }
    const bool lost = std::fflush(O()) != 0 || std::ferror(O()) != 0;
    if (!lost) return status;
    std::fprintf(stderr, "tremvolquadrisen: standard output could not be written; the report is incomplete\n");
    return kStatusOutputLost;
}
