// The 8051 core of the emulated FX2LP: instruction execution and timing only.
// The chip around it (registers, endpoints, USB) attaches through the hooks below,
// so nothing chip-specific lives in the instruction code.
#pragma once

#include <array>
#include <cstdint>

namespace morvek::sim {

class Cpu8051
{
public:
    // Handlers for chip registers. `ctx` is what was passed to the setter.
    // `readModifyWrite` is true for the read half of ANL/ORL/XRL/INC/DEC/CPL/JBC/
    // SETB/CLR/MOV bit on a port, which reads the output latch, not the pins.
    using SfrReadHook = uint8_t (*)(void* ctx, uint8_t address, bool readModifyWrite);
    using SfrWriteHook = void (*)(void* ctx, uint8_t address, uint8_t value);
    using XdataReadHook = uint8_t (*)(void* ctx, uint16_t address);
    using XdataWriteHook = void (*)(void* ctx, uint16_t address, uint8_t value);

    Cpu8051();

    // Power-on/CPU reset: PC 0, SP 7, SFRs to their reset values, IRAM kept.
    void reset();

    // Runs instructions until at least `cycles` instruction cycles have passed
    // (an instruction is never split). Returns the cycles actually run. In idle
    // mode the time passes without executing until an enabled interrupt is pending.
    uint64_t run(uint64_t cycles);
    // Executes exactly one instruction (or one interrupt entry). Returns its cycles.
    int step();

    // Instruction cycles since construction; the chip turns these into time.
    uint64_t cycles() const { return cycles_; }

    // Unified code/xdata memory, 64 KB. Pages (256 bytes) marked as hooked go to
    // the xdata handlers for MOVX; all others read and write this array directly.
    uint8_t* memory() { return memory_.data(); }
    void setXdataHooks(void* ctx, XdataReadHook read, XdataWriteHook write);
    void setXdataPageHooked(uint8_t page, bool hooked);

    // SFR 0x80..0xFF: plain storage unless a handler is installed for the address.
    void setSfrHooks(void* ctx, SfrReadHook read, SfrWriteHook write);
    void setSfrHooked(uint8_t address, bool hooked);
    uint8_t sfr(uint8_t address) const;           // the stored value, no hook
    void setSfr(uint8_t address, uint8_t value);  // the stored value, no hook

    // Internal RAM 0x00..0xFF (indirect), registers, accumulator, PC.
    uint8_t iram(uint8_t address) const;
    void setIram(uint8_t address, uint8_t value);
    uint16_t pc() const;
    void setPc(uint16_t pc);

    // Interrupt sources that the chip raises by setting their flag bits in the
    // SFRs (TCON, EXIF, EICON, ...) must call this so that the core re-evaluates
    // what is pending before the next instruction.
    void interruptsChanged();

    // While enabled, a code fetch at `address` returns `value` instead of memory:
    // the FX2's autovectoring replaces the low byte of the jump at 0x0045/0x0055.
    void setFetchOverride(uint16_t address, uint8_t value, bool enabled);

    bool idle() const;

private:
    std::array<uint8_t, 65536> memory_{};
    uint64_t cycles_ = 0;
    // The rest belongs to the implementation.
};

} // namespace morvek::sim
