// View > Devices after a live capture of register traffic from the emulated
// probe: the devices with the counts and the register values the command
// line finds in the raw recording of the same capture, a cell's last access
// found in the log, the pointer width set by hand; device files naming the
// cells, bad ones refused; values compared between two trigger marks.
#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "DeviceFile.h"
#include "DeviceTable.h"
#include "DevicesPane.h"
#include "RegisterModel.h"
#include "RegistersView.h"
#include "SimUsbLibrary.h"
#include "TrafficSource.h"
#include "TransferEvent.h"

namespace {

// Upper bound in milliseconds for the waits on the capture and on the command line tool. The
// waiting calls return as soon as their condition holds, so a generous bound costs time in a
// failing run but not in a passing one.
constexpr int CaptureTimeoutMs = 20000;

// A CSV report of morvek-cli on `raw`, as rows of named fields.
QList<QMap<QString, QString>> cliCsv(const QString& command, const QString& raw)
{
    QProcess cli;
    cli.start(QStringLiteral(MORVEK_CLI),
              {command, raw, QStringLiteral("--format"), QStringLiteral("csv")});
    // waitForFinished() also returns false when the program could not be started, so a missing
    // binary ends here as well. The empty list then fails the callers' checks on the number of
    // rows or devices, with the tool's own error text already in the test log.
    if (!cli.waitForFinished(CaptureTimeoutMs) || cli.exitCode() != 0) {
        qWarning("morvek-cli %s failed: %s", qPrintable(command),
                 cli.readAllStandardError().constData());
        return {};
    }
    // split() gives at least one element even for empty output, so taking the first line off as
    // the header is possible whatever the tool printed. The newline at the end of the report
    // leaves an empty last element, which the loop skips.
    QStringList lines = QString::fromUtf8(cli.readAllStandardOutput()).split(QLatin1Char('\n'));
    const QStringList header = lines.takeFirst().split(QLatin1Char(','));
    QList<QMap<QString, QString>> rows;
    for (const QString& line : lines) {
        if (line.isEmpty()) {
            continue;
        }
        // The fields compared here come before any quoted one.
        const QStringList fields = line.split(QLatin1Char(','));
        QMap<QString, QString> row;
        // Bounded by both lists: a quoted field that holds commas splits into more pieces than the
        // header has names, and a short line has fewer. Columns missing from a line stay out of
        // its map and read as empty strings.
        for (int i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        rows << row;
    }
    return rows;
}

// Parses in base 16, which accepts the text with or without a leading 0x, so "50" and "0x50" both
// give the key 0x50. The table's first column and the command line's address column can therefore
// go through the same function. Text that is no number gives key 0.
morvek::DeviceKey keyOf(const QString& name)
{
    return morvek::DeviceKey(name.toUInt(nullptr, 16));
}

// The log text of the transfer that event `event` belongs to ("A0 00 12 ;"),
// made from the events.
QString transferText(const morvek::CaptureEvents& events, uint64_t event)
{
    QStringList out;
    bool done = false;
    uint64_t index = 0;
    events.forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            // This return leaves the current block alone; forEach still hands over the blocks
            // after it. Because done outlives the blocks, those are left at their first event and
            // add nothing to the text.
            if (done) {
                return;
            }
            // A start at or before the wanted event throws away what was gathered, so the text
            // that remains begins at the last start not after it. With starts at events 0, 5 and 9
            // and event 6 wanted, the text is cleared at 0 and at 5. The start at 9 would end the
            // walk if no stop had done so before.
            if (e[i].kind == morvek::EventKind::Start) {
                if (index > event) {
                    done = true;
                    return;
                }
                out.clear();
            } else if (e[i].isByte()) {
                out << QStringLiteral("%1").arg(e[i].value, 2, 16, QLatin1Char('0')).toUpper();
            } else if (e[i].kind == morvek::EventKind::RepeatedStart) {
                // A repeated start stays inside the transfer, so it adds a separator and does not
                // clear the text as a start does.
                out << QStringLiteral(",");
            } else if (e[i].kind == morvek::EventKind::Stop) {
                out << QStringLiteral(";");
                // A stop before the wanted event leaves done false, so the walk goes on to the
                // next transfer. A stop that is itself the wanted event does too, and there the
                // next start ends the walk with the text complete.
                done = index > event;
            }
        }
    });
    return out.join(QLatin1Char(' '));
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they build on one another through one
// window and its log. The first capture fills the pane and rawPath_; the checks against that
// recording must come before changedCellsLightUpForAWhile(), which captures again without
// recording. The device files loaded in aDeviceFileNamesTheCells() are needed by the settings and
// comparison tests, and clearing the log has to stay last.
class TestDevicesPane : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void theDevicesTableFillsDuringTheCapture();
    void theDevicesTableHasTheRecordingsCounts();
    void theGridShowsTheRecordingsRegisters();
    void changedCellsLightUpForAWhile();
    void aClickOnACellSelectsItsLastAccess();
    void thePointerWidthIsSetPerDevice();
    void aDeviceFileNamesTheCells();
    void aBadDeviceFileIsRefused_data();
    void aBadDeviceFileIsRefused();
    void theDeviceFilesAreKeptInTheSettings();
    void comparingTwoMarksTintsWhatChanged();
    void historyTooShortForAComparisonShowsAsUnsure();
    void aComparisonSinceTheLogsLine();
    void clearingTheLogEmptiesThePane();

private:
    QTableWidget* table() { return window_->devicesPane()->table(); }
    morvek::RegistersView* grid() { return window_->devicesPane()->registersView(); }
    int rowOf(morvek::DeviceKey key);
    QString cell(uint32_t reg);
    // The register values of `key` after the events before `end`.
    std::map<uint32_t, uint8_t> valuesBefore(morvek::DeviceKey key, uint64_t end);
    QString installed(const char* name)
    {
        return morvek::DevicesPane::installedDeviceFiles() + QLatin1Char('/') + QLatin1String(name);
    }

    std::unique_ptr<morvek::sim::TrafficSource> traffic_;
    std::unique_ptr<morvek::SimUsbLibrary> library_;
    std::unique_ptr<ScriptedMorvek> window_;
    QTemporaryDir dir_;
    QString rawPath_;
};

void TestDevicesPane::initTestCase()
{
    QVERIFY(dir_.isValid());
    rawPath_ = dir_.filePath(QStringLiteral("registers.raw"));
    morvek::sim::TrafficOptions options;
    options.registerFiles = true;
    options.minGapMicros = 20;
    options.maxGapMicros = 200;
    traffic_ = std::make_unique<morvek::sim::TrafficSource>(options);
    library_ = std::make_unique<morvek::SimUsbLibrary>(/*paced=*/false);
    window_ = std::make_unique<ScriptedMorvek>(*library_);
    window_->show();
    morvek::SimProbeOptions probe;
    // The probe gets a plain pointer, so traffic_ keeps ownership and has to live as long as the
    // library that uses it.
    probe.source = traffic_.get();
    library_->plug(probe);
    // Waits in a running event loop until the window lists the plugged probe; the first test
    // clicks the start button straight away and needs it there.
    QTRY_COMPARE(window_->devices()->count(), 1);
}

void TestDevicesPane::cleanupTestCase()
{
    // Torn down in the reverse order of creation: the window was built on a reference to the
    // library, and the library's probe points into the traffic source. Releasing either of those
    // first would leave a user of it behind.
    window_.reset();
    library_.reset();
    traffic_.reset();
}

// Finds a device by the address text in the first column, not by a remembered position. Returns -1
// for an address that is not listed, and QTableWidget::item() gives null for that row, so a caller
// must know the device is there before it reads a cell.
int TestDevicesPane::rowOf(morvek::DeviceKey key)
{
    for (int row = 0; row < table()->rowCount(); ++row) {
        if (keyOf(table()->item(row, 0)->text()) == key) {
            return row;
        }
    }
    return -1;
}

QString TestDevicesPane::cell(uint32_t reg)
{
    morvek::RegisterGridModel* model = grid()->grid();
    // Registers fill the grid row by row. With 16 columns, register 0x6B is 107, which is row 6
    // and column 11. A register past the last row gives "(no row)", so it cannot be mistaken for a
    // blank cell.
    const int row = int(reg / morvek::RegisterGridModel::Columns);
    if (row >= model->rowCount()) {
        return QStringLiteral("(no row)");
    }
    return model->index(row, int(reg % morvek::RegisterGridModel::Columns))
        .data(Qt::DisplayRole)
        .toString();
}

void TestDevicesPane::theDevicesTableFillsDuringTheCapture()
{
    window_->findChild<QAction*>(QStringLiteral("actionDevices"))->trigger();
    QVERIFY(window_->findChild<QDockWidget*>(QStringLiteral("dockDevices"))->isVisible());
    QCOMPARE(table()->rowCount(), 0);

    // The file name is queued before the action is triggered, because the scripted window takes
    // its answer from this list. Recording is switched on before the capture starts, so the
    // recording has the traffic from its first byte on.
    window_->saveAnswers << rawPath_;
    window_->findChild<QAction*>(QStringLiteral("actionRecordRaw"))->trigger();
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Capturing,
                             CaptureTimeoutMs);
    // Both devices show while the capture runs, and their counts go on.
    QTRY_COMPARE_WITH_TIMEOUT(table()->rowCount(), 2, CaptureTimeoutMs);
    const int row = rowOf(0x50);
    QVERIFY(row >= 0);
    // The count is read once and must then grow by more than 50 while the capture still runs, as
    // the state check below confirms. That tells a table that follows the capture from one that is
    // filled when it ends. The row is looked up anew on each try, so a change in the order of rows
    // does no harm.
    const qulonglong early = table()->item(row, 2)->text().toULongLong();
    QTRY_VERIFY_WITH_TIMEOUT(table()->item(rowOf(0x50), 2)->text().toULongLong() > early + 50,
                             CaptureTimeoutMs);
    QVERIFY(table()->item(rowOf(0x50), 1)->text().contains(QStringLiteral("EEPROM")));
    QCOMPARE(window_->captureState(), Morvek::CaptureState::Capturing);

    // The start button also stops a running capture, so the same click ends it here and in the
    // later tests.
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                             CaptureTimeoutMs);
    // The second trigger switches the recording off, after the capture has gone idle. The command
    // line reads this file in the next two tests, so it has to be finished by then.
    window_->findChild<QAction*>(QStringLiteral("actionRecordRaw"))->trigger();
    QVERIFY(QFileInfo(rawPath_).size() > 0);
    // Brings the pane up to date with the last events now. The next tests compare exact counts and
    // values with the complete recording, and a refresh still to come would make them differ.
    window_->devicesPane()->showNow();
}

void TestDevicesPane::theDevicesTableHasTheRecordingsCounts()
{
    const auto rows = cliCsv(QStringLiteral("devices"), rawPath_);
    QCOMPARE(rows.size(), 2);
    // Equal numbers of rows, together with finding each reported address in the table, mean that
    // the table lists no device the command line does not know.
    QCOMPARE(table()->rowCount(), rows.size());
    for (const auto& expected : rows) {
        const int row = rowOf(keyOf(expected[QStringLiteral("address")]));
        QVERIFY2(row >= 0, qPrintable(expected[QStringLiteral("address")]));
        // The counts are compared as text, so their format has to match as well as their value.
        // The two times further down are compared as numbers with a tolerance instead.
        QCOMPARE(table()->item(row, 2)->text(), expected[QStringLiteral("transfers")]);
        QCOMPARE(table()->item(row, 3)->text(), expected[QStringLiteral("bytes_written")]);
        QCOMPARE(table()->item(row, 4)->text(), expected[QStringLiteral("bytes_read")]);
        QCOMPARE(table()->item(row, 5)->text(), expected[QStringLiteral("address_nacks")]);
        QCOMPARE(table()->item(row, 6)->text(), expected[QStringLiteral("data_nacks")]);
        // Shown to the microsecond.
        QVERIFY(qAbs(table()->item(row, 7)->text().toDouble() -
                     expected[QStringLiteral("first_seen_s")].toDouble()) < 1e-6);
        QVERIFY(qAbs(table()->item(row, 8)->text().toDouble() -
                     expected[QStringLiteral("last_seen_s")].toDouble()) < 1e-6);
        // A lower limit, so that the comparison cannot pass on a capture with hardly any traffic
        // in it.
        QVERIFY(table()->item(row, 2)->text().toULongLong() > 100);
    }
}

void TestDevicesPane::theGridShowsTheRecordingsRegisters()
{
    const auto rows = cliCsv(QStringLiteral("regs"), rawPath_);
    std::map<morvek::DeviceKey, int> perDevice;
    for (const auto& r : rows) {
        // Counts the report's rows per device. The same number serves below as the count of cells
        // that may be filled in that device's grid.
        ++perDevice[keyOf(r[QStringLiteral("address")])];
    }
    QCOMPARE(perDevice.size(), size_t(2));
    QVERIFY(perDevice[0x50] > 50);
    QVERIFY(perDevice[0x68] > 20);

    for (const morvek::DeviceKey key : {morvek::DeviceKey(0x50), morvek::DeviceKey(0x68)}) {
        // cell() reads whatever device the grid shows, so the device has to be selected before its
        // registers are compared.
        QVERIFY(window_->devicesPane()->selectDevice(key));
        QCOMPARE(window_->devicesPane()->selectedDevice(), key);
        int shown = 0;
        for (const auto& r : rows) {
            if (keyOf(r[QStringLiteral("address")]) != key) {
                continue;
            }
            const uint32_t reg = r[QStringLiteral("register")].toUInt(nullptr, 16);
            // The report writes values with a two-character prefix that the grid leaves out:
            // "0x1F" becomes "1F".
            const QString value = r[QStringLiteral("value")].mid(2);
            QCOMPARE(cell(reg), value);
            ++shown;
        }
        QCOMPARE(shown, perDevice[key]);
        // Untouched registers stay blank.
        int filled = 0;
        morvek::RegisterGridModel* model = grid()->grid();
        for (int row = 0; row < model->rowCount(); ++row) {
            for (int column = 0; column < model->columnCount(); ++column) {
                filled += model->index(row, column).data().toString().isEmpty() ? 0 : 1;
            }
        }
        // The loop above showed that the reported registers have the right values; this equality
        // adds that no other cell holds text.
        QCOMPARE(filled, perDevice[key]);
    }
    // The loop ended with 0x68 selected, so this title belongs to that device. The title for 0x50
    // is checked after selecting it again.
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("8-bit pointer (guessed)")));
    QVERIFY(window_->devicesPane()->selectDevice(0x50));
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("16-bit pointer (guessed)")));
    // Each cell's history in its tooltip.
    const uint32_t first = rows[0][QStringLiteral("register")].toUInt(nullptr, 16);
    // The grid shows 0x50 at this point, so looking up the report's first row here relies on the
    // report listing that device first.
    const QString tip =
        grid()->grid()->index(int(first / 16), int(first % 16)).data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains(QStringLiteral("Changes")), qPrintable(tip));
    QVERIFY2(tip.contains(rows[0][QStringLiteral("value")]), qPrintable(tip));
}

void TestDevicesPane::changedCellsLightUpForAWhile()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    QVERIFY(pane->selectDevice(0x68));
    morvek::RegisterGridModel* model = grid()->grid();
    // Shortened so that the fading can be waited for: 600 ms fits well inside the 3000 ms limit
    // further down. The model is shared with the later tests, so the time is set again at the end.
    model->setHighlightMs(600);
    // Picked anew: nothing is news yet.
    auto lit = [&] {
        int n = 0;
        pane->registers().find(0x68)->forEach(
            [&](uint32_t reg, const morvek::RegisterModel::Register&) {
                n += model->highlighted(reg) ? 1 : 0;
            });
        return n;
    };
    QCOMPARE(lit(), 0);

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(lit() > 0, CaptureTimeoutMs);
    const morvek::RegisterModel::Device* d = pane->registers().find(0x68);
    // One tinted cell is enough. A highlight may run out between asking whether the register is
    // highlighted and asking for its background, so demanding a tint on every highlighted cell
    // would depend on timing.
    bool tinted = false;
    d->forEach([&](uint32_t reg, const morvek::RegisterModel::Register&) {
        if (model->highlighted(reg)) {
            tinted = tinted ||
                     model->index(int(reg / 16), int(reg % 16)).data(Qt::BackgroundRole).isValid();
        }
    });
    QVERIFY(tinted);
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                             CaptureTimeoutMs);
    pane->showNow();
    // And fade once the bus is quiet.
    QTRY_COMPARE_WITH_TIMEOUT(lit(), 0, 3000);
    // Looked up again and not carried over from before the capture was stopped, since the event
    // loop has run and the pane has been refreshed in between.
    d = pane->registers().find(0x68);
    d->forEach([&](uint32_t reg, const morvek::RegisterModel::Register&) {
        QVERIFY(!model->index(int(reg / 16), int(reg % 16)).data(Qt::BackgroundRole).isValid());
    });
    model->setHighlightMs(3000);
}

void TestDevicesPane::aClickOnACellSelectsItsLastAccess()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    LogView* log = window_->log();
    for (const morvek::DeviceKey key : {morvek::DeviceKey(0x50), morvek::DeviceKey(0x68)}) {
        QVERIFY(pane->selectDevice(key));
        const morvek::RegisterModel::Device* d = pane->registers().find(key);
        std::vector<uint32_t> regs;
        d->forEach(
            [&](uint32_t reg, const morvek::RegisterModel::Register&) { regs.push_back(reg); });
        QVERIFY(regs.size() > 10);
        // The first, the middle and the last register in the model's order, so that cells far
        // apart in the grid are clicked and the scrolling below is exercised.
        for (const uint32_t reg : {regs.front(), regs[regs.size() / 2], regs.back()}) {
            // Moving the cursor drops the selection left by the round before. Without this, the
            // check after the click could pass on an old selection.
            log->setCursorPosition(0);
            QVERIFY(!log->hasSelection());
            const QModelIndex index = grid()->grid()->index(int(reg / 16), int(reg % 16));
            // visualRect() of a cell outside the viewport lies outside it too, and a click there
            // would miss the cell. The scrolling has to come before the rectangle is taken.
            grid()->scrollTo(index);
            QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                              grid()->visualRect(index).center());
            QVERIFY(log->hasSelection());

            // The selection is the transfer of the byte that last wrote or
            // read that register, and it carries the value shown.
            uint64_t event = 0;
            QVERIFY(pane->lastAccess(reg, event));
            // The first byte of the selected text is the address byte, with the direction in its
            // lowest bit. Shifting it right by one drops that bit: A0 and A1 both give 0x50, D0
            // and D1 both give 0x68.
            const QString selected = log->selectedText();
            QCOMPARE(selected, transferText(window_->captureEvents(), event));
            // Its address byte, writing or reading.
            QVERIFY2(selected.section(QLatin1Char(' '), 0, 0).toUInt(nullptr, 16) >> 1 == key,
                     qPrintable(selected));
            QVERIFY2(selected.contains(cell(reg)), qPrintable(selected));
            const morvek::RegisterModel::Register* r = d->find(reg);
            uint64_t last = 0;
            for (const uint64_t t : {r->lastWrite, r->lastRead}) {
                // Never marks an access that did not happen and is no position in the capture. It
                // is left out so that it cannot win the maximum over the real access of a register
                // that was only read or only written.
                if (t != morvek::RegisterModel::Never) {
                    last = std::max(last, t);
                }
            }
            uint64_t index2 = 0;
            bool atByte = false;
            window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
                for (size_t i = 0; i < n; ++i, ++index2) {
                    if (index2 == event) {
                        // The event number has to lead to a byte that agrees in both time and
                        // value with what the register model holds. Either one alone could match
                        // some other byte of the log.
                        atByte = e[i].isByte() && e[i].sample == last && e[i].value == r->value;
                    }
                }
            });
            QVERIFY(atByte);
        }
    }
}

void TestDevicesPane::thePointerWidthIsSetPerDevice()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    QVERIFY(pane->selectDevice(0x68));
    auto* width = window_->findChild<QComboBox*>(QStringLiteral("pointerWidth"));
    QVERIFY(width->isEnabled());
    QCOMPARE(width->currentIndex(), 0);
    const QString before = cell(0x00) + cell(0x3B) + cell(0x75);
    const int rowsBefore = grid()->grid()->rowCount();
    // Register 0x75 lies in row 7, so the grid needs at least 8 rows. With fewer, cell() would
    // answer "(no row)" both before and after, and the comparison at the end would say nothing
    // about the value.
    QVERIFY(rowsBefore >= 8);

    // No registers: a plain byte stream, nothing in the grid.
    width->setCurrentIndex(3);
    // QComboBox sends activated for a choice made by the user and not for setCurrentIndex(), so
    // the test sends the signal itself. The other tests that change a combo box do the same.
    emit width->activated(3);
    QCOMPARE(pane->registers().find(0x68)->pointerBits(), 0);
    // A width of 0 bits chosen by hand counts as set, which keeps it apart from a width the model
    // worked out from the traffic.
    QCOMPARE(pane->registers().find(0x68)->widthFrom(), morvek::RegisterModel::WidthFrom::Set);
    QCOMPARE(grid()->grid()->rowCount(), 0);
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("no registers")));
    // The other device keeps its guess.
    QCOMPARE(pane->registers().find(0x50)->widthFrom(), morvek::RegisterModel::WidthFrom::Guessed);

    // 16 bits on an 8-bit device: the grid changes with it.
    width->setCurrentIndex(2);
    emit width->activated(2);
    QCOMPARE(pane->registers().find(0x68)->pointerBits(), 16);
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("16-bit pointer")));

    // Back to the guess: as before.
    width->setCurrentIndex(0);
    emit width->activated(0);
    QCOMPARE(pane->registers().find(0x68)->pointerBits(), 8);
    // Going through two other widths and back has to lose nothing: the pointer width, the number
    // of rows and the values are those from before the first change.
    QCOMPARE(grid()->grid()->rowCount(), rowsBefore);
    QCOMPARE(cell(0x00) + cell(0x3B) + cell(0x75), before);
}

void TestDevicesPane::aDeviceFileNamesTheCells()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    QVERIFY(pane->selectDevice(0x68));
    // The plain cell is looked at first, so that the name found in it later is known to come from
    // the device file.
    const QString before = cell(0x6B);
    QVERIFY(!before.isEmpty());
    QVERIFY(!before.contains(QStringLiteral("PWR_MGMT_1")));

    // The dialog starts where the files that come with Morvek are.
    window_->openStarts.clear();
    window_->openAnswers << installed("imu-6axis.device");
    pane->findChild<QAction*>(QStringLiteral("actionLoadDeviceFile"))->trigger();
    QCOMPARE(window_->openStarts.size(), 1);
    // Both paths are resolved before they are compared, so links or a different spelling of the
    // same folder do not count as a difference.
    QCOMPARE(
        QFileInfo(window_->openStarts[0]).canonicalFilePath(),
        QFileInfo(QStringLiteral(MORVEK_BINARY_DIR "/share/morvek/devices")).canonicalFilePath());
    QCOMPARE(pane->deviceFiles().size(), 1);
    QVERIFY(pane->deviceFileOf(0x68) != nullptr);
    QVERIFY(pane->deviceFileOf(0x50) == nullptr);
    QVERIFY(!pane->findChild<QLabel*>(QStringLiteral("deviceFileNote"))->isVisibleTo(pane));

    // Its width is the file's; the values stay what the traffic showed.
    QCOMPARE(pane->selectedDevice(), morvek::DeviceKey(0x68));
    QCOMPARE(pane->registers().find(0x68)->widthFrom(), morvek::RegisterModel::WidthFrom::Set);
    QCOMPARE(pane->registers().find(0x50)->widthFrom(), morvek::RegisterModel::WidthFrom::Guessed);
    const morvek::DeviceFile& file = *pane->deviceFileOf(0x68);
    int named = 0;
    pane->registers().find(0x68)->forEach([&](uint32_t reg,
                                              const morvek::RegisterModel::Register& r) {
        // Two upper-case digits with a leading zero, as the grid writes them: 10 becomes "0A".
        const QString value = QStringLiteral("%1").arg(r.value, 2, 16, QLatin1Char('0')).toUpper();
        const morvek::DeviceFile::Register* n = file.find(reg);
        // A register the file names shows the name, a line break and the value; one the file does
        // not name shows the bare value. A value of 40 in register 0x6B gives "PWR_MGMT_1", then
        // "40" on the next line.
        QCOMPARE(cell(reg), n != nullptr ? QString::fromStdString(n->name) + '\n' + value : value);
        named += n != nullptr ? 1 : 0;
    });
    // Without a minimum, the loop would also pass if the file named none of the registers seen in
    // the traffic.
    QVERIFY(named >= 5);
    // The table says what the file says the device is, the other one stays a guess.
    QTRY_COMPARE(table()->item(rowOf(0x68), 1)->text(),
                 QStringLiteral("6-axis motion sensor (device file)"));
    QCOMPARE(table()->item(rowOf(0x50), 1)->text(), QStringLiteral("serial EEPROM"));

    // The fields decoded, in the tooltip and in the pane beside the grid.
    const morvek::RegisterModel::Register* pm = pane->registers().find(0x68)->find(0x6B);
    QVERIFY(pm != nullptr);
    const uint8_t v = pm->value;
    // The expected texts are worked out from the value captured, which differs with the traffic.
    // For 0x41, bit 6 gives SLEEP = 1 and the low three bits give CLKSEL = 1.
    const QString sleep = QStringLiteral("SLEEP (bit 6) = %1").arg((v >> 6) & 1);
    const QString clock = QStringLiteral("CLKSEL (bits 2:0) = %1").arg(v & 7);
    const QModelIndex index = grid()->grid()->index(0x6B / 16, 0x6B % 16);
    const QString tip = index.data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains(sleep) && tip.contains(clock), qPrintable(tip));
    // Makes the cell current, which is what the detail label beside the grid follows; the tooltip
    // above was read without it.
    grid()->setCurrentIndex(index);
    const QString detail = pane->findChild<QLabel*>(QStringLiteral("registerDetail"))->text();
    QVERIFY2(detail.contains(QStringLiteral("PWR_MGMT_1: power management")), qPrintable(detail));
    QVERIFY2(detail.contains(sleep) && detail.contains(clock), qPrintable(detail));

    // The EEPROM's file as well: its layout at 0x50.
    QVERIFY(pane->addDeviceFile(installed("24c256.device")));
    QCOMPARE(pane->deviceFiles().size(), 2);
    QCOMPARE(pane->registers().find(0x50)->widthFrom(), morvek::RegisterModel::WidthFrom::Set);
    // The page size is part of the file's layout, so finding it in the register model shows that
    // more than the pointer width was taken over.
    QCOMPARE(pane->registers().find(0x50)->layout().page, uint32_t(64));
}

void TestDevicesPane::aBadDeviceFileIsRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown keyword") << "device x\naddress 0x68\nregistr 1 A\n"
                                     << "bad.device:3:1: unknown keyword 'registr'";
    QTest::newRow("overlapping fields")
        << "device x\naddress 0x68\nregister 1 R\nfield 3:1 A\nfield 1 B\n"
        << "bad.device:5:7: field B overlaps field A";
    QTest::newRow("no address") << "device x\npointer 8\n"
                                << "bad.device names no address";
    // An empty text tells the test to write no file, so the path it loads does not exist.
    QTest::newRow("not there") << QString() << "cannot open";
}

void TestDevicesPane::aBadDeviceFileIsRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    morvek::DevicesPane* pane = window_->devicesPane();
    const QStringList files = pane->deviceFiles();
    const QString path = dir_.filePath(QStringLiteral("bad.device"));
    // The data rows share one path. Without the removal, the row for a missing file would find the
    // file written by the row before it.
    QFile::remove(path);
    if (!text.isEmpty()) {
        // The file object lives in this block, so it is closed and its contents are written out
        // before the pane opens the path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
    window_->openAnswers << path;
    pane->findChild<QAction*>(QStringLiteral("actionLoadDeviceFile"))->trigger();
    // Refused with the reader's message; the files loaded stay.
    auto* note = pane->findChild<QLabel*>(QStringLiteral("deviceFileNote"));
    // isVisibleTo() tells whether the note would show if the pane did, so the result does not
    // depend on the dock being open or in front.
    QVERIFY(note->isVisibleTo(pane));
    QVERIFY2(note->text().contains(message), qPrintable(note->text()));
    QCOMPARE(pane->deviceFiles(), files);
    QString error;
    // The same file once more without the dialog: the direct call has to refuse it, hand the
    // message back through its argument and leave the list alone.
    QVERIFY(!pane->addDeviceFile(path, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(pane->deviceFiles(), files);
}

void TestDevicesPane::theDeviceFilesAreKeptInTheSettings()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    const QStringList files = pane->deviceFiles();
    // The two files come from aDeviceFileNamesTheCells(), which has to have run before this.
    QCOMPARE(files.size(), 2);
    // One more, in a copy that then goes.
    const QString copy = dir_.filePath(QStringLiteral("copy.device"));
    QVERIFY(QFile::copy(installed("24c256.device"), copy));
    QVERIFY(pane->addDeviceFile(copy));
    QSettings settings(dir_.filePath(QStringLiteral("kept.ini")), QSettings::IniFormat);
    pane->saveSettings(settings);
    // Emptying the pane after saving makes sure that what is there later came from the settings.
    // Without its file, 0x68 goes back to the guessed width.
    pane->forgetDeviceFiles();
    QVERIFY(pane->deviceFiles().isEmpty());
    QCOMPARE(pane->registers().find(0x68)->widthFrom(), morvek::RegisterModel::WidthFrom::Guessed);
    // The settings name three files by now, and one of them is deleted before they are read back,
    // so restoring has to cope with a file that is gone.
    QVERIFY(QFile::remove(copy));

    pane->restoreSettings(settings);
    // The two files still on disk come back in their old order. The missing one is left out of the
    // list and named in the note.
    QCOMPARE(pane->deviceFiles(), files);
    QCOMPARE(pane->registers().find(0x68)->widthFrom(), morvek::RegisterModel::WidthFrom::Set);
    auto* note = pane->findChild<QLabel*>(QStringLiteral("deviceFileNote"));
    QVERIFY2(note->text().contains(QStringLiteral("copy.device")), qPrintable(note->text()));
}

// Works the values out independently of the pane, by replaying the log into a fresh register
// model. The layouts are taken from the device files and not guessed, since a guess made from part
// of the traffic could differ from the pane's. Both device files have to be loaded, because the
// result of deviceFileOf() is used without a check.
std::map<uint32_t, uint8_t> TestDevicesPane::valuesBefore(morvek::DeviceKey key, uint64_t end)
{
    morvek::DevicesPane* pane = window_->devicesPane();
    morvek::RegisterModel model;
    for (const morvek::DeviceKey k : {morvek::DeviceKey(0x50), morvek::DeviceKey(0x68)}) {
        model.setLayout(k, pane->deviceFileOf(k)->layout);
    }
    uint64_t index = 0;
    window_->captureEvents().forEachWhile(0, [&](const morvek::TransferEvent* e, size_t n) {
        // The last block is cut so that event `end` itself is not replayed. With blocks of 1000
        // events and an end of 1500, the first adds 1000 and the second 500, and the walk then
        // stops.
        const size_t take = size_t(std::min<uint64_t>(n, end - index));
        model.add(e, take);
        index += take;
        return index < end;
    });
    std::map<uint32_t, uint8_t> values;
    if (const morvek::RegisterModel::Device* d = model.find(key)) {
        d->forEach(
            [&](uint32_t reg, const morvek::RegisterModel::Register& r) { values[reg] = r.value; });
    }
    return values;
}

void TestDevicesPane::comparingTwoMarksTintsWhatChanged()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    // Two marks near the end of the log, each at the start of a transfer
    // (the event after a stop), as few transfers apart as shows a change
    // between them: every register's history reaches back to both.
    std::vector<uint64_t> starts;
    uint64_t index = 0;
    bool afterStop = false;
    window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (afterStop && e[i].kind == morvek::EventKind::Start) {
                starts.push_back(index);
            }
            // Set anew for each event, so a start counts when the event directly before it was a
            // stop. The very first start of the log is therefore not in the list.
            afterStop = e[i].kind == morvek::EventKind::Stop;
        }
    });
    QVERIFY(starts.size() > 100);
    const morvek::DeviceKey keys[] = {0x50, 0x68};
    const uint64_t second = starts.back();
    std::map<morvek::DeviceKey, std::map<uint32_t, uint8_t>> atFirst;
    std::map<morvek::DeviceKey, std::map<uint32_t, uint8_t>> atSecond;
    for (const morvek::DeviceKey key : keys) {
        atSecond[key] = valuesBefore(key, second);
    }
    uint64_t first = 0;
    bool changes = false;
    for (size_t apart = 2; apart <= 12 && !changes; ++apart) {
        // More than 100 starts were required above and apart goes up to 12, so this index cannot
        // run below zero. With 101 starts the search goes from index 98 down to 88.
        first = starts[starts.size() - 1 - apart];
        for (const morvek::DeviceKey key : keys) {
            atFirst[key] = valuesBefore(key, first);
            // Both devices are worked out before the loop condition is tested again, so both
            // entries of atFirst belong to the same mark when the search ends.
            changes = changes || atFirst[key] != atSecond[key];
        }
    }
    QVERIFY(changes);
    pane->setMarks(
        {{first, 1.0, QStringLiteral("first")}, {second, 2.0, QStringLiteral("second")}});

    auto* mode = pane->compareMode();
    // Entry 4 compares between two marks; that choice also brings up the second box for the mark
    // to compare to.
    mode->setCurrentIndex(4);
    emit mode->activated(4);
    QVERIFY(pane->findChild<QComboBox*>(QStringLiteral("compareTo"))->isVisibleTo(pane));
    QCOMPARE(grid()->grid()->compare().kind, morvek::RegisterGridModel::Compare::Between);

    int differing = 0;
    int unchanged = 0;
    for (const morvek::DeviceKey key : keys) {
        QVERIFY(pane->selectDevice(key));
        const auto& before = atFirst[key];
        const auto& after = atSecond[key];
        int differ = 0;
        int same = 0;
        pane->registers().find(key)->forEach(
            [&](uint32_t reg, const morvek::RegisterModel::Register&) {
                const auto a = before.find(reg);
                const auto b = after.find(reg);
                // A register differs when just one of the marks knows it, or when both do with
                // different values. The order of the tests matters: the values are read once it is
                // known that both entries exist. A register unknown at both marks counts as the
                // same.
                const bool changed = (a == before.end()) != (b == after.end()) ||
                                     (a != before.end() && a->second != b->second);
                const auto expected = changed ? morvek::RegisterGridModel::Difference::Differs
                                              : morvek::RegisterGridModel::Difference::Same;
                QCOMPARE(grid()->grid()->difference(reg), expected);
                const QVariant tint =
                    grid()->grid()->index(int(reg / 16), int(reg % 16)).data(Qt::BackgroundRole);
                QCOMPARE(tint.isValid(), changed);
                (changed ? differ : same) += 1;
            });
        QVERIFY(pane->findChild<QLabel*>(QStringLiteral("compareNote"))
                    ->text()
                    .startsWith(QStringLiteral("Differing: %1 between").arg(differ)));
        differing += differ;
        unchanged += same;
    }
    // Both outcomes have to occur somewhere in the two devices. Otherwise a grid that gave the
    // same answer for every cell could pass.
    QVERIFY2(differing > 0 && unchanged > 0,
             qPrintable(QStringLiteral("%1 %2").arg(differing).arg(unchanged)));

    mode->setCurrentIndex(0);
    emit mode->activated(0);
    QCOMPARE(grid()->grid()->compare().kind, morvek::RegisterGridModel::Compare::Off);
    pane->registers().find(0x68)->forEach(
        [&](uint32_t reg, const morvek::RegisterModel::Register&) {
            QCOMPARE(grid()->grid()->difference(reg), morvek::RegisterGridModel::Difference::Same);
        });
}

void TestDevicesPane::historyTooShortForAComparisonShowsAsUnsure()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    QVERIFY(pane->selectDevice(0x68));
    // Since the first event: a register that changed more often than its
    // history keeps is not known then; any other was not seen yet, so
    // differs now.
    pane->setMarks({{0, 0.0, QStringLiteral("the start")}});
    QVERIFY(pane->compareSinceMark(0));
    QCOMPARE(pane->compareMode()->currentIndex(), 3);
    int unsure = 0;
    uint32_t one = 0;
    pane->registers().find(0x68)->forEach(
        [&](uint32_t reg, const morvek::RegisterModel::Register& r) {
            // A history holds at most historyDepth() changes, so one more than that has pushed out
            // the oldest. With a depth of 8, a register with 8 changes still reaches back to its
            // first and one with 9 does not.
            const bool dropped = r.changes > pane->registers().historyDepth();
            QCOMPARE(grid()->grid()->difference(reg),
                     dropped ? morvek::RegisterGridModel::Difference::Unsure
                             : morvek::RegisterGridModel::Difference::Differs);
            unsure += dropped ? 1 : 0;
            // Keeps the last unsure register for the tooltip check below, which is valid because
            // at least one is required first.
            one = dropped ? reg : one;
        });
    QVERIFY(unsure > 0);
    const QString tip =
        grid()->grid()->index(int(one / 16), int(one % 16)).data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains(QStringLiteral("history no longer reaches back")), qPrintable(tip));
    QVERIFY(pane->findChild<QLabel*>(QStringLiteral("compareNote"))
                ->text()
                .contains(QStringLiteral("not known: %1").arg(unsure)));
    // A mark whose event the log no longer holds: refused.
    pane->setMarks({{window_->captureEvents().count(), 9.0, QStringLiteral("gone")}});
    // Events are numbered from 0, so the number count() lies one past the last event and stands
    // for a mark the log has no event for. The refusal also switches off the comparison that was
    // running.
    QVERIFY(!pane->compareSinceMark(0));
    QCOMPARE(grid()->grid()->compare().kind, morvek::RegisterGridModel::Compare::Off);
    QCOMPARE(pane->compareMode()->currentIndex(), 0);
    QVERIFY(pane->findChild<QLabel*>(QStringLiteral("compareNote"))
                ->text()
                .contains(QStringLiteral("no longer in the log")));
}

void TestDevicesPane::aComparisonSinceTheLogsLine()
{
    morvek::DevicesPane* pane = window_->devicesPane();
    QVERIFY(pane->selectDevice(0x68));
    auto* mode = pane->compareMode();
    auto* note = pane->findChild<QLabel*>(QStringLiteral("compareNote"));
    // A click on a cell puts the log's cursor on the transfer of its last
    // access: the comparison then starts at that transfer's start.
    std::vector<uint32_t> regs;
    pane->registers().find(0x68)->forEach(
        [&](uint32_t reg, const morvek::RegisterModel::Register&) { regs.push_back(reg); });
    const uint32_t reg = regs[regs.size() / 2];
    const QModelIndex index = grid()->grid()->index(int(reg / 16), int(reg % 16));
    grid()->scrollTo(index);
    QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {}, grid()->visualRect(index).center());
    uint64_t access = 0;
    QVERIFY(pane->lastAccess(reg, access));
    uint64_t start = 0;
    uint64_t at = 0;
    window_->captureEvents().forEachWhile(0, [&](const morvek::TransferEvent* e, size_t n) {
        // Remembers the time of the last start up to the accessed byte. With starts at events 0
        // and 5 and the access at event 7, it is that of event 5. A repeated start is a different
        // kind of event and does not move it, so the result is the beginning of the whole
        // transfer.
        for (size_t i = 0; i < n && at <= access; ++i, ++at) {
            if (e[i].kind == morvek::EventKind::Start) {
                start = e[i].sample;
            }
        }
        return at <= access;
    });
    mode->setCurrentIndex(2);
    emit mode->activated(2);
    QCOMPARE(grid()->grid()->compare().kind, morvek::RegisterGridModel::Compare::SinceFrom);
    // The comparison starts from a sample position and not from an event number, which is why the
    // walk above kept the sample.
    QCOMPARE(grid()->grid()->compare().from, start);
    QVERIFY2(note->text().startsWith(QStringLiteral("Differing: ")), qPrintable(note->text()));
    pane->compareOff();
}

void TestDevicesPane::clearingTheLogEmptiesThePane()
{
    QVERIFY(table()->rowCount() > 0);
    window_->findChild<QPushButton*>(QStringLiteral("pushButtonClearLog"))->click();
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(grid()->grid()->rowCount(), 0);
    // The device list behind the table has to be empty too; otherwise the rows could return with
    // the next refresh.
    QVERIFY(window_->devicesPane()->devices().devices().empty());

    // Nothing to compare with now: each choice is refused with its reason.
    auto* mode = window_->devicesPane()->compareMode();
    auto* note = window_->devicesPane()->findChild<QLabel*>(QStringLiteral("compareNote"));
    const std::pair<int, QString> refusals[] = {
        {1, QStringLiteral("Nothing captured yet")},
        {2, QStringLiteral("log's cursor")},
        {4, QStringLiteral("Two trigger marks are needed")},
    };
    // An earlier test left a mark in the pane. Without any marks, the refusal for entry 4 has its
    // plain reason.
    window_->devicesPane()->setMarks({});
    for (const auto& [choice, reason] : refusals) {
        mode->setCurrentIndex(choice);
        emit mode->activated(choice);
        QCOMPARE(grid()->grid()->compare().kind, morvek::RegisterGridModel::Compare::Off);
        // A refused choice must not stay selected, or the box would name a comparison that is not
        // running.
        QCOMPARE(mode->currentIndex(), 0);
        QVERIFY2(note->text().contains(reason), qPrintable(note->text()));
    }
}

int main(int argc, char** argv)
{
    // The window's settings go to a folder of the test's own.
    QTemporaryDir config;
    // Set before the application and its window exist, so that settings opened later already look
    // in this folder. The folder object is declared first and so outlives both of them.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed before it; the widgets it holds need a
    // living QApplication.
    TestDevicesPane test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_devicespane.moc"
