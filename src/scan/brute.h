// The brute-force decryption sweep: one-byte XOR and ADD keys, searched for
// hidden compound files and executables (SweepDecryptionKeys in scan.h).
#pragma once

#include <cstddef>

