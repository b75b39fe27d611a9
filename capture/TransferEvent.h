// The event decoder's output: what happened on the bus, where in the sample
// stream it happened, and what the log text leaves out (acknowledge bits,
// read/write, 10-bit addresses, bus errors, clock figures, lost samples).
//
// A sample index counts samples since the capture began (lost samples
// included, so index / sample rate is always the time since the beginning).
#pragma once

#include <cstdint>
#include <cstring>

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
    // The capture began inside a transfer: the lines at its first sample
    // looked like a start, but the start itself came before it. The bytes up
    // to the next start or stop are Data with event::Unaddressed.
    PartialStart,
    // The capture ended inside a transfer (not a fault of the bus): closes
    // it as a NoStop error would, with the clock figures.
    PartialEnd,
    // A capture begins here (only where one store holds several captures):
    // captureRate(), count = its first sample's time of day in nanoseconds
    // since 1970 (UTC, as int64_t), address = the SDA pin, value = the SCL
    // pin. The events after it, up to the next one, are at its rate.
    Capture,
};

enum class BusError : uint8_t
{
    None,
    ByteCutByStart, // a (repeated) start before the ninth clock of a byte
    ByteCutByStop,  // a stop before the ninth clock of a byte
    NoStop,         // a transfer that never ends: the bus went idle inside it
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
// Data: a byte of the message the capture began in; its address and
// direction were never seen (address is 0, event::Read is never set).
inline constexpr uint8_t Unaddressed = 0x20;
} // namespace event

struct TransferEvent
{
    // Start/RepeatedStart/Stop: the sample at which data changed with the
    // clock high. Address/Data: the first clock rise of the byte. Error: where
    // the fault shows (the cutting start or stop; where a line went low; the
    // last sample of a transfer without a stop). Lost: where the gap falls.
    // PartialStart: the capture's first sample; PartialEnd: its last.
    // Capture: the capture's first sample.
    uint64_t sample = 0;
    // Address/Data: samples from the first clock rise to the ninth clock's
    // fall. Lost: samples lost (an estimate unless event::Exact). Error: for a
    // cut byte, the bits it had. Capture: see EventKind::Capture.
    uint64_t count = 0;
    // Stop, and the NoStop error or PartialEnd that closes a transfer: the
    // transfer's clock period in samples (0 when it had fewer than two
    // clocks) and its longest clock stretch (the longest clock-low phase
    // beyond the usual one). Capture: the rate (captureRate()).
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
    bool unaddressed() const { return (flags & event::Unaddressed) != 0; }

    // A Capture event's sample rate. It needs a double's precision (the
    // waveform engine's rates are not whole numbers) and has the eight bytes
    // of clockPeriod and stretch, which a Capture event does not use, so that
    // every event stays 32 bytes.
    double captureRate() const
    {
        uint32_t low = 0;
        std::memcpy(&low, &clockPeriod, sizeof low);
        const uint64_t bits = uint64_t(stretch) << 32 | low;
        double rate = 0;
        std::memcpy(&rate, &bits, sizeof rate);
        return rate;
    }
    void setCaptureRate(double rate)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &rate, sizeof bits);
        const auto low = static_cast<uint32_t>(bits);
        std::memcpy(&clockPeriod, &low, sizeof low);
        stretch = static_cast<uint32_t>(bits >> 32);
    }
};

static_assert(sizeof(float) == sizeof(uint32_t));

// Short English names for the bus errors: "byte cut by start", ...
const char* busErrorName(BusError error);

} // namespace morvek
