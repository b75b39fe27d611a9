// Finding text in the log: a plain string or a regular expression, matched
// line by line over the store's UTF-8 bytes. Matches are reported as byte
// ranges of the document; they never span a line feed for plain text, and a
// regular expression sees blocks of whole lines (with ^ and $ at each line).
// Plain QtCore: the count runs on helper threads over a store snapshot.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

#include "LogStore.h"

namespace morvek {

class LogMatcher
{
public:
    enum class Syntax
    {
        PlainText,
        RegularExpression
    };
    enum class Case
    {
        Sensitive,
        Insensitive
    };

    // Matches nothing.
    LogMatcher() = default;
    LogMatcher(const QString& pattern, Syntax syntax, Case sensitivity);

    // False for an empty pattern or a regular expression that does not compile.
    bool isValid() const { return valid_; }
    QString errorString() const { return error_; }
    // A copy with its own compiled expression, for use on another thread.
    LogMatcher detached() const;

    // Calls `found(start, length)` for each match in `utf8`, a run of whole
    // lines, in order, never overlapping, never empty. `found` returns false
    // to stop. Offsets are bytes into `utf8`.
    void forEachMatch(QByteArrayView utf8, const std::function<bool(qint64, qint64)>& found) const;
    // The same, with `utf16` as room for a regular expression's copy of the
    // text: a caller going through many blocks keeps it between them.
    void forEachMatch(QByteArrayView utf8, const std::function<bool(qint64, qint64)>& found,
                      QString& utf16) const;

private:
    bool valid_ = false;
    QString error_;
    QByteArray needle_; // plain text, case-sensitive: matched on the bytes
    QRegularExpression expression_;
};

struct LogMatch
{
    qint64 start = 0;
    qint64 length = 0;
};

// Matches in [from, to) of the document; `cancel` (may be null) stops early.
// Splits the range at line ends over up to `threads` helper threads.
qint64 countMatches(const LogMatcher& matcher, const LogStore::Snapshot& text, qint64 from,
                    qint64 to, const std::atomic<bool>* cancel, int threads);

// The first match starting at or after `from` (forward) or the last one
// ending at or before `from` (backward), without wrapping around.
std::optional<LogMatch> findMatch(const LogMatcher& matcher, const LogStore& store, qint64 from,
                                  bool forward);

} // namespace morvek
