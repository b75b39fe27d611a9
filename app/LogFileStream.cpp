#include "LogFileStream.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "LogFile.h"

namespace morvek {

namespace {
// Files are read, and the store written out, in pieces of this size.
constexpr qint64 PieceBytes = qint64(4) << 20;
// A byte-order mark is at most this long (UTF-32).
constexpr qsizetype LongestMark = 4;

bool isUtf8(const QByteArray& encoding)
{
    const QByteArray name = encoding.toUpper();
    return name == "UTF-8" || name == "UTF8";
}
} // namespace

LogTextDecoder::LogTextDecoder(const QByteArray& encoding) : encoding_(encoding) {}

QByteArray LogTextDecoder::lineEnds(QByteArray utf8)
{
    // A CR LF may straddle two pieces: a CR at the end waits for the next.
    if (pendingCr_) {
        utf8.prepend('\r');
        pendingCr_ = false;
    }
    if (utf8.endsWith('\r')) {
        pendingCr_ = true;
        utf8.chop(1);
    }
    utf8.replace("\r\n", "\n");
    return utf8;
}

void LogTextDecoder::choose(const QByteArray& head)
{
    // The Unicode decoders skip the mark themselves.
    if (const auto unicode = QStringConverter::encodingForData(head)) {
        decoder_.emplace(*unicode);
        return;
    }
    decoder_.emplace(encoding_.constData());
    if (!decoder_->isValid()) {
        decoder_.emplace(QStringConverter::Utf8);
    }
}

QByteArray LogTextDecoder::decode(QByteArrayView bytes)
{
    QByteArrayView data = bytes;
    QByteArray head;
    if (!decoder_) {
        head_ += bytes;
        if (head_.size() < LongestMark) {
            return {};
        }
        choose(head_);
        head.swap(head_);
        data = head;
    }
    return lineEnds(QString(decoder_->decode(data)).toUtf8());
}

QByteArray LogTextDecoder::finish()
{
    QByteArray out;
    if (!decoder_) {
        // Shorter than any mark: decided on what there is.
        QByteArray head;
        head.swap(head_);
        choose(head);
        out = lineEnds(QString(decoder_->decode(head)).toUtf8());
    }
    if (pendingCr_) {
        out += '\r';
        pendingCr_ = false;
    }
    return out;
}

LogTextEncoder::LogTextEncoder(const QByteArray& encoding)
    : utf8_(isUtf8(encoding)), encoder_(encoding.constData())
{
    if (!encoder_.isValid()) {
        utf8_ = true;
    }
}

QByteArray LogTextEncoder::encode(QByteArrayView utf8)
{
    if (utf8_) {
        QByteArray out;
        out.reserve(utf8.size() + utf8.size() / 8);
        const char* p = utf8.data();
        const char* end = p + utf8.size();
        while (p < end) {
            const void* hit = std::memchr(p, '\n', std::size_t(end - p));
            const char* nl = hit != nullptr ? static_cast<const char*>(hit) : end;
            out.append(p, nl - p);
            if (nl == end) {
                break;
            }
            out.append("\r\n", 2);
            p = nl + 1;
        }
        return out;
    }
    // A piece may end inside a character: the decoder keeps the rest.
    QString text = fromUtf8_.decode(utf8);
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return encoder_.encode(text);
}

bool readLogPieces(int fd, qint64 size, const QByteArray& encoding,
                   const std::function<bool(QByteArray)>& piece,
                   const std::function<void(qint64)>& progress, QString& reason)
{
    LogTextDecoder decoder(encoding);
    QByteArray buffer(qsizetype(PieceBytes), Qt::Uninitialized);
    qint64 done = 0;
    // The file as it was when it was opened: one that goes on growing (a log
    // being recorded) does not keep the reading going for ever.
    while (done < size) {
        const qint64 want = std::min(PieceBytes, size - done);
        const ssize_t n = ::pread(fd, buffer.data(), std::size_t(want), off_t(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = qt_error_string(errno);
            return false;
        }
        if (n == 0) {
            break; // shorter than it was
        }
        done += n;
        if (!piece(decoder.decode(QByteArrayView(buffer.constData(), n)))) {
            return true;
        }
        progress(done);
    }
    (void)piece(decoder.finish());
    return true;
}

bool writeLogStore(const LogStore& store, const QByteArray& encoding,
                   const std::function<bool(const char*, qsizetype)>& write)
{
    LogTextEncoder encoder(encoding);
    bool ok = true;
    store.forEachSpan(0, store.size(), [&](const char* p, qint64 n) {
        for (qint64 at = 0; at < n && ok; at += PieceBytes) {
            const QByteArray bytes =
                encoder.encode(QByteArrayView(p + at, std::min(PieceBytes, n - at)));
            ok = write(bytes.constData(), bytes.size());
        }
        return ok;
    });
    return ok;
}

} // namespace morvek
