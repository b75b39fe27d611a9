/*
 * Picks the real or the emulated device library and sends Qt's messages to standard error. Qt's
 * handler is a plain function, so its prefix sits in a file-level variable, set before the handler
 * is installed.
 */
#include "ProbeLibrary.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>

#include "LibUsbLibrary.h"
#include "SimUsbLibrary.h"

namespace morvek::cli {

namespace {

// Only the pointer is kept, so the text given must outlive later messages; a string literal does.
const char* messagePrefix = "morvek-cli: ";

void printMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg) {
        return;
    }
    std::fprintf(stderr, "%s%s\n", messagePrefix, message.toLocal8Bit().constData());
}

} // namespace

std::unique_ptr<UsbLibrary> makeLibrary(bool simulate, int sdaBit, int sclBit, sim::I2cSpeed speed)
{
    if (!simulate) {
        return std::make_unique<LibUsbLibrary>();
    }
    auto library = std::make_unique<SimUsbLibrary>(/*paced=*/true);
    SimProbeOptions probe;
    probe.sdaBit = sdaBit;
    // SDA and SCL need a pin each: with both given as 7, SCL moves to (7 + 1) % 8 = 0.
    probe.sclBit = sclBit == sdaBit ? (sdaBit + 1) % 8 : sclBit;
    probe.traffic = SimTraffic::Generated;
    probe.i2cSpeed = speed;
    library->plug(probe);
    return library;
}

std::string deviceLabel(UsbDevice& device)
{
    return device.name() + " - [" + std::to_string(device.usbAddress()) + "]";
}

void printMessagesWithPrefix(const char* prefix)
{
    messagePrefix = prefix;
    qInstallMessageHandler(printMessage);
}

} // namespace morvek::cli
