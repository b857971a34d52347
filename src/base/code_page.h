// Text stored in a Windows code page (a property set's strings, a VBA
// project's names), turned into UTF-8 for the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `bytes` read in code page `codePage` as UTF-8: 1200 as UTF-16LE, 65001 as
// UTF-8, 1252 (and 0, and a code page the system cannot convert) as
// Windows-1252, any other through the C library's converter. A byte or unit
// that does not decode is U+FFFD; the text is never longer than four bytes
// per input byte.
std::string CodePageToUtf8(std::string_view bytes, uint32_t codePage);

// UTF-16LE code units as UTF-8 (lone surrogates as U+FFFD; an odd last byte
// dropped).
std::string Utf16LeToUtf8(std::string_view bytes);
