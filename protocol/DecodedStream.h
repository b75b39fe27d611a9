// The decoded stream's entries, as BusDecoder writes them and StreamRenderer,
// the fuzzer and the tests read them: a byte other than 00 is a data byte; 00
// opens a two-byte entry whose second byte says what it is.
#pragma once

#include <cstdint>

namespace morvek::stream {

inline constexpr uint8_t Escape = 0x00;      // opens a two-byte entry
inline constexpr uint8_t DataZero = 0x00;    // 00 00: the data byte 00
inline constexpr uint8_t StartMarker = 0x13; // 00 13: start or repeated start
inline constexpr uint8_t StopMarker = 0x14;  // 00 14: stop

} // namespace morvek::stream
