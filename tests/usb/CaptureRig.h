// What the capture tests share: an emulated probe behind a recording device,
// a capture thread that keeps every raw block, a runner that collects the
// thread's signals, the reference decode of kept blocks, and a catcher for
// the device library's diagnostic lines.
#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "BusDecoder.h"
#include "FaultyDevice.h"
#include "FirmwareImage.h"
#include "RecordingDevice.h"
#include "SimUsbLibrary.h"
#include "StallingDevice.h"
#include "StreamRenderer.h"
#include "Thread.h"
#include "TrafficCheck.h"

namespace morvek::test {

class KeepingThread : public Thread
{
public:
    KeepingThread() { addConsumer(&keeper_); }
    ~KeepingThread() override
    {
        stopAndWait();
        wait();
        removeConsumer(&keeper_);
    }

    // Written by the worker, read after wait().
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::pair<int, int>> pins;    // (sda, scl) each block was decoded with
    std::vector<std::vector<StreamGap>> gaps; // each block's breaks
    size_t captureStart = 0;                  // the first block of the latest capture
    // Requests a stop right after Thread::run() returns, while the thread
    // still counts as running: a Stop pressed at the very end of a capture.
    bool stopAfterRun = false;
    bool runningAfterRun = false;

protected:
    void run() override
    {
        captureStart = blocks.size();
        Thread::run();
        if (stopAfterRun) {
            requestStop();
            runningAfterRun = isRunning();
        }
    }

private:
    // Every block as the feed gives it, samples and gaps kept.
    class Keeper : public FeedConsumer
    {
    public:
        explicit Keeper(KeepingThread& thread) : thread_(thread) {}
        void block(const FeedBlock& block) override
        {
            thread_.blocks.emplace_back(block.samples, block.samples + block.length);
            thread_.pins.emplace_back(block.sdaBit, block.sclBit);
            thread_.gaps.push_back(block.gaps());
        }

    private:
        KeepingThread& thread_;
    };
    Keeper keeper_{*this};
};

struct CaptureResult
{
    int started = 0;
    int terminated = 0;
    int finished = 0;
    QStringList texts;
    QList<double> loads;
    bool ended = false; // the thread ended within the time allowed

    QString text() const { return texts.join(QString()); }
};

// One capture, waited for. `afterResult(n)` runs in the worker thread right
// after the n-th result (1-based) was emitted, before the next read is waited
// on: the place to request a stop or switch on a fault at a known block.
// How a capture is started: start() keeps a stop already requested,
// startCapture() begins without one. `afterStart` runs in the test's thread
// right after the start.
enum class StartBy
{
    Start,
    StartCapture,
};

inline CaptureResult runCapture(Thread& thread, const std::function<void(int)>& afterResult,
                                unsigned long timeoutMs = 120000, StartBy how = StartBy::Start,
                                const std::function<void()>& afterStart = {})
{
    CaptureResult r;
    QList<QMetaObject::Connection> links;
    links << QObject::connect(&thread, &Thread::started, [&r] { ++r.started; });
    links << QObject::connect(&thread, &Thread::terminated, [&r] { ++r.terminated; });
    links << QObject::connect(&thread, &QThread::finished, [&r] { ++r.finished; });
    links << QObject::connect(&thread, &Thread::result, [&](const QString& val, double par) {
        r.texts << val;
        r.loads << par;
        if (afterResult) {
            afterResult(static_cast<int>(r.texts.size()));
        }
    });
    if (how == StartBy::StartCapture) {
        thread.startCapture();
    } else {
        thread.start();
    }
    if (afterStart) {
        afterStart();
    }
    r.ended = thread.wait(timeoutMs);
    for (const auto& link : links) {
        QObject::disconnect(link);
    }
    return r;
}

// Stops after `blocks` results.
inline std::function<void(int)> stopAfter(Thread& thread, int blocks,
                                          std::function<void(int)> also = {})
{
    return [&thread, blocks, also](int n) {
        if (also) {
            also(n);
        }
        if (n >= blocks) {
            thread.requestStop();
        }
    };
}

// The text of the latest capture, made afresh from its kept blocks, each with
// the pins it was decoded with. Decoder and renderer both start afresh with
// each capture: a transfer cut by the last stop is not continued.
inline QString referenceText(const KeepingThread& thread)
{
    BusDecoder decoder;
    StreamRenderer renderer;
    std::vector<uint8_t> stream(probe::MaxStreamBytesPerBlock);
    std::string text;
    QString all;
    bool fresh = true;
    for (size_t i = thread.captureStart; i < thread.blocks.size(); ++i) {
        const auto& block = thread.blocks[i];
        if (fresh && !block.empty()) {
            decoder.reset(block[0] >> thread.pins[i].first & 1,
                          block[0] >> thread.pins[i].second & 1);
            fresh = false;
        }
        const int n =
            decoder.decodeBlock(block.data(), static_cast<int>(block.size()), stream.data(),
                                thread.pins[i].first, thread.pins[i].second);
        renderer.render(stream.data(), n, text);
        all += QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
    return all;
}

// An emulated probe, the device object the capture uses (recording what goes
// over the wire, with faults of the device library and a host that may turn
// away in between) and the thread. The thread is
// declared last: it is stopped and destroyed before the devices it uses.
struct CaptureRig
{
    // A paced probe keeps its time with the wall clock, as a real one: for
    // measuring how long something takes.
    explicit CaptureRig(const SimProbeOptions& options = {}, const DeviceFaults& faults = {},
                        bool paced = false)
        : library(paced)
    {
        library.plug(options);
        inner = library.createDevice();
        stalling = std::make_unique<StallingDevice>(*inner, [this](double ms) {
            std::lock_guard lock(library.probeMutex(0));
            library.probe(0).advance(ms);
        });
        faulty = std::make_unique<FaultyDevice>(*stalling);
        faulty->setFaults(faults);
        device = std::make_unique<RecordingDevice>(*faulty);
        opened = device->open(0);
        thread.deviceObject = device.get();
        thread.setFirmwareImage(firmwareImage());
    }

    // Faults of the device library, and what the emulated probe does itself.
    void setFaults(const DeviceFaults& faults) { faulty->setFaults(faults); }
    void setControls(const SimControls& controls) { library.setControls(0, controls); }
    void setStalls(const HostStalls& stalls) { stalling->setStalls(stalls); }
    SimControls controls() { return library.controls(0); }

    SimUsbLibrary library;
    std::unique_ptr<UsbDevice> inner;
    std::unique_ptr<StallingDevice> stalling;
    std::unique_ptr<FaultyDevice> faulty;
    std::unique_ptr<RecordingDevice> device;
    bool opened = false;
    KeepingThread thread;
};

// Collects the lines of the "morvek.usb" category while it lives.
class DiagnosticCatcher
{
public:
    DiagnosticCatcher()
    {
        lines().clear();
        previous_ = qInstallMessageHandler(&DiagnosticCatcher::handle);
    }
    ~DiagnosticCatcher() { qInstallMessageHandler(previous_); }

    QStringList warnings() const
    {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtWarningMsg && qstrcmp(context.category, "morvek.usb") == 0) {
            QMutexLocker lock(&mutex());
            lines() << text;
        }
    }
    static QStringList& lines()
    {
        static QStringList list;
        return list;
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }

    QtMessageHandler previous_ = nullptr;
};

} // namespace morvek::test
