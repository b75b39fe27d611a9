#include "PackedEvents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvek {

namespace {

constexpr uint8_t KindMask = 0x0F;
constexpr uint8_t SmallCorrections = 0x10;
constexpr uint8_t HasValue = 0x20;
constexpr uint8_t HasClock = 0x40;
constexpr uint8_t HasMore = 0x80;
// The byte after the head's HasMore.
constexpr uint8_t HasAddress = 0x01;
constexpr uint8_t HasFlags = 0x02;
constexpr uint8_t HasError = 0x04;
constexpr uint8_t HasCount = 0x08;
// The byte that opens the clock figures: bits 0-3 pick a recent period.
constexpr uint8_t SamePeriod = 0x10;
constexpr uint8_t HasStretch = 0x20;
constexpr uint8_t RatioPeriod = 0x40;
// A ratio byte's corrections are -8..7 each.
constexpr int RatioSteps = 16;

// The head's bits 0-3, its form. LongForm: an event of any kind, its kind in the
// byte after the head; few events need it.
constexpr int LongForm = 0;
// The short form of an address byte (see ShortForm) whose value is the one
// predicted (predictedAddress()), and of one that is not acknowledged too:
// a bus talks to a few devices, and reads back from the one it wrote to.
constexpr int GuessedAddress = 1;
constexpr int GuessedNackAddress = 2;
// The long form of the kinds that need it most often on a fast bus, whose
// edges move their samples by more than the short form holds: the kind
// byte is left out.
constexpr int LongRepeatedStart = 3;
constexpr int LongStop = 4;
constexpr int LongData = 5;

int longForm(EventKind kind)
{
    switch (kind) {
    case EventKind::RepeatedStart:
        return LongRepeatedStart;
    case EventKind::Stop:
        return LongStop;
    case EventKind::Data:
        return LongData;
    default:
        return LongForm;
    }
}

constexpr int CommonKinds = static_cast<int>(EventKind::Data) + 1;
// A start a distance of up to WideStartDistance - 1 samples after the event
// before, bits 8-11 of the distance in bits 4-7, the low byte after the
// head; all else as the start before. The idle time between transfers is
// what varies most on a bus, and rarely by less than a few hundred samples.
constexpr int WideStart = 6;
constexpr uint64_t WideStartDistance = 1 << 12;
// Heads whose kind bits are ShortForm + a common kind are the short form:
// bits 4-7 are (the sample's correction + 2) * 3 + a second digit, for a
// sample's correction of -2..2. For a byte the digit is the length's
// correction + 1 (-1..1), and the value follows; for a start or stop, 1
// when the clock figures follow, 2 when a ratio byte gives its period (0
// when they are as predicted). Everything
// else as predicted. ShortNackAddress and ShortNackData are the short form
// of an address or data byte whose acknowledge bit is not the predicted one
// (an address nobody answers, a read's last byte).
constexpr int ShortNackAddress = WideStart + 1;
// A run of data bytes as predicted (sample, length and acknowledge bit
// included): bits 4-7 are how many less two, their values follow the head.
// RunNack: the last of them is not acknowledged (a read's last byte).
// A message's bytes follow each other at the same distance as often as not.
constexpr int Run = ShortNackAddress + 1;
constexpr int RunNack = Run + 1;
constexpr size_t ShortestRun = 2;
constexpr size_t LongestRun = ShortestRun + 15;
constexpr int ShortForm = 10;
constexpr int ShortNackData = 15;
static_assert(RunNack < ShortForm, "the heads' kind bits do not overlap");
static_assert(ShortForm + CommonKinds == ShortNackData, "the heads' kind bits are all used");

uint64_t zigzag(uint64_t difference)
{
    const auto d = static_cast<int64_t>(difference);
    return (difference << 1) ^ static_cast<uint64_t>(d >> 63);
}

uint64_t unzigzag(uint64_t z)
{
    return (z >> 1) ^ (0 - (z & 1));
}

} // namespace

uint32_t EventPrediction::bitsOf(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

namespace {

float floatOf(uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void putVarint(uint64_t v, std::vector<uint8_t>& out)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

bool getVarint(const uint8_t*& at, const uint8_t* end, uint64_t& v)
{
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at == end) {
            return false;
        }
        const uint8_t b = *at++;
        v |= uint64_t(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

bool getByte(const uint8_t*& at, const uint8_t* end, uint8_t& v)
{
    if (at == end) {
        return false;
    }
    v = *at++;
    return true;
}

} // namespace

inline void EventPrediction::predict(TransferEvent& e) const
{
    const int kind = static_cast<int>(e.kind) & KindMask;
    const TransferEvent& p = previous_[kind];
    e.address = p.address;
    e.flags = p.flags;
    if (e.kind == EventKind::Address) {
        // What the wire says of the message, as the decoder reads it; an
        // acknowledged byte.
        const bool tenBit = (e.value & 0xF8) == 0xF0;
        e.address = static_cast<uint16_t>(tenBit ? (e.value >> 1) & 0x03 : e.value >> 1);
        e.flags = static_cast<uint8_t>(((e.value & 1) != 0 ? event::Read : 0) |
                                       (tenBit ? event::TenBit : 0) |
                                       (e.value == 0 ? event::GeneralCall : 0));
    } else if (e.kind == EventKind::Data) {
        // The message's, acknowledged.
        e.address = byteAddress_;
        e.flags = static_cast<uint8_t>(byteFlags_ & ~event::Nack);
    }
}

inline void EventPrediction::update(const TransferEvent& e, uint64_t distance, bool clock)
{
    const int kind = static_cast<int>(e.kind) & KindMask;
    previous_[kind] = e;
    distance_[kind] = distance;
    sample_ = e.sample;
    if (e.isByte()) {
        byteAddress_ = e.address;
        byteFlags_ = e.flags;
        // Past a few thousand the count helps no prediction.
        transferBytes_ = std::min<uint32_t>(transferBytes_ + 1, 1 << 16);
    } else if (e.kind == EventKind::Start || e.kind == EventKind::PartialStart) {
        transferBytes_ = 0;
    }
    if (e.kind == EventKind::Address && lastKind_ == EventKind::Start) {
        startAddress_ = e.value;
    }
    lastKind_ = e.kind;
    if (clock) {
        // The periods seen last, the newest first.
        const uint32_t bits = bitsOf(e.clockPeriod);
        int at = RecentPeriods - 1;
        for (int i = 0; i < RecentPeriods; ++i) {
            if (recentPeriods_[i] == bits) {
                at = i;
                break;
            }
        }
        for (; at > 0; --at) {
            recentPeriods_[at] = recentPeriods_[at - 1];
        }
        recentPeriods_[0] = bits;
    }
}

namespace {

// The sum of `clocks` periods of `previous` samples, as a ratio byte
// predicts it.
int64_t predictedSum(float previous, uint64_t clocks)
{
    // A wild period predicts nothing.
    if (!(previous >= 0 && previous < 1e6f)) {
        return 0;
    }
    return static_cast<int64_t>(double(previous) * double(clocks) + 0.5);
}

// How the event decoder makes a period of a sum and a number of clocks.
float quotient(int64_t sum, uint64_t clocks)
{
    return static_cast<float>(double(sum) / double(clocks));
}

} // namespace

bool EventPacker::ratioOf(float period, float previous, uint8_t& ratio) const
{
    if (!(period >= 0 && period < 1e6f)) {
        return false;
    }
    // Each clock moves the sum from the prediction by the periods'
    // difference: past a handful of samples no correction can reach it.
    const double apart =
        std::fabs(double(period) - (previous >= 0 && previous < 1e6f ? double(previous) : 0.0));
    const uint64_t fewest =
        transferClocks() > RatioSteps / 2 ? transferClocks() - RatioSteps / 2 : 1;
    if (apart * double(fewest) > RatioSteps) {
        return false;
    }
    for (uint64_t clocksFix = 0; clocksFix < RatioSteps; ++clocksFix) {
        const uint64_t clocks = transferClocks() + unzigzag(clocksFix);
        // Below zero, the unsigned sum wraps to a huge number.
        if (clocks == 0 || clocks > transferClocks() + RatioSteps) {
            continue;
        }
        const double product = double(period) * double(clocks);
        const auto sum = static_cast<int64_t>(product + 0.5);
        // A float's quotient is within half its last place of the real one:
        // times the clocks, within a few hundredths of the sum or more.
        if (std::fabs(product - double(sum)) > product * 0x1p-23) {
            continue;
        }
        const uint64_t sumFix = zigzag(uint64_t(sum - predictedSum(previous, clocks)));
        if (sumFix < RatioSteps && bitsOf(quotient(sum, clocks)) == bitsOf(period)) {
            ratio = static_cast<uint8_t>(clocksFix | sumFix << 4);
            return true;
        }
    }
    return false;
}

void EventPacker::putClock(const TransferEvent& e, float previous, std::vector<uint8_t>& out) const
{
    const uint32_t period = bitsOf(e.clockPeriod);
    // The nearest of the recent periods, by the bits that differ.
    int nearest = 0;
    for (int i = 1; i < RecentPeriods; ++i) {
        if ((period ^ recentPeriods_[i]) < (period ^ recentPeriods_[nearest])) {
            nearest = i;
        }
    }
    const uint32_t difference = period ^ recentPeriods_[nearest];
    uint8_t ratio = 0;
    if (difference != 0 && ratioOf(e.clockPeriod, previous, ratio)) {
        out.push_back(e.stretch != 0 ? RatioPeriod | HasStretch : RatioPeriod);
        out.push_back(ratio);
        if (e.stretch != 0) {
            putVarint(e.stretch, out);
        }
        return;
    }
    uint8_t figures = static_cast<uint8_t>(nearest);
    if (difference == 0) {
        figures |= SamePeriod;
    }
    if (e.stretch != 0) {
        figures |= HasStretch;
    }
    out.push_back(figures);
    if (difference != 0) {
        putVarint(difference, out);
    }
    if (e.stretch != 0) {
        putVarint(e.stretch, out);
    }
}

size_t EventPacker::predictedBytes(const TransferEvent* events, size_t n, bool& nackLast) const
{
    constexpr int data = static_cast<int>(EventKind::Data);
    const TransferEvent& p = previous_[data];
    const uint8_t flags = static_cast<uint8_t>(byteFlags_ & ~event::Nack);
    uint64_t at = sample_;
    nackLast = false;
    size_t k = 0;
    for (; k < std::min(n, LongestRun); ++k) {
        const TransferEvent& e = events[k];
        if (e.kind != EventKind::Data || e.sample - at != distance_[data] || e.count != p.count ||
            e.address != byteAddress_ || e.error != p.error ||
            bitsOf(e.clockPeriod) != bitsOf(p.clockPeriod) || e.stretch != p.stretch) {
            break;
        }
        if (e.flags != flags) {
            nackLast = e.flags == (flags ^ event::Nack);
            k += nackLast ? 1 : 0;
            break;
        }
        at = e.sample;
    }
    return k;
}

size_t EventPacker::pack(const TransferEvent* events, size_t n, std::vector<uint8_t>& out)
{
    bool nackLast = false;
    // Most events are no run's first: two data bytes begin one.
    const bool twoBytes =
        n >= ShortestRun && events[0].kind == EventKind::Data && events[1].kind == EventKind::Data;
    const size_t run = twoBytes ? predictedBytes(events, n, nackLast) : 0;
    if (run < ShortestRun) {
        pack(events[0], out);
        return 1;
    }
    out.push_back(static_cast<uint8_t>((nackLast ? RunNack : Run) | (run - ShortestRun) << 4));
    const uint64_t distance = distance_[static_cast<int>(EventKind::Data)];
    for (size_t i = 0; i < run; ++i) {
        out.push_back(events[i].value);
        update(events[i], distance, /*clock=*/false);
    }
    return run;
}

void EventPacker::pack(const TransferEvent& e, std::vector<uint8_t>& out)
{
    const int kind = static_cast<int>(e.kind) & KindMask;
    const TransferEvent& p = previous_[kind];
    TransferEvent predicted = e;
    predict(predicted);

    const uint64_t distance = e.sample - sample_;
    const uint64_t sampleFix = zigzag(distance - distance_[kind]);
    const uint64_t countFix = zigzag(e.count - p.count);
    const bool small = sampleFix < 16 && countFix < 16;
    uint8_t more = 0;
    if (!small && countFix != 0) {
        more |= HasCount;
    }
    if (e.address != predicted.address) {
        more |= HasAddress;
    }
    if (e.flags != predicted.flags) {
        more |= HasFlags;
    }
    if (e.error != p.error) {
        more |= HasError;
    }
    const uint32_t period = bitsOf(e.clockPeriod);
    const bool clock = period != bitsOf(p.clockPeriod) || e.stretch != p.stretch;
    const auto sampleStep = static_cast<int64_t>(distance - distance_[kind]);
    const auto countStep = static_cast<int64_t>(e.count - p.count);
    // The last byte a master reads is not acknowledged, nor the address of
    // a device that is busy or absent.
    const bool nackByte =
        e.isByte() && more == HasFlags && e.flags == (predicted.flags ^ event::Nack);
    const bool shortByte = e.isByte() && countStep >= -1 && countStep <= 1 && !clock;
    const bool shortCondition = !e.isByte() && countStep == 0 && e.value == p.value;
    const bool guessed = e.kind == EventKind::Address && e.value == predictedAddress();
    if (e.kind < EventKind(CommonKinds) && sampleStep >= -2 && sampleStep <= 2 &&
        (more == 0 || nackByte) && (shortByte || shortCondition)) {
        // The short form: one byte, then the value of a byte or a condition's
        // clock figures.
        // A condition's period alone as a ratio, or its clock figures.
        uint8_t ratio = 0;
        const bool byRatio = !e.isByte() && clock && e.stretch == p.stretch &&
                             ratioOf(e.clockPeriod, p.clockPeriod, ratio);
        const int second = e.isByte() ? int(countStep + 1) : byRatio ? 2 : clock ? 1 : 0;
        const int steps = int(sampleStep + 2) * 3 + second;
        const int form = guessed     ? nackByte ? GuessedNackAddress : GuessedAddress
                         : !nackByte ? ShortForm + kind
                         : e.kind == EventKind::Address ? ShortNackAddress
                                                        : ShortNackData;
        out.push_back(static_cast<uint8_t>(form | steps << 4));
        if (guessed) {
            // Nothing more.
        } else if (e.isByte()) {
            out.push_back(e.value);
        } else if (byRatio) {
            out.push_back(ratio);
        } else if (clock) {
            putClock(e, p.clockPeriod, out);
        }
        update(e, distance, clock);
        return;
    }
    if (e.kind == EventKind::Start && distance < WideStartDistance && more == 0 && shortCondition &&
        !clock) {
        out.push_back(static_cast<uint8_t>(WideStart | (distance >> 8) << 4));
        out.push_back(static_cast<uint8_t>(distance));
        update(e, distance, clock);
        return;
    }
    uint8_t head = static_cast<uint8_t>(longForm(e.kind));
    if (small) {
        head |= SmallCorrections;
    }
    if (e.value != p.value) {
        head |= HasValue;
    }
    if (clock) {
        head |= HasClock;
    }
    if (more != 0) {
        head |= HasMore;
    }

    out.push_back(head);
    if ((head & KindMask) == LongForm) {
        out.push_back(static_cast<uint8_t>(e.kind));
    }
    if (small) {
        out.push_back(static_cast<uint8_t>(sampleFix << 4 | countFix));
    } else {
        putVarint(sampleFix, out);
    }
    if (head & HasValue) {
        out.push_back(e.value);
    }
    if (clock) {
        putClock(e, p.clockPeriod, out);
    }
    if (more != 0) {
        out.push_back(more);
        if (more & HasCount) {
            putVarint(countFix, out);
        }
        if (more & HasAddress) {
            putVarint(e.address, out);
        }
        if (more & HasFlags) {
            out.push_back(e.flags);
        }
        if (more & HasError) {
            out.push_back(static_cast<uint8_t>(e.error));
        }
    }
    update(e, distance, clock);
}

bool EventUnpacker::periodOf(uint8_t ratio, float previous, float& period) const
{
    const uint64_t clocks = transferClocks() + unzigzag(ratio & (RatioSteps - 1));
    if (clocks == 0 || clocks > transferClocks() + RatioSteps) {
        return false;
    }
    const int64_t sum = predictedSum(previous, clocks) + int64_t(unzigzag(ratio >> 4));
    period = quotient(sum, clocks);
    return true;
}

bool EventUnpacker::getClock(const uint8_t*& at, const uint8_t* end, TransferEvent& e) const
{
    uint8_t figures = 0;
    if (!getByte(at, end, figures)) {
        return false;
    }
    uint64_t difference = 0;
    uint64_t stretch = 0;
    uint8_t ratio = 0;
    if ((figures & RatioPeriod) != 0) {
        float period = 0;
        if (!getByte(at, end, ratio) || !periodOf(ratio, e.clockPeriod, period)) {
            return false;
        }
        e.clockPeriod = period;
    } else if ((figures & SamePeriod) == 0 && !getVarint(at, end, difference)) {
        return false;
    }
    if ((figures & HasStretch) != 0 && !getVarint(at, end, stretch)) {
        return false;
    }
    if ((figures & RatioPeriod) == 0) {
        e.clockPeriod = floatOf(recentPeriods_[figures & (RecentPeriods - 1)] ^
                                static_cast<uint32_t>(difference));
    }
    e.stretch = static_cast<uint32_t>(stretch);
    return true;
}

void EventUnpacker::runByte(uint8_t value, TransferEvent& e)
{
    constexpr int data = static_cast<int>(EventKind::Data);
    e = previous_[data];
    e.kind = EventKind::Data;
    e.value = value;
    predict(e);
    --runLeft_;
    if (runLeft_ == 0 && runNack_) {
        e.flags ^= event::Nack;
    }
    e.sample = sample_ + distance_[data];
    update(e, distance_[data], /*clock=*/false);
}

bool EventUnpacker::unpack(const uint8_t*& at, const uint8_t* end, TransferEvent& e)
{
    if (runLeft_ > 0) {
        uint8_t value = 0;
        if (!getByte(at, end, value)) {
            return false;
        }
        runByte(value, e);
        return true;
    }
    uint8_t head = 0;
    if (!getByte(at, end, head)) {
        return false;
    }
    const int form = head & KindMask;
    if (form == Run || form == RunNack) {
        uint8_t value = 0;
        if (!getByte(at, end, value)) {
            return false;
        }
        runLeft_ = int(ShortestRun) + (head >> 4);
        runNack_ = form == RunNack;
        runByte(value, e);
        return true;
    }
    if (form == WideStart) {
        const int kind = static_cast<int>(EventKind::Start);
        uint8_t low = 0;
        if (!getByte(at, end, low)) {
            return false;
        }
        e = previous_[kind];
        e.kind = EventKind::Start;
        predict(e);
        const uint64_t distance = uint64_t(head >> 4) << 8 | low;
        e.sample = sample_ + distance;
        update(e, distance, /*clock=*/false);
        return true;
    }
    const bool guessed = form == GuessedAddress || form == GuessedNackAddress;
    if (form >= ShortForm || form == ShortNackAddress || guessed) {
        const bool nackByte =
            form == ShortNackData || form == ShortNackAddress || form == GuessedNackAddress;
        const int kind = form == ShortNackData ? static_cast<int>(EventKind::Data)
                         : form < ShortForm    ? static_cast<int>(EventKind::Address)
                                               : form - ShortForm;
        e = previous_[kind];
        e.kind = static_cast<EventKind>(kind);
        if (guessed) {
            e.value = predictedAddress();
        } else if (e.isByte() && !getByte(at, end, e.value)) {
            return false;
        }
        const int steps = head >> 4;
        const int second = steps % 3;
        const bool clock = !e.isByte() && second != 0;
        if (steps >= 15) {
            return false;
        }
        if (!e.isByte() && second == 2) {
            uint8_t ratio = 0;
            if (!getByte(at, end, ratio) || !periodOf(ratio, e.clockPeriod, e.clockPeriod)) {
                return false;
            }
        } else if (clock && !getClock(at, end, e)) {
            return false;
        }
        predict(e);
        if (nackByte) {
            e.flags ^= event::Nack;
        }
        const uint64_t distance = distance_[kind] + uint64_t(steps / 3 - 2);
        e.sample = sample_ + distance;
        if (e.isByte()) {
            e.count += uint64_t(second - 1);
        }
        update(e, distance, clock);
        return true;
    }
    uint8_t kindByte = 0;
    switch (form) {
    case LongForm:
        if (!getByte(at, end, kindByte)) {
            return false;
        }
        break;
    case LongRepeatedStart:
        kindByte = static_cast<uint8_t>(EventKind::RepeatedStart);
        break;
    case LongStop:
        kindByte = static_cast<uint8_t>(EventKind::Stop);
        break;
    case LongData:
        kindByte = static_cast<uint8_t>(EventKind::Data);
        break;
    default:
        return false;
    }
    const int kind = kindByte & KindMask;
    e = previous_[kind];
    e.kind = static_cast<EventKind>(kindByte);
    uint64_t sampleFix = 0;
    uint64_t countFix = 0;
    if (head & SmallCorrections) {
        uint8_t both = 0;
        if (!getByte(at, end, both)) {
            return false;
        }
        sampleFix = both >> 4;
        countFix = both & 0x0F;
    } else if (!getVarint(at, end, sampleFix)) {
        return false;
    }
    if ((head & HasValue) && !getByte(at, end, e.value)) {
        return false;
    }
    predict(e);
    const bool clock = (head & HasClock) != 0;
    if (clock && !getClock(at, end, e)) {
        return false;
    }
    if (head & HasMore) {
        uint8_t more = 0;
        if (!getByte(at, end, more)) {
            return false;
        }
        if ((more & HasCount) && !getVarint(at, end, countFix)) {
            return false;
        }
        uint64_t address = 0;
        if (more & HasAddress) {
            if (!getVarint(at, end, address)) {
                return false;
            }
            e.address = static_cast<uint16_t>(address);
        }
        if ((more & HasFlags) && !getByte(at, end, e.flags)) {
            return false;
        }
        uint8_t error = 0;
        if (more & HasError) {
            if (!getByte(at, end, error)) {
                return false;
            }
            e.error = static_cast<BusError>(error);
        }
    }
    const uint64_t distance = distance_[kind] + unzigzag(sampleFix);
    e.sample = sample_ + distance;
    e.count += unzigzag(countFix);
    update(e, distance, clock);
    return true;
}

void PackedEvents::append(const TransferEvent* events, size_t n)
{
    // Grown by a quarter at a time: a capture's events are most of the
    // window's memory, and doubling would leave up to half of it unused.
    constexpr size_t MostPerEvent = 40;
    if (bytes_.size() + n * MostPerEvent > bytes_.capacity()) {
        bytes_.reserve(std::max(bytes_.capacity() + bytes_.capacity() / 4,
                                bytes_.size() + n * MostPerEvent + 4096));
    }
    for (size_t i = 0; i < n;) {
        if (count_ % BlockEvents == 0) {
            heldStarts_.push_back(size());
            packer_.reset();
        }
        // A block's events pack together, never with the next block's.
        const size_t inBlock = size_t(BlockEvents - count_ % BlockEvents);
        const size_t packed = packer_.pack(events + i, std::min(n - i, inBlock), bytes_);
        i += packed;
        count_ += packed;
    }
}

void PackedEvents::clear()
{
    bytes_.clear();
    bytes_.shrink_to_fit();
    releasedStarts_.clear();
    releasedStarts_.shrink_to_fit();
    heldStarts_.clear();
    heldStarts_.shrink_to_fit();
    firstHeld_ = 0;
    released_ = 0;
    count_ = 0;
    packer_.reset();
}

void PackedEvents::release(uint64_t upTo)
{
    if (upTo <= released_) {
        return;
    }
    upTo = std::min(upTo, size());
    bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(upTo - released_));
    released_ = upTo;
    // Groups of blocks released whole keep only their first block's start.
    while (heldStarts_.size() > ReleasedStride && heldStarts_[ReleasedStride] <= released_) {
        releasedStarts_.push_back(heldStarts_.front());
        heldStarts_.erase(heldStarts_.begin(), heldStarts_.begin() + ReleasedStride);
        firstHeld_ += ReleasedStride;
    }
}

bool PackedEvents::forEach(uint64_t from,
                           const std::function<void(const TransferEvent*, size_t)>& visit,
                           const Fetch& fetch) const
{
    return forEachWhile(
        from,
        [&visit](const TransferEvent* events, size_t count) {
            visit(events, count);
            return true;
        },
        fetch);
}

bool PackedEvents::forEachWhile(uint64_t from,
                                const std::function<bool(const TransferEvent*, size_t)>& visit,
                                const Fetch& fetch) const
{
    constexpr size_t Piece = 16 * BlockEvents;
    std::vector<TransferEvent> piece;
    std::vector<uint8_t> fetched;
    piece.reserve(Piece);
    const uint64_t blocks = this->blocks();
    uint64_t block = from / BlockEvents;
    while (block < blocks) {
        // The bytes [begin, end) of blocks [first, upTo): one block held
        // here, or a released block's whole group.
        uint64_t first = block;
        uint64_t upTo = block + 1;
        uint64_t begin = 0;
        if (block < firstHeld_) {
            const uint64_t group = block / ReleasedStride;
            first = group * ReleasedStride;
            upTo = first + ReleasedStride;
            begin = releasedStarts_[size_t(group)];
        } else {
            begin = heldStart(block);
        }
        const uint64_t end =
            upTo < firstHeld_ ? releasedStarts_[size_t(upTo / ReleasedStride)] : heldStart(upTo);
        const uint8_t* at = nullptr;
        if (begin >= released_) {
            at = bytes_.data() + (begin - released_);
        } else {
            // Some or all of the bytes went to the caller.
            fetched.resize(size_t(end - begin));
            const uint64_t away = std::min(end, released_) - begin;
            if (!fetch || !fetch(begin, size_t(away), fetched.data())) {
                return false;
            }
            std::copy(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(end - begin - away),
                      fetched.begin() + std::ptrdiff_t(away));
            at = fetched.data();
        }
        const uint8_t* const stop = at + (end - begin);
        for (uint64_t b = first; b < upTo; ++b) {
            // Each block unpacks from a fresh prediction, right after the last.
            const uint64_t firstEvent = b * BlockEvents;
            const uint64_t lastEvent = std::min(count_, firstEvent + BlockEvents);
            EventUnpacker unpacker;
            TransferEvent e;
            for (uint64_t i = firstEvent; i < lastEvent; ++i) {
                if (!unpacker.unpack(at, stop, e)) {
                    // Only if the bytes kept are not the ones packed.
                    if (!piece.empty()) {
                        (void)visit(piece.data(), piece.size());
                    }
                    return false;
                }
                if (i >= from) {
                    piece.push_back(e);
                }
            }
            if (piece.size() >= Piece - BlockEvents || b + 1 == blocks) {
                if (!piece.empty() && !visit(piece.data(), piece.size())) {
                    return true;
                }
                piece.clear();
            }
        }
        block = upTo;
    }
    return true;
}

} // namespace morvek
