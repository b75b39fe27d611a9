/*
 * Changes a log's text together with its modified flag and line marks, then tells watchers with a
 * signal that carries byte offsets or asks for a fresh start. A load sets the current store and
 * marks aside in previous_ and previousMarks_, and a non-null previous_ is what marks the load as
 * running. Captured blocks gather in heldBlocks_ meanwhile, until endLoad() settles which text
 * stays and appends them to it.
 */
#include "LogDocument.h"

#include <algorithm>
#include <utility>

namespace morvek {

LogDocument::LogDocument(QObject* parent) : LogDocument(LogStore::Options(), parent) {}

LogDocument::LogDocument(const LogStore::Options& options, QObject* parent)
    : QObject(parent), options_(options), store_(std::make_unique<LogStore>(options))
{
}

LogDocument::~LogDocument() = default;

void LogDocument::setStoreOptions(const LogStore::Options& options)
{
    options_ = options;
    // A store with text keeps the options it was made with, as a new one would lose that text.
    if (store_->isEmpty()) {
        store_ = std::make_unique<LogStore>(options_);
    }
}

void LogDocument::appendCaptured(QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    if (isLoading()) {
        heldBlocks_ += utf8;
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->append(utf8);
    setModified(true);
    emit appended(oldEnd, /*captured=*/true);
}

void LogDocument::insert(qint64 pos, QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    // Text typed at a line's start pushes that line down with its marks.
    const qint64 line = lineMarks_.empty() ? 0 : store_->lineOf(pos);
    const bool atStart = !lineMarks_.empty() && store_->lineStart(line) == pos;
    store_->insert(pos, utf8);
    setModified(true);
    if (!lineMarks_.empty() &&
        shiftLineMarks(line, atStart, qint64(std::count(utf8.begin(), utf8.end(), '\n')))) {
        emit lineMarksChanged();
    }
    emit edited(pos, 0, utf8.size());
}

void LogDocument::remove(qint64 pos, qint64 length)
{
    if (length <= 0) {
        return;
    }
    qint64 first = 0;
    qint64 last = 0;
    bool atStart = false;
    // The lines are looked up before the removal, while pos + length still names the end of what
    // goes out.
    if (!lineMarks_.empty()) {
        first = store_->lineOf(pos);
        last = store_->lineOf(pos + length);
        atStart = store_->lineStart(first) == pos;
    }
    store_->remove(pos, length);
    setModified(true);
    if (last > first) {
        // From a line's start the lines up to `last` go, and what is left of
        // `last` takes the first one's place; from within a line, the lines
        // after it go and the rest of `last` joins it.
        const qint64 from = atStart ? first : first + 1;
        const qint64 to = atStart ? last : last + 1;
        const auto begin =
            std::lower_bound(lineMarks_.begin(), lineMarks_.end(), from,
                             [](const LineMark& m, qint64 line) { return m.line < line; });
        const auto end =
            std::lower_bound(begin, lineMarks_.end(), to,
                             [](const LineMark& m, qint64 line) { return m.line < line; });
        // Noted before the erase, which invalidates both iterators.
        const bool dropped = begin != end;
        lineMarks_.erase(begin, end);
        // The shift stands first because || would skip it whenever marks were dropped.
        if (shiftLineMarks(last, /*withLine=*/atStart, first - last) || dropped) {
            emit lineMarksChanged();
        }
    }
    emit edited(pos, length, 0);
}

void LogDocument::setText(QByteArrayView utf8)
{
    store_->clear();
    store_->append(utf8);
    setModified(false);
    clearLineMarks();
    emit reset();
}

void LogDocument::beginLoad(std::unique_ptr<LogStore> store)
{
    // Giving up a running load first puts the real previous text back, so that a half-read file is
    // not the one set aside below.
    if (isLoading()) {
        endLoad(/*keep=*/false);
    }
    previous_ =
        std::exchange(store_, store ? std::move(store) : std::make_unique<LogStore>(options_));
    previousMarks_ = std::exchange(lineMarks_, {});
    if (!previousMarks_.empty()) {
        emit lineMarksChanged();
    }
    emit reset();
}

void LogDocument::appendLoaded(QByteArrayView utf8)
{
    // A piece that comes after the load has ended is dropped, so it cannot land in the restored
    // text.
    if (utf8.isEmpty() || !isLoading()) {
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->append(utf8);
    emit appended(oldEnd, /*captured=*/false);
}

void LogDocument::appendMapped(const LogStore::MappedPiece& piece)
{
    if (!isLoading()) {
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->appendMapped(piece);
    if (store_->size() != oldEnd) {
        emit appended(oldEnd, /*captured=*/false);
    }
}

void LogDocument::endLoad(bool keep)
{
    if (!isLoading()) {
        return;
    }
    if (keep) {
        // No reset() follows here, since appended() has already announced the file's text piece by
        // piece.
        previous_.reset();
        previousMarks_.clear();
        setModified(false);
    } else {
        // The move leaves previous_ null, which also ends the load.
        store_ = std::move(previous_);
        lineMarks_ = std::exchange(previousMarks_, {});
        if (!lineMarks_.empty()) {
            emit lineMarksChanged();
        }
        emit reset();
    }
    // This has to come after previous_ is null, or the blocks would be held again. Any held block
    // makes the document modified, even right after a file was kept.
    appendCaptured(std::exchange(heldBlocks_, QByteArray()));
}

void LogDocument::setModified(bool modified)
{
    if (modified_ == modified) {
        return;
    }
    modified_ = modified;
    emit modificationChanged(modified);
}

void LogDocument::addLineMark(qint64 line, const QString& note)
{
    // Hits come in order: almost always at the end.
    const auto at = std::upper_bound(lineMarks_.begin(), lineMarks_.end(), line,
                                     [](qint64 l, const LineMark& m) { return l < m.line; });
    // Inserting after the marks already on this line keeps their notes in the order they were
    // added.
    lineMarks_.insert(at, LineMark{line, note});
    emit lineMarksChanged();
}

void LogDocument::clearLineMarks()
{
    // Those of a text set aside by a load too: what they marked is gone.
    previousMarks_.clear();
    if (lineMarks_.empty()) {
        return;
    }
    lineMarks_.clear();
    emit lineMarksChanged();
}

size_t LogDocument::firstLineMarkFrom(qint64 line) const
{
    return size_t(std::lower_bound(lineMarks_.begin(), lineMarks_.end(), line,
                                   [](const LineMark& m, qint64 l) { return m.line < l; }) -
                  lineMarks_.begin());
}

QString LogDocument::lineMarkNotes(qint64 line) const
{
    QString notes;
    for (size_t i = firstLineMarkFrom(line); i < lineMarks_.size() && lineMarks_[i].line == line;
         ++i) {
        if (!notes.isEmpty()) {
            notes += QLatin1Char('\n');
        }
        notes += lineMarks_[i].note;
    }
    return notes;
}

bool LogDocument::shiftLineMarks(qint64 line, bool withLine, qint64 lines)
{
    if (lines == 0) {
        return false;
    }
    bool moved = false;
    // Adding the same amount to all marks from here on keeps them sorted. For a negative shift,
    // the marks of the lines taken out must be gone first, as remove() sees to.
    for (size_t i = firstLineMarkFrom(withLine ? line : line + 1); i < lineMarks_.size(); ++i) {
        lineMarks_[i].line += lines;
        moved = true;
    }
    return moved;
}

} // namespace morvek
