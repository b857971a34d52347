/*
 * Reads a package's property-like XML parts with expat. PackageXmlKindOf picks a kind from the
 * member's name, then ReadPackageXml runs one Reader over the part. The Reader's Start, Text and
 * End callbacks build property items, ribbon callbacks or an ActiveX class id into a
 * PackageXmlReading, which accumulates and is not cleared. Item text goes through AddText, which
 * keeps both a per-value limit and a budget shared by every value and name kept from the part.
 * Afterwards, IsAutoCallback and ActiveXClassName classify what was read.
 */
#include "container/package_properties.h"

#include <expat.h>

#include <cstring>

#include "base/ascii_text.h"
#include "base/limits.h"
#include "base/xml_feed.h"

namespace {

struct Reader {
    PackageXmlKind Kind = PackageXmlKind::None;
    PackageXmlReading* Out = nullptr;
    // 1 while inside the root element, 2 inside one of its children.
    uint32_t Depth = 0;
    bool Open = false;  // inside the element opened last: its text is the value
    PackageXmlItem Item;
    bool InItem = false;
    // Budget for the whole part; AddText spends it on values and Push on names.
    uint64_t TextLeft = kPropertyStreamTextLimit;

    // Keeps as much of t as both the value limit and the part budget allow. For example, with 5
    // bytes of room and 8 bytes of text, 5 are appended and the item is marked Cut. Once the
    // budget is spent, the whole reading is marked Cut as well.
    void AddText(std::string_view t) {
        if (t.empty()) return;
        if (Item.Value.size() >= kPropertyValueLimit || TextLeft == 0) {
            Item.Cut = true;
            if (TextLeft == 0) Out->Cut = true;
            return;
        }
        size_t room = kPropertyValueLimit - Item.Value.size();
        if (room > TextLeft) room = static_cast<size_t>(TextLeft);
        if (t.size() > room) {
            t = t.substr(0, room);
            Item.Cut = true;
        }
        Item.Value.append(t);
        TextLeft -= t.size();
    }

    // An item is kept only when it has a name and a value (or a cut one). If its name does not fit
    // the remaining budget, the item is dropped and the reading is marked Cut. The item is reset
    // either way.
    void Push() {
        if (!Item.Name.empty() && (!Item.Value.empty() || Item.Cut)) {
            if (Item.Name.size() <= TextLeft) {
                TextLeft -= Item.Name.size();
                Out->Items.push_back(std::move(Item));
            } else {
                Out->Cut = true;
            }
        }
        Item = PackageXmlItem{};
        InItem = false;
    }

    void Start(const XML_Char* name, const XML_Char** attrs) {
        ++Depth;
        Open = true;
        const std::string_view local = XmlLocalName(name);
        switch (Kind) {
            case PackageXmlKind::Core:
            case PackageXmlKind::App:
            case PackageXmlKind::Custom:
                // Each child of the root opens an item; a custom property takes its name from its
                // name attribute. Deeper elements other than the vector, variant and array
                // wrappers add "; " between values, so a vector of "a" and "b" reads "a; b".
                if (Depth == 2) {
                    InItem = true;
                    Item.Name = Kind == PackageXmlKind::Custom ? std::string(XmlAttribute(attrs, "name")) : std::string(local);
                    if (Item.Name.size() > kPropertyValueLimit) Item.Name.resize(kPropertyValueLimit);
                } else if (InItem && Depth > 2 && local != "vector" && local != "variant" && local != "array" &&
                           !Item.Value.empty()) {
                    AddText("; ");
                }
                break;
            case PackageXmlKind::Settings:
                // Each docVar is a whole item taken from its attributes and pushed at once. InItem
                // stays false, so End and Text leave it alone.
                if (local == "docVar") {
                    Item.Name = std::string(XmlAttribute(attrs, "name"));
                    if (Item.Name.size() > kPropertyValueLimit) Item.Name.resize(kPropertyValueLimit);
                    AddText(XmlAttribute(attrs, "val"));
                    Push();
                }
                break;
            case PackageXmlKind::CustomUi:
                // A callback is an attribute longer than the "on" or "get" prefix, or loadImage,
                // with a non-empty value. The control id falls back to idMso, and is cut to 256
                // bytes.
                for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
                    const std::string_view a = XmlLocalName(attrs[i]);
                    const bool callback = (a.size() > 2 && a.substr(0, 2) == "on") ||
                                          (a.size() > 3 && a.substr(0, 3) == "get") || a == "loadImage";
                    if (!callback || attrs[i + 1][0] == '\0') continue;
                    if (Out->Callbacks.size() >= kCustomUiCallbackLimit) {
                        Out->Cut = true;
                        continue;
                    }
                    std::string_view id = XmlAttribute(attrs, "id");
                    if (id.empty()) id = XmlAttribute(attrs, "idMso");
                    std::string procedure = attrs[i + 1];
                    if (procedure.size() > kPropertyValueLimit) procedure.resize(kPropertyValueLimit);
                    Out->Callbacks.push_back(PackageCallback{std::string(a), std::move(procedure),
                                                             std::string(id.substr(0, 256))});
                }
                break;
            case PackageXmlKind::ActiveX:
                // Only the root element's classid is read.
                if (Depth == 1) Out->ClassId = std::string(XmlAttribute(attrs, "classid").substr(0, 256));
                break;
            case PackageXmlKind::None: break;
        }
    }
    // Clearing Open means text after any closing tag, up to the next opening tag, is not taken as
    // a value.
    void End() {
        if (InItem && Depth == 2) Push();
        if (Depth > 0) --Depth;
        Open = false;
    }
    void Text(const XML_Char* s, int len) {
        if (!InItem || !Open || len <= 0) return;
        AddText(std::string_view(s, static_cast<size_t>(len)));
    }
};

// Maps each byte of an undeclared or unsupported encoding to the code point of the same number, so
// such a part still parses instead of failing.
int XMLCALL ByteForByte(void*, const XML_Char*, XML_Encoding* info) {
    for (int i = 0; i < 256; ++i) info->map[i] = i;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// Matched case-insensitively by ActiveXClassName.
constexpr struct {
    const char* ClassId;
    const char* Name;
} kActiveXClasses[] = {
    {"{D7053240-CE69-11CD-A777-00DD01143C57}", "Forms.CommandButton.1"},
    {"{8BD21D10-EC42-11CE-9E0D-00AA006002F3}", "Forms.TextBox.1"},
    {"{8BD21D20-EC42-11CE-9E0D-00AA006002F3}", "Forms.ListBox.1"},
    {"{8BD21D30-EC42-11CE-9E0D-00AA006002F3}", "Forms.ComboBox.1"},
    {"{8BD21D40-EC42-11CE-9E0D-00AA006002F3}", "Forms.CheckBox.1"},
    {"{8BD21D50-EC42-11CE-9E0D-00AA006002F3}", "Forms.OptionButton.1"},
    {"{8BD21D60-EC42-11CE-9E0D-00AA006002F3}", "Forms.ToggleButton.1"},
    {"{978C9E23-D4B0-11CE-BF2D-00AA003F40D0}", "Forms.Label.1"},
    {"{4C599241-6926-101B-9992-00000B65C6F9}", "Forms.Image.1"},
    {"{79176FB0-B7F2-11CE-97EF-00AA006D2776}", "Forms.SpinButton.1"},
    {"{DFD181E0-5E2F-11CE-A449-00AA004A803D}", "Forms.ScrollBar.1"},
    {"{6E182020-F460-11CE-9BCD-00AA00608E01}", "Forms.Frame.1"},
    {"{46E31370-3F7A-11CE-BED6-00AA00611080}", "Forms.MultiPage.1"},
    {"{EAE50EB0-4A62-11CE-BED6-00AA00611080}", "Forms.TabStrip.1"},
    {"{04A1E553-FE36-4FDE-865E-344194E69424}", "InkPicture"},
    {"{E5CA59F5-57C4-4DD8-9BD6-1DEEEDD27AF4}", "InkEdit"},
    {"{D27CDB6E-AE6D-11CF-96B8-444553540000}", "ShockwaveFlash.ShockwaveFlash"},
    {"{8856F961-340A-11D0-A96B-00C04FD705A2}", "Shell.Explorer (WebBrowser)"},
    {"{6BF52A52-394A-11D3-B153-00C04F79FAA6}", "WMPlayer.OCX (Windows Media Player)"},
};

}  // namespace

// Exact names are checked first, then the name is split at its last slash. For customUI,
// "customUI.xml" is the shortest accepted name at 12 characters. For activeX, the directory must
// end in activeX and the file must exceed 11 characters, as "activeX1.xml" does.
PackageXmlKind PackageXmlKindOf(std::string_view name) {
    if (AsciiEqualsNoCase(name, "docProps/core.xml")) return PackageXmlKind::Core;
    if (AsciiEqualsNoCase(name, "docProps/app.xml")) return PackageXmlKind::App;
    if (AsciiEqualsNoCase(name, "docProps/custom.xml")) return PackageXmlKind::Custom;
    if (AsciiEqualsNoCase(name, "word/settings.xml")) return PackageXmlKind::Settings;
    const size_t slash = name.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const bool xml = file.size() > 4 && AsciiEqualsNoCase(file.substr(file.size() - 4), ".xml");
    if (!xml) return PackageXmlKind::None;
    if (AsciiEqualsNoCase(dir, "customUI") && file.size() >= 12 && AsciiEqualsNoCase(file.substr(0, 8), "customUI"))
        return PackageXmlKind::CustomUi;
    if (dir.size() >= 7 && AsciiEqualsNoCase(dir.substr(dir.size() - 7), "activeX") && file.size() > 11 &&
        AsciiEqualsNoCase(file.substr(0, 7), "activeX"))
        return PackageXmlKind::ActiveX;
    return PackageXmlKind::None;
}

void ReadPackageXml(PackageXmlKind kind, ByteView xml, PackageXmlReading* out) {
    if (kind == PackageXmlKind::None) return;
    Reader r;
    r.Kind = kind;
    r.Out = out;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        out->Malformed = true;
        return;
    }
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(
        parser, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<Reader*>(u)->Start(n, a); },
        [](void* u, const XML_Char*) { static_cast<Reader*>(u)->End(); });
    XML_SetCharacterDataHandler(parser, [](void* u, const XML_Char* s, int len) { static_cast<Reader*>(u)->Text(s, len); });
    // Setting an empty default handler keeps expat from expanding internal entity references into
    // the text handler.
    XML_SetDefaultHandler(parser, [](void*, const XML_Char*, int) {});
    // External parameter entities are never parsed.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(parser, ByteForByte, nullptr);
    // On failure, whatever was read before the error stays in out.
    if (!FeedXml(parser, xml)) out->Malformed = true;
    XML_ParserFree(parser);
    // An item left open by a part that was cut short or rejected is still pushed, so its partial
    // text is kept.
    if (r.InItem) r.Push();
}

// Apart from onLoad, the other "on" attributes are not counted here, while every "get" name longer
// than the prefix is.
bool IsAutoCallback(std::string_view a) {
    return a == "onLoad" || a == "loadImage" || (a.size() > 3 && a.substr(0, 3) == "get");
}

// Linear search; null when no entry matches.
const char* ActiveXClassName(std::string_view classId) {
    for (const auto& c : kActiveXClasses)
        if (AsciiEqualsNoCase(classId, c.ClassId)) return c.Name;
    return nullptr;
}
