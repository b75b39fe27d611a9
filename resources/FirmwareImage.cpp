#include "FirmwareImage.h"

#include <QtCore/qglobal.h>

static void initResource()
{
    Q_INIT_RESOURCE(morvek_firmware);
}

namespace morvek {
void registerFirmwareImage()
{
    static const bool once = (initResource(), true);
    (void)once;
}
} // namespace morvek
