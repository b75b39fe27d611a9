// Save as for logs of any size, in any of the formats the window writes. What
// is saved is fixed when the save begins (a snapshot: captured blocks go on
// arriving meanwhile) and goes through LogFileWriter into the file, a small
// save at once, a larger one on a helper thread with progress and Cancel
// while the window goes on. The file takes the new content only once all of
// it is on the disk; a failed or cancelled save leaves the old file as it was.
#pragma once

#include <QObject>
#include <QString>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "LogFile.h"
#include "LogStore.h"

namespace morvek {

class LogFileSaver : public QObject
{
    Q_OBJECT
public:
    // What a save writes, in pieces: the file's bytes to `write` (false
    // stops), and after each piece the work done so far, of the job's
    // total, to `progress` (false stops: the save was cancelled). False when
    // stopped, or when the content itself failed, with `reason` then.
    using Write = std::function<bool(const char* data, qsizetype size)>;
    using Progress = std::function<bool(qint64 done)>;
    struct Job
    {
        // What `progress` counts up to: bytes of log text, events, ...
        qint64 total = 0;
        // On the helper thread with progress; otherwise at once, in the
        // caller's thread.
        bool inBackground = false;
        // Runs on the helper thread in the background, while the window
        // goes on: it must read only what it owns or shares unchanging.
        std::function<bool(const Write& write, const Progress& progress, QString& reason)> content;
        // Called before any byte is written when the save writes over the
        // file in place and kept a copy of its old content (`copy`, a
        // descriptor valid during the call): content read from that file,
        // as a log shown from it is, must read the copy from then on.
        std::function<void(const struct stat& target, int copy)> writingInPlace;
    };

    explicit LogFileSaver(QObject* parent = nullptr);
    // Gives up a save in progress.
    ~LogFileSaver() override;

    // Saves what `job` writes into `path`. False with the reason when `path`
    // cannot or must not be written; nothing has begun then and finished()
    // does not come. Otherwise finished() tells the end: before save()
    // returns for a job at once, later for one in the background.
    bool save(const QString& path, Job job, QString& reason);
    // The log text `text` (in `encoding`, see LogFile.h), in the background
    // past BackgroundFromBytes; its progress counts bytes of `text`.
    static Job logTextJob(LogStore::Snapshot text, const QByteArray& encoding);
    bool save(const QString& path, LogStore::Snapshot text, const QByteArray& encoding,
              QString& reason);
    bool isSaving() const { return worker_.joinable(); }

public slots:
    // Gives up the save in progress; the old file stays as it was.
    void cancel();

signals:
    // The work done so far, of `total` (the job's); in the background only,
    // each thousandth at most once.
    void progress(qint64 done, qint64 total);
    // The save ended: the file holds the log (`ok`), or not, with `reason`
    // when it failed and without when it was cancelled.
    void finished(bool ok, const QString& reason);

private:
    // Writes and syncs everything; false on a failure or a cancel.
    bool write(const Job& job, quint64 id);
    void end(bool written);

    LogFileWriter writer_;
    std::thread worker_;
    std::atomic<bool> cancelled_{false};
    quint64 job_ = 0;
    // Why the content failed, when the writer did not (set by the worker,
    // read once it was joined).
    QString contentError_;
};

} // namespace morvek
