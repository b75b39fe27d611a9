#include "LogFileSaver.h"

#include <algorithm>
#include <memory>

#include "LogFileStream.h"

#include <sys/stat.h>

namespace morvek {

LogFileSaver::LogFileSaver(QObject* parent) : QObject(parent) {}

LogFileSaver::~LogFileSaver()
{
    cancel();
}

LogFileSaver::Job LogFileSaver::logTextJob(LogStore::Snapshot text, const QByteArray& encoding)
{
    Job job;
    job.total = text.size();
    job.inBackground = text.size() > BackgroundFromBytes;
    auto shared = std::make_shared<const LogStore::Snapshot>(std::move(text));
    job.content = [shared, encoding](const Write& write, const Progress& progress, QString&) {
        return writeLogText(*shared, encoding, write, progress);
    };
    job.writingInPlace = [shared](const struct stat& target, int copy) {
        shared->readFromCopyOf(target, copy);
    };
    return job;
}

bool LogFileSaver::save(const QString& path, LogStore::Snapshot text, const QByteArray& encoding,
                        QString& reason)
{
    return save(path, logTextJob(std::move(text), encoding), reason);
}

bool LogFileSaver::save(const QString& path, Job job, QString& reason)
{
    cancel();
    if (!writer_.open(path)) {
        reason = writer_.errorString();
        return false;
    }
    // Written over in place, the file may be the one the log is read from:
    // the log reads the copy of its old content then, not the bytes being
    // written.
    struct stat target = {};
    if (const int copy = writer_.keptCopy(target); copy >= 0 && job.writingInPlace) {
        job.writingInPlace(target, copy);
    }
    cancelled_ = false;
    contentError_.clear();
    const quint64 id = ++job_;
    if (!job.inBackground) {
        end(write(job, id));
        return true;
    }
    worker_ = std::thread([this, job = std::move(job), id] {
        const bool written = write(job, id);
        // Queued behind the last progress.
        QMetaObject::invokeMethod(
            this,
            [this, written, id] {
                if (id == job_) {
                    end(written);
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool LogFileSaver::write(const Job& job, quint64 id)
{
    const qint64 total = job.total;
    int shown = -1;
    const Progress report = [this, &job, &shown, total, id](qint64 done) {
        if (!job.inBackground) {
            return true;
        }
        // The dialog shows thousandths: a job of many small pieces does not
        // flood the window's thread with signals.
        const int permille = total > 0 ? int(std::min(done, total) * 1000 / total) : 1000;
        if (permille != shown) {
            shown = permille;
            QMetaObject::invokeMethod(
                this,
                [this, done, total, id] {
                    if (id == job_) {
                        emit progress(done, total);
                    }
                },
                Qt::QueuedConnection);
        }
        return !cancelled_.load();
    };
    const Write write = [this](const char* data, qsizetype size) {
        return writer_.write(data, size);
    };
    return job.content(write, report, contentError_) && !cancelled_.load() && writer_.sync();
}

void LogFileSaver::end(bool written)
{
    if (worker_.joinable()) {
        worker_.join();
    }
    ++job_;
    if (written && writer_.commit()) {
        emit finished(/*ok=*/true, QString());
        return;
    }
    // Cancelled first, so that a failure to put the old content back is
    // told too.
    writer_.cancel();
    QString reason = contentError_;
    const QString writerError = writer_.errorString();
    if (!writerError.isEmpty()) {
        reason =
            reason.isEmpty() ? writerError : QStringLiteral("%1 (%2)").arg(reason, writerError);
    }
    emit finished(/*ok=*/false, reason);
}

void LogFileSaver::cancel()
{
    if (!worker_.joinable()) {
        return;
    }
    cancelled_ = true;
    worker_.join();
    ++job_;
    writer_.cancel();
    emit finished(/*ok=*/false, QString());
}

} // namespace morvek
