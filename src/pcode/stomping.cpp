// Compares a module's compiled code with its source (see pcode.h).
#include <string_view>
#include <unordered_set>

#include "base/line_break.h"
#include "pcode/pcode.h"

const char* const kStompingSentence = "VBA stomping: the compiled code differs from the source";

namespace {

// Why a module is said to be stomped: one row per reason.
constexpr const char* kReasonEmptySource = "the source holds no code while the compiled code does";
constexpr const char* kReasonMissing = "names or strings of the compiled code are missing from the source";

// Names the compiler makes up for itself; no source spells them.
constexpr std::string_view kCompilerNames[] = {"_Evaluate", "_Default"};
constexpr std::string_view kCompilerNamePrefixes[] = {"_B_var_"};

bool IsCompilerName(std::string_view name) {
    for (std::string_view n : kCompilerNames)
        if (name == n) return true;
    for (std::string_view p : kCompilerNamePrefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Lower(c);
    return r;
}

// Letters, digits, '_' and every byte of a multi-byte or code-page
// character make up identifiers.
bool IsWordByte(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b >= 0x80;
}

std::string_view Text(ByteView v) { return std::string_view(reinterpret_cast<const char*>(v.data), v.size); }

// The source up to its first zero byte.
std::string_view SourceText(ByteView source) {
    std::string_view t = Text(source);
    const size_t zero = t.find('\0');
    return zero == std::string_view::npos ? t : t.substr(0, zero);
}

// True when a line holds code: neither blank nor an Attribute line.
bool IsCodeLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    line.remove_prefix(i);
    if (line.empty()) return false;
    constexpr std::string_view kAttribute = "attribute ";
    if (line.size() < kAttribute.size()) return true;
    for (size_t k = 0; k < kAttribute.size(); ++k)
        if (Lower(line[k]) != kAttribute[k]) return true;
    return false;
}

struct SourceIndex {
    bool HasCode = false;
    std::unordered_set<std::string> Words;     // lower case
    std::unordered_set<std::string> Literals;  // lower case, quotes undoubled
};

// One pass over the source: whether it holds code, the words of its code and
// its string literals (words inside literals and comments do not count: the
// compiled code's names come from code).
void IndexSource(std::string_view text, SourceIndex* ix) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = LineBreakAt(text, i);
        const std::string_view line = text.substr(i, end - i);
        if (IsCodeLine(line)) ix->HasCode = true;
        bool comment = false;
        for (size_t k = 0; k < line.size();) {
            const uint8_t b = static_cast<uint8_t>(line[k]);
            if (IsWordByte(b)) {
                size_t e = k;
                while (e < line.size() && IsWordByte(static_cast<uint8_t>(line[e]))) ++e;
                if (!comment) ix->Words.insert(LowerCopy(line.substr(k, e - k)));
                k = e;
            } else if (b == '"' && !comment) {
                std::string literal;
                size_t e = k + 1;
                for (; e < line.size(); ++e) {
                    if (line[e] == '"') {
                        if (e + 1 < line.size() && line[e + 1] == '"') {
                            literal += '"';
                            ++e;
                            continue;
                        }
                        break;
                    }
                    literal += Lower(line[e]);
                }
                ix->Literals.insert(std::move(literal));
                k = e + 1;
            } else {
                if (b == '\'') comment = true;
                ++k;
            }
        }
        i = end + 1;
    }
}

}  // namespace

void CompareWithSource(const PcodeModule& pcode, ByteView sourceText, StompingVerdict* out) {
    *out = StompingVerdict{};
    StompingVerdict& v = *out;
    if (!pcode.Decoded) return;
    SourceIndex ix;
    IndexSource(SourceText(sourceText), &ix);
    const bool operations = pcode.OperationsDecoded && pcode.Problem.empty();
    v.Compared = true;
    if (!ix.HasCode && pcode.CodeLines > 0) {
        v.Stomped = true;
        v.Reason = kReasonEmptySource;
    }
    if (!operations) return;

    std::unordered_set<std::string> missing;
    for (const std::string& name : pcode.Identifiers) {
        if (IsCompilerName(name) || ix.Words.count(LowerCopy(name)) != 0) continue;
        v.OnlyInPcode.push_back(name);
        missing.insert(name);
    }
    for (const std::string& name : pcode.Calls)
        if (missing.count(name) != 0) v.CallsOnlyInPcode.push_back(name);
    for (const std::string& s : pcode.Strings)
        if (ix.Literals.count(LowerCopy(s)) == 0) v.StringsOnlyInPcode.push_back(s);
    if (!v.Stomped && (!v.OnlyInPcode.empty() || !v.StringsOnlyInPcode.empty())) {
        v.Stomped = true;
        v.Reason = kReasonMissing;
    }
}

void PcodeOnlyText(const PcodeModule& pcode, const StompingVerdict& verdict, std::string* out) {
    out->clear();
    const std::unordered_set<std::string> missing(verdict.OnlyInPcode.begin(), verdict.OnlyInPcode.end());
    for (const std::string& p : pcode.Procedures)
        if (missing.count(p) != 0) *out += "Sub " + p + "()\r\nEnd Sub\r\n";
    for (const std::string& c : verdict.CallsOnlyInPcode) *out += c + "\r\n";
    for (const std::string& s : verdict.StringsOnlyInPcode) {
        *out += "s = \"";
        for (char ch : s) {
            if (ch == '"')
                *out += "\"\"";
            else if (ch == '\r' || ch == '\n' || ch == '\0')
                *out += ' ';  // one literal per line, as in a source
            else
                *out += ch;
        }
        *out += "\"\r\n";
    }
}
