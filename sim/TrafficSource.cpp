#include "TrafficSource.h"

#include <algorithm>
#include <cmath>

namespace morvek::sim {

namespace {

// 7-bit addresses 0x50 (a 256-byte EEPROM) and 0x48 (a temperature sensor),
// as they appear on the wire with the read/write bit.
constexpr uint8_t EepromWrite = 0xA0;
constexpr uint8_t EepromRead = 0xA1;
constexpr uint8_t SensorWrite = 0x90;
constexpr uint8_t SensorRead = 0x91;

} // namespace

TrafficSource::TrafficSource(const TrafficOptions& options)
    : options_(options), writer_(BusTiming::forSpeed(options.busHz), options.seed),
      random_(options.seed * 0x2545F4914F6CDD1Dull + 7)
{
    for (int i = 0; i < 256; ++i) {
        eeprom_[i] = static_cast<uint8_t>(random_.next());
    }
    const uint8_t pinMask = static_cast<uint8_t>(1u << options_.sdaBit | 1u << options_.sclBit);
    others_ = static_cast<uint8_t>(options_.otherPins & ~pinMask);
    writer_.idle(segments_, std::max<uint64_t>(options_.leadInCycles, 1));
    makeLevels(segments_[0]);
}

void TrafficSource::makeLevels(const LineSegment& s)
{
    levels_ = static_cast<uint8_t>(others_ | s.sda << options_.sdaBit | s.scl << options_.sclBit);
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
            completed_.push_back(std::move(pending_));
            havePending_ = false;
            ++completedCount_;
            while (completed_.size() > options_.keepTransfers) {
                completed_.pop_front();
                ++dropped_;
            }
        }
    };
    while (cycle >= segmentEnd_) {
        if (next_ == segments_.size()) {
            completePending();
            generateTransfer();
        }
        const LineSegment& s = segments_[next_++];
        makeLevels(s);
        segmentEnd_ += s.cycles;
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

    auto stretchMaybe = [this] {
        if (!options_.saturated && random_.below(4) == 0) {
            writer_.stretch(segments_, 12 * (5 + random_.below(60)));
        }
    };

    if (eepromBusy_) {
        // Acknowledge polling: the EEPROM ignores its address while it writes.
        writer_.byte(segments_, text, EepromWrite, Ack::Nack);
        eepromBusy_ = false;
    } else {
        const uint32_t kind = random_.below(20);
        if (kind < 7) {
            // Write 1..8 bytes from an address.
            uint8_t address = static_cast<uint8_t>(random_.next());
            const uint32_t count = 1 + random_.below(8);
            writer_.byte(segments_, text, EepromWrite, Ack::Ack);
            writer_.byte(segments_, text, address, Ack::Ack);
            for (uint32_t i = 0; i < count; ++i) {
                const auto value = static_cast<uint8_t>(random_.next());
                eeprom_[address++] = value;
                writer_.byte(segments_, text, value, Ack::Ack);
            }
            eepromPointer_ = address;
            eepromBusy_ = true;
        } else if (kind < 14) {
            // Random read: set the address, repeated start, read 1..8 bytes.
            uint8_t address = static_cast<uint8_t>(random_.next());
            const uint32_t count = 1 + random_.below(8);
            writer_.byte(segments_, text, EepromWrite, Ack::Ack);
            writer_.byte(segments_, text, address, Ack::Ack);
            writer_.repeatedStart(segments_, text);
            writer_.byte(segments_, text, EepromRead, Ack::Ack);
            for (uint32_t i = 0; i < count; ++i) {
                writer_.byte(segments_, text, eeprom_[address++],
                             i + 1 == count ? Ack::Nack : Ack::Ack);
            }
            eepromPointer_ = address;
        } else if (kind < 17) {
            // Current-address read of 1..4 bytes.
            const uint32_t count = 1 + random_.below(4);
            writer_.byte(segments_, text, EepromRead, Ack::Ack);
            for (uint32_t i = 0; i < count; ++i) {
                writer_.byte(segments_, text, eeprom_[eepromPointer_++],
                             i + 1 == count ? Ack::Nack : Ack::Ack);
            }
        } else {
            // Temperature register of the sensor; it stretches the clock while
            // it converts.
            writer_.byte(segments_, text, SensorWrite, Ack::Ack);
            writer_.byte(segments_, text, 0x00, Ack::Ack);
            writer_.repeatedStart(segments_, text);
            writer_.byte(segments_, text, SensorRead, Ack::Ack);
            stretchMaybe();
            writer_.byte(segments_, text, static_cast<uint8_t>(0x14 + random_.below(8)), Ack::Ack);
            writer_.byte(segments_, text, static_cast<uint8_t>(random_.below(16) << 4), Ack::Nack);
        }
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

    pending_ = Transfer{startCycle, endCycle, std::move(text)};
    havePending_ = true;
}

} // namespace morvek::sim
