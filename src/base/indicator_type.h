// What an indicator's value is, so that a report can be asked for "every URL"
// without reading the words around it: the macro analysis's URLs, addresses,
// domains and file names, the commands of DDE links and fields, the targets
// of links and templates, the analyst's rules that matched.
#pragma once

#include <cstddef>
#include <cstdint>

enum class IndicatorType : uint8_t {
    None,     // the row carries no value of its own (an operation, a decoded string)
    Url,      // "url": an address with a scheme (http://, \\host\ is a file)
    Ip,       // "ip": an IPv4 address
    Domain,   // "domain": a host name
    File,     // "file": a file name or path, local or on a share
    Command,  // "command": what a DDE link or field runs
    Rule,     // "rule": an analyst's rule that matched (namespace:rule)
};

// The stable names the JSON report gives (part of the output: keep them).
constexpr const char* kIndicatorTypeNames[] = {"", "url", "ip", "domain", "file", "command", "rule"};

constexpr const char* IndicatorTypeName(IndicatorType t) { return kIndicatorTypeNames[static_cast<uint8_t>(t)]; }
static_assert(sizeof kIndicatorTypeNames / sizeof kIndicatorTypeNames[0] == static_cast<size_t>(IndicatorType::Rule) + 1,
              "a name for every indicator type");
