#include "LogFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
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

bool isAscii(QByteArrayView bytes)
{
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    quint64 high = 0;
    for (; end - p >= 8; p += 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; p < end; ++p) {
        high |= static_cast<unsigned char>(*p);
    }
    return (high & 0x8080808080808080ULL) == 0;
}

// Whether `encoding` writes every ASCII character as that one byte, as the
// locale encodings do and UTF-16 or UTF-32 do not.
bool keepsAscii(const QByteArray& encoding)
{
    QStringEncoder encoder(encoding.constData());
    QByteArray ascii;
    for (char c = 1; c > 0; ++c) {
        ascii += c;
    }
    return encoder.isValid() && QByteArray(encoder.encode(QLatin1String(ascii))) == ascii;
}
} // namespace

LogTextDecoder::LogTextDecoder(const QByteArray& encoding) : encoding_(encoding) {}

LogTextDecoder LogTextDecoder::utf8FromLine()
{
    LogTextDecoder decoder("UTF-8");
    // A U+FEFF at the line's start is text here, as it is for the decoder
    // that began at the file's start.
    decoder.decoder_.emplace(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    decoder.asciiAsIs_ = true;
    return decoder;
}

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
    // CR LF to LF in place.
    char* out = utf8.data();
    const char* in = out;
    const char* end = in + utf8.size();
    while (in < end) {
        const void* hit = std::memchr(in, '\r', std::size_t(end - in));
        const char* cr = hit != nullptr ? static_cast<const char*>(hit) : end;
        if (out != in) {
            std::memmove(out, in, std::size_t(cr - in));
        }
        out += cr - in;
        in = cr;
        if (in == end) {
            break;
        }
        if (in + 1 < end && in[1] == '\n') {
            ++in; // the CR goes
        } else {
            *out++ = *in++;
        }
    }
    utf8.truncate(out - utf8.data());
    return utf8;
}

void LogTextDecoder::choose(const QByteArray& head)
{
    // The Unicode decoders skip the mark themselves.
    if (const auto unicode = QStringConverter::encodingForData(head)) {
        decoder_.emplace(*unicode);
        asciiAsIs_ = false;
        return;
    }
    decoder_.emplace(encoding_.constData());
    asciiAsIs_ = isUtf8(encoding_);
    if (!decoder_->isValid()) {
        decoder_.emplace(QStringConverter::Utf8);
        asciiAsIs_ = true;
    }
    // UTF-8 reads ASCII as it is: such pieces (all of a captured log) skip
    // the decoder, until the first piece that is not ASCII, after which
    // everything goes through it so no half character is lost.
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
    if (asciiAsIs_ && isAscii(data)) {
        return lineEnds(data.toByteArray());
    }
    asciiAsIs_ = false;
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
    // Until the first character that is not ASCII, a locale encoding is
    // written as it is (all of a captured log); from then on everything goes
    // through the converter, whose state (a shift sequence) then counts.
    asciiAsIs_ = utf8_ || keepsAscii(encoding);
}

QByteArrayView LogTextEncoder::encode(QByteArrayView utf8)
{
    if (!utf8_ && asciiAsIs_ && !isAscii(utf8)) {
        asciiAsIs_ = false;
    }
    if (utf8_ || asciiAsIs_) {
        // Room for the worst case (every byte a LF) rather than a pass to
        // count them, which took longer than the copy itself.
        const char* p = utf8.data();
        const char* end = p + utf8.size();
        if (out_.size() < 2 * utf8.size()) {
            out_.resize(2 * utf8.size());
        }
        char* to = out_.data();
        while (p < end) {
            const void* hit = std::memchr(p, '\n', std::size_t(end - p));
            const char* nl = hit != nullptr ? static_cast<const char*>(hit) : end;
            std::memcpy(to, p, std::size_t(nl - p));
            to += nl - p;
            if (nl == end) {
                break;
            }
            *to++ = '\r';
            *to++ = '\n';
            p = nl + 1;
        }
        return QByteArrayView(out_.constData(), to - out_.constData());
    }
    // A piece may end inside a character: the decoder keeps the rest.
    QString text = fromUtf8_.decode(utf8);
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    out_ = encoder_.encode(text);
    return out_;
}

namespace {
// Reads the file from `at` up to `size` in pieces, each decoded into the
// store's text. `size` is the file as it was when it was opened: one that
// goes on growing (a log being recorded) does not keep the reading going for
// ever, and one cut short ends where it ends.
bool decodeLogPieces(int fd, qint64 at, qint64 size, LogTextDecoder& decoder,
                     const std::function<bool(QByteArray)>& piece,
                     const std::function<void(qint64)>& progress, QString& reason)
{
    QByteArray buffer(qsizetype(PieceBytes), Qt::Uninitialized);
    while (at < size) {
        const qint64 want = std::min(PieceBytes, size - at);
        const ssize_t n = ::pread(fd, buffer.data(), std::size_t(want), off_t(at));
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
        at += n;
        if (!piece(decoder.decode(QByteArrayView(buffer.constData(), n)))) {
            return true;
        }
        progress(at);
    }
    (void)piece(decoder.finish());
    return true;
}
} // namespace

bool readLogPieces(int fd, qint64 size, const QByteArray& encoding,
                   const std::function<bool(QByteArray)>& piece,
                   const std::function<void(qint64)>& progress, QString& reason)
{
    LogTextDecoder decoder(encoding);
    return decodeLogPieces(fd, 0, size, decoder, piece, progress, reason);
}

qint64 inPlaceTextStart(QByteArrayView head, const QByteArray& encoding)
{
    if (head.startsWith("\xEF\xBB\xBF")) {
        return 3;
    }
    if (QStringConverter::encodingForData(head)) {
        return -1; // UTF-16 or UTF-32
    }
    return isUtf8(encoding) ? 0 : -1;
}

bool readLogInPlace(int fd, QByteArrayView file, qint64 textStart,
                    const std::function<bool(LogStore::MappedPiece)>& mapped,
                    const std::function<bool(QByteArray)>& piece,
                    const std::function<void(qint64)>& progress, QString& reason)
{
    const qint64 size = file.size();
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    LogStore::FileScan scan(textStart);
    qint64 at = textStart;
    while (at < size) {
        // A file cut since it was mapped ends here: the mapping past its end
        // holds nothing (and the store reads it no more).
        struct stat now = {};
        if (::fstat(fd, &now) != 0 || now.st_size < size) {
            return true;
        }
        const qint64 length = std::min(PieceBytes, size - at);
        const bool last = at + length >= size;
        LogStore::MappedPiece found = scan.scan(file.data() + at, length, last);
        const qint64 used = found.fileEnd - at;
        // The pages scanned leave the process again (the view maps back
        // what it shows): the file stays in the page cache only.
        const qint64 from = (at + page - 1) / page * page;
        const qint64 to = (at + used) / page * page;
        if (to > from) {
            (void)::madvise(const_cast<char*>(file.data()) + from, std::size_t(to - from),
                            MADV_DONTNEED);
        }
        if (found.length > 0 && !mapped(std::move(found))) {
            return true;
        }
        at += used;
        progress(at);
        if (scan.stopped() || (used == 0 && !last)) {
            break;
        }
    }
    if (at >= size) {
        return true;
    }
    // The rest is not the store's text as it is: decoded as any file.
    LogTextDecoder decoder = LogTextDecoder::utf8FromLine();
    return decodeLogPieces(fd, at, size, decoder, piece, progress, reason);
}

bool writeLogText(const LogStore::Snapshot& text, const QByteArray& encoding,
                  const std::function<bool(const char*, qsizetype)>& write,
                  const std::function<bool(qint64)>& progress)
{
    LogTextEncoder encoder(encoding);
    bool ok = true;
    for (qint64 at = 0; at < text.size() && ok;) {
        const qint64 length = std::min(PieceBytes, text.size() - at);
        text.forEachSpan(at, length, [&](const char* p, qint64 n) {
            const QByteArrayView bytes = encoder.encode(QByteArrayView(p, n));
            ok = write(bytes.data(), bytes.size());
            return ok;
        });
        at += length;
        if (ok && progress && !progress(at)) {
            return false;
        }
    }
    return ok;
}

bool writeLogStore(const LogStore& store, const QByteArray& encoding,
                   const std::function<bool(const char*, qsizetype)>& write)
{
    return writeLogText(store.snapshot(), encoding, write, {});
}

} // namespace morvek
