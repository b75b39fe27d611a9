#include "VcdWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "EventFormats.h"

#if defined(__SSE2__) && !defined(MORVEK_DECODER_PORTABLE)
#include <emmintrin.h>
#endif

namespace morvek {

namespace {

// Wire identifiers of FD0..FD7: one printable character each.
constexpr char wireId[8] = {'!', '"', '#', '$', '%', '&', '\'', '('};

// The lines of the pins that changed from one sample to the next ("\n1!\n",
// ...: first the newline that ends the time stamp before them), for every
// pair of samples, so that a change copies one entry whole, with no branch
// or table per pin. An entry is 32 bytes, its length the last: two loads
// and two stores. The table takes 2 MiB, of which a bus uses the few
// entries of the pins that move on it; it is made once, when the first
// writer needs it.
struct ChangeLines
{
    char text[31];
    uint8_t length;
};
static_assert(sizeof(ChangeLines) == 32);

const ChangeLines* changeTable()
{
    static const std::unique_ptr<ChangeLines[]> table = [] {
        // Made from the lines of each half's changed pins (a nibble's
        // changes and levels), two copies an entry.
        struct Half
        {
            char text[16];
            size_t length;
        };
        Half halves[2][16][16] = {};
        for (int half = 0; half < 2; ++half) {
            for (unsigned changed = 0; changed < 16; ++changed) {
                for (unsigned levels = 0; levels < 16; ++levels) {
                    Half& lines = halves[half][changed][levels];
                    for (int pin = 0; pin < 4; ++pin) {
                        if ((changed >> pin) & 1) {
                            lines.text[lines.length++] =
                                static_cast<char>('0' + ((levels >> pin) & 1));
                            lines.text[lines.length++] = wireId[4 * half + pin];
                            lines.text[lines.length++] = '\n';
                        }
                    }
                }
            }
        }
        // Every byte is written below.
        std::unique_ptr<ChangeLines[]> lines(new ChangeLines[256 * 256]);
        for (unsigned before = 0; before < 256; ++before) {
            for (unsigned now = 0; now < 256; ++now) {
                const unsigned changed = before ^ now;
                const Half& low = halves[0][changed & 15][now & 15];
                const Half& high = halves[1][changed >> 4][now >> 4];
                char text[1 + 2 * sizeof low.text];
                text[0] = '\n';
                std::memcpy(text + 1, low.text, sizeof low.text);
                std::memcpy(text + 1 + low.length, high.text, sizeof high.text);
                ChangeLines& entry = lines[before << 8 | now];
                std::memcpy(entry.text, text, sizeof entry.text);
                entry.length = static_cast<uint8_t>(1 + low.length + high.length);
            }
        }
        return lines;
    }();
    return table.get();
}

constexpr uint64_t onesBytes = 0x0101010101010101ull;
// Added with the digits of a step so that a byte of ten or more carries
// into the next one by itself (see addStep()).
constexpr uint64_t digitBias = 0xF6 * onesBytes;

// The digits of `step` (below 10^4), last one first, one a byte, plus the
// bias: 103 / 2^10 and 5243 / 2^19 divide by 10 and 100 exactly below 100
// and 10^4.
constexpr uint64_t stepDigits(uint32_t step)
{
    const uint32_t hundreds = (step * 5243) >> 19;
    const uint32_t rest = step - hundreds * 100;
    const uint32_t tens = (rest * 103) >> 10;
    const uint32_t thousands = (hundreds * 103) >> 10;
    return (uint64_t(rest - tens * 10) | uint64_t(tens) << 8 |
            uint64_t(hundreds - thousands * 10) << 16 | uint64_t(thousands) << 24) +
           digitBias;
}

// Most steps between changes are a few units: theirs are looked up.
constexpr size_t SmallSteps = 256;
constexpr std::array<uint64_t, SmallSteps> makeStepTable()
{
    std::array<uint64_t, SmallSteps> table{};
    for (uint32_t step = 0; step < SmallSteps; ++step) {
        table[step] = stepDigits(step);
    }
    return table;
}
constexpr std::array<uint64_t, SmallSteps> smallSteps = makeStepTable();

// Eight digits of 0 to 9, the last one in the lowest byte, plus a step as
// stepDigits() gives it (the sum below 10^8). Each byte carries into the
// next by itself; the bytes that did not carry lose the bias again. The
// digits stay in this order and are turned into text only when written,
// which keeps the byte swap off the chain from one change to the next.
[[gnu::always_inline]] inline uint64_t addStep(uint64_t digits, uint64_t biasedStep)
{
    const uint64_t v = digits + biasedStep;
    return v - ((v >> 7) & onesBytes) * 0xF6;
}

// Those digits as text, the first digit first in memory.
[[gnu::always_inline]] inline uint64_t digitText(uint64_t digits)
{
    const uint64_t text = digits + 0x30 * onesBytes;
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(text);
    } else {
        return text;
    }
}

// Digits of `value` (below 10^8) without leading zeros.
int decimalLength(uint32_t value)
{
    return 1 + (value >= 10) + (value >= 100) + (value >= 1000) + (value >= 10000) +
           (value >= 100000) + (value >= 1000000) + (value >= 10000000);
}

} // namespace

VcdWriter::VcdWriter(double sampleRate) : sampleRate_(sampleRate > 0 ? sampleRate : 1.0)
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

std::string VcdWriter::roundingNote() const
{
    if (exact_) {
        return std::string();
    }
    char period[32];
    std::snprintf(period, sizeof period, "%.6Lg", periodUnits_ * unitScale_);
    return "time stamps rounded to the nearest " + timescale_ + " (the sample period is " + period +
           " " + unitName_ + ")";
}

void VcdWriter::header(std::string& out)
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

uint64_t VcdWriter::timeOf(uint64_t sample)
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

void VcdWriter::appendTime(uint64_t sample, std::string& out)
{
    out += '#';
    appendDecimal(out, timeOf(sample));
    out += '\n';
}

void VcdWriter::setTimeText(uint64_t time)
{
    const uint64_t high = time / 100000000;
    lowValue_ = static_cast<uint32_t>(time - high * 100000000);
    lowDigits_ = 0;
    uint32_t rest = lowValue_;
    for (int n = 0; n < 8; ++n, rest /= 10) {
        lowDigits_ |= uint64_t(rest % 10) << (8 * n);
    }
    head_[0] = '#';
    if (high != 0) {
        char text[20];
        const int length = formatDecimal(text + sizeof text, high);
        std::memcpy(head_ + 1, text + sizeof text - length, size_t(length));
        headLength_ = 1 + length;
        lowLength_ = 8;
        nextPower_ = 100000000;
    } else {
        headLength_ = 1;
        lowLength_ = decimalLength(lowValue_);
        nextPower_ = 10;
        for (int n = 1; n < lowLength_; ++n) {
            nextPower_ *= 10;
        }
    }
}

void VcdWriter::write(const uint8_t* samples, size_t length, std::string& out)
{
    // Through a buffer of its own, appended to `out` as it fills: one copy
    // per buffer, not one per change.
    constexpr size_t Piece = 1024;
    char buffer[roomFor(Piece)];
    for (size_t at = 0; at < length || (at == 0 && !headerDone_); at += Piece) {
        const size_t n = std::min(Piece, length - at);
        char* end = write(samples + at, n, buffer);
        out.append(buffer, size_t(end - buffer));
    }
}

char* VcdWriter::write(const uint8_t* samples, size_t length, char* out)
{
    if (!headerDone_) {
        std::string text;
        header(text);
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
    size_t i = 0;
    if (!haveLast_ && length > 0) {
        std::string text = "#0\n$dumpvars\n";
        for (int pin = 0; pin < 8; ++pin) {
            text += static_cast<char>('0' + ((samples[0] >> pin) & 1));
            text += wireId[pin];
            text += '\n';
        }
        text += "$end\n";
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        haveTime_ = true;
        lastTime_ = 0;
        setTimeText(0);
        last_ = samples[0];
        haveLast_ = true;
        i = 1;
    }
    out = exact_ ? writeChanges<true>(samples, i, length, out)
                 : writeChanges<false>(samples, i, length, out);
    position_ += length;
    return out;
}

template <bool Exact>
char* VcdWriter::writeChanges(const uint8_t* samples, size_t i, size_t length, char* w)
{
    // A change is "#time" and a line per pin that changed. Every piece is
    // stored whole (16 or 8 bytes) and the pointer moved by its length,
    // which roomFor() allows for.
    // The state a change touches, in locals: every byte stored through `w`
    // could alias a member, which the compiler would then load again.
    const uint64_t wholeUnits = wholeUnits_;
    const ChangeLines* const pinLines = changeTable();
    const double period = periodDouble_;
    const uint64_t position = position_;
    uint64_t lastTime = lastTime_;
    uint8_t last = last_;
    uint64_t lowDigits = lowDigits_;
    uint32_t lowValue = lowValue_;
    // The digits' length, and the leading zeros' bits to shift away.
    size_t lowLength = size_t(lowLength_);
    unsigned zeroBits = 8 * (8 - unsigned(lowLength_));
    uint32_t nextPower = nextPower_;
    size_t headLength = size_t(headLength_);
    char head[sizeof head_];
    std::memcpy(head, head_, sizeof head);
    // Takes and returns the write position, so that it stays in a register.
    const auto emit = [&](char* w, uint64_t sample, uint8_t b) __attribute__((always_inline))
    {
        // As timeOf(): rounded from the index, and always growing. Sample
        // indexes and times stay far below 2^63, where the signed
        // conversions give the same as the unsigned ones without their
        // branches.
        uint64_t time = Exact ? sample * wholeUnits
                              : static_cast<uint64_t>(static_cast<int64_t>(
                                    double(static_cast<int64_t>(sample)) * period + 0.5));
        time = std::max(time, lastTime + 1);
        const uint64_t step = time - lastTime;
        lastTime = time;
        // The time's last eight digits are kept as one word, which a step
        // of under 10^4 units adds to; the digits above them change once in
        // 10^8 units and are kept as text of their own after the '#'.
        // A sum of 10^8 or more overflows the word and is written afresh;
        // it and a new digit are both found by the one test against
        // nextPower (10^8 once the time has eight digits).
        if (step < SmallSteps) [[likely]] {
            lowValue += static_cast<uint32_t>(step);
            lowDigits = addStep(lowDigits, smallSteps[step]);
        } else if (step < 10000) {
            lowValue += static_cast<uint32_t>(step);
            lowDigits = addStep(lowDigits, stepDigits(static_cast<uint32_t>(step)));
        } else {
            lowValue = UINT32_MAX;
        }
        if (lowValue >= nextPower) [[unlikely]] {
            if (lowValue >= 100000000) {
                setTimeText(time);
                lowDigits = lowDigits_;
                lowValue = lowValue_;
                lowLength = size_t(lowLength_);
                zeroBits = 8 * (8 - unsigned(lowLength_));
                nextPower = nextPower_;
                headLength = size_t(headLength_);
                std::memcpy(head, head_, sizeof head);
            } else {
                do {
                    ++lowLength;
                    zeroBits -= 8;
                    nextPower *= 10;
                } while (lowValue >= nextPower);
            }
        }
        std::memcpy(w, head, sizeof head);
        w += headLength;
        // Without the leading zeros, which come first.
        uint64_t digits = digitText(lowDigits);
        if constexpr (std::endian::native == std::endian::big) {
            digits <<= zeroBits;
        } else {
            digits >>= zeroBits;
        }
        std::memcpy(w, &digits, sizeof digits);
        w += lowLength;
        const ChangeLines& pins = pinLines[unsigned(last) << 8 | b];
        std::memcpy(w, &pins, sizeof pins);
        w += pins.length;
        last = b;
        return w;
    };
    // Sixty-four samples at a time: none changes (an idle bus), or a mask
    // of the samples that differ from the one before them (the first from
    // the last sample written) is walked.
    constexpr uint64_t lows7 = 0x7F7F7F7F7F7F7F7Full;
    // The mask word by word, where the sample before the chunk is only
    // `last`.
    const auto changesAfter = [&](const uint8_t* chunk) {
        uint64_t changes = 0;
        uint64_t before = last;
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t word;
            std::memcpy(&word, chunk + k, sizeof word);
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            const uint64_t x = word ^ (word << 8 | before);
            before = word >> 56;
            // The top bit of each byte that is not 0, gathered in order.
            const uint64_t top = (((x & lows7) + lows7) | x) & ~lows7;
            changes |= (((top >> 7) * 0x0102040810204080ull) >> 56) << k;
        }
        return changes;
    };
    for (; i + 64 <= length; i += 64) {
        uint64_t changes;
#if defined(__SSE2__) && !defined(MORVEK_DECODER_PORTABLE)
        // Each sample against the one before it, sixteen at once: the
        // chunk read again one byte earlier, which is in the block from its
        // second chunk on.
        if (i > 0) {
            const auto same = [&](size_t k) {
                const __m128i now =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + k));
                const __m128i before =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + k - 1));
                return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before))));
            };
            changes = ~(same(0) | same(16) << 16 | same(32) << 32 | same(48) << 48);
        } else {
            changes = changesAfter(samples);
        }
#else
        changes = changesAfter(samples + i);
#endif
        if (changes == 0) {
            continue;
        }
        const uint8_t* chunk = samples + i;
        const uint64_t first = position + i;
        for (; changes != 0; changes &= changes - 1) {
            const unsigned at = unsigned(std::countr_zero(changes));
            w = emit(w, first + at, chunk[at]);
        }
    }
    for (; i < length; ++i) {
        if (samples[i] != last) {
            w = emit(w, position + i, samples[i]);
        }
    }
    lastTime_ = lastTime;
    last_ = last;
    lowDigits_ = lowDigits;
    lowValue_ = lowValue;
    lowLength_ = int(lowLength);
    nextPower_ = nextPower;
    return w;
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
