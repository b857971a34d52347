#include "rules/rules_run.h"

#include <string>
#include <vector>

void ScanPartWithRules(RunState& rs, ByteView bytes, std::string_view kind, std::string_view path) {
    if (rs.Rules == nullptr || rs.Rules->Set == nullptr) return;
    std::vector<RuleMatch> matches;
    const bool whole = ScanWithRules(rs.Rules->Set, bytes, kind, path, &rs.Rules->Budget, &matches);
    if (!whole) rs.Incomplete = true;
    for (RuleMatch& m : matches) {
        RuleMatchEvent e;
        e.Rule = std::move(m.Rule);
        e.Namespace = std::move(m.Namespace);
        e.Tags = std::move(m.Tags);
        e.Meta = std::move(m.Meta);
        e.PartKind = std::string(kind);
        e.PartPath = std::string(path);
        for (const RuleStringMatch& s : m.Strings) e.Strings.push_back({s.Identifier, s.Offset, s.Length});
        e.StringsCut = m.StringsCut;
        rs.Sink->RuleMatch(e);
    }
}

void SayRuleLimits(RunState& rs) {
    if (rs.Rules == nullptr || rs.Rules->Set == nullptr) return;
    const RuleScanBudget& b = rs.Rules->Budget;
    for (uint32_t l = 0; l < static_cast<uint32_t>(RuleLimit::Count); ++l) {
        if (!RuleLimitReached(b, static_cast<RuleLimit>(l))) continue;
        std::string text = std::string("LIMIT REACHED: ") + RuleLimitText(static_cast<RuleLimit>(l));
        if (static_cast<RuleLimit>(l) == RuleLimit::StringMatches && !b.FirstCappedString.empty())
            text += " (first: " + b.FirstCappedString + ")";
        rs.Sink->Warning(text);
        rs.Incomplete = true;
    }
    if (!b.LastError.empty()) {
        rs.Sink->Warning("Rules: a part could not be scanned: " + b.LastError);
        rs.Incomplete = true;
    }
}
