// The I2C bus stimulus: what a bus master and its slaves put on SDA and SCL,
// turned into the raw samples a probe would stream (one byte per sample, all
// eight port pins, one sample every 13 cycles of a 12 MHz clock), together
// with the log text those actions should decode to.
//
// Written once for the tests, the benchmark, the bundled sample capture and the
// emulated probe (through TrafficSource). Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ProbeProtocol.h"

namespace morvek::sim {

// The sample clock in 12 MHz cycles; one sample every 13 cycles.
inline constexpr uint32_t StimulusCyclesPerSample = probe::CyclesPerSample;
inline constexpr double StimulusCycleHz = probe::InstructionClockHz;

enum class Ack
{
    Ack,  // receiver pulls data low at the ninth clock
    Nack, // data stays high at the ninth clock
};

// A stretch of constant levels on the two lines.
struct LineSegment
{
    uint8_t sda;
    uint8_t scl;
    uint32_t cycles;
};

// Clock phase lengths for a bus speed, in 12 MHz cycles. Every phase the
// decoder must see lasts at least one sample period, so that a probe sampling
// at 12 MHz / 13 never misses a clock pulse; speeds above about 460 kHz are
// therefore slowed to that.
struct BusTiming
{
    uint32_t low = 60;  // clock low; data changes a quarter of the way in
    uint32_t high = 60; // clock high, and every start/stop hold

    static BusTiming forSpeed(double busHz);
    double busHz() const { return StimulusCycleHz / (low + high); }
};

// Small deterministic generator (splitmix64), so a seed reproduces a capture
// on every platform.
class StimulusRandom
{
public:
    explicit StimulusRandom(uint64_t seed) : state_(seed) {}
    // Inline: traffic in time draws several numbers per clock bit.
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); 0 when bound is 0.
    uint32_t below(uint32_t bound)
    {
        return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound);
    }
    // Uniform in [low, high).
    double between(double low, double high)
    {
        return low + (high - low) * static_cast<double>(next() >> 11) * 0x1.0p-53;
    }

private:
    uint64_t state_;
};

// Appends the line segments of I2C actions to a vector and the text they
// encode to a string. Knows where the lines are, so actions always join up:
// every action except stop and idle leaves the clock high, and the next one
// begins by pulling it low.
class BusWriter
{
public:
    BusWriter(BusTiming timing, uint64_t seed, uint32_t jitterCycles = 0);

    // Start condition: clock high, data falling. Inside a transfer this is a
    // repeated start.
    void start(std::vector<LineSegment>& out, std::string& text);
    void repeatedStart(std::vector<LineSegment>& out, std::string& text);
    // Stop condition: clock high, data rising. Leaves the bus idle.
    void stop(std::vector<LineSegment>& out, std::string& text);
    // Eight data bits, most significant first, then the acknowledge bit.
    void byte(std::vector<LineSegment>& out, std::string& text, uint8_t value, Ack ack);
    // Both lines high when the bus is idle; inside a transfer the master holds
    // the clock low instead.
    void idle(std::vector<LineSegment>& out, uint64_t cycles);
    // A slave holds the clock low for `cycles` before the next clock (inside a
    // transfer only; ignored outside).
    void stretch(std::vector<LineSegment>& out, uint64_t cycles);
    // A data pulse of `cycles` while the clock is low (inside a transfer only;
    // ignored outside). I2C ignores data changes while the clock is low, so it
    // adds nothing to the text, however short or long.
    void glitch(std::vector<LineSegment>& out, uint32_t pulseCycles);

    bool inTransfer() const { return inTransfer_; }
    // True right after byte(): the decoder writes a byte when its ninth clock
    // falls, which the next action (or idle) brings.
    bool byteAwaitsClockFall() const { return byteAwaitsFall_; }
    const BusTiming& timing() const { return timing_; }

private:
    void hold(std::vector<LineSegment>& out, int sda, int scl, uint64_t cycles);
    uint32_t phase(uint32_t cycles);
    void clockBit(std::vector<LineSegment>& out, int bit);
    void clockLow(std::vector<LineSegment>& out);

    BusTiming timing_;
    StimulusRandom random_;
    uint32_t jitter_;
    int sda_ = 1;
    int scl_ = 1;
    bool inTransfer_ = false;
    bool byteAwaitsFall_ = false;
};

struct StimulusOptions
{
    double busHz = 100000.0;
    int sdaBit = 0;
    int sclBit = 1;
    // Levels of the six other pins (the SDA and SCL bits are ignored here).
    uint8_t otherPins = 0xFF;
    // When set, the other pins take random levels on every sample.
    bool noisyOtherPins = false;
    // Each clock phase is lengthened by a random 0..jitterCycles cycles.
    uint32_t jitterCycles = 0;
    uint64_t seed = 1;
};

// ---- Traffic in time -------------------------------------------------------
// The same I2C actions as edges at instants (ns) as the probe's input sees
// them, with the electrical side of a fast bus: slow rises through the input
// threshold, ringing and short spikes, clock stretching, data changing close
// to the clock's fall. Any sampler (the 923 kS/s loop on 12 MHz cycles, the
// GPIF on 48 MHz ticks) samples the same waveform.

// The bus clock modes: standard (100 kHz), fast (400 kHz), fast plus (1 MHz).
enum class I2cSpeed
{
    Standard,
    Fast,
    FastPlus,
};
// The mode's name in probe::BusSpeeds, as --bus takes it.
const char* i2cSpeedName(I2cSpeed speed);
// Takes exactly the names above; false (out unchanged) for anything else.
bool parseI2cSpeed(const std::string& text, I2cSpeed& out);

// What a mode allows, in ns: the bus's minimum phase lengths, the latest a
// slave may change data after the clock's fall, and the slowest rise.
struct I2cTiming
{
    double clockHz;
    double low;        // clock low, at least
    double high;       // clock high, at least
    double setupData;  // data stable before the clock rises
    double validData;  // a slave's data change after the clock falls, at most
    double holdStart;  // clock high after data falls (start), before the clock falls
    double setupStart; // clock high before data falls (repeated start)
    double setupStop;  // clock high before data rises (stop)
    double busFree;    // between a stop and the next start
    double riseMax;    // 30 % to 70 % rise time, at most

    static I2cTiming forSpeed(I2cSpeed speed);
};

// How the lines' changes reach the probe's input. Open-drain lines fall fast
// but rise through their pull-up into the bus capacitance, so the input sees
// a rise only once it crosses its threshold, well after the line was let go.
struct EdgeOptions
{
    double pullUpOhms = 2200.0;
    double sclPf = 160.0; // capacitance of each line
    double sdaPf = 150.0;
    double fallNs = 20.0; // 70 % to 30 %
    // Where the probe's input switches, as a share of the supply: 1.4 V of
    // 3.3 V, the middle of TTL-compatible input levels (an assumption; the
    // chip's inputs are specified only as 0.8 V low and 2.0 V high).
    double threshold = 1.4 / 3.3;
    // Chance that an edge rings: after its crossing the input crosses back
    // and forth once or twice more, each pulse shorter than pulseMaxNs.
    double ringing = 0.0;
    // Chance per clock phase of an isolated spike on one of the lines.
    double spikes = 0.0;
    double pulseMaxNs = 49.0;
    // Chance per byte that the slave stretches the clock before the next
    // clock, by up to stretchMaxNs.
    double stretching = 0.2;
    double stretchMaxNs = 4000.0;
    // The master changes data at most this long after the clock's fall.
    double closeHoldNs = 10.0;

    // The slowest edges the mode allows: 300 ns rises in fast mode, 120 ns in
    // fast plus, 1000 ns in standard mode.
    static EdgeOptions forSpeed(I2cSpeed speed);
    // 30 % to 70 % rise time of an RC rise: ln(7/3) R C.
    double sclRiseNs() const;
    double sdaRiseNs() const;
};

// One change of the two lines at the probe's input: from `ns` on (counted
// from the moment the probe was plugged in) the levels are (sda, scl).
struct LevelChange
{
    uint64_t ns;
    uint8_t sda;
    uint8_t scl;
};

// Who drives the data bits of a byte (the acknowledge comes from the other).
enum class Sender
{
    Master, // a write: data changes close to the clock's fall
    Slave,  // a read: data changes up to the mode's valid-data time later
};

// Appends the level changes of I2C actions, in time order, and the text they
// encode, like BusWriter but in time: every action except stop and idle
// leaves the clock high, and the next one begins by pulling it low. The
// clock runs at the mode's rate with its shortest high phase; a phase is
// counted from where a line settles after ringing, as a device whose input
// ignores short spikes would count it.
class TimedBusWriter
{
public:
    TimedBusWriter(I2cSpeed speed, const EdgeOptions& edges, uint64_t seed, uint64_t startNs = 0);

    void start(std::vector<LevelChange>& out, std::string& text);
    void repeatedStart(std::vector<LevelChange>& out, std::string& text);
    void stop(std::vector<LevelChange>& out, std::string& text);
    void byte(std::vector<LevelChange>& out, std::string& text, uint8_t value, Ack ack,
              Sender sender = Sender::Master);
    // Both lines high outside a transfer; inside one the clock is held low.
    void idle(std::vector<LevelChange>& out, uint64_t ns);
    // A slave holds the clock low `ns` longer before the next clock (inside
    // a transfer only).
    void stretch(std::vector<LevelChange>& out, uint64_t ns);

    bool inTransfer() const { return inTransfer_; }
    bool byteAwaitsClockFall() const { return byteAwaitsFall_; }
    // Where the writer stands: the instant of its next change at the earliest.
    uint64_t now() const;
    // The instant data last settled high in a stop: where the decoder has
    // seen the stop for good.
    uint64_t lastStopNs() const { return lastStop_; }
    // The instant data settled low in the latest start.
    uint64_t lastStartNs() const { return lastStart_; }
    const I2cTiming& timing() const { return timing_; }
    const EdgeOptions& edges() const { return edges_; }

private:
    enum Line : uint8_t
    {
        Sda,
        Scl,
    };
    struct Crossing
    {
        uint64_t ns;
        Line line;
        uint8_t level;
    };
    // The line crosses the threshold towards `level` at `at` (and may ring);
    // returns where it settles.
    double cross(Line line, int level, double at);
    // An isolated pulse somewhere in [from, to), by chance.
    void maybeSpike(Line line, double from, double to);
    void clockLow();
    // Clock low (if high), data to `bit` at `hold` after the fall, then the
    // clock rises; returns where it settled high.
    double clockBit(int bit, double hold);
    double hold(Sender sender);
    void flush(std::vector<LevelChange>& out);

    I2cTiming timing_;
    EdgeOptions edges_;
    StimulusRandom random_;
    double sclRiseDelay_;
    double sdaRiseDelay_;
    double fallDelay_;
    double lowPhase_;  // seen low phase of the clock: fall to first rise crossing
    double highPhase_; // seen high phase: settled rise to the fall
    double now_;
    double sclFell_ = 0.0; // where the clock settled low
    double lowExtra_ = 0.0;
    int sda_ = 1;
    int scl_ = 1;
    bool inTransfer_ = false;
    bool byteAwaitsFall_ = false;
    uint64_t lastStop_ = 0;
    uint64_t lastStart_ = 0;
    std::vector<Crossing> crossings_;
    uint64_t emitted_ = 0; // instant of the latest change written
    uint8_t outSda_ = 1;
    uint8_t outScl_ = 1;
};

// A list of I2C actions, rendered on demand.
class BusStimulus
{
public:
    explicit BusStimulus(const StimulusOptions& options = {});

    enum class Kind
    {
        Start,
        RepeatedStart,
        Stop,
        Byte,
        Idle,    // value in microseconds
        Stretch, // value in microseconds
        Glitch,  // value in 12 MHz cycles
    };
    struct Action
    {
        Kind kind;
        uint8_t byte = 0;
        Ack ack = Ack::Ack;
        double amount = 0.0;
    };

    BusStimulus& start();
    BusStimulus& repeatedStart();
    BusStimulus& stop();
    BusStimulus& byte(uint8_t value, Ack ack = Ack::Ack);
    // Several bytes, each acknowledged except (optionally) the last.
    BusStimulus& bytes(const std::vector<uint8_t>& values, Ack last = Ack::Ack);
    BusStimulus& idle(double microseconds);
    BusStimulus& stretch(double microseconds);
    BusStimulus& glitch(uint32_t cycles);
    BusStimulus& add(const Action& action);

    const std::vector<Action>& actions() const { return actions_; }
    const StimulusOptions& options() const { return options_; }

    // The line waveform of all actions, starting from an idle bus.
    std::vector<LineSegment> segments() const;
    // The raw samples: the first sample falls at a seed-chosen cycle in the
    // first sample period, the rest every 13 cycles, up to the end of the last
    // action (the bus stays as it was left).
    std::vector<uint8_t> samples() const;
    // What the decoder should print for these samples, starting from an idle
    // decoder: "A0 00 , A1 55 ;\n" for a write of 00 to A0, a repeated start
    // and a read of 55. A last byte whose ninth clock never falls (the actions
    // end right after it) is not printed, as the decoder would not print it.
    std::string expectedText() const;

private:
    StimulusOptions options_;
    std::vector<Action> actions_;
};

} // namespace morvek::sim
