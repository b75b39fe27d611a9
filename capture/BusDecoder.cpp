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

// The two tables fused for the fast path, one row per change of the lines.
// Index: (assembler state * 4 + line state) * 4 + new levels. Built from the
// same tables the reference path walks.
struct FusedStep
{
    uint8_t next;      // assembler state * 4 + line state after the change
    uint8_t marker;    // 0x13 or 0x14 when the step writes a marker, else 0
    uint8_t markerLen; // 2 with a marker, else 0
    uint8_t takes;     // 1 when the step takes a bit
    uint8_t bit;       // the level of that bit
    uint8_t keeps;     // 0 when the step restarts the bit counter (a start), else 0xFF
    uint8_t unused[2];
};

constexpr std::array<FusedStep, 64> makeFusedTable()
{
    std::array<FusedStep, 64> table{};
    for (int a = 0; a < 4; ++a) {
        for (int l = 0; l < 4; ++l) {
            for (int to = 0; to < 4; ++to) {
                const auto state = static_cast<BusDecoder::AssemblerState>(a);
                const auto line = static_cast<BusDecoder::LineState>(l);
                FusedStep& f = table[(a * 4 + l) * 4 + to];
                if (to == l) {
                    f = {static_cast<uint8_t>(a * 4 + l), 0, 0, 0, 0, 0xFF, {}};
                    continue;
                }
                const BusDecoder::LineStep ls = BusDecoder::lineStep(line, to & 1, to >> 1);
                AssemblerStep as{Action::None, state};
                if (ls.event != BusDecoder::NoEvent) {
                    as = assemblerStep(state, ls.event);
                }
                f.next = static_cast<uint8_t>(as.next * 4 + ls.next);
                f.marker = as.action == Action::WriteStart  ? 0x13
                           : as.action == Action::WriteStop ? 0x14
                                                            : 0;
                f.markerLen = f.marker != 0 ? 2 : 0;
                f.takes = as.action == Action::TakeBit0 || as.action == Action::TakeBit1;
                f.bit = as.action == Action::TakeBit1;
                f.keeps = as.action != Action::WriteStart ? 0xFF : 0;
            }
        }
    }
    return table;
}

constexpr std::array<FusedStep, 64> fusedTable = makeFusedTable();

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
// Not inlined: keeps the per-change loop of decodeBlock small enough for the
// registers; it is called once per run of unchanged samples, not per sample.
[[gnu::noinline]] int findChange(const uint8_t* block, int i, int n, uint8_t mask, uint8_t ref)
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
    // One pin for both lines cannot carry I2C (no start condition can occur);
    // the plain walk handles that case, and a state carried over from other pins.
    if (sdaBit == sclBit) {
        return decodeBlockReference(block, length, stream, sdaBit, sclBit);
    }
    output_ = stream;
    const uint8_t mask = static_cast<uint8_t>(1u << sdaBit | 1u << sclBit);
    // Sample byte -> new levels (SDA + 2 * SCL).
    uint8_t levelsOf[256];
    for (unsigned b = 0; b < 256; ++b) {
        levelsOf[b] = static_cast<uint8_t>(((b >> sdaBit) & 1) | ((b >> sclBit) & 1) << 1);
    }
    constexpr uint64_t ones = 0x0101010101010101ull;

    int pos = 0;
    unsigned state = assemblerState_ * 4u + lineState_;
    unsigned counter = static_cast<unsigned>(bitCounter_);
    unsigned shift = shiftRegister_;

    const unsigned line = lineState_;
    const int first = findChange(
        block, 0, length, mask, static_cast<uint8_t>((line & 1) << sdaBit | (line >> 1) << sclBit));
    // Walked by pointer: the search for the next change is the loop's longest
    // chain of dependent instructions, and an index would add to it.
    const uint8_t* p = block + first;
    const uint8_t* const end = block + length;
    while (p < end) {
        // Sample *p changes the lines: the clock, or the data while the clock
        // is high (or the data at all, when found by findChange).
        const unsigned b = *p;
        const FusedStep step = fusedTable[state * 4 + levelsOf[b]];
        state = step.next;

        // The entry, computed without branches: a marker (00 13 / 00 14), the
        // byte completed by its acknowledge clock (b, or 00 00 for 00), or
        // nothing. Two bytes are always stored and `pos` advances by the
        // entry's length; the spare store stays inside the buffer because
        // before the sample at p at most 2 * (p - block) bytes have been written.
        counter += step.takes;
        const unsigned ack = (counter + 7) >> 4; // the ninth clock
        const unsigned ackMask = 0u - ack;
        const unsigned dataMask = 0u - (step.takes & (ack ^ 1));
        const unsigned shifted = ((shift << 1) | step.bit) & 0xFF;
        shift = (shift & ~dataMask) | (shifted & dataMask);
        stream[pos] = static_cast<uint8_t>(shift & ackMask);
        stream[pos + 1] = static_cast<uint8_t>(step.marker & ~ackMask);
        pos += static_cast<int>(step.markerLen + ack + (ack & (shift == 0)));
        counter &= ~ackMask & step.keeps;

        // The next change: compare each of the next eight samples with the one
        // before it (two overlapping loads); past those, compare runs with this
        // sample's levels.
        if (end - p >= 9) {
            const uint64_t before = load64(p);
            const uint64_t after = load64(p + 1);
            const uint64_t x = before ^ after;
            // A data change while the clock stays low is no event: skipping
            // it leaves only the recorded data level behind, and that is put
            // right at the end of the block.
            const uint64_t changed =
                ((x >> sclBit) | ((x >> sdaBit) & (before >> sclBit) & (after >> sclBit))) & ones;
            if (changed != 0) {
                p += 1 + firstByte(changed);
                continue;
            }
            p = block +
                findChange(block, int(p - block) + 9, length, mask, static_cast<uint8_t>(b & mask));
        } else {
            p = block +
                findChange(block, int(p - block) + 1, length, mask, static_cast<uint8_t>(b & mask));
        }
    }

    if (length > 0) {
        // The line state is always the levels of the latest sample.
        state = (state & ~3u) | levelsOf[block[length - 1]];
    }
    lineState_ = static_cast<LineState>(state & 3);
    recordedSymbol_ = symbolOf(lineState_);
    assemblerState_ = static_cast<AssemblerState>(state >> 2);
    bitCounter_ = static_cast<int32_t>(counter);
    shiftRegister_ = static_cast<uint8_t>(shift);
    writePosition_ = pos;
    return pos;
}

} // namespace morvek
