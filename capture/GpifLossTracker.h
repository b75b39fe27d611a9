// The waveform image's loss records turned into breaks in the stream, at
// their places where the host can know them, and over the span in which
// they lie where it cannot.
//
// The firmware keeps a ring of GpifLossRingSize records of its holds (where
// the gap falls, in packets delivered before it, and how many hold loops it
// lasted) and answers them with the status request while streaming. After
// every block the host asks once (one control transfer) and this class turns
// what is new into StreamGaps at the right sample of the right block:
//
// - records are told apart by their 32-bit count of the loops before them,
//   not by the 16-bit record number: that one wraps, and after 65,536 holds
//   between two answers a slot no longer tells which record it holds;
// - a gap's place is a count of delivered samples since the start, so it may
//   fall in a block the host has not taken yet (the ring of reads fills
//   ahead of the block in hand): it waits here until that block comes;
// - every hold that opens after a status answer falls at or after the end of
//   the block received before that answer: that block's samples were all
//   taken before it. So each answer tells every gap of the block in hand;
// - the newest record may still grow (GpifStatusHolding). When its place
//   comes before it is complete, it goes out with the loops it has; what it
//   grows by afterwards goes out at the start of the block in hand once the
//   record is complete, so the total stays exact, as a span back to its
//   place, since that is where it was lost;
// - more holds between two answers than the ring keeps: the oldest record
//   still in the ring counts the loops of all records before it, so the
//   count stays exact, but the places of the overwritten ones are gone. They
//   lie between the last place known (or the end of the block before the
//   last answer) and that record's own place: that span is withheld from the
//   decoder, and its line gives the count and the span;
// - a status request that fails leaves the records in the probe, but the
//   block in hand may hold gaps no one can place: from there on the stream
//   is withheld until an answer comes, and the records it brings then close
//   the span.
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
    // when the first failed, or when the newest record falls in the block
    // but still grows), then takeBlock(), or missedAnswer() and takeBlock()
    // when no answer came. The poll's time limit is short: the firmware
    // answers within microseconds while it streams.
    static constexpr int PollTimeoutMs = 200;
    void afterBlock(UsbDevice& device, int length, std::vector<StreamGap>& gaps);
    // The same for the stream's last samples, after the stop request: the
    // firmware has ended the stream, so every loss it counted goes out now,
    // those whose places never came at the end of these samples.
    void afterLastBlock(UsbDevice& device, int length, std::vector<StreamGap>& gaps);

    // Asks the probe for its status answer and takes what is new; false
    // (nothing changed) when the request failed or came back short.
    bool poll(UsbDevice& device, int timeoutMs = probe::ControlTimeoutMs);
    // Takes a status answer of probe::GpifStatusSize bytes.
    void takeStatus(const uint8_t* status);
    // No status answer came after the next block: its samples may hold gaps
    // that no later answer can place.
    void missedAnswer();

    // The next `length` samples of the stream have been delivered: appends
    // the gaps that fall before or inside them, in stream order, with their
    // offsets in that block.
    void takeBlock(int length, std::vector<StreamGap>& gaps);
    // The same for the stream's last `length` samples: what is still to
    // come goes out at their end.
    void takeLastBlock(int length, std::vector<StreamGap>& gaps);

    // True when the newest record still grows and its gap falls before the
    // end of the next `length` samples: its hold is over (the block's later
    // packets came after it), and a second poll finds it complete.
    bool growingBefore(int length) const;

    // Samples the firmware's records say were lost so far, all of them (also
    // those whose place has not come yet).
    uint64_t samplesLost() const { return lost(loopsSeen_); }
    // Samples delivered so far (every block taken).
    uint64_t samplesDelivered() const { return delivered_; }

private:
    // Loss that waits for its block: at `to` (samples delivered before the
    // gap), or anywhere in [from, to] when `span`.
    struct Pending
    {
        uint64_t from = 0;
        uint64_t to = 0;
        uint64_t loops = 0;
        uint64_t loopsBefore = 0; // of all losses before it, for its times
        bool span = false;
    };
    uint64_t lost(uint64_t loops) const
    {
        return periods_ != 0 ? probe::gpifLostSamples(loops, periods_) : 0;
    }
    void addPending(const Pending& p);
    void addLate(const Pending& p);
    StreamGap gapOf(const Pending& p, uint64_t blockStart) const;
    void openSpanPiece(uint64_t end, std::vector<StreamGap>& gaps) const;

    uint16_t periods_;
    uint64_t delivered_ = 0;
    // The holds of which no record has been seen yet fall at or after this
    // sample: the end of the last block taken after an answer.
    uint64_t floor_ = 0;
    bool answered_ = false; // an answer since the last block taken
    // The place of the newest record taken.
    uint64_t lastPlace_ = 0;
    // Loops of every record taken, the open one's so far included, and the
    // firmware's own count of all loops in the last answer.
    uint64_t loopsSeen_ = 0;
    uint64_t loopsTotal_ = 0;
    // The newest record while it still grows.
    bool open_ = false;
    uint64_t openPlace_ = 0;
    // No answer since `blindFrom_`: the stream is withheld from there, with
    // the loops already known to lie in it.
    bool blind_ = false;
    uint64_t blindFrom_ = 0;
    uint64_t blindTo_ = 0; // the latest place known to lie in it
    uint64_t blindLoops_ = 0;
    uint64_t blindLoopsBefore_ = 0;
    std::deque<Pending> pending_;
};

} // namespace morvek
