#include "LogFileLoader.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <cerrno>

#include <malloc.h>
#include <unistd.h>

#include "BusDecoder.h"
#include "LogDocument.h"
#include "LogFile.h"
#include "LogFileStream.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"

namespace morvek {

namespace {
// Decoded pieces on their way to the window at most: the reader waits for the
// window rather than filling memory with a file the window cannot keep up with.
constexpr int PiecesInFlight = 4;
// Decoded text goes to the window in pieces of about this size.
constexpr qsizetype RawPieceBytes = qsizetype(1) << 20;

// The samples of `fd` decoded as the capture thread decodes a block: the
// probe's blocks, one decoder and renderer carrying their state across.
bool decodeRawPieces(int fd, qint64 size, double sampleRate, int sdaBit, int sclBit,
                     const std::function<bool(QByteArray)>& piece,
                     const std::function<void(qint64)>& progress, QString& why)
{
    BusDecoder decoder;
    (void)decoder.setSampleRate(sampleRate);
    (void)decoder.setMinPulse(BusDecoder::DefaultMinPulse);
    StreamRenderer renderer;
    std::vector<uint8_t> block(probe::BlockSize);
    std::vector<uint8_t> stream(BusDecoder::maxStreamBytes(probe::BlockSize));
    std::string text;
    QByteArray pending;
    qint64 done = 0;
    for (;;) {
        int filled = 0;
        while (filled < probe::BlockSize) {
            const ssize_t n = ::read(fd, block.data() + filled, size_t(probe::BlockSize - filled));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n < 0) {
                why = qt_error_string(errno);
                return false;
            }
            if (n == 0) {
                break;
            }
            filled += int(n);
        }
        if (filled > 0) {
            const int length =
                decoder.decodeBlock(block.data(), filled, stream.data(), sdaBit, sclBit);
            text.clear();
            renderer.render(stream.data(), length, text);
            pending.append(text.data(), qsizetype(text.size()));
            done += filled;
        }
        const bool end = filled < probe::BlockSize;
        if ((pending.size() >= RawPieceBytes || end) && !pending.isEmpty()) {
            if (!piece(std::exchange(pending, QByteArray()))) {
                return false;
            }
        }
        progress(std::min(done, size));
        if (end) {
            return true;
        }
    }
}
} // namespace

LogFileLoader::LogFileLoader(LogDocument* document, QObject* parent)
    : QObject(parent), document_(document)
{
}

LogFileLoader::~LogFileLoader()
{
    // The document may be on its way out too: only the reader is stopped.
    if (worker_.joinable()) {
        cancel_->store(true);
        room_->release(PiecesInFlight + 1);
        worker_.join();
    }
}

bool LogFileLoader::load(const QString& path, const QByteArray& encoding, QString& reason)
{
    cancel();
    qint64 size = 0;
    const int fd = openLogFileForReading(path, size, reason);
    if (fd < 0) {
        return false;
    }
    if (size <= BackgroundFromBytes) {
        QByteArray text;
        const bool ok = readLogPieces(
            fd, size, encoding,
            [&text](QByteArray piece) {
                text += piece;
                return true;
            },
            [](qint64) {}, reason);
        ::close(fd);
        if (!ok) {
            // A half-read log would silently stand in for the whole one.
            return false;
        }
        document_->setText(text);
        return true;
    }

    qint64 textStart = 0;
    if (std::unique_ptr<LogStore> store = mappingStore(fd, size, encoding, textStart)) {
        const LogStore::MappedBytes file = store->mappedFile();
        startReading(
            fd, size,
            [file, textStart](int fd, qint64,
                              const std::function<bool(LogStore::MappedPiece)>& mapped,
                              const std::function<bool(QByteArray)>& piece,
                              const std::function<void(qint64)>& progress, QString& why) {
                return readLogInPlace(fd, file.bytes, textStart, mapped, piece, progress, why);
            },
            std::move(store));
        return true;
    }
    startReading(fd, size,
                 [encoding](int fd, qint64 size, const std::function<bool(LogStore::MappedPiece)>&,
                            const std::function<bool(QByteArray)>& piece,
                            const std::function<void(qint64)>& progress, QString& why) {
                     return readLogPieces(fd, size, encoding, piece, progress, why);
                 });
    return true;
}

std::unique_ptr<LogStore> LogFileLoader::mappingStore(int fd, qint64 size,
                                                      const QByteArray& encoding,
                                                      qint64& textStart) const
{
    char head[4] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    textStart = n < 0 ? -1 : inPlaceTextStart(QByteArrayView(head, n), encoding);
    if (textStart < 0) {
        return nullptr;
    }
    auto store = std::make_unique<LogStore>(document_->storeOptions());
    if (!store->mapFile(fd, size, textStart)) {
        return nullptr; // read the usual way
    }
    return store;
}

bool LogFileLoader::loadRaw(const QString& path, double sampleRate, int sdaBit, int sclBit,
                            QString& reason)
{
    cancel();
    BusDecoder probe;
    if (!probe.setSampleRate(sampleRate)) {
        reason = QCoreApplication::translate("Morvek", "The decoder does not take %1 samples a "
                                                       "second")
                     .arg(sampleRate);
        return false;
    }
    qint64 size = 0;
    const int fd = openLogFileForReading(path, size, reason);
    if (fd < 0) {
        return false;
    }
    startReading(fd, size,
                 [sampleRate, sdaBit,
                  sclBit](int fd, qint64 size, const std::function<bool(LogStore::MappedPiece)>&,
                          const std::function<bool(QByteArray)>& piece,
                          const std::function<void(qint64)>& progress, QString& why) {
                     return decodeRawPieces(fd, size, sampleRate, sdaBit, sclBit, piece, progress,
                                            why);
                 });
    return true;
}

void LogFileLoader::startReading(int fd, qint64 size, Reader read, std::unique_ptr<LogStore> store)
{
    reading_.hold(fd, files::Hold::Kind::Reading);
    document_->beginLoad(std::move(store));
    const quint64 job = ++job_;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto room = std::make_shared<QSemaphore>(PiecesInFlight);
    cancel_ = cancel;
    room_ = room;
    worker_ = std::thread([this, fd, size, read = std::move(read), job, cancel, room] {
        QString why;
        // A piece waits for room among those in flight, then goes to the
        // document in its thread, unless a newer job has begun meanwhile.
        const auto handOver = [&](auto piece, auto append) {
            room->acquire();
            if (cancel->load()) {
                return false;
            }
            QMetaObject::invokeMethod(
                this,
                [this, piece = std::move(piece), append, job, room] {
                    room->release();
                    if (job == job_) {
                        (document_->*append)(piece);
                    }
                },
                Qt::QueuedConnection);
            return true;
        };
        const bool ok = read(
            fd, size,
            [&](LogStore::MappedPiece piece) {
                return handOver(std::move(piece), &LogDocument::appendMapped);
            },
            [&](QByteArray piece) {
                return handOver(std::move(piece), &LogDocument::appendLoaded);
            },
            [&](qint64 done) {
                QMetaObject::invokeMethod(
                    this,
                    [this, done, size, job] {
                        if (job == job_) {
                            emit progress(done, size);
                        }
                    },
                    Qt::QueuedConnection);
            },
            why);
        ::close(fd);
        if (cancel->load()) {
            return;
        }
        // Queued behind the last piece, so the text is whole when it ends.
        QMetaObject::invokeMethod(
            this,
            [this, ok, why, job] {
                if (job == job_) {
                    end(ok, why);
                }
            },
            Qt::QueuedConnection);
    });
}

void LogFileLoader::end(bool ok, const QString& reason)
{
    if (worker_.joinable()) {
        worker_.join();
    }
    cancel_.reset();
    room_.reset();
    reading_.reset();
    ++job_;
    // The reader's heap kept the pieces it decoded.
    ::malloc_trim(0);
    document_->endLoad(/*keep=*/ok);
    emit finished(ok, reason);
}

void LogFileLoader::cancel()
{
    if (!worker_.joinable()) {
        return;
    }
    cancel_->store(true);
    // A reader waiting for room wakes up and sees the cancel.
    room_->release(PiecesInFlight + 1);
    end(/*ok=*/false, QString());
}

} // namespace morvek
