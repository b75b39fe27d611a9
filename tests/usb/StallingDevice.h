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

#include "ForwardingDevice.h"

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

class StallingDevice : public ForwardingDevice
{
public:
    StallingDevice(UsbDevice& inner, std::function<void(double)> away)
        : ForwardingDevice(inner), away_(std::move(away))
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

private:
    HostStalls stalls()
    {
        QMutexLocker lock(&mutex_);
        return stalls_;
    }

    std::function<void(double)> away_;
    QMutex mutex_;
    HostStalls stalls_;
    std::function<void(uint8_t, uint8_t)> beforeControl_;
};

} // namespace morvek::test
