/*
 * Shows a document's store as scrollable, selectable and editable text, laying out lines as they
 * are needed and keeping no layouts between repaints. Positions are byte offsets into the UTF-8
 * store, while Qt's layouts count UTF-16 units, so Line converts between the two. Edits are handed
 * to the document, whose signals come back to shift the cursor, renew the scroll range and
 * repaint. The vertical scroll bar counts lines, not rows or pixels: its value is the top line.
 * following_ keeps the bar at the bottom as captured text arrives, and waiting_ remembers text
 * that arrived while the view stood elsewhere.
 */
#include "LogView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <vector>

#include "FindBar.h"

using morvek::LogCursor;
using morvek::LogDocument;

namespace {
constexpr int Margin = LogView::TextMargin;
// The bytes of a UTF-8 character after its first have 10 as their top bits: 0xA9 & 0xC0 is 0x80,
// while 'A' (0x41) gives 0x40.
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
// Takes 0x20 to 0x7E. A tab fails, as it does not fill exactly one column, and an empty line
// passes.
bool isPrintableAscii(const QByteArray& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F;
    });
}
} // namespace

// One line of the store, laid out for the screen.
struct LogView::Line
{
    qint64 line = 0;
    qint64 start = 0;
    qint64 length = 0; // bytes shown
    QByteArray bytes;
    QString text;
    // True when the text has as many UTF-16 units as the line has bytes; index and byte offset are
    // then the same number and need no conversion.
    bool ascii = true;
    int rows = 1;
    std::shared_ptr<QTextLayout> layout;

    // Converts the bytes before the offset and counts the units they give: in "éa", byte 2 becomes
    // index 1. An offset past the shown part lands at the end of the text, so a cursor beyond the
    // cut of an overlong line still gets a place.
    int toIndex(qint64 byte) const
    {
        byte = std::clamp<qint64>(byte, 0, length);
        return ascii ? int(byte) : int(QString::fromUtf8(bytes.left(qsizetype(byte))).size());
    }
    // The way back: in "éa", the text before index 1 is "é", which takes 2 bytes.
    qint64 toByte(int index) const
    {
        index = std::clamp(index, 0, int(text.size()));
        return ascii ? index : QStringView(text).left(index).toUtf8().size();
    }
};

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent)
{
    // The view's own document stands in whenever no other is set, so document_ has something to
    // point at from here on.
    own_ = std::make_unique<LogDocument>();
    watch(own_.get());
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    // Drops go to the window, which opens the dropped file.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);

    note_ = new QPushButton(this);
    note_->setObjectName(QStringLiteral("pushButtonNewLines"));
    note_->setText(tr("New lines below: click or press Ctrl+End to follow"));
    note_->setCursor(Qt::PointingHandCursor);
    // Without focus of its own, a click on the note leaves the keyboard in the log.
    note_->setFocusPolicy(Qt::NoFocus);
    note_->hide();
    connect(note_, &QPushButton::clicked, this, &LogView::follow);

    findBar_ = new morvek::FindBar(this);
    findBar_->hide();
    findAction_ = new QAction(tr("Find(&F)"), this);
    findAction_->setObjectName(QStringLiteral("actionFind"));
    findAction_->setShortcut(QKeySequence::Find);
    // The shortcut works while the focus is on another widget of the same window too.
    findAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(findAction_);
    connect(findAction_, &QAction::triggered, findBar_, &morvek::FindBar::open);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            &LogView::verticalScrollBar_valueChanged);
    updateScrollBars();
}

LogView::~LogView() = default;

void LogView::setDocument(LogDocument* document)
{
    if (document == nullptr) {
        document = own_.get();
    }
    if (document == document_) {
        return;
    }
    // Taken from the old document before the switch, so that modificationChanged is sent when the
    // state seen through the view differs, and not at each switch.
    const bool wasModified = isModified();
    document_->disconnect(this);
    watch(document);
    showNewText();
    if (isModified() != wasModified) {
        emit modificationChanged(isModified());
    }
}

void LogView::watch(LogDocument* document)
{
    document_ = document;
    connect(document, &LogDocument::reset, this, &LogView::document_reset);
    connect(document, &LogDocument::appended, this, &LogView::document_appended);
    connect(document, &LogDocument::edited, this, &LogView::document_edited);
    connect(document, &LogDocument::modificationChanged, this, &LogView::modificationChanged);
    connect(document, &LogDocument::lineMarksChanged, viewport(), qOverload<>(&QWidget::update));
    // The view's own document goes away together with the view, so its end needs no handling.
    if (document != own_.get()) {
        connect(document, &QObject::destroyed, this, &LogView::document_destroyed);
    }
}

void LogView::document_destroyed()
{
    // Quietly: the owner of the document may be on its way out as well, and
    // nothing of it may be asked now.
    document_ = own_.get();
    // No slot of this view is connected to own_ at this point, so emptying it does not run
    // document_reset and no textEdited goes out. watch() must therefore come after it.
    own_->clear();
    watch(own_.get());
    cursor_.reset();
    preedit_.clear();
    // With their signals blocked, the bars neither call verticalScrollBar_valueChanged nor scroll
    // the contents, which is why the viewport is updated by hand below.
    const QSignalBlocker quietV(verticalScrollBar());
    const QSignalBlocker quietH(horizontalScrollBar());
    following_ = true;
    waiting_ = false;
    updateScrollBars();
    note_->hide();
    viewport()->update();
}

void LogView::setStoreOptions(const morvek::LogStore::Options& options)
{
    document_->setStoreOptions(options);
}

void LogView::document_reset()
{
    showNewText();
}

void LogView::showNewText()
{
    cursor_.reset();
    preedit_.clear();
    // Moving the bar can run verticalScrollBar_valueChanged, which sets following_ and
    // scrolledFromCursor_. Both are therefore given their values after this.
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    // At the top; following when all of it fits.
    following_ = false;
    waiting_ = false;
    // Runs with following_ off, as it would otherwise jump to the bottom of the new text.
    updateScrollBars();
    following_ = verticalScrollBar()->maximum() == 0;
    scrolledFromCursor_ = false;
    updateNote();
    viewport()->update();
    emit textEdited();
}

// ---- text in and out ----

void LogView::appendCaptured(QStringView text)
{
    appendCapturedUtf8(text.toUtf8());
}

void LogView::appendCapturedUtf8(QByteArrayView utf8)
{
    // Nothing on screen is touched here: the document's appended signal leads to
    // document_appended, which does the rest.
    document_->appendCaptured(utf8);
}

void LogView::document_appended(qint64 oldEnd, bool captured)
{
    if (captured) {
        cursor_.followAppend(oldEnd, store().size());
        // Only captured text arriving below a view that does not follow raises the note; a file
        // being loaded leaves waiting_ alone.
        if (!following_) {
            waiting_ = true;
        }
    }
    // A file's text comes in while the view stays at the top.
    updateScrollBars();
    if (captured) {
        updateNote();
    }
    viewport()->update();
    emit textAppended();
}

void LogView::document_edited(qint64 pos, qint64 removed, qint64 inserted)
{
    // The cursor is shifted first, so that the scroll range and the repaint work with a position
    // that fits the changed text.
    cursor_.followEdit(pos, removed, inserted);
    // -1 means no column is remembered; the next vertical move takes it from the cursor's new
    // place.
    desiredX_ = -1;
    updateScrollBars();
    viewport()->update();
    restartBlink();
    emit textEdited();
}

QString LogView::toPlainText() const
{
    // Makes a copy of the whole log in UTF-16, so its cost grows with the store.
    return QString::fromUtf8(store().bytes(0, store().size()));
}

void LogView::setPlainText(const QString& text)
{
    document_->setText(text.toUtf8());
}

void LogView::clear()
{
    setPlainText(QString());
}

int LogView::rowsOfLine(qint64 line) const
{
    // Composed text is drawn inside a line without being in the store, so the byte count says
    // nothing about the width while there is any.
    if (wrap_ == WidgetWidth && preedit_.isEmpty() && asciiAdvance() > 0) {
        // A line of printable ASCII that fits the width is one row: no
        // layout needed for that (a block brings hundreds of new lines, and
        // the bottom ones are counted for the scroll range after each).
        const qint64 start = store().lineStart(line);
        const qint64 length = store().lineEnd(line) - start;
        // The length is tested first, so a long line is turned down without fetching its bytes.
        if (fitsOneRow(length) && isPrintableAscii(store().bytes(start, length))) {
            return 1;
        }
    }
    return layLine(line).rows;
}

// With an advance of 8 and a width of 800, 99 bytes pass (100 * 8 = 800) and 100 bytes go to the
// full layout. An advance of 0 would let any length pass, so callers check for a positive one
// before.
bool LogView::fitsOneRow(qint64 bytes) const
{
    // A column to spare for the rounding of the advances.
    return qreal(bytes + 1) * asciiAdvance() <= qreal(textWidth());
}

void LogView::setModified(bool modified)
{
    document_->setModified(modified);
}

void LogView::setLineWrapMode(LineWrapMode mode)
{
    if (wrap_ == mode) {
        return;
    }
    wrap_ = mode;
    horizontalScrollBar()->setValue(0);
    updateScrollBars();
    viewport()->update();
}

void LogView::setReadOnly(bool readOnly)
{
    readOnly_ = readOnly;
    // Keeps input methods from composing text that could not be inserted.
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    viewport()->update();
}

void LogView::setMarks(const morvek::LogMatcher& matcher)
{
    // The matches themselves are looked up in paintEvent, line by line, so new marks cost one
    // repaint whatever the length of the log.
    marks_ = matcher;
    viewport()->update();
}

// ---- layout ----

int LogView::lineHeight() const
{
    // At least 1, since other methods divide by it.
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::textWidth() const
{
    return std::max(1, viewport()->width() - 2 * Margin);
}

int LogView::visibleRows() const
{
    // Counts whole rows: 200 pixels between the margins at a line height of 16 give 12, and the
    // half row left over does not count. At least 1, so that a page move in a tiny window still
    // moves.
    return std::max(1, (viewport()->height() - 2 * Margin) / lineHeight());
}

// Lays out one line with the current font, wrap mode and composed text. This is the costly way to
// measure a line, which rowsOfLine and showLine avoid where they can.
LogView::Line LogView::layLine(qint64 line) const
{
    Line l;
    l.line = line;
    l.start = store().lineStart(line);
    const qint64 full = store().lineEnd(line) - l.start;
    l.length = std::min(full, MaxShownLineBytes);
    // Moves the cut back to the start of a character. With a limit of 10 and an "é" in bytes 9 and
    // 10, byte 10 is a continuation, so the length drops to 9 and the whole "é" is left out.
    while (l.length < full && l.length > 0 && isContinuation(store().byteAt(l.start + l.length))) {
        --l.length;
    }
    l.bytes = store().bytes(l.start, l.length);
    l.text = QString::fromUtf8(l.bytes);
    l.ascii = l.text.size() == l.bytes.size();
    l.layout = std::make_shared<QTextLayout>(l.text, font(), viewport());
    QTextOption option;
    option.setWrapMode(wrap_ == WidgetWidth ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                            : QTextOption::NoWrap);
    l.layout->setTextOption(option);
    l.layout->setCacheEnabled(true);
    const qint64 cursor = cursor_.position();
    // Composed text goes into the line that holds the cursor. toIndex() needs length, bytes and
    // ascii, so this stands after they are set.
    if (!preedit_.isEmpty() && cursor >= l.start && cursor <= l.start + l.length) {
        l.layout->setPreeditArea(l.toIndex(cursor - l.start), preedit_);
    }
    const int lh = lineHeight();
    int rows = 0;
    l.layout->beginLayout();
    for (;;) {
        QTextLine row = l.layout->createLine();
        if (!row.isValid()) {
            break;
        }
        // Without wrapping the row gets a width far beyond a screen, yet well below INT_MAX
        // because the layout calculates in fixed point.
        row.setLineWidth(wrap_ == WidgetWidth ? textWidth() : INT_MAX / 256);
        // Rows stand at multiples of the view's own line height, not of the layout's. Painting,
        // hit testing and scrolling all multiply rows by lineHeight(), and taller glyphs from a
        // fallback font must not upset that.
        row.setPosition(QPointF(0, rows * lh));
        ++rows;
    }
    l.layout->endLayout();
    // An empty line takes up a row as well.
    l.rows = std::max(1, rows);
    return l;
}

// The top line at which the end of the log is in view. Without wrapping a line is a row: 100 lines
// and 30 rows give 70. With wrapping the rows are added up from the last line backwards.
qint64 LogView::maxTopLine() const
{
    const qint64 lines = store().lineCount();
    const int rows = visibleRows();
    if (wrap_ == NoWrap) {
        return std::max<qint64>(0, lines - rows);
    }
    int used = 0;
    for (qint64 line = lines - 1; line >= 0; --line) {
        used += rowsOfLine(line);
        if (used > rows) {
            // With 10 rows and last lines of 4, 4 and 3 rows counted from the end, the third
            // brings the sum to 11, so the line after it becomes the top. When the last line alone
            // is too tall, line + 1 would be past the end, and the last line is taken.
            return std::min(line + 1, lines - 1);
        }
    }
    return 0;
}

void LogView::updateScrollBars()
{
    // A new range can move the bar's value. The flag tells verticalScrollBar_valueChanged that
    // this is not the user scrolling, which would otherwise change following_.
    settingScroll_ = true;
    QScrollBar* v = verticalScrollBar();
    v->setRange(0, int(std::min<qint64>(maxTopLine(), INT_MAX)));
    v->setPageStep(visibleRows());
    v->setSingleStep(1);
    QScrollBar* h = horizontalScrollBar();
    if (wrap_ == NoWrap) {
        // An estimate from the width of '0'. Wider text can reach past it, and ensureCursorVisible
        // then raises the maximum.
        const qint64 width = std::min<qint64>(
            store().longestLine() * fontMetrics().horizontalAdvance(QLatin1Char('0')) + 2 * Margin,
            INT_MAX / 2);
        h->setRange(0, int(std::max<qint64>(0, width - viewport()->width())));
        h->setPageStep(viewport()->width());
        h->setSingleStep(std::max(1, fontMetrics().horizontalAdvance(QLatin1Char('0')) * 2));
    } else {
        h->setRange(0, 0);
    }
    // Done after the new range is set, since the maximum is what the view follows.
    if (following_) {
        v->setValue(v->maximum());
    }
    settingScroll_ = false;
}

void LogView::verticalScrollBar_valueChanged(int value)
{
    if (settingScroll_) {
        return;
    }
    // Reaching the bottom by hand turns following on, and leaving it turns it off. At the bottom
    // the waiting lines are in view, so the note has nothing left to tell.
    following_ = value >= verticalScrollBar()->maximum();
    if (following_) {
        waiting_ = false;
    }
    scrolledFromCursor_ = true;
    updateNote();
}

void LogView::follow()
{
    following_ = true;
    waiting_ = false;
    // The flag keeps verticalScrollBar_valueChanged out of this, so scrolledFromCursor_ stays as
    // it was.
    settingScroll_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    settingScroll_ = false;
    updateNote();
    viewport()->update();
}

void LogView::updateNote()
{
    const bool show = waiting_ && !following_;
    if (show) {
        // The note is a child of the view and not of the viewport, so it is placed by the
        // viewport's geometry within the view. That also puts it above the find bar when the bar
        // is open.
        const QRect area = viewport()->geometry();
        const QSize size = note_->sizeHint();
        note_->setGeometry(area.center().x() - size.width() / 2,
                           area.bottom() - size.height() - Margin, size.width(), size.height());
        note_->raise();
    }
    note_->setVisible(show);
}

void LogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    layOutChildren();
}

void LogView::layOutChildren()
{
    if (!findBar_->isHidden()) {
        // The order counts: fitTo() settles on one row or two, the height follows from that, and
        // the viewport's area is read after the margin has made room.
        findBar_->fitTo(width() - 2 * frameWidth());
        const int height = findBar_->sizeHint().height();
        setViewportMargins(0, 0, 0, height);
        const QRect area = viewport()->geometry();
        // QRect::bottom() is the last pixel row inside the area, so the bar starts one below it.
        findBar_->setGeometry(area.left(), area.bottom() + 1, area.width(), height);
    } else {
        setViewportMargins(0, 0, 0, 0);
    }
    updateScrollBars();
    updateNote();
}

qreal LogView::asciiAdvance() const
{
    // Negative means not measured yet, 0 that the printable characters differ in width, and a
    // positive value is the width of a column.
    if (asciiAdvance_ < 0) {
        const QFontMetricsF metrics(font());
        const qreal advance = metrics.horizontalAdvance(QLatin1Char('0'));
        asciiAdvance_ = advance;
        for (char c = 0x20; c < 0x7F; ++c) {
            if (metrics.horizontalAdvance(QLatin1Char(c)) != advance) {
                asciiAdvance_ = 0;
                break;
            }
        }
    }
    return asciiAdvance_;
}

// Fills glyphAscent_ and glyphIndexes_ along with the font, once until the font changes. Code that
// reads those two has to call this first.
const QRawFont& LogView::asciiGlyphs() const
{
    if (!glyphsKnown_) {
        glyphsKnown_ = true;
        glyphAscent_ = QFontMetricsF(font()).ascent();
        glyphFont_ = QRawFont::fromFont(font(), QFontDatabase::Latin);
        QString printable;
        for (char c = 0x20; c < 0x7F; ++c) {
            printable += QLatin1Char(c);
        }
        // One index for each character from 0x20 on. Index 0 is a font's missing glyph; the test
        // below starts past the space, so a 0 there is accepted.
        const QList<quint32> indexes = glyphFont_.glyphIndexesForString(printable);
        // A face without every printable character takes the general way.
        if (indexes.size() != printable.size() ||
            std::any_of(indexes.begin() + 1, indexes.end(), [](quint32 i) { return i == 0; })) {
            // An invalid font is the sign by which showLine knows to lay lines out.
            glyphFont_ = QRawFont();
        }
        glyphIndexes_ = indexes;
    }
    return glyphFont_;
}

// Builds the glyphs for bytes [first, last). The bytes must be printable ASCII and asciiGlyphs()
// must have run before, as the index table is read ahead of the call to it below.
QGlyphRun LogView::asciiRun(const QByteArray& bytes, qint64 first, qint64 last, qreal advance) const
{
    QList<quint32> indexes;
    QList<QPointF> positions;
    indexes.reserve(last - first);
    positions.reserve(last - first);
    for (qint64 i = first; i < last; ++i) {
        // The table starts at the space: 'A' (0x41) is entry 33.
        indexes.append(glyphIndexes_[static_cast<unsigned char>(bytes[i]) - 0x20]);
        // Counted from the start of the line and not from `first`, so a run beginning at column 50
        // with an advance of 8 starts at x 400, where it belongs.
        positions.append(QPointF(qreal(i) * advance, 0));
    }
    QGlyphRun run;
    run.setRawFont(asciiGlyphs());
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    return run;
}

void LogView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The measurements of the old font are dropped before updateScrollBars(), which may count
        // rows with them.
        asciiAdvance_ = -1;
        glyphsKnown_ = false;
        updateScrollBars();
        viewport()->update();
    }
}

void LogView::scrollContentsBy(int, int)
{
    // The vertical bar moves in lines whose heights can differ, so its step is no pixel distance
    // by which the picture could be shifted; everything is drawn anew.
    viewport()->update();
}

// One line as it is drawn: its shown bytes, where a range of them stands on
// screen, and its text. Lines of printable ASCII in a fixed-pitch face (all
// the captured text) are drawn as they are: no layout to make, a column is an
// advance. So are those that fit the width when word wrap is on. Any other
// line is laid out.
struct LogView::Shown
{
    qint64 start = 0;
    QByteArray bytes;
    QPointF origin;
    int lineHeight = 1;
    int rows = 1;
    // A fixed-pitch ASCII line: its glyphs, and the advance of a column.
    qreal advance = 0;
    QGlyphRun run;
    qreal ascent = 0;
    // Any other line.
    std::optional<Line> laidOut;

    // Where [from, to) of `bytes` stands: a rectangle on each row it takes.
    QList<QRectF> rects(qint64 from, qint64 to) const
    {
        QList<QRectF> found;
        // Lines outside the selection come here with both ends clamped to the same value and get
        // no rectangle.
        if (from >= to) {
            return found;
        }
        // A column is an advance: with 8, bytes 3 to 7 stand 24 pixels from the origin and are 32
        // wide.
        if (!laidOut) {
            found.append(QRectF(origin.x() + qreal(from) * advance, origin.y(),
                                qreal(to - from) * advance, lineHeight));
            return found;
        }
        const int first = laidOut->toIndex(from);
        const int last = laidOut->toIndex(to);
        for (int n = 0; n < laidOut->layout->lineCount(); ++n) {
            const QTextLine row = laidOut->layout->lineAt(n);
            // The part of the range on this row: for a row of 40 to 80 and a range of 30 to 50 it
            // is 40 to 50.
            const int a = std::max(first, row.textStart());
            const int b = std::min(last, row.textStart() + row.textLength());
            if (a < b) {
                // A space where the row wraps hangs past its text: not marked.
                const qreal end = n + 1 < laidOut->layout->lineCount()
                                      ? row.naturalTextWidth()
                                      : std::numeric_limits<qreal>::max();
                const qreal x0 = std::min(row.cursorToX(a), end);
                const qreal x1 = std::min(row.cursorToX(b), end);
                // In right-to-left text the later index stands further left, hence the smaller x
                // and the absolute width.
                found.append(QRectF(origin.x() + std::min(x0, x1), origin.y() + row.y(),
                                    std::abs(x1 - x0), lineHeight));
            }
        }
        return found;
    }
    // The cursor's bar before byte `at`.
    QRectF cursorRect(qint64 at) const
    {
        if (!laidOut) {
            return QRectF(origin.x() + qreal(at) * advance, origin.y(), 1, lineHeight);
        }
        const int index = laidOut->toIndex(at);
        const QTextLine row = laidOut->layout->lineForTextPosition(index);
        if (!row.isValid()) {
            return QRectF(origin, QSizeF(1, lineHeight));
        }
        return QRectF(origin.x() + row.cursorToX(index), origin.y() + row.y(), 1, lineHeight);
    }
    // The text in the painter's pen.
    void draw(QPainter& painter) const
    {
        if (laidOut) {
            laidOut->layout->draw(&painter, origin);
        } else {
            // Glyph runs are placed by their baseline, while origin is the top of the line, so the
            // ascent is added.
            painter.drawGlyphRun(QPointF(origin.x(), origin.y() + ascent), run);
        }
    }
};

// Picks the cheap or the general way to draw a line. The cheap one needs a fixed pitch, printable
// ASCII, no composed text at the cursor in this line and, with wrapping on, a line that fits one
// row.
LogView::Shown LogView::showLine(qint64 line, QPointF origin) const
{
    Shown shown;
    shown.origin = origin;
    shown.lineHeight = lineHeight();
    // The call to asciiGlyphs() also fills the table that asciiRun() reads further down.
    const qreal advance = asciiGlyphs().isValid() ? asciiAdvance() : 0;
    if (advance > 0) {
        const qint64 start = store().lineStart(line);
        const qint64 end = store().lineEnd(line);
        // Cutting inside a character does no harm here: a line with such bytes fails the ASCII
        // test and goes to layLine, which cuts at a character.
        const QByteArray bytes = store().bytes(start, std::min(end - start, MaxShownLineBytes));
        const qint64 cursor = cursor_.position();
        const bool composing = !preedit_.isEmpty() && cursor >= start && cursor <= end;
        if (!composing && (wrap_ == NoWrap || fitsOneRow(bytes.size())) &&
            isPrintableAscii(bytes)) {
            // Only the columns on screen.
            const qint64 first =
                std::clamp<qint64>(qint64((Margin - origin.x()) / advance) - 1, 0, bytes.size());
            // The 2 added takes in a column cut by the right edge. With `first` as the lower
            // bound, a line of 20 bytes scrolled 100 columns away gives an empty run from 20 to 20
            // instead of a reversed one.
            const qint64 last = std::clamp<qint64>(
                qint64((viewport()->width() - origin.x()) / advance) + 2, first, bytes.size());
            shown.start = start;
            shown.bytes = bytes;
            shown.advance = advance;
            shown.run = asciiRun(bytes, first, last, advance);
            shown.ascent = glyphAscent_;
            return shown;
        }
    }
    Line l = layLine(line);
    shown.start = l.start;
    shown.bytes = l.bytes;
    shown.rows = l.rows;
    shown.laidOut = std::move(l);
    return shown;
}

// Each line is painted in layers, from the line mark's tint over the matches and the selection to
// the text and the cursor. A fill moved behind the text would cover it.
void LogView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int lh = lineHeight();
    const int height = viewport()->height();
    const qreal x = Margin - (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    const qint64 cursor = cursor_.position();
    const QPalette& pal = palette();
    const QColor markColour(MarkColour);
    const bool drawCursor = hasFocus() && cursorShown_ && !readOnly_;

    // The line marks from the top line on, walked beside the lines.
    const std::vector<LogDocument::LineMark>& lineMarks = document_->lineMarks();
    size_t lineMark = document_->firstLineMarkFrom(verticalScrollBar()->value());
    const QColor tint = lineMark < lineMarks.size() ? lineMarkTint() : QColor();

    int y = Margin;
    const qint64 lines = store().lineCount();
    for (qint64 line = verticalScrollBar()->value(); line < lines && y < height; ++line) {
        const Shown shown = showLine(line, QPointF(x, y));
        const qint64 size = shown.bytes.size();
        // The marks are in line order, so one index moves along with the lines. Several marks on
        // one line tint it once, and the rest are passed over at the next line.
        while (lineMark < lineMarks.size() && lineMarks[lineMark].line < line) {
            ++lineMark;
        }
        if (lineMark < lineMarks.size() && lineMarks[lineMark].line == line) {
            const int rowsHeight = shown.rows * lh;
            painter.fillRect(QRect(0, y, viewport()->width(), rowsHeight), tint);
            painter.fillRect(QRect(0, y, LineMarkBarWidth, rowsHeight), lineMarkBarColour());
        }
        // The find bar's matches, and the selection over them.
        if (marks_.isValid()) {
            // The callback returns false at a line's 10000th match, to bound the work that one
            // very long line brings to a repaint.
            int count = 0;
            marks_.forEachMatch(shown.bytes, [&](qint64 at, qint64 length) {
                for (const QRectF& rect : shown.rects(at, at + length)) {
                    painter.fillRect(rect, markColour);
                }
                return ++count < 10000;
            });
        }
        // The selection is put in terms of this line and clamped to it. For a selection of 100 to
        // 200 and a line of 20 bytes starting at 150, -50 and 50 become 0 and 20: the whole line.
        const QList<QRectF> selected =
            shown.rects(std::clamp<qint64>(cursor_.selectionStart() - shown.start, 0, size),
                        std::clamp<qint64>(cursor_.selectionEnd() - shown.start, 0, size));
        for (const QRectF& rect : selected) {
            painter.fillRect(rect, pal.brush(QPalette::Highlight));
        }
        painter.setPen(pal.color(QPalette::Text));
        shown.draw(painter);
        if (!selected.isEmpty()) {
            // The selected text again in its own colour, within the selection.
            QPainterPath within;
            for (const QRectF& rect : selected) {
                within.addRect(rect);
            }
            painter.save();
            // The line is drawn a second time in full and clipped to the selection, so glyphs keep
            // their places and one that is half selected changes colour at the edge.
            painter.setClipPath(within);
            painter.setPen(pal.color(QPalette::HighlightedText));
            shown.draw(painter);
            painter.restore();
        }
        // The place after the last byte belongs to the line too. A cursor beyond the cut of an
        // overlong line is not drawn.
        if (drawCursor && cursor >= shown.start && cursor <= shown.start + size) {
            painter.fillRect(shown.cursorRect(cursor - shown.start), pal.brush(QPalette::Text));
        }
        y += shown.rows * lh;
    }
}

QColor LogView::lineMarkBarColour()
{
    // The waveform's colour of a trigger mark: the same hit, the same mark.
    return QColor(220, 110, 0);
}

QColor LogView::lineMarkTint() const
{
    // A quarter of the bar's colour over the text's background: light on a
    // light palette, dark on a dark one, so the palette's text stays clear.
    const QColor base = palette().color(QPalette::Base);
    const QColor bar = lineMarkBarColour();
    // Three parts background and one part bar, with 2 added to round. Over white the red comes to
    // (765 + 220 + 2) / 4 = 246, and the whole tint to 246, 219, 191.
    const auto mix = [](int a, int b) { return (3 * a + b + 2) / 4; };
    return QColor(mix(base.red(), bar.red()), mix(base.green(), bar.green()),
                  mix(base.blue(), bar.blue()));
}

// Gives the line under a height in the viewport, or -1 in the top margin and below the last line.
// Unlike positionAt() it does not fall back to the nearest line, so empty space shows no tool tip.
qint64 LogView::lineAt(int y) const
{
    const int lh = lineHeight();
    const qint64 lines = store().lineCount();
    int top = Margin;
    if (y < top) {
        return -1;
    }
    if (wrap_ == NoWrap) {
        // A row a line.
        const qint64 line = verticalScrollBar()->value() + (y - top) / lh;
        return line < lines ? line : -1;
    }
    for (qint64 line = verticalScrollBar()->value(); line < lines; ++line) {
        top += rowsOfLine(line) * lh;
        if (y < top) {
            return line;
        }
        // Lines further down are off screen, so the search need not run on through the log.
        if (top > viewport()->height()) {
            break;
        }
    }
    return -1;
}

bool LogView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const qint64 line = lineAt(help->pos().y());
        const QString notes = line >= 0 ? document_->lineMarkNotes(line) : QString();
        if (notes.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), notes, viewport());
        }
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// Finds a position for any point: above the text it is in the top line's first row, below the text
// in the last line's last row. Dragging outside the viewport relies on this.
qint64 LogView::positionAt(const QPoint& point) const
{
    const int lh = lineHeight();
    const qint64 lines = store().lineCount();
    const qreal x = point.x() - Margin + (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    int y = point.y() - Margin;
    for (qint64 line = verticalScrollBar()->value(); line < lines; ++line) {
        const Line l = layLine(line);
        if (y < l.rows * lh || line == lines - 1) {
            // Keeps a point above the first row, or below the rows of the last line, on an
            // existing row.
            const int row = std::clamp(y < 0 ? 0 : y / lh, 0, l.rows - 1);
            const QTextLine textLine = l.layout->lineAt(row);
            const int index = textLine.isValid() ? textLine.xToCursor(x) : 0;
            return l.start + l.toByte(index);
        }
        y -= l.rows * lh;
    }
    return store().size();
}

// In viewport coordinates. A cursor off screen gets a place just above or just below the viewport,
// which saves laying out the lines between.
QRect LogView::cursorRect() const
{
    const int lh = lineHeight();
    const qint64 top = verticalScrollBar()->value();
    const qint64 cursor = cursor_.position();
    const qint64 cursorLine = store().lineOf(cursor);
    if (cursorLine < top) {
        return QRect(Margin, -lh, 1, lh);
    }
    int y = Margin;
    for (qint64 line = top; line < cursorLine; ++line) {
        y += layLine(line).rows * lh;
        if (y > viewport()->height()) {
            return QRect(Margin, viewport()->height(), 1, lh);
        }
    }
    const Line l = layLine(cursorLine);
    const int index = l.toIndex(cursor - l.start);
    const QTextLine textLine = l.layout->lineForTextPosition(index);
    const qreal x = textLine.isValid() ? textLine.cursorToX(index) : 0;
    const int row = textLine.isValid() ? textLine.lineNumber() : 0;
    const int dx = Margin - (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    return QRect(int(x) + dx, y + row * lh, 1, lh);
}

// Whole rows that fit above the note. It goes by the note's size even while the note is hidden, so
// room can be kept for it before it appears.
int LogView::rowsClearOfNote() const
{
    // The note's bottom stands a margin above the viewport's, as the text's
    // first row stands a margin below its top.
    const int clear = viewport()->height() - 1 - note_->sizeHint().height() - 2 * Margin;
    return std::max(1, clear / lineHeight());
}

// The bytes from the top line to the last line that is in view with all its rows. With room for 10
// rows and lines of 4, 4 and 3, the first two count. The top line counts even when it is taller
// than the view.
std::pair<qint64, qint64> LogView::shownRange() const
{
    const qint64 lines = store().lineCount();
    const qint64 top = std::clamp<qint64>(verticalScrollBar()->value(), 0, lines - 1);
    const int rows = noteShown() ? rowsClearOfNote() : visibleRows();
    qint64 last = top;
    int used = 0;
    for (qint64 line = top; line < lines; ++line) {
        used += rowsOfLine(line);
        if (used > rows) {
            break;
        }
        last = line;
    }
    return {store().lineStart(top), store().lineEnd(last)};
}

bool LogView::scrolledAwayFromCursor() const
{
    if (!scrolledFromCursor_) {
        return false;
    }
    const auto [start, end] = shownRange();
    // A selection that merely touches the shown range still counts as in view.
    return cursor_.selectionEnd() < start || cursor_.selectionStart() > end;
}

// Scrolls no further than needed to bring the cursor's line into view, and sideways too when lines
// do not wrap. NoteRoom::Always leaves room for the note even while it is hidden.
void LogView::ensureCursorVisible(NoteRoom room)
{
    QScrollBar* v = verticalScrollBar();
    const qint64 cursor = cursor_.position();
    const qint64 cursorLine = store().lineOf(cursor);
    const int rows = room == NoteRoom::Always || noteShown() ? rowsClearOfNote() : visibleRows();
    if (cursorLine < v->value()) {
        v->setValue(int(cursorLine));
    } else {
        // Rows from the cursor's line back up to the top, as many as fit.
        int used = 0;
        qint64 top = cursorLine;
        for (qint64 line = cursorLine; line >= v->value(); --line) {
            used += layLine(line).rows;
            if (used > rows) {
                break;
            }
            top = line;
        }
        if (top > v->value()) {
            v->setValue(int(top));
        }
    }
    if (wrap_ == NoWrap) {
        QScrollBar* h = horizontalScrollBar();
        const Line l = layLine(cursorLine);
        const int index = l.toIndex(cursor - l.start);
        const QTextLine textLine = l.layout->lineForTextPosition(index);
        const int x = textLine.isValid() ? int(textLine.cursorToX(index)) : 0;
        const int width = textWidth();
        if (x < h->value()) {
            h->setValue(x);
        } else if (x >= h->value() + width) {
            // The range was estimated from the width of '0'; without a higher maximum, setValue()
            // would stop short of the cursor.
            if (h->maximum() < x - width + Margin) {
                h->setMaximum(x - width + Margin);
            }
            h->setValue(x - width + Margin);
        }
    }
    // Cleared last, because the setValue() calls above may have set it through
    // verticalScrollBar_valueChanged.
    scrolledFromCursor_ = false;
    viewport()->update();
}

// ---- cursor movement ----

qint64 LogView::verticalMove(qint64 pos, int rows)
{
    // Moves by screen rows, not by lines, so a wrapped line is crossed one row at a time.
    qint64 line = store().lineOf(pos);
    Line l = layLine(line);
    const int index = l.toIndex(pos - l.start);
    const QTextLine current = l.layout->lineForTextPosition(index);
    // The x of the first step is kept for the steps after it, so passing through a short line does
    // not lose the column.
    if (desiredX_ < 0) {
        desiredX_ = current.isValid() ? int(current.cursorToX(index)) : 0;
    }
    // Counted from the first row of the current line. Going up from row 0 gives -1, and a line of
    // 3 rows above turns that into 2, its last row. Going down from row 2 of 3 gives 3, which
    // becomes row 0 of the next line.
    int target = (current.isValid() ? current.lineNumber() : 0) + rows;
    while (target < 0) {
        if (line == 0) {
            // Past the first or last line the move stops at the outermost row, still at the
            // remembered x.
            target = 0;
            break;
        }
        l = layLine(--line);
        target += l.rows;
    }
    const qint64 last = store().lineCount() - 1;
    while (target >= l.rows) {
        if (line == last) {
            target = l.rows - 1;
            break;
        }
        target -= l.rows;
        l = layLine(++line);
    }
    const QTextLine row = l.layout->lineAt(target);
    return l.start + l.toByte(row.isValid() ? row.xToCursor(desiredX_) : 0);
}

// Does not scroll and leaves desiredX_ alone; both are up to the caller.
void LogView::setCursorPosition(qint64 pos, Move move)
{
    cursor_.setPosition(pos, store().size(), move);
    scrolledFromCursor_ = false;
    restartBlink();
    viewport()->update();
}

void LogView::selectRange(qint64 start, qint64 length)
{
    // The first call puts the anchor at the start, and the second stretches the selection from
    // there, leaving the cursor at its end.
    setCursorPosition(start);
    setCursorPosition(start + length, Move::KeepAnchor);
    ensureCursorVisible(NoteRoom::Always);
}

QString LogView::selectedText() const
{
    return QString::fromUtf8(store().bytes(cursor_.selectionStart(), cursor_.selectionLength()));
}

void LogView::selectAll()
{
    // Without ensureCursorVisible(), so the view stays where the user was reading.
    cursor_.select(0, store().size(), store().size());
    viewport()->update();
}

void LogView::copy()
{
    // With nothing selected, what is on the clipboard stays there.
    if (hasSelection()) {
        QGuiApplication::clipboard()->setText(selectedText());
    }
}

void LogView::cut()
{
    if (readOnly_ || !hasSelection()) {
        return;
    }
    // Copied first, as the removal takes the selected text out of the store.
    copy();
    removeSelection();
}

void LogView::paste()
{
    if (readOnly_) {
        return;
    }
    // Rich text arrives as its plain text.
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (mime != nullptr && mime->hasText()) {
        insertText(mime->text());
    }
}

// ---- editing ----

void LogView::removeSelection()
{
    // Does not look at readOnly_ or at an empty selection, so callers have to. The cursor is moved
    // by the document's edited signal.
    document_->remove(cursor_.selectionStart(), cursor_.selectionLength());
}

void LogView::insertText(const QString& text)
{
    if (readOnly_) {
        return;
    }
    QString lines = text;
    // Pairs before single CRs: the other way round, "a\r\nb" would get two line ends.
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    lines.replace(QChar::LineSeparator, QLatin1Char('\n'));
    if (hasSelection()) {
        removeSelection();
    }
    // The position is read after the removal, since the edited signal has shifted the cursor by
    // then.
    document_->insert(cursor_.position(), lines.toUtf8());
    ensureCursorVisible();
}

void LogView::deleteChar(bool forward)
{
    if (readOnly_) {
        return;
    }
    // Without a selection the neighbouring character is selected and removed the same way. If
    // there is none on that side, the selection stays empty and nothing happens.
    if (!hasSelection()) {
        const qint64 at = cursor_.position();
        const qint64 to =
            forward ? LogCursor::nextChar(store(), at) : LogCursor::previousChar(store(), at);
        cursor_.select(at, to, store().size());
    }
    if (!hasSelection()) {
        return;
    }
    removeSelection();
    ensureCursorVisible();
}

// ---- input ----

bool LogView::event(QEvent* event)
{
    // Accepting the override makes Qt send the key on as an ordinary key press instead of
    // triggering a shortcut. Find is not in the list, so its shortcut still reaches findAction_.
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys the editor uses itself are not window shortcuts while it has focus.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool editing =
            key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Paste) ||
            key->matches(QKeySequence::Cut) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Delete) || key->matches(QKeySequence::MoveToEndOfDocument) ||
            key->matches(QKeySequence::MoveToStartOfDocument) ||
            (!key->text().isEmpty() && key->text().at(0).isPrint() &&
             !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)));
        if (editing) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LogView::keyPressEvent(QKeyEvent* event)
{
    struct Motion
    {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        int kind;
    };
    // Inside this function Line is this enumerator and hides the struct LogView::Line.
    enum
    {
        Char,
        CharBack,
        Line,
        LineBack,
        Home,
        End,
        Start,
        Finish,
        Page,
        PageBack,
        Word,
        WordBack
    };
    static const Motion motions[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Char},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, CharBack},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Line},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, LineBack},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Home},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, End},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Start},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Finish},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, Page},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, PageBack},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, Word},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, WordBack},
    };
    for (const Motion& m : motions) {
        // Each motion has a plain and a selecting key; the selecting one keeps the anchor where it
        // is.
        const bool select = event->matches(m.select);
        if (!select && !event->matches(m.move)) {
            continue;
        }
        const Move how = select ? Move::KeepAnchor : Move::MoveAnchor;
        const qint64 at = cursor_.position();
        qint64 to = at;
        switch (m.kind) {
        case Char:
            to = LogCursor::nextChar(store(), at);
            break;
        case CharBack:
            to = LogCursor::previousChar(store(), at);
            break;
        case Line:
            to = verticalMove(at, 1);
            break;
        case LineBack:
            to = verticalMove(at, -1);
            break;
        case Home:
            to = LogCursor::lineStartOf(store(), at);
            break;
        case End:
            to = LogCursor::lineEndOf(store(), at);
            break;
        case Start:
            to = 0;
            break;
        case Finish:
            to = store().size();
            break;
        case Page:
            to = verticalMove(at, visibleRows());
            break;
        case PageBack:
            to = verticalMove(at, -visibleRows());
            break;
        case Word:
            to = LogCursor::nextWord(store(), at);
            break;
        case WordBack:
            to = LogCursor::previousWord(store(), at);
            break;
        }
        const bool vertical =
            m.kind == Line || m.kind == LineBack || m.kind == Page || m.kind == PageBack;
        const int x = desiredX_;
        setCursorPosition(to, how);
        // verticalMove() has stored the column by now, and vertical motions keep it for the next
        // one. Other motions drop it, so the next vertical move starts from the new place.
        desiredX_ = vertical ? x : -1;
        if (m.kind == Finish) {
            // The end of the log is where new blocks arrive: follow them again.
            follow();
            ensureCursorVisible();
            // ensureCursorVisible() may move the bar, and verticalScrollBar_valueChanged then
            // works out following_ anew. The second call settles it at the bottom.
            follow();
        } else {
            ensureCursorVisible();
        }
        return;
    }
    // Selecting and copying work in a read-only view too; the editing methods below check
    // readOnly_ themselves.
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::Delete)) {
        deleteChar(/*forward=*/true);
    } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) {
        deleteChar(/*forward=*/false);
    } else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !readOnly_) {
        insertText(QStringLiteral("\n"));
    } else if (!readOnly_ && !event->text().isEmpty() &&
               (event->text().at(0).isPrint() || event->text().at(0) == QLatin1Char('\t')) &&
               !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        insertText(event->text());
    } else {
        // Keys not used here go to the base class and are not accepted by this method.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    desiredX_ = -1;
    const qint64 pos = positionAt(event->position().toPoint());
    setCursorPosition(pos, (event->modifiers() & Qt::ShiftModifier) ? Move::KeepAnchor
                                                                    : Move::MoveAnchor);
    // Marks a drag that began in the text, without which mouseMoveEvent leaves the selection
    // alone.
    selecting_ = true;
}

void LogView::mouseMoveEvent(QMouseEvent* event)
{
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const QPoint point = event->position().toPoint();
    QScrollBar* v = verticalScrollBar();
    // Outside the viewport each mouse move scrolls by one line. The position is looked up
    // afterwards, so it is found with the new top line.
    if (point.y() < 0) {
        v->setValue(v->value() - 1);
    } else if (point.y() > viewport()->height()) {
        v->setValue(v->value() + 1);
    }
    setCursorPosition(positionAt(point), Move::KeepAnchor);
}

void LogView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Holds on platforms with a separate selection clipboard, such as X11, where selecting
        // text is enough to offer it for pasting.
        if (hasSelection() && clipboard->supportsSelection()) {
            clipboard->setText(selectedText(), QClipboard::Selection);
        }
    }
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const qint64 pos = positionAt(event->position().toPoint());
    const auto [a, b] = LogCursor::wordAround(store(), pos);
    // The anchor goes to the start of the word and the cursor to its end.
    setCursorPosition(a);
    setCursorPosition(b, Move::KeepAnchor);
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    auto add = [&menu](const QString& text, QKeySequence::StandardKey key, bool enabled) {
        // Text after a tab is shown in the menu's shortcut column. It is a label and sets no
        // shortcut on the action; the keys are handled in keyPressEvent.
        QAction* action = menu.addAction(text + QLatin1Char('\t') +
                                         QKeySequence(key).toString(QKeySequence::NativeText));
        action->setEnabled(enabled);
        return action;
    };
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    const bool canPaste = !readOnly_ && mime != nullptr && mime->hasText();
    QAction* cutAction = add(tr("Cut(&T)"), QKeySequence::Cut, hasSelection() && !readOnly_);
    QAction* copyAction = add(tr("Copy(&C)"), QKeySequence::Copy, hasSelection());
    QAction* pasteAction = add(tr("Paste(&P)"), QKeySequence::Paste, canPaste);
    QAction* deleteAction = menu.addAction(tr("Delete(&D)"));
    deleteAction->setEnabled(hasSelection() && !readOnly_);
    menu.addSeparator();
    QAction* allAction = add(tr("Select All(&A)"), QKeySequence::SelectAll, !store().isEmpty());
    connect(cutAction, &QAction::triggered, this, &LogView::cut);
    connect(copyAction, &QAction::triggered, this, &LogView::copy);
    connect(pasteAction, &QAction::triggered, this, &LogView::paste);
    // Enabled only with a selection, so the direction makes no difference.
    connect(deleteAction, &QAction::triggered, this, [this] { deleteChar(/*forward=*/true); });
    connect(allAction, &QAction::triggered, this, &LogView::selectAll);
    menu.exec(event->globalPos());
}

void LogView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
}

void LogView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    blink_.stop();
    // The cursor is painted only with focus, so this repaint takes it off the screen.
    viewport()->update();
}

void LogView::restartBlink()
{
    // Shown at once, so the cursor does not vanish while it is being moved.
    cursorShown_ = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0) {
        // The flash time covers one showing and one hiding: 1000 ms means a change every 500. At 0
        // or below the cursor stays on without blinking.
        blink_.start(flash / 2, this);
    } else {
        blink_.stop();
    }
}

void LogView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == blink_.timerId()) {
        cursorShown_ = !cursorShown_;
        viewport()->update();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void LogView::inputMethodEvent(QInputMethodEvent* event)
{
    if (readOnly_) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && !hasSelection()) {
            // The input method takes back text around the cursor.
            const qint64 line = store().lineOf(cursor_.position());
            const Line l = layLine(line);
            // The input method counts in UTF-16 units from the cursor. With the cursor at index 5,
            // a start of -2 and a length of 2 select indexes 3 to 5, which go back to bytes
            // through toByte().
            const int at = l.toIndex(cursor_.position() - l.start) + event->replacementStart();
            cursor_.select(l.start + l.toByte(at),
                           l.start + l.toByte(at + event->replacementLength()), store().size());
        }
        // Replaces the selection, be it the user's or the one just made. With an empty commit
        // string this only removes.
        insertText(event->commitString());
    }
    // Text still being composed stays out of the store; layLine draws it at the cursor until it is
    // committed.
    preedit_ = event->preeditString();
    viewport()->update();
    event->accept();
}

QVariant LogView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return !readOnly_;
    case Qt::ImCursorRectangle:
        // cursorRect() is in viewport coordinates, while the query is answered in those of the
        // view.
        return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
    case Qt::ImSurroundingText: {
        // The surrounding text is the cursor's line alone, so positions are given within that
        // line.
        const Line l = layLine(store().lineOf(cursor_.position()));
        if (query == Qt::ImSurroundingText) {
            return l.text;
        }
        const qint64 pos = query == Qt::ImCursorPosition ? cursor_.position() : cursor_.anchor();
        // An anchor in another line is clamped to the start or end of this one.
        return l.toIndex(std::clamp<qint64>(pos - l.start, 0, l.length));
    }
    case Qt::ImCurrentSelection:
        // A very long selection is answered with an empty string, which saves copying much of the
        // log for the input method.
        return cursor_.selectionLength() < MaxShownLineBytes ? selectedText() : QString();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
