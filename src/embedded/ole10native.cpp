#include "embedded/ole10native.h"

#include <cstring>

#include "base/limits.h"
#include "base/pe_header.h"

namespace {

// A NUL-terminated ANSI string at *pos; *pos moves past its NUL (or to the
// end of v when there is none, which sets *unterminated).
void ReadCString(ByteView v, uint64_t* pos, std::string* out, bool* unterminated, Ole10Native* pkg) {
    const ByteView rest = TailView(v, *pos);
    const void* nul = rest.size > 0 ? std::memchr(rest.data, 0, rest.size) : nullptr;
    const size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data) : rest.size;
    if (nul == nullptr) *unterminated = true;
    const size_t kept = len < kPackageNameLimit ? len : kPackageNameLimit;
    if (kept < len) pkg->NameCut = true;
    out->assign(reinterpret_cast<const char*>(rest.data), kept);
    *pos += len + (nul != nullptr ? 1 : 0);
}

// A u32 count of UTF-16 units and the units; false when they do not fit.
bool ReadUnicodeName(ByteView v, uint64_t* pos, std::u16string* out, Ole10Native* pkg) {
    uint32_t count = 0;
    if (!ReadU32LE(v, *pos, &count)) return false;
    const uint64_t bytes = uint64_t{count} * 2;
    if (!Fits(v, *pos + 4, bytes)) {
        pkg->UnicodeClipped = true;
        return false;
    }
    const uint32_t kept = count < kPackageNameLimit ? count : kPackageNameLimit;
    if (kept < count) pkg->NameCut = true;
    out->clear();
    for (uint32_t i = 0; i < kept; ++i) {
        uint16_t unit = 0;
        ReadU16LE(v, *pos + 4 + uint64_t{i} * 2, &unit);
        if (unit == 0) break;  // a terminator counted in the length
        out->push_back(static_cast<char16_t>(unit));
    }
    *pos += 4 + bytes;
    return true;
}

// Extensions of files that Windows runs, or hands to a script host or shell,
// when they are opened by name. The PE image formats are here too, for a
// payload whose header is damaged or absent.
const char* const kScriptExtensions[] = {
    ".js",  ".jse", ".vbs", ".vbe", ".wsf", ".wsh", ".wsc", ".sct", ".ps1", ".psm1", ".psd1",
    ".bat", ".cmd", ".hta", ".lnk", ".url", ".scr", ".pif", ".com", ".exe", ".dll",  ".cpl",
    ".msi", ".msp", ".msc", ".jar", ".reg", ".inf", ".chm", ".vb",  ".appref-ms", ".settingcontent-ms",
};

template <typename Char>
const char* LookUpExtension(std::basic_string_view<Char> name) {
    size_t end = name.size();
    while (end > 0 && (name[end - 1] == Char('.') || name[end - 1] == Char(' '))) --end;
    size_t dot = end;
    for (size_t i = end; i > 0; --i) {
        const Char c = name[i - 1];
        if (c == Char('\\') || c == Char('/') || c == Char(':')) break;
        if (c == Char('.')) {
            dot = i - 1;
            break;
        }
    }
    if (dot == end) return nullptr;
    const size_t len = end - dot;
    for (const char* ext : kScriptExtensions) {
        if (std::strlen(ext) != len) continue;
        bool same = true;
        for (size_t k = 0; k < len && same; ++k) {
            const uint32_t c = static_cast<uint32_t>(name[dot + k]);
            const uint32_t lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
            same = lower == static_cast<uint32_t>(static_cast<unsigned char>(ext[k]));
        }
        if (same) return ext;
    }
    return nullptr;
}

}  // namespace

bool ParseOle10Native(ByteView stream, Ole10Native* out) {
    *out = Ole10Native{};
    uint64_t pos = 0;
    if (!ReadU32LE(stream, 0, &out->TotalSize)) {
        out->Truncated = true;
        return false;
    }
    out->TotalSizeDisagrees = uint64_t{out->TotalSize} + 4 != stream.size;
    if (!ReadU16LE(stream, 4, &out->Flags)) {
        out->Truncated = true;
        return false;
    }
    pos = 6;
    ReadCString(stream, &pos, &out->Label, &out->NameUnterminated, out);
    ReadCString(stream, &pos, &out->OriginalPath, &out->NameUnterminated, out);
    uint32_t tempLength = 0;
    if (!ReadU16LE(stream, pos, &out->Reserved) || !ReadU16LE(stream, pos + 2, &out->Kind) ||
        !ReadU32LE(stream, pos + 4, &tempLength)) {
        out->Truncated = true;
        return false;
    }
    pos += 8;
    ByteView temp = TailView(stream, pos);
    if (temp.size < tempLength) {
        out->TempPathClipped = true;
        out->Truncated = true;
    } else {
        temp.size = tempLength;
    }
    uint64_t tempPos = 0;
    bool bounded = false;  // a temp path bounded by its length needs no NUL
    ReadCString(temp, &tempPos, &out->TempPath, &bounded, out);
    if (out->TempPathClipped) return false;
    pos += tempLength;
    if (!ReadU32LE(stream, pos, &out->ClaimedDataSize)) {
        out->Truncated = true;
        return false;
    }
    out->HasData = true;
    pos += 4;
    out->Data = TailView(stream, pos);
    if (out->Data.size < out->ClaimedDataSize) {
        out->DataClipped = true;
        return true;
    }
    out->Data.size = out->ClaimedDataSize;
    pos += out->ClaimedDataSize;
    std::u16string* names[3] = {&out->TempPathUnicode, &out->LabelUnicode, &out->OriginalPathUnicode};
    for (std::u16string* name : names) {
        if (!ReadUnicodeName(stream, &pos, name, out)) break;
        ++out->UnicodeNames;
    }
    return true;
}

bool HasPeHeader(ByteView data) { return MatchPeHeader(data, 0, PeSignature::Full); }

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Steps over a NUL-terminated string at *pos; false when no NUL follows.
bool SkipCString(ByteView v, uint64_t* pos) {
    const ByteView rest = TailView(v, *pos);
    const void* nul = rest.size > 0 ? std::memchr(rest.data, 0, rest.size) : nullptr;
    if (nul == nullptr) return false;
    *pos += static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - rest.data) + 1;
    return true;
}

// Steps over a u32-counted field of `unit`-byte units at *pos; false when it
// does not fit.
bool SkipCounted(ByteView v, uint64_t* pos, uint64_t unit) {
    uint32_t count = 0;
    if (!ReadU32LE(v, *pos, &count) || !Fits(v, *pos + 4, uint64_t{count} * unit)) return false;
    *pos += 4 + uint64_t{count} * unit;
    return true;
}

// Up to this many zero bytes may pad the end (seen after the data from
// some writers).
constexpr uint64_t kPackagePadding = 3;

bool EndsWithPadding(ByteView v, uint64_t pos) {
    if (pos > v.size || v.size - pos > kPackagePadding) return false;
    for (uint64_t i = pos; i < v.size; ++i)
        if (v.data[i] != 0) return false;
    return true;
}

}  // namespace

bool ClassNamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool IsPackageClass(std::string_view cls) { return ClassNamesEqual(cls, "Package"); }

bool FitsPackageLayout(ByteView stream) {
    uint32_t total = 0;
    if (!ReadU32LE(stream, 0, &total) || uint64_t{total} + 4 != stream.size) return false;
    uint64_t pos = 6;  // past the total and the flags
    if (!Fits(stream, 0, pos) || !SkipCString(stream, &pos) || !SkipCString(stream, &pos)) return false;
    uint16_t kind = 0;
    if (!ReadU16LE(stream, pos + 2, &kind)) return false;
    pos += 4;  // reserved and kind
    if (kind == kPackageLink) {
        // A link: a u16 and the target's path, which ends the stream.
        pos += 2;
        return Fits(stream, 0, pos) && SkipCString(stream, &pos) && pos == stream.size;
    }
    uint32_t tempLength = 0;
    if (!ReadU32LE(stream, pos, &tempLength) || tempLength == 0 || !Fits(stream, pos + 4, tempLength)) return false;
    const uint8_t* temp = stream.data + pos + 4;
    if (temp[tempLength - 1] != 0 || std::memchr(temp, 0, tempLength - 1) != nullptr) return false;
    pos += 4 + uint64_t{tempLength};
    if (!SkipCounted(stream, &pos, 1)) return false;
    if (EndsWithPadding(stream, pos)) return true;
    for (int name = 0; name < 3; ++name)
        if (!SkipCounted(stream, &pos, 2)) return false;
    return EndsWithPadding(stream, pos);
}

Ole10NativeReading DecideOle10Native(ByteView stream, std::string_view storageClass) {
    Ole10NativeReading r;
    r.ClassName.assign(storageClass.substr(0, kPackageNameLimit));
    r.ByClass = IsPackageClass(storageClass);
    r.ByLayout = FitsPackageLayout(stream);
    r.AsPackage = r.ByClass || r.ByLayout;
    r.HasSize = ReadU32LE(stream, 0, &r.ClaimedSize);
    r.Native = TailView(stream, 4);
    if (r.Native.size < r.ClaimedSize) {
        r.NativeClipped = r.HasSize;
    } else {
        r.Native.size = r.ClaimedSize;
    }
    return r;
}

bool ReadCompObjClass(ByteView compObjStream, std::string* cls) {
    cls->clear();
    constexpr uint64_t kHeaderSize = 28;
    uint64_t pos = kHeaderSize;
    // AnsiUserType: a u32 length (terminator included) and that many bytes.
    if (!SkipCounted(compObjStream, &pos, 1)) return false;
    // AnsiClipboardFormat: 0 (none), 0xFFFFFFFF or 0xFFFFFFFE (a u32 format
    // id follows) or the length of a name.
    uint32_t marker = 0;
    if (!ReadU32LE(compObjStream, pos, &marker)) return false;
    if (marker == 0xFFFFFFFFu || marker == 0xFFFFFFFEu) {
        pos += 8;
    } else if (!SkipCounted(compObjStream, &pos, 1)) {
        return false;
    }
    uint32_t length = 0;
    if (!ReadU32LE(compObjStream, pos, &length)) return false;
    ByteView s;
    if (!SubView(compObjStream, pos + 4, length, &s)) return false;
    size_t keep = 0;  // up to the first NUL
    while (keep < s.size && s.data[keep] != 0) ++keep;
    if (keep > kPackageNameLimit) keep = kPackageNameLimit;
    cls->assign(reinterpret_cast<const char*>(s.data), keep);
    return !cls->empty();
}

const char* ScriptExtension(std::string_view name) { return LookUpExtension(name); }
const char* ScriptExtension(std::u16string_view name) { return LookUpExtension(name); }

PackageClass ClassifyPackage(const Ole10Native& package) {
    if (HasPeHeader(package.Data)) return PackageClass{PackageKind::Executable, "PE header"};
    const std::string* ansi[3] = {&package.OriginalPath, &package.Label, &package.TempPath};
    for (const std::string* name : ansi)
        if (const char* ext = ScriptExtension(std::string_view(*name))) return PackageClass{PackageKind::Script, ext};
    const std::u16string* wide[3] = {&package.OriginalPathUnicode, &package.LabelUnicode, &package.TempPathUnicode};
    for (const std::u16string* name : wide)
        if (const char* ext = ScriptExtension(std::u16string_view(*name))) return PackageClass{PackageKind::Script, ext};
    return PackageClass{};
}
