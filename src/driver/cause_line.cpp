#include "driver/cause_line.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/term_text.h"
#include "report/json_sink.h"

void SayCause(std::string_view subject, std::string_view cause) {
    std::string line = std::string(kToolName) + ": ";
    if (!subject.empty()) line += TerminalSafe(subject) + ": ";
    line.append(cause);
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

const char* ErrorText(int error) { return std::strerror(error); }
