#include "report/console_sink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/status.h"
#include "base/term_text.h"
#include "dump/disassembly.h"
#include "dump/hex_dump.h"

namespace {

constexpr char kBannerCredit[] = "|  shellcode & VBA triage for Office files |\n";
static_assert(sizeof(kBannerCredit) - 1 == 45, "the credit line is 42 characters inside the box");

constexpr size_t kHeaderDashes = 17;
constexpr size_t kMaxNameDashes = 62;
constexpr size_t kMacroBoxDashes = 77;
constexpr size_t kNoMacroDashes = 23;
// Past this depth an element's line carries its depth as a number instead of
// more blanks: a hostile file can nest storages as deep as it has entries,
// which would make the output grow with the square of its size.
constexpr uint32_t kMaxIndent = 256;

void Dashes(size_t n) { PrintRepeated(stdout, '-', n); }

void PrintIndent(uint32_t depth) {
    if (depth <= kMaxIndent) {
        PrintRepeated(stdout, ' ', depth);
        return;
    }
    PrintRepeated(stdout, ' ', kMaxIndent);
    std::printf("[depth %u] ", depth);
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
    if (sink.Colour) std::fputs(AttributeSequence(attr), stdout);
}

void ConsoleSink::Banner() {
    SetConsoleAttribute(*this, kAttrCyan);
    std::fputs("\n+------------------------------------------+\n", stdout);
    std::fputs("|           Tremvolquadrisen v0.41         |\n", stdout);
    std::fputs(kBannerCredit, stdout);
    std::fputs("+------------------------------------------+\n", stdout);
    SetConsoleAttribute(*this, kAttrNormal);
}

void ConsoleSink::Usage() {
    static const char* const kUsageLines[] = {
        "\nUsage:\n------\n",
        "Tremvolquadrisen <PPT, DOC or XLS file> <scan | info> <brute> <debug>\n",
        "\nOptions:\n",
        "  scan  - scan for several shellcode heuristics and encrypted PE-Files\n",
        "  info  - dumps OLE structures, offsets+length and saves found VB-Macro code\n",
        "\nSwitches: (only enabled if option \"scan\" was selected)\n",
        "  brute - enables the \"brute force mode\" to find encrypted stuff\n",
        "  debug - prints out disassembly resp hexoutput if a heuristic was found\n",
        "\nExamples:\n",
        "  Tremvolquadrisen evil.ppt scan brute debug\n",
        "  Tremvolquadrisen evil.ppt scan\n",
        "  Tremvolquadrisen evil.ppt info\n",
        "\nMalicious index rating:\n",
        "  Executables: 4\n",
        "  Code       : 3\n",
        "  STRINGS    : 2\n",
        "  OLE/NOPs   : 1\n",
    };
    for (const char* line : kUsageLines) std::fputs(line, stdout);
    std::fputs("\n", stdout);
    Dashes(76);
    std::fputs("\n", stdout);
    SetConsoleAttribute(*this, kAttrYellow);
    std::fputs("    I strongly suggest you to scan malicious files in a safe environment\n", stdout);
    std::fputs(" like VMWARE, as this tool is written in C and might have exploitable bugs!\n", stdout);
    SetConsoleAttribute(*this, kAttrNormal);
    Dashes(76);
    std::fputs("\n", stdout);
}

void ConsoleSink::ModeSelected(RunMode mode) {
    std::fputs(mode == RunMode::Info ? "\n[*] INFO mode selected\n" : "\n[*] SCAN mode selected\n", stdout);
}

void ConsoleSink::Opening(const std::string& path) {
    std::printf("[*] Opening file %s\n", TerminalSafe(path).c_str());
}

void ConsoleSink::FileSize(uint64_t size) {
    std::printf("[*] Filesize is %" PRIu64 " (0x%" PRIx64 ") Bytes\n", size, size);
}

void ConsoleSink::ValidFormat() { std::fputs("[*] Valid file format found.\n", stdout); }

void ConsoleSink::Failure(int, const std::string& text) { std::fputs(text.c_str(), stdout); }

void ConsoleSink::Warning(const std::string& text) { std::printf("[!] %s\n", text.c_str()); }

void ConsoleSink::ListingHeader(const std::string& name) {
    const std::string shown = TerminalSafe(name);
    const size_t dashes = kHeaderDashes + std::min(shown.size(), kMaxNameDashes);
    std::fputs("\n", stdout);
    Dashes(dashes);
    std::fputs("\n", stdout);
    SetConsoleAttribute(*this, kAttrCyan);
    std::printf("[OLE Struct of: %s]\n", shown.c_str());
    SetConsoleAttribute(*this, kAttrNormal);
    Dashes(dashes);
    std::fputs("\n", stdout);
}

void ConsoleSink::TreeDamage(const std::string& rootDamage) {
    std::printf("[Root Entry - DAMAGED: %s]\n", rootDamage.c_str());
}

void ConsoleSink::Element(const ListedElement& e) {
    PrintIndent(e.Depth);
    std::fputs(e.ListingName.c_str(), stdout);
    std::printf("   [TYPE: %s", TypeLabel(e.Type));
    if (e.HasOffset) std::printf(" - OFFSET: 0x%" PRIx64, e.Offset);
    if (e.HasLength) std::printf(" - LEN: %" PRIu64, e.Length);
    for (const std::string& d : e.Damage) std::printf(" - DAMAGED: %s", d.c_str());
    if (!e.NotExtracted.empty()) std::printf(" - NOT EXTRACTED: %s", e.NotExtracted.c_str());
    std::fputs("]\n", stdout);
}

void ConsoleSink::MacroReport(const MacroSummary& s) {
    if (s.Found) {
        Dashes(kMacroBoxDashes);
        std::fputs("\n", stdout);
        SetConsoleAttribute(*this, kAttrYellow);
        std::fputs("                VB-MACRO CODE WAS FOUND INSIDE THIS FILE!\n", stdout);
        std::printf("               The decompressed Macro code was stored here:\n\n------> %s\n",
                    TerminalSafe(s.Directory).c_str());
        for (const ModuleReport* m : s.Renamed)
            std::printf("        module %s is in file %s\n", TerminalSafe(m->ModuleName).c_str(),
                        TerminalSafe(m->FileName).c_str());
        SetConsoleAttribute(*this, kAttrNormal);
        Dashes(kMacroBoxDashes);
        std::fputs("\n", stdout);
    } else {
        Dashes(kNoMacroDashes);
        std::fputs("\nNo VB-Macro code found!\n", stdout);
    }
    for (const ModuleReport* m : s.Missing)
        std::printf("Module not extracted: %s (%s)\n", TerminalSafe(m->StreamPath).c_str(), m->NotWritten.c_str());
}

void ConsoleSink::ScanStart() { std::fputs("[*] Scanning now...\n\n", stdout); }

void ConsoleSink::Hit(const HitEvent& h) {
    std::fwrite(h.Line, 1, h.LineLength, stdout);
    if (!h.ShowDump) return;
    if (h.Dump.Kind == DumpKind::Disassembly)
        DumpDisassembly(h.Dump.Region, h.Dump.Position);
    else
        DumpHex(h.Dump.Label, h.Dump.Region, h.Dump.Position, h.Dump.Length);
}

void ConsoleSink::BruteStart() {
    std::fputs("\nBrute-forcing for encrypted PE- and embedded OLE-files now...\n", stdout);
}

void ConsoleSink::BruteProgress(const char* method, uint32_t key) {
    std::printf("Bruting %s Key: 0x%02x\r", method, key);
}

void ConsoleSink::BrutePassEnd() { std::fputs("\n", stdout); }

void ConsoleSink::DumpNotice(const char*, uint32_t, const WrittenFile& f) {
    std::printf("\nDumping Memory to disk as filename: %s\n\n", TerminalSafe(f.Name).c_str());
    if (!f.Error.empty()) std::printf("%s\n", f.Error.c_str());
}

void ConsoleSink::Verdict(const std::string& name, int64_t index) {
    std::fputs("\n\nAnalysis finished!\n\n", stdout);
    const std::string shown = TerminalSafe(name);
    if (index != 0) {
        const size_t width = 45 + shown.size();
        SetConsoleAttribute(*this, kAttrYellow);
        Dashes(width);
        std::printf("\n%s seems to be malicious! Malicious Index = %02" PRId64 "\n", shown.c_str(), index);
        Dashes(width);
        std::fputs("\n", stdout);
        SetConsoleAttribute(*this, kAttrNormal);
        return;
    }
    SetConsoleAttribute(*this, kAttrGrey);
    Dashes(69);
    std::fputs("\n", stdout);
    std::fputs("             No malicious traces found in this file!\n", stdout);
    std::fputs("Assure that this file is being scanned with the \"info\" parameter too.\n", stdout);
    Dashes(69);
    std::fputs("\n", stdout);
    SetConsoleAttribute(*this, kAttrNormal);
}

int ConsoleSink::End(int status) {
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!lost) return status;
    std::fprintf(stderr, "tremvolquadrisen: standard output could not be written; the report is incomplete\n");
    return kStatusOutputLost;
}
