// Excel 4 (XLM) macros and the formulas that stand in for them, as pure
// readers over bytes the caller already holds:
//   - a legacy workbook's Workbook (BIFF8) or Book (BIFF5) stream: sheets
//     with their type and visibility, defined names (Auto_Open and the other
//     built-in names), the FORMULA cells of every macro sheet decoded to
//     text, their cached strings, the labels of macro sheets, and DDE links
//     (SUPBOOK/EXTERNNAME);
//   - an OOXML or binary (.xlsb) package's parts: xl/workbook.xml with its
//     relationships, the macro sheets (xml and BIFF12 .bin), external links;
//   - SYLK files and CSV files holding formulas or DDE calls.
//
// Cells are named in A1 style ("B12", column letters then the 1-based row);
// references inside decoded formulas are A1 style too, with '$' before an
// absolute column or row, and relative offsets (shared formulas, names) as
// R[n]C[m]. A token the decoder does not know is said in the text
// ("<ptg 0x..>", "<function 0x....>") and decoding of that formula stops
// there: nothing is guessed.
//
// Everything read is untrusted. Work is linear in the input; what is kept is
// bounded by the kXlm* limits in base/limits.h, and reaching one sets
// XlmReport::LimitReached and adds a problem.
//
// For macro analysis, XlmAnalysisText() joins the formulas, names, cached
// values and DDE commands into one text that AnalyzeVbaModule reads as it
// reads a module (see there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"

// Stable names (XlmSheetTypeName): part of the output, keep them.
enum class XlmSheetType : uint8_t {
    Worksheet,   // "worksheet"
    MacroSheet,  // "macro sheet"  (Excel 4 macros, XLM)
    Chart,       // "chart"
    VbModule,    // "VB module"
    Dialog,      // "dialog sheet"
    Other,       // "other"  (a type value the reader does not know)
};
const char* XlmSheetTypeName(XlmSheetType t);

// Stable names (XlmVisibilityName).
enum class XlmVisibility : uint8_t {
    Visible,     // "visible"
    Hidden,      // "hidden"       (unhidden from Excel's menu)
    VeryHidden,  // "very hidden"  (only code can unhide it)
    Unknown,     // "unknown"      (a value outside the three)
};
const char* XlmVisibilityName(XlmVisibility v);

struct XlmSheet {
    std::string Name;
    XlmSheetType Type = XlmSheetType::Worksheet;
    XlmVisibility Visibility = XlmVisibility::Visible;
    // Its cells' formulas were decoded to text (false: a binary macro sheet
    // whose formulas could not be read, a sheet whose substream could not
    // be found, a sheet that is no macro sheet).
    bool FormulasDecoded = false;
    // Where the sheet lives: the package part ("xl/macrosheets/sheet1.xml")
    // for packages; empty for legacy workbooks.
    std::string Part;
    // Legacy workbooks: stream offset of its BOF record (lbPlyPos).
    uint32_t StreamOffset = 0;
};

struct XlmName {
    std::string Name;     // "Auto_Open" for the built-in name, else as stored
    std::string Formula;  // what it refers to, decoded ("Macro1!$A$1"); empty when not decodable
    std::string Sheet;    // the sheet a local name belongs to; empty for a workbook name
    bool BuiltIn = false;
    bool Hidden = false;
    // Excel runs it by itself: Auto_Open, Auto_Close, Auto_Activate,
    // Auto_Deactivate (built in, or a name beginning with one of them).
    bool AutoRun = false;
};

struct XlmCell {
    std::string Sheet;
    std::string Cell;         // A1 style
    std::string Formula;      // "=EXEC(\"calc\")"; empty for a label cell
    std::string CachedValue;  // cached string result, or the label's text
};

struct DdeLink {
    // server|'topic'!item as Excel writes it in a formula ("cmd|'/c calc'!A0").
    std::string Command;
    // What held it: "SUPBOOK" (legacy workbook), "externalLink" (package
    // part name), "SYLK", "CSV", or the cell "Sheet!A1" of a formula.
    std::string Where;
};

// Problems met; stable texts (XlmProblemText), one row per kind.
enum class XlmProblem : uint8_t {
    NoBof,              // "no BOF record at the start of the stream"
    NotBiff8,           // "BIFF5 workbook: names and 3-D references not decoded"
    Encrypted,          // "workbook is encrypted (FILEPASS): decrypt it first"
    RecordTruncated,    // "record runs past the end of the stream"
    SheetNotFound,      // "sheet substream not found at its BOUNDSHEET offset"
    SheetShared,        // "two sheets name the same substream"
    SheetTypeDisagrees, // "BOUNDSHEET and the substream's BOF disagree on the sheet type"
    FormulaTruncated,   // "formula shorter than its token stream"
    FormulaUnknownToken,// "formula holds a token the decoder does not know"
    FormulaTooComplex,  // "formula text over its limit: cut"
    XmlMalformed,       // "XML part not well-formed: read as far as it goes"
    Biff12Undecoded,    // "binary macro sheet formulas not decoded"
    RecordLimit,        // "record limit reached"
    CellLimit,          // "cell limit reached"
    TextLimit,          // "text limit reached"
    NameLimit,          // "name limit reached"
    DdeLimit,           // "DDE link limit reached"
    SheetLimit,         // "sheet limit reached"
    StringTableLimit,   // "shared string table limit reached"
};
const char* XlmProblemText(XlmProblem p);

struct XlmProblemNote {
    XlmProblem Kind = XlmProblem::NoBof;
    std::string Where;  // sheet name, part name or cell; may be empty
};

struct XlmReport {
    std::vector<XlmSheet> Sheets;
    std::vector<XlmName> Names;
    std::vector<XlmCell> Cells;  // in stream (sheet) order
    std::vector<DdeLink> Dde;
    std::vector<XlmProblemNote> Problems;  // each kind and place once
    bool LimitReached = false;   // a kXlm* limit cut something (a *Limit problem says which)
    uint64_t TextBytes = 0;      // bytes of formula and value text kept (kXlmTextBytesLimit)

    bool HasMacroSheet() const;
    bool HasAutoRunName() const;
};

// ---- Legacy workbooks ---------------------------------------------------------
// Reads a Workbook (BIFF8) or Book (BIFF5) stream. False when it is no BIFF
// stream at all (no BOF record at its start) or is encrypted (FILEPASS: the
// caller decrypts with DecryptXlsWorkbook and calls again); the problem says
// which. BIFF5 streams give their sheets, names and cells; their formulas
// are decoded as far as constants, operators, functions and same-sheet
// references go (names' formulas are not decoded).
bool ReadBiffWorkbook(ByteView stream, XlmReport* out);

// ---- Packages (.xlsm, .xlsb, .xltm, .xlam ...) ---------------------------------
// xl/workbook.xml and xl/_rels/workbook.xml.rels (either may be empty): adds
// every sheet with its state and part (from the relationship's target and
// type: a macro sheet is one whose relationship type ends in
// "/xlMacrosheet" or "/xlIntlMacrosheet") and every defined name.
void ReadPackageWorkbook(ByteView workbookXml, ByteView workbookRels, XlmReport* out);
// The sheet and name lists of an .xlsb: xl/workbook.bin (BIFF12) with its
// relationships, xl/_rels/workbook.bin.rels.
void ReadPackageWorkbookBin(ByteView workbookBin, ByteView workbookRels, XlmReport* out);
// A macro sheet part's cells with a formula (<c r=".."><f>..</f>), in sheet
// order, under the sheet name given (the XlmSheet's Name).
void ReadMacroSheetXml(std::string_view sheetName, ByteView xml, XlmReport* out);
// A binary macro sheet part (xl/macrosheets/*.bin, BIFF12): its formula
// cells, their tokens decoded with the BIFF12 layout. Names and other
// sheets are not known here and are said by number.
void ReadMacroSheetBin(std::string_view sheetName, ByteView bin, XlmReport* out);
// xl/externalLinks/externalLink*.xml: each <ddeLink> (with each of its
// items) becomes a DDE link; `partName` says where.
void ReadExternalLinkXml(std::string_view partName, ByteView xml, XlmReport* out);
// The same for an .xlsb's xl/externalLinks/externalLink*.bin (BIFF12: a
// supporting link of the DDE kind and its item names).
void ReadExternalLinkBin(std::string_view partName, ByteView bin, XlmReport* out);

// ---- Text formats ---------------------------------------------------------------
// SYLK: the bytes begin with "ID;" (Excel writes "ID;P").
bool DetectSylk(ByteView bytes);
// Reads SYLK records: C cells with an E expression, NN names, DDE formulas.
// False when the bytes are not SYLK.
bool ReadSylk(ByteView bytes, XlmReport* out);
// True only for text that is CSV-like (printable text, lines with a
// separator among ',', ';' and tab) and holds at least one formula cell (a
// field beginning with '=', '+', '-' or '@' that calls a function or holds a
// DDE '|'): ordinary text and plain CSV data are not taken.
bool DetectCsvFormulas(ByteView bytes);
// Lists the formula cells of CSV text (row and column as A1). False when
// DetectCsvFormulas says no.
bool ReadCsv(ByteView bytes, XlmReport* out);

// Excel 2003 XML (SpreadsheetML): "<?xml" and the spreadsheet namespace or
// Excel's progid near the start.
bool DetectSpreadsheetXml(ByteView bytes);
// Reads every Worksheet's cells that carry ss:Formula (R1C1 text as
// written; row and column from ss:Index and the order, as A1) and the
// NamedRanges (auto-run names among them); DDE calls in the formulas become
// links. False when DetectSpreadsheetXml says no.
bool ReadSpreadsheetXml(ByteView bytes, XlmReport* out);

// ---- Formulas -------------------------------------------------------------------
// Names of functions (Ftab) and macro commands (Cetab); nullptr when the
// index is not in the table.
const char* XlmFunctionName(uint16_t iftab);
const char* XlmCommandName(uint16_t icetab);

// One text for macro analysis (AnalyzeVbaModule): every formula, name
// formula, cached value and DDE command on a line of its own. Cached values
// are written as string literals; apostrophes outside double-quoted strings
// (quoted sheet names, DDE topics) become double quotes, so that the text
// after them is read as a string and not as a VBA comment.
std::string XlmAnalysisText(const XlmReport& report);
