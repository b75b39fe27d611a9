// Faults of the device library, for tests: a UsbDevice that passes every call
// on to another one unless a switched-on fault answers it first, the way a
// misbehaving probe, cable or system would look through a real backend
// (stalls, a refused open, an interface another program holds, chunks that
// move nothing, a short or refused stream read). FaultyLibrary hands out such
// devices over another library, all sharing one set of switches, for code
// that makes its own device objects (the main window).
//
// What the emulated probe does on its own wire (held bulk replies, an unplug
// during a read) is SimUsbLibrary's, not this.
#pragma once

#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "DeviceBookkeeping.h"
#include "ForwardingDevice.h"
#include "ProbeProtocol.h"

namespace morvek::test {

struct DeviceFaults
{
    bool stallFirmwareRequests = false; // every vendor request but 0xA0 stalls
    int stallRequest = -1;              // this one vendor request (0x00..0xFF) stalls
    int emptyLoadChunks = 0;            // this many RAM writes (0xA0 but CPUCS) move 0 bytes
    int shortStreamRead = 0;            // > 0: the next stream read queued ends after this
                                        // many bytes (a multiple of 512)
    bool denyOpen = false;              // open() fails as for a user without permission
    bool refuseStreamRead = false;      // the next stream read cannot be queued (I/O error)
    // Not None (Busy: another program holds it; Access: no permission): the
    // interface cannot be claimed, so reading or selecting the alternate
    // setting and bulk reads fail with this error, while control requests,
    // which need no claim, still reach the probe.
    UsbError claimFails = UsbError::None;
    // Runs on the caller's thread before each vendor request goes on, so a
    // test can hold the capture inside its opening steps for as long as it
    // needs, however fast the emulated probe answers.
    std::function<void()> beforeVendorRequest;
};

// The switches, shared by the devices of one FaultyLibrary and safe to change
// from the test's thread while a capture thread uses a device.
class FaultSwitches
{
public:
    void set(const DeviceFaults& faults)
    {
        std::lock_guard lock(mutex_);
        faults_ = faults;
    }
    DeviceFaults get() const
    {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    // Runs `use` on the switches under the lock (for the one-shot ones).
    template <typename Use> auto with(Use use)
    {
        std::lock_guard lock(mutex_);
        return use(faults_);
    }

private:
    mutable std::mutex mutex_;
    DeviceFaults faults_;
};

// Keeps the probe's identity and the last failure itself: a refused open
// still names the probe, and a fault made up here is its own failure.
class FaultyDevice : public ForwardingOperations<DeviceBookkeeping>
{
public:
    explicit FaultyDevice(UsbDevice& inner, std::shared_ptr<FaultSwitches> switches =
                                                std::make_shared<FaultSwitches>())
        : ForwardingOperations(inner), switches_(std::move(switches))
    {
    }
    // Owns the device it decorates.
    FaultyDevice(std::unique_ptr<UsbDevice> owned, std::shared_ptr<FaultSwitches> switches)
        : ForwardingOperations(*owned), owned_(std::move(owned)), switches_(std::move(switches))
    {
    }

    void setFaults(const DeviceFaults& faults) { switches_->set(faults); }
    DeviceFaults faults() const { return switches_->get(); }

    bool open(int index) override
    {
        if (!pass(inner_.open(index))) {
            // The probe the open was for, as the backend has it.
            keepIdentity();
            return false;
        }
        keepIdentity();
        if (switches_->get().denyOpen) {
            // Name and address stay readable, as after a refused open of a real probe.
            inner_.close();
            return accessDenied();
        }
        return true;
    }
    void close() override
    {
        inner_.close();
        clearIdentity();
    }

    uint8_t altSetting() override
    {
        if (!claim()) {
            return 0xFF;
        }
        const uint8_t alt = inner_.altSetting();
        pass(alt != 0xFF);
        return alt;
    }
    bool setAltSetting(uint8_t alt) override { return claim() && pass(inner_.setAltSetting(alt)); }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        const bool vendor = (requestType & 0x60) == 0x40;
        const bool load = vendor && request == probe::RequestLoadRam;
        const DeviceFaults faults = switches_->get();
        if (vendor && faults.beforeVendorRequest) {
            faults.beforeVendorRequest();
        }
        if (inner_.isOpen() && vendor && !load &&
            (faults.stallFirmwareRequests || faults.stallRequest == request)) {
            length = 0;
            return fail(UsbError::Stall, QStringLiteral("Control request 0x%1 failed: the probe "
                                                        "stalled.")
                                             .arg(request, 2, 16, QLatin1Char('0')));
        }
        if (inner_.isOpen() && load && (requestType & 0x80) == 0 && value != probe::CpucsAddress &&
            switches_->with([](DeviceFaults& f) { return takeOne(f.emptyLoadChunks); })) {
            // The probe acknowledges the chunk but takes none of its bytes.
            length = 0;
            clearError();
            return true;
        }
        return pass(
            inner_.controlTransfer(requestType, request, value, index, data, length, timeoutMs));
    }

    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        if (!claim()) {
            length = 0;
            return false;
        }
        return pass(inner_.bulkRead(endpoint, data, length, timeoutMs));
    }

    bool clearHalt(uint8_t endpoint) override
    {
        if (!claim()) {
            return false;
        }
        return pass(inner_.clearHalt(endpoint));
    }

    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        if (!inner_.isOpen()) {
            return pass(inner_.beginStreamRead(endpoint, data, length));
        }
        if (!claim()) {
            return false;
        }
        if (switches_->with(
                [](DeviceFaults& f) { return std::exchange(f.refuseStreamRead, false); })) {
            return fail(UsbError::Io,
                        QStringLiteral("Queuing a stream read failed: input/output error."));
        }
        // A short read is the next one to be queued, not one waited on later.
        const int shorter =
            switches_->with([](DeviceFaults& f) { return std::exchange(f.shortStreamRead, 0); });
        if (shorter > 0) {
            length = std::min(length, shorter);
        }
        return pass(inner_.beginStreamRead(endpoint, data, length));
    }
    bool waitStreamRead(int timeoutMs) override { return pass(inner_.waitStreamRead(timeoutMs)); }
    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        return pass(inner_.finishStreamRead(length, completedNs));
    }

private:
    static bool takeOne(int& count)
    {
        if (count <= 0) {
            return false;
        }
        --count;
        return true;
    }

    // The inner device's outcome becomes this one's (already logged there).
    bool pass(bool ok)
    {
        if (ok) {
            clearError();
        } else {
            note(inner_.lastError(), inner_.lastErrorText());
        }
        return ok;
    }

    void keepIdentity()
    {
        setIdentity(inner_.name(), inner_.usbAddress(), inner_.speed(),
                    QStringLiteral("address %1").arg(inner_.usbAddress()));
    }

    // The interface as a real backend claims it.
    bool claim()
    {
        const UsbError error = switches_->get().claimFails;
        if (error == UsbError::None || !inner_.isOpen()) {
            return true;
        }
        if (error == UsbError::Access) {
            return accessDenied();
        }
        return fail(error,
                    QStringLiteral("Claiming the interface of %1 failed: %2.")
                        .arg(QString::fromStdString(name()),
                             error == UsbError::Busy ? QStringLiteral("another program holds it")
                                                     : QStringLiteral("it cannot be claimed")));
    }

    std::unique_ptr<UsbDevice> owned_;
    std::shared_ptr<FaultSwitches> switches_;
};

// Devices of `inner` behind FaultyDevice, with one set of switches for all.
class FaultyLibrary : public UsbLibrary
{
public:
    explicit FaultyLibrary(UsbLibrary& inner) : inner_(inner)
    {
        QObject::connect(&inner_, &UsbLibrary::devicesChanged, this, &UsbLibrary::devicesChanged);
    }

    std::unique_ptr<UsbDevice> createDevice() override
    {
        return std::make_unique<FaultyDevice>(inner_.createDevice(), switches_);
    }

    void setFaults(const DeviceFaults& faults) { switches_->set(faults); }

private:
    UsbLibrary& inner_;
    std::shared_ptr<FaultSwitches> switches_ = std::make_shared<FaultSwitches>();
};

} // namespace morvek::test
