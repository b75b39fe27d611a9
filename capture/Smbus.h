// SMBus packet error checking: the CRC-8 that SMBus 2.0 (section 5.4.1.4)
// appends to a transfer, over every byte on the wire from the first address
// byte on, the address byte after a repeated start included. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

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
};

// Checks the last of a transfer's `count` wire bytes as the PEC of the others.
Pec checkPec(const uint8_t* bytes, size_t count);

// "PEC ok", "PEC bad"; empty for TooShort.
const char* pecName(Pec pec);

} // namespace morvek::smbus
