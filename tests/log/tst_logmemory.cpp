// What the log's helpers borrow from the heap for a moment (the pieces of a
// file being read, the encoding of Save as, the search blocks of the count's
// threads) goes back when they are done, rather than staying with the heap of
// the thread that used it, beyond the log's RAM budget. Run in a process of
// its own: the heap's figures are the whole process's.
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <malloc.h>
#include <sys/resource.h>

#include "LogDocument.h"
#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogFileSaver.h"
#include "LogSearch.h"
#include "LogStore.h"

using morvek::LogMatcher;

namespace {

// Freed memory that the allocator keeps, in all threads' arenas.
qint64 heapKeptFree()
{
    return qint64(::mallinfo2().fordblks);
}

// A captured log of `bytes` or a little more: lines as the renderer makes
// them, one in a hundred with a byte that the searches look for.
QByteArray capturedText(qint64 bytes)
{
    QByteArray text;
    text.reserve(qsizetype(bytes) + 64);
    for (int i = 0; text.size() < bytes; ++i) {
        text += i % 100 == 0 ? QByteArrayView("A0 FF , A1 77 ;\n")
                             : QByteArrayView("A0 00 , A1 55 ;\n");
    }
    return text;
}

constexpr qint64 LogBytes = qint64(24) << 20;
// What the heap may keep of what a helper borrowed: a few small leftovers,
// far below one search block (1 MB) or one piece of a file (4 MB).
constexpr qint64 KeptAtMost = qint64(1) << 20;

} // namespace

class TestLogMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpersGiveBackWhatTheyBorrow_data();
    void helpersGiveBackWhatTheyBorrow();
    void failedMoveToTheFileSaysWhy();

private:
    QTemporaryDir folder_;
    QString path_;
    qint64 lines_ = 0;
};

void TestLogMemory::initTestCase()
{
    QVERIFY(folder_.isValid());
    const QByteArray text = capturedText(LogBytes);
    lines_ = text.count('\n');
    path_ = folder_.filePath(QStringLiteral("log.txt"));
    QFile file(path_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), qint64(text.size()));
}

// Reads the log file into `log` in the background, as File > Open does.
bool open(morvek::LogDocument& log, const QString& path)
{
    morvek::LogFileLoader loader(&log);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&loader, &morvek::LogFileLoader::finished, &loop, [&](bool done) {
        ok = done;
        loop.quit();
    });
    QString reason;
    if (!loader.load(path, QByteArrayLiteral("UTF-8"), reason) || !loader.isLoading()) {
        qWarning("the log was not read in the background: %s", qPrintable(reason));
        return false;
    }
    loop.exec();
    return ok;
}

void TestLogMemory::helpersGiveBackWhatTheyBorrow_data()
{
    QTest::addColumn<QString>("helper");
    QTest::newRow("file read in the background") << QStringLiteral("open");
    QTest::newRow("count over threads, plain text") << QStringLiteral("plain");
    QTest::newRow("count over threads, regular expression") << QStringLiteral("regex");
    QTest::newRow("save as in the background") << QStringLiteral("save");
}

void TestLogMemory::helpersGiveBackWhatTheyBorrow()
{
    QFETCH(QString, helper);
    morvek::LogDocument log;
    const qint64 before = heapKeptFree();
    QVERIFY(open(log, path_));
    QCOMPARE(log.store().size(), LogBytes);
    qint64 baseline = before;
    if (helper == QLatin1String("plain") || helper == QLatin1String("regex")) {
        // After a file was read, as in the window: its pieces were the
        // largest buffers the heap had seen.
        baseline = heapKeptFree();
        const LogMatcher matcher =
            helper == QLatin1String("plain")
                ? LogMatcher(QStringLiteral("A1 77"), LogMatcher::Syntax::PlainText,
                             LogMatcher::Case::Sensitive)
                : LogMatcher(QStringLiteral("FF.*77"), LogMatcher::Syntax::RegularExpression,
                             LogMatcher::Case::Sensitive);
        QCOMPARE(morvek::countMatches(matcher, log.store().snapshot(), 0, log.store().size(),
                                      nullptr, /*threads=*/4),
                 (lines_ + 99) / 100);
    } else if (helper == QLatin1String("save")) {
        baseline = heapKeptFree();
        morvek::LogFileSaver saver;
        bool ok = false;
        QEventLoop loop;
        connect(&saver, &morvek::LogFileSaver::finished, &loop, [&](bool done) {
            ok = done;
            loop.quit();
        });
        QString reason;
        const QString saved = folder_.filePath(QStringLiteral("saved.txt"));
        QVERIFY2(saver.save(saved, log.store().snapshot(), QByteArrayLiteral("UTF-8"), reason),
                 qPrintable(reason));
        QVERIFY(saver.isSaving());
        loop.exec();
        QVERIFY(ok);
        // CR LF lines.
        QCOMPARE(QFileInfo(saved).size(), LogBytes + lines_);
    }
    const qint64 kept = heapKeptFree() - baseline;
    QVERIFY2(kept <= KeptAtMost,
             qPrintable(QStringLiteral("the heap kept %1 KB").arg(kept / 1024)));
}

// A chunk whose write to the temporary file fails (a full disk) stays in
// memory, and the warning gives the write's own reason: the write runs on a
// helper thread, whose errno the window's thread never sees. A file size
// limit of 0 makes every write fail with EFBIG, a reason nothing else gives.
void TestLogMemory::failedMoveToTheFileSaysWhy()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    morvek::LogStore::Options options;
    options.chunkSize = 4096;
    options.ramBudget = 3 * 4096;
    options.tempFolder = folder.path();
    morvek::LogStore store(options);

    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = 0;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &none), 0);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("cannot move a log chunk to the "
                                                           "temporary file: ") +
                                            QRegularExpression::escape(
                                                QString::fromLocal8Bit(std::strerror(EFBIG)))));
    // Four chunks: one over the budget goes to the file.
    const QByteArray text = capturedText(3 * 4096 + 1);
    store.append(text);
    store.finishSpills();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(store.spilledBytes(), qint64(0));
    QCOMPARE(store.bytes(0, store.size()), text);
}

QTEST_GUILESS_MAIN(TestLogMemory)
#include "tst_logmemory.moc"
