#include "rules/rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/new_file.h"

struct RuleSet {
    YR_RULES* Rules = nullptr;
};

namespace {

// ---- Setting YARA up, once per process ---------------------------------------

std::once_flag gYaraOnce;
int gYaraStatus = ERROR_INTERNAL_FATAL_ERROR;

// yr_initialize is called once and never undone: the rules live until the
// process ends, and forked workers inherit both the library's state and the
// compiled rules (copy-on-write). Nothing of it is a thread or a lock held
// across calls, so a fork between scans is safe.
bool YaraReady() {
    std::call_once(gYaraOnce, [] {
        gYaraStatus = yr_initialize();
        if (gYaraStatus == ERROR_SUCCESS)
            gYaraStatus = yr_set_configuration_uint32(YR_CONFIG_MAX_MATCH_DATA, kRuleMatchDataBytes);
    });
    return gYaraStatus == ERROR_SUCCESS;
}

struct YaraErrorText {
    int Code;
    const char* Text;
};

// YARA 4.2 has no text for its codes; these are the ones loading, saving and
// scanning can give.
constexpr YaraErrorText kYaraErrors[] = {
    {ERROR_INSUFFICIENT_MEMORY, "out of memory"},
    {ERROR_COULD_NOT_OPEN_FILE, "cannot be opened"},
    {ERROR_COULD_NOT_MAP_FILE, "the bytes could not be read"},
    {ERROR_INVALID_FILE, "not a compiled YARA rules file"},
    {ERROR_CORRUPT_FILE, "the compiled rules are damaged"},
    {ERROR_UNSUPPORTED_FILE_VERSION, "compiled by another YARA version (this one reads 4.2's)"},
    {ERROR_EXEC_STACK_OVERFLOW, "a rule's condition overflowed YARA's stack"},
    {ERROR_SCAN_TIMEOUT, "the scan ran out of time"},
    {ERROR_TOO_MANY_SCAN_THREADS, "too many scans at once"},
    {ERROR_TOO_MANY_RE_FIBERS, "a regular expression needed too many fibers"},
    {ERROR_INTERNAL_FATAL_ERROR, "YARA failed internally"},
    {ERROR_INVALID_ARGUMENT, "invalid argument"},
    {ERROR_COULD_NOT_READ_FILE, "cannot be read"},
    {ERROR_WRITING_FILE, "cannot be written"},
    {ERROR_DIVISION_BY_ZERO, "a rule's condition divided by zero"},
};

std::string YaraError(int code) {
    for (const YaraErrorText& e : kYaraErrors)
        if (e.Code == code) return e.Text;
    return "YARA error " + std::to_string(code);
}

// ---- Compiling -----------------------------------------------------------------

bool EndsWithNoCase(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

void AddError(std::vector<RuleCompileError>* errors, const std::string& file, int line, const std::string& message) {
    errors->push_back(RuleCompileError{file, line, message, false});
}

// The rule files `path` stands for, appended to *files; false (and an error)
// when it names nothing usable.
bool CollectRuleFiles(const std::string& path, std::vector<std::string>* files, std::vector<RuleCompileError>* errors) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        AddError(errors, path, 0, std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        AddError(errors, path, 0, "is neither a file nor a folder");
        return false;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        AddError(errors, path, 0, std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    const std::string prefix = path.back() == '/' ? path : path + "/";
    std::vector<std::string> found;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Hidden files are skipped: editors' and archivers' leftovers
        // ("._name.yar" from a copy off a Mac) would not compile.
        if (name.empty() || name[0] == '.') continue;
        if (!EndsWithNoCase(name, ".yar") && !EndsWithNoCase(name, ".yara")) continue;
        struct stat fst {};
        if (stat((prefix + name).c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        found.push_back(prefix + name);
    }
    closedir(dir);
    if (found.empty()) {
        AddError(errors, path, 0, "holds no .yar or .yara file");
        return false;
    }
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
    return true;
}

// The namespace of a file's rules: its name without folder and extension.
std::string NamespaceOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? std::string("default") : name;
}

void OnCompileMessage(int level, const char* file, int line, const YR_RULE*, const char* message, void* user) {
    auto* errors = static_cast<std::vector<RuleCompileError>*>(user);
    errors->push_back(RuleCompileError{file != nullptr ? file : "", line, message != nullptr ? message : "",
                                       level == YARA_ERROR_LEVEL_WARNING});
}

constexpr const char* kExternals[] = {"part_kind", "part_path"};

// ---- Saving and loading --------------------------------------------------------

size_t ReadFd(void* ptr, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    const size_t want = size * count;
    size_t got = 0;
    auto* p = static_cast<uint8_t*>(ptr);
    while (got < want) {
        const ssize_t r = read(fd, p + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got / size;
}

size_t WriteNew(const void* ptr, size_t size, size_t count, void* user) {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    return WriteNewFile(*static_cast<NewFile*>(user), ptr, size * count) ? count : 0;
}

// ---- Scanning ------------------------------------------------------------------

// The soft address-space limit (RLIMIT_AS) lowered for one scan, and what it
// was before.
struct AddressLimit {
    bool Lowered = false;
    rlimit Old{};
};

// Bytes the process maps now (VmSize), or 0 when that cannot be read.
[[maybe_unused]] uint64_t MappedBytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    uint64_t pages = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        if (pages > UINT64_MAX / 10) return 0;
        pages = pages * 10 + static_cast<uint64_t>(buf[i] - '0');
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || pages > UINT64_MAX / static_cast<uint64_t>(page)) return 0;
    return pages * static_cast<uint64_t>(page);
}

// Lets the process map at most `extra` more bytes until RestoreAddressLimit:
// YARA's allocations past that fail, and it ends the scan with
// ERROR_INSUFFICIENT_MEMORY. Left as it is when the limit is tighter already
// (a batch worker's), or when what the process maps cannot be read. Not under
// AddressSanitizer, whose allocator ends the process on a failed allocation.
void LowerAddressLimit(uint64_t extra, AddressLimit* a) {
#if defined(__SANITIZE_ADDRESS__)
    (void)extra;
    (void)a;
#else
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return;
    const uint64_t now = MappedBytes();
    if (now == 0 || now > UINT64_MAX - extra) return;
    const uint64_t want = now + extra;
    if (old.rlim_cur != RLIM_INFINITY && want >= old.rlim_cur) return;
    rlimit lower = old;
    lower.rlim_cur = want;
    if (setrlimit(RLIMIT_AS, &lower) != 0) return;
    a->Lowered = true;
    a->Old = old;
#endif
}

void RestoreAddressLimit(AddressLimit* a) {
    if (!a->Lowered) return;
    setrlimit(RLIMIT_AS, &a->Old);
    a->Lowered = false;
}

struct ScanState {
    RuleScanBudget* Budget;
    std::vector<RuleMatch>* Out;
    // Strings YARA stopped counting in this scan (room for every string is
    // made before the scan: nothing is allocated while the matching runs
    // under the lowered limit), and the first of the run.
    std::vector<const YR_STRING*> Capped;
    const YR_STRING* FirstCapped = nullptr;
    AddressLimit* Limit = nullptr;
};

void Reach(RuleScanBudget* b, RuleLimit l) { b->Reached |= 1u << static_cast<uint32_t>(l); }

std::string MetaValue(const YR_META* m) {
    switch (m->type) {
        case META_TYPE_INTEGER: return std::to_string(m->integer);
        case META_TYPE_BOOLEAN: return m->integer != 0 ? "true" : "false";
        default: return m->string != nullptr ? m->string : "";
    }
}

void KeepMatch(ScanState* s, YR_SCAN_CONTEXT* context, const YR_RULE* rule) {
    RuleScanBudget* b = s->Budget;
    if (b->MatchesLeft == 0) {
        Reach(b, RuleLimit::Matches);
        ++b->MatchesDropped;
        return;
    }
    --b->MatchesLeft;
    ++b->MatchesKept;
    RuleMatch m;
    m.Rule = rule->identifier;
    m.Namespace = rule->ns->name;
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) m.Tags.emplace_back(tag);
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta) m.Meta.emplace_back(meta->identifier, MetaValue(meta));

    // Each string that matched gets a fair share of the rule's offsets, so
    // that one string found all over the part does not hide the others.
    const YR_STRING* str = nullptr;
    uint32_t matched = 0;
    yr_rule_strings_foreach(rule, str) {
        const YR_MATCH* first = nullptr;
        yr_string_matches_foreach(context, str, first) {
            ++matched;
            break;
        }
    }
    const uint32_t share = matched == 0 ? 0 : std::max<uint32_t>(1, kRuleStringMatchLimit / matched);
    uint32_t kept = 0;
    yr_rule_strings_foreach(rule, str) {
        if (std::find(s->Capped.begin(), s->Capped.end(), str) != s->Capped.end()) m.StringsCut = true;
        uint32_t keptOfString = 0;
        const YR_MATCH* match = nullptr;
        yr_string_matches_foreach(context, str, match) {
            if (keptOfString == share || kept == kRuleStringMatchLimit) {
                m.StringsCut = true;
                break;
            }
            if (b->OffsetsLeft == 0) {
                Reach(b, RuleLimit::Offsets);
                m.StringsCut = true;
                break;
            }
            --b->OffsetsLeft;
            ++kept;
            ++keptOfString;
            const int64_t at = match->base + match->offset;
            m.Strings.push_back(RuleStringMatch{str->identifier, at < 0 ? 0 : static_cast<uint64_t>(at),
                                                match->match_length < 0 ? 0 : static_cast<uint32_t>(match->match_length)});
        }
    }
    s->Out->push_back(std::move(m));
}

int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* data, void* user) {
    auto* s = static_cast<ScanState*>(user);
    // Every message but this one comes once the matching is done: the
    // matches are all made, and what follows is the tool's own work.
    if (message != CALLBACK_MSG_TOO_MANY_MATCHES) RestoreAddressLimit(s->Limit);
    switch (message) {
        case CALLBACK_MSG_RULE_MATCHING:
            KeepMatch(s, context, static_cast<const YR_RULE*>(data));
            break;
        case CALLBACK_MSG_TOO_MANY_MATCHES: {
            // YARA stops recording this string's matches and goes on: the
            // rest of the part is still scanned for every other string.
            const auto* str = static_cast<const YR_STRING*>(data);
            if (s->Capped.size() < s->Capped.capacity()) s->Capped.push_back(str);
            Reach(s->Budget, RuleLimit::StringMatches);
            if (s->FirstCapped == nullptr && s->Budget->FirstCappedString.empty()) s->FirstCapped = str;
            break;
        }
        default:
            break;
    }
    return CALLBACK_CONTINUE;
}

// Sets the scan's timeout to what is left of the run's time. YARA takes whole
// seconds and keeps nanoseconds; when its field holds what the seconds made,
// the exact rest is written there instead, so that the run ends on time.
void SetTimeout(YR_SCANNER* scanner, uint64_t leftNs) {
    const uint64_t seconds = std::min<uint64_t>(INT_MAX, (leftNs + 999'999'999) / 1'000'000'000);
    yr_scanner_set_timeout(scanner, static_cast<int>(seconds));
    if (scanner->timeout == seconds * 1'000'000'000) scanner->timeout = leftNs;
}

}  // namespace

RuleSet* CompileRules(const std::vector<std::string>& paths, std::vector<RuleCompileError>* errors) {
    std::vector<std::string> files;
    bool ok = true;
    for (const std::string& p : paths) ok = CollectRuleFiles(p, &files, errors) && ok;
    if (paths.empty()) {
        AddError(errors, "", 0, "no rule file given");
        ok = false;
    }
    if (!ok) return nullptr;
    if (!YaraReady()) {
        AddError(errors, "", 0, "YARA cannot be set up: " + YaraError(gYaraStatus));
        return nullptr;
    }
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
        AddError(errors, "", 0, "YARA cannot be set up: out of memory");
        return nullptr;
    }
    yr_compiler_set_callback(compiler, OnCompileMessage, errors);
    for (const char* name : kExternals) {
        if (yr_compiler_define_string_variable(compiler, name, "") != ERROR_SUCCESS) {
            AddError(errors, "", 0, std::string("the external ") + name + " cannot be declared");
            ok = false;
        }
    }
    for (size_t i = 0; ok && i < files.size(); ++i) {
        const std::string& file = files[i];
        // Not blocking on open: a FIFO put in the file's place meanwhile is
        // refused by the check below instead of stalling the run.
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            AddError(errors, file, 0, fd < 0 ? std::string("cannot be opened: ") + std::strerror(errno) : "is not a file");
            if (fd >= 0) close(fd);
            ok = false;
            break;
        }
        // After a file with errors the compiler cannot take more files.
        const size_t before = errors->size();
        const int failed = yr_compiler_add_fd(compiler, fd, NamespaceOf(file).c_str(), file.c_str());
        close(fd);
        if (failed > 0) {
            ok = false;
            bool said = false;
            for (size_t k = before; k < errors->size(); ++k) said = said || !(*errors)[k].Warning;
            if (!said) AddError(errors, file, 0, "does not compile");
        }
    }
    YR_RULES* compiled = nullptr;
    if (ok) {
        const int r = yr_compiler_get_rules(compiler, &compiled);
        if (r != ERROR_SUCCESS) {
            AddError(errors, "", 0, "the rules cannot be built: " + YaraError(r));
            ok = false;
        }
    }
    yr_compiler_destroy(compiler);
    if (!ok) return nullptr;
    auto* set = new RuleSet;
    set->Rules = compiled;
    return set;
}

RuleSet* LoadCompiledRules(const std::string& path, std::string* error) {
    if (!YaraReady()) {
        *error = "YARA cannot be set up: " + YaraError(gYaraStatus);
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = fd < 0 ? std::string("cannot be opened: ") + std::strerror(errno) : "is not a file";
        if (fd >= 0) close(fd);
        return nullptr;
    }
    YR_STREAM stream{};
    stream.user_data = &fd;
    stream.read = ReadFd;
    YR_RULES* loaded = nullptr;
    const int r = yr_rules_load_stream(&stream, &loaded);
    close(fd);
    if (r != ERROR_SUCCESS) {
        *error = YaraError(r);
        return nullptr;
    }
    auto* set = new RuleSet;
    set->Rules = loaded;
    return set;
}

bool SaveCompiledRules(const RuleSet* rules, const std::string& path, std::string* error) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = "names a folder, not a file";
        return false;
    }
    int err = 0;
    const int dirFd = OpenFolder(dir.c_str(), &err);
    if (dirFd < 0) {
        *error = dir + ": " + std::strerror(err);
        return false;
    }
    NewFile f;
    bool ok = BeginNewFile(dirFd, name, &f);
    if (ok) {
        YR_STREAM stream{};
        stream.user_data = &f;
        stream.write = WriteNew;
        const int r = yr_rules_save_stream(rules->Rules, &stream);
        if (r != ERROR_SUCCESS) {
            *error = f.Error != 0 ? NewFileErrorText(f.Error) : YaraError(r);
            AbandonNewFile(f);
            ok = false;
        } else {
            ok = CommitNewFile(f);
            if (!ok) *error = NewFileErrorText(f.Error);
        }
    } else {
        *error = NewFileErrorText(f.Error);
    }
    close(dirFd);
    return ok;
}

void FreeRuleSet(RuleSet* rules) {
    if (rules == nullptr) return;
    if (rules->Rules != nullptr) yr_rules_destroy(rules->Rules);
    delete rules;
}

uint32_t RuleCount(const RuleSet* rules) {
    return rules == nullptr || rules->Rules == nullptr ? 0 : rules->Rules->num_rules;
}

void StartRuleScanBudget(RuleScanBudget* budget, uint32_t seconds) {
    *budget = RuleScanBudget{};
    budget->Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

const char* RuleLimitText(RuleLimit l) {
    switch (l) {
        case RuleLimit::Bytes: return "bytes scanned by rules per run (kRuleScanBytesLimit): later parts are not scanned";
        case RuleLimit::Matches: return "rule matches per run (kRuleMatchRunLimit): later matches are not kept";
        case RuleLimit::Offsets: return "string offsets per run (kRuleOffsetRunLimit): later offsets are not kept";
        case RuleLimit::StringMatches:
            return "matches per string (YARA's 1,000,000): later matches of that string are not counted";
        case RuleLimit::Timeout: return "time for rules per run (kRuleScanTimeoutSeconds): later scans are stopped";
        case RuleLimit::Memory:
            return "memory for one rule scan (kRuleScanMemoryLimit, 256 MiB of matches): a part whose matches need more "
                   "is not scanned";
        case RuleLimit::Count: break;
    }
    return "";
}

bool ScanWithRules(const RuleSet* rules, ByteView data, std::string_view partKind, std::string_view partPath,
                   RuleScanBudget* budget, std::vector<RuleMatch>* out) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= budget->Deadline) {
        Reach(budget, RuleLimit::Timeout);
        ++budget->PartsNotScanned;
        return false;
    }
    if (budget->MatchesLeft == 0) {
        // Nothing found could be kept: the part is left, and said to be.
        Reach(budget, RuleLimit::Matches);
        ++budget->PartsNotScanned;
        return false;
    }
    if (data.size > budget->BytesLeft) {
        // Refused whole: a rule over a cut part would see another filesize
        // and miss what lies past the cut. Smaller parts may still fit.
        Reach(budget, RuleLimit::Bytes);
        ++budget->PartsNotScanned;
        return false;
    }
    if (rules == nullptr || rules->Rules == nullptr) return false;
    YR_SCANNER* scanner = nullptr;
    int r = yr_scanner_create(rules->Rules, &scanner);
    if (r != ERROR_SUCCESS) {
        budget->LastError = YaraError(r);
        ++budget->PartsNotScanned;
        return false;
    }
    budget->BytesLeft -= data.size;
    budget->BytesScanned += data.size;

    AddressLimit limit;
    ScanState state{budget, out, {}, nullptr, &limit};
    state.Capped.reserve(rules->Rules->num_strings);
    yr_scanner_set_callback(scanner, OnScanMessage, &state);
    // No YARA signal handlers: a fault while reading the mapped input (the
    // file truncated meanwhile) reaches the tool's own SIGBUS handler, which
    // ends the run as it does for every other reader.
    yr_scanner_set_flags(scanner, SCAN_FLAGS_NO_TRYCATCH | SCAN_FLAGS_REPORT_RULES_MATCHING);
    if (budget->Deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(budget->Deadline - now).count();
        SetTimeout(scanner, static_cast<uint64_t>(std::max<int64_t>(1, left)));
    }
    // Rules compiled elsewhere may not declare the externals; they cannot
    // use them either, so a refusal here changes nothing.
    const std::string kind(partKind);
    const std::string where(partPath);
    yr_scanner_define_string_variable(scanner, kExternals[0], kind.c_str());
    yr_scanner_define_string_variable(scanner, kExternals[1], where.c_str());

    static const uint8_t kEmpty = 0;
    // YARA keeps every match of every string until the scan ends: the scan
    // may map kRuleScanMemoryLimit more bytes, no more. A string matches at
    // most once per position (YR_MAX_STRING_MATCHES times at most), and once
    // more unconfirmed when it is part of a chain: a scan whose matches cannot
    // reach the limit needs no cap (most scans: small parts).
    const uint64_t perString = std::min<uint64_t>(data.size + 1, YR_MAX_STRING_MATCHES);
    if (uint64_t{rules->Rules->num_strings} * perString * 2 * sizeof(YR_MATCH) > kRuleScanMemoryLimit)
        LowerAddressLimit(kRuleScanMemoryLimit, &limit);
    const bool limited = limit.Lowered;
    r = yr_scanner_scan_mem(scanner, data.size > 0 ? data.data : &kEmpty, data.size);
    RestoreAddressLimit(&limit);
    yr_scanner_destroy(scanner);
    if (state.FirstCapped != nullptr) {
        const YR_RULE* rule = &rules->Rules->rules_table[state.FirstCapped->rule_idx];
        budget->FirstCappedString = std::string(rule->identifier) + ":" + state.FirstCapped->identifier;
    }
    if (r == ERROR_SUCCESS) return true;
    ++budget->PartsNotScanned;
    if (r == ERROR_SCAN_TIMEOUT)
        Reach(budget, RuleLimit::Timeout);
    else if (r == ERROR_INSUFFICIENT_MEMORY && limited)
        Reach(budget, RuleLimit::Memory);
    else
        budget->LastError = YaraError(r);
    return false;
}
