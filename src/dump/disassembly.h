#pragma once

#include <cstdint>

#include "base/byte_view.h"

// Listing of the sixteen 32-bit x86 instructions that begin at `start`; it
// stops early, with a line that says so, where the region ends first.
void DumpDisassembly(ByteView region, uint32_t start);
