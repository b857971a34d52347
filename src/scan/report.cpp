#include "scan/report.h"

#include <cstdlib>

void ReportHit(RunState& rs, HitEvent hit) {
    hit.ShowDump = rs.DebugEnabled;
    if (!rs.CurrentPart.empty()) hit.Part = &rs.CurrentPart;
    rs.Sink->Hit(hit);
    AddToIndex(&rs.MaliciousIndex, hit.Weight);
}

void ReportHit(RunState& rs, const char* line, size_t lineLen, const DumpRequest& dump, int weight) {
    HitEvent h;
    h.Line = line;
    h.LineLength = lineLen;
    h.Dump = dump;
    h.Weight = weight;
    // The offset is the number after the line's "0x".
    for (size_t i = 0; i + 1 < lineLen; ++i) {
        if (line[i] == '0' && line[i + 1] == 'x') {
            h.Offset = std::strtoull(line + i + 2, nullptr, 16);
            break;
        }
    }
    ReportHit(rs, h);
}
