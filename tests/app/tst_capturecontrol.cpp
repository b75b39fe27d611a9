// The main window as the controller of captures: the device list as probes
// come and go, the Start/Stop states, what each block does to the log and the
// load bar, and whole captures on the emulated probe.
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "FaultyDevice.h"
#include "Fx2Chip.h"
#include "Gpif.h"
#include "RawInfo.h"
#include "SimUsbLibrary.h"
#include "TrafficCheck.h"

namespace {

// The capture control's visible state, in the words of the state table.
QString visibleStateOf(ScriptedMorvek& w)
{
    QPushButton* b = w.startButton();
    const bool selector = w.devices()->isEnabled();
    const QString text = b->text();
    if (text == QLatin1String("Start") && !b->isChecked() && !b->isEnabled() && selector &&
        w.devices()->count() == 0 && w.devices()->currentIndex() == -1) {
        return QStringLiteral("No probe");
    }
    if (text == QLatin1String("Start") && !b->isChecked() && b->isEnabled() && selector &&
        w.devices()->currentIndex() >= 0) {
        return QStringLiteral("Idle");
    }
    if (text == QLatin1String("Please Wait...") && b->isChecked() && b->isEnabled() && selector) {
        return QStringLiteral("Opening");
    }
    if (text == QLatin1String("Running...") && b->isChecked() && b->isEnabled() && !selector) {
        return QStringLiteral("Capturing");
    }
    if (text == QLatin1String("Canceled...") && !b->isChecked() && !b->isEnabled()) {
        return QStringLiteral("Stopping");
    }
    return QStringLiteral("unexpected: \"%1\" checked %2 enabled %3 selector %4")
        .arg(text)
        .arg(b->isChecked())
        .arg(b->isEnabled())
        .arg(selector);
}

// The visible state, when the window's own state says the same (a failed
// capture at rest looks idle).
QString stateOf(ScriptedMorvek& w)
{
    using State = Morvek::CaptureState;
    const QString visible = visibleStateOf(w);
    const State state = w.captureState();
    const bool agree =
        (visible == QLatin1String("No probe") && state == State::NoProbe) ||
        (visible == QLatin1String("Idle") && (state == State::Idle || state == State::Failed)) ||
        (visible == QLatin1String("Opening") && state == State::Opening) ||
        (visible == QLatin1String("Capturing") && state == State::Capturing) ||
        (visible == QLatin1String("Stopping") && state == State::Stopping);
    return agree ? visible
                 : QStringLiteral("%1, but the window's state is %2").arg(visible).arg(int(state));
}

// Counts rebuilds of the device list: each one fills an emptied list from row 0.
class RefreshCounter : public QObject
{
public:
    explicit RefreshCounter(QComboBox* box)
    {
        connect(box->model(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int) {
                    if (first == 0) {
                        ++count;
                    }
                });
    }
    int count = 0;
};

constexpr int CaptureTimeoutMs = 20000;

} // namespace

class TestCaptureControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noProbe();
    void plugAndUnplugWhileIdle();
    void selectionIsKeptByText();
    void anyDeviceChangeRebuildsTheListWhileIdle();
    void statesThroughACapture();
    void stopWhileOpening();
    void stopLeftOverDoesNotEndTheNextCapture();
    void deviceChangesDuringACaptureRefreshOnceAfterwards();
    void probeUnpluggedDuringACapture();
    void probeUnpluggedDuringACaptureKeepsTheReason_data();
    void probeUnpluggedDuringACaptureKeepsTheReason();
    void probeUnpluggedWhileOpening();
    void captureThatCannotStartShowsError();
    void failedRunEndsOnce();
    void pinsAreHandedToTheThreadBeforeItStarts();
    void pinChangesReachTheThread_data();
    void pinChangesReachTheThread();

    void blocksAreAppendedAtTheEnd_data();
    void blocksAreAppendedAtTheEnd();
    void loadBar_data();
    void loadBar();
    void loadBarIsDrawnWithTheWindowNotInsideTheBlock();
    void emptyBlockLeavesTheLogButSetsTheBar();
    void wordWrapRewrapsWithoutChangingText();
    void clearLogDuringACapture();
    void undoLeavesCapturedTrafficAlone_data();
    void undoLeavesCapturedTrafficAlone();
    void closingDuringACaptureStopsTheThreadFirst();
    void closingWhileTheProbeHoldsItsRepliesIsBounded();
    void emptyLogSaysWhatToDoWithoutAProbe();
    void samePinForSdaAndSclWarns_data();
    void samePinForSdaAndSclWarns();
    void fileMenuKeysAndQuit();

    void endToEnd();
    void rateSelectorPicksTheImage();
    void lostSamplesShowInTheStatusBar();
    void rawRecordingKeepsItsRateBeside();
    void busHealthShowsInTheStatusBarOnce_data();
    void busHealthShowsInTheStatusBarOnce();

private:
    void startCapture();
    void stopCapture();

    std::unique_ptr<morvek::SimUsbLibrary> library_;
    std::unique_ptr<morvek::test::FaultyLibrary> faulty_; // the window's devices, with faults
    std::unique_ptr<ScriptedMorvek> window_;
};

void TestCaptureControl::init()
{
    library_ = std::make_unique<morvek::SimUsbLibrary>(/*paced=*/false);
    faulty_ = std::make_unique<morvek::test::FaultyLibrary>(*library_);
    window_ = std::make_unique<ScriptedMorvek>(*faulty_);
}

void TestCaptureControl::cleanup()
{
    window_.reset();
    faulty_.reset();
    library_.reset();
}

void TestCaptureControl::startCapture()
{
    QCOMPARE(stateOf(*window_), QStringLiteral("Idle"));
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Capturing"), CaptureTimeoutMs);
}

void TestCaptureControl::stopCapture()
{
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Idle"), CaptureTimeoutMs);
    QVERIFY(!window_->captureThread().isRunning());
    // A stop the user asked for is no failure.
    QCOMPARE(window_->captureState(), Morvek::CaptureState::Idle);
}

void TestCaptureControl::noProbe()
{
    QCOMPARE(stateOf(*window_), QStringLiteral("No probe"));
    QCOMPARE(window_->status(), QStringLiteral("No Device Found."));
    QCOMPARE(window_->statusColour(), StatusRed);
    // A Start that reaches the window anyway starts nothing.
    window_->startButton()->setEnabled(true);
    window_->startButton()->setChecked(true);
    QVERIFY(!window_->captureThread().isRunning());
    QVERIFY(!window_->startButton()->isChecked());
}

void TestCaptureControl::plugAndUnplugWhileIdle()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    QCOMPARE(stateOf(*window_), QStringLiteral("Idle"));
    QCOMPARE(window_->devices()->currentIndex(), 0);
    QVERIFY(QRegularExpression(QStringLiteral("^.+ - \\[\\d+\\]$"))
                .match(window_->devices()->currentText())
                .hasMatch());
    QCOMPARE(window_->status(), QStringLiteral("Ready."));
    QCOMPARE(window_->statusColour(), StatusGreen);
    // The new status carries the time it was set.
    const QString stamp = window_->info()->text().section(QLatin1Char('\n'), 0, 0);
    const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("yyyy.MM.dd.hh:mm:ss"));
    QVERIFY2(when.isValid(), qPrintable(stamp));
    QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) <= 2);

    library_->unplug(0);
    QTRY_COMPARE(window_->devices()->count(), 0);
    QCOMPARE(stateOf(*window_), QStringLiteral("No probe"));
    QCOMPARE(window_->status(), QStringLiteral("No Device Found."));
    QCOMPARE(window_->statusColour(), StatusRed);
}

void TestCaptureControl::selectionIsKeptByText()
{
    library_->plug();
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 2);
    window_->devices()->setCurrentIndex(1);
    const QString second = window_->devices()->currentText();
    QVERIFY(second != window_->devices()->itemText(0));

    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 3);
    QCOMPARE(window_->devices()->currentIndex(), 1);
    QCOMPARE(window_->devices()->currentText(), second);

    // The first probe leaves: the selected one moves up and stays selected.
    library_->unplug(0);
    QTRY_COMPARE(window_->devices()->count(), 2);
    QCOMPARE(window_->devices()->currentText(), second);
    QCOMPARE(window_->devices()->currentIndex(), 0);

    // The selected probe comes back under a new address: its text changed,
    // so the first entry is selected.
    window_->devices()->setCurrentIndex(1);
    const QString third = window_->devices()->currentText();
    library_->unplug(1);
    library_->plug();
    QTRY_VERIFY(window_->devices()->count() == 2 && window_->devices()->itemText(1) != third);
    QCOMPARE(window_->devices()->currentIndex(), 0);
}

void TestCaptureControl::anyDeviceChangeRebuildsTheListWhileIdle()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    RefreshCounter refreshes(window_->devices());
    // Some other USB device came or went: the probes are the same.
    emit library_->devicesChanged();
    QTRY_COMPARE(refreshes.count, 1);
    QCOMPARE(window_->devices()->count(), 1);
    QCOMPARE(window_->status(), QStringLiteral("Ready."));
}

void TestCaptureControl::statesThroughACapture()
{
    library_->plug();
    QTRY_COMPARE(stateOf(*window_), QStringLiteral("Idle"));

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    // Nothing has come back from the thread yet.
    QCOMPARE(stateOf(*window_), QStringLiteral("Opening"));
    QCOMPARE(window_->status(), QStringLiteral("OK."));
    QCOMPARE(window_->statusColour(), StatusGreen);
    QVERIFY(window_->captureThread().isRunning());

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Capturing"), CaptureTimeoutMs);
    QCOMPARE(window_->status(), QStringLiteral("OK."));
    QCOMPARE(window_->startButton()->palette().color(QPalette::Active, QPalette::Window),
             StatusGreen);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->toPlainText().isEmpty(), CaptureTimeoutMs);

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QCOMPARE(stateOf(*window_), QStringLiteral("Stopping"));
    // A disabled button cannot be pressed again.
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QCOMPARE(stateOf(*window_), QStringLiteral("Stopping"));

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Idle"), CaptureTimeoutMs);
    QVERIFY(!window_->captureThread().isRunning());
    // A normal end leaves the status as it was.
    QCOMPARE(window_->status(), QStringLiteral("OK."));
    QCOMPARE(window_->statusColour(), StatusGreen);
}

void TestCaptureControl::stopWhileOpening()
{
    library_->plug();
    QTRY_COMPARE(stateOf(*window_), QStringLiteral("Idle"));
    // The opening waits at its first request until Stop has been pressed: an
    // unpaced probe would otherwise be streaming before a busy machine gets
    // to the second click.
    std::atomic<bool> stopPressed{false};
    morvek::test::DeviceFaults faults;
    faults.beforeVendorRequest = [&stopPressed] {
        const QDeadlineTimer limit(CaptureTimeoutMs);
        while (!stopPressed.load() && !limit.hasExpired()) {
            QThread::msleep(1);
        }
    };
    faulty_->setFaults(faults);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QCOMPARE(stateOf(*window_), QStringLiteral("Opening"));
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QCOMPARE(stateOf(*window_), QStringLiteral("Stopping"));
    stopPressed.store(true);

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Idle"), CaptureTimeoutMs);
    // The thread ended before decoding a block.
    QVERIFY(window_->log()->toPlainText().isEmpty());
    QCOMPARE(window_->status(), QStringLiteral("OK."));
}

void TestCaptureControl::stopLeftOverDoesNotEndTheNextCapture()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    // As a stop that reaches the thread just after its last run has ended.
    window_->captureThread().requestStop();
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 3, CaptureTimeoutMs);
    QCOMPARE(stateOf(*window_), QStringLiteral("Capturing"));
    stopCapture();
}

void TestCaptureControl::deviceChangesDuringACaptureRefreshOnceAfterwards()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    RefreshCounter refreshes(window_->devices());
    const QString selected = window_->devices()->currentText();

    library_->plug();
    library_->plug();
    emit library_->devicesChanged();
    QTest::qWait(100);
    QCOMPARE(refreshes.count, 0);
    QCOMPARE(window_->devices()->count(), 1);
    QCOMPARE(stateOf(*window_), QStringLiteral("Capturing"));

    stopCapture();
    QCOMPARE(refreshes.count, 1);
    QCOMPARE(window_->devices()->count(), 3);
    QCOMPARE(window_->devices()->currentText(), selected);
    QCOMPARE(window_->status(), QStringLiteral("Ready."));

    // The pending change was used up: the next capture ends without a refresh.
    startCapture();
    stopCapture();
    QCOMPARE(refreshes.count, 1);
}

void TestCaptureControl::probeUnpluggedDuringACapture()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    library_->unplug(0);
    // The reads fail, the thread ends by itself, and the deferred refresh
    // finds no probe.
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("No probe"), CaptureTimeoutMs);
    QCOMPARE(window_->status(), QStringLiteral("No Device Found."));
    QCOMPARE(window_->statusColour(), StatusRed);
    QVERIFY(!window_->startButton()->isEnabled());
}

void TestCaptureControl::probeUnpluggedDuringACaptureKeepsTheReason_data()
{
    QTest::addColumn<int>("probes");
    QTest::addColumn<QString>("status");
    QTest::newRow("the last probe") << 1 << "No Device Found.";
    QTest::newRow("another probe left") << 2 << "Error";
}

void TestCaptureControl::probeUnpluggedDuringACaptureKeepsTheReason()
{
    QFETCH(int, probes);
    QFETCH(QString, status);
    for (int i = 0; i < probes; ++i) {
        library_->plug();
    }
    QTRY_COMPARE(window_->devices()->count(), probes);
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->toPlainText().isEmpty(), CaptureTimeoutMs);
    library_->unplug(0);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->captureThread().isRunning(), CaptureTimeoutMs);
    QTRY_COMPARE(window_->startButton()->text(), QStringLiteral("Start"));
    QTest::qWait(50);
    QCOMPARE(window_->devices()->count(), probes - 1);
    QCOMPARE(window_->startButton()->isEnabled(), probes > 1);
    QCOMPARE(window_->status(), status);
    QCOMPARE(window_->statusColour(), StatusRed);
    const QString reason = window_->captureThread().failureText();
    QVERIFY(!reason.isEmpty());
    QCOMPARE(window_->widget<QStatusBar>("statusBar")->currentMessage(), reason);

    // The next status replaces it.
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), probes);
    QCOMPARE(window_->status(), QStringLiteral("Ready."));
    QVERIFY(window_->widget<QStatusBar>("statusBar")->currentMessage().isEmpty());
}

void TestCaptureControl::probeUnpluggedWhileOpening()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QCOMPARE(stateOf(*window_), QStringLiteral("Opening"));
    // The selector is still enabled, so the list is rebuilt at once; the
    // capture then fails. Start must not come back enabled with nothing listed.
    library_->unplug(0);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("No probe"), CaptureTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->captureThread().isRunning(), CaptureTimeoutMs);
    QTest::qWait(50);
    QCOMPARE(stateOf(*window_), QStringLiteral("No probe"));
    QCOMPARE(window_->statusColour(), StatusRed);
}

void TestCaptureControl::captureThatCannotStartShowsError()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    morvek::test::DeviceFaults faults;
    faults.stallFirmwareRequests = true;
    faulty_->setFaults(faults);

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Idle"), CaptureTimeoutMs);
    QCOMPARE(window_->captureState(), Morvek::CaptureState::Failed);
    QCOMPARE(window_->status(), QStringLiteral("Error"));
    QCOMPARE(window_->statusColour(), StatusRed);
    // The reason is given beside it.
    QVERIFY(!window_->widget<QStatusBar>("statusBar")->currentMessage().isEmpty());
    QVERIFY(window_->log()->toPlainText().isEmpty());

    // With the fault gone the next Start captures.
    faulty_->setFaults({});
    startCapture();
    QCOMPARE(window_->status(), QStringLiteral("OK."));
    QCOMPARE(window_->statusColour(), StatusGreen);
    stopCapture();
}

void TestCaptureControl::failedRunEndsOnce()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    morvek::test::DeviceFaults faults;
    faults.stallFirmwareRequests = true;
    faulty_->setFaults(faults);
    RefreshCounter refreshes(window_->devices());

    // The user presses Start again as soon as the window reports the failure,
    // before the failed run's finished() has been handled: queued after the
    // window's own slot for the same terminated().
    morvek::Thread& thread = window_->captureThread();
    QString stateAtFailure;
    QMetaObject::Connection press;
    press = connect(
        &thread, &morvek::Thread::terminated, window_.get(),
        [&] {
            disconnect(press);
            stateAtFailure = stateOf(*window_);
            faulty_->setFaults({});
            QTest::mouseClick(window_->startButton(), Qt::LeftButton);
        },
        Qt::QueuedConnection);

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    // The run fails and ends before any of its notifications is handled.
    QVERIFY(thread.wait(CaptureTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(!stateAtFailure.isEmpty(), CaptureTimeoutMs);
    // The thread had ended, so the window was back to Idle at once...
    QCOMPARE(stateAtFailure, QStringLiteral("Idle"));
    // ...and the new capture runs: the failed run's finished() did not end it.
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Capturing"), CaptureTimeoutMs);
    QTest::qWait(100);
    QCOMPARE(stateOf(*window_), QStringLiteral("Capturing"));
    QVERIFY(!thread.stopRequested());
    QCOMPARE(refreshes.count, 0);
    stopCapture();
    QCOMPARE(window_->status(), QStringLiteral("OK."));
}

void TestCaptureControl::pinsAreHandedToTheThreadBeforeItStarts()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    window_->widget<QComboBox>("comboBoxSelectSDA")->setCurrentIndex(3);
    window_->widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(4);
    // Whatever the thread held before...
    window_->captureThread().sdaBit = 7;
    window_->captureThread().sclBit = 6;
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    // ...it has the pins shown before its first block, not after started().
    QCOMPARE(stateOf(*window_), QStringLiteral("Opening"));
    QCOMPARE(window_->captureThread().sdaBit.load(), 3);
    QCOMPARE(window_->captureThread().sclBit.load(), 4);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*window_), QStringLiteral("Capturing"), CaptureTimeoutMs);
    stopCapture();
}

void TestCaptureControl::pinChangesReachTheThread_data()
{
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::newRow("swapped") << 1 << 0;
    QTest::newRow("same pin for both") << 5 << 5;
    QTest::newRow("highest pins") << 7 << 6;
}

void TestCaptureControl::pinChangesReachTheThread()
{
    QFETCH(int, sda);
    QFETCH(int, scl);
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    // The selectors stay usable during a capture.
    auto* sdaBox = window_->widget<QComboBox>("comboBoxSelectSDA");
    auto* sclBox = window_->widget<QComboBox>("comboBoxSelectSCL");
    QVERIFY(sdaBox->isEnabled() && sclBox->isEnabled());
    sdaBox->setCurrentIndex(sda);
    sclBox->setCurrentIndex(scl);
    QCOMPARE(window_->captureThread().sdaBit.load(), sda);
    QCOMPARE(window_->captureThread().sclBit.load(), scl);
    QCOMPARE(stateOf(*window_), QStringLiteral("Capturing"));
    stopCapture();
}

void TestCaptureControl::blocksAreAppendedAtTheEnd_data()
{
    QTest::addColumn<int>("cursorAt");
    QTest::addColumn<int>("anchorAt");
    QTest::newRow("cursor at the start") << 0 << 0;
    QTest::newRow("cursor in the middle") << 7 << 7;
    QTest::newRow("selection in the middle") << 3 << 9;
    QTest::newRow("cursor at the end") << -1 << -1;
}

void TestCaptureControl::blocksAreAppendedAtTheEnd()
{
    QFETCH(int, cursorAt);
    QFETCH(int, anchorAt);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    LogView* log = window_->log();
    QString typed;
    for (int i = 0; i < 200; ++i) {
        typed += QStringLiteral("A0 %1 ;\n").arg(i % 256, 2, 16, QLatin1Char('0')).toUpper();
    }
    log->setPlainText(typed);
    const qint64 end = log->store().size();
    log->setCursorPosition(anchorAt < 0 ? end : anchorAt);
    log->setCursorPosition(cursorAt < 0 ? end : cursorAt, LogView::Move::KeepAnchor);
    log->verticalScrollBar()->setValue(0);

    emit window_->captureThread().result(QStringLiteral("90 00 , 91 "), 1.0);
    emit window_->captureThread().result(QStringLiteral("14 20 ;\n"), 1.0);

    QCOMPARE(log->toPlainText(), typed + QStringLiteral("90 00 , 91 14 20 ;\n"));
    // The user's cursor and selection are where they were...
    if (cursorAt >= 0) {
        QCOMPARE(log->cursorPosition(), qint64(cursorAt));
        QCOMPARE(log->anchorPosition(), qint64(anchorAt));
    } else {
        QCOMPARE(log->cursorPosition(), log->store().size());
    }
    // ...and the view, scrolled to the top by the user, stays there and
    // tells that new lines wait below, until Ctrl+End follows them again.
    QVERIFY(log->verticalScrollBar()->maximum() > 0);
    QCOMPARE(log->verticalScrollBar()->value(), 0);
    QVERIFY(log->newLinesWaiting());
    QVERIFY(log->waitingNote()->isVisible());
    log->setFocus();
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    QVERIFY(log->isFollowing());
    QVERIFY(!log->waitingNote()->isVisible());
    log->setCursorPosition(cursorAt < 0 ? log->store().size() : cursorAt);
    // Each block was one insertion: typing after it still lands at the user's cursor.
    if (cursorAt == 0 && anchorAt == 0) {
        QTest::keyClicks(log, QStringLiteral("X"));
        QVERIFY(log->toPlainText().startsWith(QLatin1String("XA0 00 ;")));
    }
}

void TestCaptureControl::loadBar_data()
{
    QTest::addColumn<double>("figure");
    QTest::addColumn<int>("shown");

    // The bar shows 42 before each row's figure arrives.
    QTest::newRow("37.9 truncates") << 37.9 << 37;
    QTest::newRow("0.99 truncates to 0") << 0.99 << 0;
    QTest::newRow("exactly 100") << 100.0 << 100;
    QTest::newRow("100.9 truncates into range") << 100.9 << 100;
    QTest::newRow("101 is ignored") << 101.0 << 42;
    QTest::newRow("250 is ignored") << 250.0 << 42;
    QTest::newRow("-0.5 truncates toward zero") << -0.5 << 0;
    QTest::newRow("-3 is ignored") << -3.0 << 42;
    QTest::newRow("huge is ignored") << 1e300 << 42;
    QTest::newRow("infinity is ignored") << std::numeric_limits<double>::infinity() << 42;
    QTest::newRow("NaN is ignored") << std::numeric_limits<double>::quiet_NaN() << 42;
}

void TestCaptureControl::loadBar()
{
    QFETCH(double, figure);
    QFETCH(int, shown);
    emit window_->captureThread().result(QStringLiteral("A0 ;\n"), 42.0);
    QCOMPARE(window_->load()->value(), 42);
    emit window_->captureThread().result(QStringLiteral("A1 ;\n"), figure);
    QCOMPARE(window_->load()->value(), shown);
}

// A new figure is drawn when the window paints, not inside the block's
// handling: QProgressBar on its own repaints at once, a few milliseconds
// (the first paint most of all) that every block would wait for.
void TestCaptureControl::loadBarIsDrawnWithTheWindowNotInsideTheBlock()
{
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    QProgressBar* bar = window_->load();
    bar->installEventFilter(&counter);
    for (const double figure : {12.0, 57.0, 3.0}) {
        counter.paints = 0;
        emit window_->captureThread().result(QStringLiteral("A0 ;\n"), figure);
        QCOMPARE(bar->value(), static_cast<int>(figure));
        QCOMPARE(counter.paints, 0);
        QTRY_VERIFY(counter.paints > 0);
    }
    bar->removeEventFilter(&counter);
}

void TestCaptureControl::emptyBlockLeavesTheLogButSetsTheBar()
{
    window_->log()->setPlainText(QStringLiteral("A0 00 , A1 "));
    emit window_->captureThread().result(QString(), 12.5);
    QCOMPARE(window_->log()->toPlainText(), QStringLiteral("A0 00 , A1 "));
    QCOMPARE(window_->load()->value(), 12);
}

void TestCaptureControl::wordWrapRewrapsWithoutChangingText()
{
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    LogView* log = window_->log();
    QString longLine;
    for (int i = 0; i < 400; ++i) {
        longLine += QStringLiteral("5A ");
    }
    log->setPlainText(longLine + QStringLiteral(";\n"));
    auto* box = window_->widget<QCheckBox>("checkBoxWordWrap");
    QVERIFY(!box->isChecked());
    QCOMPARE(log->lineWrapMode(), LogView::NoWrap);
    QCOMPARE(log->rowsOfLine(0), 1);

    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(log->lineWrapMode(), LogView::WidgetWidth);
    QTRY_VERIFY(log->rowsOfLine(0) > 1);
    QCOMPARE(log->toPlainText(), longLine + QStringLiteral(";\n"));

    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(log->lineWrapMode(), LogView::NoWrap);
    QTRY_COMPARE(log->rowsOfLine(0), 1);
    QCOMPARE(log->toPlainText(), longLine + QStringLiteral(";\n"));
}

void TestCaptureControl::clearLogDuringACapture()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->toPlainText().size() > 100, CaptureTimeoutMs);
    QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    QVERIFY(window_->log()->toPlainText().isEmpty());
    QCOMPARE(stateOf(*window_), QStringLiteral("Capturing"));
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->toPlainText().size() > 100, CaptureTimeoutMs);
    stopCapture();
}

void TestCaptureControl::undoLeavesCapturedTrafficAlone_data()
{
    QTest::addColumn<QString>("before");
    QTest::newRow("fresh log") << "nothing";
    QTest::newRow("after Clear Log") << "clear";
    QTest::newRow("after opening a file") << "open";
}

void TestCaptureControl::undoLeavesCapturedTrafficAlone()
{
    QFETCH(QString, before);
    LogView* log = window_->log();
    QTemporaryDir dir;
    QString expected;
    emit window_->captureThread().result(QStringLiteral("A0 00 ;\n"), 1.0);
    if (before == QLatin1String("clear")) {
        QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    } else if (before == QLatin1String("open")) {
        const QString path = dir.filePath(QStringLiteral("earlier.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("90 00 ;\r\n") > 0);
        file.close();
        window_->openAnswers = {path};
        window_->widget<QAction>("actionOpen")->trigger();
        QVERIFY(window_->errors.isEmpty());
        expected = QStringLiteral("90 00 ;\n");
    } else {
        expected = QStringLiteral("A0 00 ;\n");
    }
    for (int i = 0; i < 20; ++i) {
        const QString block = QStringLiteral("A0 %1 , A1 55 ;\n").arg(i, 2, 10, QLatin1Char('0'));
        emit window_->captureThread().result(block, 1.0);
        expected += block;
    }
    QCOMPARE(log->toPlainText(), expected);
    // The view keeps no undo stack: the keys leave captured traffic alone.
    log->setFocus();
    QTest::keyClick(log, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(log->toPlainText(), expected);
}

void TestCaptureControl::closingDuringACaptureStopsTheThreadFirst()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->toPlainText().isEmpty(), CaptureTimeoutMs);
    window_->close();
    window_.reset();
    // The capture ended the way a Stop ends it: the firmware was restarted
    // idle, so with nobody reading it commits no more packets. A firmware left
    // sampling would overrun its buffers within a few milliseconds.
    std::lock_guard lock(library_->probeMutex(0));
    const uint64_t overruns = library_->probe(0).overruns();
    library_->probe(0).advance(50.0);
    QCOMPARE(library_->probe(0).overruns(), overruns);
}

void TestCaptureControl::closingWhileTheProbeHoldsItsRepliesIsBounded()
{
    // Paced, so that the probe's silence lasts as long as on a real bus.
    window_.reset();
    library_ = std::make_unique<morvek::SimUsbLibrary>(/*paced=*/true);
    window_ = std::make_unique<ScriptedMorvek>(*library_);
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->log()->toPlainText().isEmpty(), CaptureTimeoutMs);
    // The probe stops sending: every read of the stop waits in vain.
    morvek::SimControls controls;
    controls.holdBulkReplies = true;
    library_->setControls(0, controls);
    // Until the reads already under way are used up and the thread waits.
    QTest::qWait(300);
    const qsizetype logged = window_->log()->toPlainText().size();
    QTest::qWait(200);
    QCOMPARE(window_->log()->toPlainText().size(), logged);
    QVERIFY(window_->captureThread().isRunning());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(window_->close());
    window_.reset();
    const qint64 ms = clock.elapsed();
    qInfo("closing with the bulk replies held took %lld ms", ms);
    // The stop's deadline is 1.5 s; an unbounded one took several seconds.
    QVERIFY2(ms < 2500, qPrintable(QString::number(ms)));
}

void TestCaptureControl::emptyLogSaysWhatToDoWithoutAProbe()
{
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    auto* note = window_->widget<QLabel>("labelEmptyLog");
    // Shown only while no probe is attached and the log is empty.
    QVERIFY(note->isVisible());
    // The rule's two ways in: the package, and an installation from a build.
    for (const char* part : {"Plug a probe in", "udev rule", "The morvek package installs it",
                             "sudo apt install ./morvek_*.deb", "sudo cmake --install",
                             "sudo udevadm control --reload-rules", "morvek-demo"}) {
        QVERIFY2(note->text().contains(QLatin1String(part)), part);
    }
    // Inside the log, not over anything else.
    QVERIFY(window_->log()->viewport()->rect().contains(note->geometry()));

    QTest::keyClicks(window_->log(), QStringLiteral("x"));
    QVERIFY(!note->isVisible());
    QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    QVERIFY(window_->log()->toPlainText().isEmpty());
    QVERIFY(note->isVisible());

    library_->plug();
    QTRY_COMPARE(stateOf(*window_), QStringLiteral("Idle"));
    QVERIFY(!note->isVisible());
    library_->unplug(0);
    QTRY_COMPARE(stateOf(*window_), QStringLiteral("No probe"));
    QVERIFY(note->isVisible());
    // A log with text (kept from a capture, or opened) is not covered.
    emit window_->captureThread().result(QStringLiteral("A0 00 ;\n"), 1.0);
    QVERIFY(!note->isVisible());
}

void TestCaptureControl::samePinForSdaAndSclWarns_data()
{
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<QString>("warning");
    QTest::newRow("the start pins") << 0 << 1 << QString();
    QTest::newRow("swapped") << 1 << 0 << QString();
    QTest::newRow("both FD0")
        << 0 << 0 << "Warning: SDA and SCL are the same pin (FD0); nothing can be decoded.";
    QTest::newRow("both FD7")
        << 7 << 7 << "Warning: SDA and SCL are the same pin (FD7); nothing can be decoded.";
}

void TestCaptureControl::samePinForSdaAndSclWarns()
{
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(QString, warning);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    auto* label = window_->widget<QLabel>("labelPinWarning");
    auto* bar = window_->widget<QStatusBar>("statusBar");
    QVERIFY(!label->isVisible());
    window_->widget<QComboBox>("comboBoxSelectSDA")->setCurrentIndex(sda);
    window_->widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(scl);
    QCOMPARE(label->isVisible(), !warning.isEmpty());
    if (!warning.isEmpty()) {
        QCOMPARE(label->text(), warning);
        QVERIFY(bar->isAncestorOf(label));
    }
    // A new status line does not take the warning away.
    library_->plug();
    QTRY_COMPARE(window_->status(), QStringLiteral("Ready."));
    QCOMPARE(label->isVisible(), !warning.isEmpty());
    // Different pins end it.
    window_->widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(sda == 3 ? 4 : 3);
    QVERIFY(!label->isVisible());
}

void TestCaptureControl::fileMenuKeysAndQuit()
{
    auto* menu = window_->widget<QMenu>("menuFile_F");
    auto* quit = window_->widget<QAction>("actionQuit");
    QCOMPARE(menu->actions().value(0), window_->widget<QAction>("actionOpen"));
    QCOMPARE(menu->actions().value(1), window_->widget<QAction>("actionSave"));
    QCOMPARE(menu->actions().last(), quit);
    QCOMPARE(quit->text(), QStringLiteral("Quit(&Q)"));
    QCOMPARE(window_->widget<QAction>("actionOpen")->shortcut(),
             QKeySequence(QStringLiteral("Ctrl+O")));
    QCOMPARE(window_->widget<QAction>("actionSave")->shortcut(),
             QKeySequence(QStringLiteral("Ctrl+S")));
    QCOMPARE(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    // Find is the log view's own action, listed in the menu as well.
    QCOMPARE(window_->log()->findAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+F")));
    QVERIFY(menu->actions().contains(window_->log()->findAction()));

    // The keys reach the actions from the log.
    window_->show();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    window_->log()->setFocus();
    window_->openAnswers = {QString()};
    window_->saveAnswers = {QString()};
    QTest::keyClick(window_->log(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(window_->openStarts.size(), 1);
    QTest::keyClick(window_->log(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(window_->saveStarts.size(), 1);
    QTest::keyClick(window_->log(), Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!window_->isVisible());
}

namespace {

// The decoded log must be exactly the generated transfers, one after
// another. The capture may begin in the middle of the first one (only its
// rest after a repeated start, or just its stop, can then be decoded) and may
// stop in the middle of the last one.
bool isTailOf(const QString& line, const QString& transfer)
{
    return transfer == line ||
           (transfer.endsWith(line) && transfer.at(transfer.size() - line.size() - 1) == ' ');
}

// Empty when `lines` (and the unfinished `partial`) are sent[k], sent[k+1], ...
QString matchFrom(size_t k, const QStringList& lines, const QString& partial,
                  const std::vector<QString>& sent)
{
    if (!isTailOf(lines[0], sent[k])) {
        return QStringLiteral("first line \"%1\" does not end transfer %2 \"%3\"")
            .arg(lines[0])
            .arg(k)
            .arg(sent[k]);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const size_t j = k + static_cast<size_t>(i);
        if (j >= sent.size() || lines[i] != sent[j]) {
            return QStringLiteral("line %1 \"%2\" but sent \"%3\"")
                .arg(i)
                .arg(lines[i], j < sent.size() ? sent[j] : QStringLiteral("(nothing)"));
        }
    }
    const size_t next = k + static_cast<size_t>(lines.size());
    if (!partial.isEmpty() && (next >= sent.size() || !sent[next].startsWith(partial))) {
        return QStringLiteral("unfinished line \"%1\" does not begin a sent transfer").arg(partial);
    }
    return QString();
}

// The log may begin with any of sent[from] .. sent[from + 3].
QString compareWithTraffic(const QString& log, const std::vector<QString>& sent, size_t from)
{
    QStringList lines = log.split(QLatin1Char('\n'));
    const QString partial = lines.takeLast();
    if (lines.size() < 10) {
        return QStringLiteral("only %1 lines decoded").arg(lines.size());
    }
    // A few transfers may pass while the probe is being set up; a short first
    // line such as ";" could end any of them.
    constexpr size_t MissedAtMost = 4;
    QString verdict = QStringLiteral("nothing sent");
    for (size_t k = from; k < std::min(from + MissedAtMost, sent.size()); ++k) {
        verdict = matchFrom(k, lines, partial, sent);
        if (verdict.isEmpty()) {
            return verdict;
        }
    }
    return verdict;
}

std::vector<QString> sentTransfers(morvek::SimUsbLibrary& library)
{
    std::lock_guard lock(library.probeMutex(0));
    const QStringList texts = morvek::test::sentLines(library.traffic(0)->takeCompleted());
    return {texts.begin(), texts.end()};
}

} // namespace

void TestCaptureControl::endToEnd()
{
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 60, CaptureTimeoutMs);
    stopCapture();
    std::vector<QString> sent = sentTransfers(*library_);
    const QString firstVerdict = compareWithTraffic(window_->log()->toPlainText(), sent, 0);
    QVERIFY2(firstVerdict.isEmpty(), qPrintable(firstVerdict));

    // A second capture on the same probe works as well. The emulator may have
    // run a little past the first capture's last block, so the second one can
    // begin inside a transfer already reported.
    QTest::mouseClick(window_->widget<QPushButton>("pushButtonClearLog"), Qt::LeftButton);
    const size_t before = sent.size();
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 60, CaptureTimeoutMs);
    stopCapture();
    for (QString& text : sentTransfers(*library_)) {
        sent.push_back(std::move(text));
    }
    const QString secondVerdict =
        compareWithTraffic(window_->log()->toPlainText(), sent, before >= 2 ? before - 2 : 0);
    QVERIFY2(secondVerdict.isEmpty(), qPrintable(secondVerdict));
    QCOMPARE(window_->status(), QStringLiteral("OK."));
}

// The Rate selector: 923 kS/s by default; another rate captures with the
// waveform engine's image (its firmware test answers 0x03), and the selector
// cannot change while a capture runs.
void TestCaptureControl::rateSelectorPicksTheImage()
{
    auto* rate = window_->widget<QComboBox>("comboBoxRate");
    QCOMPARE(rate->currentText(), QStringLiteral("923 kS/s"));
    QCOMPARE(rate->currentData().toInt(), 0);
    QCOMPARE(rate->count(), 1 + int(std::size(morvek::probe::GpifPeriods)));
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    rate->setCurrentIndex(rate->findText(QStringLiteral("4 MS/s")));
    QCOMPARE(rate->currentData().toInt(), 12);
    startCapture();
    QVERIFY(!rate->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 20, CaptureTimeoutMs);
    stopCapture();
    QVERIFY(rate->isEnabled());
    QCOMPARE(window_->status(), QStringLiteral("OK."));
    // The kept events are timed at the capture's rate: the annotations, the
    // saved formats and the statistics read their times from it.
    QCOMPARE(window_->captureEvents().sampleRate(), 4e6);
    QCOMPARE(window_->captureEvents().formatOptions().sampleRate, 4e6);
    QVERIFY(window_->captureEvents().count() > 0);

    const std::unique_ptr<morvek::UsbDevice> device = library_->createDevice();
    QVERIFY(device->open(0));
    uint8_t answer = 0;
    int length = 1;
    QVERIFY(device->controlTransfer(morvek::probe::VendorIn, morvek::probe::RequestFirmwareTest, 0,
                                    0, &answer, length));
    QCOMPARE(answer, morvek::probe::GpifFirmwareAnswer);
}

// The host stops reading for a while at 24 MS/s: the status bar gives the
// count the emulated probe dropped, the log has its line, and the kept events
// have it as a Lost event.
void TestCaptureControl::lostSamplesShowInTheStatusBar()
{
    auto* rate = window_->widget<QComboBox>("comboBoxRate");
    auto* lost = window_->widget<QLabel>("labelLost");
    QVERIFY(lost->isHidden());
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    rate->setCurrentIndex(rate->findText(QStringLiteral("24 MS/s")));
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 20, CaptureTimeoutMs);
    QCOMPARE(lost->text(), QStringLiteral("Samples lost: 0"));
    QVERIFY(!lost->isHidden());
    {
        std::lock_guard lock(library_->probeMutex(0));
        library_->probe(0).advance(20.0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(lost->text() != QStringLiteral("Samples lost: 0"), CaptureTimeoutMs);
    uint64_t dropped = 0;
    {
        std::lock_guard lock(library_->probeMutex(0));
        dropped = library_->probe(0).chip().gpif().slotsMissed(2);
    }
    stopCapture();
    QVERIFY(dropped > 0);
    QCOMPARE(lost->text(), QStringLiteral("Samples lost: %1").arg(dropped));
    QCOMPARE(window_->captureEvents().stats().samplesLost(), dropped);
    QVERIFY(
        window_->log()->toPlainText().contains(QStringLiteral("%1 samples lost\n").arg(dropped)));
}

// Record raw samples keeps the rate, the pins and the first sample's time of
// day beside the samples (FILE.raw.json), which decode reads; a file holds
// one rate, so a capture at another stops the recording and says why.
void TestCaptureControl::rawRecordingKeepsItsRateBeside()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("capture.raw"));
    auto* rate = window_->widget<QComboBox>("comboBoxRate");
    auto* record = window_->widget<QAction>("actionRecordRaw");
    library_->plug();
    QTRY_COMPARE(window_->devices()->count(), 1);
    rate->setCurrentIndex(rate->findText(QStringLiteral("4 MS/s")));
    window_->saveAnswers = {path};
    record->trigger();
    QVERIFY(record->isChecked());
    const int64_t before = QDateTime::currentMSecsSinceEpoch() * 1000000;
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(window_->log()->lineCount() > 20, CaptureTimeoutMs);
    stopCapture();
    const int64_t after = QDateTime::currentMSecsSinceEpoch() * 1000000;
    QVERIFY(record->isChecked());

    morvek::RawInfo info;
    std::string why;
    QCOMPARE(morvek::readRawInfo(QFile::encodeName(path).toStdString(), info, why),
             morvek::RawInfoStatus::Read);
    QCOMPARE(info.rate, 4e6);
    QCOMPARE(info.sdaBit, 0);
    QCOMPARE(info.sclBit, 1);
    QVERIFY2(info.startNs >= before - 1000000000 && info.startNs <= after,
             qPrintable(QString::number(info.startNs - before)));
    QVERIFY(!info.version.empty());
    const qint64 size = QFileInfo(path).size();
    QVERIFY(size > 0);

    window_->errors.clear();
    rate->setCurrentIndex(rate->findText(QStringLiteral("923 kS/s")));
    startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(!record->isChecked(), CaptureTimeoutMs);
    stopCapture();
    QCOMPARE(window_->errors.size(), 1);
    QCOMPARE(window_->errors[0].second,
             QStringLiteral("Cannot open file for writing: A raw file holds samples of one rate "
                            "and one pair of pins: the recording stopped where they changed"));
    QCOMPARE(QFileInfo(path).size(), size);
}

void TestCaptureControl::busHealthShowsInTheStatusBarOnce_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<QString>("message"); // empty: nothing to say

    const auto standard = int(morvek::sim::I2cSpeed::Standard);
    const auto fast = int(morvek::sim::I2cSpeed::Fast);
    const QString loop = QStringLiteral("923 kS/s");
    QTest::newRow("400k at 923 kS/s")
        << fast << loop << 0 << 1
        << QStringLiteral("the bus is too fast for 923 kS/s: choose 4 MS/s or more");
    QTest::newRow("400k at 4 MS/s") << fast << QStringLiteral("4 MS/s") << 0 << 1 << QString();
    QTest::newRow("100k at 923 kS/s") << standard << loop << 0 << 1 << QString();
    QTest::newRow("100k, other pins")
        << standard << loop << 2 << 3
        << QStringLiteral("no I2C transfers on SDA FD2 and SCL FD3; pins that toggle: FD0, FD1");
    QTest::newRow("100k, swapped") << standard << loop << 1 << 0
                                   << QStringLiteral("no I2C transfers on SDA FD1 and SCL FD0; "
                                                     "pins that toggle: FD0, FD1 (are SDA and "
                                                     "SCL swapped?)");
}

void TestCaptureControl::busHealthShowsInTheStatusBarOnce()
{
    QFETCH(int, bus);
    QFETCH(QString, rate);
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(QString, message);
    morvek::SimProbeOptions probe;
    probe.i2cSpeed = static_cast<morvek::sim::I2cSpeed>(bus);
    library_->plug(probe);
    QTRY_COMPARE(window_->devices()->count(), 1);
    auto* rates = window_->widget<QComboBox>("comboBoxRate");
    rates->setCurrentIndex(rates->findText(rate));
    window_->widget<QComboBox>("comboBoxSelectSDA")->setCurrentIndex(sda);
    window_->widget<QComboBox>("comboBoxSelectSCL")->setCurrentIndex(scl);
    auto* bar = window_->widget<QStatusBar>("statusBar");
    int shown = 0;
    connect(bar, &QStatusBar::messageChanged, this,
            [&](const QString& text) { shown += !text.isEmpty() && text == message ? 1 : 0; });
    QSignalSpy blocks(&window_->captureThread(), &morvek::Thread::result);
    startCapture();
    // Two seconds of bus time: longer than quiet pins are waited for.
    QTRY_VERIFY_WITH_TIMEOUT(blocks.count() >= 21, CaptureTimeoutMs);
    stopCapture();
    QCOMPARE(bar->currentMessage(), message);
    QCOMPARE(shown, message.isEmpty() ? 0 : 1);
    // What the log shows is the log text as ever: with other pins, nothing.
    if (sda == 2) {
        QCOMPARE(window_->log()->lineCount(), 1);
    }
}

QTEST_MAIN(TestCaptureControl)
#include "tst_capturecontrol.moc"
