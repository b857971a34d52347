// Where a line of text ends: the first CR or LF at or after `from`, or the
// end of the text. A plain loop: std::string_view::find_first_of looks its
// set up once per byte.
#pragma once

#include <cstddef>
#include <string_view>

inline size_t LineBreakAt(std::string_view text, size_t from) {
    size_t i = from;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    return i;
}
