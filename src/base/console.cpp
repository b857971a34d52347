#include "base/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ANSI rendering of the tool's console attributes. Attribute 15, the normal
// colour, resets to the terminal's own default, so a run leaves the terminal
// as it found it.
struct AttrRow {
    int Attr;
    const char* Sequence;
};
constexpr AttrRow kAttrTable[] = {
    {kAttrRed, "\x1b[91m"},
    {kAttrCyan, "\x1b[36m"},
    {kAttrGrey, "\x1b[37m"},
    {kAttrYellow, "\x1b[93m"},
    {kAttrNormal, "\x1b[0m"},
};

// Room for standard output's buffer when it is not a terminal.
constexpr size_t kPipeBufferSize = 1 << 16;

}  // namespace

bool ConsoleInit(bool noColourOption) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const char* noColor = std::getenv("NO_COLOR");
    if (!terminal) std::setvbuf(stdout, nullptr, _IOFBF, kPipeBufferSize);
    return terminal && !noColourOption && (noColor == nullptr || noColor[0] == '\0');
}

const char* AttributeSequence(int attr) {
    for (const AttrRow& row : kAttrTable)
        if (row.Attr == attr) return row.Sequence;
    return "";
}

void PrintRepeated(FILE* out, char c, size_t n) {
    char block[128];
    std::memset(block, c, sizeof block);
    while (n > 0) {
        const size_t k = n < sizeof block ? n : sizeof block;
        std::fwrite(block, 1, k, out);
        n -= k;
    }
}
