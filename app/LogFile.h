// How the log view's text becomes a file and back. A log file is plain text in
// the system locale's encoding with CR LF line ends and no byte-order mark;
// reading also takes LF-only files and honours a byte-order mark, so logs
// written elsewhere open as well.
#pragma once

#include <QByteArray>
#include <QString>

namespace morvek {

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

} // namespace morvek
