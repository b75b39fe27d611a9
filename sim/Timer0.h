// Timer 0 of the FX2LP's 8051 as a 16-bit counter (TMOD mode 1), the time base
// the GpifSampler firmware measures its FIFO holds with. It counts CLKOUT/4,
// one per instruction cycle, with CKCON.T0M = 1, or CLKOUT/12 (one per three
// cycles) otherwise (TRM chapter 14, timers). Counting follows the CPU's cycle
// count, so a reading is exact to the cycle whenever the CPU reads it.
//
// Modes 0, 2 and 3, the gate bit and counting on the T0 pin are not modelled:
// in those settings the registers are plain storage and the timer stands still.
#pragma once

#include <cstdint>

namespace morvek::sim {

class Cpu8051;

class Timer0
{
public:
    explicit Timer0(Cpu8051& cpu) : cpu_(cpu) {}

    // CPU reset: stopped at 0.
    void reset();
    // Sets TCON.TF0 (and asks the core to look at interrupts) if an overflow has
    // passed since the last call. Every read of TCON, TL0 or TH0 calls it first.
    void catchUp();
    uint8_t read(uint8_t address);
    // After the core stored `value` at `address` (TCON, TMOD, TL0 or TH0).
    void written(uint8_t address, uint8_t value);
    // The CPU cycle of the next overflow, UINT64_MAX while stopped.
    uint64_t nextOverflowCycle() const;

private:
    bool counting() const;
    unsigned divider() const;
    uint32_t valueNow() const;
    void rebase(uint32_t value);

    Cpu8051& cpu_;
    bool counting_ = false;
    uint64_t baseCycle_ = 0; // the cycle at which the count was baseValue_
    uint32_t baseValue_ = 0; // 0..65535
};

} // namespace morvek::sim
