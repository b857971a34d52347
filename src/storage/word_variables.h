// Word's document variables in a binary document (MS-DOC StwUser): name and
// value pairs a macro reads with ActiveDocument.Variables, kept in the table
// stream where the FIB's fcStwUser points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

// Where the variables lie: the table stream (1Table when *table1) and the
// range in it. False when the document has none, its FIB cannot be read, or
// it is encrypted or obfuscated.
bool WordVariablesRange(ByteView fib, bool* table1, uint32_t* fc, uint32_t* lcb);

struct WordVariable {
    std::string Name;   // UTF-8
    std::string Value;  // UTF-8
};

// The variables of a StwUser (its names' table, then one value per name).
// False when it is damaged; the pairs read before the damage are kept. At
// most kPropertyCountLimit pairs are read (*cut says more were there).
bool ReadStwUser(ByteView stw, std::vector<WordVariable>* out, bool* cut);
