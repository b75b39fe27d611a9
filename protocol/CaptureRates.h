// The rates the probe captures at and the clock modes of the emulated bus,
// with the names every program takes and prints ("--rate 24M", "--bus 400k").
// The window's selector, the command lines, their help and the diagnostics'
// advice all read these tables, so a rate added here reaches all of them.
#pragma once

#include <cmath>
#include <cstdint>

#include "ProbeProtocol.h"

namespace morvek::probe {

// A capture setting is 0 for the 923 kS/s firmware's own loop, else the IFCLK
// periods per sample of the waveform engine (one of GpifPeriods).
inline constexpr double captureRateHz(uint16_t periods)
{
    return periods == 0 ? SampleRateHz : gpifRateHz(periods);
}

struct CaptureRate
{
    const char* name;
    uint16_t periods;
};
// Slowest first; the first is the default.
inline constexpr CaptureRate CaptureRates[] = {
    {"923k", 0}, {"1M", 48}, {"2M", 24}, {"4M", 12}, {"8M", 6}, {"12M", 4}, {"16M", 3}, {"24M", 2},
};

// The setting whose rate `hz` names: the loop's 923077 S/s is named to the
// nearest kS/s ("923k"), the waveform engine's rates are whole numbers. Null
// for any other rate.
inline const CaptureRate* findCaptureRate(double hz)
{
    for (const CaptureRate& rate : CaptureRates) {
        const double tolerance = rate.periods == 0 ? 1000.0 : 1.0;
        if (std::abs(hz - captureRateHz(rate.periods)) < tolerance) {
            return &rate;
        }
    }
    return nullptr;
}

// The emulated bus's clock modes, in the order of sim::I2cSpeed: standard
// (100 kHz), fast (400 kHz) and fast plus (1 MHz). The first is the default.
struct BusSpeed
{
    const char* name;
    const char* mode;
};
inline constexpr BusSpeed BusSpeeds[] = {
    {"100k", "standard mode"},
    {"400k", "fast mode"},
    {"1M", "fast mode plus"},
};

} // namespace morvek::probe
