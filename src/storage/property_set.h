// The property set streams of a compound file (MS-OLEPS): "\005Summary-
// Information", "\005DocumentSummaryInformation" with its user-defined
// (custom) section. Every property the format defines for these sets is
// named; values become text: strings in the set's code page turned into
// UTF-8, times as UTC ISO 8601, durations as ISO 8601 durations, vectors as
// their elements joined by "; ".
//
// The reader trusts nothing of the stream: every offset, count and length is
// checked against the bytes there, and the limits below bound what one
// stream can make it keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/limits.h"

enum class PropertySetKind : uint8_t { Summary, DocumentSummary, Custom, Other };
// "summary", "document summary", "custom", "other".
const char* PropertySetKindName(PropertySetKind k);

struct PropertyItem {
    PropertySetKind Set = PropertySetKind::Other;
    std::string Name;    // the format's name ("Author"), a custom property's own name, or "property 0x.."
    std::string Value;   // as text (UTF-8)
    uint32_t Id = 0;
    bool Cut = false;    // the value was cut at kPropertyValueLimit (or its vector at kPropertyVectorLimit)
    bool Text = false;   // a string (or strings) as stored, not words for a number, time or binary value
};

// What went wrong, as bits (PropertySetProblemText words each).
constexpr uint32_t kPropertyHeaderBad = 1u << 0;     // not a property set stream (byte order, set count)
constexpr uint32_t kPropertySetOutside = 1u << 1;    // a set or its table lies outside the stream
constexpr uint32_t kPropertyValueOutside = 1u << 2;  // a value's offset or length runs outside its set
constexpr uint32_t kPropertyTypeUnknown = 1u << 3;   // a value of a type the format does not allow here
constexpr uint32_t kPropertyCountCut = 1u << 4;      // a set holds more than kPropertyCountLimit properties
constexpr uint32_t kPropertyTextCut = 1u << 5;      // the stream's values hold more than kPropertyStreamTextLimit bytes
const char* PropertySetProblemText(uint32_t bit);

struct PropertySetReading {
    std::vector<PropertyItem> Items;  // in the stream's order, set by set
    uint32_t CodePage = 0;            // the first set's code page property (0: none)
    uint32_t Problems = 0;
    uint64_t TextLeft = kPropertyStreamTextLimit;  // bytes of names and values still kept
};

// Reads one property set stream. True when it is one (its header is sound);
// the properties read are kept either way. `firstSet`: what the stream's
// first set is by the stream's name, when its format id is not one the
// reader knows (a damaged or byte-swapped id).
bool ReadPropertySetStream(ByteView stream, PropertySetReading* out,
                           PropertySetKind firstSet = PropertySetKind::Other);

// The UTC ISO 8601 form of a FILETIME ("2024-03-05T10:11:12Z"); a time past
// the year 9999 as its raw number.
std::string FileTimeText(uint64_t filetime);
