// SHA-256 (FIPS 180-4) for comparing extracted texts with reference hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The digest of the len bytes at data as 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* data, size_t len);
