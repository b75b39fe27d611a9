// SMBus packet error checking: the CRC-8 that SMBus 2.0 (section 5.4.1.4)
// appends to a transfer, over every byte on the wire from the first address
// byte on, the address byte after a repeated start included. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TransferEvent.h"

namespace morvek::smbus {

// CRC-8 with the polynomial x^8 + x^2 + x + 1 (0x07), no reflection, starting
// from 0 and with nothing added at the end: the PEC of `bytes`.
uint8_t crc8(const uint8_t* bytes, size_t count, uint8_t crc = 0);

enum class Pec : uint8_t
{
    // Fewer than three bytes: an address, a byte and the PEC at the least
    // (a quick command or a plain address poll carries none).
    TooShort,
    Ok,  // the last byte is the CRC of those before it
    Bad, // it is not
         // Not checked: the transfer was cut (begun before the capture, an
         // error inside it, no stop), so its last byte need not be its last.
    Unchecked,
};

// Checks the last of a transfer's `count` wire bytes as the PEC of the others.
Pec checkPec(const uint8_t* bytes, size_t count);

// The verdict on one transfer as the event formats hold it: `events` from
// its start to its last byte, `closing` the event that ended it (null when
// something else cut it off), `errorInside` when a byte of it was cut
// short. Only a transfer seen whole is checked: begun at a Start, closed by
// a Stop, every byte with its address.
Pec transferPec(const TransferEvent* events, size_t count, const TransferEvent* closing,
                bool errorInside);

// The same verdicts over a stream of events that nobody holds by transfer
// (the CSV rows, the statistics), cut into pieces of any size.
class PecWatch
{
public:
    // The next event; true when it ends a transfer, with the verdict in
    // `pec` and the transfer's last byte (the PEC itself, for Ok and Bad) in
    // `lastByte`.
    bool take(const TransferEvent& e, Pec& pec, TransferEvent& lastByte);

private:
    // Ends the open transfer; always true.
    bool close(const TransferEvent* closing, Pec& pec, TransferEvent& lastByte);

    bool open_ = false;
    bool errorInside_ = false;
    std::vector<TransferEvent> events_;
};

// What the statistics count.
struct PecCounts
{
    uint64_t ok = 0;
    uint64_t bad = 0;
    uint64_t tooShort = 0;
    uint64_t unchecked = 0;

    void add(Pec pec);
};

} // namespace morvek::smbus
