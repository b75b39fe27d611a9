// The log view: a scroll area over a LogStore that lays out and draws only the
// lines on screen, so a log of gigabytes scrolls like one of a page. It is an
// editor as the log has always been (typing, paste, delete, the input method,
// selection with mouse and keys, copy, the context menu), while captured
// blocks always go to the end. At the bottom the view follows new blocks;
// scrolled away it stays put and a note tells that new lines wait below
// (Ctrl+End or a click on the note follows again).
//
// Positions are byte offsets into the store's UTF-8 text, always on a
// character boundary.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QGlyphRun>
#include <QRawFont>
#include <QString>

#include <memory>
#include <utility>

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
    enum class Move
    {
        MoveAnchor,
        KeepAnchor
    };

    // Lines longer than this are shown cut; their text stays whole in the store.
    static constexpr qint64 MaxShownLineBytes = qint64(64) << 10;

    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    morvek::LogStore& store() { return *store_; }
    const morvek::LogStore& store() const { return *store_; }
    // Puts `store` behind the view and hands back the one it had.
    std::unique_ptr<morvek::LogStore> replaceStore(std::unique_ptr<morvek::LogStore> store);
    // The options that new stores of this view are made with (tests make the
    // RAM budget small).
    void setStoreOptions(const morvek::LogStore::Options& options);
    morvek::LogStore::Options storeOptions() const { return storeOptions_; }
    std::unique_ptr<morvek::LogStore> makeStore() const;

    // A captured block, at the end whatever the cursor does.
    void appendCaptured(QStringView text);
    void appendCapturedUtf8(QByteArrayView utf8);

    // A file being read into a new store: its text goes in with
    // appendLoaded() (an empty one shows what the reader put in the store
    // itself), the view stays at the top, and captured blocks wait
    // until endLoad(), which puts them after the file's text (or, when the
    // load was given up and the old store is back, after the old text).
    // Hands back the store it had.
    std::unique_ptr<morvek::LogStore> beginLoad(std::unique_ptr<morvek::LogStore> store);
    void appendLoaded(QByteArrayView utf8);
    void endLoad();
    bool isLoading() const { return loading_; }

    QString toPlainText() const;
    void setPlainText(const QString& text);
    void clear();
    qint64 lineCount() const { return store_->lineCount(); }
    // How many rows `line` takes on screen (more than one when wrapped).
    int rowsOfLine(qint64 line) const;

    LineWrapMode lineWrapMode() const { return wrap_; }
    void setLineWrapMode(LineWrapMode mode);
    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly);

    qint64 cursorPosition() const { return cursor_; }
    qint64 anchorPosition() const { return anchor_; }
    void setCursorPosition(qint64 pos, Move move = Move::MoveAnchor);
    bool hasSelection() const { return cursor_ != anchor_; }
    QString selectedText() const;
    // Replaces the selection (or inserts at the cursor), as typing does.
    void insertText(const QString& text);

    // The text changed since setModified(false) (captures count, too).
    bool isModified() const { return modified_; }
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
    qint64 nextChar(qint64 pos) const;
    qint64 previousChar(qint64 pos) const;
    qint64 nextWord(qint64 pos) const;
    qint64 previousWord(qint64 pos) const;
    qint64 verticalMove(qint64 pos, int rows);
    void removeSelection();
    void deleteChar(bool forward);
    void textChanged();
    // A new text from the top: cursor, scrolling and following start afresh.
    void showNewText();
    void restartBlink();
    void verticalScrollBar_valueChanged(int value);

    std::unique_ptr<morvek::LogStore> store_;
    morvek::LogStore::Options storeOptions_;
    LineWrapMode wrap_ = NoWrap;
    bool readOnly_ = false;
    qint64 cursor_ = 0;
    qint64 anchor_ = 0;
    int desiredX_ = -1;
    bool modified_ = false;
    bool following_ = true;
    bool waiting_ = false;
    bool settingScroll_ = false;
    // Scrolled (by the user) since the cursor was last placed or shown.
    bool scrolledFromCursor_ = false;
    bool loading_ = false;
    mutable qreal asciiAdvance_ = -1;
    mutable bool glyphsKnown_ = false;
    mutable QRawFont glyphFont_;
    mutable QList<quint32> glyphIndexes_;
    QByteArray heldBlocks_;
    bool selecting_ = false;
    bool cursorShown_ = true;
    QString preedit_;
    QBasicTimer blink_;
    morvek::LogMatcher marks_;
    QPushButton* note_ = nullptr;
    morvek::FindBar* findBar_ = nullptr;
    QAction* findAction_ = nullptr;
};
