#include "GpifLossTracker.h"

#include <algorithm>
#include <array>

namespace morvek {

namespace {

uint32_t u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit loop count read from the probe, unwrapped next to one we hold:
// far fewer than 2^31 loops (12 hours of holding) pass between two answers.
uint64_t unwrap(uint32_t count, uint64_t near)
{
    return near + static_cast<int64_t>(static_cast<int32_t>(count - static_cast<uint32_t>(near)));
}

} // namespace

void GpifLossTracker::reset()
{
    *this = GpifLossTracker(periods_);
}

bool GpifLossTracker::poll(UsbDevice& device, int timeoutMs)
{
    uint8_t status[probe::GpifStatusSize] = {};
    int length = probe::GpifStatusSize;
    if (!device.controlTransfer(probe::VendorIn, probe::RequestStatus, 0, 0, status, length,
                                timeoutMs) ||
        length != probe::GpifStatusSize) {
        return false;
    }
    takeStatus(status);
    return true;
}

void GpifLossTracker::afterBlock(UsbDevice& device, int length, std::vector<StreamGap>& gaps)
{
    // One more try before the block is given up as unverified: a request
    // lost on a busy bus should not cost a block of text.
    const bool answered = poll(device, PollTimeoutMs) || poll(device, PollTimeoutMs);
    if (answered && growingBefore(length)) {
        poll(device, PollTimeoutMs);
    }
    if (!answered) {
        missedAnswer();
    }
    takeBlock(length, gaps);
}

void GpifLossTracker::afterLastBlock(UsbDevice& device, int length, std::vector<StreamGap>& gaps)
{
    if (!poll(device, PollTimeoutMs) && !poll(device, PollTimeoutMs)) {
        missedAnswer();
    }
    takeLastBlock(length, gaps);
}

void GpifLossTracker::takeStatus(const uint8_t* status)
{
    answered_ = true;
    if (blind_) {
        // The stream withheld since the last answer ends where the block in
        // hand begins: this answer tells every gap from here on.
        blind_ = false;
        pending_.push_back(
            {blindFrom_, std::max(blindTo_, delivered_), blindLoops_, blindLoopsBefore_, true});
    }
    loopsTotal_ = std::max(loopsTotal_, unwrap(u32(status + 4), loopsSeen_));
    // The records in the order the firmware opened them, by the loops of
    // all records before each; an empty slot has no loops.
    struct Seen
    {
        uint64_t loopsBefore;
        probe::GpifLossRecord record;
    };
    std::array<Seen, probe::GpifLossRingSize> seen{};
    int count = 0;
    for (int slot = 0; slot < probe::GpifLossRingSize; ++slot) {
        const probe::GpifLossRecord record = probe::gpifLossRecord(status, slot);
        const uint64_t before = unwrap(record.loopsBefore, loopsSeen_);
        if (record.loops != 0 && before + record.loops > loopsSeen_) {
            seen[count++] = {before, record};
        }
    }
    // A ring of three: by insertion.
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && seen[j].loopsBefore < seen[j - 1].loopsBefore; --j) {
            std::swap(seen[j], seen[j - 1]);
        }
    }
    for (int i = 0; i < count; ++i) {
        const uint64_t before = seen[i].loopsBefore;
        const uint64_t end = before + seen[i].record.loops;
        const uint64_t place =
            probe::gpifGapPacket(seen[i].record.ticks, before, periods_) * probe::PacketSize;
        if (before < loopsSeen_) {
            // The record taken last, grown since.
            if (place >= delivered_) {
                addPending({place, place, end - loopsSeen_, loopsSeen_, false});
            } else {
                addLate({place, delivered_, end - loopsSeen_, loopsSeen_, true});
            }
        } else if (before > loopsSeen_) {
            // Records overwritten before this answer: their holds came after
            // the last place known and before this one's.
            const uint64_t from = std::min(std::max(floor_, lastPlace_), place);
            addPending({from, place, end - loopsSeen_, loopsSeen_, from < place});
        } else {
            addPending({place, place, end - before, before, false});
        }
        loopsSeen_ = end;
        lastPlace_ = place;
    }
    open_ = (status[3] & probe::GpifStatusHolding) != 0 && loopsSeen_ > 0;
    openPlace_ = lastPlace_;
}

void GpifLossTracker::missedAnswer()
{
    if (blind_) {
        return;
    }
    // Whatever waits for its place now lies in the withheld stream too.
    blind_ = true;
    blindFrom_ = delivered_;
    blindTo_ = delivered_;
    blindLoops_ = 0;
    for (const Pending& p : pending_) {
        blindFrom_ = std::min(blindFrom_, p.from);
        blindTo_ = std::max(blindTo_, p.to);
        blindLoops_ += p.loops;
    }
    blindLoopsBefore_ = loopsSeen_ - blindLoops_;
    pending_.clear();
}

void GpifLossTracker::addPending(const Pending& p)
{
    if (p.loops == 0 && !p.span) {
        return;
    }
    // Losses that meet or overlap go out as one: counts at one place add up
    // exactly (the hold loop is a multiple of every sample period), and a
    // place inside a span is withheld with it.
    if (!pending_.empty() && p.from <= pending_.back().to) {
        Pending& back = pending_.back();
        back.from = std::min(back.from, p.from);
        back.to = std::max(back.to, p.to);
        back.loops += p.loops;
        back.loopsBefore = std::min(back.loopsBefore, p.loopsBefore);
        back.span = back.span || p.span || back.from < back.to;
        return;
    }
    pending_.push_back(p);
}

void GpifLossTracker::addLate(const Pending& p)
{
    // Its place has gone by with the loops it had then; the rest opens the
    // block in hand, with the span back to that place.
    if (pending_.empty() || pending_.front().from > p.to) {
        pending_.push_front(p);
        return;
    }
    Pending& front = pending_.front();
    front.from = std::min(front.from, p.from);
    front.loops += p.loops;
    front.loopsBefore = std::min(front.loopsBefore, p.loopsBefore);
    front.span = true;
}

StreamGap GpifLossTracker::gapOf(const Pending& p, uint64_t blockStart) const
{
    StreamGap gap;
    gap.offset = p.to > blockStart ? static_cast<int>(p.to - blockStart) : 0;
    gap.exact = true;
    gap.samples = lost(p.loops);
    if (p.span) {
        const double rate = probe::gpifRateHz(periods_);
        gap.span = true;
        gap.withheld =
            gap.offset - (p.from > blockStart ? static_cast<int>(p.from - blockStart) : 0);
        gap.fromS = static_cast<double>(p.from + lost(p.loopsBefore)) / rate;
        gap.toS = static_cast<double>(p.to + lost(p.loopsBefore + p.loops)) / rate;
    }
    return gap;
}

void GpifLossTracker::openSpanPiece(uint64_t end, std::vector<StreamGap>& gaps) const
{
    const uint64_t start = delivered_;
    uint64_t from = end;
    if (blind_) {
        from = std::max(blindFrom_, start);
    } else if (!pending_.empty() && pending_.front().span) {
        from = std::max(pending_.front().from, start);
    }
    if (from < end) {
        StreamGap gap;
        gap.exact = true;
        gap.span = true;
        gap.goesOn = true;
        gap.offset = static_cast<int>(end - start);
        gap.withheld = static_cast<int>(end - from);
        gaps.push_back(gap);
    }
}

void GpifLossTracker::takeBlock(int length, std::vector<StreamGap>& gaps)
{
    const uint64_t start = delivered_;
    const uint64_t end = start + static_cast<uint64_t>(length > 0 ? length : 0);
    // A gap at the very end of the block opens the next one.
    const size_t first = gaps.size();
    while (!blind_ && !pending_.empty() && pending_.front().to < end) {
        const StreamGap gap = gapOf(pending_.front(), start);
        pending_.pop_front();
        // Gaps whose places have passed all come at the block's start: one line.
        if (!gap.span && gaps.size() > first && !gaps.back().span &&
            gaps.back().offset == gap.offset) {
            gaps.back().samples += gap.samples;
        } else {
            gaps.push_back(gap);
        }
    }
    openSpanPiece(end, gaps);
    delivered_ = end;
    if (answered_) {
        floor_ = end;
    }
    answered_ = false;
}

void GpifLossTracker::takeLastBlock(int length, std::vector<StreamGap>& gaps)
{
    const uint64_t start = delivered_;
    const uint64_t end = start + static_cast<uint64_t>(length > 0 ? length : 0);
    if (blind_) {
        // No answer after the stream ended: the stream is withheld to its
        // end, with what the last answer told.
        blind_ = false;
        pending_.push_back({blindFrom_, end, blindLoops_, blindLoopsBefore_, true});
    }
    // Loops the firmware counted that no record showed (the header and the
    // records are copied at different moments): after every place known.
    if (loopsTotal_ > loopsSeen_) {
        const uint64_t from = std::min(std::max(floor_, lastPlace_), end);
        addPending({from, end, loopsTotal_ - loopsSeen_, loopsSeen_, from < end});
        loopsSeen_ = loopsTotal_;
    }
    // The stream has ended: places it never reached (the hold the stop came
    // in, the packets the stop emptied) go out at its end.
    for (Pending& p : pending_) {
        p.to = std::min(p.to, end);
        p.from = std::min(p.from, p.to);
    }
    takeBlock(length, gaps);
    if (!gaps.empty() && gaps.back().goesOn) {
        gaps.pop_back(); // its end is the stream's, just below
    }
    while (!pending_.empty()) {
        const StreamGap gap = gapOf(pending_.front(), start);
        pending_.pop_front();
        if (!gap.span && !gaps.empty() && !gaps.back().span && !gaps.back().goesOn &&
            gaps.back().offset == gap.offset) {
            gaps.back().samples += gap.samples;
        } else {
            gaps.push_back(gap);
        }
    }
}

bool GpifLossTracker::growingBefore(int length) const
{
    return open_ && openPlace_ < delivered_ + static_cast<uint64_t>(length > 0 ? length : 0);
}

} // namespace morvek
