// Raw samples as a Value Change Dump: the eight probe pins FD0..FD7 as
// one-bit wires, a time stamp at every sample where any pin changed, in the
// real sample period. PulseView, GTKWave and sigrok-cli read it. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvek {

class VcdWriter
{
public:
    explicit VcdWriter(double sampleRate);

    // The timescale: a power of ten of seconds, e.g. "1 ns", and the sample
    // period in its units. The unit is the coarsest in which the period is
    // a whole number, else the coarsest that still holds a thousand of them
    // (so a time stamp is off by at most 0.05 % of a sample).
    const std::string& timescale() const { return timescale_; }
    long double periodUnits() const { return periodUnits_; }

    // Appends the next samples' changes to `out` (the header and the first
    // sample's levels before the first sample).
    void write(const uint8_t* samples, size_t length, std::string& out);
    // Appends the closing time stamp (the end of the last sample); the header
    // alone when there were no samples.
    void finish(std::string& out);

private:
    void header(std::string& out);
    void appendTime(uint64_t sample, std::string& out);
    uint64_t timeOf(uint64_t sample) const;

    double sampleRate_;
    std::string timescale_;
    long double periodUnits_ = 1;
    double periodDouble_ = 1;
    bool exact_ = false;
    uint64_t wholeUnits_ = 1;
    bool headerDone_ = false;
    bool haveLast_ = false;
    uint8_t last_ = 0;
    uint64_t position_ = 0;
};

} // namespace morvek
