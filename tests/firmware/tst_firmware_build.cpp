// Building the firmware image: the packing tool places bytes at their
// absolute addresses and refuses bad input, and a rebuild from the sources
// gives the committed image byte for byte, every time.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ImageLayout.h"
#include "ProbeProtocol.h"

using namespace morvek::firmwaretest;
namespace probe = morvek::probe;

namespace {

// Runs the packing tool and the firmware build as child processes and compares the files they
// leave with expected bytes. The pack tests write a small Intel HEX text to a temporary directory
// and look at the tool's exit code, error output and image. The rebuild tests share two builds
// made on first demand by requireBuilds(), which each of them calls before it touches the images
// or the linker's symbol file. The first build is then compared with the committed image, with the
// second build and with its own symbols.
struct PackResult
{
    // Stays -1 when the tool could not be run to its end. packRefuses() does not mistake that for
    // a refusal, because the error text is then empty and lacks the expected reason.
    int exitCode = -1;
    QByteArray image; // empty when no file was written
    QByteArray errors;
};

// The default size of 64 makes 0x3F the last valid address, so the test records can reach the
// image's end with short addresses.
PackResult pack(const QByteArray& ihx, int size = 64, int fill = 0xAA)
{
    PackResult result;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return result;
    }
    const QString in = dir.filePath(QStringLiteral("in.ihx"));
    const QString out = dir.filePath(QStringLiteral("out.bix"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly)) {
        return result;
    }
    file.write(ihx);
    // Closing flushes the buffered text to disk; the tool opens the file by name and could
    // otherwise read an incomplete input.
    file.close();
    QProcess process;
    process.start(QStringLiteral(MORVEK_PACK_IMAGE),
                  {in, out, QString::number(size), QString::number(fill)});
    if (!process.waitForFinished(10000)) {
        return result;
    }
    result.exitCode = process.exitCode();
    result.errors = process.readAllStandardError();
    // Must be read before the return, which deletes the temporary directory. When the tool wrote
    // no file, readFile() gives an empty array.
    result.image = readFile(out);
    return result;
}

QByteArray filled(int size, int fill)
{
    return QByteArray(size, char(fill));
}

// A QByteArray and not a plain literal, so that the + in the data rows joins strings.
const QByteArray EndRecord = ":00000001FF\n";

// Runs firmware/build-image.cmake into `dir`; returns the image, empty on
// failure (with the output in `log`).
QByteArray buildImage(const QString& dir, QString& log)
{
    QProcess process;
    // Puts the error output into the same stream, so the log shows a tool's message next to the
    // build step it belongs to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString output = dir + QStringLiteral("/IoBurstRead.bix");
    // The -D definitions have to precede -P, since CMake only passes on to the script those that
    // come before it.
    process.start(QStringLiteral(MORVEK_CMAKE_COMMAND),
                  {QStringLiteral("-DSDAS8051=" MORVEK_SDAS8051),
                   QStringLiteral("-DSDLD=" MORVEK_SDLD),
                   QStringLiteral("-DPACK_IMAGE=" MORVEK_PACK_IMAGE),
                   QStringLiteral("-DSOURCE_DIR=" MORVEK_FIRMWARE_SOURCE_DIR),
                   QStringLiteral("-DWORK_DIR=") + dir + QStringLiteral("/work"),
                   QStringLiteral("-DOUTPUT=") + output, QStringLiteral("-P"),
                   QStringLiteral(MORVEK_FIRMWARE_SOURCE_DIR "/build-image.cmake")});
    if (!process.waitForFinished(60000)) {
        log = QStringLiteral("build did not finish");
        return {};
    }
    log = QString::fromLocal8Bit(process.readAll());
    // The exit code means nothing after a crash, so the exit status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return {};
    }
    return readFile(output);
}

} // namespace

class TestFirmwareBuild : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object: the symbol tests read a/work/IoBurstRead.noi long after
    // the build has ended.
    QTemporaryDir builds_;
    QByteArray first_;
    QByteArray second_;
    QString buildLog_;

    void requireBuilds()
    {
        if (QStringLiteral(MORVEK_SDAS8051).isEmpty() || QStringLiteral(MORVEK_SDLD).isEmpty()) {
            QSKIP("SDCC (sdas8051, sdld) not found: the image cannot be rebuilt here; "
                  "install the sdcc package to compare it with the committed one");
        }
        // A non-empty first image marks the builds as made, so later tests reuse them instead of
        // running the tools again.
        if (first_.isEmpty()) {
            QVERIFY(builds_.isValid());
            first_ = buildImage(builds_.filePath(QStringLiteral("a")), buildLog_);
            QVERIFY2(!first_.isEmpty(), qPrintable(buildLog_));
            // Uses a directory of its own, so nothing left by the first build can be picked up and
            // make the two images agree.
            second_ = buildImage(builds_.filePath(QStringLiteral("b")), buildLog_);
            QVERIFY2(!second_.isEmpty(), qPrintable(buildLog_));
        }
    }

private slots:
    void packPlacesBytes_data()
    {
        QTest::addColumn<QByteArray>("ihx");
        QTest::addColumn<QByteArray>("expected");

        // The record holds three bytes for 0x0010. Its checksum makes the sum of all its bytes
        // zero modulo 256: 03 + 10 + 02 + 80 is 95, and 100 - 95 is 6B.
        QByteArray at16 = filled(64, 0xAA);
        at16[0x10] = char(0x02);
        at16[0x11] = char(0x00);
        at16[0x12] = char(0x80);
        // Nothing at 0x0000: the bytes must not slide to the start.
        QTest::newRow("no byte at address 0") << (":03001000020080"
                                                  "6B\n" +
                                                  EndRecord)
                                              << at16;

        // 0x00 at 0x3F differs from the fill 0xAA, so a stored zero is told apart from an address
        // that was left out.
        QByteArray two = filled(64, 0xAA);
        two[0x00] = char(0x32);
        two[0x3F] = char(0x00);
        QTest::newRow("first and last byte")
            << (":0100000032CD\n:01003F0000C0\n" + EndRecord) << two;

        QTest::newRow("CR LF line ends")
            << QByteArray(":0100000032CD\r\n:01003F0000C0\r\n:00000001FF\r\n") << two;
        QTest::newRow("end record only") << EndRecord << filled(64, 0xAA);
    }

    void packPlacesBytes()
    {
        QFETCH(QByteArray, ihx);
        QFETCH(QByteArray, expected);
        const PackResult r = pack(ihx);
        QVERIFY2(r.exitCode == 0, r.errors.constData());
        QCOMPARE(r.image.toHex(), expected.toHex());
    }

    void packUsesGivenSizeAndFill()
    {
        // Both values differ from the defaults of pack(), so a tool that ignored its arguments
        // would fail here.
        const PackResult r = pack(":0100000032CD\n" + EndRecord, 16384, 0x5C);
        QCOMPARE(r.exitCode, 0);
        QByteArray expected = filled(16384, 0x5C);
        expected[0] = char(0x32);
        QCOMPARE(r.image, expected);
    }

    void packRefuses_data()
    {
        QTest::addColumn<QByteArray>("ihx");
        QTest::addColumn<QString>("reason");
        // 0x40 is the first address past a 64-byte image. The next row starts at 0x3F, still
        // inside, and only its second byte falls outside.
        QTest::newRow("byte beyond the image") << (":01004000328D\n" + EndRecord) << "outside";
        QTest::newRow("record crossing the end") << (":02003F003200"
                                                     "8D\n" +
                                                     EndRecord)
                                                 << "outside";
        // The second record covers 0x0F and 0x10 and gives 0x10 the same 32 as the first: a
        // repeated address is refused even when the values agree.
        QTest::newRow("byte defined twice")
            << (":0100100032BD\n:02000F000032BD\n" + EndRecord) << "twice";
        QTest::newRow("bad checksum") << (":0100000032CC\n" + EndRecord) << "checksum";
        // Announces two data bytes and carries one. CC is the right checksum for these bytes, so
        // only the length can be the reason for the refusal.
        QTest::newRow("length disagrees") << (":0200000032CC\n" + EndRecord) << "malformed";
        QTest::newRow("not hex") << (":01000000G2CD\n" + EndRecord) << "malformed";
        QTest::newRow("no end record") << QByteArray(":0100000032CD\n") << "end record";
        QTest::newRow("record after the end") << (EndRecord + ":0100000032CD\n") << "malformed";
        // A well-formed record of type 04, which sets the upper address bits; the tool must refuse
        // it, not skip it.
        QTest::newRow("extended address") << (":020000040001F9\n" + EndRecord) << "unsupported";
    }

    void packRefuses()
    {
        QFETCH(QByteArray, ihx);
        QFETCH(QString, reason);
        const PackResult r = pack(ihx);
        QVERIFY(r.exitCode != 0);
        // A failing exit code is not enough: an output file left behind could be taken for a good
        // image.
        QVERIFY2(r.image.isEmpty(), "an image was written although the input is bad");
        QVERIFY2(QString::fromLatin1(r.errors).contains(reason), r.errors.constData());
    }

    void rebuildMatchesCommittedImage()
    {
        requireBuilds();
        const QByteArray committed = morvek::test::embeddedImage(morvek::FirmwareImagePath);
        QCOMPARE(committed.size(), probe::FirmwareImageSize);
        QCOMPARE(first_.size(), probe::FirmwareImageSize);
        if (first_ != committed) {
            for (int i = 0; i < committed.size(); ++i) {
                if (first_[i] != committed[i]) {
                    QFAIL(qPrintable(QStringLiteral("first difference at 0x%1; run the "
                                                    "firmware_image_update target")
                                         .arg(i, 4, 16, QLatin1Char('0'))));
                }
            }
        }
    }

    void twoBuildsGiveTheSameBytes()
    {
        // Compares the builds with each other and not with the committed image, so output that
        // varies from run to run shows even when that image is out of date.
        requireBuilds();
        QCOMPARE(second_.size(), first_.size());
        QVERIFY(second_ == first_);
    }

    // The linker's symbol table against what the layout tests infer from the
    // bytes alone.
    void symbolsMatchLayout_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("referencedAt"); // an LJMP whose target is the symbol
        QTest::newRow("reset jump") << "startup" << 0x0000;
        QTest::newRow("resume vector") << "isr_resume" << 0x0033;
        QTest::newRow("setup data") << "isr_setup_data" << 0x3F00;
        QTest::newRow("start of frame") << "isr_start_of_frame" << 0x3F04;
        QTest::newRow("setup token") << "isr_setup_token" << 0x3F08;
        QTest::newRow("suspend") << "isr_suspend" << 0x3F0C;
        QTest::newRow("USB reset") << "isr_usb_reset" << 0x3F10;
        QTest::newRow("high-speed grant") << "isr_high_speed" << 0x3F14;
        QTest::newRow("EP0ACK returns") << "isr_return" << 0x3F18;
        // Entry 45, the last of the table: 0x3F00 + 4 * 45 = 0x3FB4. It shares its target with
        // EP0ACK at entry 6.
        QTest::newRow("GPIFWF returns") << "isr_return" << 0x3FB4;
    }

    void symbolsMatchLayout()
    {
        QFETCH(QString, symbol);
        QFETCH(int, referencedAt);
        requireBuilds();
        const auto symbols = readSymbols(builds_.filePath(QStringLiteral("a/IoBurstRead.noi")));
        QVERIFY2(symbols.contains(symbol), qPrintable(symbol));
        QCOMPARE(byteAt(first_, referencedAt), uint8_t(0x02));
        QCOMPARE(wordAt(first_, referencedAt + 1), symbols.value(symbol));
    }

    void samplingLoopSymbol()
    {
        requireBuilds();
        const auto symbols = readSymbols(builds_.filePath(QStringLiteral("a/IoBurstRead.noi")));
        QVERIFY(symbols.contains(QStringLiteral("sampling_loop")));
        const int entry = findSamplingLoop(first_);
        QCOMPARE(entry, symbols.value(QStringLiteral("sampling_loop")));
        const auto labels = loopLabels(first_, entry);
        QVERIFY(!labels.isEmpty());
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            if (it.key() == QLatin1String("end")) {
                continue;
            }
            QVERIFY2(symbols.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(symbols.value(it.key()), it.value());
        }
    }
};

QTEST_GUILESS_MAIN(TestFirmwareBuild)
#include "tst_firmware_build.moc"
