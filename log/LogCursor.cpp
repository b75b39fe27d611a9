/*
 * Keeps two byte offsets within a text as it is selected, appended to or edited, and finds
 * character, word and line boundaries by reading a store's bytes. The member functions work from
 * sizes and offsets alone; the static ones read a store and return an offset. A boundary found
 * this way moves the cursor only once it is passed to setPosition() or select().
 */
#include "LogCursor.h"

#include <algorithm>

#include "LogStore.h"

namespace morvek {

namespace {
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isWordByte(char c)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the first
    // test.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') ||
           (u >= 'a' && u <= 'z') || u == '_';
}
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

void LogCursor::setPosition(qint64 pos, qint64 size, Move move)
{
    // Only the range is enforced; an offset inside a multi-byte character stays there.
    position_ = std::clamp<qint64>(pos, 0, size);
    if (move == Move::MoveAnchor) {
        anchor_ = position_;
    }
}

void LogCursor::select(qint64 anchor, qint64 position, qint64 size)
{
    anchor_ = std::clamp<qint64>(anchor, 0, size);
    position_ = std::clamp<qint64>(position, 0, size);
}

void LogCursor::followAppend(qint64 oldEnd, qint64 newEnd)
{
    if (position_ == oldEnd) {
        position_ = newEnd;
    }
    if (anchor_ == oldEnd) {
        anchor_ = newEnd;
    }
}

void LogCursor::followEdit(qint64 pos, qint64 removed, qint64 inserted)
{
    auto follow = [&](qint64& end) {
        // Taking 4 bytes out at 10 moves 20 to 16, and 12 or 14 to 10; putting 3 in at 10 moves 10
        // to 13 and leaves 9.
        if (end > pos + removed) {
            end += inserted - removed;
        } else if (end > pos) {
            end = pos;
        } else if (end == pos) {
            end = pos + inserted;
        }
    };
    follow(position_);
    follow(anchor_);
}

qint64 LogCursor::nextChar(const LogStore& store, qint64 pos)
{
    const qint64 size = store.size();
    if (pos >= size) {
        return size;
    }
    ++pos;
    while (pos < size && isContinuation(store.byteAt(pos))) {
        ++pos;
    }
    return pos;
}

qint64 LogCursor::previousChar(const LogStore& store, qint64 pos)
{
    if (pos <= 0) {
        return 0;
    }
    --pos;
    while (pos > 0 && isContinuation(store.byteAt(pos))) {
        --pos;
    }
    return pos;
}

qint64 LogCursor::nextWord(const LogStore& store, qint64 pos)
{
    const qint64 size = store.size();
    const qint64 from = pos;
    // Both loops share this count, so together they take at most 4095 steps.
    int steps = 0;
    while (pos < size && !isSpace(store.byteAt(pos)) && ++steps < WordScanLimit) {
        pos = nextChar(store, pos);
    }
    while (pos < size && isSpace(store.byteAt(pos)) && store.byteAt(pos) != '\n' &&
           ++steps < WordScanLimit) {
        ++pos;
    }
    // Neither loop passes a line feed, so a move that starts on one steps over it here instead of
    // getting stuck.
    return pos == from ? nextChar(store, pos) : pos;
}

qint64 LogCursor::previousWord(const LogStore& store, qint64 pos)
{
    const qint64 from = pos;
    int steps = 0;
    while (pos > 0 && isSpace(store.byteAt(pos - 1)) && store.byteAt(pos - 1) != '\n' &&
           ++steps < WordScanLimit) {
        --pos;
    }
    while (pos > 0 && !isSpace(store.byteAt(pos - 1)) && ++steps < WordScanLimit) {
        pos = previousChar(store, pos);
    }
    return pos == from ? previousChar(store, pos) : pos;
}

std::pair<qint64, qint64> LogCursor::wordAround(const LogStore& store, qint64 pos)
{
    const qint64 size = store.size();
    pos = std::clamp<qint64>(pos, 0, size);
    qint64 a = pos;
    qint64 b = pos;
    // Both scans go by bytes, up to 4096 on each side, so the limit can cut a character; the loops
    // after them widen the range to whole ones.
    while (a > 0 && pos - a < WordScanLimit && isWordByte(store.byteAt(a - 1))) {
        --a;
    }
    while (b < size && b - pos < WordScanLimit && isWordByte(store.byteAt(b))) {
        ++b;
    }
    // Not in the middle of a character.
    while (a > 0 && isContinuation(store.byteAt(a))) {
        --a;
    }
    while (b < size && isContinuation(store.byteAt(b))) {
        ++b;
    }
    return {a, b};
}

qint64 LogCursor::lineStartOf(const LogStore& store, qint64 pos)
{
    return store.lineStart(store.lineOf(pos));
}

qint64 LogCursor::lineEndOf(const LogStore& store, qint64 pos)
{
    return store.lineEnd(store.lineOf(pos));
}

} // namespace morvek
