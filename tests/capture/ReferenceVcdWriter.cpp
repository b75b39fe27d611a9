// The reference VCD writer (see ReferenceVcdWriter.h).
#include "ReferenceVcdWriter.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "EventFormats.h"

namespace morvek::reference {

namespace {

// Wire identifiers of FD0..FD7: one printable character each.
constexpr char wireId[8] = {'!', '"', '#', '$', '%', '&', '\'', '('};

} // namespace

ReferenceVcdWriter::ReferenceVcdWriter(double sampleRate)
    : sampleRate_(sampleRate > 0 ? sampleRate : 1.0)
{
    // VCD allows 1, 10 or 100 of s, ms, us, ns, ps, fs: 10^exponent s with
    // the exponent from 2 down to -15. A reader such as sigrok's VCD input
    // takes the timescale as its sample period and fills in a sample per
    // unit, so a unit far finer than the period costs it that many samples
    // for each real one (1 ns at 923 kS/s was 1083 of them). Hence the
    // coarsest unit not longer than the period.
    static constexpr const char* units[] = {"s", "ms", "us", "ns", "ps", "fs"};
    // The period in units of 10^exponent s, with one rounding.
    const auto periodIn = [this](int exponent) {
        return exponent <= 0 ? std::pow(10.0L, -exponent) / sampleRate_
                             : 1.0L / (sampleRate_ * std::pow(10.0L, exponent));
    };
    // 1 MS/s is 1 us exactly, though 1/10^6 is not in binary.
    constexpr long double tolerance = 1e-15L;
    int exponent = 2;
    while (exponent > -15 && periodIn(exponent) < 1 - tolerance) {
        --exponent;
    }
    periodUnits_ = periodIn(exponent);
    const long double whole = std::round(periodUnits_);
    if (whole >= 1 && std::fabs(periodUnits_ - whole) <= periodUnits_ * tolerance) {
        exact_ = true;
        wholeUnits_ = static_cast<uint64_t>(whole);
        periodUnits_ = whole;
    }
    periodDouble_ = static_cast<double>(periodUnits_);
    // exponent = r - 3 * unit with r in 0..2 picks the unit and its multiplier.
    const int unit = exponent >= 0 ? 0 : (-exponent + 2) / 3;
    const int r = exponent + 3 * unit;
    static constexpr const char* multipliers[] = {"1", "10", "100"};
    unitName_ = units[unit];
    unitScale_ = std::pow(10.0L, r);
    timescale_ = std::string(multipliers[r]) + " " + unitName_;
}

std::string ReferenceVcdWriter::roundingNote() const
{
    if (exact_) {
        return std::string();
    }
    char period[32];
    std::snprintf(period, sizeof period, "%.6Lg", periodUnits_ * unitScale_);
    return "time stamps rounded to the nearest " + timescale_ + " (the sample period is " + period +
           " " + unitName_ + ")";
}

void ReferenceVcdWriter::header(std::string& out)
{
    headerDone_ = true;
    out += "$comment raw probe samples at ";
    appendDecimal(out, static_cast<uint64_t>(std::llround(sampleRate_)));
    out += " samples/s $end\n";
    if (!exact_) {
        out += "$comment ";
        out += roundingNote();
        out += " $end\n";
    }
    out += "$timescale ";
    out += timescale_;
    out += " $end\n$scope module probe $end\n";
    for (int pin = 0; pin < 8; ++pin) {
        out += "$var wire 1 ";
        out += wireId[pin];
        out += " FD";
        out += static_cast<char>('0' + pin);
        out += " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n";
}

uint64_t ReferenceVcdWriter::timeOf(uint64_t sample)
{
    // Rounded from the sample's index each time, so the rounding never adds
    // up: with a period under ten units, a double's product is within 1/400
    // of a unit for 2^40 samples (half a day at 24 MS/s) and within a unit
    // for 2^48. With at least one unit a sample, times only grow; the guard
    // keeps them strictly growing where a period barely over one unit meets
    // the product's own rounding.
    uint64_t time =
        exact_ ? sample * wholeUnits_ : static_cast<uint64_t>(double(sample) * periodDouble_ + 0.5);
    if (haveTime_ && time <= lastTime_) {
        time = lastTime_ + 1;
    }
    haveTime_ = true;
    lastTime_ = time;
    return time;
}

void ReferenceVcdWriter::appendTime(uint64_t sample, std::string& out)
{
    out += '#';
    appendDecimal(out, timeOf(sample));
    out += '\n';
}

void ReferenceVcdWriter::write(const uint8_t* samples, size_t length, std::string& out)
{
    if (!headerDone_) {
        header(out);
    }
    size_t i = 0;
    if (!haveLast_ && length > 0) {
        out += "#0\n$dumpvars\n";
        for (int pin = 0; pin < 8; ++pin) {
            out += static_cast<char>('0' + ((samples[0] >> pin) & 1));
            out += wireId[pin];
            out += '\n';
        }
        out += "$end\n";
        haveTime_ = true;
        lastTime_ = 0;
        last_ = samples[0];
        haveLast_ = true;
        i = 1;
    }
    // One change: "#time", then a line per pin that changed, built in place.
    char line[24 + 8 * 3];
    const auto emit = [&](size_t at, uint8_t b) {
        char digits[20];
        const int n = formatDecimal(digits + sizeof digits, timeOf(position_ + at));
        size_t k = 0;
        line[k++] = '#';
        std::memcpy(line + k, digits + sizeof digits - n, size_t(n));
        k += size_t(n);
        line[k++] = '\n';
        unsigned changed = b ^ last_;
        while (changed != 0) {
            const int pin = std::countr_zero(changed);
            changed &= changed - 1;
            line[k++] = static_cast<char>('0' + ((b >> pin) & 1));
            line[k++] = wireId[pin];
            line[k++] = '\n';
        }
        out.append(line, k);
        last_ = b;
    };
    // Eight samples at a time: a byte that differs from the one before it
    // (the first from the last sample written) is a change.
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, samples + i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        uint64_t changed = word ^ (word << 8 | last_);
        while (changed != 0) {
            const int k = std::countr_zero(changed) >> 3;
            changed &= ~(uint64_t(0xFF) << (8 * k));
            emit(i + size_t(k), static_cast<uint8_t>(word >> (8 * k)));
        }
    }
    for (; i < length; ++i) {
        if (samples[i] != last_) {
            emit(i, samples[i]);
        }
    }
    position_ += length;
}

void ReferenceVcdWriter::finish(std::string& out)
{
    if (!headerDone_) {
        header(out);
    }
    if (position_ > 0) {
        appendTime(position_, out);
    }
}

} // namespace morvek::reference
