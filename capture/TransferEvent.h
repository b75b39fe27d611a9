// The event decoder's output: what happened on the bus, where in the sample
// stream it happened, and what the log text leaves out (acknowledge bits,
// read/write, 10-bit addresses, bus errors, clock figures, lost samples).
//
// A sample index counts samples since the capture began (lost samples
// included, so index / sample rate is always the time since the beginning).
#pragma once

#include <cstdint>

namespace morvek {

enum class EventKind : uint8_t
{
    Start,         // clock high, data falling, outside a transfer
    RepeatedStart, // the same inside a transfer
    Stop,          // clock high, data rising
    Address,       // the first byte after a start (and the second of a 10-bit write)
    Data,          // any other byte
    Error,         // see BusError
    Lost,          // samples that never reached the host
};

enum class BusError : uint8_t
{
    None,
    ByteCutByStart, // a (repeated) start before the ninth clock of a byte
    ByteCutByStop,  // a stop before the ninth clock of a byte
    NoStop,         // a transfer that never ends: an idle bus or the end of the capture
    SdaStuckLow,    // data low while the clock is high, for longer than the stuck time
    SclStuckLow,    // clock low for longer than the stuck time
};

// Event flags.
namespace event {
inline constexpr uint8_t Nack = 0x01;        // Address/Data: the ninth bit was high
inline constexpr uint8_t Read = 0x02;        // Address/Data: the message reads from the slave
inline constexpr uint8_t TenBit = 0x04;      // Address/Data: a 10-bit address (11110xx)
inline constexpr uint8_t GeneralCall = 0x08; // Address/Data: address byte 00
inline constexpr uint8_t Exact = 0x10;       // Lost: the count is exact, not the host's estimate
} // namespace event

struct TransferEvent
{
    // Start/RepeatedStart/Stop: the sample at which data changed with the
    // clock high. Address/Data: the first clock rise of the byte. Error: where
    // the fault shows (the cutting start or stop; where a line went low; the
    // last sample of a transfer without a stop). Lost: where the gap falls.
    uint64_t sample = 0;
    // Address/Data: samples from the first clock rise to the ninth clock's
    // fall. Lost: samples lost (an estimate unless event::Exact). Error: for a
    // cut byte, the bits it had.
    uint64_t count = 0;
    // Stop, and the NoStop error that closes a transfer: the transfer's clock
    // period in samples (0 when it had fewer than two clocks) and its longest
    // clock stretch (the longest clock-low phase beyond the usual one).
    float clockPeriod = 0;
    uint32_t stretch = 0;
    // Address/Data: the message's address, 7 bits, or 10 bits with
    // event::TenBit (the high two bits alone while the second byte is unseen).
    uint16_t address = 0;
    EventKind kind = EventKind::Start;
    uint8_t value = 0; // Address/Data: the byte on the wire
    uint8_t flags = 0;
    BusError error = BusError::None;

    bool nack() const { return (flags & event::Nack) != 0; }
    bool read() const { return (flags & event::Read) != 0; }
    bool isByte() const { return kind == EventKind::Address || kind == EventKind::Data; }
};

// Short English names for the bus errors: "byte cut by start", ...
const char* busErrorName(BusError error);

} // namespace morvek
