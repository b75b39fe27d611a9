// Endless generated I2C traffic on two port pins, for the emulated probe: an
// EEPROM being written, polled and read back (with repeated starts), and a
// temperature sensor being read. In standard mode on the 12 MHz grid at any
// clock up to what the 923 kS/s loop can follow (the traffic it has always
// been); in fast mode (400 kHz) and fast mode plus (1 MHz) as edges in time
// with realistic rises, stretching and optionally ringing and spikes, for
// the GPIF's sampling at up to 24 MS/s. Generated one transfer at a time as
// time advances, so memory stays bounded however long a capture runs; every
// completed transfer is reported with the log line it must decode to, so
// tests can compare the decoded log with what was sent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BusStimulus.h"
#include "PortSource.h"

namespace morvek::sim {

struct TrafficOptions
{
    // Standard: the 12 MHz-grid traffic at busHz. Fast and FastPlus: traffic
    // in time at 400 kHz and 1 MHz with `edges` (busHz is not used).
    I2cSpeed speed = I2cSpeed::Standard;
    // The electrical side of fast traffic; unset, the slowest edges the mode
    // allows (EdgeOptions::forSpeed), without ringing or spikes.
    std::optional<EdgeOptions> edges;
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
    // Instead of the usual traffic: a 24C256 EEPROM at 0x50 (16-bit
    // pointer, 32 KiB in pages of 64) and a 6-axis motion sensor at 0x68
    // (8-bit pointer, 128 registers) used through their register pointers,
    // with the truth of every register the bus touched (registerTruth()).
    bool registerFiles = false;
};

// What the bus showed of one register in register-file traffic: the value
// it last carried (written, or read back), and how often it was written
// and read.
struct RegisterTruth
{
    uint8_t value = 0;
    uint64_t writes = 0;
    uint64_t reads = 0;
};

// One transfer, from its start condition to its stop condition.
struct Transfer
{
    uint64_t startCycle; // clock high, data falling
    uint64_t endCycle;   // clock high, data rising
    std::string text;    // e.g. "A0 00 , A1 55 ;\n"
    // The same instants in ns; in time, where data has settled after any
    // ringing (the first 12 MHz cycle at or after it above).
    uint64_t startNs = 0;
    uint64_t endNs = 0;
};

class TrafficSource : public PortSource
{
public:
    explicit TrafficSource(const TrafficOptions& options = {});
    ~TrafficSource() override;

    // Cheap when the lines have not changed since the last call: one compare.
    uint8_t levelsAt(uint64_t cycle) override { return levelsAtUnit(cycle * UnitsPerCycle); }
    uint8_t levelsAtTick48(uint64_t tick) override { return levelsAtUnit(tick * UnitsPerTick); }
    uint64_t nextChangeTick48(uint64_t tick) override;
    // Walks the changes as the levels above do, a run of equal samples at a time.
    void sampleTicks48(uint64_t first, uint64_t period, size_t count, uint8_t* out) override;

    // Transfers whose stop condition lies at or before the latest cycle asked
    // for, oldest first. takeCompleted() hands them over and forgets them.
    const std::deque<Transfer>& completed() const { return completed_; }
    std::vector<Transfer> takeCompleted();
    // Completed transfers discarded because more than keepTransfers piled up.
    uint64_t dropped() const { return dropped_; }
    // Register-file traffic: every register that the completed transfers
    // touched, keyed by 7-bit address << 16 | register.
    const std::map<uint32_t, RegisterTruth>& registerTruth() const { return truth_; }
    // All transfers completed so far, including taken and dropped ones.
    uint64_t completedCount() const { return completedCount_; }
    // True from a transfer's start condition (or a little before) until the
    // latest cycle asked for reaches its stop condition.
    bool transferInProgress() const { return havePending_; }

    const TrafficOptions& options() const { return options_; }
    // The clock phases actually used by standard-mode traffic (speeds are
    // limited to what the probe's sampling can follow).
    const BusTiming& timing() const { return writer_.timing(); }
    // The edges of fast traffic (those of EdgeOptions::forSpeed in standard mode).
    const EdgeOptions& edges() const { return edges_; }

private:
    // Time in sixths of a nanosecond, where ns, 48 MHz ticks and 12 MHz
    // cycles all fall on whole numbers.
    static constexpr uint64_t UnitsPerNs = 6;
    static constexpr uint64_t UnitsPerTick = 125;
    static constexpr uint64_t UnitsPerCycle = 500;

    uint8_t levelsAtUnit(uint64_t at)
    {
        if (at < changeAt_) {
            return levels_;
        }
        return timed_ ? advanceTimed(at) : advance(at / UnitsPerCycle);
    }
    uint8_t advance(uint64_t cycle);
    uint8_t advanceTimed(uint64_t at);
    void generateTransfer();
    void generateTimedTransfer();
    template <class Writer, class Out>
    void composeTransfer(Writer& writer, Out& out, std::string& text, uint32_t unitsPerMicro);
    template <class Writer, class Out>
    void composeRegisterTransfer(Writer& writer, Out& out, std::string& text,
                                 uint32_t unitsPerMicro);
    void keepPending();
    void makeLevels(uint8_t sda, uint8_t scl);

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
    // In time: the changes of the transfer being played (and the idle after
    // it), which end at spanEnd_ (ns); changes_[nextChange_] comes next.
    std::unique_ptr<TimedBusWriter> timed_;
    EdgeOptions edges_;
    std::vector<LevelChange> changes_;
    size_t nextChange_ = 0;
    uint64_t spanEnd_ = 0;
    // Where the levels may change next, in units; both kinds keep it.
    uint64_t changeAt_ = 0;
    uint8_t levels_ = 0xFF;
    uint8_t others_ = 0xFF;

    // Register-file traffic: the devices, and what the transfer under way
    // does to the truth once it completes.
    struct RegisterFiles;
    std::unique_ptr<RegisterFiles> files_;
    struct Touch
    {
        uint32_t key;
        uint8_t value;
        bool write;
    };
    std::vector<Touch> pendingTouches_;
    std::map<uint32_t, RegisterTruth> truth_;

    bool havePending_ = false;
    Transfer pending_;
    std::deque<Transfer> completed_;
    uint64_t dropped_ = 0;
    uint64_t completedCount_ = 0;
};

} // namespace morvek::sim
