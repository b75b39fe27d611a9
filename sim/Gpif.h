// The FX2LP's waveform engine (GPIF) as internal master, and the interface side
// of the endpoint FIFOs it feeds: what turns the port pins into endpoint 6
// packets without the CPU.
//
// The engine runs the waveform descriptors in WAVEDATA (four waveforms of S0..S6:
// LENGTH/BRANCH, OPCODE, OUTPUT, LOGIC FUNCTION; TRM chapter 10) one IFCLK period
// at a time in principle. In practice it walks whole states: an NDP of length n
// costs one step, a DP that waits on an unchanged condition costs one step, and a
// pass of the waveform that comes back to the state it began in without raising
// an interrupt is repeated as a whole, as many times as the inputs it decided on
// cannot change (the FIFO flag changes only with a commit, a packet the host
// takes or a reset; the transaction count only with DATA). Samples are the port
// pins at the IFCLK edge of the transfer, exactly as stepping would give them.
//
// Time: the chip's ticks (1/12 us) times 4 at the 48 MHz IFCLK, times 2.5 at
// 30 MHz (IFCONFIG.3048MHZ). An external IFCLK (IFCLKSRC = 0) is not modelled: the
// engine then stands still.
//
// The engine is caught up lazily: before every access of one of its registers,
// of the FIFO state, of port B, before the host takes a packet and at the end of
// every slice the chip runs. nextEventTick() tells the chip how far it may run
// the CPU before the engine could raise an interrupt.
//
// Only endpoint 6 is modelled on the FIFO side; triggers on 2, 4 and 8 and
// FIFO-Write waveforms are counted (a FIFO-Write drives FD and is reported as a
// driven pin) but move no data.
#pragma once

#include <cstdint>
#include <string>

namespace morvek::sim {

class Fx2Chip;
class PortSource;

// Registers of the engine and of the FIFO interface side (TRM chapter 15).
namespace gpifreg {
inline constexpr uint16_t WAVEDATA = 0xE400;
inline constexpr uint16_t WAVEDATA_END = 0xE480;
inline constexpr uint16_t IFCONFIG = 0xE601;
inline constexpr uint16_t FIFORESET = 0xE604;
inline constexpr uint16_t EP2FIFOCFG = 0xE618;
inline constexpr uint16_t EP4FIFOCFG = 0xE619;
inline constexpr uint16_t EP6FIFOCFG = 0xE61A;
inline constexpr uint16_t EP8FIFOCFG = 0xE61B;
inline constexpr uint16_t EP6AUTOINLENH = 0xE624;
inline constexpr uint16_t EP6AUTOINLENL = 0xE625;
inline constexpr uint16_t EP6FIFOPFH = 0xE634;
inline constexpr uint16_t EP6FIFOPFL = 0xE635;
inline constexpr uint16_t INPKTEND = 0xE648;
inline constexpr uint16_t EP6FIFOIE = 0xE654;
inline constexpr uint16_t EP6FIFOIRQ = 0xE655;
inline constexpr uint16_t GPIFIE = 0xE660;
inline constexpr uint16_t GPIFIRQ = 0xE661;
inline constexpr uint16_t EP6FIFOFLGS = 0xE6A9;
inline constexpr uint16_t EP6FIFOBCH = 0xE6AF;
inline constexpr uint16_t EP6FIFOBCL = 0xE6B0;
inline constexpr uint16_t GPIFWFSELECT = 0xE6C0;
inline constexpr uint16_t GPIFIDLECS = 0xE6C1;
inline constexpr uint16_t GPIFIDLECTL = 0xE6C2;
inline constexpr uint16_t GPIFCTLCFG = 0xE6C3;
inline constexpr uint16_t GPIFADRH = 0xE6C4;
inline constexpr uint16_t GPIFADRL = 0xE6C5;
inline constexpr uint16_t FLOWSTATE = 0xE6C6;
inline constexpr uint16_t GPIFTCB3 = 0xE6CE;
inline constexpr uint16_t GPIFTCB0 = 0xE6D1;
inline constexpr uint16_t EP6GPIFFLGSEL = 0xE6E2;
inline constexpr uint16_t EP6GPIFPFSTOP = 0xE6E3;
inline constexpr uint16_t EP6GPIFTRIG = 0xE6E4;
inline constexpr uint16_t GPIFREADYCFG = 0xE6F3;
inline constexpr uint16_t GPIFREADYSTAT = 0xE6F4;
inline constexpr uint16_t GPIFABORT = 0xE6F5;
} // namespace gpifreg

// Where the manual's GPIF chapter (TRM chapter 10) leaves doubt, one switch each. The
// defaults are the readings the GpifSampler firmware is designed for; its tests
// also run with the alternatives where the design claims not to depend on them.
struct GpifOptions
{
    // DATA in an NDP of n periods samples at its last period (true) or its first.
    bool sampleAtExit = true;
    // Periods after the write that set FF before a decision sees it.
    unsigned ffLatency = 0;
    // Periods a pass through the idle state costs before S0 when the
    // transaction goes on (count not expired).
    unsigned idlePassCycles = 1;
    // The transaction count stops at 0 (true) or wraps to 2^32 - 1.
    bool tcSaturates = true;
    // A trigger with a transaction count of 0 never starts (true) or runs as 2^32.
    bool triggerWithZeroCountHangs = true;
    // WAVEDATA ignores writes while IFCONFIG is not in GPIF mode.
    bool wavedataNeedsGpifMode = true;
    // GPIFABORT also raises GPIFDONE.
    bool abortSetsDoneIrq = false;
    // A DATA that finds every buffer committed is dropped (false, counted in
    // writesWhenFull) or the engine stalls at it until a buffer is free and
    // then transfers (true, the wait counted in stalledCycles). TRM chapter
    // 10 has waveforms test FF before they write, and does not say which.
    bool stallWhenFull = false;
    // GINT raises GPIFWF and the engine goes on (false), or it waits in that
    // state until the CPU clears GPIFIRQ.GPIFWF (true, counted in
    // gintPauseCycles). TRM chapter 10 does not say.
    bool gintPausesEngine = false;
    // IFCLK periods a decision point lasts: 1 as TRM chapter 10's timing
    // diagrams show it; 2 would make every waveform pass one period longer.
    unsigned decisionPeriods = 1;
    // Not a doubt of the manual but of the emulator: a pass that comes back
    // to S0 unchanged is repeated as a whole (true), or every pass is walked
    // state by state, the plain reference the repeats are tested against.
    bool repeatPasses = true;
};

class Gpif
{
public:
    explicit Gpif(Fx2Chip& chip);

    // Power-on values (TRM register summary).
    void powerOn();

    GpifOptions& options() { return options_; }

    // --- register access, from the chip's hooks -----------------------------
    static bool claims(uint16_t address);
    uint8_t readRegister(uint16_t address);
    void writeRegister(uint16_t address, uint8_t value);
    uint8_t readTrigger();
    void writeTrigger(uint8_t value);

    // --- time ---------------------------------------------------------------
    // Runs the engine up to the chip's present tick.
    void advance();
    // The tick before which the engine raises no interrupt and changes no flag
    // the CPU could wait on, as far as the engine alone decides; UINT64_MAX when
    // idle.
    uint64_t nextEventTick() const;

    // --- FIFO -----------------------------------------------------------------
    // FIFORESET's NAKALL: the host's IN tokens are NAKed.
    bool nakAll() const { return nakAll_; }
    // Bytes written into the interface side's buffer, not yet committed.
    int pendingBytes() const { return fill_; }
    // The host took a packet (the chip has already caught the engine up).
    void packetTaken();
    // Endpoint 6 emptied: FIFORESET, or a new buffer layout.
    void resetFifo();
    // INT4 autovector offset of the highest pending GPIF source, 0x80 if none.
    uint8_t int4Vector() const;

    // --- for tests and the emulated probe --------------------------------------
    bool running() const { return running_; }
    int state() const { return state_; }
    uint64_t ifclkCycle() const { return cycle_; }
    uint64_t samples() const { return samples_; }               // DATA transfers into the FIFO
    uint64_t writesWhenFull() const { return writesWhenFull_; } // DATA with no buffer free
    // With the switches above: periods stalled at a DATA, paused at a GINT.
    uint64_t stalledCycles() const { return stalledCycles_; }
    uint64_t gintPauseCycles() const { return gintPauseCycles_; }
    // The IFCLK period in which the last transaction began.
    uint64_t triggerCycle() const { return triggerCycle_; }
    // Slots of a grid of one sample every `period` IFCLK periods, from the
    // last trigger to now, that no DATA transfer filled: what a waveform
    // that samples on that grid dropped while it held.
    uint64_t slotsMissed(uint32_t period) const
    {
        if (period == 0 || !running_) {
            return 0;
        }
        const uint64_t grid = (cycle_ - triggerCycle_ + 1) / period;
        const uint64_t taken = samples_ - samplesAtTrigger_;
        return grid > taken ? grid - taken : 0;
    }
    uint64_t ignoredTriggers() const { return ignoredTriggers_; }
    uint64_t ignoredWavedataWrites() const { return ignoredWavedata_; }
    // Pins the firmware made the chip drive, counted per occasion, and the first.
    struct PinDrive
    {
        uint64_t portB = 0; // FD7:0 driven (idle drive, FIFO-Write, OEB)
        uint64_t portD = 0; // FD15:8 taken by the FIFO bus (WORDWIDE), or OED
        uint64_t ctl = 0;   // CTL outputs driven (TRICTL = 0) or enabled (TRICTL = 1)
        std::string first;
        uint64_t total() const { return portB + portD + ctl; }
    };
    const PinDrive& pinDrive() const { return drive_; }
    // The chip saw OEB or OED written.
    void portOutputsWritten(bool portD, uint8_t value);

private:
    struct Pass
    {
        bool valid = false;
        uint64_t start = 0;
        uint32_t epoch = 0;
        uint32_t tcAtStart = 0;
        int data = 0;          // DATA transfers in the pass
        uint32_t offsets[8]{}; // their periods after the pass's start (at most 8 kept)
        bool usesFlag = false;
        bool usesCount = false;
        bool usesPf = false;
        bool blocked = false; // GINT, idle, INCAD or more than 8 transfers
    };

    uint64_t ifclkAt(uint64_t tick) const;
    uint64_t tickAt(uint64_t cycle) const;
    uint64_t tick48At(uint64_t cycle) const;
    bool gpifMode() const;
    bool clockRuns() const;
    void runTo(uint64_t target);
    void enterState();
    bool dataOnEntry(uint8_t op) const;
    bool mustStall() const;
    void transfer(uint64_t cycle);
    bool tryRepeatPass(uint64_t target);
    void emitPasses(uint64_t first, uint64_t period, uint64_t count);
    void sampleRun(uint64_t first, uint64_t period, uint64_t count, uint8_t* out);
    uint8_t pinsAt(uint64_t cycle);
    void push(uint8_t value, uint64_t cycle);
    void commitFill(int length);
    bool decide(uint8_t logic);
    bool term(int code);
    bool fifoFlag();
    bool fullSeen() const;
    bool full() const;
    bool empty() const;
    bool programmableFlag() const;
    void idleReached();
    void finish(bool aborted);
    void raise(uint8_t bits);
    void updateInt4(bool edge);
    void checkDrive(const char* where);
    void noteDrive(uint64_t PinDrive::*counter, const std::string& why);
    uint8_t& reg(uint16_t address);
    int autoInLength() const;

    Fx2Chip& chip_;
    GpifOptions options_;

    // Engine.
    bool running_ = false;
    bool hung_ = false;
    int state_ = 7;
    bool entered_ = false;
    uint32_t left_ = 0;    // periods left in the NDP entered
    bool waiting_ = false; // a DP looping on itself without re-execution
    uint64_t cycle_ = 0;   // IFCLK periods done
    uint64_t lastTick_ = 0;
    uint32_t tc_ = 1;
    int waveform_ = 0;
    bool read_ = true;
    uint8_t trigger_ = 0; // RW and EP of the last trigger
    uint16_t address_ = 0;
    Pass pass_;
    uint64_t quietUntil_ = 0; // IFCLK period before which a repeat ends on nothing but time
    bool gintPaused_ = false; // waiting for GPIFIRQ.GPIFWF to clear (gintPausesEngine)

    // FIFO interface side of endpoint 6.
    uint8_t buffer_[1024]{};
    int fill_ = 0;
    bool nakAll_ = false;
    uint32_t epoch_ = 0; // counts changes of FF and EF
    uint64_t fullSince_ = 0;

    // Pins.
    uint8_t levels_ = 0xFF;
    uint64_t levelsFrom_ = 1;
    uint64_t levelsUntil_ = 0;

    uint8_t int4Line_ = 0;
    uint64_t samples_ = 0;
    uint64_t writesWhenFull_ = 0;
    uint64_t stalledCycles_ = 0;
    uint64_t gintPauseCycles_ = 0;
    uint64_t triggerCycle_ = 0;
    uint64_t samplesAtTrigger_ = 0;
    uint64_t ignoredTriggers_ = 0;
    uint64_t ignoredWavedata_ = 0;
    PinDrive drive_;
};

} // namespace morvek::sim
