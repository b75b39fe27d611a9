// Endless generated I2C traffic on two port pins, for the emulated probe: an
// EEPROM being written, polled and read back (with repeated starts), and a
// temperature sensor being read, at 100 kHz or 400 kHz. Generated one
// transfer at a time as time advances, so memory stays bounded however long
// a capture runs; every completed transfer is reported with the log line it
// must decode to, so tests can compare the decoded log with what was sent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "BusStimulus.h"
#include "PortSource.h"

namespace morvek::sim {

struct TrafficOptions
{
    double busHz = 100000.0;
    int sdaBit = 0;
    int sclBit = 1;
    // Levels of the other six pins.
    uint8_t otherPins = 0xFF;
    uint64_t seed = 1;
    // Back-to-back transfers with the shortest bus-free time, for benchmarks.
    bool saturated = false;
    // Idle bus before the first transfer, in 12 MHz cycles.
    uint64_t leadInCycles = 12000;
    // Random idle between transfers (when not saturated), in microseconds.
    double minGapMicros = 50.0;
    double maxGapMicros = 2000.0;
    // How many completed transfers are kept for the caller; older ones are
    // dropped (and counted) if nobody takes them.
    size_t keepTransfers = 10000;
};

// One transfer, from its start condition to its stop condition.
struct Transfer
{
    uint64_t startCycle; // clock high, data falling
    uint64_t endCycle;   // clock high, data rising
    std::string text;    // e.g. "A0 00 , A1 55 ;\n"
};

class TrafficSource : public PortSource
{
public:
    explicit TrafficSource(const TrafficOptions& options = {});

    // Cheap when the lines have not changed since the last call: one compare.
    uint8_t levelsAt(uint64_t cycle) override
    {
        if (cycle < segmentEnd_) {
            return levels_;
        }
        return advance(cycle);
    }
    // The levels hold until the segment in play ends.
    uint64_t nextChangeTick48(uint64_t tick) override
    {
        levelsAt(tick / 4);
        return segmentEnd_ * 4;
    }

    // Transfers whose stop condition lies at or before the latest cycle asked
    // for, oldest first. takeCompleted() hands them over and forgets them.
    const std::deque<Transfer>& completed() const { return completed_; }
    std::vector<Transfer> takeCompleted();
    // Completed transfers discarded because more than keepTransfers piled up.
    uint64_t dropped() const { return dropped_; }
    // All transfers completed so far, including taken and dropped ones.
    uint64_t completedCount() const { return completedCount_; }
    // True from a transfer's start condition (or a little before) until the
    // latest cycle asked for reaches its stop condition.
    bool transferInProgress() const { return havePending_; }

    const TrafficOptions& options() const { return options_; }
    // The clock phases actually used (speeds are limited to what the probe's
    // sampling can follow).
    const BusTiming& timing() const { return writer_.timing(); }

private:
    uint8_t advance(uint64_t cycle);
    void generateTransfer();
    void makeLevels(const LineSegment& s);

    TrafficOptions options_;
    BusWriter writer_;
    StimulusRandom random_;
    uint8_t eeprom_[256];
    uint8_t eepromPointer_ = 0;
    bool eepromBusy_ = false;

    // Segments of the transfer being played (and the idle after it);
    // segments_[next_ - 1] is the current one, which ends at segmentEnd_.
    std::vector<LineSegment> segments_;
    size_t next_ = 0;
    uint64_t segmentEnd_ = 0;
    uint8_t levels_ = 0xFF;
    uint8_t others_ = 0xFF;

    bool havePending_ = false;
    Transfer pending_;
    std::deque<Transfer> completed_;
    uint64_t dropped_ = 0;
    uint64_t completedCount_ = 0;
};

} // namespace morvek::sim
