// The capture thread against emulated probes running the real firmware: the
// download decision, the wire exchange, the decoded text, stops and failures.
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "CaptureRig.h"
#include "ProbeSession.h"

using namespace morvek;
using namespace morvek::test;

namespace {

// A fresh probe: setting 0, and its RAM does not hold our image, so no test.
const QStringList downloadCalls = {
    "alt? -> 0",
    "control c0 a0 0000 len 1024",
    "control 40 a0 e600 len 1 [01]",
    "control 40 a0 0000 len 4096",
    "control 40 a0 1000 len 4096",
    "control 40 a0 2000 len 4096",
    "control 40 a0 3000 len 4096",
    "control 40 a0 e600 len 1 [00]",
    "alt 1",
    "clear halt 86",
    "bulk 86 2048 -> 2048",
};
// The whole ring of reads queued, then start streaming.
const QStringList startCalls = {"begin 86 92160", "begin 86 92160", "begin 86 92160",
                                "control 40 d1 0000 len 0"};
// A read waits in slices so that it sees a stop; a streaming probe fills a
// block (99.84 ms) within the first.
const QStringList blockCalls = {"wait 200", "finish -> 92160", "begin 86 92160"};
const QStringList resetCalls = {"control 40 a0 e600 len 1 [01]", "control 40 a0 e600 len 1 [00]",
                                "bulk 86 2048 -> 2048"};

QStringList repeated(const QStringList& calls, int times)
{
    QStringList all;
    for (int i = 0; i < times; ++i) {
        all << calls;
    }
    return all;
}

// The calls after the last one that starts with `prefix`.
QStringList after(const QStringList& calls, const QString& prefix)
{
    for (qsizetype i = calls.size() - 1; i >= 0; --i) {
        if (calls[i].startsWith(prefix)) {
            return calls.mid(i + 1);
        }
    }
    return calls;
}

int countOf(const QStringList& calls, const QString& line)
{
    return static_cast<int>(calls.count(line));
}

// A capture of a few blocks that leaves the probe with our firmware idle in
// alternate setting 1, as after any normal capture.
void warmUp(CaptureRig& rig)
{
    const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 1));
    QVERIFY(r.ended);
    QCOMPARE(r.started, 1);
    rig.device->clearCalls();
}

} // namespace

class TestThread : public QObject
{
    Q_OBJECT

private slots:
    void firstCaptureDownloadsTheFirmware()
    {
        CaptureRig rig;
        QVERIFY(rig.opened);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 3));
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), 3);
        QVERIFY(rig.thread.firmwareDownloaded());
        // No firmware test at setting 0; the download; the priming drain; the
        // stream; then the stop: last read taken, CPU reset, priming drained.
        const QStringList expected =
            QStringList{"cancel"} + downloadCalls + startCalls + repeated(blockCalls, 3) +
            QStringList{"wait 100", "finish -> 92160", "cancel"} + resetCalls;
        QCOMPARE(rig.device->calls(), expected);
        // The first figure covers only the moment between start and first wait.
        QVERIFY2(r.loads.first() < 5.0, qPrintable(QString::number(r.loads.first())));
        QVERIFY(!r.text().isEmpty());
        QCOMPARE(rig.thread.failureText(), QString());
    }

    void secondCaptureFindsTheFirmwareIdle()
    {
        CaptureRig rig;
        warmUp(rig);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QVERIFY(!rig.thread.firmwareDownloaded());
        const QStringList calls = rig.device->calls();
        const QStringList expected =
            QStringList{"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]",
                        "clear halt 86"} +
            startCalls;
        QCOMPARE(calls.mid(0, expected.size()), expected);
        QCOMPARE(countOf(calls, "control 40 a0 0000 len 4096"), 0);
        QVERIFY(!r.text().isEmpty());
        // The text equals what the samples that arrived decode to.
        QCOMPARE(r.text(), referenceText(rig.thread));
    }

    // While the capture thread decodes and renders a block, the ring's reads
    // are queued behind it, at 923 kS/s and at a rate of the waveform image.
    void ringIsQueuedWhileEachBlockIsDecoded_data()
    {
        QTest::addColumn<int>("periods");
        QTest::addColumn<int>("tails");
        QTest::newRow("923 kS/s") << 0 << 0;
        // The waveform image's tail, what the host took up to the stop, is
        // decoded after the ring is gone.
        QTest::newRow("24 MS/s") << 2 << 1;
    }
    void ringIsQueuedWhileEachBlockIsDecoded()
    {
        QFETCH(int, periods);
        QFETCH(int, tails);
        CaptureRig rig;
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(static_cast<uint16_t>(periods));
        QList<int> depths;
        const CaptureResult r =
            runCapture(rig.thread,
                       stopAfter(rig.thread, 4, [&](int) { depths << rig.device->outstanding(); }));
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(depths, QList<int>(4, ProbeSession::RingReads) + QList<int>(tails, 0));
        QCOMPARE(rig.device->outstanding(), 0);
    }

    // Between two captures the bus goes on unheard. A decoder that kept the
    // last capture's bit count would frame the next capture's first bits into
    // bytes that never crossed the bus; a fresh one waits for a start.
    void everyCaptureBeginsWithAFreshDecoder()
    {
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        for (int capture = 1; capture <= 4; ++capture) {
            const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2));
            QVERIFY(r.ended);
            QCOMPARE(r.texts.size(), 2);
            std::lock_guard lock(rig.library.probeMutex(0));
            const QStringList sent = sentLines(rig.library.traffic(0)->completed());
            const QString text = r.text();
            // The first line may begin inside a transfer, but only at one of
            // its markers: after a repeated start (which a fresh renderer
            // shows as a start) or at its stop.
            const QString first = text.left(text.indexOf('\n'));
            const bool sentSuffix = std::any_of(sent.begin(), sent.end(), [&](const QString& t) {
                return t == first || t.endsWith(QLatin1String(", ") + first) || first == ";";
            });
            QVERIFY2(
                sentSuffix,
                qPrintable(QStringLiteral("capture %1 begins with '%2'").arg(capture).arg(first)));
            const QString rest = mismatchWithTraffic(text, *rig.library.traffic(0), 20);
            QVERIFY2(rest.isEmpty(), qPrintable(rest));
            QCOMPARE(text, referenceText(rig.thread));
        }
    }

    void decodedTextIsWhatTheTrafficEncodes_data()
    {
        QTest::addColumn<int>("traffic");
        QTest::addColumn<double>("busHz");
        QTest::addColumn<int>("seed");
        QTest::newRow("generated 100 kHz") << int(SimTraffic::Generated) << 100e3 << 1;
        QTest::newRow("generated 400 kHz") << int(SimTraffic::Generated) << 400e3 << 7;
        QTest::newRow("saturated 100 kHz") << int(SimTraffic::Saturated) << 100e3 << 3;
    }
    void decodedTextIsWhatTheTrafficEncodes()
    {
        QFETCH(int, traffic);
        QFETCH(double, busHz);
        QFETCH(int, seed);
        SimProbeOptions options;
        options.traffic = static_cast<SimTraffic>(traffic);
        options.busHz = busHz;
        options.seed = static_cast<uint32_t>(seed);
        // The bus stays idle until the stream has surely begun, so the first
        // transfer is seen whole.
        options.leadInCycles = 3'600'000; // 300 ms
        CaptureRig rig(options);
        uint64_t streamStart = 0;
        rig.device->beforeControl = [&](uint8_t request, uint16_t) {
            if (request == probe::RequestStartStreaming) {
                std::lock_guard lock(rig.library.probeMutex(0));
                streamStart = rig.library.probe(0).cycles();
            }
        };
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 6));
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 6);
        QVERIFY2(streamStart < options.leadInCycles, qPrintable(QString::number(streamStart)));

        const QStringList sent = sentLines(rig.library.traffic(0)->completed());
        const QString text = r.text();
        const qsizetype lastLine = text.lastIndexOf('\n') + 1;
        const QStringList lines = text.left(lastLine).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 50, qPrintable(QString::number(lines.size())));
        QVERIFY(sent.size() > lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(lines[i], sent[i]);
        }
        // The capture may end inside a transfer: that one is cut, not changed.
        QVERIFY2(sent[lines.size()].startsWith(text.mid(lastLine)), qPrintable(text.mid(lastLine)));
        QCOMPARE(rig.library.probe(0).overruns(), uint64_t{0});
    }

    // Linux selects setting 0 whenever a program releases the interface, so a
    // probe that another process has just used is in setting 0 with our
    // firmware idle: recognised by its RAM, tested, and not loaded again.
    void probeBackInSettingZeroWithOurFirmwareIsNotLoadedAgain()
    {
        CaptureRig rig;
        warmUp(rig);
        QVERIFY(rig.inner->setAltSetting(0));
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QVERIFY(!rig.thread.firmwareDownloaded());
        const QStringList calls = rig.device->calls();
        const QStringList expected = QStringList{"cancel",
                                                 "alt? -> 0",
                                                 "control c0 a0 0000 len 1024",
                                                 "control c0 00 0000 len 1 -> [02]",
                                                 "alt 1",
                                                 "clear halt 86"} +
                                     startCalls;
        QCOMPARE(calls.mid(0, expected.size()), expected);
        QCOMPARE(r.text(), referenceText(rig.thread));
    }

    // A probe left sampling (its capture was killed) has our image in RAM but
    // cannot answer: after a short test it is loaded afresh.
    void probeLeftSamplingIsLoadedAfresh()
    {
        CaptureRig rig;
        warmUp(rig);
        int none = 0;
        QVERIFY(rig.inner->controlTransfer(probe::VendorOut, probe::RequestStartStreaming, 0, 0,
                                           nullptr, none));
        QVERIFY(rig.inner->setAltSetting(0));
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QVERIFY(rig.thread.firmwareDownloaded());
        const QStringList calls = rig.device->calls();
        QCOMPARE(calls.mid(0, 5),
                 QStringList({"cancel", "alt? -> 0", "control c0 a0 0000 len 1024",
                              "control c0 00 0000 len 1 failed", "control 40 a0 e600 len 1 [01]"}));
        QCOMPARE(countOf(calls, "control 40 a0 3000 len 4096"), 1);
        QCOMPARE(r.texts.size(), 2);
    }

    void stopWhileAReadWaitsDeliversThatBlock()
    {
        CaptureRig rig;
        rig.device->beforeWait = [&](int wait, int timeoutMs) {
            if (wait == 3 && timeoutMs == ProbeSession::WaitSliceMs) {
                rig.thread.requestStop();
            }
        };
        const CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), 3);
        QCOMPARE(after(rig.device->calls(), "begin"),
                 QStringList({"wait 100", "finish -> 92160", "cancel"}) + resetCalls);
        QVERIFY(!rig.thread.stopRequested());

        // The probe was reset: the next capture finds the firmware idle at once.
        rig.device->clearCalls();
        const CaptureResult next = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QCOMPARE(next.started, 1);
        QCOMPARE(rig.device->calls().mid(0, 3),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]"}));
    }

    // The read after the block in hand holds what came before the stop. The
    // waveform image's captures show it as their last block (at 24 MS/s a
    // block is 2.4 MB: a capture shorter than one would show nothing); the
    // 923 kS/s stream keeps its old end and drops it.
    void stopShowsTheWaveformImagesTail_data()
    {
        QTest::addColumn<int>("periods");
        QTest::addColumn<int>("results");
        QTest::newRow("24 MS/s: the tail is the last block") << 2 << 2;
        QTest::newRow("923 kS/s: the read after the block in hand is dropped") << 0 << 1;
    }
    void stopShowsTheWaveformImagesTail()
    {
        QFETCH(int, periods);
        QFETCH(int, results);
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        options.i2cSpeed = periods == 0 ? sim::I2cSpeed::Standard : sim::I2cSpeed::FastPlus;
        CaptureRig rig(options);
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(static_cast<uint16_t>(periods));
        // The second block's wait gives up after 30 ms of bus time with the
        // stop requested: the emulated probe runs only while waited on.
        rig.device->waitFor = [&](int wait, int timeoutMs) {
            if (wait == 2) {
                rig.thread.requestStop();
                return 30;
            }
            return timeoutMs;
        };
        const CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), results);
        QCOMPARE(static_cast<int>(rig.thread.blocks.size()), results);
        if (periods != 0) {
            // About 30 ms of samples at the rate (the status request after
            // the first block takes bus time too), in whole packets.
            const size_t tail = rig.thread.blocks.back().size();
            QVERIFY2(tail % probe::PacketSize == 0 &&
                         std::abs(double(tail) - 0.030 * probe::gpifRateHz(2)) <
                             0.001 * probe::gpifRateHz(2),
                     qPrintable(QString::number(tail)));
            QVERIFY(!r.texts.last().isEmpty());
        }
        QCOMPARE(r.text(), referenceText(rig.thread));
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(mismatchWithTraffic(r.text(), *rig.library.traffic(0), periods == 0 ? 10 : 40),
                 QString());
        QCOMPARE(rig.thread.samplesLost(), uint64_t{0});
    }

    void stopWhoseLastReadIsLateStillResetsTheProbe()
    {
        CaptureRig rig;
        warmUp(rig);
        // The last read gets no data; the probe answers again once it is reset.
        rig.device->beforeControl = [&](uint8_t request, uint16_t value) {
            if (request == probe::RequestLoadRam && value == probe::CpucsAddress) {
                rig.setControls({});
            }
        };
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2, [&](int n) {
                                               if (n == 2) {
                                                   SimControls c;
                                                   c.holdBulkReplies = true;
                                                   rig.setControls(c);
                                               }
                                           }));
        rig.device->beforeControl = {};
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 2);
        // A stop is not a failure, even with the last read late.
        QCOMPARE(r.terminated, 0);
        QCOMPARE(after(rig.device->calls(), "begin"),
                 QStringList({"wait 100 timed out", "cancel"}) + resetCalls);

        // The restarted firmware answers the next capture's test at once.
        rig.device->clearCalls();
        const CaptureResult next = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QCOMPARE(next.started, 1);
        QCOMPARE(rig.device->calls().mid(0, 3),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]"}));
        QCOMPARE(mismatchWithTraffic(next.text(), *rig.library.traffic(0), 20), QString());
    }

    void unplugMidCaptureEndsWithAFailure()
    {
        CaptureRig rig;
        QSignalSpy changed(&rig.library, &UsbLibrary::devicesChanged);
        const CaptureResult r = runCapture(rig.thread, [&](int n) {
            if (n == 2) {
                SimControls c;
                c.unplugDuringRead = true;
                rig.setControls(c);
            }
        });
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        // The block that was arriving is lost with the probe: no last result.
        QCOMPARE(r.texts.size(), 2);
        QCOMPARE(r.terminated, 1);
        QCOMPARE(r.finished, 1);
        QVERIFY2(rig.thread.failureText().contains("unplugged"),
                 qPrintable(rig.thread.failureText()));
        const QStringList tail = after(rig.device->calls(), "begin");
        QCOMPARE(tail.value(0), QString("wait 200"));
        QVERIFY2(tail.value(1).startsWith("finish") && tail.value(1).endsWith("failed"),
                 qPrintable(tail.join(" | ")));
        QVERIFY(tail.contains("cancel"));
        // Nothing is sent to a probe that is gone.
        QVERIFY2(!tail.join(' ').contains("control"), qPrintable(tail.join(" | ")));
        QCOMPARE(rig.library.probeCount(), 0);
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(!rig.thread.stopRequested());
    }

    void readTimeOutEndsWithAFailureAndCleansUp()
    {
        // Back-to-back transfers: any stale sample would make a line of its own.
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        warmUp(rig);
        const CaptureResult r = runCapture(rig.thread, [&](int n) {
            if (n == 2) {
                SimControls c;
                c.holdBulkReplies = true;
                rig.setControls(c);
            }
        });
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 2);
        QCOMPARE(r.terminated, 1);
        QVERIFY2(rig.thread.failureText().contains("timed out"),
                 qPrintable(rig.thread.failureText()));
        // The outstanding read is cancelled and the probe, still attached, is
        // reset; its priming packets cannot be drained, so it is left held.
        QCOMPARE(after(rig.device->calls(), "begin"),
                 repeated({"wait 200 timed out"}, probe::StreamWaitMs / ProbeSession::WaitSliceMs) +
                     QStringList({"cancel", "control 40 a0 e600 len 1 [01]",
                                  "control 40 a0 e600 len 1 [00]", "bulk 86 2048 -> 0 failed",
                                  "control 40 a0 e600 len 1 [01]"}));

        // A later capture starts clean: the held probe cannot answer its test,
        // the firmware is loaded afresh and the stale packets are drained.
        // (Time passes on the bus meanwhile, so stale samples would show.)
        rig.setControls({});
        {
            std::lock_guard lock(rig.library.probeMutex(0));
            rig.library.probe(0).advance(300.0);
        }
        rig.device->clearCalls();
        const CaptureResult next = runCapture(rig.thread, stopAfter(rig.thread, 3));
        QCOMPARE(next.started, 1);
        QCOMPARE(next.terminated, 0);
        QVERIFY(rig.thread.firmwareDownloaded());
        QCOMPARE(rig.device->calls().mid(0, 4),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 failed",
                              "control 40 a0 e600 len 1 [01]"}));
        QCOMPARE(next.texts.size(), 3);
        // No samples from before the reset open the stream.
        QCOMPARE(mismatchWithTraffic(next.text(), *rig.library.traffic(0), 30), QString());
    }

    void probeThatStallsTheFirmwareTestGetsTheFirmware_data()
    {
        QTest::addColumn<bool>("stallEverything");
        QTest::newRow("only the firmware test stalls") << false;
        QTest::newRow("every firmware request stalls") << true;
    }
    void probeThatStallsTheFirmwareTestGetsTheFirmware()
    {
        QFETCH(bool, stallEverything);
        CaptureRig rig;
        warmUp(rig);
        DeviceFaults f;
        f.stallFirmwareRequests = stallEverything;
        f.stallRequest = probe::RequestFirmwareTest;
        rig.setFaults(f);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QVERIFY(r.ended);
        const QStringList calls = rig.device->calls();
        QCOMPARE(calls.mid(0, 4),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 failed",
                              "control 40 a0 e600 len 1 [01]"}));
        QCOMPARE(countOf(calls, "control 40 a0 3000 len 4096"), 1);
        if (stallEverything) {
            // Our firmware is loaded but refuses to start: the capture fails.
            QCOMPARE(r.started, 0);
            QCOMPARE(r.terminated, 1);
            QVERIFY2(rig.thread.failureText().contains("start streaming"),
                     qPrintable(rig.thread.failureText()));
        } else {
            QCOMPARE(r.started, 1);
            QCOMPARE(r.terminated, 0);
            QCOMPARE(r.texts.size(), 2);
            QVERIFY(rig.thread.firmwareDownloaded());
        }
    }

    void pinsChangedDuringACaptureApplyFromTheNextBlock()
    {
        SimProbeOptions options;
        options.sdaBit = 2;
        options.sclBit = 3;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        rig.thread.sdaBit = 0;
        rig.thread.sclBit = 1;
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 6, [&](int n) {
                                               if (n == 3) {
                                                   rig.thread.sdaBit = 2;
                                                   rig.thread.sclBit = 3;
                                               }
                                           }));
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 6);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(r.texts[i], QString()); // pins 0 and 1 stay high
            QCOMPARE(rig.thread.pins[size_t(i)], std::make_pair(0, 1));
        }
        for (int i = 3; i < 6; ++i) {
            QVERIFY(r.texts[i].count(';') > 10);
            QCOMPARE(rig.thread.pins[size_t(i)], std::make_pair(2, 3));
        }
        QCOMPARE(r.text(), referenceText(rig.thread));
    }

    void loadChunkThatMovesNoBytes_data()
    {
        QTest::addColumn<int>("emptyChunks");
        QTest::addColumn<bool>("loads");
        QTest::newRow("once: sent again") << 1 << true;
        QTest::newRow("always: the download fails") << 1000 << false;
    }
    void loadChunkThatMovesNoBytes()
    {
        QFETCH(int, emptyChunks);
        QFETCH(bool, loads);
        DeviceFaults f;
        f.emptyLoadChunks = emptyChunks;
        CaptureRig rig({}, f);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QVERIFY(r.ended);
        const QStringList calls = rig.device->calls();
        const QString firstChunk = "control 40 a0 0000 len 4096";
        if (loads) {
            QCOMPARE(countOf(calls, firstChunk), 2);
            QCOMPARE(countOf(calls, "control 40 a0 3000 len 4096"), 1);
            QCOMPARE(r.started, 1);
            QCOMPARE(r.texts.size(), 1);
        } else {
            QCOMPARE(countOf(calls, firstChunk), ProbeSession::LoadChunkTries);
            QCOMPARE(countOf(calls, "control 40 a0 e600 len 1 [00]"), 0);
            QCOMPARE(r.started, 0);
            QCOMPARE(r.terminated, 1);
            QVERIFY2(rig.thread.failureText().contains("accepted no bytes"),
                     qPrintable(rig.thread.failureText()));
        }
    }

    void shortBlockIsDecodedOnlyAsFarAsItArrived()
    {
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        constexpr int shortLength = 10 * probe::PacketSize;
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 5, [&](int n) {
                                               if (n == 1) {
                                                   DeviceFaults f;
                                                   f.shortStreamRead = shortLength;
                                                   rig.setFaults(f);
                                               }
                                           }));
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 5);
        // The read queued after the first result is the fifth block's: the
        // ring holds the three before it.
        std::vector<size_t> lengths;
        for (const auto& block : rig.thread.blocks) {
            lengths.push_back(block.size());
        }
        const size_t full = probe::BlockSize;
        QCOMPARE(lengths, (std::vector<size_t>{full, full, full, full, size_t{shortLength}}));
        // The buffer it landed in still holds the first block's samples:
        // decoded whole, they would add that block's transfers again.
        QCOMPARE(r.text(), referenceText(rig.thread));
        QVERIFY(r.texts[4].count(';') < r.texts[3].count(';'));
    }

    void permissionDeniedFailsWithTheFix()
    {
        DiagnosticCatcher catcher;
        DeviceFaults f;
        f.denyOpen = true;
        CaptureRig rig({}, f);
        QVERIFY(!rig.opened);
        QCOMPARE(rig.device->lastError(), UsbError::Access);
        // A list can still show the probe it could not open.
        QVERIFY(!rig.device->name().empty());
        const CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 1);
        QCOMPARE(r.finished, 1);
        QVERIFY2(rig.thread.failureText().contains("60-morvek.rules"),
                 qPrintable(rig.thread.failureText()));
        const QStringList lines = catcher.warnings();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains("Permission denied"));
        QVERIFY(lines[0].contains("the morvek package installs it"));
        QVERIFY(lines[0].contains("udevadm"));
        // Nothing went over the wire.
        QVERIFY(!rig.device->calls().join(' ').contains("control"));
    }

    // Another program holds the interface, or the user may not claim it: the
    // idle firmware still answers its test (that needs no claim), but the
    // capture must fail with the reason, before anything is downloaded.
    void unclaimableInterfaceFailsWithTheReason_data()
    {
        QTest::addColumn<UsbError>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("busy") << UsbError::Busy << "in use by another program";
        QTest::newRow("no permission") << UsbError::Access << "60-morvek.rules";
    }
    void unclaimableInterfaceFailsWithTheReason()
    {
        QFETCH(UsbError, error);
        QFETCH(QString, reason);
        DiagnosticCatcher catcher;
        CaptureRig rig;
        warmUp(rig);
        DeviceFaults f;
        f.claimFails = error;
        rig.setFaults(f);
        const CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 1);
        const QString why = rig.thread.failureText();
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY2(!why.contains("stream endpoint"), qPrintable(why));
        // Neither the firmware test nor a download went over the wire.
        QCOMPARE(rig.device->calls(), QStringList({"cancel", "alt? -> 255"}));
    }

    // The reads are queued before "start streaming" goes out: a read that
    // cannot be queued ends the capture with the firmware still idle, ready
    // for the next one.
    void firstReadThatCannotBeQueuedLeavesTheProbeIdle()
    {
        CaptureRig rig;
        warmUp(rig);
        DeviceFaults f;
        f.refuseStreamRead = true;
        rig.setFaults(f);
        CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 1);
        QVERIFY2(rig.thread.failureText().contains("first read cannot be queued"),
                 qPrintable(rig.thread.failureText()));
        QCOMPARE(after(rig.device->calls(), "clear halt"), QStringList({"begin 86 92160 failed"}));

        // The next capture finds the firmware idle and needs no download.
        rig.device->clearCalls();
        r = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QCOMPARE(r.terminated, 0);
        QVERIFY(!rig.thread.firmwareDownloaded());
    }

    void fullSpeedProbeGetsAWarning_data()
    {
        QTest::addColumn<bool>("fullSpeed");
        QTest::newRow("full speed") << true;
        QTest::newRow("high speed") << false;
    }
    void fullSpeedProbeGetsAWarning()
    {
        QFETCH(bool, fullSpeed);
        DiagnosticCatcher catcher;
        SimProbeOptions options;
        options.speed = fullSpeed ? sim::BusSpeed::Full : sim::BusSpeed::High;
        CaptureRig rig(options);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 1));
        QVERIFY(r.ended);
        const QStringList lines = catcher.warnings().filter("full speed");
        QCOMPARE(lines.size(), fullSpeed ? 1 : 0);
        if (fullSpeed) {
            QVERIFY(lines[0].contains("76 %"));
        }
    }

    void stopRequestedBeforeTheStartTouchesNothing()
    {
        CaptureRig rig;
        rig.thread.requestStop();
        const CaptureResult r = runCapture(rig.thread, {});
        QVERIFY(r.ended);
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(rig.device->calls(), QStringList());
        QVERIFY(!rig.thread.stopRequested());
        QCOMPARE(rig.thread.failureText(), QString());
    }

    // The download is not cut short, and its priming packets are drained,
    // but the probe is never told to stream: it idles as after a stop.
    void stopDuringTheDownloadEndsBeforeTheStream()
    {
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        rig.device->beforeControl = [&](uint8_t request, uint16_t value) {
            if (request == probe::RequestLoadRam && value == 0x2000) {
                rig.thread.requestStop();
            }
        };
        const CaptureResult r = runCapture(rig.thread, {});
        rig.device->beforeControl = {};
        QVERIFY(r.ended);
        QCOMPARE(r.started, 0);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(rig.device->calls(), QStringList{"cancel"} + downloadCalls);
        QVERIFY(!rig.thread.stopRequested());

        // The next capture finds the firmware idle and its stream clean.
        rig.device->clearCalls();
        const CaptureResult next = runCapture(rig.thread, stopAfter(rig.thread, 2));
        QCOMPARE(next.started, 1);
        QCOMPARE(rig.device->calls().mid(0, 3),
                 QStringList({"cancel", "alt? -> 1", "control c0 00 0000 len 1 -> [02]"}));
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(mismatchWithTraffic(next.text(), *rig.library.traffic(0), 20), QString());
    }

    // A Stop that lands after a capture's run() has ended, while the thread
    // still counts as running, must not end the next capture before its
    // first block.
    void lateStopDoesNotEndTheNextCapture()
    {
        CaptureRig rig;
        rig.thread.stopAfterRun = true;
        CaptureResult r =
            runCapture(rig.thread, stopAfter(rig.thread, 1), 120000, StartBy::StartCapture);
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 1);
        QVERIFY(rig.thread.runningAfterRun);
        QVERIFY(rig.thread.stopRequested());

        rig.thread.stopAfterRun = false;
        r = runCapture(rig.thread, stopAfter(rig.thread, 3), 120000, StartBy::StartCapture);
        QVERIFY(r.ended);
        QCOMPARE(r.started, 1);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.texts.size(), 3);
    }

    // A Stop pressed while the capture is still opening the probe is kept:
    // the capture ends before its first block, before the stream starts or,
    // when the stop comes later, with the probe reset.
    void stopRightAfterStartCaptureIsKept()
    {
        CaptureRig rig;
        const CaptureResult r = runCapture(rig.thread, {}, 120000, StartBy::StartCapture,
                                           [&rig] { rig.thread.requestStop(); });
        QVERIFY(r.ended);
        QCOMPARE(r.texts.size(), 0);
        QCOMPARE(r.terminated, 0);
        const QStringList calls = rig.device->calls();
        if (calls.contains("begin 86 92160")) {
            QCOMPARE(after(calls, "begin"),
                     QStringList({"wait 100", "finish -> 92160", "cancel"}) + resetCalls);
        } else {
            QCOMPARE(countOf(calls, "control 40 d1 0000 len 0"), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestThread)
#include "tst_thread.moc"
