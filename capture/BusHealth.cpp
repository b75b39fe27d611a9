// Counts of the chosen lines' phases and transfer pieces, and the judgement
// on them. Output of this stage: a Report when a capture looks wrong.
#include "BusHealth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "CaptureRates.h"
#include "ProbeProtocol.h"

namespace morvek {

namespace {

// Pieces of transfers, empty or cut, before either finding is made of them.
constexpr uint64_t MinBrokenPieces = 8;
// Whole pieces after which the pins count as right and the rate as enough.
constexpr uint64_t SoundPieces = 32;
// Where the transfers are not walked: changes of each chosen line after
// which the pins count as right.
constexpr uint64_t SoundChanges = 64;
// Changes of a pin in the windows before it counts as one that toggles.
constexpr uint64_t MinChanges = 16;
// A live capture whose chosen pins are quiet while others change waits this
// long (in bus time) before it says so: a bus may be idle for a while.
constexpr double QuietSeconds = 1.0;
// Spans of a tenth of a second looked at one after the other, and how
// sparsely after them.
constexpr uint64_t EagerSpans = 20;
constexpr uint64_t LaterStride = 8;
// Phases counted before their lengths say anything.
constexpr uint64_t MinPhases = 16;

// A rate follows a clock when a period spans at least this many samples: the
// clock of a fast-mode bus may stay high for only a quarter of its period,
// which then still lasts two samples.
constexpr double SamplesPerClock = 8.0;
// The clocks of the bus modes: standard, fast and fast plus.
constexpr double ModeClocks[] = {100e3, 400e3, 1e6};

} // namespace

void BusHealth::newCapture(double sampleRate, int filterSamples)
{
    sampleRate_ = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : BusDecoder::IoLoopRate;
    // The decoder's filter hides pulses that this walk would take as clocks.
    walkTransfers_ = filterSamples <= 0;
    spanSamples_ = std::max<uint64_t>(WindowSamples, uint64_t(std::llround(sampleRate_ / 10.0)));
    inSpan_ = 0;
    position_ = 0;
    forgetPins(-1, -1);
}

void BusHealth::forgetPins(int sdaBit, int sclBit)
{
    sdaBit_ = sdaBit;
    sclBit_ = sclBit;
    settled_ = false;
    report_ = Report{};
    windowStart_ = true;
    toggles_.fill(0);
    sdaPhases_ = Phases{};
    sclPhases_ = Phases{};
    risePeriods_.fill(0);
    whole_ = 0;
    empty_ = 0;
    cut_ = 0;
    pinsChosenAt_ = position_;
    spans_ = 0;
}

bool BusHealth::samples(const uint8_t* samples, size_t length, int sdaBit, int sclBit)
{
    if (sdaBit != sdaBit_ || sclBit != sclBit_) {
        forgetPins(sdaBit, sclBit);
    }
    // One pin for both lines is said elsewhere, and carries no transfer.
    if (!watching() || sdaBit == sclBit || sdaBit < 0 || sdaBit > 7 || sclBit < 0 || sclBit > 7) {
        position_ += length;
        return false;
    }
    bool told = false;
    size_t at = 0;
    while (at < length) {
        const size_t n = size_t(std::min<uint64_t>(spanSamples_ - inSpan_, length - at));
        // Where no verdict comes (a sparse bus, a bus just good enough), only
        // one span in LaterStride is looked at after the first EagerSpans.
        const bool looked = spans_ < EagerSpans || spans_ % LaterStride == 0;
        if (inSpan_ < WindowSamples && looked && watching()) {
            const size_t look = size_t(std::min<uint64_t>(WindowSamples - inSpan_, n));
            scan(samples + at, look, position_ + at);
            if (inSpan_ + look == WindowSamples) {
                // A piece still open at the window's end is not counted.
                windowStart_ = true;
                told = judge(/*atEnd=*/false, position_ + at + look) || told;
            }
        }
        inSpan_ += n;
        at += n;
        if (inSpan_ == spanSamples_) {
            inSpan_ = 0;
            ++spans_;
        }
    }
    position_ += length;
    return told;
}

bool BusHealth::finish()
{
    return judge(/*atEnd=*/true, position_);
}

void BusHealth::scan(const uint8_t* samples, size_t length, uint64_t first)
{
    if (length == 0) {
        return;
    }
    size_t i = 0;
    if (windowStart_) {
        // As the decoder does after a break: the first sample gives the
        // levels, outside a transfer.
        windowStart_ = false;
        previous_ = samples[0];
        lineState_ = static_cast<BusDecoder::LineState>((samples[0] >> sdaBit_ & 1) +
                                                        2 * (samples[0] >> sclBit_ & 1));
        inTransfer_ = false;
        haveRise_ = false;
        sdaPhases_.started = false;
        sclPhases_.started = false;
        i = 1;
    }
    // Only the chosen pins and those not yet known to toggle are followed:
    // pins that change all the time (noise, another bus) soon cost nothing.
    // Eight samples at a time: byte k of `changes` is what changed at sample
    // k. The counts live in locals for the walk.
    constexpr uint64_t EveryByte = 0x0101010101010101ull;
    const auto chosen = uint8_t(1u << sdaBit_ | 1u << sclBit_);
    uint8_t others = uint8_t(watchedPins() & ~chosen);
    uint8_t previous = previous_;
    uint64_t sdaChanges = 0;
    uint64_t sclChanges = 0;
    const auto countOthers = [&](unsigned changed) {
        for (unsigned bits = changed & others; bits != 0; bits &= bits - 1) {
            if (++toggles_[size_t(std::countr_zero(bits))] == MinChanges) {
                others = uint8_t(watchedPins() & ~chosen);
            }
        }
    };
    const auto walk = [&](uint64_t lineChanges, uint64_t word, uint64_t at) {
        for (uint64_t x = lineChanges; x != 0;) {
            const int k = std::countr_zero(x) >> 3;
            x &= ~(uint64_t(0xFF) << (8 * k));
            const auto b = unsigned(word >> (8 * k));
            const auto changed = unsigned(lineChanges >> (8 * k));
            lineChange(b >> sdaBit_ & 1, b >> sclBit_ & 1, (changed >> sdaBit_ & 1) != 0,
                       (changed >> sclBit_ & 1) != 0, at + uint64_t(k));
        }
    };
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, samples + i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        const uint64_t changes = word ^ (word << 8 | previous);
        previous = uint8_t(word >> 56);
        const uint64_t lineChanges = changes & (EveryByte * chosen);
        if (lineChanges == 0 && (changes & (EveryByte * others)) == 0) {
            continue;
        }
        if ((changes & (EveryByte * others)) != 0) {
            for (int k = 0; k < 8; ++k) {
                countOthers(unsigned(changes >> (8 * k)) & 0xFF);
            }
        }
        sdaChanges += uint64_t(std::popcount(changes & (EveryByte << sdaBit_)));
        sclChanges += uint64_t(std::popcount(changes & (EveryByte << sclBit_)));
        walk(lineChanges, word, first + i);
    }
    for (; i < length; ++i) {
        const uint8_t b = samples[i];
        const unsigned changed = unsigned(b ^ previous);
        previous = b;
        countOthers(changed);
        sdaChanges += changed >> sdaBit_ & 1;
        sclChanges += changed >> sclBit_ & 1;
        walk(changed & chosen, b, first + i);
    }
    previous_ = previous;
    toggles_[size_t(sdaBit_)] += sdaChanges;
    toggles_[size_t(sclBit_)] += sclChanges;
}

uint8_t BusHealth::watchedPins() const
{
    auto pins = uint8_t(1u << sdaBit_ | 1u << sclBit_);
    for (size_t k = 0; k < toggles_.size(); ++k) {
        pins |= toggles_[k] < MinChanges ? uint8_t(1u << k) : uint8_t(0);
    }
    return pins;
}

void BusHealth::lineChange(int sda, int scl, bool sdaChanged, bool sclChanged, uint64_t at)
{
    if (sdaChanged) {
        phaseEnds(sdaPhases_, at);
    }
    if (sclChanged) {
        phaseEnds(sclPhases_, at);
        if (scl != 0) {
            if (haveRise_ && at - lastRise_ < RunLimit) {
                ++risePeriods_[size_t(at - lastRise_)];
            }
            lastRise_ = at;
            haveRise_ = true;
        }
    }
    if (!walkTransfers_) {
        return;
    }
    // The decoder's own line events; only where a piece begins and ends and
    // how many clocks it had matter here.
    const BusDecoder::LineStep step = BusDecoder::lineStep(lineState_, sda, scl);
    switch (step.event) {
    case BusDecoder::StartCondition: // clock high, data falling
        if (inTransfer_) {
            endPiece();
        }
        inTransfer_ = true;
        rises_ = 0;
        break;
    case BusDecoder::StopCondition: // clock high, data rising
        if (inTransfer_) {
            endPiece();
        }
        inTransfer_ = false;
        break;
    case BusDecoder::ClockRiseLow:
    case BusDecoder::ClockRiseHigh:
        rises_ += inTransfer_ ? 1 : 0;
        break;
    default:
        break;
    }
    lineState_ = step.next;
}

void BusHealth::phaseEnds(Phases& phases, uint64_t at)
{
    if (phases.started && at - phases.startedAt < RunLimit) {
        const uint64_t length = at - phases.startedAt;
        ++phases.count;
        phases.samples += length;
        phases.singleSamples += length == 1 ? 1 : 0;
    }
    phases.startedAt = at;
    phases.started = true;
}

void BusHealth::endPiece()
{
    // n whole bytes take 9 n clocks, and the clock rises once more before
    // the stop or repeated start that ends them.
    if (rises_ < 10) {
        ++empty_;
    } else if ((rises_ - 1) % 9 == 0) {
        ++whole_;
    } else {
        ++cut_;
    }
}

double BusHealth::periodSamples() const
{
    // Weighted by their length, so that the short periods of ringing or a
    // spike count for the little time they take.
    uint64_t rises = 0;
    uint64_t total = 0;
    for (size_t k = 0; k < risePeriods_.size(); ++k) {
        rises += risePeriods_[k];
        total += risePeriods_[k] * k;
    }
    if (rises < MinPhases) {
        return 0;
    }
    uint64_t sum = 0;
    for (size_t k = 0; k < risePeriods_.size(); ++k) {
        sum += risePeriods_[k] * k;
        if (2 * sum >= total) {
            return double(k);
        }
    }
    return 0;
}

bool BusHealth::clockAtLimit() const
{
    // A line sampled fast enough stays put for several samples; where it
    // is sampled too slowly, phases of one sample take much of the time.
    // (A data line changes at most once a clock period, so its phases say
    // the same where the clock's own are lost between the samples.)
    const auto singles = [](const Phases& p) {
        return p.count >= MinPhases && p.singleSamples * 10 >= p.samples;
    };
    const double period = periodSamples();
    return singles(sclPhases_) || singles(sdaPhases_) || (period > 0 && period < 4);
}

bool BusHealth::judge(bool atEnd, uint64_t now)
{
    if (!watching() || sdaBit_ < 0) {
        return false;
    }
    const uint64_t broken = empty_ + cut_;
    if (walkTransfers_) {
        if (broken >= MinBrokenPieces && broken * 4 >= broken + whole_ && clockAtLimit()) {
            return tell(Finding::BusTooFast);
        }
        if (whole_ >= SoundPieces && broken * 8 <= whole_) {
            settled_ = true;
            return false;
        }
    }
    const uint64_t sdaChanges = toggles_[size_t(sdaBit_)];
    const uint64_t sclChanges = toggles_[size_t(sclBit_)];
    const uint64_t fewest = std::min(sdaChanges, sclChanges);
    // A clock changes twice a bit, the data line at most once (and a few
    // times more at starts and stops), ringing or not: a data line busier
    // than its clock by half is the clock.
    const bool dataBusier = 2 * sdaChanges > 3 * sclChanges;
    if (!walkTransfers_ && fewest >= SoundChanges && !dataBusier) {
        settled_ = true;
        return false;
    }
    uint8_t toggling = 0;
    for (size_t k = 0; k < toggles_.size(); ++k) {
        toggling |= toggles_[k] >= MinChanges ? uint8_t(1u << k) : uint8_t(0);
    }
    const auto chosen = uint8_t(1u << sdaBit_ | 1u << sclBit_);
    const bool quiet = fewest < MinChanges && (toggling & ~chosen) != 0 &&
                       (atEnd || double(now - pinsChosenAt_) >= QuietSeconds * sampleRate_);
    const bool unreadable = walkTransfers_
                                ? empty_ >= MinBrokenPieces && (whole_ + cut_) * 8 <= empty_
                                : fewest >= MinChanges && dataBusier;
    if (toggling == 0 || !(quiet || unreadable)) {
        return false;
    }
    report_.togglingPins = toggling;
    report_.swapped = (toggling & chosen) == chosen && sdaChanges > sclChanges;
    return tell(Finding::NoTransfers);
}

bool BusHealth::tell(Finding finding)
{
    report_.finding = finding;
    report_.sampleRate = sampleRate_;
    report_.sdaBit = sdaBit_;
    report_.sclBit = sclBit_;
    if (finding == Finding::BusTooFast) {
        report_.advisedRate = advisedRate(sampleRate_, periodSamples());
    }
    return true;
}

double BusHealth::advisedRate(double rate, double periodSamples)
{
    // The probe's rates, slowest first.
    double rates[std::size(probe::CaptureRates)];
    size_t count = 0;
    for (const probe::CaptureRate& setting : probe::CaptureRates) {
        rates[count++] = probe::captureRateHz(setting.periods);
    }
    std::sort(rates, rates + count);

    // The bus is faster than the fastest mode this rate follows; where the
    // clock's period could be measured (it was not lost between samples)
    // the bus is at least as fast as that says.
    double followed = 0;
    for (const double clock : ModeClocks) {
        if (rate >= SamplesPerClock * clock) {
            followed = clock;
        }
    }
    const double measured = periodSamples > 0 ? rate / periodSamples : 0;
    double clock = 0;
    for (const double mode : ModeClocks) {
        if (mode > followed && mode >= 0.8 * measured) {
            clock = mode;
            break;
        }
    }
    if (clock == 0) {
        clock = std::max(measured, followed);
    }
    for (size_t i = 0; i < count; ++i) {
        if (rates[i] > rate && rates[i] >= SamplesPerClock * clock) {
            return rates[i];
        }
    }
    // None follows it: the fastest there is, if that is faster.
    return rates[count - 1] > rate ? rates[count - 1] : 0;
}

std::string BusHealth::rateName(double rate)
{
    char text[32];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.3g MS/s", rate / 1e6);
    } else if (rate >= 1e3) {
        std::snprintf(text, sizeof text, "%.0f kS/s", rate / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3g S/s", rate);
    }
    return text;
}

std::string BusHealth::pinNames(uint8_t pins)
{
    std::string names;
    for (int k = 0; k < 8; ++k) {
        if ((pins >> k & 1) != 0) {
            names += (names.empty() ? "FD" : ", FD") + std::to_string(k);
        }
    }
    return names;
}

std::string BusHealth::message(const Report& report)
{
    switch (report.finding) {
    case Finding::None:
        break;
    case Finding::BusTooFast:
        return "the bus is too fast for " + rateName(report.sampleRate) +
               (report.advisedRate > 0 ? ": choose " + rateName(report.advisedRate) + " or more"
                                       : std::string());
    case Finding::NoTransfers:
        return "no I2C transfers on SDA FD" + std::to_string(report.sdaBit) + " and SCL FD" +
               std::to_string(report.sclBit) +
               "; pins that toggle: " + pinNames(report.togglingPins) +
               (report.swapped ? " (are SDA and SCL swapped?)" : "");
    }
    return {};
}

} // namespace morvek
