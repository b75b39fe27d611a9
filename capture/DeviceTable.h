// The devices on the bus, from transfer events: every address seen, with its
// transfers, bytes written and read, refusals (of its address and of bytes
// written to it), when it was first and last seen, the SCL rate of its
// transfers and their longest clock stretch, and the kind of device its
// address commonly belongs to (a guess from the address alone). Plain C++;
// a handful of operations an event, no allocation once every device is seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BusStats.h"
#include "TransferEvent.h"

namespace morvek {

// A device's key: its 7-bit address as it is, a 10-bit one with TenBitKey
// added (the keys of BusStats).
using DeviceKey = uint32_t;
inline constexpr DeviceKey TenBitKey = BusStats::TenBitKey;
inline DeviceKey deviceKey(const TransferEvent& e)
{
    return e.address + ((e.flags & event::TenBit) != 0 ? TenBitKey : 0);
}
inline bool isTenBit(DeviceKey key)
{
    return (key & TenBitKey) != 0;
}
// "0x50", "0x250": addressKeyName().
inline std::string deviceName(DeviceKey key)
{
    return addressKeyName(key);
}
// The kind of device an address commonly belongs to ("serial EEPROM"), or
// null where none is usual. Only a guess: any device may sit anywhere.
const char* guessDeviceKind(DeviceKey key);

class DeviceTable
{
public:
    static constexpr uint64_t Never = UINT64_MAX;
    struct Device
    {
        uint64_t transfers = 0;    // transfers that addressed it at least once
        uint64_t bytesWritten = 0; // data bytes to it
        uint64_t bytesRead = 0;    // data bytes from it
        uint64_t addressNacks = 0; // its address refused
        // Bytes written to it and refused. The NACK that ends a read is the
        // master's and normal.
        uint64_t dataNacks = 0;
        uint64_t firstSeen = Never; // the sample of its first address byte
        uint64_t lastSeen = Never;  // and of its last byte
        // SCL rate over its transfers with a clock (a transfer's figure
        // counts for every device it addressed), in Hz; 0 when none.
        uint64_t clocked = 0;
        double minSclHz = 0;
        double maxSclHz = 0;
        double sumSclHz = 0;
        double meanSclHz() const { return clocked > 0 ? sumSclHz / double(clocked) : 0; }
        // The longest clock stretch of its transfers, in samples, and the
        // sample of the end of that transfer.
        uint32_t longestStretch = 0;
        uint64_t longestStretchAt = 0;

    private:
        friend class DeviceTable;
        uint64_t transfer_ = 0; // the last transfer that addressed it
    };

    explicit DeviceTable(double sampleRate);

    void add(const TransferEvent* events, size_t count);

    double sampleRate() const { return sampleRate_; }
    // Every device seen, in address order (7-bit before 10-bit).
    std::vector<std::pair<DeviceKey, const Device*>> devices() const;
    // Null when it was never seen.
    const Device* find(DeviceKey key) const;

private:
    Device& device(DeviceKey key);
    void closeTransfer(const TransferEvent& closing);

    double sampleRate_;
    // 7-bit addresses at once; the rare 10-bit ones in a map.
    std::array<std::unique_ptr<Device>, 128> sevenBit_;
    std::map<DeviceKey, Device> tenBit_;
    // The devices the open transfer addressed so far; transfers counted
    // from 1, each device stamped with the last one that addressed it.
    std::vector<Device*> inTransfer_;
    uint64_t transfer_ = 0;
    bool open_ = false;
    // The device of the latest byte: the next one is nearly always its too.
    DeviceKey lastKey_ = UINT32_MAX;
    Device* last_ = nullptr;
};

} // namespace morvek
