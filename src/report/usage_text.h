// The usage text: printed for --help and for a command line that does not
// form a command.
#pragma once

// Synopsis, modes, switches, options, where files go, exit statuses,
// examples and the malicious index weights.
extern const char kUsageText[];
// The closing advice, shown highlighted between two rules.
extern const char kUsageAdvice[];
