#include "support/golden.h"

#include <cstdlib>
#include <filesystem>

#include "support/run_tool.h"

std::string CompareGolden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(TVQ_SOURCE_DIR) + "/tests/cases/" + name + ".out";
    const char* record = std::getenv("TVQ_RECORD");
    if (record != nullptr && record[0] == '1') {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFileBytes(path, std::vector<uint8_t>(actual.begin(), actual.end()));
        return std::string();
    }
    if (!std::filesystem::exists(path)) return "no recorded transcript " + path + " (run with TVQ_RECORD=1)";
    const std::string expected = ReadFileText(path);
    if (expected == actual) return std::string();
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    size_t from = i > 80 ? i - 80 : 0;
    return "transcript " + name + " differs at byte " + std::to_string(i) + "\n--- expected from there:\n" +
           expected.substr(from, 240) + "\n--- actual from there:\n" + actual.substr(from, 240);
}
