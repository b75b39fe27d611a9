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
    uint64_t next();
    // Uniform in [0, bound); 0 when bound is 0.
    uint32_t below(uint32_t bound)
    {
        return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound);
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
