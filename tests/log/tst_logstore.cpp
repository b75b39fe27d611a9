// The log store, its search and the pieces of a log file: text kept in
// chunks past a small RAM budget, edits as pieces between captured blocks,
// the temporary file, snapshots, the matcher and the count over chunks, and
// the log file's encoding taken in pieces.
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "LogFile.h"
#include "LogFileStream.h"
#include "LogSearch.h"
#include "LogStore.h"

#include <sys/stat.h>
#include <unistd.h>

using morvek::LogMatcher;
using morvek::LogStore;

namespace {

// Small enough that a few hundred kilobytes cross chunks and go to the file.
LogStore::Options tinyBudget(const QString& folder)
{
    // Three chunks of 4096 bytes, 12288 in all, may stay in memory. Text past that has to move to
    // the temporary file, which is made in the folder given, so a test can look there for it.
    LogStore::Options options;
    options.chunkSize = 4096;
    options.ramBudget = 3 * 4096;
    options.tempFolder = folder;
    return options;
}

// A block of captured text as the renderer makes it: lines of bytes, the
// last one often unfinished.
QByteArray block(QRandomGenerator& random)
{
    // One to 60 bytes, each with 3 to 5 characters of text, so a block has 3 to 300 characters and
    // about 100 on average. Two in ten bytes are followed by a line end or a comma, the others by
    // a space.
    QByteArray text;
    const int bytes = 1 + int(random.bounded(60));
    for (int i = 0; i < bytes; ++i) {
        text += QByteArray::number(random.bounded(256), 16).rightJustified(2, '0').toUpper();
        const quint32 what = random.bounded(10);
        text += what == 0 ? " ;\n" : what == 1 ? " , " : " ";
    }
    return text;
}

// Every line of `store` against the reference text.
void compareLines(const LogStore& store, const QByteArray& reference)
{
    // A failed check returns from this helper only: the test is marked as failed, but its caller
    // runs on.
    QCOMPARE(store.size(), qint64(reference.size()));
    QCOMPARE(store.bytes(0, store.size()), reference);
    // Splitting gives one item more than there are line feeds, which is how the store counts too:
    // a text ending in a line feed has an empty last line, and an empty text has one line.
    const QList<QByteArray> lines = reference.split('\n');
    QCOMPARE(store.lineCount(), qint64(lines.size()));
    qint64 start = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QCOMPARE(store.lineStart(i), start);
        // A line's end is the offset of its line feed, not the one after it. In "A0 ;\nA1" the
        // lines begin at 0 and 5 and end at 4 and 7.
        QCOMPARE(store.lineEnd(i), start + lines[i].size());
        QCOMPARE(store.lineOf(start), qint64(i));
        // The line feed still belongs to the line it ends. For the last line this asks about the
        // offset just past the text, which has to give that last line.
        QCOMPARE(store.lineOf(start + lines[i].size()), qint64(i));
        start += lines[i].size() + 1;
    }
}

} // namespace

class TestLogStore : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void appendsOverTheRamBudget_data();
    void appendsOverTheRamBudget();
    void editsBetweenBlocks();
    void temporaryFileIsNamelessAndPrivate();
    void temporaryFolderFollowsTmpdirElseTheCache();
    void snapshotOutlivesTheMoveToTheFile();
    void matcher_data();
    void matcher();
    void countAndFindOverChunks();
    void theLineIndexOfALongLogGoesToAFile();

    void piecesDecodeAsTheWholeFile_data();
    void piecesDecodeAsTheWholeFile();
    void piecesEncodeAsTheWholeText_data();
    void piecesEncodeAsTheWholeText();

private:
    // Made anew by init, so that no row finds files of the one before. The stores are locals of
    // the tests and are gone by the time the folder is replaced.
    std::unique_ptr<QTemporaryDir> folder_;
};

// QtTest calls this by its name before each test function, and again before each data row.
void TestLogStore::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
}

void TestLogStore::appendsOverTheRamBudget_data()
{
    QTest::addColumn<int>("blocks");
    // 20 blocks are 6000 characters at most, below the size from which the test looks at the
    // temporary file; 3000 blocks come to some 300 KB, far above it.
    QTest::newRow("within one chunk") << 20;
    QTest::newRow("across chunks, spilled") << 3000;
}

void TestLogStore::appendsOverTheRamBudget()
{
    QFETCH(int, blocks);
    LogStore store(tinyBudget(folder_->path()));
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    QByteArray reference;
    for (int i = 0; i < blocks; ++i) {
        const QByteArray b = block(random);
        store.append(b);
        reference += b;
    }
    // Chunks are written to the file on a helper thread. Without this wait the figures for memory
    // and file below would depend on how far that thread has come.
    store.finishSpills();
    compareLines(store, reference);
    if (reference.size() > 8 * 4096) {
        // Memory holds the budget and the chunk being filled; the rest is
        // mapped from the file.
        QVERIFY2(store.residentBytes() <= 4 * 4096,
                 qPrintable(QString::number(store.residentBytes())));
        QVERIFY(store.spilledBytes() >= reference.size() - 4 * 4096);
        // The temporary file has no name: nothing is left in the folder.
        QCOMPARE(QDir(folder_->path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }
    // An empty store still has one line, the empty one.
    store.clear();
    QCOMPARE(store.size(), qint64(0));
    QCOMPARE(store.lineCount(), qint64(1));
    QCOMPARE(store.spilledBytes(), qint64(0));
}

void TestLogStore::temporaryFileIsNamelessAndPrivate()
{
    LogStore store(tinyBudget(folder_->path()));
    QRandomGenerator random(11);
    QByteArray reference;
    while (store.spilledBytes() == 0) {
        const QByteArray b = block(random);
        store.append(b);
        reference += b;
        // Waiting after each block settles spilledBytes before the loop looks at it again, so the
        // loop ends with the block that first sends a chunk to the file.
        store.finishSpills();
    }
    QCOMPARE(store.bytes(0, store.size()), reference);
    QCOMPARE(
        QDir(folder_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
    // The process holds it open in that folder, readable by no one else.
    const auto openHere = [this] {
        // Each entry of /proc/self/fd is a link to what the descriptor has open, which finds a
        // file that no folder lists. The slash after the folder's path keeps out the folder itself
        // and others whose names merely begin the same.
        QStringList found;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds.filePath(fd)).startsWith(folder_->path() + '/')) {
                found += fds.filePath(fd);
            }
        }
        return found;
    };
    const QStringList open = openHere();
    QCOMPARE(open.size(), 1);
    // Linux adds this ending to the link's target when the open file has no name left.
    QVERIFY2(QFile::symLinkTarget(open[0]).endsWith(QLatin1String(" (deleted)")),
             qPrintable(QFile::symLinkTarget(open[0])));
    struct stat status = {};
    // Following the /proc link reaches the open file itself, although it has no path to ask by.
    // The mask 0077 below picks out the group's and others' permissions.
    QCOMPARE(::stat(QFile::encodeName(open[0]).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0077, mode_t(0));
    QCOMPARE(status.st_uid, ::geteuid());
    // Clear gives it back.
    store.clear();
    QCOMPARE(openHere(), QStringList());
}

void TestLogStore::temporaryFolderFollowsTmpdirElseTheCache()
{
    const QByteArray saved = qgetenv("TMPDIR");
    // A guard, since a failed QCOMPARE returns at once and the later tests would run with the
    // changed variable. A null value means that TMPDIR was not set, which is not the same as set
    // but empty.
    const auto restore = qScopeGuard([&saved] {
        if (saved.isNull()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", saved);
        }
    });
    qputenv("TMPDIR", QFile::encodeName(folder_->path()));
    QCOMPARE(LogStore::defaultTempFolder(), folder_->path());
    qunsetenv("TMPDIR");
    // Test mode moves the standard locations away from the user's own, so the folder made here is
    // not put into the real cache.
    QStandardPaths::setTestModeEnabled(true);
    const auto normal = qScopeGuard([] { QStandardPaths::setTestModeEnabled(false); });
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString folder = LogStore::defaultTempFolder();
    QCOMPARE(folder, cache + QStringLiteral("/morvek"));
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
}

void TestLogStore::editsBetweenBlocks()
{
    LogStore store(tinyBudget(folder_->path()));
    QRandomGenerator random(11);
    // Each change is made to the store and to this plain array alike; the array says what the
    // store has to hold.
    QByteArray reference;
    for (int round = 0; round < 400; ++round) {
        const quint32 what = random.bounded(3);
        // An empty text can only grow: taking out needs at least one byte to begin at.
        if (what == 0 || reference.isEmpty()) {
            const QByteArray b = block(random);
            store.append(b);
            reference += b;
        } else if (what == 1) {
            // One more than the size, as the upper bound is left out: typing at the very end is
            // among the cases.
            const qint64 at = random.bounded(qint64(reference.size()) + 1);
            // One insertion in four brings a line feed, so the starts of the lines after it shift
            // in number as well as in offset.
            const QByteArray typed = random.bounded(4) == 0 ? QByteArray("x\ny") : QByteArray("ab");
            store.insert(at, typed);
            reference.insert(qsizetype(at), typed);
        } else {
            const qint64 at = random.bounded(qint64(reference.size()));
            // Up to 39 bytes, cut short at the end of the text; 0 may come up too and must change
            // nothing.
            const qint64 length = std::min<qint64>(random.bounded(40), reference.size() - at);
            store.remove(at, length);
            reference.remove(qsizetype(at), qsizetype(length));
        }
        // Compared in ten of the rounds without waiting for the helper thread, so the text has to
        // read right while chunks may still be on their way to the file.
        if (round % 40 == 0) {
            compareLines(store, reference);
        }
    }
    store.finishSpills();
    compareLines(store, reference);
}

void TestLogStore::snapshotOutlivesTheMoveToTheFile()
{
    LogStore store(tinyBudget(folder_->path()));
    QRandomGenerator random(3);
    QByteArray reference;
    // Two chunks and at most one block more, which is within the budget of three: the snapshot is
    // taken while its text is still in memory.
    while (reference.size() < 2 * 4096) {
        const QByteArray b = block(random);
        store.append(b);
        reference += b;
    }
    const LogStore::Snapshot frozen = store.snapshot();
    const QByteArray before = reference;
    // Forty chunks in the end, so that the snapshot's own chunks are well past the budget.
    while (reference.size() < 40 * 4096) {
        const QByteArray b = block(random);
        store.append(b);
        reference += b;
    }
    store.finishSpills();
    QVERIFY(store.spilledBytes() > 0);
    // The snapshot keeps its old size and text, whatever the store has taken in or moved since.
    QCOMPARE(frozen.bytes(0, frozen.size()), before);
    QCOMPARE(store.snapshot().bytes(0, store.size()), reference);
}

void TestLogStore::matcher_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QString>("text");
    // Where the matches begin, in bytes. In the last row two characters of three bytes each and a
    // space put the match at 7; counted in characters it would be 3.
    QTest::addColumn<QList<qint64>>("starts");

    QTest::newRow("plain, case") << "A1" << false << true << "A0 a1 ;\nA1 A1 ;\n"
                                 << QList<qint64>{8, 11};
    QTest::newRow("plain, any case") << "a1" << false << false << "A0 a1 ;\nA1 ;\n"
                                     << QList<qint64>{3, 8};
    // Read as a regular expression, "A." would match at 0 as well.
    QTest::newRow("plain is not a pattern") << "A." << false << true << "A0 A. ;\n"
                                            << QList<qint64>{3};
    // The anchor holds at the start of each line, not just of the text; the second A1 of the first
    // line, at 3, is no match.
    QTest::newRow("regex per line") << "^A1" << true << true << "A1 A1 ;\nA1 ;\n"
                                    << QList<qint64>{0, 8};
    // The pattern also matches nothing at all at each other place; only the 55 counts.
    QTest::newRow("regex, empty matches skipped") << "5*" << true << true << "A0 55 ;\n"
                                                  << QList<qint64>{3};
    // Offsets are bytes of UTF-8: the match after the Japanese text.
    QTest::newRow("bytes after wide text")
        << "A1" << true << true << QStringLiteral("読み A1 ;\n") << QList<qint64>{7};
}

void TestLogStore::matcher()
{
    QFETCH(QString, pattern);
    QFETCH(bool, regex);
    QFETCH(bool, matchCase);
    QFETCH(QString, text);
    QFETCH(QList<qint64>, starts);
    const LogMatcher m(
        pattern, regex ? LogMatcher::Syntax::RegularExpression : LogMatcher::Syntax::PlainText,
        matchCase ? LogMatcher::Case::Sensitive : LogMatcher::Case::Insensitive);
    QVERIFY(m.isValid());
    QList<qint64> found;
    // Returning true asks for the next match.
    m.forEachMatch(text.toUtf8(), [&found](qint64 start, qint64) {
        found.append(start);
        return true;
    });
    QCOMPARE(found, starts);
}

void TestLogStore::countAndFindOverChunks()
{
    LogStore store(tinyBudget(folder_->path()));
    QByteArray line = "A0 00 , A1 55 ;\n";
    for (int i = 0; i < 20000; ++i) {
        store.append(i % 100 == 0 ? QByteArray("A0 FF , A1 77 ;\n") : line);
    }
    store.finishSpills();
    const LogMatcher plain(QStringLiteral("A1 77"), LogMatcher::Syntax::PlainText,
                           LogMatcher::Case::Sensitive);
    const LogMatcher regex(QStringLiteral("FF.*77"), LogMatcher::Syntax::RegularExpression,
                           LogMatcher::Case::Sensitive);
    // The count must not depend on how the text is shared out: a match near the border of two
    // threads' parts counts once.
    for (int threads : {1, 4}) {
        QCOMPARE(morvek::countMatches(plain, store.snapshot(), 0, store.size(), nullptr, threads),
                 qint64(200));
        QCOMPARE(morvek::countMatches(regex, store.snapshot(), 0, store.size(), nullptr, threads),
                 qint64(200));
    }
    // Forward from the first match's end lands on the second; backward from
    // the end on the last.
    const auto first = morvek::findMatch(plain, store, 0, /*forward=*/true);
    QVERIFY(first);
    QCOMPARE(first->start, qint64(8));
    // From 8 + 5 = 13, just past the first match.
    const auto second = morvek::findMatch(plain, store, first->start + first->length, true);
    QVERIFY(second);
    QCOMPARE(second->start, qint64(100 * 16 + 8));
    const auto last = morvek::findMatch(plain, store, store.size(), /*forward=*/false);
    QVERIFY(last);
    QCOMPARE(last->start, qint64(19900 * 16 + 8));
    // From one byte into the last match there is nothing more to find: the search does not go
    // round to the start.
    QVERIFY(!morvek::findMatch(plain, store, last->start + 1, true));
}

// A log of days has many millions of lines: the captured text's line index
// keeps its last blocks in memory and the rest in a file, and finds every
// line as before.
void TestLogStore::theLineIndexOfALongLogGoesToAFile()
{
    LogStore::Options options;
    options.tempFolder = folder_->path();
    options.diskFloor.bytes = 0;
    LogStore store(options);
    constexpr qint64 Lines = 13'000'000;
    constexpr qint64 PieceLines = 100'000;
    // Each line is two bytes, so line n begins at 2n and the checks need no reference text.
    const QByteArray piece = QByteArray("x\n").repeated(PieceLines);
    for (qint64 done = 0; done < Lines; done += PieceLines) {
        store.append(piece);
    }
    QCOMPARE(store.lineCount(), Lines + 1);
    // A mark every 64 lines, 8 bytes each: 1.6 MB for all of them, of which
    // a block of 512 KB being filled and the full one before it stay.
    QVERIFY2(store.indexBytes() <= qint64(1) << 20,
             qPrintable(QString::number(store.indexBytes())));
    QRandomGenerator random(3);
    for (qint64 line : {qint64(0), qint64(63), qint64(64), qint64(4'194'303), qint64(4'194'304),
                        qint64(4'194'305), Lines - 1, Lines, qint64(random.bounded(Lines)),
                        qint64(random.bounded(Lines))}) {
        QCOMPARE(store.lineStart(line), 2 * line);
        QCOMPARE(store.lineOf(2 * line), line);
        QCOMPARE(store.lineEnd(line), line == Lines ? 2 * line : 2 * line + 1);
    }
    // Still growing after the move.
    store.append("tail\n");
    // The new text goes into the line that was empty, which keeps its start and now ends at its
    // own line feed, four bytes on.
    QCOMPARE(store.lineStart(Lines), 2 * Lines);
    QCOMPARE(store.lineEnd(Lines), 2 * Lines + 4);
}

void TestLogStore::piecesDecodeAsTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("encoding");
    // Ends in a CR with no LF after it. Read in pieces, a CR cannot be told from the first half of
    // a line end until the next byte, or the end of the file, is there.
    const QByteArray japanese = QStringLiteral("A0 ;\r\nメモ\r\nA1 55 ;\r\n\r").toUtf8();
    QTest::newRow("ASCII, CR LF") << QByteArray("A0 00 ;\r\nA1 ;\r\n\r\nA2 \r")
                                  << QByteArray("UTF-8");
    QTest::newRow("UTF-8 after ASCII") << QByteArray(40, 'A') + japanese << QByteArray("UTF-8");
    // The mark is three bytes long, so pieces of one and two bytes cut it.
    QTest::newRow("UTF-8 mark") << QByteArray("\xef\xbb\xbf") + japanese << QByteArray("UTF-8");
    // The bytes FF and FE occur nowhere in UTF-8, and the last two begin a character of three
    // bytes that the end of the file cuts off.
    QTest::newRow("invalid UTF-8") << QByteArray("A0\xff\xfe;\r\n\xe3\x81") << QByteArray("UTF-8");
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    QTest::newRow("UTF-16 with a mark")
        << QByteArray(utf16.encode(QStringLiteral("A0 ;\r\nメモ\r\n"))) << QByteArray("UTF-8");
    QTest::newRow("EUC-JP") << QByteArray(QStringEncoder("EUC-JP").encode(
                                   QStringLiteral("A0 ;\r\nメモ\r\nA1 ;\r\n")))
                            << QByteArray("EUC-JP");
    // Too short for the three bytes of a UTF-8 mark, so a decoder still waiting to see one has to
    // hand these out at the end.
    QTest::newRow("shorter than a mark") << QByteArray("A0") << QByteArray("UTF-8");
}

// Whatever the pieces, reading gives what decoding the whole file gives.
void TestLogStore::piecesDecodeAsTheWholeFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, encoding);
    const QByteArray whole = morvek::decodeLogText(file, encoding).toUtf8();
    // The small sizes cut characters, marks and CR LF pairs at different places; 64 takes each of
    // these files in one piece, the longest being 40 + 24 bytes.
    for (int piece : {1, 2, 3, 5, 7, 64}) {
        // A new decoder for each size, as it carries what a piece left unfinished over to the
        // next.
        morvek::LogTextDecoder decoder(encoding);
        QByteArray text;
        for (qsizetype at = 0; at < file.size(); at += piece) {
            text += decoder.decode(
                QByteArrayView(file).sliced(at, std::min<qsizetype>(piece, file.size() - at)));
        }
        // Gives what was still held back, such as a cut character; the text is complete only after
        // this.
        text += decoder.finish();
        QCOMPARE(text, whole);
    }
}

void TestLogStore::piecesEncodeAsTheWholeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("UTF-8") << QStringLiteral("A0 ;\nメモ\n\nA1 ") << QByteArray("UTF-8");
    QTest::newRow("EUC-JP") << QStringLiteral("A0 ;\nメモ\nA1 ;\n") << QByteArray("EUC-JP");
    // ASCII that is not written as it is, and an encoding with shift states.
    QTest::newRow("UTF-16LE") << QStringLiteral("A0 ;\nメモ\nA1 ;\n") << QByteArray("UTF-16LE");
    // Escape sequences switch between ASCII and Japanese here, so the encoder has to remember the
    // state between pieces: starting each piece afresh would put in escapes that the whole text
    // does not have. The text also ends while in Japanese.
    QTest::newRow("ISO-2022-JP") << QStringLiteral("A0 ;\nメモ\nA1 ;\nメ")
                                 << QByteArray("ISO-2022-JP");
}

void TestLogStore::piecesEncodeAsTheWholeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoding);
    const QByteArray utf8 = text.toUtf8();
    // Sizes of 1, 2 and 4 cut the Japanese characters, which are three bytes each in UTF-8; 64
    // takes each text whole.
    for (int piece : {1, 2, 4, 64}) {
        morvek::LogTextEncoder encoder(encoding);
        QByteArray file;
        for (qsizetype at = 0; at < utf8.size(); at += piece) {
            file.append(encoder.encode(
                QByteArrayView(utf8).sliced(at, std::min<qsizetype>(piece, utf8.size() - at))));
        }
        // There is no closing call as there is in decoding: once the last piece is in, the output
        // has to be complete.
        QCOMPARE(file, morvek::encodeLogText(text, encoding));
    }
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestLogStore)
#include "tst_logstore.moc"
