#include "scan/hit_collector.h"

HitCollector MakeHitCollector(RunState& rs, ByteView image, const std::string* part, uint32_t slotCount,
                              uint64_t limit, SlotHitReporter report) {
    HitCollector c;
    c.Rs = &rs;
    c.Image = image;
    c.Part = part;
    c.Report = report;
    c.Offsets.resize(slotCount);
    c.Limit = limit;
    return c;
}

void CollectHit(HitCollector& c, uint32_t slot, uint32_t offset) {
    if (c.StreamSlot >= 0) {
        if (static_cast<uint64_t>(c.StreamSlot) == slot) c.Report(c, slot, offset);
        return;
    }
    if (c.Overflow) return;
    c.Offsets[slot].push_back(offset);
    if (++c.Total > c.Limit) c.Overflow = true;
}

bool ReportCollectedHits(HitCollector& c) {
    if (!c.Overflow) {
        for (uint32_t slot = 0; slot < c.Offsets.size(); ++slot)
            for (uint32_t o : c.Offsets[slot]) c.Report(c, slot, o);
        return true;
    }
    for (auto& offsets : c.Offsets) std::vector<uint32_t>().swap(offsets);
    return false;
}
