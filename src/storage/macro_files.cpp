#include "storage/macro_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/console.h"

namespace {

constexpr const char* kMacroSuffix = "-Macros";

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    // Step back over continuation bytes to the lead byte of the cut character.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The current directory, whatever its length; "." when it cannot be read.
std::string CurrentDirectory() {
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || buf.size() > (size_t{1} << 24)) return ".";
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

void NoteMacroFound(const RunState& rs, MacroOutput& out) {
    out.MacroFound = true;
    if (!out.MacroDirectory.empty()) return;
    const std::string base(rs.BaseName, strnlen(rs.BaseName, sizeof rs.BaseName));
    const size_t suffixLen = std::strlen(kMacroSuffix);
    std::string dir = CurrentDirectory();
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += CutUtf8(base, kFileNameLimit - suffixLen);
    dir += kMacroSuffix;
    out.MacroDirectory = dir;
    mkdir(out.MacroDirectory.c_str(), 0755);
}

namespace {

// Room kept for a "-N" suffix, so that every candidate fits kFileNameLimit.
constexpr size_t kSuffixRoom = 11;

// The name a module named `utf8Name` gets; *base is the sanitised name that
// any "-N" suffix is appended to and *suffix the N used (0: none).
std::string ChooseFileName(const MacroOutput& out, const std::string& utf8Name, std::string* base,
                           uint32_t* suffix) {
    std::string name = utf8Name;
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name.insert(name.begin(), '_');
    *base = CutUtf8(name, kFileNameLimit - kSuffixRoom);
    *suffix = 0;
    if (name.size() > kFileNameLimit) name = *base;
    if (out.Written.count(name) == 0) return name;

    const auto next = out.NextSuffix.find(*base);
    uint32_t n = next == out.NextSuffix.end() ? 2 : next->second;
    for (;; ++n) {
        std::string candidate = *base + "-" + std::to_string(n);
        if (out.Written.count(candidate) == 0) {
            *suffix = n;
            return candidate;
        }
    }
}

}  // namespace

std::string MacroFileName(const MacroOutput& out, const std::string& utf8Name) {
    std::string base;
    uint32_t suffix = 0;
    return ChooseFileName(out, utf8Name, &base, &suffix);
}

void WriteMacroFile(const RunState& rs, MacroOutput& out, const std::string& utf8Name,
                    const uint8_t* text, size_t len) {
    if (len == 0) return;
    if (out.MacroDirectory.empty()) NoteMacroFound(rs, out);

    std::string base;
    uint32_t suffix = 0;
    const std::string name = ChooseFileName(out, utf8Name, &base, &suffix);
    const std::string path = out.MacroDirectory + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("Cannot create %s\n", out.MacroDirectory.c_str());
        EndRun(kStatusMacroCreate);
    }
    out.Written.insert(name);
    if (suffix != 0) out.NextSuffix[base] = suffix + 1;  // where the next "-N" search starts

    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::printf("Cannot write %s\n", path.c_str());
            EndRun(kStatusMacroCreate);
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        std::printf("Cannot write %s\n", path.c_str());
        EndRun(kStatusMacroCreate);
    }
}
