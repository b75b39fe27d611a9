// Where the log text and its annotated lines show the same transfer, so that
// switching between the two keeps the transfer at the top in view.
//
// Both texts give a captured transfer one line, but their lines do not pair
// off over a whole log: a loaded file, a typed note or a line of noise has no
// annotated line. So each captured block leaves a mark: the line its text
// begins on and its first event, and (once the annotated lines are made) the
// line that event's transfer begins on. Between two marks the lines are taken
// to pair off one for one.
//
// A mark is 24 bytes and a block makes one at most (ten a second): a log of
// days has millions. Their full blocks of BlockMarks but the last go to a
// file of no name (LogStore::createSpillFile()), mapped back for reading and
// for the annotated lines' writer; where it cannot be made or written they
// stay in memory.
#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace morvek {

class TransferPlaces
{
public:
    TransferPlaces() = default;
    ~TransferPlaces();
    TransferPlaces(const TransferPlaces&) = delete;
    TransferPlaces& operator=(const TransferPlaces&) = delete;

    // A captured block's text begins on `textLine` of the log text, its
    // events with `event`; `annotatedLine` is where that event's transfer
    // begins in the annotated lines shown now (-1 while none are). Blocks
    // that add fewer than MarkEveryLines lines since the last mark leave
    // none; an event index below the last mark's (the events started
    // afresh) drops the marks before.
    void mark(qint64 textLine, uint64_t event, qint64 annotatedLine = -1);
    void clear();

    // The marks in order, for the writer of the annotated lines to fill in
    // where each mark's event begins.
    size_t size() const { return size_; }
    uint64_t event(size_t index) const { return at(index).event; }
    qint64 textLine(size_t index) const { return at(index).textLine; }
    void setAnnotatedLine(size_t index, qint64 line) { at(index).annotatedLine = line; }

    // The annotated line that shows the transfer of log text line `textLine`
    // (or the nearest one), and the other way round. Lines before the first
    // mark have nothing to pair with and give the first line.
    qint64 annotatedLineOf(qint64 textLine) const;
    qint64 textLineOf(qint64 annotatedLine) const;

    static constexpr qint64 MarkEveryLines = 16;
    // Marks a block of them holds (96 KB, most of an hour of blocks).
    static constexpr size_t BlockMarks = 4096;
    // Bytes of marks held in memory.
    size_t memoryBytes() const;

private:
    struct Mark
    {
        qint64 textLine;
        uint64_t event;
        qint64 annotatedLine;
    };
    struct Block
    {
        std::unique_ptr<Mark[]> heap;
        void* map = nullptr;
        Mark* data = nullptr;
    };
    static constexpr size_t BlockBytes = BlockMarks * sizeof(Mark);

    Mark& at(size_t index) const { return blocks_[index / BlockMarks].data[index % BlockMarks]; }
    // The first mark from which on `after` holds (it holds for every mark
    // after one that it holds for); size() when none.
    template <typename After> size_t firstWhere(After after) const
    {
        size_t lo = 0;
        size_t hi = size_;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (after(at(mid))) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }
    void spillOld();

    std::vector<Block> blocks_;
    size_t size_ = 0;
    // The first blocks, in the file.
    size_t spilled_ = 0;
    // The file could not be made or written: the marks stay in memory.
    bool spillFailed_ = false;
    int fd_ = -1;
};

} // namespace morvek
