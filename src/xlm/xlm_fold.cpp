#include "xlm/xlm_fold.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/limits.h"
#include "xlm/xlm_internal.h"

namespace {

constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsNameChar(char c) {
    return IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '\\' || static_cast<uint8_t>(c) >= 0x80;
}

std::string UpperText(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Upper(c);
    return r;
}

// "B12" -> row 11, column 1 (zero-based); false when it is no A1 name.
bool ParseA1(std::string_view s, uint32_t* row, uint32_t* col) {
    size_t i = 0;
    uint32_t c = 0;
    while (i < s.size() && IsLetter(s[i]) && i < 3) c = c * 26 + static_cast<uint32_t>(Upper(s[i++]) - 'A' + 1);
    if (c == 0 || i == s.size()) return false;
    uint32_t r = 0;
    size_t digits = 0;
    for (; i < s.size(); ++i) {
        if (!IsDigit(s[i]) || ++digits > 7) return false;
        r = r * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (r == 0) return false;
    *row = r - 1;
    *col = c - 1;
    return true;
}

struct Val {
    enum Kind : uint8_t { None, Str, Num } K = None;
    double N = 0;
    std::string S;
};

std::string NumText(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

bool AsText(const Val& v, std::string* s) {
    if (v.K == Val::Str) *s = v.S;
    else if (v.K == Val::Num) *s = NumText(v.N);
    else return false;
    return true;
}
bool AsNumber(const Val& v, double* n) {
    if (v.K == Val::Num) {
        *n = v.N;
        return true;
    }
    if (v.K != Val::Str || v.S.empty() || v.S.size() > 20) return false;
    char* end = nullptr;
    const std::string s = v.S;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return false;
    *n = d;
    return true;
}

// What GET.WORKSPACE, GET.WINDOW and GET.DOCUMENT read, for the type
// numbers sandbox checks use.
struct ReadRow {
    const char* Function;
    int Type;
    const char* What;
};
constexpr ReadRow kReads[] = {
    {"GET.WORKSPACE", 1, "the environment's name and version"},
    {"GET.WORKSPACE", 2, "Excel's version"},
    {"GET.WORKSPACE", 13, "the usable workspace width (a small screen is a sandbox)"},
    {"GET.WORKSPACE", 14, "the usable workspace height (a small screen is a sandbox)"},
    {"GET.WORKSPACE", 19, "whether a mouse is present"},
    {"GET.WORKSPACE", 31, "whether the macro is run step by step (a debugger)"},
    {"GET.WORKSPACE", 42, "whether the computer can play sounds"},
    {"GET.WINDOW", 7, "whether the window is hidden"},
    {"GET.WINDOW", 20, "whether the window is maximized"},
    {"GET.WINDOW", 23, "the window's size (restored, minimized, maximized)"},
};

struct CellRef {
    std::string Sheet;
    uint32_t Row = 0, Col = 0;
};

struct Folder {
    const XlmReport* X = nullptr;
    XlmFoldResult* Out = nullptr;
    uint64_t Steps = 0;
    bool Stopped = false;
    uint32_t Depth = 0;
    // Cells by sheet and place; each cell's formula (as written, or as a
    // FORMULA write set it) and its folded value once known.
    struct CellState {
        const std::string* Sheet = nullptr;
        std::string Formula;
        std::string Label;
        bool IsLabel = false;
        uint8_t State = 0;  // 0 not folded, 1 being folded, 2 done
        uint64_t MemoGen = 0;  // Gen when Memo was folded
        Val Memo;
    };
    std::unordered_map<std::string, size_t> Index;  // "SHEET\x1f" row col -> Cells
    std::vector<CellState> Cells;
    std::deque<std::string> SheetNames;  // stable storage for CellState::Sheet
    std::unordered_map<std::string, const std::string*> SheetByName;
    std::unordered_map<std::string, size_t> ItemIndex;
    uint64_t KeptBytes = 0;  // of Out->Items' values
    bool Recording = false;
    // The cell whose formula is being read.
    const std::string* CurSheet = nullptr;
    std::string CurCell;
    uint32_t CurRow = 0, CurCol = 0;
    // Writes so far: a value folded before the last one may have changed.
    uint64_t Gen = 0;
    // Formulas written in this round, read in the next one.
    struct Pending {
        size_t Cell;
        uint32_t Row, Col;
        std::string A1;
    };
    std::vector<Pending> Next;

    static std::string Key(std::string_view sheet, uint32_t row, uint32_t col) {
        std::string k = UpperText(sheet);
        k += '\x1f';
        k += std::to_string(row);
        k += ',';
        k += std::to_string(col);
        return k;
    }

    bool Spend(uint64_t n) {
        if (Stopped) return false;
        if (n > Steps) {
            Stopped = true;
            Out->StepLimitReached = true;
            return false;
        }
        Steps -= n;
        return true;
    }


    void AddItem(XlmFoldItem item) {
        if (!Recording) return;
        std::string key = std::to_string(static_cast<int>(item.Kind)) + '\x1f' + item.Function + '\x1f' + item.Target +
                          '\x1f' + item.Value;
        const auto it = ItemIndex.find(key);
        if (it != ItemIndex.end()) {
            ++Out->Items[it->second].Count;
            return;
        }
        if (Out->Items.size() >= kFoldValueLimit || item.Value.size() > kFoldKeptBytesLimit - KeptBytes) {
            Out->ValueLimitReached = true;
            return;
        }
        KeptBytes += item.Value.size();
        ItemIndex.emplace(std::move(key), Out->Items.size());
        Out->Items.push_back(std::move(item));
    }

    // ---- The formula parser: folds as it reads ----

    struct Parser {
        Folder& F;
        std::string_view T;
        size_t I = 0;
        bool Abort = false;

        void Blanks() {
            while (I < T.size() && (T[I] == ' ' || T[I] == '\n' || T[I] == '\r')) ++I;
        }
        bool At(char c) {
            Blanks();
            return I < T.size() && T[I] == c;
        }

        bool Fits(size_t n) {
            if (n > kFoldStringLimit) {
                F.Out->SizeLimitReached = true;
                return false;
            }
            return F.Spend(n);
        }

        // Binding power of the operator at I; *len its bytes.
        int Power(size_t* len) {
            Blanks();
            *len = 1;
            if (I >= T.size()) return 0;
            switch (T[I]) {
                case '=': return 1;
                case '<':
                    if (I + 1 < T.size() && (T[I + 1] == '>' || T[I + 1] == '=')) *len = 2;
                    return 1;
                case '>':
                    if (I + 1 < T.size() && T[I + 1] == '=') *len = 2;
                    return 1;
                case '&': return 2;
                case '+': case '-': return 3;
                case '*': case '/': return 4;
                case '^': return 5;
                default: return 0;
            }
        }

        bool Expr(int minPower, Val* out) {
            if (Abort || !F.Spend(1)) {
                Abort = true;
                return false;
            }
            if (++F.Depth > kFoldDepthLimit) {
                F.Out->DepthLimitReached = true;
                Abort = true;
                --F.Depth;
                return false;
            }
            bool ok = Unary(out);
            while (ok && !Abort) {
                size_t len = 0;
                const int p = Power(&len);
                if (p == 0 || p <= minPower) break;
                const char op = T[I];
                I += len;
                Val rhs;
                if (!Expr(p, &rhs)) {
                    *out = Val{};
                    break;
                }
                Val r;
                if (len == 1) Binary(op, *out, rhs, &r);
                *out = std::move(r);
            }
            --F.Depth;
            return ok;
        }

        void Binary(char op, const Val& a, const Val& b, Val* r) {
            if (op == '&') {
                std::string x, y;
                if (!AsText(a, &x) || !AsText(b, &y) || !Fits(x.size() + y.size())) return;
                r->K = Val::Str;
                r->S = std::move(x) + y;
                return;
            }
            double x = 0, y = 0;
            if (!AsNumber(a, &x) || !AsNumber(b, &y)) return;
            double v = 0;
            switch (op) {
                case '+': v = x + y; break;
                case '-': v = x - y; break;
                case '*': v = x * y; break;
                case '/':
                    if (y == 0) return;
                    v = x / y;
                    break;
                default: return;
            }
            if (!std::isfinite(v)) return;
            r->K = Val::Num;
            r->N = v;
        }

        bool Unary(Val* out) {
            Blanks();
            if (I >= T.size()) return false;
            if (T[I] == '-' || T[I] == '+') {
                const bool neg = T[I] == '-';
                ++I;
                Val v;
                if (!Expr(4, &v)) return true;
                double n = 0;
                if (AsNumber(v, &n)) {
                    out->K = Val::Num;
                    out->N = neg ? -n : n;
                }
                return true;
            }
            return Primary(out);
        }

        bool Primary(Val* out) {
            const char c = T[I];
            if (c == '"') {
                ++I;
                out->K = Val::Str;
                while (I < T.size()) {
                    if (T[I] == '"') {
                        if (I + 1 < T.size() && T[I + 1] == '"') {
                            out->S.push_back('"');
                            I += 2;
                            continue;
                        }
                        ++I;
                        break;
                    }
                    out->S.push_back(T[I++]);
                }
                return F.Spend(out->S.size());
            }
            if (IsDigit(c) || (c == '.' && I + 1 < T.size() && IsDigit(T[I + 1]))) {
                const size_t b = I;
                while (I < T.size() && (IsDigit(T[I]) || T[I] == '.' || T[I] == 'E' || T[I] == 'e' ||
                                        ((T[I] == '-' || T[I] == '+') && I > b && (T[I - 1] == 'E' || T[I - 1] == 'e'))))
                    ++I;
                const std::string s(T.substr(b, I - b));
                char* end = nullptr;
                const double d = std::strtod(s.c_str(), &end);
                if (end == s.c_str() + s.size() && std::isfinite(d)) {
                    out->K = Val::Num;
                    out->N = d;
                }
                return true;
            }
            if (c == '(') {
                ++I;
                Val v;
                const bool inner = Expr(0, &v);
                if (At(')')) {
                    ++I;
                    if (inner) *out = std::move(v);
                } else {
                    SkipTo(')');
                }
                return true;
            }
            if (c == '{' || c == '<' || c == '#') {
                // An array, a token the decoder could not read, an error value.
                const char close = c == '{' ? '}' : c == '<' ? '>' : '\0';
                ++I;
                while (I < T.size() && (close != '\0' ? T[I] != close : IsNameChar(T[I]) || T[I] == '/' || T[I] == '!' || T[I] == '?')) ++I;
                if (close != '\0' && I < T.size()) ++I;
                return true;
            }
            if (c == '\'' || IsNameChar(c) || c == '$' || c == '[') return Name(out);
            return false;
        }

        void SkipTo(char close) {
            int depth = 0;
            bool str = false;
            for (; I < T.size(); ++I) {
                const char c = T[I];
                if (c == '"') str = !str;
                if (str) continue;
                if (c == '(') ++depth;
                if (c == close && depth-- == 0) {
                    ++I;
                    return;
                }
            }
        }

        // A reference (A1, $A$1, R[1]C[-2], Sheet!A1, 'A sheet'!A1), a
        // function call, TRUE/FALSE, or a name (not known).
        bool Name(Val* out) {
            std::string sheet;
            bool hasSheet = false;
            const size_t start = I;
            if (T[I] == '\'') {
                size_t e = I + 1;
                while (e < T.size() && !(T[e] == '\'' && (e + 1 >= T.size() || T[e + 1] != '\''))) e += T[e] == '\'' ? size_t{2} : size_t{1};
                if (e + 1 < T.size() && T[e + 1] == '!') {
                    for (size_t k = I + 1; k < e; ++k) {
                        sheet.push_back(T[k]);
                        if (T[k] == '\'') ++k;
                    }
                    hasSheet = true;
                    I = e + 2;
                }
            }
            size_t e = I;
            while (e < T.size() && (IsNameChar(T[e]) || T[e] == '$' || T[e] == '[' || T[e] == ']' || T[e] == '-'))
                ++e;
            if (!hasSheet && e < T.size() && T[e] == '!') {
                sheet.assign(T.substr(I, e - I));
                hasSheet = true;
                I = e + 1;
                e = I;
                while (e < T.size() && (IsNameChar(T[e]) || T[e] == '$' || T[e] == '[' || T[e] == ']' || T[e] == '-'))
                    ++e;
            }
            // The word without '-' (only R[-1] holds one).
            size_t w = I;
            while (w < e && T[w] != '-' && !(T[w] == '[')) ++w;
            if (w < e && T[w] == '[') w = e;  // R[..]C[..]
            const std::string word(T.substr(I, w - I));
            I = w;
            if (word.empty()) {
                I = start + 1;
                return true;
            }
            Blanks();
            if (!hasSheet && I < T.size() && T[I] == '(') return Call(UpperText(word), out);
            const std::string upper = UpperText(word);
            if (!hasSheet && (upper == "TRUE" || upper == "FALSE")) {
                out->K = Val::Num;
                out->N = upper == "TRUE" ? 1 : 0;
                return true;
            }
            CellRef ref;
            if (!Reference(word, hasSheet ? sheet : std::string(), &ref)) return true;  // a defined name: not known
            // A range (A1:B2) is no single value.
            if (At(':')) {
                ++I;
                Val ignored;
                Name(&ignored);
                return true;
            }
            F.CellValue(ref, out);
            return true;
        }

        bool Reference(const std::string& word, const std::string& sheet, CellRef* ref) {
            ref->Sheet = sheet.empty() ? (F.CurSheet != nullptr ? *F.CurSheet : std::string()) : sheet;
            std::string plain;
            for (char c : word)
                if (c != '$') plain.push_back(c);
            if (ParseA1(plain, &ref->Row, &ref->Col)) return true;
            // R1C1 forms: R, R2, R[-1] then C, C3, C[2].
            const std::string u = UpperText(plain);
            size_t i = 0;
            auto part = [&](char letter, uint32_t base, uint32_t* out) {
                if (i >= u.size() || u[i] != letter) return false;
                ++i;
                int64_t v = 0;
                bool rel = true, neg = false;
                if (i < u.size() && u[i] == '[') {
                    ++i;
                    if (i < u.size() && u[i] == '-') {
                        neg = true;
                        ++i;
                    }
                    size_t d = 0;
                    while (i < u.size() && IsDigit(u[i]) && d++ < 7) v = v * 10 + (u[i++] - '0');
                    if (i >= u.size() || u[i] != ']' || d == 0) return false;
                    ++i;
                    if (neg) v = -v;
                } else if (i < u.size() && IsDigit(u[i])) {
                    rel = false;
                    size_t d = 0;
                    while (i < u.size() && IsDigit(u[i]) && d++ < 7) v = v * 10 + (u[i++] - '0');
                    if (v == 0) return false;
                    v -= 1;
                }
                const int64_t at = rel ? static_cast<int64_t>(base) + v : v;
                if (at < 0 || at > 0xFFFFF) return false;
                *out = static_cast<uint32_t>(at);
                return true;
            };
            if (!part('R', F.CurRow, &ref->Row) || !part('C', F.CurCol, &ref->Col) || i != u.size()) return false;
            return true;
        }

        // (args): each folded; false when the list does not close.
        bool Args(std::vector<Val>* args, std::vector<std::pair<size_t, size_t>>* spans) {
            ++I;  // '('
            if (At(')')) {
                ++I;
                return true;
            }
            for (;;) {
                Val v;
                Blanks();
                const size_t b = I;
                if (!At(',') && !At(')') && !Expr(0, &v)) {
                    SkipTo(')');
                    return false;
                }
                args->push_back(std::move(v));
                spans->emplace_back(b, I);
                if (At(',')) {
                    ++I;
                    continue;
                }
                if (At(')')) {
                    ++I;
                    return true;
                }
                SkipTo(')');
                return false;
            }
        }

        bool Call(const std::string& name, Val* out) {
            std::vector<Val> a;
            std::vector<std::pair<size_t, size_t>> spans;
            if (!Args(&a, &spans)) return true;
            Apply(name, a, out);
            Effects(name, a, spans);
            return true;
        }

        void Apply(const std::string& name, const std::vector<Val>& a, Val* out) {
            const size_t n = a.size();
            std::string s;
            double k = 0, k2 = 0;
            auto str = [&](std::string v) {
                if (!Fits(v.size())) return;
                out->K = Val::Str;
                out->S = std::move(v);
            };
            auto num = [&](double v) {
                out->K = Val::Num;
                out->N = v;
            };
            if (name == "CHAR") {
                if (n == 1 && AsNumber(a[0], &k) && k >= 1 && k < 256) str(std::string(1, static_cast<char>(static_cast<int>(k))));
            } else if (name == "CODE") {
                if (n == 1 && AsText(a[0], &s) && !s.empty()) num(static_cast<uint8_t>(s[0]));
            } else if (name == "CONCATENATE") {
                std::string r;
                for (const Val& v : a) {
                    if (!AsText(v, &s)) return;
                    r += s;
                    if (!Fits(r.size())) return;
                }
                str(std::move(r));
            } else if (name == "MID") {
                if (n == 3 && AsText(a[0], &s) && AsNumber(a[1], &k) && AsNumber(a[2], &k2) && k >= 1 && k2 >= 0) {
                    const size_t from = static_cast<size_t>(std::min<double>(k - 1, static_cast<double>(s.size())));
                    str(s.substr(from, static_cast<size_t>(std::min<double>(k2, static_cast<double>(s.size())))));
                }
            } else if (name == "LEFT" || name == "RIGHT") {
                k = 1;
                if ((n == 1 || n == 2) && AsText(a[0], &s) && (n == 1 || AsNumber(a[1], &k)) && k >= 0) {
                    const size_t len = static_cast<size_t>(std::min<double>(k, static_cast<double>(s.size())));
                    str(name == "LEFT" ? s.substr(0, len) : s.substr(s.size() - len));
                }
            } else if (name == "LEN") {
                if (n == 1 && AsText(a[0], &s)) num(static_cast<double>(s.size()));
            } else if (name == "LOWER" || name == "UPPER") {
                if (n == 1 && AsText(a[0], &s)) {
                    for (char& c : s) c = name == "UPPER" ? Upper(c) : (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
                    str(std::move(s));
                }
            } else if (name == "TRIM") {
                if (n == 1 && AsText(a[0], &s)) {
                    std::string r;
                    for (char c : s)
                        if (c != ' ' || (!r.empty() && r.back() != ' ')) r.push_back(c);
                    while (!r.empty() && r.back() == ' ') r.pop_back();
                    str(std::move(r));
                }
            } else if (name == "SUBSTITUTE") {
                std::string from, to;
                if (n == 3 && AsText(a[0], &s) && AsText(a[1], &from) && AsText(a[2], &to) && !from.empty()) {
                    std::string r;
                    size_t at = 0;
                    for (size_t f = s.find(from); f != std::string::npos; f = s.find(from, at)) {
                        r.append(s, at, f - at);
                        r += to;
                        if (!Fits(r.size())) return;
                        at = f + from.size();
                    }
                    r.append(s, at, std::string::npos);
                    str(std::move(r));
                }
            } else if (name == "INT") {
                if (n == 1 && AsNumber(a[0], &k)) num(std::floor(k));
            }
        }

        // What a call does that is reported.
        void Effects(const std::string& name, const std::vector<Val>& a, const std::vector<std::pair<size_t, size_t>>& spans) {
            if (!F.Recording) return;
            if ((name == "FORMULA" || name == "FORMULA.FILL" || name == "FORMULA.ARRAY") && a.size() >= 2) {
                std::string v;
                if (!AsText(a[0], &v)) return;
                // The target: a reference as written in the second argument.
                Parser p{F, T.substr(spans[1].first, spans[1].second - spans[1].first)};
                p.Blanks();
                CellRef ref;
                if (!p.TargetRef(&ref)) return;
                XlmFoldItem item;
                item.Kind = XlmFoldKind::Write;
                item.Function = name;
                item.Target = ref.Sheet + "!" + XlmCellText(ref.Row, ref.Col);
                item.Value = v;
                F.Item(std::move(item));
                F.Write(ref, v);
                return;
            }
            const bool download = name.starts_with("URLDOWNLOADTOFILE");
            if (name == "EXEC" || name == "CALL" || name == "REGISTER" || name == "REGISTER.ID" || name == "RUN" || download) {
                std::string joined;
                bool any = false;
                for (const Val& v : a) {
                    std::string s;
                    if (!joined.empty() || any) joined += ", ";
                    if (AsText(v, &s)) {
                        joined += s;
                        any = true;
                    } else {
                        joined += "?";
                    }
                    if (!Fits(joined.size())) return;
                }
                if (!any) return;
                XlmFoldItem item;
                item.Kind = XlmFoldKind::Call;
                item.Function = name;
                item.Value = std::move(joined);
                F.Item(std::move(item));
                return;
            }
            if (name == "GET.WORKSPACE" || name == "GET.WINDOW" || name == "GET.DOCUMENT") {
                double k = 0;
                if (a.empty() || !AsNumber(a[0], &k) || k < 0 || k > 1000) return;
                const int type = static_cast<int>(k);
                XlmFoldItem item;
                item.Kind = XlmFoldKind::SandboxCheck;
                item.Function = name + "(" + std::to_string(type) + ")";
                for (const ReadRow& r : kReads)
                    if (name == r.Function && type == r.Type) item.Detail = r.What;
                if (item.Detail.empty())
                    item.Detail = (name == "GET.WORKSPACE" ? "workspace setting " : name == "GET.WINDOW" ? "window setting " : "document setting ") +
                                  std::to_string(type);
                F.Item(std::move(item));
            }
        }

        // A reference as a FORMULA write names its target.
        bool TargetRef(CellRef* ref) {
            std::string sheet;
            size_t bang = T.find('!', I);
            std::string_view word = T.substr(I);
            if (bang != std::string_view::npos) {
                std::string_view s = T.substr(I, bang - I);
                if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
                sheet.assign(s);
                word = T.substr(bang + 1);
            }
            while (!word.empty() && (word.back() == ' ' || word.back() == ')')) word.remove_suffix(1);
            return !word.empty() && Reference(std::string(word), sheet, ref);
        }
    };

    void Item(XlmFoldItem item) {
        item.Sheet = CurSheet != nullptr ? *CurSheet : std::string();
        item.Cell = CurCell;
        AddItem(std::move(item));
    }

    // The value of a cell: its label, or its formula folded (once).
    void CellValue(const CellRef& ref, Val* out) {
        *out = Val{};
        const auto it = Index.find(Key(ref.Sheet, ref.Row, ref.Col));
        if (it == Index.end()) return;
        const size_t ci = it->second;
        CellState& c = Cells[ci];
        if (c.IsLabel) {
            out->K = Val::Str;
            out->S = c.Label;
            return;
        }
        if (c.State == 2 && c.MemoGen == Gen) {
            if (Spend(c.Memo.S.size() + 1)) *out = c.Memo;
            return;
        }
        if (c.State == 1) return;  // refers to itself
        c.State = 1;
        const bool recording = Recording;
        const std::string* sheet = CurSheet;
        const std::string cell = CurCell;
        const uint32_t row = CurRow, col = CurCol;
        Recording = false;
        CurSheet = c.Sheet;
        CurRow = ref.Row;
        CurCol = ref.Col;
        Val v;
        // A copy: folding may add cells (and move this one).
        const std::string formula = c.Formula;
        if (!formula.empty() && formula.front() == '=' && Spend(formula.size())) {
            const std::string_view f = std::string_view(formula).substr(1);
            Parser p{*this, f};
            if (!p.Expr(0, &v) || p.Abort) v = Val{};
            p.Blanks();
            if (p.I != f.size()) v = Val{};
        }
        Recording = recording;
        CurSheet = sheet;
        CurCell = cell;
        CurRow = row;
        CurCol = col;
        CellState& done = Cells[ci];
        done.Memo = v;
        done.MemoGen = Gen;
        done.State = 2;
        *out = std::move(v);
    }

    // A FORMULA write takes effect at once: the cells read after it see it
    // (a macro runs down its column). A written formula is read in the next
    // round.
    void Write(const CellRef& ref, const std::string& text) {
        const size_t i = AddCell(ref.Sheet, ref.Row, ref.Col);
        CellState& s = Cells[i];
        const bool formula = !text.empty() && text.front() == '=';
        if (formula ? (!s.IsLabel && s.Formula == text) : (s.IsLabel && s.Label == text)) return;  // as it is
        ++Gen;
        s.State = 0;
        if (formula) {
            s.IsLabel = false;
            s.Formula = text;
            const std::string a1 = XlmCellText(ref.Row, ref.Col);
            Next.push_back(Pending{i, ref.Row, ref.Col, a1});
            if (Out->Written.size() < kFoldValueLimit) Out->Written.push_back(XlmCell{ref.Sheet, a1, text, {}});
        } else {
            s.IsLabel = true;
            s.Label = text;
        }
    }

    size_t AddCell(const std::string& sheet, uint32_t row, uint32_t col) {
        const std::string key = Key(sheet, row, col);
        const auto it = Index.find(key);
        if (it != Index.end()) return it->second;
        const std::string*& name = SheetByName[sheet];
        if (name == nullptr) {
            SheetNames.push_back(sheet);
            name = &SheetNames.back();
        }
        Cells.emplace_back();
        Cells.back().Sheet = name;
        Index.emplace(key, Cells.size() - 1);
        return Cells.size() - 1;
    }

    // Reads one formula for what it does.
    void Read(size_t cell, uint32_t row, uint32_t col, const std::string& a1) {
        const CellState& c = Cells[cell];
        // A copy: a write may change this cell's formula while it is read.
        const std::string formula = c.Formula;
        if (formula.empty() || formula.front() != '=' || !Spend(formula.size())) return;
        const std::string_view f = std::string_view(formula).substr(1);
        CurSheet = c.Sheet;
        CurCell = a1;
        CurRow = row;
        CurCol = col;
        Recording = true;
        Parser p{*this, f};
        // Every expression of the text (a formula the decoder stopped inside
        // may hold more than one).
        while (p.I < f.size() && !p.Abort && !Stopped) {
            Val v;
            const size_t before = p.I;
            p.Expr(0, &v);
            if (p.I == before) ++p.I;
        }
        Recording = false;
    }
};

}  // namespace

void FoldXlmFormulas(const XlmReport& report, XlmFoldResult* out) {
    *out = XlmFoldResult{};
    Folder f;
    f.X = &report;
    f.Out = out;
    uint64_t bytes = 0;
    for (const XlmCell& c : report.Cells) bytes += c.Formula.size() + c.CachedValue.size();
    f.Steps = kFoldStepFloor + kFoldStepsPerByte * bytes;
    std::vector<Folder::Pending> order;
    for (const XlmCell& c : report.Cells) {
        uint32_t row = 0, col = 0;
        if (!ParseA1(c.Cell, &row, &col)) continue;
        const size_t i = f.AddCell(c.Sheet, row, col);
        Folder::CellState& s = f.Cells[i];
        if (c.Formula.empty()) {
            s.IsLabel = true;
            s.Label = c.CachedValue;
        } else {
            s.IsLabel = false;
            s.Formula = c.Formula;
            order.push_back(Folder::Pending{i, row, col, c.Cell});
        }
    }
    for (uint32_t round = 0; !order.empty() && !f.Stopped; ++round) {
        if (round >= kXlmFoldRoundLimit) {
            out->RoundLimitReached = true;
            break;
        }
        f.Next.clear();
        for (const Folder::Pending& p : order) f.Read(p.Cell, p.Row, p.Col, p.A1);
        order.swap(f.Next);
    }
}
