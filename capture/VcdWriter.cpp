#include "VcdWriter.h"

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

void VcdWriter::appendTime(uint64_t sample, std::string& out)
{
    out += '#';
    if (exact_) {
        appendDecimal(out, sample * wholeUnits_);
    } else {
        appendDecimal(out, static_cast<uint64_t>(std::llround(sample * periodUnits_)));
    }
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
    uint64_t repeated = 0x0101010101010101ull * last_;
    for (; i < length; ++i) {
        // Unchanged runs, eight samples to a compare.
        while (i + 8 <= length) {
            uint64_t word;
            std::memcpy(&word, samples + i, sizeof word);
            if (word != repeated) {
                break;
            }
            i += 8;
        }
        if (i >= length) {
            break;
        }
        const uint8_t b = samples[i];
        if (b == last_) {
            continue;
        }
        appendTime(position_ + i, out);
        unsigned changed = b ^ last_;
        while (changed != 0) {
            const int pin = __builtin_ctz(changed);
            changed &= changed - 1;
            out += static_cast<char>('0' + ((b >> pin) & 1));
            out += wireId[pin];
            out += '\n';
        }
        last_ = b;
        repeated = 0x0101010101010101ull * b;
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
