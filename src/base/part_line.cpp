#include "base/part_line.h"

#include "base/hex_text.h"
#include "base/limits.h"
#include "base/ole1_format.h"
#include "base/run_budget.h"

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

const char* Ole1FormatText(uint32_t format, std::string* other) {
    if (format == kOle1Embedded) return "embedded";
    if (format == kOle1Linked) return "linked";
    if (format == kOle1Static) return "static";
    *other = std::to_string(format);
    return other->c_str();
}

std::string MethodText(uint16_t method) {
    if (method == 0) return "stored";
    if (method == 8) return "deflate";
    return std::to_string(method);
}

// Appends " - words" when there are words.
void AddWords(std::string* s, const std::string& words) {
    if (!words.empty()) *s += " - " + words;
}

std::string Words(const PartEvent& p) {
    switch (p.Shape) {
        case PartShape::LimitReached: return std::string("LIMIT REACHED: ") + RunLimitText(p.Limit);
        case PartShape::RecordsCut: return "POWERPOINT RECORDS - IN: " + p.Name + " - not all records read";
        case PartShape::NestingCut: return "NOT OPENED: nesting deeper than " + Num(kNestingDepthLimit) + " levels";
        case PartShape::EmbeddedPptObject:
        case PartShape::EmbeddedCompound: {
            std::string s = std::string("EMBEDDED ") + PartKindName(p.Shape) + " - IN: " + p.Name + " - AT: " + HexText(p.Offset) +
                            " - " + (p.Compressed ? "zlib-compressed" : "stored") + " - SIZE: " + Num(p.Size);
            AddWords(&s, p.Detail);
            if (p.NotCompound) s += " - not a compound file";
            return s;
        }
        case PartShape::NativeData:
            return "NATIVE DATA - IN: " + p.Name + " - CLASS: " + (p.Class.empty() ? std::string("unknown") : p.Class) +
                   " - SIZE: " + Num(p.Size);
        case PartShape::DecryptedPackage:
        case PartShape::DecryptedStream: return "DECRYPTED " + p.Name + " - SIZE: " + Num(p.Size);
        case PartShape::Unreadable: return "UNREADABLE: " + p.Detail;
        case PartShape::Package: return p.Name.empty() ? std::string("PACKAGE") : "PACKAGE: " + p.Name;
        case PartShape::PackageMember:
            return "PART: " + p.Name + " - OFFSET: " + HexText(p.Offset) + " - STORED: " + Num(p.Stored) +
                   " - INFLATED: " + Num(p.Size) + " - METHOD: " + MethodText(p.Method);
        case PartShape::RtfObject: {
            std::string s = "RTF OBJECT - AT: " + HexText(p.Offset) + " - DECODED: " + Num(p.Size);
            if (p.HasHeader) {
                std::string other;
                s += " - CLASS: " + p.Class + " - FORMAT: " + Ole1FormatText(p.Format, &other) + " - NATIVE: " + Num(p.Native);
            }
            AddWords(&s, p.Detail);
            return s;
        }
        case PartShape::RtfHexRun: return "RTF HEX RUN - AT: " + HexText(p.Offset) + " - DECODED: " + Num(p.Size);
        case PartShape::RtfProblems: return "RTF - " + p.Detail;
        case PartShape::Base64Part:
        case PartShape::QuotedPrintablePart: {
            std::string s = std::string(p.Shape == PartShape::Base64Part ? "BASE64" : "QUOTED-PRINTABLE") +
                            " PART - AT: " + HexText(p.Offset) + " - NAME: " + p.Detail + " - DECODED: " + Num(p.Size);
            if (p.HasActiveMime) s += " - ActiveMime, INFLATED: " + Num(p.ActiveMimeSize);
            return s;
        }
        case PartShape::ActiveMime: return "ACTIVEMIME - INFLATED: " + Num(p.Size);
        case PartShape::MimeProblems: return "MIME - " + p.Detail;
        case PartShape::RootDamage: return "Root Entry - DAMAGED: " + p.Detail;
        case PartShape::OneNoteProblems: return "ONENOTE - " + p.Detail;
        case PartShape::FlatPart: return "XML PART - AT: " + HexText(p.Offset) + " - NAME: " + p.Detail + " - SIZE: " + Num(p.Size);
    }
    return "";
}

}  // namespace

std::string FormatPartLine(const PartEvent& p) {
    std::string s = Words(p);
    AddWords(&s, p.Problem);
    return s;
}

const char* PartKindName(PartShape shape) {
    switch (shape) {
        case PartShape::LimitReached:
        case PartShape::RecordsCut:
        case PartShape::NestingCut: return "limit";
        case PartShape::EmbeddedPptObject: return "ExOleObjStg";
        case PartShape::EmbeddedCompound: return "compound file";
        case PartShape::NativeData: return "native data";
        case PartShape::DecryptedPackage: return "decrypted package";
        case PartShape::DecryptedStream: return "decrypted stream";
        case PartShape::Unreadable: return "unreadable";
        case PartShape::Package: return "package";
        case PartShape::PackageMember: return "package part";
        case PartShape::RtfObject: return "rtf object";
        case PartShape::RtfHexRun: return "rtf hex run";
        case PartShape::RtfProblems: return "rtf";
        case PartShape::Base64Part: return "base64 part";
        case PartShape::QuotedPrintablePart: return "quoted-printable part";
        case PartShape::ActiveMime: return "activemime";
        case PartShape::MimeProblems: return "mime";
        case PartShape::RootDamage: return "damage";
        case PartShape::OneNoteProblems: return "onenote";
        case PartShape::FlatPart: return "xml part";
    }
    return "";
}
