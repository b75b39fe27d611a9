// What the host says to a probe for one capture, over a UsbDevice: the
// firmware check (firmware test, RAM read-back), the download with the chip's
// own load request (hold, chunks, release), the stream's alternate setting,
// the priming drain, start streaming, the ring of stream reads, and the stop
// with its CPU reset. Plain C++: no thread of its own; the caller's
// thread runs every step, and each step is bounded in time.
//
// Step results follow the capture engine's rule: 1 success, 0 nothing to do
// (or stopped on request, where said), -1 failure with failureText() telling
// why in one line for a person.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "GpifLossTracker.h"
#include "StreamGap.h"
#include "UsbDevice.h"

namespace morvek {

class ProbeSession
{
public:
    // A load chunk that moves nothing is sent this many times in all before
    // the download is given up: a probe that accepts no bytes will not start.
    static constexpr int LoadChunkTries = 3;

    // A read waits for its block in slices of WaitSliceMs and looks at the
    // stop request between them. A probe that streams completes a block
    // within one block period (99.84 ms), so a block that a slice has not
    // brought is late, and a stop need not wait for it.
    static constexpr int WaitSliceMs = 200;
    // Time limits of the rest of the stop: the read after the last block gets
    // probe::CloseWaitMs; each CPU write of the reset and the drain of the
    // restarted firmware's priming packets (committed microseconds after the
    // CPU runs) have their own short limits. With the slice they stay within
    // StopDeadlineMs whatever the probe does, the backend's cancel of a read
    // that never completes included (probe::CancelWaitMs).
    static constexpr int ResetStepTimeoutMs = 150;
    static constexpr int DrainTimeoutMs = 200;
    static constexpr int StopDeadlineMs = 1500;

    // The ring: one read per block, and RingReads of them queued while the
    // caller works on the block in hand, so that the probe is never left
    // with only its four packets of slack. The oldest queued read may be
    // nearly full when the caller gets a block; the others alone hold
    // MinQueuedMs of samples at every rate (blocks are about 100 ms).
    static constexpr int RingReads = 3;
    static constexpr double MinQueuedMs = 100.0;

    // Samples in a block at `rateHz`: about probe::BlockMs of them in whole
    // packets, as the 923 kS/s blocks.
    static constexpr int blockSizeFor(double rateHz)
    {
        const int packets =
            static_cast<int>(rateHz * probe::BlockMs / 1000.0 / probe::PacketSize + 0.5);
        return (packets > 1 ? packets : 1) * probe::PacketSize;
    }

    // `image` is the firmware image to run (probe::FirmwareImageSize bytes);
    // both it and `device`, opened at the probe to use, must outlive the session.
    ProbeSession(UsbDevice& device, const std::vector<uint8_t>& image);
    // Sampling with the waveform-engine image `gpifImage` instead, one sample
    // every `periods` IFCLK periods (one of probe::GpifPeriods), in blocks of
    // about 100 ms. The image the probe runs is told by its firmware-test
    // answer; the other one is loaded in its place.
    ProbeSession(UsbDevice& device, const std::vector<uint8_t>& gpifImage, uint16_t periods);
    ~ProbeSession();
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;

    // Everything up to a running stream: our firmware in the probe (loaded
    // when needed), the stream endpoint, the priming drain after a download,
    // the ring of reads queued, then start streaming. `stopRequested`, when given,
    // is asked before the first step and before start streaming: 0 when it
    // said yes (the probe is left idle, as after a stop), 1 streaming, -1
    // failure.
    int open(const std::function<bool()>& stopRequested = {});

    // 1 our image downloaded and started, 0 our firmware was running already.
    int loadFirmware();
    // Hold the CPU, write the image in chunks of probe::LoadChunkSize,
    // release the CPU. 1 or -1.
    int download();
    // True when the probe's RAM begins with our image (the chip's own core
    // serves this read whether the CPU runs or not).
    bool imageInProbe();

    // Waits for the oldest read of the ring (at most `timeoutMs` in all),
    // queues a new one behind the others into the buffer of the block
    // handed out before, and leaves the completed block in
    // block()/blockLength(). When `stopRequested` says yes after a slice in
    // which the block did not come: 0, stopped (the reads stay outstanding
    // for stop()). -1 on failure.
    int readBlock(int timeoutMs = probe::StreamWaitMs,
                  const std::function<bool()>& stopRequested = {});
    const uint8_t* block() const { return completed_; }
    int blockLength() const { return completedLength_; }
    // Samples of a full block, and the bus time they span.
    int blockSize() const { return blockSize_; }
    double blockMs() const { return blockSize_ * 1000.0 / rateHz_; }
    double sampleRateHz() const { return rateHz_; }
    // The breaks in the stream that fall before or inside the block of
    // block(), in stream order; replaced by every readBlock(). At 923 kS/s
    // the host finds its own: a block whose read was queued more than
    // probe::StreamSlackMs after the read before it had completed has a gap
    // that is not exact, with that delay, after the four packets the probe
    // kept meanwhile (they open the block). The waveform image
    // counts what it drops: its gaps are exact, at the packet where they
    // fall (one status request after each block).
    const std::vector<StreamGap>& gaps() const { return gaps_; }

    // Ends a running stream: takes the oldest read of the ring (within
    // CloseWaitMs, else cut short by a cancel), cancels the others, resets
    // the probe's CPU, which ends the firmware's sampling, and drains the
    // restarted firmware's priming packets. The reset is done even when the
    // last read did not complete. The oldest read's samples, the stream's
    // tail up to the stop, are left in block()/blockLength() (0 when none
    // came) with their gaps(). The waveform image's tail is every read that
    // had data at the stop, in order (it may be longer than blockSize()),
    // and its gaps() every loss the probe counted up to the stop: those
    // whose place the stream never reached come at its end.
    // 1, or -1 when the last read failed or did not come (the probe is reset
    // either way).
    int stop();
    // After a failure: the outstanding reads are cancelled so their buffers
    // are free, and a probe that is still attached is reset.
    void abandon();

    // True when open() downloaded the image, false when it found ours running.
    bool firmwareDownloaded() const { return firmwareDownloaded_; }
    // The waveform image's timing as open() found it, checked before the
    // stream starts: empty when its sample period and loss count agree with
    // the probe's timer, else one line for a person (also logged as a
    // warning). The capture goes on either way.
    const std::string& timingWarning() const { return timingWarning_; }
    const std::string& failureText() const { return failureText_; }

private:
    int fail(std::string why);
    std::string reason() const;
    bool writeCpucs(uint8_t value, int timeoutMs = probe::ControlTimeoutMs);
    void resetProbe();
    uint8_t* slot(int index) { return buffer_.data() + static_cast<size_t>(index) * blockSize_; }
    bool gpif() const { return periods_ != 0; }
    // Queues a read into `slot`; false with lastError() as the device left it.
    bool queueRead(int slotIndex);
    // The bytes each read had received (see UsbDevice::cancelStreamRead).
    std::vector<int> cancelReads();
    struct QueuedRead;
    // The host's delay before `read`, a gap in gaps() when the probe may
    // have dropped samples meanwhile.
    void noteHostDelay(const QueuedRead& read, int64_t completedNs);
    // `length` bytes in `slotIndex` become block().
    void holdBlock(int slotIndex, int length);
    // The waveform image's self-check (see timingWarning()); "" when it passed.
    std::string checkGpifTiming();

    UsbDevice& device_;
    const std::vector<uint8_t>& image_;
    // 0 for the 923 kS/s sampler, else IFCLK periods per sample.
    uint16_t periods_ = 0;
    double rateHz_ = probe::SampleRateHz;
    int blockSize_ = probe::BlockSize;
    std::string failureText_;
    std::string timingWarning_;
    bool firmwareDownloaded_ = false;

    uint8_t bulkInEndpoint_ = 0;
    UsbError lastReadError_ = UsbError::None;

    // RingReads + 1 buffers of one block each: the reads queued fill all but
    // the one whose block the caller has in hand.
    struct QueuedRead
    {
        int slot = 0;
        int64_t queuedNs = 0; // on the device's stream clock, just before queuing
    };
    std::deque<QueuedRead> queued_;
    int heldSlot_ = -1;
    // When the read before the next one to finish completed; none yet at the
    // start of a stream.
    bool previousCompleted_ = false;
    int64_t previousCompletedNs_ = 0;
    std::vector<uint8_t> buffer_;
    const uint8_t* completed_ = nullptr;
    int completedLength_ = 0;
    std::vector<StreamGap> gaps_;
    // The waveform image's tail: the reads that had data at the stop, in order.
    std::vector<uint8_t> tail_;
    // The waveform image's own records of what it dropped.
    GpifLossTracker lossTracker_{periods_};
};

} // namespace morvek
