/*
 * Turns the batch command line into a BatchOptions record and supplies the batch's help text.
 * ParseBatchCommandLine walks argv once and sorts each word. A dash word is one of the batch's own
 * options (kBatchOptions), an option copied unchanged to each file's run (kPassedOptions), or an
 * error. Every other word is collected in order. Afterwards it fills in the defaults and reads the
 * mode and at most two switches from the front of those words. The rest of the words, then the
 * names in each --files-from list (split by SplitFileList), become the files.
 */
#include "batch/batch_options.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/limits.h"
#include "driver/driver.h"

namespace {

// Mode and switch words match as in the one-file run: upper-cased, the word
// begins with the keyword.
bool MatchesKeyword(const std::string& word, const char* keyword) {
    // The keyword must be upper-case, and only the word's first strlen(keyword) characters are
    // compared, so "Debugging" matches "DEBUG" but "deb" does not.
    const size_t n = std::strlen(keyword);
    if (word.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

// Options of the one-file run that each file's run gets as given. A row per
// option; `Value`: it takes the next word (or "=value").
struct PassedOption {
    const char* Name;
    bool Value;
};
// A row with Value set takes either "--rules=R" or "--rules R". A row without it is rejected when
// written with "=", because the loop below skips it and the word stays unknown.
constexpr PassedOption kPassedOptions[] = {
    {"--no-color", false},
    {"--json-code", false},
    {"--password", true},
    {"--password-file", true},
    {"--rules", true},
    {"--rules-compiled", true},
};

// The batch's own options.
enum class BatchOption { Batch, Json, Jobs, KeepOrder, FilesFrom, Nul, Timeout, Memory, OutputDir, Help, Version };
// A row is found by exact name. Options with the same Which are synonyms, as "-0" and "--null"
// are.
struct BatchOptionRow {
    const char* Name;
    BatchOption Which;
    bool Value;
};
constexpr BatchOptionRow kBatchOptions[] = {
    {"--batch", BatchOption::Batch, false},
    {"--json", BatchOption::Json, false},  // implied; accepted
    {"--jobs", BatchOption::Jobs, true},
    {"--keep-order", BatchOption::KeepOrder, false},
    {"--files-from", BatchOption::FilesFrom, true},
    {"-0", BatchOption::Nul, false},
    {"--null", BatchOption::Nul, false},
    {"--file-timeout", BatchOption::Timeout, true},
    {"--file-memory", BatchOption::Memory, true},
    {"--output-dir", BatchOption::OutputDir, true},
    {"--help", BatchOption::Help, false},
    {"--version", BatchOption::Version, false},
};

// A whole decimal number in [lo, hi].
bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value) {
    // Nineteen digits at most keeps v * 10 + 9 inside uint64_t. Leading zeros still count towards
    // the length, and "007" parses as 7.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < lo || v > hi) return false;
    *value = v;
    return true;
}

// Reads to end of file and retries reads cut short by a signal. On a read error it returns false,
// and what was read so far stays appended.
bool ReadAll(int fd, std::string* bytes) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buf, static_cast<size_t>(n));
    }
}

bool ReadList(const std::string& name, std::string* bytes, std::string* error) {
    // O_CLOEXEC keeps the descriptor from surviving an exec. O_NOCTTY stops a terminal named as
    // the list from becoming the controlling terminal.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || !ReadAll(fd, bytes)) {
        *error = "cannot read the file list " + name + ": " + std::strerror(errno);
        // The message above is built before this close, so it reports the errno of the failed open
        // or read.
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Counts the CPUs the affinity mask lets this process use. It falls back to the number online,
// then to 1.
uint32_t CpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace

// Appends to names without clearing it, and empty pieces are dropped: "a\n\nb" gives "a" and "b".
// Looping while start <= size takes a last name that has no separator. At start == size, find
// fails, end equals start, nothing is added and the loop ends.
void SplitFileList(const std::string& bytes, bool nul, std::vector<std::string>* names) {
    const char sep = nul ? '\0' : '\n';
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find(sep, start);
        if (end == std::string::npos) end = bytes.size();
        if (end > start) names->emplace_back(bytes, start, end - start);
        start = end + 1;
    }
}

bool ParseBatchCommandLine(int argc, const char* const* argv, BatchOptions* out, std::string* error) {
    std::vector<std::string> words;
    std::vector<std::string> lists;
    bool nul = false;
    bool options = true;   // before a bare "--"
    size_t filesFrom = 0;  // words before this index may be mode and switches
    bool haveTimeout = false, haveMemory = false;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        // Only before "--" is a word tried as an option: "--…" or exactly "-0". So "-", "-x" and
        // anything after "--" are kept as plain words.
        if (!options || w.size() < 2 || w[0] != '-' || (w[1] != '-' && w != "-0")) {
            words.push_back(w);
            continue;
        }
        // Words collected before "--" may be the mode and switches. Every word after it is a file,
        // even "scan" or "brute".
        if (w == "--") {
            options = false;
            filesFrom = words.size();
            continue;
        }
        // "--name=value" or "--name" [value]
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq);
        bool known = false;
        for (const BatchOptionRow& row : kBatchOptions) {
            // The first row with this exact name wins, and the break after the switch stops the
            // search there.
            if (name != row.Name || (eq != std::string::npos && !row.Value)) continue;
            known = true;
            std::string value;
            if (row.Value) {
                if (eq != std::string::npos) {
                    value = w.substr(eq + 1);
                } else if (i + 1 < argc) {
                    // The next word is taken as the value even when it starts with a dash.
                    value = argv[++i];
                } else {
                    *error = name + " needs a value";
                    return false;
                }
            }
            uint64_t n = 0;
            switch (row.Which) {
                case BatchOption::Batch:
                case BatchOption::Json: break;
                case BatchOption::Jobs:
                    if (!ParseNumber(value, 1, kBatchJobsLimit, &n)) {
                        *error = "--jobs takes a number from 1 to " + std::to_string(kBatchJobsLimit);
                        return false;
                    }
                    out->Jobs = static_cast<uint32_t>(n);
                    break;
                case BatchOption::KeepOrder: out->KeepOrder = true; break;
                case BatchOption::FilesFrom: lists.push_back(value); break;
                case BatchOption::Nul: nul = true; break;
                case BatchOption::Timeout:
                    if (!ParseNumber(value, 1, kBatchTimeoutLimit, &n)) {
                        *error = "--file-timeout takes seconds from 1 to " + std::to_string(kBatchTimeoutLimit);
                        return false;
                    }
                    out->TimeoutSeconds = static_cast<uint32_t>(n);
                    haveTimeout = true;
                    break;
                case BatchOption::Memory:
                    // Unlike the other numbers, 0 is accepted here and stands for no memory limit.
                    if (!ParseNumber(value, 0, kBatchMemoryLimitMiB, &n)) {
                        *error = "--file-memory takes MiB from 0 (no limit) to " + std::to_string(kBatchMemoryLimitMiB);
                        return false;
                    }
                    out->MemoryMiB = n;
                    haveMemory = true;
                    break;
                case BatchOption::OutputDir:
                    if (value.empty()) {
                        *error = "--output-dir needs a folder";
                        return false;
                    }
                    out->OutputDir = value;
                    break;
                case BatchOption::Help: out->Help = true; break;
                case BatchOption::Version: out->Version = true; break;
            }
            break;
        }
        // Reached only when no batch row matched. The word is kept exactly as written, "=value"
        // included. A separate value word is pushed right after it, so each file's run sees the
        // same pair.
        for (const PassedOption& row : kPassedOptions) {
            if (known || name != row.Name || (eq != std::string::npos && !row.Value)) continue;
            known = true;
            out->PassedOn.push_back(w);
            if (row.Value && eq == std::string::npos) {
                if (i + 1 >= argc) {
                    *error = name + " needs a value";
                    return false;
                }
                out->PassedOn.push_back(argv[++i]);
            }
        }
        if (!known) {
            *error = "unknown option " + w;
            return false;
        }
    }
    // Without "--", every plain word may be the mode or a switch.
    if (options) filesFrom = words.size();
    if (!haveTimeout) out->TimeoutSeconds = kBatchTimeoutDefault;
    if (!haveMemory) out->MemoryMiB = kBatchMemoryDefaultMiB;
    // Jobs still 0 here means no --jobs was given, because --jobs accepts only 1 and up. The CPU
    // count is then capped at kBatchJobsLimit.
    if (out->Jobs == 0) {
        out->Jobs = CpuCount();
        if (out->Jobs > kBatchJobsLimit) out->Jobs = kBatchJobsLimit;
    }
    // Help and version need neither a mode nor files. The defaults above are already filled in.
    if (out->Help || out->Version) return true;

    // The mode, then the switch words that follow it, then files. The mode
    // and switches are whatever the one-file run reads as such: each file's
    // run gets them as given.
    if (words.empty() || filesFrom == 0) {
        *error = "the mode (triage, info or scan) is missing";
        return false;
    }
    // filesFrom == 0 (checked above) means "--" came before any plain word, which would leave the
    // mode among the files.
    const std::string& mode = words[0];
    out->ModeWords.push_back(mode);
    size_t next = 1;
    // Switch words are taken only before filesFrom. A third one, as in "scan brute debug brute",
    // is an error rather than a file, since ModeWords already holds the mode and two switches.
    while (next < filesFrom && (MatchesKeyword(words[next], "BRUTE") || MatchesKeyword(words[next], "DEBUG"))) {
        if (out->ModeWords.size() == 3) {
            *error = "at most two switches (put -- before a file named " + words[next] + ")";
            return false;
        }
        if (MatchesKeyword(words[next], "BRUTE")) out->Brute = true;
        if (MatchesKeyword(words[next], "DEBUG")) out->Debug = true;
        out->ModeWords.push_back(words[next]);
        ++next;
    }
    // When ReadModeWords rejects the words, the message names the mode alone if no switch was
    // given, otherwise the mode with its one or two switches.
    if (!ReadModeWords(out->ModeWords, &out->Mode)) {
        *error = out->ModeWords.size() == 1
                     ? "the mode must be triage, info or scan, not " + mode
                     : mode + " does not take the switches " + out->ModeWords[1] +
                           (out->ModeWords.size() > 2 ? " " + out->ModeWords[2] : std::string()) +
                           " (put -- before a file of that name)";
        return false;
    }
    out->Scan = out->Mode == RunMode::Scan;
    out->Triage = out->Mode == RunMode::Triage;
    // TRIAGE shows no hits, so DEBUG would add nothing a batch line shows.
    if (out->Triage && out->Debug) {
        // Sets the message for each DEBUG word found, so the last one is named. The parse fails
        // whether or not a message was set.
        for (size_t i = 1; i < out->ModeWords.size(); ++i)
            if (MatchesKeyword(out->ModeWords[i], "DEBUG"))
                *error = "triage takes brute only (put -- before a file named " + out->ModeWords[i] + ")";
        return false;
    }
    // In any mode other than scan and triage, Brute and Debug are cleared whatever the words were.
    if (!out->Scan && !out->Triage) out->Brute = out->Debug = false;
    // Command-line files come first, then each list's names in the order the lists were given.
    for (; next < words.size(); ++next) out->Files.push_back(words[next]);
    for (const std::string& list : lists) {
        // Standard input is read as the batch goes, names as they arrive.
        if (list == "-") {
            // Standard input is not read here. Naming "-" more than once only sets the flag again.
            out->FilesFromStdin = true;
            continue;
        }
        std::string bytes;
        // The first unreadable list ends the parse with its message. Names split from earlier
        // lists stay in Files.
        if (!ReadList(list, &bytes, error)) return false;
        SplitFileList(bytes, nul, &out->Files);
    }
    // One -0 applies to every list, standard input included, wherever it stands on the line.
    out->Nul = nul;
    // A list that exists but holds only separators adds no names, so it cannot on its own satisfy
    // this check.
    if (out->Files.empty() && !out->FilesFromStdin) {
        *error = "no files to analyse";
        return false;
    }
    return true;
}

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
const char* BatchUsageText() {
    return "Usage: tremvolquadrisen --batch [options]\n"
           "                        <triage [brute] | info | scan [brute] [debug]>\n"
           "                        [--] FILE...\n"
           "\n"
           "Analyses every FILE (and every file --files-from names) in a pool of worker\n"
           "processes that take file after file, each file's run apart from the others,\n"
           "and writes one JSON report per file on standard output, one line each, as\n"
           "files finish: the object `tremvolquadrisen --json FILE MODE` prints, with\n"
           "\"batch\": {\"index\": n} added, n the file's place in the list (from 1).\n"
           "\n"
           "  --jobs N           workers at once (default: the number of CPUs)\n"
           "  --keep-order       lines in the order of the files (default: as they end)\n"
           "  --files-from LIST  also the files named in LIST, one a line ('-': stdin,\n"
           "                     each name analysed as it arrives)\n"
           "  -0, --null         names in the lists end with NUL, not a newline\n"
           "  --file-timeout S   kill a file's worker after S seconds (default 120)\n"
           "  --file-memory MB   a worker's address space in MiB (default 4096; 0: none)\n"
           "  --output-dir DIR   each file's folders go into DIR/<n>-<name>/, n its place\n"
           "                     in the list (default: the current folder)\n"
           "  --no-color, --password P, --rules R   passed on to each file's run\n"
           "  --                 every later word is a file\n"
           "\n"
           "A file whose worker crashed, overran its time or memory or printed no report\n"
           "gets a line with status -20, a message and the failure in its \"batch\"\n"
           "object; a fresh worker takes over. SIGINT and SIGTERM stop the batch with\n"
           "every line written whole.\n"
           "\n"
           "Exit status: 0 every file got its report (whatever its own status);\n"
           "-20 (236) some file did not; -1 (255) wrong command line;\n"
           "-14 (242) standard output could not be written.\n";
}
