// Why a run refused its command line or ended early, said on standard error.
// The report on standard output keeps its own words (and a JSON report its
// message); this line is for the person or script that reads the errors:
// "tremvolquadrisen: missing.doc: No such file or directory".
#pragma once

#include <string_view>

#include <string>

// `subject`: what the cause concerns (the input, the output folder); empty:
// nothing in particular. "<subject>: <cause>", the subject made terminal-safe.
std::string CauseText(std::string_view subject, std::string_view cause);

// Writes "tremvolquadrisen: " and the cause's text, one line, to standard error.
void SayCause(std::string_view subject, std::string_view cause);

// The words for errno `error` ("No such file or directory").
const char* ErrorText(int error);
