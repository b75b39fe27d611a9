// The log's temporary files never take the last of the disk: below the free
// space kept on their file system the log store and the events stay in
// memory, write to the file again when the space is back, and the window
// stops a capture once memory is full too, with nothing it shows lost.

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "LogStore.h"
#include "ProbeProtocol.h"
#include "SimUsbLibrary.h"
#include "SpillSpace.h"

using morvek::DiskSpace;
using morvek::LogStore;
using morvek::SpillFloor;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = KiB << 10;
constexpr qint64 GiB = MiB << 10;
constexpr qint64 Page = 4096;
constexpr int CaptureTimeoutMs = 20000;

// Free space that the test sets, in place of the file system's.
struct FakeDisk
{
    qint64 available = 0;
    qint64 total = 0;
    int asked = 0;
};

SpillFloor floorOn(const std::shared_ptr<FakeDisk>& disk, qint64 bytes)
{
    SpillFloor floor;
    floor.bytes = bytes;
    floor.query = [disk](int) {
        ++disk->asked;
        return DiskSpace{disk->available, disk->total};
    };
    return floor;
}

LogStore::Options smallStore(const QString& folder)
{
    LogStore::Options options;
    options.chunkSize = Page;
    options.ramBudget = 3 * Page;
    options.memoryBudget = 12 * Page;
    options.tempFolder = folder;
    return options;
}

QByteArray textOf(qint64 bytes, int seed)
{
    QByteArray text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += QByteArray::number(seed) + " A0 " + QByteArray::number(i % 256, 16) + " ;\n";
    }
    text.truncate(qsizetype(bytes));
    return text;
}

// Samples of `transfers` one-byte writes on SDA bit 0 and SCL bit 1.
QByteArray busTraffic(int transfers)
{
    QByteArray s;
    const auto put = [&s](int sda, int scl) { s.append(4, char(sda | scl << 1)); };
    const auto bit = [&put](int b) {
        put(b, 0);
        put(b, 1);
        put(b, 0);
    };
    for (int t = 0; t < transfers; ++t) {
        put(1, 1);
        put(0, 1);
        for (const int byte : {0xA0, t & 0xFF}) {
            for (int i = 7; i >= 0; --i) {
                bit(byte >> i & 1);
            }
            bit(0);
        }
        put(0, 0);
        put(0, 1);
        put(1, 1);
    }
    return s;
}

// The events as the bus gave them, without the time of day each store
// started at.
QStringList wireOf(const morvek::CaptureEvents& events)
{
    QStringList lines;
    events.forEach(0, [&lines](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            lines.append(QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(int(e[i].kind))
                             .arg(e[i].sample)
                             .arg(e[i].address)
                             .arg(e[i].value)
                             .arg(e[i].flags));
        }
    });
    return lines;
}

bool run(const QString& program, const QStringList& arguments, QString& output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool done = process.waitForFinished(30000);
    output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestSpillSpace : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void floorIsTheLargerOfAGigabyteAndAShare_data();
    void floorIsTheLargerOfAGigabyteAndAShare();
    void storeSpillsOnlyAboveTheFloor_data();
    void storeSpillsOnlyAboveTheFloor();
    void storeResumesWhenTheSpaceIsBack();
    void eventsSpillOnlyAboveTheFloor_data();
    void eventsSpillOnlyAboveTheFloor();
    void windowSaysOnceWhenTheDiskIsLowAndWhenItIsBack();
    void captureOnAFullDiskStopsWithAClearMessage();

private:
    QTemporaryDir folder_;
};

void TestSpillSpace::init()
{
    QVERIFY(folder_.isValid());
}

void TestSpillSpace::floorIsTheLargerOfAGigabyteAndAShare_data()
{
    QTest::addColumn<qint64>("option");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("floor");
    QTest::newRow("small disk: a gigabyte") << qint64(-1) << 8 * GiB << GiB;
    QTest::newRow("disk smaller than the floor") << qint64(-1) << 512 * MiB << GiB;
    QTest::newRow("unknown size") << qint64(-1) << qint64(-1) << GiB;
    QTest::newRow("20 GB: still a gigabyte") << qint64(-1) << 20 * GiB << GiB;
    QTest::newRow("large disk: 5 %") << qint64(-1) << 1000 * GiB << 50 * GiB;
    QTest::newRow("set by the test") << 3 * MiB << 1000 * GiB << 3 * MiB;
    QTest::newRow("set to nothing") << qint64(0) << 8 * GiB << qint64(0);
}

void TestSpillSpace::floorIsTheLargerOfAGigabyteAndAShare()
{
    QFETCH(qint64, option);
    QFETCH(qint64, total);
    QFETCH(qint64, floor);
    SpillFloor spill;
    spill.bytes = option;
    QCOMPARE(spill.floorFor(total), floor);
}

void TestSpillSpace::storeSpillsOnlyAboveTheFloor_data()
{
    QTest::addColumn<qint64>("option");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("spills");
    QTest::newRow("default floor, room") << qint64(-1) << 2 * GiB << 8 * GiB << true;
    QTest::newRow("default floor, under a gigabyte") << qint64(-1) << 900 * MiB << 8 * GiB << false;
    QTest::newRow("default floor, under 5 %") << qint64(-1) << 40 * GiB << 1000 * GiB << false;
    QTest::newRow("default floor, over 5 %") << qint64(-1) << 60 * GiB << 1000 * GiB << true;
    QTest::newRow("floor set, room") << MiB << 2 * MiB << 64 * MiB << true;
    // The chunk itself would take the disk below the floor.
    QTest::newRow("floor set, crossed by the write") << MiB << MiB + Page / 2 << 64 * MiB << false;
    QTest::newRow("floor set, at it") << MiB << MiB << 64 * MiB << false;
    QTest::newRow("space unknown") << MiB << qint64(-1) << qint64(-1) << true;
}

void TestSpillSpace::storeSpillsOnlyAboveTheFloor()
{
    QFETCH(qint64, option);
    QFETCH(qint64, available);
    QFETCH(qint64, total);
    QFETCH(bool, spills);
    auto disk = std::make_shared<FakeDisk>(FakeDisk{available, total});
    LogStore::Options options = smallStore(folder_.path());
    options.diskFloor = floorOn(disk, option);
    LogStore store(options);
    const QByteArray text = textOf(8 * Page + 100, 1);
    if (!spills) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("little space left")));
    }
    store.append(text);
    store.finishSpills();
    QCOMPARE(store.spillHeld(), !spills);
    QCOMPARE(store.spilledBytes() > 0, spills);
    QCOMPARE(store.spillFolder(), folder_.path());
    QVERIFY(!store.pastMemoryBudget());
    // Asked a chunk at a time, not at each append.
    QVERIFY2(disk->asked >= 1 && disk->asked <= 6, qPrintable(QString::number(disk->asked)));
    QCOMPARE(store.bytes(0, store.size()), text);
}

// Crossed while spilling, then past the memory budget, then the space back:
// the chunks held meanwhile go to the file, and no byte changes on the way.
void TestSpillSpace::storeResumesWhenTheSpaceIsBack()
{
    auto disk = std::make_shared<FakeDisk>(FakeDisk{64 * MiB, 128 * MiB});
    LogStore::Options options = smallStore(folder_.path());
    options.diskFloor = floorOn(disk, 32 * MiB);
    LogStore store(options);
    QByteArray all;
    const auto append = [&](qint64 bytes, int seed) {
        const QByteArray text = textOf(bytes, seed);
        // In pieces, as blocks come.
        for (qsizetype at = 0; at < text.size(); at += 1000) {
            store.append(QByteArrayView(text).sliced(at, qMin<qsizetype>(1000, text.size() - at)));
        }
        all += text;
        store.finishSpills();
    };

    append(6 * Page, 1);
    QVERIFY(!store.spillHeld());
    const qint64 spilled = store.spilledBytes();
    QVERIFY(spilled > 0);

    disk->available = 32 * MiB;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("little space left")));
    append(4 * Page, 2);
    QVERIFY(store.spillHeld());
    QCOMPARE(store.spilledBytes(), spilled);
    QVERIFY(!store.pastMemoryBudget());
    QCOMPARE(store.bytes(0, store.size()), all);

    // Held on, and the warning is not said again.
    append(6 * Page, 3);
    QVERIFY(store.spillHeld());
    QVERIFY(store.pastMemoryBudget());
    QVERIFY(store.residentBytes() > options.memoryBudget);
    QCOMPARE(store.spilledBytes(), spilled);
    QCOMPARE(store.bytes(0, store.size()), all);

    // Space back: a capture starting now finds the store no longer full.
    disk->available = 64 * MiB;
    store.spillAgain();
    store.finishSpills();
    QVERIFY(!store.spillHeld());
    QVERIFY(!store.pastMemoryBudget());
    QVERIFY(store.spilledBytes() > spilled);
    QCOMPARE(store.bytes(0, store.size()), all);

    append(Page, 4);
    QVERIFY(!store.spillHeld());
    QVERIFY(!store.pastMemoryBudget());
    QVERIFY(store.spilledBytes() > spilled);
    QVERIFY(store.residentBytes() <= options.ramBudget + Page);
    QCOMPARE(store.bytes(0, store.size()), all);
}

void TestSpillSpace::eventsSpillOnlyAboveTheFloor_data()
{
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("spills");
    QTest::newRow("room") << 64 * MiB << true;
    QTest::newRow("below the floor") << 16 * MiB << false;
}

// The same for the events, whose file is written every memoryEvents() events;
// when space comes back they go to the file again.
void TestSpillSpace::eventsSpillOnlyAboveTheFloor()
{
    QFETCH(qint64, available);
    QFETCH(bool, spills);
    auto disk = std::make_shared<FakeDisk>(FakeDisk{available, 128 * MiB});
    morvek::CaptureEvents events(morvek::probe::SampleRateHz);
    events.setMemoryEvents(16);
    events.setSpillFolder(folder_.path());
    events.setSpillFloor(floorOn(disk, 32 * MiB));
    events.setMemoryBudget(200);
    morvek::CaptureEvents reference(morvek::probe::SampleRateHz);
    const QByteArray samples = busTraffic(120);
    EventsFeeder eventsFeeder(events);
    EventsFeeder referenceFeeder(reference);
    const auto feed = [&](morvek::CaptureEvents& into, bool first) {
        (&into == &events ? eventsFeeder : referenceFeeder)
            .samples(reinterpret_cast<const uint8_t*>(samples.constData()), size_t(samples.size()),
                     0, 1, first);
    };
    feed(events, true);
    feed(reference, true);
    QVERIFY(events.count() > 200);
    QCOMPARE(events.spillHeld(), !spills);
    QCOMPARE(events.spilledBytes() > 0, spills);
    QCOMPARE(events.pastMemoryBudget(), !spills);
    QVERIFY(events.spillError().isEmpty());

    disk->available = 64 * MiB;
    feed(events, false);
    feed(reference, false);
    QVERIFY(!events.spillHeld());
    QVERIFY(!events.pastMemoryBudget());
    QVERIFY(events.spilledBytes() > 0);
    // Every event kept, as a store that never spilled has them.
    QCOMPARE(events.count(), reference.count());
    QCOMPARE(wireOf(events), wireOf(reference));
}

// A capture that crosses the floor and sees the space come back: the status
// bar says each once, the capture goes on, and the log is all it gave.
void TestSpillSpace::windowSaysOnceWhenTheDiskIsLowAndWhenItIsBack()
{
    auto disk = std::make_shared<FakeDisk>(FakeDisk{64 * MiB, 128 * MiB});
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    LogStore::Options options;
    options.chunkSize = 64 * KiB;
    options.ramBudget = 256 * KiB;
    options.tempFolder = folder_.path();
    options.diskFloor = floorOn(disk, 32 * MiB);
    window.log()->setStoreOptions(options);

    QString captured;
    QObject context;
    connect(&window.captureThread(), &morvek::Thread::result, &context,
            [&captured](const QString& text, double) { captured += text; });
    QStringList said;
    connect(window.statusBar(), &QStatusBar::messageChanged, &context,
            [&said](const QString& text) {
                if (!text.isEmpty()) {
                    said.append(text);
                }
            });
    const QString held = QStringLiteral("Little disk space left in %1: the log is kept in memory")
                             .arg(folder_.path());
    const QString back =
        QStringLiteral("Disk space is back in %1: the log goes to its temporary file again")
            .arg(folder_.path());

    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    const LogStore& store = window.log()->store();
    QTRY_VERIFY_WITH_TIMEOUT(store.spilledBytes() > 0, CaptureTimeoutMs);
    QVERIFY(!said.contains(held));

    // The store asks from the window's thread, as the test sets the figure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("little space left")));
    disk->available = 16 * MiB;
    QTRY_VERIFY_WITH_TIMEOUT(said.contains(held), CaptureTimeoutMs);
    const qint64 spilled = store.spilledBytes();
    QTRY_VERIFY_WITH_TIMEOUT(store.residentBytes() > options.ramBudget + 4 * options.chunkSize,
                             CaptureTimeoutMs);
    QVERIFY(store.spillHeld());

    disk->available = 64 * MiB;
    QTRY_VERIFY_WITH_TIMEOUT(said.contains(back), CaptureTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(store.spilledBytes() > spilled, CaptureTimeoutMs);
    QVERIFY(!store.spillHeld());

    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!window.captureThread().isRunning() &&
                                 window.startButton()->text() == QLatin1String("Start"),
                             CaptureTimeoutMs);
    QCOMPARE(said.count(held), 1);
    QCOMPARE(said.count(back), 1);
    QVERIFY(said.indexOf(held) < said.indexOf(back));
    QVERIFY(window.errors.isEmpty());
    QCOMPARE(window.captureState(), Morvek::CaptureState::Idle);
    QCOMPARE(window.log()->toPlainText(), captured);
}

// On a real file system of 64 MB: the floor a few megabytes below what is
// free, the memory budget a few more. The capture crosses the floor, says so
// once, fills memory, and stops with the reason; the log holds every block.
void TestSpillSpace::captureOnAFullDiskStopsWithAClearMessage()
{
    if (::geteuid() != 0) {
        QSKIP("mounting the small file system needs root");
    }
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString image = work.filePath(QStringLiteral("disk.img"));
    const QString mountPoint = work.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(mountPoint));
    QString output;
    if (!run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("64M"), image},
             output) ||
        !run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), image}, output)) {
        QSKIP(qPrintable(QStringLiteral("no ext4 image to mount: ") + output));
    }
    if (!run(QStringLiteral("mount"),
             {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}, output)) {
        QSKIP(qPrintable(QStringLiteral("the ext4 image does not mount: ") + output));
    }
    struct Unmount
    {
        QString at;
        ~Unmount() { (void)::umount2(QFile::encodeName(at).constData(), MNT_DETACH); }
    } unmount{mountPoint};

    // What is free now, as the store will ask it.
    const int probe = ::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(probe >= 0);
    const DiskSpace space = morvek::fileSystemSpace(probe);
    ::close(probe);
    QVERIFY2(space.available > 16 * MiB, qPrintable(QString::number(space.available)));

    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    LogStore::Options options;
    options.chunkSize = 64 * KiB;
    options.ramBudget = 256 * KiB;
    options.tempFolder = mountPoint;
    // Small enough that a sanitized build fills them in time too.
    options.diskFloor.bytes = space.available - 512 * KiB;
    options.memoryBudget = MiB;
    window.log()->setStoreOptions(options);
    QCOMPARE(window.log()->store().options().memoryBudget, options.memoryBudget);

    QString captured;
    QObject context;
    connect(&window.captureThread(), &morvek::Thread::result, &context,
            [&captured](const QString& text, double) { captured += text; });
    QStringList said;
    connect(window.statusBar(), &QStatusBar::messageChanged, &context,
            [&said](const QString& text) {
                if (!text.isEmpty()) {
                    said.append(text);
                }
            });

    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("little space left")));
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    // Stopped by the window itself once memory is full.
    // A ceiling for sanitized builds; a plain one is done in seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!window.errors.isEmpty(), 10 * CaptureTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!window.captureThread().isRunning() &&
                                 window.startButton()->text() == QLatin1String("Start"),
                             CaptureTimeoutMs);
    QCOMPARE(window.captureState(), Morvek::CaptureState::Idle);

    const QString reason =
        QStringLiteral("The capture was stopped: the disk of the log's temporary files (%1) is "
                       "nearly full and the log has filled its memory. Free disk space, or save "
                       "the log and clear it, then start again.")
            .arg(mountPoint);
    QCOMPARE(window.errors.size(), 1);
    QCOMPARE(window.errors.first().first, QStringLiteral("Capture Stopped"));
    QCOMPARE(window.errors.first().second, reason);
    const QString held =
        QStringLiteral("Little disk space left in %1: the log is kept in memory").arg(mountPoint);
    QCOMPARE(said.count(held), 1);
    QCOMPARE(said.last(), reason);
    QCOMPARE(window.statusBar()->currentMessage(), reason);

    const LogStore& store = window.log()->store();
    QVERIFY(store.spillHeld());
    QVERIFY(store.pastMemoryBudget());
    QVERIFY(store.spilledBytes() > 0);
    // The window's text is every block the capture gave, in order.
    // Everything spilled before the floor, and a full memory after it.
    QVERIFY(captured.size() > store.spilledBytes() + options.memoryBudget);
    QCOMPARE(window.log()->toPlainText(), captured);
    // The floor held: the file system still has about what it was left.
    const int after = ::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(after >= 0);
    const DiskSpace left = morvek::fileSystemSpace(after);
    ::close(after);
    QVERIFY2(left.available >= options.diskFloor.bytes - options.chunkSize,
             qPrintable(QString::number(left.available)));
}

QTEST_MAIN(TestSpillSpace)
#include "tst_spillspace.moc"
