/*
 * VerdictCollector is a pass-through ReportSink. It turns a run's events into VerdictFacts and
 * hands the verdict on at most once. Most handlers record their facts and then forward the event
 * to Next unchanged; Verdict forwards first and evaluates after. Text a fact needs beyond its
 * event is copied into Texts through Keep, a deque, so earlier string_views stay valid as it
 * grows. Analysis rows point straight into their report, which is why Analysis evaluates before it
 * returns. Emit runs from Analysis, Verdict or Finish, and TriageStatus maps the finished report
 * to an exit status.
 */
#include "verdict/verdict_sink.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/part_line.h"
#include "base/status.h"

namespace {

// Names the part, or "the file" when there is none, then the offset in hex, as in "the file at
// offset 0x1a00".
std::string OffsetText(const std::string* part, uint64_t offset) {
    char buf[40];
    std::snprintf(buf, sizeof buf, " at offset 0x%" PRIx64, offset);
    return (part == nullptr || part->empty() ? std::string("the file") : *part) + buf;
}

// The level a rule's tags name, the first that does ("malicious"), else "".
std::string_view TaggedLevel(const std::vector<std::string>& tags) {
    // For each tag in order, the first level it matches wins, with case ignored. The result views
    // a string literal, so it needs no Keep.
    static constexpr const char* kLevels[] = {"clean", "active", "suspicious", "malicious"};
    for (const std::string& t : tags)
        for (const char* l : kLevels)
            if (VerdictPatternMatches(l, t)) return l;
    return {};
}

}  // namespace

void VerdictCollector::AddUnread(std::string what, std::string where) {
    // The first places are named; past the limit one fact stands for the rest.
    if (UnreadFacts > kVerdictUnreadFacts) return;
    ++UnreadFacts;
    if (UnreadFacts > kVerdictUnreadFacts) {
        what = "more places not read";
        where.clear();
    }
    Facts.push_back(VerdictFact{FactKind::Unread, {}, {}, Keep(std::move(what)), Keep(std::move(where)), 1});
}

void VerdictCollector::Emit(bool incomplete) {
    if (Emitted) return;
    Emitted = true;
    // The run's Incomplete or Encrypted totals make the verdict incomplete even when no Unread
    // fact was recorded.
    Report = EvaluateVerdict(Facts, incomplete || Totals->Incomplete || Totals->Encrypted);
    Next->RunVerdict(Report);
}

void VerdictCollector::Finish(int status) {
    // Only recognised input that has no verdict yet gets one here. Any status other than
    // kStatusDone marks it incomplete.
    if (!Recognised || Emitted) return;
    Emit(status != kStatusDone);
}

void VerdictCollector::ValidFormat() {
    Recognised = true;
    Next->ValidFormat();
}

void VerdictCollector::TreeDamage(const std::string& rootDamage) {
    AddUnread("damaged storage tree: " + rootDamage, "the file's root");
    Next->TreeDamage(rootDamage);
}

void VerdictCollector::MacroReport(const MacroSummary& s) {
    if (s.Found || !s.Undecoded.empty()) {
        const bool named = s.Modules != nullptr && !s.Modules->empty();
        // The fact's place is the first module's project path, or empty when no module is listed.
        Facts.push_back(VerdictFact{FactKind::Macro, {}, {}, "VBA macros", Keep(named ? s.Modules->front().ProjectPath : ""), 1});
    }
    for (const std::string& p : s.Undecoded) AddUnread("VBA project not decoded", p);
    for (const ModuleReport* m : s.Missing) AddUnread("module " + m->NotWritten, m->StreamPath);
    Next->MacroReport(s);
}

void VerdictCollector::Analysis(const AnalysisReport& r) {
    for (const IndicatorRow& row : r.Rows) {
        // An indicator seen only in a comment runs nothing.
        if (row.Context == "comment") continue;
        // The row's text is pointed to, not copied, so the facts stay valid only while r lives.
        Facts.push_back(VerdictFact{FactKind::Row, row.Category, row.Group, row.Keyword, row.Module, row.Count, row.Line});
    }
    if (r.LimitReached) AddUnread("analysis findings cut at a limit", "");
    // Evaluated here, while this report's rows are still alive, and before Next sees the report.
    Emit(false);
    Next->Analysis(r);
}

void VerdictCollector::Hit(const HitEvent& h) {
    // Hits of one kind come in runs (a sweep goes row by row): the last kind
    // is checked before the table of kinds.
    const char* key = h.What.data();
    if (key != LastHit) {
        const auto [it, fresh] = HitFacts.emplace(key, Facts.size());
        // A new fact starts at count 0 and carries the first hit's place; the increment below
        // makes it 1.
        if (fresh) Facts.push_back(VerdictFact{FactKind::Hit, "hit", {}, Keep(std::string(h.What)), Keep(OffsetText(h.Part, h.Offset)), 0});
        LastHit = key;
        LastHitFact = it->second;
    }
    uint32_t& count = Facts[LastHitFact].Count;
    // The count stops at UINT32_MAX instead of wrapping.
    if (count < UINT32_MAX) ++count;
    Next->Hit(h);
}

void VerdictCollector::Verdict(const std::string& name, int64_t index, bool incomplete) {
    Next->Verdict(name, index, incomplete);
    Emit(incomplete);
}

void VerdictCollector::Part(const PartEvent& p) {
    // Damage that was read through (a member read both ways, a package
    // walked by its local headers) leaves nothing unread; a limit, an
    // unreadable part or records not read do.
    const bool cut = p.Shape == PartShape::LimitReached || p.Shape == PartShape::NestingCut ||
                     p.Shape == PartShape::RecordsCut || p.Shape == PartShape::Unreadable;
    // A problem that starts with "NOT SAVED" does not count here, even when it mentions a limit.
    const bool kept = (p.Problem.find("limit reached") != std::string::npos && !p.Problem.starts_with("NOT SAVED")) ||
                      p.Problem.find("UNREADABLE") != std::string::npos || p.Problem.find("NOT READ") != std::string::npos;
    // Cut shapes are recorded with the formatted part line; the other cases record the problem
    // text itself.
    if (cut) AddUnread(FormatPartLine(p), p.Where);
    else if (kept) AddUnread(p.Problem, p.Where);
    Next->Part(p);
}

void VerdictCollector::Payload(const PayloadEvent& p) {
    Facts.push_back(VerdictFact{FactKind::Payload, "packaged file", {}, Keep(p.Class),
                                Keep(p.Where.empty() ? p.Label : p.Where + ": " + p.Label), 1});
    Next->Payload(p);
}

void VerdictCollector::Encryption(const EncryptionEvent& e) {
    // Only document encryption that was not decrypted counts as unread.
    if (e.DocumentEncryption && !e.Decrypted) AddUnread("encrypted content not analysed (" + e.Scheme + ")", e.Where);
    Next->Encryption(e);
}

void VerdictCollector::RuleMatch(const RuleMatchEvent& m) {
    std::string where = m.PartKind;
    if (!m.PartPath.empty()) where += " " + m.PartPath;
    // The keyword is "namespace:rule", and the group is the level the rule's tags name, or empty.
    Facts.push_back(VerdictFact{FactKind::Rule, "rule", TaggedLevel(m.Tags), Keep(m.Namespace + ":" + m.Rule), Keep(std::move(where)), 1});
    Next->RuleMatch(m);
}

int TriageStatus(const VerdictReport& v, int runStatus) {
    switch (v.Level) {
        case VerdictLevel::Malicious: return kStatusMalicious;
        case VerdictLevel::Suspicious: return kStatusSuspicious;
        case VerdictLevel::Active: return kStatusActive;
        case VerdictLevel::Clean: break;
    }
    // A clean verdict passes through any run status other than done. Otherwise it gives
    // kStatusIncomplete or kStatusDone, depending on Incomplete.
    if (runStatus != kStatusDone) return runStatus;
    return v.Incomplete ? kStatusIncomplete : kStatusDone;
}
