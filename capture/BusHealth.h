// Two mistakes that leave the log full of fragments, or empty, without a
// word: a sample rate too slow for the bus's clock, and SDA and SCL on the
// wrong pins. BusHealth watches a capture's samples for them and says once
// what it found. Output of this stage: at most one Report per capture (per
// choice of pins), nothing while all is well.
//
// It looks at the samples the way the byte decoder does, with the same line
// events, but keeps only counts: how often each of the eight pins changed,
// how long the phases of SDA and SCL last, and how the transfers end. A
// transfer piece (start to stop or repeated start) is whole when its clocks
// make whole bytes (nine clocks each, plus the rise before its end), empty
// when they make no byte, cut otherwise.
//
//   bus too fast   many pieces empty or cut, and the lines change about as
//                  often as they are sampled (phases of one sample take a
//                  tenth of the time, or a clock period spans under four)
//   no transfers   the chosen pins hardly change while others do, or nearly
//                  every piece is empty (the lines of ";" that swapped pins
//                  give), or the data line changes more often than the clock
//
// Cost: only the first WindowSamples of every tenth of a second are looked
// at (of one tenth in eight after the first two seconds), and once the chosen pins have carried
// enough whole transfers (or, where the decoder filters spikes, enough changes) it looks at nothing
// more until the pins change. Where the decoder's spike filter is on, its view of the transfers is
// not this one's, so only the pins' changes are judged there (and a bus that fast is never too fast
// for the rate).
//
// Plain C++, no Qt; fed from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "BusDecoder.h"

namespace morvek {

class BusHealth
{
public:
    enum class Finding
    {
        None,
        BusTooFast,  // the rate cannot follow the bus's clock
        NoTransfers, // nothing on the chosen pins reads as I2C
    };

    struct Report
    {
        Finding finding = Finding::None;
        double sampleRate = 0;
        // BusTooFast: the slowest listed rate that follows the bus; 0 when
        // no listed rate is faster than this one.
        double advisedRate = 0;
        // NoTransfers: the pins that change, bit n for FDn, and the pins chosen.
        uint8_t togglingPins = 0;
        int sdaBit = 0;
        int sclBit = 1;
        // NoTransfers: the chosen data line changes more often than the
        // chosen clock, as a clock on the data pin would.
        bool swapped = false;
    };

    // Samples looked at in each tenth of a second of the stream.
    static constexpr int WindowSamples = 1 << 15;

    BusHealth() { newCapture(BusDecoder::IoLoopRate); }

    // A new capture (or file) at `sampleRate`; `filterSamples` is the widest
    // pulse the byte decoder ignores (BusDecoder::filterSamples()).
    void newCapture(double sampleRate, int filterSamples = 0);

    // The next samples of the stream, SDA and SCL on bits `sdaBit` and
    // `sclBit` (a change of pins starts the judgement afresh). True when a
    // finding is to be told now (report()); each is told once.
    bool samples(const uint8_t* samples, size_t length, int sdaBit, int sclBit);
    // The end of the stream: also judges what little was seen. True when a
    // finding is to be told now.
    bool finish();

    const Report& report() const { return report_; }
    // False once the pins carry sound traffic or a finding was told.
    bool watching() const { return !settled_ && report_.finding == Finding::None; }

    // The finding in English, one line without a line feed:
    //   "the bus is too fast for 923 kS/s: choose 4 MS/s or more"
    //   "no I2C transfers on SDA FD2 and SCL FD3; pins that toggle: FD0, FD1"
    static std::string message(const Report& report);
    // "923 kS/s", "4 MS/s", "1.5 MS/s".
    static std::string rateName(double rate);
    // "FD0, FD1" for the pins set in `pins`.
    static std::string pinNames(uint8_t pins);
    // The slowest of the probe's rates that follows a bus which `rate`
    // cannot, when its clock period measures `periodSamples` samples there
    // (0 when unknown); 0 when none of them is faster than `rate`.
    static double advisedRate(double rate, double periodSamples);

private:
    // Counts of one line's phases shorter than RunLimit samples, and the
    // samples those of a single sample took.
    struct Phases
    {
        uint64_t count = 0;
        uint64_t samples = 0;
        uint64_t singleSamples = 0;
        uint64_t startedAt = 0;
        bool started = false;
    };
    static constexpr int RunLimit = 256;

    void forgetPins(int sdaBit, int sclBit);
    // The chosen pins, and the others until they are known to toggle.
    uint8_t watchedPins() const;
    // Samples of a window; `first` is the stream index of the first.
    void scan(const uint8_t* samples, size_t length, uint64_t first);
    void lineChange(int sda, int scl, bool sdaChanged, bool sclChanged, uint64_t at);
    void endPiece();
    static void phaseEnds(Phases& phases, uint64_t at);
    // The clock period in samples, time-weighted median of the clock's rises
    // (0 when too few were seen).
    double periodSamples() const;
    bool clockAtLimit() const;
    // `now`: the stream index the judgement is made at.
    bool judge(bool atEnd, uint64_t now);
    bool tell(Finding finding);

    double sampleRate_ = BusDecoder::IoLoopRate;
    bool walkTransfers_ = true;
    uint64_t spanSamples_ = 0;
    uint64_t inSpan_ = 0;
    uint64_t spans_ = 0;    // spans ended since the pins were chosen
    uint64_t position_ = 0; // samples of the stream so far
    int sdaBit_ = -1;
    int sclBit_ = -1;
    bool settled_ = false;
    Report report_;

    // The walk through a window; starts afresh at each one.
    bool windowStart_ = true;
    uint8_t previous_ = 0;
    BusDecoder::LineState lineState_ = BusDecoder::BothHigh;
    bool inTransfer_ = false;
    uint32_t rises_ = 0;
    uint64_t lastRise_ = 0;
    bool haveRise_ = false;

    // What the pins showed since the pins were chosen.
    std::array<uint64_t, 8> toggles_{};
    Phases sdaPhases_;
    Phases sclPhases_;
    std::array<uint32_t, RunLimit> risePeriods_{};
    uint64_t whole_ = 0;
    uint64_t empty_ = 0;
    uint64_t cut_ = 0;
    uint64_t pinsChosenAt_ = 0; // stream index where the pins were chosen
};

} // namespace morvek
