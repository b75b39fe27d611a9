// The GpifSampler image: its layout (reset jump, vectors, the autovector table
// on its page, the fill), the waveform it carries, and a rebuild from the
// sources that gives the committed bytes, every time.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ImageLayout.h"
#include "ProbeProtocol.h"

using namespace morvek::firmwaretest;
namespace probe = morvek::probe;

namespace {

constexpr int kJumpTable = 0x3F00;
constexpr int kJumpTableEntries = 46;
constexpr int kLjmp = 0x02;

// Runs firmware/build-image.cmake for the GpifSampler image into `dir`.
QByteArray buildGpifImage(const QString& dir, QString& log)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString output = dir + QStringLiteral("/GpifSampler.bix");
    process.start(
        QStringLiteral(MORVEK_CMAKE_COMMAND),
        {QStringLiteral("-DSDAS8051=" MORVEK_SDAS8051), QStringLiteral("-DSDLD=" MORVEK_SDLD),
         QStringLiteral("-DPACK_IMAGE=" MORVEK_PACK_IMAGE),
         QStringLiteral("-DSOURCE_DIR=" MORVEK_FIRMWARE_SOURCE_DIR),
         QStringLiteral("-DWORK_DIR=") + dir + QStringLiteral("/work"),
         QStringLiteral("-DOUTPUT=") + output, QStringLiteral("-DIMAGE=GpifSampler"),
         QStringLiteral("-P"), QStringLiteral(MORVEK_FIRMWARE_SOURCE_DIR "/build-image.cmake")});
    if (!process.waitForFinished(60000)) {
        log = QStringLiteral("build did not finish");
        return {};
    }
    log = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return readFile(output);
}

// The symbol table the linker wrote ("DEF name 0xADDR" lines).
QMap<QString, int> symbols(const QString& noiFile)
{
    QMap<QString, int> map;
    const QList<QByteArray> lines = readFile(noiFile).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() == 3 && parts[0] == "DEF") {
            bool ok = false;
            const int value = parts[2].toInt(&ok, 16);
            if (ok)
                map.insert(QString::fromLatin1(parts[1]), value);
        }
    }
    return map;
}

int jumpTarget(const QByteArray& image, int address)
{
    return byteAt(image, address) == kLjmp ? wordAt(image, address + 1) : -1;
}

} // namespace

class TestGpifImage : public QObject
{
    Q_OBJECT

private:
    QByteArray image_;
    QTemporaryDir builds_;
    QByteArray first_;
    QString log_;

    void requireBuild()
    {
        if (QStringLiteral(MORVEK_SDAS8051).isEmpty() || QStringLiteral(MORVEK_SDLD).isEmpty())
            QSKIP("SDCC (sdas8051, sdld) not found: the image cannot be rebuilt here");
        if (first_.isEmpty()) {
            QVERIFY(builds_.isValid());
            first_ = buildGpifImage(builds_.filePath(QStringLiteral("a")), log_);
            QVERIFY2(!first_.isEmpty(), qPrintable(log_));
        }
    }

private slots:
    void initTestCase()
    {
        image_ = morvek::test::embeddedImage(morvek::GpifFirmwareImagePath);
        QCOMPARE(image_.size(), probe::FirmwareImageSize);
    }

    void vectorsAndTable()
    {
        const int startup = jumpTarget(image_, 0x0000);
        QVERIFY(startup >= 0x0080 && startup < kJumpTable);
        // INT2 and INT4 jump to the table; the chip puts the source's offset
        // into the low byte, so the table must start a page.
        QCOMPARE(jumpTarget(image_, 0x0043), kJumpTable);
        QCOMPARE(jumpTarget(image_, 0x0053), kJumpTable);
        QCOMPARE(kJumpTable & 0xFF, 0);
        const int timer0 = jumpTarget(image_, 0x000B);
        QVERIFY(timer0 >= 0x0080 && timer0 < kJumpTable);
        // Table: LJMP + pad per entry; SUDAV, SUTOK, SUSPEND, URES, HSGRANT
        // and GPIFWF have handlers of their own, everything else returns at
        // once.
        const int ret = jumpTarget(image_, kJumpTable + 4 * 1);
        for (int e = 0; e < kJumpTableEntries; ++e) {
            const int at = kJumpTable + 4 * e;
            QVERIFY2(jumpTarget(image_, at) >= 0x0080, qPrintable(QString::number(e)));
            QCOMPARE(byteAt(image_, at + 3), uint8_t(0));
            const bool own = e == 0 || e == 2 || e == 3 || e == 4 || e == 5 || e == 0xB4 / 4;
            QCOMPARE(jumpTarget(image_, at) != ret, own);
        }
        QCOMPARE(byteAt(image_, ret), uint8_t(0x32)); // RETI
        for (int a = kJumpTable + 4 * kJumpTableEntries; a < probe::FirmwareImageSize; ++a)
            QCOMPARE(byteAt(image_, a), probe::FirmwareFillByte);
    }

    // The waveform template the firmware copies into WAVEDATA (S0's length
    // is the only byte the start request changes). Every state's output
    // enables are 0: CTL0..3 tri-stated (TRICTL = 1).
    void waveformTemplate()
    {
        const QByteArray expected = QByteArray::fromHex("0110ff0000c01007"
                                                        "0201100000000100"
                                                        "0000000000000000"
                                                        "003600000000363f");
        QCOMPARE(expected.size(), 32);
        QCOMPARE(image_.count(expected), 1);
    }

    void rebuildMatchesCommittedImage()
    {
        requireBuild();
        QCOMPARE(first_.size(), image_.size());
        QVERIFY2(first_ == image_, "resources/GpifSampler.bix is not what the sources build: run "
                                   "`cmake --build build --target gpif_firmware_image_update`");
    }

    void twoBuildsGiveTheSameBytes()
    {
        requireBuild();
        QString log;
        const QByteArray second = buildGpifImage(builds_.filePath(QStringLiteral("b")), log);
        QVERIFY2(!second.isEmpty(), qPrintable(log));
        QVERIFY(second == first_);
    }

    void symbolsMatchLayout()
    {
        requireBuild();
        const QMap<QString, int> sym =
            symbols(builds_.filePath(QStringLiteral("a/GpifSampler.noi")));
        QVERIFY2(sym.contains(QStringLiteral("isr_gpif_wf")), "no symbol table");
        QCOMPARE(jumpTarget(image_, 0x0000), sym.value(QStringLiteral("startup")));
        QCOMPARE(jumpTarget(image_, 0x000B), sym.value(QStringLiteral("isr_timer0")));
        QCOMPARE(jumpTarget(image_, kJumpTable + 0xB4), sym.value(QStringLiteral("isr_gpif_wf")));
        QCOMPARE(jumpTarget(image_, kJumpTable + 0x00),
                 sym.value(QStringLiteral("isr_setup_data")));
        QCOMPARE(jumpTarget(image_, kJumpTable + 0x04), sym.value(QStringLiteral("isr_return")));
    }
};

QTEST_APPLESS_MAIN(TestGpifImage)
#include "tst_gpif_image.moc"
