// The console line of a hit, made from the row's message and the hit's data:
// "%x" takes the offset, "%02x" the BRUTE key, "%s" the API name. Both sinks
// make it from the same data (the JSON report keeps it as `line`).
#pragma once

#include <cstddef>

#include "base/sink.h"

// Room for any hit line of the tool: the longest message, a name and the
// hex digits fit with room to spare.
constexpr size_t kHitLineCapacity = 256;

// Writes the line into buf (always terminated) and returns its length
// (at most cap - 1).
size_t FormatHitLine(const HitEvent& h, char* buf, size_t cap);
