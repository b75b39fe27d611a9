// The capture worker: one capture per run(). It makes sure the probe runs our
// firmware, starts the stream, keeps one streaming read outstanding while it
// decodes and renders the block before it, and reports each block's text with
// the load figure. Stopping resets the probe's CPU so that the next capture
// finds an idle firmware.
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

#include "BusDecoder.h"
#include "StreamRenderer.h"
#include "UsbDevice.h"

namespace morvek {

class Thread : public QThread
{
    Q_OBJECT
public:
    // A load chunk that moves nothing is sent this many times in all before
    // the download is given up: a probe that accepts no bytes will not start.
    static constexpr int loadChunkTries = 3;

    explicit Thread(QObject* parent = nullptr);
    // Stops a running capture and waits for it, so the device object can be
    // deleted after the thread object.
    ~Thread() override;

    // The capture's device object: owned by the caller, who opens it at the
    // probe to use before start() and leaves it alone while the thread runs.
    UsbDevice* deviceObject = nullptr;

    // Bit indices 0..7 of SDA and SCL in a sample. Written by any thread at any
    // time; read once per block, so a change takes effect from the next block.
    std::atomic<int> sdaBit{0};
    std::atomic<int> sclBit{1};

    // Starts a capture with no stop pending. A stop requested after the last
    // capture's run() had already cleared the flag (the thread still counts
    // as running for a moment after that) would otherwise end this capture
    // before its first block. The flag is cleared here, before the thread
    // starts, and not at the top of run(): a Stop pressed while the new
    // capture is still opening the probe must not be lost. Call it when the
    // thread is not running. start() still starts without clearing.
    void startCapture(Priority priority = InheritPriority);

    // Ends the capture after the block in hand (or before the first block when
    // the probe is still being opened). Safe from any thread.
    void requestStop();
    bool stopRequested() const { return stopRequested_.load(); }

    // Why the last run() ended through a failure, one line for a person; empty
    // after a capture that ended normally. Valid once finished() is received.
    QString failureText() const;

    // The steps of one capture, run by run() in the worker thread: 1 success,
    // 0 nothing to do, -1 failure (failureText() tells which). Public so that a
    // test can drive a single step on an open device.

    // 1 image downloaded and started, 0 our firmware was already idle.
    int loadFirmware();
    // Firmware, priming drain, start streaming, first read queued.
    int openProbe();
    // Waits for the outstanding read, queues the next one into the other half
    // and leaves the completed block for completedBlock().
    int readBlock();
    // Decodes `length` samples into `stream` (room for maxStreamBytes(length))
    // with the current pins; returns the stream bytes written.
    int decodeBlock(const uint8_t* block, int length, uint8_t* stream);
    // The log text of `length` stream bytes; keeps the transfer state.
    void renderStream(const uint8_t* stream, int length, std::string& text);
    // Takes the last read, resets the probe's CPU and drains its priming
    // packets. The reset is done even when the last read did not complete.
    int closeProbe();

    // True when the last openProbe() downloaded the image, false when it found
    // our firmware idle. Valid from started() on.
    bool firmwareDownloaded() const { return firmwareDownloaded_.load(); }

    // The block that the last successful readBlock() completed.
    const uint8_t* completedBlock() const;

signals:
    // The probe streams; once per capture, before the first result.
    void started();
    // One block: its text (possibly empty) and the host's share of the block's
    // time in per cent, measured over the previous block.
    void result(QString val, double par);
    // run() ended through a failure (the probe could not be opened or started,
    // or a read failed); finished() follows. A normal stop emits only finished().
    void terminated();

protected:
    void run() override;

    // Every block as it arrived, before it is decoded (worker thread). For
    // front ends that keep the raw samples; the default does nothing.
    virtual void blockReceived(const uint8_t* block, int length);

private:
    int fail(const QString& why);
    // True when the probe's RAM begins with our image.
    bool imageInProbe(const QByteArray& image);
    // After a failed read: the outstanding read is cancelled so its buffer is
    // free, and a probe that is still attached is reset.
    void abandonCapture();
    void resetProbe();
    uint8_t* half(bool second) { return buffer_.data() + (second ? probe::BlockSize : 0); }

    BusDecoder decoder_;
    // Set where the samples do not continue the last block's (a new capture);
    // the next block restarts the decoder at its first sample.
    bool streamBroken_ = true;
    StreamRenderer renderer_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> firmwareDownloaded_{false};

    QElapsedTimer processingTimer_;
    double lastProcessingMs_ = 0.0;

    uint8_t bulkInEndpoint_ = 0;
    bool readOutstanding_ = false;
    bool fillingSecondHalf_ = false;
    // The bytes that actually arrived in the completed block: a short block
    // is decoded only that far.
    int completedLength_ = 0;
    UsbError lastReadError_ = UsbError::None;

    // Two halves of one block each; the stream buffer holds a whole block's
    // worst case. Allocated once, reused by every capture.
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> stream_;
    std::string text_;

    mutable QMutex failureMutex_;
    QString failureText_;
};

} // namespace morvek
