// What every backend's device object keeps the same way: the identity of the
// probe it has open (name, address, speed) and the last failure, with the
// texts a person sees for the failures all backends share. A failure then
// reads the same whichever backend produced it.
#pragma once

#include <QString>

#include <string>
#include <utility>

#include "UsbDevice.h"
#include "UsbLog.h"

namespace morvek {

class DeviceBookkeeping : public UsbDevice
{
public:
    std::string name() const override { return name_; }
    uint8_t usbAddress() const override { return address_; }
    UsbSpeed speed() const override { return speed_; }

    UsbError lastError() const override { return lastError_; }
    std::string lastErrorText() const override { return lastErrorText_; }

protected:
    // The probe an open() is about, set before anything can fail there, so
    // that a refused open still names it. `location` places it for a person
    // ("bus 1, address 5").
    void setIdentity(std::string name, uint8_t address, UsbSpeed speed, QString location)
    {
        name_ = std::move(name);
        address_ = address;
        speed_ = speed;
        location_ = std::move(location);
    }
    // A better name found once the probe is open (its product string).
    void setName(std::string name) { name_ = std::move(name); }
    void clearIdentity() { setIdentity({}, 0, UsbSpeed::Unknown, {}); }

    void clearError()
    {
        lastError_ = UsbError::None;
        lastErrorText_.clear();
    }

    // Records the failure and writes its one diagnostic line. Returns false
    // so that a failing operation can end with `return fail(...)`.
    bool fail(UsbError error, const QString& text)
    {
        lastError_ = error;
        lastErrorText_ = text.toStdString();
        usbWarning(text);
        return false;
    }

    // Failures that the caller expects as part of its protocol (a wait that
    // ran out, a finish without a read): recorded, not logged.
    bool note(UsbError error, std::string text)
    {
        lastError_ = error;
        lastErrorText_ = std::move(text);
        return false;
    }

    bool notOpen() { return fail(UsbError::NotOpen, QStringLiteral("No probe is open.")); }
    bool noSuchProbe(int index)
    {
        return fail(UsbError::NoDevice, QStringLiteral("There is no probe number %1.").arg(index));
    }
    // The user may not open or claim the probe named by setIdentity().
    bool accessDenied()
    {
        return fail(UsbError::Access, accessDeniedText(QStringLiteral("%1 (%2)").arg(
                                          QString::fromStdString(name_), location_)));
    }
    bool noReadOutstanding() { return note(UsbError::Other, "No stream read is outstanding."); }
    bool noReadToFinish() { return note(UsbError::Other, "No completed stream read to finish."); }
    bool streamTimedOut(int timeoutMs)
    {
        return note(UsbError::Timeout,
                    "The probe sent no block within " + std::to_string(timeoutMs) + " ms.");
    }

private:
    std::string name_;
    uint8_t address_ = 0;
    UsbSpeed speed_ = UsbSpeed::Unknown;
    QString location_;
    UsbError lastError_ = UsbError::None;
    std::string lastErrorText_;
};

} // namespace morvek
