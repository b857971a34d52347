// The one walk over what a file carries beyond its own tree, for INFO and
// SCAN alike: files embedded in streams (PowerPoint's ExOleObjStg records, OLE objects,
// packaged files), the members of an OOXML package, RTF objects, base64
// parts of MHT and Word XML documents, and content encrypted with the
// built-in default password. Every part draws on the run's one budget
// (rs.Budget, reset by the driver for each input); reaching a limit is said.
#pragma once

#include <cstdint>

#include "base/run_state.h"
#include "storage/info_listing.h"

// The kinds of file the tool opens.
// SpreadsheetXml (Excel 2003 XML), Sylk and Csv: spreadsheets as text, read
// for their formulas (Excel 4 macros, DDE); they carry nothing else.
enum class InputKind : uint8_t { Compound, Package, Rtf, Mime, OneNote, SpreadsheetXml, Sylk, Csv, Other };
// What a part's bytes are (no text spreadsheets: those are read as the
// input only).
InputKind DetectInputKind(ByteView image);
// What the input file is: a part's kinds, or a SYLK or CSV spreadsheet.
InputKind DetectInputFile(ByteView image);
const char* InputKindText(InputKind kind);

// INFO over any input kind: the listing (nested content one level deeper
// under what carries it), macro extraction into one folder, packaged files
// into another, encryption said before the closing report. Returns the run's
// status.
int RunInfo(RunState& rs, ByteView image, InputKind kind);

// TRIAGE: SCAN's sweeps over the file, then INFO's walk and analyses with
// every decoded part swept too, in one walk. Files are written only when
// rs.WriteFiles is set (--output-dir). Returns the run's status as INFO's.
int RunTriage(RunState& rs, ByteView image, InputKind kind);

// SCAN's sweeps over the parts of `image` that the raw sweep cannot see
// (decompressed, decoded or decrypted bytes), each introduced by a line;
// encryption that could not be opened is said. Sets rs.Encrypted and
// rs.Incomplete as it finds.
void ScanParts(RunState& rs, ByteView image, InputKind kind);
