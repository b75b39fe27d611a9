// A log file opened in place: the store maps the file and reads it where it
// lies, so its text must read exactly as the decoding reader makes it (the
// reference here), through edits and captured blocks after it; where the
// bytes stop being the store's text the rest is decoded; and a file changed
// or cut on disk while it is open must neither crash the window nor show
// anything but the old text or, where it was, a note that it changed.
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogFileSaver.h"
#include "LogFileStream.h"
#include "LogSearch.h"
#include "LogStore.h"
#include "LogView.h"

namespace {

// Files above the loader's size for reading at once, and over a few of the
// reader's pieces.
constexpr qint64 FileBytes = qint64(9) << 20;

// Lines as the renderer makes them, numbered so that no two are alike.
QByteArray lines(qint64 bytes, const QByteArray& end, const QByteArray& extra = {})
{
    QByteArray text;
    text.reserve(qsizetype(bytes) + 128);
    for (int i = 0; text.size() < bytes; ++i) {
        text += "A0 00 , A1 55 ; line " + QByteArray::number(i) + (i % 7 == 0 ? extra : "") + end;
    }
    return text;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The text the decoding reader makes of `bytes`: what the store must hold.
QByteArray decoded(const QByteArray& bytes, const QByteArray& encoding)
{
    morvek::LogTextDecoder decoder(encoding);
    QByteArray text;
    for (qsizetype at = 0; at < bytes.size(); at += 1 << 20) {
        text += decoder.decode(
            QByteArrayView(bytes).sliced(at, std::min<qsizetype>(1 << 20, bytes.size() - at)));
    }
    return text + decoder.finish();
}

// Opens `path` into `view` as File > Open does, and waits for the end.
bool open(morvek::LogFileLoader& loader, const QString& path, const QByteArray& encoding)
{
    bool ended = false;
    bool ok = false;
    const auto connection =
        QObject::connect(&loader, &morvek::LogFileLoader::finished, [&](bool done, const QString&) {
            ended = true;
            ok = done;
        });
    QString reason;
    if (!loader.load(path, encoding, reason)) {
        qWarning("%s", qPrintable(reason));
        return false;
    }
    if (loader.isLoading()) {
        if (!QTest::qWaitFor([&] { return ended; }, 20000)) {
            return false;
        }
    } else {
        ok = true;
    }
    QObject::disconnect(connection);
    return ok;
}

// The store's lines against `text`'s: every line's start and end, and the
// line of a few positions.
void compareLines(const morvek::LogStore& store, const QByteArray& text)
{
    QCOMPARE(store.size(), qint64(text.size()));
    QCOMPARE(store.lineCount(), qint64(text.count('\n')) + 1);
    qint64 start = 0;
    qint64 line = 0;
    std::mt19937 random(7);
    for (;;) {
        const qsizetype nl = text.indexOf('\n', start);
        const qint64 end = nl < 0 ? text.size() : nl;
        if (line % 997 == 0 || nl < 0 || random() % 50 == 0) {
            QCOMPARE(store.lineStart(line), start);
            QCOMPARE(store.lineEnd(line), end);
            const qint64 within = start + qint64(random() % quint32(end - start + 1));
            QCOMPARE(store.lineOf(within), line);
        }
        if (nl < 0) {
            break;
        }
        start = nl + 1;
        ++line;
    }
}

} // namespace

class TestLogMapped : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsAsTheDecodedText_data();
    void readsAsTheDecodedText();
    void randomFilesReadAsDecoded();
    void editsAndBlocksAfterTheMappedText();
    void fileChangedOnDisk_data();
    void fileChangedOnDisk();
    void fileCutWhileItIsRead();
    void fileCutWhileItIsOpened();
    void savedOntoTheFileItWasOpenedFrom();

private:
    std::unique_ptr<QTemporaryDir> folder_;
    QString path_;
};

void TestLogMapped::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    path_ = folder_->filePath(QStringLiteral("log.txt"));
}

void TestLogMapped::readsAsTheDecodedText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("encoding");
    // How much of the text is read in place at least, and at most.
    QTest::addColumn<qint64>("mappedAtLeast");
    QTest::addColumn<qint64>("mappedAtMost");

    const QByteArray lf = lines(FileBytes, "\n");
    const QByteArray crlf = lines(FileBytes, "\r\n");
    const qint64 all = std::numeric_limits<qint64>::max();
    QTest::newRow("LF") << lf << QByteArray("UTF-8") << qint64(lf.size()) << all;
    QTest::newRow("CR LF") << crlf << QByteArray("UTF-8") << qint64(decoded(crlf, "UTF-8").size())
                           << all;
    QTest::newRow("UTF-8 mark, CR LF") << "\xEF\xBB\xBF" + crlf << QByteArray("ISO-8859-1")
                                       << qint64(decoded(crlf, "UTF-8").size()) << all;
    const QByteArray japanese = lines(
        FileBytes, "\r\n", "\xE3\x80\x80\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF");
    QTest::newRow("characters of 2 to 4 bytes")
        << japanese << QByteArray("UTF-8") << qint64(decoded(japanese, "UTF-8").size()) << all;
    // Lone CRs stay text, in either form, and so does one at the very end.
    const QByteArray lone = lines(FileBytes, "\r\n", "\r x \r\r") + "end\r";
    QTest::newRow("lone CRs") << lone << QByteArray("UTF-8")
                              << qint64(decoded(lone, "UTF-8").size()) << all;
    // Past the middle, lines end otherwise: that part is decoded.
    const QByteArray mixed = crlf + lf;
    QTest::newRow("LF after CR LF")
        << mixed << QByteArray("UTF-8") << qint64(decoded(crlf, "UTF-8").size())
        << qint64(decoded(crlf, "UTF-8").size());
    const QByteArray bad = crlf + "A0 \xFF\xC0\x80 broken\r\n" + crlf;
    QTest::newRow("not UTF-8 past the middle")
        << bad << QByteArray("UTF-8") << qint64(decoded(crlf, "UTF-8").size())
        << qint64(decoded(crlf, "UTF-8").size());
    // A line longer than the reader's piece, a character across the cut.
    const QByteArray longLine = QByteArray(5 << 20, 'x') + "\xE6\x97\xA5" +
                                QByteArray(4 << 20, 'y') + "\r\n" + crlf.left(1 << 20);
    QTest::newRow("line longer than a piece")
        << longLine << QByteArray("UTF-8") << qint64(decoded(longLine, "UTF-8").size()) << all;
    // Bytes that are converted: the usual reading, nothing mapped.
    QTest::newRow("Latin-1") << lines(FileBytes, "\r\n", " \xE9\xE8") << QByteArray("ISO-8859-1")
                             << qint64(0) << qint64(0);
    QTest::newRow("UTF-16")
        << QByteArray("\xFF\xFE") +
               QByteArray(reinterpret_cast<const char*>(
                              QString::fromLatin1(lines(FileBytes / 2, "\r\n")).utf16()),
                          qsizetype(FileBytes))
        << QByteArray("UTF-8") << qint64(0) << qint64(0);
}

void TestLogMapped::readsAsTheDecodedText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, encoding);
    QFETCH(qint64, mappedAtLeast);
    QFETCH(qint64, mappedAtMost);
    QVERIFY(writeFile(path_, bytes));
    const QByteArray text = decoded(bytes, encoding);

    LogView view;
    morvek::LogFileLoader loader(view.document());
    QVERIFY(open(loader, path_, encoding));
    const morvek::LogStore& store = view.store();
    QVERIFY2(store.mappedBytes() >= mappedAtLeast && store.mappedBytes() <= mappedAtMost,
             qPrintable(QString::number(store.mappedBytes())));
    QCOMPARE(store.bytes(0, store.size()), text);
    QCOMPARE(store.snapshot().bytes(0, store.size()), text);
    qint64 longest = 0;
    for (const QByteArray& line : text.split('\n')) {
        longest = std::max(longest, qint64(line.size()));
    }
    QCOMPARE(store.longestLine(), longest);
    compareLines(store, text);
    QVERIFY(!store.fileChanged());
}

void TestLogMapped::randomFilesReadAsDecoded()
{
    // The reader's scan, 64 bytes a step, against the decoding reader on
    // files of random lines: CR LF, LF, lone CRs, characters of every
    // length, now and then a byte that is not UTF-8 or a line that ends
    // otherwise.
    std::mt19937 random(5);
    const QByteArray pieces[] = {
        "A0 ", "00 , ", "A1 55 ; ", "\xE6\x97\xA5", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\r",  "\t",    "x",        "\xEF\xBB\xBF"};
    const QByteArray broken[] = {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xE6\x97",
                                 "\xF4\x90\x80\x80"};
    for (int round = 0; round < 300; ++round) {
        const bool crlf = random() % 2 != 0;
        QByteArray bytes = round % 5 == 0 ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        const int lines = int(random() % 3000) + 1;
        const int oddAt = random() % 4 == 0 ? int(random() % quint32(lines)) : -1;
        const int brokenAt = random() % 4 == 0 ? int(random() % quint32(lines)) : -1;
        // In the files of single bytes, one line longer than the rest.
        const int longAt = int(random() % quint32(lines));
        for (int line = 0; line < lines; ++line) {
            // Now and then only lines shorter than a block of the scan.
            const quint32 longest = round % 4 == 1      ? 16
                                    : round % 3 == 0    ? 20
                                    : random() % 8 == 0 ? 300
                                                        : 30;
            const int length = round % 4 == 1 && line == longAt ? 40 : int(random() % longest);
            for (int i = 0; i < length; ++i) {
                // Every fourth file of single bytes, so that several lines
                // share a block.
                bytes += round % 4 == 1 ? QByteArray(1, 'x') : pieces[random() % std::size(pieces)];
            }
            if (line == brokenAt) {
                bytes += broken[random() % std::size(broken)];
            }
            bytes += (line == oddAt) != crlf ? "\r\n" : "\n";
        }
        if (random() % 3 == 0) {
            bytes.chop(qsizetype(random() % 3)); // a last line without its end
        }
        QVERIFY(writeFile(path_, bytes));
        const QByteArray text = decoded(bytes, "UTF-8");

        const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const qint64 textStart = morvek::inPlaceTextStart(QByteArrayView(bytes.left(4)), "UTF-8");
        QVERIFY(textStart >= 0);
        morvek::LogStore store;
        QVERIFY(store.mapFile(fd, bytes.size(), textStart));
        QString reason;
        const auto file = store.mappedFile();
        QVERIFY(morvek::readLogInPlace(
            fd, file.bytes, textStart,
            [&store](morvek::LogStore::MappedPiece piece) {
                store.appendMapped(piece);
                return true;
            },
            [&store](QByteArray piece) {
                store.append(piece);
                return true;
            },
            [](qint64) {}, reason));
        ::close(fd);
        QCOMPARE(store.bytes(0, store.size()), text);
        // In LF, a line that ends in a CR ends in CR LF: decoded from there.
        if (crlf && oddAt < 0 && brokenAt < 0) {
            QCOMPARE(store.mappedBytes(), qint64(text.size()));
        }
        qint64 longest = 0;
        for (const QByteArray& line : text.split('\n')) {
            longest = std::max(longest, qint64(line.size()));
        }
        QCOMPARE(store.longestLine(), longest);
        compareLines(store, text);
        if (QTest::currentTestFailed()) {
            qWarning("round %d", round);
            return;
        }
    }
}

void TestLogMapped::editsAndBlocksAfterTheMappedText()
{
    const QByteArray bytes = lines(FileBytes, "\r\n", " \xE6\x97\xA5");
    QVERIFY(writeFile(path_, bytes));
    QByteArray text = decoded(bytes, "UTF-8");
    LogView view;
    morvek::LogFileLoader loader(view.document());
    QVERIFY(open(loader, path_, "UTF-8"));
    morvek::LogStore& store = view.store();
    QCOMPARE(store.mappedBytes(), qint64(text.size()));

    // Typing and cuts over the file's text, a block captured after it.
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i) {
        const qint64 at = qint64(random() % quint32(text.size()));
        if (i % 3 == 0) {
            const qint64 length = qint64(random() % 5000);
            store.remove(at, length);
            text.remove(qsizetype(at), qsizetype(length));
        } else if (i % 3 == 1) {
            const QByteArray typed = "typed " + QByteArray::number(i) + (i % 2 ? "\n" : "");
            store.insert(at, typed);
            text.insert(qsizetype(at), typed);
        } else {
            const QByteArray block = "A0 ; block " + QByteArray::number(i) + "\n";
            store.append(block);
            text += block;
        }
    }
    QCOMPARE(store.bytes(0, store.size()), text);
    QCOMPARE(store.snapshot().bytes(0, store.size()), text);
    compareLines(store, text);

    // Found as in any log.
    const morvek::LogMatcher matcher(QStringLiteral("line 12345\n"),
                                     morvek::LogMatcher::Syntax::PlainText,
                                     morvek::LogMatcher::Case::Sensitive);
    QCOMPARE(morvek::countMatches(matcher, store.snapshot(), 0, store.size(), nullptr, 4),
             qint64(text.count("line 12345\n")));
}

void TestLogMapped::fileChangedOnDisk_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("cut to half") << 0;
    QTest::newRow("emptied") << 1;
    QTest::newRow("written over in place") << 2;
    QTest::newRow("grown") << 3;
}

void TestLogMapped::fileChangedOnDisk()
{
    QFETCH(int, change);
    const QByteArray bytes = lines(FileBytes, "\r\n");
    QVERIFY(writeFile(path_, bytes));
    const QByteArray text = decoded(bytes, "UTF-8");
    LogView view;
    view.resize(600, 400);
    view.show();
    morvek::LogFileLoader loader(view.document());
    QVERIFY(open(loader, path_, "UTF-8"));
    morvek::LogStore& store = view.store();
    QVERIFY(store.mappedBytes() > 0);
    store.append("A0 ; captured\n");
    // A snapshot taken before the change, read after it as a search would.
    const morvek::LogStore::Snapshot before = store.snapshot();
    view.viewport()->repaint();

    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDWR);
    QVERIFY(fd >= 0);
    switch (change) {
    case 0:
        QCOMPARE(::ftruncate(fd, bytes.size() / 2), 0);
        break;
    case 1:
        QCOMPARE(::ftruncate(fd, 0), 0);
        break;
    case 2: {
        const QByteArray other(bytes.size(), 'Z');
        QCOMPARE(::pwrite(fd, other.constData(), std::size_t(other.size()), 0),
                 ssize_t(other.size()));
        break;
    }
    case 3:
        QCOMPARE(::pwrite(fd, "more\r\n", 6, bytes.size()), ssize_t(6));
        break;
    }
    ::close(fd);

    // Never the new bytes, never a byte of nothing: the old text or the
    // note, with the lines where they were, and the captured block as it was.
    QVERIFY(store.fileChanged());
    const QByteArray now = store.bytes(0, store.size());
    QCOMPARE(now.size(), text.size() + 14);
    QVERIFY(now.endsWith("A0 ; captured\n"));
    QVERIFY(!now.contains('\0'));
    QVERIFY(!now.contains('Z'));
    QVERIFY(now.contains("(the log file changed on disk: this text is no longer read) "));
    QCOMPARE(qint64(now.count('\n')), store.lineCount() - 1);
    QCOMPARE(before.bytes(0, before.size()), now);
    compareLines(store, now);
    for (int step = 0; step < 5; ++step) {
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() * step / 4);
        view.viewport()->repaint();
    }
    // What comes after it is kept as in any log.
    store.append("A0 ; later\n");
    store.insert(0, "typed\n");
    QVERIFY(store.bytes(0, store.size()).startsWith("typed\n"));
    QVERIFY(store.bytes(0, store.size()).endsWith("A0 ; captured\nA0 ; later\n"));
}

void TestLogMapped::fileCutWhileItIsRead()
{
    // A search reading the file through the mapping when the file is cut
    // under it: the read past the new end must not end the process.
    const QByteArray bytes = lines(FileBytes, "\n");
    QVERIFY(writeFile(path_, bytes));
    LogView view;
    morvek::LogFileLoader loader(view.document());
    QVERIFY(open(loader, path_, "UTF-8"));
    const morvek::LogStore::Snapshot snapshot = view.store().snapshot();
    QCOMPARE(snapshot.size(), qint64(bytes.size()));
    qint64 lineFeeds = 0;
    bool cut = false;
    std::thread reader([&] {
        snapshot.forEachSpan(0, snapshot.size(), [&](const char* p, qint64 n) {
            if (!cut) {
                cut = ::truncate(QFile::encodeName(path_).constData(), 4096) == 0;
            }
            lineFeeds += std::count(p, p + n, '\n');
            return true;
        });
    });
    reader.join();
    QVERIFY(cut);
    // The pages past the cut read as nothing, once; from then on the file
    // is not read.
    QVERIFY(lineFeeds < qint64(bytes.count('\n')));
    QVERIFY(view.store().fileChanged());
    const QByteArray now = snapshot.bytes(0, snapshot.size());
    QVERIFY(!now.contains('\0'));
    QCOMPARE(qint64(now.count('\n')), qint64(bytes.count('\n')));
}

void TestLogMapped::fileCutWhileItIsOpened()
{
    // Cut while the reader still indexes it: the open ends, with what was
    // read, and the window goes on.
    const QByteArray bytes = lines(FileBytes * 3, "\r\n");
    QVERIFY(writeFile(path_, bytes));
    LogView view;
    view.resize(600, 400);
    view.show();
    morvek::LogFileLoader loader(view.document());
    bool ended = false;
    connect(&loader, &morvek::LogFileLoader::finished, [&] { ended = true; });
    bool truncated = false;
    connect(&loader, &morvek::LogFileLoader::progress, [&](qint64 done, qint64) {
        if (!truncated && done > 0) {
            truncated = ::truncate(QFile::encodeName(path_).constData(), bytes.size() / 3) == 0;
        }
        view.viewport()->repaint();
    });
    QString reason;
    QVERIFY(loader.load(path_, "UTF-8", reason));
    QVERIFY(loader.isLoading());
    QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
    QVERIFY(truncated);
    const morvek::LogStore& store = view.store();
    QVERIFY(store.fileChanged());
    QVERIFY(store.size() <= qint64(decoded(bytes, "UTF-8").size()));
    const QByteArray now = store.bytes(0, store.size());
    QVERIFY(!now.contains('\0'));
    compareLines(store, now);
    view.viewport()->repaint();
}

void TestLogMapped::savedOntoTheFileItWasOpenedFrom()
{
    const QByteArray bytes = lines(FileBytes, "\r\n");
    QVERIFY(writeFile(path_, bytes));
    LogView view;
    morvek::LogFileLoader loader(view.document());
    QVERIFY(open(loader, path_, "UTF-8"));
    morvek::LogStore& store = view.store();
    QVERIFY(store.mappedBytes() > 0);
    store.insert(0, "typed first\n");
    store.remove(store.size() / 2, 100);
    store.append("A0 ; captured\n");
    const QByteArray text = store.bytes(0, store.size());

    // Twice: the second save reads the first one's store again.
    for (int round = 0; round < 2; ++round) {
        morvek::LogFileSaver saver;
        bool ended = false;
        bool ok = false;
        connect(&saver, &morvek::LogFileSaver::finished, [&](bool done, const QString&) {
            ended = true;
            ok = done;
        });
        QString reason;
        QVERIFY2(saver.save(path_, store.snapshot(), "UTF-8", reason), qPrintable(reason));
        QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
        QVERIFY(ok);
        QFile saved(path_);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(decoded(saved.readAll(), "UTF-8"), text);
        // The log still reads what it showed.
        QVERIFY(!store.fileChanged());
        QCOMPARE(store.bytes(0, store.size()), text);
    }
}

QTEST_MAIN(TestLogMapped)
#include "tst_logmapped.moc"
