// The emulated-probe backend as a USB bus: plugging, unplugging and their
// notification, what a fresh probe looks like, failures on a probe that is
// gone, streaming reads that are waited on in pieces, and two device objects
// on one probe from two threads.
#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

#include "CaptureRig.h"

using namespace morvek;
using namespace morvek::test;

namespace {

// A capture leaves our firmware idle in the probe; then the probe is told to
// stream, with no read queued yet.
void streamByHand(CaptureRig& rig)
{
    const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 1));
    QCOMPARE(r.started, 1);
    int none = 0;
    QVERIFY(rig.inner->controlTransfer(probe::VendorOut, probe::RequestStartStreaming, 0, 0,
                                       nullptr, none));
}

} // namespace

class TestSimUsb : public QObject
{
    Q_OBJECT

private slots:
    void plugAndUnplugChangeTheList()
    {
        SimUsbLibrary library;
        QSignalSpy changed(&library, &UsbLibrary::devicesChanged);
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        QCOMPARE(device->deviceCount(), 0);
        QCOMPARE(library.plug(), 0);
        QCOMPARE(library.plug(), 1);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(device->deviceCount(), 2);

        QVERIFY(device->open(1));
        const uint8_t second = device->usbAddress();
        QVERIFY(device->open(0));
        const uint8_t first = device->usbAddress();
        QVERIFY(first != second);

        library.unplug(0);
        QCOMPARE(changed.count(), 3);
        QCOMPARE(device->deviceCount(), 1);
        // The open device held the unplugged probe.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unplugged"));
        QCOMPARE(device->altSetting(), uint8_t{0xFF});
        QCOMPARE(device->lastError(), UsbError::NoDevice);
        // The other probe moved up and kept its address.
        QVERIFY(device->open(0));
        QCOMPARE(device->usbAddress(), second);
        library.unplug(5); // no such probe: nothing happens
        QCOMPARE(changed.count(), 3);
    }

    // A window refreshes its list straight from the notification; the bus must
    // not still be locked then.
    void receiverMayAskForTheListWhileNotified()
    {
        SimUsbLibrary library;
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        QList<int> seen;
        connect(&library, &UsbLibrary::devicesChanged, this,
                [&] { seen.append(device->deviceCount()); });
        library.plug();
        library.plug();
        library.unplug(0);
        QCOMPARE(seen, (QList<int>{1, 2, 1}));
    }

    void unplugFromAnotherThreadIsNotifiedInTheLibrarysThread()
    {
        SimUsbLibrary library;
        library.plug();
        QThread* notifiedIn = nullptr;
        connect(&library, &UsbLibrary::devicesChanged, this,
                [&] { notifiedIn = QThread::currentThread(); });
        QSignalSpy changed(&library, &UsbLibrary::devicesChanged);
        std::thread other([&] { library.unplug(0); });
        other.join();
        QCOMPARE(library.probeCount(), 0);
        QVERIFY(changed.wait(5000));
        QCOMPARE(notifiedIn, QThread::currentThread());
    }

    // A capture thread that loses its probe notifies the library, which its
    // own thread may be destroying at that moment; the device objects outlive
    // it. The notification must neither reach the dead library nor stop it
    // from going. (The narrowest interleaving, the library going between the
    // unplug and its notification, is rare enough that only a sanitizer run
    // of many rounds meets it.)
    void libraryMayGoWhileACaptureLosesItsProbe()
    {
        for (int round = 0; round < 20; ++round) {
            auto library = std::make_unique<SimUsbLibrary>();
            library->plug();
            SimControls c;
            c.unplugDuringRead = true;
            library->setControls(0, c);
            const std::unique_ptr<UsbDevice> device = library->createDevice();
            QVERIFY(device->open(0));
            uint8_t block[512];
            QVERIFY(device->beginStreamRead(probe::StreamEndpoint, block, sizeof block));
            std::atomic<bool> go{false};
            std::thread capture([&] {
                while (!go.load()) {
                }
                device->waitStreamRead(10);
            });
            go.store(true);
            library.reset();
            capture.join();
            QCOMPARE(device->deviceCount(), 0);
            int length = 0;
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unplugged"));
            int64_t completedNs = 0;
            QVERIFY(!device->finishStreamRead(length, completedNs));
            QCOMPARE(device->lastError(), UsbError::NoDevice);
        }
        // Whatever was posted to the libraries died with them.
        QCoreApplication::processEvents();
    }

    void freshProbeIsAnUnprogrammedChip_data()
    {
        QTest::addColumn<bool>("fullSpeed");
        QTest::newRow("high speed") << false;
        QTest::newRow("full speed") << true;
    }
    void freshProbeIsAnUnprogrammedChip()
    {
        QFETCH(bool, fullSpeed);
        SimUsbLibrary library;
        SimProbeOptions options;
        options.speed = fullSpeed ? sim::BusSpeed::Full : sim::BusSpeed::High;
        library.plug(options);
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        QVERIFY(device->open(0));
        QCOMPARE(device->name(), std::string(probe::KnownProbes[0].name));
        QCOMPARE(device->speed(), fullSpeed ? UsbSpeed::Full : UsbSpeed::High);
        QCOMPARE(device->altSetting(), uint8_t{0});
        QCOMPARE(device->endpoints().size(), size_t{1}); // only the control endpoint
        QVERIFY(device->setAltSetting(probe::StreamAltSetting));
        QCOMPARE(device->altSetting(), probe::StreamAltSetting);
        const std::vector<EndpointInfo> endpoints = device->endpoints();
        QCOMPARE(endpoints.size(), size_t{7});
        const EndpointInfo stream = endpoints[probe::StreamEndpointIndex];
        QCOMPARE(stream.address, probe::StreamEndpoint);
        QCOMPARE(stream.transferType, uint8_t{2});
        QCOMPARE(stream.maxPacketSize, uint16_t(fullSpeed ? 64 : probe::PacketSize));
        device->close();
        QVERIFY(!device->isOpen());
        QCOMPARE(device->name(), std::string());
    }

    void generatedTrafficTakesTheBusMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("100k") << int(sim::I2cSpeed::Standard);
        QTest::newRow("400k") << int(sim::I2cSpeed::Fast);
        QTest::newRow("1M") << int(sim::I2cSpeed::FastPlus);
    }
    void generatedTrafficTakesTheBusMode()
    {
        QFETCH(int, mode);
        SimUsbLibrary library;
        SimProbeOptions options;
        options.i2cSpeed = static_cast<sim::I2cSpeed>(mode);
        options.traffic = SimTraffic::Saturated;
        library.plug(options);
        sim::TrafficSource* traffic = library.traffic(0);
        QVERIFY(traffic != nullptr);
        QCOMPARE(int(traffic->options().speed), mode);
        // A millisecond of bus time holds two transfers at 100 kHz, more the faster.
        for (uint64_t tick = 0; tick < 48000 * 4; tick += 2) {
            traffic->levelsAtTick48(tick);
        }
        QVERIFY(traffic->completedCount() >= uint64_t(mode == 0 ? 2 : 8));
    }

    void openBeyondTheListFails()
    {
        SimUsbLibrary library;
        library.plug();
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no probe number 1"));
        QVERIFY(!device->open(1));
        QCOMPARE(device->lastError(), UsbError::NoDevice);
        QVERIFY(!device->isOpen());
    }

    void streamReadWaitedOnInPiecesKeepsWhatArrived()
    {
        CaptureRig rig;
        UsbDevice& device = *rig.inner;
        streamByHand(rig);
        std::vector<uint8_t> block(probe::BlockSize);
        QVERIFY(device.beginStreamRead(probe::StreamEndpoint, block.data(), probe::BlockSize));
        int waits = 0;
        while (!device.waitStreamRead(10)) {
            QCOMPARE(device.lastError(), UsbError::Timeout);
            ++waits;
            QVERIFY(waits < 100);
        }
        QVERIFY(waits >= 8); // 99.84 ms of samples need ten 10 ms waits
        int length = 0;
        int64_t completedNs = 0;
        QVERIFY(device.finishStreamRead(length, completedNs));
        QCOMPARE(length, probe::BlockSize);
        // Nothing outstanding any more.
        QVERIFY(!device.waitStreamRead(10));
        QVERIFY(!device.finishStreamRead(length, completedNs));
        QCOMPARE(length, 0);
    }

    // Several reads queued at once complete in the order queued, one block
    // period apart on the probe's clock, which has passed the last of them;
    // more than the device's maximum is refused; a cancel drops them all,
    // and reads queued afterwards stream on.
    void streamReadsQueuedTogetherCompleteInOrder()
    {
        CaptureRig rig;
        UsbDevice& device = *rig.inner;
        streamByHand(rig);
        constexpr int Reads = UsbDevice::MaxStreamReads;
        std::vector<std::vector<uint8_t>> blocks(Reads + 1, std::vector<uint8_t>(probe::BlockSize));
        for (int i = 0; i < Reads; ++i) {
            QVERIFY(
                device.beginStreamRead(probe::StreamEndpoint, blocks[i].data(), probe::BlockSize));
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("outstanding already"));
        QVERIFY(
            !device.beginStreamRead(probe::StreamEndpoint, blocks[Reads].data(), probe::BlockSize));

        const double blockNs = probe::BlockMs * 1e6;
        const double packetNs = blockNs / probe::BlockPackets;
        int64_t previous = 0;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(device.waitStreamRead(probe::StreamWaitMs));
            int length = 0;
            int64_t completedNs = 0;
            QVERIFY(device.finishStreamRead(length, completedNs));
            QCOMPARE(length, probe::BlockSize);
            QVERIFY(completedNs <= device.streamClockNs());
            if (i > 0) {
                QVERIFY2(std::abs(completedNs - previous - blockNs) < packetNs,
                         qPrintable(QString::number(completedNs - previous)));
            }
            previous = completedNs;
        }

        // A wait that gives up leaves part of the oldest read filled; the
        // cancel drops it and the five behind it.
        QVERIFY(!device.waitStreamRead(10));
        QCOMPARE(device.lastError(), UsbError::Timeout);
        device.cancelStreamRead();
        QVERIFY(!device.waitStreamRead(10));
        int length = 0;
        int64_t completedNs = 0;
        QVERIFY(!device.finishStreamRead(length, completedNs));
        QCOMPARE(length, 0);

        QVERIFY(device.beginStreamRead(probe::StreamEndpoint, blocks[0].data(), probe::BlockSize));
        QVERIFY(device.waitStreamRead(probe::StreamWaitMs));
        QVERIFY(device.finishStreamRead(length, completedNs));
        QCOMPARE(length, probe::BlockSize);
        QVERIFY(completedNs > previous);
    }

    // A busy host: the reads it had queued fill while it is away, and only
    // once they are full does the probe run out of room.
    void busyHostFillsTheQueuedReadsFirst_data()
    {
        QTest::addColumn<double>("busyMs");
        QTest::addColumn<bool>("overrun");
        QTest::newRow("two reads' worth") << 2 * probe::BlockMs << false;
        QTest::newRow("longer than both") << 2 * probe::BlockMs + 20 << true;
    }
    void busyHostFillsTheQueuedReadsFirst()
    {
        QFETCH(double, busyMs);
        QFETCH(bool, overrun);
        CaptureRig rig;
        UsbDevice& device = *rig.inner;
        streamByHand(rig);
        std::vector<uint8_t> first(probe::BlockSize);
        std::vector<uint8_t> second(probe::BlockSize);
        QVERIFY(device.beginStreamRead(probe::StreamEndpoint, first.data(), probe::BlockSize));
        QVERIFY(device.beginStreamRead(probe::StreamEndpoint, second.data(), probe::BlockSize));
        const int64_t start = device.streamClockNs();
        SimControls c;
        c.hostBusyMs = busyMs;
        rig.setControls(c);
        // Both are complete without a further wait running the probe.
        QVERIFY(device.waitStreamRead(0));
        const int64_t back = device.streamClockNs();
        QVERIFY2(std::abs((back - start) / 1e6 - busyMs) < 0.01,
                 qPrintable(QString::number(back - start)));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(device.waitStreamRead(0));
            int length = 0;
            int64_t completedNs = 0;
            QVERIFY(device.finishStreamRead(length, completedNs));
            QCOMPARE(length, probe::BlockSize);
            QVERIFY(completedNs <= back);
        }
        QCOMPARE(rig.controls().hostBusyMs, 0.0);
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(rig.library.probe(0).overruns() > 0, overrun);
    }

    void listingAndCaptureShareAProbeFromTwoThreads()
    {
        CaptureRig rig;
        const std::unique_ptr<UsbDevice> listing = rig.library.createDevice();
        std::atomic<bool> listingDone{false};
        int listed = 0;
        const CaptureResult r = runCapture(rig.thread, [&](int n) {
            if (n == 1) {
                // Let the interface thread list while blocks keep arriving.
                std::thread([&] {
                    for (int i = 0; i < 200; ++i) {
                        if (listing->deviceCount() == 1 && listing->open(0) &&
                            !listing->name().empty() && listing->altSetting() == 1) {
                            ++listed;
                        }
                        listing->close();
                    }
                    listingDone = true;
                }).detach();
            }
            if (listingDone && n >= 3) {
                rig.thread.requestStop();
            }
        });
        QVERIFY(r.ended);
        QTRY_VERIFY(listingDone.load());
        QCOMPARE(listed, 200);
        QCOMPARE(r.terminated, 0);
        QCOMPARE(r.text(), referenceText(rig.thread));
    }
};

QTEST_GUILESS_MAIN(TestSimUsb)
#include "tst_simusb.moc"
