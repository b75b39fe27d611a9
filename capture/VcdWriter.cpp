#include "VcdWriter.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "EventFormats.h"

namespace morvek {

namespace {

// Wire identifiers of FD0..FD7: one printable character each.
constexpr char wireId[8] = {'!', '"', '#', '$', '%', '&', '\'', '('};

} // namespace

VcdWriter::VcdWriter(double sampleRate) : sampleRate_(sampleRate > 0 ? sampleRate : 1.0)
{
    // VCD allows 1, 10 or 100 of s, ms, us, ns, ps, fs.
    static constexpr const char* units[] = {"s", "ms", "us", "ns", "ps", "fs"};
    const long double period = 1.0L / sampleRate_;
    struct Choice
    {
        int exponent; // the unit is 10^exponent s
        long double units;
    };
    Choice fine{-15, period * 1e15L};
    bool haveFine = false;
    for (int exponent = 2; exponent >= -15; --exponent) {
        const long double q = period / std::pow(10.0L, exponent);
        const long double whole = std::round(q);
        if (whole >= 1 && std::fabs(q - whole) <= q * 1e-12L) {
            exact_ = true;
            wholeUnits_ = static_cast<uint64_t>(whole);
            fine = {exponent, whole};
            haveFine = true;
            break;
        }
        if (!haveFine && q >= 1000) {
            fine = {exponent, q};
            haveFine = true;
        }
    }
    periodUnits_ = fine.units;
    periodDouble_ = static_cast<double>(fine.units);
    const int e = fine.exponent;
    // exponent = 3 * k + r with r in 0..2 picks the unit and its multiplier.
    const int unit = e >= 0 ? 0 : (-e + 2) / 3;
    const int r = e + 3 * unit;
    static constexpr const char* multipliers[] = {"1", "10", "100"};
    timescale_ = std::string(multipliers[r]) + " " + units[unit];
}

void VcdWriter::header(std::string& out)
{
    headerDone_ = true;
    out += "$comment raw probe samples at ";
    appendDecimal(out, static_cast<uint64_t>(std::llround(sampleRate_)));
    out += " samples/s $end\n$timescale ";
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

uint64_t VcdWriter::timeOf(uint64_t sample) const
{
    // The period in units is at least a thousand when it is not whole, so a
    // double's 53 bits round a time stamp exactly for some 10^13 samples.
    return exact_ ? sample * wholeUnits_
                  : static_cast<uint64_t>(std::llround(double(sample) * periodDouble_));
}

void VcdWriter::appendTime(uint64_t sample, std::string& out)
{
    out += '#';
    appendDecimal(out, timeOf(sample));
    out += '\n';
}

void VcdWriter::write(const uint8_t* samples, size_t length, std::string& out)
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

void VcdWriter::finish(std::string& out)
{
    if (!headerDone_) {
        header(out);
    }
    if (position_ > 0) {
        appendTime(position_, out);
    }
}

} // namespace morvek
