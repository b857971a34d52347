// The verdict's side of a run: a sink placed in front of the run's own
// (console or JSON). Everything passes through to it unchanged; on the way
// the facts the verdict is drawn from are kept (analysis rows, hits by kind,
// packaged files, rule matches, macros, what went unread). Once the run has
// found everything (INFO and TRIAGE: before the summary; SCAN: after its own
// verdict; any run that stops early: at its end) the verdict is evaluated
// once and handed to the sink behind.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/run_state.h"
#include "verdict/verdict.h"

struct VerdictCollector final : ReportSink {
    VerdictCollector(ReportSink* next, const RunTotals* totals) : Next(next), Totals(totals) {}

    ReportSink* Next;
    const RunTotals* Totals;  // the run's Incomplete and Encrypted flags
    // Facts of analysis rows point into the report they came with (the
    // verdict is made before that call returns); the text of every other
    // fact is kept here.
    std::vector<VerdictFact> Facts;
    std::deque<std::string> Texts;
    // Hits, one fact per kind (the hit's name is the catalogue's, probe's or
    // BRUTE row's own text): a file can hold millions of them.
    std::unordered_map<const char*, size_t> HitFacts;
    const char* LastHit = nullptr;
    size_t LastHitFact = 0;
    uint32_t UnreadFacts = 0;
    bool Recognised = false;  // the input is a file the tool reads
    bool Emitted = false;
    VerdictReport Report;

    // Evaluates and hands on the verdict, once.
    void Emit(bool incomplete);
    // The end of AnalyseImage: a run that read the input but stopped before
    // its verdict (an unreadable tree, a failed write) still gets one.
    void Finish(int status);

    void Usage() override { Next->Usage(); }
    void ModeSelected(RunMode mode) override { Next->ModeSelected(mode); }
    void Opening(const std::string& path) override { Next->Opening(path); }
    void FileSize(uint64_t size) override { Next->FileSize(size); }
    void ValidFormat() override;
    void Container(const char* kind, bool bare) override { Next->Container(kind, bare); }
    void Failure(int status, const std::string& text) override { Next->Failure(status, text); }
    void Cause(const std::string& text) override { Next->Cause(text); }
    void Warning(const std::string& text) override { Next->Warning(text); }
    void ListingHeader(const std::string& name) override { Next->ListingHeader(name); }
    void TreeDamage(const std::string& rootDamage) override;
    void Element(const ListedElement& e) override { Next->Element(e); }
    void MacroReport(const MacroSummary& s) override;
    void Metadata(const MetadataReport& m) override { Next->Metadata(m); }
    void Analysis(const AnalysisReport& r) override;
    void ScanStart() override { Next->ScanStart(); }
    void Hit(const HitEvent& h) override;
    void BruteStart() override { Next->BruteStart(); }
    void DumpNotice(const char* method, uint32_t key, const WrittenFile& f) override { Next->DumpNotice(method, key, f); }
    void Verdict(const std::string& name, int64_t index, bool incomplete) override;
    void Part(const PartEvent& p) override;
    void Payload(const PayloadEvent& p) override;
    void Encryption(const EncryptionEvent& e) override;
    void RuleMatch(const RuleMatchEvent& m) override;
    void RunVerdict(const VerdictReport& v) override { Next->RunVerdict(v); }
    int End(int status) override { return Next->End(status); }

private:
    void AddUnread(std::string what, std::string where);
    std::string_view Keep(std::string text) { return Texts.emplace_back(std::move(text)); }
};

// TRIAGE's exit status for a verdict: 0 clean, 2 active, 10 suspicious, 20
// malicious. A clean verdict over a file not read whole keeps the run's own
// status (kStatusEncrypted, kStatusIncomplete), never 0.
int TriageStatus(const VerdictReport& v, int runStatus);
