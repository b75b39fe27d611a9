#include "Smbus.h"

#include <array>

namespace morvek::smbus {

namespace {

// A byte at a time: the remainder of each byte value shifted through the
// polynomial eight times.
constexpr std::array<uint8_t, 256> makeTable()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        auto r = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            r = static_cast<uint8_t>((r & 0x80) != 0 ? (r << 1) ^ 0x07 : r << 1);
        }
        table[size_t(i)] = r;
    }
    return table;
}

constexpr std::array<uint8_t, 256> table = makeTable();

} // namespace

uint8_t crc8(const uint8_t* bytes, size_t count, uint8_t crc)
{
    for (size_t i = 0; i < count; ++i) {
        crc = table[crc ^ bytes[i]];
    }
    return crc;
}

Pec checkPec(const uint8_t* bytes, size_t count)
{
    if (count < 3) {
        return Pec::TooShort;
    }
    return crc8(bytes, count - 1) == bytes[count - 1] ? Pec::Ok : Pec::Bad;
}

const char* pecName(Pec pec)
{
    switch (pec) {
    case Pec::Ok:
        return "PEC ok";
    case Pec::Bad:
        return "PEC bad";
    case Pec::TooShort:
        break;
    }
    return "";
}

} // namespace morvek::smbus
