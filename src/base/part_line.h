// The words of a part's line, made from the part's data: INFO shows them as
// a line of its listing, SCAN after "Part: ", the JSON report as `text`.
#pragma once

#include <string>

#include "base/sink.h"

std::string FormatPartLine(const PartEvent& p);

// The kind the report names a part by ("package part", "rtf object", ...).
const char* PartKindName(PartShape shape);
