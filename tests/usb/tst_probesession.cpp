// The probe protocol on its own, as the benches and the firmware tests use
// it, and the time a stop may take whatever the probe does.
#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <numeric>

#include "CaptureRig.h"
#include "Fx2Chip.h"
#include "Fx2Probe.h"
#include "PortSource.h"
#include "ProbeSession.h"

using namespace morvek;
using namespace morvek::test;

namespace {

// What a stop may ask of the device in all: the deadline less what the
// backend's cancel of a read that never completes may take.
constexpr int StopBudgetMs = ProbeSession::StopDeadlineMs - probe::CancelWaitMs;

int sum(const QList<int>& values)
{
    return std::accumulate(values.begin(), values.end(), 0);
}

// A session at `periods` IFCLK periods a sample with the waveform image, or
// at 923 kS/s with the first image when `periods` is 0.
struct SessionAt
{
    SessionAt(UsbDevice& device, int periods)
        : image(periods == 0 ? firmwareImage() : firmwareImage(GpifFirmwareImagePath)),
          session(periods == 0 ? ProbeSession(device, image)
                               : ProbeSession(device, image, static_cast<uint16_t>(periods)))
    {
    }
    const std::vector<uint8_t> image;
    ProbeSession session;
};

// Port B counts sample slots at `periods` IFCLK periods a sample.
class SlotCounter : public sim::PortSource
{
public:
    explicit SlotCounter(uint64_t periods) : periods_(periods) {}
    uint8_t levelsAt(uint64_t cycle) override { return levelsAtTick48(cycle * 4); }
    uint8_t levelsAtTick48(uint64_t tick) override { return static_cast<uint8_t>(tick / periods_); }
    uint64_t nextChangeTick48(uint64_t tick) override { return (tick / periods_ + 1) * periods_; }

private:
    uint64_t periods_;
};

} // namespace

class TestProbeSession : public QObject
{
    Q_OBJECT

private slots:
    // open, read, stop: the steps a capture is made of, without the thread.
    void sessionStreamsBlocksAndStops()
    {
        CaptureRig rig;
        const std::vector<uint8_t> image = firmwareImage();
        {
            ProbeSession session(*rig.device, image);
            QCOMPARE(session.open(), 1);
            QVERIFY(session.firmwareDownloaded());
            for (int i = 0; i < 3; ++i) {
                QCOMPARE(session.readBlock(), 1);
                QCOMPARE(session.blockLength(), probe::BlockSize);
            }
            QCOMPARE(session.stop(), 1);
        }
        const QStringList calls = rig.device->calls();
        QCOMPARE(calls.first(), QString("cancel"));
        QCOMPARE(calls.count("control 40 a0 0000 len 4096"), 1);
        QCOMPARE(calls.count("control 40 d1 0000 len 0"), 1);
        QCOMPARE(calls.mid(calls.size() - 3),
                 QStringList({"control 40 a0 e600 len 1 [01]", "control 40 a0 e600 len 1 [00]",
                              "bulk 86 2048 -> 2048"}));

        // A second session finds our firmware idle: tested, not loaded.
        rig.device->clearCalls();
        ProbeSession again(*rig.device, image);
        QCOMPARE(again.open(), 1);
        QVERIFY(!again.firmwareDownloaded());
        QCOMPARE(rig.device->calls().mid(0, 3),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]"}));
        QCOMPARE(again.stop(), 1);
    }

    void imageOfTheWrongSizeIsRefused()
    {
        CaptureRig rig;
        const std::vector<uint8_t> image(100, 0x02);
        ProbeSession session(*rig.device, image);
        QCOMPARE(session.open(), -1);
        QVERIFY2(session.failureText().find("100 bytes") != std::string::npos,
                 session.failureText().c_str());
        QCOMPARE(rig.device->calls().filter("control 40").size(), 0);
    }

    // A halt left on the stream endpoint stays until it is cleared; the
    // session clears it before the stream starts, with the firmware idle or
    // freshly loaded.
    void haltedStreamEndpointIsClearedBeforeStreaming_data()
    {
        QTest::addColumn<bool>("idle");
        QTest::newRow("firmware idle") << true;
        QTest::newRow("firmware loaded afresh") << false;
    }
    void haltedStreamEndpointIsClearedBeforeStreaming()
    {
        QFETCH(bool, idle);
        CaptureRig rig;
        const std::vector<uint8_t> image = firmwareImage();
        if (idle) {
            ProbeSession warm(*rig.device, image);
            QCOMPARE(warm.open(), 1);
            QCOMPARE(warm.stop(), 1);
        } else {
            QVERIFY(rig.inner->setAltSetting(probe::StreamAltSetting));
        }
        constexpr uint8_t SetFeatureOfEndpoint = 0x02;
        constexpr uint8_t SetFeature = 0x03;
        int none = 0;
        QVERIFY(rig.inner->controlTransfer(SetFeatureOfEndpoint, SetFeature, /*ENDPOINT_HALT*/ 0,
                                           probe::StreamEndpoint, nullptr, none));
        uint8_t scratch[probe::PacketSize];
        int length = probe::PacketSize;
        QVERIFY(!rig.inner->bulkRead(probe::StreamEndpoint, scratch, length, 100));
        QCOMPARE(rig.inner->lastError(), UsbError::Stall);

        rig.device->clearCalls();
        ProbeSession session(*rig.device, image);
        QCOMPARE(session.open(), 1);
        QCOMPARE(session.firmwareDownloaded(), !idle);
        QCOMPARE(session.readBlock(), 1);
        QCOMPARE(session.blockLength(), probe::BlockSize);
        QCOMPARE(session.stop(), 1);
        const QStringList calls = rig.device->calls();
        QVERIFY(calls.indexOf("clear halt 86") < calls.indexOf("control 40 d1 0000 len 0"));
    }

    // While the caller has a block in hand, the ring's reads stay queued
    // behind it, enough of them that even with the oldest already full the
    // rest hold MinQueuedMs of samples, at 923 kS/s and at every rate of
    // the waveform image; the waveform image gets them before its start.
    void ringStaysQueuedWhileABlockIsInHand_data()
    {
        QTest::addColumn<int>("periods");
        QTest::newRow("923 kS/s") << 0;
        for (const uint16_t periods : probe::GpifPeriods) {
            QTest::addRow("%g MS/s", probe::gpifRateHz(periods) / 1e6) << int{periods};
        }
    }
    void ringStaysQueuedWhileABlockIsInHand()
    {
        QFETCH(int, periods);
        CaptureRig rig;
        SessionAt at(*rig.device, periods);
        ProbeSession& session = at.session;
        QCOMPARE(session.open(), 1);
        const QStringList opening = rig.device->calls();
        const QString begin = QStringLiteral("begin 86 %1").arg(session.blockSize());
        QCOMPARE(opening.count(begin), ProbeSession::RingReads);
        if (periods != 0) {
            // The stream's start is the last one; the timing check's before
            // it takes place before any read is queued.
            QVERIFY2(opening.lastIndexOf(begin) <
                         opening.lastIndexOf(QRegularExpression("control 40 d1 .*")),
                     qPrintable(opening.join(" | ")));
            QVERIFY(opening.indexOf(QRegularExpression("begin .*")) >
                    opening.indexOf(QRegularExpression("control 40 d0 .*")));
            QCOMPARE(session.timingWarning(), std::string());
        }
        const double bytesPerMs = session.sampleRateHz() / 1000.0;
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(session.readBlock(), 1);
            QCOMPARE(session.blockLength(), session.blockSize());
            QCOMPARE(rig.device->outstanding(), ProbeSession::RingReads);
            const double queuedMs = (rig.device->queuedBytes() - session.blockSize()) / bytesPerMs;
            QVERIFY2(queuedMs >= ProbeSession::MinQueuedMs, qPrintable(QString::number(queuedMs)));
        }
        QCOMPARE(session.stop(), 1);
        QCOMPARE(rig.device->outstanding(), 0);
    }

    // A stop hands out the stream's tail: the oldest read, complete when it
    // came within the stop's wait, else the packets it had when it was
    // cancelled. Decoded after the blocks before it, it continues their
    // traffic.
    void stopHandsOutTheTail_data()
    {
        QTest::addColumn<int>("periods");
        QTest::addColumn<bool>("silent");
        // After four blocks the tail is in the first buffer again, the one
        // the stop's priming drain used to take.
        QTest::addColumn<int>("blocksBefore");
        QTest::newRow("923 kS/s, last read completes") << 0 << false << 3;
        QTest::newRow("923 kS/s, last read completes, first buffer") << 0 << false << 4;
        QTest::newRow("923 kS/s, probe falls silent") << 0 << true << 3;
        QTest::newRow("4 MS/s, stopped in mid-read") << 12 << false << 3;
    }
    void stopHandsOutTheTail()
    {
        QFETCH(int, periods);
        QFETCH(bool, silent);
        QFETCH(int, blocksBefore);
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        options.busHz = periods == 0 ? 100e3 : 400e3;
        CaptureRig rig(options);
        SessionAt at(*rig.device, periods);
        ProbeSession& session = at.session;
        QCOMPARE(session.open(), 1);
        std::vector<std::vector<uint8_t>> blocks;
        for (int i = 0; i < blocksBefore; ++i) {
            QCOMPARE(session.readBlock(), 1);
            blocks.emplace_back(session.block(), session.block() + session.blockLength());
        }
        const bool cut = silent || periods != 0;
        if (cut) {
            // A wait that gives up half-way leaves the oldest read half full.
            QCOMPARE(session.readBlock(static_cast<int>(session.blockMs() / 2)), -1);
        }
        if (silent) {
            SimControls c;
            c.holdBulkReplies = true;
            rig.setControls(c);
        }
        QCOMPARE(session.stop(), silent ? -1 : 1);
        const int tail = session.blockLength();
        if (cut) {
            QVERIFY2(tail > 0 && tail < session.blockSize() && tail % probe::PacketSize == 0,
                     qPrintable(QString::number(tail)));
            QVERIFY(rig.device->calls().contains(QStringLiteral("cancel -> %1").arg(tail)));
        } else {
            QCOMPARE(tail, session.blockSize());
        }
        QVERIFY(session.gaps().empty());
        blocks.emplace_back(session.block(), session.block() + tail);

        BusDecoder decoder;
        decoder.setSampleRate(session.sampleRateHz());
        decoder.reset(1, 1);
        StreamRenderer renderer;
        std::vector<uint8_t> stream(BusDecoder::maxStreamBytes(session.blockSize()));
        QString text;
        QString tailText;
        for (const auto& block : blocks) {
            std::string rendered;
            const int n = decoder.decodeBlock(block.data(), static_cast<int>(block.size()),
                                              stream.data(), 0, 1);
            renderer.render(stream.data(), n, rendered);
            tailText = QString::fromStdString(rendered);
            text += tailText;
        }
        QVERIFY(!tailText.isEmpty());
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(mismatchWithTraffic(text, *rig.library.traffic(0), 50), QString());
    }

    // A host that turns away from the stream for longer than its ring lasts
    // leaves the endpoint without a read; once that is longer than the
    // probe's four packets of slack, the 923 kS/s firmware drops samples
    // without knowing it. The session reports the place, after the four
    // buffered packets that open the first block whose read was queued late,
    // with the delay. Busy
    // before the fourth wait, the host finds the three queued reads full
    // and queues the seventh block's read late.
    void hostDelayBeyondTheSlackIsAGap_data()
    {
        const double ringMs = ProbeSession::RingReads * probe::BlockMs;
        QTest::addColumn<double>("busyMs");
        QTest::addColumn<bool>("gap");
        QTest::newRow("host on time") << 0.0 << false;
        QTest::newRow("busy, the ring absorbs it") << ringMs - 50 << false;
        QTest::newRow("past the ring, within the slack") << ringMs + 1.5 << false;
        QTest::newRow("past the ring by 5 ms") << ringMs + 5 << true;
        QTest::newRow("past the ring by 100 ms") << ringMs + 100 << true;
    }
    void hostDelayBeyondTheSlackIsAGap()
    {
        QFETCH(double, busyMs);
        QFETCH(bool, gap);
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        const std::vector<uint8_t> image = firmwareImage();
        ProbeSession session(*rig.device, image);
        QCOMPARE(session.open(), 1);
        constexpr int BusyBefore = 4;
        constexpr int GapIn = BusyBefore + ProbeSession::RingReads;
        for (int block = 1; block <= GapIn + 2; ++block) {
            if (block == BusyBefore) {
                SimControls c;
                c.hostBusyMs = busyMs;
                rig.setControls(c);
            }
            QCOMPARE(session.readBlock(), 1);
            QCOMPARE(session.blockLength(), probe::BlockSize);
            if (block != GapIn || !gap) {
                QVERIFY2(session.gaps().empty(), qPrintable(QString::number(block)));
                continue;
            }
            QCOMPARE(session.gaps().size(), size_t{1});
            const StreamGap& found = session.gaps().front();
            // After the four packets the probe kept: they continue the block before.
            QCOMPARE(found.offset, probe::StreamBufferPackets * probe::PacketSize);
            QVERIFY(!found.exact);
            // From the completion of the last queued read to the end of the
            // busy time, within the packet that was being sampled.
            const double expected = busyMs - ProbeSession::RingReads * probe::BlockMs;
            const double packetMs = probe::BlockMs / probe::BlockPackets;
            QVERIFY2(
                std::abs(found.hostDelayMs - expected) < packetMs,
                qPrintable(
                    QStringLiteral("%1 ms, expected %2").arg(found.hostDelayMs).arg(expected)));
        }
        QCOMPARE(session.stop(), 1);
        // The probe really dropped packets exactly when a gap was reported.
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(rig.library.probe(0).overruns() > 0, gap);
    }

    // The waveform image counts its own losses: the host's delay is not
    // reported as a gap of unknown size there.
    void hostDelayIsNotGuessedForTheWaveformImage()
    {
        CaptureRig rig;
        const std::vector<uint8_t> image = firmwareImage(GpifFirmwareImagePath);
        ProbeSession session(*rig.device, image, /*periods=*/12);
        QCOMPARE(session.open(), 1);
        for (int block = 1; block <= 8; ++block) {
            if (block == 2) {
                SimControls c;
                c.hostBusyMs = ProbeSession::RingReads * session.blockMs() + 50;
                rig.setControls(c);
            }
            QCOMPARE(session.readBlock(), 1);
            for (const StreamGap& found : session.gaps()) {
                QVERIFY(found.exact);
            }
        }
        QCOMPARE(session.stop(), 1);
    }

    // A rate of the waveform engine: the session loads its image in place of
    // the 923 kS/s one (told apart by the firmware test), queues its read
    // before the start request carries N, reads blocks of about 100 ms and
    // stops the engine with its own request; back at 923 kS/s the first
    // image is loaded again.
    void gpifRateSwapsTheImageAndStreams()
    {
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        options.busHz = 400e3;
        CaptureRig rig(options);
        constexpr uint16_t Periods = 12;               // 4 MS/s
        constexpr int Block = 780 * probe::PacketSize; // 99.84 ms
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));

        rig.device->clearCalls();
        rig.thread.setGpifPeriods(Periods);
        r = runCapture(rig.thread, stopAfter(rig.thread, 3));
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        // Three blocks, then the tail: what the host took up to the stop.
        QCOMPARE(r.texts.size(), 4);
        QVERIFY(rig.thread.firmwareDownloaded());
        QStringList calls = rig.device->calls();
        QCOMPARE(calls.mid(0, 4),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]",
                              "control 40 a0 e600 len 1 [01]"}));
        QVERIFY(!calls.join(' ').contains("bulk 86 2048"));
        const QString begin = QStringLiteral("begin 86 %1").arg(Block);
        QVERIFY2(calls.indexOf(begin) >= 0 &&
                     calls.indexOf(begin) < calls.lastIndexOf("control 40 d1 000c len 0"),
                 qPrintable(calls.join(" | ")));
        // The stop, the cancel (with the packets the host took while the
        // stop went out), and the loss records asked for once more for the
        // stream's tail.
        QCOMPARE(calls.value(calls.size() - 3), QString("control 40 d0 0000 len 0"));
        QVERIFY2(calls.value(calls.size() - 2).startsWith("cancel"),
                 qPrintable(calls.value(calls.size() - 2)));
        QVERIFY2(calls.last().startsWith("control c0 d2 0000 len 56"), qPrintable(calls.last()));
        QCOMPARE(rig.thread.blocks.size(), rig.thread.captureStart + 4);
        for (size_t i = rig.thread.captureStart; i + 1 < rig.thread.blocks.size(); ++i) {
            QCOMPARE(rig.thread.blocks[i].size(), size_t(Block));
        }
        QVERIFY(rig.thread.blocks.back().size() % probe::PacketSize == 0);
        {
            std::lock_guard lock(rig.library.probeMutex(0));
            QCOMPARE(mismatchWithTraffic(r.text(), *rig.library.traffic(0), 50), QString());
        }

        // Again at 4 MS/s: the image runs, nothing is loaded.
        rig.device->clearCalls();
        r = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QVERIFY2(r.started == 1,
                 qPrintable(rig.thread.failureText() + " | " + rig.device->calls().join(" | ")));
        QVERIFY(!rig.thread.firmwareDownloaded());
        QCOMPARE(rig.device->calls().value(2), QString("control c0 00 0000 len 1 -> [03]"));

        rig.device->clearCalls();
        rig.thread.setGpifPeriods(0);
        r = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QCOMPARE(r.started, 1);
        QVERIFY(rig.thread.firmwareDownloaded());
        calls = rig.device->calls();
        QCOMPARE(calls.value(2), QString("control c0 00 0000 len 1 -> [03]"));
        QVERIFY(calls.contains("bulk 86 2048 -> 2048"));
    }

    // At 12 MS/s and up the capture's decoder ignores one-sample pulses, so
    // ringing on a 1 MHz bus's edges does not become bits.
    void gpifCaptureFiltersRinging()
    {
        sim::TrafficOptions traffic;
        traffic.speed = sim::I2cSpeed::FastPlus;
        traffic.saturated = true;
        sim::EdgeOptions edges = sim::EdgeOptions::forSpeed(sim::I2cSpeed::FastPlus);
        edges.ringing = 0.5;
        edges.pulseMaxNs = 40.0;
        traffic.edges = edges;
        sim::TrafficSource source(traffic);
        SimProbeOptions options;
        options.source = &source;
        CaptureRig rig(options);
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(4); // 12 MS/s
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 3));
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));
        QCOMPARE(r.texts.size(), 4); // and the tail up to the stop
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(mismatchWithTraffic(r.text(), source, 50), QString());
    }

    // A capture that ended without its stop (the program was killed) leaves
    // the waveform running and its four packets waiting. The next capture
    // takes nothing of them: its stream steps by one from the first sample,
    // which is the one its own trigger took, as on a fresh probe.
    void gpifStreamHasNoSamplesFromBeforeItsStart()
    {
        constexpr uint16_t Periods = 4; // 12 MS/s
        const std::vector<uint8_t> image = firmwareImage(GpifFirmwareImagePath);
        const auto firstBlock = [&](bool leftRunning, int& offset) {
            SlotCounter counter(Periods);
            SimProbeOptions options;
            options.source = &counter;
            CaptureRig rig(options);
            if (leftRunning) {
                ProbeSession gone(*rig.device, image, Periods);
                if (gone.open() != 1 || gone.readBlock() != 1)
                    return std::vector<uint8_t>();
                // No stop: the destructor only takes its reads back.
            }
            ProbeSession session(*rig.device, image, Periods);
            if (session.open() != 1 || session.readBlock() != 1)
                return std::vector<uint8_t>();
            const uint8_t* block = session.block();
            std::vector<uint8_t> bytes(block, block + session.blockLength());
            {
                std::lock_guard lock(rig.library.probeMutex(0));
                offset =
                    uint8_t(bytes[0] - rig.library.probe(0).chip().gpif().triggerCycle() / Periods);
            }
            session.stop();
            return bytes;
        };
        int freshOffset = -1;
        int offset = -2;
        const std::vector<uint8_t> fresh = firstBlock(false, freshOffset);
        const std::vector<uint8_t> after = firstBlock(true, offset);
        QVERIFY(!fresh.empty());
        QCOMPARE(after.size(), fresh.size());
        for (size_t i = 1; i < after.size(); ++i)
            if (uint8_t(after[i] - after[i - 1]) != 1)
                QFAIL(qPrintable(QStringLiteral("sample %1 steps by %2")
                                     .arg(i)
                                     .arg(uint8_t(after[i] - after[i - 1]))));
        QCOMPARE(offset, freshOffset);
    }

    // The self-check before a waveform stream, on chips that behave as the
    // firmware's design reads the manual and on chips that do not: a
    // decision point that takes two periods (every rate N + 1) and an engine
    // that waits at its GINT until the interrupt is served (hold loops
    // longer than counted) are told; an engine that stalls at a full FIFO
    // instead of dropping changes nothing, as the waveform never writes
    // into a full FIFO, and the check stays quiet.
    void gpifTimingCheck_data()
    {
        QTest::addColumn<int>("periods");
        QTest::addColumn<int>("reading");
        QTest::addColumn<bool>("warns");
        for (const int periods : {2, 12, 48}) {
            QTest::addRow("N=%d as designed", periods) << periods << 0 << false;
            QTest::addRow("N=%d decision in two periods", periods) << periods << 1 << true;
            QTest::addRow("N=%d GINT pauses the engine", periods) << periods << 2 << true;
            QTest::addRow("N=%d full FIFO stalls the engine", periods) << periods << 3 << false;
            // A full flag seen a period late lets one DATA find the FIFO
            // full; stalling there, the engine never holds and its loss
            // would go uncounted.
            QTest::addRow("N=%d late flag, full FIFO stalls", periods) << periods << 4 << true;
        }
    }
    void gpifTimingCheck()
    {
        QFETCH(int, periods);
        QFETCH(int, reading);
        QFETCH(bool, warns);
        CaptureRig rig;
        {
            std::lock_guard lock(rig.library.probeMutex(0));
            sim::GpifOptions& options = rig.library.probe(0).chip().gpif().options();
            options.decisionPeriods = reading == 1 ? 2 : 1;
            options.gintPausesEngine = reading == 2;
            options.stallWhenFull = reading == 3 || reading == 4;
            options.ffLatency = reading == 4 ? 1 : 0;
        }
        SessionAt at(*rig.device, periods);
        if (warns) {
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("The waveform engine's timing could not be "
                                                    "confirmed: .* Its loss counts may be "
                                                    "inexact\\."));
        }
        QCOMPARE(at.session.open(), 1);
        QVERIFY2(at.session.timingWarning().empty() != warns, at.session.timingWarning().c_str());
        QCOMPARE(at.session.readBlock(), 1);
        QCOMPARE(at.session.stop(), 1);
    }

    void gpifRateIsRefusedAtFullSpeed()
    {
        SimProbeOptions options;
        options.speed = sim::BusSpeed::Full;
        CaptureRig rig(options);
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(48); // 1 MS/s, the lowest
        const CaptureResult r = runCapture(rig.thread, {});
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 1);
        QVERIFY2(rig.thread.failureText().contains("full speed") &&
                     rig.thread.failureText().contains("1 MS/s"),
                 qPrintable(rig.thread.failureText()));
        QCOMPARE(rig.device->calls().filter("control 40").size(), 0);
    }

    // Every step of a stop has its own short limit, so that what the stop
    // asks of the device stays within the deadline whatever the probe does.
    void stopAsksLittleOfTheDevice_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("probe streaming") << false;
        QTest::newRow("probe silent (bulk replies held)") << true;
    }
    void stopAsksLittleOfTheDevice()
    {
        QFETCH(bool, silent);
        CaptureRig rig;
        qsizetype stopAt = -1;
        const CaptureResult r = runCapture(rig.thread, [&](int n) {
            if (n == 2) {
                if (silent) {
                    SimControls c;
                    c.holdBulkReplies = true;
                    rig.setControls(c);
                }
                stopAt = rig.device->calls().size();
                rig.thread.requestStop();
            }
        });
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), 2);
        const int asked = sum(rig.device->timeouts().mid(stopAt));
        qInfo("the stop asked the device for at most %d ms (budget %d ms)", asked, StopBudgetMs);
        QVERIFY2(asked <= StopBudgetMs, qPrintable(rig.device->calls().mid(stopAt).join(" | ")));
        // The probe is reset either way.
        QVERIFY(rig.device->calls().mid(stopAt).contains("control 40 a0 e600 len 1 [00]"));
    }

    // A probe that sends nothing more while a block is awaited: with the
    // paced emulator (wall-clock time, as a real probe) the stop, asked for
    // in the middle of that wait, ends the capture within the deadline, as
    // "stopped", not as a failure; the next capture works.
    void stopOfASilentProbeEndsInTime()
    {
        CaptureRig rig({}, {}, /*paced=*/true);
        QElapsedTimer sinceStop;
        const CaptureResult r = runCapture(
            rig.thread,
            [&](int n) {
                if (n == 2) {
                    SimControls c;
                    c.holdBulkReplies = true;
                    rig.setControls(c);
                }
            },
            120000, StartBy::StartCapture,
            [&] {
                QTRY_COMPARE_WITH_TIMEOUT(rig.device->calls().count("wait 200 timed out") > 2, true,
                                          10000);
                sinceStop.start();
                QVERIFY(rig.thread.stopAndWait());
            });
        const qint64 tookMs = sinceStop.elapsed();
        qInfo("stop of a silent paced probe: %lld ms (deadline %d ms)",
              static_cast<long long>(tookMs), ProbeSession::StopDeadlineMs);
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), 2);
        QCOMPARE(rig.thread.failureText(), QString());

        rig.setControls({});
        const CaptureResult next = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QCOMPARE(next.started, 1);
        QCOMPARE(next.terminated, 0);
        QCOMPARE(next.texts.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestProbeSession)
#include "tst_probesession.moc"
