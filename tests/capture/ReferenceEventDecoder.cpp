// The reference event decoder (see ReferenceEventDecoder.h).
#include "ReferenceEventDecoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace morvek::reference {

namespace {

// A transfer that clocks for ever (wrong pins, a capture of noise) must not
// grow the clock buffers without bound; its figures come from the first ones.
constexpr size_t MaxClockFigures = 16384;

uint32_t clampedGap(uint64_t from, uint64_t to)
{
    const uint64_t gap = to - from;
    return gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap);
}

uint32_t median(std::vector<uint32_t>& values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace

ReferenceEventDecoder::ReferenceEventDecoder(double sampleRate)
{
    const double samples = std::ceil(DefaultStuckSeconds * (sampleRate > 0 ? sampleRate : 1.0));
    setStuckSamples(static_cast<uint64_t>(samples));
    periods_.reserve(256);
    lows_.reserve(256);
}

void ReferenceEventDecoder::reset()
{
    resetFraming();
    position_ = 0;
    lastChange_ = 0;
    stuckReported_ = false;
    levelsFromNextSample_ = true;
    levelsAssumed_ = false;
}

void ReferenceEventDecoder::resetFraming()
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

void ReferenceEventDecoder::decode(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                                   std::vector<TransferEvent>& out)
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
    constexpr uint64_t ones = 0x0101010101010101ull;
    size_t i = 0;
    // Eight samples at a time: each byte of `levels` is one sample's
    // SDA + 2 * SCL, and a byte that differs from the one before it (the
    // first from the current line state) is a change. An unchanged word, the
    // common case, costs a few operations; a change costs one step of the
    // machine and no mispredicted branch per sample.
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
    position_ = base + length;
    partialAt_ = NoSample;
    checkStuck(position_, out);
}

void ReferenceEventDecoder::change(uint64_t at, BusDecoder::LineState to,
                                   std::vector<TransferEvent>& out)
{
    if (at - lastChange_ >= stuckSamples_) {
        checkStuck(at, out);
    }
    lastChange_ = at;
    stuckReported_ = false;

    const BusDecoder::LineStep step = BusDecoder::lineStep(line_, to & 1, to >> 1);
    const bool sclWasHigh = (line_ >> 1) != 0;
    const bool sclIsHigh = (to >> 1) != 0;
    line_ = step.next;
    if (transferOpen_ && sclWasHigh != sclIsHigh) {
        if (sclIsHigh) {
            // Clock rising: a period since the last rise, a low phase since the fall.
            if (haveRise_ && periods_.size() < MaxClockFigures) {
                periods_.push_back(clampedGap(clockRise_, at));
            }
            if (haveFall_ && lows_.size() < MaxClockFigures) {
                lows_.push_back(clampedGap(clockFall_, at));
            }
            clockRise_ = at;
            haveRise_ = true;
        } else {
            clockFall_ = at;
            haveFall_ = true;
        }
    }
    if (step.event != BusDecoder::NoEvent) {
        busEvent(step.event, at, out);
    }
}

void ReferenceEventDecoder::busEvent(int event, uint64_t at, std::vector<TransferEvent>& out)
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
    out.push_back(stop);
    assembler_ = D::Idle;
}

void ReferenceEventDecoder::cutByte(BusError error, uint64_t at, std::vector<TransferEvent>& out)
{
    // In the message the capture began inside, the bit count started
    // wherever the capture did: a short byte there is no fault of the bus.
    if (bitCounter_ > 0 && !unaddressed_) {
        TransferEvent e;
        e.kind = EventKind::Error;
        e.error = error;
        e.sample = at;
        e.count = static_cast<uint64_t>(bitCounter_);
        out.push_back(e);
    }
}

void ReferenceEventDecoder::takeBit(int bit, uint64_t at, std::vector<TransferEvent>& out)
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

void ReferenceEventDecoder::byteDone(uint8_t value, bool nack, uint64_t first, uint64_t last,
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
        out.push_back(e);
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
            out.push_back(e);
            return;
        }
        messageFlags_ = read ? event::Read : 0;
        if (value == 0x00) {
            messageFlags_ |= event::GeneralCall;
        }
        address_ = static_cast<uint16_t>(value >> 1);
        e.address = address_;
        e.flags = messageFlags_ | ack;
        out.push_back(e);
        return;
    }
    if (index == 1 && havePending_) {
        // The low byte of a 10-bit write's address completes both events.
        address_ = static_cast<uint16_t>(address_ | value);
        lastTenBit_ = address_;
        pending_.address = address_;
        out.push_back(pending_);
        havePending_ = false;
        e.kind = EventKind::Address;
        e.address = address_;
        e.flags = messageFlags_ | ack;
        out.push_back(e);
        return;
    }
    e.kind = EventKind::Data;
    e.address = address_;
    e.flags = messageFlags_ | ack;
    out.push_back(e);
}

void ReferenceEventDecoder::beginMessage(EventKind kind, uint64_t at,
                                         std::vector<TransferEvent>& out)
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
    out.push_back(e);
}

void ReferenceEventDecoder::flushPendingAddress(std::vector<TransferEvent>& out)
{
    if (havePending_) {
        out.push_back(pending_);
        havePending_ = false;
    }
}

void ReferenceEventDecoder::closeTransfer(TransferEvent& closing)
{
    // The period is the mean of the rise-to-rise times near their median,
    // so that stretches and pauses between bytes do not slow it; the stretch
    // is how much the longest clock-low phase exceeds the median one. On the wire a
    // slave holding the clock and a master pausing look the same.
    if (!periods_.empty()) {
        const uint32_t m = median(periods_);
        uint64_t sum = 0;
        uint64_t n = 0;
        for (uint32_t p : periods_) {
            if (p <= m + m / 2) {
                sum += p;
                ++n;
            }
        }
        closing.clockPeriod = static_cast<float>(double(sum) / double(n));
    }
    if (!lows_.empty()) {
        // Sampling jitter moves a phase by a sample either way; a stretch is
        // a low phase well beyond the usual one.
        const uint32_t longest = *std::max_element(lows_.begin(), lows_.end());
        const uint32_t usual = median(lows_);
        const uint32_t extra = longest - usual;
        closing.stretch = extra > usual / 2 && extra > 1 ? extra : 0;
    }
    periods_.clear();
    lows_.clear();
    transferOpen_ = false;
}

void ReferenceEventDecoder::checkStuck(uint64_t now, std::vector<TransferEvent>& out)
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
    out.push_back(e);
}

void ReferenceEventDecoder::finish(std::vector<TransferEvent>& out)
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
    out.push_back(e);
}

void ReferenceEventDecoder::markLost(uint64_t samples, bool exact, std::vector<TransferEvent>& out)
{
    flushPendingAddress(out);
    TransferEvent e;
    e.kind = EventKind::Lost;
    e.sample = position_;
    e.count = samples;
    e.flags = exact ? event::Exact : 0;
    out.push_back(e);
    resetFraming();
    levelsFromNextSample_ = true;
    if (exact) {
        position_ += samples;
    }
    lastChange_ = position_;
    stuckReported_ = false;
}

void ReferenceEventDecoder::skip(uint64_t samples, std::vector<TransferEvent>& out)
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

void ReferenceEventDecoder::gap(const StreamGap& gap, int held, double sampleRate,
                                std::vector<TransferEvent>& out)
{
    skip(uint64_t(std::max(held, 0)), out);
    if (gap.goesOn) {
        return;
    }
    // The host only knows its delay: the samples that span it, as an estimate.
    const uint64_t samples =
        gap.exact ? gap.samples
                  : static_cast<uint64_t>(std::llround(gap.hostDelayMs * sampleRate / 1e3));
    markLost(samples, gap.exact, out);
}

} // namespace morvek::reference
