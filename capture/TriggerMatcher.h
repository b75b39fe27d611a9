// Watches a stream of transfer events for trigger conditions. Output of this
// stage: hits, in the order of the events that fired them (several
// conditions firing at one event in the order they were given).
//
// The stream may come in pieces of any size, as a capture hands its blocks
// over: what a condition waits for across events (the message a byte belongs
// to, the bytes of a data run so far, the second byte of a 10-bit address)
// is kept between calls, so the hits are the same however the stream is
// cut. A gap (a Lost event) ends the message it falls in, as it ends the
// decoder's framing: no run of bytes matches across it. Plain C++, no Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TransferEvent.h"
#include "TriggerCondition.h"

namespace morvek {

struct TriggerHit
{
    // The event that fired, counted from the first event the matcher was
    // given (from 0). A data run fires at its last byte; a stretch or a rate
    // at the event that closes the transfer (its Stop, its NoStop error, or
    // the PartialEnd of a capture that ends inside it); an address at the
    // message's (first) address byte.
    uint64_t event = 0;
    // That event's sample, and the sample as seconds at the rate it was
    // taken at.
    uint64_t sample = 0;
    double seconds = 0;
    // Which condition fired: its index in the matcher's list.
    uint32_t condition = 0;
};

inline bool operator==(const TriggerHit& a, const TriggerHit& b)
{
    return a.event == b.event && a.sample == b.sample && a.condition == b.condition;
}

class TriggerMatcher
{
public:
    // `sampleRate` turns stretch times into samples and clock periods into
    // rates; a Capture event in the stream sets the rate of the events after it.
    TriggerMatcher(std::vector<TriggerCondition> conditions, double sampleRate);

    // The next `count` events of the stream; appends their hits to `hits`.
    void feed(const TransferEvent* events, size_t count, std::vector<TriggerHit>& hits);
    void feed(const std::vector<TransferEvent>& events, std::vector<TriggerHit>& hits)
    {
        feed(events.data(), events.size(), hits);
    }
    // The end of the stream: a 10-bit address's first byte that nothing
    // followed is judged now.
    void finish(std::vector<TriggerHit>& hits);

    const std::vector<TriggerCondition>& conditions() const { return conditions_; }
    // Events seen so far: the index the next one will have.
    uint64_t events() const { return next_; }

private:
    // A message's address as far as the stream told it.
    struct Addressing
    {
        // The address is unknown in bytes of a message the capture began
        // in, and where a 10-bit address never completed; the direction only
        // in the first.
        bool addressKnown = false;
        bool directionKnown = false;
        bool tenBit = false;
        bool read = false;
        uint16_t address = 0;
    };
    // What a message with one addressing can fire, as lists in lists_
    // (begin, end): the byte runs (indexes into runs_) and the NACK
    // conditions of its written bytes; the conditions its first address
    // byte fires when acknowledged and when refused.
    struct Fits
    {
        uint32_t runs = 0, nacks = 0, acked = 0, refused = 0, end = 0;
    };

    // The event after a held 10-bit write's first byte settles it; true if
    // it was the second byte (and so taken).
    bool secondAddressByte(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits);
    void tenBitAddress(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits);
    void rareEvent(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits);
    void activate(const TransferEvent& e, uint64_t index, const Addressing& a,
                  std::vector<TriggerHit>& hits);
    void activate(const Fits& f, const uint32_t* lists, const TransferEvent& e, uint64_t index,
                  std::vector<TriggerHit>& hits);
    void dataByte(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits);
    void closing(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits);
    // Most transfers fire nothing: the quick test closing() must pass.
    bool mayClose(const TransferEvent& e) const
    {
        const double period = e.clockPeriod;
        return double(e.stretch) > stretchFloor_ ||
               (period > 0 && (period > periodCeiling_ || period < periodFloor_));
    }
    Addressing settlePending(bool completed, std::vector<TriggerHit>& hits);
    void endMessage();
    static void inOrder(std::vector<TriggerHit>& hits, size_t from);
    void setRate(double rate);
    void hit(const TransferEvent& e, uint64_t index, uint32_t condition,
             std::vector<TriggerHit>& hits) const;
    bool addressFits(const TriggerCondition& c, const Addressing& a) const;
    // Appends the lists of `a` to `lists`.
    Fits fitsOf(const Addressing& a, std::vector<uint32_t>& lists) const;

    std::vector<TriggerCondition> conditions_;
    // The conditions each kind of event can fire, as indexes into conditions_.
    std::vector<uint32_t> onAddress_;  // Nack (of an address) and Address
    std::vector<uint32_t> onDataNack_; // Nack of a written byte
    std::vector<uint32_t> onError_;
    std::vector<uint32_t> onClose_; // Stretch and Rate
    std::vector<uint32_t> onLost_;

    // Data conditions matched as bit sets (one bit per byte of the run, set
    // while the bytes so far end in that much of it): for each condition,
    // the bits each byte value keeps; and the run's state in this message.
    struct Run
    {
        std::array<uint64_t, 256> keeps{};
        uint64_t last = 0; // the bit of the run's last byte
        uint32_t condition = 0;
        bool fromFirst = false;
    };
    std::vector<Run> runs_;
    // Per run, in this message: the state, and the bit a byte may begin the
    // run with (always 1, or 1 only for the first byte of a run that must
    // begin the data).
    struct RunState
    {
        uint64_t state = 0;
        uint64_t begin = 1;
    };
    std::vector<RunState> states_;

    // The lists for every 7-bit address and direction (address << 1 | read),
    // worked out once: the commonest messages then cost a look-up. Others
    // (10 bits, unknown) are worked out into scratch_ as they come.
    std::vector<uint32_t> lists_;
    std::array<Fits, 256> sevenBit_{};
    std::vector<uint32_t> scratch_;
    // The current message's runs and NACK conditions: a data byte, the
    // commonest event, steps only these.
    const uint32_t* runsBegin_ = nullptr;
    const uint32_t* runsEnd_ = nullptr;
    const uint32_t* nacksEnd_ = nullptr;

    double rate_;
    std::vector<double> stretchSamples_; // per condition, at rate_
    // Whether a closing event can fire anything, judged a little wide of
    // the exact test: a stretch above stretchFloor_ samples, a period above
    // periodCeiling_ or below periodFloor_.
    double stretchFloor_ = 0;
    double periodCeiling_ = 0;
    double periodFloor_ = 0;

    uint64_t next_ = 0;
    // A 10-bit write's first byte, until the next event shows whether its
    // second byte (and so the whole address) followed.
    bool havePending_ = false;
    TransferEvent pending_;
    uint64_t pendingIndex_ = 0;
    // The last complete 10-bit address of the transfer: a 10-bit read names
    // it, as the decoder does.
    int lastTenBit_ = -1;
};

} // namespace morvek
