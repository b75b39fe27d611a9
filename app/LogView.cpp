#include "LogView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <climits>

#include "FindBar.h"

namespace {
// Room around the text, as the plain text editor leaves it.
constexpr int Margin = 4;
// Word moves and double clicks look this far at most, so a line of megabytes
// without a space cannot hold up the window.
constexpr int WordScanLimit = 4096;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isWordByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') ||
           (u >= 'a' && u <= 'z') || u == '_';
}
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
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
    bool ascii = true;
    int rows = 1;
    std::shared_ptr<QTextLayout> layout;

    int toIndex(qint64 byte) const
    {
        byte = std::clamp<qint64>(byte, 0, length);
        return ascii ? int(byte) : int(QString::fromUtf8(bytes.left(qsizetype(byte))).size());
    }
    qint64 toByte(int index) const
    {
        index = std::clamp(index, 0, int(text.size()));
        return ascii ? index : QStringView(text).left(index).toUtf8().size();
    }
};

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent)
{
    store_ = makeStore();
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
    note_->setFocusPolicy(Qt::NoFocus);
    note_->hide();
    connect(note_, &QPushButton::clicked, this, &LogView::follow);

    findBar_ = new morvek::FindBar(this);
    findBar_->hide();
    findAction_ = new QAction(tr("Find(&F)"), this);
    findAction_->setObjectName(QStringLiteral("actionFind"));
    findAction_->setShortcut(QKeySequence::Find);
    findAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(findAction_);
    connect(findAction_, &QAction::triggered, findBar_, &morvek::FindBar::open);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            &LogView::verticalScrollBar_valueChanged);
    updateScrollBars();
}

LogView::~LogView() = default;

std::unique_ptr<morvek::LogStore> LogView::makeStore() const
{
    return std::make_unique<morvek::LogStore>(storeOptions_);
}

void LogView::setStoreOptions(const morvek::LogStore::Options& options)
{
    storeOptions_ = options;
    if (store_->isEmpty()) {
        store_ = makeStore();
    }
}

std::unique_ptr<morvek::LogStore> LogView::replaceStore(std::unique_ptr<morvek::LogStore> store)
{
    std::swap(store, store_);
    showNewText();
    return store;
}

void LogView::showNewText()
{
    cursor_ = anchor_ = 0;
    preedit_.clear();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    // At the top; following when all of it fits.
    following_ = false;
    waiting_ = false;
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
    if (utf8.isEmpty()) {
        return;
    }
    if (loading_) {
        heldBlocks_ += utf8;
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->append(utf8);
    // A cursor at the end stays at the end, as it does in a text editor.
    if (cursor_ == oldEnd) {
        cursor_ = store_->size();
    }
    if (anchor_ == oldEnd) {
        anchor_ = store_->size();
    }
    if (!following_) {
        waiting_ = true;
    }
    setModified(true);
    updateScrollBars();
    updateNote();
    viewport()->update();
    emit textAppended();
}

std::unique_ptr<morvek::LogStore> LogView::beginLoad(std::unique_ptr<morvek::LogStore> store)
{
    std::swap(store, store_);
    showNewText();
    loading_ = true;
    return store;
}

void LogView::appendLoaded(QByteArrayView utf8)
{
    store_->append(utf8);
    updateScrollBars();
    viewport()->update();
    emit textAppended();
}

void LogView::endLoad()
{
    loading_ = false;
    QByteArray held;
    held.swap(heldBlocks_);
    appendCapturedUtf8(held);
}

QString LogView::toPlainText() const
{
    return QString::fromUtf8(store_->bytes(0, store_->size()));
}

void LogView::setPlainText(const QString& text)
{
    store_->clear();
    store_->append(text.toUtf8());
    setModified(false);
    showNewText();
}

void LogView::clear()
{
    setPlainText(QString());
}

int LogView::rowsOfLine(qint64 line) const
{
    if (wrap_ == WidgetWidth && preedit_.isEmpty() && asciiAdvance() > 0) {
        // A line of printable ASCII that fits the width is one row: no
        // layout needed for that (a block brings hundreds of new lines, and
        // the bottom ones are counted for the scroll range after each).
        const qint64 start = store_->lineStart(line);
        const qint64 length = store_->lineEnd(line) - start;
        if (fitsOneRow(length) && isPrintableAscii(store_->bytes(start, length))) {
            return 1;
        }
    }
    return layLine(line).rows;
}

bool LogView::fitsOneRow(qint64 bytes) const
{
    // A column to spare for the rounding of the advances.
    return qreal(bytes + 1) * asciiAdvance() <= qreal(textWidth());
}

void LogView::setModified(bool modified)
{
    if (modified_ == modified) {
        return;
    }
    modified_ = modified;
    emit modificationChanged(modified);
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
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    viewport()->update();
}

void LogView::setMarks(const morvek::LogMatcher& matcher)
{
    marks_ = matcher;
    viewport()->update();
}

// ---- layout ----

int LogView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::textWidth() const
{
    return std::max(1, viewport()->width() - 2 * Margin);
}

int LogView::visibleRows() const
{
    return std::max(1, (viewport()->height() - 2 * Margin) / lineHeight());
}

LogView::Line LogView::layLine(qint64 line) const
{
    Line l;
    l.line = line;
    l.start = store_->lineStart(line);
    const qint64 full = store_->lineEnd(line) - l.start;
    l.length = std::min(full, MaxShownLineBytes);
    while (l.length < full && l.length > 0 && isContinuation(store_->byteAt(l.start + l.length))) {
        --l.length;
    }
    l.bytes = store_->bytes(l.start, l.length);
    l.text = QString::fromUtf8(l.bytes);
    l.ascii = l.text.size() == l.bytes.size();
    l.layout = std::make_shared<QTextLayout>(l.text, font(), viewport());
    QTextOption option;
    option.setWrapMode(wrap_ == WidgetWidth ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                            : QTextOption::NoWrap);
    l.layout->setTextOption(option);
    l.layout->setCacheEnabled(true);
    if (!preedit_.isEmpty() && cursor_ >= l.start && cursor_ <= l.start + l.length) {
        l.layout->setPreeditArea(l.toIndex(cursor_ - l.start), preedit_);
    }
    const int lh = lineHeight();
    int rows = 0;
    l.layout->beginLayout();
    for (;;) {
        QTextLine row = l.layout->createLine();
        if (!row.isValid()) {
            break;
        }
        row.setLineWidth(wrap_ == WidgetWidth ? textWidth() : INT_MAX / 256);
        row.setPosition(QPointF(0, rows * lh));
        ++rows;
    }
    l.layout->endLayout();
    l.rows = std::max(1, rows);
    return l;
}

qint64 LogView::maxTopLine() const
{
    const qint64 lines = store_->lineCount();
    const int rows = visibleRows();
    if (wrap_ == NoWrap) {
        return std::max<qint64>(0, lines - rows);
    }
    int used = 0;
    for (qint64 line = lines - 1; line >= 0; --line) {
        used += rowsOfLine(line);
        if (used > rows) {
            return std::min(line + 1, lines - 1);
        }
    }
    return 0;
}

void LogView::updateScrollBars()
{
    settingScroll_ = true;
    QScrollBar* v = verticalScrollBar();
    v->setRange(0, int(std::min<qint64>(maxTopLine(), INT_MAX)));
    v->setPageStep(visibleRows());
    v->setSingleStep(1);
    QScrollBar* h = horizontalScrollBar();
    if (wrap_ == NoWrap) {
        const qint64 width = std::min<qint64>(
            store_->longestLine() * fontMetrics().horizontalAdvance(QLatin1Char('0')) + 2 * Margin,
            INT_MAX / 2);
        h->setRange(0, int(std::max<qint64>(0, width - viewport()->width())));
        h->setPageStep(viewport()->width());
        h->setSingleStep(std::max(1, fontMetrics().horizontalAdvance(QLatin1Char('0')) * 2));
    } else {
        h->setRange(0, 0);
    }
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
        findBar_->fitTo(width() - 2 * frameWidth());
        const int height = findBar_->sizeHint().height();
        setViewportMargins(0, 0, 0, height);
        const QRect area = viewport()->geometry();
        findBar_->setGeometry(area.left(), area.bottom() + 1, area.width(), height);
    } else {
        setViewportMargins(0, 0, 0, 0);
    }
    updateScrollBars();
    updateNote();
}

qreal LogView::asciiAdvance() const
{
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

const QRawFont& LogView::asciiGlyphs() const
{
    if (!glyphsKnown_) {
        glyphsKnown_ = true;
        glyphFont_ = QRawFont::fromFont(font(), QFontDatabase::Latin);
        QString printable;
        for (char c = 0x20; c < 0x7F; ++c) {
            printable += QLatin1Char(c);
        }
        const QList<quint32> indexes = glyphFont_.glyphIndexesForString(printable);
        // A face without every printable character takes the general way.
        if (indexes.size() != printable.size() ||
            std::any_of(indexes.begin() + 1, indexes.end(), [](quint32 i) { return i == 0; })) {
            glyphFont_ = QRawFont();
        }
        glyphIndexes_ = indexes;
    }
    return glyphFont_;
}

QGlyphRun LogView::asciiRun(const QByteArray& bytes, qint64 first, qint64 last, qreal advance) const
{
    QList<quint32> indexes;
    QList<QPointF> positions;
    indexes.reserve(last - first);
    positions.reserve(last - first);
    for (qint64 i = first; i < last; ++i) {
        indexes.append(glyphIndexes_[static_cast<unsigned char>(bytes[i]) - 0x20]);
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
        asciiAdvance_ = -1;
        glyphsKnown_ = false;
        updateScrollBars();
        viewport()->update();
    }
}

void LogView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int lh = lineHeight();
    const int height = viewport()->height();
    const qreal x = Margin - (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    const qint64 selStart = std::min(cursor_, anchor_);
    const qint64 selEnd = std::max(cursor_, anchor_);
    const QPalette& pal = palette();
    QTextCharFormat selected;
    selected.setBackground(pal.brush(QPalette::Highlight));
    selected.setForeground(pal.brush(QPalette::HighlightedText));
    QTextCharFormat marked;
    marked.setBackground(QColor(255, 230, 80));
    const bool drawCursor = hasFocus() && cursorShown_ && !readOnly_;

    // Lines of printable ASCII in a fixed-pitch face (all the captured text)
    // are drawn as they are: no layout to make, a column is an advance.
    // So are those that fit the width when word wrap is on.
    const qreal advance = asciiGlyphs().isValid() ? asciiAdvance() : 0;
    const QFontMetricsF metrics(font());
    const QColor markColour(255, 230, 80);

    int y = Margin;
    const qint64 lines = store_->lineCount();
    for (qint64 line = verticalScrollBar()->value(); line < lines && y < height; ++line) {
        if (advance > 0) {
            const qint64 start = store_->lineStart(line);
            const qint64 end = store_->lineEnd(line);
            const QByteArray bytes = store_->bytes(start, std::min(end - start, MaxShownLineBytes));
            const bool composing = !preedit_.isEmpty() && cursor_ >= start && cursor_ <= end;
            if (!composing && (wrap_ == NoWrap || fitsOneRow(bytes.size())) &&
                isPrintableAscii(bytes)) {
                auto columns = [&](qint64 from, qint64 to) {
                    return QRectF(x + qreal(from) * advance, y, qreal(to - from) * advance, lh);
                };
                if (marks_.isValid()) {
                    int count = 0;
                    marks_.forEachMatch(bytes, [&](qint64 at, qint64 length) {
                        painter.fillRect(columns(at, at + length), markColour);
                        return ++count < 10000;
                    });
                }
                const qint64 lo = std::clamp<qint64>(selStart - start, 0, bytes.size());
                const qint64 hi = std::clamp<qint64>(selEnd - start, 0, bytes.size());
                // Only the columns on screen.
                const qint64 first =
                    std::clamp<qint64>(qint64((Margin - x) / advance) - 1, 0, bytes.size());
                const qint64 last = std::clamp<qint64>(
                    qint64((viewport()->width() - x) / advance) + 2, first, bytes.size());
                const QGlyphRun run = asciiRun(bytes, first, last, advance);
                const QPointF baseline(x, y + metrics.ascent());
                painter.setPen(pal.color(QPalette::Text));
                if (lo < hi) {
                    painter.fillRect(columns(lo, hi), pal.brush(QPalette::Highlight));
                }
                painter.drawGlyphRun(baseline, run);
                if (lo < hi) {
                    painter.save();
                    painter.setClipRect(columns(lo, hi));
                    painter.setPen(pal.color(QPalette::HighlightedText));
                    painter.drawGlyphRun(baseline, run);
                    painter.restore();
                }
                if (drawCursor && cursor_ >= start && cursor_ <= start + bytes.size()) {
                    painter.fillRect(QRectF(x + qreal(cursor_ - start) * advance, y, 1, lh),
                                     pal.brush(QPalette::Text));
                }
                y += lh;
                continue;
            }
        }
        const Line l = layLine(line);
        QList<QTextLayout::FormatRange> formats;
        if (marks_.isValid()) {
            marks_.forEachMatch(l.bytes, [&](qint64 start, qint64 length) {
                QTextLayout::FormatRange range;
                range.start = l.toIndex(start);
                range.length = l.toIndex(start + length) - range.start;
                range.format = marked;
                formats.append(range);
                return formats.size() < 10000;
            });
        }
        const qint64 lo = std::max(selStart, l.start);
        const qint64 hi = std::min(selEnd, l.start + l.length);
        if (lo < hi) {
            QTextLayout::FormatRange range;
            range.start = l.toIndex(lo - l.start);
            range.length = l.toIndex(hi - l.start) - range.start;
            range.format = selected;
            formats.append(range);
        }
        l.layout->draw(&painter, QPointF(x, y), formats);
        if (drawCursor && cursor_ >= l.start && cursor_ <= l.start + l.length &&
            store_->lineOf(cursor_) == line) {
            l.layout->drawCursor(&painter, QPointF(x, y), l.toIndex(cursor_ - l.start), 1);
        }
        y += l.rows * lh;
    }
}

qint64 LogView::positionAt(const QPoint& point) const
{
    const int lh = lineHeight();
    const qint64 lines = store_->lineCount();
    const qreal x = point.x() - Margin + (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    int y = point.y() - Margin;
    for (qint64 line = verticalScrollBar()->value(); line < lines; ++line) {
        const Line l = layLine(line);
        if (y < l.rows * lh || line == lines - 1) {
            const int row = std::clamp(y < 0 ? 0 : y / lh, 0, l.rows - 1);
            const QTextLine textLine = l.layout->lineAt(row);
            const int index = textLine.isValid() ? textLine.xToCursor(x) : 0;
            return l.start + l.toByte(index);
        }
        y -= l.rows * lh;
    }
    return store_->size();
}

QRect LogView::cursorRect() const
{
    const int lh = lineHeight();
    const qint64 top = verticalScrollBar()->value();
    const qint64 cursorLine = store_->lineOf(cursor_);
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
    const int index = l.toIndex(cursor_ - l.start);
    const QTextLine textLine = l.layout->lineForTextPosition(index);
    const qreal x = textLine.isValid() ? textLine.cursorToX(index) : 0;
    const int row = textLine.isValid() ? textLine.lineNumber() : 0;
    const int dx = Margin - (wrap_ == NoWrap ? horizontalScrollBar()->value() : 0);
    return QRect(int(x) + dx, y + row * lh, 1, lh);
}

int LogView::rowsClearOfNote() const
{
    // The note's bottom stands a margin above the viewport's, as the text's
    // first row stands a margin below its top.
    const int clear = viewport()->height() - 1 - note_->sizeHint().height() - 2 * Margin;
    return std::max(1, clear / lineHeight());
}

std::pair<qint64, qint64> LogView::shownRange() const
{
    const qint64 lines = store_->lineCount();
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
    return {store_->lineStart(top), store_->lineEnd(last)};
}

bool LogView::scrolledAwayFromCursor() const
{
    if (!scrolledFromCursor_) {
        return false;
    }
    const auto [start, end] = shownRange();
    return std::max(cursor_, anchor_) < start || std::min(cursor_, anchor_) > end;
}

void LogView::ensureCursorVisible(NoteRoom room)
{
    QScrollBar* v = verticalScrollBar();
    const qint64 cursorLine = store_->lineOf(cursor_);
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
        const int index = l.toIndex(cursor_ - l.start);
        const QTextLine textLine = l.layout->lineForTextPosition(index);
        const int x = textLine.isValid() ? int(textLine.cursorToX(index)) : 0;
        const int width = textWidth();
        if (x < h->value()) {
            h->setValue(x);
        } else if (x >= h->value() + width) {
            if (h->maximum() < x - width + Margin) {
                h->setMaximum(x - width + Margin);
            }
            h->setValue(x - width + Margin);
        }
    }
    scrolledFromCursor_ = false;
    viewport()->update();
}

// ---- cursor movement ----

qint64 LogView::nextChar(qint64 pos) const
{
    const qint64 size = store_->size();
    if (pos >= size) {
        return size;
    }
    ++pos;
    while (pos < size && isContinuation(store_->byteAt(pos))) {
        ++pos;
    }
    return pos;
}

qint64 LogView::previousChar(qint64 pos) const
{
    if (pos <= 0) {
        return 0;
    }
    --pos;
    while (pos > 0 && isContinuation(store_->byteAt(pos))) {
        --pos;
    }
    return pos;
}

qint64 LogView::nextWord(qint64 pos) const
{
    const qint64 size = store_->size();
    const qint64 from = pos;
    int steps = 0;
    while (pos < size && !isSpace(store_->byteAt(pos)) && ++steps < WordScanLimit) {
        pos = nextChar(pos);
    }
    while (pos < size && isSpace(store_->byteAt(pos)) && store_->byteAt(pos) != '\n' &&
           ++steps < WordScanLimit) {
        ++pos;
    }
    return pos == from ? nextChar(pos) : pos;
}

qint64 LogView::previousWord(qint64 pos) const
{
    const qint64 from = pos;
    int steps = 0;
    while (pos > 0 && isSpace(store_->byteAt(pos - 1)) && store_->byteAt(pos - 1) != '\n' &&
           ++steps < WordScanLimit) {
        --pos;
    }
    while (pos > 0 && !isSpace(store_->byteAt(pos - 1)) && ++steps < WordScanLimit) {
        pos = previousChar(pos);
    }
    return pos == from ? previousChar(pos) : pos;
}

qint64 LogView::verticalMove(qint64 pos, int rows)
{
    qint64 line = store_->lineOf(pos);
    Line l = layLine(line);
    const int index = l.toIndex(pos - l.start);
    const QTextLine current = l.layout->lineForTextPosition(index);
    if (desiredX_ < 0) {
        desiredX_ = current.isValid() ? int(current.cursorToX(index)) : 0;
    }
    int target = (current.isValid() ? current.lineNumber() : 0) + rows;
    while (target < 0) {
        if (line == 0) {
            target = 0;
            break;
        }
        l = layLine(--line);
        target += l.rows;
    }
    const qint64 last = store_->lineCount() - 1;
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

void LogView::setCursorPosition(qint64 pos, Move move)
{
    cursor_ = std::clamp<qint64>(pos, 0, store_->size());
    if (move == Move::MoveAnchor) {
        anchor_ = cursor_;
    }
    scrolledFromCursor_ = false;
    restartBlink();
    viewport()->update();
}

void LogView::selectRange(qint64 start, qint64 length)
{
    setCursorPosition(start);
    setCursorPosition(start + length, Move::KeepAnchor);
    ensureCursorVisible(NoteRoom::Always);
}

QString LogView::selectedText() const
{
    const qint64 a = std::min(cursor_, anchor_);
    return QString::fromUtf8(store_->bytes(a, std::max(cursor_, anchor_) - a));
}

void LogView::selectAll()
{
    anchor_ = 0;
    cursor_ = store_->size();
    viewport()->update();
}

void LogView::copy()
{
    if (hasSelection()) {
        QGuiApplication::clipboard()->setText(selectedText());
    }
}

void LogView::cut()
{
    if (readOnly_ || !hasSelection()) {
        return;
    }
    copy();
    removeSelection();
    textChanged();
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
    const qint64 a = std::min(cursor_, anchor_);
    const qint64 b = std::max(cursor_, anchor_);
    store_->remove(a, b - a);
    cursor_ = anchor_ = a;
}

void LogView::insertText(const QString& text)
{
    if (readOnly_) {
        return;
    }
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    lines.replace(QChar::LineSeparator, QLatin1Char('\n'));
    if (hasSelection()) {
        removeSelection();
    }
    const QByteArray utf8 = lines.toUtf8();
    store_->insert(cursor_, utf8);
    cursor_ += utf8.size();
    anchor_ = cursor_;
    textChanged();
    ensureCursorVisible();
}

void LogView::deleteChar(bool forward)
{
    if (readOnly_) {
        return;
    }
    if (!hasSelection()) {
        if (forward) {
            cursor_ = nextChar(cursor_);
        } else {
            anchor_ = cursor_;
            cursor_ = previousChar(cursor_);
        }
    }
    if (!hasSelection()) {
        return;
    }
    removeSelection();
    textChanged();
    ensureCursorVisible();
}

void LogView::textChanged()
{
    setModified(true);
    desiredX_ = -1;
    updateScrollBars();
    viewport()->update();
    restartBlink();
    emit textEdited();
}

// ---- input ----

bool LogView::event(QEvent* event)
{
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
        const bool select = event->matches(m.select);
        if (!select && !event->matches(m.move)) {
            continue;
        }
        const Move how = select ? Move::KeepAnchor : Move::MoveAnchor;
        qint64 to = cursor_;
        switch (m.kind) {
        case Char:
            to = nextChar(cursor_);
            break;
        case CharBack:
            to = previousChar(cursor_);
            break;
        case Line:
            to = verticalMove(cursor_, 1);
            break;
        case LineBack:
            to = verticalMove(cursor_, -1);
            break;
        case Home:
            to = store_->lineStart(store_->lineOf(cursor_));
            break;
        case End:
            to = store_->lineEnd(store_->lineOf(cursor_));
            break;
        case Start:
            to = 0;
            break;
        case Finish:
            to = store_->size();
            break;
        case Page:
            to = verticalMove(cursor_, visibleRows());
            break;
        case PageBack:
            to = verticalMove(cursor_, -visibleRows());
            break;
        case Word:
            to = nextWord(cursor_);
            break;
        case WordBack:
            to = previousWord(cursor_);
            break;
        }
        const bool vertical =
            m.kind == Line || m.kind == LineBack || m.kind == Page || m.kind == PageBack;
        const int x = desiredX_;
        setCursorPosition(to, how);
        desiredX_ = vertical ? x : -1;
        if (m.kind == Finish) {
            // The end of the log is where new blocks arrive: follow them again.
            follow();
            ensureCursorVisible();
            follow();
        } else {
            ensureCursorVisible();
        }
        return;
    }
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
    selecting_ = true;
}

void LogView::mouseMoveEvent(QMouseEvent* event)
{
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const QPoint point = event->position().toPoint();
    QScrollBar* v = verticalScrollBar();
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
    qint64 a = pos;
    qint64 b = pos;
    const qint64 size = store_->size();
    while (a > 0 && pos - a < WordScanLimit && isWordByte(store_->byteAt(a - 1))) {
        --a;
    }
    while (b < size && b - pos < WordScanLimit && isWordByte(store_->byteAt(b))) {
        ++b;
    }
    // Not in the middle of a character.
    while (a > 0 && isContinuation(store_->byteAt(a))) {
        --a;
    }
    while (b < size && isContinuation(store_->byteAt(b))) {
        ++b;
    }
    setCursorPosition(a);
    setCursorPosition(b, Move::KeepAnchor);
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    auto add = [&menu](const QString& text, QKeySequence::StandardKey key, bool enabled) {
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
    QAction* allAction = add(tr("Select All(&A)"), QKeySequence::SelectAll, !store_->isEmpty());
    connect(cutAction, &QAction::triggered, this, &LogView::cut);
    connect(copyAction, &QAction::triggered, this, &LogView::copy);
    connect(pasteAction, &QAction::triggered, this, &LogView::paste);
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
    viewport()->update();
}

void LogView::restartBlink()
{
    cursorShown_ = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0) {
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
            const qint64 line = store_->lineOf(cursor_);
            const Line l = layLine(line);
            const int at = l.toIndex(cursor_ - l.start) + event->replacementStart();
            anchor_ = l.start + l.toByte(at);
            cursor_ = l.start + l.toByte(at + event->replacementLength());
        }
        insertText(event->commitString());
    }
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
        return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
    case Qt::ImSurroundingText: {
        const Line l = layLine(store_->lineOf(cursor_));
        if (query == Qt::ImSurroundingText) {
            return l.text;
        }
        const qint64 pos = query == Qt::ImCursorPosition ? cursor_ : anchor_;
        return l.toIndex(std::clamp<qint64>(pos - l.start, 0, l.length));
    }
    case Qt::ImCurrentSelection:
        return std::abs(cursor_ - anchor_) < MaxShownLineBytes ? selectedText() : QString();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
