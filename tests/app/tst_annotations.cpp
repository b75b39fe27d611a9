// The window's second look at a capture: the annotated lines in place of the
// log text and back, the Statistics window during a capture, Save as in the
// event formats (in the background too), and the raw samples recorded beside
// the log. One capture on
// the emulated probe (recorded raw) serves every case; the raw file is the
// reference, decoded here as morvek-cli decodes it.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "BusStats.h"
#include "CaptureEvents.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "EventsSnapshot.h"
#include "LogFileSaver.h"
#include "ProbeProtocol.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "StatisticsWindow.h"
#include "TransferPlaces.h"
#include "WindowFeed.h"

namespace {

// An upper limit, not a delay: the waits end as soon as their condition holds.
constexpr int CaptureTimeoutMs = 20000;

// A file that cannot be opened reads as empty, so callers have to check the size or contents to
// notice.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString lineOf(const LogView& log, qint64 line)
{
    const qint64 start = log.store().lineStart(line);
    return QString::fromUtf8(log.store().bytes(start, log.store().lineEnd(line) - start));
}

// An annotated line ("0.001005 S 50 W ACK C5 ACK Sr 50 R ACK 37 NACK P  [99.2
// kHz]") as the log text shows the same transfer ("A0 C5 , A1 37 ;").
QString asLogText(const QString& annotated)
{
    const QStringList tokens = annotated.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList out;
    for (qsizetype i = 1; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        if (token == QLatin1String("S") || token == QLatin1String("Sr")) {
            if (token == QLatin1String("Sr")) {
                out << QStringLiteral(",");
            }
            if (i + 2 >= tokens.size()) {
                break;
            }
            const int address = tokens[i + 1].toInt(nullptr, 16);
            const int read = tokens[i + 2] == QLatin1String("R") ? 1 : 0;
            out << QStringLiteral("%1").arg(address * 2 + read, 2, 16, QLatin1Char('0')).toUpper();
            i += 2;
        } else if (token == QLatin1String("P")) {
            out << QStringLiteral(";");
            break;
        } else if (token != QLatin1String("ACK") && token != QLatin1String("NACK")) {
            out << token;
        }
    }
    return out.join(QLatin1Char(' '));
}

// What the event writer makes of the first `upTo` events kept, fed to it
// straight, as one file.
std::string writtenDirectly(const morvek::CaptureEvents& events, morvek::OutputFormat format,
                            uint64_t upTo = std::numeric_limits<uint64_t>::max())
{
    const auto writer = morvek::makeFormatter(format, events.formatOptions());
    std::string out;
    uint64_t seen = 0;
    events.forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        const size_t taken = size_t(std::min<uint64_t>(n, upTo - std::min(upTo, seen)));
        writer->write(e, taken, out);
        seen += n;
    });
    writer->finish(out);
    return out;
}

} // namespace

class TestAnnotations : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void statisticsUpdateDuringTheCapture();
    void theWindowKeepsTheRecordedSamples();
    void rawRecordingDecodesToTheLogText();
    void annotationsReplaceTheLogTextAndBack();
    void smbusChecksInTheAnnotationsAndStatistics();
    void annotationsKeepTheTransferAtTheTop();
    void saveAsWritesTheFormat_data();
    void saveAsWritesTheFormat();
    void annotationsFollowANewCapture();
    void clearLogDropsTheEvents();
    void eventsPastTheMemoryBudgetRenderTheSame_data();
    void eventsPastTheMemoryBudgetRenderTheSame();
    void aLaterCaptureKeepsThePauseBeforeIt();
    void theWindowTakesSamplesOnlyForARecording();
    void openSwitchesBackToTheLogText();
    void savesKeepTheCapturesAtEveryRate();
    void backgroundSaveWritesWhatTheWriterWrites_data();
    void backgroundSaveWritesWhatTheWriterWrites();
    void unreadableEventsFailTheSave();
    void saveAsInTheBackground_data();
    void saveAsInTheBackground();
    void thePlacesOfALongLogGoToAFile();

private:
    QAction* action(const char* name) { return window_->widget<QAction>(name); }
    void capture(int lines);
    // What the event writer makes of the recorded samples, as a file's decode
    // does, with the window's time base.
    std::string reference(morvek::OutputFormat format, bool smbus = false) const;
    // The recorded samples' events and how many samples they span.
    std::vector<morvek::TransferEvent> recordedEvents(uint64_t& samples) const;
    // The first event the window keeps: the Capture event of its first capture.
    morvek::TransferEvent firstKept() const;

    // Declared before window_, which is constructed on a reference to it, so the library also
    // outlives the window in default destruction.
    std::unique_ptr<morvek::SimUsbLibrary> library_;
    std::unique_ptr<ScriptedMorvek> window_;
    QTemporaryDir dir_;
    QString rawPath_;
};

void TestAnnotations::initTestCase()
{
    QVERIFY(dir_.isValid());
    rawPath_ = dir_.filePath(QStringLiteral("capture.raw"));
    library_ = std::make_unique<morvek::SimUsbLibrary>(/*paced=*/false);
    window_ = std::make_unique<ScriptedMorvek>(*library_);
    // Plugged in after the window exists, so the device list has to pick up the arrival by itself.
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
}

void TestAnnotations::cleanupTestCase()
{
    // The window goes first because it was built on the library.
    window_.reset();
    library_.reset();
}

void TestAnnotations::capture(int lines)
{
    // The shared log may already hold text, so progress is measured from here.
    const qint64 before = window_->log()->lineCount();
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Capturing,
                             CaptureTimeoutMs);
    // For 5 lines this waits for more than 15 events, and for more than 5 new log lines if the log
    // text is showing. In the annotated view lineCount() counts annotations, so there the events
    // alone decide.
    QTRY_VERIFY_WITH_TIMEOUT(
        window_->captureEvents().count() > uint64_t(lines) * 3 &&
            (window_->showsAnnotations() || window_->log()->lineCount() > before + lines),
        CaptureTimeoutMs);
}

std::vector<morvek::TransferEvent> TestAnnotations::recordedEvents(uint64_t& samples) const
{
    const QByteArray raw = readAll(rawPath_);
    morvek::EventDecoder decoder(morvek::probe::SampleRateHz);
    // A capture's file: the first sample gives the lines' levels.
    decoder.reset();
    std::vector<morvek::TransferEvent> events;
    // The whole recording goes in as one block, whereas the window received it piece by piece.
    // Equal results therefore also show that block boundaries do not matter.
    decoder.decode(reinterpret_cast<const uint8_t*>(raw.constData()), size_t(raw.size()), 0, 1,
                   events);
    decoder.finish(events);
    // Read after finish(), so the count spans the whole recording; the statistics need it as well
    // as the events.
    samples = decoder.position();
    return events;
}

morvek::TransferEvent TestAnnotations::firstKept() const
{
    morvek::TransferEvent first;
    bool found = false;
    window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        if (!found && n > 0) {
            first = e[0];
            found = true;
        }
    });
    return first;
}

std::string TestAnnotations::reference(morvek::OutputFormat format, bool smbus) const
{
    uint64_t samples = 0;
    std::vector<morvek::TransferEvent> events = recordedEvents(samples);
    // The window marks where its capture began.
    events.insert(events.begin(), firstKept());
    morvek::FormatOptions options;
    options.sampleRate = morvek::probe::SampleRateHz;
    options.startNs = window_->captureEvents().startNs();
    options.smbus = smbus;
    std::string out;
    const auto writer = morvek::makeFormatter(format, options);
    writer->write(events.data(), events.size(), out);
    writer->finish(out);
    return out;
}

void TestAnnotations::statisticsUpdateDuringTheCapture()
{
    // The answer must be queued before the action is triggered: a dialog with no answer waiting
    // counts as cancelled, and nothing would be recorded.
    window_->saveAnswers << rawPath_;
    action("actionRecordRaw")->trigger();
    QVERIFY(action("actionRecordRaw")->isChecked());
    QCOMPARE(window_->saveStarts.size(), 1);

    action("actionStatistics")->trigger();
    morvek::StatisticsWindow* statistics = window_->statisticsWindow();
    QVERIFY(statistics->isVisible());
    // The window shows a report even with no traffic; this text is the baseline for the first
    // change.
    const QString empty = statistics->text();
    QVERIFY(!empty.isEmpty());

    capture(5);
    // Changed while the capture runs, and again later in the same capture.
    QTRY_VERIFY_WITH_TIMEOUT(statistics->text() != empty, CaptureTimeoutMs);
    const QString during = statistics->text();
    QTRY_VERIFY_WITH_TIMEOUT(statistics->text() != during, CaptureTimeoutMs);
    // Makes sure both changes came from a running capture and not from its end.
    QCOMPARE(window_->captureState(), Morvek::CaptureState::Capturing);

    // The same button starts and stops. Waiting for Idle matters, as the raw file is read back
    // below.
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                             CaptureTimeoutMs);
    // Recording is switched off so that the later capture does not touch the file that serves as
    // reference.
    action("actionRecordRaw")->trigger();
    QVERIFY(!action("actionRecordRaw")->isChecked());

    // At the end: the figures of every sample recorded.
    QVERIFY(QFileInfo(rawPath_).size() > 0);
    uint64_t samples = 0;
    const std::vector<morvek::TransferEvent> events = recordedEvents(samples);
    // The figures are worked out afresh from the recorded samples and must give the same report,
    // character for character, as the one built up live.
    morvek::BusStats stats(morvek::probe::SampleRateHz);
    stats.add(events.data(), events.size());
    stats.setSamples(samples);
    QVERIFY(stats.transfers() > 0);
    QCOMPARE(statistics->text(), QString::fromStdString(stats.report()));
}

// The window's sample store, which the waveform draws, holds the capture's
// samples as the raw recording of it does, at the capture's rate and start.
void TestAnnotations::theWindowKeepsTheRecordedSamples()
{
    const QByteArray raw = readAll(rawPath_);
    QVERIFY(!raw.isEmpty());
    const morvek::SampleStore& store = window_->sampleStore();
    QCOMPARE(store.size(), uint64_t(raw.size()));
    QCOMPARE(store.keptFrom(), uint64_t(0));
    std::vector<uint8_t> kept(size_t(raw.size()));
    QVERIFY(store.read(0, kept.size(), kept.data()));
    QVERIFY(std::memcmp(kept.data(), raw.constData(), kept.size()) == 0);
    QVERIFY(store.gaps().empty());
    QCOMPARE(store.captures().size(), size_t(1));
    QCOMPARE(store.captures()[0].first, uint64_t(0));
    QCOMPARE(store.captures()[0].rate, morvek::probe::SampleRateHz);
    QCOMPARE(store.captures()[0].startNs, window_->captureEvents().startNs());
    QCOMPARE(store.captures()[0].sdaBit, 0);
    QCOMPARE(store.captures()[0].sclBit, 1);
}

void TestAnnotations::rawRecordingDecodesToTheLogText()
{
    QProcess cli;
    cli.start(QStringLiteral(MORVEK_CLI), {QStringLiteral("decode"), rawPath_});
    // Also false when the program could not be started.
    QVERIFY(cli.waitForFinished(CaptureTimeoutMs));
    QCOMPARE(cli.exitCode(), 0);
    const QString logText = window_->log()->toPlainText();
    // Guards against two empty texts comparing equal.
    QVERIFY(!logText.isEmpty());
    // Compares with the entire log, so the log may hold nothing but the recorded capture at this
    // point.
    QCOMPARE(QString::fromLatin1(cli.readAllStandardOutput()), logText);
}

void TestAnnotations::annotationsReplaceTheLogTextAndBack()
{
    LogView* log = window_->log();
    const QString logText = log->toPlainText();
    const bool unsaved = window_->logUnsaved();
    QVERIFY(unsaved);

    // The capture's beginning, as the window saw it.
    const morvek::TransferEvent marker = firstKept();
    QCOMPARE(marker.kind, morvek::EventKind::Capture);
    QCOMPARE(marker.sample, uint64_t(0));
    QCOMPARE(marker.captureRate(), morvek::probe::SampleRateHz);
    QCOMPARE(int64_t(marker.count), window_->captureEvents().startNs());
    QCOMPARE(marker.address, uint16_t(0));
    QCOMPARE(marker.value, uint8_t(1));

    action("actionAnnotations")->trigger();
    QVERIFY(window_->showsAnnotations());
    const QString annotated = log->toPlainText();
    QVERIFY2(annotated.startsWith(QLatin1String("0.000000 capture: ")) &&
                 annotated.section('\n', 0, 0)
                     .endsWith(QLatin1String(", 923077 samples/s, SDA FD0, SCL FD1")),
             qPrintable(annotated.left(200)));
    QCOMPARE(annotated, QString::fromStdString(reference(morvek::OutputFormat::Annotated)));
    QVERIFY(annotated.contains(QLatin1String(" ACK")));
    QVERIFY(log->isReadOnly());
    QCOMPARE(window_->logUnsaved(), unsaved);

    action("actionAnnotations")->trigger();
    QVERIFY(!window_->showsAnnotations());
    QCOMPARE(log->toPlainText(), logText);
    QVERIFY(!log->isReadOnly());
    QCOMPARE(window_->logUnsaved(), unsaved);
}

// View > SMBus PEC: each transfer's PEC verdict in the annotated lines and
// the counts in the statistics, kept in the settings; off again, the lines
// are as they were.
void TestAnnotations::smbusChecksInTheAnnotationsAndStatistics()
{
    QAction* smbus = action("actionSmbus");
    QVERIFY(smbus->isCheckable());
    QVERIFY(!smbus->isChecked());
    LogView* log = window_->log();
    action("actionAnnotations")->trigger();
    QVERIFY(window_->showsAnnotations());
    const QString plain = log->toPlainText();
    action("actionStatistics")->trigger();
    morvek::StatisticsWindow* statistics = window_->statisticsWindow();
    QVERIFY(!statistics->text().contains(QLatin1String("SMBus")));

    smbus->trigger();
    QVERIFY(smbus->isChecked());
    QVERIFY(QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
                .value(QStringLiteral("view/smbus"))
                .toBool());
    QVERIFY(window_->showsAnnotations());
    const QString checked = log->toPlainText();
    QCOMPARE(checked,
             QString::fromStdString(reference(morvek::OutputFormat::Annotated, /*smbus=*/true)));
    // The emulated EEPROM's transfers carry no PEC: their last bytes fail it.
    QVERIFY(checked.contains(QLatin1String(" P  PEC bad  [")));
    QCOMPARE(QString(checked).remove(QLatin1String("  PEC ok")).remove(QLatin1String("  PEC bad")),
             plain);
    uint64_t samples = 0;
    const std::vector<morvek::TransferEvent> events = recordedEvents(samples);
    morvek::BusStats stats(morvek::probe::SampleRateHz);
    stats.setSmbus(true);
    stats.add(events.data(), events.size());
    stats.setSamples(samples);
    QVERIFY(stats.pec().bad > 0);
    QCOMPARE(statistics->text(), QString::fromStdString(stats.report()));

    smbus->trigger();
    QVERIFY(!QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
                 .value(QStringLiteral("view/smbus"))
                 .toBool());
    QCOMPARE(log->toPlainText(), plain);
    QVERIFY(!statistics->text().contains(QLatin1String("SMBus")));
    statistics->hide();
    action("actionAnnotations")->trigger();
    QVERIFY(!window_->showsAnnotations());
}

void TestAnnotations::annotationsKeepTheTransferAtTheTop()
{
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    LogView* log = window_->log();
    QScrollBar* scroll = log->verticalScrollBar();
    QVERIFY2(scroll->maximum() > 40, qPrintable(QString::number(scroll->maximum())));
    // A transfer of its own line at the top, well inside the capture.
    int top = scroll->maximum() / 2;
    while (!lineOf(*log, top).endsWith(QLatin1String(" ;"))) {
        ++top;
    }
    scroll->setValue(top);
    const QString transfer = lineOf(*log, top);

    action("actionAnnotations")->trigger();
    QVERIFY(window_->showsAnnotations());
    QVERIFY(!log->isFollowing());
    QCOMPARE(asLogText(lineOf(*log, scroll->value())), transfer);
    // Another transfer at the top of the annotated lines is at the top of
    // the log text after the switch back.
    scroll->setValue(scroll->value() + 7);
    const QString annotatedTop = asLogText(lineOf(*log, scroll->value()));
    action("actionAnnotations")->trigger();
    QVERIFY(!window_->showsAnnotations());
    QCOMPARE(lineOf(*log, scroll->value()), annotatedTop);
    QCOMPARE(scroll->value(), top + 7);

    // At the bottom, each view follows the new lines at its own bottom.
    log->follow();
    action("actionAnnotations")->trigger();
    QVERIFY(log->isFollowing());
    QCOMPARE(scroll->value(), scroll->maximum());
    action("actionAnnotations")->trigger();
    QVERIFY(log->isFollowing());
    window_->hide();
}

void TestAnnotations::saveAsWritesTheFormat_data()
{
    // Both enums travel as int: type is the entry picked in the Save as dialog, format the writer
    // that produces the expected contents.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("name");
    QTest::newRow("annotated") << int(Morvek::SaveType::Annotated)
                               << int(morvek::OutputFormat::Annotated) << "annotated.txt";
    QTest::newRow("csv") << int(Morvek::SaveType::Csv) << int(morvek::OutputFormat::Csv)
                         << "events.csv";
    QTest::newRow("pcap") << int(Morvek::SaveType::Pcap) << int(morvek::OutputFormat::Pcap)
                          << "events.pcap";
}

void TestAnnotations::saveAsWritesTheFormat()
{
    QFETCH(int, type);
    QFETCH(int, format);
    QFETCH(QString, name);
    const QString path = dir_.filePath(name);
    window_->saveAnswers << path;
    // Both queues need an entry: the type is taken first, then the path, within the one dialog
    // call.
    window_->saveTypeAnswers << type;
    action("actionSave")->trigger();
    QVERIFY(window_->errors.isEmpty());
    QCOMPARE(window_->lastSaveFilters.size(), 4);
    const std::string expected = reference(morvek::OutputFormat(format));
    QVERIFY(!expected.empty());
    const QByteArray saved = readAll(path);
    // Comparing sizes first gives readable numbers on failure. The contents are then compared as
    // bytes with an explicit length, since a pcap file is binary and may contain zeros.
    QCOMPARE(saved.size(), qsizetype(expected.size()));
    QVERIFY(saved == QByteArray(expected.data(), qsizetype(expected.size())));
    // Only the events went out: the log text is still unsaved.
    QVERIFY(window_->logUnsaved());
}

void TestAnnotations::annotationsFollowANewCapture()
{
    LogView* log = window_->log();
    const QString logText = log->toPlainText();
    action("actionAnnotations")->trigger();
    QVERIFY(window_->showsAnnotations());
    // Taken with the old annotations on screen, so the wait below sees only lines the new capture
    // adds.
    const qint64 annotatedLines = log->lineCount();

    capture(5);
    // capture() does not check the log's lines in this view, so the arrival of new annotations is
    // awaited here.
    QTRY_VERIFY_WITH_TIMEOUT(log->lineCount() > annotatedLines + 5, CaptureTimeoutMs);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                             CaptureTimeoutMs);
    // What arrived block by block is what the whole renders to.
    QCOMPARE(log->toPlainText(), QString::fromStdString(window_->captureEvents().render(
                                     morvek::OutputFormat::Annotated)));

    // The log text went on out of sight.
    action("actionAnnotations")->trigger();
    const QString after = log->toPlainText();
    // The new capture must have added to the log text, and the old text must still stand unchanged
    // at its start.
    QVERIFY(after.size() > logText.size());
    QVERIFY(after.startsWith(logText));
}

void TestAnnotations::clearLogDropsTheEvents()
{
    action("actionAnnotations")->trigger();
    QVERIFY(!window_->log()->toPlainText().isEmpty());
    const QString withTraffic = window_->statisticsWindow()->text();
    // Cleared from the annotated view: back to an empty log text, no events.
    window_->findChild<QPushButton*>(QStringLiteral("pushButtonClearLog"))->click();
    QVERIFY(!window_->showsAnnotations());
    QVERIFY(window_->log()->toPlainText().isEmpty());
    QCOMPARE(window_->captureEvents().count(), uint64_t(0));
    QCOMPARE(window_->captureEvents().stats().transfers(), uint64_t(0));
    QCOMPARE(window_->sampleStore().size(), uint64_t(0));
    QVERIFY(window_->sampleStore().gaps().empty());
    QVERIFY(window_->statisticsWindow()->text() != withTraffic);
    action("actionAnnotations")->trigger();
    QVERIFY(window_->log()->toPlainText().isEmpty());
}

void TestAnnotations::eventsPastTheMemoryBudgetRenderTheSame_data()
{
    QTest::addColumn<int>("memoryEvents");
    // Empty: the log store's folder; "-": a folder of the test's own.
    QTest::addColumn<QString>("spillFolder");
    QTest::newRow("all in memory") << int(morvek::CaptureEvents::DefaultMemoryEvents) << QString();
    QTest::newRow("one event") << 1 << QString();
    QTest::newRow("a few") << 37 << QString();
    QTest::newRow("a few, in a folder given") << 37 << QStringLiteral("-");
    // Kept in memory then, all of them.
    QTest::newRow("no file can be made") << 37 << QStringLiteral("/nonexistent/morvek");
}

void TestAnnotations::eventsPastTheMemoryBudgetRenderTheSame()
{
    QFETCH(int, memoryEvents);
    QFETCH(QString, spillFolder);
    // The recorded capture again, block by block, as the window takes it.
    const QByteArray raw = readAll(rawPath_);
    QVERIFY(raw.size() > 0);
    morvek::CaptureEvents events(morvek::probe::SampleRateHz);
    events.setMemoryEvents(size_t(memoryEvents));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const bool cannotSpill = spillFolder.startsWith(QLatin1Char('/'));
    events.setSpillFolder(spillFolder == QLatin1String("-") ? folder.path() : spillFolder);
    std::string incremental;
    const auto writer = morvek::makeFormatter(morvek::OutputFormat::Csv, events.formatOptions());
    const auto show = [&](uint64_t from) {
        events.forEach(from, [&](const morvek::TransferEvent* e, size_t n) {
            writer->write(e, n, incremental);
        });
    };
    const qsizetype block = 4096;
    EventsFeeder feeder(events);
    for (qsizetype at = 0; at < raw.size(); at += block) {
        show(feeder.samples(reinterpret_cast<const uint8_t*>(raw.constData()) + at,
                            size_t(qMin(block, raw.size() - at)), 0, 1, /*newStream=*/at == 0));
    }
    show(feeder.finishCapture());
    writer->finish(incremental);
    QCOMPARE(events.spillError().isEmpty(), !cannotSpill);
    if (cannotSpill) {
        QVERIFY2(events.spillError().contains(spillFolder), qPrintable(events.spillError()));
    }
    // The file has no name: nothing is left in its folder.
    QVERIFY(QDir(folder.path()).isEmpty());

    uint64_t samples = 0;
    // The file's events and the capture's marker before them.
    const size_t expected = recordedEvents(samples).size() + 1;
    QCOMPARE(events.count(), uint64_t(expected));
    if (size_t(memoryEvents) < expected && !cannotSpill) {
        // Packed in the file too: a few bytes an event, not a struct's 32.
        QVERIFY(events.spilledBytes() > 0);
        QVERIFY2(events.spilledBytes() <= 4 * events.count(),
                 qPrintable(QString::number(events.spilledBytes())));
    }
    // Sample indexes as in the file; times from this store's own start.
    morvek::CaptureEvents reference(morvek::probe::SampleRateHz);
    EventsFeeder referenceFeeder(reference);
    referenceFeeder.samples(reinterpret_cast<const uint8_t*>(raw.constData()), size_t(raw.size()),
                            0, 1, /*newStream=*/true);
    referenceFeeder.finishCapture();
    // The two captures began at different times of day, which their first
    // lines say; the rest is the same.
    const auto afterMarker = [](const std::string& text) {
        return text.substr(text.find('\n') + 1);
    };
    const std::string whole = reference.render(morvek::OutputFormat::Annotated);
    QVERIFY(whole.rfind("0.000000 capture: ", 0) == 0);
    QCOMPARE(afterMarker(events.render(morvek::OutputFormat::Annotated)), afterMarker(whole));
    QVERIFY(incremental == events.render(morvek::OutputFormat::Csv));
}

void TestAnnotations::aLaterCaptureKeepsThePauseBeforeIt()
{
    // Two short captures of the same samples, 300 ms apart on the clock.
    const QByteArray raw = readAll(rawPath_);
    uint64_t spanned = 0;
    const std::vector<morvek::TransferEvent> inFile = recordedEvents(spanned);
    QVERIFY(!inFile.empty());
    // A few transfers: far shorter than the pause.
    const size_t length =
        size_t(qMin<uint64_t>(spanned, inFile[qMin<size_t>(inFile.size() - 1, 20)].sample + 1));
    QVERIFY(double(length) / morvek::probe::SampleRateHz < 0.1);
    const auto* samples = reinterpret_cast<const uint8_t*>(raw.constData());
    morvek::CaptureEvents events(morvek::probe::SampleRateHz);
    EventsFeeder feeder(events);
    feeder.samples(samples, length, 0, 1, /*newStream=*/true);
    feeder.finishCapture();
    const uint64_t first = events.count();
    QTest::qSleep(300);
    feeder.samples(samples, length, 0, 1, /*newStream=*/true);
    feeder.finishCapture();
    QCOMPARE(events.count(), 2 * first);
    std::vector<morvek::TransferEvent> all;
    events.forEach(
        0, [&all](const morvek::TransferEvent* e, size_t n) { all.insert(all.end(), e, e + n); });
    const double pause = double(all[first].sample - all[0].sample) / morvek::probe::SampleRateHz -
                         double(length) / morvek::probe::SampleRateHz;
    QVERIFY2(pause >= 0.25 && pause < 5, qPrintable(QString::number(pause)));
}

// The window's hand-overs of a block: the events' carries its events and
// no samples; the raw recording's carries samples only while a recording
// wants them, and a recording started anew takes none of the samples copied
// for the one before.
void TestAnnotations::theWindowTakesSamplesOnlyForARecording()
{
    struct Taker : morvek::FeedConsumer
    {
        void block(const morvek::FeedBlock& block) override
        {
            samples.push_back(
                block.samples != nullptr
                    ? std::vector<uint8_t>(block.samples, block.samples + block.length)
                    : std::vector<uint8_t>());
            events.push_back(block.events().size());
            lengths.push_back(block.length);
        }
        void finish(const morvek::FeedBlock&) override { ++finishes; }
        std::vector<std::vector<uint8_t>> samples;
        std::vector<size_t> events;
        std::vector<int> lengths;
        int finishes = 0;
    };
    Taker eventsTaker;
    Taker rawTaker;
    morvek::WindowFeed eventsFeed(eventsTaker, morvek::WindowFeed::Takes::Events);
    morvek::WindowFeed rawFeed(rawTaker, morvek::WindowFeed::Takes::SamplesWhileWanted);
    QVERIFY(eventsFeed.wantsEvents());
    QVERIFY(!rawFeed.wantsEvents());

    std::vector<uint8_t> samples(1000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = uint8_t(i * 7);
    }
    std::vector<morvek::TransferEvent> events(3);
    morvek::FeedBlock block;
    block.samples = samples.data();
    block.length = int(samples.size());
    block.events_ = &events;
    const auto both = [&] {
        eventsFeed.block(block);
        rawFeed.block(block);
    };
    both(); // no recording
    rawFeed.setSamplesWanted(true);
    both(); // copied for a recording that ends before it arrives
    rawFeed.setSamplesWanted(false);
    both();
    rawFeed.setSamplesWanted(true);
    samples[0] = 0x5A;
    both(); // for the recording now running
    eventsFeed.finish(block);
    rawFeed.finish(block);
    // Handed over through the event loop.
    QCOMPARE(eventsTaker.events.size(), size_t(0));
    QTRY_COMPARE(eventsTaker.finishes, 1);
    QCOMPARE(rawTaker.finishes, 1);
    QCOMPARE(eventsTaker.events, std::vector<size_t>(4, events.size()));
    QCOMPARE(eventsTaker.lengths, std::vector<int>(4, int(samples.size())));
    for (const std::vector<uint8_t>& taken : eventsTaker.samples) {
        QVERIFY(taken.empty());
    }
    QCOMPARE(rawTaker.samples.size(), size_t(1));
    QVERIFY(rawTaker.samples[0] == samples);
    QCOMPARE(rawTaker.events, std::vector<size_t>{0});
}

void TestAnnotations::openSwitchesBackToTheLogText()
{
    if (!window_->showsAnnotations()) {
        action("actionAnnotations")->trigger();
    }
    QVERIFY(window_->showsAnnotations());
    QVERIFY(action("actionOpen")->isEnabled());
    const QString path = dir_.filePath(QStringLiteral("opened.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("B0 01 ;\n");
    file.close();
    window_->openAnswers = {path};
    action("actionOpen")->trigger();
    QTRY_VERIFY(!window_->log()->isLoading());
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(!window_->showsAnnotations());
    QVERIFY(!action("actionAnnotations")->isChecked());
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("B0 01 ;\n"));
    QVERIFY(!window_->log()->isReadOnly());
}

// Two captures at two rates in one log: every format keeps both, each
// capture marked with its rate, and the log text is what it was.
void TestAnnotations::savesKeepTheCapturesAtEveryRate()
{
    window_->findChild<QPushButton*>(QStringLiteral("pushButtonClearLog"))->click();
    auto* rate = window_->widget<QComboBox>("comboBoxRate");
    const auto captureAt = [&](const QString& name) {
        rate->setCurrentIndex(rate->findText(name));
        capture(5);
        QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                                 CaptureTimeoutMs);
    };
    captureAt(QStringLiteral("923 kS/s"));
    const QString firstText = window_->log()->toPlainText();
    captureAt(QStringLiteral("4 MS/s"));
    const QString logText = window_->log()->toPlainText();
    QVERIFY(logText.startsWith(firstText) && logText.size() > firstText.size());

    const auto save = [&](Morvek::SaveType type, const QString& name) {
        const QString path = dir_.filePath(name);
        window_->saveAnswers << path;
        window_->saveTypeAnswers << int(type);
        action("actionSave")->trigger();
        return path;
    };
    const QString csv = QString::fromUtf8(readAll(save(Morvek::SaveType::Csv, "rates.csv")));
    const QString annotated =
        QString::fromUtf8(readAll(save(Morvek::SaveType::Annotated, "rates.txt")));
    const QString pcap = save(Morvek::SaveType::Pcap, "rates.pcap");
    QVERIFY(window_->errors.isEmpty());
    QCOMPARE(window_->log()->toPlainText(), logText);

    // Where each capture begins, with its rate and pins.
    const QRegularExpression csvCapture(
        QStringLiteral("^[0-9.]+,capture,,,\\d{4}-\\d\\d-\\d\\d [0-9:.]+ (\\d+) samples/s "
                       "SDA FD0 SCL FD1,$"),
        QRegularExpression::MultilineOption);
    QStringList rates;
    for (auto it = csvCapture.globalMatch(csv); it.hasNext();) {
        rates << it.next().captured(1);
    }
    const QStringList expectedRates = {QStringLiteral("923077"), QStringLiteral("4000000")};
    QCOMPARE(rates, expectedRates);
    const QRegularExpression annotatedCapture(
        QStringLiteral("^[0-9.]+ capture: [-0-9]+ [0-9:.]+, (923077|4000000) samples/s, "
                       "SDA FD0, SCL FD1$"),
        QRegularExpression::MultilineOption);
    const qsizetype annotatedCaptures = annotated.count(annotatedCapture);
    QCOMPARE(annotatedCaptures, qsizetype(2));
    QVERIFY(annotated.startsWith(QLatin1String("0.000000 capture: ")));
    // Every transfer of both captures: as many stops as the log text has.
    const int stops = int(logText.count(QLatin1Char(';')));
    QVERIFY(stops > 10);
    QCOMPARE(int(csv.count(QLatin1String(",stop,"))), stops);
    QCOMPARE(int(annotated.count(QLatin1String(" P"))), stops);
    // The second capture's times follow the first's.
    const QStringList rows = csv.split('\n', Qt::SkipEmptyParts);
    double last = 0;
    for (int i = 1; i < rows.size(); ++i) {
        const double t = rows[i].section(',', 0, 0).toDouble();
        QVERIFY2(t >= last, qPrintable(rows[i]));
        last = t;
    }

    // tshark: a capture event at each beginning, and the messages of both.
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty()) {
        QSKIP("tshark is not installed (Debian package tshark)");
    }
    QProcess p;
    p.start(tshark, {"-r", pcap, "-T", "fields", "-e", "_ws.col.Protocol", "-e", "_ws.col.Info"});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QStringList packets =
        QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(packets.filter(QStringLiteral("I2C Event")).size(), 2);
    QCOMPARE(packets.filter(QStringLiteral("Promiscuous mode is enabled")).size(), 2);
    QCOMPARE(packets.size() - 2, int(csv.count(QLatin1String(",address,0x"))));
}

void TestAnnotations::backgroundSaveWritesWhatTheWriterWrites_data()
{
    QTest::addColumn<int>("format");
    // Events in memory before their packed bytes go to the file.
    QTest::addColumn<int>("memoryEvents");
    // What the window does meanwhile: "capture" goes on capturing, "clear"
    // clears the events first.
    QTest::addColumn<QString>("during");
    const std::pair<const char*, morvek::OutputFormat> formats[] = {
        {"text", morvek::OutputFormat::Text}, {"annotated", morvek::OutputFormat::Annotated},
        {"csv", morvek::OutputFormat::Csv},   {"jsonl", morvek::OutputFormat::Jsonl},
        {"pcap", morvek::OutputFormat::Pcap},
    };
    for (const auto& [name, format] : formats) {
        QTest::addRow("%s, in memory", name)
            << int(format) << int(morvek::CaptureEvents::DefaultMemoryEvents) << "capture";
        QTest::addRow("%s, in the file", name) << int(format) << 37 << "capture";
    }
    QTest::newRow("csv, in the file, cleared") << int(morvek::OutputFormat::Csv) << 37 << "clear";
}

// The save on the helper thread writes the bytes the writer makes of the
// events there were when it began, wherever they are kept, while the
// capture goes on adding events (and spilling them) or the log is cleared.
void TestAnnotations::backgroundSaveWritesWhatTheWriterWrites()
{
    QFETCH(int, format);
    QFETCH(int, memoryEvents);
    QFETCH(QString, during);
    const QByteArray raw = readAll(rawPath_);
    QVERIFY(raw.size() > 0);
    const auto* samples = reinterpret_cast<const uint8_t*>(raw.constData());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    morvek::CaptureEvents events(morvek::probe::SampleRateHz);
    events.setMemoryEvents(size_t(memoryEvents));
    events.setSpillFolder(folder.path());
    EventsFeeder feeder(events);
    const auto feed = [&](qsizetype length) {
        for (qsizetype at = 0; at < length; at += 4096) {
            feeder.samples(samples + at, size_t(qMin<qsizetype>(4096, length - at)), 0, 1,
                           /*newStream=*/at == 0);
        }
    };
    // A finished capture, and one that runs on inside a transfer.
    feed(raw.size());
    feeder.finishCapture();
    feed(raw.size() / 2);
    QVERIFY(events.count() > 100);
    QCOMPARE(events.spilledBytes() > 0, memoryEvents < int(events.count()));
    const auto f = morvek::OutputFormat(format);
    const std::string expected = writtenDirectly(events, f);
    QVERIFY(!expected.empty());

    morvek::LogFileSaver::Job job = morvek::EventsSnapshot::saveJob(events.snapshot(), f);
    QCOMPARE(job.total, qint64(events.count()));
    // However few events: the helper thread's way.
    job.inBackground = true;
    morvek::LogFileSaver saver;
    QSignalSpy ended(&saver, &morvek::LogFileSaver::finished);
    QSignalSpy progress(&saver, &morvek::LogFileSaver::progress);
    const QString path = folder.filePath(QStringLiteral("saved"));
    QString reason;
    QVERIFY(saver.save(path, std::move(job), reason));
    QVERIFY(saver.isSaving());
    if (during == QLatin1String("clear")) {
        events.clear();
    }
    feed(raw.size());
    QVERIFY(ended.wait(10000));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][1].toString(), QString());
    QVERIFY(ended[0][0].toBool());
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last()[0].toLongLong(), progress.last()[1].toLongLong());

    const QByteArray saved = readAll(path);
    QCOMPARE(saved.size(), qsizetype(expected.size()));
    QVERIFY(saved == QByteArray(expected.data(), qsizetype(expected.size())));
    // Meanwhile the events kept went on changing.
    QVERIFY(writtenDirectly(events, f) != expected);
}

// Events whose file cannot be read back are never saved as if the file
// ended there: the save fails with the reason, the old file stays.
void TestAnnotations::unreadableEventsFailTheSave()
{
    std::vector<morvek::TransferEvent> some(3 * morvek::PackedEvents::BlockEvents);
    for (size_t i = 0; i < some.size(); ++i) {
        some[i].kind = morvek::EventKind::Data;
        some[i].sample = 10 * i;
        some[i].value = uint8_t(i);
    }
    morvek::PackedEvents packed;
    packed.append(some.data(), some.size());
    // The first block went to a file that this snapshot has no descriptor of.
    packed.release(packed.size() / 2);
    morvek::FormatOptions options;
    options.sampleRate = morvek::probe::SampleRateHz;
    const auto events = std::make_shared<const morvek::EventsSnapshot>(packed, -1, EMFILE, options);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("events.csv"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old\n") == 4);
    old.close();
    for (const bool inBackground : {false, true}) {
        morvek::LogFileSaver::Job job =
            morvek::EventsSnapshot::saveJob(events, morvek::OutputFormat::Csv);
        job.inBackground = inBackground;
        morvek::LogFileSaver saver;
        QSignalSpy ended(&saver, &morvek::LogFileSaver::finished);
        QString reason;
        QVERIFY(saver.save(path, std::move(job), reason));
        QVERIFY(!ended.isEmpty() || ended.wait(10000));
        QVERIFY(!ended[0][0].toBool());
        const QString why = ended[0][1].toString();
        QVERIFY2(why.contains(QString::fromLocal8Bit(std::strerror(EMFILE))), qPrintable(why));
        QCOMPARE(readAll(path), QByteArray("old\n"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"events.csv"});
    }
}

void TestAnnotations::saveAsInTheBackground_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("format");
    // "finish", "cancel" at the first progress, or "capture" running on.
    QTest::addColumn<QString>("during");
    // The file was there before.
    QTest::addColumn<bool>("existed");
    const std::tuple<const char*, Morvek::SaveType, morvek::OutputFormat> types[] = {
        {"annotated", Morvek::SaveType::Annotated, morvek::OutputFormat::Annotated},
        {"csv", Morvek::SaveType::Csv, morvek::OutputFormat::Csv},
        {"pcap", Morvek::SaveType::Pcap, morvek::OutputFormat::Pcap},
    };
    for (const auto& [name, type, format] : types) {
        for (const char* during : {"finish", "cancel", "capture"}) {
            QTest::addRow("%s, %s", name, during) << int(type) << int(format) << during << true;
        }
    }
    QTest::newRow("csv, cancel, a new file")
        << int(Morvek::SaveType::Csv) << int(morvek::OutputFormat::Csv) << "cancel" << false;
}

// Save as in an event format past EventsSnapshot::BackgroundFromEvents: on
// the helper thread behind the progress dialog, the bytes the writer makes
// of the events there were; Cancel leaves the old file and nothing else.
void TestAnnotations::saveAsInTheBackground()
{
    QFETCH(int, type);
    QFETCH(int, format);
    QFETCH(QString, during);
    QFETCH(bool, existed);
    auto* rate = window_->widget<QComboBox>("comboBoxRate");
    rate->setCurrentIndex(rate->findText(QStringLiteral("923 kS/s")));
    if (window_->captureEvents().count() <= morvek::EventsSnapshot::BackgroundFromEvents) {
        // Enough events for the helper thread take many blocks: more than
        // one capture's wait where the build is sanitized and the machine
        // busy.
        QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window_->captureEvents().count() >
                                     morvek::EventsSnapshot::BackgroundFromEvents,
                                 4 * CaptureTimeoutMs);
        QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                                 CaptureTimeoutMs);
    }
    if (during == QLatin1String("capture")) {
        QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Capturing,
                                 CaptureTimeoutMs);
    }

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("saved"));
    const QByteArray old = QByteArrayLiteral("old content\n");
    if (existed) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(old) == old.size());
    }
    auto* saver = window_->findChild<morvek::LogFileSaver*>(QStringLiteral("logFileSaver"));
    QVERIFY(saver);
    bool dialogShown = false;
    qint64 lastDone = 0;
    qint64 total = 0;
    const QMetaObject::Connection watching =
        connect(saver, &morvek::LogFileSaver::progress, this, [&](qint64 done, qint64 of) {
            auto* dialog =
                window_->findChild<QProgressDialog*>(QStringLiteral("progressDialogSave"));
            dialogShown = dialogShown || (dialog != nullptr && dialog->isVisible());
            if (dialog != nullptr && lastDone == 0 && during == QLatin1String("cancel")) {
                // As the dialog's Cancel button does.
                emit dialog->canceled();
            }
            lastDone = done;
            total = of;
        });
    window_->saveAnswers << path;
    window_->saveTypeAnswers << type;
    action("actionSave")->trigger();
    disconnect(watching);
    if (during == QLatin1String("capture")) {
        QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                                 CaptureTimeoutMs);
    }
    QVERIFY(window_->errors.isEmpty());
    QVERIFY(dialogShown);
    QVERIFY(!saver->isSaving());
    QVERIFY(window_->logUnsaved());
    // No file of the save is left behind.
    const bool kept = existed || during != QLatin1String("cancel");
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
             kept ? QStringList{QStringLiteral("saved")} : QStringList());
    if (during == QLatin1String("cancel")) {
        QCOMPARE(readAll(path), existed ? old : QByteArray());
        return;
    }
    QVERIFY(total > qint64(morvek::EventsSnapshot::BackgroundFromEvents));
    QCOMPARE(lastDone, total);
    // The events there were when the save began; a capture added more.
    QCOMPARE(window_->captureEvents().count() > uint64_t(total),
             during == QLatin1String("capture"));
    const std::string expected =
        writtenDirectly(window_->captureEvents(), morvek::OutputFormat(format), uint64_t(total));
    const QByteArray saved = readAll(path);
    QCOMPARE(saved.size(), qsizetype(expected.size()));
    QVERIFY(saved == QByteArray(expected.data(), qsizetype(expected.size())));
}

// A log of days leaves a mark for most of its blocks: all but the newest
// go to a file, and the text and the annotated lines still pair off through
// every one of them, and the annotated lines' writer still fills them in.
void TestAnnotations::thePlacesOfALongLogGoToAFile()
{
    using morvek::TransferPlaces;
    TransferPlaces places;
    // Block k: twenty lines of text from line 20 k, its first event 100 k,
    // thirty annotated lines from 30 k.
    const qint64 blocks = qint64(3 * TransferPlaces::BlockMarks + 100);
    for (qint64 k = 0; k < blocks; ++k) {
        places.mark(20 * k, uint64_t(100 * k), 30 * k);
        // Too close to the mark before: none.
        places.mark(20 * k + 1, uint64_t(100 * k + 1), 30 * k + 1);
    }
    QCOMPARE(places.size(), size_t(blocks));
    QVERIFY2(places.memoryBytes() <= 2 * TransferPlaces::BlockMarks * 3 * sizeof(qint64),
             qPrintable(QString::number(places.memoryBytes())));
    for (const qint64 k : {qint64(0), qint64(1), qint64(TransferPlaces::BlockMarks - 1),
                           qint64(TransferPlaces::BlockMarks),
                           qint64(2 * TransferPlaces::BlockMarks + 7), blocks - 1}) {
        QCOMPARE(places.event(size_t(k)), uint64_t(100 * k));
        QCOMPARE(places.textLine(size_t(k)), 20 * k);
        QCOMPARE(places.annotatedLineOf(20 * k + 5), 30 * k + 5);
        QCOMPARE(places.textLineOf(30 * k + 5), 20 * k + 5);
        // Annotated lines past the block's text go to the next block's
        // first (the last block has none after it).
        QCOMPARE(places.textLineOf(30 * k + 25), k + 1 < blocks ? 20 * k + 20 : 20 * k + 25);
    }
    // The writer of the annotated lines fills in a mark in the file.
    places.setAnnotatedLine(5, 151);
    QCOMPARE(places.annotatedLineOf(100), 151);
    QCOMPARE(places.textLineOf(151), qint64(100));
    // Events that start afresh drop the marks.
    places.mark(20 * blocks, 3, 30 * blocks);
    QCOMPARE(places.size(), size_t(1));
    places.clear();
    QCOMPARE(places.size(), size_t(0));
    QCOMPARE(places.memoryBytes(), size_t(0));
}

int main(int argc, char** argv)
{
    // The window's settings go to a folder of the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestAnnotations test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_annotations.moc"
