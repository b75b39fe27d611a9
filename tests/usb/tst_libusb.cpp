// The libusb backend on whatever machine runs the tests. Without USB (no
// /dev/bus/usb, as in containers) libusb cannot start and the bus must look
// empty; with USB but no probe it must look empty as well.
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include "LibUsbLibrary.h"
#include "Thread.h"

using namespace morvek;

// Checks the libusb backend through its public calls, with no probe needed. Each test that uses
// the backend makes its own LibUsbLibrary and takes a device from it. The tests then check how
// that device fails: the return value, the error code, the lengths reset to 0, and at the end a
// whole capture thread run on it. Tests that need an empty bus skip themselves when a probe is
// counted. The udev test touches no device and compares the packaged rules file with the table of
// known probes.
class TestLibUsb : public QObject
{
    Q_OBJECT

private slots:
    void busWithoutProbesCountsNone()
    {
        // Locals are destroyed in reverse order, so the device goes before its library here;
        // deviceMayOutliveTheLibrary covers the other order.
        LibUsbLibrary library;
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        // Whether libusb starts at all without usbfs depends on its version;
        // either way there is nothing to count.
        if (QFileInfo::exists("/dev/bus/usb") && device->deviceCount() > 0) {
            QSKIP("a probe is attached to this machine");
        }
        QCOMPARE(device->deviceCount(), 0);
        QVERIFY(!device->open(0));
        QCOMPARE(device->lastError(), UsbError::NoDevice);
        QVERIFY(!device->lastErrorText().empty());
        QVERIFY(!device->isOpen());
        QCOMPARE(device->name(), std::string());
    }

    void closedDeviceRefusesEveryOperation()
    {
        LibUsbLibrary library;
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        // Each ignoreMessage stands for one warning, and the test fails if it never comes. So the
        // three of them also check that these three calls warn.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No probe is open"));
        QCOMPARE(device->altSetting(), uint8_t{0xFF});
        uint8_t byte = 0;
        int length = 1;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No probe is open"));
        QVERIFY(!device->controlTransfer(probe::VendorIn, probe::RequestFirmwareTest, 0, 0, &byte,
                                         length));
        QCOMPARE(length, 0);
        QCOMPARE(device->lastError(), UsbError::NotOpen);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No probe is open"));
        QVERIFY(!device->beginStreamRead(probe::StreamEndpoint, &byte, 1));
        QVERIFY(!device->waitStreamRead(10));
        // Set back to 1 so that the 0 checked below must come from finishStreamRead and not from
        // the failed control transfer.
        length = 1;
        int64_t completedNs = 0;
        QVERIFY(!device->finishStreamRead(length, completedNs));
        QCOMPARE(length, 0);
        QVERIFY(device->cancelStreamRead().empty());
        // The completion clock is the process's monotonic one, open or not.
        const int64_t before = device->streamClockNs();
        QVERIFY(before > 0);
        QVERIFY(device->streamClockNs() >= before);
        // Closing a device that was never open, and closing it twice, must do no harm.
        device->close();
        device->close();
        QVERIFY(device->endpoints().empty());
    }

    void deviceMayOutliveTheLibrary()
    {
        auto library = std::make_unique<LibUsbLibrary>();
        const std::unique_ptr<UsbDevice> device = library->createDevice();
        library.reset();
        if (device->deviceCount() > 0) {
            QSKIP("a probe is attached to this machine");
        }
        QVERIFY(!device->open(0));
        QCOMPARE(device->lastError(), UsbError::NoDevice);
        device->close();
        QVERIFY(!device->isOpen());
    }

    // The rule that lets users open probes must name every ID the backend
    // treats as a probe, in udev's lower-case hexadecimal.
    void udevRuleCoversEveryKnownProbe()
    {
        QFile rules(QStringLiteral(MORVEK_SOURCE_DIR "/packaging/60-morvek.rules"));
        QVERIFY(rules.open(QIODevice::ReadOnly | QIODevice::Text));
        QStringList lines;
        for (const QString& line : QString::fromUtf8(rules.readAll()).split('\n')) {
            if (!line.trimmed().startsWith('#') && !line.trimmed().isEmpty()) {
                lines << line;
            }
        }
        // Equal counts, together with the search for each ID below, also catch a leftover rule for
        // an ID that is not in the table.
        QCOMPARE(lines.size(), qsizetype(std::size(probe::KnownProbes)));
        for (const probe::ProbeId& id : probe::KnownProbes) {
            // Padded to four digits, as the rule compares text: 0x4b4 must become 04b4.
            const QString vendor = QStringLiteral("%1").arg(id.vendor, 4, 16, QLatin1Char('0'));
            const QString product = QStringLiteral("%1").arg(id.product, 4, 16, QLatin1Char('0'));
            const QRegularExpression rule(
                QStringLiteral("^SUBSYSTEM==\"usb\", .*ATTR\\{idVendor\\}==\"%1\", "
                               "ATTR\\{idProduct\\}==\"%2\", TAG\\+=\"uaccess\"$")
                    .arg(vendor, product));
            QVERIFY2(!lines.filter(rule).isEmpty(), qPrintable(vendor + ":" + product));
        }
    }

    void captureWithoutProbeReportsTheFailure()
    {
        LibUsbLibrary library;
        const std::unique_ptr<UsbDevice> device = library.createDevice();
        if (device->deviceCount() > 0) {
            QSKIP("a probe is attached to this machine");
        }
        Thread thread;
        thread.deviceObject = device.get();
        QSignalSpy started(&thread, &Thread::started);
        QSignalSpy terminated(&thread, &Thread::terminated);
        QSignalSpy finished(&thread, &QThread::finished);
        thread.start();
        QVERIFY(thread.wait(10000));
        // The event loop runs here until the finished signal has been counted, in case it arrives
        // after wait() has returned.
        QTRY_COMPARE(finished.count(), 1);
        // QThread's own started signal would have fired by now, so a count of 0 shows that Thread
        // has its own, left unsent when the device cannot be opened.
        QCOMPARE(started.count(), 0);
        QCOMPARE(terminated.count(), 1);
        QVERIFY(!thread.failureText().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLibUsb)
#include "tst_libusb.moc"
