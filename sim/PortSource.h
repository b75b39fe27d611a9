// What the emulated chip sees on its port B pins, as a function of time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace morvek::sim {

// Ticks of the 48 MHz interface clock in one 12 MHz instruction cycle. Both
// count from the moment the probe was plugged in: cycle c begins at tick 4c.
inline constexpr uint64_t Ticks48PerCycle = 4;

class PortSource
{
public:
    virtual ~PortSource() = default;
    // Levels of PB0..PB7 (bit n = pin n, 1 = high) at instruction cycle `cycle`
    // (12 MHz) counted from the moment the probe was plugged in. Calls come in
    // non-decreasing order of time, together with those below; an
    // implementation may rely on that.
    virtual uint8_t levelsAt(uint64_t cycle) = 0;

    // The same at tick `tick` of the 48 MHz interface clock, for the GPIF's
    // sampling. A source that only knows cycles keeps each cycle's levels for
    // its four ticks.
    virtual uint8_t levelsAtTick48(uint64_t tick) { return levelsAt(tick / Ticks48PerCycle); }

    // The first tick after `tick` at which the levels may differ from those at
    // `tick` (later ticks up to it have the same levels), so that a sampler can
    // produce a run of equal samples at once. `tick` follows the same order
    // as the calls above. Never less than tick + 1, which is what a source
    // that cannot tell answers (it may sample at ticks of its own).
    virtual uint64_t nextChangeTick48(uint64_t tick) { return tick + 1; }

    // The levels at `count` ticks, `first` and every `period` (at least 1)
    // ticks after it, into out[0..count): what levelsAtTick48 gives at each
    // tick, in one call, so that a sampler fills a packet at once. The ticks
    // follow the order rule above. A source that holds its changes in a list
    // can walk the list here without a call per run of equal samples.
    virtual void sampleTicks48(uint64_t first, uint64_t period, size_t count, uint8_t* out)
    {
        size_t i = 0;
        uint64_t tick = first;
        while (i < count) {
            const uint8_t value = levelsAtTick48(tick);
            const uint64_t until = std::max(nextChangeTick48(tick), tick + 1);
            do {
                out[i++] = value;
                tick += period;
            } while (i < count && tick < until);
        }
    }
};

} // namespace morvek::sim
