/*
 * Plays the firmware's half of a control transfer against a buffer the host side lends. A SETUP
 * resets the state, beginFirmwareTransfer opens the transfer, and register writes then move
 * packets between that buffer and chip memory. Success needs two things in either order: the data
 * stage done and HSNAK written. A stall ends the transfer at once. Each step stops the CPU run so
 * that the caller can look at the outcome.
 */
#include "Ep0.h"

#include <algorithm>
#include <cstring>

#include "Fx2Chip.h"

namespace morvek::sim {

using namespace fx2;

namespace {

constexpr int Ep0PacketSize = 64;

// EP0CS bits.
constexpr uint8_t CsStall = 0x01;
constexpr uint8_t CsBusy = 0x02;
constexpr uint8_t CsHsnak = 0x80;

// SUDPTRCTL.SDPAUTO: the core sends the descriptor SUDPTR points at.
constexpr uint8_t SdpAuto = 0x01;

} // namespace

Ep0::Ep0(Fx2Chip& chip) : chip_(chip), mem_(chip.cpu().memory()) {}

void Ep0::powerOn()
{
    transfer_ = {};
    hsnak_ = stall_ = busy_ = false;
    coreStatusOpen_ = coreStatusStalled_ = false;
}

void Ep0::setupToken(const uint8_t setup[8])
{
    transfer_ = {};
    coreStatusOpen_ = false;
    coreStatusStalled_ = false;
    // Copied straight into memory because the chip's register write ignores SETUPDAT as read-only.
    std::memcpy(&mem_[SETUPDAT], setup, 8);
    hsnak_ = true;
    stall_ = false; // a new SETUP clears a stall
    busy_ = false;
    chip_.raiseUsbIrq(SUTOK | SUDAV);
}

void Ep0::openCoreStatusStage()
{
    coreStatusOpen_ = true;
    coreStatusStalled_ = false;
}

bool Ep0::closeCoreStatusStage()
{
    const bool stalled = coreStatusOpen_ && coreStatusStalled_;
    coreStatusOpen_ = false;
    coreStatusStalled_ = false;
    return stalled;
}

void Ep0::beginFirmwareTransfer(bool in, uint8_t* buffer, int length)
{
    transfer_ = {};
    transfer_.active = true;
    transfer_.in = in;
    transfer_.buffer = buffer;
    transfer_.length = std::max(length, 0);
    // With no data stage, the HSNAK write alone completes the transfer.
    transfer_.dataDone = transfer_.length == 0;
}

void Ep0::abandonFirmwareTransfer()
{
    transfer_.active = false;
    transfer_.buffer = nullptr;
}

uint8_t Ep0::readCs() const
{
    return static_cast<uint8_t>((hsnak_ ? CsHsnak : 0) | (busy_ ? CsBusy : 0) |
                                (stall_ ? CsStall : 0));
}

void Ep0::writeCs(uint8_t value)
{
    stall_ = (value & CsStall) != 0;
    // Latched apart from stall_, so a later EP0CS write without the stall bit does not hide it
    // from closeCoreStatusStage().
    if (stall_ && coreStatusOpen_ && chip_.options().stallReachesCoreStatusStage) {
        coreStatusStalled_ = true;
    }
    // Must come before the HSNAK part: a write with both bits set ends as Stall, since finish()
    // clears active.
    if (stall_ && transfer_.active) {
        finish(Ep0Outcome::Stall);
    }
    // Writing HSNAK clears it and releases the status stage.
    if (value & CsHsnak) {
        hsnak_ = false;
        if (transfer_.active) {
            transfer_.statusReleased = true;
            if (transfer_.dataDone) {
                finish(Ep0Outcome::Ok);
            }
        }
    }
}

void Ep0::writeByteCountLow(uint8_t value)
{
    mem_[EP0BCL] = value;
    // Without a transfer the direction is bit 7 of the request type, the first SETUP byte.
    const bool in = transfer_.active ? transfer_.in : (mem_[SETUPDAT] & 0x80) != 0;
    if (in) {
        // EP0BCH has to be written first, as this write arms the packet.
        armIn(std::min((mem_[EP0BCH] << 8) | value, Ep0PacketSize));
    } else {
        armOut();
    }
}

void Ep0::writeSetupPointerLow(uint8_t value)
{
    mem_[SUDPTRL] = value;
    if (mem_[SUDPTRCTL] & SdpAuto) {
        sendDescriptor(static_cast<uint16_t>(mem_[SUDPTRH] << 8 | value));
    }
}

void Ep0::finish(Ep0Outcome outcome)
{
    transfer_.active = false;
    // The buffer is the caller's, so the pointer is dropped; moved and outcome stay readable.
    transfer_.buffer = nullptr;
    transfer_.outcome = outcome;
    if (outcome == Ep0Outcome::Ok) {
        chip_.raiseUsbIrq(EP0ACK);
    }
    chip_.cpu().stopRun();
}

void Ep0::stepDone()
{
    if (transfer_.dataDone && transfer_.statusReleased) {
        finish(Ep0Outcome::Ok);
    } else {
        chip_.cpu().stopRun();
    }
}

// The host is waiting in the data stage, so an armed IN packet goes at once.
void Ep0::armIn(int count)
{
    if (!transfer_.active || !transfer_.in || transfer_.dataDone) {
        busy_ = true; // armed, but nobody asks for it
        return;
    }
    const int n = std::min(count, transfer_.length - transfer_.moved);
    std::memcpy(transfer_.buffer + transfer_.moved, &mem_[EP0BUF], static_cast<size_t>(n));
    transfer_.moved += n;
    // A short or empty packet ends the stage early. For a length of 100, packets of 64 and 36
    // finish it.
    if (count < Ep0PacketSize || transfer_.moved >= transfer_.length) {
        transfer_.dataDone = true;
    }
    chip_.raiseEpIrq(EP0IN);
    stepDone();
}

// The host's OUT data packet has been waiting (NAKed) for the firmware to arm.
void Ep0::armOut()
{
    if (!transfer_.active || transfer_.in || transfer_.dataDone) {
        busy_ = true;
        return;
    }
    const int n = std::min(Ep0PacketSize, transfer_.length - transfer_.moved);
    std::memcpy(&mem_[EP0BUF], transfer_.buffer + transfer_.moved, static_cast<size_t>(n));
    // Stored directly, so reporting the received count does not arm another packet.
    mem_[EP0BCH] = 0;
    mem_[EP0BCL] = static_cast<uint8_t>(n);
    transfer_.moved += n;
    if (transfer_.moved >= transfer_.length) {
        transfer_.dataDone = true;
    }
    chip_.raiseEpIrq(EP0OUT);
    stepDone();
}

// SUDPTR with SDPAUTO: the core sends a descriptor from RAM; its length comes
// from the descriptor (wTotalLength for configurations), cut to wLength.
void Ep0::sendDescriptor(uint16_t address)
{
    if (!transfer_.active || !transfer_.in || transfer_.dataDone) {
        return;
    }
    const uint8_t* d = mem_ + address;
    int total = d[0];
    // In configuration descriptors (0x07 is the other-speed kind) d[0] covers only the header;
    // bytes 2 and 3, low first, hold the total: 0x20, 0x00 gives 32.
    if (d[1] == 0x02 || d[1] == 0x07) {
        total = d[2] | d[3] << 8;
    }
    // The last bound ends the copy at the top of the 64 KB memory.
    const int n = std::min({total, transfer_.length - transfer_.moved, 65536 - address});
    std::memcpy(transfer_.buffer + transfer_.moved, d, static_cast<size_t>(n));
    transfer_.moved += n;
    transfer_.dataDone = true;
    chip_.raiseEpIrq(EP0IN);
    stepDone();
}

} // namespace morvek::sim
