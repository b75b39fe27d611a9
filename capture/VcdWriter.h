// Raw samples as a Value Change Dump: the eight probe pins FD0..FD7 as
// one-bit wires, a time stamp at every sample where any pin changed, in a
// unit close to the real sample period. PulseView, GTKWave and sigrok-cli
// read it. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvek {

class VcdWriter
{
public:
    explicit VcdWriter(double sampleRate);

    // The timescale: 1, 10 or 100 of a power of a thousand of seconds, e.g.
    // "1 us", and the sample period in its units. The unit is the coarsest
    // that is not longer than the period, so a sample spans 1 to 10 units:
    // readers that turn the dump back into samples (one per unit) stay near
    // the real sample count, and every sample keeps a time of its own.
    const std::string& timescale() const { return timescale_; }
    long double periodUnits() const { return periodUnits_; }
    // True when the period is not a whole number of units, so that every
    // time stamp is rounded to the nearest unit (off by at most half a unit,
    // never accumulating). roundingNote() then says so in words, as the
    // file's header does, e.g. "time stamps rounded to the nearest 1 us (the
    // sample period is 1.08333 us)"; it is empty for an exact period.
    bool rounds() const { return !exact_; }
    std::string roundingNote() const;

    // Appends the next samples' changes to `out` (the header and the first
    // sample's levels before the first sample).
    void write(const uint8_t* samples, size_t length, std::string& out);
    // The same written at `out`, which has room for roomFor(length) bytes;
    // returns the end of what was written. For a caller that keeps its own
    // large buffer and writes it out whole.
    char* write(const uint8_t* samples, size_t length, char* out);
    // Bytes write() may store for `length` samples: the header and a
    // sample's levels, then at most 56 bytes a sample (a time of 13 digits,
    // eight pin lines, and the width of the pieces stored whole).
    static constexpr size_t roomFor(size_t length) { return 1024 + 56 * length; }
    // Appends the closing time stamp (the end of the last sample); the header
    // alone when there were no samples.
    void finish(std::string& out);

private:
    void header(std::string& out);
    template <bool Exact>
    char* writeChanges(const uint8_t* samples, size_t from, size_t length, char* out);
    void appendTime(uint64_t sample, std::string& out);
    uint64_t timeOf(uint64_t sample);
    // The text of a time stamp `time`, written afresh.
    void setTimeText(uint64_t time);

    double sampleRate_;
    std::string timescale_;
    std::string unitName_;      // "us" of "1 us"
    long double unitScale_ = 1; // the timescale's multiplier: 1, 10 or 100
    long double periodUnits_ = 1;
    double periodDouble_ = 1;
    bool exact_ = false;
    uint64_t wholeUnits_ = 1;
    bool haveTime_ = false;
    uint64_t lastTime_ = 0;
    bool headerDone_ = false;
    bool haveLast_ = false;
    uint8_t last_ = 0;
    uint64_t position_ = 0;
    // The text of lastTime_: its last eight digits (lowValue_) as one word,
    // the last digit in the lowest byte, one digit of 0 to 9 a byte, and
    // before them "#" and the digits above them (head_, headLength_ bytes).
    // Below 10^8 the time has lowLength_ digits, up to nextPower_ (at most
    // 10^8); from 10^8 on all eight are written.
    uint64_t lowDigits_ = 0;
    uint32_t lowValue_ = 0;
    int lowLength_ = 1;
    uint32_t nextPower_ = 10;
    char head_[16] = {'#'};
    int headLength_ = 1;
};

} // namespace morvek
