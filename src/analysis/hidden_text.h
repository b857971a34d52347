// The metadata of a run and the text a document keeps where a macro can
// read it: custom properties, Word document variables and UserForm control
// strings. Droppers keep their payload there (a command line in a custom
// property, base64 in a document variable, a URL in a hidden text box), so
// each such value is analysed as the macros would read it: as a string.
#pragma once

#include <string_view>

#include "base/sink.h"

// The sets an item belongs to (MetadataItem::Set): stable output words.
inline constexpr const char* kSetSummary = "summary";
inline constexpr const char* kSetDocumentSummary = "document summary";
inline constexpr const char* kSetCustom = "custom";
inline constexpr const char* kSetOtherProperties = "other properties";
inline constexpr const char* kSetCore = "core";
inline constexpr const char* kSetApp = "app";
inline constexpr const char* kSetVbaProject = "vba project";
inline constexpr const char* kSetVbaReference = "vba reference";
inline constexpr const char* kSetDocumentVariable = "document variable";
inline constexpr const char* kSetFormControl = "form control";
inline constexpr const char* kSetActiveX = "activex control";

// Keeps one item under the run's kMetadataItemLimit; false when it was not
// kept (the limit is said once, in the report's notes).
bool AddMetadataItem(MetadataItem item, MetadataReport* report);

// One value a macro reads as its data (a custom property, a document
// variable, a form control's text) analysed as a string literal of a macro
// (line breaks kept as the macro would see them); the findings are
// appended as rows whose module names the set and the item ("document
// variable Payload"). Values that cannot hold a finding (numbers, times,
// "true") are not analysed.
void AnalyzeHiddenText(const MetadataItem& item, AnalysisReport* report);
