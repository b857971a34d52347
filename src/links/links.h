// What a document runs or fetches without macros: DDE fields that start a
// program, fields and relationships that fetch from outside (remote
// templates, linked OLE objects, frames, images, included files), OLE link
// monikers (URL and file monikers), and Equation Editor objects with the
// signs of its font-name overflows.
//
// Everything here is a pure function over bytes: the caller hands in a
// stream, a part or a decoded object with a label saying where it came
// from, and findings are appended to one LinkScan. Nothing is fetched or
// run. Every count and every text kept is bounded by base/limits.h; reaching
// a bound sets a bit of LinkScan::Limits the caller can say.
//
// Readers:
// - Binary Word documents: the text is read through the piece table (Clx in
//   the table stream the FIB names), field instructions are the text between
//   a field's begin mark (0x13) and its separator (0x14) or end (0x15);
//   a nested field's result counts as text of the instruction around it.
// - Word packages: w:instrText runs between w:fldChar begin / separate /
//   end, and w:fldSimple's w:instr, in document, header, footer, footnote
//   and endnote parts; *.rels relationships with TargetMode="External".
// - RTF: {\field{\*\fldinst ...}} instructions (escapes, \uN, nested
//   groups), {\*\template ...}, and every \objdata object: its OLE1 header,
//   the compound file it carries (\1Ole moniker, CompObj, Equation Native)
//   and URL or file monikers found in its bytes.
// - Compound files and OLE objects: the \1Ole stream's moniker, the
//   storage's CLSID, \1CompObj's user type and ProgID, Equation Native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/indicator_type.h"

struct CfbFile;
struct RtfObject;

// What a finding is. Each kind has one row in the table behind
// LinkKindWord / LinkKindDescription: the word and the sentence are part of
// the output, keep them stable.
enum class LinkKind : uint8_t {
    DdeAuto,           // "DDEAUTO": a DDEAUTO field (runs its command when the document opens)
    Dde,               // "DDE": a DDE field (runs its command when fields are updated)
    IncludeField,      // "include field": INCLUDETEXT / INCLUDEPICTURE / INCLUDE / IMPORT from outside
    LinkField,         // "link field": a LINK field to an outside file
    HyperlinkField,    // "hyperlink field": a HYPERLINK field to an outside address
    RemoteTemplate,    // "remote template": attachedTemplate relationship or RTF \template
    OleObjectLink,     // "OLE object link": an oleObject relationship to outside
    Frame,             // "frame": a frame relationship (a web page loaded into a frame)
    Image,             // "image": an image loaded from outside
    Hyperlink,         // "hyperlink": a hyperlink relationship
    ExternalLinkPath,  // "external link path": a workbook linked from outside
    SubDocument,       // "subdocument": a master document's subdocument from outside
    OtherExternal,     // "other": any other relationship to outside
    UrlMoniker,        // "URL moniker": an OLE link whose source is a URL
    FileMoniker,       // "file moniker": an OLE link whose source is a file path
};
const char* LinkKindWord(LinkKind kind);
const char* LinkKindDescription(LinkKind kind);
// What a link's target is for a report: the command of a DDE link or field,
// a URL (a scheme of two or more letters: http:, https:, ftp:, mhtml:, ...),
// or a file (a path: local, relative, on a share, or a file: URL).
IndicatorType LinkTargetType(LinkKind kind, std::string_view target);

struct ExternalLink {
    LinkKind Kind = LinkKind::OtherExternal;
    // What is run or fetched: the command of a DDE field (the instruction
    // after its keyword), the address of anything else. Cut to kLinkTextLimit.
    std::string Target;
    // The whole field instruction for fields, the relationship's Type for
    // relationships, the moniker chain ("\1Ole absolute moniker") for OLE links.
    std::string Detail;
    // The caller's label and the place inside it ("a.doc/WordDocument cp 1234",
    // "a.docx:word/_rels/settings.xml.rels Id=rId1", "a.rtf offset 0x1c2",
    // "a.doc/ObjectPool/_1/\x01Ole"): storage and stream names as stored,
    // control characters included, for the caller to show safely.
    std::string Where;
    bool Cut = false;  // Target or Detail was cut to kLinkTextLimit
};

// Signs of the Equation Editor's font-name overflows (bits of
// EquationFinding::Signs), each with the CVE it belongs to.
enum EquationSign : uint32_t {
    // A FONT record whose name is longer than the 40-byte stack buffer the
    // editor copies it into (the copy runs on to the saved frame pointer
    // and the return address at bytes 44-47).
    kEquationFontOverflow = 1u << 0,
    // A FONT record whose name runs past kEquationSecondOverflowReach bytes
    // and ends, as the public CVE-2018-0802 exploits do, with a byte that,
    // with the name's terminating NUL, overwrites the low half of the second
    // copy's return address.
    kEquationSecondOverflow = 1u << 1,
};

// Problems met reading an Equation Native stream (bits of EquationFinding::Problems).
enum EquationProblem : uint32_t {
    kEquationHeaderShort = 1u << 0,    // fewer bytes than the 28-byte header
    kEquationHeaderOdd = 1u << 1,      // the header's own size is not 28
    kEquationMtefShort = 1u << 2,      // fewer MTEF bytes than the header claims (read what there is)
    kEquationRecordsUnread = 1u << 3,  // a record could not be read; the walk stopped there
    kEquationNotMtef3 = 1u << 4,       // an MTEF version other than 2 or 3: records not walked
    kEquationRecordsCapped = 1u << 5,  // kEquationRecordLimit records walked without reaching the end
};

struct EquationFinding {
    std::string Where;
    // Why this is an Equation Editor object: "ProgID Equation.3",
    // "CLSID 0002CE02-...", "Equation Native stream", joined by "; ".
    std::string Why;
    bool NativeRead = false;        // an Equation Native stream was read
    uint32_t MtefLength = 0;        // as the header claims
    uint8_t MtefVersion = 0;
    bool FontFound = false;         // a FONT record was reached
    uint32_t FontNameLength = 0;    // bytes before its NUL (or to the data's end)
    std::string FontName;           // its first kEquationFontNameKept bytes, bytes >= 0x80 and controls as \xNN
    bool FontOverflow = false;      // any sign set
    uint32_t Signs = 0;             // EquationSign bits
    std::string Cve;                // "CVE-2017-11882", "CVE-2018-0802" or ""
    uint32_t Problems = 0;          // EquationProblem bits
};

// Bounds reached (bits of LinkScan::Limits): what they left out is named.
enum LinkLimit : uint32_t {
    kLinkLimitLinks = 1u << 0,        // kLinkLimit findings kept; the rest counted in Dropped
    kLinkLimitText = 1u << 1,         // a field instruction longer than kLinkFieldTextLimit was cut
    kLinkLimitPieces = 1u << 2,       // more than kWordPieceLimit pieces; the rest not read
    kLinkLimitNesting = 1u << 3,      // fields nested deeper than kLinkFieldNestingLimit; inner ones not read
    kLinkLimitTextWalk = 1u << 4,     // pieces claim more characters than the stream holds; walk stopped
    kLinkLimitObjects = 1u << 5,      // kLinkObjectLimit objects or storages inspected; the rest not
    kLinkLimitMonikers = 1u << 6,     // moniker nesting or count bound reached
    kLinkLimitStreamRead = 1u << 7,   // a stream or part larger than kLinkStreamReadLimit was read that far
};

// What could not be read (bits of LinkScan::Problems).
enum LinkProblem : uint32_t {
    kLinkWordNotFib = 1u << 0,        // the WordDocument stream does not start with a FIB
    kLinkWordEncrypted = 1u << 1,     // the FIB says encrypted or obfuscated: text not read
    kLinkWordNoPieceTable = 1u << 2,  // no readable Clx / piece table: text not read
    kLinkWordPieceOutside = 1u << 3,  // a piece lies (partly) outside the WordDocument stream; clipped
    kLinkXmlMalformed = 1u << 4,      // an XML part the parser rejected; what came before is kept
    kLinkTableMissing = 1u << 5,      // the table stream the FIB names is absent
    kLinkCfbUnreadable = 1u << 6,     // an embedded compound file could not be opened
    kLinkWord95 = 1u << 7,            // a Word 6.0/95 FIB: the text read as one 8-bit run (fcMin to fcMac)
};

struct LinkScan {
    std::vector<ExternalLink> Links;
    std::vector<EquationFinding> Equations;
    uint64_t Dropped = 0;   // findings not kept (kLinkLimitLinks)
    uint32_t Limits = 0;    // LinkLimit bits
    uint32_t Problems = 0;  // LinkProblem bits
};
const char* LinkLimitText(uint32_t bit);
const char* LinkProblemText(uint32_t bit);
const char* EquationSignText(uint32_t bit);
const char* EquationProblemText(uint32_t bit);

// ---- Fields ----------------------------------------------------------------

// Classifies one field instruction (UTF-8): DDE / DDEAUTO with their
// command, INCLUDETEXT / INCLUDEPICTURE / INCLUDE / IMPORT / LINK /
// HYPERLINK with an outside address. Appends at most one link; false when
// the instruction is none of these.
bool ClassifyFieldInstruction(std::string_view instruction, std::string_view where, LinkScan* out);

// A binary Word document: the WordDocument stream and both table streams
// (either may be empty; the FIB's fWhichTblStm picks one).
void FindWordBinaryFields(ByteView wordDocument, ByteView table0, ByteView table1, std::string_view where,
                          LinkScan* out);

// How far an XML part was read: whole, up to a fault of its XML, or up to
// its document type declaration (which Office refuses: a part holding one
// is built for another reader).
enum class XmlRead : uint8_t { Whole, Malformed, Doctype };
// The words a part's line says of it ("" for Whole).
const char* XmlReadText(XmlRead r);

// A Word package part holding fields (word/document.xml, headerN.xml,
// footerN.xml, footnotes.xml, endnotes.xml, or any WordprocessingML part).
XmlRead FindDocxFields(ByteView partXml, std::string_view partName, LinkScan* out);

// True for the parts of a Word package that FindDocxFields reads.
bool IsWordFieldPart(std::string_view partName);

// A relationships part (*.rels): every Relationship with TargetMode
// "External" (ASCII case ignored).
XmlRead FindExternalRelationships(ByteView relsXml, std::string_view relsName, LinkScan* out);

// ---- RTF -----------------------------------------------------------------------

// What the markup around one \objdata says (the object's group).
struct RtfObjectMarkup {
    uint64_t ObjdataOffset = 0;  // file offset of the backslash of "\objdata" (as RtfObject::Offset)
    bool Link = false;           // \objlink
    bool AutoLink = false;       // \objautlink
    std::string ClassName;       // \objclass text (cut to kLinkTextLimit)
};

// The RTF text pass: field instructions, {\*\template ...}, and the markup
// of every object (appended to *objects when not null).
void FindRtfFieldsAndTemplates(ByteView rtf, std::string_view where, LinkScan* out,
                               std::vector<RtfObjectMarkup>* objects);

// One decoded RTF object (from ScanRtf) with its markup (null when unknown):
// OLE links (the compound file's \1Ole moniker, or URL / file monikers in
// its bytes) and Equation Editor objects (by \objclass, the OLE1 class
// name, the compound file's CLSID or ProgID, or an Equation Native stream).
void InspectRtfObject(const RtfObject& object, const RtfObjectMarkup* markup, std::string_view where, LinkScan* out);

// The whole of an RTF file: the text pass, ScanRtf, and InspectRtfObject on
// every object. False when it is no RTF.
bool ScanRtfLinks(ByteView rtf, std::string_view where, LinkScan* out);

// ---- OLE objects ----------------------------------------------------------------

// The Equation Editor's class.
bool IsEquationClsid(const uint8_t clsid[16]);  // 16 bytes as stored (GUID in little-endian form)
bool IsEquationProgId(std::string_view progId);  // "Equation.3", ASCII case ignored

// The CLSID a directory entry stores (bytes 0x50-0x5F); false when the entry
// cannot be read.
bool CfbEntryClsid(const CfbFile& file, uint32_t id, uint8_t clsid[16]);

// A \1Ole stream (OLEStream): when its flags say linked object, the
// relative and absolute source monikers; each URL or file moniker found
// (composite monikers opened) is appended. True when a link was found.
bool FindOleStreamMoniker(ByteView oleStream, std::string_view where, LinkScan* out);

// One moniker (CLSID then data) at the start of `moniker`; appends the URL
// or file moniker's target.
bool ReadMoniker(ByteView moniker, std::string_view where, LinkScan* out);

// An Equation Native stream: its EQNOLEFILEHDR and MTEF records up to the
// first FONT record; the signs found are set in *out (Where and Why kept).
void ReadEquationNative(ByteView stream, EquationFinding* out);

// One storage of a compound file (the root: kCfbRootId): its \1Ole moniker,
// and whether it is an Equation Editor object (storage CLSID, \1CompObj
// ProgID or user type, Equation Native stream), with that stream read.
// Appends an EquationFinding for an Equation Editor object.
void InspectOleStorage(CfbFile& file, uint32_t storageId, std::string_view where, LinkScan* out);

// Every storage of a compound file (InspectOleStorage on each, at most
// kLinkObjectLimit) and, when it has a WordDocument stream, its fields.
void ScanCompoundFileLinks(CfbFile& file, std::string_view where, LinkScan* out);

// Any OLE object's bytes: a compound file (ScanCompoundFileLinks; its
// streams are not searched byte by byte, as a Word Data stream keeps a URL
// moniker per hyperlink), or an OLE1 object (its class name, linked topic
// and native data), or else bytes searched for URL and file monikers. For
// package members (embeddings/oleObject1.bin), decoded RTF objects and
// native data alike.
void InspectOleObjectBytes(ByteView object, std::string_view where, LinkScan* out);

// A whole OOXML package: relationships, Word field parts and embedded
// objects (compound files among the members). False when it is no zip.
bool ScanPackageLinks(ByteView zip, std::string_view where, LinkScan* out);
