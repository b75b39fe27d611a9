// Bus statistics gathered from transfer events: per address the transfers,
// bytes read and written and NACKs; the SCL rate seen (median and range);
// the longest clock stretch; bus errors; samples lost; bus busy time. Memory
// stays bounded however long the capture (the rates go into a histogram of
// 0.1 % wide bins). Plain C++, no Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TransferEvent.h"

namespace morvek {

class BusStats
{
public:
    struct Address
    {
        uint64_t transfers = 0;    // transfers that addressed it at least once
        uint64_t bytesRead = 0;    // data bytes from it
        uint64_t bytesWritten = 0; // data bytes to it
        // Its refusals: a NACK of an address byte or of a written byte. The
        // NACK with which a master ends a read is the normal end and not counted.
        uint64_t nacks = 0;
    };
    // 7-bit addresses as they are; 10-bit ones with TenBitKey added.
    static constexpr uint32_t TenBitKey = 0x10000;

    explicit BusStats(double sampleRate);

    void add(const TransferEvent* events, size_t count);
    // The samples the capture spans so far (EventDecoder::position()): the
    // base of the busy share.
    void setSamples(uint64_t samples) { samples_ = samples; }

    const std::map<uint32_t, Address>& addresses() const { return addresses_; }
    uint64_t transfers() const { return transfers_; }
    // Over transfers with a clock: SCL rate in Hz, 0 when none was seen.
    uint64_t clockedTransfers() const { return clocked_; }
    double medianSclHz() const;
    double minSclHz() const { return clocked_ > 0 ? minHz_ : 0; }
    double maxSclHz() const { return clocked_ > 0 ? maxHz_ : 0; }
    // The longest clock stretch, in samples, and the sample it ended at.
    uint32_t longestStretch() const { return longestStretch_; }
    uint64_t longestStretchAt() const { return longestStretchAt_; }
    uint64_t errors() const;
    uint64_t errors(BusError error) const { return errors_[size_t(error)]; }
    // Lost samples: exact counts, and the host's estimates.
    uint64_t samplesLost() const { return lost_; }
    uint64_t samplesMaybeLost() const { return maybeLost_; }
    uint64_t busySamples() const;
    double busyPercent() const;

    // The summary as text, one figure a line.
    std::string report() const;

private:
    static constexpr int Bins = 20000; // 1 Hz * 1.001^i: up to about 480 MHz
    static int binOf(double hz);
    void closeTransfer(uint64_t end);

    double sampleRate_;
    uint64_t samples_ = 0;
    std::map<uint32_t, Address> addresses_;
    std::vector<uint32_t> seenThisTransfer_;
    uint64_t transfers_ = 0;
    bool open_ = false;
    uint64_t openedAt_ = 0;
    uint64_t busy_ = 0;
    uint64_t lastSample_ = 0;

    std::vector<uint32_t> histogram_;
    uint64_t clocked_ = 0;
    double minHz_ = 0;
    double maxHz_ = 0;
    uint32_t longestStretch_ = 0;
    uint64_t longestStretchAt_ = 0;
    std::array<uint64_t, 6> errors_{};
    uint64_t lost_ = 0;
    uint64_t maybeLost_ = 0;
};

} // namespace morvek
