// Why a run refused its command line or ended early, said on standard error.
// The report on standard output keeps its own words (and a JSON report its
// message); this line is for the person or script that reads the errors:
// "tremvolquadrisen: missing.doc: No such file or directory".
#pragma once

#include <string_view>

// What the cause concerns: the input, the output folder, a command-line word.
// Empty: nothing in particular.
// Writes "tremvolquadrisen: <subject>: <cause>\n" (or without the subject)
// to standard error, the subject made terminal-safe.
void SayCause(std::string_view subject, std::string_view cause);

// The words for errno `error` ("No such file or directory").
const char* ErrorText(int error);
