// The failure bookkeeping both backends' device objects share, so that a
// failure reads the same whichever backend produced it.
#pragma once

#include <string>

#include "UsbDevice.h"
#include "UsbLog.h"

namespace morvek {

class DeviceErrors : public UsbDevice
{
public:
    UsbError lastError() const override { return lastError_; }
    std::string lastErrorText() const override { return lastErrorText_; }

protected:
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

    bool noReadOutstanding() { return note(UsbError::Other, "No stream read is outstanding."); }
    bool noReadToFinish() { return note(UsbError::Other, "No completed stream read to finish."); }
    bool streamTimedOut(int timeoutMs)
    {
        return note(UsbError::Timeout,
                    "The probe sent no block within " + std::to_string(timeoutMs) + " ms.");
    }

private:
    UsbError lastError_ = UsbError::None;
    std::string lastErrorText_;
};

} // namespace morvek
