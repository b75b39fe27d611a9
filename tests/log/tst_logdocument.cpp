// The log document: the one owner of a log's store. What it tells its views
// (a block appended, an edit, a new text), the modified flag, a file read in
// that is kept or given up with captured blocks held meanwhile, and the file
// loader reading into it at once or in the background, without a view, and
// a raw file's events handed on beside its text.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "CaptureFeed.h"
#include "EventDecoder.h"
#include "LogDocument.h"
#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogStore.h"
#include "TestFiles.h"

using morvek::LogDocument;
using morvek::LogFileLoader;
using morvek::LogStore;
using morvek::test::writeBytes;

namespace {

QByteArray textOf(const LogDocument& document)
{
    return document.store().bytes(0, document.store().size());
}

// CR LF lines as a log file has them, a little larger than `bytes`.
QByteArray logFile(qint64 bytes)
{
    QByteArray file;
    for (int i = 0; file.size() <= bytes; ++i) {
        file += i % 1000 == 0 ? QByteArray("A0 FF , A1 77 ;\r\n") : QByteArray("A0 00 ;\r\n");
    }
    return file;
}

QByteArray withoutCr(QByteArray bytes)
{
    return bytes.replace("\r\n", "\n");
}

QList<qint64> markedLines(const LogDocument& document)
{
    QList<qint64> lines;
    for (const LogDocument::LineMark& mark : document.lineMarks()) {
        lines.append(mark.line);
    }
    return lines;
}

QByteArray lineText(const LogDocument& document, qint64 line)
{
    const LogStore& store = document.store();
    return store.bytes(store.lineStart(line), store.lineEnd(line) - store.lineStart(line));
}

// Raw samples of `transfers` writes to 0x50 of one byte each on FD0 (SDA)
// and FD1 (SCL), four samples a half bit, idle between them.
std::vector<uint8_t> rawTransfers(int transfers)
{
    std::vector<uint8_t> out;
    int sda = 1;
    int scl = 1;
    const auto hold = [&](int n) {
        out.insert(out.end(), size_t(n), uint8_t(sda | scl << 1 | 0xFC));
    };
    const auto clock = [&](int bit) {
        sda = bit;
        hold(4);
        scl = 1;
        hold(4);
        scl = 0;
    };
    for (int t = 0; t < transfers; ++t) {
        hold(30 + t % 3);
        sda = 0;
        hold(4);
        scl = 0;
        hold(4);
        for (const int value : {0xA0, t % 256}) {
            for (int bit = 7; bit >= 0; --bit) {
                clock((value >> bit) & 1);
            }
            clock(0);
        }
        sda = 0;
        hold(4);
        scl = 1;
        hold(4);
        sda = 1;
        hold(4);
    }
    return out;
}

// A raw file's events as the loader hands them on, with the document's
// text at each hand-over.
class EventsTaken : public morvek::FeedConsumer
{
public:
    explicit EventsTaken(const LogDocument& document) : document_(document) {}
    void block(const morvek::FeedBlock& block) override
    {
        take(block);
        ++blocks;
    }
    void finish(const morvek::FeedBlock& last) override
    {
        take(last);
        ++finishes;
    }

    std::vector<morvek::TransferEvent> events;
    std::vector<morvek::FeedBlock> heads;
    // Lines ended in the document, and transfers stopped by the events
    // taken, at each hand-over before its events.
    std::vector<std::pair<qint64, qint64>> linesAndStops;
    int blocks = 0;
    int finishes = 0;

private:
    void take(const morvek::FeedBlock& block)
    {
        const LogStore& store = document_.store();
        linesAndStops.emplace_back(store.bytes(0, store.size()).count('\n'), stops_);
        heads.push_back(block);
        for (const morvek::TransferEvent& e : block.events()) {
            stops_ += e.kind == morvek::EventKind::Stop ? 1 : 0;
            events.push_back(e);
        }
    }

    const LogDocument& document_;
    qint64 stops_ = 0;
};

} // namespace

class TestLogDocument : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void capturedBlocksGoAtTheEndAndCountAsChanges();
    void editsSayWhereAndWhat();
    void newTextStartsAfresh();
    void storeOptionsTakeTheNextStore();
    void loadIsKeptOrGivenUp_data();
    void loadIsKeptOrGivenUp();
    void lineMarksFollowTheirLinesThroughEdits_data();
    void lineMarksFollowTheirLinesThroughEdits();
    void lineMarksGoWithTheirText();

    void loaderReadsASmallFileAtOnce();
    void loaderReadsALargeFileInTheBackground();
    void cancelledLoadPutsThePreviousTextBack();
    void unreadableFileLeavesTheTextAsItWas();
    void rawEventsComeBeforeTheirText();
    void rawEventsStopAtACancel();

private:
    std::unique_ptr<QTemporaryDir> folder_;
};

void TestLogDocument::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
}

void TestLogDocument::capturedBlocksGoAtTheEndAndCountAsChanges()
{
    LogDocument document;
    QSignalSpy appended(&document, &LogDocument::appended);
    QSignalSpy modified(&document, &LogDocument::modificationChanged);
    QVERIFY(!document.isModified());
    document.appendCaptured("A0 00 ;\nA1 ");
    document.appendCaptured("55 ;\n");
    document.appendCaptured("");
    QCOMPARE(textOf(document), QByteArray("A0 00 ;\nA1 55 ;\n"));
    QCOMPARE(appended.size(), 2);
    QCOMPARE(appended[0], QVariantList({qint64(0), true}));
    QCOMPARE(appended[1], QVariantList({qint64(11), true}));
    QVERIFY(document.isModified());
    QCOMPARE(modified.size(), 1);
    document.setModified(false);
    QCOMPARE(modified.size(), 2);
    QCOMPARE(modified.last(), QVariantList({false}));
}

void TestLogDocument::editsSayWhereAndWhat()
{
    LogDocument document;
    document.setText("A0 ;\nA1 ;\n");
    QSignalSpy edited(&document, &LogDocument::edited);
    document.insert(3, "55 ");
    QCOMPARE(textOf(document), QByteArray("A0 55 ;\nA1 ;\n"));
    QVERIFY(document.isModified());
    document.remove(0, 3);
    QCOMPARE(textOf(document), QByteArray("55 ;\nA1 ;\n"));
    // Nothing to do, nothing said.
    document.insert(0, "");
    document.remove(2, 0);
    QCOMPARE(edited.size(), 2);
    QCOMPARE(edited[0], QVariantList({qint64(3), qint64(0), qint64(3)}));
    QCOMPARE(edited[1], QVariantList({qint64(0), qint64(3), qint64(0)}));
}

void TestLogDocument::newTextStartsAfresh()
{
    LogDocument document;
    document.appendCaptured("A0 ;\n");
    QSignalSpy reset(&document, &LogDocument::reset);
    document.setText("B0 ;\n");
    QCOMPARE(textOf(document), QByteArray("B0 ;\n"));
    QVERIFY(!document.isModified());
    document.appendCaptured("B1 ;\n");
    document.clear();
    QVERIFY(document.store().isEmpty());
    QVERIFY(!document.isModified());
    QCOMPARE(reset.size(), 2);
}

void TestLogDocument::storeOptionsTakeTheNextStore()
{
    LogStore::Options small;
    small.chunkSize = 4096;
    small.ramBudget = 3 * 4096;
    small.tempFolder = folder_->path();
    LogDocument document;
    document.setStoreOptions(small);
    // An empty store is made again with them.
    QCOMPARE(document.store().options().chunkSize, small.chunkSize);

    // A text is never dropped for them: the next store takes them.
    LogStore::Options smaller = small;
    smaller.ramBudget = 4096;
    document.appendCaptured("A0 ;\n");
    document.setStoreOptions(smaller);
    QCOMPARE(textOf(document), QByteArray("A0 ;\n"));
    QCOMPARE(document.store().options().ramBudget, small.ramBudget);
    document.beginLoad();
    QCOMPARE(document.store().options().ramBudget, smaller.ramBudget);
    document.endLoad(/*keep=*/false);
    QCOMPARE(textOf(document), QByteArray("A0 ;\n"));
}

void TestLogDocument::loadIsKeptOrGivenUp_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("modified");
    QTest::newRow("kept") << true << QByteArray() << QByteArray("F0 ;\nF1 ;\n") << false;
    QTest::newRow("kept, with blocks captured meanwhile")
        << true << QByteArray("C0 ;\n") << QByteArray("F0 ;\nF1 ;\nC0 ;\n") << true;
    // The previous text was modified, and still is.
    QTest::newRow("given up") << false << QByteArray() << QByteArray("P0 ;\n") << true;
    QTest::newRow("given up, with blocks captured meanwhile")
        << false << QByteArray("C0 ;\n") << QByteArray("P0 ;\nC0 ;\n") << true;
}

void TestLogDocument::loadIsKeptOrGivenUp()
{
    QFETCH(bool, keep);
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, text);
    QFETCH(bool, modified);
    LogDocument document;
    document.appendCaptured("P0 ;\n");
    QSignalSpy reset(&document, &LogDocument::reset);
    QSignalSpy appended(&document, &LogDocument::appended);

    document.beginLoad();
    QVERIFY(document.isLoading());
    QVERIFY(document.store().isEmpty());
    QCOMPARE(reset.size(), 1);
    document.appendLoaded("F0 ;\n");
    // A block captured meanwhile waits for the end of the file.
    document.appendCaptured(held);
    document.appendLoaded("F1 ;\n");
    QCOMPARE(textOf(document), QByteArray("F0 ;\nF1 ;\n"));
    QCOMPARE(appended.size(), 2);
    QCOMPARE(appended[1], QVariantList({qint64(5), false}));

    document.endLoad(keep);
    QVERIFY(!document.isLoading());
    QCOMPARE(textOf(document), text);
    QCOMPARE(document.isModified(), modified);
    QCOMPARE(reset.size(), keep ? 1 : 2);
    QCOMPARE(appended.size(), held.isEmpty() ? 2 : 3);
    // Said once, after the text is back.
    document.endLoad(keep);
    QCOMPARE(textOf(document), text);
}

void TestLogDocument::lineMarksFollowTheirLinesThroughEdits_data()
{
    // Five lines of five bytes, "L0 ;\n" to "L4 ;\n": line n begins at 5n;
    // lines 1 and 3 are marked. An edit inserts `inserted` at `at`, or
    // (none inserted) takes out `removed` bytes there.
    QTest::addColumn<qint64>("at");
    QTest::addColumn<QByteArray>("inserted");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<QList<qint64>>("lines");
    QTest::addColumn<QList<QByteArray>>("texts");
    using Lines = QList<qint64>;
    using Texts = QList<QByteArray>;
    QTest::newRow("typed within a line")
        << qint64(6) << QByteArray("x") << qint64(0) << Lines{1, 3} << Texts{"Lx1 ;", "L3 ;"};
    QTest::newRow("a line feed typed within a marked line")
        << qint64(7) << QByteArray("\n") << qint64(0) << Lines{1, 4} << Texts{"L1", "L3 ;"};
    QTest::newRow("lines typed at a marked line's start")
        << qint64(5) << QByteArray("N ;\nM ;\n") << qint64(0) << Lines{3, 5}
        << Texts{"L1 ;", "L3 ;"};
    QTest::newRow("a line typed at the end of the line before")
        << qint64(4) << QByteArray("\nN ;") << qint64(0) << Lines{2, 4} << Texts{"L1 ;", "L3 ;"};
    QTest::newRow("a marked line taken out whole")
        << qint64(5) << QByteArray() << qint64(5) << Lines{2} << Texts{"L3 ;"};
    QTest::newRow("lines taken out from within a line")
        << qint64(2) << QByteArray() << qint64(10) << Lines{1} << Texts{"L3 ;"};
    QTest::newRow("a marked line joined to the line before")
        << qint64(4) << QByteArray() << qint64(1) << Lines{2} << Texts{"L3 ;"};
    QTest::newRow("the next line joined to a marked line")
        << qint64(9) << QByteArray() << qint64(1) << Lines{1, 2} << Texts{"L1 ;L2 ;", "L3 ;"};
    QTest::newRow("every line but the last taken out")
        << qint64(0) << QByteArray() << qint64(20) << Lines{} << Texts{};
}

void TestLogDocument::lineMarksFollowTheirLinesThroughEdits()
{
    QFETCH(qint64, at);
    QFETCH(QByteArray, inserted);
    QFETCH(qint64, removed);
    QFETCH(QList<qint64>, lines);
    QFETCH(QList<QByteArray>, texts);
    LogDocument document;
    document.appendCaptured("L0 ;\nL1 ;\nL2 ;\nL3 ;\nL4 ;\n");
    document.addLineMark(3, QStringLiteral("three"));
    document.addLineMark(1, QStringLiteral("one"));
    QCOMPARE(markedLines(document), (QList<qint64>{1, 3}));
    QSignalSpy changed(&document, &LogDocument::lineMarksChanged);
    if (inserted.isEmpty()) {
        document.remove(at, removed);
    } else {
        document.insert(at, inserted);
    }
    QCOMPARE(markedLines(document), lines);
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(lineText(document, lines[i]), texts[i]);
    }
    QCOMPARE(changed.isEmpty(), lines == QList<qint64>({1, 3}));
    // The text itself holds no trace of them.
    QVERIFY(!textOf(document).contains("one"));
}

// A mark may wait for its line; several share a line; a new text drops
// them, a file read in too unless the read is given up.
void TestLogDocument::lineMarksGoWithTheirText()
{
    LogDocument document;
    document.appendCaptured("A0 ;\n");
    const QByteArray text = textOf(document);
    document.addLineMark(2, QStringLiteral("second"));
    document.addLineMark(2, QStringLiteral("third"));
    document.addLineMark(0, QStringLiteral("first"));
    QCOMPARE(textOf(document), text);
    document.appendCaptured("A1 ;\nA0 ;\n");
    QCOMPARE(markedLines(document), (QList<qint64>{0, 2, 2}));
    QCOMPARE(document.lineMarkNotes(2), QStringLiteral("second\nthird"));
    QCOMPARE(document.lineMarkNotes(1), QString());
    QCOMPARE(document.firstLineMarkFrom(1), size_t(1));

    document.beginLoad();
    QVERIFY(document.lineMarks().empty());
    document.appendLoaded("F0 ;\n");
    document.endLoad(/*keep=*/false);
    QCOMPARE(markedLines(document), (QList<qint64>{0, 2, 2}));
    document.beginLoad();
    document.appendLoaded("F0 ;\n");
    document.endLoad(/*keep=*/true);
    QVERIFY(document.lineMarks().empty());
    // Cleared while a load runs, they stay cleared when it is given up.
    document.addLineMark(0, QStringLiteral("first"));
    document.beginLoad();
    document.clearLineMarks();
    document.endLoad(/*keep=*/false);
    QVERIFY(document.lineMarks().empty());

    document.addLineMark(0, QStringLiteral("first"));
    QSignalSpy changed(&document, &LogDocument::lineMarksChanged);
    document.clear();
    QVERIFY(document.lineMarks().empty());
    QCOMPARE(changed.size(), 1);
    document.clearLineMarks();
    QCOMPARE(changed.size(), 1);
}

void TestLogDocument::loaderReadsASmallFileAtOnce()
{
    const QString path = folder_->filePath(QStringLiteral("small.txt"));
    const QByteArray file = logFile(1000);
    QVERIFY(writeBytes(path, file));
    LogDocument document;
    document.appendCaptured("P0 ;\n");
    LogFileLoader loader(&document);
    QSignalSpy finished(&loader, &LogFileLoader::finished);
    QString reason;
    QVERIFY2(loader.load(path, QByteArrayLiteral("UTF-8"), reason), qPrintable(reason));
    QVERIFY(!loader.isLoading());
    QCOMPARE(textOf(document), withoutCr(file));
    QVERIFY(!document.isModified());
    QCOMPARE(finished.size(), 0);
}

void TestLogDocument::loaderReadsALargeFileInTheBackground()
{
    const QString path = folder_->filePath(QStringLiteral("large.txt"));
    const QByteArray file = logFile(morvek::BackgroundFromBytes + (1 << 20));
    QVERIFY(writeBytes(path, file));
    LogDocument document;
    LogFileLoader loader(&document);
    QSignalSpy progress(&loader, &LogFileLoader::progress);
    QSignalSpy finished(&loader, &LogFileLoader::finished);
    QString reason;
    QVERIFY2(loader.load(path, QByteArrayLiteral("UTF-8"), reason), qPrintable(reason));
    QVERIFY(loader.isLoading());
    QVERIFY(document.isLoading());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    QCOMPARE(finished[0], QVariantList({true, QString()}));
    QVERIFY(!document.isLoading());
    QCOMPARE(textOf(document), withoutCr(file));
    QVERIFY(!document.isModified());
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), QVariantList({qint64(file.size()), qint64(file.size())}));
}

void TestLogDocument::cancelledLoadPutsThePreviousTextBack()
{
    const QString path = folder_->filePath(QStringLiteral("large.txt"));
    QVERIFY(writeBytes(path, logFile(morvek::BackgroundFromBytes + (1 << 20))));
    LogDocument document;
    document.appendCaptured("P0 ;\n");
    LogFileLoader loader(&document);
    QSignalSpy finished(&loader, &LogFileLoader::finished);
    QString reason;
    QVERIFY2(loader.load(path, QByteArrayLiteral("UTF-8"), reason), qPrintable(reason));
    QVERIFY(loader.isLoading());
    document.appendCaptured("C0 ;\n");
    loader.cancel();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0], QVariantList({false, QString()}));
    QVERIFY(!loader.isLoading());
    QCOMPARE(textOf(document), QByteArray("P0 ;\nC0 ;\n"));
    QVERIFY(document.isModified());
    // Nothing of the given-up read comes later.
    QTest::qWait(50);
    QCOMPARE(textOf(document), QByteArray("P0 ;\nC0 ;\n"));
}

void TestLogDocument::unreadableFileLeavesTheTextAsItWas()
{
    LogDocument document;
    document.appendCaptured("P0 ;\n");
    QSignalSpy reset(&document, &LogDocument::reset);
    LogFileLoader loader(&document);
    QString reason;
    QVERIFY(!loader.load(folder_->filePath(QStringLiteral("missing.txt")),
                         QByteArrayLiteral("UTF-8"), reason));
    QVERIFY(!reason.isEmpty());
    QVERIFY(!loader.loadRaw(folder_->filePath(QStringLiteral("missing.raw")), 1e6, 0, 1, reason));
    QVERIFY(!reason.isEmpty());
    QCOMPARE(textOf(document), QByteArray("P0 ;\n"));
    QVERIFY(document.isModified());
    QCOMPARE(reset.size(), 0);
}

// The events of a raw file are the event decoder's over the same samples,
// handed on in pieces that each come before their text: so each begins on
// the document's last line, as a captured block's does. The text is the
// one decoded without them.
void TestLogDocument::rawEventsComeBeforeTheirText()
{
    const std::vector<uint8_t> samples = rawTransfers(40000);
    const QString path = folder_->filePath(QStringLiteral("bus.raw"));
    QVERIFY(writeBytes(path, QByteArray(reinterpret_cast<const char*>(samples.data()),
                                        qsizetype(samples.size()))));
    const double rate = 1e6;
    LogDocument plain;
    LogFileLoader plainLoader(&plain);
    QSignalSpy plainFinished(&plainLoader, &LogFileLoader::finished);
    QString reason;
    QVERIFY2(plainLoader.loadRaw(path, rate, 0, 1, reason), qPrintable(reason));
    QTRY_COMPARE_WITH_TIMEOUT(plainFinished.size(), 1, 20000);

    LogDocument document;
    LogFileLoader loader(&document);
    QSignalSpy finished(&loader, &LogFileLoader::finished);
    EventsTaken taken(document);
    QVERIFY2(loader.loadRaw(path, rate, 0, 1, reason, &taken, 1'000'000'000), qPrintable(reason));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    QCOMPARE(finished[0], QVariantList({true, QString()}));
    QCOMPARE(textOf(document), textOf(plain));
    QCOMPARE(textOf(document).count('\n'), 40000);

    morvek::EventDecoder decoder(rate);
    std::vector<morvek::TransferEvent> expected;
    decoder.decode(samples.data(), samples.size(), 0, 1, expected);
    decoder.finish(expected);
    QCOMPARE(taken.events.size(), expected.size());
    QVERIFY(std::equal(expected.begin(), expected.end(), taken.events.begin(),
                       [](const morvek::TransferEvent& a, const morvek::TransferEvent& b) {
                           return a.kind == b.kind && a.sample == b.sample && a.value == b.value &&
                                  a.address == b.address && a.count == b.count &&
                                  a.flags == b.flags && a.error == b.error &&
                                  a.clockPeriod == b.clockPeriod && a.stretch == b.stretch;
                       }));
    // Several pieces, in a row from the file's first sample to its last,
    // the first a capture's first block, the end last.
    QVERIFY(taken.blocks > 2);
    QCOMPARE(taken.finishes, 1);
    QVERIFY(taken.heads.front().newStream);
    uint64_t position = 0;
    for (size_t i = 0; i < taken.heads.size(); ++i) {
        const morvek::FeedBlock& head = taken.heads[i];
        QCOMPARE(head.newStream, i == 0);
        QCOMPARE(head.begin, position);
        QCOMPARE(head.sampleRate, rate);
        QCOMPARE(head.startNs, int64_t(1'000'000'000));
        QCOMPARE(head.firstNs, int64_t(1'000'000'000) + int64_t(head.begin) * 1000);
        position = head.position;
        // Every transfer whose stop came before is a whole line, and no
        // more: the piece's text is not there yet.
        QCOMPARE(taken.linesAndStops[i].first, taken.linesAndStops[i].second);
    }
    QCOMPARE(position, uint64_t(samples.size()));
}

// After a cancel, nothing more of the file's events comes.
void TestLogDocument::rawEventsStopAtACancel()
{
    const std::vector<uint8_t> samples = rawTransfers(200000);
    const QString path = folder_->filePath(QStringLiteral("bus.raw"));
    QVERIFY(writeBytes(path, QByteArray(reinterpret_cast<const char*>(samples.data()),
                                        qsizetype(samples.size()))));
    LogDocument document;
    LogFileLoader loader(&document);
    EventsTaken taken(document);
    QString reason;
    QVERIFY2(loader.loadRaw(path, 1e6, 0, 1, reason, &taken), qPrintable(reason));
    QTRY_VERIFY_WITH_TIMEOUT(taken.blocks > 0, 20000);
    loader.cancel();
    const int blocks = taken.blocks;
    QTest::qWait(200);
    QCOMPARE(taken.blocks, blocks);
    QCOMPARE(taken.finishes, 0);
    QVERIFY(taken.events.size() < size_t(200000) * 4);
}

QTEST_GUILESS_MAIN(TestLogDocument)
#include "tst_logdocument.moc"
