// The generated traffic as the log shows it, and the check that a capture's
// log is that traffic.
#pragma once

#include <QString>
#include <QStringList>

#include "TrafficSource.h"

namespace morvek::test {

// The text of each transfer, without its line feed, oldest first: what the
// log's lines must be.
template <typename Transfers> QStringList sentLines(const Transfers& transfers)
{
    QStringList lines;
    for (const sim::Transfer& t : transfers) {
        lines << QString::fromStdString(t.text).chopped(1);
    }
    return lines;
}

// Empty when the complete lines of `text` after its first one (which the
// capture's start may cut) are, in order, transfers that `traffic` sent, and
// there are at least `minLines` of them; otherwise what went wrong.
inline QString mismatchWithTraffic(const QString& text, const sim::TrafficSource& traffic,
                                   int minLines)
{
    const QStringList sent = sentLines(traffic.completed());
    QStringList lines = text.left(text.lastIndexOf('\n')).split('\n');
    if (lines.size() < minLines + 1) {
        return QStringLiteral("only %1 complete lines").arg(lines.size());
    }
    lines.removeFirst();
    // Short lines ("A0 ;", a poll) recur: try every place the first one was sent.
    qsizetype best = -1;
    qsizetype bestAt = 0;
    for (qsizetype at = sent.indexOf(lines.first()); at >= 0;
         at = sent.indexOf(lines.first(), at + 1)) {
        qsizetype equal = 0;
        while (equal < lines.size() && at + equal < sent.size() &&
               sent[at + equal] == lines[equal]) {
            ++equal;
        }
        if (equal == lines.size()) {
            return {};
        }
        if (equal > best) {
            best = equal;
            bestAt = at;
        }
    }
    if (best < 0) {
        return QStringLiteral("never sent: %1").arg(lines.first());
    }
    return QStringLiteral("line %1 is '%2', sent '%3'")
        .arg(best + 1)
        .arg(lines[best], sent.value(bestAt + best));
}

} // namespace morvek::test
