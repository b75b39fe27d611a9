// View > Devices after a live capture of register traffic from the emulated
// probe: the devices with the counts and the register values the command
// line finds in the raw recording of the same capture, a cell's last access
// found in the log, the pointer width set by hand.
#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "DeviceTable.h"
#include "DevicesPane.h"
#include "RegisterModel.h"
#include "RegistersView.h"
#include "SimUsbLibrary.h"
#include "TrafficSource.h"
#include "TransferEvent.h"

namespace {

constexpr int CaptureTimeoutMs = 20000;

// A CSV report of morvek-cli on `raw`, as rows of named fields.
QList<QMap<QString, QString>> cliCsv(const QString& command, const QString& raw)
{
    QProcess cli;
    cli.start(QStringLiteral(MORVEK_CLI),
              {command, raw, QStringLiteral("--format"), QStringLiteral("csv")});
    if (!cli.waitForFinished(CaptureTimeoutMs) || cli.exitCode() != 0) {
        qWarning("morvek-cli %s failed: %s", qPrintable(command),
                 cli.readAllStandardError().constData());
        return {};
    }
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
        for (int i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        rows << row;
    }
    return rows;
}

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
            if (done) {
                return;
            }
            if (e[i].kind == morvek::EventKind::Start) {
                if (index > event) {
                    done = true;
                    return;
                }
                out.clear();
            } else if (e[i].isByte()) {
                out << QStringLiteral("%1").arg(e[i].value, 2, 16, QLatin1Char('0')).toUpper();
            } else if (e[i].kind == morvek::EventKind::RepeatedStart) {
                out << QStringLiteral(",");
            } else if (e[i].kind == morvek::EventKind::Stop) {
                out << QStringLiteral(";");
                done = index > event;
            }
        }
    });
    return out.join(QLatin1Char(' '));
}

} // namespace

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
    void clearingTheLogEmptiesThePane();

private:
    QTableWidget* table() { return window_->devicesPane()->table(); }
    morvek::RegistersView* grid() { return window_->devicesPane()->registersView(); }
    int rowOf(morvek::DeviceKey key);
    QString cell(uint32_t reg);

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
    probe.source = traffic_.get();
    library_->plug(probe);
    QTRY_COMPARE(window_->devices()->count(), 1);
}

void TestDevicesPane::cleanupTestCase()
{
    window_.reset();
    library_.reset();
    traffic_.reset();
}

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

    window_->saveAnswers << rawPath_;
    window_->findChild<QAction*>(QStringLiteral("actionRecordRaw"))->trigger();
    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Capturing,
                             CaptureTimeoutMs);
    // Both devices show while the capture runs, and their counts go on.
    QTRY_COMPARE_WITH_TIMEOUT(table()->rowCount(), 2, CaptureTimeoutMs);
    const int row = rowOf(0x50);
    QVERIFY(row >= 0);
    const qulonglong early = table()->item(row, 2)->text().toULongLong();
    QTRY_VERIFY_WITH_TIMEOUT(table()->item(rowOf(0x50), 2)->text().toULongLong() > early + 50,
                             CaptureTimeoutMs);
    QVERIFY(table()->item(rowOf(0x50), 1)->text().contains(QStringLiteral("EEPROM")));
    QCOMPARE(window_->captureState(), Morvek::CaptureState::Capturing);

    QTest::mouseClick(window_->startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->captureState() == Morvek::CaptureState::Idle,
                             CaptureTimeoutMs);
    window_->findChild<QAction*>(QStringLiteral("actionRecordRaw"))->trigger();
    QVERIFY(QFileInfo(rawPath_).size() > 0);
    window_->devicesPane()->showNow();
}

void TestDevicesPane::theDevicesTableHasTheRecordingsCounts()
{
    const auto rows = cliCsv(QStringLiteral("devices"), rawPath_);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(table()->rowCount(), rows.size());
    for (const auto& expected : rows) {
        const int row = rowOf(keyOf(expected[QStringLiteral("address")]));
        QVERIFY2(row >= 0, qPrintable(expected[QStringLiteral("address")]));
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
        QVERIFY(table()->item(row, 2)->text().toULongLong() > 100);
    }
}

void TestDevicesPane::theGridShowsTheRecordingsRegisters()
{
    const auto rows = cliCsv(QStringLiteral("regs"), rawPath_);
    std::map<morvek::DeviceKey, int> perDevice;
    for (const auto& r : rows) {
        ++perDevice[keyOf(r[QStringLiteral("address")])];
    }
    QCOMPARE(perDevice.size(), size_t(2));
    QVERIFY(perDevice[0x50] > 50);
    QVERIFY(perDevice[0x68] > 20);

    for (const morvek::DeviceKey key : {morvek::DeviceKey(0x50), morvek::DeviceKey(0x68)}) {
        QVERIFY(window_->devicesPane()->selectDevice(key));
        QCOMPARE(window_->devicesPane()->selectedDevice(), key);
        int shown = 0;
        for (const auto& r : rows) {
            if (keyOf(r[QStringLiteral("address")]) != key) {
                continue;
            }
            const uint32_t reg = r[QStringLiteral("register")].toUInt(nullptr, 16);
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
        QCOMPARE(filled, perDevice[key]);
    }
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("8-bit pointer (guessed)")));
    QVERIFY(window_->devicesPane()->selectDevice(0x50));
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("registersTitle"))
                ->text()
                .contains(QStringLiteral("16-bit pointer (guessed)")));
    // Each cell's history in its tooltip.
    const uint32_t first = rows[0][QStringLiteral("register")].toUInt(nullptr, 16);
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
        for (const uint32_t reg : {regs.front(), regs[regs.size() / 2], regs.back()}) {
            log->setCursorPosition(0);
            QVERIFY(!log->hasSelection());
            const QModelIndex index = grid()->grid()->index(int(reg / 16), int(reg % 16));
            grid()->scrollTo(index);
            QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                              grid()->visualRect(index).center());
            QVERIFY(log->hasSelection());

            // The selection is the transfer of the byte that last wrote or
            // read that register, and it carries the value shown.
            uint64_t event = 0;
            QVERIFY(pane->lastAccess(reg, event));
            const QString selected = log->selectedText();
            QCOMPARE(selected, transferText(window_->captureEvents(), event));
            // Its address byte, writing or reading.
            QVERIFY2(selected.section(QLatin1Char(' '), 0, 0).toUInt(nullptr, 16) >> 1 == key,
                     qPrintable(selected));
            QVERIFY2(selected.contains(cell(reg)), qPrintable(selected));
            const morvek::RegisterModel::Register* r = d->find(reg);
            uint64_t last = 0;
            for (const uint64_t t : {r->lastWrite, r->lastRead}) {
                if (t != morvek::RegisterModel::Never) {
                    last = std::max(last, t);
                }
            }
            uint64_t index2 = 0;
            bool atByte = false;
            window_->captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
                for (size_t i = 0; i < n; ++i, ++index2) {
                    if (index2 == event) {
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
    QVERIFY(rowsBefore >= 8);

    // No registers: a plain byte stream, nothing in the grid.
    width->setCurrentIndex(3);
    emit width->activated(3);
    QCOMPARE(pane->registers().find(0x68)->pointerBits(), 0);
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
    QCOMPARE(grid()->grid()->rowCount(), rowsBefore);
    QCOMPARE(cell(0x00) + cell(0x3B) + cell(0x75), before);
}

void TestDevicesPane::clearingTheLogEmptiesThePane()
{
    QVERIFY(table()->rowCount() > 0);
    window_->findChild<QPushButton*>(QStringLiteral("pushButtonClearLog"))->click();
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(grid()->grid()->rowCount(), 0);
    QVERIFY(window_->devicesPane()->devices().devices().empty());
}

int main(int argc, char** argv)
{
    // The window's settings go to a folder of the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestDevicesPane test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_devicespane.moc"
