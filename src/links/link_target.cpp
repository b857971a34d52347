#include "links/links.h"

#include "base/ascii_text.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a URI scheme ("http", "ms-word") before the ':' at the start of
// `t`; 0 when there is none. One letter before ':' is a drive, not a scheme.
size_t SchemeLength(std::string_view t) {
    if (t.empty() || !IsAsciiLetter(t[0])) return 0;
    size_t n = 1;
    while (n < t.size() && (IsAsciiLetter(t[n]) || IsAsciiDigit(t[n]) || t[n] == '+' || t[n] == '-' || t[n] == '.')) ++n;
    return n >= 2 && n < t.size() && t[n] == ':' ? n : 0;
}

}  // namespace

IndicatorType LinkTargetType(LinkKind kind, std::string_view target) {
    if (kind == LinkKind::Dde || kind == LinkKind::DdeAuto) return IndicatorType::Command;
    if (kind == LinkKind::UrlMoniker) return IndicatorType::Url;
    // Field arguments may keep their quotes and leading blanks.
    size_t at = 0;
    while (at < target.size() && (target[at] == ' ' || target[at] == '\t' || target[at] == '"')) ++at;
    const std::string_view t = target.substr(at);
    const size_t scheme = SchemeLength(t);
    if (scheme == 0) return IndicatorType::File;  // a path: local, relative or on a share (\\host\share)
    return AsciiEqualsNoCase(t.substr(0, scheme), "file") ? IndicatorType::File : IndicatorType::Url;
}
