// The FX2LP's built-in USB core as the host meets it: the "default USB device"
// identity and descriptors (04B4:8613, interface 0 with alternate settings 0-3),
// the standard requests it answers while USBCS.RENUM is 0, SET_ADDRESS always,
// and the firmware-load request 0xA0 into RAM and CPUCS.
#pragma once

#include <cstdint>
#include <vector>

#include "Fx2Probe.h"

namespace morvek::sim {

class Fx2Chip;

struct EndpointDescriptor
{
    uint8_t address;
    uint8_t attributes; // 1 iso, 2 bulk, 3 interrupt
    uint16_t maxPacketSize;
    uint8_t interval;
};

// Endpoints of interface 0 in alternate setting `alt` (0-3) at the given speed.
std::vector<EndpointDescriptor> fx2Endpoints(int alt, bool highSpeed);
std::vector<uint8_t> fx2DeviceDescriptor();
std::vector<uint8_t> fx2DeviceQualifier();
// `otherSpeed` gives the other-speed configuration descriptor (type 7).
std::vector<uint8_t> fx2ConfigurationDescriptor(bool highSpeed, bool otherSpeed = false);

class UsbCore
{
public:
    explicit UsbCore(Fx2Chip& chip) : chip_(chip) {}

    // Bus reset: default state, address 0, not configured.
    void busReset();
    // What a host does after a reset: address, descriptors, configuration 1.
    // Each request passes through SETUPDAT and sets SUDAV, as on the chip.
    void enumerate();

    // Whether the core answers this request itself (else it goes to the firmware).
    bool handles(const SetupPacket& setup) const;
    // Answers a request that handles() claimed; the SETUP has been latched.
    UsbResult handle(const SetupPacket& setup, uint8_t* data, int& actual);

    int configuration() const { return configuration_; }
    int altSetting() const { return altSetting_; }
    // The endpoint exists in the current alternate setting (0x00/0x80 always).
    bool endpointExists(uint8_t address) const;
    int maxPacketSize(uint8_t address) const;
    int endpointType(uint8_t address) const;

private:
    UsbResult standardRequest(const SetupPacket& setup, uint8_t* data, int& actual);
    UsbResult loadRequest(const SetupPacket& setup, uint8_t* data, int& actual);
    bool halted(uint8_t address) const;
    void setHalted(uint8_t address, bool halted);

    Fx2Chip& chip_;
    int configuration_ = 0;
    int altSetting_ = 0;
    bool remoteWakeup_ = false;
    uint32_t halts_ = 0; // bit per endpoint slot other than 0x86
};

} // namespace morvek::sim
