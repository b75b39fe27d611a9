#include "ProbeSession.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "UsbLog.h"

namespace morvek {

namespace {

// An idle firmware answers its test within microseconds; one that is still
// sampling (its last capture was never stopped) never does, and is then
// loaded afresh without a long wait.
constexpr int FirmwareTestTimeoutMs = 1000;

// How much of the image's start is read back from the probe's RAM to
// recognise our firmware: its vectors and start-up code, which nothing
// overwrites while it runs.
constexpr int ImageCheckBytes = 1024;

// The priming packets after a download: as after a reset, committed a few
// microseconds after the CPU starts.
constexpr int OpenDrainTimeoutMs = 1000;

// A load request moves at most 4096 bytes, a few milliseconds even at full
// speed; a probe that takes longer has stopped answering, and a stop asked
// for meanwhile must not wait out the default ten seconds per chunk.
constexpr int LoadTimeoutMs = 1000;

// Pauses around the CPU reset at the end of a capture: let the last packets
// leave, then give the core time to hold the CPU before it is released.
constexpr unsigned long PauseBeforeHoldMs = 3;
constexpr unsigned long PauseBeforeReleaseMs = 2;

// The worst case of a stop: the slice in which it was asked for, the read
// after the last block, the pauses, hold and release, the drain, and the
// second hold when the drain finds nothing.
static_assert(ProbeSession::WaitSliceMs + probe::CloseWaitMs + probe::CancelWaitMs +
                      PauseBeforeHoldMs + 3 * ProbeSession::ResetStepTimeoutMs +
                      PauseBeforeReleaseMs + ProbeSession::DrainTimeoutMs <=
                  ProbeSession::StopDeadlineMs,
              "a stop's steps fit its deadline");

static_assert(ProbeSession::RingReads + 1 <= UsbDevice::MaxStreamReads,
              "the ring fits the device's queue, with one read to spare");

constexpr bool ringHoldsMinQueued(double rateHz)
{
    return (ProbeSession::RingReads - 1) * ProbeSession::blockSizeFor(rateHz) * 1000.0 / rateHz >=
           ProbeSession::MinQueuedMs;
}
constexpr bool ringHoldsMinQueuedAtEveryRate()
{
    for (const uint16_t periods : probe::GpifPeriods) {
        if (!ringHoldsMinQueued(probe::gpifRateHz(periods))) {
            return false;
        }
    }
    return ringHoldsMinQueued(probe::SampleRateHz);
}
static_assert(ringHoldsMinQueuedAtEveryRate(), "the ring holds MinQueuedMs at every rate");

// Linux's usbfs lets a process have 16 MB in flight in all its transfers
// together by default (the module's usbfs_memory_mb); beyond that a read is
// refused with "no memory". At 24 MS/s a block is 2.4 MB, so the ring of
// them must stay below that with room for the control transfers.
constexpr int UsbfsLimitBytes = 16 * 1024 * 1024;
static_assert((ProbeSession::RingReads + 1) *
                      ProbeSession::blockSizeFor(probe::gpifRateHz(probe::GpifPeriods[0])) <
                  UsbfsLimitBytes,
              "the ring at the fastest rate stays within usbfs's default limit");

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

void pause(unsigned long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

ProbeSession::ProbeSession(UsbDevice& device, const std::vector<uint8_t>& image)
    : device_(device), image_(image), buffer_((RingReads + 1) * static_cast<size_t>(blockSize_))
{
}

ProbeSession::ProbeSession(UsbDevice& device, const std::vector<uint8_t>& gpifImage,
                           uint16_t periods)
    : device_(device), image_(gpifImage), periods_(periods), rateHz_(probe::gpifRateHz(periods)),
      blockSize_(blockSizeFor(rateHz_)), buffer_((RingReads + 1) * static_cast<size_t>(blockSize_))
{
}

ProbeSession::~ProbeSession()
{
    // The buffers go with the session: no read may still write into them.
    if (!queued_.empty()) {
        device_.cancelStreamRead();
    }
}

bool ProbeSession::queueRead(int slotIndex)
{
    // Taken before the read is queued: a delay measured from here is never
    // longer than the time the endpoint really went without a read.
    const int64_t now = device_.streamClockNs();
    if (!device_.beginStreamRead(bulkInEndpoint_, slot(slotIndex), blockSize_)) {
        return false;
    }
    queued_.push_back({slotIndex, now});
    return true;
}

std::vector<int> ProbeSession::cancelReads()
{
    std::vector<int> received = device_.cancelStreamRead();
    queued_.clear();
    heldSlot_ = -1;
    previousCompleted_ = false;
    return received;
}

void ProbeSession::noteHostDelay(const QueuedRead& read, int64_t completedNs)
{
    // The endpoint went without a read from the completion of the read
    // before this one until this one was queued, if it was queued later.
    // Only the 923 kS/s firmware cannot tell what that cost; the waveform
    // image counts its losses itself.
    if (!gpif() && previousCompleted_) {
        const double delayMs = (read.queuedNs - previousCompletedNs_) / 1e6;
        if (delayMs > probe::StreamSlackMs) {
            // The probe's four buffers filled with the samples that follow
            // the last read's, and only then did it drop: they open this
            // block, and the gap comes after them.
            StreamGap gap;
            gap.offset = probe::StreamBufferPackets * probe::PacketSize;
            gap.exact = false;
            gap.hostDelayMs = delayMs;
            gaps_.push_back(gap);
        }
    }
    previousCompleted_ = true;
    previousCompletedNs_ = completedNs;
}

void ProbeSession::holdBlock(int slotIndex, int length)
{
    heldSlot_ = slotIndex;
    completed_ = slot(slotIndex);
    completedLength_ = std::clamp(length, 0, blockSize_);
}

int ProbeSession::fail(std::string why)
{
    failureText_ = std::move(why);
    return -1;
}

std::string ProbeSession::reason() const
{
    const std::string text = device_.lastErrorText();
    return text.empty() ? "no reason given" : text;
}

bool ProbeSession::writeCpucs(uint8_t value, int timeoutMs)
{
    int length = 1;
    return device_.controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0,
                                   &value, length, timeoutMs);
}

int ProbeSession::open(const std::function<bool()>& stopRequested)
{
    const auto stopped = [&] { return stopRequested && stopRequested(); };
    failureText_.clear();
    if (stopped()) {
        return 0;
    }
    if (!device_.isOpen()) {
        return fail("The probe is not open: " + reason());
    }
    // A read left from an earlier capture must not write into our buffers.
    cancelReads();

    if (gpif() && device_.speed() == UsbSpeed::Full) {
        // Full-speed bulk carries at most 19 packets of 64 bytes a frame,
        // 1.2 MB/s in theory and less in practice: below every rate the
        // waveform engine offers.
        return fail("The probe is attached at full speed (12 Mbit/s), which cannot carry " +
                    std::to_string(static_cast<int>(rateHz_ / 1e6)) +
                    " MS/s. Use a high-speed (USB 2.0) port, or the 923 kS/s rate.");
    }
    if (device_.speed() == UsbSpeed::Full) {
        usbWarning(
            QStringLiteral(
                "%1 is attached at full speed: the stream needs about 76 % of full-speed bulk "
                "bandwidth, so blocks may be late or lost. Use a high-speed (USB 2.0) port "
                "without a full-speed hub.")
                .arg(QString::fromStdString(device_.name())));
    }

    const int loaded = loadFirmware();
    if (loaded < 0) {
        return -1;
    }
    firmwareDownloaded_ = loaded == 1;

    const std::vector<EndpointInfo> endpoints = device_.endpoints();
    if (endpoints.size() <= static_cast<size_t>(probe::StreamEndpointIndex)) {
        return fail("The probe offers no stream endpoint (alternate setting " +
                    std::to_string(device_.altSetting()) + ").");
    }
    bulkInEndpoint_ = endpoints[probe::StreamEndpointIndex].address;
    // A stall left on the endpoint (a host that gave up on a read, a probe
    // reset in mid-packet) would fail every read of this capture and the
    // next; selecting the setting clears it only when the setting changes.
    // A probe that refuses the request (the device library has said so) is
    // streamed from all the same: a halt that is really there then shows as
    // a failed read.
    device_.clearHalt(bulkInEndpoint_);

    if (firmwareDownloaded_ && !gpif()) {
        // The freshly started firmware queues four packets before it samples;
        // they are not samples and must not reach the decoder.
        int length = probe::PrimingBytes;
        if (!device_.bulkRead(bulkInEndpoint_, slot(0), length, OpenDrainTimeoutMs) ||
            length != probe::PrimingBytes) {
            return fail("The probe sent " + std::to_string(length) + " of its " +
                        std::to_string(probe::PrimingBytes) + " priming bytes after the download.");
        }
    }
    if (gpif()) {
        // A capture that ended without its stop (a host that went away, a
        // bus reset the image missed) may have left the waveform running
        // and its packets waiting; the reads queued next would take them
        // and open this stream with samples from before its start. The stop
        // empties the probe's FIFO, and nothing is read before the start.
        int none = 0;
        if (!device_.controlTransfer(probe::VendorOut, probe::RequestStopStreaming, 0, 0, nullptr,
                                     none, ResetStepTimeoutMs)) {
            return fail("The probe cannot stop the stream it had running: " + reason());
        }
        timingWarning_ = checkGpifTiming();
        if (!timingWarning_.empty()) {
            usbWarning(QString::fromStdString(timingWarning_));
        }
    }
    // The last step that can be left out: the firmware idles, drained, as
    // after a stop.
    if (stopped()) {
        return 0;
    }

    // The whole ring is queued before the start request: the waveform
    // engine fills the probe's four buffers within microseconds at the
    // higher rates, and the 923 kS/s firmware's first samples would
    // otherwise wait in those buffers for as long as the host takes to
    // queue its first read (long enough on a slow host to drop some, which
    // nothing could tell). The firmware does not sample yet, so a failure
    // here leaves nothing to reset.
    for (int i = 0; i < RingReads; ++i) {
        if (!queueRead(i)) {
            const std::string why = reason();
            lastReadError_ = device_.lastError();
            if (!queued_.empty()) {
                cancelReads();
            }
            return fail((i == 0 ? "The first read cannot be queued: "
                                : "The stream's reads cannot be queued: ") +
                        why);
        }
    }
    int none = 0;
    if (!device_.controlTransfer(probe::VendorOut, probe::RequestStartStreaming, periods_, 0,
                                 nullptr, none)) {
        const std::string why = reason();
        cancelReads();
        return fail("The probe refused to start streaming: " + why);
    }
    lossTracker_.reset();
    return 1;
}

int ProbeSession::loadFirmware()
{
    if (device_.deviceCount() == 0) {
        return fail("No probe is attached.");
    }
    if (image_.size() != static_cast<size_t>(probe::FirmwareImageSize)) {
        return fail("The firmware image has " + std::to_string(image_.size()) +
                    " bytes instead of " + std::to_string(probe::FirmwareImageSize) + ".");
    }

    // A probe in alternate setting 0 is normally one just plugged in: it runs
    // no firmware and might not answer the test at all, so it is not asked.
    // But Linux also selects setting 0 whenever a program releases the
    // interface, so setting 0 follows every capture made by another process
    // (morvek-cli) too. The start of our image still in the probe's RAM tells
    // that case apart; only then is the test sent. 0xFF (no answer) counts as
    // "maybe running".
    const uint8_t alt = device_.altSetting();
    if (alt == 0xFF) {
        // The firmware test needs no claimed interface, so it may well be
        // answered; but without the interface there is no stream, and the
        // reason is the one to report, not a missing endpoint later on.
        switch (device_.lastError()) {
        case UsbError::Busy:
            return fail("The probe is in use by another program: " + reason());
        case UsbError::Access:
        case UsbError::NoDevice:
        case UsbError::NotOpen:
            return fail("The probe cannot be used: " + reason());
        default:
            break;
        }
    }
    if (alt != 0 || imageInProbe()) {
        uint8_t answer = 0;
        int length = 1;
        if (device_.controlTransfer(probe::VendorIn, probe::RequestFirmwareTest, 0, 0, &answer,
                                    length, FirmwareTestTimeoutMs) &&
            length == 1 &&
            answer == (gpif() ? probe::GpifFirmwareAnswer : probe::FirmwareRunningAnswer)) {
            if (alt == 0) {
                // No download, but the stream endpoint lives in setting 1; the
                // priming packets were drained when the last capture stopped.
                device_.setAltSetting(probe::StreamAltSetting);
            }
            return 0;
        }
    }

    if (download() < 0) {
        return -1;
    }
    // The result is not needed here: without setting 1 there is no stream
    // endpoint, which open() reports.
    device_.setAltSetting(probe::StreamAltSetting);
    return 1;
}

int ProbeSession::download()
{
    if (image_.empty() || image_.size() > 0x10000) {
        return fail("The firmware image has " + std::to_string(image_.size()) + " bytes.");
    }
    if (!writeCpucs(probe::CpucsHold, LoadTimeoutMs)) {
        return fail("The probe's CPU cannot be held: " + reason());
    }
    // Each chunk goes out of the stream buffer, which is free before the
    // stream starts: the device interface takes a writable buffer.
    const int size = static_cast<int>(image_.size());
    int offset = 0;
    int emptyTries = 0;
    while (offset < size) {
        int length = std::min(probe::LoadChunkSize, size - offset);
        std::memcpy(slot(0), image_.data() + offset, static_cast<size_t>(length));
        const bool sent = device_.controlTransfer(probe::VendorOut, probe::RequestLoadRam,
                                                  static_cast<uint16_t>(offset), 0, slot(0), length,
                                                  LoadTimeoutMs);
        if (!sent || length <= 0) {
            if (++emptyTries >= LoadChunkTries) {
                return fail("The firmware download stopped at " + hex4(unsigned(offset)) + ": " +
                            (sent ? std::string("the probe accepted no bytes") : reason()));
            }
            continue;
        }
        emptyTries = 0;
        offset += length;
    }
    if (!writeCpucs(probe::CpucsRun, LoadTimeoutMs)) {
        return fail("The probe's CPU cannot be released: " + reason());
    }
    return 1;
}

bool ProbeSession::imageInProbe()
{
    if (image_.size() < static_cast<size_t>(ImageCheckBytes)) {
        return false;
    }
    std::vector<uint8_t> ram(ImageCheckBytes);
    int length = ImageCheckBytes;
    return device_.controlTransfer(probe::VendorIn, probe::RequestLoadRam, 0, 0, ram.data(),
                                   length) &&
           length == ImageCheckBytes &&
           std::memcmp(ram.data(), image_.data(), ImageCheckBytes) == 0;
}

int ProbeSession::readBlock(int timeoutMs, const std::function<bool()>& stopRequested)
{
    gaps_.clear();
    if (queued_.empty()) {
        return fail("No read is outstanding.");
    }
    // The wait goes in slices so that a stop is seen while a block is late.
    // What counts is the time asked of the device, not the wall clock: an
    // emulated probe spends virtual time, and a wait that returns early on a
    // failing device must not turn into a spin.
    int left = timeoutMs;
    bool completed = false;
    while (left > 0) {
        const int slice = stopRequested ? std::min(left, WaitSliceMs) : left;
        if (device_.waitStreamRead(slice)) {
            completed = true;
            break;
        }
        lastReadError_ = device_.lastError();
        if (lastReadError_ != UsbError::Timeout) {
            return fail("The stream read failed: " + reason());
        }
        left -= slice;
        if (left > 0 && stopRequested && stopRequested()) {
            return 0;
        }
    }
    if (!completed) {
        return fail("The stream read timed out: no block arrived within " +
                    std::to_string(timeoutMs) + " ms.");
    }
    int length = blockSize_;
    int64_t completedNs = 0;
    const QueuedRead read = queued_.front();
    queued_.pop_front();
    if (!device_.finishStreamRead(length, completedNs)) {
        lastReadError_ = device_.lastError();
        return fail("The stream read failed: " + reason());
    }
    noteHostDelay(read, completedNs);

    // The block handed out before this one is done with: its buffer takes
    // the next read, which keeps the ring full.
    const int freeSlot = heldSlot_ >= 0 ? heldSlot_ : RingReads;
    holdBlock(read.slot, length);
    if (!queueRead(freeSlot)) {
        lastReadError_ = device_.lastError();
        return fail("The next read cannot be queued: " + reason());
    }
    if (gpif()) {
        lossTracker_.afterBlock(device_, completedLength_, gaps_);
    }
    return 1;
}

// Two short holds made on purpose before the stream starts, timed by the
// probe's own timer: the first begins once the four buffers are full, the
// second once the one packet taken after a few loops of the first has been
// refilled. Their start times against the samples they imply tell whether
// the sample period is the one asked for (a decision that took one period
// more would make every rate N + 1) and whether the hold loops last as long
// as the count assumes (an engine that waits at its GINT until the
// interrupt is served makes them longer, and the loss count short). The
// timer reads late by the firmware's interrupt latency, never early; the
// check allows SelfCheckLatencyTicks of it per reading. The probe is left
// stopped, its FIFO emptied.
std::string ProbeSession::checkGpifTiming()
{
    constexpr int HoldLoops = 32;                  // of the first hold, about 0.6 ms
    constexpr int64_t SelfCheckLatencyTicks = 400; // timer ticks, 33 us
    constexpr int PollLimit = 400;                 // status polls for each hold
    const std::string prefix = "The waveform engine's timing could not be confirmed: ";
    const std::string suffix = " Its loss counts may be inexact.";
    std::array<uint8_t, probe::GpifStatusSize> status{};
    const auto poll = [&] {
        int length = probe::GpifStatusSize;
        return device_.controlTransfer(probe::VendorIn, probe::RequestStatus, 0, 0, status.data(),
                                       length, ResetStepTimeoutMs) &&
               length == probe::GpifStatusSize;
    };
    const auto records = [&] { return static_cast<int>(status[0] | status[1] << 8); };
    const auto stopStream = [&] {
        int none = 0;
        device_.controlTransfer(probe::VendorOut, probe::RequestStopStreaming, 0, 0, nullptr, none,
                                ResetStepTimeoutMs);
    };
    int none = 0;
    if (!device_.controlTransfer(probe::VendorOut, probe::RequestStartStreaming, periods_, 0,
                                 nullptr, none, ResetStepTimeoutMs)) {
        return prefix + "the probe refused the start of the check (" + reason() + ")." + suffix;
    }
    int polls = 0;
    bool ok = poll();
    while (ok && (records() < 1 || probe::gpifLossRecord(status.data(), 0).loops < HoldLoops) &&
           ++polls < PollLimit) {
        ok = poll();
    }
    if (!ok || records() < 1) {
        stopStream();
        return prefix +
               (ok ? "the probe did not hold when its buffers were full."
                   : "its status request failed (" + reason() + ").") +
               suffix;
    }
    int length = probe::PacketSize;
    if (!device_.bulkRead(bulkInEndpoint_, slot(0), length, DrainTimeoutMs) ||
        length != probe::PacketSize) {
        stopStream();
        return prefix + "the probe sent no packet after its hold." + suffix;
    }
    polls = 0;
    ok = poll();
    while (ok && records() < 2 && ++polls < PollLimit) {
        ok = poll();
    }
    stopStream();
    if (!ok || records() < 2) {
        return prefix + "the probe did not hold again after one packet." + suffix;
    }
    const probe::GpifLossRecord first = probe::gpifLossRecord(status.data(), 0);
    const probe::GpifLossRecord second = probe::gpifLossRecord(status.data(), 1);
    if (records() != 2 || first.number != 0 || second.number != 1) {
        return prefix + "the probe recorded " + std::to_string(records()) +
               " holds where the check made 2." + suffix;
    }
    // In timer ticks: where each hold began by the samples delivered and
    // lost before it, against the timer's reading.
    const double ticksPerSample =
        static_cast<double>(periods_) / static_cast<double>(probe::GpifCyclesPerTimerTick);
    const double expected[2] = {
        4.0 * probe::PacketSize * ticksPerSample,
        5.0 * probe::PacketSize * ticksPerSample +
            static_cast<double>(probe::gpifLostSamples(first.loops, periods_)) * ticksPerSample};
    const double measured[2] = {static_cast<double>(first.ticks),
                                static_cast<double>(second.ticks)};
    for (int i = 0; i < 2; ++i) {
        const double late = measured[i] - expected[i];
        if (late < -ticksPerSample || late > static_cast<double>(SelfCheckLatencyTicks)) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "hold %d began at timer tick %.0f, where %.0f sample periods of %u "
                          "IFCLK periods put it at %.0f.",
                          i + 1, measured[i], expected[i] / ticksPerSample, unsigned(periods_),
                          expected[i]);
            return prefix + line + suffix;
        }
    }
    return {};
}

void ProbeSession::resetProbe()
{
    if (gpif()) {
        int none = 0;
        device_.controlTransfer(probe::VendorOut, probe::RequestStopStreaming, 0, 0, nullptr, none,
                                ResetStepTimeoutMs);
        return;
    }
    pause(PauseBeforeHoldMs);
    writeCpucs(probe::CpucsHold, ResetStepTimeoutMs);
    pause(PauseBeforeReleaseMs);
    writeCpucs(probe::CpucsRun, ResetStepTimeoutMs);
    // The restarted firmware queues its priming packets again; take them now
    // so the next capture's stream starts with samples. Not into a ring
    // buffer: one of them may hold the stream's tail.
    std::vector<uint8_t> priming(probe::PrimingBytes);
    int length = probe::PrimingBytes;
    if (!device_.bulkRead(bulkInEndpoint_, priming.data(), length, DrainTimeoutMs) ||
        length != probe::PrimingBytes) {
        // The priming packets are committed without being written: they hold
        // the last samples taken before the reset. Left in the probe, they
        // would open the next capture's stream with samples from the past.
        // A CPU held in reset cannot answer the firmware test, so the next
        // capture loads the firmware afresh, which drains them.
        writeCpucs(probe::CpucsHold, ResetStepTimeoutMs);
    }
}

int ProbeSession::stop()
{
    gaps_.clear();
    completedLength_ = 0;
    if (gpif()) {
        // The waveform image stops on request and empties its buffers, so
        // the outstanding reads will not complete: they are cancelled, and
        // what they had received, in order, is the stream's tail: a host
        // that was busy may have several of them complete by now.
        resetProbe();
        if (!queued_.empty()) {
            const std::deque<QueuedRead> reads = queued_;
            const std::vector<int> received = cancelReads();
            tail_.clear();
            for (size_t i = 0; i < reads.size() && i < received.size(); ++i) {
                const int length = std::clamp(received[i], 0, blockSize_);
                const uint8_t* from = slot(reads[i].slot);
                tail_.insert(tail_.end(), from, from + length);
                if (length < blockSize_) {
                    break; // the reads after a short one got nothing
                }
            }
            completed_ = tail_.data();
            completedLength_ = static_cast<int>(tail_.size());
            // The records stay readable after the stop, and the stop request
            // came first: they tell every loss up to the end.
            lossTracker_.afterLastBlock(device_, completedLength_, gaps_);
        }
        return 1;
    }
    int r = 1;
    if (!queued_.empty()) {
        // The oldest read holds the samples up to the stop; it is given its
        // time to complete, and cut short by the cancel if it does not. The
        // others, still empty or nearly so, are cancelled with it.
        const QueuedRead oldest = queued_.front();
        int tail = 0;
        if (device_.waitStreamRead(probe::CloseWaitMs)) {
            queued_.pop_front();
            int64_t completedNs = 0;
            if (device_.finishStreamRead(tail, completedNs)) {
                noteHostDelay(oldest, completedNs);
            } else {
                r = fail("The last read failed: " + reason());
                tail = 0;
            }
            cancelReads();
        } else {
            r = fail("The last read did not complete within " + std::to_string(probe::CloseWaitMs) +
                     " ms.");
            noteHostDelay(oldest, 0);
            const std::vector<int> received = cancelReads();
            tail = received.empty() ? 0 : received.front();
        }
        holdBlock(oldest.slot, tail);
    }
    // Even after a late last read the probe is reset: a firmware left
    // sampling cannot answer the next capture's firmware test.
    resetProbe();
    return r;
}

void ProbeSession::abandon()
{
    cancelReads();
    if (lastReadError_ != UsbError::NoDevice && device_.isOpen()) {
        resetProbe();
    }
}

} // namespace morvek
