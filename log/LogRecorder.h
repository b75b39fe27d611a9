// Record to file: while it runs, the log goes to a file as it arrives, in the
// log file format (LogFile.h), so that a capture of days is on disk whatever
// happens to the program or the machine. The file starts with the log as it
// is when recording starts; every captured block follows.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

#include "FileRules.h"
#include "LogStore.h"

namespace morvek {

class LogTextEncoder;

class LogRecorder : public QObject
{
    Q_OBJECT
public:
    explicit LogRecorder(QObject* parent = nullptr);
    ~LogRecorder() override;

    // Starts recording into `path` (created, or emptied: only a regular file,
    // found as Save as finds it, see openLogFileForRecording()). False with
    // the reason for a person.
    bool start(const QString& path, const LogStore& current, const QByteArray& encoding,
               QString& reason);
    // Puts the file on the disk and closes it.
    void stop();
    bool isRecording() const { return fd_ >= 0; }
    QString path() const { return path_; }

    // A captured block; a failing write stops the recording with failed().
    void record(QStringView block);

signals:
    void failed(const QString& reason);

private:
    bool write(const char* data, qsizetype size);

    int fd_ = -1;
    // No other save or recording of the window may write the file meanwhile.
    files::Hold hold_;
    QString path_;
    std::unique_ptr<LogTextEncoder> encoder_;
    QElapsedTimer sinceSync_;
};

} // namespace morvek
