#include "LogFileLoader.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <cerrno>
#include <climits>

#include <malloc.h>
#include <unistd.h>

#include "BusDecoder.h"
#include "CaptureFeed.h"
#include "EventDecoder.h"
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
// Decoded text goes to the window in pieces of about this size, or smaller
// where the piece's events reach this count first: they are copied whole on
// their way, a few tens of bytes each, and come about one for every three
// bytes of text.
constexpr qsizetype RawPieceBytes = qsizetype(1) << 20;
constexpr size_t RawPieceEvents = size_t(1) << 16;

// How a raw file is decoded: its rate and pins, and whether its events are
// wanted beside the text, with the time of day of its first sample.
struct RawDecoding
{
    double sampleRate = 0;
    int sdaBit = 0;
    int sclBit = 1;
    bool events = false;
    int64_t startNs = 0;
};

// The samples of `fd` decoded as the capture thread decodes a block: the
// probe's blocks, one decoder and renderer carrying their state across. The
// events come from one event decoder over the same blocks, as morvek-cli
// decodes a raw file: the bus taken as idle before the first sample, as the
// byte decoder takes it.
bool decodeRawPieces(int fd, qint64 size, const RawDecoding& how,
                     const std::function<bool(QByteArray)>& piece,
                     const std::function<bool(std::shared_ptr<const FeedCopy>, bool)>& events,
                     const std::function<void(qint64)>& progress, QString& why)
{
    BusDecoder decoder;
    (void)decoder.setSampleRate(how.sampleRate);
    (void)decoder.setMinPulse(BusDecoder::DefaultMinPulse);
    StreamRenderer renderer;
    EventDecoder eventDecoder(how.sampleRate);
    std::vector<TransferEvent> pendingEvents;
    // The samples whose events are pending: [begin, position).
    uint64_t begin = 0;
    uint64_t position = 0;
    const auto handEvents = [&](bool end) {
        FeedBlock block;
        // No samples go with it: the length only says how many it spans
        // (as far as an int holds; an idle file may hand few events).
        block.length = int(std::min<uint64_t>(position - begin, INT_MAX));
        block.sdaBit = how.sdaBit;
        block.sclBit = how.sclBit;
        block.sampleRate = how.sampleRate;
        block.newStream = begin == 0 && position > 0;
        block.startNs = how.startNs;
        block.firstNs = how.startNs + int64_t(double(begin) * 1e9 / how.sampleRate);
        block.begin = begin;
        block.position = position;
        block.events_ = &pendingEvents;
        auto copy = std::make_shared<const FeedCopy>(block, FeedCopy::Events);
        pendingEvents.clear();
        begin = position;
        return events(std::move(copy), end);
    };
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
                decoder.decodeBlock(block.data(), filled, stream.data(), how.sdaBit, how.sclBit);
            text.clear();
            renderer.render(stream.data(), length, text);
            pending.append(text.data(), qsizetype(text.size()));
            done += filled;
            if (how.events) {
                eventDecoder.decode(block.data(), size_t(filled), how.sdaBit, how.sclBit,
                                    pendingEvents);
                position += uint64_t(filled);
            }
        }
        const bool end = filled < probe::BlockSize;
        if (pending.size() >= RawPieceBytes || pendingEvents.size() >= RawPieceEvents || end) {
            // The events before the text they belong to, as a captured
            // block brings them.
            if (how.events && (position > begin || !pendingEvents.empty()) &&
                !handEvents(/*end=*/false)) {
                return false;
            }
            if (!pending.isEmpty() && !piece(std::exchange(pending, QByteArray()))) {
                return false;
            }
        }
        progress(std::min(done, size));
        if (end) {
            if (how.events) {
                // A transfer still open when the file ends.
                eventDecoder.finish(pendingEvents);
                return handEvents(/*end=*/true);
            }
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
    events_ = nullptr;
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
            [file, textStart](int fd, qint64, const Sinks& sinks, QString& why) {
                return readLogInPlace(fd, file.bytes, textStart, sinks.mapped, sinks.piece,
                                      sinks.progress, why);
            },
            std::move(store));
        return true;
    }
    startReading(fd, size, [encoding](int fd, qint64 size, const Sinks& sinks, QString& why) {
        return readLogPieces(fd, size, encoding, sinks.piece, sinks.progress, why);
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
                            QString& reason, FeedConsumer* events, int64_t startNs)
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
    const RawDecoding how{sampleRate, sdaBit, sclBit, events != nullptr, startNs};
    events_ = events;
    startReading(fd, size, [how](int fd, qint64 size, const Sinks& sinks, QString& why) {
        return decodeRawPieces(fd, size, how, sinks.piece, sinks.events, sinks.progress, why);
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
        // window's thread, unless a newer job has begun meanwhile.
        const auto handOver = [&](auto apply) {
            room->acquire();
            if (cancel->load()) {
                return false;
            }
            QMetaObject::invokeMethod(
                this,
                [this, apply = std::move(apply), job, room] {
                    room->release();
                    if (job == job_) {
                        apply();
                    }
                },
                Qt::QueuedConnection);
            return true;
        };
        Sinks sinks;
        sinks.mapped = [&](LogStore::MappedPiece piece) {
            return handOver([this, piece = std::move(piece)] { document_->appendMapped(piece); });
        };
        sinks.piece = [&](QByteArray piece) {
            return handOver([this, piece = std::move(piece)] { document_->appendLoaded(piece); });
        };
        sinks.events = [&](std::shared_ptr<const FeedCopy> copy, bool end) {
            return handOver([this, copy = std::move(copy), end] {
                if (events_ == nullptr) {
                    return;
                }
                if (end) {
                    events_->finish(copy->view());
                } else {
                    events_->block(copy->view());
                }
            });
        };
        sinks.progress = [&](qint64 done) {
            QMetaObject::invokeMethod(
                this,
                [this, done, size, job] {
                    if (job == job_) {
                        emit progress(done, size);
                    }
                },
                Qt::QueuedConnection);
        };
        const bool ok = read(fd, size, sinks, why);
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
    events_ = nullptr;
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
