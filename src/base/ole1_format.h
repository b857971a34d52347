// Format ids of an OLE1 object header: the RTF reader reads them, a part's
// line words them.
#pragma once

#include <cstdint>

constexpr uint32_t kOle1Linked = 1;
constexpr uint32_t kOle1Embedded = 2;
constexpr uint32_t kOle1Static = 5;
