// Transfer events written by hand, field by field, for the tests of what is
// made of them (the formats and their additions).
#pragma once

#include <cstdint>

#include "TransferEvent.h"

namespace morvek::test {

inline TransferEvent ev(EventKind kind, uint64_t sample)
{
    TransferEvent e;
    e.kind = kind;
    e.sample = sample;
    return e;
}

inline TransferEvent byteEv(EventKind kind, uint64_t sample, uint8_t value, uint16_t address,
                            uint8_t flags)
{
    TransferEvent e = ev(kind, sample);
    e.value = value;
    e.address = address;
    e.flags = flags;
    return e;
}

// A transfer's stop (or the start of the next), with its clock figures.
inline TransferEvent closing(EventKind kind, uint64_t sample, float period, uint32_t stretch,
                             BusError error = BusError::None)
{
    TransferEvent e = ev(kind, sample);
    e.clockPeriod = period;
    e.stretch = stretch;
    e.error = error;
    return e;
}

inline TransferEvent errorEv(BusError error, uint64_t sample, uint64_t count = 0)
{
    TransferEvent e = ev(EventKind::Error, sample);
    e.error = error;
    e.count = count;
    return e;
}

} // namespace morvek::test
