/*
 * Turns a run's facts into one VerdictReport by matching each fact against the verdict table.
 * EvaluateVerdict makes two passes. The first finds, for each fact shape, the table rows that
 * could take it, and notes which row groups the counting analysis rows show. The second picks each
 * fact's row, admitting With rows only when their group was shown, raises the level, and folds
 * facts into one reason per row Id and lowercased keyword. The reasons are then sorted heaviest
 * first and cut at kVerdictReasonLimit. VerdictPatternMatches implements the table's pattern
 * language.
 */
#include "verdict/verdict.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/ascii_text.h"
#include "base/limits.h"
#include "base/term_text.h"

namespace {

bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    // Tries every start position in turn.
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (AsciiEqualsNoCase(text.substr(i, part.size()), part)) return true;
    return false;
}

std::string Cut(std::string_view s) {
    const size_t cut = Utf8CutLength(s, kVerdictWhatBytes);
    // A cut string gets "..." appended, so it can run three bytes past kVerdictWhatBytes.
    return cut < s.size() ? std::string(s.substr(0, cut)) + "..." : std::string(s);
}

}  // namespace

bool VerdictPatternMatches(std::string_view pattern, std::string_view text) {
    // An empty table field matches any text.
    if (pattern.empty()) return true;
    // Alternatives: any one matching is enough.
    for (size_t bar = pattern.find('|'); bar != std::string_view::npos; bar = pattern.find('|')) {
        if (VerdictPatternMatches(pattern.substr(0, bar), text)) return true;
        pattern.remove_prefix(bar + 1);
        if (pattern.empty()) return false;
    }
    const bool lead = pattern.front() == '*';
    // The size > 1 check makes a lone "*" a leading star only, and its empty suffix matches any
    // text.
    const bool trail = pattern.size() > 1 && pattern.back() == '*';
    // Example: "*Shell*" strips both stars and looks for "Shell" anywhere in the text.
    if (lead && trail) return ContainsNoCase(text, pattern.substr(1, pattern.size() - 2));
    if (trail) {
        const std::string_view p = pattern.substr(0, pattern.size() - 1);
        return text.size() >= p.size() && AsciiEqualsNoCase(text.substr(0, p.size()), p);
    }
    if (lead) {
        const std::string_view p = pattern.substr(1);
        return text.size() >= p.size() && AsciiEqualsNoCase(text.substr(text.size() - p.size()), p);
    }
    return AsciiEqualsNoCase(pattern, text);
}

VerdictReport EvaluateVerdict(const std::vector<VerdictFact>& facts, bool incomplete) {
    VerdictReport v;
    v.Incomplete = incomplete;
    // The rows that can take a fact of each shape (kind, category, group),
    // found once: a run has few shapes, and most facts of some (indicators)
    // meet no row at all; only these rows' keywords are tried on a fact.
    const std::span<const VerdictRule> table = VerdictTable();
    using Rows = std::vector<const VerdictRule*>;
    // The key is the kind's byte, then the category, a 0x1f separator, then the group. The
    // separator keeps category "ab" with group "c" apart from "a" with "bc".
    std::unordered_map<std::string, Rows> byShape;
    std::vector<const Rows*> ofFact(facts.size());
    std::string key;
    // Rows reach this lambda already filtered by shape and still in table order, so the first row
    // whose keyword matches and whose With group (if any) is shown wins.
    auto take = [](const Rows& rows, const VerdictFact& f, auto shown) -> const VerdictRule* {
        for (const VerdictRule* r : rows) {
            if (!r->With.empty() && !shown(r->With)) continue;
            if (VerdictPatternMatches(r->Keyword, f.Keyword)) return r;
        }
        return nullptr;
    };
    // The row groups present among the analysis rows that count (a row the
    // table says counts for nothing shows no group), with the first fact of
    // each: a With row names it in its reason.
    std::vector<std::pair<std::string_view, const VerdictFact*>> groups;
    // In the first pass no group is known yet, so With rows are passed over. A group is therefore
    // shown only by a fact that a plain row would take.
    auto noWith = [](std::string_view) { return false; };
    const VerdictFact* last = nullptr;  // facts of one shape come in runs
    for (size_t i = 0; i < facts.size(); ++i) {
        const VerdictFact& f = facts[i];
        // A fact with the same shape as the one before reuses its row list without building a key.
        if (last != nullptr && last->Kind == f.Kind && last->Group == f.Group && last->Category == f.Category) {
            ofFact[i] = ofFact[i - 1];
        } else {
            key.assign(1, static_cast<char>(f.Kind));
            key.append(f.Category).push_back('\x1f');
            key.append(f.Group);
            const auto [it, fresh] = byShape.try_emplace(key);
            if (fresh) {
                for (const VerdictRule& r : table)
                    if (r.Kind == f.Kind && VerdictPatternMatches(r.Category, f.Category) &&
                        VerdictPatternMatches(r.Group, f.Group))
                        it->second.push_back(&r);
            }
            ofFact[i] = &it->second;
        }
        last = &f;
        if (f.Kind != FactKind::Row || f.Group.empty()) continue;
        bool known = false;
        for (const auto& g : groups) known = known || g.first == f.Group;
        if (known) continue;
        const VerdictRule* r = take(*ofFact[i], f, noWith);
        // A fact that no row takes still shows its group. Only a None row, such as user-event
        // taking a click handler, keeps the group hidden. The first fact of each group is kept so
        // a With reason can name it.
        if (r == nullptr || r->Weight != ReasonWeight::None) groups.emplace_back(f.Group, &f);
    }
    auto firstOf = [&groups](std::string_view group) -> const VerdictFact* {
        for (const auto& g : groups)
            if (g.first == group) return g.second;
        return nullptr;
    };
    auto shown = [&firstOf](std::string_view group) { return firstOf(group) != nullptr; };

    struct Pending {
        VerdictReason Reason;
        uint32_t Rank;  // the row's place in the table
        size_t First;   // the first fact's place
    };
    std::vector<Pending> reasons;
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < facts.size(); ++i) {
        const VerdictFact& f = facts[i];
        // Facts whose shape meets no row skip keyword matching entirely.
        if (ofFact[i]->empty()) continue;
        const VerdictRule* r = take(*ofFact[i], f, shown);
        if (r == nullptr || r->Weight == ReasonWeight::None) continue;
        // Unread rows mark the report incomplete without raising its level. The std::max calls
        // rely on VerdictLevel's enumerator order.
        if (r->Weight == ReasonWeight::Unread) v.Incomplete = true;
        if (r->Weight == ReasonWeight::Active) v.Level = std::max(v.Level, VerdictLevel::Active);
        if (r->Weight == ReasonWeight::Suspicious) v.Level = std::max(v.Level, VerdictLevel::Suspicious);
        if (r->Weight == ReasonWeight::Malicious) v.Level = VerdictLevel::Malicious;
        // One reason per row and keyword (ignoring case).
        key.assign(r->Id).push_back('\x1f');
        for (char c : f.Keyword) key.push_back(AsciiLower(c));
        const auto [at, fresh] = byKey.try_emplace(key, reasons.size());
        if (fresh) {
            VerdictReason reason;
            reason.Weight = r->Weight;
            reason.Rule = r->Id;
            reason.What = Cut(f.Keyword);
            if (!r->With.empty()) {
                const VerdictFact* by = firstOf(r->With);
                if (by != nullptr) reason.What += ", with " + std::string(r->With) + " " + Cut(by->Keyword);
            }
            reason.Where = Cut(f.Where);
            if (f.Line != 0) reason.Where += ":" + std::to_string(f.Line);
            // The count starts at 0 because every fact, including the first one, adds its Count
            // below.
            reason.Count = 0;
            // Rank is the row's index, taken by pointer difference into the table.
            reasons.push_back(Pending{std::move(reason), static_cast<uint32_t>(r - table.data()), i});
        }
        VerdictReason& known = reasons[at->second].Reason;
        // A saturating add: 4294967290 plus 10 gives UINT32_MAX.
        known.Count = f.Count > UINT32_MAX - known.Count ? UINT32_MAX : known.Count + f.Count;
    }
    // Sorts by weight, heaviest first (by ReasonWeight's order), then by table order, then by the
    // place of the first fact.
    std::stable_sort(reasons.begin(), reasons.end(), [](const Pending& a, const Pending& b) {
        if (a.Reason.Weight != b.Reason.Weight) return a.Reason.Weight > b.Reason.Weight;
        if (a.Rank != b.Rank) return a.Rank < b.Rank;
        return a.First < b.First;
    });
    for (Pending& p : reasons) {
        // Reasons past the limit are counted but not listed; the level already reflects them.
        if (v.Reasons.size() >= kVerdictReasonLimit) {
            ++v.ReasonsCut;
            continue;
        }
        v.Reasons.push_back(std::move(p.Reason));
    }
    return v;
}

const char* VerdictLevelName(VerdictLevel level) {
    switch (level) {
        case VerdictLevel::Clean: return "clean";
        case VerdictLevel::Active: return "active";
        case VerdictLevel::Suspicious: return "suspicious";
        case VerdictLevel::Malicious: return "malicious";
    }
    // Reached only for a value outside the named enumerators.
    return "clean";
}

const char* ReasonWeightName(ReasonWeight weight) {
    switch (weight) {
        case ReasonWeight::None: return "none";
        case ReasonWeight::Unread: return "incomplete";
        case ReasonWeight::Active: return "active";
        case ReasonWeight::Suspicious: return "suspicious";
        case ReasonWeight::Malicious: return "malicious";
    }
    return "none";
}
