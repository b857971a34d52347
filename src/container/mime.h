// Encoded parts of MIME documents (MHT web archives that Word opens: base64
// and quoted-printable parts) and of Word 2003 XML documents (w:binData, and
// pkg:binaryData of flat packages), and the ActiveMime blobs they carry: a
// short header followed by a zlib stream that usually holds a compound file
// of macros.
//
// MIME parts are found line by line in one pass, with no trust in the
// headers' form: header names are matched without regard to case, folded
// lines are joined, and a part runs until the next boundary line or the end
// of the file. Word XML is read by an XML parser (expat, streaming), as Word
// reads it: comments, CDATA sections, character and predefined entity
// references inside the data are what the parser makes of them; no DTD is
// loaded and no declared entity is expanded (such a reference is flagged).
// A file the parser rejects is read again tag by tag, leniently, and said to
// be malformed. Base64 is decoded leniently and every decoded or inflated
// byte counts against a named limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/inflate.h"

enum class MimeKind : uint8_t {
    None,
    Mime,     // a "MIME-Version:" or "Content-Type: multipart/" header near the start
    WordXml,  // "<?xml" at the start and a Word XML (or flat package) root near it
};

MimeKind DetectMime(ByteView image);

// Problems of a base64 decode (bits of MimePart::Flags, with the part's own).
enum Base64Flag : uint32_t {
    kBase64Cut = 1u << 0,              // the byte limit was reached; the rest is not decoded
    kBase64OtherCharacters = 1u << 1,  // characters outside the alphabet (white space aside) were skipped
    kBase64LoneCharacter = 1u << 2,    // a last single character (six bits) was dropped
    kBase64Unterminated = 1u << 3,     // the part runs to the end of the file (no boundary or closing tag)
    kQpBadEscape = 1u << 4,            // quoted-printable: '=' not followed by two hex digits or a line end (kept as is)
    kXmlEntitySkipped = 1u << 5,       // Word XML: a declared entity's reference inside the data, not expanded
};

// How a part's body is encoded.
enum class MimeEncoding : uint8_t {
    Base64,           // MIME base64 parts, and every Word XML part
    QuotedPrintable,  // MIME quoted-printable parts
};

// Decodes base64 in `in`, skipping white space (and flagging other
// characters), up to the first '=' or the end of `in`; appends at most
// `limit` bytes to *out. Returns Base64Flag bits.
uint32_t DecodeBase64(ByteView in, size_t limit, std::vector<uint8_t>* out);

// The same decode fed piece by piece (Word XML text arrives in pieces):
// Feed each piece, then Finish; Flags holds the Base64Flag bits.
struct Base64Decoder {
    size_t Limit = 0;
    std::vector<uint8_t>* Out = nullptr;
    uint32_t Flags = 0;
    uint32_t Acc = 0;
    int Bits = 0;
    int Chars = 0;        // characters of the current quantum
    size_t Produced = 0;
    bool Stopped = false; // '=' or the limit reached: the rest is ignored
    void Feed(ByteView in);
    uint32_t Finish();
};

// Decodes quoted-printable text: "=XX" (either case) is the byte XX, '=' at
// a line's end joins it to the next (a soft break), white space at a line's
// end is dropped, other bytes and line breaks stay as they are; a '='
// followed by anything else is kept as it is and flagged. Appends at most
// `limit` bytes to *out. Returns Base64Flag bits (kBase64Cut, kQpBadEscape).
uint32_t DecodeQuotedPrintable(ByteView in, size_t limit, std::vector<uint8_t>* out);

// An ActiveMime blob. Its header, as publicly described: "ActiveMime" and
// two NULs, a u16 (0xF001), u32 4, u32 0xFFFFFFFF, u32, then at 0x1A the
// compressed length (u32) and at 0x1E the size of a variable field (u32, 4
// or 8); that field and a u32 follow 0x26, then the uncompressed size (u32),
// and the zlib stream starts at 0x2E + the field size (0x32 commonly). When
// the field size is not 4 or 8 or no zlib header sits where it points, the
// first zlib header that inflates within kActiveMimeZlibSearch bytes is used.
enum ActiveMimeFlag : uint32_t {
    kActiveMimePrefix = 1u << 0,        // the magic is not at the blob's first byte
    kActiveMimeZlibSearched = 1u << 1,  // the header did not locate the stream; it was searched for
    kActiveMimeNoZlib = 1u << 2,        // no zlib stream found
    kActiveMimeNotInflated = 1u << 3,   // the zlib stream is damaged or cut short: Inflated holds what came out
};

struct ActiveMime {
    bool Present = false;           // the magic was found
    uint64_t MagicOffset = 0;       // in the decoded part
    uint32_t FieldSize = 0;         // as read at 0x1E
    uint32_t CompressedSize = 0;    // as claimed at 0x1A
    uint32_t UncompressedSize = 0;  // as claimed
    uint64_t ZlibOffset = 0;        // in the decoded part
    InflateEnd End = InflateEnd::Complete;
    std::vector<uint8_t> Inflated;  // at most the caller's limit
    uint32_t Flags = 0;             // ActiveMimeFlag bits (kActiveMimeNoZlib or kActiveMimeNotInflated: say it)
};

// Reads an ActiveMime blob and inflates its stream to at most `limit` bytes.
// False (Present unset) when the magic is not there.
bool ParseActiveMime(ByteView blob, size_t limit, ActiveMime* out);

struct MimePart {
    uint64_t Offset = 0;            // file offset of the encoded body
    uint64_t Length = 0;            // encoded bytes
    std::string Location;           // Content-Location, Content-ID, a name= parameter or w:name (cut to kMimeHeaderBlockLimit)
    MimeEncoding Encoding = MimeEncoding::Base64;
    std::vector<uint8_t> Data;      // the decoded bytes
    uint32_t Flags = 0;             // Base64Flag bits
    ActiveMime Active;              // when the decoded bytes are an ActiveMime blob
};

enum MimeScanProblem : uint32_t {
    kMimeTooManyParts = 1u << 0,    // more than kMimePartLimit parts; the rest are counted only
    kMimeFileBytesReached = 1u << 1,// kMimeFileBytesLimit decoded and inflated bytes reached
    kMimeHeaderCut = 1u << 2,       // a header block longer than kMimeHeaderBlockLimit was cut (its part may be missed: incomplete)
    kMimeXmlMalformed = 1u << 3,    // Word XML the parser rejects; read again tag by tag (parts as a lenient reader finds them)
    kMimeXmlDoctype = 1u << 4,      // Word XML with a document type declaration (not loaded; its entities are not expanded)
};

// A part of a flat package held as XML (pkg:part's pkg:xmlData): the bytes
// of its content, as they lie in the file.
struct XmlDataPart {
    std::string Name;       // pkg:name ("/word/document.xml"), cut to kMimeHeaderBlockLimit
    uint64_t Offset = 0;    // of the content (after the pkg:xmlData start tag)
    uint64_t Length = 0;    // up to the end tag (or the file's end)
    bool Unterminated = false;
};

struct MimeScan {
    MimeKind Kind = MimeKind::None;
    std::vector<MimePart> Parts;
    std::vector<XmlDataPart> XmlParts;  // Word XML: flat package parts held as XML (at most kMimePartLimit)
    uint32_t PartsSeen = 0;
    uint32_t Problems = 0;          // MimeScanProblem bits
};

// Finds and decodes every base64 and quoted-printable part; false (an empty
// result) when the file is neither kind.
bool ScanMime(ByteView image, MimeScan* out);

const char* Base64FlagText(uint32_t bit);
const char* ActiveMimeFlagText(uint32_t bit);
const char* MimeScanProblemText(uint32_t bit);
