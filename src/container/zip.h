// Our own reader of zip packages (OOXML documents): the end record (and its
// ZIP64 form), the central directory and every member's local header, read
// in place through bounds-checked views. Names are views into the image, so
// the listing costs no copies however large the names are.
//
// Nothing a package claims is trusted. The central and local headers of a
// member are both kept, and where they disagree the member says so (an
// evasion trick: one reader follows the central name, another the local one).
// Members whose bytes overlap another member's (the overlapping zip bomb) are
// marked. Inflation stops at the caller's budget and says why it stopped.
//
// Readers differ in which header they trust, and an evasion picks the header
// a scanner does not: ReadZipMemberReadings gives every plausible reading of
// a member whose headers disagree (each method either header names, over the
// sizes either names and over the bytes up to the next header). A package
// whose end record or central directory is missing (a truncated download) is
// walked through its local headers instead, as streaming readers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/inflate.h"

// Problems of one member (bits of ZipMember::Problems). ZipMemberProblemText
// words each bit.
enum ZipMemberProblem : uint32_t {
    kZipEncrypted = 1u << 0,          // general-purpose bit 0: the data is encrypted
    kZipDataDescriptor = 1u << 1,     // bit 3: sizes and CRC follow the data
    kZipUnsupportedMethod = 1u << 2,  // neither stored (0) nor deflate (8)
    kZipNoLocalHeader = 1u << 3,      // no local header signature at the member's offset
    kZipNameDisagrees = 1u << 4,      // local and central names differ
    kZipSizeDisagrees = 1u << 5,      // local and central sizes differ (a data descriptor's zeros aside)
    kZipMethodDisagrees = 1u << 6,    // local and central methods differ
    kZipOverlaps = 1u << 7,           // its bytes overlap another member's
    kZipDataOutsideFile = 1u << 8,    // its compressed bytes run past the end of the file
    kZipBadZip64Extra = 1u << 9,      // a 0xFFFFFFFF field without the ZIP64 value it stands for
    kZipFlagsDisagree = 1u << 10,     // local and central differ in the encryption or data-descriptor bit
    kZipNoCentralEntry = 1u << 11,    // found by walking the local headers; no central entry names it
};

// Problems of the whole package (bits of ZipPackage::Problems).
enum ZipPackageProblem : uint32_t {
    kZipCentralTruncated = 1u << 0,   // an entry runs past the central directory or the file
    kZipCentralTooLarge = 1u << 1,    // the directory is larger than kZipCentralDirectoryLimit; read that far
    kZipTooManyMembers = 1u << 2,     // more than kZipMemberLimit entries; the rest are not listed
    kZipCountDisagrees = 1u << 3,     // the end record's count differs from the entries found
    kZipTrailingBytes = 1u << 4,      // bytes after the end record's comment
    kZipPrefixBytes = 1u << 5,        // the directory sits later than it says: bytes were put before the package
    kZipBadZip64End = 1u << 6,        // a ZIP64 locator whose record cannot be read
    kZipOverlappingMembers = 1u << 7, // at least one member has kZipOverlaps
    kZipNoCentralDirectory = 1u << 8, // no usable end record or directory: members found by walking local headers
    kZipWalkSkippedBytes = 1u << 9,   // the local-header walk skipped bytes to find the next header
    kZipWalkInflateLimit = 1u << 10,  // the walk used up kZipLocalWalkInflateLimit finding deflate ends;
                                      // later members end at the next signature instead
    kZipWalkTooManyMembers = 1u << 11,  // the walk stopped at kZipMemberLimit members
    kZipLocalOnlyMembers = 1u << 12,  // local headers that no central entry names (listed, kZipNoCentralEntry)
};

enum class ZipOpenError : uint8_t {
    None,
    NoEndRecord,      // no end-of-central-directory record in the last 64 KiB
    CentralOutside,   // the central directory does not start inside the file
};

struct ZipMember {
    std::string_view Name;        // as in the central directory
    std::string_view LocalName;   // as in the local header (empty when it cannot be read)
    uint64_t LocalOffset = 0;     // file offset of the local header (prefix bytes added)
    uint64_t DataOffset = 0;      // file offset of the compressed bytes (0 without a local header)
    uint16_t Method = 0;          // central
    uint16_t LocalMethod = 0;
    uint16_t Flags = 0;           // central general-purpose bits
    uint16_t LocalFlags = 0;
    uint32_t Crc = 0;             // central CRC-32
    uint32_t LocalCrc = 0;
    uint64_t CompressedSize = 0;  // central (ZIP64 extra applied)
    uint64_t UncompressedSize = 0;
    uint64_t LocalCompressedSize = 0;
    uint64_t LocalUncompressedSize = 0;
    uint32_t Problems = 0;        // ZipMemberProblem bits
};

struct ZipPackage {
    ByteView Image;
    uint64_t EndOffset = 0;       // file offset of the end record
    bool Zip64 = false;           // the ZIP64 end record was used
    uint64_t CentralOffset = 0;   // file offset where the directory was read
    uint64_t CentralSize = 0;     // as claimed
    uint64_t ClaimedMembers = 0;  // as the end record says
    uint64_t PrefixBytes = 0;     // bytes found before the package (see kZipPrefixBytes)
    std::vector<ZipMember> Members;  // in central-directory order (then local-only members in file
                                     // order), or in file order when walked; at most kZipMemberLimit
    uint32_t Problems = 0;        // ZipPackageProblem bits
    bool LocalWalk = false;       // no central directory: Members come from the local headers
                                  // (kZipNoCentralDirectory is set too)
    // Offsets where a member's bytes must end at the latest: every local
    // header, the central directory, the end record and the end of the
    // image, sorted. ReadZipMemberReadings reads "up to the next header" to here.
    std::vector<uint64_t> Boundaries;
};

// Reads the package's directory. Everything short of the open errors is
// recorded in the result; the members found are listed whatever else fails.
// Without an end record, or with a directory outside the file, the local
// headers are walked from the start instead (ZipPackage::LocalWalk): a
// walked member's central fields are its local header's, its CompressedSize
// the extent the walk found (a deflate stream's own end, or for stored data
// with a data descriptor the bytes up to the next signature), and its CRC
// and uncompressed size the descriptor's when the local header holds zeros.
// The open error is returned only when the walk finds no member either.
ZipOpenError ReadZip(ByteView image, ZipPackage* zip);

// Why inflating a member stopped.
enum class ZipDataEnd : uint8_t {
    Complete,     // all of it (stored: CompressedSize bytes; deflate: the stream's end)
    Limit,        // the caller's limit was reached with more to come
    Truncated,    // the file or the member's data ended first
    Damaged,      // the deflate data is invalid (what came before is kept)
    Unsupported,  // a method other than stored or deflate; nothing produced
    Encrypted,    // the encrypted bit is set; nothing produced
    NoData,       // no readable local header, so no data to read
};

enum class ZipCrc : uint8_t { NotChecked, Match, Mismatch };

struct ZipDataResult {
    ZipDataEnd End = ZipDataEnd::Complete;
    ZipCrc Crc = ZipCrc::NotChecked;  // checked against the central CRC when Complete
    uint64_t Produced = 0;            // bytes appended to *out
    bool SizeMatches = false;         // Complete and Produced == UncompressedSize
};

// Appends at most `limit` bytes of the member's content to *out: a stored
// member is copied, a deflated one inflated from the local header's data
// offset over its central compressed size (clipped to the file).
ZipDataResult InflateZipMember(const ZipPackage& zip, const ZipMember& member, size_t limit,
                               std::vector<uint8_t>* out);

// Which header a reading took its method from.
enum class ZipMethodFrom : uint8_t {
    Both,     // the two headers agree
    Central,
    Local,
};

// How far a reading took the member's compressed bytes.
enum class ZipExtent : uint8_t {
    CentralSize,  // the central compressed size (a walked member: the walk's extent)
    LocalSize,    // the local header's compressed size
    NextHeader,   // up to the next local header, central directory or end record
};

// One way of reading a member: a bit of ZipReading::Ways.
constexpr uint32_t ZipWayBit(ZipMethodFrom from, ZipExtent extent) {
    return 1u << (static_cast<uint32_t>(from) * 3 + static_cast<uint32_t>(extent));
}

// One distinct reading of a member's data. The ways that apply one method
// from one data offset produce prefixes of each other (a shorter extent cuts
// the same bytes or the same deflate stream earlier), so each method gives
// one reading: the one over the longest extent, which holds every shorter
// one; Ways names them all.
struct ZipReading {
    uint16_t Method = 0;          // applied: 0 stored, 8 deflate
    ZipMethodFrom MethodFrom = ZipMethodFrom::Both;
    ZipExtent Extent = ZipExtent::CentralSize;  // the extent read
    uint64_t DataSize = 0;        // compressed bytes that extent gives, clipped to the file
    uint32_t Ways = 0;            // ZipWayBit of every way whose reading is these bytes or a prefix of them
    ZipDataResult Result;         // Crc against the central CRC
    bool LocalCrcMatches = false; // Complete and the local header's CRC matches
    std::vector<uint8_t> Bytes;
};

struct ZipReadings {
    // Distinct readings that produced at least one byte; the one with the
    // central method first. Without alternatives, the one plain reading.
    std::vector<ZipReading> Readings;
    // True when the headers disagree (method, sizes, flags), the member was
    // found by the local walk, or the plain reading did not come out
    // complete with a matching CRC: then every way was tried.
    bool Alternatives = false;
    // How the plain reading (central method over the central size) ended;
    // Encrypted when both headers say so (nothing is read), Unsupported when
    // neither names stored or deflate.
    ZipDataEnd PlainEnd = ZipDataEnd::Complete;
    uint64_t Produced = 0;        // bytes in all Readings together
};

// Every plausible reading of `member`, each at most `limit` bytes (so at
// most twice `limit` in all: one reading per method). An encryption bit that
// only one header sets is not trusted: the data is read as plain.
void ReadZipMemberReadings(const ZipPackage& zip, const ZipMember& member, size_t limit, ZipReadings* out);

// "local method, central size; central method, next header" for a Ways mask.
std::string ZipWaysText(uint32_t ways);

// True for an Office (OPC) package: the image begins with a local header
// signature and a member is named "[Content_Types].xml" (ASCII case ignored;
// a walked member's name is its local header's).
bool IsOfficePackage(const ZipPackage& zip);

// Words for the open errors, the end of a member's data and each problem bit
// (one bit at a time; "" for an unknown bit).
const char* ZipOpenErrorText(ZipOpenError e);
const char* ZipDataEndText(ZipDataEnd e);
const char* ZipMemberProblemText(uint32_t bit);
const char* ZipPackageProblemText(uint32_t bit);
