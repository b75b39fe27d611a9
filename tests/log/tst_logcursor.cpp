// The cursor and the selection without a view: where they go when placed,
// how they follow text appended and edited, and the moves by character, by
// word and to a line's ends over UTF-8 text.
#include <QtTest>

#include "LogCursor.h"
#include "LogStore.h"

using morvek::LogCursor;
using morvek::LogStore;
using Move = morvek::LogCursor::Move;

namespace {

void fill(LogStore& store, QByteArrayView utf8)
{
    store.clear();
    store.append(utf8);
}

} // namespace

class TestLogCursor : public QObject
{
    Q_OBJECT

private slots:
    void placedWithinTheText();
    void endAtTheEndFollowsAppends_data();
    void endAtTheEndFollowsAppends();
    void followsEdits_data();
    void followsEdits();
    void charactersAreWholeInUtf8();
    void wordMoves_data();
    void wordMoves();
    void wordMovesLookALimitedWay();
    void wordAround_data();
    void wordAround();
    void lineEnds();
};

void TestLogCursor::placedWithinTheText()
{
    LogCursor cursor;
    QCOMPARE(cursor.position(), qint64(0));
    QVERIFY(!cursor.hasSelection());
    cursor.setPosition(5, 10);
    QCOMPARE(cursor.position(), qint64(5));
    QCOMPARE(cursor.anchor(), qint64(5));
    cursor.setPosition(2, 10, Move::KeepAnchor);
    QVERIFY(cursor.hasSelection());
    QCOMPARE(cursor.selectionStart(), qint64(2));
    QCOMPARE(cursor.selectionEnd(), qint64(5));
    QCOMPARE(cursor.selectionLength(), qint64(3));
    // Never past either end.
    cursor.setPosition(99, 10, Move::KeepAnchor);
    QCOMPARE(cursor.position(), qint64(10));
    QCOMPARE(cursor.anchor(), qint64(5));
    cursor.setPosition(-3, 10);
    QCOMPARE(cursor.position(), qint64(0));
    QCOMPARE(cursor.anchor(), qint64(0));
    cursor.select(12, -1, 10);
    QCOMPARE(cursor.anchor(), qint64(10));
    QCOMPARE(cursor.position(), qint64(0));
    cursor.reset();
    QCOMPARE(cursor.position(), qint64(0));
    QCOMPARE(cursor.anchor(), qint64(0));
}

void TestLogCursor::endAtTheEndFollowsAppends_data()
{
    QTest::addColumn<qint64>("anchor");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("anchorAfter");
    QTest::addColumn<qint64>("positionAfter");
    // The text was 10 bytes; 6 came at the end.
    QTest::newRow("cursor at the end") << qint64(10) << qint64(10) << qint64(16) << qint64(16);
    QTest::newRow("cursor inside") << qint64(4) << qint64(4) << qint64(4) << qint64(4);
    QTest::newRow("selection up to the end") << qint64(3) << qint64(10) << qint64(3) << qint64(16);
    QTest::newRow("selection from the end") << qint64(10) << qint64(3) << qint64(16) << qint64(3);
}

void TestLogCursor::endAtTheEndFollowsAppends()
{
    QFETCH(qint64, anchor);
    QFETCH(qint64, position);
    QFETCH(qint64, anchorAfter);
    QFETCH(qint64, positionAfter);
    LogCursor cursor;
    cursor.select(anchor, position, 10);
    cursor.followAppend(10, 16);
    QCOMPARE(cursor.anchor(), anchorAfter);
    QCOMPARE(cursor.position(), positionAfter);
}

void TestLogCursor::followsEdits_data()
{
    QTest::addColumn<qint64>("anchor");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<qint64>("inserted");
    QTest::addColumn<qint64>("anchorAfter");
    QTest::addColumn<qint64>("positionAfter");
    QTest::newRow("typed at the cursor")
        << qint64(5) << qint64(5) << qint64(5) << qint64(0) << qint64(3) << qint64(8) << qint64(8);
    QTest::newRow("typed before") << qint64(5) << qint64(7) << qint64(1) << qint64(0) << qint64(2)
                                  << qint64(7) << qint64(9);
    QTest::newRow("typed after") << qint64(5) << qint64(7) << qint64(9) << qint64(0) << qint64(2)
                                 << qint64(5) << qint64(7);
    QTest::newRow("selection taken out")
        << qint64(3) << qint64(8) << qint64(3) << qint64(5) << qint64(0) << qint64(3) << qint64(3);
    QTest::newRow("taken out before")
        << qint64(6) << qint64(9) << qint64(1) << qint64(2) << qint64(0) << qint64(4) << qint64(7);
    QTest::newRow("taken out around one end")
        << qint64(2) << qint64(6) << qint64(4) << qint64(4) << qint64(0) << qint64(2) << qint64(4);
    QTest::newRow("taken out after")
        << qint64(2) << qint64(3) << qint64(5) << qint64(4) << qint64(0) << qint64(2) << qint64(3);
}

void TestLogCursor::followsEdits()
{
    QFETCH(qint64, anchor);
    QFETCH(qint64, position);
    QFETCH(qint64, at);
    QFETCH(qint64, removed);
    QFETCH(qint64, inserted);
    QFETCH(qint64, anchorAfter);
    QFETCH(qint64, positionAfter);
    LogCursor cursor;
    cursor.select(anchor, position, 20);
    cursor.followEdit(at, removed, inserted);
    QCOMPARE(cursor.anchor(), anchorAfter);
    QCOMPARE(cursor.position(), positionAfter);
}

void TestLogCursor::charactersAreWholeInUtf8()
{
    LogStore store;
    // A, then メ (3 bytes), é (2 bytes), an emoji (4 bytes), B.
    fill(store, QStringLiteral("Aメé\U0001F600B").toUtf8());
    const QList<qint64> boundaries = {0, 1, 4, 6, 10, 11};
    for (qsizetype i = 0; i + 1 < boundaries.size(); ++i) {
        QCOMPARE(LogCursor::nextChar(store, boundaries[i]), boundaries[i + 1]);
        QCOMPARE(LogCursor::previousChar(store, boundaries[i + 1]), boundaries[i]);
    }
    QCOMPARE(LogCursor::nextChar(store, 11), qint64(11));
    QCOMPARE(LogCursor::previousChar(store, 0), qint64(0));
}

void TestLogCursor::wordMoves_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("next");
    QTest::addColumn<qint64>("previous");
    const QByteArray line = "A0 00 ,  A1\nB2";
    QTest::newRow("inside a word") << line << qint64(1) << qint64(3) << qint64(0);
    QTest::newRow("at a word's start") << line << qint64(3) << qint64(6) << qint64(0);
    QTest::newRow("over two spaces") << line << qint64(6) << qint64(9) << qint64(3);
    QTest::newRow("a line feed is a word") << line << qint64(11) << qint64(12) << qint64(9);
    QTest::newRow("after the line feed") << line << qint64(12) << qint64(14) << qint64(11);
    QTest::newRow("at the end") << line << qint64(14) << qint64(14) << qint64(12);
}

void TestLogCursor::wordMoves()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, from);
    QFETCH(qint64, next);
    QFETCH(qint64, previous);
    LogStore store;
    fill(store, text);
    QCOMPARE(LogCursor::nextWord(store, from), next);
    QCOMPARE(LogCursor::previousWord(store, from), previous);
}

void TestLogCursor::wordMovesLookALimitedWay()
{
    // A line of megabytes without a space: the moves stop after a while.
    LogStore store;
    fill(store, QByteArray(1 << 20, 'A'));
    const qint64 middle = 1 << 19;
    const qint64 next = LogCursor::nextWord(store, middle);
    QVERIFY(next > middle);
    QVERIFY(next <= middle + LogCursor::WordScanLimit);
    const qint64 previous = LogCursor::previousWord(store, middle);
    QVERIFY(previous < middle);
    QVERIFY(previous >= middle - LogCursor::WordScanLimit);
    const auto [first, second] = LogCursor::wordAround(store, middle);
    QCOMPARE(first, middle - LogCursor::WordScanLimit);
    QCOMPARE(second, middle + LogCursor::WordScanLimit);
}

void TestLogCursor::wordAround_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");
    QTest::newRow("a byte") << QByteArray("A0 5A ;") << qint64(4) << qint64(3) << qint64(5);
    QTest::newRow("at its end") << QByteArray("A0 5A ;") << qint64(5) << qint64(3) << qint64(5);
    QTest::newRow("between spaces") << QByteArray("A0  ;") << qint64(3) << qint64(3) << qint64(3);
    QTest::newRow("with an underscore")
        << QByteArray("x raw_file y") << qint64(5) << qint64(2) << qint64(10);
    // Any character beyond ASCII counts as a letter, and stays whole.
    QTest::newRow("Japanese") << QStringLiteral("A メモ ;").toUtf8() << qint64(5) << qint64(2)
                              << qint64(8);
}

void TestLogCursor::wordAround()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, at);
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    LogStore store;
    fill(store, text);
    const auto [a, b] = LogCursor::wordAround(store, at);
    QCOMPARE(a, first);
    QCOMPARE(b, second);
}

void TestLogCursor::lineEnds()
{
    LogStore store;
    fill(store, "A0 ;\nA1 55 ;\n");
    QCOMPARE(LogCursor::lineStartOf(store, 7), qint64(5));
    QCOMPARE(LogCursor::lineEndOf(store, 7), qint64(12));
    QCOMPARE(LogCursor::lineStartOf(store, 4), qint64(0));
    QCOMPARE(LogCursor::lineEndOf(store, 4), qint64(4));
    QCOMPARE(LogCursor::lineStartOf(store, 13), qint64(13));
    QCOMPARE(LogCursor::lineEndOf(store, 13), qint64(13));
}

QTEST_GUILESS_MAIN(TestLogCursor)
#include "tst_logcursor.moc"
