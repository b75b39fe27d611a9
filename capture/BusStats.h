// Bus statistics gathered from transfer events: per address the transfers,
// bytes read and written and NACKs; the SCL rate seen (median and range);
// the longest clock stretch; bus errors; transfers cut off by the capture's
// start or end; samples lost; bus busy time. Memory stays bounded however
// long the capture (the rates go into a histogram of 0.1 % wide bins). Plain
// C++, no Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Smbus.h"
#include "TransferEvent.h"

namespace morvek {

// "99.6 kHz", "1.00 MHz", "850 Hz": a rate as the statistics write it.
std::string rateText(double hz);
// An address as the statistics key it (BusStats::TenBitKey added to a 10-bit
// one): "0x50", and three digits for a 10-bit one, "0x250", "0x050", so that
// the two never read alike.
std::string addressKeyName(uint32_t key);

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

    // Events of one stream; a Capture event among them sets the rate of
    // those after it.
    void add(const TransferEvent* events, size_t count);
    // The samples the capture spans so far (EventDecoder::position()), at
    // the latest rate: the base of the busy share.
    void setSamples(uint64_t samples) { samples_ = samples; }

    const std::map<uint32_t, Address>& addresses() const { return addresses_; }
    // Every transfer, those cut off by the capture's start included (whose
    // bytes belong to no address).
    uint64_t transfers() const { return transfers_; }
    // Over transfers with a clock: SCL rate in Hz, 0 when none was seen.
    uint64_t clockedTransfers() const { return clocked_; }
    double medianSclHz() const;
    double minSclHz() const { return clocked_ > 0 ? minHz_ : 0; }
    double maxSclHz() const { return clocked_ > 0 ? maxHz_ : 0; }
    // The longest clock stretch, in samples at the rate it was seen at, and
    // the sample it ended at.
    uint32_t longestStretch() const { return longestStretch_; }
    uint64_t longestStretchAt() const { return longestStretchAt_; }
    // Faults of the bus; a capture that begins or ends inside a transfer is
    // none of them.
    uint64_t errors() const;
    uint64_t errors(BusError error) const { return errors_[size_t(error)]; }
    // Transfers the capture began inside (PartialStart) and ended inside
    // (PartialEnd).
    uint64_t transfersBegunBefore() const { return partialStarts_; }
    uint64_t transfersCutByEnd() const { return partialEnds_; }
    // Lost samples: exact counts, and the host's estimates.
    uint64_t samplesLost() const { return lost_; }
    uint64_t samplesMaybeLost() const { return maybeLost_; }
    // Checks each transfer's last byte as its SMBus PEC from here on (the
    // counts start afresh; off by default, when the summary has no line of
    // them). A pass over the events so far may follow with addPec().
    void setSmbus(bool on);
    bool smbus() const { return pecWatch_.has_value(); }
    const smbus::PecCounts& pec() const { return pec_; }
    // Events for the PEC counts alone (add() counts them too).
    void addPec(const TransferEvent* events, size_t count);

    // Busy samples at the latest rate (the earlier rates' busy time in them).
    uint64_t busySamples() const;
    double busyPercent() const;

    // The summary, one figure a line, as values and the line each goes in,
    // so that a front end can put the words into another language. The
    // English lines are englishLine()'s pattern with %1, %2, ... replaced by
    // the values in order.
    enum class Line
    {
        Samples,             // %1 samples (%2 s at %3 samples/s)
        SamplesSeveralRates, // %1 s at several rates
        Transfers,           // %1
        AddressHeader,       // the table's column names
        AddressRow,          // %1: the row, already in columns
        SclRate,             // median %1, range %2 to %3 (each "99.6 kHz")
        SclNone,             //
        Stretch,             // %1 µs at %2 s
        StretchNone,         //
        BusErrors,           // %1
        BusErrorKind,        // error: the BusError, %1: how many
        BegunBefore,         // %1 transfers
        CutByEnd,            // %1 transfers
        SamplesLost,         // %1
        SamplesMaybeLost,    // %1
        Busy,                // %1 (percent)
        SmbusPec,            // %1 ok, %2 bad, %3 too short, %4 not checked (with setSmbus)
    };
    struct ReportLine
    {
        Line line;
        std::vector<std::string> values;
        BusError error = BusError::None;
    };
    std::vector<ReportLine> reportLines() const;
    // "samples: %1 (%2 s at %3 samples/s)\n", ...; "  %1: %2\n" for an
    // error kind, whose name is %1.
    static const char* englishLine(Line line);
    // The summary as text, one figure a line (what morvek-cli stats prints).
    std::string report() const;

private:
    static constexpr int Bins = 20000; // 1 Hz * 1.001^i: up to about 480 MHz
    static int binOf(double hz);
    // add() without the PEC counts.
    void addEvents(const TransferEvent* events, size_t count);
    void closeTransfer(uint64_t end);
    void changeRate(double rate);

    double sampleRate_;
    // Captures at more than one rate: the busy time before the latest rate.
    bool severalRates_ = false;
    double earlierBusySeconds_ = 0;
    uint64_t samples_ = 0;
    std::map<uint32_t, Address> addresses_;
    // The row of the address of the latest byte, which the next bytes of a
    // message share: one look-up a message instead of one a byte. A copy
    // starts without it (its rows are its own map's).
    struct AddressRow
    {
        uint32_t key = 0;
        Address* row = nullptr;
        AddressRow() = default;
        AddressRow(const AddressRow&) {}
        AddressRow& operator=(const AddressRow&)
        {
            row = nullptr;
            return *this;
        }
    };
    AddressRow lastAddress_;
    std::vector<uint32_t> seenThisTransfer_;
    uint64_t transfers_ = 0;
    bool open_ = false;
    uint64_t openedAt_ = 0;
    uint64_t busy_ = 0;
    uint64_t lastSample_ = 0;

    std::vector<uint32_t> histogram_;
    // The bin of the latest clock rate: a busy bus repeats a few periods,
    // and a bin costs a logarithm.
    double binnedHz_ = 0;
    int binnedBin_ = 0;
    uint64_t clocked_ = 0;
    double minHz_ = 0;
    double maxHz_ = 0;
    uint32_t longestStretch_ = 0;
    uint64_t longestStretchAt_ = 0;
    double longestStretchRate_ = 0;
    std::array<uint64_t, 6> errors_{};
    uint64_t partialStarts_ = 0;
    uint64_t partialEnds_ = 0;
    uint64_t lost_ = 0;
    uint64_t maybeLost_ = 0;
    // With setSmbus(true).
    std::optional<smbus::PecWatch> pecWatch_;
    smbus::PecCounts pec_;
};

} // namespace morvek
