// The XML parts of an OOXML package that say what the document is and what
// it keeps besides its body: the core, extended (app) and custom properties
// (docProps/*.xml), Word's document variables (w:docVars in
// word/settings.xml), the ribbon's callbacks (customUI/*.xml) and the
// ActiveX controls' class ids (activeX*.xml). Each part is read once, as
// the walk inflated it, through expat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_view.h"

enum class PackageXmlKind : uint8_t { None, Core, App, Custom, Settings, CustomUi, ActiveX };
// Which of the parts above a member is, by its name.
PackageXmlKind PackageXmlKindOf(std::string_view memberName);

struct PackageXmlItem {
    std::string Name;   // the property's element name, a custom property's or variable's name
    std::string Value;  // its text (a vector's elements joined by "; ")
    bool Cut = false;   // cut at kPropertyValueLimit
};

// A ribbon callback: the attribute ("onLoad") and the procedure it names.
struct PackageCallback {
    std::string Attribute;
    std::string Procedure;
    std::string Control;  // the id of the element that carries it, when it has one
};

struct PackageXmlReading {
    std::vector<PackageXmlItem> Items;
    std::vector<PackageCallback> Callbacks;
    std::string ClassId;  // an ActiveX part's ax:classid
    bool Malformed = false;  // expat rejected the part (what came before is kept)
    bool Cut = false;        // more text than kPropertyStreamTextLimit, or callbacks than kCustomUiCallbackLimit
};

void ReadPackageXml(PackageXmlKind kind, ByteView xml, PackageXmlReading* out);

// Whether Office calls a ribbon callback by itself, as it loads the document
// or draws the ribbon (onLoad, loadImage, get...), not on a click.
bool IsAutoCallback(std::string_view attribute);

// The class an ActiveX class id names ("Forms.CommandButton.1"), or null.
const char* ActiveXClassName(std::string_view classId);
