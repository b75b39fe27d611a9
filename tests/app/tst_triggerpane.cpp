// View > Trigger: an expression checked as it is typed, and a capture of the
// emulated probe watched for NACKs, its marks on their log lines, stopped
// after the time after the first hit.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "LogView.h"
#include "SimUsbLibrary.h"
#include "TriggerCondition.h"
#include "TriggerPane.h"
#include "WaveformView.h"

using morvek::TriggerPane;

class TestTriggerPane : public QObject
{
    Q_OBJECT

private slots:
    void expressionIsCheckedAsTyped_data();
    void expressionIsCheckedAsTyped();
    void nackMarksSelectTheirLinesAndStopAfterPost();
    void marksAreDrawnAtTheirLinesInBothViews_data();
    void marksAreDrawnAtTheirLinesInBothViews();
    void snapshotsAreWrittenAsTheCommandLineWritesThem();
};

void TestTriggerPane::expressionIsCheckedAsTyped_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("good");
    QTest::newRow("nack") << "nack" << true;
    QTest::newRow("nack at an address") << "nack addr=0x50" << true;
    QTest::newRow("data with a wildcard") << "data=0x50:w:12 34 ?? 56" << true;
    QTest::newRow("stretch without a unit") << "stretch>200" << false;
    QTest::newRow("unknown word") << "nak" << false;
    QTest::newRow("address too large") << "addr=0x80" << false;
    QTest::newRow("odd byte") << "data=0x50:w:1" << false;
}

void TestTriggerPane::expressionIsCheckedAsTyped()
{
    QFETCH(QString, expression);
    QFETCH(bool, good);
    TriggerPane pane;
    pane.show();
    auto* line = pane.findChild<QLineEdit*>(QStringLiteral("lineExpression"));
    auto* check = pane.findChild<QLabel*>(QStringLiteral("labelCheck"));
    auto* add = pane.findChild<QPushButton*>(QStringLiteral("pushAddCondition"));
    QVERIFY(line && check && add);
    QTest::keyClicks(line, expression);
    morvek::TriggerCondition condition;
    morvek::TriggerError error;
    QCOMPARE(morvek::parseTriggerCondition(expression.toStdString(), condition, error), good);
    QCOMPARE(add->isEnabled(), good);
    QCOMPARE(check->isVisible(), !good);
    if (!good) {
        const QString message =
            QString::fromStdString(morvek::formatTriggerError(expression.toStdString(), error));
        QCOMPARE(check->text(), message);
        QVERIFY(message.contains(QLatin1Char('^')));
    }
    QTest::keyClick(line, Qt::Key_Return);
    QCOMPARE(pane.conditions(), good ? QStringList{expression} : QStringList{});
    QCOMPARE(pane.state(), good ? TriggerPane::State::Armed : TriggerPane::State::Off);
    // A bad one stays in the line to be mended.
    QCOMPARE(line->text(), good ? QString() : expression);
}

namespace {

QString selectedLine(LogView& log)
{
    return log.hasSelection() ? log.selectedText() : QString();
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

// What `morvek-cli decode` writes of a raw file.
QByteArray decoded(const QString& raw, QStringList options)
{
    QProcess decode;
    decode.start(QStringLiteral(MORVEK_CLI),
                 QStringList{QStringLiteral("decode")} + options + QStringList{raw});
    if (!decode.waitForFinished(20000) || decode.exitCode() != 0) {
        return "(decode failed)";
    }
    return decode.readAllStandardOutput();
}

// The lines of the whole log that the view draws with a mark (the bar in the
// margin, the tint at the right edge), a page at a time; a row with one of
// the two and not the other is a fault, in `problem`.
QList<qint64> linesDrawnMarked(LogView& log, QString& problem)
{
    QList<qint64> marked;
    QScrollBar* bar = log.verticalScrollBar();
    const QColor tint = log.lineMarkTint();
    for (int top = 0;; top += std::max(1, bar->pageStep() - 1)) {
        bar->setValue(top);
        const QImage image = log.viewport()->grab().toImage();
        for (int y = 0; y < image.height(); ++y) {
            const qint64 line = log.lineAt(y);
            if (line < 0) {
                continue;
            }
            const bool barDrawn = image.pixelColor(1, y) == LogView::lineMarkBarColour();
            const bool tinted = image.pixelColor(image.width() - 2, y) == tint;
            if (barDrawn != tinted) {
                problem =
                    QStringLiteral("line %1: bar %2, tint %3").arg(line).arg(barDrawn).arg(tinted);
            }
            if (barDrawn && (marked.isEmpty() || marked.last() < line)) {
                marked.append(line);
            }
        }
        if (bar->value() >= bar->maximum()) {
            break;
        }
    }
    return marked;
}

// Visits every mark with F8 from before the first, or backwards from the
// last (F8 there selects it again, then Shift+F8): the lines selected, in
// order from the first, each one on screen and drawn marked as it is.
QList<qint64> linesVisited(QWidget& window, LogView& log, int marks, bool backwards,
                           QString& problem)
{
    QList<qint64> lines;
    for (int i = 0; i < marks; ++i) {
        QTest::keyClick(&window, Qt::Key_F8,
                        backwards && i > 0 ? Qt::ShiftModifier : Qt::NoModifier);
        const qint64 line = log.store().lineOf(log.cursor().selectionStart());
        lines.append(line);
        const QImage image = log.viewport()->grab().toImage();
        int y = 0;
        while (y < image.height() && log.lineAt(y) != line) {
            ++y;
        }
        if (y == image.height() || image.pixelColor(1, y) != LogView::lineMarkBarColour()) {
            problem = QStringLiteral("mark %1 at line %2: not shown marked").arg(i).arg(line);
        }
    }
    if (backwards) {
        std::reverse(lines.begin(), lines.end());
    }
    return lines;
}

} // namespace

// The emulated EEPROM refuses its address while it writes (the master polls
// it): each refusal is a mark whose log line is that address alone.
void TestTriggerPane::nackMarksSelectTheirLinesAndStopAfterPost()
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    window.show();
    TriggerPane* pane = window.triggerPane();
    QVERIFY(pane != nullptr);
    window.widget<QAction>("actionTrigger")->trigger();
    QVERIFY(pane->isVisible());
    QVERIFY(pane->addCondition(QStringLiteral("nack=addr")));
    pane->findChild<QCheckBox*>(QStringLiteral("checkStop"))->setChecked(true);
    pane->findChild<QDoubleSpinBox*>(QStringLiteral("spinPost"))->setValue(300);
    QCOMPARE(pane->stateLabel()->text(), QStringLiteral("Armed"));
    QVERIFY(pane->stateLabel()->isVisible());

    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    // Nothing but the hit stops it.
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);
    QVERIFY(!window.startButton()->isChecked());
    QCOMPARE(pane->state(), TriggerPane::State::Triggered);
    QCOMPARE(pane->stateLabel()->text(), QStringLiteral("Triggered"));
    const QVector<TriggerPane::Mark> marks = pane->marks();
    QVERIFY(!marks.isEmpty());
    // Stopped in the block that held the end of `post`, or soon after.
    const double first = marks.first().seconds;
    QVERIFY2(marks.last().seconds >= first && marks.last().seconds < first + 1.0,
             qPrintable(QString::number(marks.last().seconds)));

    LogView* log = window.log();
    for (int i = 0; i < marks.size(); ++i) {
        window.widget<QAction>("actionNextMark")->trigger();
        QCOMPARE(pane->currentMark(), i);
        QCOMPARE(selectedLine(*log), QStringLiteral("A0 ;"));
    }
    // Shown as annotated lines, the same marks say why they fired.
    window.widget<QAction>("actionAnnotations")->trigger();
    QVERIFY(window.showsAnnotations());
    for (int i = marks.size() - 1; i >= 0; --i) {
        window.widget<QAction>("actionPreviousMark")->trigger();
        QCOMPARE(pane->currentMark(), qMax(0, i - 1));
        const QString line = selectedLine(*log);
        QVERIFY2(line.contains(QStringLiteral(" 50 W NACK")),
                 qPrintable(line + QStringLiteral(" at ") +
                            QString::number(marks[qMax(0, i - 1)].seconds)));
    }
    // In the waveform, a dashed line at the mark's transfer, which the view
    // puts in its middle.
    window.widget<QAction>("actionWaveform")->trigger();
    WaveformView* view = window.waveform();
    QVERIFY(view->isVisible());
    QVERIFY(view->showTransfer(marks.first().event));
    const QImage image = view->viewport()->grab().toImage();
    QCOMPARE(view->triggerMarkSamples().size(), size_t(marks.size()));
    QVERIFY(view->triggerMarkSamples().front() >= 0);
    const int middle =
        WaveformView::LabelWidth + (view->viewport()->width() - WaveformView::LabelWidth) / 2;
    const QColor orange(220, 110, 0);
    auto orangeIn = [&](int from, int to) {
        int found = 0;
        for (int x = std::max(0, from); x < std::min(image.width(), to); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                found += image.pixelColor(x, y) == orange;
            }
        }
        return found;
    };
    QVERIFY(orangeIn(middle - 3, middle + 4) > 3);
    QCOMPARE(orangeIn(0, WaveformView::LabelWidth), 0);

    // Clear Log takes the marks with the events they pointed at.
    QTest::mouseClick(window.widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    QVERIFY(pane->marks().isEmpty());
    QVERIFY(view->triggerMarkSamples().empty());
}

void TestTriggerPane::marksAreDrawnAtTheirLinesInBothViews_data()
{
    // The annotated lines shown while the hits come, or made afterwards.
    QTest::addColumn<bool>("annotatedWhileCapturing");
    QTest::newRow("annotated afterwards") << false;
    QTest::newRow("annotated while capturing") << true;
}

// Each hit's line is drawn marked, in the log text and in the annotated
// lines, and no other line; the marks move with their lines as the text is
// edited, stay out of the saved file and go with the log.
void TestTriggerPane::marksAreDrawnAtTheirLinesInBothViews()
{
    QFETCH(bool, annotatedWhileCapturing);
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    window.resize(1100, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    TriggerPane* pane = window.triggerPane();
    QVERIFY(pane->addCondition(QStringLiteral("nack=addr")));
    pane->findChild<QCheckBox*>(QStringLiteral("checkMark"))->setChecked(true);
    pane->findChild<QCheckBox*>(QStringLiteral("checkSnapshots"))->setChecked(false);
    pane->findChild<QCheckBox*>(QStringLiteral("checkStop"))->setChecked(true);
    pane->findChild<QDoubleSpinBox*>(QStringLiteral("spinPost"))->setValue(250);
    if (annotatedWhileCapturing) {
        window.widget<QAction>("actionAnnotations")->trigger();
    }
    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);
    const int marks = int(pane->marks().size());
    QVERIFY(marks >= 2);

    // The annotated lines (either way), then the text, each visited from
    // its first mark, then its last.
    LogView* log = window.log();
    QString problem;
    if (!annotatedWhileCapturing) {
        window.widget<QAction>("actionAnnotations")->trigger();
    }
    QVERIFY(window.showsAnnotations());
    const QList<qint64> annotatedLines =
        linesVisited(window, *log, marks, /*backwards=*/false, problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    for (const qint64 line : annotatedLines) {
        QVERIFY(log->store().lineBytes(line, 200).contains(" 50 W NACK"));
    }
    QCOMPARE(linesDrawnMarked(*log, problem), annotatedLines);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    window.widget<QAction>("actionAnnotations")->trigger();
    QVERIFY(!window.showsAnnotations());

    const QList<qint64> textLines = linesVisited(window, *log, marks, /*backwards=*/true, problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    for (const qint64 line : textLines) {
        QCOMPARE(log->store().lineBytes(line, 100), QByteArray("A0 ;"));
    }
    QCOMPARE(linesDrawnMarked(*log, problem), textLines);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(
        log->document()->lineMarkNotes(textLines.first()).endsWith(QStringLiteral(": nack=addr")));

    // A note typed at the top pushes every line down, and its mark with it.
    log->setCursorPosition(0);
    log->insertText(QStringLiteral("-- a note --\n"));
    QList<qint64> moved;
    for (const qint64 line : textLines) {
        moved.append(line + 1);
    }
    QCOMPARE(linesDrawnMarked(*log, problem), moved);

    // Saved, the file holds the log text alone; the marks stay shown.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marked.txt"));
    window.saveAnswers = {path};
    window.widget<QAction>("actionSave")->trigger();
    QVERIFY(window.errors.isEmpty());
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes, log->toPlainText().toUtf8().replace("\n", "\r\n"));
    QCOMPARE(linesDrawnMarked(*log, problem), moved);

    // Cleared, and reopened from the file: no marks, as the pane has none.
    QTest::mouseClick(window.widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    QVERIFY(linesDrawnMarked(*log, problem).isEmpty());
    window.openAnswers = {path};
    window.widget<QAction>("actionOpen")->trigger();
    QTRY_VERIFY(!log->isLoading());
    QCOMPARE(log->toPlainText().toUtf8().replace("\n", "\r\n"), bytes);
    QVERIFY(pane->marks().isEmpty());
    QVERIFY(linesDrawnMarked(*log, problem).isEmpty());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// Each snapshot: its samples, their side file and the log text and annotated
// lines the command line's decoder makes of them, named by number, time and
// condition; no more of them than asked for, and the capture goes on.
void TestTriggerPane::snapshotsAreWrittenAsTheCommandLineWritesThem()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString snaps = folder.filePath(QStringLiteral("snaps"));
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    window.show();
    TriggerPane* pane = window.triggerPane();
    QVERIFY(pane->addCondition(QStringLiteral("nack=addr")));
    // Not stopped by a hit (as the window's last settings may say).
    pane->findChild<QCheckBox*>(QStringLiteral("checkStop"))->setChecked(false);
    pane->findChild<QLineEdit*>(QStringLiteral("lineFolder"))->setText(snaps);
    pane->findChild<QCheckBox*>(QStringLiteral("checkSnapshots"))->setChecked(true);
    // More than a block of the probe's samples each: their texts are made
    // of several blocks' decoding.
    pane->findChild<QDoubleSpinBox*>(QStringLiteral("spinPre"))->setValue(60);
    pane->findChild<QDoubleSpinBox*>(QStringLiteral("spinPost"))->setValue(80);
    pane->findChild<QDoubleSpinBox*>(QStringLiteral("spinHoldoff"))->setValue(100);
    pane->findChild<QSpinBox*>(QStringLiteral("spinMaxSnapshots"))->setValue(3);

    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(pane->snapshotsWritten() == 3, qPrintable(pane->lastNote()), 20000);
    // Going on past the last one: more marks, no more snapshots.
    const qsizetype marksAtThird = pane->marks().size();
    QTRY_VERIFY_WITH_TIMEOUT(pane->marks().size() > marksAtThird + 5, 20000);
    QVERIFY(window.captureState() == Morvek::CaptureState::Capturing);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);
    QCOMPARE(pane->snapshotsWritten(), 3);

    const QStringList raws =
        QDir(snaps).entryList({QStringLiteral("*.raw")}, QDir::Files, QDir::Name);
    QCOMPARE(raws.size(), 3);
    const QRegularExpression name(
        QStringLiteral("^000[1-3]-\\d{8}T\\d{6}\\.\\d{6}Z-nack_addr\\.raw$"));
    for (const QString& raw : raws) {
        QVERIFY2(name.match(raw).hasMatch(), qPrintable(raw));
        const QString path = QDir(snaps).filePath(raw);
        QVERIFY(QFileInfo(path).size() > 0);
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".json")));
        // Both texts as the command line's decoder reads the raw file, with
        // and without the annotated format.
        const QString stem = path.chopped(4);
        const QByteArray written = readAll(stem + QStringLiteral(".txt"));
        QVERIFY(written.contains("\nA0 ;\n"));
        QCOMPARE(decoded(path, {}), written);
        const QByteArray annotated = readAll(stem + QStringLiteral(".annotated.txt"));
        QVERIFY(annotated.contains(" 50 W NACK"));
        QCOMPARE(decoded(path, {QStringLiteral("--format"), QStringLiteral("annotated")}),
                 annotated);
    }
}

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestTriggerPane test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_triggerpane.moc"
