// Pieces the XLM readers share: the formula token decoder, the report's
// bounded adders and text helpers. Not part of the public interface.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/term_text.h"
#include "xlm/xlm.h"

// Which record layout the tokens follow. BIFF5 (Excel 5/95) is read for
// constants, operators, functions and references on the formula's own
// sheet; its name and 3-D reference tokens are said as unknown.
enum class XlmTokenLayout : uint8_t { Biff8, Biff12, Biff5 };

// What a formula's names and 3-D references resolve against. Every member
// may be empty: the decoder then says the reference by number.
struct XlmFormulaContext {
    XlmTokenLayout Layout = XlmTokenLayout::Biff8;
    const std::vector<std::string>* SheetNames = nullptr;  // by BOUNDSHEET index
    const std::vector<std::string>* DefinedNames = nullptr;  // by NAME index - 1
    // EXTERNSHEET entries resolved to a prefix ("Sheet1!", "[book.xls]Sheet1!",
    // or for a DDE SUPBOOK "server|'topic'!") and, per entry, its supporting
    // link's external names (ptgNameX).
    const std::vector<std::string>* SheetPrefixes = nullptr;
    const std::vector<const std::vector<std::string>*>* ExternNames = nullptr;  // entries may be null
    // Cell holding the formula (for relative references): 0-based.
    uint32_t Row = 0;
    uint32_t Col = 0;
};

struct XlmDecodeResult {
    std::string Text;        // without the leading '='
    bool Truncated = false;  // the tokens ran past their bytes
    bool Unknown = false;    // a token or function the decoder does not know
    bool TooComplex = false; // text or work over the limit: cut
};

// Decodes the rgce token stream (RPN) to infix text.
void DecodeXlmFormula(ByteView rgce, const XlmFormulaContext& ctx, XlmDecodeResult* out);

// Fixed argument count of a function called with ptgFunc; -1 when it takes
// a variable count (or is not in the table).
int XlmFunctionFixedArgs(uint16_t iftab);

// The parts one after the other (one allocation; no temporaries).
std::string XlmJoin(std::initializer_list<std::string_view> parts);

// DDE calls written in a formula's text (server|topic!item, the topic often
// quoted): each becomes a link said at `where`.
void FindDdeCalls(std::string_view formula, std::string_view where, XlmReport* out);

// "A", "Z", "AA" ... for a 0-based column; A1 text for a 0-based cell.
std::string XlmColumnText(uint32_t col);
std::string XlmCellText(uint32_t row, uint32_t col);

// Sheet name as a formula prefix: quoted when it holds anything but
// letters, digits, '_' and '.'.
std::string XlmSheetPrefix(std::string_view name);

// UTF-16LE (n units) and Latin-1 (n bytes) to UTF-8.
void AppendUtf16Le(ByteView bytes, size_t units, std::string* out);
void AppendLatin1(ByteView bytes, std::string* out);

// Adders that keep the report within its limits (each sets LimitReached and
// notes the limit once when it is reached). False when the item was dropped.
void AddXlmProblem(XlmReport* r, XlmProblem p, std::string_view where);
bool AddXlmCell(XlmReport* r, XlmCell cell);
bool AddXlmName(XlmReport* r, XlmName name);
bool AddXlmDde(XlmReport* r, DdeLink link);
bool AddXlmSheet(XlmReport* r, XlmSheet sheet);
// Cuts a text to kXlmFormulaTextLimit on a UTF-8 boundary; true when cut.
bool ClipXlmText(std::string* s);

// True for names Excel runs by themselves (Auto_Open, Auto_Close,
// Auto_Activate, Auto_Deactivate, "_xlnm." prefixes allowed), compared
// without case, also when followed by more characters.
bool IsXlmAutoRunName(std::string_view name);
// Name of a built-in name code (0x01 -> "Auto_Open"); nullptr when unknown.
const char* XlmBuiltInName(uint8_t code);
