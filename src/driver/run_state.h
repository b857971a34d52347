// The run's one state record and the named limits of the whole tool.
#pragma once

#include <cstdint>
#include <string>

#include "driver/byte_view.h"

// ---- Limits -------------------------------------------------------------
// BaseName keeps at most this many bytes of the path's last component.
constexpr uint32_t kBaseNameLimit = 1000;
// Storage for BaseName, zero-filled.
constexpr uint32_t kBaseNameStorage = 1024;
// Most bytes of one module's decompressed text (one short of 16 MiB).
constexpr uint32_t kMacroTextLimit = 0xFFFFFF;
// A file name handed to the file system may be at most this long.
constexpr uint32_t kFileNameLimit = 255;

// Exit statuses of the whole tool.
enum ExitStatus : int {
    kStatusDone = 0,
    kStatusUsage = -1,
    kStatusCannotOpen = -2,
    kStatusNoSize = -3,
    kStatusNoMapping = -4,
    kStatusNoView = -5,
    kStatusNotCompound = -6,
    kStatusDumpCreate = -7,
    kStatusDumpAlloc = -8,
    kStatusCopyAlloc = -9,
    kStatusMacroCreate = -11,
    kStatusUnreadable = -12,
};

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
