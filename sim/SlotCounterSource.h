// A counter on the pins: every sample the GPIF takes tells the slot of the
// sample grid it was taken in, so that a test can find each jump of the
// stream (samples dropped between two delivered ones) and its exact size.
//
// Slot s is tick48 / period. Two pins carry the I2C lines of another source
// (generated traffic, or an idle bus), so that the same capture shows what
// the decoder makes of a jump; the other six carry the counter in groups of
// eight slots: bits 2..4 are s mod 8 (the slot's place in its group), bits
// 5..7 are the three bits of g = s / 8 that belong to that place (place k
// carries bits 3k..3k+2 of g). Eight consecutive samples of one group give
// g mod 2^24, so s mod 2^27: more than five seconds of the grid at 24 MS/s.
// A jump by a multiple of eight slots (a hold of whole loops at N = 2, 4 or
// 12 loses a multiple of 80 samples) keeps the places running on, so only
// the one group that straddles it reads wrong.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PortSource.h"

namespace morvek::sim {

class SlotCounterSource : public PortSource
{
public:
    static constexpr int GroupSlots = 8;
    static constexpr int GroupBits = 24; // bits of s / 8 that a group carries
    static constexpr int SlotBits = GroupBits + 3;

    // `lines` drives the pins in `linesMask` (not owned, must outlive this);
    // `period`: 48 MHz ticks per sample slot.
    SlotCounterSource(PortSource& lines, uint64_t period, uint8_t linesMask = 0x03);

    // The counter's pins for slot `slot`.
    static uint8_t counterBits(uint64_t slot);
    // The place in its group (0..7) and the three bits of a sample's counter pins.
    static int placeOf(uint8_t sample) { return sample >> 2 & 7; }
    static uint32_t digitOf(uint8_t sample) { return sample >> 5 & 7; }

    uint8_t levelsAt(uint64_t cycle) override;
    uint8_t levelsAtTick48(uint64_t tick) override;
    uint64_t nextChangeTick48(uint64_t tick) override;
    void sampleTicks48(uint64_t first, uint64_t period, size_t count, uint8_t* out) override;

private:
    PortSource& lines_;
    uint64_t period_;
    uint8_t linesMask_;
};

} // namespace morvek::sim
