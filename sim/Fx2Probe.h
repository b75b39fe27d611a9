// One emulated FX2LP probe as the USB host sees it: the chip, its built-in USB
// core and whatever firmware the host loaded, running on virtual time.
//
// Calls from the host side run the chip exactly as far as the request needs, so
// tests are deterministic. Not thread-safe: callers serialise access.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "PortSource.h"

namespace morvek::sim {

class Fx2Chip;
class Cpu8051;
class UsbCore;

enum class UsbResult
{
    Ok,
    Stall,        // the device answered with a STALL handshake
    Timeout,      // nothing answered within the time-out
    Disconnected, // the probe is not plugged in
};

enum class BusSpeed
{
    Full,
    High,
};

struct SetupPacket
{
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;

    // The eight bytes as they travel in the SETUP packet (little-endian words).
    std::array<uint8_t, 8> bytes() const
    {
        return {requestType,
                request,
                static_cast<uint8_t>(value),
                static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index),
                static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length),
                static_cast<uint8_t>(length >> 8)};
    }
};

class Fx2Probe
{
public:
    Fx2Probe();
    ~Fx2Probe();

    // Not owned; must outlive the probe. Without one, all pins read high.
    void setPortSource(PortSource* source);

    // Plugging in powers the chip up (RAM cleared, registers at their reset
    // values, time 0) and enumerates under the chip's default identity
    // (04B4:8613), configuration 1, alternate setting 0, CPU held in reset.
    // Time restarts at 0, so a PortSource should be rewound or replaced.
    void plug(BusSpeed speed = BusSpeed::High);
    void unplug();
    bool plugged() const;
    BusSpeed speed() const;

    // A complete control transfer on endpoint 0: standard requests the chip's
    // core answers itself, 0xA0 writes/reads RAM and CPUCS, everything else goes
    // to the firmware through the setup-data interrupt. For IN requests `data`
    // receives at most setup.length bytes; for OUT it holds setup.length bytes.
    // `actual` is the number of data bytes moved (0 unless Ok). Virtual time
    // advances by at most `timeoutMs`; a request the core answers itself takes
    // one (micro)frame. A suspended bus is resumed first, as a host does.
    // `streamRoom`: bytes of bulk IN reads the host has queued on endpoint 6.
    // A host controller goes on serving them while the control transfer
    // runs, so endpoint-6 packets committed meanwhile are taken (whole, up to
    // that many bytes) and handed out by the next bulkIn() calls before
    // anything newer.
    UsbResult control(const SetupPacket& setup, uint8_t* data, int& actual,
                      double timeoutMs = 10000.0, int streamRoom = 0);

    // The host gave up its queued stream reads: packets taken for them
    // during control transfers are gone with them.
    void dropTakenPackets();
    // Those packets handed out as bulkIn() would (at most `length` bytes,
    // ending at a short packet), without taking any the chip still holds:
    // what a cancelled read had received. Returns the bytes moved.
    int takeTakenPackets(uint8_t* data, int length);

    // SET_INTERFACE on interface 0.
    UsbResult setAltSetting(int alt);
    int altSetting() const;

    // A bulk IN transfer: collects whole packets committed by the firmware until
    // `length` bytes are in or a short packet ends it, or the time-out passes
    // (then Timeout, with `actual` the bytes that did arrive). Packets already
    // waiting are taken without running the chip, so a small time-out returns
    // promptly; `timeoutMs` 0 takes only what is there. A packet larger than
    // the room left is split: its rest is the start of the next read. Stall for
    // an endpoint the current alternate setting does not have, or a halted one.
    UsbResult bulkIn(uint8_t endpoint, uint8_t* data, int length, int& actual, double timeoutMs);

    // Bus events as the host controller produces them. A bus reset raises URES
    // (and HSGRANT at high speed) and is followed by the host's enumeration, so
    // the interface is back in alternate setting 0. Suspend lets 3 ms of idle bus
    // pass and raises SUSP; resume wakes a chip that has suspended.
    void busReset();
    void suspend();
    void resume();

    // Lets virtual time pass with no host activity (packets pile up, overruns
    // are counted). Virtual time moves only inside calls: a server that waits
    // for its host should call this to let the probe run meanwhile.
    void advance(double ms);

    // Virtual time since plugging in, in 12 MHz cycles (the instruction cycle
    // at the 48 MHz CPU clock), as PortSource counts it.
    uint64_t cycles() const;
    double nowMs() const;

    // How long the host takes from the SETUP of a request the chip's core
    // answers to that request's status stage, in ms; negative (the default)
    // is one (micro)frame, a prompt host. The firmware runs meanwhile, and a
    // stall it sets on endpoint 0 in that time fails the request.
    void setStatusStageDelay(double ms);

    // With pacing, virtual time is not allowed to run ahead of the wall clock
    // (live demonstrations). A pause with no host call is not made up beyond
    // a tenth of a second, so time after it goes on at the wall clock's pace.
    void setPacing(bool paced);

    // Packets the firmware committed while all four endpoint-6 buffers were full.
    uint64_t overruns() const;

    // The descriptors the chip's core returns (device, configuration with all
    // alternate settings), for servers that present the probe on a real bus.
    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configurationDescriptor() const;

    // For tests and tools that look inside.
    Fx2Chip& chip();
    Cpu8051& cpu();

private:
    bool present();
    void enumerate();
    void advanceTicks(uint64_t ticks);
    // Hands out taken_ into `data`; `ended` when a short packet ended it.
    int takeTaken(uint8_t* data, int length, int maxPacket, bool& ended);
    // Runs the chip to `deadline` or until `done`; with `room` > 0 the host
    // controller takes endpoint-6 packets meanwhile (see control()).
    void runServingStream(uint64_t deadline, const std::function<bool()>& done, int& room);

    // Endpoint-6 packets taken during control transfers, oldest first, and
    // how much of the first one bulkIn() has handed out.
    std::deque<std::vector<uint8_t>> taken_;
    size_t takenFrom_ = 0;

    std::unique_ptr<Fx2Chip> chip_;
    std::unique_ptr<UsbCore> core_;
    bool plugged_ = false;
    bool wasDisconnected_ = false;
    BusSpeed speed_ = BusSpeed::High;
    double statusDelayMs_ = -1.0;
};

} // namespace morvek::sim
