#include "TrafficSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvek::sim {

namespace {

// 7-bit addresses 0x50 (a 256-byte EEPROM) and 0x48 (a temperature sensor),
// as they appear on the wire with the read/write bit.
constexpr uint8_t EepromWrite = 0xA0;
constexpr uint8_t EepromRead = 0xA1;
constexpr uint8_t SensorWrite = 0x90;
constexpr uint8_t SensorRead = 0x91;

// One byte through either writer; only the writer in time cares who sends it.
void put(BusWriter& w, std::vector<LineSegment>& out, std::string& text, uint8_t value, Ack ack,
         Sender)
{
    w.byte(out, text, value, ack);
}

void put(TimedBusWriter& w, std::vector<LevelChange>& out, std::string& text, uint8_t value,
         Ack ack, Sender sender)
{
    w.byte(out, text, value, ack, sender);
}

uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

// The first 12 MHz cycle at or after `ns`: 250 c >= 3 ns.
uint64_t cycleAtOrAfter(uint64_t ns)
{
    return ceilDiv(3 * ns, 250);
}

} // namespace

TrafficSource::TrafficSource(const TrafficOptions& options)
    : options_(options), writer_(BusTiming::forSpeed(options.busHz), options.seed),
      random_(options.seed * 0x2545F4914F6CDD1Dull + 7),
      edges_(options.edges.value_or(EdgeOptions::forSpeed(options.speed)))
{
    for (int i = 0; i < 256; ++i) {
        eeprom_[i] = static_cast<uint8_t>(random_.next());
    }
    if (options_.registerFiles) {
        files_ = std::make_unique<RegisterFiles>(random_);
    }
    const uint8_t pinMask = static_cast<uint8_t>(1u << options_.sdaBit | 1u << options_.sclBit);
    others_ = static_cast<uint8_t>(options_.otherPins & ~pinMask);
    if (options_.speed == I2cSpeed::Standard) {
        writer_.idle(segments_, std::max<uint64_t>(options_.leadInCycles, 1));
        makeLevels(segments_[0].sda, segments_[0].scl);
        return;
    }
    // Traffic in time: its own stream of random numbers for the edges.
    timed_ = std::make_unique<TimedBusWriter>(options_.speed, edges_,
                                              options_.seed ^ 0x7133D5E1A2B4C6F8ull);
    timed_->idle(changes_, std::max<uint64_t>(options_.leadInCycles, 1) * 1000 / 12);
    spanEnd_ = timed_->now();
    changeAt_ = spanEnd_ * UnitsPerNs;
    makeLevels(1, 1);
}

// The devices of register-file traffic, as their data sheets describe them:
// the 24C256 takes a two-byte address (its top bit ignored), wraps writes
// inside a 64-byte page and reads on across pages; the motion sensor takes
// a one-byte register pointer and advances it on every byte.
struct TrafficSource::RegisterFiles
{
    static constexpr uint8_t Eeprom = 0x50;
    static constexpr uint8_t Sensor = 0x68;
    static constexpr uint32_t EepromSize = 0x8000;
    static constexpr uint32_t EepromPage = 64;
    // Writes and reads keep to the first 2 KiB, so that registers recur.
    static constexpr uint32_t EepromUsed = 0x800;
    static constexpr uint8_t SensorData = 0x3B; // 14 bytes of measurements from here
    static constexpr uint8_t SensorWhoAmI = 0x75;

    explicit RegisterFiles(StimulusRandom& random) : eeprom(EepromSize), sensor(128)
    {
        for (uint8_t& b : eeprom) {
            b = static_cast<uint8_t>(random.next());
        }
        for (uint8_t& b : sensor) {
            b = static_cast<uint8_t>(random.next());
        }
        sensor[SensorWhoAmI] = Sensor;
    }

    std::vector<uint8_t> eeprom;
    uint32_t eepromPointer = 0;
    bool eepromPointerKnown = false;
    bool eepromBusy = false;
    std::vector<uint8_t> sensor;
    uint8_t sensorPointer = 0;
    bool sensorPointerKnown = false;
};

TrafficSource::~TrafficSource() = default;

// Once per change of the lines: inline in the walks below.
inline void TrafficSource::makeLevels(uint8_t sda, uint8_t scl)
{
    levels_ = static_cast<uint8_t>(others_ | sda << options_.sdaBit | scl << options_.sclBit);
}

uint64_t TrafficSource::nextChangeTick48(uint64_t tick)
{
    levelsAtTick48(tick);
    // changeAt_ lies after `tick` now; the first tick at or after it.
    return std::max(tick + 1, ceilDiv(changeAt_, UnitsPerTick));
}

void TrafficSource::sampleTicks48(uint64_t first, uint64_t period, size_t count, uint8_t* out)
{
    const uint64_t step = period * UnitsPerTick;
    uint64_t at = first * UnitsPerTick;
    size_t i = 0;
    while (i < count) {
        // The levels hold from `at` until changeAt_: every sample before it
        // has them. A bit at 1 MHz spans a few dozen samples at 24 MS/s, so
        // most runs are short and go one by one; the idle bus between
        // transfers goes at once.
        const uint8_t value = levelsAtUnit(at);
        const uint64_t span = changeAt_ - at;
        if (span > 16 * step) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(count - i, (span - 1) / step + 1));
            std::memset(out + i, value, n);
            i += n;
            at += n * step;
            continue;
        }
        do {
            out[i++] = value;
            at += step;
        } while (i < count && at < changeAt_);
    }
}

void TrafficSource::keepPending()
{
    for (const Touch& t : pendingTouches_) {
        RegisterTruth& r = truth_[t.key];
        r.value = t.value;
        ++(t.write ? r.writes : r.reads);
    }
    pendingTouches_.clear();
    completed_.push_back(std::move(pending_));
    havePending_ = false;
    ++completedCount_;
    while (completed_.size() > options_.keepTransfers) {
        completed_.pop_front();
        ++dropped_;
    }
}

std::vector<Transfer> TrafficSource::takeCompleted()
{
    std::vector<Transfer> out(std::make_move_iterator(completed_.begin()),
                              std::make_move_iterator(completed_.end()));
    completed_.clear();
    return out;
}

uint8_t TrafficSource::advance(uint64_t cycle)
{
    auto completePending = [this, cycle] {
        if (havePending_ && cycle >= pending_.endCycle) {
            keepPending();
        }
    };
    while (cycle >= segmentEnd_) {
        if (next_ == segments_.size()) {
            completePending();
            generateTransfer();
        }
        const LineSegment& s = segments_[next_++];
        makeLevels(s.sda, s.scl);
        segmentEnd_ += s.cycles;
    }
    completePending();
    changeAt_ = segmentEnd_ * UnitsPerCycle;
    return levels_;
}

uint8_t TrafficSource::advanceTimed(uint64_t at)
{
    auto completePending = [this, at] {
        if (havePending_ && at >= pending_.endNs * UnitsPerNs) {
            keepPending();
        }
    };
    while (at >= changeAt_) {
        if (nextChange_ == changes_.size()) {
            completePending();
            generateTimedTransfer();
        } else {
            const LevelChange& c = changes_[nextChange_++];
            makeLevels(c.sda, c.scl);
        }
        changeAt_ =
            (nextChange_ < changes_.size() ? changes_[nextChange_].ns : spanEnd_) * UnitsPerNs;
    }
    completePending();
    return levels_;
}

void TrafficSource::generateTransfer()
{
    // Segments start at the cycle where the previous ones ended.
    const uint64_t base = segmentEnd_;
    segments_.clear();
    next_ = 0;
    std::string text;

    writer_.start(segments_, text);
    const uint64_t startCycle = base + segments_[0].cycles;
    if (files_ != nullptr) {
        composeRegisterTransfer(writer_, segments_, text, 12);
    } else {
        composeTransfer(writer_, segments_, text, 12);
    }
    writer_.stop(segments_, text);

    uint64_t total = 0;
    for (const LineSegment& s : segments_) {
        total += s.cycles;
    }
    // The stop's last hold is clock high, data high: the rise is where it begins.
    const uint64_t endCycle = base + total - segments_.back().cycles;

    if (!options_.saturated) {
        const double span = std::max(0.0, options_.maxGapMicros - options_.minGapMicros);
        const double gap = options_.minGapMicros +
                           span * static_cast<double>(random_.below(1u << 20)) / (1u << 20);
        writer_.idle(segments_, static_cast<uint64_t>(gap * 12.0));
    }

    pending_ = Transfer{startCycle, endCycle, std::move(text), startCycle * 1000 / 12,
                        endCycle * 1000 / 12};
    havePending_ = true;
}

void TrafficSource::generateTimedTransfer()
{
    // Changes start where the previous span ended (the writer knows where).
    changes_.clear();
    nextChange_ = 0;
    std::string text;

    timed_->start(changes_, text);
    const uint64_t startNs = timed_->lastStartNs();
    if (files_ != nullptr) {
        composeRegisterTransfer(*timed_, changes_, text, 1000);
    } else {
        composeTransfer(*timed_, changes_, text, 1000);
    }
    timed_->stop(changes_, text);
    const uint64_t endNs = timed_->lastStopNs();

    if (!options_.saturated) {
        const double span = std::max(0.0, options_.maxGapMicros - options_.minGapMicros);
        const double gap = options_.minGapMicros +
                           span * static_cast<double>(random_.below(1u << 20)) / (1u << 20);
        timed_->idle(changes_, static_cast<uint64_t>(gap * 1000.0));
    }
    spanEnd_ = timed_->now();

    pending_ =
        Transfer{cycleAtOrAfter(startNs), cycleAtOrAfter(endNs), std::move(text), startNs, endNs};
    havePending_ = true;
}

// The transfer between its start and its stop: what the EEPROM and the sensor
// are asked and answer. Stretches are in writer units, unitsPerMicro a µs.
template <class Writer, class Out>
void TrafficSource::composeTransfer(Writer& writer, Out& out, std::string& text,
                                    uint32_t unitsPerMicro)
{
    auto stretchMaybe = [&] {
        if (!options_.saturated && random_.below(4) == 0) {
            writer.stretch(out, unitsPerMicro * (5 + random_.below(60)));
        }
    };

    if (eepromBusy_) {
        // Acknowledge polling: the EEPROM ignores its address while it writes.
        put(writer, out, text, EepromWrite, Ack::Nack, Sender::Master);
        eepromBusy_ = false;
    } else {
        const uint32_t kind = random_.below(20);
        if (kind < 7) {
            // Write 1..8 bytes from an address.
            uint8_t address = static_cast<uint8_t>(random_.next());
            const uint32_t count = 1 + random_.below(8);
            put(writer, out, text, EepromWrite, Ack::Ack, Sender::Master);
            put(writer, out, text, address, Ack::Ack, Sender::Master);
            for (uint32_t i = 0; i < count; ++i) {
                const auto value = static_cast<uint8_t>(random_.next());
                eeprom_[address++] = value;
                put(writer, out, text, value, Ack::Ack, Sender::Master);
            }
            eepromPointer_ = address;
            eepromBusy_ = true;
        } else if (kind < 14) {
            // Random read: set the address, repeated start, read 1..8 bytes.
            uint8_t address = static_cast<uint8_t>(random_.next());
            const uint32_t count = 1 + random_.below(8);
            put(writer, out, text, EepromWrite, Ack::Ack, Sender::Master);
            put(writer, out, text, address, Ack::Ack, Sender::Master);
            writer.repeatedStart(out, text);
            put(writer, out, text, EepromRead, Ack::Ack, Sender::Master);
            for (uint32_t i = 0; i < count; ++i) {
                put(writer, out, text, eeprom_[address++], i + 1 == count ? Ack::Nack : Ack::Ack,
                    Sender::Slave);
            }
            eepromPointer_ = address;
        } else if (kind < 17) {
            // Current-address read of 1..4 bytes.
            const uint32_t count = 1 + random_.below(4);
            put(writer, out, text, EepromRead, Ack::Ack, Sender::Master);
            for (uint32_t i = 0; i < count; ++i) {
                put(writer, out, text, eeprom_[eepromPointer_++],
                    i + 1 == count ? Ack::Nack : Ack::Ack, Sender::Slave);
            }
        } else {
            // Temperature register of the sensor; it stretches the clock while
            // it converts.
            put(writer, out, text, SensorWrite, Ack::Ack, Sender::Master);
            put(writer, out, text, 0x00, Ack::Ack, Sender::Master);
            writer.repeatedStart(out, text);
            put(writer, out, text, SensorRead, Ack::Ack, Sender::Master);
            stretchMaybe();
            put(writer, out, text, static_cast<uint8_t>(0x14 + random_.below(8)), Ack::Ack,
                Sender::Slave);
            put(writer, out, text, static_cast<uint8_t>(random_.below(16) << 4), Ack::Nack,
                Sender::Slave);
        }
    }
}

// A transfer of register-file traffic: what the EEPROM and the sensor are
// asked and answer, and the registers each byte touches. Every read comes
// after a write has set the device's pointer, in the same transfer or an
// earlier one.
template <class Writer, class Out>
void TrafficSource::composeRegisterTransfer(Writer& writer, Out& out, std::string& text,
                                            uint32_t unitsPerMicro)
{
    RegisterFiles& f = *files_;
    using F = RegisterFiles;
    const auto eepromKey = [](uint32_t at) { return uint32_t(F::Eeprom) << 16 | at; };
    const auto sensorKey = [](uint32_t at) { return uint32_t(F::Sensor) << 16 | at; };
    const auto address = [&](uint8_t device, bool read) {
        put(writer, out, text, static_cast<uint8_t>(device << 1 | (read ? 1 : 0)), Ack::Ack,
            Sender::Master);
    };
    const auto written = [&](uint8_t value) {
        put(writer, out, text, value, Ack::Ack, Sender::Master);
    };
    const auto readBack = [&](uint8_t value, bool last) {
        put(writer, out, text, value, last ? Ack::Nack : Ack::Ack, Sender::Slave);
    };

    if (f.eepromBusy) {
        // Acknowledge polling while the page is written.
        put(writer, out, text, uint8_t(F::Eeprom << 1), Ack::Nack, Sender::Master);
        f.eepromBusy = false;
        return;
    }
    const uint32_t kind = random_.below(20);
    if (kind < 4) {
        // Page write of 1..16 bytes, wrapping inside the page.
        uint32_t at = random_.below(F::EepromUsed);
        const uint32_t count = 1 + random_.below(16);
        address(F::Eeprom, false);
        // The top bit is ignored by the device; set it now and then.
        written(static_cast<uint8_t>((at >> 8) | (random_.below(4) == 0 ? 0x80 : 0)));
        written(static_cast<uint8_t>(at));
        for (uint32_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint8_t>(random_.next());
            f.eeprom[at] = value;
            pendingTouches_.push_back({eepromKey(at), value, true});
            written(value);
            at = (at & ~(F::EepromPage - 1)) | ((at + 1) & (F::EepromPage - 1));
        }
        f.eepromPointer = at;
        f.eepromPointerKnown = true;
        f.eepromBusy = true;
    } else if (kind < 9 || (kind < 11 && !f.eepromPointerKnown)) {
        // Random read of 1..24 bytes, across pages.
        uint32_t at = random_.below(F::EepromUsed);
        const uint32_t count = 1 + random_.below(24);
        address(F::Eeprom, false);
        written(static_cast<uint8_t>(at >> 8));
        written(static_cast<uint8_t>(at));
        writer.repeatedStart(out, text);
        address(F::Eeprom, true);
        for (uint32_t i = 0; i < count; ++i) {
            pendingTouches_.push_back({eepromKey(at), f.eeprom[at], false});
            readBack(f.eeprom[at], i + 1 == count);
            at = (at + 1) % F::EepromSize;
        }
        f.eepromPointer = at;
        f.eepromPointerKnown = true;
    } else if (kind < 11) {
        // Current-address read of 1..8 bytes.
        uint32_t at = f.eepromPointer;
        const uint32_t count = 1 + random_.below(8);
        address(F::Eeprom, true);
        for (uint32_t i = 0; i < count; ++i) {
            pendingTouches_.push_back({eepromKey(at), f.eeprom[at], false});
            readBack(f.eeprom[at], i + 1 == count);
            at = (at + 1) % F::EepromSize;
        }
        f.eepromPointer = at;
    } else if (kind < 13) {
        // Configuration: one or two registers from a pointer.
        static constexpr uint8_t configs[] = {0x19, 0x1A, 0x1B, 0x1C, 0x38, 0x6B};
        uint8_t at = configs[random_.below(6)];
        const uint32_t count = 1 + random_.below(2);
        address(F::Sensor, false);
        written(at);
        for (uint32_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint8_t>(random_.next());
            f.sensor[at] = value;
            pendingTouches_.push_back({sensorKey(at), value, true});
            written(value);
            at = static_cast<uint8_t>(at + 1);
        }
        f.sensorPointer = at;
        f.sensorPointerKnown = true;
    } else if (kind < 15 || (kind < 18 && !f.sensorPointerKnown)) {
        // The measurements, fresh since the last read; the sensor stretches
        // the clock while it latches them.
        for (uint8_t r = F::SensorData; r < F::SensorData + 14; ++r) {
            f.sensor[r] = static_cast<uint8_t>(f.sensor[r] + random_.below(7) - 3);
        }
        uint8_t at = random_.below(3) == 0 ? F::SensorWhoAmI : F::SensorData;
        const uint32_t count = at == F::SensorWhoAmI ? 1 : 14;
        address(F::Sensor, false);
        written(at);
        writer.repeatedStart(out, text);
        address(F::Sensor, true);
        if (!options_.saturated && random_.below(4) == 0) {
            writer.stretch(out, unitsPerMicro * (5 + random_.below(60)));
        }
        for (uint32_t i = 0; i < count; ++i) {
            pendingTouches_.push_back({sensorKey(at), f.sensor[at], false});
            readBack(f.sensor[at], i + 1 == count);
            at = static_cast<uint8_t>((at + 1) & 0x7F);
        }
        f.sensorPointer = at;
        f.sensorPointerKnown = true;
    } else if (kind < 18) {
        // Read on from where the last access left the pointer.
        uint8_t at = f.sensorPointer;
        const uint32_t count = 1 + random_.below(4);
        address(F::Sensor, true);
        for (uint32_t i = 0; i < count; ++i) {
            pendingTouches_.push_back({sensorKey(at), f.sensor[at], false});
            readBack(f.sensor[at], i + 1 == count);
            at = static_cast<uint8_t>((at + 1) & 0x7F);
        }
        f.sensorPointer = at;
    } else {
        // The pointer alone, for a later read to go on from.
        const uint8_t at = random_.below(2) == 0 ? F::SensorData : uint8_t(0x19 + random_.below(4));
        address(F::Sensor, false);
        written(at);
        f.sensorPointer = at;
        f.sensorPointerKnown = true;
    }
}

} // namespace morvek::sim
