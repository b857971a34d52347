#pragma once

#include <cstdint>

#include "base/byte_view.h"

// The line that closes every dump: 74 dashes and an empty line.
void PrintDumpEnd();

// Hex dump of `count` bytes of `region` from `start`, under `label`. Near the
// region's end it stops at the region's last byte and the header shows the
// number of bytes actually shown.
void DumpHex(const char* label, ByteView region, uint32_t start, uint32_t count);
