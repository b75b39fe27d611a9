// Line events and the byte assembler. Output of this stage: the decoded stream
// (see BusDecoder.h for its entries).
#include "BusDecoder.h"

#include <array>
#include <bit>
#include <cstring>

namespace morvek {

namespace {

// What the assembler does on one event.
enum class Action : uint8_t
{
    None,
    WriteStart, // 00 13, and the bit counter starts afresh
    WriteStop,  // 00 14
    TakeBit0,
    TakeBit1,
};

struct AssemblerStep
{
    Action action;
    BusDecoder::AssemblerState next;
};

// The assembler's table: I2C framing on bus events.
constexpr AssemblerStep assemblerStep(BusDecoder::AssemblerState state, int event)
{
    using D = BusDecoder;
    switch (state) {
    case D::Idle:
        // Outside a transfer all clock activity is ignored until clock high, data falling.
        if (event == D::StartCondition) {
            return {Action::WriteStart, D::AwaitClock};
        }
        return {Action::None, D::Idle};
    case D::AwaitClock:
        // Clock low: wait for the clock to rise (its data level is the bit) or a stop.
        switch (event) {
        case D::ClockRiseLow:
            return {Action::None, D::ZeroBit};
        case D::ClockRiseHigh:
            return {Action::None, D::OneBit};
        case D::StopCondition:
            return {Action::WriteStop, D::Idle};
        default: // the clock fall right after a start condition
            return {Action::None, D::AwaitClock};
        }
    case D::ZeroBit:
        // Clock high, data low: either the clock falls (a 0 bit) or data rises (a stop).
        switch (event) {
        case D::ClockFallLow:
            return {Action::TakeBit0, D::AwaitClock};
        case D::StopCondition:
            return {Action::WriteStop, D::Idle};
        default:
            return {Action::None, D::ZeroBit};
        }
    case D::OneBit:
        // Clock high, data high: either the clock falls (a 1 bit) or data falls
        // (a repeated start, which drops the bits of an unfinished byte).
        switch (event) {
        case D::ClockFallHigh:
            return {Action::TakeBit1, D::AwaitClock};
        case D::StartCondition:
            return {Action::WriteStart, D::AwaitClock};
        default:
            return {Action::None, D::OneBit};
        }
    }
    return {Action::None, state};
}

// The two tables fused for the fast path: index assembler state * 16 + line
// state * 4 + new levels; entry action << 4 | next assembler state << 2 | next
// line state. Built from the same tables the reference path walks.
constexpr std::array<uint8_t, 64> makeFusedTable()
{
    std::array<uint8_t, 64> table{};
    for (int a = 0; a < 4; ++a) {
        for (int l = 0; l < 4; ++l) {
            for (int to = 0; to < 4; ++to) {
                const auto line = static_cast<BusDecoder::LineState>(l);
                BusDecoder::LineStep ls = BusDecoder::lineStep(line, to & 1, to >> 1);
                AssemblerStep as{Action::None, static_cast<BusDecoder::AssemblerState>(a)};
                if (to != l && ls.event != BusDecoder::NoEvent) {
                    as = assemblerStep(static_cast<BusDecoder::AssemblerState>(a), ls.event);
                }
                if (to == l) {
                    ls.next = line;
                }
                table[a * 16 + l * 4 + to] = static_cast<uint8_t>(static_cast<int>(as.action) << 4 |
                                                                  static_cast<int>(as.next) << 2 |
                                                                  static_cast<int>(ls.next));
            }
        }
    }
    return table;
}

constexpr std::array<uint8_t, 64> fusedTable = makeFusedTable();

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline int firstByte(uint64_t diff)
{
    return std::countr_zero(diff) / 8;
}

// Index of the first sample in [i, n) whose masked bits differ from `ref`, or n.
// An idle bus is the common case, so whole runs are compared 32 bytes at a time.
inline int findChange(const uint8_t* block, int i, int n, uint8_t mask, uint8_t ref)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    const uint64_t m = ones * mask;
    const uint64_t r = ones * ref;
    while (i + 32 <= n) {
        const uint64_t d0 = (load64(block + i) ^ r) & m;
        const uint64_t d1 = (load64(block + i + 8) ^ r) & m;
        const uint64_t d2 = (load64(block + i + 16) ^ r) & m;
        const uint64_t d3 = (load64(block + i + 24) ^ r) & m;
        if ((d0 | d1 | d2 | d3) != 0) {
            if (d0 != 0) {
                return i + firstByte(d0);
            }
            if (d1 != 0) {
                return i + 8 + firstByte(d1);
            }
            if (d2 != 0) {
                return i + 16 + firstByte(d2);
            }
            return i + 24 + firstByte(d3);
        }
        i += 32;
    }
    while (i + 8 <= n) {
        const uint64_t d = (load64(block + i) ^ r) & m;
        if (d != 0) {
            return i + firstByte(d);
        }
        i += 8;
    }
    while (i < n && ((block[i] ^ ref) & mask) == 0) {
        ++i;
    }
    return i;
}

constexpr int symbolOf(BusDecoder::LineState state)
{
    return (state & 1) * 0x40 + (state >> 1) * 0x20;
}

} // namespace

void BusDecoder::putLevels(int sda, int scl)
{
    // Line events out: at most one per change of the two lines.
    const int symbol = sda * 0x40 + scl * 0x20;
    if (symbol == recordedSymbol_) {
        return;
    }
    recordedSymbol_ = symbol;
    const LineStep step = lineStep(lineState_, sda, scl);
    if (step.event != NoEvent) {
        putEvent(step.event);
    }
    lineState_ = step.next;
}

void BusDecoder::putEvent(int event)
{
    // Decoded-stream entries out: data bytes at the ninth clock's fall, markers
    // at start, repeated start and stop.
    const AssemblerStep step = assemblerStep(assemblerState_, event);
    switch (step.action) {
    case Action::None:
        break;
    case Action::WriteStart:
        write(0x00);
        write(0x13);
        bitCounter_ = 0;
        break;
    case Action::WriteStop:
        write(0x00);
        write(0x14);
        break;
    case Action::TakeBit0:
        takeBit(0);
        break;
    case Action::TakeBit1:
        takeBit(1);
        break;
    }
    assemblerState_ = step.next;
}

void BusDecoder::takeBit(int bit)
{
    ++bitCounter_;
    if (bitCounter_ <= 8) {
        shiftRegister_ = static_cast<uint8_t>(shiftRegister_ << 1 | bit);
        return;
    }
    // The ninth clock is the acknowledge: the byte is written whether or not
    // the receiver acknowledged it.
    bitCounter_ = 0;
    if (shiftRegister_ == 0) {
        write(0x00);
    }
    write(shiftRegister_);
}

void BusDecoder::write(uint8_t byte)
{
    if (output_ != nullptr) {
        output_[writePosition_] = byte;
    }
    ++writePosition_;
}

int BusDecoder::decodeBlockReference(const uint8_t* block, int length, uint8_t* stream, int sdaBit,
                                     int sclBit)
{
    setOutput(stream);
    for (int i = 0; i < length; ++i) {
        const int b = block[i];
        putLevels((b >> sdaBit) & 1, (b >> sclBit) & 1);
    }
    return writePosition_;
}

int BusDecoder::decodeBlock(const uint8_t* block, int length, uint8_t* stream, int sdaBit,
                            int sclBit)
{
    output_ = stream;
    int pos = 0;
    int line = lineState_;
    int assembler = assemblerState_;
    int counter = bitCounter_;
    unsigned shift = shiftRegister_;
    const uint8_t mask = static_cast<uint8_t>(1u << sdaBit | 1u << sclBit);
    const bool sharedBit = sdaBit == sclBit;

    int i = 0;
    while (i < length) {
        // With SDA and SCL on one pin, only both-low and both-high occur; a
        // state carried over from other pins matches no sample and the next
        // sample is a change.
        if (!sharedBit || line == BothLow || line == BothHigh) {
            const uint8_t ref = static_cast<uint8_t>((line & 1) << sdaBit | (line >> 1) << sclBit);
            i = findChange(block, i, length, mask, ref);
            if (i == length) {
                break;
            }
        }
        const int b = block[i++];
        const int to = ((b >> sdaBit) & 1) | ((b >> sclBit) & 1) << 1;
        const uint8_t entry = fusedTable[assembler * 16 + line * 4 + to];
        line = entry & 3;
        assembler = (entry >> 2) & 3;
        switch (static_cast<Action>(entry >> 4)) {
        case Action::None:
            break;
        case Action::WriteStart:
            stream[pos] = 0x00;
            stream[pos + 1] = 0x13;
            pos += 2;
            counter = 0;
            break;
        case Action::WriteStop:
            stream[pos] = 0x00;
            stream[pos + 1] = 0x14;
            pos += 2;
            break;
        case Action::TakeBit0:
        case Action::TakeBit1:
            ++counter;
            if (counter <= 8) {
                shift = ((shift << 1) | (entry >> 4 == static_cast<int>(Action::TakeBit1))) & 0xFF;
            } else {
                counter = 0;
                if (shift == 0) {
                    stream[pos++] = 0x00;
                }
                stream[pos++] = static_cast<uint8_t>(shift);
            }
            break;
        }
    }

    lineState_ = static_cast<LineState>(line);
    recordedSymbol_ = symbolOf(lineState_);
    assemblerState_ = static_cast<AssemblerState>(assembler);
    bitCounter_ = counter;
    shiftRegister_ = static_cast<uint8_t>(shift);
    writePosition_ = pos;
    return pos;
}

} // namespace morvek
