// The Statistics window: the bus statistics of the captures in the log (per
// address transfers, bytes and NACKs, the SCL rate, the longest stretch, bus
// errors, lost samples, busy time), refreshed while a capture runs, in the
// words of the interface's language.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include "BusStats.h"

class QPlainTextEdit;

namespace morvek {

class StatisticsWindow : public QWidget
{
    Q_OBJECT
public:
    // Refreshes at most this often while the figures keep changing.
    static constexpr int RefreshMs = 250;

    explicit StatisticsWindow(QWidget* parent = nullptr);

    // New figures. Shown now when `now` or when the last refresh is
    // RefreshMs old; otherwise left for a later call (a capture calls often).
    void showStats(const BusStats& stats, bool now);
    QString text() const;

private:
    // A line's words with %1, %2, ... for its values.
    QString lineText(const BusStats::ReportLine& line) const;
    QString errorName(BusError error) const;

    QPlainTextEdit* text_ = nullptr;
    QElapsedTimer sinceRefresh_;
};

} // namespace morvek
