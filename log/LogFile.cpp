#include "LogFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryFile>

#include <cerrno>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvek {

namespace {
bool isAsciiCodeset(const QByteArray& codeset)
{
    const QByteArray name = codeset.toUpper();
    return name.isEmpty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII" ||
           name == "646";
}
} // namespace

QByteArray logFileEncodingFor(const QByteArray& codeset)
{
    if (isAsciiCodeset(codeset) || !QStringEncoder(codeset.constData()).isValid()) {
        return QByteArrayLiteral("UTF-8");
    }
    return codeset;
}

QByteArray systemLogFileEncoding()
{
    // QCoreApplication has called setlocale(LC_ALL, ""), so this is the
    // user's codeset, or ASCII when the named locale is not installed.
    return logFileEncodingFor(QByteArray(nl_langinfo(CODESET)));
}

QByteArray encodeLogText(const QString& text, const QByteArray& encoding)
{
    QString lines = text;
    lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QStringEncoder encoder(encoding.constData());
    if (!encoder.isValid()) {
        encoder = QStringEncoder(QStringConverter::Utf8);
    }
    return encoder.encode(lines);
}

QString decodeLogText(const QByteArray& bytes, const QByteArray& encoding)
{
    // The Unicode decoders skip the mark themselves.
    QStringDecoder decoder;
    if (const auto unicode = QStringConverter::encodingForData(bytes)) {
        decoder = QStringDecoder(*unicode);
    } else {
        decoder = QStringDecoder(encoding.constData());
        if (!decoder.isValid()) {
            decoder = QStringDecoder(QStringConverter::Utf8);
        }
    }
    QString text = decoder.decode(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

namespace {

// The texts belong to the window's catalogue; each call names its text with
// QT_TRANSLATE_NOOP so that lupdate finds it.
QString windowText(const char* source)
{
    return QCoreApplication::translate("Morvek", source);
}

using files::Descriptor;

// A save hands its file to the disk every this many bytes, and keeps at most
// about this many on their way there.
constexpr off_t WritebackStep = off_t(8) << 20;
constexpr off_t WritebackWindow = off_t(64) << 20;

bool resolveTarget(const QString& path, files::Target& target, QString& reason)
{
    files::Problem problem;
    files::Rules rules;
    rules.replaces = true;
    if (!files::resolveTarget(std::string(QFile::encodeName(path).constData()), rules, target,
                              problem)) {
        reason = describeFileProblem(problem);
        return false;
    }
    return true;
}

// Copies `size` bytes from `from` at offset 0 to `to` at offset 0.
bool copyContent(int from, int to, off_t size)
{
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (off_t at = 0; at < size;) {
        const ssize_t n =
            ::pread(from, piece.data(), size_t(qMin<off_t>(piece.size(), size - at)), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        if (!files::writeAll(to, piece.constData(), size_t(n), at)) {
            return false;
        }
        at += n;
    }
    return true;
}

} // namespace

QString describeFileProblem(const files::Problem& problem)
{
    switch (problem.refusal) {
    case files::Refusal::None:
        return {};
    case files::Refusal::System:
        return qt_error_string(problem.error);
    case files::Refusal::PlantedLink:
        return windowText(
            QT_TRANSLATE_NOOP("Morvek", "Refused to follow a symbolic link that another user owns "
                                        "in a shared folder"));
    case files::Refusal::NotRegular:
    case files::Refusal::NoReader:
        return windowText(QT_TRANSLATE_NOOP("Morvek", "Not a regular file"));
    case files::Refusal::OwnInput:
    case files::Refusal::Reading:
        return windowText(
            QT_TRANSLATE_NOOP("Morvek", "This is the log file being opened; choose another name"));
    case files::Refusal::Recording:
        return windowText(
            QT_TRANSLATE_NOOP("Morvek", "A recording is writing this file; choose another name"));
    case files::Refusal::Shown:
        return windowText(QT_TRANSLATE_NOOP(
            "Morvek", "The log shown is read from this file; choose another name"));
    }
    return {};
}

int openLogFileForReading(const QString& path, qint64& size, QString& reason)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        // The file layer's own words for it.
        QFile folder(path);
        (void)folder.open(QIODevice::ReadOnly);
        reason = folder.errorString();
        return -1;
    }
    // Pipes, devices and sockets are refused before they are opened: opening
    // a pipe waits for a writer, and a device such as /dev/zero never ends.
    if (info.exists() && !info.isFile()) {
        reason = windowText(QT_TRANSLATE_NOOP("Morvek", "Not a regular file"));
        return -1;
    }
    // Non-blocking, so that a pipe put in the file's place since the look
    // above cannot hang the window either; it is caught by the check below.
    Descriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        reason = qt_error_string(errno);
        return -1;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        reason = qt_error_string(errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = windowText(QT_TRANSLATE_NOOP("Morvek", "Not a regular file"));
        return -1;
    }
    size = status.st_size;
    return file.release();
}

int openLogFileForRecording(const QString& path, QString& reason)
{
    files::Problem problem;
    const int fd = files::openForRecording(std::string(QFile::encodeName(path).constData()),
                                           files::Rules{}, problem);
    if (fd < 0) {
        reason = describeFileProblem(problem);
    }
    return fd;
}

struct LogFileWriter::State
{
    enum class Mode
    {
        Closed,
        // A new file beside the target, renamed over it on commit.
        Replace,
        // The target itself, with its old content kept in `backup`.
        InPlace,
    };
    Mode mode = Mode::Closed;
    files::Target target;
    Descriptor file;
    QByteArray temporaryName;
    std::unique_ptr<QTemporaryFile> backup = std::make_unique<QTemporaryFile>();
    off_t oldSize = 0;
    off_t written = 0;
    // What has been handed to the disk, and what it is known to hold.
    off_t writebackFrom = 0;
    off_t writtenBack = 0;
    bool synced = false;
    bool failed = false;
    QString error;

    // Hands what is written to the disk as it goes, so that the disk works
    // while the rest is prepared and the closing fsync waits for the last
    // pieces only; and waits for what is far behind, so that a save of
    // gigabytes neither fills memory with dirty pages nor, once they pass
    // the kernel's limit, gets stalled on them in one go. Errors are left to
    // that fsync, which reports them.
    void paceWriteback()
    {
        if (written - writebackFrom < WritebackStep) {
            return;
        }
        (void)::sync_file_range(file.get(), writebackFrom, written - writebackFrom,
                                SYNC_FILE_RANGE_WRITE);
        writebackFrom = written;
        if (writebackFrom - writtenBack > WritebackWindow) {
            const off_t upTo = writebackFrom - WritebackWindow;
            (void)::sync_file_range(file.get(), writtenBack, upTo - writtenBack,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                        SYNC_FILE_RANGE_WAIT_AFTER);
            writtenBack = upTo;
        }
    }

    void setError(int code) { error = qt_error_string(code); }

    void discard()
    {
        if (mode == Mode::Replace) {
            file.reset();
            (void)::unlinkat(target.folder.get(), temporaryName.constData(), 0);
        } else if (mode == Mode::InPlace) {
            restore();
            file.reset();
        }
        mode = Mode::Closed;
    }

    // Puts the old content back into the file written in place.
    void restore()
    {
        const int saved = errno;
        if (!copyContent(backup->handle(), file.get(), oldSize) ||
            ::ftruncate(file.get(), oldSize) != 0 || ::fsync(file.get()) != 0) {
            error +=
                QLatin1String("; ") +
                windowText(QT_TRANSLATE_NOOP("Morvek", "the old content could not be put back: %1"))
                    .arg(qt_error_string(errno));
        }
        errno = saved;
    }
};

LogFileWriter::LogFileWriter() : state_(std::make_unique<State>()) {}

LogFileWriter::~LogFileWriter()
{
    cancel();
}

bool LogFileWriter::open(const QString& path)
{
    cancel();
    State& s = *state_;
    s.failed = false;
    s.written = 0;
    s.writebackFrom = 0;
    s.writtenBack = 0;
    s.synced = false;
    s.error.clear();
    if (!resolveTarget(path, s.target, s.error)) {
        return false;
    }
    const int folder = s.target.folder.get();

    // The new file gets the old one's permissions; a new name those of any
    // new file.
    const mode_t mode = s.target.exists ? (s.target.status.st_mode & 0777) : 0666;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        s.temporaryName = QByteArray::fromStdString(s.target.name) + '.' +
                          QByteArray::number(QRandomGenerator::global()->generate(), 36);
        s.file.reset(::openat(folder, s.temporaryName.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              s.target.exists ? 0600 : mode));
        error = s.file.valid() ? 0 : errno;
    }
    if (s.file.valid()) {
        if (s.target.exists && ::fchmod(s.file.get(), mode) != 0) {
            s.setError(errno);
            s.mode = State::Mode::Replace;
            s.discard();
            return false;
        }
        s.mode = State::Mode::Replace;
        return true;
    }
    if (!s.target.exists || (error != EACCES && error != EPERM)) {
        s.setError(error);
        return false;
    }

    // The folder refuses new files, yet the file may be writable (a shared
    // folder, a file handed out for writing): the only way left is to write
    // it in place. Refusing would lose the whole log.
    s.file.reset(::openat(folder, s.target.name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!s.file.valid()) {
        s.setError(errno);
        return false;
    }
    struct stat status = {};
    if (::fstat(s.file.get(), &status) != 0) {
        s.setError(errno);
        s.file.reset();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        // Something else took the name since it was looked at.
        s.error = windowText(QT_TRANSLATE_NOOP("Morvek", "Not a regular file"));
        s.file.reset();
        return false;
    }
    s.oldSize = status.st_size;
    // A new file each time: reopened, a QTemporaryFile reuses its file, and
    // a log shown from the file saved over may read the last copy still
    // (LogStore::Snapshot::readFromCopyOf()).
    s.backup = std::make_unique<QTemporaryFile>();
    if (!s.backup->open() || !copyContent(s.file.get(), s.backup->handle(), s.oldSize)) {
        s.error =
            windowText(QT_TRANSLATE_NOOP("Morvek", "No copy of the old content could be kept: %1"))
                .arg(s.backup->isOpen() ? qt_error_string(errno) : s.backup->errorString());
        s.backup->close();
        s.file.reset();
        return false;
    }
    s.mode = State::Mode::InPlace;
    return true;
}

bool LogFileWriter::write(const char* data, qsizetype size)
{
    State& s = *state_;
    if (s.mode == State::Mode::Closed || s.failed) {
        return false;
    }
    const bool ok = s.mode == State::Mode::InPlace
                        ? files::writeAll(s.file.get(), data, size_t(size), s.written)
                        : files::writeAll(s.file.get(), data, size_t(size));
    if (!ok) {
        s.failed = true;
        s.setError(errno);
        return false;
    }
    s.written += size;
    s.synced = false;
    s.paceWriteback();
    return true;
}

bool LogFileWriter::sync()
{
    State& s = *state_;
    if (s.mode == State::Mode::Closed || s.failed) {
        return false;
    }
    if (s.synced) {
        return true;
    }
    const bool ok = (s.mode == State::Mode::Replace || ::ftruncate(s.file.get(), s.written) == 0) &&
                    ::fsync(s.file.get()) == 0;
    if (!ok) {
        s.failed = true;
        s.setError(errno);
        return false;
    }
    s.synced = true;
    return true;
}

bool LogFileWriter::commit()
{
    State& s = *state_;
    if (s.mode == State::Mode::Closed) {
        return false;
    }
    if (s.failed) {
        s.discard();
        return false;
    }
    const int folder = s.target.folder.get();
    // On the disk before it takes the old file's place: a crash must not
    // leave an empty file under the name.
    bool ok = sync();
    if (ok && s.mode == State::Mode::Replace) {
        ok = ::close(s.file.release()) == 0 &&
             ::renameat(folder, s.temporaryName.constData(), folder, s.target.name.c_str()) == 0;
        if (!ok) {
            s.setError(errno);
        }
    }
    if (!ok) {
        s.discard();
        return false;
    }
    s.file.reset();
    s.backup->close();
    s.mode = State::Mode::Closed;
    return true;
}

void LogFileWriter::cancel()
{
    state_->discard();
    state_->backup->close();
}

QString LogFileWriter::errorString() const
{
    return state_->error;
}

int LogFileWriter::keptCopy(struct stat& target) const
{
    const State& s = *state_;
    if (s.mode != State::Mode::InPlace) {
        return -1;
    }
    target = s.target.status;
    return s.backup->handle();
}

} // namespace morvek
