// The cursor and the selection in a log: two byte offsets into the store's
// UTF-8 text, the position (where typing goes) and the anchor (where the
// selection began), always on a character boundary. They follow the text as
// it changes, and the moves that need only the text (by character, by word,
// to a line's ends) are here; the moves that need the screen's rows stay
// with the view.
//
// Plain C++ over QtCore, so it can be tested without a display.
#pragma once

#include <QtGlobal>

#include <utility>

namespace morvek {

class LogStore;

class LogCursor
{
public:
    enum class Move
    {
        MoveAnchor,
        KeepAnchor
    };
    // Word moves and the word under a double click look this far at most,
    // so a line of megabytes without a space cannot hold up the window.
    static constexpr int WordScanLimit = 4096;

    qint64 position() const { return position_; }
    qint64 anchor() const { return anchor_; }
    bool hasSelection() const { return position_ != anchor_; }
    qint64 selectionStart() const { return std::min(position_, anchor_); }
    qint64 selectionEnd() const { return std::max(position_, anchor_); }
    qint64 selectionLength() const { return selectionEnd() - selectionStart(); }

    // Puts the position at `pos` within [0, size] (and the anchor with it
    // unless `move` keeps it).
    void setPosition(qint64 pos, qint64 size, Move move = Move::MoveAnchor);
    // Selects [anchor, position) as given, each within [0, size].
    void select(qint64 anchor, qint64 position, qint64 size);
    // Both at the start, as for a new text.
    void reset() { position_ = anchor_ = 0; }

    // Text came at the end, from `oldEnd` to `newEnd`: an end at the old
    // end stays at the end, as in a text editor.
    void followAppend(qint64 oldEnd, qint64 newEnd);
    // An edit replaced `removed` bytes at `pos` with `inserted` bytes: ends
    // past it move with the text, ends inside what went out come to `pos`,
    // and an end at `pos` goes past what came in.
    void followEdit(qint64 pos, qint64 removed, qint64 inserted);

    // The next and the previous character boundary of `store`'s text.
    static qint64 nextChar(const LogStore& store, qint64 pos);
    static qint64 previousChar(const LogStore& store, qint64 pos);
    // The start of the next word (past the spaces after this one; a line
    // feed is a word of its own), and the start of this or the previous one.
    static qint64 nextWord(const LogStore& store, qint64 pos);
    static qint64 previousWord(const LogStore& store, qint64 pos);
    // The word around `pos` (letters, digits, '_' and any non-ASCII
    // character), [first, second); empty at `pos` when there is none.
    static std::pair<qint64, qint64> wordAround(const LogStore& store, qint64 pos);
    // The start and the end (without its line feed) of `pos`'s line.
    static qint64 lineStartOf(const LogStore& store, qint64 pos);
    static qint64 lineEndOf(const LogStore& store, qint64 pos);

private:
    qint64 position_ = 0;
    qint64 anchor_ = 0;
};

} // namespace morvek
