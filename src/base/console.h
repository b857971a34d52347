// Console basics shared by every renderer: the colour decision and runs of
// one character.
#pragma once

#include <cstddef>
#include <cstdio>

// Console attributes used by the tool.
enum ConsoleAttr : int {
    kAttrRed = 1,
    kAttrCyan = 3,
    kAttrGrey = 7,
    kAttrYellow = 14,
    kAttrNormal = 15,
};

// True when colour is to be used: standard output is a terminal, NO_COLOR is
// unset or empty, and `noColourOption` is false. Also sets standard output's
// buffering (full buffering when it is not a terminal).
bool ConsoleInit(bool noColourOption);

// The ANSI sequence of an attribute ("" for one the tool does not use).
const char* AttributeSequence(int attr);

// Writes n copies of c to `out` in blocks (dash lines, indents).
void PrintRepeated(FILE* out, char c, size_t n);
