// Build-time generator of the table behind IsHiddenCodePoint (base/term_text):
// reads Unicode's UnicodeData.txt and writes a C++ header holding the sorted,
// merged ranges of every code point whose general category is Cc, Cf, Zl, Zp
// or Co, or that the file does not list at all (Cn: unassigned code points
// and noncharacters).
//
//   hidden_code_points_gen <UnicodeData.txt> <output header>
//
// Exits non-zero, writing nothing, when the data cannot be read or does not
// look like UnicodeData.txt (a line out of order, a range without its end,
// far too few lines), so that a damaged file fails the build instead of
// quietly letting characters through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kLastCodePoint = 0x10FFFF;
// UnicodeData.txt of any Unicode version since 3.0 has well over this many
// lines; fewer means the wrong or a cut file.
constexpr size_t kFewestLines = 10000;

struct Range {
    unsigned long First;
    unsigned long Last;
};

// The categories shown as escapes rather than drawn (see base/term_text.h).
bool IsHiddenCategory(const std::string& cat) {
    return cat == "Cc" || cat == "Cf" || cat == "Zl" || cat == "Zp" || cat == "Co";
}

void AddRange(std::vector<Range>* ranges, unsigned long first, unsigned long last) {
    if (!ranges->empty() && ranges->back().Last + 1 == first) {
        ranges->back().Last = last;
        return;
    }
    ranges->push_back({first, last});
}

// The first three fields of a line: code point, name, category.
bool SplitLine(const std::string& line, unsigned long* cp, std::string* name, std::string* cat) {
    const size_t a = line.find(';');
    const size_t b = a == std::string::npos ? a : line.find(';', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(';', b + 1);
    if (c == std::string::npos || a == 0 || a > 6) return false;
    const std::string hex = line.substr(0, a);
    char* end = nullptr;
    *cp = std::strtoul(hex.c_str(), &end, 16);
    if (end == nullptr || *end != '\0' || *cp > kLastCodePoint) return false;
    *name = line.substr(a + 1, b - a - 1);
    *cat = line.substr(b + 1, c - b - 1);
    return cat->size() == 2;
}

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int Fail(const char* what, size_t lineNo) {
    std::fprintf(stderr, "hidden_code_points_gen: %s (line %zu)\n", what, lineNo);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hidden_code_points_gen <UnicodeData.txt> <output header>\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) return Fail("cannot read the Unicode data file", 0);

    std::vector<Range> hidden;
    unsigned long next = 0;  // the lowest code point not yet covered by a line
    size_t lineNo = 0;
    std::string line, name, cat;
    unsigned long rangeFirst = 0;
    bool inRange = false;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) continue;
        unsigned long cp = 0;
        if (!SplitLine(line, &cp, &name, &cat)) return Fail("malformed line", lineNo);
        if (inRange) {
            // The line after "<..., First>" must be its "<..., Last>".
            if (!EndsWith(name, ", Last>") || cp < rangeFirst) return Fail("range without its end", lineNo);
            if (IsHiddenCategory(cat)) AddRange(&hidden, rangeFirst, cp);
            next = cp + 1;
            inRange = false;
            continue;
        }
        if (cp < next) return Fail("code point out of order", lineNo);
        if (cp > next) AddRange(&hidden, next, cp - 1);  // not listed: unassigned
        if (EndsWith(name, ", First>")) {
            rangeFirst = cp;
            inRange = true;
            continue;
        }
        if (IsHiddenCategory(cat)) AddRange(&hidden, cp, cp);
        next = cp + 1;
    }
    if (inRange) return Fail("range without its end", lineNo);
    if (lineNo < kFewestLines) return Fail("too few lines for UnicodeData.txt", lineNo);
    if (next <= kLastCodePoint) AddRange(&hidden, next, kLastCodePoint);

    std::string text =
        "// Generated at build time by tools/hidden_code_points_gen.cpp from UnicodeData.txt:\n"
        "// do not edit. Code points of general category Cc, Cf, Zl, Zp, Co or Cn,\n"
        "// as sorted, merged, disjoint ranges.\n"
        "#pragma once\n\n"
        "struct HiddenCodePointRange {\n"
        "    char32_t First;\n"
        "    char32_t Last;\n"
        "};\n\n"
        "inline constexpr HiddenCodePointRange kHiddenCodePointRanges[] = {\n";
    char buf[64];
    for (const Range& r : hidden) {
        std::snprintf(buf, sizeof buf, "    {0x%04lX, 0x%04lX},\n", r.First, r.Last);
        text += buf;
    }
    text += "};\n";

    // Written under a temporary name and renamed, so that an interrupted
    // build never leaves half a table behind.
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (out == nullptr) return Fail("cannot create the output", lineNo);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::remove(tmp.c_str());
        return Fail("cannot write the output", lineNo);
    }
    return 0;
}
