// The libusb-1.0 backend for real probes. A probe is any device whose VID:PID
// is in probe::KnownProbes. Arrival and removal of any USB device come from
// libusb's hotplug events where the platform has them, otherwise from a
// once-a-second comparison of the device list. When libusb cannot start (a
// machine without USB) the bus simply has no probes.
#pragma once

#include <QTimer>

#include <memory>
#include <vector>

#include "UsbDevice.h"

namespace morvek {

class LibUsbContext;

class LibUsbLibrary : public UsbLibrary
{
    Q_OBJECT
public:
    explicit LibUsbLibrary(QObject* parent = nullptr);
    ~LibUsbLibrary() override;

    std::unique_ptr<UsbDevice> createDevice() override;

private:
    void poll();

    std::shared_ptr<LibUsbContext> context_;
    QTimer pollTimer_;
    std::vector<uint64_t> lastSeen_;
};

} // namespace morvek
