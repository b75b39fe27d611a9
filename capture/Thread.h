// The capture worker: one capture per run(). It makes sure the probe runs our
// firmware, starts the stream, keeps the ring of streaming reads queued while
// it decodes and renders the block before them, and reports each block's text
// with the load figure. Stopping resets the probe's CPU so that the next
// capture finds an idle firmware.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BlockDecoder.h"
#include "BusHealth.h"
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

    // Send every block's raw samples with samples() as well: for front ends
    // that keep events or a raw recording beside the log text. Read once
    // per block.
    std::atomic<bool> emitSamples{false};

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

    // What the last (or the running) capture lost: samples the probe counted
    // as dropped, and the places where the host left it without a read for
    // longer than its buffers last. Each has a line of its own in the log
    // text. Safe from any thread; reset when a capture starts.
    uint64_t samplesLost() const { return samplesLost_.load(); }
    uint64_t placesMaybeLost() const { return placesMaybeLost_.load(); }

signals:
    // The probe streams; once per capture, before the first result.
    void started();
    // One block's raw samples as they were decoded, with the SDA and SCL
    // bits used for it; `newStream` on the first block of a capture. Sent
    // only while `emitSamples` is set, before the block's result().
    void samples(QByteArray block, int sdaBit, int sclBit, bool newStream);
    // A break in the stream, in the block whose samples() follow (see
    // StreamGap; a span of unknown places withholds samples, and one that
    // goes on into the next block has its count there). Sent before the
    // block's samples() and result(), one per gap, in stream order, whether
    // or not emitSamples is set.
    void gap(morvek::StreamGap gap);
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
    // The loop: read, decode, render, emit, until a stop; the probe protocol
    // is ProbeSession's.
    void run() override;

    // Every block as it arrived, before it is decoded (worker thread). For
    // front ends that keep the raw samples; the default does nothing.
    // blockGaps() tells where the stream broke before or inside it.
    virtual void blockReceived(const uint8_t* block, int length);
    // The gaps of the block in hand, in stream order (StreamGap::offset);
    // valid during blockReceived().
    const std::vector<StreamGap>& blockGaps() const { return *blockGaps_; }

private:
    void fail(const std::string& why);
    // Decodes, renders and signals the block the session has in hand;
    // `firstSamples` is true until a capture's first samples were sent.
    void handleBlock(const ProbeSession& session, double load, bool& firstSamples);

    BlockDecoder decoder_;
    BusHealth health_;
    std::vector<uint8_t> firmwareImage_;
    std::vector<uint8_t> gpifImage_;
    uint16_t gpifPeriods_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> firmwareDownloaded_{false};

    std::string text_;
    const std::vector<StreamGap> noGaps_;
    const std::vector<StreamGap>* blockGaps_ = &noGaps_;
    std::atomic<uint64_t> samplesLost_{0};
    std::atomic<uint64_t> placesMaybeLost_{0};

    mutable QMutex failureMutex_;
    QString failureText_;
};

} // namespace morvek

Q_DECLARE_METATYPE(morvek::BusHealth::Report)
Q_DECLARE_METATYPE(morvek::StreamGap)
