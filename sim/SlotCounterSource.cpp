/*
 * Overlays a slot number, computed from the tick alone, on up to two pins of another source, whose
 * need for non-decreasing ticks therefore passes to callers here.
 */
#include "SlotCounterSource.h"

#include <algorithm>

namespace morvek::sim {

// A zero period would divide by zero; the mask keeps the lines off counter bits 2..7.
SlotCounterSource::SlotCounterSource(PortSource& lines, uint64_t period, uint8_t linesMask)
    : lines_(lines), period_(std::max<uint64_t>(period, 1)), linesMask_(linesMask & 0x03)
{
}

uint8_t SlotCounterSource::counterBits(uint64_t slot)
{
    const unsigned place = static_cast<unsigned>(slot % GroupSlots);
    const uint64_t group = slot / GroupSlots;
    // Slot 81 is place 1 of group 10: 10 >> 3 & 7 = 1, giving 0x24.
    return static_cast<uint8_t>(place << 2 | (group >> (3 * place) & 7) << 5);
}

uint8_t SlotCounterSource::levelsAt(uint64_t cycle)
{
    return levelsAtTick48(cycle * Ticks48PerCycle);
}

uint8_t SlotCounterSource::levelsAtTick48(uint64_t tick)
{
    return static_cast<uint8_t>((lines_.levelsAtTick48(tick) & linesMask_) |
                                counterBits(tick / period_));
}

uint64_t SlotCounterSource::nextChangeTick48(uint64_t tick)
{
    // With period_ 2, tick 5 yields at most 6, the next slot's start.
    return std::min(lines_.nextChangeTick48(tick), (tick / period_ + 1) * period_);
}

void SlotCounterSource::sampleTicks48(uint64_t first, uint64_t period, size_t count, uint8_t* out)
{
    lines_.sampleTicks48(first, period, count, out);
    uint64_t tick = first;
    for (size_t i = 0; i < count; ++i, tick += period) {
        // `period` steps between samples, while `period_` sets the slot length; they may differ.
        out[i] = static_cast<uint8_t>((out[i] & linesMask_) | counterBits(tick / period_));
    }
}

} // namespace morvek::sim
