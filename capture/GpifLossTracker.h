// The waveform image's loss records turned into exact breaks in the stream.
//
// The firmware keeps a ring of GpifLossRingSize records of its holds (where
// the gap falls, in packets delivered before it, and how many hold loops it
// lasted) and answers them with the status request while streaming. After
// every block the host asks once (one control transfer) and this class turns
// what is new into StreamGaps at the right sample of the right block:
//
// - a gap's place is a count of delivered samples since the start, so it may
//   fall in a block the host has not taken yet (the ring of reads fills
//   ahead of the block in hand): it waits here until that block comes;
// - the newest record may still grow (GpifStatusHolding). When its place
//   comes before it is complete, it goes out with the loops it has; what it
//   grows by afterwards goes out as a gap of its own at the start of the block
//   in hand once the record is complete, so the total stays exact;
// - more holds between two polls than the ring keeps: every record carries
//   the loops of all records before it, so the oldest one still in the ring
//   tells exactly how many samples the overwritten ones lost. Their places are
//   gone; they are put together with that record's own gap, the latest place
//   they can have had;
// - a status request that fails leaves the records in the probe, and the
//   next poll takes them; a place that has passed by then goes out at the
//   start of the block in hand.
//
// Plain C++ over the device interface; no thread of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ProbeProtocol.h"
#include "StreamGap.h"
#include "UsbDevice.h"

namespace morvek {

class GpifLossTracker
{
public:
    // `periods`: IFCLK periods per sample of the stream, one of probe::GpifPeriods.
    explicit GpifLossTracker(uint16_t periods) : periods_(periods) {}

    // A new stream: the firmware's records start afresh with every start request.
    void reset();

    // The hook after each block of `length` samples: one poll (a second one
    // when the newest record falls in the block but still grows), then
    // takeBlock(). The poll's time limit is short: the firmware answers within
    // microseconds while it streams.
    static constexpr int PollTimeoutMs = 200;
    void afterBlock(UsbDevice& device, int length, std::vector<StreamGap>& gaps);

    // Asks the probe for its status answer and takes what is new; false
    // (nothing changed) when the request failed or came back short.
    bool poll(UsbDevice& device, int timeoutMs = probe::ControlTimeoutMs);
    // Takes a status answer of probe::GpifStatusSize bytes.
    void takeStatus(const uint8_t* status);

    // The next `length` samples of the stream have been delivered: appends
    // the gaps that fall before or inside them, in stream order, with their
    // offsets in that block.
    void takeBlock(int length, std::vector<StreamGap>& gaps);

    // True when the newest record still grows and its gap falls before the
    // end of the next `length` samples: its hold is over (the block's later
    // packets came after it), and a second poll finds it complete.
    bool growingBefore(int length) const;

    // Samples the firmware's records say were lost so far, all of them (also
    // those whose place has not come yet).
    uint64_t samplesLost() const
    {
        return periods_ != 0 ? probe::gpifLostSamples(loopsSeen_, periods_) : 0;
    }
    // Samples delivered so far (every block taken).
    uint64_t samplesDelivered() const { return delivered_; }

private:
    struct Pending
    {
        uint64_t place = 0; // samples delivered before the gap
        uint64_t samples = 0;
    };
    void addPending(uint64_t place, uint64_t loops);

    uint16_t periods_;
    uint64_t delivered_ = 0;
    // Records taken whole (the next record number to look for, unwrapped),
    // and the loops of all of them.
    uint64_t nextRecord_ = 0;
    uint64_t loopsDone_ = 0;
    // The newest record while it still grows: the loops given out so far.
    bool open_ = false;
    uint64_t openPlace_ = 0;
    uint64_t openLoops_ = 0;
    // Loops of every record taken, the open one's so far included.
    uint64_t loopsSeen_ = 0;
    std::deque<Pending> pending_;
};

} // namespace morvek
