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
};

} // namespace morvek::sim
