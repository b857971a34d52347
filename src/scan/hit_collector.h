// The bounded hit collector of the one-pass sweeps (catalogue and probes).
//
// A sweep looks for all its patterns ("slots") in one pass, but must print
// their hits slot by slot. So the offsets are kept per slot and reported
// after the pass. Beyond a total limit the collector keeps no more: the kept
// offsets are dropped and the sweep runs again once per slot, each hit of
// that slot reported as it is found, so the memory held stays bounded
// whatever the input holds. The output is the same either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/run_state.h"

struct HitCollector;
// Reports the hit of `slot` at `offset` of the collector's image.
using SlotHitReporter = void (*)(const HitCollector& c, uint32_t slot, uint32_t offset);

struct HitCollector {
    RunState* Rs = nullptr;
    ByteView Image;
    const std::string* Part = nullptr;  // the part the image is; null: the file
    SlotHitReporter Report = nullptr;
    std::vector<std::vector<uint32_t>> Offsets;  // per slot, in the order found
    uint64_t Total = 0;
    uint64_t Limit = 0;
    bool Overflow = false;  // more than Limit hits: nothing more is kept
    int64_t StreamSlot = -1;  // >= 0: that slot's hits are reported at once, others dropped
};

HitCollector MakeHitCollector(RunState& rs, ByteView image, const std::string* part, uint32_t slotCount,
                              uint64_t limit, SlotHitReporter report);

// Takes one hit of the running pass. Out of line: hits are rare next to
// the offsets a sweep rejects, and its code would crowd the block loops.
void CollectHit(HitCollector& c, uint32_t slot, uint32_t offset);

// After the first pass: reports the kept hits slot by slot and returns true,
// or, when the collector overflowed, frees them and returns false.
bool ReportCollectedHits(HitCollector& c);

// Runs `pass` (a callable that sweeps the image, handing every hit to
// CollectHit(c, ...)) and reports its hits slot by slot; after an overflow,
// runs it again once per slot.
template <typename Pass>
void SweepCollectingHits(HitCollector& c, Pass&& pass) {
    pass();
    if (ReportCollectedHits(c)) return;
    for (uint32_t slot = 0; slot < c.Offsets.size(); ++slot) {
        c.StreamSlot = slot;
        pass();
    }
}
