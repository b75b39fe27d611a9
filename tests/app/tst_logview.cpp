// The log view: its wrap, selection, copy, typing, following and
// scroll-back, the document it watches but does not own, the find bar's
// count and moves, and the window's opening, saving and recording of large
// logs through it. The store and the files alone are tested in tests/log.
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include "AppTestSupport.h"
#include "FindBar.h"
#include "LogDocument.h"
#include "LogFile.h"
#include "LogStore.h"
#include "LogView.h"
#include "SimUsbLibrary.h"
#include "TestFiles.h"

using morvek::LogDocument;
using morvek::LogStore;

namespace {

// Counts the paint events of a widget.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }

private:
    QWidget* widget_;
};

// Small enough that a few hundred kilobytes cross chunks and go to the file.
LogStore::Options tinyBudget(const QString& folder)
{
    // Three chunks of 4096 bytes, 12288 in all, may stay in memory. The tests bound residentBytes
    // by that plus the chunk being filled, so their limits are written in the same unit of 4096
    // and have to change with these two values.
    LogStore::Options options;
    options.chunkSize = 4096;
    options.ramBudget = 3 * 4096;
    options.tempFolder = folder;
    return options;
}

using morvek::test::readBytes;
using morvek::test::writeBytes;

// A log file larger than the window reads at once: CR LF lines, with a
// Japanese note among them so the locale's encoding takes part.
QByteArray largeLogFile()
{
    QByteArray bytes;
    int line = 0;
    while (bytes.size() <= morvek::BackgroundFromBytes + (1 << 20)) {
        bytes += line % 5000 == 0 ? QStringLiteral("メモ %1\r\n").arg(line).toUtf8()
                                  : QByteArray("A0 00 , A1 55 ;\r\n");
        ++line;
    }
    return bytes;
}

} // namespace

class TestLogView : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function, and again before each row of a test with data,
    // so no text, setting or file is carried over from one case to the next.
    void init();

    void wrapRewrapsWithoutChangingText();
    void wrappedRowsOfShortLinesAsTheLayoutHasThem();
    void selectionWithKeysAndMouseAndCopy();
    void typingPasteAndDeleteBetweenBlocks();
    void inputMethodCommitsText();
    void followsAtTheBottomStaysWhenScrolledBack();
    void viewRepaintsWhatTheDocumentItWatchesTells();
    void documentOutlivesTheView();
    void viewOutlivesTheDocument();
    void twoViewsOfOneDocument();
    void findBarCountsMarksAndMoves();
    void findBarCountsWhileBlocksArrive();
    void findBarReportsABadExpression();
    void findStartsFromTheLinesOnScreen();
    void foundMatchStaysClearOfTheNote();
    void findBarKeepsThePatternReadable_data();
    void findBarKeepsThePatternReadable();

    void largeFileOpensInTheBackgroundAndSavesByteIdentical();
    void cancelledOpenKeepsThePreviousLog();
    void recordToFileWritesTheLogAsItArrives();

private:
    // Declared before view_, so when the object goes the view is destroyed first, while the folder
    // of its temporary file still exists.
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<LogView> view_;
    // Puts the text in the view, shows it and gives it the focus. It may be called again in one
    // test to replace the text.
    void showView(const QString& text);
};

void TestLogView::init()
{
    // The folder comes first because the view's store options name it. The options are set before
    // a test adds text, so what it adds falls under the tiny budget. The fixed size matters to the
    // wrap tests, which expect a line of about 1200 characters to take more than ten rows.
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    view_ = std::make_unique<LogView>();
    view_->setStoreOptions(tinyBudget(folder_->path()));
    view_->resize(400, 300);
}

void TestLogView::showView(const QString& text)
{
    view_->setPlainText(text);
    view_->show();
    // Exposure is waited for because focus and the viewport's final size depend on the window
    // being on the screen. On failure QVERIFY leaves only this helper, and the calling test goes
    // on.
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    view_->setFocus();
}

void TestLogView::wrapRewrapsWithoutChangingText()
{
    // 400 times three characters make 1200, far wider than the window, so the line needs a scroll
    // bar without wrapping and many rows with it.
    QString longLine;
    for (int i = 0; i < 400; ++i) {
        longLine += QStringLiteral("5A ");
    }
    showView(longLine + QStringLiteral(";\nA0 ;\n"));
    QCOMPARE(view_->rowsOfLine(0), 1);
    QVERIFY(view_->horizontalScrollBar()->maximum() > 0);
    view_->setLineWrapMode(LogView::WidgetWidth);
    QVERIFY(view_->rowsOfLine(0) > 10);
    QCOMPARE(view_->rowsOfLine(1), 1);
    QCOMPARE(view_->horizontalScrollBar()->maximum(), 0);
    // Down in a wrapped line moves a row, not a line.
    view_->setCursorPosition(0);
    QTest::keyClick(view_.get(), Qt::Key_Down);
    // The line after the long one starts at 1202, so a place between 0 and 1200 shows that the
    // cursor went down one row within the same line.
    QVERIFY(view_->cursorPosition() > 0);
    QVERIFY(view_->cursorPosition() < longLine.size());
    view_->setLineWrapMode(LogView::NoWrap);
    QCOMPARE(view_->rowsOfLine(0), 1);
    QCOMPARE(view_->toPlainText(), longLine + QStringLiteral(";\nA0 ;\n"));
}

void TestLogView::wrappedRowsOfShortLinesAsTheLayoutHasThem()
{
    // Lines from well within the width to past it, each twice: all ASCII
    // (counted without a layout while they fit), and ending in a character
    // of the same width that is not ASCII (always laid out).
    showView(QString());
    // Measured from the viewport and the font in use, so the lengths below straddle the real wrap
    // width on whatever system runs the test. max(1, ...) keeps a font without a width from
    // dividing by zero.
    const int columns = view_->viewport()->width() /
                        std::max(1, view_->fontMetrics().horizontalAdvance(QLatin1Char('A')));
    QVERIFY(columns > 20);
    QString text;
    for (int n = columns - 10; n <= columns + 10; ++n) {
        text += QString(n, QLatin1Char('A')) + QLatin1Char('\n');
        text += QString(n - 1, QLatin1Char('A')) + QChar(0xC9) + QLatin1Char('\n');
    }
    showView(text);
    // The pairs can be compared only if both characters are equally wide in this font, so that is
    // checked first.
    QCOMPARE(view_->fontMetrics().horizontalAdvance(QChar(0xC9)),
             view_->fontMetrics().horizontalAdvance(QLatin1Char('A')));
    view_->setLineWrapMode(LogView::WidgetWidth);
    // The text ends in a newline, so the last line is empty and has no twin; the condition leaves
    // it out.
    for (qint64 line = 0; line + 1 < view_->lineCount(); line += 2) {
        QCOMPARE(view_->rowsOfLine(line), view_->rowsOfLine(line + 1));
    }
    QCOMPARE(view_->rowsOfLine(0), 1);
    // lineCount() - 2 is the last line with text, ten characters past the width, so it takes two
    // rows.
    QCOMPARE(view_->rowsOfLine(view_->lineCount() - 2), 2);
}

void TestLogView::selectionWithKeysAndMouseAndCopy()
{
    showView(QStringLiteral("A0 00 ;\nA1 55 ;\n"));
    // Two steps right go from 3 to 5, and down keeps the column: the second line starts at 8, so
    // the selection ends at 13. The newline between the lines is part of the selected and copied
    // text.
    view_->setCursorPosition(3);
    QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view_.get(), Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(view_->selectedText(), QStringLiteral("00 ;\nA1 55"));
    QTest::keyClick(view_.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("00 ;\nA1 55"));

    // A drag from the start of the first line into the second line.
    const int rowHeight = view_->fontMetrics().lineSpacing();
    // The target lies two digit widths to the right of the start and one row lower, so the
    // selection should end after "A1". The one pixel more keeps the points off the border between
    // two characters.
    const int zero = view_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    QWidget* area = view_->viewport();
    const QPoint from(4 + 1, 4 + rowHeight / 2);
    const QPoint to(4 + 2 * zero + 1, 4 + rowHeight + rowHeight / 2);
    QTest::mousePress(area, Qt::LeftButton, {}, from);
    // Built by hand because a move during a drag changes no button but has the left one held down:
    // NoButton as the cause, LeftButton among the pressed.
    QMouseEvent move(QEvent::MouseMove, to, area->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(area, &move);
    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
    QCOMPARE(view_->selectedText(), QStringLiteral("A0 00 ;\nA1"));

    QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(view_->selectedText(), view_->toPlainText());
}

void TestLogView::typingPasteAndDeleteBetweenBlocks()
{
    showView(QString());
    view_->appendCaptured(u"A0 00 ;\n");
    // The cursor goes from 3 to 5 with "xy", and the next captured block lands at the end without
    // moving it. The paste turns CR LF into a single newline and adds three characters, so the
    // cursor is at 8, right after "q".
    view_->setCursorPosition(3);
    QTest::keyClicks(view_.get(), QStringLiteral("xy"));
    view_->appendCaptured(u"A1 55 ;\n");
    QGuiApplication::clipboard()->setText(QStringLiteral("p\r\nq"));
    QTest::keyClick(view_.get(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 xyp\nq00 ;\nA1 55 ;\n"));
    // Backspace takes the "q" before the cursor, which moves to 7, and Delete takes the first "0"
    // after it, which leaves the cursor where it is.
    QTest::keyClick(view_.get(), Qt::Key_Backspace);
    QTest::keyClick(view_.get(), Qt::Key_Delete);
    view_->appendCaptured(u"A2 ");
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 xyp\n0 ;\nA1 55 ;\nA2 "));
    QVERIFY(view_->isModified());
    // Blocks went to the end; the cursor stayed where the typing was.
    QCOMPARE(view_->cursorPosition(), qint64(7));

    // Read-only stops the user's keys: the text stays as it was after the last block.
    view_->setReadOnly(true);
    QTest::keyClicks(view_.get(), QStringLiteral("zz"));
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 xyp\n0 ;\nA1 55 ;\nA2 "));
}

void TestLogView::inputMethodCommitsText()
{
    showView(QStringLiteral("A0 ;\n"));
    view_->setCursorPosition(3);
    // Text still being composed belongs to the input method and is not in the log yet; only the
    // commit string is inserted.
    QInputMethodEvent compose(QStringLiteral("よみ"), {});
    QCoreApplication::sendEvent(view_.get(), &compose);
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 ;\n"));
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("読み"));
    QCoreApplication::sendEvent(view_.get(), &commit);
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 読み;\n"));
    // The input method counts in characters: "A0 " and the two new ones make 5, where the UTF-8
    // bytes would make 9. The call goes through QWidget, where the function is public; being
    // virtual, it still reaches the view's own.
    QCOMPARE(static_cast<QWidget*>(view_.get())->inputMethodQuery(Qt::ImCursorPosition).toInt(), 5);
    // Backspace removes a whole character, all three bytes of it, not just the last byte.
    QTest::keyClick(view_.get(), Qt::Key_Backspace);
    QCOMPARE(view_->toPlainText(), QStringLiteral("A0 読;\n"));
}

void TestLogView::followsAtTheBottomStaysWhenScrolledBack()
{
    showView(QString());
    QScrollBar* bar = view_->verticalScrollBar();
    for (int i = 0; i < 200; ++i) {
        view_->appendCaptured(u"A0 00 , A1 55 ;\n");
    }
    // The range has to be well over two pages, or the two Page Up keys below would not leave the
    // bottom clearly behind.
    QVERIFY(bar->maximum() > 100);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(view_->isFollowing());

    // Scrolled back, it stays while blocks arrive and says so.
    QTest::keyClick(view_.get(), Qt::Key_PageUp);
    QTest::keyClick(view_.get(), Qt::Key_PageUp);
    const int held = bar->value();
    QVERIFY(held < bar->maximum());
    QVERIFY(!view_->waitingNote()->isVisible());
    for (int i = 0; i < 50; ++i) {
        view_->appendCaptured(u"A0 01 ;\n");
    }
    // The value is compared, not the distance from the bottom: the maximum grows with the new
    // lines while the rows on the screen stay put.
    QCOMPARE(bar->value(), held);
    QVERIFY(view_->newLinesWaiting());
    QVERIFY(view_->waitingNote()->isVisible());

    // A click on the note follows again.
    QTest::mouseClick(view_->waitingNote(), Qt::LeftButton);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!view_->waitingNote()->isVisible());
    // The click did more than jump: the next block is followed too.
    view_->appendCaptured(u"A0 02 ;\n");
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolling down to the bottom by hand follows as well.
    bar->setValue(0);
    view_->appendCaptured(u"A0 03 ;\n");
    QVERIFY(view_->waitingNote()->isVisible());
    bar->setValue(bar->maximum());
    QVERIFY(view_->isFollowing());
    QVERIFY(!view_->waitingNote()->isVisible());
}

// The view shows a document it does not own, and whatever changes that
// document (a captured block, an edit, a new text, a file read in) is drawn.
void TestLogView::viewRepaintsWhatTheDocumentItWatchesTells()
{
    LogDocument document;
    document.setText("A0 00 ;\n");
    view_->setDocument(&document);
    QCOMPARE(view_->document(), &document);
    QCOMPARE(&view_->store(), &document.store());
    showView(QStringLiteral("A0 00 ;\nA0 01 ;\n"));
    // The view's own text calls go to the document too.
    QCOMPARE(document.store().lineCount(), qint64(3));
    PaintCounter counter(view_->viewport());
    QSignalSpy appended(view_.get(), &LogView::textAppended);
    QSignalSpy edited(view_.get(), &LogView::textEdited);

    auto paintedAfter = [&](const std::function<void()>& change) {
        QCoreApplication::processEvents();
        const int before = counter.paints;
        change();
        QTRY_VERIFY(counter.paints > before);
    };
    QScrollBar* bar = view_->verticalScrollBar();
    paintedAfter([&] {
        for (int i = 0; i < 100; ++i) {
            document.appendCaptured("A0 02 , A1 55 ;\n");
        }
    });
    QCOMPARE(appended.size(), 100);
    QCOMPARE(view_->lineCount(), qint64(103));
    QVERIFY(bar->maximum() > 50);
    // Following at the bottom, and the cursor at the end stays there.
    QCOMPARE(bar->value(), bar->maximum());
    paintedAfter([&] { document.insert(0, "B0 ;\n"); });
    QCOMPARE(edited.size(), 1);
    QCOMPARE(view_->lineCount(), qint64(104));
    QVERIFY(view_->isModified());
    paintedAfter([&] { document.setText("C0 ;\n"); });
    QCOMPARE(edited.size(), 2);
    QCOMPARE(view_->toPlainText(), QStringLiteral("C0 ;\n"));
    QCOMPARE(bar->maximum(), 0);
    QCOMPARE(view_->cursorPosition(), qint64(0));
    QVERIFY(!view_->isModified());
    paintedAfter([&] {
        document.beginLoad();
        document.appendLoaded("F0 ;\n");
    });
    QVERIFY(view_->isLoading());
    paintedAfter([&] { document.endLoad(/*keep=*/false); });
    QVERIFY(!view_->isLoading());
    QCOMPARE(view_->toPlainText(), QStringLiteral("C0 ;\n"));
}

void TestLogView::documentOutlivesTheView()
{
    LogDocument document;
    {
        LogView view;
        view.setDocument(&document);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.appendCaptured(u"A0 00 ;\n");
        view.setCursorPosition(3);
        view.insertText(QStringLiteral("55 "));
        QCoreApplication::processEvents();
    }
    // The text stays with its owner, which goes on without the view.
    QCOMPARE(document.store().bytes(0, document.store().size()), QByteArray("A0 55 00 ;\n"));
    QVERIFY(document.isModified());
    document.appendCaptured("A1 ;\n");
    QCOMPARE(document.store().lineCount(), qint64(3));
}

void TestLogView::viewOutlivesTheDocument()
{
    auto document = std::make_unique<LogDocument>();
    view_->setDocument(document.get());
    showView(QString());
    for (int i = 0; i < 100; ++i) {
        document->appendCaptured("A0 00 , A1 55 ;\n");
    }
    view_->setCursorPosition(40);
    view_->setCursorPosition(60, LogView::Move::KeepAnchor);
    QSignalSpy edited(view_.get(), &LogView::textEdited);
    document.reset();
    // Back on an empty text of its own, quietly: the owner of a document
    // may be on its way out, too.
    QVERIFY(view_->document() != nullptr);
    QVERIFY(view_->store().isEmpty());
    QCOMPARE(view_->cursorPosition(), qint64(0));
    QVERIFY(!view_->hasSelection());
    QCOMPARE(view_->verticalScrollBar()->maximum(), 0);
    QCOMPARE(edited.size(), 0);
    QVERIFY(!view_->viewport()->grab().isNull());
    view_->appendCaptured(u"A1 ;\n");
    QCOMPARE(view_->toPlainText(), QStringLiteral("A1 ;\n"));
    // A document given later is watched as the first one was.
    LogDocument other;
    other.setText("B0 ;\n");
    view_->setDocument(&other);
    QCOMPARE(view_->toPlainText(), QStringLiteral("B0 ;\n"));
    view_->setDocument(nullptr);
    QCOMPARE(view_->toPlainText(), QStringLiteral("A1 ;\n"));
}

// Each view keeps its own cursor and scrolling over the one text.
void TestLogView::twoViewsOfOneDocument()
{
    LogDocument document;
    document.setText("A0 00 ;\nA1 55 ;\n");
    view_->setDocument(&document);
    LogView other;
    other.setDocument(&document);
    showView(QStringLiteral("A0 00 ;\nA1 55 ;\n"));
    other.setCursorPosition(8);
    view_->setCursorPosition(3);
    view_->insertText(QStringLiteral("FF "));
    QCOMPARE(other.toPlainText(), QStringLiteral("A0 FF 00 ;\nA1 55 ;\n"));
    // The other cursor moves with the text it stood in front of.
    QCOMPARE(other.cursorPosition(), qint64(11));
    QCOMPARE(view_->cursorPosition(), qint64(6));
    other.setCursorPosition(0);
    other.setCursorPosition(6, LogView::Move::KeepAnchor);
    QCOMPARE(other.selectedText(), QStringLiteral("A0 FF "));
    QVERIFY(!view_->hasSelection());
    other.insertText(QString());
    QCOMPARE(view_->toPlainText(), QStringLiteral("00 ;\nA1 55 ;\n"));
    QCOMPARE(view_->cursorPosition(), qint64(0));
    QVERIFY(view_->isModified());
    QVERIFY(other.isModified());
    document.setModified(false);
    QVERIFY(!view_->isModified());
    QVERIFY(!other.isModified());
}

void TestLogView::findBarCountsMarksAndMoves()
{
    QString text;
    for (int i = 0; i < 3000; ++i) {
        text += i % 1000 == 500 ? QStringLiteral("A0 FF , A1 77 ;\n")
                                : QStringLiteral("A0 00 , A1 55 ;\n");
    }
    showView(text);
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->patternEdit()->hasFocus());
    // Typed in lower case while the log has capitals: the bar ignores case until its box is
    // checked.
    QTest::keyClicks(bar->patternEdit(), QStringLiteral("a1 77"));
    // The count may end later, so the event loop runs until it is done. The total is read only
    // after that.
    QTRY_VERIFY(!bar->isCounting());
    QCOMPARE(bar->matchCount(), qint64(3));
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("3 matches"));

    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    // A found match becomes the selection, with the anchor at its start and the cursor at its end.
    // The search leaves the text alone: Return in the bar does not reach the log.
    QCOMPARE(view_->cursorPosition(), qint64(500 * 16 + 13));
    QCOMPARE(view_->selectedText(), QStringLiteral("A1 77"));
    QCOMPARE(view_->toPlainText(), text);
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("1 of 3 matches"));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(view_->anchorPosition(), qint64(1500 * 16 + 8));
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("2 of 3 matches"));
    // Previous from the second goes back to the first; from the first it
    // goes round to the last, and Next from there round to the first.
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(view_->anchorPosition(), qint64(500 * 16 + 8));
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("1 of 3 matches"));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(view_->anchorPosition(), qint64(2500 * 16 + 8));
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("3 of 3 matches"));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("1 of 3 matches"));
    // From a place of the user's own, the next match's place is counted.
    view_->setCursorPosition(1000 * 16);
    QCOMPARE(bar->currentMatch(), qint64(0));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("2 of 3 matches"));

    bar->matchCaseBox()->setChecked(true);
    QTRY_VERIFY(!bar->isCounting());
    // With case taken into account, "a1 77" is nowhere in the capitals of the log.
    QCOMPARE(bar->matchCount(), qint64(0));
    bar->regularExpressionBox()->setChecked(true);
    bar->patternEdit()->setText(QStringLiteral("^A0 (FF|00)"));
    QTRY_VERIFY(!bar->isCounting());
    // One match a line: 3 lines with FF and 2997 with 00.
    QCOMPARE(bar->matchCount(), qint64(3000));

    QTest::keyClick(bar->patternEdit(), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(view_->hasFocus());
}

void TestLogView::findBarCountsWhileBlocksArrive()
{
    showView(QString());
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    bar->patternEdit()->setText(QStringLiteral("77"));
    // More than is counted on the spot, so a helper thread counts.
    for (int i = 0; i < 40000; ++i) {
        view_->appendCaptured(i % 10 == 0 ? u"A0 77 ;\n" : u"A0 00 ;\n");
    }
    // A block in the middle of a line: its match counts once the line is whole, too.
    view_->appendCaptured(u"A1 77 ");
    QTRY_VERIFY(!bar->isCounting());
    QCOMPARE(bar->matchCount(), qint64(4001));
    view_->appendCaptured(u"77 ;\n");
    QTRY_VERIFY(!bar->isCounting());
    QCOMPARE(bar->matchCount(), qint64(4002));
    // The place of a match far down is counted beside the window; a second
    // match in its line counts the first.
    view_->appendCaptured(u"A0 77 77 ;\n");
    view_->setCursorPosition(view_->store().size());
    // Two matches more make 4004, and going back from the end finds the last. Its number may come
    // later, so it is waited for; the one before it is expected at once, as its number follows
    // from the known one.
    bar->findPrevious();
    QTRY_COMPARE(bar->currentMatch(), qint64(4004));
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("4,004 of 4,004 matches"));
    bar->findPrevious();
    QCOMPARE(bar->currentMatch(), qint64(4003));
    // An edit counts everything again.
    view_->setCursorPosition(0);
    QTest::keyClicks(view_.get(), QStringLiteral("77"));
    QTRY_VERIFY(!bar->isCounting());
    // The typed "77" at the very start is one match more, and the cursor behind it is on no match
    // that the bar went to, so the current one is 0.
    QCOMPARE(bar->matchCount(), qint64(4005));
    QCOMPARE(bar->currentMatch(), qint64(0));
}

void TestLogView::findBarReportsABadExpression()
{
    showView(QStringLiteral("A0 ;\n"));
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    bar->regularExpressionBox()->setChecked(true);
    bar->patternEdit()->setText(QStringLiteral("A0 ("));
    // The unclosed bracket is reported as soon as the text is set, without waiting for a count.
    // Moving on then does nothing and selects nothing.
    QVERIFY(bar->countLabel()->text().startsWith(QLatin1String("Invalid: ")));
    QCOMPARE(bar->matchCount(), qint64(0));
    bar->findNext();
    QVERIFY(!view_->hasSelection());
}

// 3000 captured lines, "A1 77" on every hundredth from line 50 on; the
// cursor follows the blocks at the end, as during a capture.
static void captureLinesWithMatches(LogView& view)
{
    for (int i = 0; i < 3000; ++i) {
        view.appendCaptured(i % 100 == 50 ? u"A0 FF , A1 77 ;\n" : u"A0 00 , A1 55 ;\n");
    }
}

void TestLogView::findStartsFromTheLinesOnScreen()
{
    showView(QString());
    captureLinesWithMatches(*view_);
    QCOMPARE(view_->cursorPosition(), view_->store().size());
    QScrollBar* scroll = view_->verticalScrollBar();
    QVERIFY(scroll->pageStep() < 90);
    // Scrolled back: the first Next finds the first match on screen or
    // below, not the first of the log.
    scroll->setValue(1520);
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    QTest::keyClicks(bar->patternEdit(), QStringLiteral("a1 77"));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(1550) + 8);
    QTRY_COMPARE(bar->countLabel()->text(), QStringLiteral("16 of 30 matches"));
    // The next one goes on from that match.
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(1650) + 8);
    QCOMPARE(bar->countLabel()->text(), QStringLiteral("17 of 30 matches"));
    // Previous with no match on screen: the last one above.
    scroll->setValue(2360);
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(2350) + 8);
    QTRY_COMPARE(bar->countLabel()->text(), QStringLiteral("24 of 30 matches"));
    // A cursor the user put in place, on screen, is where the search goes on.
    scroll->setValue(100);
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(view_->store().lineOf(view_->cursorPosition()), qint64(100));
    QTest::keyClick(bar->patternEdit(), Qt::Key_Return);
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(150) + 8);
}

void TestLogView::foundMatchStaysClearOfTheNote()
{
    showView(QString());
    captureLinesWithMatches(*view_);
    QScrollBar* scroll = view_->verticalScrollBar();
    const int rows = scroll->pageStep();
    // The match of line 1550 on the bottom row, the cursor on screen above
    // it, new lines waiting below.
    view_->setCursorPosition(view_->store().lineStart(1545));
    scroll->setValue(1550 - rows + 1);
    view_->appendCaptured(u"A0 01 ;\n");
    QPushButton* note = view_->waitingNote();
    QVERIFY(note->isVisible());
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    bar->patternEdit()->setText(QStringLiteral("A1 77"));
    bar->findNext();
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(1550) + 8);
    const auto clearOfNote = [&] {
        const QRect match =
            static_cast<QWidget*>(view_.get())->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        return match.top() >= view_->viewport()->geometry().top() &&
               (!note->isVisible() || match.bottom() < note->geometry().top());
    };
    QVERIFY(!view_->isFollowing());
    QVERIFY(clearOfNote());
    // Nor does the note cover it when it comes with the next block.
    view_->follow();
    scroll->setValue(1000);
    bar->findNext();
    QCOMPARE(view_->anchorPosition(), view_->store().lineStart(1050) + 8);
    QVERIFY(!note->isVisible());
    view_->appendCaptured(u"A0 02 ;\n");
    QVERIFY(note->isVisible());
    QVERIFY(clearOfNote());
}

void TestLogView::findBarKeepsThePatternReadable_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("twoRows");
    // The window's first size is about 780 pixels, the log's part of it less.
    QTest::newRow("narrow log") << 560 << true;
    QTest::newRow("wide log") << 1400 << false;
}

void TestLogView::findBarKeepsThePatternReadable()
{
    QFETCH(int, width);
    QFETCH(bool, twoRows);
    view_->resize(width, 300);
    showView(QStringLiteral("A0 00 , A1 55 ;\n"));
    view_->findAction()->trigger();
    morvek::FindBar* bar = view_->findBar();
    QTest::keyClicks(bar->patternEdit(), QStringLiteral("A1"));
    QCOMPARE(bar->isTwoRows(), twoRows);
    // Typed text stays in sight, and no label is cut or covered.
    const QFontMetrics metrics = bar->patternEdit()->fontMetrics();
    QVERIFY2(bar->patternEdit()->width() >= metrics.horizontalAdvance(QLatin1Char('M')) * 16,
             qPrintable(QString::number(bar->patternEdit()->width())));
    QVERIFY(bar->width() <= view_->width());
    QList<QWidget*> parts{bar->patternEdit(), bar->regularExpressionBox(), bar->matchCaseBox(),
                          bar->countLabel()};
    for (QWidget* part : parts) {
        QVERIFY2(part->width() >= part->sizeHint().width() || part == bar->countLabel() ||
                     part == bar->patternEdit(),
                 qPrintable(part->objectName()));
        QVERIFY(bar->rect().contains(part->geometry()));
        for (QWidget* other : parts) {
            QVERIFY(other == part || !other->geometry().intersects(part->geometry()));
        }
    }
    // The view's text area ends above the bar.
    QVERIFY(view_->viewport()->geometry().bottom() < bar->geometry().top());
}

void TestLogView::largeFileOpensInTheBackgroundAndSavesByteIdentical()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    window.log()->setStoreOptions(tinyBudget(folder_->path()));
    const QString path = folder_->filePath(QStringLiteral("large.txt"));
    const QByteArray file = largeLogFile();
    QVERIFY(writeBytes(path, file));
    window.log()->setPlainText(QStringLiteral("before ;\n"));

    window.openAnswers = {path};
    window.widget<QAction>("actionOpen")->trigger();
    QVERIFY(window.widget<QProgressBar>("progressBarLoad")->isVisibleTo(&window));
    QVERIFY(!window.widget<QAction>("actionSave")->isEnabled());
    // A block that arrives meanwhile goes after the file's text.
    emit window.captureThread().result(QStringLiteral("B0 ;\n"), 1.0);
    // The first screen is there before the whole file is.
    QTRY_VERIFY(window.log()->store().size() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!window.widget<QProgressBar>("progressBarLoad")->isVisibleTo(&window),
                             20000);
    QVERIFY(window.errors.isEmpty());
    QVERIFY(window.widget<QAction>("actionSave")->isEnabled());
    QString expected = QString::fromUtf8(file);
    expected.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QCOMPARE(window.log()->toPlainText(), expected + QStringLiteral("B0 ;\n"));
    // Far over the tiny budget, yet nothing copied: the file's text is read
    // where it lies, and only the block is the store's own.
    window.log()->store().finishSpills();
    QCOMPARE(window.log()->store().mappedBytes(), qint64(expected.toUtf8().size()));
    QCOMPARE(window.log()->store().spilledBytes(), qint64(0));
    QVERIFY(window.log()->store().residentBytes() <= 5 * 4096);

    const QString saved = folder_->filePath(QStringLiteral("saved.txt"));
    window.saveAnswers = {saved};
    window.widget<QAction>("actionSave")->trigger();
    QVERIFY(window.errors.isEmpty());
    QCOMPARE(readBytes(saved), file + QByteArray("B0 ;\r\n"));
    QVERIFY(!window.log()->isModified());
}

void TestLogView::cancelledOpenKeepsThePreviousLog()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    const QString path = folder_->filePath(QStringLiteral("large.txt"));
    QVERIFY(writeBytes(path, largeLogFile()));
    window.log()->setPlainText(QStringLiteral("kept ;\n"));
    window.openAnswers = {path};
    window.widget<QAction>("actionOpen")->trigger();
    // Cancelling takes effect at once: the progress bar goes, no error is shown and the old text
    // is there without waiting.
    QTest::mouseClick(window.widget<QPushButton>("pushButtonCancelLoad"), Qt::LeftButton);
    QVERIFY(!window.widget<QProgressBar>("progressBarLoad")->isVisibleTo(&window));
    QVERIFY(window.errors.isEmpty());
    QCOMPARE(window.log()->toPlainText(), QStringLiteral("kept ;\n"));
    // Nothing of the given-up read arrives later.
    QTest::qWait(200);
    QCOMPARE(window.log()->toPlainText(), QStringLiteral("kept ;\n"));
}

void TestLogView::recordToFileWritesTheLogAsItArrives()
{
    morvek::SimUsbLibrary library;
    ScriptedMorvek window(library);
    const QString path = folder_->filePath(QStringLiteral("record.txt"));
    // The old content has to disappear: a recording starts the file anew instead of adding to it.
    QVERIFY(writeBytes(path, QByteArrayLiteral("old content that goes")));
    window.log()->setPlainText(QStringLiteral("A0 00 ;\nA1 "));
    auto* record = window.widget<QAction>("actionRecord");
    window.saveAnswers = {path};
    record->trigger();
    QVERIFY(record->isChecked());
    QVERIFY(window.errors.isEmpty());
    // The recording begins with what the log already holds, including its unfinished last line,
    // which the next block completes in the file.
    QCOMPARE(readBytes(path), QByteArrayLiteral("A0 00 ;\r\nA1 "));
    emit window.captureThread().result(QStringLiteral("55 ;\nA0 "), 1.0);
    emit window.captureThread().result(QStringLiteral("01 ;\n"), 1.0);
    // Read directly after the signals, with the recording still on: blocks have to reach the file
    // as they arrive, not when the recording ends.
    QCOMPARE(readBytes(path), QByteArrayLiteral("A0 00 ;\r\nA1 55 ;\r\nA0 01 ;\r\n"));
    record->trigger();
    QVERIFY(!record->isChecked());
    // The second trigger ended the recording, so this block is not written to the file.
    emit window.captureThread().result(QStringLiteral("A0 02 ;\n"), 1.0);
    QCOMPARE(readBytes(path), QByteArrayLiteral("A0 00 ;\r\nA1 55 ;\r\nA0 01 ;\r\n"));

    // A cancelled dialog records nothing; a folder is refused with a reason.
    window.saveAnswers = {QString()};
    record->trigger();
    QVERIFY(!record->isChecked());
    QVERIFY(window.errors.isEmpty());
    // A folder's path cannot be opened for writing. The action goes back to unchecked, as no
    // recording runs, and one error is shown.
    window.saveAnswers = {folder_->path()};
    record->trigger();
    QVERIFY(!record->isChecked());
    QCOMPARE(window.errors.size(), 1);
    QVERIFY(window.errors[0].second.startsWith(QLatin1String("Cannot open file for writing: ")));
}

// Makes a main() that sets up the application, which the widgets need, and runs the slots. The
// .moc file is included after it because a class with Q_OBJECT is declared in this source file and
// not in a header.
QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
