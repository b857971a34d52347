// The RTF text pass: field instructions, the template and what the markup
// of each object says. One linear pass over the bytes; its state is a few
// group depths and the stack of open fields (bounded by
// kLinkFieldNestingLimit), whatever the file nests.
#include <algorithm>
#include <cstring>

#include "base/limits.h"
#include "container/rtf.h"
#include "links/links.h"
#include "base/term_text.h"
#include "links/links_text.h"

namespace {

// One open \field group; each depth field holds the group depth at which that group opened, so
// CloseGroup can tell when it ends. Pos is the offset of the backslash of \field, and Text gathers
// the instruction until Cut stops it at the length limit.
struct RtfField {
    uint64_t FieldDepth = 0;
    uint64_t InstDepth = 0;  // group of \fldinst while it is open (0: not open)
    uint64_t RsltDepth = 0;  // group of \fldrslt while it is open
    bool InstDone = false;   // the \fldinst group has closed
    uint64_t Pos = 0;
    std::string Text;
    bool Cut = false;
};

// Holds the whole parser state; Run feeds it bytes, ControlWord changes which part of the state is
// open, and CloseGroup closes any part whose depth equals the group being closed.
struct RtfPass {
    ByteView In;
    std::string_view Where;
    LinkScan* Out = nullptr;
    std::vector<RtfObjectMarkup>* Objects = nullptr;

    uint64_t Depth = 0;
    bool GroupStart = false;  // the last token opened a group
    bool Star = false;        // "{\*" seen: the next control word names an ignorable destination
    uint64_t SkipDepth = 0;   // inside a destination whose text is no one's (0: none)
    uint32_t UcSkip = 1;      // \ucN: characters that stand in for each \uN
    uint32_t PendingSkip = 0;

    std::vector<RtfField> Fields;  // open fields, innermost last
    uint32_t FieldsSkipped = 0;    // \field groups past the nesting limit (not tracked)

    uint64_t TemplateDepth = 0;
    uint64_t TemplatePos = 0;
    std::string Template;

    uint64_t ObjectDepth = 0;
    uint64_t ClassDepth = 0;
    bool ObjLink = false, ObjAutoLink = false;
    std::string ObjClass;
    size_t MarkupIndex = SIZE_MAX;  // the current object's markup in *Objects

    // Where the next character goes (null: nowhere).
    std::string* Sink(bool* cutFlag, size_t* limit) {
        if (SkipDepth != 0) return nullptr;
        if (ClassDepth != 0) {
            *limit = kLinkTextLimit;
            *cutFlag = false;
            return &ObjClass;
        }
        if (TemplateDepth != 0) {
            *limit = kLinkTextLimit + 4;  // one character more than a link keeps: a longer one says it was cut
            *cutFlag = false;
            return &Template;
        }
        if (Fields.empty()) return nullptr;
        RtfField& top = Fields.back();
        *limit = kLinkFieldTextLimit;
        if (top.InstDepth != 0) {
            if (top.Cut) return nullptr;
            return &top.Text;
        }
        if (top.RsltDepth != 0 && Fields.size() >= 2) {
            RtfField& parent = Fields[Fields.size() - 2];
            if (parent.InstDepth != 0 && !parent.Cut) return &parent.Text;
        }
        return nullptr;
    }

    void Emit(uint32_t cp) {
        if (PendingSkip > 0) {
            --PendingSkip;
            return;
        }
        bool unused = false;
        size_t limit = 0;
        std::string* s = Sink(&unused, &limit);
        if (s == nullptr) return;
        // Four bytes are kept free because one UTF-8 code point can need four. For example, with
        // 10 bytes held and a limit of 12, 10 + 4 > 12, so the character is dropped.
        if (s->size() + 4 > limit) {
            // Only field instructions report the text limit; a long class name or template is just
            // capped silently.
            if (!Fields.empty() && s != &ObjClass && s != &Template) {
                for (RtfField& f : Fields)
                    if (&f.Text == s) f.Cut = true;
                Out->Limits |= kLinkLimitText;
            }
            return;
        }
        // Control characters become spaces, so a tab or line break inside an instruction still
        // separates words.
        if (cp < 0x20) cp = ' ';
        AppendUtf8(cp, s);
    }

    // The location passed on is the caller's label plus the hex offset of the \field word.
    void FinishField(RtfField& f) {
        std::string where(Where);
        where += " offset ";
        where += HexText(f.Pos);
        ClassifyFieldInstruction(f.Text, where, Out);
    }

    void FinishTemplate() {
        // A template is reported only when links::LooksExternal accepts it; any other template is
        // dropped.
        if (links::LooksExternal(Template)) {
            std::string where(Where);
            where += " offset ";
            where += HexText(TemplatePos);
            links::AddLink(Out, LinkKind::RemoteTemplate, Template, "\\template", std::move(where));
        }
        Template.clear();
        TemplateDepth = 0;
    }

    // Writes back the link flags and class that were seen after \objdata. The markup entry is
    // pushed when \objdata appears, but \objlink or \objclass may come later in the same object.
    void FinishObject() {
        if (MarkupIndex != SIZE_MAX && Objects != nullptr && MarkupIndex < Objects->size()) {
            RtfObjectMarkup& m = (*Objects)[MarkupIndex];
            m.Link = ObjLink;
            m.AutoLink = ObjAutoLink;
            m.ClassName = ObjClass;
        }
        ObjectDepth = 0;
        ClassDepth = 0;
        MarkupIndex = SIZE_MAX;
    }

    // Every state tied to depth d is checked before Depth drops; on the last line, decrementing
    // first would leave the ends of these groups unmatched.
    void CloseGroup() {
        const uint64_t d = Depth;
        if (SkipDepth == d) SkipDepth = 0;
        if (ClassDepth == d) ClassDepth = 0;
        if (TemplateDepth == d) FinishTemplate();
        if (!Fields.empty()) {
            RtfField& top = Fields.back();
            if (top.InstDepth == d) {
                top.InstDepth = 0;
                top.InstDone = true;
            }
            if (top.RsltDepth == d) top.RsltDepth = 0;
            // A field is classified when its own group closes, after its instruction and result
            // groups.
            if (top.FieldDepth == d) {
                FinishField(top);
                Fields.pop_back();
            }
        }
        // Fields skipped past the nesting limit have no entry; the count is reset once no tracked
        // field remains.
        if (FieldsSkipped > 0 && Fields.empty()) FieldsSkipped = 0;
        if (ObjectDepth == d) FinishObject();
        if (Depth > 0) --Depth;
        PendingSkip = 0;
    }

    void ControlWord(std::string_view w, bool hasParam, int64_t param, uint64_t pos) {
        // Star is consumed here, so it only ever applies to the first control word after "{\*".
        const bool star = Star;
        Star = false;
        GroupStart = false;
        // Past kLinkFieldNestingLimit a field gets no entry. Its instruction and result then add
        // to whichever field is still on top.
        if (w == "field") {
            if (Fields.size() >= kLinkFieldNestingLimit) {
                ++FieldsSkipped;
                Out->Limits |= kLinkLimitNesting;
                return;
            }
            RtfField f;
            f.FieldDepth = Depth;
            f.Pos = pos;
            Fields.push_back(std::move(f));
        } else if (w == "fldinst") {
            // Only the first \fldinst of a field is taken; InstDone stops a second one from
            // reopening it.
            if (!Fields.empty() && Fields.back().InstDepth == 0 && !Fields.back().InstDone && SkipDepth == 0)
                Fields.back().InstDepth = Depth;
        } else if (w == "fldrslt") {
            if (!Fields.empty() && SkipDepth == 0) Fields.back().RsltDepth = Depth;
        } else if (w == "template") {
            if (SkipDepth == 0 && TemplateDepth == 0) {
                TemplateDepth = Depth;
                TemplatePos = pos;
                Template.clear();
            }
        } else if (w == "object") {
            if (ObjectDepth == 0) {
                ObjectDepth = Depth;
                ObjLink = ObjAutoLink = false;
                ObjClass.clear();
                MarkupIndex = SIZE_MAX;
            }
        } else if (w == "objlink") {
            if (ObjectDepth != 0) ObjLink = true;
        } else if (w == "objautlink") {
            if (ObjectDepth != 0) ObjAutoLink = true;
        } else if (w == "objclass") {
            // A \objclass outside an \object is skipped, so its text reaches no other sink.
            if (ObjectDepth != 0 && SkipDepth == 0) {
                ClassDepth = Depth;
                ObjClass.clear();
            } else if (SkipDepth == 0) {
                SkipDepth = Depth;
            }
        } else if (w == "objdata") {
            // The markup offset is that of the \objdata backslash, and ScanRtfLinks matches it to
            // ScanRtf's object offsets.
            if (Objects != nullptr && Objects->size() < kRtfObjectLimit) {
                RtfObjectMarkup m;
                m.ObjdataOffset = pos;
                m.Link = ObjLink;
                m.AutoLink = ObjAutoLink;
                m.ClassName = ObjClass;
                if (ObjectDepth != 0) MarkupIndex = Objects->size();
                Objects->push_back(std::move(m));
            }
            // The hex object data that follows must not reach a field or template as text.
            if (SkipDepth == 0) SkipDepth = Depth;
        } else if (w == "u" && hasParam) {
            const uint32_t cp = static_cast<uint32_t>(param < 0 ? param + 65536 : param) & 0xFFFF;
            Emit(cp);
            PendingSkip = UcSkip;
        } else if (w == "uc" && hasParam) {
            UcSkip = static_cast<uint32_t>(std::clamp<int64_t>(param, 0, 16));
        } else if (w == "par" || w == "line" || w == "tab" || w == "cell" || w == "emspace" || w == "enspace") {
            Emit(' ');
        } else if (star && SkipDepth == 0) {
            SkipDepth = Depth;  // an ignorable destination: its text is not the document's
        } else if (SkipDepth == 0 && (w == "pict" || w == "fonttbl" || w == "colortbl" || w == "stylesheet" ||
                                      w == "info" || w == "datafield" || w == "bkmkstart" || w == "bkmkend")) {
            SkipDepth = Depth;
        }
    }

    void Run() {
        const uint8_t* p = In.data;
        const size_t n = In.size;
        size_t i = 0;
        while (i < n) {
            const uint8_t c = p[i];
            if (c == '{') {
                ++Depth;
                GroupStart = true;
                Star = false;
                PendingSkip = 0;
                ++i;
                continue;
            }
            if (c == '}') {
                CloseGroup();
                GroupStart = false;
                Star = false;
                ++i;
                continue;
            }
            if (c != '\\') {
                GroupStart = false;
                Star = false;
                // Raw line breaks are not document text in RTF; other bytes are read as
                // Windows-1252.
                if (c != '\r' && c != '\n') Emit(Windows1252CodePoint(c));
                ++i;
                continue;
            }
            // The offset of the backslash is passed to ControlWord, which uses it as the position
            // of the field, template or object.
            const size_t pos = i;
            ++i;
            if (i >= n) break;
            const uint8_t d = p[i];
            const bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
            if (!letter) {
                ++i;
                if (d == '*') {
                    // \* marks a destination only when it comes right after '{'.
                    if (GroupStart) Star = true;
                    GroupStart = false;
                    continue;
                }
                GroupStart = false;
                Star = false;
                if (d == '\'') {
                    uint32_t v = 0, digits = 0;
                    while (digits < 2 && i < n) {
                        const uint8_t h = p[i];
                        uint32_t x = 0;
                        if (h >= '0' && h <= '9') x = h - '0';
                        else if (h >= 'a' && h <= 'f') x = h - 'a' + 10u;
                        else if (h >= 'A' && h <= 'F') x = h - 'A' + 10u;
                        else break;
                        v = v * 16 + x;
                        ++digits;
                        ++i;
                    }
                    // An escape with fewer than two hex digits emits nothing, and the digits it
                    // read are consumed.
                    if (digits == 2) Emit(Windows1252CodePoint(static_cast<uint8_t>(v)));
                } else if (d == '\\' || d == '{' || d == '}') {
                    Emit(d);
                } else if (d == '~') {
                    Emit(' ');
                } else if (d == '_') {
                    Emit('-');
                } else if (d == '\r' || d == '\n') {
                    Emit(' ');
                }
                continue;
            }
            const size_t wordStart = i;
            while (i < n && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z'))) ++i;
            const std::string_view word(reinterpret_cast<const char*>(p + wordStart), i - wordStart);
            bool hasParam = false, negative = false;
            int64_t param = 0;
            if (i < n && p[i] == '-') {
                negative = true;
                ++i;
            }
            while (i < n && p[i] >= '0' && p[i] <= '9') {
                // Past 2^40 further digits are read but ignored, so the parameter cannot overflow
                // int64_t.
                if (param < (int64_t{1} << 40)) param = param * 10 + (p[i] - '0');
                hasParam = true;
                ++i;
            }
            if (negative) param = -param;
            // One space after a control word is its delimiter, not text.
            if (i < n && p[i] == ' ') ++i;
            if (word == "bin" && hasParam && param > 0) {
                // \binN: N raw bytes, braces among them included.
                const uint64_t skip = static_cast<uint64_t>(param);
                // Comparing against n - i avoids overflow in i + skip. A count that runs past the
                // end stops the scan.
                i = skip >= n - i ? n : i + static_cast<size_t>(skip);
                GroupStart = false;
                Star = false;
                continue;
            }
            ControlWord(word, hasParam, param, pos);
        }
        // Groups the file leaves open are closed at its end.
        while (Depth > 0) CloseGroup();
        // Fields opened at depth 0 are never matched by CloseGroup, so they are finished here.
        // Templates and objects at depth 0 get the same treatment below.
        while (!Fields.empty()) {
            FinishField(Fields.back());
            Fields.pop_back();
        }
        if (TemplateDepth != 0) FinishTemplate();
        if (ObjectDepth != 0) FinishObject();
    }
};

}  // namespace

// A single pass adds field and template links to out and, when objects is non-null, appends object
// markup in file order.
void FindRtfFieldsAndTemplates(ByteView rtf, std::string_view where, LinkScan* out,
                               std::vector<RtfObjectMarkup>* objects) {
    RtfPass pass;
    pass.In = rtf;
    pass.Where = where;
    pass.Out = out;
    pass.Objects = objects;
    pass.Run();
}

// Returns false when the input is not RTF or ScanRtf fails. Field and template links found by then
// stay in out.
bool ScanRtfLinks(ByteView rtf, std::string_view where, LinkScan* out) {
    if (!IsRtf(rtf)) return false;
    std::vector<RtfObjectMarkup> markup;
    FindRtfFieldsAndTemplates(rtf, where, out, &markup);
    RtfScan scan;
    if (!ScanRtf(rtf, &scan)) return false;
    size_t m = 0;
    for (const RtfObject& o : scan.Objects) {
        // Both lists are in file order: walk them together.
        while (m < markup.size() && markup[m].ObjdataOffset < o.Offset) ++m;
        const RtfObjectMarkup* found = m < markup.size() && markup[m].ObjdataOffset == o.Offset ? &markup[m] : nullptr;
        std::string w(where);
        w += " object at ";
        w += HexText(o.Offset);
        // found is null when no markup entry shares the object's offset.
        InspectRtfObject(o, found, w, out);
    }
    return true;
}
