// Embedded objects in RTF files. One linear pass over the file finds every
// \objdata destination (inside an \object group or not) and decodes its hex
// the way Word does (the rules and a table of them are in rtf.cpp): white
// space, control words and symbols, \'hh escapes and ignorable {\*...}
// groups inside the data are skipped, \binN takes N raw bytes, and an
// unpaired digit is dropped before a \'hh escape and where the data ends.
// Each object's OLE1 header (class name, native data) is then read.
// Long runs of hex digits outside objects are decoded too, as blobs of their
// own. The pass keeps its state as a few depths (where the current object,
// skipped group and \object group opened), so nesting costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/ole1_format.h"

// Problems of an OLE1 header (bits of Ole1Header::Problems).
enum Ole1Problem : uint32_t {
    kOle1Truncated = 1u << 0,      // the data ends inside the header
    kOle1UnknownFormat = 1u << 1,  // a format id other than 1, 2 or 5
    kOle1NativeShort = 1u << 2,    // fewer native bytes than NativeSize claims
    kOle1NameCut = 1u << 3,        // a name longer than kOle1NameLimit, kept cut
};

// Bytes of each OLE1 name kept (class names are short; a long one is kept cut).
constexpr uint32_t kOle1NameLimit = 1024;

struct Ole1Header {
    bool Present = false;          // version and format could be read
    uint32_t Version = 0;
    uint32_t Format = 0;           // kOle1Linked, kOle1Embedded, kOle1Static or other
    std::string ClassName;         // without its terminating NULs
    std::string TopicName;         // linked and embedded objects
    std::string ItemName;
    uint32_t NativeSize = 0;       // embedded objects: as claimed
    uint64_t NativeOffset = 0;     // where the native data starts in the decoded bytes
    uint64_t NativeAvailable = 0;  // native bytes present: min(NativeSize, what is left)
    uint32_t Problems = 0;         // Ole1Problem bits
};

// Reads the OLE1 header at the start of `data`.
void ParseOle1(ByteView data, Ole1Header* out);

// Problems of one decoded object (bits of RtfObject::Flags).
enum RtfObjectFlag : uint32_t {
    kRtfOddDigits = 1u << 0,        // an unpaired hex digit, dropped: before a \'hh escape or where the data ends
    kRtfBinData = 1u << 1,          // \binN raw bytes inside the data
    kRtfSkippedGroups = 1u << 2,    // ignorable {\*...} groups inside the data were skipped
    kRtfControlWords = 1u << 3,     // other control words inside the data were skipped
    kRtfEscapes = 1u << 4,          // \'hh escapes inside the data (skipped whole, as Word does)
    kRtfOtherCharacters = 1u << 5,  // characters that are neither hex nor white space were skipped
    kRtfObjectCut = 1u << 6,        // kRtfObjectBytesLimit or kRtfFileBytesLimit reached
    kRtfUnterminated = 1u << 7,     // the file ends before the object's group closes
    kRtfDeepInside = 1u << 8,       // groups deeper than kRtfGroupDepthLimit inside the data
};

struct RtfObject {
    uint64_t Offset = 0;           // file offset of the backslash of "\objdata"
    bool InObjectGroup = false;    // inside an \object group
    std::vector<uint8_t> Data;     // the decoded bytes
    uint32_t Flags = 0;            // RtfObjectFlag bits
    Ole1Header Ole;
};

// The object's native data (empty when it has none).
ByteView Ole1Native(const RtfObject& object);

struct RtfHexRun {
    uint64_t Offset = 0;           // file offset of the first digit
    uint64_t Digits = 0;           // hex digits in the run
    std::vector<uint8_t> Data;     // the decoded bytes (an odd last digit dropped)
    bool Cut = false;              // a byte limit was reached
};

// Problems of the whole file (bits of RtfScan::Problems).
enum RtfScanProblem : uint32_t {
    kRtfTooDeep = 1u << 0,          // groups nested deeper than kRtfGroupDepthLimit
    kRtfTooManyObjects = 1u << 1,   // more than kRtfObjectLimit objects; the rest are counted only
    kRtfTooManyHexRuns = 1u << 2,   // more than kRtfHexRunLimit hex runs; the rest are counted only
    kRtfFileBytesReached = 1u << 3, // kRtfFileBytesLimit decoded bytes reached
    kRtfUnbalanced = 1u << 4,       // a closing brace without its group
};

struct RtfScan {
    std::vector<RtfObject> Objects;
    std::vector<RtfHexRun> HexRuns;
    uint32_t ObjectsSeen = 0;      // all \objdata destinations, decoded or not
    uint32_t HexRunsSeen = 0;
    uint64_t MaxDepth = 0;         // deepest group nesting met
    uint32_t Problems = 0;         // RtfScanProblem bits
};

// True when the file begins with "{\rt", as RTF readers require.
bool IsRtf(ByteView image);

// Scans an RTF file; false (and an empty result) when it is not one.
bool ScanRtf(ByteView image, RtfScan* out);

const char* RtfObjectFlagText(uint32_t bit);
const char* RtfScanProblemText(uint32_t bit);
const char* Ole1ProblemText(uint32_t bit);
