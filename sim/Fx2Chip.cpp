#include "Fx2Chip.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace morvek::sim {

using namespace fx2;

namespace {

constexpr uint8_t ApTrEn = 0x01;
constexpr uint8_t ApTr1Inc = 0x02;
constexpr uint8_t ApTr2Inc = 0x04;
constexpr uint8_t Av2En = 0x08;
constexpr uint8_t Int4Src = 0x02;
constexpr uint8_t Av4En = 0x01;
constexpr uint16_t Int2JumpLow = 0x0045; // low byte of the LJMP at the INT2 vector
constexpr uint16_t Int4JumpLow = 0x0055;
constexpr uint8_t UsbcsWritable = 0x0F; // SIGRSUME, RENUM, NOSYNSOF, DISCON
constexpr uint8_t UsbcsSigrsume = 0x01;
constexpr uint8_t UsbcsRenum = 0x02;
constexpr uint8_t UsbcsDiscon = 0x08;
constexpr uint8_t UsbcsHsm = 0x80;

// The argument must not be 0, for which __builtin_ctz has no defined result; the callers test
// their bits first. Example: 0x28 gives 3.
int lowestBit(uint8_t bits)
{
    return __builtin_ctz(bits);
}

// How far a paced chip's time may lag behind the wall clock and still be
// made up: a tenth of a second, more than a busy host's delay between two
// reads, small beside any capture.
constexpr std::chrono::milliseconds MaxPaceLag{100};

std::chrono::nanoseconds ticksToNs(uint64_t ticks)
{
    return std::chrono::nanoseconds(ticks * 1000 / (TicksPerMs / 1000));
}

} // namespace

Fx2Chip::Fx2Chip(const Fx2Options& options) : options_(options), mem_(cpu_.memory())
{
    cpu_.setSfrHooks(this, &Fx2Chip::sfrReadHook, &Fx2Chip::sfrWriteHook);
    // The autopointers, their setup and OEB are kept here as well, so that the
    // per-sample path never writes core SFRs (which would make the core look
    // for interrupts again).
    for (uint8_t sfr : {IOB, INT2CLR, INT4CLR, EP2468STAT, EP24FIFOFLGS, EP68FIFOFLGS, EP01STAT,
                        AUTOPTRH1, AUTOPTRL1, AUTOPTRH2, AUTOPTRL2, AUTOPTRSETUP, OEB}) {
        // From here on the core asks readSfr for these addresses, and passes each write to
        // writeSfr after storing it. cpu_.sfr() therefore still gives the last value written.
        cpu_.setSfrHooked(sfr, true);
    }
    // The waveform engine's trigger, timer 0, and OED for the pin-drive report.
    for (uint8_t sfr : {GPIFTRIG, TCON, TMOD, TL0, TH0, OED}) {
        cpu_.setSfrHooked(sfr, true);
    }
    cpu_.setXdataHooks(this, &Fx2Chip::xdataReadHook, &Fx2Chip::xdataWriteHook);
    // Hooking works by whole 256-byte pages, so readRegister and writeRegister must also serve the
    // plain bytes of these pages; their default cases do.
    cpu_.setXdataPageHooked(0xE6, true);
    cpu_.setXdataPageHooked(gpifreg::WAVEDATA >> 8, true);
    powerOn();
}

Fx2Chip::~Fx2Chip() = default;

void Fx2Chip::powerOn()
{
    std::memset(mem_, 0, 65536);
    reg(CPUCS) = 0x02; // 12 MHz, CLKOUT enabled
    reg(IFCONFIG) = 0x80;
    reg(REVID) = 0x04;
    reg(EP2CFG) = 0xA2;
    reg(EP4CFG) = 0xA0;
    reg(EP6CFG) = 0xE2;
    reg(EP8CFG) = 0xE0;
    reg(SUDPTRCTL) = 0x01;
    reg(WAKEUPCS) = 0x04; // wake on D+ activity
    ep6_.powerOn();
    ep0_.powerOn();
    busSuspended_ = chipSuspended_ = pinWake_ = false;
    resumeSignalStart_ = resumeSignalTicks_ = 0;
    int2Line_ = false;
    cpu_.setFetchOverride(Int2JumpLow, 0, false);
    cpu_.setFetchOverride(Int4JumpLow, 0, false);

    gpif_.powerOn();
    cpuHeld_ = true;
    resetCpu();
    ticksBase_ = 0;
    cycleBase_ = cpu_.cycles();
    setClockFromCpucs();
    ticksBase_ = 0;
    if (paced_) {
        setPacing(true);
    }
}

// ---- time ------------------------------------------------------------------------

void Fx2Chip::rebase()
{
    // Folds the time passed so far into the base. This has to come before any change of
    // ticksPerCycle_, or cycles already run would be counted again at the new speed.
    ticksBase_ = ticks();
    cycleBase_ = cpu_.cycles();
}

void Fx2Chip::setClockFromCpucs()
{
    rebase();
    // A tick is 1/12 µs and a cycle takes 4 clocks: at 12 MHz that is 1/3 µs or 4 ticks, at 48 MHz
    // 1/12 µs or 1 tick. CPUCS must already hold the new value when this runs.
    switch ((reg(CPUCS) >> 3) & 3) {
    case 0:
        ticksPerCycle_ = 4; // 12 MHz
        break;
    case 1:
        ticksPerCycle_ = 2; // 24 MHz
        break;
    default:
        ticksPerCycle_ = 1; // 48 MHz; the reserved code 11 is taken as 48 MHz too
        break;
    }
}

void Fx2Chip::setPacing(bool paced)
{
    // Each call sets a new pair of wall time and tick as reference, so a lag built up before it is
    // forgotten.
    paced_ = paced;
    paceWall_ = std::chrono::steady_clock::now();
    paceTicks_ = ticks();
}

void Fx2Chip::pace(uint64_t target)
{
    if (!paced_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Virtual time stands still while no host call runs the chip (a window
    // idle between two captures), where a real board's time goes on. Made up
    // later at full speed, such a pause would put the bus ahead of the clock
    // by its whole length, so only a short lag is made up: as much as a host
    // is late between two reads, and no more.
    const auto lag = now - paceWall_ - ticksToNs(ticks() - paceTicks_);
    if (lag > MaxPaceLag) {
        paceWall_ = now - MaxPaceLag;
        paceTicks_ = ticks();
    }
    if (target <= paceTicks_) {
        return;
    }
    const auto due = paceWall_ + ticksToNs(target - paceTicks_);
    if (due > now) {
        std::this_thread::sleep_for(due - now);
    }
}

void Fx2Chip::runUntil(uint64_t deadline, const std::function<bool()>& done, uint64_t slice)
{
    for (;;) {
        // Tested before every slice, so a condition that already holds returns without running
        // anything. An empty function means that only the deadline counts.
        if (done && done()) {
            return;
        }
        const uint64_t now = ticks();
        if (now >= deadline) {
            return;
        }
        // A slice of 0 is taken as 1, so the target lies past now and the loop makes progress.
        uint64_t target = std::min(deadline, now + std::max<uint64_t>(slice, 1));
        // Stop where the engine or timer 0 may raise an interrupt.
        target = std::min(target, std::max(gpif_.nextEventTick(), now + 1));
        const uint64_t overflow = timer0_.nextOverflowCycle();
        if (!cpuHeld_ && overflow != UINT64_MAX) {
            const uint64_t cycles = cpu_.cycles();
            // Converts the distance in CPU cycles to ticks: an overflow 10 cycles ahead at 24 MHz
            // is 20 ticks away. One that is already due gives the shortest slice.
            const uint64_t at =
                overflow > cycles ? now + (overflow - cycles) * ticksPerCycle_ : now + 1;
            target = std::min(target, at);
        }
        pace(target);
        if (chipSuspended_) {
            tryWake();
        }
        if (cpuHeld_) {
            // A held CPU counts no cycles, so the base itself must move or ticks() would stand
            // still.
            ticksBase_ += target - now;
            gpif_.advance();
            continue;
        }
        // Rounds up to whole cycles so that at least one is asked for: 10 ticks at 12 MHz become
        // (10 + 3) / 4 = 3 cycles, or 12 ticks. The run may thus pass the target a little, or end
        // early through signalEvent; the next round reads ticks() afresh either way.
        cpu_.run((target - now + ticksPerCycle_ - 1) / ticksPerCycle_);
        timer0_.catchUp();
        gpif_.advance();
    }
}

// ---- CPU reset line ----------------------------------------------------------------

void Fx2Chip::resetCpu()
{
    // Must come first: the copies of AUTOPTRSETUP and OEB below are taken from the reset values it
    // puts in the SFRs.
    cpu_.reset();
    timer0_.reset();
    autoPtr_ = {0, 0};
    autoPtrSetup_ = cpu_.sfr(AUTOPTRSETUP);
    outputsB_ = cpu_.sfr(OEB);
    // The interrupt flag in EXIF went with the reset; pending USB requests are
    // asked for again at the next change of the USB interrupt registers.
    int2Line_ = false;
    chipSuspended_ = false;
}

void Fx2Chip::setCpuHeld(bool held)
{
    // Setting the same state twice does nothing; without this test a second release would reset a
    // running program.
    if (held == cpuHeld_) {
        return;
    }
    rebase();
    cpuHeld_ = held;
    // The reset happens on release, so the registers of a held CPU stay as they were when it
    // stopped. Memory is kept, and execution starts at address 0 with whatever code was loaded.
    if (!held) {
        resetCpu();
    }
}

uint8_t Fx2Chip::cpucs() const
{
    // Bit 0 is made from cpuHeld_, because a register write to CPUCS masks it out and the stored
    // byte does not carry it.
    return static_cast<uint8_t>(mem_[CPUCS] | (cpuHeld_ ? 0x01 : 0x00));
}

// ---- hooks -------------------------------------------------------------------------

uint8_t Fx2Chip::sfrReadHook(void* ctx, uint8_t address, bool readModifyWrite)
{
    auto* chip = static_cast<Fx2Chip*>(ctx);
    if (address == IOB) { // the sampling loop's read, first
        return chip->portB(readModifyWrite);
    }
    return chip->readSfr(address, readModifyWrite);
}

void Fx2Chip::sfrWriteHook(void* ctx, uint8_t address, uint8_t value)
{
    static_cast<Fx2Chip*>(ctx)->writeSfr(address, value);
}

uint8_t Fx2Chip::xdataReadHook(void* ctx, uint16_t address)
{
    return static_cast<Fx2Chip*>(ctx)->readRegister(address);
}

void Fx2Chip::xdataWriteHook(void* ctx, uint16_t address, uint8_t value)
{
    auto* chip = static_cast<Fx2Chip*>(ctx);
    if (address == XAUTODAT1) { // the sampling loop's store, first
        chip->writeAuto(0, value);
    } else {
        chip->writeRegister(address, value);
    }
}

void Fx2Chip::setPortBTrace(void* ctx, PortBTrace trace)
{
    traceCtx_ = ctx;
    trace_ = trace;
}

uint8_t Fx2Chip::portB(bool readModifyWrite)
{
    // An instruction that changes one pin must get back what was last written to the others, not
    // the levels on them. Such reads are not traced either.
    if (readModifyWrite) {
        return cpu_.sfr(IOB); // the latch
    }
    gpif_.advance(); // the port source is asked in time order
    const uint64_t tick = ticks();
    uint8_t levels = portSource_ ? portSource_->levelsAt(tick) : 0xFF;
    if (outputsB_) {
        // Output pins show the latch, the rest the source: levels 0xF0 with OEB 0x0F and latch
        // 0x05 read as 0xF5. Without a port source the inputs read as ones.
        levels = static_cast<uint8_t>((levels & ~outputsB_) | (cpu_.sfr(IOB) & outputsB_));
    }
    if (trace_) {
        trace_(traceCtx_, tick, levels);
    }
    return levels;
}

uint8_t Fx2Chip::readSfr(uint8_t address, bool readModifyWrite)
{
    switch (address) {
    case IOB:
        return portB(readModifyWrite);
    case GPIFTRIG:
        return gpif_.readTrigger();
    case TCON:
    case TMOD:
    case TL0:
    case TH0:
        return timer0_.read(address);
    case EP2468STAT: {
        // EP2, EP4 and EP8 are never filled here: always empty.
        gpif_.advance();
        uint8_t value = 0x45;
        if (ep6_.waiting() == 0) {
            value |= 0x10;
        }
        if (ep6_.waiting() >= ep6_.buffers()) {
            value |= 0x20;
        }
        return value;
    }
    case EP24FIFOFLGS:
        return 0x22;
    case EP68FIFOFLGS: {
        gpif_.advance();
        uint8_t value = 0x20; // EP8 empty
        if (ep6_.waiting() >= ep6_.buffers()) {
            value |= 0x01;
        }
        if (ep6_.waiting() == 0 && gpif_.pendingBytes() == 0) {
            value |= 0x02;
        }
        return value;
    }
    case EP01STAT:
        return ep0_.busy() ? 0x01 : 0x00;
    case AUTOPTRH1:
        return static_cast<uint8_t>(autoPtr_[0] >> 8);
    case AUTOPTRL1:
        return static_cast<uint8_t>(autoPtr_[0]);
    case AUTOPTRH2:
        return static_cast<uint8_t>(autoPtr_[1] >> 8);
    case AUTOPTRL2:
        return static_cast<uint8_t>(autoPtr_[1]);
    default:
        return cpu_.sfr(address);
    }
}

void Fx2Chip::writeSfr(uint8_t address, uint8_t value)
{
    switch (address) {
    case AUTOPTRH1:
        // Replaces one half and keeps the other, so the two bytes of a pointer may be written in
        // any order.
        autoPtr_[0] = static_cast<uint16_t>((autoPtr_[0] & 0x00FF) | value << 8);
        break;
    case AUTOPTRL1:
        autoPtr_[0] = static_cast<uint16_t>((autoPtr_[0] & 0xFF00) | value);
        break;
    case AUTOPTRH2:
        autoPtr_[1] = static_cast<uint16_t>((autoPtr_[1] & 0x00FF) | value << 8);
        break;
    case AUTOPTRL2:
        autoPtr_[1] = static_cast<uint16_t>((autoPtr_[1] & 0xFF00) | value);
        break;
    case AUTOPTRSETUP:
        autoPtrSetup_ = value;
        break;
    case OEB:
        // Copied for portB, which needs it on every read of the pins.
        outputsB_ = value;
        gpif_.portOutputsWritten(/*portD=*/false, value);
        break;
    case OED:
        gpif_.portOutputsWritten(/*portD=*/true, value);
        break;
    case GPIFTRIG:
        gpif_.writeTrigger(value);
        break;
    case TCON:
    case TMOD:
    case TL0:
    case TH0:
        timer0_.written(address, value);
        break;
    case INT2CLR:
        // Clears the source INT2IVEC names, whatever was written.
        if (usbPending()) {
            // The vector is 0 both for USBIRQ bit 0 and for no request at all. Without the
            // usbPending() test, a write with nothing enabled pending would clear a USBIRQ bit 0
            // that is only waiting to be enabled.
            clearInt2Source(int2Vector());
        }
        break;
    default:
        break; // INT4CLR: the GPIF sources are cleared in GPIFIRQ; the others are read-only
    }
}

// Takes the same register path as the CPU's MOVX, side effects included: reading XAUTODAT1 here
// moves the autopointer on if it is set to increment.
uint8_t Fx2Chip::xdataRead(uint16_t address)
{
    if ((address >> 8) == 0xE6 || Gpif::claims(address)) {
        return readRegister(address);
    }
    return mem_[address];
}

void Fx2Chip::xdataWrite(uint16_t address, uint8_t value)
{
    if ((address >> 8) == 0xE6 || Gpif::claims(address)) {
        writeRegister(address, value);
    } else {
        mem_[address] = value;
    }
}

// ---- autopointers ----------------------------------------------------------------------

uint8_t Fx2Chip::readAuto(int n)
{
    const uint16_t self = n == 0 ? XAUTODAT1 : XAUTODAT2;
    if (!(autoPtrSetup_ & ApTrEn)) {
        return reg(self);
    }
    const uint16_t address = autoPtr_[n];
    uint8_t value;
    if ((address >> 8) != 0xE6) {
        // Going through readRegister would come straight back to this method and never end, hence
        // the special case.
        value = mem_[address];
    } else if (address == XAUTODAT1 || address == XAUTODAT2) {
        value = reg(address); // an autopointer aimed at itself reads plain storage
    } else {
        value = readRegister(address);
    }
    // Each pointer has its own increment bit: setup 0x03 moves pointer 1 and leaves pointer 2
    // where it is. After 0xFFFF the pointer wraps to 0.
    if (autoPtrSetup_ & (n == 0 ? ApTr1Inc : ApTr2Inc)) {
        autoPtr_[n] = static_cast<uint16_t>(address + 1);
    }
    return value;
}

void Fx2Chip::writeAuto(int n, uint8_t value)
{
    if (!(autoPtrSetup_ & ApTrEn)) {
        reg(n == 0 ? XAUTODAT1 : XAUTODAT2) = value;
        return;
    }
    // The address is taken once, before the access, and the increment starts from it.
    const uint16_t address = autoPtr_[n];
    if ((address >> 8) != 0xE6) {
        mem_[address] = value;
    } else if (address == XAUTODAT1 || address == XAUTODAT2) {
        reg(address) = value;
    } else {
        writeRegister(address, value);
    }
    if (autoPtrSetup_ & (n == 0 ? ApTr1Inc : ApTr2Inc)) {
        autoPtr_[n] = static_cast<uint16_t>(address + 1);
    }
}

// ---- the register page 0xE600 ------------------------------------------------------------

uint8_t Fx2Chip::readRegister(uint16_t address)
{
    switch (address) {
    case XAUTODAT1:
        return readAuto(0);
    case XAUTODAT2:
        return readAuto(1);
    case CPUCS:
        return reg(CPUCS); // bit 0 reads 0 for the running CPU
    case INT2IVEC:
        return int2Vector();
    case INT4IVEC:
        return gpif_.int4Vector();
    case USBCS:
        return static_cast<uint8_t>((reg(USBCS) & UsbcsWritable) | (highSpeed_ ? UsbcsHsm : 0));
    case USBFRAMEH:
        return static_cast<uint8_t>((ticks() / TicksPerMs >> 8) & 0x07);
    case USBFRAMEL:
        return static_cast<uint8_t>(ticks() / TicksPerMs);
    case MICROFRAME:
        return highSpeed_ ? static_cast<uint8_t>((ticks() / (TicksPerMs / 8)) & 7) : 0;
    case EP0CS:
        return ep0_.readCs();
    case EP6CS:
        gpif_.advance();
        return ep6_.readCs();
    case EP6BCH:
        return ep6_.readByteCountHigh();
    default:
        if (Gpif::claims(address)) {
            return gpif_.readRegister(address);
        }
        return reg(address);
    }
}

void Fx2Chip::writeRegister(uint16_t address, uint8_t value)
{
    switch (address) {
    case XAUTODAT1:
        writeAuto(0, value);
        return;
    case XAUTODAT2:
        writeAuto(1, value);
        return;
    case EP6BCL:
        ep6_.writeByteCountLow(value);
        return;
    case EP6BCH:
        ep6_.writeByteCountHigh(value);
        return;
    case CPUCS:
        // Bit 0 (8051RES) belongs to the host; bits 7:6 are reserved.
        reg(CPUCS) = value & 0x3E;
        setClockFromCpucs();
        return;
    case EP6CFG:
        ep6_.writeConfig(value);
        return;
    case USBIE:
    case EPIE:
    case USBERRIE:
    case INTSETUP:
        reg(address) = value;
        updateInt2(false);
        return;
    case USBIRQ:
    case EPIRQ:
    case USBERRIRQ: {
        // Write one to clear. A source still pending afterwards asks again.
        const bool cleared = (reg(address) & value) != 0;
        reg(address) &= static_cast<uint8_t>(~value);
        updateInt2(cleared);
        return;
    }
    case INT2IVEC:
    case INT4IVEC:
    case FNADDR:
    case REVID:
    case USBFRAMEH:
    case USBFRAMEL:
    case MICROFRAME:
        return; // read-only
    case USBCS: {
        const bool was = (reg(address) & UsbcsSigrsume) != 0;
        reg(address) = value & UsbcsWritable;
        const bool now = (reg(address) & UsbcsSigrsume) != 0;
        if (now && !was) {
            resumeSignalStart_ = ticks();
        } else if (was && !now) {
            resumeSignalTicks_ = ticks() - resumeSignalStart_;
        }
        return;
    }
    case SUSPEND:
        enterSuspend();
        return;
    case WAKEUPCS:
        reg(address) = static_cast<uint8_t>((reg(address) & 0xC0 & ~value) | (value & 0x3F));
        return;
    case EP0BCL:
        ep0_.writeByteCountLow(value);
        return;
    case EP0CS:
        ep0_.writeCs(value);
        return;
    case EP6CS:
        ep6_.setStalled((value & 0x01) != 0);
        return;
    case SUDPTRL:
        ep0_.writeSetupPointerLow(value);
        return;
    default:
        if (Gpif::claims(address)) {
            gpif_.writeRegister(address, value);
            return;
        }
        if (address >= SETUPDAT && address < SETUPDAT + 8) {
            return; // read-only
        }
        reg(address) = value;
        return;
    }
}

// ---- USB interrupt (INT2) ----------------------------------------------------------------

uint8_t Fx2Chip::usbPending() const
{
    // Tells only whether an enabled request exists: the three registers are ORed together, so a
    // bit in the result does not name its source.
    const uint8_t* r = mem_;
    return static_cast<uint8_t>((r[USBIRQ] & r[USBIE] & 0x7F) | (r[EPIRQ] & r[EPIE]) |
                                (r[USBERRIRQ] & r[USBERRIE] & 0xF1));
}

uint8_t Fx2Chip::int2Vector() const
{
    // The first register with an enabled request wins, and in it the lowest bit. USBIRQ bit 3
    // gives 0x0C, EPIRQ bit 6 gives 0x20 + 24 = 0x38, USBERRIRQ bit 5 gives 0x74. A result of 0
    // can also mean no request, so callers that care ask usbPending() first.
    const uint8_t* r = mem_;
    if (const uint8_t usb = r[USBIRQ] & r[USBIE] & 0x7F) {
        return static_cast<uint8_t>(lowestBit(usb) * 4);
    }
    if (const uint8_t ep = r[EPIRQ] & r[EPIE]) {
        return static_cast<uint8_t>(0x20 + lowestBit(ep) * 4);
    }
    if (const uint8_t err = r[USBERRIRQ] & r[USBERRIE] & 0xF1) {
        return static_cast<uint8_t>(err & 0x01 ? 0x60 : 0x70 + (lowestBit(err) - 4) * 4);
    }
    return 0;
}

// The reverse of int2Vector: 0x38 leads to EPIRQ and bit (0x38 - 0x20) / 4 = 6.
void Fx2Chip::clearInt2Source(uint8_t vector)
{
    uint16_t address;
    int bit;
    if (vector < 0x20) {
        address = USBIRQ;
        bit = vector / 4;
    } else if (vector < 0x40) {
        address = EPIRQ;
        bit = (vector - 0x20) / 4;
    } else if (vector == 0x60) {
        address = USBERRIRQ;
        bit = 0;
    } else {
        address = USBERRIRQ;
        bit = 4 + (vector - 0x70) / 4;
    }
    // Goes through the write-one-to-clear path, so that updateInt2 also runs and a source still
    // pending raises the interrupt again.
    writeRegister(address, static_cast<uint8_t>(1 << bit));
}

// EXIF.4 is set when the line of enabled USB requests rises, when a new enabled
// request arrives, and when a source stays pending after another was cleared.
void Fx2Chip::updateInt2(bool requestEdge)
{
    const bool line = usbPending() != 0;
    if (line && (!int2Line_ || requestEdge)) {
        cpu_.setSfr(EXIF, cpu_.sfr(EXIF) | USBINT);
        // setSfr only stores, so without this call the core would not look at the new flag.
        cpu_.interruptsChanged();
    }
    int2Line_ = line;
    const uint8_t setup = reg(INTSETUP);
    // Refreshed on every change, so that the jump at the INT2 vector leads to the request that is
    // first in order now.
    cpu_.setFetchOverride(Int2JumpLow, int2Vector(), (setup & Av2En) != 0);
    refreshInt4();
}

void Fx2Chip::refreshInt4()
{
    const uint8_t setup = reg(INTSETUP);
    // Both bits are needed: INT4 must be switched to the internal source and its autovectoring
    // enabled.
    cpu_.setFetchOverride(Int4JumpLow, gpif_.int4Vector(),
                          (setup & (Av4En | Int4Src)) == (Av4En | Int4Src));
}

void Fx2Chip::raiseUsbIrq(uint8_t bits)
{
    reg(USBIRQ) |= bits;
    // A request whose enable bit is clear is recorded but counts as no edge; it waits for a write
    // to USBIE.
    updateInt2((bits & reg(USBIE)) != 0);
}

void Fx2Chip::raiseEpIrq(uint8_t bits)
{
    reg(EPIRQ) |= bits;
    updateInt2((bits & reg(EPIE)) != 0);
}

// ---- bus state ---------------------------------------------------------------------------------

bool Fx2Chip::renum() const
{
    return (mem_[USBCS] & UsbcsRenum) != 0;
}

bool Fx2Chip::disconnected() const
{
    return (mem_[USBCS] & UsbcsDiscon) != 0;
}

void Fx2Chip::setFunctionAddress(uint8_t address)
{
    // Stored directly, because writeRegister treats FNADDR as read-only. Bus addresses have 7
    // bits.
    reg(FNADDR) = address & 0x7F;
}

void Fx2Chip::busSuspend()
{
    busSuspended_ = true;
    raiseUsbIrq(SUSP);
}

void Fx2Chip::busResume()
{
    // Cleared before tryWake, which refuses to wake a chip on a suspended bus unless a pin asked
    // for it.
    busSuspended_ = false;
    if (chipSuspended_) {
        tryWake();
    }
}

// Writing SUSPEND stops the oscillator until the bus resumes. The firmware sets
// PCON.0 right after; the wake (RESI, the resume interrupt) comes once the CPU
// idles, or after a grace time if it never does, so that the interrupt cannot
// slip in between the two writes and leave the CPU idle for good.
void Fx2Chip::enterSuspend()
{
    // runUntil goes on running the CPU while this is set, which is how the firmware gets to its
    // PCON.0 write.
    chipSuspended_ = true;
    // A pin event from before the suspend must not end it at once.
    pinWake_ = false;
    suspendTick_ = ticks();
}

// WAKEUPCS: bit 0 WUEN and bit 6 WU for the WAKEUP pin, bit 1 WU2EN and bit 7
// WU2 for PA3/WU2 (TRM chapter 6, power management).
void Fx2Chip::wakeupPin(int pin)
{
    const uint8_t enable = pin == 0 ? 0x01 : 0x02;
    const uint8_t flag = pin == 0 ? 0x40 : 0x80;
    if (!(reg(WAKEUPCS) & enable)) {
        return;
    }
    // Set directly in storage: through writeRegister a one in this bit would clear the flag.
    reg(WAKEUPCS) |= flag;
    pinWake_ = true;
    if (chipSuspended_) {
        tryWake();
    }
}

void Fx2Chip::tryWake()
{
    if (!chipSuspended_ || (busSuspended_ && !pinWake_)) {
        return;
    }
    // Giving up here is only for now: runUntil calls again at every slice until the CPU idles or
    // the grace time is over.
    if (!cpu_.idle() && ticks() - suspendTick_ < WakeGraceTicks) {
        return;
    }
    chipSuspended_ = false;
    pinWake_ = false;
    // Only the flag is set. The core ends idle itself if the resume interrupt is enabled, and it
    // must be told to look because setSfr does not do so.
    cpu_.setSfr(EICON, cpu_.sfr(EICON) | RESI);
    cpu_.interruptsChanged();
}

} // namespace morvek::sim
