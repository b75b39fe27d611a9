#include "LogFileSaver.h"

#include "LogFileStream.h"

#include <sys/stat.h>

namespace morvek {

LogFileSaver::LogFileSaver(QObject* parent) : QObject(parent) {}

LogFileSaver::~LogFileSaver()
{
    cancel();
}

bool LogFileSaver::save(const QString& path, LogStore::Snapshot text, const QByteArray& encoding,
                        QString& reason)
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
    if (const int copy = writer_.keptCopy(target); copy >= 0) {
        text.readFromCopyOf(target, copy);
    }
    cancelled_ = false;
    const quint64 job = ++job_;
    if (text.size() <= BackgroundFromBytes) {
        end(write(text, encoding, job, /*inBackground=*/false));
        return true;
    }
    worker_ = std::thread([this, text = std::move(text), encoding, job] {
        const bool written = write(text, encoding, job, /*inBackground=*/true);
        // Queued behind the last progress.
        QMetaObject::invokeMethod(
            this,
            [this, written, job] {
                if (job == job_) {
                    end(written);
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool LogFileSaver::write(const LogStore::Snapshot& text, const QByteArray& encoding, quint64 job,
                         bool inBackground)
{
    const qint64 total = text.size();
    return writeLogText(
               text, encoding,
               [this](const char* data, qsizetype size) { return writer_.write(data, size); },
               [this, total, job, inBackground](qint64 done) {
                   if (!inBackground) {
                       return true;
                   }
                   QMetaObject::invokeMethod(
                       this,
                       [this, done, total, job] {
                           if (job == job_) {
                               emit progress(done, total);
                           }
                       },
                       Qt::QueuedConnection);
                   return !cancelled_.load();
               }) &&
           !cancelled_.load() && writer_.sync();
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
    emit finished(/*ok=*/false, writer_.errorString());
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
