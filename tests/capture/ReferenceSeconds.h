// Seconds since the capture began as the formats wrote them before their
// times were written with one store of eight digits: llround() of the
// nanoseconds, then the fraction a digit at a time. Kept here, and only
// here, as the reference that appendSeconds() is tested against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "EventFormats.h"

namespace morvek::reference {

inline SampleTime sampleTime(uint64_t sample, double sampleRate)
{
    constexpr uint64_t NsPerSecond = 1000000000;
    const double ns = double(sample) * 1e9 / sampleRate;
    if (ns < 0x1p63) {
        const auto whole = static_cast<uint64_t>(std::llround(ns));
        return {whole / NsPerSecond, static_cast<uint32_t>(whole % NsPerSecond)};
    }
    const double seconds = std::floor(double(sample) / sampleRate);
    if (!(seconds < 0x1p64)) {
        return {UINT64_MAX, 0};
    }
    const double rest = std::round((double(sample) / sampleRate - seconds) * 1e9);
    return {static_cast<uint64_t>(seconds),
            static_cast<uint32_t>(std::clamp(rest, 0.0, double(NsPerSecond - 1)))};
}

inline void appendSeconds(std::string& out, uint64_t sample, double sampleRate, int decimals)
{
    const SampleTime t = reference::sampleTime(sample, sampleRate);
    uint32_t unit = 1;
    for (int i = decimals; i < 9; ++i) {
        unit *= 10;
    }
    uint32_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    uint64_t seconds = t.seconds;
    uint32_t fraction = (t.nanos + unit / 2) / unit;
    if (fraction == scale) {
        fraction = 0;
        seconds += seconds < UINT64_MAX ? 1 : 0;
    }
    appendDecimal(out, seconds);
    out += '.';
    char digits[9];
    for (int i = decimals - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out.append(digits, size_t(decimals));
}

} // namespace morvek::reference
