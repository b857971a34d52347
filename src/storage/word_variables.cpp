/*
 * Finds and reads Word's document variables in a binary document. WordVariablesRange walks the
 * FIB's variable-length header: a fixed base, then csw 16-bit words, then cslw 32-bit words, then
 * the table of fc/lcb pairs. It stops at the fcStwUser/lcbStwUser pair and says which table stream
 * holds the range. The caller cuts that range out of the stream and hands it to ReadStwUser, which
 * appends the names and then the values to WordVariable pairs. Every read goes through
 * bounds-checked ByteView helpers, so a short or damaged buffer ends the read with false.
 */
#include "storage/word_variables.h"

#include "base/code_page.h"
#include "base/limits.h"

namespace {

constexpr uint16_t kFibIdent = 0xA5EC;
constexpr uint16_t kFibEncrypted = 0x0100;
constexpr uint16_t kFibWhichTable = 0x0200;
constexpr uint16_t kFibObfuscated = 0x8000;
// fcStwUser / lcbStwUser: the 61st pair of FibRgFcLcb97.
constexpr uint32_t kStwUserIndex = 60;

// A UTF-16 string of `cch` units at *pos, as UTF-8.
bool Utf16At(ByteView v, size_t* pos, uint16_t cch, std::string* out) {
    ByteView s;
    // The byte count is taken in 64 bits so cch * 2 cannot wrap. When the string runs past the
    // view, SubView fails before *pos or *out is touched.
    if (!SubView(v, *pos, uint64_t{cch} * 2, &s)) return false;
    *out = Utf16LeToUtf8(std::string_view(reinterpret_cast<const char*>(s.data), s.size));
    *pos += size_t{cch} * 2;
    return true;
}

}  // namespace

bool WordVariablesRange(ByteView fib, bool* table1, uint32_t* fc, uint32_t* lcb) {
    uint16_t ident = 0, flags = 0, csw = 0, cslw = 0, cbRgFcLcb = 0;
    if (!ReadU16LE(fib, 0, &ident) || ident != kFibIdent || !ReadU16LE(fib, 0x0A, &flags)) return false;
    if ((flags & (kFibEncrypted | kFibObfuscated)) != 0) return false;
    // The fixed base ends at offset 32, where csw counts the 16-bit words after it. Example: with
    // csw 14, cslw is read at 32 + 2 + 28 = 62.
    uint64_t at = 32;
    if (!ReadU16LE(fib, at, &csw)) return false;
    at += 2 + uint64_t{csw} * 2;
    if (!ReadU16LE(fib, at, &cslw)) return false;
    at += 2 + uint64_t{cslw} * 4;
    // cbRgFcLcb counts 8-byte pairs and must exceed 60 so the 61st pair exists. Example: with cslw
    // 22, cbRgFcLcb sits at 62 + 2 + 88 = 152 and the pair starts at 154 + 480 = 634.
    if (!ReadU16LE(fib, at, &cbRgFcLcb) || cbRgFcLcb <= kStwUserIndex) return false;
    at += 2 + uint64_t{kStwUserIndex} * 8;
    // A zero length means there are no variables, and it is reported the same way as an unreadable
    // FIB. *table1 is written only when everything else succeeded.
    if (!ReadU32LE(fib, at, fc) || !ReadU32LE(fib, at + 4, lcb) || *lcb == 0) return false;
    *table1 = (flags & kFibWhichTable) != 0;
    return true;
}

bool ReadStwUser(ByteView stw, std::vector<WordVariable>* out, bool* cut) {
    uint16_t extend = 0, count = 0, extra = 0;
    // The header holds three 16-bit words: the extend marker, which must be 0xFFFF, the pair count
    // and cbExtra.
    if (!ReadU16LE(stw, 0, &extend) || extend != 0xFFFF || !ReadU16LE(stw, 2, &count) || !ReadU16LE(stw, 4, &extra))
        return false;
    size_t pos = 6;
    // out may already hold pairs, so the value loop below writes into out[first + i], not out[i].
    const size_t first = out->size();
    uint32_t n = count;
    // *cut is only ever set here, never cleared, so the caller starts it at false.
    if (n > kPropertyCountLimit) {
        n = kPropertyCountLimit;
        *cut = true;
    }
    // The names, each with its cbExtra bytes after it.
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t cch = 0;
        WordVariable v;
        if (!ReadU16LE(stw, pos, &cch)) return false;
        pos += 2;
        // The cbExtra bytes after each name must exist, but they are skipped unread. A pair is
        // pushed only after its name was read, so damage here keeps the earlier names, all with
        // empty values.
        if (!Utf16At(stw, &pos, cch, &v.Name) || !Fits(stw, pos, extra)) return false;
        pos += extra;
        out->push_back(std::move(v));
    }
    // The values, one Xst per name, in the same order.
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t cch = 0;
        if (!ReadU16LE(stw, pos, &cch)) return false;
        pos += 2;
        // A failure here leaves this pair and every later pair with an empty Value.
        if (!Utf16At(stw, &pos, cch, &(*out)[first + i].Value)) return false;
    }
    return true;
}
