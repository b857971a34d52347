// The run's one state record.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"
#include "base/limits.h"
#include "base/status.h"


enum class RunMode { None, Info, Scan };

// Console attributes used by the tool.
enum ConsoleAttr : int {
    kAttrCyan = 3,
    kAttrGrey = 7,
    kAttrYellow = 14,
    kAttrNormal = 15,
};

struct RunState {
    std::string InputPath;
    RunMode Mode = RunMode::None;
    bool DebugEnabled = false;
    bool BruteEnabled = false;
    bool Console = false;          // true: colour sequences go to the terminal
    int InputFile = -1;            // file descriptor of the input
    void* InputMapping = nullptr;  // start of the read-only mapping
    const uint8_t* Image = nullptr;
    uint32_t ImageSize = 0;
    char BaseName[kBaseNameStorage] = {};
    int32_t MaliciousIndex = 0;
    uint32_t ProbeFault = 0;
};

inline ByteView ImageView(const RunState& rs) { return ByteView{rs.Image, rs.ImageSize}; }
