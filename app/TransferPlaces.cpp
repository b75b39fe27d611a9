/*
 * Keeps an ordered list of marks that pair lines of the log text with annotated lines, and turns a
 * line of one into a line of the other. mark() appends to blocks of fixed size, and spillOld()
 * moves the older blocks to a file mapped into memory. A block's data pointer leads to its marks
 * in either place, so the lookups need not know where they are.
 */
#include "TransferPlaces.h"

#include <QString>

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

#include "FileRules.h"
#include "LogStore.h"

namespace morvek {

TransferPlaces::~TransferPlaces()
{
    clear();
}

void TransferPlaces::clear()
{
    for (Block& block : blocks_) {
        // Only a spilled block has a mapping; the others free their marks through `heap`.
        if (block.map != nullptr) {
            ::munmap(block.map, BlockBytes);
        }
    }
    blocks_.clear();
    size_ = 0;
    spilled_ = 0;
    spillFailed_ = false;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

size_t TransferPlaces::memoryBytes() const
{
    return (blocks_.size() - spilled_) * BlockBytes;
}

void TransferPlaces::mark(qint64 textLine, uint64_t event, qint64 annotatedLine)
{
    if (size_ > 0 && event < at(size_ - 1).event) {
        clear();
    }
    if (size_ > 0 && textLine < at(size_ - 1).textLine + MarkEveryLines) {
        return;
    }
    // Marks 0 to 4095 fill the first block, so mark 4096 opens the second. The block must be in
    // place before at() is used for the new mark.
    if (size_ % BlockMarks == 0) {
        Block block;
        block.heap = std::make_unique_for_overwrite<Mark[]>(BlockMarks);
        block.data = block.heap.get();
        blocks_.push_back(std::move(block));
        spillOld();
    }
    at(size_++) = Mark{textLine, event, annotatedLine};
}

void TransferPlaces::spillOld()
{
    // The full blocks but the last; the annotated lines' writer fills in
    // the newest marks most.
    while (!spillFailed_ && blocks_.size() > spilled_ + 2) {
        // The file is made at the first spill, so a short log never needs one.
        if (fd_ < 0) {
            QString folder;
            fd_ = LogStore::createSpillFile(QString(), folder);
            if (fd_ < 0) {
                spillFailed_ = true;
                return;
            }
        }
        Block& block = blocks_[spilled_];
        const off_t offset = off_t(spilled_) * off_t(BlockBytes);
        if (!files::writeAll(fd_, block.data, BlockBytes, offset)) {
            spillFailed_ = true;
            return;
        }
        // The mapping is shared, so an annotated line filled in later goes to the file's pages.
        // BlockBytes is 4096 * 24 = 98304, which keeps the offset a multiple of a 4 KB page, as
        // mmap() asks.
        void* map = ::mmap(nullptr, BlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
        if (map == MAP_FAILED) {
            spillFailed_ = true;
            return;
        }
        block.map = map;
        block.data = static_cast<Mark*>(map);
        block.heap.reset();
        ++spilled_;
    }
}

qint64 TransferPlaces::annotatedLineOf(qint64 textLine) const
{
    const size_t after =
        firstWhere([textLine](const Mark& mark) { return textLine < mark.textLine; });
    if (after == 0 || at(after - 1).annotatedLine < 0) {
        return 0;
    }
    const Mark& from = at(after - 1);
    qint64 line = from.annotatedLine + (textLine - from.textLine);
    // Not past the next block's first transfer.
    if (after != size_ && at(after).annotatedLine >= from.annotatedLine) {
        line = std::min(line, at(after).annotatedLine);
    }
    return line;
}

qint64 TransferPlaces::textLineOf(qint64 annotatedLine) const
{
    // The annotated lines of the marks rise with them, as their events do.
    const size_t after = firstWhere([annotatedLine](const Mark& mark) {
        return mark.annotatedLine >= 0 && annotatedLine < mark.annotatedLine;
    });
    if (after == 0 || at(after - 1).annotatedLine < 0) {
        return 0;
    }
    const Mark& from = at(after - 1);
    qint64 line = from.textLine + (annotatedLine - from.annotatedLine);
    if (after != size_) {
        line = std::min(line, at(after).textLine);
    }
    return line;
}

} // namespace morvek
