// What the emulated chip sees on its port B pins, as a function of time.
#pragma once

#include <cstdint>

namespace morvek::sim {

class PortSource
{
public:
    virtual ~PortSource() = default;
    // Levels of PB0..PB7 (bit n = pin n, 1 = high) at instruction cycle `cycle`
    // (12 MHz) counted from the moment the probe was plugged in. Calls come in
    // non-decreasing order of `cycle`; an implementation may rely on that.
    virtual uint8_t levelsAt(uint64_t cycle) = 0;
    // The same at tick `tick` of a 48 MHz clock (4 ticks per instruction cycle),
    // for samplers faster than the CPU. Calls come in non-decreasing order of
    // time, mixed with levelsAt().
    virtual uint8_t levelsAtTick48(uint64_t tick) { return levelsAt(tick / 4); }
    // The first 48 MHz tick after `tick` at which the levels may differ from
    // those at `tick`; a sampler may take the levels as constant until then.
    // By default the end of the instruction cycle that `tick` falls in.
    virtual uint64_t nextChangeTick48(uint64_t tick) { return (tick / 4 + 1) * 4; }
};

} // namespace morvek::sim
