// A contended host, over an emulated probe: the host turns away from the
// stream several times while it waits for a block, and around the status
// request, with the probe running on meanwhile (`away` lets that much
// virtual time pass with nobody serving the probe). Everything else passes
// through unchanged.
#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "UsbDevice.h"

namespace morvek::test {

struct HostStalls
{
    // Stalls of `ms` while each stream wait runs, spread over `blockMs` of it.
    int perWait = 0;
    double ms = 0;
    double blockMs = probe::BlockMs;
    // The host away this long before and after each status request.
    double aroundStatusMs = 0;
};

class StallingDevice : public UsbDevice
{
public:
    StallingDevice(UsbDevice& inner, std::function<void(double)> away)
        : inner_(inner), away_(std::move(away))
    {
    }

    void setStalls(const HostStalls& stalls)
    {
        QMutexLocker lock(&mutex_);
        stalls_ = stalls;
    }
    // Runs (in the caller's thread) right before each control request goes out.
    void setBeforeControl(std::function<void(uint8_t requestType, uint8_t request)> hook)
    {
        QMutexLocker lock(&mutex_);
        beforeControl_ = std::move(hook);
    }

    int deviceCount() override { return inner_.deviceCount(); }
    bool open(int index) override { return inner_.open(index); }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.isOpen(); }
    std::string name() const override { return inner_.name(); }
    uint8_t usbAddress() const override { return inner_.usbAddress(); }
    UsbSpeed speed() const override { return inner_.speed(); }
    uint8_t altSetting() override { return inner_.altSetting(); }
    bool setAltSetting(uint8_t alt) override { return inner_.setAltSetting(alt); }
    std::vector<EndpointInfo> endpoints() const override { return inner_.endpoints(); }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        const HostStalls s = stalls();
        std::function<void(uint8_t, uint8_t)> hook;
        {
            QMutexLocker lock(&mutex_);
            hook = beforeControl_;
        }
        const bool status = request == probe::RequestStatus && requestType == probe::VendorIn;
        if (status && s.aroundStatusMs > 0) {
            away_(s.aroundStatusMs);
        }
        if (hook) {
            hook(requestType, request);
        }
        const bool ok =
            inner_.controlTransfer(requestType, request, value, index, data, length, timeoutMs);
        if (status && s.aroundStatusMs > 0) {
            away_(s.aroundStatusMs);
        }
        return ok;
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
    // The wait in slices, the host away between them.
    bool waitStreamRead(int timeoutMs) override
    {
        const HostStalls s = stalls();
        int left = timeoutMs;
        if (s.perWait > 0 && s.ms > 0) {
            const int slice = std::max(1, static_cast<int>(s.blockMs / (s.perWait + 1)));
            for (int i = 0; i < s.perWait && left > slice; ++i) {
                if (inner_.waitStreamRead(slice)) {
                    return true;
                }
                if (inner_.lastError() != UsbError::Timeout) {
                    return false;
                }
                left -= slice;
                away_(s.ms);
            }
        }
        return inner_.waitStreamRead(left);
    }
    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        return inner_.finishStreamRead(length, completedNs);
    }
    std::vector<int> cancelStreamRead() override { return inner_.cancelStreamRead(); }
    int64_t streamClockNs() override { return inner_.streamClockNs(); }
    UsbError lastError() const override { return inner_.lastError(); }
    std::string lastErrorText() const override { return inner_.lastErrorText(); }

private:
    HostStalls stalls()
    {
        QMutexLocker lock(&mutex_);
        return stalls_;
    }

    UsbDevice& inner_;
    std::function<void(double)> away_;
    QMutex mutex_;
    HostStalls stalls_;
    std::function<void(uint8_t, uint8_t)> beforeControl_;
};

} // namespace morvek::test
