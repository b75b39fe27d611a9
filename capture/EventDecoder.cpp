// Transfer events from raw samples. Output of this stage: TransferEvents in
// the order they complete (see TransferEvent.h).
#include "EventDecoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvek {

namespace {

uint32_t clampedGap(uint64_t from, uint64_t to)
{
    const uint64_t gap = to - from;
    return gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap);
}

// The detector's table, indexed [from * 4 + to].
constexpr std::array<BusDecoder::LineStep, 16> makeLineSteps()
{
    std::array<BusDecoder::LineStep, 16> table{};
    for (int from = 0; from < 4; ++from) {
        for (int to = 0; to < 4; ++to) {
            table[size_t(from * 4 + to)] =
                BusDecoder::lineStep(static_cast<BusDecoder::LineState>(from), to & 1, to >> 1);
        }
    }
    return table;
}
constexpr std::array<BusDecoder::LineStep, 16> lineSteps = makeLineSteps();

constexpr size_t Chunk = lines::Chunk;

// Appending is on the hot path of every byte. An event built field by
// field and then copied whole is read back in wider loads than it was
// stored with, which stalls; so the fields are stored where the event
// goes, and the rare growth of the vector stays out of line.
[[gnu::noinline, gnu::cold]] void growEvents(std::vector<TransferEvent>& out)
{
    out.reserve(std::max<size_t>(256, out.capacity() * 2));
}

[[gnu::always_inline]] inline void put(std::vector<TransferEvent>& out, const TransferEvent& e)
{
    if (out.size() == out.capacity()) [[unlikely]] {
        growEvents(out);
    }
    TransferEvent& d = out.emplace_back();
    d.sample = e.sample;
    d.count = e.count;
    d.clockPeriod = e.clockPeriod;
    d.stretch = e.stretch;
    d.address = e.address;
    d.kind = e.kind;
    d.value = e.value;
    d.flags = e.flags;
    d.error = e.error;
}

} // namespace

const char* busErrorName(BusError error)
{
    switch (error) {
    case BusError::None:
        return "none";
    case BusError::ByteCutByStart:
        return "byte cut by start";
    case BusError::ByteCutByStop:
        return "byte cut by stop";
    case BusError::NoStop:
        return "transfer without stop";
    case BusError::SdaStuckLow:
        return "SDA stuck low";
    case BusError::SclStuckLow:
        return "SCL stuck low";
    }
    return "unknown";
}

EventDecoder::EventDecoder(double sampleRate) : bmi2_(bmi2Available())
{
    const double samples = std::ceil(DefaultStuckSeconds * (sampleRate > 0 ? sampleRate : 1.0));
    setStuckSamples(static_cast<uint64_t>(samples));
}

bool EventDecoder::bmi2Available()
{
#if defined(__x86_64__)
    // AMD's processors before Zen 3 (families 15h and 17h) have the
    // instructions but run the bit scatter in microcode, far slower than
    // the loop.
    static const bool fast = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("lzcnt") &&
               !__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h");
    }();
    return fast;
#else
    return false;
#endif
}

bool EventDecoder::setEdgeWalk(EdgeWalk walk)
{
    if (walk == EdgeWalk::Bmi2 && !bmi2Available()) {
        return false;
    }
    bmi2_ = walk == EdgeWalk::Bmi2;
    return true;
}

void EventDecoder::reset()
{
    resetFraming();
    position_ = 0;
    lastChange_ = 0;
    stuckReported_ = false;
    levelsFromNextSample_ = true;
    levelsAssumed_ = false;
}

void EventDecoder::resetFraming()
{
    line_ = BusDecoder::BothHigh;
    assembler_ = BusDecoder::Idle;
    bitCounter_ = 0;
    shift_ = 0;
    byteInMessage_ = 0;
    havePending_ = false;
    lastTenBit_ = -1;
    unaddressed_ = false;
    transferOpen_ = false;
    periods_.clear();
    lows_.clear();
}

void EventDecoder::decode(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                          std::vector<TransferEvent>& out)
{
    // The chunked walk looks for a stuck line only once a chunk, which
    // needs every run shorter than a chunk to be too short to be stuck.
    decodeWith(stuckSamples_ >= Chunk, block, length, sdaBit, sclBit, out);
}

void EventDecoder::decodeReference(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                                   std::vector<TransferEvent>& out)
{
    decodeWith(/*chunked=*/false, block, length, sdaBit, sclBit, out);
}

void EventDecoder::decodeWith(bool chunked, const uint8_t* block, size_t length, int sdaBit,
                              int sclBit, std::vector<TransferEvent>& out)
{
    if (levelsFromNextSample_ && length > 0) {
        line_ = static_cast<BusDecoder::LineState>(((block[0] >> sdaBit) & 1) |
                                                   ((block[0] >> sclBit) & 1) << 1);
        levelsFromNextSample_ = false;
    }
    const uint64_t base = position_;
    // Only the first sample's change comes from assumed levels.
    const bool assumedFirst = levelsAssumed_ && length > 0;
    levelsAssumed_ = levelsAssumed_ && length == 0;
    if (assumedFirst) {
        partialAt_ = base;
    }
    if (chunked && bmi2_) {
        walkChunksBmi2(block, length, sdaBit, sclBit, base, out);
    } else if (chunked) {
        walkChunks(block, length, sdaBit, sclBit, base, out);
    } else {
        walkSamples(block, length, sdaBit, sclBit, base, out);
    }
    position_ = base + length;
    partialAt_ = NoSample;
    checkStuck(position_, out);
}

template <bool Bmi2>
[[gnu::always_inline]] inline void
EventDecoder::walkChunksWith(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                             uint64_t base, std::vector<TransferEvent>& out)
{
    // Sixty-four samples at a time, as one bit per sample for each line.
    // Only the samples that can step the machine are visited: a clock
    // change, or a data change with the clock high before and after. A data
    // change while the clock stays low is no event, and the clock rise that
    // ends that low phase steps the machine alike whatever the data level
    // before it; so skipping it leaves only the recorded data level behind,
    // put right at the end of the block. Every change, visited or not, still
    // counts for the stuck-line watch: the run before a chunk's first change
    // is checked there, and its last change is where the next run begins.
    uint64_t lastSda = uint64_t(line_ & 1);
    uint64_t lastScl = uint64_t(line_ >> 1);
    const auto pins = static_cast<uint8_t>(1u << sdaBit | 1u << sclBit);
    const lines::ChunkReader reader(sdaBit, sclBit, pins);
    for (size_t at = 0; at < length; at += Chunk) {
        const uint8_t* p = block + at;
        uint8_t tail[Chunk];
        if (length - at < Chunk) {
            // The last, short chunk, padded with its last sample (which
            // changes nothing) so that nothing past the block is read.
            const size_t n = length - at;
            std::memcpy(tail, p, n);
            std::memset(tail + n, tail[n - 1], Chunk - n);
            p = tail;
        }
        // An idle bus is the common case: a chunk whose two pins all keep
        // the levels before it costs a few operations a word, where reading
        // its levels costs more.
        if (!lines::ChunkReader::CheapBits &&
            reader.unchanged(p, uint8_t(lastSda << sdaBit | lastScl << sclBit))) {
            continue;
        }
        const ChunkLevels c = reader.bits(p);
        const uint64_t sdaBefore = c.sda << 1 | lastSda;
        const uint64_t sclBefore = c.scl << 1 | lastScl;
        const uint64_t sdaChanges = c.sda ^ sdaBefore;
        const uint64_t sclChanges = c.scl ^ sclBefore;
        const uint64_t changes = sdaChanges | sclChanges;
        if (changes == 0) {
            continue;
        }
        const uint64_t first = base + at + unsigned(std::countr_zero(changes));
        if (first - lastChange_ >= stuckSamples_) {
            // The walk keeps the line state only at the end of the block.
            line_ = static_cast<BusDecoder::LineState>(lastSda | lastScl << 1);
            checkStuck(first, out);
        }
        // What each visited sample is follows from the levels before and
        // after it: a clock rise or fall, else data falling (a start) or
        // rising (a stop) under a high clock. The clock edges between two
        // such conditions go through the machine as one stretch.
        const uint64_t rises = sclChanges & c.scl;
        const uint64_t falls = sclChanges & ~c.scl;
        uint64_t conditions = sdaChanges & c.scl & sclBefore;
        unsigned from = 0;
        while (from < 64) {
            const unsigned end = conditions != 0 ? unsigned(std::countr_zero(conditions)) : 64;
            const uint64_t stretch =
                (end == 64 ? ~uint64_t(0) : (uint64_t(1) << end) - 1) & (~uint64_t(0) << from);
            if ((sclChanges & stretch) != 0) {
                const bool sclWasHigh = ((sclBefore >> from) & 1) != 0;
                if constexpr (Bmi2) {
                    clockStretchBmi2(base + at, c, rises & stretch, falls & stretch, sdaBefore,
                                     sclWasHigh, end - 1, out);
                } else {
                    clockStretch(base + at, c, rises & stretch, falls & stretch, sdaBefore,
                                 sclWasHigh, end - 1, out);
                }
            }
            if (conditions == 0) {
                break;
            }
            busEvent(((c.sda >> end) & 1) != 0 ? BusDecoder::StopCondition
                                               : BusDecoder::StartCondition,
                     base + at + end, out);
            conditions &= conditions - 1;
            from = end + 1;
        }
        lastChange_ = base + at + 63 - unsigned(std::countl_zero(changes));
        stuckReported_ = false;
        lastSda = c.sda >> 63;
        lastScl = c.scl >> 63;
    }
    // The line state is always the levels of the latest sample.
    line_ = static_cast<BusDecoder::LineState>(lastSda | lastScl << 1);
}

void EventDecoder::walkChunks(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                              uint64_t base, std::vector<TransferEvent>& out)
{
    walkChunksWith<false>(block, length, sdaBit, sclBit, base, out);
}

void EventDecoder::clockStretch(uint64_t first, const ChunkLevels& c, uint64_t rises,
                                uint64_t falls, uint64_t sdaBefore, bool sclWasHigh, unsigned last,
                                std::vector<TransferEvent>& out)
{
    // Only the clock changes here, so its edges alternate, a fall first
    // when the clock was high before the stretch. No start or stop either:
    // the transfer stays open or closed over the whole stretch, and the
    // assembler only takes bits, one at every fall (data as it was at the
    // rise before it, which no change under the high clock has moved since)
    // but the fall that follows a start. So one loop over the rises, each
    // with the fall after it, gathers the clock figures and the bits without
    // asking what an edge is; the bytes are taken from them afterwards.
    const bool framing = assembler_ != BusDecoder::Idle;
    // Each fall's bit, the first in the top bit, with the fall's sample and
    // that of the rise before it. A chunk holds at most 32 falls.
    uint64_t fallAt[33];
    uint64_t riseAt[33];
    uint64_t bits = 0;
    unsigned n = 0;
    uint64_t f = falls;
    uint64_t lastFall = clockFall_;
    if (sclWasHigh) {
        // The rise of the first fall's bit came before the stretch.
        const unsigned i = unsigned(std::countr_zero(f));
        f &= f - 1;
        lastFall = first + i;
        if (assembler_ != BusDecoder::AwaitClock) {
            bits = (sdaBefore >> i) & 1;
            fallAt[0] = first + i;
            riseAt[0] = lastRise_;
            n = 1;
        }
    }
    // Periods and low phases as counts in the windows of the figures; a
    // value outside a window sends the figures the long way.
    const ClockFigureCounts::Counts& p = periods_.counts();
    const ClockFigureCounts::Counts& l = lows_.counts();
    uint64_t lastRise = clockRise_;
    uint64_t periodCounts = 0;
    uint64_t lowCounts = 0;
    uint64_t periodLargest = p.largest;
    uint64_t lowLargest = l.largest;
    uint64_t outside = 0;
    uint32_t risen = 0;
    for (uint64_t r = rises; r != 0; r &= r - 1, ++risen, ++n) {
        const unsigned i = unsigned(std::countr_zero(r));
        const uint64_t at = first + i;
        const uint64_t period = at - lastRise;
        const uint64_t low = at - lastFall;
        const uint64_t po = period - p.base;
        const uint64_t lo = low - l.base;
        outside |= po | lo | (period | low) >> 32; // nor a clamped gap
        periodCounts += uint64_t(1) << (16 * (po & 3));
        lowCounts += uint64_t(1) << (16 * (lo & 3));
        periodLargest = std::max(periodLargest, period);
        lowLargest = std::max(lowLargest, low);
        lastRise = at;
        // The fall after this rise, if the stretch has one; until it, data
        // keeps the level it had at the rise.
        lastFall = f != 0 ? first + unsigned(std::countr_zero(f)) : lastFall;
        f &= f - 1;
        bits = bits << 1 | ((c.sda >> i) & 1);
        fallAt[n] = lastFall;
        riseAt[n] = at;
    }
    const bool highAtEnd = ((c.scl >> last) & 1) != 0;
    if (rises != 0 && highAtEnd) {
        // The last rise's fall comes later.
        --n;
        bits >>= 1;
    }
    if (transferOpen_) {
        if (haveRise_ && haveFall_ && outside < ClockFigureCounts::Window &&
            p.count + risen <= ClockFigureCounts::Capacity &&
            l.count + risen <= ClockFigureCounts::Capacity) {
            periods_.addCounted(periodCounts, risen, uint32_t(periodLargest));
            lows_.addCounted(lowCounts, risen, uint32_t(lowLargest));
            clockRise_ = lastRise;
            clockFall_ = lastFall;
        } else {
            clockFigures(first, rises, falls, sclWasHigh);
        }
    }
    if (!framing) {
        return; // clock activity outside a transfer
    }
    if (rises != 0) {
        lastRise_ = first + 63 - unsigned(std::countl_zero(rises));
    }
    // Whole bytes at once: eight data bits, then the acknowledge at the
    // ninth fall.
    int bitCounter = bitCounter_;
    unsigned shift = shift_;
    for (unsigned j = 0; j < n;) {
        if (bitCounter == 0) {
            byteFirst_ = riseAt[j];
        }
        const unsigned need = unsigned(9 - bitCounter);
        const unsigned left = n - j;
        if (left < need) {
            shift = shift << left | unsigned(bits & ((uint64_t(1) << left) - 1));
            bitCounter += int(left);
            break;
        }
        const unsigned data = need - 1;
        const auto rest = unsigned(bits >> (left - need));
        shift = shift << data | ((rest >> 1) & ((1u << data) - 1));
        bitCounter = 0;
        byteDone(static_cast<uint8_t>(shift), (rest & 1) != 0, byteFirst_, fallAt[j + data], out);
        j += need;
    }
    bitCounter_ = bitCounter;
    shift_ = static_cast<uint8_t>(shift);
    // Clock low at the end: waiting for the next bit. Clock high: the last
    // rise's bit waits for its fall, data as it was after that rise; or,
    // without a rise, the state stays as it was.
    if (!highAtEnd) {
        assembler_ = BusDecoder::AwaitClock;
    } else if (rises != 0) {
        assembler_ = ((c.sda >> last) & 1) != 0 ? BusDecoder::OneBit : BusDecoder::ZeroBit;
    }
}

#if defined(__x86_64__)
namespace {

// Bit i of a byte to bit 7 - i.
constexpr std::array<uint8_t, 256> makeReversed()
{
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) {
            r |= ((v >> b) & 1) << (7 - b);
        }
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}
constexpr std::array<uint8_t, 256> reversedBits = makeReversed();

// The `count` bits (at most 8) of `bits` from bit `from` on, the first of
// them the highest: the order in which a byte's bits come off the wire.
inline unsigned wireOrder(uint64_t bits, unsigned from, unsigned count)
{
    return unsigned(reversedBits[(bits >> from) & ((1u << count) - 1)]) >> (8 - count);
}

} // namespace

// True when no bit of `hits` lies 1 to `m` places above a bit of `x` and no
// two bits of `x` lie closer than that (m from 1 to 62). The product of
// `x` and m ones is the sum of `x` moved up by each of 1 .. m places: those
// copies are apart, and the sum their union, exactly when no addition
// carries, which the count of ones tells.
[[gnu::target("bmi2,popcnt")]] static inline bool nothingClose(uint64_t x, uint64_t hits,
                                                               unsigned m)
{
    unsigned long long high = 0;
    const uint64_t low = _mulx_u64(x, (uint64_t(2) << m) - 2, &high);
    return (low & hits) == 0 && unsigned(__builtin_popcountll(low) + __builtin_popcountll(high)) ==
                                    m * unsigned(__builtin_popcountll(x));
}

// The index of the set bit of `x` that has `k` set bits below it.
[[gnu::target("bmi,bmi2")]] static inline unsigned nthBit(uint64_t x, unsigned k)
{
    return unsigned(__builtin_ctzll(_pdep_u64(uint64_t(1) << k, x)));
}

[[gnu::target("bmi,bmi2,popcnt,lzcnt")]] bool
EventDecoder::countFiguresBmi2(uint64_t first, uint64_t rises, uint64_t falls, bool sclWasHigh)
{
    // The values of the stretch inside the windows of the figures, or
    // false. Each rise after the first closes a period with the rise
    // before it and a low phase with the fall before it; when no value is
    // shorter than the window's lowest, a rise and an edge that lie one of
    // the window's distances apart can only be such a pair (two periods, or
    // two low phases and a high one, are longer than the window reaches),
    // so the pairs at each distance are counted from the masks shifted by
    // it, and all lie in the window when the counts add up to the pairs.
    const ClockFigureCounts::Counts& p = periods_.counts();
    const ClockFigureCounts::Counts& l = lows_.counts();
    if (rises == 0) {
        if (falls != 0) {
            clockFall_ = first + 63 - unsigned(__builtin_clzll(falls));
        }
        return true;
    }
    const auto risen = unsigned(__builtin_popcountll(rises));
    if (p.count + risen > ClockFigureCounts::Capacity ||
        l.count + risen > ClockFigureCounts::Capacity) {
        return false;
    }
    const uint32_t pb = p.base;
    const uint32_t lb = l.base;
    // The first rise's period, and its low phase where the fall came before
    // the stretch.
    const uint64_t p0 = first + unsigned(__builtin_ctzll(rises)) - clockRise_ - pb;
    const uint64_t l0 = first + unsigned(__builtin_ctzll(rises)) - clockFall_ - lb;
    if (p0 >= ClockFigureCounts::Window || (!sclWasHigh && l0 >= ClockFigureCounts::Window)) {
        return false;
    }
    if (!nothingClose(rises, rises, pb - 1) || !nothingClose(falls, rises, lb - 1)) {
        return false; // a value below a window
    }
    const auto pairs = [](uint64_t from, uint64_t to, unsigned d) {
        return uint64_t(__builtin_popcountll(to & from << d));
    };
    const uint64_t p1 = pairs(rises, rises, pb);
    const uint64_t p2 = pairs(rises, rises, pb + 1);
    const uint64_t p3 = pairs(rises, rises, pb + 2);
    const uint64_t p4 = pairs(rises, rises, pb + 3);
    const uint64_t l1 = pairs(falls, rises, lb);
    const uint64_t l2 = pairs(falls, rises, lb + 1);
    const uint64_t l3 = pairs(falls, rises, lb + 2);
    const uint64_t l4 = pairs(falls, rises, lb + 3);
    if (p1 + p2 + p3 + p4 != risen - 1 || l1 + l2 + l3 + l4 != (sclWasHigh ? risen : risen - 1)) {
        return false; // a value above a window
    }
    const uint64_t periodCounts =
        (uint64_t(1) << (16 * p0)) + (p1 | p2 << 16 | p3 << 32 | p4 << 48);
    const uint64_t lowCounts =
        (sclWasHigh ? 0 : uint64_t(1) << (16 * l0)) + (l1 | l2 << 16 | l3 << 32 | l4 << 48);
    // The largest value is the window's highest counter that counted.
    const auto top = [](uint64_t counts) { return unsigned(63 - __builtin_clzll(counts)) / 16; };
    periods_.addCounted(periodCounts, risen, std::max(p.largest, pb + top(periodCounts)));
    lows_.addCounted(lowCounts, risen, std::max(l.largest, lb + top(lowCounts)));
    clockRise_ = first + 63 - unsigned(__builtin_clzll(rises));
    if (falls != 0) {
        clockFall_ = first + 63 - unsigned(__builtin_clzll(falls));
    }
    return true;
}

[[gnu::target("bmi,bmi2,popcnt,lzcnt")]] void
EventDecoder::clockStretchBmi2(uint64_t first, const ChunkLevels& c, uint64_t rises, uint64_t falls,
                               uint64_t sdaBefore, bool sclWasHigh, unsigned last,
                               std::vector<TransferEvent>& out)
{
    // What clockStretch() does, in the same order. The distances need
    // windows far enough from 0 that two values do not fit in one (a slow
    // bus sampled slowly); else, the loop.
    if (transferOpen_ && haveRise_ && haveFall_ &&
        (periods_.counts().base < 4 || lows_.counts().base < 3 || periods_.counts().base > 60 ||
         lows_.counts().base > 60)) {
        clockStretch(first, c, rises, falls, sdaBefore, sclWasHigh, last, out);
        return;
    }
    const bool framing = assembler_ != BusDecoder::Idle;
    if (transferOpen_ &&
        !(haveRise_ && haveFall_ && countFiguresBmi2(first, rises, falls, sclWasHigh))) {
        clockFigures(first, rises, falls, sclWasHigh);
    }
    if (!framing) {
        return;
    }
    // Each fall's bit, the first in bit 0: data at the rise before it. The
    // k-th rise of the stretch pairs with the k-th fall after the one the
    // stretch may begin with, whose rise came before the stretch.
    uint64_t f = falls;
    uint64_t bits = _pext_u64(c.sda, rises);
    unsigned lead = 0;
    uint64_t leadFall = 0;
    const uint64_t leadRise = lastRise_;
    if (sclWasHigh) {
        const unsigned i = unsigned(__builtin_ctzll(f));
        f &= f - 1;
        if (assembler_ != BusDecoder::AwaitClock) {
            bits = bits << 1 | ((sdaBefore >> i) & 1);
            leadFall = first + i;
            lead = 1;
        }
    }
    const bool highAtEnd = ((c.scl >> last) & 1) != 0;
    // The last rise's fall comes later.
    const unsigned n =
        lead + unsigned(__builtin_popcountll(rises)) - (rises != 0 && highAtEnd ? 1 : 0);
    if (rises != 0) {
        lastRise_ = first + 63 - unsigned(__builtin_clzll(rises));
    }
    int bitCounter = bitCounter_;
    unsigned shift = shift_;
    for (unsigned j = 0; j < n;) {
        if (bitCounter == 0) {
            byteFirst_ = j < lead ? leadRise : first + nthBit(rises, j - lead);
        }
        const unsigned need = unsigned(9 - bitCounter);
        const unsigned left = n - j;
        if (left < need) {
            shift = shift << left | wireOrder(bits, j, left);
            bitCounter += int(left);
            break;
        }
        const unsigned data = need - 1;
        shift = shift << data | wireOrder(bits, j, data);
        bitCounter = 0;
        const unsigned ack = j + data;
        const uint64_t fallAt = ack < lead ? leadFall : first + nthBit(f, ack - lead);
        byteDone(static_cast<uint8_t>(shift), ((bits >> ack) & 1) != 0, byteFirst_, fallAt, out);
        j += need;
    }
    bitCounter_ = bitCounter;
    shift_ = static_cast<uint8_t>(shift);
    if (!highAtEnd) {
        assembler_ = BusDecoder::AwaitClock;
    } else if (rises != 0) {
        assembler_ = ((c.sda >> last) & 1) != 0 ? BusDecoder::OneBit : BusDecoder::ZeroBit;
    }
}

// Everything the walk calls is taken into it: the calls of the stretch
// walks and their arguments cost about a tenth of the walk's time.
[[gnu::target("bmi,bmi2,popcnt,lzcnt"), gnu::flatten]] void
EventDecoder::walkChunksBmi2(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                             uint64_t base, std::vector<TransferEvent>& out)
{
    walkChunksWith<true>(block, length, sdaBit, sclBit, base, out);
}
#else
void EventDecoder::walkChunksBmi2(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                                  uint64_t base, std::vector<TransferEvent>& out)
{
    walkChunks(block, length, sdaBit, sclBit, base, out);
}
#endif

void EventDecoder::clockFigures(uint64_t first, uint64_t rises, uint64_t falls, bool sclWasHigh)
{
    // Every rise closes a period (since the rise before it) and a low phase
    // (since the fall just before it), but the first rise of the transfer
    // has no period and one after the start's fall no low phase.
    ClockFigureCounts::Counts periods = periods_.counts();
    ClockFigureCounts::Counts lows = lows_.counts();
    uint64_t r = rises;
    uint64_t f = falls;
    if (!sclWasHigh && r != 0) {
        // A rise first: it ends the low phase from before the stretch.
        const uint64_t at = first + unsigned(std::countr_zero(r));
        r &= r - 1;
        if (haveRise_) {
            periods_.add(periods, clampedGap(clockRise_, at));
        }
        if (haveFall_) {
            lows_.add(lows, clampedGap(clockFall_, at));
        }
        clockRise_ = at;
        haveRise_ = true;
    }
    // Then a fall before every rise, both in the chunk.
    if (r != 0 && !haveRise_) {
        const unsigned fi = unsigned(std::countr_zero(f));
        const unsigned ri = unsigned(std::countr_zero(r));
        f &= f - 1;
        r &= r - 1;
        lows_.add(lows, ri - fi);
        clockRise_ = first + ri;
        haveRise_ = true;
    }
    uint64_t previous = clockRise_;
    for (; r != 0; r &= r - 1, f &= f - 1) {
        const unsigned fi = unsigned(std::countr_zero(f));
        const unsigned ri = unsigned(std::countr_zero(r));
        const uint64_t at = first + ri;
        periods_.add(periods, clampedGap(previous, at));
        lows_.add(lows, ri - fi);
        previous = at;
    }
    clockRise_ = previous;
    if (falls != 0) {
        clockFall_ = first + 63 - unsigned(std::countl_zero(falls));
        haveFall_ = true;
    }
    periods_.setCounts(periods);
    lows_.setCounts(lows);
}

void EventDecoder::walkSamples(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                               uint64_t base, std::vector<TransferEvent>& out)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    size_t i = 0;
    // Eight samples at a time: each byte of `levels` is one sample's
    // SDA + 2 * SCL, and a byte that differs from the one before it (the
    // first from the current line state) is a change.
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, block + i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        const uint64_t levels = ((word >> sdaBit) & ones) | ((word >> sclBit) & ones) << 1;
        uint64_t changed = levels ^ (levels << 8 | uint64_t(line_));
        while (changed != 0) {
            const int k = std::countr_zero(changed) >> 3;
            changed &= ~(uint64_t(0xFF) << (8 * k));
            change(base + i + size_t(k),
                   static_cast<BusDecoder::LineState>((levels >> (8 * k)) & 3), out);
        }
    }
    for (; i < length; ++i) {
        const uint8_t b = block[i];
        const auto to =
            static_cast<BusDecoder::LineState>(((b >> sdaBit) & 1) | ((b >> sclBit) & 1) << 1);
        if (to != line_) {
            change(base + i, to, out);
        }
    }
}

void EventDecoder::change(uint64_t at, BusDecoder::LineState to, std::vector<TransferEvent>& out)
{
    if (at - lastChange_ >= stuckSamples_) {
        checkStuck(at, out);
    }
    lastChange_ = at;
    stuckReported_ = false;
    step(at, to, out);
}

inline void EventDecoder::clockRise(uint64_t at, bool sdaHigh, std::vector<TransferEvent>& out)
{
    using D = BusDecoder;
    if (transferOpen_) {
        // A period since the last rise, a low phase since the fall.
        if (haveRise_) {
            periods_.add(clampedGap(clockRise_, at));
        }
        if (haveFall_) {
            lows_.add(clampedGap(clockFall_, at));
        }
        clockRise_ = at;
        haveRise_ = true;
    }
    // The common case, a bit's rise, without the call.
    if (assembler_ == D::AwaitClock) {
        lastRise_ = at;
        assembler_ = sdaHigh ? D::OneBit : D::ZeroBit;
        return;
    }
    busEvent(sdaHigh ? D::ClockRiseHigh : D::ClockRiseLow, at, out);
}

inline void EventDecoder::clockFall(uint64_t at, bool sdaWasHigh, std::vector<TransferEvent>& out)
{
    using D = BusDecoder;
    if (transferOpen_) {
        clockFall_ = at;
        haveFall_ = true;
    }
    // A bit's fall: data low at the rise and since, or high.
    if (assembler_ == (sdaWasHigh ? D::OneBit : D::ZeroBit)) {
        assembler_ = D::AwaitClock;
        takeBit(sdaWasHigh ? 1 : 0, at, out);
        return;
    }
    busEvent(sdaWasHigh ? D::ClockFallHigh : D::ClockFallLow, at, out);
}

inline void EventDecoder::step(uint64_t at, BusDecoder::LineState to,
                               std::vector<TransferEvent>& out)
{
    using D = BusDecoder;
    const D::LineState from = line_;
    const D::LineStep s = lineSteps[size_t(from) * 4 + size_t(to)];
    line_ = s.next;
    switch (s.event) {
    case D::ClockRiseLow:
    case D::ClockRiseHigh:
        clockRise(at, s.event == D::ClockRiseHigh, out);
        return;
    case D::ClockFallLow:
    case D::ClockFallHigh:
        clockFall(at, s.event == D::ClockFallHigh, out);
        return;
    case D::NoEvent:
        return;
    default:
        busEvent(s.event, at, out);
        return;
    }
}

void EventDecoder::busEvent(int event, uint64_t at, std::vector<TransferEvent>& out)
{
    using D = BusDecoder;
    switch (assembler_) {
    case D::Idle:
        // Outside a transfer everything but clock high, data falling is ignored.
        if (event == D::StartCondition) {
            bitCounter_ = 0;
            // Data low under a high clock at the first sample, with the
            // levels before it assumed: the capture began inside a transfer.
            const bool partial = partialAt_ == at;
            beginMessage(partial ? EventKind::PartialStart : EventKind::Start, at, out);
            unaddressed_ = partial;
            assembler_ = D::AwaitClock;
        }
        return;
    case D::AwaitClock:
        // Clock low: the next rise carries a bit; a stop may follow the start.
        if (event == D::ClockRiseLow || event == D::ClockRiseHigh) {
            lastRise_ = at;
            assembler_ = event == D::ClockRiseLow ? D::ZeroBit : D::OneBit;
        } else if (event == D::StopCondition) {
            break;
        }
        return;
    case D::ZeroBit:
        // Clock high, data low: the clock falls (a 0 bit) or data rises (a stop).
        if (event == D::ClockFallLow) {
            assembler_ = D::AwaitClock;
            takeBit(0, at, out);
        } else if (event == D::StopCondition) {
            break;
        }
        return;
    case D::OneBit:
        // Clock high, data high: the clock falls (a 1 bit) or data falls (a
        // repeated start, which drops the bits of an unfinished byte).
        if (event == D::ClockFallHigh) {
            assembler_ = D::AwaitClock;
            takeBit(1, at, out);
        } else if (event == D::StartCondition) {
            cutByte(BusError::ByteCutByStart, at, out);
            bitCounter_ = 0;
            assembler_ = D::AwaitClock;
            beginMessage(transferOpen_ ? EventKind::RepeatedStart : EventKind::Start, at, out);
        }
        return;
    }

    // Clock high, data rising inside a transfer: the stop.
    flushPendingAddress(out);
    cutByte(BusError::ByteCutByStop, at, out);
    TransferEvent stop;
    stop.kind = EventKind::Stop;
    stop.sample = at;
    closeTransfer(stop);
    put(out, stop);
    assembler_ = D::Idle;
}

void EventDecoder::cutByte(BusError error, uint64_t at, std::vector<TransferEvent>& out)
{
    // In the message the capture began inside, the bit count started
    // wherever the capture did: a short byte there is no fault of the bus.
    if (bitCounter_ > 0 && !unaddressed_) {
        TransferEvent e;
        e.kind = EventKind::Error;
        e.error = error;
        e.sample = at;
        e.count = static_cast<uint64_t>(bitCounter_);
        put(out, e);
    }
}

inline void EventDecoder::takeBit(int bit, uint64_t at, std::vector<TransferEvent>& out)
{
    ++bitCounter_;
    if (bitCounter_ == 1) {
        byteFirst_ = lastRise_;
    }
    if (bitCounter_ <= 8) {
        shift_ = static_cast<uint8_t>(shift_ << 1 | bit);
        return;
    }
    bitCounter_ = 0;
    byteDone(shift_, bit != 0, byteFirst_, at, out);
}

void EventDecoder::byteDone(uint8_t value, bool nack, uint64_t first, uint64_t last,
                            std::vector<TransferEvent>& out)
{
    TransferEvent e;
    e.sample = first;
    e.count = last - first;
    e.value = value;
    const uint8_t ack = nack ? event::Nack : 0;
    const int index = byteInMessage_++;

    if (unaddressed_) {
        // The address went by before the capture began.
        e.kind = EventKind::Data;
        e.flags = event::Unaddressed | ack;
        put(out, e);
        return;
    }
    if (index == 0) {
        e.kind = EventKind::Address;
        const bool read = (value & 1) != 0;
        if ((value & 0xF8) == 0xF0) {
            // 11110xx R/W: a 10-bit address, high bits here. A write sends the
            // low byte next; a read (after a repeated start) names the device
            // that the write before it addressed.
            const int high = (value >> 1) & 3;
            messageFlags_ = event::TenBit | (read ? event::Read : 0);
            address_ = static_cast<uint16_t>(high << 8);
            if (read && lastTenBit_ >= 0 && (lastTenBit_ >> 8) == high) {
                address_ = static_cast<uint16_t>(lastTenBit_);
            }
            e.address = address_;
            e.flags = messageFlags_ | ack;
            if (!read) {
                pending_ = e;
                havePending_ = true;
                return;
            }
            put(out, e);
            return;
        }
        messageFlags_ = read ? event::Read : 0;
        if (value == 0x00) {
            messageFlags_ |= event::GeneralCall;
        }
        address_ = static_cast<uint16_t>(value >> 1);
        e.address = address_;
        e.flags = messageFlags_ | ack;
        put(out, e);
        return;
    }
    if (index == 1 && havePending_) {
        // The low byte of a 10-bit write's address completes both events.
        address_ = static_cast<uint16_t>(address_ | value);
        lastTenBit_ = address_;
        pending_.address = address_;
        put(out, pending_);
        havePending_ = false;
        e.kind = EventKind::Address;
        e.address = address_;
        e.flags = messageFlags_ | ack;
        put(out, e);
        return;
    }
    e.kind = EventKind::Data;
    e.address = address_;
    e.flags = messageFlags_ | ack;
    put(out, e);
}

void EventDecoder::beginMessage(EventKind kind, uint64_t at, std::vector<TransferEvent>& out)
{
    flushPendingAddress(out);
    unaddressed_ = false;
    if (kind == EventKind::Start || kind == EventKind::PartialStart) {
        transferOpen_ = true;
        haveRise_ = false;
        haveFall_ = false;
        lastTenBit_ = -1;
        periods_.clear();
        lows_.clear();
    }
    byteInMessage_ = 0;
    TransferEvent e;
    e.kind = kind;
    e.sample = at;
    put(out, e);
}

void EventDecoder::flushPendingAddress(std::vector<TransferEvent>& out)
{
    if (havePending_) {
        put(out, pending_);
        havePending_ = false;
    }
}

void EventDecoder::closeTransfer(TransferEvent& closing)
{
    // The period is the mean of the rise-to-rise times near their median,
    // so that stretches and pauses between bytes do not slow it; the stretch
    // is how much the longest clock-low phase exceeds the median one. On the wire a
    // slave holding the clock and a master pausing look the same.
    if (!periods_.empty()) {
        const uint32_t m = periods_.median();
        uint64_t sum = 0;
        uint64_t n = 0;
        periods_.sumUpTo(m + m / 2, sum, n);
        closing.clockPeriod = static_cast<float>(double(sum) / double(n));
        // The next transfer's clock is most likely this one's.
        periods_.placeAround(m);
    }
    if (!lows_.empty()) {
        // Sampling jitter moves a phase by a sample either way; a stretch is
        // a low phase well beyond the usual one.
        const uint32_t longest = lows_.largest();
        const uint32_t usual = lows_.median();
        const uint32_t extra = longest - usual;
        closing.stretch = extra > usual / 2 && extra > 1 ? extra : 0;
        lows_.placeAround(usual);
    }
    periods_.clear();
    lows_.clear();
    transferOpen_ = false;
}

void EventDecoder::checkStuck(uint64_t now, std::vector<TransferEvent>& out)
{
    if (stuckReported_ || now - lastChange_ < stuckSamples_) {
        return;
    }
    TransferEvent e;
    e.kind = EventKind::Error;
    e.sample = lastChange_;
    if ((line_ >> 1) == 0) {
        e.error = BusError::SclStuckLow;
    } else if ((line_ & 1) == 0) {
        e.error = BusError::SdaStuckLow;
    } else if (transferOpen_) {
        // Both lines high inside a transfer: the master went away without a
        // stop. The framing stays as it is (the log text does not end the
        // transfer); only the figures close here.
        flushPendingAddress(out);
        e.error = BusError::NoStop;
        closeTransfer(e);
    } else {
        return; // an idle bus
    }
    stuckReported_ = true;
    put(out, e);
}

void EventDecoder::finish(std::vector<TransferEvent>& out)
{
    // A first byte of a 10-bit address waits for the second; a transfer
    // whose figures a stuck-bus report already closed may still hold one.
    flushPendingAddress(out);
    if (!transferOpen_) {
        return;
    }
    TransferEvent e;
    e.kind = EventKind::PartialEnd;
    e.sample = position_ > 0 ? position_ - 1 : 0;
    closeTransfer(e);
    put(out, e);
}

void EventDecoder::markLost(uint64_t samples, bool exact, std::vector<TransferEvent>& out)
{
    flushPendingAddress(out);
    TransferEvent e;
    e.kind = EventKind::Lost;
    e.sample = position_;
    e.count = samples;
    e.flags = exact ? event::Exact : 0;
    put(out, e);
    resetFraming();
    levelsFromNextSample_ = true;
    if (exact) {
        position_ += samples;
    }
    lastChange_ = position_;
    stuckReported_ = false;
}

void EventDecoder::skip(uint64_t samples, std::vector<TransferEvent>& out)
{
    if (samples == 0) {
        return;
    }
    flushPendingAddress(out);
    resetFraming();
    levelsFromNextSample_ = true;
    position_ += samples;
    lastChange_ = position_;
    stuckReported_ = false;
}

void EventDecoder::gap(const StreamGap& gap, int held, double sampleRate,
                       std::vector<TransferEvent>& out)
{
    skip(uint64_t(std::max(held, 0)), out);
    if (gap.goesOn) {
        return;
    }
    markLost(gap.lostSamples(sampleRate), gap.exact, out);
}

} // namespace morvek
