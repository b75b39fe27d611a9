// Transfer events kept in a few bytes each instead of a TransferEvent's 32.
//
// Each event is a head byte and what it does not predict. The prediction is
// the last event of the same kind; an Address byte's address and flags are
// what its value says (an acknowledged byte), a Data byte's those of the byte
// before it (acknowledged); and the sample comes the same distance after the
// event before as that kind did the last time. So a byte of a long message
// costs the head and its value, the head holding the two small corrections
// of its sample and length, or only its value in a run of bytes as
// predicted; a start one or two, a stop one or two, an address one or two.
//
//   head     bits 0-3 the form, bits 4-7 for the form's use:
//            10 + kind: the short form of a start, repeated start, stop,
//            address or data byte: bits 4-7 (sample's correction + 2) * 3
//            + a digit, for corrections of -2..2: for a byte the length's
//            correction + 1 (-1..1) and its value after it; for a start or
//            stop 1 when its clock figures follow, 2 when a ratio byte does
//            (below). All else as predicted.
//            15 and 7: the same for a data or address byte whose acknowledge
//            bit is not the predicted one (a read's last byte, a device that
//            does not answer). 1 and 2: the same for an address byte whose
//            value is the predicted one (after a repeated start the address
//            before it, read from; else the one the transfer before began
//            with), acknowledged or not; no value follows.
//            6: a start up to 4095 samples after the event before (bits 4-7
//            the distance's bits 8-11, its low byte after the head), all
//            else as predicted: the idle time between transfers varies most.
//            8: 2 + bits 4-7 data bytes as predicted, sample and length
//            included, their values after the head; 9: the same, the last
//            of them not acknowledged.
//            0: the long form of any kind, its kind in the next byte; 3, 4,
//            5 that of a repeated start, a stop, a data byte, without it.
//            In the long form bit 4: the sample's and the length's
//            corrections fit a byte (else the sample's as a varint, the
//            length's after the byte of bit 7); bit 5: value follows; bit
//            6: clock figures follow; bit 7: a byte follows that says which
//            of length, address, flags, error follow
//   varint   7 bits a byte, low first, the high bit set on all but the last
//   zigzag   a signed correction as 0, -1, 1, -2 ... so that small ones of
//            either sign are small numbers
//
// The clock figures open with a byte that picks one of the 16 periods
// written out last (bits 0-3; 4: the period is that one; 5: a stretch
// follows; 6: the period is a ratio, in the byte after); the period goes as
// its float's bits XOR that one's (close periods share their high bits),
// unless they are the same or a ratio; the stretch as a varint. A period is
// a sum of clock periods over their number, so a ratio byte gives the
// number as nine clocks for each byte since the transfer's start plus a
// correction (bits 0-3, zigzag) and the sum as the last period times that
// number, rounded, plus a correction (bits 4-7, zigzag); it is used only
// where their quotient, as a float, is the period bit for bit. A start's
// or stop's short form with the digit 2 is followed by a ratio byte: its
// period is that one, the rest of its clock figures as predicted. The
// address goes as a varint, flags and error as bytes. Every field is carried
// bit for bit: whatever went in comes out, floats and wild values included.
//
// Every BlockEvents events the prediction starts from nothing (all fields
// zero), and the byte offset of that place is kept: event i is found by
// decoding at most BlockEvents - 1 events of its block. The packed bytes are
// one stream; the oldest may be handed to the caller's keeping (a file) and
// read back through a callback when a block reaches them.
//
// Plain C++, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "TransferEvent.h"

namespace morvek {

// The state both ends of the packing keep: what they predict from.
class EventPrediction
{
public:
    void reset() { *this = EventPrediction(); }

protected:
    // `e`'s address and flags as predicted from its kind and value.
    void predict(TransferEvent& e) const;
    // `e` was packed or unpacked, `distance` samples after the one before;
    // `clock` when its clock figures were written out.
    void update(const TransferEvent& e, uint64_t distance, bool clock);
    static uint32_t bitsOf(float f);
    // The clocks the transfer's period is likely taken over, to within a
    // few: nine for each byte since its start.
    uint64_t transferClocks() const { return 9 * uint64_t(transferBytes_); }
    // The value an address byte is likely to have: after a repeated start
    // the address before it read from (a register read back), else the one
    // the last transfer began with.
    uint8_t predictedAddress() const
    {
        return lastKind_ == EventKind::RepeatedStart
                   ? uint8_t(previous_[int(EventKind::Address)].value | 1)
                   : startAddress_;
    }

    static constexpr int Kinds = 16;
    // A bus keeps to a few clock periods: the average over a transfer's
    // clocks takes a handful of values, one of them most of the time.
    static constexpr int RecentPeriods = 16;
    TransferEvent previous_[Kinds]{};
    uint64_t distance_[Kinds]{};
    uint64_t sample_ = 0;
    // The address and flags of the last Address or Data event.
    uint16_t byteAddress_ = 0;
    uint8_t byteFlags_ = 0;
    uint32_t recentPeriods_[RecentPeriods]{};
    // Bytes since the last start (a capture's first start included).
    uint32_t transferBytes_ = 0;
    EventKind lastKind_ = EventKind::Start;
    // The address byte after the last start.
    uint8_t startAddress_ = 0;
};

class EventPacker : public EventPrediction
{
public:
    // Appends `e`'s packed bytes to `out`.
    void pack(const TransferEvent& e, std::vector<uint8_t>& out);
    // Appends the packed bytes of the first of `events` (n > 0), or of the
    // first few when they pack together; returns how many it packed.
    size_t pack(const TransferEvent* events, size_t n, std::vector<uint8_t>& out);

private:
    // How many of `events` from the first are data bytes as predicted (the
    // last of them perhaps not acknowledged: `nackLast`).
    size_t predictedBytes(const TransferEvent* events, size_t n, bool& nackLast) const;
    // The ratio byte that gives `period` (see the file's opening), from
    // `previous`, the period written last; false when none does.
    bool ratioOf(float period, float previous, uint8_t& ratio) const;
    // `previous`: the period that `e`'s kind carried the last time.
    void putClock(const TransferEvent& e, float previous, std::vector<uint8_t>& out) const;
};

class EventUnpacker : public EventPrediction
{
public:
    // Decodes one event from [at, end) and moves `at` past it. False (with
    // `at` anywhere in the range) when the bytes end inside the event.
    bool unpack(const uint8_t*& at, const uint8_t* end, TransferEvent& e);

private:
    // `e` holds the clock figures its kind carried the last time.
    bool getClock(const uint8_t*& at, const uint8_t* end, TransferEvent& e) const;
    // The period that ratio byte `ratio` gives; false when it gives none.
    bool periodOf(uint8_t ratio, float previous, float& period) const;
    // The next data byte of a run of them, its value `value`.
    void runByte(uint8_t value, TransferEvent& e);

    // Data bytes of a run still to come, and whether its last one is not
    // acknowledged.
    int runLeft_ = 0;
    bool runNack_ = false;
};

class PackedEvents
{
public:
    static constexpr size_t BlockEvents = 256;

    // Appends events at the end.
    void append(const TransferEvent* events, size_t n);
    void clear();

    uint64_t count() const { return count_; }
    // Bytes packed so far (released ones included).
    uint64_t size() const { return released_ + bytes_.size(); }
    // Bytes this object holds in memory: the packed ones not released, and
    // the block index (capacities, as the allocator sees them).
    size_t memoryBytes() const { return bytes_.capacity() + indexBytes(); }
    // The block index: where each block held here begins, and where every
    // ReleasedStride-th one begins among the released, so that released
    // events, kept whole for days, cost it 8 bytes per ReleasedStride
    // blocks (half a byte per thousand events) instead of 8 per block.
    size_t indexBytes() const
    {
        return (heldStarts_.size() + releasedStarts_.capacity()) * sizeof(uint64_t);
    }
    static constexpr size_t ReleasedStride = 64;

    // The packed stream's bytes [released(), size()) are held here; those
    // before went to the caller's keeping.
    uint64_t released() const { return released_; }
    const uint8_t* held() const { return bytes_.data(); }
    // The caller keeps the bytes before `upTo` (at most size()) from now on.
    void release(uint64_t upTo);

    // Reads `length` released bytes at `offset` into `into`; false if it
    // cannot.
    using Fetch = std::function<bool(uint64_t offset, size_t length, uint8_t* into)>;
    // Calls `visit` with the events from index `from` on, in pieces of a few
    // thousand. False when `fetch` failed or released bytes were asked for
    // without one (the events after that are not visited).
    bool forEach(uint64_t from, const std::function<void(const TransferEvent*, size_t)>& visit,
                 const Fetch& fetch = Fetch()) const;
    // The same, until `visit` returns false (a reader that found what it
    // looked for need not unpack the rest); true then too.
    bool forEachWhile(uint64_t from, const std::function<bool(const TransferEvent*, size_t)>& visit,
                      const Fetch& fetch = Fetch()) const;

private:
    uint64_t blocks() const { return firstHeld_ + heldStarts_.size(); }
    // Where block `block` (firstHeld_ or later, or blocks()) begins.
    uint64_t heldStart(uint64_t block) const
    {
        return block < blocks() ? heldStarts_[size_t(block - firstHeld_)] : size();
    }

    std::vector<uint8_t> bytes_;
    // Where block k * ReleasedStride begins in the stream, for the blocks
    // before firstHeld_ (a multiple of ReleasedStride), all released; and
    // where each block from firstHeld_ on begins. A reader of a released
    // block unpacks its group's blocks from the group's first.
    std::vector<uint64_t> releasedStarts_;
    std::deque<uint64_t> heldStarts_;
    uint64_t firstHeld_ = 0;
    uint64_t released_ = 0;
    uint64_t count_ = 0;
    EventPacker packer_;
};

} // namespace morvek
