// The capture worker: one capture per run(). It makes sure the probe runs our
// firmware, starts the stream, keeps the ring of streaming reads queued while
// the capture feed (CaptureFeed.h) turns the block before them into the value
// every consumer takes, and reports each block's text with the load figure:
// result() is the feed's last consumer. Stopping resets the probe's CPU so
// that the next capture finds an idle firmware.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BusHealth.h"
#include "CaptureFeed.h"
#include "StreamGap.h"
#include "UsbDevice.h"

namespace morvek {

class ProbeSession;

class Thread : public QThread
{
    Q_OBJECT
public:
    explicit Thread(QObject* parent = nullptr);
    // Stops a running capture and waits for it, so the device object can be
    // deleted after the thread object. Every step of a stop is bounded (see
    // stopAndWait), so this returns within that time.
    ~Thread() override;

    // The capture's device object: owned by the caller, who opens it at the
    // probe to use before start() and leaves it alone while the thread runs.
    UsbDevice* deviceObject = nullptr;

    // Bit indices 0..7 of SDA and SCL in a sample. Written by any thread at any
    // time; read once per block, so a change takes effect from the next block.
    std::atomic<int> sdaBit{0};
    std::atomic<int> sclBit{1};

    // Front ends take more of each block than its text (events, samples)
    // through consumers of the capture feed, in the worker, before the
    // block's result(). Safe from any thread, but not from inside a
    // consumer's call; the consumer is not owned and must be removed before
    // it goes.
    void addConsumer(FeedConsumer* consumer) { feed_.addConsumer(consumer); }
    void removeConsumer(FeedConsumer* consumer) { feed_.removeConsumer(consumer); }

    // The firmware image the probe is to run (the 923 kS/s sampler), handed
    // in by whoever builds the thread. Call it when the thread is not running.
    void setFirmwareImage(std::vector<uint8_t> image) { firmwareImage_ = std::move(image); }
    // The waveform-engine image, for the rates above 923 kS/s.
    void setGpifImage(std::vector<uint8_t> image) { gpifImage_ = std::move(image); }
    // The sample rate of the next captures: 0 for the 923 kS/s sampler (the
    // default), else IFCLK periods per sample, one of probe::GpifPeriods.
    // Call it when the thread is not running.
    void setGpifPeriods(uint16_t periods) { gpifPeriods_ = periods; }

    // Starts a capture with no stop pending. A stop requested after the last
    // capture's run() had already cleared the flag (the thread still counts
    // as running for a moment after that) would otherwise end this capture
    // before its first block. The flag is cleared here, before the thread
    // starts, and not at the top of run(): a Stop pressed while the new
    // capture is still opening the probe must not be lost. Call it when the
    // thread is not running. start() still starts without clearing.
    void startCapture(Priority priority = InheritPriority);

    // Ends the capture after the block in hand (or between the steps of
    // opening the probe). Safe from any thread.
    void requestStop();
    bool stopRequested() const { return stopRequested_.load(); }

    // Requests a stop and waits at most `ms` for the thread to end; true when
    // it has (or was not running). A stop completes within
    // ProbeSession::StopDeadlineMs (the default) whatever the probe does.
    bool stopAndWait(int ms = -1);

    // Why the last run() ended through a failure, one line for a person; empty
    // after a capture that ended normally. Valid once finished() is received.
    QString failureText() const;

    // True when the last capture downloaded the image, false when it found
    // our firmware running. Valid from started() on.
    bool firmwareDownloaded() const { return firmwareDownloaded_.load(); }

    // What the last (or the running) capture lost (the feed's LossCount):
    // samples the probe counted as dropped, and the places where the host
    // left it without a read for longer than its buffers last. Each has a
    // line of its own in the log text. Safe from any thread; reset when a
    // capture starts, and up to date when the block's result() is sent.
    uint64_t samplesLost() const { return samplesLost_.load(); }
    uint64_t placesMaybeLost() const { return placesMaybeLost_.load(); }

signals:
    // The probe streams; once per capture, before the first result.
    void started();
    // One block: its text (possibly empty) and the host's share of the block's
    // time in per cent, measured over the previous block.
    void result(QString val, double par);
    // The capture looks wrong (a rate too slow for the bus, pins that carry
    // no transfers): at most once per capture and choice of pins.
    void busHealth(morvek::BusHealth::Report report);
    // run() ended through a failure (the probe could not be opened or started,
    // or a read failed); finished() follows. A stop, even one whose last read
    // timed out, emits only finished().
    void terminated();

protected:
    // The loop: read, feed, until a stop; the probe protocol is
    // ProbeSession's.
    void run() override;

private:
    // The feed's last consumer: the losses so far, then result().
    class ResultSignal : public FeedConsumer
    {
    public:
        explicit ResultSignal(Thread& thread) : thread_(thread) {}
        void block(const FeedBlock& block) override;

    private:
        Thread& thread_;
    };

    void fail(const std::string& why);
    // Feeds the block the session has in hand.
    void handleBlock(const ProbeSession& session, double load);

    CaptureFeed feed_;
    ResultSignal resultSignal_{*this};
    BusHealth health_;
    std::vector<uint8_t> firmwareImage_;
    std::vector<uint8_t> gpifImage_;
    uint16_t gpifPeriods_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> firmwareDownloaded_{false};

    std::atomic<uint64_t> samplesLost_{0};
    std::atomic<uint64_t> placesMaybeLost_{0};

    mutable QMutex failureMutex_;
    QString failureText_;
};

} // namespace morvek

Q_DECLARE_METATYPE(morvek::BusHealth::Report)
Q_DECLARE_METATYPE(morvek::StreamGap)
