// What one run may still spend on everything the input carries. One budget
// per run, drawn on by every part at every depth, so that no object can
// reset what the one around it has used. Reaching a limit is said once, by
// its name, and makes the run incomplete.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/limits.h"

enum class RunLimit : uint8_t { NestedBytes, Parts, NameBytes, WrittenBytes, NestingDepth, Count };

struct RunBudget {
    uint64_t NestedBytesLeft = kNestedBytesLimit;
    uint32_t PartsLeft = kRunPartLimit;
    uint64_t NameBytesLeft = kRunNameBytesFloor;
    uint64_t WrittenBytesLeft = kRunWrittenBytesLimit;
    // Which limits were reached (bit per RunLimit) and which of them were
    // already said.
    uint32_t Reached = 0;
    uint32_t Said = 0;
};

inline void ResetRunBudget(RunBudget* b, uint64_t inputSize) {
    *b = RunBudget{};
    b->NameBytesLeft = kRunNameBytesFloor + kRunNameBytesPerInputByte * inputSize;
    b->PartsLeft = static_cast<uint32_t>(std::min<uint64_t>(kRunPartLimit, kRunPartFloor + inputSize / kRunInputBytesPerPart));
}

inline bool RunLimitReached(const RunBudget& b) { return b.Reached != 0; }

// The limit's name and what reaching it keeps out, as the output says it.
inline const char* RunLimitText(RunLimit l) {
    switch (l) {
        case RunLimit::NestedBytes: return "decoded bytes per run (kNestedBytesLimit): later parts are not decoded";
        case RunLimit::Parts: return "parts per run (kRunPartLimit): later parts are not opened";
        case RunLimit::NameBytes: return "bytes of names per run (kRunNameBytesFloor): later names are shown by part number";
        case RunLimit::WrittenBytes: return "bytes written per run (kRunWrittenBytesLimit): later packaged files are not saved";
        case RunLimit::NestingDepth: return "nesting depth (kNestingDepthLimit): deeper parts are not opened";
        case RunLimit::Count: break;
    }
    return "";
}

// Takes `n` names' bytes; false (and the limit reached) when they do not fit.
inline bool TakeNameBytes(RunBudget* b, uint64_t n) {
    if (n > b->NameBytesLeft) {
        b->NameBytesLeft = 0;
        b->Reached |= 1u << static_cast<uint32_t>(RunLimit::NameBytes);
        return false;
    }
    b->NameBytesLeft -= n;
    return true;
}
