/*
 * Turns log text into file bytes and back, with LF line ends in memory and CR LF in the file. The
 * codeset check picks a usable encoding name, yet both converters fall back to UTF-8 by themselves
 * for a name Qt cannot convert, so neither relies on that check having run.
 */
#include "LogFile.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <langinfo.h>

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
    // Each LF gets a CR, even one that already follows a CR: "a\r\n" would become "a\r\r\n", so
    // the text must come in with bare LF ends.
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
    // A byte-order mark in the data outranks the encoding the caller passed.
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

} // namespace morvek
