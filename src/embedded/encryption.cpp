#include "embedded/encryption.h"

#include <string_view>
#include <unordered_set>

#include "base/limits.h"
#include "base/line_break.h"
#include "embedded/ppt_records.h"

namespace {

// The text of each finding, one row per application and scheme it can name.
struct FindingRow {
    EncryptedApp App;
    CryptoScheme Scheme;
    const char* Text;
};

const FindingRow kFindingRows[] = {
    {EncryptedApp::Word, CryptoScheme::Xor, "word xor obfuscation"},
    {EncryptedApp::Word, CryptoScheme::Rc4, "word rc4"},
    {EncryptedApp::Word, CryptoScheme::Rc4CryptoApi, "word rc4 cryptoapi"},
    {EncryptedApp::Word, CryptoScheme::Unknown, "word encrypted, scheme unknown"},
    {EncryptedApp::Excel, CryptoScheme::Xor, "excel xor obfuscation"},
    {EncryptedApp::Excel, CryptoScheme::Rc4, "excel rc4"},
    {EncryptedApp::Excel, CryptoScheme::Rc4CryptoApi, "excel rc4 cryptoapi"},
    {EncryptedApp::Excel, CryptoScheme::Unknown, "excel encrypted, scheme unknown"},
    {EncryptedApp::PowerPoint, CryptoScheme::Rc4CryptoApi, "powerpoint rc4 cryptoapi"},
    {EncryptedApp::PowerPoint, CryptoScheme::Unknown, "powerpoint encrypted, scheme unknown"},
    {EncryptedApp::Ooxml, CryptoScheme::Standard, "ooxml standard encryption"},
    {EncryptedApp::Ooxml, CryptoScheme::Agile, "ooxml agile encryption"},
    {EncryptedApp::Ooxml, CryptoScheme::Extensible, "ooxml extensible encryption"},
    {EncryptedApp::Ooxml, CryptoScheme::Unknown, "ooxml encrypted, scheme unknown"},
    {EncryptedApp::VbaProject, CryptoScheme::Unknown, "vba project locked"},
};

// Bytes read from the head of a stream that only its first fields matter in.
constexpr uint64_t kHeadBytes = 64;

// The scheme a version header at the start of `head` names, or Unknown.
CryptoScheme VersionScheme(ByteView head, EncryptionHolder holder) {
    EncryptionVersion v;
    return ReadEncryptionVersion(head, 0, &v) ? SchemeOfVersion(v, holder) : CryptoScheme::Unknown;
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

void Add(EncryptionReport* out, EncryptedApp app, CryptoScheme scheme, std::string where) {
    const EncryptionFinding f{app, scheme, std::move(where)};
    if (IsDocumentEncryption(f)) out->Encrypted = true;
    else out->VbaLocked = true;
    out->Findings.push_back(f);
}

void DetectWord(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    const uint32_t doc = FindChild(file, root, u"WordDocument", kCfbTypeStream);
    if (doc == kCfbNoStream) return;
    const std::vector<uint8_t> fib = ReadHead(file, doc, kHeadBytes, out);
    uint16_t flags = 0;
    if (!ReadU16LE(View(fib), 0x0A, &flags) || (flags & 0x0100) == 0) return;
    if ((flags & 0x8000) != 0) {
        Add(out, EncryptedApp::Word, CryptoScheme::Xor, "WordDocument");
        return;
    }
    const char16_t* tableName = (flags & 0x0200) != 0 ? u"1Table" : u"0Table";
    const uint32_t table = FindChild(file, root, tableName, kCfbTypeStream);
    if (table == kCfbNoStream) {
        Add(out, EncryptedApp::Word, CryptoScheme::Unknown, "WordDocument");
        return;
    }
    const std::vector<uint8_t> head = ReadHead(file, table, kHeadBytes, out);
    Add(out, EncryptedApp::Word, VersionScheme(View(head), EncryptionHolder::Binary), CfbNameUtf8(tableName, false));
}

void DetectExcel(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    for (const char16_t* name : {u"Workbook", u"Book"}) {
        const uint32_t id = FindChild(file, root, name, kCfbTypeStream);
        if (id == kCfbNoStream) continue;
        const std::vector<uint8_t> bytes = ReadHead(file, id, kEncryptionReadLimit, out);
        FilePass fp;
        if (FindFilePass(View(bytes), &fp)) Add(out, EncryptedApp::Excel, fp.Scheme, CfbNameUtf8(name, false));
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
            const CryptoScheme named = c.HasVersion ? SchemeOfVersion(EncryptionVersion{c.VersionMajor, c.VersionMinor},
                                                                      EncryptionHolder::Binary)
                                                    : CryptoScheme::Unknown;
            // PowerPoint encrypts with CryptoAPI RC4 alone.
            Add(out, EncryptedApp::PowerPoint,
                named == CryptoScheme::Rc4CryptoApi ? CryptoScheme::Rc4CryptoApi : CryptoScheme::Unknown,
                "PowerPoint Document");
            found = true;
            break;  // one finding per stream
        }
    }
    if (!found && PptHasEncryptedSummary(file, root))
        Add(out, EncryptedApp::PowerPoint, CryptoScheme::Unknown, "EncryptedSummary");
}

void DetectOoxml(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    const uint32_t info = FindChild(file, root, u"EncryptionInfo", kCfbTypeStream);
    if (info == kCfbNoStream || FindChild(file, root, u"EncryptedPackage", kCfbTypeStream) == kCfbNoStream) return;
    const std::vector<uint8_t> head = ReadHead(file, info, kHeadBytes, out);
    EncryptionVersion v;
    Add(out, EncryptedApp::Ooxml, PackageScheme(View(head), &v), "EncryptionInfo");
}

// Every PROJECT stream below the root, walked with an explicit stack; each
// entry is taken once (CollectCfbChildren's `listed`), so the work is bounded
// by the number of entries.
void DetectVbaLock(CfbFile& file, EncryptionReport* out) {
    struct Pending {
        uint32_t Id;
        std::string Path;  // of the storage, "" for the root
    };
    CfbEntrySet listed;
    TakeCfbEntry(file, kCfbRootId, &listed);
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
                AddVbaProjectLock(file, id, path, out);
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

const char* EncryptionFindingText(const EncryptionFinding& f) {
    for (const FindingRow& row : kFindingRows)
        if (row.App == f.App && row.Scheme == f.Scheme) return row.Text;
    // A scheme the application cannot name (none is made above): its unknown row.
    for (const FindingRow& row : kFindingRows)
        if (row.App == f.App && row.Scheme == CryptoScheme::Unknown) return row.Text;
    return "unknown";
}

bool IsDocumentEncryption(const EncryptionFinding& f) { return f.App != EncryptedApp::VbaProject; }

VbaPassword ProjectPassword(ByteView projectText) {
    const std::string_view text(reinterpret_cast<const char*>(projectText.data), projectText.size);
    // The first line that begins with DPB=: the first "DPB=" at the start
    // of the text or just after a CR or LF.
    for (size_t at = text.find("DPB="); at != std::string_view::npos; at = text.find("DPB=", at + 1)) {
        if (at > 0 && text[at - 1] != '\r' && text[at - 1] != '\n') continue;
        std::string_view value = text.substr(at + 4, LineBreakAt(text, at) - at - 4);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::vector<uint8_t> data;
        if (!DecodeProjectValue(value, &data)) return VbaPassword::Undecodable;
        return data.size() == 1 && data[0] == 0 ? VbaPassword::None : VbaPassword::Set;
    }
    return VbaPassword::NoLine;
}

void DetectDocumentEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    *out = EncryptionReport{};
    DetectWord(file, root, out);
    DetectExcel(file, root, out);
    DetectPowerPoint(file, root, out);
    DetectOoxml(file, root, out);
}

void DetectEncryption(CfbFile& file, const CfbChildren& root, EncryptionReport* out) {
    DetectDocumentEncryption(file, root, out);
    DetectVbaLock(file, out);
}

void AddVbaProjectLock(CfbFile& file, uint32_t id, const std::string& path, EncryptionReport* out) {
    std::vector<uint8_t> text;
    ReadCfbStream(file, id, kProjectTextLimit, &text);
    const VbaPassword pw = ProjectPassword(View(text));
    if (pw == VbaPassword::Set || pw == VbaPassword::Undecodable)
        Add(out, EncryptedApp::VbaProject, CryptoScheme::Unknown, path);
}
