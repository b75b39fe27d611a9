// A bare emulated chip seen through the device interface, so that the
// firmware tests load their image with the capture's own probe session
// rather than a copy of its download. Only what the download uses is passed
// on (control transfers, the alternate setting, bulk reads); the streaming
// reads are the device library's, which these tests do not go through.
#pragma once

#include <vector>

#include "Fx2Probe.h"
#include "ProbeSession.h"
#include "UsbDevice.h"

namespace morvek::test {

class ChipDevice final : public UsbDevice
{
public:
    explicit ChipDevice(sim::Fx2Probe& chip) : chip_(chip) {}

    int deviceCount() override { return chip_.plugged() ? 1 : 0; }
    bool open(int) override { return chip_.plugged(); }
    void close() override {}
    bool isOpen() const override { return chip_.plugged(); }
    std::string name() const override { return "emulated FX2LP"; }
    uint8_t usbAddress() const override { return 1; }
    UsbSpeed speed() const override { return UsbSpeed::High; }

    uint8_t altSetting() override { return static_cast<uint8_t>(chip_.altSetting()); }
    bool setAltSetting(uint8_t alt) override { return result(chip_.setAltSetting(alt)); }
    std::vector<EndpointInfo> endpoints() const override { return {}; }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        const sim::SetupPacket setup{requestType, request, value, index,
                                     static_cast<uint16_t>(length)};
        return result(chip_.control(setup, data, length, timeoutMs));
    }
    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        return result(chip_.bulkIn(endpoint, data, length, length, timeoutMs));
    }
    bool clearHalt(uint8_t) override { return false; }

    bool beginStreamRead(uint8_t, uint8_t*, int) override { return false; }
    bool waitStreamRead(int) override { return false; }
    bool finishStreamRead(int& length, int64_t&) override
    {
        length = 0;
        return false;
    }
    std::vector<int> cancelStreamRead() override { return {}; }
    int64_t streamClockNs() override { return static_cast<int64_t>(chip_.nowMs() * 1e6); }

    UsbError lastError() const override { return error_; }
    std::string lastErrorText() const override
    {
        return error_ == UsbError::None ? std::string() : "the emulated chip refused";
    }

private:
    bool result(sim::UsbResult r)
    {
        error_ = r == sim::UsbResult::Ok ? UsbError::None : UsbError::Other;
        return r == sim::UsbResult::Ok;
    }

    sim::Fx2Probe& chip_;
    UsbError error_ = UsbError::None;
};

// The download as a capture does it (hold, chunks, release); true when the
// chip took the whole image and runs it.
inline bool loadImage(sim::Fx2Probe& chip, const std::vector<uint8_t>& image)
{
    ChipDevice device(chip);
    ProbeSession session(device, image);
    return session.download() == 1;
}

} // namespace morvek::test
