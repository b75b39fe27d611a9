// A UsbDevice that passes every call on to another one and writes down what
// went over the wire, one line per call, e.g. "control 40 a0 e600 len 1 [01]"
// or "bulk 86 2048 -> 2048". Hooks let a test act at a chosen call, in the
// thread that makes it.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <numeric>
#include <utility>

#include "ForwardingDevice.h"

namespace morvek::test {

class RecordingDevice : public ForwardingDevice
{
public:
    using ForwardingDevice::ForwardingDevice;

    // Called before each waitStreamRead with the number of waits so far
    // (1 for the first one of the device's life) and the time-out.
    std::function<void(int wait, int timeoutMs)> beforeWait;
    // When set, gives the time-out each wait is passed on with (after
    // beforeWait): a wait cut short leaves the oldest read part filled.
    std::function<int(int wait, int timeoutMs)> waitFor;
    // Called before each control transfer is passed on.
    std::function<void(uint8_t request, uint16_t value)> beforeControl;

    QStringList calls() const
    {
        QMutexLocker lock(&mutex_);
        return calls_;
    }
    void clearCalls()
    {
        QMutexLocker lock(&mutex_);
        calls_.clear();
        timeouts_.clear();
    }
    // The time-out each call of calls() was given (0 for calls without one).
    QList<int> timeouts() const
    {
        QMutexLocker lock(&mutex_);
        return timeouts_;
    }

    uint8_t altSetting() override
    {
        const uint8_t alt = inner_.altSetting();
        record(QStringLiteral("alt? -> %1").arg(alt));
        return alt;
    }
    bool setAltSetting(uint8_t alt) override
    {
        const bool ok = inner_.setAltSetting(alt);
        record(QStringLiteral("alt %1%2").arg(alt).arg(ok ? "" : " failed"));
        return ok;
    }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        if (beforeControl) {
            beforeControl(request, value);
        }
        QString line = QStringLiteral("control %1 %2 %3 len %4")
                           .arg(requestType, 2, 16, QLatin1Char('0'))
                           .arg(request, 2, 16, QLatin1Char('0'))
                           .arg(value, 4, 16, QLatin1Char('0'))
                           .arg(length);
        // One data byte (CPUCS writes) is worth seeing.
        if ((requestType & 0x80) == 0 && length == 1 && data != nullptr) {
            line += QStringLiteral(" [%1]").arg(data[0], 2, 16, QLatin1Char('0'));
        }
        const bool ok =
            inner_.controlTransfer(requestType, request, value, index, data, length, timeoutMs);
        if ((requestType & 0x80) != 0 && ok && length == 1) {
            line += QStringLiteral(" -> [%1]").arg(data[0], 2, 16, QLatin1Char('0'));
        }
        record(line + (ok ? QString() : QStringLiteral(" failed")), timeoutMs);
        return ok;
    }

    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        const int wanted = length;
        const bool ok = inner_.bulkRead(endpoint, data, length, timeoutMs);
        record(QStringLiteral("bulk %1 %2 -> %3%4")
                   .arg(endpoint, 2, 16, QLatin1Char('0'))
                   .arg(wanted)
                   .arg(length)
                   .arg(ok ? "" : " failed"),
               timeoutMs);
        return ok;
    }

    bool clearHalt(uint8_t endpoint) override
    {
        const bool ok = inner_.clearHalt(endpoint);
        record(QStringLiteral("clear halt %1%2")
                   .arg(endpoint, 2, 16, QLatin1Char('0'))
                   .arg(ok ? "" : " failed"));
        return ok;
    }

    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        const bool ok = inner_.beginStreamRead(endpoint, data, length);
        if (ok) {
            QMutexLocker lock(&mutex_);
            queued_.push_back(length);
        }
        record(QStringLiteral("begin %1 %2%3")
                   .arg(endpoint, 2, 16, QLatin1Char('0'))
                   .arg(length)
                   .arg(ok ? "" : " failed"));
        return ok;
    }
    bool waitStreamRead(int timeoutMs) override
    {
        ++waits_;
        if (beforeWait) {
            beforeWait(waits_, timeoutMs);
        }
        if (waitFor) {
            timeoutMs = waitFor(waits_, timeoutMs);
        }
        const bool ok = inner_.waitStreamRead(timeoutMs);
        if (ok) {
            QMutexLocker lock(&mutex_);
            oldestCompleted_ = true;
        }
        record(QStringLiteral("wait %1%2").arg(timeoutMs).arg(ok ? "" : " timed out"), timeoutMs);
        return ok;
    }
    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        const bool ok = inner_.finishStreamRead(length, completedNs);
        {
            // Only a finish after a successful wait releases a read.
            QMutexLocker lock(&mutex_);
            if (std::exchange(oldestCompleted_, false) && !queued_.empty()) {
                queued_.pop_front();
            }
        }
        record(QStringLiteral("finish -> %1%2").arg(length).arg(ok ? "" : " failed"));
        return ok;
    }
    // "cancel", or "cancel -> N" when the oldest read had N bytes.
    std::vector<int> cancelStreamRead() override
    {
        const std::vector<int> received = inner_.cancelStreamRead();
        const int tail = received.empty() ? 0 : received.front();
        {
            QMutexLocker lock(&mutex_);
            queued_.clear();
            oldestCompleted_ = false;
        }
        record(tail > 0 ? QStringLiteral("cancel -> %1").arg(tail) : QStringLiteral("cancel"));
        return received;
    }

    // Stream reads queued and not yet finished or cancelled, and the bytes
    // they asked for.
    int outstanding() const
    {
        QMutexLocker lock(&mutex_);
        return static_cast<int>(queued_.size());
    }
    qint64 queuedBytes() const
    {
        QMutexLocker lock(&mutex_);
        return std::accumulate(queued_.begin(), queued_.end(), qint64{0});
    }

private:
    void record(const QString& line, int timeoutMs = 0)
    {
        QMutexLocker lock(&mutex_);
        calls_ << line;
        timeouts_ << timeoutMs;
    }

    int waits_ = 0;
    mutable QMutex mutex_;
    std::deque<int> queued_;
    bool oldestCompleted_ = false;
    QStringList calls_;
    QList<int> timeouts_;
};

} // namespace morvek::test
