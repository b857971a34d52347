// The console rendering: the tool's text output on standard output, colour
// as ANSI sequences only when asked for.
#pragma once

#include <cstdio>

#include "base/sink.h"

struct ConsoleSink final : ReportSink, ProgressSink {
    bool Colour = false;
    // Where the text goes; nullptr: standard output as it is at each call
    // (the debug dumps always go there).
    FILE* Out = nullptr;
    FILE* O() const { return Out != nullptr ? Out : stdout; }
    // INFO lists parts as lines of the tree; SCAN introduces sweeps with them.
    bool Listing = false;
    // TRIAGE: a compact report: the verdict, its reasons, the summary; no
    // listing, hits or rows.
    bool Triage = false;
    // INFO: the verdict waits for the summary it opens.
    VerdictReport PendingVerdict;
    bool HavePendingVerdict = false;

    void Banner() override;
    void Usage() override;
    void ModeSelected(RunMode mode) override;
    void Opening(const std::string& path) override;
    void FileSize(uint64_t size) override;
    void ValidFormat() override;
    void Container(const char* kind, bool bare) override;
    void Failure(int status, const std::string& text) override;
    void Warning(const std::string& text) override;
    void ListingHeader(const std::string& name) override;
    void TreeDamage(const std::string& rootDamage) override;
    void Element(const ListedElement& e) override;
    void MacroReport(const MacroSummary& s) override;
    void Metadata(const MetadataReport& m) override;
    void Analysis(const AnalysisReport& r) override;
    void ScanStart() override;
    void Hit(const HitEvent& h) override;
    void BruteStart() override;
    void BruteProgress(const char* method, uint32_t key) override;
    void BrutePassEnd() override;
    void DumpNotice(const char* method, uint32_t key, const WrittenFile& f) override;
    void Verdict(const std::string& name, int64_t index, bool incomplete) override;
    void Part(const PartEvent& p) override;
    void Payload(const PayloadEvent& p) override;
    void Encryption(const EncryptionEvent& e) override;
    void RuleMatch(const RuleMatchEvent& m) override;
    void RunVerdict(const VerdictReport& v) override;
    int End(int status) override;
    // "Verdict: <level>" and one line per reason.
    void PrintVerdict(const VerdictReport& v);
};

// Switches the console to one of the tool's attributes (3, 7, 14, 15) when
// colour is on.
void SetConsoleAttribute(const ConsoleSink& sink, int attr);
