#include "scan/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void ReportHit(RunState& rs, HitEvent hit) {
    hit.ShowDump = rs.DebugEnabled;
    rs.Sink->Hit(hit);
    AddToIndex(&rs.MaliciousIndex, hit.Weight);
}

void RowWhat(const char* message, const char* apiName, char* out, size_t capacity) {
    const char* end = std::strstr(message, " found at offset");
    const size_t n = end != nullptr ? static_cast<size_t>(end - message) : std::strlen(message);
    std::string fmt(message, n);
    if (fmt.find("%s") != std::string::npos) {
        std::snprintf(out, capacity, fmt.c_str(), apiName != nullptr ? apiName : "");
        return;
    }
    std::snprintf(out, capacity, "%s", fmt.c_str());
}
