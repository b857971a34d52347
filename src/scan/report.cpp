#include "scan/report.h"

#include <cstdio>

#include "dump/disassembly.h"
#include "dump/hex_dump.h"

void ReportHit(RunState& rs, const char* line, size_t lineLen, const DumpRequest& dump, int weight) {
    fwrite(line, 1, lineLen, stdout);
    if (rs.DebugEnabled) {
        if (dump.Kind == DumpKind::Disassembly)
            DumpDisassembly(dump.Region, dump.Position);
        else
            DumpHex(dump.Label, dump.Region, dump.Position, dump.Length);
    }
    rs.MaliciousIndex += weight;
}
