#include "LogFileLoader.h"

#include <QSemaphore>

#include <malloc.h>
#include <unistd.h>

#include "LogFile.h"
#include "LogFileStream.h"
#include "LogView.h"

namespace morvek {

namespace {
// Decoded pieces on their way to the window at most: the reader waits for the
// window rather than filling memory with a file the window cannot keep up with.
constexpr int PiecesInFlight = 4;
} // namespace

LogFileLoader::LogFileLoader(LogView* view, QObject* parent) : QObject(parent), view_(view) {}

LogFileLoader::~LogFileLoader()
{
    // The view may be on its way out too: only the reader is stopped.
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
        std::unique_ptr<LogStore> store = view_->makeStore();
        const bool ok = readLogPieces(
            fd, size, encoding,
            [&store](QByteArray piece) {
                store->append(piece);
                return true;
            },
            [](qint64) {}, reason);
        ::close(fd);
        if (!ok) {
            // A half-read log would silently stand in for the whole one.
            return false;
        }
        view_->replaceStore(std::move(store));
        view_->setModified(false);
        return true;
    }

    previous_ = view_->beginLoad(view_->makeStore());
    const quint64 job = ++job_;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto room = std::make_shared<QSemaphore>(PiecesInFlight);
    cancel_ = cancel;
    room_ = room;
    worker_ = std::thread([this, fd, size, encoding, job, cancel, room] {
        QString why;
        const bool ok = readLogPieces(
            fd, size, encoding,
            [&](QByteArray piece) {
                room->acquire();
                if (cancel->load()) {
                    return false;
                }
                QMetaObject::invokeMethod(
                    this,
                    [this, piece = std::move(piece), job, room] {
                        room->release();
                        if (job == job_) {
                            view_->appendLoaded(piece);
                        }
                    },
                    Qt::QueuedConnection);
                return true;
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
    return true;
}

void LogFileLoader::end(bool ok, const QString& reason)
{
    if (worker_.joinable()) {
        worker_.join();
    }
    cancel_.reset();
    room_.reset();
    ++job_;
    // The reader's heap kept the pieces it decoded.
    ::malloc_trim(0);
    if (ok) {
        previous_.reset();
        view_->setModified(false);
    } else {
        view_->replaceStore(std::move(previous_));
    }
    view_->endLoad();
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
