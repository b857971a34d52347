// Console output: everything goes to standard output; colour is rendered as
// ANSI sequences only when standard output is a terminal and NO_COLOR is unset.
#pragma once

#include <cstddef>
#include <cstdio>

#include "driver/run_state.h"

// Decides whether colour is used and sets standard output's buffering (full
// buffering when it is not a terminal).
void ConsoleInit(RunState& rs);

// Switches the console to one of the tool's attributes (3, 7, 14, 15).
void SetConsoleAttribute(const RunState& rs, int attr);

// Writes n copies of c to `out` in blocks (dash lines, indents).
void PrintRepeated(FILE* out, char c, size_t n);

// Ends the process with the given status after writing out what standard
// output still holds. Never returns.
[[noreturn]] void EndRun(int status);
