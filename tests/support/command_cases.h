// The command lines every sink is checked with: the console transcripts
// (driver_test) and the JSON reports (json_report_test) run the same table
// in the same working folder, and both check the cause said on standard error.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace commandcases {

inline const std::vector<uint8_t> kCleanCompound = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0, 0, 0,
                                                    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};

// A working folder with one input of each kind the cases name.
inline std::string MakeFixtureDir() {
    const std::string dir = MakeTempDir();
    WriteFileBytes(dir + "/clean.doc", kCleanCompound);
    WriteFileBytes(dir + "/plain.txt", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
    WriteFileBytes(dir + "/empty.doc", {});
    WriteFileBytes(dir + "/short.doc", std::vector<uint8_t>(kCleanCompound.begin(), kCleanCompound.begin() + 7));
    WriteFileBytes(dir + "/report.docx", std::vector<uint8_t>{'P', 'K', 3, 4, 20, 0, 6, 0, 8, 0, 0, 0, 0x21, 0});
    mkdir((dir + "/folder.doc").c_str(), 0755);
    mkdir((dir + "/out").c_str(), 0755);
    mkfifo((dir + "/pipe.doc").c_str(), 0644);
    return dir;
}

struct Case {
    const char* Name;  // the console transcript's name under tests/cases/driver/
    std::vector<std::string> Args;
    int Status;        // as the shell sees it
    const char* Cause; // standard error, whole; "" when nothing is said there
};

inline const Case kCases[] = {
    {"usage_no_words", {}, 255, "tremvolquadrisen: no file and no mode given\n"},
    {"usage_path_alone", {"clean.doc"}, 255, "tremvolquadrisen: no mode given after the file\n"},
    {"usage_five_words",
     {"clean.doc", "scan", "brute", "debug", "more"},
     255,
     "tremvolquadrisen: too many words: a file, a mode and at most two switches\n"},
    {"usage_info_with_switch",
     {"clean.doc", "info", "debug"},
     255,
     "tremvolquadrisen: INFO takes no switch, but 'debug' follows it\n"},
    {"usage_short_mode_word", {"clean.doc", "inf"}, 255, "tremvolquadrisen: unknown mode 'inf'\n"},
    {"usage_unknown_mode_word", {"clean.doc", "list"}, 255, "tremvolquadrisen: unknown mode 'list'\n"},
    {"info_mixed_case_refused_file", {"plain.txt", "Info"}, 250,
     "tremvolquadrisen: plain.txt: not an Office file this tool reads\n"},
    {"info_long_mode_word_refused_file", {"plain.txt", "INFORMATION"}, 250,
     "tremvolquadrisen: plain.txt: not an Office file this tool reads\n"},
    {"scan_unknown_switch_ignored", {"clean.doc", "scan", "verbose"}, 0,
     "tremvolquadrisen: unknown switch 'verbose' ignored\n"},
    {"scan_mistyped_switch_ignored", {"clean.doc", "scan", "burte"}, 0,
     "tremvolquadrisen: unknown switch 'burte' ignored\n"},
    {"scan_long_switch_words", {"clean.doc", "scan", "debugging", "brutes"}, 0, ""},
    {"scan_switch_twice", {"clean.doc", "SCAN", "brute", "Brute"}, 0, ""},
    {"missing_file", {"missing.doc", "scan"}, 254, "tremvolquadrisen: missing.doc: No such file or directory\n"},
    {"directory_refused", {"folder.doc", "scan"}, 254, "tremvolquadrisen: folder.doc: is a directory\n"},
    {"fifo_refused", {"pipe.doc", "scan"}, 254, "tremvolquadrisen: pipe.doc: is not a regular file\n"},
    {"empty_file", {"empty.doc", "scan"}, 252, "tremvolquadrisen: empty.doc: is empty\n"},
    {"seven_byte_file", {"short.doc", "scan"}, 250, "tremvolquadrisen: short.doc: not an Office file this tool reads\n"},
    {"zip_document", {"report.docx", "scan"}, 250,
     "tremvolquadrisen: report.docx: not an Office file this tool reads\n"},
    // Options and the statuses they lead to.
    {"info_unreadable_structure", {"clean.doc", "info"}, 244, ""},
    {"unknown_option", {"clean.doc", "scan", "--verbose"}, 255, "tremvolquadrisen: unknown option '--verbose'\n"},
    {"options_before_words", {"--no-color", "clean.doc", "scan"}, 0, ""},
    {"bare_double_dash_ends_options", {"--", "clean.doc", "scan"}, 0, ""},
    {"option_after_double_dash_is_a_path", {"--", "--no-color", "scan"}, 254,
     "tremvolquadrisen: --no-color: No such file or directory\n"},
    {"output_dir_used", {"--output-dir", "out", "clean.doc", "scan", "brute"}, 0, ""},
    {"output_dir_joined_form", {"clean.doc", "--output-dir=out", "info"}, 244, ""},
    {"output_dir_missing_folder", {"--output-dir", "nowhere", "clean.doc", "scan"}, 255,
     "tremvolquadrisen: nowhere: output folder: No such file or directory\n"},
    {"output_dir_is_a_file", {"--output-dir=plain.txt", "clean.doc", "info"}, 255,
     "tremvolquadrisen: plain.txt: output folder: Not a directory\n"},
    {"output_dir_without_its_folder", {"clean.doc", "scan", "--output-dir"}, 255,
     "tremvolquadrisen: option '--output-dir' needs a value after it\n"},
};

}  // namespace commandcases
