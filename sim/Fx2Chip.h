// The FX2LP around the 8051 core: the 16 KB of unified RAM, the scratch RAM,
// the registers the probe firmware touches, endpoint 0 and the quad-buffered
// endpoint 6, the USB interrupt sources with autovectoring, suspend and resume,
// and the time base. Everything attaches to the core through its per-address
// hooks; the host side of the USB core lives in UsbCore and Fx2Probe.
//
// Time is counted in ticks of 1/12 µs: the instruction cycle at the 48 MHz CPU
// clock. At 24 MHz one instruction cycle lasts 2 ticks, at 12 MHz 4 ticks
// (CPUCS bits 4:3). Port B is sampled from the PortSource at the tick of the read.
//
// Where the manual leaves room, the model makes these choices:
// - Holding the CPU in reset (CPUCS bit 0) resets the 8051 only (TRM chapter 7
//   does not list what else the 8051 reset clears). The USB core's registers,
//   pending interrupt requests and the endpoint buffers stay, so a restarted
//   firmware finds the SUDAV of the request that released it, and packets
//   committed before the hold still wait for the host.
// - EXIF.4 is set when a newly raised request is enabled, when enabling or
//   clearing leaves enabled requests pending, and it is cleared by the CPU
//   reset (TRM section 4.5 gives the clearing order, not the exact trigger).
// - Endpoint 6's overruns and its commits under AUTOIN: see Ep6Fifo.h.
// - SUSPEND stops the chip until the bus resumes; the wake (RESI) is delivered
//   once the CPU has gone idle (or after 1 ms if it never does), so that it
//   cannot fall between the SUSPEND write and PCON.0 (TRM chapter 6 shows the
//   two writes, not how close they must be).
// The doubts that firmware could depend on are switches in Fx2Options.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "Cpu8051.h"
#include "Ep0.h"
#include "Ep6Fifo.h"
#include "Fx2Registers.h"
#include "Fx2Sfrs.h"
#include "Gpif.h"
#include "PortSource.h"
#include "Timer0.h"

namespace morvek::sim {

// How the chip behaves where the manual leaves doubt; the defaults are the
// readings the probe firmware is built and tested against, the other side of
// each switch is there so that tests can show the firmware does not depend on it.
struct Fx2Options
{
    // EP6BCH as one register kept across commits (true), or one count per buffer
    // so that after a commit EP6BCH shows the next buffer's last count (false).
    // TRM section 8.5 has the CPU see only the active buffer but does not say
    // whether the byte count's high byte is kept per buffer.
    bool ep6HighCountShared = true;
    // With RENUM = 0, vendor and class requests other than 0xA0 reach the
    // firmware through SUDAV (true) or are stalled by the core (false). TRM
    // section 3.4.3 has the core answer the device requests while RENUM is
    // clear, and says nothing of the others.
    bool vendorRequestsToFirmware = true;
    // A STALL the firmware sets on endpoint 0 while the status stage of a
    // request the core answered itself (0xA0, a standard request with RENUM
    // clear) is still open reaches that status stage (true), or the core keeps
    // its own requests apart from the STALL bit (false). The manual has the
    // core serve these requests (TRM section 3.4.3) but does not say which of
    // the two happens, and SUDAV comes for them all the same. Under the first
    // reading a firmware that stalls them fails on a slow host, so the
    // emulator takes it.
    bool stallReachesCoreStatusStage = true;
};

class Fx2Chip
{
public:
    explicit Fx2Chip(const Fx2Options& options = {});
    ~Fx2Chip();
    Fx2Chip(const Fx2Chip&) = delete;
    Fx2Chip& operator=(const Fx2Chip&) = delete;

    Cpu8051& cpu() { return cpu_; }
    const Fx2Options& options() const { return options_; }
    void setOptions(const Fx2Options& options) { options_ = options; }

    // Power applied: registers and endpoint state at their reset values, RAM
    // cleared, CPU held in reset, time 0.
    void powerOn();

    // Not owned. Without one, all port B pins read high.
    void setPortSource(PortSource* source) { portSource_ = source; }
    PortSource* portSource() const { return portSource_; }

    // The waveform engine and the FIFO interface side of endpoint 6.
    Gpif& gpif() { return gpif_; }

    // --- time ---------------------------------------------------------------
    uint64_t ticks() const { return ticksBase_ + (cpu_.cycles() - cycleBase_) * ticksPerCycle_; }
    // 1, 2 or 4: ticks per instruction cycle at the CPUCS clock speed.
    unsigned ticksPerCycle() const { return ticksPerCycle_; }
    // Runs the chip until `deadline` (ticks) or until `done` returns true; `done`
    // is checked after every slice of at most `slice` ticks and whenever a hook
    // signals an event (an endpoint-0 step, a commit on endpoint 6).
    void runUntil(uint64_t deadline, const std::function<bool()>& done = {}, uint64_t slice = 4096);
    // With pacing, time never runs ahead of the wall clock from the moment it
    // was switched on. Time the chip stood still (no call ran it) is made up
    // at full speed only up to a tenth of a second: a longer pause is as if
    // the clock had stopped with the chip.
    void setPacing(bool paced);
    bool paced() const { return paced_; }

    // --- CPU reset line (CPUCS bit 0, written by the host through 0xA0) --------
    bool cpuHeld() const { return cpuHeld_; }
    void setCpuHeld(bool held);
    uint8_t cpucs() const; // as the host reads it, bit 0 included

    // --- USB interrupt requests ------------------------------------------------
    void raiseUsbIrq(uint8_t bits);
    void raiseEpIrq(uint8_t bits);
    uint8_t int2Vector() const;
    // The INT4 autovector follows the engine's pending sources.
    void refreshInt4();

    // --- endpoint 0, device side (Ep0.h) ------------------------------------------
    void setupToken(const uint8_t setup[8]) { ep0_.setupToken(setup); }
    void beginFirmwareTransfer(bool in, uint8_t* buffer, int length)
    {
        ep0_.beginFirmwareTransfer(in, buffer, length);
    }
    Ep0Outcome ep0Outcome() const { return ep0_.outcome(); }
    int ep0Moved() const { return ep0_.moved(); }
    void abandonFirmwareTransfer() { ep0_.abandonFirmwareTransfer(); }
    bool ep0StallBit() const { return ep0_.stallBit(); }
    void openCoreStatusStage() { ep0_.openCoreStatusStage(); }
    bool closeCoreStatusStage() { return ep0_.closeCoreStatusStage(); }
    bool ep0HandshakeNak() const { return ep0_.handshakeNak(); }

    // --- endpoint 6, host and FIFO interface side (Ep6Fifo.h) ---------------------
    int ep6Waiting() const { return ep6_.waiting(); }
    int ep6Buffers() const { return ep6_.buffers(); }
    int ep6BufferSize() const { return ep6_.bufferSize(); }
    int ep6PacketLength() const { return ep6_.packetLength(); }
    int ep6NextLength() const { return ep6_.nextLength(); }
    int takeEp6(uint8_t* dst, int capacity) { return ep6_.take(dst, capacity); }
    bool ep6Stalled() const { return ep6_.stalled(); }
    void setEp6Stalled(bool stalled) { ep6_.setStalled(stalled); }
    void commitEp6Packet(const uint8_t* data, int length) { ep6_.commitPacket(data, length); }
    uint64_t overruns() const { return ep6_.overruns(); }
    uint64_t commits() const { return ep6_.commits(); }
    uint64_t cpuCommitsIgnored() const { return ep6_.cpuCommitsIgnored(); }
    void resetEp6() { ep6_.reset(); }

    // --- bus state ----------------------------------------------------------------
    void setHighSpeed(bool high) { highSpeed_ = high; }
    bool highSpeed() const { return highSpeed_; }
    // The bus has been idle for 3 ms: SUSP requested, the chip may suspend.
    void busSuspend();
    // Resume signalling on the bus: a suspended chip wakes (RESI).
    void busResume();
    bool busSuspended() const { return busSuspended_; }
    // The firmware wrote SUSPEND and has not been woken since.
    bool chipSuspended() const { return chipSuspended_; }
    // An edge on a wake-up pin (0 WAKEUP, 1 PA3/WU2): with the pin's enable set
    // in WAKEUPCS its flag is latched and a suspended chip wakes, though the
    // bus itself stays suspended.
    void wakeupPin(int pin);
    // How long the firmware last held USBCS.SIGRSUME (resume signalling), in
    // ticks; 0 if it never has.
    uint64_t resumeSignalTicks() const { return resumeSignalTicks_; }
    bool renum() const;
    bool disconnected() const;
    void setFunctionAddress(uint8_t address);

    // --- for tests --------------------------------------------------------------
    uint8_t portDLatch() const { return cpu_.sfr(fx2::IOD); }
    // AUTOPTRH:L of autopointer 1 or 2 (kept by the chip, not in the core's SFRs).
    uint16_t autopointer(int n) const { return autoPtr_[n == 2 ? 1 : 0]; }
    // A MOVX as the CPU would do it (through the hooks).
    uint8_t xdataRead(uint16_t address);
    void xdataWrite(uint16_t address, uint8_t value);
    // Called for every port B read with the tick of the read and the levels.
    using PortBTrace = void (*)(void* ctx, uint64_t tick, uint8_t levels);
    void setPortBTrace(void* ctx, PortBTrace trace);

private:
    static uint8_t sfrReadHook(void* ctx, uint8_t address, bool readModifyWrite);
    static void sfrWriteHook(void* ctx, uint8_t address, uint8_t value);
    static uint8_t xdataReadHook(void* ctx, uint16_t address);
    static void xdataWriteHook(void* ctx, uint16_t address, uint8_t value);

    uint8_t readSfr(uint8_t address, bool readModifyWrite);
    void writeSfr(uint8_t address, uint8_t value);
    uint8_t readRegister(uint16_t address);
    void writeRegister(uint16_t address, uint8_t value);
    uint8_t readAuto(int n);
    void writeAuto(int n, uint8_t value);
    uint8_t portB(bool readModifyWrite);

    void rebase();
    void setClockFromCpucs();
    void resetCpu();
    void updateInt2(bool requestEdge);
    uint8_t usbPending() const;
    void clearInt2Source(uint8_t vector);
    void enterSuspend();
    void tryWake();
    void pace(uint64_t target);
    uint8_t& reg(uint16_t address) { return mem_[address]; }

    Cpu8051 cpu_;
    Gpif gpif_{*this};
    Timer0 timer0_{cpu_};
    Ep0 ep0_{*this};
    Ep6Fifo ep6_{*this};
    Fx2Options options_;
    uint8_t* mem_; // the core's unified memory
    PortSource* portSource_ = nullptr;
    void* traceCtx_ = nullptr;
    PortBTrace trace_ = nullptr;

    // Time base: ticks = ticksBase_ + (cycles - cycleBase_) * ticksPerCycle_.
    uint64_t ticksBase_ = 0;
    uint64_t cycleBase_ = 0;
    unsigned ticksPerCycle_ = 4;
    bool cpuHeld_ = true;

    std::array<uint16_t, 2> autoPtr_{};
    uint8_t autoPtrSetup_ = 0x06;
    uint8_t outputsB_ = 0;

    bool paced_ = false;
    std::chrono::steady_clock::time_point paceWall_{};
    uint64_t paceTicks_ = 0;

    // USB interrupt line state (any enabled request pending).
    bool int2Line_ = false;

    bool highSpeed_ = true;
    bool busSuspended_ = false;
    bool chipSuspended_ = false;
    bool pinWake_ = false;
    uint64_t suspendTick_ = 0;
    uint64_t resumeSignalStart_ = 0;
    uint64_t resumeSignalTicks_ = 0;
    static constexpr uint64_t WakeGraceTicks = fx2::TicksPerMs;
};

} // namespace morvek::sim
