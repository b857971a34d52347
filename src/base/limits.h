// Every limit of the tool, in one place. Each bounds what a hostile input can
// make the tool spend (memory, disk, time, output) or what the file system
// accepts; reaching one is always said in the output, never silent.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Names ----------------------------------------------------------------
// BaseName keeps at most this many bytes of the path's last component.
constexpr uint32_t kBaseNameLimit = 1000;
// Storage for BaseName, zero-filled.
constexpr uint32_t kBaseNameStorage = 1024;
// A file name handed to the file system may be at most this long.
constexpr uint32_t kFileNameLimit = 255;

// ---- Signatures shared by several analyses ---------------------------------
// The compound-file signature: the input test, the reader, the catalogue row
// and the brute-force sweep all look for these eight bytes.
constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Bytes shown by the hex dump that follows a hit.
constexpr uint32_t kHitDumpLength = 256;

// ---- INFO -------------------------------------------------------------------
// Most bytes of one module's decompressed text (one short of 16 MiB).
constexpr uint32_t kMacroTextLimit = 0xFFFFFF;
