#include "TransferPlaces.h"

#include <algorithm>

namespace morvek {

void TransferPlaces::mark(qint64 textLine, uint64_t event, qint64 annotatedLine)
{
    if (!marks_.empty() && event < marks_.back().event) {
        marks_.clear();
    }
    if (!marks_.empty() && textLine < marks_.back().textLine + MarkEveryLines) {
        return;
    }
    marks_.push_back({textLine, event, annotatedLine});
}

qint64 TransferPlaces::annotatedLineOf(qint64 textLine) const
{
    const auto after =
        std::upper_bound(marks_.begin(), marks_.end(), textLine,
                         [](qint64 line, const Mark& mark) { return line < mark.textLine; });
    if (after == marks_.begin() || after[-1].annotatedLine < 0) {
        return 0;
    }
    const Mark& at = after[-1];
    qint64 line = at.annotatedLine + (textLine - at.textLine);
    // Not past the next block's first transfer.
    if (after != marks_.end() && after->annotatedLine >= at.annotatedLine) {
        line = std::min(line, after->annotatedLine);
    }
    return line;
}

qint64 TransferPlaces::textLineOf(qint64 annotatedLine) const
{
    // The annotated lines of the marks rise with them, as their events do.
    const auto after = std::upper_bound(
        marks_.begin(), marks_.end(), annotatedLine, [](qint64 line, const Mark& mark) {
            return mark.annotatedLine >= 0 && line < mark.annotatedLine;
        });
    if (after == marks_.begin() || after[-1].annotatedLine < 0) {
        return 0;
    }
    const Mark& at = after[-1];
    qint64 line = at.textLine + (annotatedLine - at.annotatedLine);
    if (after != marks_.end()) {
        line = std::min(line, after->textLine);
    }
    return line;
}

} // namespace morvek
