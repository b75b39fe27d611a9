// The log view: a scroll area over a LogStore that lays out and draws only the
// lines on screen, so a log of gigabytes scrolls like one of a page. It is an
// editor as the log has always been (typing, paste, delete, the input method,
// selection with mouse and keys, copy, the context menu), while captured
// blocks always go to the end. At the bottom the view follows new blocks;
// scrolled away it stays put and a note tells that new lines wait below
// (Ctrl+End or a click on the note follows again).
//
// The view watches a LogDocument it does not own (the window's, or until it
// is given one, an empty one of its own): the document holds the text and
// tells what changed; the view holds the cursor, the scrolling and what is
// drawn. Positions are byte offsets into the store's UTF-8 text, always on a
// character boundary (LogCursor.h).
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QColor>
#include <QGlyphRun>
#include <QRawFont>
#include <QRgb>
#include <QString>

#include <memory>
#include <utility>

#include "LogCursor.h"
#include "LogDocument.h"
#include "LogSearch.h"
#include "LogStore.h"

class QPushButton;
class QTextLayout;

namespace morvek {
class FindBar;
}

class LogView : public QAbstractScrollArea
{
    Q_OBJECT
    Q_PROPERTY(LineWrapMode lineWrapMode READ lineWrapMode WRITE setLineWrapMode)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)
public:
    enum LineWrapMode
    {
        NoWrap,
        WidgetWidth
    };
    Q_ENUM(LineWrapMode)
    using Move = morvek::LogCursor::Move;

    // Lines longer than this are shown cut; their text stays whole in the store.
    static constexpr qint64 MaxShownLineBytes = qint64(64) << 10;
    // Room around the text, as the plain text editor leaves it.
    static constexpr int TextMargin = 4;
    // The background of the find bar's matches.
    static constexpr QRgb MarkColour = qRgb(255, 230, 80);

    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    // The document shown; nullptr puts the view's own empty one back. A
    // document that goes away leaves the view with its own, too.
    void setDocument(morvek::LogDocument* document);
    morvek::LogDocument* document() const { return document_; }
    morvek::LogStore& store() { return document_->store(); }
    const morvek::LogStore& store() const { return document_->store(); }
    // The options of the document's stores (see LogDocument).
    void setStoreOptions(const morvek::LogStore::Options& options);
    const morvek::LogStore::Options& storeOptions() const { return document_->storeOptions(); }

    // A captured block, at the end whatever the cursor does.
    void appendCaptured(QStringView text);
    void appendCapturedUtf8(QByteArrayView utf8);
    // A file is being read into the document: the view stays at the top.
    bool isLoading() const { return document_->isLoading(); }

    QString toPlainText() const;
    void setPlainText(const QString& text);
    void clear();
    qint64 lineCount() const { return store().lineCount(); }
    // How many rows `line` takes on screen (more than one when wrapped).
    int rowsOfLine(qint64 line) const;

    LineWrapMode lineWrapMode() const { return wrap_; }
    void setLineWrapMode(LineWrapMode mode);
    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly);

    qint64 cursorPosition() const { return cursor_.position(); }
    qint64 anchorPosition() const { return cursor_.anchor(); }
    const morvek::LogCursor& cursor() const { return cursor_; }
    void setCursorPosition(qint64 pos, Move move = Move::MoveAnchor);
    bool hasSelection() const { return cursor_.hasSelection(); }
    QString selectedText() const;
    // Replaces the selection (or inserts at the cursor), as typing does.
    void insertText(const QString& text);

    // The text changed since setModified(false) (captures count, too).
    bool isModified() const { return document_->isModified(); }
    void setModified(bool modified);

    // At the bottom and following new blocks.
    bool isFollowing() const { return following_; }
    // New lines arrived while the view was scrolled away.
    bool newLinesWaiting() const { return waiting_; }
    // Back to the bottom, following new blocks again.
    void follow();
    // The note shown while new lines wait below.
    QPushButton* waitingNote() const { return note_; }

    // The matches marked on screen; an invalid matcher marks none.
    void setMarks(const morvek::LogMatcher& matcher);
    // The document's line marks (LogDocument::LineMark) are drawn as a bar
    // in the text's margin and the line's background tinted, in colours
    // that keep the text readable on a dark palette as on a light one; the
    // marks' notes are the line's tooltip.
    static constexpr int LineMarkBarWidth = 3;
    static QColor lineMarkBarColour();
    QColor lineMarkTint() const;
    // The line shown at `y` in the viewport; -1 above the first or below
    // the last.
    qint64 lineAt(int y) const;
    // Selects [start, start+length) and scrolls it into view, clear of the
    // note's place: the note may come with the next block.
    void selectRange(qint64 start, qint64 length);
    // The whole lines on screen that the note leaves clear: [first, second)
    // in bytes, from the start of the top line to the end of the last one.
    std::pair<qint64, qint64> shownRange() const;
    // The view was scrolled since the cursor was last placed, and the
    // selection (or the cursor) is not among the lines shown: what the user
    // looks at is the view, not the cursor.
    bool scrolledAwayFromCursor() const;

    // The find bar under the view (Ctrl+F shows it).
    morvek::FindBar* findBar() const { return findBar_; }
    QAction* findAction() const { return findAction_; }
    // Places the find bar under the text and the note over its bottom.
    void layOutChildren();

public slots:
    void copy();
    void cut();
    void paste();
    void selectAll();

signals:
    void modificationChanged(bool modified);
    // Edits, loads and clears: anything but a captured block at the end.
    void textEdited();
    // A captured block arrived.
    void textAppended();

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void changeEvent(QEvent* event) override;

private:
    struct Line;
    Line layLine(qint64 line) const;
    struct Shown;
    // `line` as it is drawn with its top left at `origin`.
    Shown showLine(qint64 line, QPointF origin) const;
    int lineHeight() const;
    // The advance of every printable ASCII character, or 0 when the face is
    // not fixed-pitch for them.
    qreal asciiAdvance() const;
    // Whether a line of `bytes` printable ASCII characters fits the width.
    bool fitsOneRow(qint64 bytes) const;
    // The face's glyphs for printable ASCII; not valid when one is missing.
    const QRawFont& asciiGlyphs() const;
    QGlyphRun asciiRun(const QByteArray& bytes, qint64 first, qint64 last, qreal advance) const;
    int textWidth() const;
    qint64 maxTopLine() const;
    int visibleRows() const;
    void updateScrollBars();
    void updateNote();
    qint64 positionAt(const QPoint& point) const;
    QRect cursorRect() const;
    bool noteShown() const { return waiting_ && !following_; }
    // The rows above the note's place.
    int rowsClearOfNote() const;
    enum class NoteRoom
    {
        WhenShown, // keep the cursor clear of the note while it is there
        Always,    // and of its place, where it may come with the next block
    };
    void ensureCursorVisible(NoteRoom room = NoteRoom::WhenShown);
    qint64 verticalMove(qint64 pos, int rows);
    void removeSelection();
    void deleteChar(bool forward);
    void watch(morvek::LogDocument* document);
    // What the document tells.
    void document_reset();
    void document_appended(qint64 oldEnd, bool captured);
    void document_edited(qint64 pos, qint64 removed, qint64 inserted);
    void document_destroyed();
    // A new text from the top: cursor, scrolling and following start afresh.
    void showNewText();
    void restartBlink();
    void verticalScrollBar_valueChanged(int value);

    // The document watched, and the view's own for when it was given none.
    morvek::LogDocument* document_ = nullptr;
    std::unique_ptr<morvek::LogDocument> own_;
    LineWrapMode wrap_ = NoWrap;
    bool readOnly_ = false;
    morvek::LogCursor cursor_;
    int desiredX_ = -1;
    bool following_ = true;
    bool waiting_ = false;
    bool settingScroll_ = false;
    // Scrolled (by the user) since the cursor was last placed or shown.
    bool scrolledFromCursor_ = false;
    mutable qreal asciiAdvance_ = -1;
    mutable bool glyphsKnown_ = false;
    mutable QRawFont glyphFont_;
    mutable QList<quint32> glyphIndexes_;
    // The face's ascent, where the glyphs' baseline stands below a row's top.
    mutable qreal glyphAscent_ = 0;
    bool selecting_ = false;
    bool cursorShown_ = true;
    QString preedit_;
    QBasicTimer blink_;
    morvek::LogMatcher marks_;
    QPushButton* note_ = nullptr;
    morvek::FindBar* findBar_ = nullptr;
    QAction* findAction_ = nullptr;
};
