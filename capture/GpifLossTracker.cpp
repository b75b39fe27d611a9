#include "GpifLossTracker.h"

namespace morvek {

namespace {

uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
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
    if (poll(device, PollTimeoutMs) && growingBefore(length)) {
        poll(device, PollTimeoutMs);
    }
    takeBlock(length, gaps);
}

void GpifLossTracker::takeStatus(const uint8_t* status)
{
    // The record count wraps at 65536; far fewer holds than that fit
    // between two polls.
    const uint16_t count = u16(status);
    const uint64_t opened =
        nextRecord_ + static_cast<uint16_t>(count - static_cast<uint16_t>(nextRecord_));
    const bool holding = (status[3] & probe::GpifStatusHolding) != 0;
    uint64_t first = nextRecord_;
    if (opened - first > static_cast<uint64_t>(probe::GpifLossRingSize)) {
        first = opened - probe::GpifLossRingSize; // the older ones are overwritten
    }
    for (uint64_t r = first; r < opened; ++r) {
        const probe::GpifLossRecord record =
            probe::gpifLossRecord(status, static_cast<int>(r % probe::GpifLossRingSize));
        // The header and each record are copied at different moments: a slot
        // that already holds a newer record is left, and the loops it held
        // are found in the next record's count of the loops before it.
        if (record.number != static_cast<uint16_t>(r)) {
            continue;
        }
        const uint64_t loopsBefore =
            loopsSeen_ + static_cast<int64_t>(static_cast<int32_t>(
                             record.loopsBefore - static_cast<uint32_t>(loopsSeen_)));
        const uint64_t place =
            probe::gpifGapPacket(record.ticks, loopsBefore, periods_) * probe::PacketSize;
        if (open_ && r == nextRecord_) {
            // The record that still grew at the last poll.
            if (record.loops > openLoops_) {
                addPending(openPlace_, record.loops - openLoops_);
            }
        } else {
            // Loops no record in hand accounts for: records overwritten before
            // this poll, or the last growth of an open record that was.
            if (loopsBefore > loopsSeen_) {
                addPending(place, loopsBefore - loopsSeen_);
            }
            addPending(place, record.loops);
        }
        loopsSeen_ = loopsBefore + record.loops;
        if (r + 1 < opened || !holding) {
            open_ = false;
            nextRecord_ = r + 1;
        } else {
            open_ = true;
            openPlace_ = place;
            openLoops_ = record.loops;
            nextRecord_ = r;
        }
    }
}

void GpifLossTracker::addPending(uint64_t place, uint64_t loops)
{
    const uint64_t samples = periods_ != 0 ? probe::gpifLostSamples(loops, periods_) : 0;
    if (samples == 0) {
        return;
    }
    // Counts at one place add up exactly: the hold loop is a multiple of
    // every sample period.
    if (!pending_.empty() && pending_.back().place == place) {
        pending_.back().samples += samples;
        return;
    }
    pending_.push_back({place, samples});
}

void GpifLossTracker::takeBlock(int length, std::vector<StreamGap>& gaps)
{
    const uint64_t end = delivered_ + static_cast<uint64_t>(length > 0 ? length : 0);
    // A gap at the very end of the block opens the next one.
    const size_t first = gaps.size();
    while (!pending_.empty() && pending_.front().place < end) {
        const uint64_t place = pending_.front().place;
        const int offset = place > delivered_ ? static_cast<int>(place - delivered_) : 0;
        // Gaps whose places have passed all come at the block's start: one line.
        if (gaps.size() > first && gaps.back().offset == offset) {
            gaps.back().samples += pending_.front().samples;
        } else {
            StreamGap gap;
            gap.offset = offset;
            gap.exact = true;
            gap.samples = pending_.front().samples;
            gaps.push_back(gap);
        }
        pending_.pop_front();
    }
    delivered_ = end;
}

bool GpifLossTracker::growingBefore(int length) const
{
    return open_ && openPlace_ < delivered_ + static_cast<uint64_t>(length > 0 ? length : 0);
}

} // namespace morvek
