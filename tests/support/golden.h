// Whole-transcript comparison against tests/cases/<name>.out. Run the tests
// with TVQ_RECORD=1 to write the current output as the expected one after an
// intended change (then review the diff before committing).
#pragma once

#include <string>

// Returns an empty string when `actual` equals the recorded transcript,
// otherwise a description of the first difference.
std::string CompareGolden(const std::string& name, const std::string& actual);

#define EXPECT_GOLDEN(name, actual)                              \
    do {                                                         \
        const std::string golden_diff_ = CompareGolden(name, actual); \
        EXPECT_TRUE(golden_diff_.empty()) << golden_diff_;       \
    } while (0)

// Captures what `fn` prints to standard output.
template <typename Fn>
std::string CaptureStdout(Fn fn);

#include <cstdio>

#include <gtest/gtest.h>

template <typename Fn>
std::string CaptureStdout(Fn fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
