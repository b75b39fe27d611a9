// The Value Change Dump writer as it was before it kept its time stamps as
// text and wrote through a buffer of its own: every change formatted and
// appended on its own. Kept here, and only here, as the reference that the
// writer is tested against on random samples; it must give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvek::reference {

class ReferenceVcdWriter
{
public:
    explicit ReferenceVcdWriter(double sampleRate);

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
    // Appends the closing time stamp (the end of the last sample); the header
    // alone when there were no samples.
    void finish(std::string& out);

private:
    void header(std::string& out);
    void appendTime(uint64_t sample, std::string& out);
    uint64_t timeOf(uint64_t sample);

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
};

} // namespace morvek::reference
