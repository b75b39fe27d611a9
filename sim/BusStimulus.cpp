#include "BusStimulus.h"

#include <algorithm>
#include <cmath>

namespace morvek::sim {

namespace {

void appendHex(std::string& text, uint8_t value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    text += digits[value >> 4];
    text += digits[value & 0x0F];
    text += ' ';
}

uint64_t microsToCycles(double micros)
{
    if (!(micros > 0.0)) {
        return 0;
    }
    return static_cast<uint64_t>(std::llround(micros * StimulusCycleHz / 1e6));
}

} // namespace

BusTiming BusTiming::forSpeed(double busHz)
{
    BusTiming t;
    const double period = busHz > 0.0 ? StimulusCycleHz / busHz : 120.0;
    const auto total = static_cast<uint32_t>(std::lround(std::min(period, 1e9)));
    t.low = std::max(StimulusCyclesPerSample, (total + 1) / 2);
    t.high = std::max(StimulusCyclesPerSample, total > t.low ? total - t.low : 0);
    return t;
}

uint64_t StimulusRandom::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

BusWriter::BusWriter(BusTiming timing, uint64_t seed, uint32_t jitterCycles)
    : timing_(timing), random_(seed), jitter_(jitterCycles)
{
}

void BusWriter::hold(std::vector<LineSegment>& out, int sda, int scl, uint64_t cycles)
{
    sda_ = sda;
    scl_ = scl;
    if (scl == 0 && cycles > 0) {
        byteAwaitsFall_ = false;
    }
    while (cycles > 0) {
        if (!out.empty() && out.back().sda == sda && out.back().scl == scl &&
            out.back().cycles < 0x80000000u) {
            const uint64_t room = 0x80000000u - out.back().cycles;
            const uint64_t take = std::min(room, cycles);
            out.back().cycles += static_cast<uint32_t>(take);
            cycles -= take;
            continue;
        }
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(cycles, 0x80000000u));
        out.push_back({static_cast<uint8_t>(sda), static_cast<uint8_t>(scl), take});
        cycles -= take;
    }
}

uint32_t BusWriter::phase(uint32_t cycles)
{
    return cycles + random_.below(jitter_ + 1);
}

void BusWriter::clockBit(std::vector<LineSegment>& out, int bit)
{
    // Clock falling; data changes a quarter into the low phase (or with the
    // fall itself at the highest speeds); clock rising with data stable.
    const uint32_t low = phase(timing_.low);
    const uint32_t setup = low / 4;
    hold(out, sda_, 0, setup);
    hold(out, bit, 0, low - setup);
    hold(out, bit, 1, phase(timing_.high));
}

void BusWriter::start(std::vector<LineSegment>& out, std::string& text)
{
    if (inTransfer_) {
        repeatedStart(out, text);
        return;
    }
    // Bus free, then clock high, data falling.
    hold(out, 1, 1, phase(timing_.high));
    hold(out, 0, 1, phase(timing_.high));
    inTransfer_ = true;
}

void BusWriter::repeatedStart(std::vector<LineSegment>& out, std::string& text)
{
    if (!inTransfer_) {
        start(out, text);
        return;
    }
    // Clock low, data released; clock high with data high; then data falling.
    const uint32_t low = phase(timing_.low);
    const uint32_t setup = low / 4;
    hold(out, sda_, 0, setup);
    hold(out, 1, 0, low - setup);
    hold(out, 1, 1, phase(timing_.high));
    hold(out, 0, 1, phase(timing_.high));
    text += ", ";
}

void BusWriter::stop(std::vector<LineSegment>& out, std::string& text)
{
    if (!inTransfer_) {
        return;
    }
    // Clock low, data pulled low; clock high with data low; then data rising.
    const uint32_t low = phase(timing_.low);
    const uint32_t setup = low / 4;
    hold(out, sda_, 0, setup);
    hold(out, 0, 0, low - setup);
    hold(out, 0, 1, phase(timing_.high));
    hold(out, 1, 1, phase(timing_.high));
    text += ";\n";
    inTransfer_ = false;
}

void BusWriter::byte(std::vector<LineSegment>& out, std::string& text, uint8_t value, Ack ack)
{
    if (!inTransfer_) {
        return;
    }
    for (int bit = 7; bit >= 0; --bit) {
        clockBit(out, (value >> bit) & 1);
    }
    clockBit(out, ack == Ack::Ack ? 0 : 1);
    appendHex(text, value);
    byteAwaitsFall_ = true;
}

void BusWriter::idle(std::vector<LineSegment>& out, uint64_t cycles)
{
    if (inTransfer_) {
        hold(out, sda_, 0, cycles);
    } else {
        hold(out, 1, 1, cycles);
    }
}

void BusWriter::stretch(std::vector<LineSegment>& out, uint64_t cycles)
{
    if (inTransfer_) {
        hold(out, sda_, 0, cycles);
    }
}

void BusWriter::glitch(std::vector<LineSegment>& out, uint32_t pulseCycles)
{
    if (!inTransfer_ || pulseCycles == 0) {
        return;
    }
    const int level = sda_;
    const uint32_t half = std::max<uint32_t>(timing_.low / 2, StimulusCyclesPerSample);
    hold(out, level, 0, half);
    hold(out, 1 - level, 0, pulseCycles);
    hold(out, level, 0, half);
}

BusStimulus::BusStimulus(const StimulusOptions& options) : options_(options) {}

BusStimulus& BusStimulus::add(const Action& action)
{
    actions_.push_back(action);
    return *this;
}

BusStimulus& BusStimulus::start()
{
    return add({Kind::Start});
}
BusStimulus& BusStimulus::repeatedStart()
{
    return add({Kind::RepeatedStart});
}
BusStimulus& BusStimulus::stop()
{
    return add({Kind::Stop});
}
BusStimulus& BusStimulus::byte(uint8_t value, Ack ack)
{
    return add({Kind::Byte, value, ack});
}

BusStimulus& BusStimulus::bytes(const std::vector<uint8_t>& values, Ack last)
{
    for (size_t i = 0; i < values.size(); ++i) {
        byte(values[i], i + 1 == values.size() ? last : Ack::Ack);
    }
    return *this;
}

BusStimulus& BusStimulus::idle(double microseconds)
{
    return add({Kind::Idle, 0, Ack::Ack, microseconds});
}

BusStimulus& BusStimulus::stretch(double microseconds)
{
    return add({Kind::Stretch, 0, Ack::Ack, microseconds});
}

BusStimulus& BusStimulus::glitch(uint32_t cycles)
{
    return add({Kind::Glitch, 0, Ack::Ack, static_cast<double>(cycles)});
}

namespace {

void run(const BusStimulus& stimulus, std::vector<LineSegment>& out, std::string& text)
{
    const StimulusOptions& o = stimulus.options();
    BusWriter writer(BusTiming::forSpeed(o.busHz), o.seed, o.jitterCycles);
    for (const BusStimulus::Action& a : stimulus.actions()) {
        switch (a.kind) {
        case BusStimulus::Kind::Start:
            writer.start(out, text);
            break;
        case BusStimulus::Kind::RepeatedStart:
            writer.repeatedStart(out, text);
            break;
        case BusStimulus::Kind::Stop:
            writer.stop(out, text);
            break;
        case BusStimulus::Kind::Byte:
            writer.byte(out, text, a.byte, a.ack);
            break;
        case BusStimulus::Kind::Idle:
            writer.idle(out, microsToCycles(a.amount));
            break;
        case BusStimulus::Kind::Stretch:
            writer.stretch(out, microsToCycles(a.amount));
            break;
        case BusStimulus::Kind::Glitch:
            writer.glitch(out, static_cast<uint32_t>(a.amount));
            break;
        }
    }
    if (writer.byteAwaitsClockFall()) {
        text.resize(text.size() - 3);
    }
}

} // namespace

std::vector<LineSegment> BusStimulus::segments() const
{
    std::vector<LineSegment> out;
    std::string text;
    run(*this, out, text);
    return out;
}

std::string BusStimulus::expectedText() const
{
    std::vector<LineSegment> out;
    std::string text;
    run(*this, out, text);
    return text;
}

std::vector<uint8_t> BusStimulus::samples() const
{
    const std::vector<LineSegment> segs = segments();
    uint64_t total = 0;
    for (const LineSegment& s : segs) {
        total += s.cycles;
    }
    // A separate stream from the writer's jitter, so noise does not shift timing.
    StimulusRandom random(options_.seed ^ 0x5EED5EED5EED5EEDull);
    const uint64_t first = random.below(StimulusCyclesPerSample);
    std::vector<uint8_t> out;
    if (total <= first) {
        return out;
    }
    out.reserve(static_cast<size_t>((total - first) / StimulusCyclesPerSample + 1));
    const uint8_t pinMask = static_cast<uint8_t>(1u << options_.sdaBit | 1u << options_.sclBit);
    const uint8_t others = static_cast<uint8_t>(options_.otherPins & ~pinMask);

    size_t index = 0;
    uint64_t segmentEnd = segs.empty() ? 0 : segs[0].cycles;
    uint64_t noise = 0;
    int noiseLeft = 0;
    for (uint64_t t = first; t < total; t += StimulusCyclesPerSample) {
        while (t >= segmentEnd) {
            ++index;
            segmentEnd += segs[index].cycles;
        }
        uint8_t sample = others;
        if (options_.noisyOtherPins) {
            if (noiseLeft == 0) {
                noise = random.next();
                noiseLeft = 8;
            }
            sample = static_cast<uint8_t>(noise & ~pinMask);
            noise >>= 8;
            --noiseLeft;
        }
        sample = static_cast<uint8_t>(sample | segs[index].sda << options_.sdaBit |
                                      segs[index].scl << options_.sclBit);
        out.push_back(sample);
    }
    return out;
}

} // namespace morvek::sim
