// A password a run tries on encrypted parts, and how the report names it.
#pragma once

#include <string>

struct PasswordCandidate {
    std::u16string Text;
    // How the report names it when it opens a part. The built-in ones are
    // public and shown as they are; the analyst's own are named by where they
    // came from ("--password #2", "password file line 7"), never shown.
    std::string Label;
};
