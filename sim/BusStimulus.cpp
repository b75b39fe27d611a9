#include "BusStimulus.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "CaptureRates.h"

namespace morvek::sim {

namespace {

void appendHex(std::string& text, uint8_t value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    text += digits[value >> 4];
    text += digits[value & 0x0F];
    text += ' ';
}

// An instant in ns, rounded half away from zero as llround does, without
// the library call (several per clock bit): the fraction left by truncating
// is exact for any instant below 2^52 ns.
uint64_t roundNs(double ns)
{
    const auto whole = static_cast<int64_t>(ns);
    const double fraction = ns - static_cast<double>(whole);
    return static_cast<uint64_t>(whole + (fraction >= 0.5) - (fraction <= -0.5));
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
    // A clock pulse with data released; then, clock high, data falling.
    clockBit(out, 1);
    hold(out, 0, 1, phase(timing_.high));
    text += ", ";
}

void BusWriter::stop(std::vector<LineSegment>& out, std::string& text)
{
    if (!inTransfer_) {
        return;
    }
    // A clock pulse with data pulled low; then, clock high, data rising.
    clockBit(out, 0);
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

namespace morvek::sim {

const char* i2cSpeedName(I2cSpeed speed)
{
    static_assert(std::size(probe::BusSpeeds) == 3, "one name for each I2cSpeed");
    const auto index = static_cast<size_t>(speed);
    return probe::BusSpeeds[index < std::size(probe::BusSpeeds) ? index : 0].name;
}

bool parseI2cSpeed(const std::string& text, I2cSpeed& out)
{
    for (I2cSpeed speed : {I2cSpeed::Standard, I2cSpeed::Fast, I2cSpeed::FastPlus}) {
        if (text == i2cSpeedName(speed)) {
            out = speed;
            return true;
        }
    }
    return false;
}

I2cTiming I2cTiming::forSpeed(I2cSpeed speed)
{
    switch (speed) {
    case I2cSpeed::Standard:
        return {100e3, 4700, 4000, 250, 3450, 4000, 4700, 4000, 4700, 1000};
    case I2cSpeed::Fast:
        return {400e3, 1300, 600, 100, 900, 600, 600, 600, 1300, 300};
    case I2cSpeed::FastPlus:
        return {1e6, 500, 260, 50, 450, 260, 260, 260, 500, 120};
    }
    return forSpeed(I2cSpeed::Standard);
}

EdgeOptions EdgeOptions::forSpeed(I2cSpeed speed)
{
    EdgeOptions e;
    switch (speed) {
    case I2cSpeed::Standard: // 10 kOhm into 118 pF: 1000 ns
        e.pullUpOhms = 10000.0;
        e.sclPf = 118.0;
        e.sdaPf = 110.0;
        break;
    case I2cSpeed::Fast: // 2.2 kOhm into 160 pF: 298 ns
        break;
    case I2cSpeed::FastPlus: // 1 kOhm into 140 pF: 119 ns
        e.pullUpOhms = 1000.0;
        e.sclPf = 140.0;
        e.sdaPf = 130.0;
        break;
    }
    return e;
}

namespace {

// ln(0.7 / 0.3): a 30 % to 70 % rise takes this many RC time constants.
constexpr double RiseSpanRc = 0.8472978603872037;

} // namespace

double EdgeOptions::sclRiseNs() const
{
    return RiseSpanRc * pullUpOhms * sclPf * 1e-3;
}

double EdgeOptions::sdaRiseNs() const
{
    return RiseSpanRc * pullUpOhms * sdaPf * 1e-3;
}

TimedBusWriter::TimedBusWriter(I2cSpeed speed, const EdgeOptions& edges, uint64_t seed,
                               uint64_t startNs)
    : timing_(I2cTiming::forSpeed(speed)), edges_(edges), random_(seed),
      now_(static_cast<double>(startNs)), emitted_(startNs)
{
    // An RC rise reaches the threshold after RC ln(1 / (1 - threshold)); the
    // driver's pull-down falls about linearly, 70 % to 30 % in fallNs.
    const double toThreshold = std::log(1.0 / (1.0 - edges_.threshold));
    sclRiseDelay_ = edges_.sclRiseNs() / RiseSpanRc * toThreshold;
    sdaRiseDelay_ = edges_.sdaRiseNs() / RiseSpanRc * toThreshold;
    fallDelay_ = edges_.fallNs / 0.4 * (1.0 - edges_.threshold);
    // The master lets the clock go for the shortest high phase once it sees
    // it high, and pulls it low for the rest of the period; seen at the
    // threshold, the fall comes fallDelay_ later and the rise sclRiseDelay_.
    const double period = 1e9 / timing_.clockHz;
    highPhase_ = timing_.high + fallDelay_;
    lowPhase_ = std::max(timing_.low, period - highPhase_);
}

uint64_t TimedBusWriter::now() const
{
    return roundNs(now_);
}

double TimedBusWriter::cross(Line line, int level, double at)
{
    const auto put = [this, line](double ns, int l) {
        crossings_.push_back({roundNs(ns), line, uint8_t(l)});
    };
    put(at, level);
    double settled = at;
    if (edges_.ringing > 0.0 && random_.between(0.0, 1.0) < edges_.ringing) {
        const int bounces = 1 + int(random_.below(2));
        for (int k = 0; k < bounces; ++k) {
            settled += random_.between(3.0, edges_.pulseMaxNs);
            put(settled, 1 - level);
            settled += random_.between(3.0, edges_.pulseMaxNs);
            put(settled, level);
        }
    }
    (line == Sda ? sda_ : scl_) = level;
    return settled;
}

void TimedBusWriter::maybeSpike(Line line, double from, double to)
{
    // A spike stands alone: nearer an edge it would be that edge's ringing.
    // It also leaves at least two samples at 12 MS/s of the phase on either
    // side: a phase cut into single samples reads exactly like two spikes on
    // the other level, which no filter can tell apart.
    constexpr double Margin = 170.0;
    if (edges_.spikes <= 0.0 || random_.between(0.0, 1.0) >= edges_.spikes) {
        return;
    }
    const double width = random_.between(3.0, edges_.pulseMaxNs);
    from += Margin;
    to -= Margin + width;
    if (!(from < to)) {
        return;
    }
    const double at = random_.between(from, to);
    const int level = line == Sda ? sda_ : scl_;
    crossings_.push_back({roundNs(at), line, uint8_t(1 - level)});
    crossings_.push_back({roundNs(at + width), line, uint8_t(level)});
}

void TimedBusWriter::clockLow()
{
    if (scl_ != 0) {
        sclFell_ = cross(Scl, 0, now_);
        now_ = sclFell_;
    }
}

double TimedBusWriter::hold(Sender sender)
{
    if (sender == Sender::Master) {
        return random_.between(0.0, edges_.closeHoldNs);
    }
    // A slave's output changes some time after it sees the fall, its rise
    // (if it lets go) done by the valid-data time.
    return random_.between(0.1, 1.0) * std::max(0.0, timing_.validData - sdaRiseDelay_);
}

double TimedBusWriter::clockBit(int bit, double holdNs)
{
    clockLow();
    double dataSettled = sclFell_;
    if (bit != sda_) {
        // The driver acts `holdNs` after its clock output fell, which the
        // input saw fallDelay_ later.
        const double at = sclFell_ + holdNs + (bit != 0 ? sdaRiseDelay_ - fallDelay_ : 0.0);
        dataSettled = cross(Sda, bit, at);
    }
    // The clock rises once its low phase is over and data has been stable
    // long enough; a stretching slave holds it low longer still.
    const double rise = std::max(sclFell_ + lowPhase_, dataSettled + timing_.setupData) + lowExtra_;
    lowExtra_ = 0.0;
    // Crosstalk: either line while the clock is low, and again while it is high.
    maybeSpike(random_.below(2) == 0 ? Scl : Sda, dataSettled, rise);
    const double settled = cross(Scl, 1, rise);
    now_ = settled + highPhase_;
    maybeSpike(random_.below(2) == 0 ? Scl : Sda, settled, now_);
    return settled;
}

void TimedBusWriter::start(std::vector<LevelChange>& out, std::string& text)
{
    if (inTransfer_) {
        repeatedStart(out, text);
        return;
    }
    // Bus free since the last stop; then clock high, data falling.
    now_ = std::max(now_, static_cast<double>(lastStop_) + timing_.busFree);
    const double settled = cross(Sda, 0, now_ + fallDelay_);
    lastStart_ = roundNs(settled);
    now_ = settled + timing_.holdStart;
    inTransfer_ = true;
    byteAwaitsFall_ = false;
    flush(out);
}

void TimedBusWriter::repeatedStart(std::vector<LevelChange>& out, std::string& text)
{
    if (!inTransfer_) {
        start(out, text);
        return;
    }
    // Clock low, data released; clock high with data high; then data falling.
    const double settled = clockBit(1, hold(Sender::Master));
    const double fall = cross(Sda, 0, std::max(now_, settled + timing_.setupStart));
    lastStart_ = roundNs(fall);
    now_ = fall + timing_.holdStart;
    byteAwaitsFall_ = false;
    text += ", ";
    flush(out);
}

void TimedBusWriter::stop(std::vector<LevelChange>& out, std::string& text)
{
    if (!inTransfer_) {
        return;
    }
    // Clock low, data pulled low; clock high with data low; then data rising.
    const double settled = clockBit(0, hold(Sender::Master));
    const double rise = cross(Sda, 1, settled + timing_.setupStop + sdaRiseDelay_);
    lastStop_ = roundNs(rise);
    now_ = rise;
    inTransfer_ = false;
    byteAwaitsFall_ = false;
    text += ";\n";
    flush(out);
}

void TimedBusWriter::byte(std::vector<LevelChange>& out, std::string& text, uint8_t value, Ack ack,
                          Sender sender)
{
    if (!inTransfer_) {
        return;
    }
    for (int bit = 7; bit >= 0; --bit) {
        clockBit((value >> bit) & 1, hold(sender));
    }
    clockBit(ack == Ack::Ack ? 0 : 1,
             hold(sender == Sender::Master ? Sender::Slave : Sender::Master));
    if (edges_.stretching > 0.0 && random_.between(0.0, 1.0) < edges_.stretching) {
        lowExtra_ += random_.between(100.0, edges_.stretchMaxNs);
    }
    appendHex(text, value);
    byteAwaitsFall_ = true;
    flush(out);
}

void TimedBusWriter::idle(std::vector<LevelChange>& out, uint64_t ns)
{
    if (inTransfer_) {
        stretch(out, ns);
        return;
    }
    now_ += static_cast<double>(ns);
    flush(out);
}

void TimedBusWriter::stretch(std::vector<LevelChange>& out, uint64_t ns)
{
    if (!inTransfer_) {
        return;
    }
    clockLow();
    byteAwaitsFall_ = false;
    lowExtra_ += static_cast<double>(ns);
    flush(out);
}

void TimedBusWriter::flush(std::vector<LevelChange>& out)
{
    // Crossings of the two lines, in time order; those at one instant make
    // one change. Nothing goes before what was already written.
    // They come nearly in order (a spike or a ring may overtake the next
    // edge by a few), so a stable insertion sort does it with no buffer.
    for (size_t i = 1; i < crossings_.size(); ++i) {
        const Crossing c = crossings_[i];
        size_t j = i;
        for (; j > 0 && c.ns < crossings_[j - 1].ns; --j) {
            crossings_[j] = crossings_[j - 1];
        }
        crossings_[j] = c;
    }
    for (const Crossing& c : crossings_) {
        const uint64_t at = std::max(c.ns, emitted_);
        (c.line == Sda ? outSda_ : outScl_) = c.level;
        if (!out.empty() && out.back().ns == at) {
            out.back().sda = outSda_;
            out.back().scl = outScl_;
        } else {
            out.push_back({at, outSda_, outScl_});
        }
        emitted_ = at;
    }
    crossings_.clear();
}

} // namespace morvek::sim
