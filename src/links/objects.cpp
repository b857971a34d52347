// OLE objects: link monikers (the \1Ole stream and monikers in raw object
// bytes), Equation Editor objects (class, CLSID, Equation Native and its
// MTEF records), compound files and packages walked for all of it.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/bit_text.h"
#include "base/limits.h"
#include "container/rtf.h"
#include "container/zip.h"
#include "links/links.h"
#include "base/term_text.h"
#include "links/links_text.h"
#include "storage/cfb.h"

namespace {

// CLSIDs as a compound file or a moniker stream stores them (the first
// three fields little-endian).
constexpr uint8_t kUrlMonikerClsid[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                          0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
constexpr uint8_t kFileMonikerClsid[16] = {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kCompositeMonikerClsid[16] = {0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kEquationClsid[16] = {0x02, 0xCE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

constexpr uint32_t kOleStreamLinked = 0x00000001;  // OLEStream Flags: a linked object

// Equation Native: EQNOLEFILEHDR is 28 bytes (cbHdr, version, clipboard
// format, MTEF length, four reserved words); the MTEF data follows.
constexpr uint32_t kEquationHeaderSize = 28;
// The editor copies a FONT record's name into a 40-byte stack buffer
// without a length check (public analyses of CVE-2017-11882: the saved
// frame pointer lies at bytes 40-43 past the buffer's start and the return
// address at 44-47, which the exploits overwrite with an address in the
// editor). A name longer than 40 bytes has overrun it.
constexpr uint32_t kEquationFontBuffer = 40;
// CVE-2018-0802 (the same record, a second unchecked copy deeper in the
// editor): the public exploits and the detection rules published for them
// match a name whose last byte, 0x25, stands 154 or 155 bytes after the
// MTEF header's first three bytes, its terminating NUL right after: with
// it, a two-byte partial overwrite of the return address. These are the
// offsets of that last byte in the MTEF data.
constexpr uint32_t kEquation0802LastMin = 3 + 154;
constexpr uint32_t kEquation0802LastMax = 3 + 155;
constexpr uint8_t kEquation0802LastByte = 0x25;

constexpr BitText kSignTexts[] = {
    {kEquationFontOverflow, "font name longer than the editor's 40-byte buffer (CVE-2017-11882)"},
    {kEquationSecondOverflow, "font name laid out to reach the second copy's return address (CVE-2018-0802)"},
};
constexpr BitText kEquationProblemTexts[] = {
    {kEquationHeaderShort, "Equation Native shorter than its header"},
    {kEquationHeaderOdd, "Equation Native header size is not 28"},
    {kEquationMtefShort, "fewer MTEF bytes than the header claims"},
    {kEquationRecordsUnread, "an MTEF record could not be read"},
    {kEquationNotMtef3, "MTEF version not 2 or 3: records not walked"},
    {kEquationRecordsCapped, "MTEF record limit reached"},
};

bool SameClsid(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// Decodes UTF-16LE at `at` until a NUL unit, an unreadable unit, `maxBytes` or kLinkTextLimit
// output bytes. A high surrogate is paired with a following low one, so 0xD83D 0xDE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600; a lone surrogate is passed to AppendUtf8 as it stands.
std::string Utf16Text(ByteView v, uint64_t at, uint64_t maxBytes) {
    std::string s;
    // `k + 1 < maxBytes` keeps every unit read within the bytes the caller allows; an odd last
    // byte is ignored.
    for (uint64_t k = 0; k + 1 < maxBytes && s.size() < kLinkTextLimit; k += 2) {
        uint16_t u = 0;
        if (!ReadU16LE(v, at + k, &u) || u == 0) break;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint16_t lo = 0;
            // The low half must also lie within `maxBytes`; when it does not, the high surrogate
            // is written alone.
            if (k + 3 < maxBytes && ReadU16LE(v, at + k + 2, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00u);
                k += 2;
            }
        }
        AppendUtf8(cp, &s);
    }
    return s;
}

// Reads single-byte text as Windows-1252 up to a NUL, the view's end, `maxBytes` or kLinkTextLimit
// output bytes.
std::string AnsiText(ByteView v, uint64_t at, uint64_t maxBytes) {
    std::string s;
    for (uint64_t k = 0; k < maxBytes && s.size() < kLinkTextLimit; ++k) {
        uint8_t b = 0;
        if (!ReadU8(v, at + k, &b) || b == 0) break;
        AppendUtf8(Windows1252CodePoint(b), &s);
    }
    return s;
}

// Reads one moniker and, for a composite, its parts, appending URL and file moniker targets with
// `Detail` as the finding's detail. Count and Found persist across calls, so a caller reusing the
// reader resets Count itself.
struct MonikerReader {
    LinkScan* Out;
    std::string_view Where;
    std::string_view Detail;
    uint32_t Count = 0;
    bool Found = false;

    // Reads the moniker at `at`; returns the bytes it takes (0: unknown
    // moniker or unreadable).
    uint64_t Read(ByteView v, uint64_t at, uint32_t depth) {
        // Count limits all monikers read through this reader, and depth limits composite nesting;
        // either bound sets kLinkLimitMonikers and returns 0, which stops any enclosing composite.
        if (++Count > kLinkMonikerLimit || depth > kLinkMonikerDepthLimit) {
            Out->Limits |= kLinkLimitMonikers;
            return 0;
        }
        if (!Fits(v, at, 16)) return 0;
        const uint8_t* clsid = v.data + at;
        const uint64_t data = at + 16;
        if (SameClsid(clsid, kUrlMonikerClsid)) {
            uint32_t length = 0;
            if (!ReadU32LE(v, data, &length)) return 0;
            // ReadU32LE succeeded, so data + 4 is within the view and this subtraction cannot
            // wrap.
            const uint64_t avail = v.size - (data + 4);
            const std::string url = Utf16Text(v, data + 4, std::min<uint64_t>(length, avail));
            if (!url.empty()) {
                links::AddLink(Out, LinkKind::UrlMoniker, url, Detail, std::string(Where));
                Found = true;
            }
            // The size consumed is CLSID, length field and the claimed string, even when the
            // string was cut to the view.
            return 16 + 4 + uint64_t{length};
        }
        if (SameClsid(clsid, kFileMonikerClsid)) {
            // cAnti, ansiLength, ansiPath, endServer, versionNumber,
            // 16 reserved bytes, a reserved word, cbUnicodePathSize, and when
            // it is not 0: cbUnicodePathBytes, usKeyValue, unicodePath.
            uint32_t ansiLength = 0;
            // The ANSI length sits after a two-byte field at the start of the data, and the path
            // follows it at data + 6.
            if (!ReadU32LE(v, data + 2, &ansiLength)) return 0;
            const uint64_t ansiAt = data + 6;
            // A claimed path longer than the view still yields what text is there, but 0 is
            // returned, because the moniker's end cannot be placed.
            if (!Fits(v, ansiAt, ansiLength)) {
                const std::string partial = AnsiText(v, ansiAt, v.size - std::min<uint64_t>(ansiAt, v.size));
                if (!partial.empty()) {
                    links::AddLink(Out, LinkKind::FileMoniker, partial, Detail, std::string(Where));
                    Found = true;
                }
                return 0;
            }
            std::string path = AnsiText(v, ansiAt, ansiLength);
            // Skips the trailing fixed fields listed above (2 + 2 + 16 + 4 bytes). For example,
            // ansiLength 10 with data at 16 gives ansiAt 22 and the size field read at 56.
            uint64_t end = ansiAt + ansiLength + 2 + 2 + 16 + 4;
            uint32_t unicodeSize = 0, unicodeBytes = 0;
            if (ReadU32LE(v, end, &unicodeSize)) {
                end += 4;
                // A nonzero size covers the byte count, the two-byte key and the UTF-16 path, so
                // the path starts six bytes past `end`. A readable UTF-16 path replaces the ANSI
                // one.
                if (unicodeSize != 0 && ReadU32LE(v, end, &unicodeBytes)) {
                    const std::string wide = Utf16Text(v, end + 6, unicodeBytes);
                    if (!wide.empty()) path = wide;
                    end += uint64_t{unicodeSize};
                }
            }
            if (!path.empty()) {
                links::AddLink(Out, LinkKind::FileMoniker, path, Detail, std::string(Where));
                Found = true;
            }
            // Without the Unicode size field, the moniker is taken to end after the fixed fields.
            return end - at;
        }
        if (SameClsid(clsid, kCompositeMonikerClsid)) {
            uint32_t count = 0;
            if (!ReadU32LE(v, data, &count)) return 0;
            uint64_t pos = data + 4;
            for (uint32_t k = 0; k < count; ++k) {
                const uint64_t used = Read(v, pos, depth + 1);
                // A composite's parts have no sizes of their own, so one unread part ends the
                // composite and 0 is returned for all of it.
                if (used == 0) return 0;  // an unknown part: the rest cannot be placed
                pos += used;
            }
            return pos - at;
        }
        return 0;
    }
};

// Monikers of the kinds we read, found anywhere in `bytes` by their CLSID.
bool SearchMonikers(ByteView bytes, std::string_view where, LinkScan* out) {
    // The search needs no trust in any structure: every offset whose 16 bytes equal the URL or
    // file moniker CLSID is tried as a moniker start.
    MonikerReader r{out, where, "moniker in the object's bytes"};
    uint32_t candidates = 0;
    for (size_t i = 0; i + 16 <= bytes.size; ++i) {
        const uint8_t b = bytes.data[i];
        // This cheap first-byte test matches the first bytes of the two CLSIDs compared next, so
        // most offsets skip the memcmp.
        if (b != 0xE0 && b != 0x03) continue;
        const uint8_t* p = bytes.data + i;
        if (!SameClsid(p, kUrlMonikerClsid) && !SameClsid(p, kFileMonikerClsid)) continue;
        // Candidates are capped separately from the reader's own count. Resetting Count gives each
        // candidate a full moniker budget, while the candidate cap bounds the total work.
        if (++candidates > kLinkMonikerLimit) {
            out->Limits |= kLinkLimitMonikers;
            break;
        }
        r.Count = 0;
        r.Read(bytes, i, 0);
    }
    return r.Found;
}

// Labels a directory entry as its parent's label, "/", and the entry name in UTF-8.
std::string EntryPath(std::string_view where, const CfbEntry& e) {
    std::string s(where);
    s += '/';
    s += CfbNameUtf8(CfbEntryName(e), false);
    return s;
}

// CompObj: the user type and the ProgID (Reserved1) strings.
void ReadCompObj(ByteView v, std::string* userType, std::string* progId) {
    // The fixed 28-byte header is skipped; the user type is a length-prefixed ANSI string read up
    // to 1024 bytes, though the full claimed length is stepped over.
    uint64_t at = 28;
    uint32_t len = 0;
    if (!ReadU32LE(v, at, &len)) return;
    *userType = AnsiText(v, at + 4, std::min<uint64_t>(len, 1024));
    at += 4 + uint64_t{len};
    uint32_t marker = 0;
    if (!ReadU32LE(v, at, &marker)) return;
    at += 4;
    // 0xFFFFFFFF and 0xFFFFFFFE are followed by a four-byte format value; any other marker is the
    // length of a string that is skipped.
    if (marker == 0xFFFFFFFF || marker == 0xFFFFFFFE) at += 4;
    else at += marker;
    // A ProgID length above 1024 is not read, and progId stays as it was.
    if (!ReadU32LE(v, at, &len) || len > 1024) return;
    *progId = AnsiText(v, at + 4, len);
}

// Reads one stream of a storage, up to kLinkStreamReadLimit.
bool ReadStream(CfbFile& file, uint32_t id, std::vector<uint8_t>* bytes, LinkScan* out) {
    bytes->clear();
    // The limit flag comes from the entry's stated size, because the read itself stops silently at
    // kLinkStreamReadLimit.
    if (CfbEntryAt(file, id).Size > kLinkStreamReadLimit) out->Limits |= kLinkLimitStreamRead;
    ReadCfbStream(file, id, kLinkStreamReadLimit, bytes);
    return !bytes->empty();
}

// Joins reasons with "; ", so several signs of one object build a single Why string.
void AddWhy(std::string* why, std::string_view reason) {
    if (!why->empty()) *why += "; ";
    *why += reason;
}

// One storage given its children: \1Ole, \1CompObj, Equation Native.
void InspectStorage(CfbFile& file, uint32_t storageId, const std::vector<uint32_t>& children, std::string_view where,
                    LinkScan* out) {
    // Builds one Why string from every sign in this storage; at most one EquationFinding results
    // per storage.
    std::string why;
    uint8_t clsid[16];
    if (CfbEntryClsid(file, storageId, clsid) && IsEquationClsid(clsid))
        AddWhy(&why, "CLSID 0002CE02-0000-0000-C000-000000000046");
    std::vector<uint8_t> bytes;
    uint32_t native = kCfbNoStream;
    // The `bytes` buffer is reused for each stream read here and for Equation Native below, so
    // each read clears it first.
    for (uint32_t id : children) {
        const CfbEntry& e = CfbEntryAt(file, id);
        if (e.Type != kCfbTypeStream) continue;
        const std::u16string_view name = CfbEntryName(e);
        if (CfbNamesEqual(name, u"\x01Ole")) {
            if (ReadStream(file, id, &bytes, out))
                FindOleStreamMoniker(ByteView{bytes.data(), bytes.size()}, EntryPath(where, e), out);
        } else if (CfbNamesEqual(name, u"\x01" u"CompObj")) {
            if (ReadStream(file, id, &bytes, out)) {
                std::string userType, progId;
                ReadCompObj(ByteView{bytes.data(), bytes.size()}, &userType, &progId);
                if (IsEquationProgId(progId)) AddWhy(&why, "ProgID Equation.3");
                else if (links::EqualsNoCase(userType, "Microsoft Equation 3.0"))
                    AddWhy(&why, "user type Microsoft Equation 3.0");
            }
        } else if (CfbNamesEqual(name, u"Equation Native")) {
            // Only the id is kept; the stream is read once the storage is known to count as an
            // Equation Editor object.
            native = id;
        }
    }
    if (native != kCfbNoStream) AddWhy(&why, "Equation Native stream");
    // A full finding list counts this object as dropped through RoomForFinding instead of pushing
    // past kLinkLimit.
    if (why.empty() || !links::RoomForFinding(out)) return;
    EquationFinding f;
    f.Where = std::string(where);
    f.Why = std::move(why);
    if (native != kCfbNoStream) {
        ReadStream(file, native, &bytes, out);
        // With a native stream, the finding is placed at that stream's path instead of the
        // storage's.
        f.Where = EntryPath(where, CfbEntryAt(file, native));
        ReadEquationNative(ByteView{bytes.data(), bytes.size()}, &f);
    }
    out->Equations.push_back(std::move(f));
}

bool IsCompoundFile(ByteView v) { return v.size >= 8 && std::memcmp(v.data, kCompoundSignature, 8) == 0; }

// Opens `bytes` as a compound file and scans it; false when it is none.
bool ScanEmbeddedCompoundFile(ByteView bytes, std::string_view where, LinkScan* out) {
    // Returns false only for bytes without the compound-file signature. A signed image that fails
    // to open still returns true, with kLinkCfbUnreadable set, so callers do not read it in other
    // ways.
    if (!IsCompoundFile(bytes)) return false;
    CfbFile file;
    if (OpenCfb(bytes, &file) != CfbOpenError::None) {
        out->Problems |= kLinkCfbUnreadable;
        return true;
    }
    ScanCompoundFileLinks(file, where, out);
    return true;
}

}  // namespace

const char* EquationSignText(uint32_t bit) { return FindText(kSignTexts, bit); }
const char* EquationProblemText(uint32_t bit) { return FindText(kEquationProblemTexts, bit); }

bool IsEquationClsid(const uint8_t clsid[16]) { return SameClsid(clsid, kEquationClsid); }

// Trailing spaces and NULs and leading spaces are trimmed first, so "Equation.3 " or a NUL-padded
// class name still matches.
bool IsEquationProgId(std::string_view progId) {
    while (!progId.empty() && (progId.back() == ' ' || progId.back() == '\0')) progId.remove_suffix(1);
    while (!progId.empty() && progId.front() == ' ') progId.remove_prefix(1);
    return links::EqualsNoCase(progId, "Equation.3");
}

bool CfbEntryClsid(const CfbFile& file, uint32_t id, uint8_t clsid[16]) {
    // Entries are kCfbEntrySize bytes, packed perSector to a directory sector. Sector n lies at (n
    // + 1) × SectorSize, because the header fills the space before sector 0.
    if (file.SectorSize < kCfbEntrySize || id >= file.EntryCount) return false;
    const uint32_t perSector = file.SectorSize / kCfbEntrySize;
    const uint64_t sectorIndex = id / perSector;
    if (sectorIndex >= file.DirSectors.size()) return false;
    const uint64_t at = (uint64_t{file.DirSectors[sectorIndex]} + 1) * file.SectorSize +
                        uint64_t{id % perSector} * kCfbEntrySize + 0x50;
    if (!Fits(file.Image, at, 16)) return false;
    std::memcpy(clsid, file.Image.data + at, 16);
    return true;
}

bool ReadMoniker(ByteView moniker, std::string_view where, LinkScan* out) {
    MonikerReader r{out, where, "moniker"};
    r.Read(moniker, 0, 0);
    return r.Found;
}

// Returns false unless the flags word at offset 4 marks a linked object. When none of the three
// moniker slots yields a link, the whole stream is searched by CLSID.
bool FindOleStreamMoniker(ByteView s, std::string_view where, LinkScan* out) {
    uint32_t flags = 0;
    if (!ReadU32LE(s, 4, &flags) || (flags & kOleStreamLinked) == 0) return false;
    // Reserved, relative and absolute moniker streams, each behind its size
    // (which counts the size field itself).
    static constexpr const char* kNames[3] = {"\\1Ole reserved moniker", "\\1Ole relative source moniker",
                                              "\\1Ole absolute source moniker"};
    bool found = false;
    // The three monikers start at offset 16, each behind a size that includes its own four bytes.
    uint64_t at = 16;
    for (const char* name : kNames) {
        uint32_t size = 0;
        if (!ReadU32LE(s, at, &size)) break;
        if (size != 0) {
            ByteView m;
            // For example, a size of 0x20 gives a 28-byte body at at + 4, and the next slot starts
            // at at + 32. A slot with size 0 still advances by four bytes.
            const uint64_t body = size >= 4 ? size - 4u : 0;
            // A body that overruns the stream is read up to the stream's end instead.
            if (!SubView(s, at + 4, body, &m)) m = TailView(s, at + 4);
            MonikerReader r{out, where, name};
            r.Read(m, 0, 0);
            found = found || r.Found;
        }
        at += size >= 4 ? size : 4;
    }
    if (!found) found = SearchMonikers(s, where, out);
    return found;
}

// Walks the MTEF records only until the first FONT record, where it records the name and the
// signs. Any other stop leaves Problems set or, at the data's end, nothing.
void ReadEquationNative(ByteView stream, EquationFinding* out) {
    out->NativeRead = true;
    uint16_t cbHdr = 0;
    uint32_t mtefLength = 0;
    // The header's size and MTEF length are read before the 28-byte check, and a failure of any
    // one sets only kEquationHeaderShort.
    if (!ReadU16LE(stream, 0, &cbHdr) || !ReadU32LE(stream, 8, &mtefLength) || stream.size < kEquationHeaderSize) {
        out->Problems |= kEquationHeaderShort;
        return;
    }
    if (cbHdr != kEquationHeaderSize) out->Problems |= kEquationHeaderOdd;
    out->MtefLength = mtefLength;
    ByteView m = TailView(stream, kEquationHeaderSize);
    // MTEF data shorter than claimed is still walked, up to the stream's end; longer data is cut
    // to the claimed length, so the walk never reads trailing bytes.
    if (m.size < mtefLength) out->Problems |= kEquationMtefShort;
    else m.size = mtefLength;
    uint8_t version = 0;
    if (!ReadU8(m, 0, &version)) return;
    out->MtefVersion = version;
    if (version != 2 && version != 3) {
        out->Problems |= kEquationNotMtef3;
        return;
    }
    // Records start after five header bytes.
    uint64_t at = 5;  // version, platform, product, product version, product subversion
    // Options bit 0x8 marks a nudge of two bytes. When both are 128, four more bytes follow, which
    // the walk skips.
    auto nudge = [&](uint8_t options) {
        if ((options & 0x8) == 0) return true;
        uint8_t dx = 0, dy = 0;
        if (!ReadU8(m, at, &dx) || !ReadU8(m, at + 1, &dy)) return false;
        at += 2;
        if (dx == 128 && dy == 128) at += 4;
        return true;
    };
    // At most kEquationRecordLimit records are walked, so the walk stays bounded however the
    // records are laid out.
    for (uint32_t records = 0;; ++records) {
        if (records >= kEquationRecordLimit) {
            out->Problems |= kEquationRecordsCapped;
            return;
        }
        uint8_t b = 0;
        if (!ReadU8(m, at, &b)) return;  // the data ends: no FONT record
        ++at;
        // A record's low nibble is its tag and its high nibble its options.
        const uint8_t tag = b & 0x0F, options = static_cast<uint8_t>(b >> 4);
        uint64_t fixed = 0;
        switch (tag) {
            case 0:  // END
                break;
            case 1:  // LINE: nudge, line spacing; its object list follows as records
                if (!nudge(options)) goto unread;
                // LINE carries two more bytes only when options bit 0x4 is set.
                if (options & 0x4) fixed = 2;
                break;
            case 2:  // CHAR: nudge, typeface, character
                if (!nudge(options)) goto unread;
                fixed = 3;
                break;
            case 3:  // TMPL: nudge, selector, variation, options
                if (!nudge(options)) goto unread;
                fixed = 3;
                break;
            case 4:  // PILE: nudge, horizontal and vertical alignment
                if (!nudge(options)) goto unread;
                fixed = 2;
                break;
            case 5: {  // MATRIX: nudge, alignments, rows, columns, row and column partition lines
                if (!nudge(options)) goto unread;
                uint8_t rows = 0, cols = 0;
                if (!ReadU8(m, at + 3, &rows) || !ReadU8(m, at + 4, &cols)) goto unread;
                // After five fixed bytes (rows and columns are the fourth and fifth), there are
                // two bits per partition line, with rows + 1 and cols + 1 lines, each rounded up
                // to bytes. For example, rows 3 and cols 2 give 5 + 1 + 1 = 7 bytes.
                fixed = 5 + (2 * (uint64_t{rows} + 1) + 7) / 8 + (2 * (uint64_t{cols} + 1) + 7) / 8;
                break;
            }
            case 6:  // EMBELL: nudge, embellishment
                if (!nudge(options)) goto unread;
                fixed = 1;
                break;
            case 7: {  // RULER: tab stops of three bytes
                uint8_t stops = 0;
                if (!ReadU8(m, at, &stops)) goto unread;
                fixed = 1 + 3 * uint64_t{stops};
                break;
            }
            case 8: {  // FONT: typeface, style, NUL-terminated name
                const uint64_t nameAt = at + 2;
                // The name starts after the typeface and style bytes; nameAt equal to m.size is
                // allowed and gives an empty search.
                if (nameAt > m.size) goto unread;
                const void* nul = std::memchr(m.data + nameAt, 0, m.size - nameAt);
                // The name ends at its NUL or at the data's end. For example, "Arial" then NUL
                // gives FontNameLength 5.
                const uint64_t end = nul ? static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - m.data) : m.size;
                out->FontFound = true;
                const uint64_t length = end - nameAt;
                out->FontNameLength = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
                for (uint64_t k = nameAt; k < end && k < nameAt + kEquationFontNameKept; ++k) {
                    const uint8_t c = m.data[k];
                    // Only printable ASCII other than a backslash is kept as is. Every other byte,
                    // including "\", is written as \xNN, so byte 0x9c reads "\x9c" and the text
                    // cannot be mistaken.
                    if (c >= 0x20 && c < 0x7F && c != '\\') {
                        out->FontName.push_back(static_cast<char>(c));
                    } else {
                        static constexpr char kDigits[] = "0123456789abcdef";
                        out->FontName += "\\x";
                        out->FontName.push_back(kDigits[c >> 4]);
                        out->FontName.push_back(kDigits[c & 15]);
                    }
                }
                if (length > kEquationFontBuffer) out->Signs |= kEquationFontOverflow;
                // For example, a first FONT record at offset 5 puts the name at 8. A 150-byte name
                // ending in 0x25 has its last byte at 157, within the 157–158 range, with its NUL
                // at 158, so this sign is set, and so is the first sign, since 150 > 40.
                if (nul != nullptr && length > 0 && end - 1 >= kEquation0802LastMin && end - 1 <= kEquation0802LastMax &&
                    m.data[end - 1] == kEquation0802LastByte)
                    out->Signs |= kEquationSecondOverflow;
                out->FontOverflow = out->Signs != 0;
                // When both signs are set, the second CVE is reported.
                if (out->Signs & kEquationSecondOverflow) out->Cve = "CVE-2018-0802";
                else if (out->Signs & kEquationFontOverflow) out->Cve = "CVE-2017-11882";
                return;
            }
            case 9: {  // SIZE: a point size (101), a size and a delta (100), or a size
                uint8_t lsize = 0;
                if (!ReadU8(m, at, &lsize)) goto unread;
                // The size record takes 3 bytes when its first byte is 101, 4 when it is 100, and
                // otherwise 2 (that byte and one more).
                fixed = lsize == 101 ? 3 : lsize == 100 ? 4 : 2;
                break;
            }
            // These record kinds have no data past their tag byte.
            case 10: case 11: case 12: case 13: case 14:  // FULL, SUB, SUB2, SYM, SUBSYM
                break;
            default:
                goto unread;
        }
        // The fixed part must fit in what remains; the min keeps the subtraction from wrapping
        // when `at` has already passed the data's end.
        if (fixed > m.size - std::min<uint64_t>(at, m.size)) goto unread;
        at += fixed;
        continue;
    unread:
        out->Problems |= kEquationRecordsUnread;
        return;
    }
}

// Inspects a single storage's direct children, with no walk into sub-storages and no Word field
// pass.
void InspectOleStorage(CfbFile& file, uint32_t storageId, std::string_view where, LinkScan* out) {
    CfbEntrySet listed;
    listed.FlagPerEntry = false;
    CfbChildren children;
    CollectCfbChildren(file, storageId, &listed, &children);
    InspectStorage(file, storageId, children.Ids, where, out);
}

// Breadth-first walk over storages from the root. Each storage is inspected for OLE links and
// Equation Editor signs, and when it holds a WordDocument stream, its fields are read as well. One
// CfbEntrySet is shared across the walk.
void ScanCompoundFileLinks(CfbFile& file, std::string_view where, LinkScan* out) {
    CfbEntrySet listed;
    TakeCfbEntry(file, kCfbRootId, &listed);
    struct Pending {
        uint32_t Id;
        std::string Path;
    };
    std::vector<Pending> queue;
    queue.push_back({kCfbRootId, std::string(where)});
    uint32_t inspected = 0;
    std::vector<uint8_t> wd, t0, t1;
    // Each storage dequeued counts toward kLinkObjectLimit; the walk stops at the first one over
    // the limit.
    for (size_t q = 0; q < queue.size(); ++q) {
        if (++inspected > kLinkObjectLimit) {
            out->Limits |= kLinkLimitObjects;
            break;
        }
        const uint32_t id = queue[q].Id;
        // The path is copied, not referenced, because push_back below may reallocate the queue.
        const std::string path = queue[q].Path;
        CfbChildren children;
        CollectCfbChildren(file, id, &listed, &children);
        InspectStorage(file, id, children.Ids, path, out);
        uint32_t wordId = kCfbNoStream, table0 = kCfbNoStream, table1 = kCfbNoStream;
        for (uint32_t c : children.Ids) {
            const CfbEntry& e = CfbEntryAt(file, c);
            if (e.Type == kCfbTypeStorage) {
                // A path is only a label: past kLinkPathLimit bytes a deep
                // chain of storages keeps its last names, so that building
                // the labels stays linear in the tree.
                std::string child = EntryPath(path, e);
                // For example, a label over kLinkPathLimit becomes ".../name", so each label's
                // length stays bounded instead of growing with depth.
                if (child.size() > kLinkPathLimit) child = ".../" + EntryPath(std::string(), e);
                queue.push_back({c, std::move(child)});
            } else if (e.Type == kCfbTypeStream) {
                const std::u16string_view name = CfbEntryName(e);
                if (CfbNamesEqual(name, u"WordDocument")) wordId = c;
                else if (CfbNamesEqual(name, u"0Table")) table0 = c;
                else if (CfbNamesEqual(name, u"1Table")) table1 = c;
            }
        }
        if (wordId != kCfbNoStream) {
            ReadStream(file, wordId, &wd, out);
            // The table buffers are cleared because ReadStream clears only the buffers it is
            // called with, and one table stream may be absent here while present in an earlier
            // storage.
            t0.clear();
            t1.clear();
            if (table0 != kCfbNoStream) ReadStream(file, table0, &t0, out);
            if (table1 != kCfbNoStream) ReadStream(file, table1, &t1, out);
            FindWordBinaryFields(ByteView{wd.data(), wd.size()}, ByteView{t0.data(), t0.size()},
                                 ByteView{t1.data(), t1.size()}, EntryPath(path, CfbEntryAt(file, wordId)), out);
        }
    }
}

// Links and Equation Editor findings from arbitrary object bytes; the OLE1 path and the raw
// moniker search are used only for bytes that are no compound file.
void InspectOleObjectBytes(ByteView object, std::string_view where, LinkScan* out) {
    const size_t before = out->Links.size();
    // A compound file is read through its storages only: its other streams
    // hold monikers of their own (a Word Data stream keeps one per
    // hyperlink), which are no OLE links.
    if (ScanEmbeddedCompoundFile(object, where, out)) return;
    Ole1Header ole;
    ParseOle1(object, &ole);
    // Records the count so that a bare class-name finding below is added only when the native data
    // produced none.
    const size_t equationsBefore = out->Equations.size();
    if (ole.Present && ole.Format == kOle1Linked && !ole.TopicName.empty())
        links::AddLink(out, LinkKind::OleObjectLink, ole.TopicName, "OLE1 linked object (" + ole.ClassName + ")",
                       std::string(where));
    bool compound = false;
    if (ole.Present && ole.NativeAvailable > 0) {
        ByteView native;
        if (SubView(object, ole.NativeOffset, ole.NativeAvailable, &native)) {
            compound = ScanEmbeddedCompoundFile(native, where, out);
            // Native data that is no compound file, under the Equation.3 class, is read as an
            // Equation Native stream directly.
            if (!compound && IsEquationProgId(ole.ClassName) &&
                links::RoomForFinding(out)) {
                EquationFinding f;
                f.Where = std::string(where);
                f.Why = "OLE1 class Equation.3";
                ReadEquationNative(native, &f);
                out->Equations.push_back(std::move(f));
            }
        }
    }
    if (ole.Present && IsEquationProgId(ole.ClassName) && out->Equations.size() == equationsBefore &&
        links::RoomForFinding(out)) {
        EquationFinding f;
        f.Where = std::string(where);
        f.Why = "OLE1 class Equation.3";
        out->Equations.push_back(std::move(f));
    }
    // The raw search runs only when no structured reading found a link, so one moniker is not
    // reported twice.
    if (!compound && out->Links.size() == before) SearchMonikers(object, where, out);
}

// Links from one RTF object come from OLE1 linked topics, compound files in its native data or
// whole data, or a raw search of its data. The markup's \objclass and the OLE1 class add reasons
// to an Equation Editor finding.
void InspectRtfObject(const RtfObject& object, const RtfObjectMarkup* markup, std::string_view where, LinkScan* out) {
    const size_t linksBefore = out->Links.size();
    const size_t equationsBefore = out->Equations.size();
    const ByteView data{object.Data.data(), object.Data.size()};
    const ByteView native = Ole1Native(object);
    if (object.Ole.Present && object.Ole.Format == kOle1Linked && !object.Ole.TopicName.empty())
        links::AddLink(out, LinkKind::OleObjectLink, object.Ole.TopicName,
                       "OLE1 linked object (" + object.Ole.ClassName + ")", std::string(where));
    // The native data is tried first; the whole decoded data is tried only when the native data is
    // no compound file.
    bool compound = ScanEmbeddedCompoundFile(native, where, out);
    if (!compound) compound = ScanEmbeddedCompoundFile(data, where, out);
    std::string classWhy;
    if (markup != nullptr && IsEquationProgId(markup->ClassName)) classWhy = "RTF \\objclass Equation.3";
    if (object.Ole.Present && IsEquationProgId(object.Ole.ClassName)) AddWhy(&classWhy, "OLE1 class Equation.3");
    // Class reasons are merged into the first equation this object already produced, so one object
    // gives one finding.
    if (!classWhy.empty()) {
        if (out->Equations.size() > equationsBefore) {
            AddWhy(&out->Equations[equationsBefore].Why, classWhy);
        } else if (links::RoomForFinding(out)) {
            EquationFinding f;
            f.Where = std::string(where);
            f.Why = classWhy;
            // Native data is read as Equation Native only when no compound file held it and it can
            // hold the 28-byte header.
            if (!compound && native.size >= 28) ReadEquationNative(native, &f);
            out->Equations.push_back(std::move(f));
        }
    }
    if (!compound && out->Links.size() == linksBefore) SearchMonikers(data, where, out);
    // A linked object whose link could not be read is still said.
    if (out->Links.size() == linksBefore && markup != nullptr && (markup->Link || markup->AutoLink)) {
        links::AddLink(out, LinkKind::OleObjectLink, "",
                       markup->AutoLink ? "RTF \\objautlink object (source not found in its data)"
                                        : "RTF \\objlink object (source not found in its data)",
                       std::string(where));
    }
}

// Reads the members whose names mark relationships, Word field parts or embedded objects, in that
// order of precedence, and passes each to its reader.
bool ScanPackageLinks(ByteView zipImage, std::string_view where, LinkScan* out) {
    ZipPackage zip;
    if (ReadZip(zipImage, &zip) != ZipOpenError::None) return false;
    // All members draw on one inflate budget, so many members together cannot inflate more than
    // kZipRunInflateLimit bytes.
    uint64_t budget = kZipRunInflateLimit;
    std::vector<uint8_t> bytes;
    for (const ZipMember& m : zip.Members) {
        const std::string_view name = m.Name;
        const bool rels = name.size() >= 5 && links::EqualsNoCase(name.substr(name.size() - 5), ".rels");
        const bool fields = IsWordFieldPart(name);
        const bool object = name.find("embeddings/") != std::string_view::npos ||
                            (name.size() >= 4 && links::EqualsNoCase(name.substr(name.size() - 4), ".bin"));
        if (!rels && !fields && !object) continue;
        // Each member is cut to the smaller of the per-stream limit and what remains of the
        // budget; an exhausted budget stops the walk with kLinkLimitStreamRead set.
        const uint64_t limit = std::min<uint64_t>(kLinkStreamReadLimit, budget);
        if (limit == 0) {
            out->Limits |= kLinkLimitStreamRead;
            break;
        }
        bytes.clear();
        const ZipDataResult r = InflateZipMember(zip, m, static_cast<size_t>(limit), &bytes);
        // The budget is reduced by the bytes actually produced, and never below zero.
        budget -= std::min<uint64_t>(budget, r.Produced);
        if (r.End == ZipDataEnd::Limit) out->Limits |= kLinkLimitStreamRead;
        const ByteView v{bytes.data(), bytes.size()};
        std::string w(where);
        w += ':';
        w += name;
        // Each finding's label is the package label, ":", and the member name.
        if (rels) FindExternalRelationships(v, w, out);
        else if (fields) FindDocxFields(v, w, out);
        else InspectOleObjectBytes(v, w, out);
    }
    return true;
}
