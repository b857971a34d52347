/*
 * Walks the stream once, taking at each position a UTF-16 run if it holds at least
 * kFormStringMinimum units, else an 8-bit run in the code page, and records each with its start
 * offset.
 */
#include "storage/form_strings.h"

#include "base/code_page.h"
#include "base/limits.h"

namespace {

// Bytes 0x7F to 0x9F are left out; 0xA0 and up count, as code-page letters.
bool Printable(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b >= 0xA0 || b == '\t' || b == '\r' || b == '\n'; }

}  // namespace

void FindFormStrings(ByteView stream, uint32_t codePage, std::vector<FormString>* out, bool* cut) {
    const uint8_t* b = stream.data;
    const size_t n = stream.size;
    size_t i = 0;
    while (i < n) {
        // A UTF-16 run: printable units with a zero high byte.
        size_t j = i;
        while (j + 1 < n && Printable(b[j]) && b[j + 1] == 0) j += 2;
        size_t units = (j - i) / 2;
        std::string text;
        size_t next = i + 1;
        if (units >= kFormStringMinimum) {
            text = Utf16LeToUtf8(std::string_view(reinterpret_cast<const char*>(b + i), j - i));
            next = j;
        } else {
            size_t k = i;
            while (k < n && Printable(b[k])) ++k;
            if (k - i >= kFormStringMinimum) {
                text = CodePageToUtf8(std::string_view(reinterpret_cast<const char*>(b + i), k - i), codePage);
                next = k;
            } else if (k > i) {
                next = k;
            }
        }
        if (!text.empty()) {
            // Checked only once a further string is found, so *cut means one really was dropped.
            if (out->size() >= kFormStringLimit) {
                *cut = true;
                return;
            }
            if (text.size() > kPropertyValueLimit) text.resize(kPropertyValueLimit);
            out->push_back(FormString{static_cast<uint32_t>(i), std::move(text)});
        }
        i = next;
    }
}
