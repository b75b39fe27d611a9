// Trigger conditions on transfer events, written as short expressions:
//
//   nack                      a NACK of an address or of a written byte
//   nack=addr addr=0x50 w     a write to 0x50 whose address byte no device acknowledged
//   addr=0x3c w               every write addressed to 0x3C
//   data=0x50:w:12 34 ?? 56   those bytes, in a row, in a write to 0x50 (?? is any byte)
//   data=0x50:w:^00 1f        a write to 0x50 whose data begins with 00 1F
//   error=stuck,no-stop       a line stuck low, or a transfer that never ends
//   stretch>200us             a transfer whose longest clock stretch exceeds 200 us
//   rate<90k rate>110k        a transfer clocked outside 90 kHz .. 110 kHz
//   lost                      samples that never reached the host
//
// docs/triggers.md has the whole grammar. A parsed condition keeps its
// figures in seconds and hertz; the matcher turns them into samples at the
// rate of the events it watches. Plain C++, no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "TransferEvent.h"

namespace morvek {

// A bus error's bit in TriggerCondition::errors.
constexpr uint8_t busErrorBit(BusError e)
{
    return static_cast<uint8_t>(1u << int(e));
}

struct TriggerCondition
{
    enum class Kind : uint8_t
    {
        Nack,    // an address byte or a written byte not acknowledged
        Address, // a message addressed to one device
        Data,    // a run of bytes inside one message
        Error,   // a bus error of one of the chosen kinds
        Stretch, // a transfer's longest clock stretch beyond a time
        Rate,    // a transfer's SCL rate below or above a limit
        Lost,    // samples lost
    };
    enum class NackOf : uint8_t
    {
        Either,
        Address,
        Data, // a written byte: a master ending a read with a NACK is no refusal
    };
    enum class Direction : uint8_t
    {
        Either,
        Read,
        Write,
    };

    // The longest byte run a data condition can wait for.
    static constexpr size_t MaxDataBytes = 64;

    Kind kind = Kind::Nack;
    NackOf nackOf = NackOf::Either;
    Direction direction = Direction::Either;
    // Nack, Address, Data: the device, 7 bits or (tenBit) 10 bits.
    bool hasAddress = false;
    bool tenBit = false;
    uint16_t address = 0;
    // Data: the bytes, each compared as (byte & mask) == value; a mask of 0
    // is a wildcard.
    uint8_t dataLength = 0;
    bool dataFromFirst = false; // the run must begin at the message's first data byte
    std::array<uint8_t, MaxDataBytes> dataValue{};
    std::array<uint8_t, MaxDataBytes> dataMask{};
    // Error: one bit per BusError (1 << error); ByteCutByStart and so on.
    uint8_t errors = 0;
    // Stretch: fires above this many seconds.
    double stretchSeconds = 0;
    // Rate: fires below rateBelow or above rateAbove (0 where not given), Hz.
    double rateBelow = 0;
    double rateAbove = 0;

    static constexpr uint8_t errorBit(BusError e) { return busErrorBit(e); }
    static constexpr uint8_t AllErrors =
        busErrorBit(BusError::ByteCutByStart) | busErrorBit(BusError::ByteCutByStop) |
        busErrorBit(BusError::NoStop) | busErrorBit(BusError::SdaStuckLow) |
        busErrorBit(BusError::SclStuckLow);
};

// Where an expression went wrong: a column (1-based, in characters) and what
// was expected there.
struct TriggerError
{
    size_t column = 0;
    std::string message;
};

// Reads one condition. On success fills `condition` and returns true; on a
// malformed expression returns false with `error` naming the column.
// Keywords, hex digits and units are taken in either case.
bool parseTriggerCondition(std::string_view expression, TriggerCondition& condition,
                           TriggerError& error);

// The error as a user sees it:
//   trigger "stretch>200": column 12: expected a unit after 200: s, ms, us or ns
//     stretch>200
//                ^
std::string formatTriggerError(std::string_view expression, const TriggerError& error);

// The condition in the grammar's own spelling (lower case, hex addresses and
// bytes, the shortest exact unit): what a hit names as having fired, and
// what parseTriggerCondition() reads back to the same condition.
std::string describeTriggerCondition(const TriggerCondition& condition);

bool operator==(const TriggerCondition& a, const TriggerCondition& b);
inline bool operator!=(const TriggerCondition& a, const TriggerCondition& b)
{
    return !(a == b);
}

} // namespace morvek
