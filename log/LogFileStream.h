// Log files in pieces, for logs of any size: the file format of LogFile.h
// (locale encoding, CR LF, a byte-order mark honoured on reading) turned into
// the store's UTF-8 with LF and back, a piece at a time, so that neither the
// file nor the log is ever held whole.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include <atomic>
#include <functional>
#include <optional>

#include "LogStore.h"

namespace morvek {

// File bytes to store text. Give it the file's bytes in order, then finish().
class LogTextDecoder
{
public:
    explicit LogTextDecoder(const QByteArray& encoding);
    // Starting in the middle of a UTF-8 file, at a line's start: no
    // byte-order mark is looked for.
    static LogTextDecoder utf8FromLine();
    QByteArray decode(QByteArrayView bytes);
    QByteArray finish();

private:
    QByteArray lineEnds(QByteArray utf8);
    // The decoder for a file that starts with `head`.
    void choose(const QByteArray& head);

    QByteArray encoding_;
    std::optional<QStringDecoder> decoder_;
    QByteArray head_; // the first bytes, until the byte-order mark is known
    bool utf8_ = false;
    bool pendingCr_ = false;
    bool asciiAsIs_ = false;
};

// Store text to file bytes: LF becomes CR LF, UTF-8 becomes `encoding`.
class LogTextEncoder
{
public:
    explicit LogTextEncoder(const QByteArray& encoding);
    // The file bytes of the next piece; they stay valid until the next call.
    QByteArrayView encode(QByteArrayView utf8);

private:
    bool utf8_ = false;
    bool asciiAsIs_ = false;
    QStringEncoder encoder_;
    QStringDecoder fromUtf8_{QStringConverter::Utf8};
    QByteArray out_;
};

// Reads `size` bytes from `fd` in pieces and hands each decoded piece to
// `piece` (which returns false to stop) and the bytes read so far to
// `progress`. False with the reason on a read error; true when done or stopped.
bool readLogPieces(int fd, qint64 size, const QByteArray& encoding,
                   const std::function<bool(QByteArray)>& piece,
                   const std::function<void(qint64)>& progress, QString& reason);

// Where the text of a file that begins with `head` (its first bytes, four or
// more unless the file is shorter) starts when the file is read in place, as
// LogStore::mapFile() reads it: after a UTF-8 byte-order mark, or at 0 for a
// file in `encoding` UTF-8 without one. -1 when the file's bytes are never
// the store's text (another encoding, whose decoding converts them).
qint64 inPlaceTextStart(QByteArrayView head, const QByteArray& encoding);

// Reads the log file of `fd` in place, as the store mapped it (`file`, see
// LogStore::mappedFile(); its text from `textStart`, inPlaceTextStart()):
// indexes it in pieces, handed to `mapped` in order (false stops) for
// LogStore::appendMapped(), and the bytes read so far to `progress`. From a
// line that is not the store's text (not UTF-8, or lines that end otherwise
// than the first one), the rest is decoded as readLogPieces() decodes it and
// handed to `piece`, whose text follows the mapped text. A file cut on disk
// meanwhile ends the reading there. False with the reason on a read error;
// true when done or stopped.
bool readLogInPlace(int fd, QByteArrayView file, qint64 textStart,
                    const std::function<bool(LogStore::MappedPiece)>& mapped,
                    const std::function<bool(QByteArray)>& piece,
                    const std::function<void(qint64)>& progress, QString& reason);

// Hands all of `text`, in the file format, to `write` (false stops), and
// after each piece the bytes of `text` done so far to `progress` (when
// given; false stops). True when all of it was written.
bool writeLogText(const LogStore::Snapshot& text, const QByteArray& encoding,
                  const std::function<bool(const char*, qsizetype)>& write,
                  const std::function<bool(qint64)>& progress);
// The same for the whole store as it is now.
bool writeLogStore(const LogStore& store, const QByteArray& encoding,
                   const std::function<bool(const char*, qsizetype)>& write);

} // namespace morvek
