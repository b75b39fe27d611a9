// What the log view draws, read back from its pixels: for every character on
// screen, the background of its cell (the base, the selection, a find match)
// and the colour of its ink (the text's, the selected text's, none for a
// space), at the place Qt's own text layout gives that character. The cases
// take both ways a line is drawn: captured text (printable ASCII in a
// fixed-pitch face) and any other line, unwrapped, scrolled, wrapped, read
// only as the annotations are shown, with and without the cursor.
#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QScrollBar>
#include <QTextLayout>
#include <QtTest>

#include <QHelpEvent>
#include <QToolTip>

#include <cmath>

#include "LogDocument.h"
#include "LogSearch.h"
#include "LogView.h"

namespace {

// Fills are compared with these colours exactly, while ink is judged by thresholds because
// antialiasing blends it. The values are far enough apart for both: Base fails both ink tests, and
// so does Highlight, whose blue of 170 is too strong for text ink and whose green of 40 is too
// weak for selected ink.
const QRgb Base = qRgb(255, 255, 255);
const QRgb Text = qRgb(0, 0, 0);
const QRgb Highlight = qRgb(20, 40, 170);
const QRgb HighlightedText = qRgb(0, 230, 0);
const QRgb Mark = LogView::MarkColour;
// Both tests share the view's own margin: the first row starts this many pixels down and its first
// character this many pixels in, before any scrolling.
constexpr int Margin = LogView::TextMargin;

bool isTextInk(QRgb p)
{
    // Not the fringe of selected ink drawn over the text's (which is darker
    // than either colour): that keeps some green or blue.
    return qRed(p) < 70 && qGreen(p) < 70 && qBlue(p) < 70;
}
// Accepts strong blends as well as the pure colour: half of HighlightedText over Highlight is
// about (10, 135, 85) and counts, while a quarter, about (16, 88, 132), counts as no ink at all.
// White fails on its red and blue.
bool isSelectedInk(QRgb p)
{
    return qGreen(p) > 120 && qRed(p) < 120 && qBlue(p) < 120;
}

// The background expected behind a character. When a character is both selected and part of a
// match, the selection is expected.
enum class Ground
{
    Base,
    Selection,
    Mark
};
// The ink expected in a cell. None is for spaces, where a glyph's pixel of either colour is a
// failure.
enum class Ink
{
    None,
    Text,
    Selected
};

// Pixel counts of one rectangle of the image.
struct Counts
{
    // The three grounds are exact matches and the two inks are thresholds, so a blended edge pixel
    // may fall in no count but area. The counts therefore need not add up to area, and the checks
    // use shares and zeros instead of sums.
    int area = 0;
    int base = 0;
    int highlight = 0;
    int mark = 0;
    int textInk = 0;
    int selectedInk = 0;
};

Counts count(const QImage& image, QRect rect)
{
    Counts c;
    // Clipping first keeps pixel() inside the image. A rectangle wholly outside becomes empty and
    // leaves all counts at zero, area included.
    rect &= image.rect();
    // QRect's right() and bottom() are the last column and row inside it, hence the inclusive
    // loops.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            // The alpha byte is forced to opaque because qRgb() makes opaque values, and the
            // comparisons below take all four bytes.
            const QRgb p = image.pixel(x, y) | 0xFF000000u;
            ++c.area;
            c.base += p == Base;
            c.highlight += p == Highlight;
            c.mark += p == Mark;
            c.textInk += isTextInk(p);
            c.selectedInk += isSelectedInk(p);
        }
    }
    return c;
}

// The view and the reference layouts must use this same font, or the expected cells would not lie
// over the drawn ones. The size is in pixels so that it does not follow the screen's DPI, and the
// style hint asks for another monospace face where the family is missing.
QFont logFont()
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(14);
    return font;
}

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast(QColor a, QColor b)
{
    // Relative luminance: each channel is turned from its sRGB value into linear light before
    // weighting. The weights add up to 1, so white gives 1 and black 0, and their contrast is 1.05
    // / 0.05 = 21.
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top whichever argument it is, so the order of the two does not
    // matter and the result is at least 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Qt Test runs each slot once for each row of the data slot with the same name plus _data. Both
// tests build a fresh view for each row, grab its viewport and compare pixels, so no state passes
// between rows.
class TestLogPaint : public QObject
{
    Q_OBJECT

private slots:
    void cellsShowTextSelectionAndMatches_data();
    void cellsShowTextSelectionAndMatches();
    void lineMarksAreDrawnOnTheirLinesOnly_data();
    void lineMarksAreDrawnOnTheirLinesOnly();
};

void TestLogPaint::cellsShowTextSelectionAndMatches_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wrap");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("scrolledBy");    // pixels scrolled right
    QTest::addColumn<qint64>("selectFrom"); // anchor, bytes
    QTest::addColumn<qint64>("selectTo");   // cursor, bytes
    QTest::addColumn<QString>("find");      // marked matches; empty for none
    QTest::addColumn<bool>("focused");      // the cursor is drawn

    // The last line is there to be scrolled: its 63 characters, at the 6 pixels or more the test
    // demands of a digit, take at least 378 pixels, so a 300 pixel view can move 40 to the right.
    const QString captured = QStringLiteral("A0 00 , A1 55 ;\n"
                                            "A0 01 , A1 A5 5A ;\n"
                                            "A0 02 , A1 A5 ;\n"
                                            "90 00 , 91 5A FF 00 11 22 33 44 55 66 77 "
                                            "88 99 AA BB CC DD EE ;\n");
    // Not ASCII: each of these lines is laid out as a text.
    const QString noted = QStringLiteral("A0 00 , A1 55 ;\n"
                                         "メモ: a5 é A5 ;\n"
                                         "A0 02 , A1 A5 ;\n"
                                         "µs → A5 ok\n");
    // The lines differ in length and the first takes 41 bytes with its line feed, so offset 50 is
    // the S of the second line.
    const QString annotated = QStringLiteral("0.000004 S 50 W ACK 12 ACK P  [99.5 kHz]\n"
                                             "0.000209 S 50 R ACK 34 ACK  [100.0 kHz]\n"
                                             "0.000408 partial: capture ended inside a "
                                             "transfer\n");
    // The second line has 12 groups of 8 characters and 7 more, 103 in all. At 6 pixels or more
    // each that is over 600 pixels, so it needs at least three rows in a view 300 wide.
    QString wrapped = QStringLiteral("A0 00 , A1 55 ;\n");
    for (int i = 0; i < 12; ++i) {
        wrapped += QStringLiteral("A0 %1 , ").arg(i, 2, 10, QLatin1Char('0'));
    }
    wrapped += QStringLiteral("A1 A5 ;\nA0 02 , A1 A5 ;\n");

    QTest::newRow("captured, plain")
        << captured << false << false << 0 << qint64(0) << qint64(0) << QString() << false;
    // Bytes 19 to 26 are "01 , A1" on the second line: columns 3 to 10 of a line that starts at
    // 16.
    QTest::newRow("captured, selected in a line")
        << captured << false << false << 0 << qint64(19) << qint64(26) << QString() << false;
    // Runs from the A1 of the first line to column 3 of the third. The 5A at byte 30 lies inside
    // it and must show the selection, while the 5A at byte 62, on the last line, is outside and
    // must show the match.
    QTest::newRow("captured, selected across lines and matches")
        << captured << false << false << 0 << qint64(8) << qint64(38) << QStringLiteral("5A")
        << false;
    QTest::newRow("captured, matches") << captured << false << false << 0 << qint64(0) << qint64(0)
                                       << QStringLiteral("A5") << false;
    QTest::newRow("captured, scrolled right") << captured << false << false << 40 << qint64(20)
                                              << qint64(30) << QStringLiteral("FF") << false;
    // Equal offsets make an empty selection, a bare cursor. Byte 23 is the space before A1 on the
    // second line.
    QTest::newRow("captured, cursor") << captured << false << false << 0 << qint64(23) << qint64(23)
                                      << QStringLiteral("A5") << true;
    // メ at 16, モ at 19, ':' at 22, "a5 " from 24, é at 27, "A5" at 30.
    QTest::newRow("laid out, selected and matches") << noted << false << false << 0 << qint64(19)
                                                    << qint64(27) << QStringLiteral("A5") << false;
    // Ends at byte 48, just after the A5 of the third line, so it starts and ends inside lines and
    // covers the whole of the one with wide characters.
    QTest::newRow("laid out, selected across lines")
        << noted << false << false << 0 << qint64(4) << qint64(48) << QString() << false;
    QTest::newRow("laid out, cursor")
        << noted << false << false << 0 << qint64(23) << qint64(23) << QStringLiteral("A5") << true;
    // Byte 40 is the start of the fourth group and byte 120 the start of the line after, so the
    // selection crosses row breaks within one line and takes in its line feed.
    QTest::newRow("wrapped") << wrapped << true << false << 0 << qint64(40) << qint64(120)
                             << QStringLiteral("A5") << false;
    // The selection is "S 50 R ACK 3" on the second line: it ends between the digits of 34. The
    // line's first ACK is selected, the second one is only a match.
    QTest::newRow("annotated, read only") << annotated << false << true << 0 << qint64(50)
                                          << qint64(62) << QStringLiteral("ACK") << false;
}

// Draws the text once, then lays each line out again with QTextLayout and works out from the row's
// data what every visible cell must look like. Positions are kept in two units throughout: UTF-16
// indexes for the layout, UTF-8 bytes for selection and matches.
void TestLogPaint::cellsShowTextSelectionAndMatches()
{
    QFETCH(QString, text);
    QFETCH(bool, wrap);
    QFETCH(bool, readOnly);
    QFETCH(int, scrolledBy);
    QFETCH(qint64, selectFrom);
    QFETCH(qint64, selectTo);
    QFETCH(QString, find);
    QFETCH(bool, focused);

    LogView view;
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, QColor(Base));
    palette.setColor(QPalette::Text, QColor(Text));
    palette.setColor(QPalette::Highlight, QColor(Highlight));
    palette.setColor(QPalette::HighlightedText, QColor(HighlightedText));
    view.setPalette(palette);
    view.setFont(logFont());
    // With no frame and no scroll bars shown, the viewport has the full 300 by 200 pixels. Hidden
    // bars still hold a value, which is how the view is scrolled below.
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setLineWrapMode(wrap ? LogView::WidgetWidth : LogView::NoWrap);
    view.resize(300, 200);
    view.setPlainText(text);
    view.setReadOnly(readOnly);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.verticalScrollBar()->setValue(0);
    view.horizontalScrollBar()->setValue(scrolledBy);
    // A scroll bar clamps its value to its range. Without this check, text too narrow to scroll
    // would put every expected cell in the wrong place and the failure would look like a painting
    // error.
    QCOMPARE(view.horizontalScrollBar()->value(), scrolledBy);
    // The first call places the anchor and the cursor together, the second moves only the cursor.
    // With equal offsets nothing is selected.
    view.setCursorPosition(selectFrom);
    view.setCursorPosition(selectTo, LogView::Move::KeepAnchor);
    if (!find.isEmpty()) {
        view.setMarks(morvek::LogMatcher(find, morvek::LogMatcher::Syntax::PlainText,
                                         morvek::LogMatcher::Case::Sensitive));
    }
    if (focused) {
        view.activateWindow();
        view.setFocus();
        // The window system grants focus some time after it is asked, so this waits for it.
        QTRY_VERIFY(view.hasFocus());
        // A blink starts with the cursor shown.
        view.setCursorPosition(selectTo, LogView::Move::KeepAnchor);
    } else {
        view.clearFocus();
        QVERIFY(!view.hasFocus());
    }
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(!image.isNull());
    if (qEnvironmentVariableIsSet("MORVEK_PAINT_DUMP")) {
        image.save(
            qEnvironmentVariable("MORVEK_PAINT_DUMP") + QLatin1Char('/') +
            QString::fromUtf8(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')) +
            QStringLiteral(".png"));
    }
    const int width = image.width();
    // The test takes one row to be one line spacing high, also for lines with characters that may
    // come from another font.
    const int lh = view.fontMetrics().lineSpacing();
    // Cells are trimmed at both sides before they are counted. One from x 10 to 16 keeps columns
    // 11 to 14, and a narrower one would leave too little to judge.
    QVERIFY2(view.fontMetrics().horizontalAdvance(QLatin1Char('0')) >= 6,
             "cells too narrow to tell ink from background");

    const QByteArray utf8 = text.toUtf8();
    const qint64 selStart = std::min(selectFrom, selectTo);
    const qint64 selEnd = std::max(selectFrom, selectTo);
    int cellsChecked = 0;
    int row = 0;
    qint64 lineStart = 0;
    // The text ends in a line feed, so the last item is an empty line. It still takes a row, and
    // the space right of it must be plain base.
    const QList<QByteArray> lines = utf8.split('\n');
    for (const QByteArray& bytes : lines) {
        // Where Qt puts each character of the line.
        const QString line = QString::fromUtf8(bytes);
        QTextLayout layout(line, logFont());
        QTextOption option;
        option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine r = layout.createLine(); r.isValid(); r = layout.createLine()) {
            // The wrapping width leaves out a margin on each side, as the view must do for the
            // rows to break at the same characters. Unwrapped, the width is so large that the line
            // stays one row.
            r.setLineWidth(wrap ? width - 2 * Margin : 1e6);
        }
        layout.endLayout();
        // One flag for each byte of the line, since matches are found in UTF-8. The search goes on
        // after the end of a match, so matches do not overlap.
        QList<qint64> marked(bytes.size(), 0);
        if (!find.isEmpty()) {
            const QByteArray needle = find.toUtf8();
            for (qsizetype at = bytes.indexOf(needle); at >= 0;
                 at = bytes.indexOf(needle, at + needle.size())) {
                std::fill(marked.begin() + at, marked.begin() + at + needle.size(), 1);
            }
        }
        qint64 byte = 0;
        for (int i = 0; i < line.size(); ++i) {
            const int units = line.at(i).isHighSurrogate() ? 2 : 1;
            // The bytes this character takes in the text: é moves the layout's index by 1 but the
            // byte offset by 2, and メ by 3.
            const qint64 length = QStringView(line).mid(i, units).toUtf8().size();
            const QTextLine r = layout.lineForTextPosition(i);
            const qreal x0 = r.cursorToX(i) + Margin - scrolledBy;
            const qreal x1 = r.cursorToX(i + units) + Margin - scrolledBy;
            // The rows of all lines before this one, plus the row within the line, give the height
            // of the cell.
            const int y = Margin + (row + r.lineNumber()) * lh;
            // The cell is drawn in by a pixel or two at each side. That keeps out a neighbour's
            // overhanging ink, partly covered edge columns, and the cursor's column, which starts
            // at x0 and would otherwise count as ink in a space.
            const QRect cell(QPoint(int(std::ceil(x0)) + 1, y + 1),
                             QPoint(int(std::floor(x1)) - 2, y + lh - 2));
            const qint64 at = lineStart + byte;
            // Advanced before the skip below, or each character left out would shift the offsets
            // of those after it. From here on, byte - 1 is the character's last byte.
            byte += length;
            // A space where a row wraps hangs past the width, out of sight.
            const bool hangs =
                wrap && line.at(i).isSpace() && i + 1 == r.textStart() + r.textLength();
            // Only cells wholly inside the image are judged. Scrolling by 40 pixels puts the first
            // few left of it, and long lines run out on the right.
            if (x1 <= x0 || hangs || cell.left() < 0 || cell.right() >= width ||
                cell.bottom() >= image.height()) {
                continue;
            }
            // The end is exclusive, so an empty selection contains no character.
            const bool selected = at >= selStart && at < selEnd;
            const Ground ground = selected           ? Ground::Selection
                                  : marked[byte - 1] ? Ground::Mark
                                                     : Ground::Base;
            // A space is tested first: it has no ink even when selected, only the selection behind
            // it.
            const Ink ink = line.at(i).isSpace() ? Ink::None : selected ? Ink::Selected : Ink::Text;
            const Counts c = count(image, cell);
            const QByteArray where = QStringLiteral("line %1 character %2 '%3'")
                                         .arg(row)
                                         .arg(i)
                                         .arg(line.mid(i, units))
                                         .toUtf8();
            const int groundPixels = ground == Ground::Base        ? c.base
                                     : ground == Ground::Selection ? c.highlight
                                                                   : c.mark;
            // A fifth of the cell is enough, because glyphs and their blended edges cover part of
            // it.
            QVERIFY2(groundPixels * 5 >= c.area, where + " has not its background");
            // The other two grounds must be absent altogether: one stray column of selection or
            // mark fails the cell.
            QVERIFY2(c.base + c.highlight + c.mark - groundPixels == 0,
                     where + " has another background too");
            switch (ink) {
            case Ink::None:
                QVERIFY2(c.textInk == 0 && c.selectedInk == 0, where + " has ink");
                break;
            case Ink::Text:
                QVERIFY2(c.textInk > 0 && c.selectedInk == 0, where + " is not in the text colour");
                break;
            case Ink::Selected:
                QVERIFY2(c.selectedInk > 0 && c.textInk == 0,
                         where + " is not in the selected text's colour");
                break;
            }
            ++cellsChecked;
        }
        // Nothing past the end of each row.
        for (int n = 0; n < layout.lineCount(); ++n) {
            const QTextLine r = layout.lineAt(n);
            // Starts two pixels after the last character, to leave room for its overhang. From
            // there to the right edge there must be only base, so a selection that goes on to the
            // next line must not fill the rest of the row.
            const int end = int(std::ceil(r.cursorToX(r.textStart() + r.textLength()))) + Margin -
                            scrolledBy + 2;
            const int y = Margin + (row + n) * lh;
            if (end < width && y + lh <= image.height()) {
                const Counts c = count(
                    image, QRect(QPoint(std::max(end, 0), y + 1), QPoint(width - 1, y + lh - 2)));
                QVERIFY2(c.base == c.area,
                         qPrintable(QStringLiteral("row %1 has marks past its end").arg(row + n)));
            }
        }
        // A wrapped line moves the next one down by all its rows. The byte offset also steps over
        // the line feed that split() removed.
        row += layout.lineCount();
        lineStart += bytes.size() + 1;
    }
    // Cells out of sight are skipped without a word, so a wrong position could leave nothing to
    // check. This makes such a run fail.
    QVERIFY(cellsChecked > 40);
    // Below the last row, only the base.
    const int below = Margin + row * lh;
    if (below < image.height()) {
        const Counts c = count(image, QRect(0, below, width, image.height() - below));
        QCOMPARE(c.base, c.area);
    }

    // The cursor: a column of the text's colour at its place, over the
    // whole row, when the view has the focus (and never when read only).
    const qint64 cursor = selectTo;
    // The line is looked up through the store, but its text comes from the split made above, so
    // both must number lines alike, from 0.
    const qint64 cursorLine = view.store().lineOf(cursor);
    const QString line = QString::fromUtf8(lines[cursorLine]);
    QTextLayout layout(line, logFont());
    layout.beginLayout();
    QTextLine r = layout.createLine();
    r.setLineWidth(1e6);
    layout.endLayout();
    // Turns the cursor's byte offset into the layout's index. At byte 23 of the noted text the
    // line starts at 16, and the 7 bytes "メモ:" before the cursor are 3 characters, so the index is
    // 3.
    const int index =
        int(QString::fromUtf8(lines[cursorLine].left(cursor - view.store().lineStart(cursorLine)))
                .size());
    const int x = int(r.cursorToX(index)) + Margin - scrolledBy;
    const int y = Margin + int(cursorLine) * lh;
    // Counts the pixel rows with text ink within one pixel of the cursor's place, which allows for
    // rounding of x.
    int inkRows = 0;
    for (int yy = y; yy < y + lh; ++yy) {
        bool ink = false;
        for (int xx = std::max(0, x - 1); xx <= x + 1 && xx < width; ++xx) {
            ink = ink || isTextInk(image.pixel(xx, yy));
        }
        inkRows += ink;
    }
    // Three quarters of the row's height must have ink, so 12 of 16 pixels would do. Wrapped text
    // is left out because the height above counts lines, not rows.
    if (focused && !readOnly && !wrap) {
        QVERIFY2(inkRows * 4 >= lh * 3, "no cursor at its place");
    }
}

void TestLogPaint::lineMarksAreDrawnOnTheirLinesOnly_data()
{
    QTest::addColumn<QColor>("base");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<bool>("wrap");
    QTest::addColumn<int>("scrolledBy"); // lines scrolled down
    QTest::newRow("light") << QColor(Base) << QColor(Text) << false << 0;
    QTest::newRow("dark") << QColor(30, 30, 30) << QColor(230, 230, 230) << false << 0;
    QTest::newRow("dark, scrolled") << QColor(35, 38, 41) << QColor(239, 240, 241) << false << 7;
    QTest::newRow("light, wrapped and scrolled") << QColor(Base) << QColor(Text) << true << 2;
}

// Each marked line: the bar in the margin and the tint behind the whole of
// its rows (wrapped ones too), and no other line; the note is its tooltip.
// The tint keeps the palette's text as readable as on the base.
void TestLogPaint::lineMarksAreDrawnOnTheirLinesOnly()
{
    QFETCH(QColor, base);
    QFETCH(QColor, text);
    QFETCH(bool, wrap);
    QFETCH(int, scrolledBy);
    // Declared before the view that shows it, so it is destroyed after the view.
    morvek::LogDocument document;
    QString lines;
    for (int i = 0; i < 40; ++i) {
        lines += i % 5 == 2 ? QStringLiteral("A0 %1 , A1 55 66 77 88 99 AA BB CC DD EE FF 00 11 "
                                             "22 33 ;\n")
                                  .arg(i, 2, 16, QLatin1Char('0'))
                            : QStringLiteral("A0 %1 ;\n").arg(i, 2, 16, QLatin1Char('0'));
    }
    document.setText(lines.toUtf8());
    const QSet<qint64> marked{2, 3, 9, 12};
    for (const qint64 line : marked) {
        document.addLineMark(line, QStringLiteral("nack at line %1").arg(line));
    }
    // Still to come: drawn nowhere yet.
    document.addLineMark(45, QStringLiteral("later"));

    LogView view;
    view.setDocument(&document);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::Text, text);
    view.setPalette(palette);
    view.setFont(logFont());
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setLineWrapMode(wrap ? LogView::WidgetWidth : LogView::NoWrap);
    view.resize(wrap ? 220 : 600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.verticalScrollBar()->setValue(scrolledBy);

    const QColor tint = view.lineMarkTint();
    const QColor bar = LogView::lineMarkBarColour();
    // The limits are WCAG's level AA: 4.5 for normal text, 3 for graphics such as the bar.
    QVERIFY2(contrast(text, tint) >= 4.5, qPrintable(tint.name()));
    QVERIFY2(contrast(bar, base) >= 3.0, qPrintable(base.name()));
    // The contrast check alone would also pass with a tint equal to the base, which would show no
    // mark.
    QVERIFY(tint != base);

    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (qEnvironmentVariableIsSet("MORVEK_PAINT_DUMP")) {
        image.save(qEnvironmentVariable("MORVEK_PAINT_DUMP") + QStringLiteral("/marks-") +
                   QString::fromUtf8(QTest::currentDataTag())
                       .replace(QLatin1Char(' '), QLatin1Char('_'))
                       .remove(QLatin1Char(',')) +
                   QStringLiteral(".png"));
    }
    // Two columns are read on each pixel row: x 1, in the left margin, for the bar, and this one
    // near the right edge, clear of the text, for the tint. A tint that stopped at the end of the
    // text would fail here.
    const int right = image.width() - 2;
    QSet<qint64> drawn;
    QSet<qint64> shown;
    int rowsChecked = 0;
    for (int y = 0; y < image.height(); ++y) {
        const qint64 line = view.lineAt(y);
        // No line lies at this height, as in a margin or below the text, so there must be no bar.
        if (line < 0) {
            QCOMPARE(image.pixelColor(1, y), base);
            continue;
        }
        // Pixel rows are grouped by the line the view reports, so each row of a wrapped line is
        // held to the same mark.
        shown.insert(line);
        const bool mark = marked.contains(line);
        QCOMPARE(image.pixelColor(1, y), mark ? bar : base);
        QCOMPARE(image.pixelColor(right, y), mark ? tint : base);
        if (mark) {
            drawn.insert(line);
        }
        ++rowsChecked;
    }
    QVERIFY(rowsChecked > 100);
    // Every marked line on screen, and at least two of them.
    QCOMPARE(drawn, QSet<qint64>(marked).intersect(shown));
    QVERIFY(drawn.size() >= 2);

    // The notes of a marked line are its tooltip; a line without has none.
    const auto tipAt = [&](qint64 line) {
        // Finds the first pixel row of the line. The line must be on screen, or y ends at the
        // image's height and the event points below it.
        int y = 0;
        while (y < image.height() && view.lineAt(y) != line) {
            ++y;
        }
        // Sent straight to the viewport, with both the local and the global position, so the test
        // does not depend on the mouse or on the hover delay.
        QHelpEvent help(QEvent::ToolTip, QPoint(20, y + 1),
                        view.viewport()->mapToGlobal(QPoint(20, y + 1)));
        QApplication::sendEvent(view.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QCOMPARE(tipAt(9), QStringLiteral("nack at line 9"));
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    QCOMPARE(tipAt(10), QString());
}

QTEST_MAIN(TestLogPaint)
#include "tst_logpaint.moc"
