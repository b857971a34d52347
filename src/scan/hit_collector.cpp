#include "scan/hit_collector.h"

HitCollector MakeHitCollector(RunState& rs, ByteView image, uint32_t slotCount, uint64_t limit,
                              SlotHitReporter report) {
    HitCollector c;
    c.Rs = &rs;
    c.Image = image;
    c.Report = report;
    c.Offsets.resize(slotCount);
    c.Limit = limit;
    return c;
}

bool ReportCollectedHits(HitCollector& c) {
    if (!c.Overflow) {
        for (uint32_t slot = 0; slot < c.Offsets.size(); ++slot)
            for (uint32_t o : c.Offsets[slot]) c.Report(*c.Rs, c.Image, slot, o);
        return true;
    }
    for (auto& offsets : c.Offsets) std::vector<uint32_t>().swap(offsets);
    return false;
}
