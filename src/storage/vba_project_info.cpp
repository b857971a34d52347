/*
 * Reads the records of a VBA project's dir stream, each a 16-bit little-endian id followed mostly
 * by a 32-bit counted body, and fills a VbaProjectInfo with the project's name, description, help
 * file, constants and references. Reading stops at the modules record or where the bytes run out.
 * A reference arrives as a name record followed by a body record. Reader holds the pending name
 * until the body's libid completes the reference, and it tracks whether it is inside a control
 * reference so that repeated names are skipped. Text is decoded in the project's code page once
 * that record has been read.
 */
#include "storage/vba_project_info.h"

#include "base/code_page.h"
#include "base/limits.h"

namespace {

constexpr uint16_t kSysKind = 0x0001, kCompatVersion = 0x004A, kLcid = 0x0002, kLcidInvoke = 0x0014,
                   kCodePage = 0x0003, kName = 0x0004, kDocString = 0x0005, kDocStringUnicode = 0x0040,
                   kHelpFile = 0x0006, kHelpFile2 = 0x003D, kHelpContext = 0x0007, kLibFlags = 0x0008,
                   kVersion = 0x0009, kConstants = 0x000C, kConstantsUnicode = 0x003C, kRefName = 0x0016,
                   kRefNameUnicode = 0x003E, kRefOriginal = 0x0033, kRefControl = 0x002F,
                   kRefControlExtended = 0x0030, kRefRegistered = 0x000D, kRefProject = 0x000E, kModules = 0x000F;

// Reads a 32-bit length at *pos and views that many bytes after it, advancing pos only if both
// fit: length 5 at pos 10 gives data at 14..18 and pos 19.
bool Counted(ByteView v, size_t* pos, ByteView* data) {
    uint32_t n = 0;
    if (!ReadU32LE(v, *pos, &n) || !SubView(v, *pos + 4, n, data)) return false;
    *pos += 4 + size_t{n};
    return true;
}

// A failed skip leaves pos unchanged; the caller then marks the reading cut.
bool Skip(ByteView v, size_t* pos, size_t n) {
    if (!Fits(v, *pos, n)) return false;
    *pos += n;
    return true;
}

std::string Bytes(ByteView d) { return std::string(reinterpret_cast<const char*>(d.data), d.size); }

struct Reader {
    VbaProjectInfo* Out = nullptr;
    VbaReference Pending;  // a reference whose name was read, awaiting its body
    bool HavePending = false;
    bool InControl = false;  // between a control reference and its extended part: its names repeat
    // Before any code page record, text is decoded as code page 1252.
    std::string Text(ByteView d) const { return CodePageToUtf8(Bytes(d), Out->HasCodePage ? Out->CodePage : 1252); }
    // Runs even with no pending name, which then stays empty. Past kVbaReferenceLimit the
    // reference is dropped and Cut is set. Either way the pending state is cleared so an old name
    // cannot attach to the next reference.
    void Finish(const char* kind, std::string libid) {
        if (Out->References.size() >= kVbaReferenceLimit) {
            Out->Cut = true;
            HavePending = false;
            Pending = VbaReference{};
            return;
        }
        Pending.Kind = kind;
        Pending.Libid = std::move(libid);
        Pending.Path = LibidPath(Pending.Libid);
        Out->References.push_back(std::move(Pending));
        Pending = VbaReference{};
        HavePending = false;
    }
};

}  // namespace

// A "*\C" or "*\H" libid is a path after those three characters. For "*\G", the path is the text
// after the third '#' up to the next '#' or the end: "*\G{x}#2.0#0#C:\a.tlb#Lib" gives "C:\a.tlb".
// Any other form, or fewer than three '#', gives an empty string.
std::string LibidPath(const std::string& libid) {
    if (libid.size() >= 3 && libid[0] == '*' && libid[1] == '\\' && (libid[2] == 'C' || libid[2] == 'H'))
        return libid.substr(3);
    if (libid.size() >= 3 && libid[0] == '*' && libid[1] == '\\' && libid[2] == 'G') {
        size_t at = 0;
        for (int field = 0; field < 3; ++field) {
            at = libid.find('#', at);
            if (at == std::string::npos) return "";
            ++at;
        }
        const size_t end = libid.find('#', at);
        return libid.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return "";
}

bool ReadDirProjectInfo(ByteView dir, VbaProjectInfo* out) {
    Reader r;
    r.Out = out;
    size_t pos = 0;
    bool named = false;
    for (;;) {
        uint16_t id = 0;
        if (!ReadU16LE(dir, pos, &id)) break;
        pos += 2;
        // The module records after this id are left for other code.
        if (id == kModules) break;
        ByteView data;
        bool ok = true;
        switch (id) {
            // This record has a fixed size and no count, so it cannot go through Counted.
            case kVersion:
                // Reserved (4, not a size), VersionMajor (4), VersionMinor (2).
                ok = Skip(dir, &pos, 10);
                break;
            case kRefRegistered:
            case kRefControl: {
                // Size (ignored), Libid counted, Reserved1 (4), Reserved2 (2).
                ok = Skip(dir, &pos, 4) && Counted(dir, &pos, &data) && Skip(dir, &pos, 6);
                if (ok) r.Finish(id == kRefRegistered ? "registered" : "control", r.Text(data));
                // A registered reference clears the flag; a control reference sets it, so names
                // repeated before its extended part are ignored.
                r.InControl = id == kRefControl;
                break;
            }
            case kRefControlExtended:
                // SizeExtended (ignored), LibidExtended counted, Reserved4 (4),
                // Reserved5 (2), OriginalTypeLib (16), Cookie (4).
                ok = Skip(dir, &pos, 4) && Counted(dir, &pos, &data) && Skip(dir, &pos, 26);
                // The extended libid is only stepped over, and the name records after it count
                // again.
                r.InControl = false;
                break;
            case kRefProject: {
                ByteView relative;
                // The relative libid is read only to step past it.
                ok = Skip(dir, &pos, 4) && Counted(dir, &pos, &data) && Counted(dir, &pos, &relative) &&
                     Skip(dir, &pos, 6);
                if (ok) r.Finish("project", r.Text(data));
                break;
            }
            default:
                ok = Counted(dir, &pos, &data);
                if (!ok) break;
                switch (id) {
                    case kCodePage: {
                        uint16_t cp = 0;
                        if (ReadU16LE(data, 0, &cp)) {
                            out->CodePage = cp;
                            out->HasCodePage = true;
                        }
                        break;
                    }
                    case kName:
                        out->Name = r.Text(data);
                        named = true;
                        break;
                    case kDocString: out->Description = r.Text(data); break;
                    case kDocStringUnicode:
                        // An empty UTF-16 string keeps the code-page description read before it.
                        if (data.size > 0) out->Description = Utf16LeToUtf8(Bytes(data));
                        break;
                    case kHelpFile: out->HelpFile = r.Text(data); break;
                    case kConstants: out->Constants = r.Text(data); break;
                    case kConstantsUnicode:
                        if (data.size > 0) out->Constants = Utf16LeToUtf8(Bytes(data));
                        break;
                    case kRefName:
                        // A control reference may repeat its name after its
                        // twiddled part: the one before it is kept.
                        if (r.InControl) break;
                        r.Pending.Name = r.Text(data);
                        r.HavePending = true;
                        break;
                    case kRefNameUnicode:
                        if (!r.InControl && data.size > 0) r.Pending.Name = Utf16LeToUtf8(Bytes(data));
                        break;
                    case kRefOriginal:
                    case kSysKind:
                    case kCompatVersion:
                    case kLcid:
                    case kLcidInvoke:
                    case kHelpFile2:
                    case kHelpContext:
                    case kLibFlags:
                    default: break;
                }
                break;
        }
        // A record that runs past the bytes sets Cut and ends the loop; everything read before it
        // is kept.
        if (!ok) {
            out->Cut = true;
            break;
        }
    }
    // True only when a name record was seen, whether or not the reading was cut.
    return named;
}
