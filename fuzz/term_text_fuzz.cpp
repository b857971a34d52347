// Outside text on its way to the terminal and into file names, on arbitrary
// bytes. Beyond the sanitizers, it checks what the escaping promises: no
// control byte and no hidden code point survives, the result is UTF-8, a
// file name is short enough and holds no '/' or NUL, and a cut never splits a
// character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/limits.h"
#include "base/term_text.h"
#include "storage/macro_files.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "outside text: %s\n", what);
    std::abort();
}

// True when s is well-formed UTF-8 with no hidden code point.
bool AllShown(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(s, i, &cp);
        if (len == 0 || IsHiddenCodePoint(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!AllShown(TerminalSafe(text))) Broken("a hidden character or a stray byte reached the terminal");

    const MacroOutput out;
    const std::string name = MacroFileName(out, text);
    if (name.empty() || name.size() > kFileNameLimit) Broken("file name empty or too long");
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) Broken("'/' or NUL in a file name");
    if (name[0] == '-' || name == "." || name == "..") Broken("file name that is an option or a folder");
    for (size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(name, i, &cp);
        if (len > 0 && IsHiddenCodePoint(cp)) Broken("hidden character in a file name");
        i += len > 0 ? len : 1;
    }

    const size_t max = size == 0 ? 0 : data[0] % (size + 1);
    const size_t cut = Utf8CutLength(text, max);
    if (cut > max || (size <= max && cut != size)) Broken("cut longer than asked, or shorter than needed");
    for (size_t i = 0; i < cut;) {
        char32_t cp = 0;
        const size_t len = DecodeUtf8(text, i, &cp);
        i += len > 0 ? len : 1;
        if (i > cut) Broken("cut inside a character");
    }
    return 0;
}
