// Line events and the byte assembler. Output of this stage: the decoded stream
// (see BusDecoder.h for its entries).
#include "BusDecoder.h"

#include "DecodedStream.h"
#include "LineMasks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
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

// The fast path's tables: the line-event detector, the assembler and its bit
// counter fused into one machine of 144 states (bit counter 0..8 x assembler
// state x line state), so that a change of the lines costs one table load on
// the chain of dependent instructions instead of a lookup plus the counter
// arithmetic. Built from the same functions the reference path walks.
//
// Each table is indexed [new levels][state]: the new levels pick a row that
// does not depend on the previous step, and the state is the byte offset of
// its step within the row, so the next step's address is the row plus the
// last load's result.
constexpr int CounterValues = 9; // 0..8; the ninth clock wraps it to 0
constexpr int MachineStates = CounterValues * 4 * 4;

constexpr unsigned machineState(int counter, int assembler, int line)
{
    return static_cast<unsigned>((counter * 4 + assembler) * 4 + line);
}

// One step for one change, or two for two changes in a row. Two changes never
// take two bits (each bit is taken at a clock fall, and the clock rises in
// between), and never both write a marker and take a bit (a marker needs the
// clock high on both sides of its change, and it leaves the assembler where a
// clock fall takes nothing), so one step writes at most: the completed data
// byte, or one or two markers. Its entry is stored as four bytes
// `byte marker1 00 marker2`, of which `length` count; the last four bytes of
// a step are laid out so that one load and mask give that word (the `length`
// byte masked to 00).
struct MachineStep
{
    uint16_t next;    // offset of the next state's step in a row: machineState() * 8
    uint8_t shiftBy;  // 1 when a data bit (bits 1..8) enters the shift register
    uint8_t bit;      // that bit
    uint8_t byteMask; // 0xFF on the ninth clock: the shift register is the entry
    uint8_t marker1;  // StartMarker / StopMarker, else 0
    uint8_t length;   // stream bytes: 4 or 2 for markers, 1 for a data byte, or 0;
                      // one more for the data byte 00 (written 00 00)
    uint8_t marker2;  // the second change's marker when both changes write one
};
constexpr unsigned StepSize = 8;
static_assert(sizeof(MachineStep) == StepSize, "one step per load");

// What one change does from one state.
struct SingleChange
{
    unsigned next; // machineState()
    uint8_t shiftBy;
    uint8_t bit;
    bool writesByte;
    uint8_t marker;
};

constexpr SingleChange change(unsigned state, int to)
{
    const int counter = int(state >> 4);
    const int line = int(state & 3);
    SingleChange out{state, 0, 0, false, 0};
    if (to == line) {
        return out; // no change, no step
    }
    const BusDecoder::LineStep ls =
        BusDecoder::lineStep(static_cast<BusDecoder::LineState>(line), to & 1, to >> 1);
    AssemblerStep as{Action::None, static_cast<BusDecoder::AssemblerState>((state >> 2) & 3)};
    if (ls.event != BusDecoder::NoEvent) {
        as = assemblerStep(as.next, ls.event);
    }
    int nextCounter = counter;
    switch (as.action) {
    case Action::None:
        break;
    case Action::WriteStart:
        out.marker = stream::StartMarker;
        nextCounter = 0;
        break;
    case Action::WriteStop:
        out.marker = stream::StopMarker;
        break;
    case Action::TakeBit0:
    case Action::TakeBit1:
        // As takeBit: bits 1..8 shift in, the ninth writes the byte.
        if (++nextCounter <= 8) {
            out.shiftBy = 1;
            out.bit = as.action == Action::TakeBit1;
        } else {
            nextCounter = 0;
            out.writesByte = true;
        }
        break;
    }
    out.next = machineState(nextCounter, as.next, ls.next);
    return out;
}

using SingleTable = std::array<std::array<MachineStep, MachineStates>, 4>;
using PairTable = std::array<std::array<MachineStep, MachineStates>, 16>;

// The claim above, for two changes.
constexpr bool fitsOneStep(const SingleChange& first, const SingleChange& second)
{
    const int bits = first.shiftBy + first.writesByte + second.shiftBy + second.writesByte;
    return bits <= 1 && (bits == 0 || (first.marker == 0 && second.marker == 0));
}

constexpr MachineStep stepOf(const SingleChange& first, const SingleChange& second)
{
    MachineStep m{
        .next = static_cast<uint16_t>(second.next * StepSize),
        .shiftBy = static_cast<uint8_t>(first.shiftBy + second.shiftBy),
        .bit = static_cast<uint8_t>(first.bit + second.bit),
        .byteMask = static_cast<uint8_t>(first.writesByte || second.writesByte ? 0xFF : 0),
        .marker1 = first.marker != 0 ? first.marker : second.marker,
        .length = 0,
        .marker2 = first.marker != 0 ? second.marker : uint8_t(0),
    };
    m.length =
        static_cast<uint8_t>(m.byteMask != 0 ? 1 : (m.marker1 != 0) * 2 + (m.marker2 != 0) * 2);
    return m;
}

constexpr SingleTable makeSingleTable()
{
    SingleTable table{};
    for (unsigned s = 0; s < MachineStates; ++s) {
        for (int to = 0; to < 4; ++to) {
            table[to][s] = stepOf(change(s, to), SingleChange{change(s, to).next, 0, 0, false, 0});
        }
    }
    return table;
}

constexpr PairTable makePairTable()
{
    PairTable table{};
    for (unsigned s = 0; s < MachineStates; ++s) {
        for (int first = 0; first < 4; ++first) {
            for (int second = 0; second < 4; ++second) {
                const SingleChange a = change(s, first);
                table[first * 4 + second][s] = stepOf(a, change(a.next, second));
            }
        }
    }
    return table;
}

constexpr SingleTable singleTable = makeSingleTable();
constexpr PairTable pairTable = makePairTable();

// Checks the claim for every state and every pair of changes, so that the
// pair table cannot silently drop a byte or a marker.
constexpr bool everyPairFitsOneStep()
{
    for (unsigned s = 0; s < MachineStates; ++s) {
        for (int first = 0; first < 4; ++first) {
            for (int second = 0; second < 4; ++second) {
                const SingleChange a = change(s, first);
                if (!fitsOneStep(a, change(a.next, second))) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(everyPairFitsOneStep(), "two changes write more than one step can");

using lines::Chunk;
using lines::ChunkLevels;
using lines::ChunkReader;

// Little-endian, whatever the host: the first byte goes first in the stream.
inline void store32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, sizeof v);
}

// The spike filter on 64 samples of one line at a time. A level counts once
// it has lasted `width` samples (the widest ignored pulse plus one): bit i of
// `held` is set when samples i - width + 1 .. i all have that level, with the
// 64 samples before the chunk (`before`, latest in bit 63) ahead of bit 0.
class PulseFilter
{
public:
    explicit PulseFilter(int width)
    {
        // Windows double until the next doubling would pass the width; one
        // overlapping step closes the rest.
        for (int have = 1; have < width;) {
            const int step = have * 2 <= width ? have : width - have;
            shifts_[count_++] = step;
            have += step;
        }
    }

    uint64_t held(uint64_t word, uint64_t before) const
    {
        uint64_t hi = word;
        uint64_t lo = before;
        for (int k = 0; k < count_; ++k) {
            const int n = shifts_[k];
            hi &= hi << n | lo >> (64 - n);
            lo &= lo << n;
        }
        return hi;
    }

    // The filtered levels: bit i follows `set` (the line held high) and
    // `reset` (held low) and otherwise keeps bit i - 1, starting from `level`.
    // That is a carry chain: the sum set + ~reset carries into bit i + 1
    // exactly when bit i is set, or is not reset and took a carry itself.
    static uint64_t latch(uint64_t set, uint64_t reset, uint64_t level)
    {
        uint64_t partial;
        uint64_t sum;
        const bool out1 = __builtin_add_overflow(set, ~reset, &partial);
        const bool out2 = __builtin_add_overflow(partial, level, &sum);
        const uint64_t carries = sum ^ set ^ ~reset;
        return carries >> 1 | uint64_t(out1 || out2) << 63;
    }

private:
    int shifts_[8] = {};
    int count_ = 0;
};

// The history word of a line whose latest `run` samples had `level`, the one
// before them the other level (what lies further back cannot matter).
inline uint64_t historyOf(uint8_t level, int32_t run)
{
    const uint64_t top = run >= 64 ? ~0ull : ~(~0ull >> run);
    return level != 0 ? top : ~top;
}

inline int32_t runOf(uint64_t history)
{
    return history >> 63 ? std::countl_one(history) : std::countl_zero(history);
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
        write(stream::Escape);
        write(stream::StartMarker);
        bitCounter_ = 0;
        break;
    case Action::WriteStop:
        write(stream::Escape);
        write(stream::StopMarker);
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
        write(stream::Escape);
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

// Flattened: with two callers putLevels would no longer be inlined into the
// plain walk, which then runs at half its speed.
[[gnu::flatten]] int BusDecoder::decodeBlockReference(const uint8_t* block, int length,
                                                      uint8_t* stream, int sdaBit, int sclBit)
{
    setOutput(stream);
    if (filterSamples_ == 0) {
        for (int i = 0; i < length; ++i) {
            const int b = block[i];
            putLevels((b >> sdaBit) & 1, (b >> sclBit) & 1);
        }
    } else {
        for (int i = 0; i < length; ++i) {
            const int b = block[i];
            putFiltered((b >> sdaBit) & 1, (b >> sclBit) & 1);
        }
    }
    return writePosition_;
}

void BusDecoder::putFiltered(int sda, int scl)
{
    // Filtered levels out: a raw level counts once it has lasted one sample
    // longer than the widest ignored pulse; until then the line keeps the
    // level the detector last took.
    const auto follow = [](uint8_t& raw, int32_t& run, int level) {
        if (level == raw) {
            run += run < RunCap;
        } else {
            raw = static_cast<uint8_t>(level);
            run = 1;
        }
    };
    follow(rawSda_, runSda_, sda);
    follow(rawScl_, runScl_, scl);
    const int heldSda = runSda_ > filterSamples_ ? rawSda_ : (lineState_ & 1);
    const int heldScl = runScl_ > filterSamples_ ? rawScl_ : (lineState_ >> 1);
    putLevels(heldSda, heldScl);
}

int BusDecoder::filterSamplesFor(double samplesPerSecond, double ns)
{
    if (!(samplesPerSecond >= MinFilteredRate)) {
        return 0;
    }
    if (ns < 0.0) {
        return samplesPerSecond >= DefaultFilterRate ? 1 : 0;
    }
    // A pulse seen in n samples lasted more than (n - 1) periods; it is
    // ignored while that may still be shorter than `ns`. A width that is a
    // whole number of periods up to rounding counts as that number.
    const double periods = ns * samplesPerSecond / 1e9;
    const double whole = std::round(periods);
    const double samples =
        std::abs(periods - whole) < 1e-9 * std::max(1.0, whole) ? whole : std::ceil(periods);
    if (!(samples <= MaxFilterSamples)) {
        return -1;
    }
    return static_cast<int>(samples);
}

bool BusDecoder::setSampleRate(double samplesPerSecond)
{
    if (!(samplesPerSecond > 0.0) || !std::isfinite(samplesPerSecond)) {
        return false;
    }
    sampleRate_ = samplesPerSecond;
    const int samples = filterSamplesFor(sampleRate_, minPulseNs_);
    filterSamples_ = samples < 0 ? MaxFilterSamples : samples;
    settleFilter();
    return true;
}

bool BusDecoder::setMinPulse(double ns)
{
    if (std::isnan(ns)) {
        return false;
    }
    const int samples = filterSamplesFor(sampleRate_, ns < 0.0 ? DefaultMinPulse : ns);
    if (samples < 0) {
        return false;
    }
    minPulseNs_ = ns < 0.0 ? DefaultMinPulse : ns;
    filterSamples_ = samples;
    settleFilter();
    return true;
}

void BusDecoder::settleFilter()
{
    rawSda_ = static_cast<uint8_t>(lineState_ & 1);
    rawScl_ = static_cast<uint8_t>(lineState_ >> 1);
    runSda_ = RunCap;
    runScl_ = RunCap;
}

int BusDecoder::decodeBlock(const uint8_t* block, int length, uint8_t* stream, int sdaBit,
                            int sclBit)
{
    // One pin for both lines cannot carry I2C (no start condition can occur);
    // the plain walk handles that case, and a state carried over from other
    // pins. A bit counter outside 0..8 cannot arise, but would index past the
    // table. A filter wider than a chunk needs more history than one word.
    if (sdaBit == sclBit || bitCounter_ < 0 || bitCounter_ >= CounterValues ||
        filterSamples_ >= Chunk) {
        return decodeBlockReference(block, length, stream, sdaBit, sclBit);
    }
    // Two copies of the walk, so that the unfiltered one carries no trace of
    // the filter.
    return filterSamples_ == 0 ? decodeFast<false>(block, length, stream, sdaBit, sclBit)
                               : decodeFast<true>(block, length, stream, sdaBit, sclBit);
}

template <bool Filtered>
int BusDecoder::decodeFast(const uint8_t* block, int length, uint8_t* stream, int sdaBit,
                           int sclBit)
{
    output_ = stream;
    const auto pinsOf = [sdaBit, sclBit](uint64_t sda, uint64_t scl) {
        return static_cast<uint8_t>(sda << sdaBit | scl << sclBit);
    };
    const ChunkReader reader(sdaBit, sclBit, pinsOf(1, 1));

    // The machine's state as the byte offset of its step within a table row.
    unsigned state = machineState(bitCounter_, assemblerState_, lineState_) * StepSize;
    // Only the low 8 bits are the shift register; the rest is never read, so
    // a data bit needs no masking.
    uint32_t shift = shiftRegister_;
    size_t pos = 0;
    // Levels of the sample before the current chunk (after the filter).
    uint64_t lastSda = lineState_ & 1;
    uint64_t lastScl = lineState_ >> 1;
    // The filter: each line's raw levels of the 64 samples before the chunk.
    const PulseFilter filter(filterSamples_ + 1);
    uint64_t historySda = historyOf(rawSda_, runSda_);
    uint64_t historyScl = historyOf(rawScl_, runScl_);

    // Rows as pointers, loaded rather than computed: the step's address is
    // then the row plus the state in one addressing mode, with no add on the
    // chain of dependent instructions.
    const uint8_t* singleRows[4];
    for (int to = 0; to < 4; ++to) {
        singleRows[to] = reinterpret_cast<const uint8_t*>(singleTable[to].data());
    }
    const uint8_t* pairRows[16];
    for (int to = 0; to < 16; ++to) {
        pairRows[to] = reinterpret_cast<const uint8_t*>(pairTable[to].data());
    }

    // One chunk through the machine. Only samples that can step it are
    // visited: a clock change, or a data change with the clock high before
    // and after. A data change while the clock stays low is no event, and the
    // next step from there is a clock rise, which goes to the same state
    // whatever the data level before it; so skipping it leaves only the
    // machine's recorded data level behind, put right at the end of the block.
    // Visited samples go two at a time through the pair table, which halves
    // the chain of dependent loads on dense traffic; an odd one left over
    // goes through the single table.
    // Filtered, `raw` holds the chunk's raw masks, which the caller has read.
    const auto walk = [&](const uint8_t* p, const ChunkLevels& raw) {
        uint8_t levels[Chunk];
        ChunkLevels c;
        if constexpr (Filtered) {
            // The filtered levels stand in for the raw ones from here on.
            c.sda = PulseFilter::latch(filter.held(raw.sda, historySda),
                                       filter.held(~raw.sda, ~historySda), lastSda);
            c.scl = PulseFilter::latch(filter.held(raw.scl, historyScl),
                                       filter.held(~raw.scl, ~historyScl), lastScl);
            historySda = raw.sda;
            historyScl = raw.scl;
        } else {
            c = reader.levels(p, levels);
        }
        const auto levelAt = [&](unsigned i) -> unsigned {
            if constexpr (Filtered) {
                return unsigned((c.sda >> i) & 1) | unsigned((c.scl >> i) & 1) << 1;
            } else {
                return levels[i];
            }
        };
        const uint64_t sdaBefore = c.sda << 1 | lastSda;
        const uint64_t sclBefore = c.scl << 1 | lastScl;
        uint64_t visit = (c.scl ^ sclBefore) | ((c.sda ^ sdaBefore) & c.scl & sclBefore);
        while (visit != 0) {
            const unsigned i = unsigned(std::countr_zero(visit));
            visit &= visit - 1;
            if (visit == 0) {
                const auto& m =
                    *reinterpret_cast<const MachineStep*>(singleRows[levelAt(i)] + state);
                state = m.next;
                // As below, but with two bytes stored: a single change writes
                // at most two, and before the block's sample k at most 2 * k
                // bytes have been written, so both stay inside the buffer.
                shift = shift << m.shiftBy | m.bit;
                const unsigned entry = shift & m.byteMask;
                stream[pos] = static_cast<uint8_t>(entry);
                stream[pos + 1] = m.marker1;
                pos += m.length + (m.byteMask & unsigned(entry == 0));
                break;
            }
            const unsigned j = unsigned(std::countr_zero(visit));
            visit &= visit - 1;
            const auto& m = *reinterpret_cast<const MachineStep*>(
                pairRows[levelAt(i) * 4 + levelAt(j)] + state);
            state = m.next;
            // The entry, built without branches: four bytes are always stored
            // and `pos` advances by the entry's length. They stay inside the
            // buffer: before the block's sample k (chunk index i) at most 2 * k
            // bytes have been written, and as j > i the buffer holds at least
            // 2 * k + 4.
            shift = shift << m.shiftBy | m.bit;
            const unsigned entry = shift & m.byteMask;
            // byteMask marker1 length marker2, read as one word
            uint32_t word;
            std::memcpy(&word, &m.byteMask, sizeof word);
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap32(word);
            }
            store32(stream + pos, (word & 0xFF00FF00u) | entry);
            pos += m.length + (m.byteMask & unsigned(entry == 0));
        }
        lastSda = c.sda >> 63;
        lastScl = c.scl >> 63;
    };

    int at = 0;
    for (; at + Chunk <= length; at += Chunk) {
        if constexpr (Filtered) {
            // The filter needs the raw masks of every chunk that is walked;
            // read first, they also tell an idle chunk, so that dense traffic
            // reads its samples once. A chunk whose lines keep the levels
            // before it holds them there: every level it keeps long enough
            // is the one they have.
            const ChunkLevels raw = reader.bits(block + at);
            if (raw.sda == (lastSda != 0 ? ~0ull : 0) && raw.scl == (lastScl != 0 ? ~0ull : 0)) {
                historySda = raw.sda;
                historyScl = raw.scl;
                continue;
            }
            walk(block + at, raw);
        } else {
            // An idle bus is the common case: a chunk whose two pins all keep
            // the levels before it costs one compare, whatever the other pins
            // do.
            if (reader.unchanged(block + at, pinsOf(lastSda, lastScl))) {
                continue;
            }
            walk(block + at, ChunkLevels{});
        }
    }
    if (!Filtered && at < length) {
        // The last, short chunk, padded with its last sample (which changes
        // nothing) so that the reader never looks past the block.
        uint8_t tail[Chunk];
        const int n = length - at;
        std::memcpy(tail, block + at, size_t(n));
        std::memset(tail + n, tail[n - 1], size_t(Chunk - n));
        walk(tail, ChunkLevels{});
    }

    // The line state is always the levels of the latest sample.
    lineState_ = static_cast<LineState>(lastSda | lastScl << 1);
    recordedSymbol_ = symbolOf(lineState_);
    state /= StepSize;
    assemblerState_ = static_cast<AssemblerState>((state >> 2) & 3);
    bitCounter_ = static_cast<int32_t>(state >> 4);
    shiftRegister_ = static_cast<uint8_t>(shift);
    writePosition_ = static_cast<int32_t>(pos);
    if constexpr (Filtered) {
        rawSda_ = static_cast<uint8_t>(historySda >> 63);
        rawScl_ = static_cast<uint8_t>(historyScl >> 63);
        runSda_ = runOf(historySda);
        runScl_ = runOf(historyScl);
        // Padding the last, short chunk would make its last level last longer
        // than it did; its samples go through the filter one by one instead.
        for (; at < length; ++at) {
            putFiltered((block[at] >> sdaBit) & 1, (block[at] >> sclBit) & 1);
        }
    }
    return writePosition_;
}

} // namespace morvek
