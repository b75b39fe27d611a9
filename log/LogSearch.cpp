#include "LogSearch.h"

#include <QRegularExpressionMatchIterator>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <string.h>
#include <thread>
#include <vector>

namespace morvek {

namespace {

// Lines are read in blocks of about this size: large enough that a block's
// overhead does not count, small enough to stay in the cache.
constexpr qint64 BlockBytes = qint64(1) << 20;

// UTF-8 bytes of the UTF-16 text text[from, to).
qint64 utf8Length(QStringView text, qsizetype from, qsizetype to)
{
    qint64 bytes = 0;
    for (qsizetype i = from; i < to; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isSurrogate(c)) {
            bytes += 2; // each half of a pair: four bytes for the pair
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Calls `block(bytes, pos)` with runs of whole lines covering [from, to); the
// last run may end without a line feed at `to`. `read(into, pos, len)` appends
// the text at [pos, pos+len) to `into`. One buffer serves every block: a
// search of a gigabyte asks the heap for it once, not a thousand times (in
// each of the count's threads at once, where the system's memory map is one
// lock for them all).
template <typename Read, typename Block>
bool forEachLineBlock(const Read& read, qint64 from, qint64 to, const Block& block)
{
    qint64 pos = from;
    QByteArray bytes;
    while (pos < to) {
        bytes.resize(0);
        qint64 want = BlockBytes;
        for (;;) {
            read(bytes, pos + bytes.size(), std::min(want, to - pos - bytes.size()));
            if (pos + bytes.size() >= to) {
                break;
            }
            const qsizetype nl = bytes.lastIndexOf('\n');
            if (nl >= 0) {
                bytes.truncate(nl + 1);
                break;
            }
            want *= 2; // one line longer than a block
        }
        if (bytes.isEmpty() || !block(QByteArrayView(bytes), pos)) {
            return false;
        }
        pos += bytes.size();
    }
    return true;
}

// The reader of forEachLineBlock() over `text`, the store or a snapshot.
template <typename Text> auto appendingReader(const Text& text)
{
    return [&text](QByteArray& into, qint64 pos, qint64 len) {
        text.forEachSpan(pos, len, [&into](const char* p, qint64 n) {
            into.append(p, qsizetype(n));
            return true;
        });
    };
}

// The same from `to` back to `from`, each run starting at a line's start.
template <typename Read, typename Block>
void forEachLineBlockBackward(const Read& read, qint64 from, qint64 to, const Block& block)
{
    qint64 end = to;
    QByteArray bytes;
    while (end > from) {
        qint64 back = BlockBytes;
        qint64 start = 0;
        for (;;) {
            start = std::max(from, end - back);
            bytes.resize(0);
            read(bytes, start, end - start);
            if (start == from) {
                break;
            }
            const qsizetype nl = bytes.indexOf('\n');
            if (nl >= 0 && nl + 1 < bytes.size()) {
                start += nl + 1;
                bytes.remove(0, nl + 1);
                break;
            }
            back *= 2;
        }
        if (!block(QByteArrayView(bytes), start)) {
            return;
        }
        end = start;
    }
}

} // namespace

LogMatcher::LogMatcher(const QString& pattern, Syntax syntax, Case sensitivity)
{
    if (pattern.isEmpty()) {
        return;
    }
    if (syntax == Syntax::PlainText && sensitivity == Case::Sensitive) {
        needle_ = pattern.toUtf8();
        valid_ = true;
        return;
    }
    QRegularExpression::PatternOptions options = QRegularExpression::MultilineOption;
    if (sensitivity == Case::Insensitive) {
        options |= QRegularExpression::CaseInsensitiveOption;
    }
    expression_ = QRegularExpression(
        syntax == Syntax::PlainText ? QRegularExpression::escape(pattern) : pattern, options);
    valid_ = expression_.isValid();
    if (!valid_) {
        error_ = expression_.errorString();
        return;
    }
    expression_.optimize();
}

LogMatcher LogMatcher::detached() const
{
    LogMatcher copy = *this;
    if (valid_ && needle_.isEmpty()) {
        copy.expression_ = QRegularExpression(expression_.pattern(), expression_.patternOptions());
        copy.expression_.optimize();
    }
    return copy;
}

void LogMatcher::forEachMatch(QByteArrayView utf8,
                              const std::function<bool(qint64, qint64)>& found) const
{
    QString utf16;
    forEachMatch(utf8, found, utf16);
}

void LogMatcher::forEachMatch(QByteArrayView utf8, const std::function<bool(qint64, qint64)>& found,
                              QString& utf16) const
{
    if (!valid_ || utf8.isEmpty()) {
        return;
    }
    if (!needle_.isEmpty()) {
        const char* base = utf8.data();
        const char* p = base;
        const char* end = base + utf8.size();
        const auto n = std::size_t(needle_.size());
        while (std::size_t(end - p) >= n) {
            const void* hit = ::memmem(p, std::size_t(end - p), needle_.constData(), n);
            if (hit == nullptr) {
                return;
            }
            const char* at = static_cast<const char*>(hit);
            if (!found(at - base, qint64(n))) {
                return;
            }
            p = at + n;
        }
        return;
    }
    // Never more UTF-16 units than UTF-8 bytes; the room is the caller's.
    if (utf16.size() < utf8.size()) {
        utf16.resize(utf8.size());
    }
    QStringDecoder fromUtf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QChar* end = fromUtf8.appendToBuffer(utf16.data(), utf8);
    const QStringView text(utf16.constData(), end - utf16.constData());
    const bool ascii = text.size() == utf8.size();
    QRegularExpressionMatchIterator it = expression_.globalMatch(text);
    qsizetype at16 = 0;
    qint64 at8 = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart();
        const qsizetype length = m.capturedLength();
        if (length == 0) {
            continue;
        }
        if (ascii) {
            if (!found(start, length)) {
                return;
            }
            continue;
        }
        at8 += utf8Length(text, at16, start);
        const qint64 length8 = utf8Length(text, start, start + length);
        at16 = start + length;
        if (!found(at8, length8)) {
            return;
        }
        at8 += length8;
    }
}

qint64 countMatches(const LogMatcher& matcher, const LogStore::Snapshot& text, qint64 from,
                    qint64 to, const std::atomic<bool>* cancel, int threads)
{
    to = std::min(to, text.size());
    if (!matcher.isValid() || from >= to) {
        return 0;
    }
    const auto read = appendingReader(text);
    auto countRange = [&](const LogMatcher& with, qint64 a, qint64 b) {
        qint64 count = 0;
        QString utf16;
        forEachLineBlock(read, a, b, [&](QByteArrayView block, qint64) {
            with.forEachMatch(
                block,
                [&count](qint64, qint64) {
                    ++count;
                    return true;
                },
                utf16);
            return cancel == nullptr || !cancel->load(std::memory_order_relaxed);
        });
        return count;
    };
    const qint64 parts =
        std::clamp<qint64>((to - from) / (BlockBytes * 4), 1, std::max(1, threads));
    if (parts == 1) {
        return countRange(matcher, from, to);
    }
    // Part boundaries moved to the next line start, so no line is split.
    std::vector<qint64> bounds{from};
    for (qint64 k = 1; k < parts; ++k) {
        qint64 b = std::max(bounds.back(), from + (to - from) * k / parts);
        while (b < to) {
            const QByteArray look = text.bytes(b, std::min<qint64>(4096, to - b));
            const qsizetype nl = look.indexOf('\n');
            if (nl >= 0) {
                b += nl + 1;
                break;
            }
            b += look.size();
        }
        bounds.push_back(b);
    }
    bounds.push_back(to);
    std::vector<qint64> counts(bounds.size() - 1, 0);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        workers.emplace_back(
            [&, i] { counts[i] = countRange(matcher.detached(), bounds[i], bounds[i + 1]); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Each helper's heap kept its blocks; a log of days cannot spare that.
    ::malloc_trim(0);
    qint64 total = 0;
    for (const qint64 c : counts) {
        total += c;
    }
    return total;
}

std::optional<LogMatch> findMatch(const LogMatcher& matcher, const LogStore& store, qint64 from,
                                  bool forward)
{
    if (!matcher.isValid()) {
        return std::nullopt;
    }
    from = std::clamp<qint64>(from, 0, store.size());
    const auto read = appendingReader(store);
    QString utf16;
    const qint64 line = store.lineOf(from);
    std::optional<LogMatch> result;
    if (forward) {
        forEachLineBlock(read, store.lineStart(line), store.size(),
                         [&](QByteArrayView block, qint64 pos) {
                             matcher.forEachMatch(
                                 block,
                                 [&](qint64 start, qint64 length) {
                                     if (pos + start < from) {
                                         return true;
                                     }
                                     result = LogMatch{pos + start, length};
                                     return false;
                                 },
                                 utf16);
                             return !result;
                         });
    } else {
        const qint64 end = std::min(store.size(), store.lineEnd(line) + 1);
        forEachLineBlockBackward(read, 0, end, [&](QByteArrayView block, qint64 pos) {
            matcher.forEachMatch(
                block,
                [&](qint64 start, qint64 length) {
                    if (pos + start + length > from) {
                        return false;
                    }
                    result = LogMatch{pos + start, length};
                    return true;
                },
                utf16);
            return !result;
        });
    }
    return result;
}

} // namespace morvek
