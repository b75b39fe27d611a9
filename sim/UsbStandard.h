// Numbers of the USB 2.0 standard (chapter 9) that the emulated probe and the
// servers presenting it on a bus share: request codes, descriptor types,
// feature selectors, and the slot an endpoint address takes in a table of 32.
#pragma once

#include <cstdint>

namespace morvek::sim::usb {

// bRequest of the standard requests (USB 2.0 table 9-4).
inline constexpr uint8_t GetStatus = 0x00;
inline constexpr uint8_t ClearFeature = 0x01;
inline constexpr uint8_t SetFeature = 0x03;
inline constexpr uint8_t SetAddress = 0x05;
inline constexpr uint8_t GetDescriptor = 0x06;
inline constexpr uint8_t SetDescriptor = 0x07;
inline constexpr uint8_t GetConfiguration = 0x08;
inline constexpr uint8_t SetConfiguration = 0x09;
inline constexpr uint8_t GetInterface = 0x0A;
inline constexpr uint8_t SetInterface = 0x0B;
inline constexpr uint8_t SynchFrame = 0x0C;

// Descriptor types, the high byte of GET_DESCRIPTOR's wValue (table 9-5).
inline constexpr uint8_t DescriptorDevice = 0x01;
inline constexpr uint8_t DescriptorConfiguration = 0x02;
inline constexpr uint8_t DescriptorString = 0x03;
inline constexpr uint8_t DescriptorInterface = 0x04;
inline constexpr uint8_t DescriptorEndpoint = 0x05;
inline constexpr uint8_t DescriptorDeviceQualifier = 0x06;
inline constexpr uint8_t DescriptorOtherSpeedConfiguration = 0x07;

// Feature selectors (table 9-6).
inline constexpr uint8_t FeatureEndpointHalt = 0;
inline constexpr uint8_t FeatureRemoteWakeup = 1;
inline constexpr uint8_t FeatureTestMode = 2;

// Transfer types, bmAttributes bits 1:0 of an endpoint descriptor (table 9-13).
inline constexpr uint8_t TransferIsochronous = 1;
inline constexpr uint8_t TransferBulk = 2;
inline constexpr uint8_t TransferInterrupt = 3;

// bmRequestType: direction (bit 7), kind (bits 6:5), recipient (bits 4:0).
inline constexpr uint8_t DirectionIn = 0x80;
inline constexpr uint8_t RecipientDevice = 0x00;
inline constexpr uint8_t RecipientInterface = 0x01;
inline constexpr uint8_t RecipientEndpoint = 0x02;

inline constexpr int requestKind(uint8_t requestType)
{
    return (requestType >> 5) & 3; // 0 standard, 1 class, 2 vendor, 3 reserved
}

// Endpoint address to a slot 0..31: the number in bits 3:0, IN as bit 4. The
// emulator's halt bits and usbredir's endpoint tables are both laid out so.
inline constexpr int endpointSlot(uint8_t address)
{
    return ((address & 0x80) >> 3) | (address & 0x0F);
}

} // namespace morvek::sim::usb
