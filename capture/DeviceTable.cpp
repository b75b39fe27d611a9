/*
 * Folds a stream of transfer events into running totals for each address. Bytes are credited to
 * their device at once, but the clock figures come only with the event that ends a transfer, so
 * the devices addressed so far wait in inTransfer_ until closeTransfer() hands them those figures.
 * A transfer number, stamped on each device, tells whether it already counted for the current
 * transfer. Events must come in bus order; the state carries over between calls of add(), so a
 * transfer may span several batches.
 */
#include "DeviceTable.h"

#include <algorithm>
#include <cstdio>

namespace morvek {

namespace {

struct KindRange
{
    uint8_t first;
    // Inclusive: a single address has first equal to last.
    uint8_t last;
    const char* kind;
};

// Addresses that boards commonly give these kinds of device, from the
// address tables in their makers' data sheets and the SMBus reserved
// addresses (SMBus 2.0, appendix C). Overlaps are listed by how common each
// is; only the first match is given.
constexpr KindRange kinds[] = {
    {0x00, 0x00, "general call"},
    {0x08, 0x08, "SMBus host"},
    {0x0B, 0x0B, "smart battery"},
    {0x0C, 0x0C, "SMBus alert response"},
    {0x1D, 0x1D, "accelerometer"},
    {0x1E, 0x1E, "magnetometer"},
    {0x20, 0x27, "I/O expander"},
    {0x29, 0x29, "light or distance sensor"},
    {0x38, 0x38, "touch controller or humidity sensor"},
    {0x39, 0x39, "light sensor"},
    {0x3C, 0x3D, "display controller"},
    {0x40, 0x40, "current monitor or PWM controller"},
    {0x44, 0x45, "humidity sensor"},
    {0x48, 0x4F, "temperature sensor or ADC"},
    {0x50, 0x57, "serial EEPROM"},
    {0x5A, 0x5A, "touch controller or IR thermometer"},
    {0x5C, 0x5D, "touch controller"},
    {0x60, 0x60, "DAC or PMIC"},
    {0x61, 0x61, "SMBus device default"},
    {0x62, 0x63, "DAC"},
    {0x68, 0x68, "RTC or IMU"},
    {0x69, 0x69, "IMU"},
    {0x6A, 0x6B, "IMU"},
    {0x6F, 0x6F, "RTC"},
    {0x70, 0x75, "I2C multiplexer"},
    {0x76, 0x77, "pressure sensor"},
};

} // namespace

const char* guessDeviceKind(DeviceKey key)
{
    if (isTenBit(key)) {
        return nullptr;
    }
    for (const KindRange& k : kinds) {
        if (key >= k.first && key <= k.last) {
            return k.kind;
        }
    }
    return nullptr;
}

// A rate of zero, below zero or NaN becomes 1.0, so the division in closeTransfer() never starts
// from a useless rate.
DeviceTable::DeviceTable(double sampleRate) : sampleRate_(sampleRate > 0 ? sampleRate : 1.0) {}

DeviceTable::Device& DeviceTable::device(DeviceKey key)
{
    if (!isTenBit(key) && key < sevenBit_.size()) {
        std::unique_ptr<Device>& d = sevenBit_[key];
        if (d == nullptr) {
            d = std::make_unique<Device>();
        }
        return *d;
    }
    // Map nodes, like the heap objects behind sevenBit_, stay put when other devices are added, so
    // the pointers held in last_ and inTransfer_ remain valid.
    return tenBit_[key];
}

void DeviceTable::add(const TransferEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TransferEvent& e = events[i];
        switch (e.kind) {
        case EventKind::Start:
        case EventKind::PartialStart:
            open_ = true;
            inTransfer_.clear();
            ++transfer_;
            break;
        // The transfer number stays: a write to 0x50, a repeated start and a read from 0x50 count
        // as one transfer.
        case EventKind::RepeatedStart:
            open_ = true;
            break;
        case EventKind::Address:
        case EventKind::Data: {
            if (e.unaddressed()) {
                break;
            }
            if (!open_) {
                // Bytes after a transfer closed as never ended.
                open_ = true;
                inTransfer_.clear();
                ++transfer_;
            }
            const DeviceKey key = deviceKey(e);
            if (key != lastKey_) {
                lastKey_ = key;
                last_ = &device(key);
            }
            Device& d = *last_;
            // Stamps start at 0 and transfer_ is at least 1 by now, so a new device always counts
            // here. Later bytes of the same transfer find the stamp equal, which also keeps the
            // device from entering inTransfer_ twice.
            if (d.transfer_ != transfer_) {
                d.transfer_ = transfer_;
                inTransfer_.push_back(&d);
                ++d.transfers;
            }
            if (d.firstSeen == Never) {
                d.firstSeen = e.sample;
            }
            d.lastSeen = e.sample;
            if (e.kind == EventKind::Address) {
                // A 10-bit address's second byte is the address too; either
                // refused is the address refused.
                d.addressNacks += e.nack() ? 1 : 0;
            } else if (e.read()) {
                ++d.bytesRead;
            } else {
                ++d.bytesWritten;
                d.dataNacks += e.nack() ? 1 : 0;
            }
            break;
        }
        case EventKind::Stop:
        case EventKind::PartialEnd:
            closeTransfer(e);
            break;
        case EventKind::Error:
            // Other errors, such as a cut byte or a stuck line, leave the transfer open.
            if (e.error == BusError::NoStop) {
                closeTransfer(e);
            }
            break;
        // The end of the open transfer is unknown, so its devices get no clock figures from it;
        // the bytes already counted stand.
        case EventKind::Lost:
            open_ = false;
            inTransfer_.clear();
            ++transfer_;
            break;
        case EventKind::Capture:
            if (e.captureRate() > 0) {
                sampleRate_ = e.captureRate();
            }
            break;
        }
    }
}

void DeviceTable::closeTransfer(const TransferEvent& closing)
{
    // The period is in samples: 4,000,000 samples a second over a period of 40 gives 100,000 Hz.
    // Without a period hz is 0 and the rate figures stay untouched.
    const double hz = closing.clockPeriod > 0 ? sampleRate_ / closing.clockPeriod : 0;
    for (Device* d : inTransfer_) {
        if (hz > 0) {
            // The first clocked transfer sets both bounds, as a minimum taken against the initial
            // 0 would stay 0; clocked must therefore be raised last.
            d->minSclHz = d->clocked == 0 ? hz : std::min(d->minSclHz, hz);
            d->maxSclHz = d->clocked == 0 ? hz : std::max(d->maxSclHz, hz);
            d->sumSclHz += hz;
            ++d->clocked;
        }
        // Strictly greater, so among equal stretches the earliest keeps its place.
        if (closing.stretch > d->longestStretch) {
            d->longestStretch = closing.stretch;
            d->longestStretchAt = closing.sample;
        }
    }
    inTransfer_.clear();
    open_ = false;
    // A start raises the number again; gaps do no harm, since stamps are only compared for
    // equality.
    ++transfer_;
}

// The pointers lead into the table itself: they show later updates and must not outlive it.
std::vector<std::pair<DeviceKey, const DeviceTable::Device*>> DeviceTable::devices() const
{
    std::vector<std::pair<DeviceKey, const Device*>> out;
    for (size_t key = 0; key < sevenBit_.size(); ++key) {
        if (sevenBit_[key] != nullptr) {
            out.emplace_back(DeviceKey(key), sevenBit_[key].get());
        }
    }
    for (const auto& [key, d] : tenBit_) {
        out.emplace_back(key, &d);
    }
    return out;
}

// Unlike device(), a lookup here never creates an entry.
const DeviceTable::Device* DeviceTable::find(DeviceKey key) const
{
    if (!isTenBit(key)) {
        return key < sevenBit_.size() ? sevenBit_[key].get() : nullptr;
    }
    const auto it = tenBit_.find(key);
    return it != tenBit_.end() ? &it->second : nullptr;
}

} // namespace morvek
