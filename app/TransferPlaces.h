// Where the log text and its annotated lines show the same transfer, so that
// switching between the two keeps the transfer at the top in view.
//
// Both texts give a captured transfer one line, but their lines do not pair
// off over a whole log: a loaded file, a typed note or a line of noise has no
// annotated line. So each captured block leaves a mark: the line its text
// begins on and its first event, and (once the annotated lines are made) the
// line that event's transfer begins on. Between two marks the lines are taken
// to pair off one for one.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace morvek {

class TransferPlaces
{
public:
    // A captured block's text begins on `textLine` of the log text, its
    // events with `event`; `annotatedLine` is where that event's transfer
    // begins in the annotated lines shown now (-1 while none are). Blocks
    // that add fewer than MarkEveryLines lines since the last mark leave
    // none; an event index below the last mark's (the events started
    // afresh) drops the marks before.
    void mark(qint64 textLine, uint64_t event, qint64 annotatedLine = -1);
    void clear() { marks_.clear(); }

    // The marks in order, for the writer of the annotated lines to fill in
    // where each mark's event begins.
    size_t size() const { return marks_.size(); }
    uint64_t event(size_t index) const { return marks_[index].event; }
    qint64 textLine(size_t index) const { return marks_[index].textLine; }
    void setAnnotatedLine(size_t index, qint64 line) { marks_[index].annotatedLine = line; }

    // The annotated line that shows the transfer of log text line `textLine`
    // (or the nearest one), and the other way round. Lines before the first
    // mark have nothing to pair with and give the first line.
    qint64 annotatedLineOf(qint64 textLine) const;
    qint64 textLineOf(qint64 annotatedLine) const;

    static constexpr qint64 MarkEveryLines = 16;

private:
    struct Mark
    {
        qint64 textLine;
        uint64_t event;
        qint64 annotatedLine;
    };
    std::vector<Mark> marks_;
};

} // namespace morvek
