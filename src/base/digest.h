// SHA-256 as lower-case hex, for reports (module texts, payloads, the input).
#pragma once

#include <string>

#include "base/byte_view.h"

std::string Sha256Hex(ByteView bytes);
