#include "embedded/encryption.h"

#include <string_view>
#include <unordered_set>

#include "base/limits.h"
#include "embedded/ppt_records.h"

namespace {

struct SchemeRow {
    EncryptionScheme Scheme;
    const char* Text;
};

const SchemeRow kSchemeRows[] = {
    {EncryptionScheme::WordXor, "word xor obfuscation"},
    {EncryptionScheme::WordRc4, "word rc4"},
    {EncryptionScheme::WordRc4CryptoApi, "word rc4 cryptoapi"},
    {EncryptionScheme::WordUnknown, "word encrypted, scheme unknown"},
    {EncryptionScheme::ExcelXor, "excel xor obfuscation"},
    {EncryptionScheme::ExcelRc4, "excel rc4"},
    {EncryptionScheme::ExcelRc4CryptoApi, "excel rc4 cryptoapi"},
    {EncryptionScheme::ExcelUnknown, "excel encrypted, scheme unknown"},
    {EncryptionScheme::PowerPointRc4CryptoApi, "powerpoint rc4 cryptoapi"},
    {EncryptionScheme::PowerPointUnknown, "powerpoint encrypted, scheme unknown"},
    {EncryptionScheme::OoxmlStandard, "ooxml standard encryption"},
    {EncryptionScheme::OoxmlAgile, "ooxml agile encryption"},
    {EncryptionScheme::OoxmlExtensible, "ooxml extensible encryption"},
    {EncryptionScheme::OoxmlUnknown, "ooxml encrypted, scheme unknown"},
    {EncryptionScheme::VbaProjectLocked, "vba project locked"},
};

// Bytes read from the head of a stream that only its first fields matter in.
constexpr uint64_t kHeadBytes = 64;

// RC4 schemes by the version that starts their encryption header: 1.1 plain
// RC4, 2.2/3.2/4.2 RC4 CryptoAPI. 0 for neither.
int Rc4Kind(ByteView header) {
    uint16_t major = 0, minor = 0;
    if (!ReadU16LE(header, 0, &major) || !ReadU16LE(header, 2, &minor)) return 0;
    if (major == 1 && minor == 1) return 1;
    if (major >= 2 && major <= 4 && minor == 2) return 2;
    return 0;
}

uint32_t FindChild(const CfbFile& file, const CfbChildren& parent, std::u16string_view name, uint8_t type) {
    for (uint32_t id : parent.Ids)
        if (CfbEntryAt(file, id).Type == type && CfbNamesEqual(CfbEntryName(CfbEntryAt(file, id)), name))
            return id;
    return kCfbNoStream;
}

// Reads at most `limit` bytes of stream `id`; notes when the limit cut it.
std::vector<uint8_t> ReadHead(CfbFile& file, uint32_t id, uint64_t limit, EncryptionReport* out) {
    std::vector<uint8_t> bytes;
    ReadCfbStream(file, id, limit, &bytes);
    if (CfbEntryAt(file, id).Size > limit && limit == kEncryptionReadLimit) out->ReadClipped = true;
    return bytes;
}

ByteView View(const std::vector<uint8_t>& v) { return ByteView{v.data(), v.size()}; }

void Add(EncryptionReport* out, EncryptionScheme scheme, std::string where) {
    out->Findings.push_back(EncryptionFinding{scheme, std::move(where)});
    if (IsDocumentEncryption(scheme)) out->Encrypted = true;
    else out->VbaLocked = true;
}

void DetectWord(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    const uint32_t doc = FindChild(file, root, u"WordDocument", kCfbTypeStream);
    if (doc == kCfbNoStream) return;
    const std::vector<uint8_t> fib = ReadHead(file, doc, kHeadBytes, out);
    uint16_t flags = 0;
    if (!ReadU16LE(View(fib), 0x0A, &flags) || (flags & 0x0100) == 0) return;
    if ((flags & 0x8000) != 0) {
        Add(out, EncryptionScheme::WordXor, "WordDocument");
        return;
    }
    const char16_t* tableName = (flags & 0x0200) != 0 ? u"1Table" : u"0Table";
    const uint32_t table = FindChild(file, root, tableName, kCfbTypeStream);
    if (table == kCfbNoStream) {
        Add(out, EncryptionScheme::WordUnknown, "WordDocument");
        return;
    }
    const std::vector<uint8_t> head = ReadHead(file, table, kHeadBytes, out);
    const int kind = Rc4Kind(View(head));
    const std::string where = CfbNameUtf8(tableName, false);
    Add(out, kind == 1 ? EncryptionScheme::WordRc4 : kind == 2 ? EncryptionScheme::WordRc4CryptoApi
                                                               : EncryptionScheme::WordUnknown,
        where);
}

void DetectExcel(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    for (const char16_t* name : {u"Workbook", u"Book"}) {
        const uint32_t id = FindChild(file, root, name, kCfbTypeStream);
        if (id == kCfbNoStream) continue;
        const std::vector<uint8_t> bytes = ReadHead(file, id, kEncryptionReadLimit, out);
        EncryptionScheme scheme{};
        if (ExcelFilePassScheme(View(bytes), &scheme)) Add(out, scheme, CfbNameUtf8(name, false));
    }
}

void DetectPowerPoint(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    bool found = false;
    const uint32_t id = FindChild(file, root, u"PowerPoint Document", kCfbTypeStream);
    if (id != kCfbNoStream) {
        const std::vector<uint8_t> bytes = ReadHead(file, id, kEncryptionReadLimit, out);
        PptRecordWalk walk;
        WalkPptRecords(View(bytes), &walk);
        for (const PptCryptSession& c : walk.CryptSessions) {
            const bool cryptoApi = c.HasVersion && c.VersionMajor >= 2 && c.VersionMajor <= 4 && c.VersionMinor == 2;
            Add(out, cryptoApi ? EncryptionScheme::PowerPointRc4CryptoApi : EncryptionScheme::PowerPointUnknown,
                "PowerPoint Document");
            found = true;
            break;  // one finding per stream
        }
    }
    if (!found && PptHasEncryptedSummary(file, root)) Add(out, EncryptionScheme::PowerPointUnknown, "EncryptedSummary");
}

void DetectOoxml(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    const uint32_t info = FindChild(file, root, u"EncryptionInfo", kCfbTypeStream);
    if (info == kCfbNoStream || FindChild(file, root, u"EncryptedPackage", kCfbTypeStream) == kCfbNoStream) return;
    const std::vector<uint8_t> head = ReadHead(file, info, kHeadBytes, out);
    uint16_t major = 0, minor = 0;
    uint32_t flags = 0;
    EncryptionScheme scheme = EncryptionScheme::OoxmlUnknown;
    if (ReadU16LE(View(head), 0, &major) && ReadU16LE(View(head), 2, &minor) && ReadU32LE(View(head), 4, &flags)) {
        if (major == 4 && minor == 4) scheme = EncryptionScheme::OoxmlAgile;
        else if ((major == 3 || major == 4) && minor == 3) scheme = EncryptionScheme::OoxmlExtensible;
        else if (major >= 2 && major <= 4 && minor == 2) scheme = EncryptionScheme::OoxmlStandard;
    }
    Add(out, scheme, "EncryptionInfo");
}

// Every PROJECT stream below the root, walked with an explicit stack; each
// entry is taken once (CollectCfbChildren's `listed`), so the work is bounded
// by the number of entries.
void DetectVbaLock(CfbFile& file, EncryptionReport* out) {
    struct Pending {
        uint32_t Id;
        std::string Path;  // of the storage, "" for the root
    };
    std::unordered_set<uint32_t> listed{kCfbRootId};
    std::vector<Pending> stack{{kCfbRootId, std::string()}};
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        CfbChildren kids;
        CollectCfbChildren(file, p.Id, &listed, &kids);
        for (uint32_t id : kids.Ids) {
            const CfbEntry& e = CfbEntryAt(file, id);
            const std::string path = (p.Path.empty() ? "" : p.Path + "/") + CfbNameUtf8(CfbEntryName(e), false);
            if (e.Type == kCfbTypeStorage) {
                stack.push_back(Pending{id, path});
            } else if (e.Type == kCfbTypeStream && CfbNamesEqual(CfbEntryName(e), u"PROJECT")) {
                std::vector<uint8_t> text;
                ReadCfbStream(file, id, kProjectTextLimit, &text);
                const VbaPassword pw = ProjectPassword(View(text));
                if (pw == VbaPassword::Set || pw == VbaPassword::Undecodable)
                    Add(out, EncryptionScheme::VbaProjectLocked, path);
            }
        }
    }
}

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes the VBA project's data encryption (the DPB, GC and CMG values):
// a seed, a version (2) and a key, 0-3 ignored bytes, a u32 length and the
// data, each byte chained to the two before it. False when the value is
// malformed or shorter than its length says.
bool DecodeProjectValue(std::string_view hex, std::vector<uint8_t>* data) {
    if (hex.size() % 2 != 0 || hex.size() < 6) return false;
    std::vector<uint8_t> enc;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(static_cast<uint8_t>(hex[i])), lo = HexDigit(static_cast<uint8_t>(hex[i + 1]));
        if (hi < 0 || lo < 0) return false;
        enc.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    const uint8_t seed = enc[0];
    const uint8_t versionEnc = enc[1];
    const uint8_t keyEnc = enc[2];
    if ((seed ^ versionEnc) != 2) return false;
    uint8_t plain1 = static_cast<uint8_t>(seed ^ keyEnc);
    uint8_t enc1 = keyEnc;
    uint8_t enc2 = versionEnc;
    size_t pos = 3;
    auto next = [&](uint8_t* out) {
        if (pos >= enc.size()) return false;
        const uint8_t byteEnc = enc[pos++];
        const uint8_t b = static_cast<uint8_t>(byteEnc ^ static_cast<uint8_t>(enc2 + plain1));
        enc2 = enc1;
        enc1 = byteEnc;
        plain1 = b;
        *out = b;
        return true;
    };
    uint8_t b = 0;
    for (int i = 0; i < (seed & 6) / 2; ++i)
        if (!next(&b)) return false;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (!next(&b)) return false;
        length |= static_cast<uint32_t>(b) << (8 * i);
    }
    if (length > enc.size() - pos) return false;
    data->clear();
    for (uint32_t i = 0; i < length; ++i) {
        next(&b);
        data->push_back(b);
    }
    return true;
}

}  // namespace

const char* EncryptionSchemeText(EncryptionScheme scheme) {
    for (const SchemeRow& row : kSchemeRows)
        if (row.Scheme == scheme) return row.Text;
    return "unknown";
}

bool IsDocumentEncryption(EncryptionScheme scheme) { return scheme != EncryptionScheme::VbaProjectLocked; }

bool ExcelFilePassScheme(ByteView workbook, EncryptionScheme* scheme) {
    constexpr uint16_t kBof = 0x0809, kBof4 = 0x0409, kBof3 = 0x0209, kBof2 = 0x0009, kEof = 0x000A,
                       kFilePass = 0x002F;
    bool inGlobals = false;
    bool biff8 = false;
    uint64_t pos = 0;
    uint16_t type = 0, length = 0;
    while (ReadU16LE(workbook, pos, &type) && ReadU16LE(workbook, pos + 2, &length)) {
        ByteView body;
        if (!SubView(workbook, pos + 4, length, &body)) body = TailView(workbook, pos + 4);
        pos += 4 + uint64_t{length};
        if (!inGlobals) {
            if (type != kBof && type != kBof4 && type != kBof3 && type != kBof2) continue;
            uint16_t version = 0;
            biff8 = type == kBof && ReadU16LE(body, 0, &version) && version >= 0x0600;
            inGlobals = true;
            continue;
        }
        if (type == kEof) return false;
        if (type != kFilePass) continue;
        if (!biff8) {
            *scheme = EncryptionScheme::ExcelXor;
            return true;
        }
        uint16_t kind = 0;
        if (!ReadU16LE(body, 0, &kind)) *scheme = EncryptionScheme::ExcelUnknown;
        else if (kind == 0) *scheme = EncryptionScheme::ExcelXor;
        else if (kind != 1) *scheme = EncryptionScheme::ExcelUnknown;
        else {
            const int rc4 = Rc4Kind(TailView(body, 2));
            *scheme = rc4 == 1 ? EncryptionScheme::ExcelRc4
                    : rc4 == 2 ? EncryptionScheme::ExcelRc4CryptoApi
                               : EncryptionScheme::ExcelUnknown;
        }
        return true;
    }
    return false;
}

VbaPassword ProjectPassword(ByteView projectText) {
    const std::string_view text(reinterpret_cast<const char*>(projectText.data), projectText.size);
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find_first_of("\r\n", line);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(line, end - line);
        line = end + 1;
        if (l.size() < 4 || l.substr(0, 4) != "DPB=") continue;
        std::string_view value = l.substr(4);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::vector<uint8_t> data;
        if (!DecodeProjectValue(value, &data)) return VbaPassword::Undecodable;
        return data.size() == 1 && data[0] == 0 ? VbaPassword::None : VbaPassword::Set;
    }
    return VbaPassword::NoLine;
}

void DetectEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    *out = EncryptionReport{};
    DetectWord(file, root, out);
    DetectExcel(file, root, out);
    DetectPowerPoint(file, root, out);
    DetectOoxml(file, root, out);
    DetectVbaLock(file, out);
}
