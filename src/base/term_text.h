// Outside text (paths, names from a document, the current folder) on its way
// to a terminal. Control characters and the invisible Unicode format and
// bidirectional characters can rewrite what an analyst sees (an ESC sequence,
// "Invoice\u202etxt.exe"), so they are shown as visible escapes instead.
#pragma once

#include <string>
#include <string_view>

// `text` with every C0 control, DEL, C1 control (U+0080-U+009F), bidi or
// invisible format character (U+200B-U+200F, U+2028-U+202E, U+2060-U+2064,
// U+2066-U+2069, U+FEFF) shown as "\xNN" (one byte) or "\uNNNN"; a byte that
// is not part of well-formed UTF-8 is shown as "\xNN" too. Ordinary text comes
// back unchanged.
std::string TerminalSafe(std::string_view text);

// True for the code points TerminalSafe escapes (beyond the one-byte ones).
bool IsHiddenCodePoint(char32_t cp);

// Decodes one well-formed UTF-8 sequence at text[i]; its length, or 0 when
// the bytes there are not one.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp);
