// The JSON report: one object on standard output, written as the run goes
// (hits and listing elements are never held in memory), valid on every path.
// docs/report.schema.json describes it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/sink.h"

struct JsonSinkState;

struct JsonSink final : ReportSink {
    explicit JsonSink(FILE* out = nullptr);  // nullptr: standard output
    ~JsonSink() override;

    // The switches, as the command line set them.
    bool Debug = false;
    bool Brute = false;
    // TRIAGE's report: the verdict, the modules, rows and parts, without
    // the listing and the hit list (the verdict names hits by kind).
    bool Triage = false;

    // The input's SHA-256, which only this report carries: the driver
    // computes it once the input is mapped.
    void InputDigest(const std::string& sha256);

    void Usage() override;
    void ModeSelected(RunMode mode) override;
    void Opening(const std::string& path) override;
    void FileSize(uint64_t size) override;
    void ValidFormat() override;
    void Container(const char* kind, bool bare) override;
    void Cause(const std::string& text) override;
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
    void DumpNotice(const char* method, uint32_t key, const WrittenFile& f) override;
    void Verdict(const std::string& name, int64_t index, bool incomplete) override;
    void Part(const PartEvent& p) override;
    void Payload(const PayloadEvent& p) override;
    void Encryption(const EncryptionEvent& e) override;
    void RuleMatch(const RuleMatchEvent& m) override;
    void RunVerdict(const VerdictReport& v) override;
    int End(int status) override;

private:
    std::unique_ptr<JsonSinkState> S;
};

// The tool's name and version as the report and --version give them.
constexpr const char* kToolName = "tremvolquadrisen";
constexpr const char* kToolVersion = "0.41";
