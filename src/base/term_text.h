// Outside text (paths, names from a document, the current folder) on its way
// to a terminal or into a file name. Control characters and the invisible
// Unicode format and bidirectional characters can rewrite what an analyst
// sees (an ESC sequence, "Invoice\u202etxt.exe"), so they are shown as
// visible escapes instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with every hidden code point (IsHiddenCodePoint) shown as an escape:
// C0 controls and DEL as "\xNN", the others as "\uNNNN" (C1 controls
// included) or, beyond U+FFFF, "\UNNNNNNNN" (lower-case hex). A byte that is
// not part of well-formed UTF-8 is shown as "\xNN" too. Ordinary text comes
// back unchanged.
std::string TerminalSafe(std::string_view text);

// True for the code points that are never drawn as they are, neither on the
// terminal nor in a file name the tool makes. They are chosen by Unicode
// general category, from Unicode's own data at build time:
//   Cc  controls (C0, DEL, C1): move the cursor, change colours, ring bells;
//   Cf  format characters: invisible (soft hyphen, zero-width space, word
//       joiner, U+180E, U+206A-U+206F, tags U+E0000-U+E007F, interlinear
//       annotation U+FFF9-U+FFFB) or reorder text (bidi marks, embeddings,
//       overrides, isolates, U+061C);
//   Zl, Zp  line and paragraph separators: break a line where none is seen;
//   Co  private use: drawn as whatever a font makes of them, or nothing;
//   Cn  unassigned code points and noncharacters: no meaning yet, drawn
//       unpredictably (a later Unicode version assigning one only makes it
//       shown escaped until the data is updated).
// Code points above U+10FFFF count as hidden.
bool IsHiddenCodePoint(char32_t cp);

// Decodes one well-formed UTF-8 sequence at text[i]; its length, or 0 when
// the bytes there are not one.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp);

// Appends the UTF-8 form of code point `cp` (U+FFFD for surrogates and
// values past U+10FFFF).
void AppendUtf8(char32_t cp, std::string* out);

// The code point of byte `b` in Windows-1252 (the code page of most VBA
// projects and of Word's 8-bit text); its five unassigned bytes stay the C1
// controls they are in Latin-1, as Windows itself maps them.
char32_t Windows1252CodePoint(uint8_t b);

// Outside text as UTF-8: well-formed sequences kept, any other byte U+FFFD
// (*changed set when one was replaced).
std::string Utf8Clean(std::string_view s, bool* changed = nullptr);

// The length of the longest prefix of `text` of at most `max` bytes that does
// not cut a well-formed UTF-8 sequence; a byte that is not part of one counts
// as a character of its own.
size_t Utf8CutLength(std::string_view text, size_t max);
