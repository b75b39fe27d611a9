#include "Timer0.h"

#include "Cpu8051.h"
#include "Fx2Sfrs.h"

#include <limits>

namespace morvek::sim {

using namespace fx2;

namespace {
constexpr uint8_t kTr0 = 0x10;
constexpr uint8_t kTf0 = 0x20;
constexpr uint8_t kT0m = 0x08; // CKCON
} // namespace

void Timer0::reset()
{
    counting_ = false;
    baseCycle_ = cpu_.cycles();
    baseValue_ = 0;
}

bool Timer0::counting() const
{
    return (cpu_.sfr(TCON) & kTr0) && (cpu_.sfr(TMOD) & 0x0F) == 0x01;
}

unsigned Timer0::divider() const
{
    return (cpu_.sfr(CKCON) & kT0m) ? 1 : 3;
}

uint32_t Timer0::valueNow() const
{
    if (!counting_)
        return baseValue_;
    return static_cast<uint32_t>((baseValue_ + (cpu_.cycles() - baseCycle_) / divider()) & 0xFFFF);
}

// Keeps the fraction of a count already run so that /12 counting loses nothing.
void Timer0::rebase(uint32_t value)
{
    const uint64_t now = cpu_.cycles();
    const uint64_t fraction = counting_ ? (now - baseCycle_) % divider() : 0;
    baseCycle_ = now - fraction;
    baseValue_ = value & 0xFFFF;
}

uint64_t Timer0::nextOverflowCycle() const
{
    if (!counting_)
        return std::numeric_limits<uint64_t>::max();
    return baseCycle_ + static_cast<uint64_t>(0x10000 - baseValue_) * divider();
}

void Timer0::catchUp()
{
    if (!counting_ || cpu_.cycles() < nextOverflowCycle())
        return;
    // Any number of overflows since the last look set the one flag.
    const uint64_t counts = (cpu_.cycles() - baseCycle_) / divider();
    const uint64_t wrapped = (baseValue_ + counts) & 0xFFFF;
    baseCycle_ += counts * divider();
    baseValue_ = static_cast<uint32_t>(wrapped);
    cpu_.setSfr(TCON, cpu_.sfr(TCON) | kTf0);
    cpu_.interruptsChanged();
}

uint8_t Timer0::read(uint8_t address)
{
    catchUp();
    switch (address) {
    case TL0:
        return static_cast<uint8_t>(valueNow());
    case TH0:
        return static_cast<uint8_t>(valueNow() >> 8);
    default:
        return cpu_.sfr(address);
    }
}

void Timer0::written(uint8_t address, uint8_t value)
{
    switch (address) {
    case TL0:
        rebase((valueNow() & 0xFF00) | value);
        return;
    case TH0:
        rebase((valueNow() & 0x00FF) | static_cast<uint32_t>(value) << 8);
        return;
    default: {
        // TCON or TMOD: the count stands or runs from here on.
        const uint32_t value16 = valueNow();
        const bool wasCounting = counting_;
        counting_ = wasCounting; // rebase below sees the old state
        rebase(value16);
        counting_ = counting();
        if (counting_ && !wasCounting)
            baseCycle_ = cpu_.cycles();
        cpu_.stopRun(); // the chip plans its slices around the next overflow
        return;
    }
    }
}

} // namespace morvek::sim
