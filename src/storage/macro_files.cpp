#include "storage/macro_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/digest.h"
#include "base/limits.h"
#include "base/new_file.h"
#include "base/term_text.h"

namespace {

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t max) { return s.substr(0, Utf8CutLength(s, max)); }

// A file name cut to at most max bytes on a character boundary; a short
// extension stays at its end (the cut is made before it), so that
// "AAAA...AAA.exe" still says ".exe".
std::string CutFileName(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos && dot > 0 && s.size() - dot <= kKeptExtensionLimit && s.size() - dot < max) {
        const size_t ext = s.size() - dot;
        return CutUtf8(s.substr(0, dot), max - ext) + s.substr(dot);
    }
    return CutUtf8(s, max);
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

// Room kept for a "-N" suffix, so that every candidate fits kFileNameLimit.
constexpr size_t kSuffixRoom = 11;

// A name made safe as a file name: every character that could hide or
// rewrite what an analyst sees (IsHiddenCodePoint: the same characters the
// terminal shows as escapes), or act as an option to a shell command (a
// leading '-'), becomes '_'. Bytes that are not UTF-8 stay (a file keeps the
// name its label has in the document's code page, and the report gives it
// in hex), unless `utf8Only`: each then becomes '_' too.
std::string SafeName(const std::string& utf8Name, bool utf8Only = false) {
    std::string name;
    for (size_t i = 0; i < utf8Name.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8Name[i]);
        char32_t cp = 0;
        const size_t len = DecodeUtf8(utf8Name, i, &cp);
        if (b == '/' || b == 0 || b < 0x20 || b == 0x7F || (len == 0 && utf8Only) || (len > 0 && IsHiddenCodePoint(cp))) {
            name += '_';
            i += len > 0 ? len : 1;
        } else if (len == 0) {
            name += static_cast<char>(b);  // a byte of a name that is not UTF-8 stays as it is
            ++i;
        } else {
            name.append(utf8Name, i, len);
            i += len;
        }
    }
    if (!name.empty() && name[0] == '-') name[0] = '_';
    if (name.empty() || name == "." || name == "..") name.insert(name.begin(), '_');
    return name;
}

// The name a module named `utf8Name` gets; *base is the sanitised name that
// any "-N" suffix is appended to and *suffix the N used (0: none).
std::string ChooseFileName(const MacroOutput& out, const std::string& utf8Name, std::string* base,
                           uint32_t* suffix) {
    std::string name = SafeName(utf8Name);
    *base = CutFileName(name, kFileNameLimit - kSuffixRoom);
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

// Whether the real folder `fd` holds no entry at all.
bool FolderIsEmpty(int fd) {
    const int copy = dup(fd);
    if (copy < 0) return false;
    DIR* d = fdopendir(copy);
    if (d == nullptr) {
        close(copy);
        return false;
    }
    bool empty = true;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        empty = false;
        break;
    }
    closedir(d);
    return empty;
}

// The marker's text for the input being analysed.
std::string MarkerText(const RunState& rs) {
    return "tremvolquadrisen output of the input with SHA-256 " + Sha256Hex(ImageView(rs)) + "\n";
}

// Whether the folder `fd` is this input's: its marker says so, or it is
// empty (then the marker is written, claiming it). A folder with anything
// else in it (another input's output, or files of unknown origin) is not.
bool ClaimFolder(int fd, const std::string& marker) {
    const int m = openat(fd, kOutputFolderMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (m >= 0) {
        // A marker is one short line; anything longer is no marker of ours.
        char buf[256];
        struct stat st {};
        ssize_t n = -1;
        if (fstat(m, &st) == 0 && S_ISREG(st.st_mode)) n = read(m, buf, sizeof buf);
        close(m);
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == marker;
    }
    if (!FolderIsEmpty(fd)) return false;
    NewFile f;
    if (!BeginNewFile(fd, kOutputFolderMarker, &f)) return false;
    if (!WriteNewFile(f, marker.data(), marker.size())) {
        AbandonNewFile(f);
        return false;
    }
    return CommitNewFile(f);
}

}  // namespace

std::string OutputFolderPath(const RunState& rs) {
    return rs.OutputDirPath.empty() ? CurrentDirectory() : rs.OutputDirPath;
}

void NoteMacroFound(const RunState& rs, MacroOutput& out) {
    out.MacroFound = true;
    if (!out.MacroDirectory.empty()) return;
    // The folder's name is made safe as the files in it are, and holds
    // nothing but UTF-8 (the report gives its path as text only); room is
    // kept for a "~N" before the suffix.
    const size_t numberRoom = 1 + std::to_string(kBatchFolderAttempts).size();
    const std::string base =
        CutUtf8(SafeName(std::string(rs.BaseName, strnlen(rs.BaseName, sizeof rs.BaseName)), true),
                kFileNameLimit - numberRoom - std::strlen(out.Suffix));
    std::string dir = OutputFolderPath(rs);
    if (dir.empty() || dir.back() != '/') dir += '/';
    const std::string marker = MarkerText(rs);
    const std::string first = base + out.Suffix;
    for (uint32_t attempt = 1; attempt <= kBatchFolderAttempts; ++attempt) {
        const std::string name = attempt == 1 ? first : base + "~" + std::to_string(attempt) + out.Suffix;
        out.MacroDirectory = dir + name;
        out.FolderError = 0;
        out.DirFd = OpenOrCreateFolder(rs.OutputDirFd, name, &out.FolderError);
        // An entry that is no real folder is refused, not stepped around.
        if (out.DirFd < 0) return;
        if (ClaimFolder(out.DirFd, marker)) {
            if (attempt > 1)
                rs.Sink->Warning(TerminalSafe(dir + first) + " holds another input's output: writing into " +
                                 TerminalSafe(out.MacroDirectory) + " instead");
            return;
        }
        close(out.DirFd);
        out.DirFd = -1;
    }
    out.MacroDirectory = dir + first;
    out.FolderError = EEXIST;
}

std::string MacroFileName(const MacroOutput& out, const std::string& utf8Name) {
    std::string base;
    uint32_t suffix = 0;
    return ChooseFileName(out, utf8Name, &base, &suffix);
}

std::string WriteMacroFile(const RunState& rs, MacroOutput& out, const std::string& utf8Name, const uint8_t* text,
                           size_t len, std::string* fileName) {
    if (out.MacroDirectory.empty()) NoteMacroFound(rs, out);
    if (out.DirFd < 0)
        return "Cannot create " + TerminalSafe(out.MacroDirectory) + ": " + NewFileErrorText(out.FolderError);

    std::string base;
    uint32_t suffix = 0;
    const std::string name = ChooseFileName(out, utf8Name, &base, &suffix);
    if (fileName != nullptr) *fileName = name;
    NewFile f;
    if (!BeginNewFile(out.DirFd, name, &f))
        return "Cannot create " + TerminalSafe(out.MacroDirectory + "/" + name) + ": " + NewFileErrorText(f.Error);
    const bool ok = WriteNewFile(f, text, len) ? CommitNewFile(f) : (AbandonNewFile(f), false);
    if (!ok) return "Cannot write " + TerminalSafe(out.MacroDirectory + "/" + name) + ": " + NewFileErrorText(f.Error);
    out.Written.insert(name);
    if (suffix != 0) out.NextSuffix[base] = suffix + 1;  // where the next "-N" search starts
    return "";
}
