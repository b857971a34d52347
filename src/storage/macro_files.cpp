#include "storage/macro_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// A module name made safe as a file name: every character that could hide
// or rewrite what an analyst sees (IsHiddenCodePoint: the same characters the
// terminal shows as escapes), or act as an option to a shell command, becomes
// '_'.
std::string SafeName(const std::string& utf8Name) {
    std::string name;
    for (size_t i = 0; i < utf8Name.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8Name[i]);
        char32_t cp = 0;
        const size_t len = DecodeUtf8(utf8Name, i, &cp);
        if (b == '/' || b == 0 || b < 0x20 || b == 0x7F || (len > 0 && IsHiddenCodePoint(cp))) {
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

}  // namespace

std::string OutputFolderPath(const RunState& rs) {
    return rs.OutputDirPath.empty() ? CurrentDirectory() : rs.OutputDirPath;
}

void NoteMacroFound(const RunState& rs, MacroOutput& out) {
    out.MacroFound = true;
    if (!out.MacroDirectory.empty()) return;
    const std::string base(rs.BaseName, strnlen(rs.BaseName, sizeof rs.BaseName));
    const std::string name = CutUtf8(base, kFileNameLimit - std::strlen(out.Suffix)) + out.Suffix;
    std::string dir = OutputFolderPath(rs);
    if (dir.empty() || dir.back() != '/') dir += '/';
    out.MacroDirectory = dir + name;
    out.DirFd = OpenOrCreateFolder(rs.OutputDirFd, name, &out.FolderError);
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
