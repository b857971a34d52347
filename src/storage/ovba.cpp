// MS-OVBA compressed containers, `dir` stream records and the container
// search. Everything here reads untrusted bytes: every offset is checked
// against the view before use, and every loop advances by at least one byte
// of input, so no input can make it read out of bounds or spin.
#include "storage/ovba.h"

#include "base/limits.h"
#include "base/line_break.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// A chunk never decodes to more than this many bytes.
constexpr size_t kChunkBytes = 4096;

// Chunk header fields.
constexpr uint16_t kChunkSizeMask = 0x0FFF;
constexpr uint16_t kChunkSignature = 0x3;  // bits 12-14
constexpr uint16_t kChunkCompressed = 0x8000;

enum class ChunkEnd { Done, Damaged, Full };

// Number of offset bits in a copy token that is met after `pos` bytes of its
// chunk have been decoded: ceil(log2(pos)), at least 4. pos is 1..4096, so
// the result is 4..12 and at least 4 bits are left for the length.
inline unsigned CopyTokenOffsetBits(size_t pos) {
    const unsigned bits = static_cast<unsigned>(std::bit_width(pos - 1));
    return bits < 4 ? 4 : bits;
}

// Decodes the token sequences of one compressed chunk, in[cur..end), into
// dst[0..room). *pos is the number of bytes decoded into dst.
ChunkEnd DecodeCompressedChunk(const uint8_t* in, size_t cur, size_t end, uint8_t* dst,
                               size_t room, size_t* pos) {
    size_t p = 0;
    while (cur < end) {
        unsigned flags = in[cur++];
        for (int bit = 0; bit < 8 && cur < end; ++bit, flags >>= 1) {
            if ((flags & 1) == 0) {
                if (p == room) {
                    *pos = p;
                    return ChunkEnd::Full;
                }
                dst[p++] = in[cur++];
                continue;
            }
            if (end - cur < 2) {  // copy token cut off by the chunk's end
                *pos = p;
                return ChunkEnd::Damaged;
            }
            const unsigned token = static_cast<unsigned>(in[cur] | (in[cur + 1] << 8));
            cur += 2;
            if (p == 0) {  // nothing to refer back to yet
                *pos = p;
                return ChunkEnd::Damaged;
            }
            const unsigned bits = CopyTokenOffsetBits(p);
            const size_t length = (token & (0xFFFFu >> bits)) + 3u;
            const size_t offset = (token >> (16 - bits)) + 1u;
            if (offset > p) {  // reaches back before the chunk's start
                *pos = p;
                return ChunkEnd::Damaged;
            }
            size_t n = length;
            bool full = false;
            if (n > room - p) {
                n = room - p;
                full = true;
            }
            uint8_t* d = dst + p;
            const uint8_t* s = d - offset;
            if (offset >= n) {
                std::memcpy(d, s, n);
            } else {
                // Overlapping run: the bytes from s on repeat with period
                // `offset`, so copy from s in blocks that double each time and
                // never overlap what they read.
                size_t copied = 0;
                while (copied < n) {
                    const size_t step = std::min(n - copied, offset + copied);
                    std::memcpy(d + copied, s, step);
                    copied += step;
                }
            }
            p += n;
            if (full) {
                *pos = p;
                return ChunkEnd::Full;
            }
        }
    }
    *pos = p;
    return ChunkEnd::Done;
}

}  // namespace

bool DecompressContainer(ByteView container, size_t limit, std::vector<uint8_t>* out) {
    if (container.size == 0 || container.data == nullptr || container.data[0] != 0x01) return false;
    const uint8_t* in = container.data;
    const size_t inEnd = container.size;
    const size_t base = out->size();
    size_t written = 0;
    size_t cur = 1;
    while (cur < inEnd) {
        if (written >= limit) return true;
        uint16_t header = 0;
        if (!ReadU16LE(container, cur, &header)) return false;  // one stray byte
        if (((header >> 12) & 0x7) != kChunkSignature) return false;
        const size_t chunkStart = cur;
        const size_t chunkSize = static_cast<size_t>(header & kChunkSizeMask) + 3;
        const size_t chunkEnd = chunkSize <= inEnd - chunkStart ? chunkStart + chunkSize : inEnd;
        cur += 2;

        const size_t room = std::min(kChunkBytes, limit - written);
        out->resize(base + written + room);
        uint8_t* dst = out->data() + base + written;
        size_t pos = 0;
        ChunkEnd how = ChunkEnd::Done;
        if ((header & kChunkCompressed) != 0) {
            how = DecodeCompressedChunk(in, cur, chunkEnd, dst, room, &pos);
            cur = chunkEnd;
        } else {
            // A raw chunk is always 4096 bytes, whatever its size field says.
            const size_t avail = inEnd - cur;
            pos = std::min({kChunkBytes, avail, room});
            std::memcpy(dst, in + cur, pos);
            if (pos < kChunkBytes) how = pos == room ? ChunkEnd::Full : ChunkEnd::Damaged;
            cur += std::min(kChunkBytes, avail);
        }
        written += pos;
        out->resize(base + written);
        if (how == ChunkEnd::Damaged) return false;
        // Full with a whole chunk of room: the chunk decodes to more than 4096
        // bytes. Full with less room: the caller's limit is reached.
        if (how == ChunkEnd::Full) return room < kChunkBytes;
    }
    return true;
}

namespace {

// dir stream record ids that need more than the common Id/Size/Data form or
// that carry module fields.
enum DirRecord : uint16_t {
    kProjectVersion = 0x0009,
    kReferenceRegistered = 0x000D,
    kReferenceProject = 0x000E,
    kDirTerminator = 0x0010,
    kModuleName = 0x0019,
    kModuleStreamName = 0x001A,
    kModuleDocString = 0x001C,
    kModuleHelpContext = 0x001E,
    kModuleTypeProcedural = 0x0021,
    kModuleTypeDocument = 0x0022,
    kModuleReadOnly = 0x0025,
    kModulePrivate = 0x0028,
    kModuleTerminator = 0x002B,
    kModuleCookie = 0x002C,
    kReferenceControl = 0x002F,
    kReferenceControlExtended = 0x0030,  // Reserved3 of REFERENCECONTROL
    kModuleOffset = 0x0031,
    kModuleStreamNameUnicode = 0x0032,
    kModuleNameUnicode = 0x0047,
    kModuleDocStringUnicode = 0x0048,
};

// Skips `n` fixed bytes at *pos.
bool SkipFixed(ByteView v, size_t* pos, size_t n) {
    if (!Fits(v, *pos, n)) return false;
    *pos += n;
    return true;
}

// Reads a 32-bit byte count at *pos and the bytes it counts.
bool ReadCounted(ByteView v, size_t* pos, ByteView* data) {
    uint32_t size = 0;
    if (!ReadU32LE(v, *pos, &size)) return false;
    if (!SubView(v, *pos + 4, size, data)) return false;
    *pos += 4 + static_cast<size_t>(size);
    return true;
}

bool SkipCounted(ByteView v, size_t* pos) {
    ByteView ignored;
    return ReadCounted(v, pos, &ignored);
}

std::string ToBytes(ByteView d) { return std::string(reinterpret_cast<const char*>(d.data), d.size); }

std::u16string ToUtf16(ByteView d) {
    std::u16string s;
    s.reserve(d.size / 2);
    for (size_t i = 0; i + 1 < d.size; i += 2)
        s.push_back(static_cast<char16_t>(d.data[i] | (d.data[i + 1] << 8)));
    return s;
}

bool IsModuleRecord(uint16_t id) {
    switch (id) {
        case kModuleName:
        case kModuleNameUnicode:
        case kModuleStreamName:
        case kModuleStreamNameUnicode:
        case kModuleDocString:
        case kModuleDocStringUnicode:
        case kModuleOffset:
        case kModuleHelpContext:
        case kModuleCookie:
        case kModuleTypeProcedural:
        case kModuleTypeDocument:
        case kModuleReadOnly:
        case kModulePrivate:
        case kModuleTerminator:
            return true;
        default:
            return false;
    }
}

// PROJECTMODULES counts modules in 16 bits, so no project has more; a dir
// that names more is damaged, and reading on would only take memory.

bool HasContent(const VbaModuleEntry& m) {
    return !m.ModuleName.empty() || !m.ModuleNameUnicode.empty() || !m.StreamName.empty() ||
           !m.StreamNameUnicode.empty() || m.HasTextOffset;
}

// Skips the record body that follows `id` when its layout is not the common
// Size/Data form. False when it runs past the end; *handled false when the
// record has the common form.
bool SkipSpecialRecord(ByteView dir, uint16_t id, size_t* pos, bool* handled) {
    *handled = true;
    switch (id) {
        case kProjectVersion:
            // Reserved (4, always 4) is not a size: VersionMajor (4) and
            // VersionMinor (2) follow it.
            return SkipFixed(dir, pos, 10);
        case kReferenceRegistered:
            // Size (ignored), Libid counted, Reserved1 (4), Reserved2 (2).
            return SkipFixed(dir, pos, 4) && SkipCounted(dir, pos) && SkipFixed(dir, pos, 6);
        case kReferenceProject:
            // Size (ignored), LibidAbsolute counted, LibidRelative counted,
            // MajorVersion (4), MinorVersion (2).
            return SkipFixed(dir, pos, 4) && SkipCounted(dir, pos) && SkipCounted(dir, pos) &&
                   SkipFixed(dir, pos, 6);
        case kReferenceControl:
            // SizeTwiddled (ignored), LibidTwiddled counted, Reserved1 (4),
            // Reserved2 (2). An optional REFERENCENAME and the extended part
            // (Reserved3 0x0030) follow as records of their own.
            return SkipFixed(dir, pos, 4) && SkipCounted(dir, pos) && SkipFixed(dir, pos, 6);
        case kReferenceControlExtended:
            // SizeExtended (ignored), LibidExtended counted, Reserved4 (4),
            // Reserved5 (2), OriginalTypeLib (16), Cookie (4).
            return SkipFixed(dir, pos, 4) && SkipCounted(dir, pos) && SkipFixed(dir, pos, 26);
        default:
            *handled = false;
            return true;
    }
}

// Stores one module field read from a common Size/Data record.
void StoreModuleField(VbaModuleEntry& m, uint16_t id, ByteView data) {
    switch (id) {
        case kModuleName:
            m.ModuleName = ToBytes(data);
            break;
        case kModuleNameUnicode:
            m.ModuleNameUnicode = ToUtf16(data);
            break;
        case kModuleStreamName:
            m.StreamName = ToBytes(data);
            break;
        case kModuleStreamNameUnicode:
            m.StreamNameUnicode = ToUtf16(data);
            break;
        case kModuleOffset: {
            uint32_t offset = 0;
            if (ReadU32LE(data, 0, &offset)) {
                m.TextOffset = offset;
                m.HasTextOffset = true;
            }
            break;
        }
        case kModuleTypeProcedural:
        case kModuleTypeDocument:
            m.Type = id;
            break;
        default:
            break;  // doc strings, help context, cookie, flags
    }
}

}  // namespace

bool ParseDirStream(ByteView dir, std::vector<VbaModuleEntry>* modules) {
    VbaModuleEntry current;
    bool open = false;
    bool terminated = false;
    size_t pos = 0;
    const size_t first = modules->size();
    for (;;) {
        if (modules->size() - first >= kMaxModules) return false;
        uint16_t id = 0;
        if (!ReadU16LE(dir, pos, &id)) break;
        pos += 2;
        if (id == kDirTerminator) {
            terminated = true;
            break;
        }
        bool handled = false;
        if (!SkipSpecialRecord(dir, id, &pos, &handled)) break;
        if (handled) continue;

        ByteView data;
        if (!ReadCounted(dir, &pos, &data)) break;
        if (!IsModuleRecord(id)) continue;

        // MODULENAME opens a module; any other module record opens one when
        // none is open (a damaged record order), and the terminator closes it.
        if (id == kModuleName && open) {
            if (HasContent(current)) modules->push_back(std::move(current));
            current = VbaModuleEntry{};
        }
        open = true;
        if (id == kModuleTerminator) {
            if (HasContent(current)) modules->push_back(std::move(current));
            current = VbaModuleEntry{};
            open = false;
            continue;
        }
        StoreModuleField(current, id, data);
    }
    if (open && HasContent(current)) {
        modules->push_back(std::move(current));
        return false;
    }
    return terminated;
}

bool FindContainerStart(ByteView stream, uint32_t* pos) {
    if (stream.size < 4 || stream.data == nullptr) return false;
    const uint8_t* b = stream.data;
    const size_t last = stream.size - 3;  // p < len - 3
    size_t p = 0;
    while (p < last) {
        const void* hit = std::memchr(b + p, 0x01, last - p);
        if (hit == nullptr) return false;
        p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
        if (b[p + 1] != 0 && (b[p + 2] & 0xF0) == 0xB0) {
            if (p > UINT32_MAX) return false;
            *pos = static_cast<uint32_t>(p);
            return true;
        }
        ++p;
    }
    return false;
}

const char* ModuleKindName(ModuleKind k) {
    switch (k) {
        case ModuleKind::Unknown: return "unknown";
        case ModuleKind::Standard: return "standard module";
        case ModuleKind::Class: return "class";
        case ModuleKind::Form: return "form";
        case ModuleKind::Document: return "document";
        case ModuleKind::NonProcedural: return "document, class or form";
    }
    return "unknown";
}

void ParseProjectModuleKinds(ByteView projectText, std::vector<std::pair<std::string, ModuleKind>>* out) {
    struct KindKey {
        std::string_view Key;
        ModuleKind Kind;
    };
    static constexpr KindKey kKeys[] = {
        {"Module=", ModuleKind::Standard},
        {"Class=", ModuleKind::Class},
        {"BaseClass=", ModuleKind::Form},
        {"Document=", ModuleKind::Document},
    };
    const size_t size = projectText.size < kProjectTextLimit ? projectText.size : static_cast<size_t>(kProjectTextLimit);
    const std::string_view text(reinterpret_cast<const char*>(projectText.data), projectText.data ? size : 0);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = LineBreakAt(text, pos);
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The module lines come before the first [section]; lines after it
        // (host extender, workspace) name no modules.
        if (!line.empty() && line.front() == '[') break;
        for (const KindKey& k : kKeys) {
            if (line.size() <= k.Key.size() || line.substr(0, k.Key.size()) != k.Key) continue;
            std::string_view name = line.substr(k.Key.size());
            // "Document=ThisDocument/&H00000000": the name ends at the slash.
            if (k.Kind == ModuleKind::Document) name = name.substr(0, name.find('/'));
            if (!name.empty() && out->size() < kMaxModules) out->emplace_back(std::string(name), k.Kind);
            break;
        }
    }
}
