// The text of a UserForm's controls: the form's `o` stream holds each
// control's caption, value and font, its `f` stream the controls' names,
// tags and tips. Their fields are not decoded one by one here: the text is
// taken as the printable runs of the two streams (8-bit runs in the
// project's code page, and UTF-16 runs), which is where those strings lie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

struct FormString {
    uint32_t Offset = 0;  // in the stream
    std::string Text;     // UTF-8
};

// The runs of at least kFormStringMinimum characters, in stream order, at
// most kFormStringLimit of them (*cut says more were there). Linear in the
// stream's size.
void FindFormStrings(ByteView stream, uint32_t codePage, std::vector<FormString>* out, bool* cut);
