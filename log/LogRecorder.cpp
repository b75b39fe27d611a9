/*
 * Appends a growing log to one open file. start() writes the store's present text through write(),
 * record() then encodes and appends each block, and stop() syncs and closes. A negative fd_ means
 * idle, when record() drops its block.
 */
#include "LogRecorder.h"

#include <cerrno>

#include <unistd.h>

#include "LogFile.h"
#include "LogFileStream.h"

namespace morvek {

namespace {
// The recorded file is put on the disk at most this often: often enough
// that little is lost when the machine dies, rarely enough for a slow disk.
constexpr qint64 SyncEveryMs = 1000;
} // namespace

LogRecorder::LogRecorder(QObject* parent) : QObject(parent) {}

LogRecorder::~LogRecorder()
{
    stop();
}

bool LogRecorder::start(const QString& path, const LogStore& current, const QByteArray& encoding,
                        QString& reason)
{
    stop();
    const int fd = openLogFileForRecording(path, reason);
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    hold_.hold(fd, files::Hold::Kind::Recording);
    path_ = path;
    encoder_ = std::make_unique<LogTextEncoder>(encoding);
    sinceSync_.start();
    if (!writeLogStore(current, encoding,
                       [this](const char* data, qsizetype size) { return write(data, size); })) {
        reason = qt_error_string(errno);
        stop();
        return false;
    }
    return true;
}

void LogRecorder::stop()
{
    // Makes a repeated stop() harmless: start() and the destructor call it whether or not a
    // recording runs.
    if (fd_ < 0) {
        return;
    }
    (void)::fdatasync(fd_);
    hold_.reset();
    ::close(fd_);
    fd_ = -1;
    encoder_.reset();
}

bool LogRecorder::write(const char* data, qsizetype size)
{
    return files::writeAll(fd_, data, std::size_t(size));
}

void LogRecorder::record(QStringView block)
{
    if (fd_ < 0 || block.isEmpty()) {
        return;
    }
    const QByteArray utf8 = block.toUtf8();
    // In UTF-8, "a\nb" goes out as four bytes, the LF having become CR LF.
    const QByteArrayView bytes = encoder_->encode(utf8);
    if (!write(bytes.data(), bytes.size())) {
        // Read before stop(), whose own system calls may change errno.
        const QString reason = qt_error_string(errno);
        stop();
        emit failed(reason);
        return;
    }
    // Checked only as blocks arrive: of two at 400 and 1200 ms, the second syncs both.
    if (sinceSync_.elapsed() >= SyncEveryMs) {
        (void)::fdatasync(fd_);
        sinceSync_.restart();
    }
}

} // namespace morvek
