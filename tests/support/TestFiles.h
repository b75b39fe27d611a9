// What tests of every area read and write: a file's bytes, a firmware image
// as the programs load it, one constant of a firmware configuration.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include "FirmwareImage.h"

namespace morvek::test {

// The whole file; empty when it cannot be opened, so that a size or content
// comparison with it fails.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// The whole file, or "<cannot open>" where it cannot be opened, so that a
// comparison with any expected content, an empty one too, fails.
inline QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<cannot open>");
}

// Writes the whole of `bytes`; false when the file cannot be written.
inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// An image from the resource tree the programs download from (resources/
// embeds the committed images): morvek::FirmwareImagePath or
// morvek::GpifFirmwareImagePath. Empty when it is missing.
inline QByteArray embeddedImage(const char* path)
{
    const std::vector<uint8_t> image = morvek::firmwareImage(path);
    return QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
}

// One `NAME = value` line (decimal or 0x hexadecimal) of a firmware
// configuration file (firmware/*.inc); -1 when there is none.
inline int firmwareConstant(const QString& configPath, const char* name)
{
    const QString text = QString::fromLatin1(readFile(configPath));
    const QRegularExpression re(
        QStringLiteral("^%1\\s*=\\s*(0x[0-9A-Fa-f]+|\\d+)").arg(QLatin1String(name)),
        QRegularExpression::MultilineOption);
    const auto match = re.match(text);
    bool ok = false;
    const int value = match.hasMatch() ? match.captured(1).toInt(&ok, 0) : -1;
    return ok ? value : -1;
}

} // namespace morvek::test
