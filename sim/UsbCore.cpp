/*
 * Plays the USB device's side of control transfers for the emulated chip. handle() sorts a request
 * by its kind: vendor request 0xA0 goes to loadRequest(), standard requests go to
 * standardRequest(), and the rest stall. It does not look at RENUM itself, so callers ask
 * handles() first. The configuration descriptor and the endpoint queries both draw on
 * fx2Endpoints(), so what the host reads agrees with what endpointExists() accepts. Halt state
 * lives in two places: the chip holds the stall of endpoint 0x86, halts_ the others.
 */
#include "UsbCore.h"

#include <algorithm>
#include <cstring>

#include "Fx2Chip.h"
#include "UsbStandard.h"

namespace morvek::sim {

namespace {

constexpr uint16_t VendorId = 0x04B4;
constexpr uint16_t ProductId = 0x8613;
// bcdDevice follows the chip revision, which the manual does not tabulate
// (TRM appendix B); the emulator answers as an 0xA001 part.
constexpr uint16_t DeviceRelease = 0xA001;

// Means a firmware load only together with request kind 2 (vendor), so the code tests both.
constexpr uint8_t LoadRam = 0xA0;

// Bounds both the descriptor loop and SET_INTERFACE. fx2Endpoints() needs a case for each setting
// that has endpoints, since an unknown one yields an empty list.
constexpr int AltSettings = 4;

// Cuts the answer to the length the host asked for: the 18-byte device descriptor with wLength 8
// gives its first 8 bytes and actual = 8. With wLength 0 nothing is copied and data is not
// touched. Otherwise data must have room for the bytes copied.
UsbResult reply(const uint8_t* source, int size, const SetupPacket& setup, uint8_t* data,
                int& actual)
{
    actual = std::min<int>(size, setup.length);
    if (actual > 0) {
        std::memcpy(data, source, static_cast<size_t>(actual));
    }
    return UsbResult::Ok;
}

UsbResult reply(const std::vector<uint8_t>& source, const SetupPacket& setup, uint8_t* data,
                int& actual)
{
    return reply(source.data(), static_cast<int>(source.size()), setup, data, actual);
}

} // namespace

std::vector<EndpointDescriptor> fx2Endpoints(int alt, bool highSpeed)
{
    constexpr uint8_t bulk = usb::TransferBulk;
    constexpr uint8_t iso = usb::TransferIsochronous;
    constexpr uint8_t irq = usb::TransferInterrupt;
    // 512 bytes is the high-speed bulk packet size and 64 the full-speed maximum. Endpoint 1
    // follows the speed only in setting 1; settings 2 and 3 keep it at 64.
    const uint16_t big = highSpeed ? 512 : 64;
    switch (alt) {
    case 1:
        return {{0x01, bulk, big, 0}, {0x81, bulk, big, 0}, {0x02, bulk, big, 0},
                {0x04, bulk, big, 0}, {0x86, bulk, big, 0}, {0x88, bulk, big, 0}};
    case 2:
        return {{0x01, irq, 64, 1},   {0x81, irq, 64, 1},  {0x02, irq, big, 1},
                {0x04, bulk, big, 0}, {0x86, irq, big, 1}, {0x88, bulk, big, 0}};
    case 3:
        return {{0x01, irq, 64, 1},   {0x81, irq, 64, 1},  {0x02, iso, big, 1},
                {0x04, bulk, big, 0}, {0x86, iso, big, 1}, {0x88, bulk, big, 0}};
    // Setting 0 lands here too: it has no endpoints, so no data can flow until the host selects
    // another setting.
    default:
        return {};
    }
}

std::vector<uint8_t> fx2DeviceDescriptor()
{
    // Two-byte fields go low byte first, so vendor 0x04B4 is sent as B4 04. The leading 18 is the
    // descriptor's own length and must match the number of bytes listed. The three zeros before
    // the last byte are string indexes, meaning no strings, which fits the stall on string
    // descriptors in standardRequest().
    return {18,
            usb::DescriptorDevice,
            0x00,
            0x02,
            0xFF,
            0xFF,
            0xFF,
            64,
            VendorId & 0xFF,
            VendorId >> 8,
            ProductId & 0xFF,
            ProductId >> 8,
            DeviceRelease & 0xFF,
            DeviceRelease >> 8,
            0,
            0,
            0,
            1};
}

std::vector<uint8_t> fx2DeviceQualifier()
{
    // Class bytes, endpoint 0 size and configuration count repeat those of the device descriptor;
    // keep the two in step.
    return {10, usb::DescriptorDeviceQualifier, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 1, 0};
}

std::vector<uint8_t> fx2ConfigurationDescriptor(bool highSpeed, bool otherSpeed)
{
    const uint8_t type =
        otherSpeed ? usb::DescriptorOtherSpeedConfiguration : usb::DescriptorConfiguration;
    // Bytes 2 and 3 are the total length, left at 0 until all interfaces and endpoints have been
    // appended.
    std::vector<uint8_t> d = {9, type, 0, 0, 1, 1, 0, 0x80, 0x32};
    // The other-speed descriptor lists endpoints as they would be at the speed not in use: on a
    // high-speed bus it shows 64-byte packets where the normal one shows 512.
    const bool speed = otherSpeed ? !highSpeed : highSpeed;
    for (int alt = 0; alt < AltSettings; ++alt) {
        const auto endpoints = fx2Endpoints(alt, speed);
        const auto number = static_cast<uint8_t>(alt);
        const auto count = static_cast<uint8_t>(endpoints.size());
        const uint8_t header[] = {9, usb::DescriptorInterface, 0, number, count, 0xFF, 0xFF, 0xFF,
                                  0};
        d.insert(d.end(), std::begin(header), std::end(header));
        for (const auto& e : endpoints) {
            const uint8_t ep[] = {7,
                                  usb::DescriptorEndpoint,
                                  e.address,
                                  e.attributes,
                                  static_cast<uint8_t>(e.maxPacketSize & 0xFF),
                                  static_cast<uint8_t>(e.maxPacketSize >> 8),
                                  e.interval};
            d.insert(d.end(), std::begin(ep), std::end(ep));
        }
    }
    // The total covers the whole block: 9 for the header, 4 x 9 for the interfaces and 3 x 6 x 7
    // for the endpoints make 171, stored as AB 00.
    d[2] = static_cast<uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// ---- state ---------------------------------------------------------------------------

void UsbCore::busReset()
{
    // With no configuration, endpointExists() accepts endpoint 0 alone until the next
    // SET_CONFIGURATION.
    configuration_ = 0;
    altSetting_ = 0;
    remoteWakeup_ = false;
    halts_ = 0;
    chip_.setFunctionAddress(0);
}

void UsbCore::enumerate()
{
    // The first descriptor read asks for 64 bytes and gets 18. The configuration read asks for
    // 255, more than the 171 there are, so it gets the whole block. No request may ask for more
    // than scratch holds.
    const SetupPacket sequence[] = {
        {0x80, usb::GetDescriptor, 0x0100, 0, 64}, {0x00, usb::SetAddress, 1, 0, 0},
        {0x80, usb::GetDescriptor, 0x0100, 0, 18}, {0x80, usb::GetDescriptor, 0x0200, 0, 255},
        {0x00, usb::SetConfiguration, 1, 0, 0},
    };
    uint8_t scratch[256];
    for (const auto& s : sequence) {
        chip_.setupToken(s.bytes().data());
        int actual = 0;
        // Called directly, without handles(), so the sequence takes effect whatever RENUM says. It
        // ends in configuration 1, alternate setting 0.
        standardRequest(s, scratch, actual);
    }
}

bool UsbCore::endpointExists(uint8_t address) const
{
    // The mask drops the direction bit, so 0x00 and 0x80 both count as endpoint 0.
    if ((address & 0x7F) == 0) {
        return true;
    }
    if (configuration_ == 0) {
        return false;
    }
    // The match includes the direction: 0x02 is listed as OUT, so 0x82 does not exist.
    for (const auto& e : fx2Endpoints(altSetting_, chip_.highSpeed())) {
        if (e.address == address) {
            return true;
        }
    }
    return false;
}

// Returns 0 for an endpoint that is not there. No configuration check is needed: altSetting_ is 0
// whenever configuration_ is 0, and setting 0 lists no endpoints.
int UsbCore::maxPacketSize(uint8_t address) const
{
    if ((address & 0x7F) == 0) {
        return 64;
    }
    for (const auto& e : fx2Endpoints(altSetting_, chip_.highSpeed())) {
        if (e.address == address) {
            return e.maxPacketSize;
        }
    }
    return 0;
}

int UsbCore::endpointType(uint8_t address) const
{
    if ((address & 0x7F) == 0) {
        return 0;
    }
    for (const auto& e : fx2Endpoints(altSetting_, chip_.highSpeed())) {
        if (e.address == address) {
            return e.attributes & 0x03;
        }
    }
    // Not 0, because 0 is the type of a control endpoint.
    return -1;
}

bool UsbCore::halted(uint8_t address) const
{
    if (address == 0x86) {
        return chip_.ep6Stalled();
    }
    // Example: 0x88 takes slot 24 (16 for IN plus 8), so its halt is bit 24 of halts_.
    return (halts_ >> usb::endpointSlot(address)) & 1;
}

void UsbCore::setHalted(uint8_t address, bool halted)
{
    if (address == 0x86) {
        chip_.setEp6Stalled(halted);
        return;
    }
    if (halted) {
        halts_ |= 1u << usb::endpointSlot(address);
    } else {
        halts_ &= ~(1u << usb::endpointSlot(address));
    }
}

// ---- requests ------------------------------------------------------------------------

bool UsbCore::handles(const SetupPacket& setup) const
{
    const int type = usb::requestKind(setup.requestType);
    // Tested before anything that depends on RENUM, so RAM can be loaded even while firmware
    // answers the other requests.
    if (type == 2 && setup.request == LoadRam) {
        return true;
    }
    if (type == 0) {
        return setup.request == usb::SetAddress || !chip_.renum();
    }
    // The core stalls what it does not pass on.
    return !chip_.renum() && !chip_.options().vendorRequestsToFirmware;
}

UsbResult UsbCore::handle(const SetupPacket& setup, uint8_t* data, int& actual)
{
    // Cleared first, so stalls and requests without a data stage report no bytes.
    actual = 0;
    const int type = usb::requestKind(setup.requestType);
    if (type == 2 && setup.request == LoadRam) {
        return loadRequest(setup, data, actual);
    }
    if (type == 0) {
        return standardRequest(setup, data, actual);
    }
    return UsbResult::Stall;
}

// 0xA0 reaches the internal RAM (0x0000-0x3FFF, 0xE000-0xE1FF) and CPUCS, whose
// bit 0 holds or releases the CPU, whether the CPU runs or not (TRM chapter
// 3). The manual does not say what other addresses do; the emulator ignores
// writes to them and reads them as 0.
UsbResult UsbCore::loadRequest(const SetupPacket& setup, uint8_t* data, int& actual)
{
    uint8_t* memory = chip_.cpu().memory();
    const bool in = (setup.requestType & usb::DirectionIn) != 0;
    // Each byte is judged by its own address, so a transfer may straddle a boundary: a write of 4
    // bytes at 0x3FFE stores two and drops two. The cast keeps the address within 16 bits.
    for (int i = 0; i < setup.length; ++i) {
        const auto address = static_cast<uint16_t>(setup.value + i);
        const bool ram = address < 0x4000 || (address >= 0xE000 && address < 0xE200);
        if (in) {
            data[i] = ram ? memory[address] : address == fx2::CPUCS ? chip_.cpucs() : 0;
        } else if (ram) {
            memory[address] = data[i];
        } else if (address == fx2::CPUCS) {
            // Only bit 0 of the written byte counts: 1 holds the CPU, 0 lets it run.
            chip_.setCpuHeld((data[i] & 0x01) != 0);
        }
    }
    // Bytes that were ignored count as transferred too, so the host sees no short transfer.
    actual = setup.length;
    return UsbResult::Ok;
}

UsbResult UsbCore::standardRequest(const SetupPacket& setup, uint8_t* data, int& actual)
{
    const bool in = (setup.requestType & usb::DirectionIn) != 0;
    const int recipient = setup.requestType & 0x1F;
    // For GET_DESCRIPTOR this is the descriptor index. There is one configuration, so the
    // configuration types accept only index 0.
    const uint8_t low = static_cast<uint8_t>(setup.value);
    const bool highSpeed = chip_.highSpeed();

    switch (setup.request) {
    case usb::GetStatus: {
        if (!in) {
            return UsbResult::Stall;
        }
        uint8_t status[2] = {0, 0};
        if (recipient == usb::RecipientDevice) {
            status[0] = remoteWakeup_ ? 0x02 : 0x00; // bus powered
        } else if (recipient == usb::RecipientInterface) {
            // Interface 0 is the only one and exists only once configured. Its status is two zero
            // bytes.
            if (configuration_ == 0 || setup.index != 0) {
                return UsbResult::Stall;
            }
        } else if (recipient == usb::RecipientEndpoint) {
            const auto ep = static_cast<uint8_t>(setup.index);
            if (!endpointExists(ep)) {
                return UsbResult::Stall;
            }
            status[0] = halted(ep) ? 1 : 0;
        } else {
            return UsbResult::Stall;
        }
        return reply(status, 2, setup, data, actual);
    }
    case usb::ClearFeature:
    case usb::SetFeature: {
        if (in) {
            return UsbResult::Stall;
        }
        const bool set = setup.request == usb::SetFeature;
        if (recipient == usb::RecipientDevice && setup.value == usb::FeatureRemoteWakeup) {
            remoteWakeup_ = set;
            return UsbResult::Ok;
        }
        // Accepted without any effect. Clearing test mode falls through to the stall below.
        if (recipient == usb::RecipientDevice && setup.value == usb::FeatureTestMode && set) {
            return UsbResult::Ok;
        }
        if (recipient == usb::RecipientEndpoint && setup.value == usb::FeatureEndpointHalt) {
            const auto ep = static_cast<uint8_t>(setup.index);
            if (!endpointExists(ep)) {
                return UsbResult::Stall;
            }
            // A halt on endpoint 0 is acknowledged but not stored, so its status stays 0.
            if ((ep & 0x7F) != 0) {
                setHalted(ep, set);
            }
            return UsbResult::Ok;
        }
        return UsbResult::Stall;
    }
    case usb::SetAddress:
        // A USB address has 7 bits, hence the limit of 127.
        if (in || setup.value > 127) {
            return UsbResult::Stall;
        }
        chip_.setFunctionAddress(static_cast<uint8_t>(setup.value));
        return UsbResult::Ok;
    case usb::GetDescriptor:
        if (!in) {
            return UsbResult::Stall;
        }
        // The high byte of wValue is the descriptor type: 0x0100 asks for type 1, the device
        // descriptor.
        switch (setup.value >> 8) {
        case usb::DescriptorDevice:
            return reply(fx2DeviceDescriptor(), setup, data, actual);
        case usb::DescriptorConfiguration:
            if (low != 0) {
                return UsbResult::Stall;
            }
            return reply(fx2ConfigurationDescriptor(highSpeed), setup, data, actual);
        case usb::DescriptorDeviceQualifier:
            return reply(fx2DeviceQualifier(), setup, data, actual);
        case usb::DescriptorOtherSpeedConfiguration:
            if (low != 0) {
                return UsbResult::Stall;
            }
            return reply(fx2ConfigurationDescriptor(highSpeed, /*otherSpeed=*/true), setup, data,
                         actual);
        default:
            return UsbResult::Stall; // no strings, nothing else
        }
    case usb::GetConfiguration: {
        if (!in) {
            return UsbResult::Stall;
        }
        const auto value = static_cast<uint8_t>(configuration_);
        return reply(&value, 1, setup, data, actual);
    }
    case usb::SetConfiguration:
        if (in || setup.value > 1) {
            return UsbResult::Stall;
        }
        // Selecting a configuration, even the current one, goes back to setting 0 and lifts the
        // halts. Endpoint 0x86 needs its own call because its stall is kept in the chip.
        configuration_ = setup.value;
        altSetting_ = 0;
        halts_ = 0;
        chip_.setEp6Stalled(false);
        return UsbResult::Ok;
    case usb::GetInterface: {
        if (!in || configuration_ == 0 || setup.index != 0) {
            return UsbResult::Stall;
        }
        const auto value = static_cast<uint8_t>(altSetting_);
        return reply(&value, 1, setup, data, actual);
    }
    case usb::SetInterface:
        // The bound keeps altSetting_ within 0 to 3, the settings the descriptor announces.
        if (in || configuration_ == 0 || setup.index != 0 || setup.value >= AltSettings) {
            return UsbResult::Stall;
        }
        altSetting_ = setup.value;
        halts_ = 0;
        chip_.setEp6Stalled(false);
        return UsbResult::Ok;
    default:
        return UsbResult::Stall;
    }
}

} // namespace morvek::sim
