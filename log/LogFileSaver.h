// Save as for logs of any size. The text as it is when the save begins (a
// snapshot: captured blocks go on arriving meanwhile) goes through
// LogFileWriter into the file, a small log at once (BackgroundFromBytes, see
// LogFile.h), a larger one on a helper thread with progress and Cancel while
// the window goes on. The file takes
// the new content only once all of it is on the disk; a failed or cancelled
// save leaves the old file as it was.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <thread>

#include "LogFile.h"
#include "LogStore.h"

namespace morvek {

class LogFileSaver : public QObject
{
    Q_OBJECT
public:
    explicit LogFileSaver(QObject* parent = nullptr);
    // Gives up a save in progress.
    ~LogFileSaver() override;

    // Saves `text` into `path` (in `encoding`, see LogFile.h). False with the
    // reason when `path` cannot or must not be written; nothing has begun
    // then and finished() does not come. Otherwise finished() tells the end:
    // before save() returns for a small log, later for a larger one.
    bool save(const QString& path, LogStore::Snapshot text, const QByteArray& encoding,
              QString& reason);
    bool isSaving() const { return worker_.joinable(); }

public slots:
    // Gives up the save in progress; the old file stays as it was.
    void cancel();

signals:
    // Bytes of the log's text written so far, of `total`.
    void progress(qint64 done, qint64 total);
    // The save ended: the file holds the log (`ok`), or not, with `reason`
    // when it failed and without when it was cancelled.
    void finished(bool ok, const QString& reason);

private:
    // Writes and syncs everything; false on a failure or a cancel.
    bool write(const LogStore::Snapshot& text, const QByteArray& encoding, quint64 job,
               bool inBackground);
    void end(bool written);

    LogFileWriter writer_;
    std::thread worker_;
    std::atomic<bool> cancelled_{false};
    quint64 job_ = 0;
};

} // namespace morvek
