// The base of the tests' decorators over the device interface: every call
// passed on to another device, so that a decorator writes only the calls it
// changes, and a method added to the interface is passed on in one place.
//
// ForwardingOperations<Base> passes on what the probe does (open, requests,
// reads); Base answers for the rest. ForwardingDevice passes on everything,
// the probe's identity and the last error too. A decorator that keeps those
// itself, as FaultyDevice keeps the failures it makes up, takes
// ForwardingOperations<DeviceBookkeeping>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbDevice.h"

namespace morvek::test {

template <typename Base> class ForwardingOperations : public Base
{
public:
    explicit ForwardingOperations(UsbDevice& inner) : inner_(inner) {}

    int deviceCount() override { return inner_.deviceCount(); }
    bool open(int index) override { return inner_.open(index); }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.isOpen(); }
    uint8_t altSetting() override { return inner_.altSetting(); }
    bool setAltSetting(uint8_t alt) override { return inner_.setAltSetting(alt); }
    std::vector<EndpointInfo> endpoints() const override { return inner_.endpoints(); }
    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        return inner_.controlTransfer(requestType, request, value, index, data, length, timeoutMs);
    }
    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        return inner_.bulkRead(endpoint, data, length, timeoutMs);
    }
    bool clearHalt(uint8_t endpoint) override { return inner_.clearHalt(endpoint); }
    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        return inner_.beginStreamRead(endpoint, data, length);
    }
    bool waitStreamRead(int timeoutMs) override { return inner_.waitStreamRead(timeoutMs); }
    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        return inner_.finishStreamRead(length, completedNs);
    }
    std::vector<int> cancelStreamRead() override { return inner_.cancelStreamRead(); }
    int64_t streamClockNs() override { return inner_.streamClockNs(); }

protected:
    UsbDevice& inner_;
};

class ForwardingDevice : public ForwardingOperations<UsbDevice>
{
public:
    using ForwardingOperations::ForwardingOperations;

    std::string name() const override { return inner_.name(); }
    uint8_t usbAddress() const override { return inner_.usbAddress(); }
    UsbSpeed speed() const override { return inner_.speed(); }
    UsbError lastError() const override { return inner_.lastError(); }
    std::string lastErrorText() const override { return inner_.lastErrorText(); }
};

} // namespace morvek::test
