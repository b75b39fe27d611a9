/*
 * Copies embedded Qt resource files into byte vectors, registering the resource before each
 * lookup.
 */
#include "FirmwareImage.h"

#include <QFile>
#include <QtCore/qglobal.h>

// Stays outside the namespace because Q_INIT_RESOURCE declares a function that must resolve
// globally.
static void initResource()
{
    Q_INIT_RESOURCE(morvek_firmware);
}

namespace morvek {
void registerFirmwareImage()
{
    // Static initialisation registers once, even when threads race here.
    static const bool once = (initResource(), true);
    (void)once;
}

std::vector<uint8_t> firmwareImage(const char* path)
{
    registerFirmwareImage();
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
} // namespace morvek
