// The 8051 core of the emulated FX2LP: instruction execution and timing only.
// The chip around it (registers, endpoints, USB) attaches through the hooks below,
// so nothing chip-specific lives in the instruction code.
//
// Time is counted in instruction cycles of the FX2's four-clock core (one cycle =
// 4 CLKOUT clocks); the chip maps cycles to time through its clock-speed setting.
// Timers and the serial ports are not modelled: our firmware does not use them, so
// their registers (TCON, TMOD, TLx/THx, SCONx, SBUFx, T2CON, ...) are plain storage
// and their flags raise interrupts only when someone sets them.
#pragma once

#include <array>
#include <cstdint>

namespace morvek::sim {

class Cpu8051
{
public:
    // Handlers for chip registers. `ctx` is what was passed to the setter.
    // A handler may call cycles(), sfr()/setSfr(), iram()/setIram(), memory(),
    // interruptsChanged(), setFetchOverride() and stopRun(); it must not call
    // run(), step(), reset() or setPc() (PC lives in a local while run() executes;
    // inside a handler pc() is the address of the next instruction).
    // `readModifyWrite` is true for the read half of ANL/ORL/XRL/INC/DEC/CPL/JBC/
    // SETB/CLR/MOV bit on a port, which reads the output latch, not the pins.
    using SfrReadHook = uint8_t (*)(void* ctx, uint8_t address, bool readModifyWrite);
    using SfrWriteHook = void (*)(void* ctx, uint8_t address, uint8_t value);
    using XdataReadHook = uint8_t (*)(void* ctx, uint16_t address);
    using XdataWriteHook = void (*)(void* ctx, uint16_t address, uint8_t value);

    // Cycles the hardware LCALL to an interrupt vector takes. TRM chapter 4
    // gives no figure for this core; the emulator takes the 4 of an LCALL.
    static constexpr int InterruptEntryCycles = 4;

    Cpu8051();

    // Power-on/CPU reset: PC 0, SP 7, SFRs to their reset values, IRAM kept.
    // Also leaves idle, forgets interrupts in service and any pending stop.
    // Memory, hooks, fetch overrides and the cycle count are kept.
    void reset();

    // Runs instructions until at least `cycles` instruction cycles have passed
    // (an instruction is never split). Returns the cycles actually run. In idle
    // mode the time passes without executing until an enabled interrupt is pending.
    // Ends early, after the current instruction, when a hook calls stopRun().
    uint64_t run(uint64_t cycles);
    // Executes exactly one instruction (or one interrupt entry). Returns its cycles.
    // In idle mode without a pending enabled interrupt one cycle passes.
    int step();
    // Called from a hook: makes run() return after the instruction in progress.
    void stopRun();

    // Instruction cycles since construction; the chip turns these into time.
    // Inside a hook this already includes the whole instruction that is running
    // (MOVX stretch included), so all hooks of one instruction see the same value.
    uint64_t cycles() const { return cycles_; }

    // Unified code/xdata memory, 64 KB. Pages (256 bytes) marked as hooked go to
    // the xdata handlers for MOVX; all others read and write this array directly.
    // Instruction fetches and MOVC always read this array, never the hooks.
    uint8_t* memory() { return memory_.data(); }
    void setXdataHooks(void* ctx, XdataReadHook read, XdataWriteHook write);
    void setXdataPageHooked(uint8_t page, bool hooked);

    // SFR 0x80..0xFF: plain storage unless a handler is installed for the address.
    // A hooked SFR's reads return what the read handler says; a write is stored
    // first and then passed to the write handler (which may change the stored value
    // with setSfr). The core's own registers (SP, DPL0/DPH0, DPL1/DPH1, DPS, PSW,
    // ACC, B) cannot be hooked; the request is ignored.
    void setSfrHooks(void* ctx, SfrReadHook read, SfrWriteHook write);
    void setSfrHooked(uint8_t address, bool hooked);
    uint8_t sfr(uint8_t address) const;          // the stored value, no hook
    void setSfr(uint8_t address, uint8_t value); // the stored value, no hook

    // Internal RAM 0x00..0xFF (indirect), registers, accumulator, PC.
    uint8_t iram(uint8_t address) const;
    void setIram(uint8_t address, uint8_t value);
    uint16_t pc() const;
    void setPc(uint16_t pc);
    uint8_t acc() const { return sfr_[0xE0]; }
    // Rn of the bank PSW selects.
    uint8_t reg(int n) const { return iram_[bank_ + (n & 7)]; }
    // The data pointer DPS selects.
    uint16_t dptr() const;

    // Interrupt sources that the chip raises by setting their flag bits in the
    // SFRs (TCON, EXIF, EICON, ...) must call this so that the core re-evaluates
    // what is pending before the next instruction.
    //
    // The core decides from the stored SFR values (so a hooked EXIF must keep its
    // storage right): flags TCON.1/5/3/7, SCON0.0|1, T2CON.7|6, EICON.4 (resume),
    // SCON1.0|1, EXIF.4..7 (USB, I2C, INT4, INT5), EICON.3 (INT6); enables in IE,
    // EICON.5 (resume) and EIE; priorities in IP and EIP (resume has none and stays
    // low). EA gates all. An interrupt is taken between instructions, never right
    // after RETI or a write to IE/IP/EIE/EIP (one more instruction runs first).
    // Entry pushes PC and costs InterruptEntryCycles; only TF0/TF1 and
    // edge-triggered IE0/IE1 are cleared by the hardware, every other flag is the
    // handler's (or the chip's) to clear. Instructions that write these SFRs
    // re-evaluate by themselves.
    void interruptsChanged();

    // While enabled, a code fetch at `address` returns `value` instead of memory:
    // the FX2's autovectoring replaces the low byte of the jump at 0x0045/0x0055.
    // Up to four addresses at a time.
    void setFetchOverride(uint16_t address, uint8_t value, bool enabled);

    // PCON.0 written by an instruction starts idle after that instruction: time
    // passes in run() without executing, and any enabled request (EA included)
    // ends it and clears PCON.0.
    bool idle() const;
    // Ends idle mode without an interrupt (PCON.0 cleared), for wake-ups the chip
    // delivers while the matching interrupt is disabled. Execution resumes after
    // the instruction that set PCON.0.
    void leaveIdle();

    // Interrupt levels in service (bit 0 low, bit 1 high), for tests and tracing.
    int interruptLevelsInService() const { return inService_; }

    // Opcode 0xA5 is undefined (TRM chapter 12 lists it as reserved). The
    // emulator runs it as a one-byte, one-cycle no-op, as the core has no trap; these count and
    // locate it so that a test can catch firmware that strays into data.
    uint64_t undefinedOpcodes() const { return undefinedCount_; }
    uint16_t lastUndefinedPc() const { return undefinedPc_; }

private:
    enum class Attention
    {
        Execute, // run the next instruction
        Recheck, // time passed (interrupt entry or idle): test the loop limit again
    };

    template <bool Override> void executeAt(uint16_t& pc, uint64_t& cycles);
    void executeOne();
    Attention serviceAttention(uint64_t target);
    uint32_t pendingRequests() const;
    void enterInterrupt(int source);
    void updateFetchWindow();

    uint8_t fetchOverridden(uint16_t address) const;
    uint8_t readSfrSlow(uint8_t address, bool readModifyWrite);
    void writeSfrSlow(uint8_t address, uint8_t value);
    void mirrorCoreRegister(uint8_t address, uint8_t value);
    void push(uint8_t value);
    uint8_t pop();
    uint8_t& r(int n) { return iram_[bank_ + n]; }
    uint8_t& ri(int n) { return iram_[iram_[bank_ + n]]; }
    void add(uint8_t value, bool carry);
    void subb(uint8_t value);
    void setCarry(bool c);
    bool carry() const { return (sfr_[0xD0] & 0x80) != 0; }

    std::array<uint8_t, 65536> memory_{};
    uint64_t cycles_ = 0;

    std::array<uint8_t, 256> iram_{};
    std::array<uint8_t, 256> sfr_{}; // indexed by SFR address; 0x00..0x7F unused
    // Per SFR: what a direct access must do besides plain storage (k* in the .cpp).
    std::array<uint8_t, 256> sfrFlags_{};
    std::array<bool, 256> xdataHooked_{};
    uint16_t pc_ = 0;
    uint8_t bank_ = 0;    // PSW RS1:RS0 * 8
    uint8_t dpl_ = 0x82;  // address of the selected DPL (0x82 or 0x84)
    uint8_t stretch_ = 1; // CKCON MD2:0

    bool attention_ = true; // something to look at before the next instruction
    bool blockOnce_ = false;
    bool idle_ = false;
    bool stopRequested_ = false;
    uint8_t inService_ = 0;

    void* sfrCtx_ = nullptr;
    SfrReadHook sfrRead_ = nullptr;
    SfrWriteHook sfrWrite_ = nullptr;
    void* xdataCtx_ = nullptr;
    XdataReadHook xdataRead_ = nullptr;
    XdataWriteHook xdataWrite_ = nullptr;

    struct FetchOverride
    {
        uint16_t address = 0;
        uint8_t value = 0;
        bool enabled = false;
    };
    std::array<FetchOverride, 4> overrides_{};
    // Instructions starting in [fetchLo_, fetchLo_ + fetchSpan_) may fetch an
    // overridden byte; fetchSpan_ 0 means none.
    uint16_t fetchLo_ = 0;
    uint16_t fetchSpan_ = 0;

    uint64_t undefinedCount_ = 0;
    uint16_t undefinedPc_ = 0;
};

} // namespace morvek::sim
