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
// - Endpoint 6: a commit while every buffer waits for the host is counted as an
//   overrun and dropped; the packets waiting stay intact and the window keeps
//   what the CPU writes, which goes out whole once a buffer comes free (TRM
//   chapter 8 does not say what an overrun does).
// - Endpoint 6 with EP6FIFOCFG.AUTOIN set: packets are committed by the FIFO
//   logic at EP6AUTOINLEN, and a CPU write of EP6BCL commits nothing (TRM
//   chapter 15 has AUTOIN hand the commits to the FIFO logic but does not
//   say what a CPU commit does meanwhile). Firmware that commits by hand
//   must clear AUTOIN itself, whatever ran before it.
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
#include "Fx2Sfrs.h"
#include "Gpif.h"
#include "PortSource.h"
#include "Timer0.h"

namespace morvek::sim {

// Register addresses in the chip's XDATA space (TRM chapter 15); the special
// function registers are in Fx2Sfrs.h.
namespace fx2 {
inline constexpr uint16_t CPUCS = 0xE600;
inline constexpr uint16_t IFCONFIG = 0xE601;
inline constexpr uint16_t FIFORESET = 0xE604;
inline constexpr uint16_t REVID = 0xE60A;
inline constexpr uint16_t REVCTL = 0xE60B;
inline constexpr uint16_t EP2CFG = 0xE612;
inline constexpr uint16_t EP4CFG = 0xE613;
inline constexpr uint16_t EP6CFG = 0xE614;
inline constexpr uint16_t EP8CFG = 0xE615;
inline constexpr uint16_t USBIE = 0xE65C;
inline constexpr uint16_t USBIRQ = 0xE65D;
inline constexpr uint16_t EPIE = 0xE65E;
inline constexpr uint16_t EPIRQ = 0xE65F;
inline constexpr uint16_t USBERRIE = 0xE662;
inline constexpr uint16_t USBERRIRQ = 0xE663;
inline constexpr uint16_t INT2IVEC = 0xE666;
inline constexpr uint16_t INT4IVEC = 0xE667;
inline constexpr uint16_t INTSETUP = 0xE668;
inline constexpr uint16_t I2CS = 0xE678;
inline constexpr uint16_t I2CTL = 0xE67A;
inline constexpr uint16_t XAUTODAT1 = 0xE67B;
inline constexpr uint16_t XAUTODAT2 = 0xE67C;
inline constexpr uint16_t USBCS = 0xE680;
inline constexpr uint16_t SUSPEND = 0xE681;
inline constexpr uint16_t WAKEUPCS = 0xE682;
inline constexpr uint16_t USBFRAMEH = 0xE684;
inline constexpr uint16_t USBFRAMEL = 0xE685;
inline constexpr uint16_t MICROFRAME = 0xE686;
inline constexpr uint16_t FNADDR = 0xE687;
inline constexpr uint16_t EP0BCH = 0xE68A;
inline constexpr uint16_t EP0BCL = 0xE68B;
inline constexpr uint16_t EP6BCH = 0xE698;
inline constexpr uint16_t EP6BCL = 0xE699;
inline constexpr uint16_t EP0CS = 0xE6A0;
inline constexpr uint16_t EP6CS = 0xE6A5;
inline constexpr uint16_t SUDPTRH = 0xE6B3;
inline constexpr uint16_t SUDPTRL = 0xE6B4;
inline constexpr uint16_t SUDPTRCTL = 0xE6B5;
inline constexpr uint16_t SETUPDAT = 0xE6B8;
inline constexpr uint16_t EP0BUF = 0xE740;
inline constexpr uint16_t EP6FIFOBUF = 0xF800;

// USBIRQ / USBIE bits.
inline constexpr uint8_t SUDAV = 0x01;
inline constexpr uint8_t SOF = 0x02;
inline constexpr uint8_t SUTOK = 0x04;
inline constexpr uint8_t SUSP = 0x08;
inline constexpr uint8_t URES = 0x10;
inline constexpr uint8_t HSGRANT = 0x20;
inline constexpr uint8_t EP0ACK = 0x40;
// EPIRQ / EPIE bits.
inline constexpr uint8_t EP0IN = 0x01;
inline constexpr uint8_t EP0OUT = 0x02;
inline constexpr uint8_t EP6 = 0x40;
// EXIF and EICON flags.
inline constexpr uint8_t USBINT = 0x10;
inline constexpr uint8_t RESI = 0x10;

inline constexpr uint64_t TicksPerMs = 12000;
} // namespace fx2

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

// What a control transfer handed to the firmware has come to.
enum class Ep0Outcome
{
    Pending,
    Ok,
    Stall,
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

    // --- endpoint 0, device side ----------------------------------------------
    // A SETUP packet arrives: SETUPDAT latched, HSNAK set, a stall cleared,
    // SUTOK and SUDAV requested.
    void setupToken(const uint8_t setup[8]);
    // Hands the data and status stages of the latched request to the firmware.
    // For IN, `buffer` receives up to `length` bytes; for OUT it holds them.
    void beginFirmwareTransfer(bool in, uint8_t* buffer, int length);
    Ep0Outcome ep0Outcome() const { return ep0_.outcome; }
    int ep0Moved() const { return ep0_.moved; }
    // The host gives up on the request (time-out): nothing more is delivered.
    void abandonFirmwareTransfer();
    bool ep0StallBit() const { return ep0Stall_; }
    // The core has answered the latched request's data stage itself; its
    // status stage stays open until closeCoreStatusStage(), which tells
    // whether the firmware stalled endpoint 0 in between (see Fx2Options).
    void openCoreStatusStage();
    bool closeCoreStatusStage();
    bool ep0HandshakeNak() const { return ep0Hsnak_; }

    // --- endpoint 6, host side ---------------------------------------------------
    int ep6Waiting() const { return ep6Count_; }
    int ep6Buffers() const;
    int ep6BufferSize() const;
    int ep6PacketLength() const; // byte count of the oldest waiting packet
    int ep6NextLength() const;   // what is left of it to take
    // Takes the oldest waiting packet; returns its length (at most `capacity` bytes
    // are copied; a longer packet keeps its rest for the next call).
    int takeEp6(uint8_t* dst, int capacity);
    bool ep6Stalled() const;
    void setEp6Stalled(bool stalled);
    // A packet from the FIFO interface side (AUTOIN): into the next free buffer,
    // or counted as an overrun and dropped when every buffer waits for the host.
    void commitEp6Packet(const uint8_t* data, int length);
    uint64_t overruns() const { return overruns_; }
    uint64_t commits() const { return commits_; }
    // CPU writes of EP6BCL while EP6FIFOCFG.AUTOIN was set: no commit.
    uint64_t cpuCommitsIgnored() const { return cpuCommitsIgnored_; }
    void resetEp6();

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
    void commitEp6(uint8_t low);
    void ep6Configure();
    uint8_t ep6Status() const;
    void ep0ArmIn(int count);
    void ep0ArmOut();
    void ep0SendDescriptor(uint16_t address);
    void ep0Finish(Ep0Outcome outcome);
    void signalEvent();
    void enterSuspend();
    void tryWake();
    void pace(uint64_t target);
    uint8_t& reg(uint16_t address) { return mem_[address]; }

    Cpu8051 cpu_;
    Gpif gpif_{*this};
    Timer0 timer0_{cpu_};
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

    // Endpoint 0.
    struct Ep0Transfer
    {
        bool active = false;
        bool in = false;
        bool dataDone = false;
        bool statusReleased = false;
        uint8_t* buffer = nullptr;
        int length = 0;
        int moved = 0;
        Ep0Outcome outcome = Ep0Outcome::Pending;
    };
    Ep0Transfer ep0_;
    bool ep0Hsnak_ = false;
    bool ep0Stall_ = false;
    bool ep0Busy_ = false;
    bool coreStatusOpen_ = false;
    bool coreStatusStalled_ = false;

    // Endpoint 6: the CPU sees one buffer through the window at 0xF800 (the
    // window is the RAM itself); a commit copies the window into the next free
    // buffer of the ring and shows the one after it.
    static constexpr int Ep6MaxBuffers = 4;
    static constexpr int Ep6MaxSize = 1024;
    std::array<std::array<uint8_t, Ep6MaxSize>, Ep6MaxBuffers> ep6Data_{};
    std::array<uint16_t, Ep6MaxBuffers> ep6Length_{};
    std::array<uint8_t, Ep6MaxBuffers> ep6HighCount_{};
    int ep6Head_ = 0;    // oldest packet waiting for the host
    int ep6Count_ = 0;   // packets waiting for the host
    int ep6Taken_ = 0;   // bytes of the oldest packet already taken
    uint8_t ep6Bch_ = 0; // the shared high count
    bool ep6Stall_ = false;
    uint64_t overruns_ = 0;
    uint64_t commits_ = 0;
    uint64_t cpuCommitsIgnored_ = 0;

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
