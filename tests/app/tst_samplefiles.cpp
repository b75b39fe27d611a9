// The waveform's samples and their files: raw samples opened into the
// window at the rate asked (the recorder's own, where it kept one), their
// events in the window as morvek-cli decodes them (boxes in the waveform,
// the link to the log, the Devices pane), the disk limit of the samples kept
// as a setting, and Save raw samples as writing the kept samples, or the
// part between the markers, as a raw file, a VCD (as morvek-cli convert
// writes it) or a session file sigrok-cli reads, also while a capture goes
// on; and its errors with no file left behind.
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdint>
#include <vector>

#include <sys/resource.h>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "DevicesPane.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "RawRecorder.h"
#include "RegistersView.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "TransferEvent.h"
#include "WaveformView.h"
#include "WindowSamples.h"

namespace {

constexpr double GpifRate = 4e6;

// Transfers on FD0 (SDA) and FD1 (SCL), `half` samples a half bit, to the
// address 0x50 with bytes that count up, idle between them.
std::vector<uint8_t> busSamples(int transfers, int half)
{
    std::vector<uint8_t> out;
    int sda = 1;
    int scl = 1;
    const auto hold = [&](int n) {
        out.insert(out.end(), size_t(n), uint8_t(sda | scl << 1 | 0xFC));
    };
    const auto clock = [&](int bit) {
        sda = bit;
        hold(half);
        scl = 1;
        hold(half);
        scl = 0;
    };
    for (int t = 0; t < transfers; ++t) {
        hold(40 * half + t % 7);
        sda = 0;
        hold(half);
        scl = 0;
        hold(half);
        for (const int value : {0xA0, 0x10 + t % 200}) {
            for (int bit = 7; bit >= 0; --bit) {
                clock((value >> bit) & 1);
            }
            clock(0);
        }
        sda = 0;
        hold(half);
        scl = 1;
        hold(half);
        sda = 1;
        hold(half);
    }
    return out;
}

// Register traffic on FD0 (SDA) and FD1 (SCL), `half` samples a half bit,
// in turns: a write of a pointer and a value to 0x50, a write of the
// pointer then a repeated start and a read of one byte (NACKed by the
// reader, as a last byte is), and a write to 0x42, which no device answers.
std::vector<uint8_t> registerTraffic(int transfers, int half)
{
    std::vector<uint8_t> out;
    int sda = 1;
    int scl = 1;
    const auto hold = [&](int n) {
        out.insert(out.end(), size_t(n), uint8_t(sda | scl << 1 | 0xFC));
    };
    const auto clock = [&](int bit) {
        sda = bit;
        hold(half);
        scl = 1;
        hold(half);
        scl = 0;
    };
    const auto byte = [&](int value, bool nack) {
        for (int bit = 7; bit >= 0; --bit) {
            clock((value >> bit) & 1);
        }
        clock(nack ? 1 : 0);
    };
    const auto start = [&] {
        sda = 1;
        hold(half);
        scl = 1;
        hold(half);
        sda = 0;
        hold(half);
        scl = 0;
        hold(half);
    };
    for (int t = 0; t < transfers; ++t) {
        hold(20 * half + t % 5);
        start();
        switch (t % 3) {
        case 0:
            byte(0xA0, false);
            byte(t % 16, false);
            byte(0x30 + t % 64, false);
            break;
        case 1:
            byte(0xA0, false);
            byte((t + 5) % 16, false);
            start();
            byte(0xA1, false);
            byte(0x80 + t % 64, true);
            break;
        default:
            byte(0x42 << 1, true);
            break;
        }
        sda = 0;
        hold(half);
        scl = 1;
        hold(half);
        sda = 1;
        hold(half);
    }
    return out;
}

// What morvek-cli writes for `arguments`, empty (with a warning) when it
// failed.
QByteArray cliOutput(const QStringList& arguments)
{
    QProcess cli;
    cli.start(QStringLiteral(MORVEK_CLI), arguments);
    if (!cli.waitForFinished(30000) || cli.exitCode() != 0) {
        qWarning("morvek-cli %s failed: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                 cli.readAllStandardError().constData());
        return {};
    }
    return cli.readAllStandardOutput();
}

QString lineText(const LogView& log, qint64 line)
{
    const qint64 start = log.store().lineStart(line);
    return QString::fromUtf8(log.store().bytes(start, log.store().lineEnd(line) - start));
}

// A NACK box's fill over the base colour.
bool reddish(QRgb pixel)
{
    return qRed(pixel) > qBlue(pixel) + 50 && qRed(pixel) > qGreen(pixel) + 20;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray bytesOf(const std::vector<uint8_t>& samples, size_t from, size_t to)
{
    return QByteArray(reinterpret_cast<const char*>(samples.data() + from), qsizetype(to - from));
}

} // namespace

class TestSampleFiles : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void openRawSamples_data();
    void openRawSamples();
    void openRawSamplesCancelled();
    void openRawSamplesWhileCapturing();
    void blocksDuringTheReadComeAfterIt();
    void openRawSamplesTextCancelled();
    void openedRawEventsAreTheCommandLines_data();
    void openedRawEventsAreTheCommandLines();
    void openedRawWaveformShowsAndLinks_data();
    void openedRawWaveformShowsAndLinks();
    void openedRawEventsGoOnCancel();
    void longFileTransfersFindTheirLines();
    void clearLogDuringARawLoad();
    void diskLimitIsASetting();
    void keptNoteSaysWhereSamplesBegin();
    void saveRawSamples_data();
    void saveRawSamples();
    void saveWhileCapturing();
    void saveCancelled();
    void saveErrorsLeaveNoFile_data();
    void saveErrorsLeaveNoFile();

private:
    // A file of `samples` as Record raw samples writes it at `rate` (its
    // side file beside it), or without a side file when `rate` is 0.
    QString recordedFile(const QString& name, const std::vector<uint8_t>& samples, double rate);
    // Opens `path` through File > Open raw samples at the rate proposed and
    // waits for its text.
    void openRaw(const QString& path);
    // The rows of the _data() tables of an opened file's events: the
    // register traffic as a raw file at 923 kS/s (no side file) and at
    // 24 MS/s (recorded), opened.
    void rawRates();
    QString openRegisterTraffic();
    // A click on the transfer of `starts[pick]` in the waveform selects
    // its line; a click on a line below shows its transfer.
    void clickBothWays(const std::vector<uint64_t>& starts, size_t pick);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<morvek::SimUsbLibrary> library_;
    std::unique_ptr<ScriptedMorvek> window_;
};

void TestSampleFiles::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    library_ = std::make_unique<morvek::SimUsbLibrary>(/*paced=*/false);
    window_ = std::make_unique<ScriptedMorvek>(*library_);
    window_->show();
}

void TestSampleFiles::cleanup()
{
    // The panes some tests show go as they were: the window keeps them
    // shown or not for the next one, the other tests' too.
    for (const char* dock : {"dockWaveform", "dockDevices"}) {
        window_->widget<QDockWidget>(dock)->hide();
    }
    window_.reset();
    library_.reset();
    dir_.reset();
    QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
        .remove(QStringLiteral("samples/diskLimit"));
}

QString TestSampleFiles::recordedFile(const QString& name, const std::vector<uint8_t>& samples,
                                      double rate)
{
    const QString path = dir_->filePath(name);
    if (rate > 0) {
        morvek::RawRecorder recorder;
        QString reason;
        if (!recorder.start(path, reason)) {
            qWarning("cannot record: %s", qPrintable(reason));
            return QString();
        }
        // In blocks, as the feed hands them over.
        for (size_t at = 0; at < samples.size(); at += 65536) {
            if (!recorder.write(samples.data() + at, std::min<size_t>(65536, samples.size() - at),
                                rate, 0, 1, 1'700'000'000'000'000'000)) {
                return QString();
            }
        }
        recorder.stop();
        return path;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytesOf(samples, 0, samples.size())) != qint64(samples.size())) {
        return QString();
    }
    return path;
}

void TestSampleFiles::openRaw(const QString& path)
{
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpenRaw")->trigger();
    QTRY_VERIFY(window_->widget<QProgressBar>("progressBarLoad")->isHidden());
}

void TestSampleFiles::openRawSamples_data()
{
    QTest::addColumn<double>("recorded"); // 0: no side file
    QTest::addColumn<double>("answer");   // 0: the rate proposed
    QTest::addColumn<double>("proposed");
    QTest::addColumn<double>("rate");
    QTest::newRow("recorded: its rate proposed") << GpifRate << 0.0 << GpifRate << GpifRate;
    QTest::newRow("recorded, another rate given") << GpifRate << 2e6 << GpifRate << 2e6;
    QTest::newRow("no side file: 923 kS/s proposed")
        << 0.0 << 0.0 << morvek::probe::SampleRateHz << morvek::probe::SampleRateHz;
    QTest::newRow("no side file, a rate given")
        << 0.0 << 24e6 << morvek::probe::SampleRateHz << 24e6;
}

void TestSampleFiles::openRawSamples()
{
    QFETCH(double, recorded);
    QFETCH(double, answer);
    QFETCH(double, proposed);
    QFETCH(double, rate);
    const std::vector<uint8_t> samples = busSamples(300, 5);
    const QString path = recordedFile(QStringLiteral("bus.raw"), samples, recorded);
    QVERIFY(!path.isEmpty());
    window_->log()->setPlainText(QStringLiteral("before\n"));
    if (answer > 0) {
        window_->rateAnswers = {answer};
    }
    openRaw(path);
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    QCOMPARE(window_->rateQuestions.size(), 1);
    QCOMPARE(window_->rateQuestions[0].first, proposed);
    QCOMPARE(window_->rateQuestions[0].second, recorded > 0);
    QVERIFY(window_->openStarts.last().endsWith(QLatin1String(".raw")));

    // The samples, exactly, at the rate chosen; the recorder's start time.
    const morvek::SampleStore& store = window_->sampleStore();
    QCOMPARE(store.size(), uint64_t(samples.size()));
    QCOMPARE(store.captures().back().rate, rate);
    QCOMPARE(store.captures().back().startNs, recorded > 0 ? 1'700'000'000'000'000'000 : 0);
    std::vector<uint8_t> back(samples.size());
    QVERIFY(store.read(0, back.size(), back.data()));
    QVERIFY(back == samples);
    // And the text decoded from them, as a dropped raw file is.
    const QString text = window_->log()->toPlainText();
    QVERIFY(!text.contains(QLatin1String("before")));
    QCOMPARE(text.count(QStringLiteral("A0 10 ")), 2);
    QVERIFY(window_->statusBar()->currentMessage().contains(
        QStringLiteral("bus.raw: raw samples decoded at %1 samples a second")
            .arg(rate, 0, 'f', 0)));
}

void TestSampleFiles::openRawSamplesCancelled()
{
    const std::vector<uint8_t> samples = busSamples(10, 5);
    const QString path = recordedFile(QStringLiteral("bus.raw"), samples, GpifRate);
    window_->log()->setPlainText(QStringLiteral("kept\n"));
    window_->rateAnswers = {0};
    openRaw(path);
    QCOMPARE(window_->rateQuestions.size(), 1);
    QCOMPARE(window_->sampleStore().size(), uint64_t(0));
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("kept\n"));
    // A file that is not there: said, nothing loaded.
    window_->openAnswers = {dir_->filePath(QStringLiteral("none.raw"))};
    window_->widget<QAction>("actionOpenRaw")->trigger();
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->sampleStore().size(), uint64_t(0));
}

// The capture's blocks that arrive while the file is read go on after it,
// as a capture of their own at the capture's rate.
void TestSampleFiles::openRawSamplesWhileCapturing()
{
    const std::vector<uint8_t> samples = busSamples(20000, 5);
    const QString path = recordedFile(QStringLiteral("bus.raw"), samples, GpifRate);
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    const morvek::SampleStore& store = window_->sampleStore();
    QTRY_VERIFY_WITH_TIMEOUT(store.size() > 1'000'000, 60000);
    openRaw(path);
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    QTRY_VERIFY_WITH_TIMEOUT(store.size() > samples.size() + 500'000, 60000);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle, 20000);

    // After the clear: the running capture (no samples yet), the file, the
    // capture going on.
    const std::vector<morvek::SampleStore::Capture>& captures = store.captures();
    QCOMPARE(captures.size(), size_t(3));
    QCOMPARE(captures[0].rate, morvek::probe::SampleRateHz);
    QCOMPARE(captures[1].first, uint64_t(0));
    QCOMPARE(captures[1].rate, GpifRate);
    QCOMPARE(captures[2].first, uint64_t(samples.size()));
    QCOMPARE(captures[2].rate, morvek::probe::SampleRateHz);
    // Timed on from where the clear left it: no sample came between.
    QVERIFY(captures[0].startNs > 0);
    QCOMPARE(captures[2].startNs, captures[0].startNs);
    std::vector<uint8_t> back(samples.size());
    QVERIFY(store.read(0, back.size(), back.data()));
    QVERIFY(back == samples);

    // The events the same way: the file's whole between the capture's, which
    // waited for its end.
    std::vector<morvek::TransferEvent> marks;
    std::vector<uint64_t> startsIn(3, 0);
    window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (e[i].kind == morvek::EventKind::Capture) {
                marks.push_back(e[i]);
            } else if (e[i].kind == morvek::EventKind::Start && !marks.empty() &&
                       marks.size() <= 3) {
                ++startsIn[marks.size() - 1];
            }
        }
    });
    QCOMPARE(marks.size(), size_t(3));
    QCOMPARE(marks[0].captureRate(), morvek::probe::SampleRateHz);
    QCOMPARE(marks[1].captureRate(), GpifRate);
    QCOMPARE(marks[2].captureRate(), morvek::probe::SampleRateHz);
    QCOMPARE(startsIn[1], uint64_t(20000));
    QVERIFY(startsIn[2] > 0);
}

// What the window's events bring while a long file is read (its progress
// lets them run): the capture's blocks wait for the file's end.
void TestSampleFiles::blocksDuringTheReadComeAfterIt()
{
    const std::vector<uint8_t> samples = busSamples(3000, 5);
    const QString path = recordedFile(QStringLiteral("bus.raw"), samples, GpifRate);
    morvek::WindowSamples window;
    const std::vector<uint8_t> live = busSamples(50, 4);
    morvek::FeedBlock block;
    block.samples = live.data();
    block.length = int(live.size());
    block.sampleRate = 1e6;
    block.newStream = true;
    block.startNs = 5'000'000'000;
    block.firstNs = block.startNs;
    window.block(block);
    block.newStream = false;
    morvek::RawLoadOptions options;
    int calls = 0;
    options.progress = [&](uint64_t, uint64_t) {
        // Two blocks in the middle of the file.
        if (calls++ == 0) {
            window.block(block);
            window.block(block);
        }
        return true;
    };
    const morvek::RawLoadResult result = window.loadRaw(path.toStdString(), options);
    QVERIFY(result.ok);
    QVERIFY(calls > 0);
    window.block(block);

    const morvek::SampleStore& store = window.store();
    const std::vector<morvek::SampleStore::Capture>& captures = store.captures();
    QCOMPARE(captures.size(), size_t(3));
    QCOMPARE(captures[1].first, uint64_t(live.size()));
    QCOMPARE(captures[1].rate, GpifRate);
    QCOMPARE(captures[2].first, uint64_t(live.size() + samples.size()));
    QCOMPARE(captures[2].rate, 1e6);
    QCOMPARE(captures[2].startNs, 5'000'000'000 + int64_t(live.size()) * 1000);
    std::vector<uint8_t> expected = live;
    expected.insert(expected.end(), samples.begin(), samples.end());
    for (int k = 0; k < 3; ++k) {
        expected.insert(expected.end(), live.begin(), live.end());
    }
    QCOMPARE(store.size(), uint64_t(expected.size()));
    std::vector<uint8_t> back(expected.size());
    QVERIFY(store.read(0, back.size(), back.data()));
    QVERIFY(back == expected);
}

// Cancel on the text's read puts the log before the file back, and the
// file's samples go with it.
void TestSampleFiles::openRawSamplesTextCancelled()
{
    const std::vector<uint8_t> samples = busSamples(200000, 5);
    const QString path = recordedFile(QStringLiteral("big.raw"), samples, GpifRate);
    window_->log()->setPlainText(QStringLiteral("before\n"));
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpenRaw")->trigger();
    QCOMPARE(window_->sampleStore().size(), uint64_t(samples.size()));
    auto* progress = window_->widget<QProgressBar>("progressBarLoad");
    QVERIFY(!progress->isHidden());
    window_->widget<QPushButton>("pushButtonCancelLoad")->click();
    QTRY_VERIFY(progress->isHidden());
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("before\n"));
    QCOMPARE(window_->sampleStore().size(), uint64_t(0));
    QVERIFY(window_->errors.isEmpty());
}

void TestSampleFiles::rawRates()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("half"); // samples a half bit
    QTest::addColumn<bool>("recorded");
    QTest::newRow("923 kS/s, no side file") << morvek::probe::SampleRateHz << 4 << false;
    QTest::newRow("24 MS/s, recorded") << 24e6 << 30 << true;
}

QString TestSampleFiles::openRegisterTraffic()
{
    QFETCH(double, rate);
    QFETCH(int, half);
    QFETCH(bool, recorded);
    const QString path =
        recordedFile(QStringLiteral("regs.raw"), registerTraffic(300, half), recorded ? rate : 0);
    if (path.isEmpty()) {
        return path;
    }
    window_->resize(1200, 900);
    window_->findChild<QDockWidget*>(QStringLiteral("dockWaveform"))->show();
    window_->findChild<QDockWidget*>(QStringLiteral("dockDevices"))->show();
    window_->log()->setPlainText(QStringLiteral("before\n"));
    window_->rateAnswers = {rate};
    openRaw(path);
    window_->devicesPane()->showNow();
    return path;
}

void TestSampleFiles::openedRawEventsAreTheCommandLines_data()
{
    rawRates();
}

// The events of an opened raw file are those morvek-cli decodes from it,
// and the Devices pane shows what morvek-cli devices finds.
void TestSampleFiles::openedRawEventsAreTheCommandLines()
{
    QFETCH(double, rate);
    // The rate from the side file, or the probe's own without one, as the
    // window takes it.
    const QString path = openRegisterTraffic();
    QVERIFY(!path.isEmpty());
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));

    const QByteArray csv = cliOutput(
        {QStringLiteral("decode"), path, QStringLiteral("--format"), QStringLiteral("csv")});
    QVERIFY(csv.count('\n') > 300);
    // Beside the window's own row that begins each capture, with its rate.
    QList<QByteArray> events =
        QByteArray::fromStdString(window_->captureEvents().render(morvek::OutputFormat::Csv))
            .split('\n');
    QVERIFY(events.size() > 2);
    const QByteArray capture = events.takeAt(1);
    QVERIFY2(
        capture.startsWith("0.0") && capture.contains(",capture,,,") &&
            capture.contains(QByteArray::number(qRound64(rate)) + " samples/s SDA FD0 SCL FD1"),
        capture.constData());
    QCOMPARE(events.join('\n'), csv);
    // The statistics count them too.
    QCOMPARE(window_->captureEvents().stats().transfers(), uint64_t(300));
    // And the annotated view shows them, after the line of the capture.
    window_->widget<QAction>("actionAnnotations")->setChecked(true);
    QVERIFY(window_->showsAnnotations());
    const QByteArray annotated = cliOutput(
        {QStringLiteral("decode"), path, QStringLiteral("--format"), QStringLiteral("annotated")});
    QVERIFY(annotated.count('\n') >= 300);
    const QByteArray shown = window_->log()->toPlainText().toUtf8();
    const qsizetype firstLine = shown.indexOf('\n') + 1;
    QVERIFY2(shown.left(firstLine).contains(" capture: "), shown.left(firstLine).constData());
    QCOMPARE(shown.mid(firstLine), annotated);
    window_->widget<QAction>("actionAnnotations")->setChecked(false);

    const QList<QByteArray> rows = cliOutput({QStringLiteral("devices"), path,
                                              QStringLiteral("--format"), QStringLiteral("csv")})
                                       .split('\n');
    const QList<QByteArray> header = rows[0].split(',');
    QTableWidget* table = window_->devicesPane()->table();
    QCOMPARE(table->rowCount(), 2);
    int compared = 0;
    for (const QByteArray& row : rows.mid(1)) {
        if (row.isEmpty()) {
            continue;
        }
        const QList<QByteArray> fields = row.split(',');
        const auto field = [&](const char* name) {
            return QString::fromUtf8(fields.value(int(header.indexOf(name))));
        };
        int at = -1;
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text().toUInt(nullptr, 16) ==
                field("address").toUInt(nullptr, 16)) {
                at = r;
            }
        }
        QVERIFY2(at >= 0, qPrintable(field("address")));
        QCOMPARE(table->item(at, 2)->text(), field("transfers"));
        QCOMPARE(table->item(at, 3)->text(), field("bytes_written"));
        QCOMPARE(table->item(at, 4)->text(), field("bytes_read"));
        QCOMPARE(table->item(at, 5)->text(), field("address_nacks"));
        QCOMPARE(table->item(at, 6)->text(), field("data_nacks"));
        QVERIFY(qAbs(table->item(at, 7)->text().toDouble() - field("first_seen_s").toDouble()) <
                1e-6);
        QVERIFY(qAbs(table->item(at, 8)->text().toDouble() - field("last_seen_s").toDouble()) <
                1e-6);
        ++compared;
    }
    QCOMPARE(compared, 2);

    // The registers of 0x50 in the grid, as morvek-cli regs finds them.
    const QList<QByteArray> regs =
        cliOutput({QStringLiteral("regs"), path, QStringLiteral("--address"),
                   QStringLiteral("0x50"), QStringLiteral("--format"), QStringLiteral("csv")})
            .split('\n');
    const QList<QByteArray> regsHeader = regs[0].split(',');
    QVERIFY(window_->devicesPane()->selectDevice(0x50));
    morvek::RegisterGridModel* grid = window_->devicesPane()->registersView()->grid();
    int cells = 0;
    for (const QByteArray& row : regs.mid(1)) {
        if (row.isEmpty()) {
            continue;
        }
        const QList<QByteArray> fields = row.split(',');
        const uint reg = fields.value(int(regsHeader.indexOf("register"))).toUInt(nullptr, 16);
        const QString value = QString::fromUtf8(fields.value(int(regsHeader.indexOf("value"))));
        QCOMPARE(grid->index(int(reg / morvek::RegisterGridModel::Columns),
                             int(reg % morvek::RegisterGridModel::Columns))
                     .data(Qt::DisplayRole)
                     .toString(),
                 value.mid(2));
        ++cells;
    }
    QCOMPARE(cells, 16);
}

void TestSampleFiles::openedRawWaveformShowsAndLinks_data()
{
    rawRates();
}

// The waveform of an opened raw file draws its NACKs, and a click on a
// transfer selects its line of the log, and the other way round.
void TestSampleFiles::openedRawWaveformShowsAndLinks()
{
    QFETCH(double, rate);
    QFETCH(int, half);
    QVERIFY(!openRegisterTraffic().isEmpty());
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    // Where the events are, from the event decoder itself: the window's
    // indexes are one on, past its Capture event.
    const std::vector<uint8_t> samples = registerTraffic(300, half);
    morvek::EventDecoder decoder(rate);
    std::vector<morvek::TransferEvent> decoded;
    decoder.decode(samples.data(), samples.size(), 0, 1, decoded);
    decoder.finish(decoded);
    std::vector<uint64_t> starts;
    std::vector<morvek::TransferEvent> bytes;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].kind == morvek::EventKind::Start) {
            starts.push_back(i + 1);
        } else if (decoded[i].isByte()) {
            bytes.push_back(decoded[i]);
        }
    }
    QCOMPARE(starts.size(), size_t(300));
    WaveformView* view = window_->waveform();
    QVERIFY(view->isVisible());

    // An address byte nobody answered, some way into the file, and a byte
    // 0x50 answered before it: each a box about a hundred columns wide.
    const auto boxReddish = [&](const morvek::TransferEvent& byte) {
        view->setView(double(byte.sample) - double(byte.count) * 0.2, double(byte.count) / 100);
        const QImage image =
            view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int from = int(view->columnOf(double(byte.sample))) + 2;
        const int to = int(view->columnOf(double(byte.sample + byte.count))) - 2;
        const int y = view->highRow(0) + 1;
        const QRgb sda = view->traceColour(0).rgb();
        int n = 0;
        for (int x = from; x < to; ++x) {
            n += reddish(image.pixel(x, y)) || image.pixel(x, y) == sda ? 1 : 0;
        }
        return std::pair<int, int>(n, to - from);
    };
    int nacked = -1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i].nack() && bytes[i].value == 0x42 << 1 && i > 60 && nacked < 0) {
            nacked = int(i);
        }
    }
    QVERIFY(nacked > 0);
    const auto [red, width] = boxReddish(bytes[size_t(nacked)]);
    QVERIFY(width > 80);
    QCOMPARE(red, width);
    const auto [ackRed, ackWidth] = boxReddish(bytes[size_t(nacked) - 3]);
    QVERIFY(ackWidth > 80);
    QVERIFY(ackRed < ackWidth / 4);

    // A click on a transfer: the file's text gives each transfer a line.
    for (const size_t pick : {size_t(7), size_t(150), size_t(280)}) {
        clickBothWays(starts, pick);
    }
}

void TestSampleFiles::clickBothWays(const std::vector<uint64_t>& starts, size_t pick)
{
    WaveformView* view = window_->waveform();
    const int middle =
        WaveformView::LabelWidth + (view->viewport()->width() - WaveformView::LabelWidth) / 2 + 4;
    const QPoint onTrace(middle, view->highRow(0) + 4);
    LogView* log = window_->log();
    QVERIFY(view->showTransfer(starts[pick]));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onTrace);
    QVERIFY(log->hasSelection());
    const qint64 line = log->store().lineOf(log->cursorPosition());
    QCOMPARE(line, qint64(pick));
    QCOMPARE(log->selectedText(), lineText(*log, line));
    QVERIFY(log->selectedText().endsWith(QLatin1Char(';')));

    // And a click on a line a few below shows that transfer.
    QTest::keyClick(view, Qt::Key_Home);
    log->setCursorPosition(log->store().lineStart(line + 5));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5),
                        log->viewport()->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(log->viewport(), &release);
    uint64_t shown = 0;
    QVERIFY(view->transferAt(view->sampleAt(middle), shown));
    QCOMPARE(shown, starts[pick + 5]);
}

// A file whose text comes in several pieces: each piece's events begin on
// its first line, so that transfers far into the file find their lines.
void TestSampleFiles::longFileTransfersFindTheirLines()
{
    const std::vector<uint8_t> samples = registerTraffic(200000, 2);
    const QString path = recordedFile(QStringLiteral("long.raw"), samples, 0);
    window_->resize(1200, 900);
    window_->findChild<QDockWidget*>(QStringLiteral("dockWaveform"))->show();
    openRaw(path);
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    // More than one piece of text.
    QVERIFY(window_->log()->store().size() > 2 * (qint64(1) << 20));
    std::vector<uint64_t> starts;
    uint64_t index = 0;
    window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (e[i].kind == morvek::EventKind::Start) {
                starts.push_back(index);
            }
        }
    });
    QCOMPARE(starts.size(), size_t(200000));
    for (const size_t pick : {size_t(1000), size_t(90001), size_t(150002), size_t(199990)}) {
        clickBothWays(starts, pick);
    }
}

// Cancel while a long file's events come in: the log before it is back,
// and none of the file's events, devices or statistics stay.
void TestSampleFiles::openedRawEventsGoOnCancel()
{
    const std::vector<uint8_t> samples = registerTraffic(150000, 5);
    const QString path = recordedFile(QStringLiteral("big.raw"), samples, GpifRate);
    window_->log()->setPlainText(QStringLiteral("before\n"));
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpenRaw")->trigger();
    auto* progress = window_->widget<QProgressBar>("progressBarLoad");
    QVERIFY(!progress->isHidden());
    QTRY_VERIFY(window_->captureEvents().count() > 1000);
    window_->devicesPane()->showNow();
    QVERIFY(window_->devicesPane()->table()->rowCount() > 0);
    QVERIFY(!progress->isHidden());
    window_->widget<QPushButton>("pushButtonCancelLoad")->click();
    QTRY_VERIFY(progress->isHidden());
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("before\n"));
    // Nothing of the file comes late either.
    QTest::qWait(200);
    QCOMPARE(window_->captureEvents().count(), uint64_t(0));
    QCOMPARE(window_->captureEvents().stats().transfers(), uint64_t(0));
    window_->devicesPane()->showNow();
    QCOMPARE(window_->devicesPane()->table()->rowCount(), 0);
    QVERIFY(window_->errors.isEmpty());
}

void TestSampleFiles::clearLogDuringARawLoad()
{
    const std::vector<uint8_t> samples = registerTraffic(150000, 5);
    const QString path = recordedFile(QStringLiteral("cleared.raw"), samples, GpifRate);
    window_->openAnswers = {path};
    window_->widget<QAction>("actionOpenRaw")->trigger();
    auto* progress = window_->widget<QProgressBar>("progressBarLoad");
    QVERIFY(!progress->isHidden());
    QTRY_VERIFY(window_->captureEvents().count() > 1000);
    window_->widget<QPushButton>("pushButtonClearLog")->click();
    QVERIFY(progress->isHidden());
    // Nothing of the file comes after the clear: no text, events or samples.
    QTest::qWait(200);
    QCOMPARE(window_->log()->toPlainText(), QString());
    QCOMPARE(window_->captureEvents().count(), uint64_t(0));
    QCOMPARE(window_->sampleStore().size(), uint64_t(0));
    window_->devicesPane()->showNow();
    QCOMPARE(window_->devicesPane()->table()->rowCount(), 0);
    QVERIFY(window_->errors.isEmpty());
}

void TestSampleFiles::diskLimitIsASetting()
{
    const qint64 GiB = qint64(1) << 30;
    QCOMPARE(window_->sampleStore().diskLimit(), 4 * GiB);
    window_->diskLimitAnswers = {-1};
    window_->widget<QAction>("actionDiskLimit")->trigger();
    QCOMPARE(window_->sampleStore().diskLimit(), 4 * GiB);
    window_->diskLimitAnswers = {GiB};
    window_->widget<QAction>("actionDiskLimit")->trigger();
    QCOMPARE(window_->sampleStore().diskLimit(), GiB);
    QCOMPARE(QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
                 .value(QStringLiteral("samples/diskLimit"))
                 .toLongLong(),
             GiB);
    // The next window keeps it.
    window_.reset();
    window_ = std::make_unique<ScriptedMorvek>(*library_);
    QCOMPARE(window_->sampleStore().diskLimit(), GiB);
}

void TestSampleFiles::keptNoteSaysWhereSamplesBegin()
{
    morvek::SampleStore::Options options;
    options.tempFolder = dir_->path().toStdString();
    options.diskFloor.bytes = 0;
    options.segmentBytes = 16 * 1024;
    options.ramBudget = 64 * 1024;
    morvek::SampleStore store(options);
    morvek::CaptureEvents events(1e6);
    WaveformView view(store, events);
    view.resize(800, 200);
    // 12:00:00 local time.
    const QDateTime noon(QDate(2027, 1, 3), QTime(12, 0));
    store.beginCapture(1e6, noon.toMSecsSinceEpoch() * 1'000'000);
    const std::vector<uint8_t> samples = busSamples(3000, 3);
    store.append(samples.data(), samples.size());
    view.dataChanged();
    QCOMPARE(view.keptNote(), QString());
    const QImage all = view.viewport()->grab().toImage();

    store.setDiskLimit(16 * 1024);
    QVERIFY(store.keptFrom() > 0);
    view.dataChanged();
    const QString note = view.keptNote();
    // The first sample kept, to the millisecond from the capture's start,
    // and its time of day.
    QVERIFY(store.keptFrom() > 100'000 && store.keptFrom() < 999'000);
    QCOMPARE(note, QStringLiteral("Samples kept from %1 ms (12:00:00) on")
                       .arg(double(store.keptFrom()) / 1e3, 0, 'f', 0));
    // Said under the traces, at the left.
    const QImage dropped = view.viewport()->grab().toImage();
    const int h = view.fontMetrics().height();
    const QRect corner(WaveformView::LabelWidth, dropped.height() - h, 100, h);
    int differ = 0;
    for (int y = corner.top(); y <= corner.bottom(); ++y) {
        for (int x = corner.left(); x <= corner.right(); ++x) {
            differ += dropped.pixel(x, y) != all.pixel(x, y) ? 1 : 0;
        }
    }
    QVERIFY(differ > 20);
}

void TestSampleFiles::saveRawSamples_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("filter"); // the type chosen in the dialog
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("between"); // the markers set
    QTest::newRow("raw, all") << "all.raw" << 0 << "all.raw" << false;
    QTest::newRow("raw, A to B") << "part.raw" << 0 << "part.raw" << true;
    QTest::newRow("raw, by the filter") << "part" << 0 << "part.raw" << true;
    QTest::newRow("vcd, all") << "all.vcd" << 1 << "all.vcd" << false;
    QTest::newRow("vcd by its name, raw filter") << "part.vcd" << 0 << "part.vcd" << true;
    QTest::newRow("vcd, by the filter") << "part" << 1 << "part.vcd" << true;
    QTest::newRow("session, all") << "all.sr" << 2 << "all.sr" << false;
    QTest::newRow("session, A to B") << "part.sr" << 2 << "part.sr" << true;
}

void TestSampleFiles::saveRawSamples()
{
    QFETCH(QString, name);
    QFETCH(int, filter);
    QFETCH(QString, saved);
    QFETCH(bool, between);
    const std::vector<uint8_t> samples = busSamples(2000, 5);
    openRaw(recordedFile(QStringLiteral("bus.raw"), samples, GpifRate));
    QVERIFY(window_->errors.isEmpty());
    size_t from = 0;
    size_t to = samples.size();
    if (between) {
        // B before A: the part between them all the same.
        from = 123457;
        to = 654321;
        window_->waveform()->setMarker(0, double(to));
        window_->waveform()->setMarker(1, double(from));
    }
    const QByteArray expected = bytesOf(samples, from, to);
    window_->saveAnswers = {dir_->filePath(name)};
    window_->saveTypeAnswers = {filter};
    window_->widget<QAction>("actionSaveRaw")->trigger();
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    QCOMPARE(window_->lastSaveFilters.size(), 3);
    const QString path = dir_->filePath(saved);
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(window_->statusBar()->currentMessage(),
             QStringLiteral("Samples saved to %1: %2").arg(path).arg(to - from));

    // The reference: the part as a raw file, converted by the command line.
    const QString reference = dir_->filePath(QStringLiteral("reference.raw"));
    QFile file(reference);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(expected), qint64(expected.size()));
    file.close();
    if (saved.endsWith(QLatin1String(".raw"))) {
        QCOMPARE(readAll(path), expected);
        // With its rate, pins and start, as the recorder keeps them.
        morvek::RawInfo info;
        std::string why;
        QCOMPARE(morvek::readRawInfo(QFile::encodeName(path).toStdString(), info, why),
                 morvek::RawInfoStatus::Read);
        QCOMPARE(info.rate, GpifRate);
        QCOMPARE(info.sdaBit, 0);
        QCOMPARE(info.sclBit, 1);
        // The side file keeps microseconds.
        QCOMPARE(info.startNs / 1000, (1'700'000'000'000'000'000 + int64_t(from) * 250) / 1000);
    } else if (saved.endsWith(QLatin1String(".vcd"))) {
        QProcess cli;
        cli.start(QStringLiteral(MORVEK_CLI),
                  {QStringLiteral("convert"), reference, QStringLiteral("--to"),
                   QStringLiteral("vcd"), QStringLiteral("--rate"), QStringLiteral("4M")});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(readAll(path), cli.readAllStandardOutput());
    } else {
        const QString sigrok = QStandardPaths::findExecutable(QStringLiteral("sigrok-cli"));
        if (sigrok.isEmpty()) {
            QSKIP("sigrok-cli is not installed (Debian package sigrok-cli): the session file "
                  "is not checked");
        }
        QProcess show;
        show.start(sigrok, {QStringLiteral("-i"), path, QStringLiteral("--show")});
        QVERIFY(show.waitForFinished(30000));
        const QString shown = QString::fromUtf8(show.readAllStandardOutput());
        QVERIFY2(shown.contains(QLatin1String("Samplerate: 4000000")), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("Logic sample count: %1").arg(to - from)),
                 qPrintable(shown));
        QProcess binary;
        binary.start(sigrok,
                     {QStringLiteral("-i"), path, QStringLiteral("-O"), QStringLiteral("binary")});
        QVERIFY(binary.waitForFinished(30000));
        QCOMPARE(binary.exitCode(), 0);
        QVERIFY(binary.readAllStandardOutput() == expected);
    }
}

// The emulated probe goes on streaming into the store through the save:
// the file is the samples that were kept when it began.
void TestSampleFiles::saveWhileCapturing()
{
    window_->widget<QAction>("actionWaveform")->trigger();
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    const morvek::SampleStore& store = window_->sampleStore();
    QTRY_VERIFY_WITH_TIMEOUT(store.size() > 6'000'000, 60000);
    // Nothing runs between this copy and the save's start.
    const uint64_t first = store.keptFrom();
    const uint64_t size = store.size();
    QByteArray expected(qsizetype(size - first), '\0');
    QVERIFY(store.read(first, size_t(size - first), reinterpret_cast<uint8_t*>(expected.data())));
    const QString path = dir_->filePath(QStringLiteral("live.raw"));
    window_->saveAnswers = {path};
    window_->widget<QAction>("actionSaveRaw")->trigger();
    QVERIFY2(window_->errors.isEmpty(), qPrintable(window_->errors.value(0).second));
    const uint64_t grown = store.size();
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle, 20000);
    QVERIFY(readAll(path) == expected);
    // Blocks were taken while the file was written.
    QVERIFY2(grown > size, qPrintable(QStringLiteral("%1 -> %2").arg(size).arg(grown)));
}

void TestSampleFiles::saveCancelled()
{
    const std::vector<uint8_t> samples = busSamples(120000, 5);
    openRaw(recordedFile(QStringLiteral("bus.raw"), samples, GpifRate));
    const QStringList before = QDir(dir_->path()).entryList(QDir::Files);
    const QString path = dir_->filePath(QStringLiteral("cancelled.vcd"));
    window_->saveAnswers = {path};
    // Cancel as soon as the progress shows.
    QTimer cancel;
    cancel.setInterval(0);
    bool shown = false;
    connect(&cancel, &QTimer::timeout, this, [&] {
        if (auto* dialog =
                window_->findChild<QProgressDialog*>(QStringLiteral("progressDialogSave"))) {
            shown = true;
            dialog->findChild<QPushButton*>()->click();
            cancel.stop();
        }
    });
    cancel.start();
    window_->widget<QAction>("actionSaveRaw")->trigger();
    QVERIFY(shown);
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), before);
    QVERIFY(!window_->statusBar()->currentMessage().contains(QLatin1String("saved")));
}

void TestSampleFiles::saveErrorsLeaveNoFile_data()
{
    QTest::addColumn<QString>("where"); // under the test's folder, or absolute
    QTest::addColumn<bool>("writeFails");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such folder") << "none/x.raw" << false << "No such file";
    QTest::newRow("a read-only file system") << "/proc/x.raw" << false << "";
    QTest::newRow("the disk takes no more") << "big.sr" << true << "too large";
    QTest::newRow("the disk takes no more, raw") << "big.raw" << true << "too large";
}

void TestSampleFiles::saveErrorsLeaveNoFile()
{
    QFETCH(QString, where);
    QFETCH(bool, writeFails);
    QFETCH(QString, reason);
    // Nothing to save yet: said so.
    window_->saveAnswers = {dir_->filePath(QStringLiteral("empty.raw"))};
    window_->widget<QAction>("actionSaveRaw")->trigger();
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].second, QStringLiteral("There are no samples to save there."));
    QVERIFY(!QFileInfo::exists(dir_->filePath(QStringLiteral("empty.raw"))));
    window_->errors.clear();

    const std::vector<uint8_t> samples = busSamples(2000, 5);
    openRaw(recordedFile(QStringLiteral("bus.raw"), samples, GpifRate));
    const QStringList before = QDir(dir_->path()).entryList(QDir::Files);
    const QString path = where.startsWith(QLatin1Char('/')) ? where : dir_->filePath(where);
    window_->saveAnswers = {path};
    struct rlimit old = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (writeFails) {
        // Writes past 64 KiB fail with EFBIG, as a full disk fails them.
        struct rlimit small = old;
        small.rlim_cur = 65536;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    window_->widget<QAction>("actionSaveRaw")->trigger();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(window_->errors.size(), 1);
    QVERIFY2(window_->errors[0].second.contains(reason), qPrintable(window_->errors[0].second));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".json")));
    // Nor a file of its own beside it.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), before);
}

QTEST_MAIN(TestSampleFiles)
#include "tst_samplefiles.moc"
