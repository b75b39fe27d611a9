// How the log view's text becomes a file and back. A log file is plain text in
// the system locale's encoding with CR LF line ends and no byte-order mark;
// reading also takes LF-only files and honours a byte-order mark, so logs
// written elsewhere open as well.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "FileRules.h"

namespace morvek {

// Log files and texts up to this size are read or saved at once, in the
// window's thread, faster than a progress bar could show; larger ones on a
// helper thread with progress and Cancel.
constexpr qint64 BackgroundFromBytes = qint64(4) << 20;

// Why the write rules (FileRules.h) refused a file, for a person.
QString describeFileProblem(const files::Problem& problem);

// The encoding a log file is written in under a locale whose codeset (as
// nl_langinfo(CODESET) names it) is `codeset`. A plain ASCII locale (C,
// POSIX, or a locale that is not installed) would turn every other character
// into '?', so it gets UTF-8, which reads the same for ASCII text; so does a
// codeset that the converter does not know.
QByteArray logFileEncodingFor(const QByteArray& codeset);
// The same for the running process's locale.
QByteArray systemLogFileEncoding();

// The view's text (lines end with LF) as file bytes: LF becomes CR LF.
QByteArray encodeLogText(const QString& text, const QByteArray& encoding);
// File bytes as view text. A UTF-8, UTF-16 or UTF-32 byte-order mark selects
// that decoding and is dropped; otherwise `encoding` is used. CR LF becomes LF.
QString decodeLogText(const QByteArray& bytes, const QByteArray& encoding);

// Opens the log file at `path` for reading, of any size: only a regular
// file, and never blocking on a pipe put in its place. The descriptor (the
// caller closes it) and the file's size, or -1 with the reason for a person.
int openLogFileForReading(const QString& path, qint64& size, QString& reason);

// Opens the log file at `path` for recording into it as the log arrives:
// found as LogFileWriter::open() finds what it saves (see there), then
// created or emptied, and only a regular file. The descriptor (the caller
// closes it), or -1 with the reason for a person.
int openLogFileForRecording(const QString& path, QString& reason);

// Writes a log file so that nothing but the file meant is touched, and an
// old file survives a failed save:
// - the target is found under the write rules (FileRules.h): links followed
//   only as the kernel's protected-symlinks rule would, whatever the
//   system's setting, since the new content replaces the target by a rename
//   that the rule never sees; only a regular file, and never one that a
//   recording writes or a log being opened;
// - the new content goes into a new file beside the target, renamed over it
//   on commit(). Where the folder refuses new files but the file itself is
//   writable, it is written in place, and a copy of its old content (kept in
//   the temporary folder) is put back when the write or commit() fails.
class LogFileWriter
{
public:
    LogFileWriter();
    // An open writer that is not committed is cancelled.
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // False when `path` cannot or must not be written; errorString() says why.
    bool open(const QString& path);
    // False once a write has failed; later writes do nothing.
    bool write(const char* data, qsizetype size);
    // Puts what was written on the disk: the slow part of commit(), which
    // may be called beforehand from another thread than the one that will
    // commit (never at the same time as another call). False with
    // errorString() when it failed; commit() then fails too.
    bool sync();
    // Makes the written content the file's. False with errorString() when
    // it did not: the previous file is then as it was.
    bool commit();
    // Leaves the previous file as it was.
    void cancel();
    QString errorString() const;
    // While an open writer writes the file itself (the folder refuses new
    // files): the descriptor of the copy of its old content, all of it, and
    // in `target` the file's status when it was opened. Else -1.
    int keptCopy(struct stat& target) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvek
