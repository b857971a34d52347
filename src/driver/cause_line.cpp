/*
 * Builds the one-line messages on standard error that say why a run stopped: the tool's name, then
 * an optional subject, then the cause.
 */
#include "driver/cause_line.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/term_text.h"
#include "report/json_sink.h"

std::string CauseText(std::string_view subject, std::string_view cause) {
    // An empty subject adds no prefix, so CauseText("", "x") is just "x". Only the subject is made
    // terminal-safe, never the cause.
    std::string text = subject.empty() ? std::string() : TerminalSafe(subject) + ": ";
    text.append(cause);
    return text;
}

void SayCause(std::string_view subject, std::string_view cause) {
    const std::string line = std::string(kToolName) + ": " + CauseText(subject, cause) + "\n";
    // The flush sends the line out at once, whatever buffering standard error has.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

const char* ErrorText(int error) { return std::strerror(error); }
