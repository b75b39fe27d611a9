#include "Gpif.h"

#include "Fx2Chip.h"
#include "Fx2Sfrs.h"
#include "PortSource.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morvek::sim {

using namespace gpifreg;

namespace {

// OPCODE bits (TRM chapter 10, waveform descriptors).
constexpr uint8_t kOpDp = 0x01;
constexpr uint8_t kOpData = 0x02;
constexpr uint8_t kOpIncad = 0x08;
constexpr uint8_t kOpGint = 0x10;
constexpr uint8_t kOpSgl = 0x20;
// LENGTH/BRANCH of a DP.
constexpr uint8_t kReExecute = 0x80;
// GPIFIRQ / GPIFIE.
constexpr uint8_t kGpifDone = 0x01;
constexpr uint8_t kGpifWf = 0x02;
// IFCONFIG.
constexpr uint8_t kIfclkSrc = 0x80;
constexpr uint8_t k48MHz = 0x40;
constexpr uint8_t kIfcfgMask = 0x03;
constexpr uint8_t kIfcfgGpif = 0x02;
// EPxFIFOCFG.
constexpr uint8_t kWordWide = 0x01;
constexpr uint8_t kZeroLenIn = 0x04;
constexpr uint8_t kAutoIn = 0x08;
// GPIFCTLCFG.7: CTL outputs tri-statable, OUTPUT bits 7:4 their enables.
constexpr uint8_t kTriCtl = 0x80;
// GPIFREADYCFG.
constexpr uint8_t kIntRdy = 0x80;
constexpr uint8_t kTcxRdy5 = 0x20;
// EXIF.6: the INT4 request; INTSETUP.1: INT4 from the FIFO/GPIF sources.
constexpr uint8_t kExifInt4 = 0x40;
constexpr uint8_t kInt4Src = 0x02;
constexpr uint8_t kInt4None = 0x80;
constexpr uint8_t kInt4GpifDone = 0xB0;
constexpr uint8_t kInt4GpifWf = 0xB4;
constexpr int kStates = 7;
constexpr int kIdle = 7;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// While the engine runs and its next event cannot be foretold, the CPU runs in
// slices of this many ticks: an interrupt the engine raises is seen at most
// 2/3 us late, far inside what the firmware allows (one hold loop, 20 us). A
// repeated pass foretells its next commit, and the slice ends there.
constexpr uint64_t kBusySliceTicks = 8;

} // namespace

Gpif::Gpif(Fx2Chip& chip) : chip_(chip) {}

uint8_t& Gpif::reg(uint16_t address)
{
    return chip_.cpu().memory()[address];
}

void Gpif::powerOn()
{
    running_ = hung_ = false;
    state_ = kIdle;
    entered_ = waiting_ = false;
    left_ = 0;
    cycle_ = 0;
    lastTick_ = chip_.ticks();
    tc_ = 1;
    waveform_ = 0;
    read_ = true;
    trigger_ = 0;
    address_ = 0;
    pass_ = {};
    quietUntil_ = 0;
    fill_ = 0;
    nakAll_ = false;
    ++epoch_;
    levelsUntil_ = 0;
    levelsFrom_ = 1;
    int4Line_ = 0;
    samples_ = writesWhenFull_ = stalledCycles_ = gintPauseCycles_ = 0;
    gintPaused_ = false;
    triggerCycle_ = 0;
    samplesAtTrigger_ = 0;
    ignoredTriggers_ = ignoredWavedata_ = 0;
    drive_ = {};
    // TRM register summary: reset values (WAVEDATA is undefined; left at 0).
    reg(GPIFWFSELECT) = 0xE4;
    reg(GPIFIDLECS) = 0x00; // IDLEDRV off; bit 7 (DONE) is computed
    reg(GPIFIDLECTL) = 0xFF;
    reg(GPIFCTLCFG) = 0x00;
    reg(GPIFREADYCFG) = 0x00;
    reg(EP2FIFOCFG) = reg(EP4FIFOCFG) = reg(EP6FIFOCFG) = reg(EP8FIFOCFG) = 0x05;
    reg(EP6AUTOINLENH) = 0x02;
    reg(EP6AUTOINLENL) = 0x00;
    reg(EP6FIFOPFH) = 0x08;
    reg(EP6FIFOPFL) = 0x00;
    reg(GPIFTCB3) = reg(GPIFTCB3 + 1) = reg(GPIFTCB3 + 2) = 0;
    reg(GPIFTCB0) = 1;
    reg(GPIFIE) = reg(GPIFIRQ) = 0;
}

bool Gpif::claims(uint16_t address)
{
    if (address >= WAVEDATA && address < WAVEDATA_END)
        return true;
    switch (address) {
    case IFCONFIG:
    case FIFORESET:
    case EP2FIFOCFG:
    case EP4FIFOCFG:
    case EP6FIFOCFG:
    case EP8FIFOCFG:
    case EP6AUTOINLENH:
    case EP6AUTOINLENL:
    case EP6FIFOPFH:
    case EP6FIFOPFL:
    case INPKTEND:
    case GPIFIE:
    case GPIFIRQ:
    case EP6FIFOFLGS:
    case EP6FIFOBCH:
    case EP6FIFOBCL:
    case EP6GPIFFLGSEL:
    case EP6GPIFPFSTOP:
    case EP6GPIFTRIG:
    case GPIFREADYCFG:
    case GPIFREADYSTAT:
    case GPIFABORT:
        return true;
    default:
        return address >= GPIFWFSELECT && address <= GPIFTCB0;
    }
}

// ---- time ---------------------------------------------------------------------

uint64_t Gpif::ifclkAt(uint64_t tick) const
{
    // 48 MHz: 4 periods per tick of 1/12 us; 30 MHz: 2.5.
    return (chip_.cpu().memory()[IFCONFIG] & k48MHz) ? tick * 4 : tick * 5 / 2;
}

uint64_t Gpif::tickAt(uint64_t cycle) const
{
    return (chip_.cpu().memory()[IFCONFIG] & k48MHz) ? cycle / 4 : cycle * 2 / 5;
}

uint64_t Gpif::tick48At(uint64_t cycle) const
{
    return (chip_.cpu().memory()[IFCONFIG] & k48MHz) ? cycle : cycle * 8 / 5;
}

bool Gpif::gpifMode() const
{
    return (chip_.cpu().memory()[IFCONFIG] & kIfcfgMask) == kIfcfgGpif;
}

bool Gpif::clockRuns() const
{
    return (chip_.cpu().memory()[IFCONFIG] & kIfclkSrc) != 0;
}

void Gpif::advance()
{
    if (!running_)
        return; // the next trigger starts from the present
    const uint64_t now = chip_.ticks();
    if (now <= lastTick_)
        return;
    lastTick_ = now;
    if (!clockRuns() || !gpifMode()) {
        cycle_ = ifclkAt(now); // no clock, no progress
        return;
    }
    runTo(ifclkAt(now));
}

uint64_t Gpif::nextEventTick() const
{
    if (!running_ || hung_ || !clockRuns() || !gpifMode())
        return kNever;
    const uint64_t now = chip_.ticks();
    if (quietUntil_ > cycle_)
        return std::max(now + 1, tickAt(quietUntil_) + 1);
    return now + kBusySliceTicks;
}

// ---- the engine -------------------------------------------------------------------

// Runs periods [cycle_, target). A state is entered at the start of its first
// period; an NDP of n periods occupies n of them and its DATA falls on the last
// (or the first, options.sampleAtExit); a DP occupies one, its DATA and its
// decision in that period, the decision seeing FIFO flags as they were before it.
void Gpif::runTo(uint64_t target)
{
    while (running_ && cycle_ < target) {
        if (state_ == kIdle) {
            idleReached();
            continue;
        }
        const uint8_t* w = &reg(WAVEDATA) + 32 * waveform_;
        const uint8_t lenBr = w[state_];
        const uint8_t op = w[8 + state_];
        if (!entered_) {
            if (state_ == 0 && options_.repeatPasses && tryRepeatPass(target))
                continue;
            if (dataOnEntry(op) && mustStall()) {
                // The state is entered once its transfer has room.
                pass_.blocked = true;
                stalledCycles_ += target - cycle_;
                cycle_ = target;
                break;
            }
            enterState();
            if (!running_)
                break;
        }
        if (gintPaused_) {
            if (reg(GPIFIRQ) & kGpifWf) {
                gintPauseCycles_ += target - cycle_;
                cycle_ = target;
                break;
            }
            gintPaused_ = false;
        }
        if (op & kOpDp) {
            const int next = decide(w[24 + state_]) ? (lenBr >> 3) & 7 : lenBr & 7;
            if (waiting_) {
                // Re-evaluating an unchanged condition: nothing changes until an
                // input does, and inputs change only between calls.
                if (next == state_) {
                    cycle_ = target;
                    break;
                }
                waiting_ = false;
                state_ = next;
                entered_ = false;
                cycle_ += options_.decisionPeriods;
                continue;
            }
            cycle_ += options_.decisionPeriods;
            if (next == state_) {
                if (lenBr & kReExecute)
                    entered_ = false; // the actions run again next period
                else
                    waiting_ = true;
            } else {
                state_ = next;
                entered_ = false;
            }
            continue;
        }
        const uint64_t n = std::min<uint64_t>(left_, target - cycle_);
        if ((op & kOpData) && !(op & kOpSgl) && options_.sampleAtExit && n == left_) {
            if (mustStall()) {
                // In the state's last period until a buffer is free.
                pass_.blocked = true;
                cycle_ += n - 1;
                left_ = 1;
                stalledCycles_ += target - cycle_;
                cycle_ = target;
                break;
            }
            transfer(cycle_ + n - 1);
        }
        cycle_ += n;
        left_ -= static_cast<uint32_t>(n);
        if (left_ == 0) {
            state_ = state_ + 1 >= kStates ? kIdle : state_ + 1;
            entered_ = false;
        }
    }
}

// Entry into state_ at cycle_: outputs, interrupt, address, and a DATA that
// falls on the first period.
void Gpif::enterState()
{
    const uint8_t* w = &reg(WAVEDATA) + 32 * waveform_;
    const uint8_t lenBr = w[state_];
    const uint8_t op = w[8 + state_];
    const uint8_t out = w[16 + state_];
    entered_ = true;
    waiting_ = false;
    if (state_ == 0) {
        // A pass begins; the one before, if any, ended here.
        pass_ = {};
        pass_.valid = true;
        pass_.start = cycle_;
        pass_.epoch = epoch_;
        pass_.tcAtStart = tc_;
    }
    // CTL outputs: with TRICTL = 0 all six are CMOS outputs at the state's
    // levels, a constant level as much as a changing one; with TRICTL = 1
    // bits 7:4 enable CTL3..0 (TRM chapter 10, GPIFCTLCFG). A passive probe
    // drives none of them.
    if (!(reg(GPIFCTLCFG) & kTriCtl))
        noteDrive(&PinDrive::ctl, "a waveform state drives CTL0..5 (TRICTL = 0)");
    else if (out & 0xF0)
        noteDrive(&PinDrive::ctl, "a waveform state enables CTL outputs (TRICTL = 1)");
    if (op & kOpGint) {
        pass_.blocked = true;
        raise(kGpifWf);
        gintPaused_ = options_.gintPausesEngine;
    }
    if (op & kOpIncad) {
        pass_.blocked = true;
        address_ = static_cast<uint16_t>((address_ + 1) & 0x1FF);
    }
    if (op & kOpSgl)
        pass_.blocked = true; // single transfers are not modelled; nothing moves
    if (op & kOpDp) {
        left_ = 1;
        if ((op & kOpData) && !(op & kOpSgl))
            transfer(cycle_);
    } else {
        left_ = lenBr ? lenBr : 256;
        if ((op & kOpData) && !(op & kOpSgl) && !options_.sampleAtExit)
            transfer(cycle_);
    }
}

bool Gpif::dataOnEntry(uint8_t op) const
{
    return (op & kOpData) && !(op & kOpSgl) && ((op & kOpDp) || !options_.sampleAtExit);
}

// With stallWhenFull, a FIFO-Read's transfer waits while every buffer is
// committed.
bool Gpif::mustStall() const
{
    return options_.stallWhenFull && read_ && full();
}

// One DATA: in a FIFO-Read, the pins into the FIFO; in a FIFO-Write the engine
// drives FD (reported; no data modelled).
void Gpif::transfer(uint64_t cycle)
{
    if (pass_.valid) {
        if (pass_.data < 8)
            pass_.offsets[pass_.data] = static_cast<uint32_t>(cycle - pass_.start);
        else
            pass_.blocked = true;
        ++pass_.data;
    }
    if (tc_ > 0)
        --tc_;
    else if (!options_.tcSaturates)
        tc_ = 0xFFFFFFFFu;
    if (!read_)
        return;
    push(pinsAt(cycle), cycle);
}

uint8_t Gpif::pinsAt(uint64_t cycle)
{
    const uint64_t t = tick48At(cycle);
    if (t < levelsFrom_ || t >= levelsUntil_) {
        PortSource* source = chip_.portSource();
        if (!source) {
            levels_ = 0xFF;
            levelsFrom_ = 0;
            levelsUntil_ = kNever;
        } else {
            levels_ = source->levelsAtTick48(t);
            levelsFrom_ = t;
            levelsUntil_ = std::max(source->nextChangeTick48(t), t + 1);
        }
    }
    return levels_;
}

int Gpif::autoInLength() const
{
    const uint8_t* m = chip_.cpu().memory();
    const int length = ((m[EP6AUTOINLENH] & 0x07) << 8) | m[EP6AUTOINLENL];
    return std::clamp(length, 1, chip_.ep6BufferSize());
}

bool Gpif::full() const
{
    return chip_.ep6Waiting() >= chip_.ep6Buffers();
}

bool Gpif::empty() const
{
    return chip_.ep6Waiting() == 0 && fill_ == 0;
}

bool Gpif::fullSeen() const
{
    return full() && cycle_ > fullSince_ + options_.ffLatency;
}

// Programmable flag (EP6FIFOPFH:L): PKTSTAT = 0 compares the bytes in the FIFO
// with PFC12:0, PKTSTAT = 1 the committed packets with PKTS2:0; DECIS = 1 is
// "at or above", 0 "at or below". [TRM chapter 15; the packet form is simplified]
bool Gpif::programmableFlag() const
{
    const uint8_t h = chip_.cpu().memory()[EP6FIFOPFH];
    const uint8_t l = chip_.cpu().memory()[EP6FIFOPFL];
    long count;
    long threshold;
    if (h & 0x40) {
        count = chip_.ep6Waiting();
        threshold = (h >> 3) & 7;
    } else {
        count = static_cast<long>(chip_.ep6Waiting()) * autoInLength() + fill_;
        threshold = ((h >> 3) & 7) << 10 | (h & 0x03) << 8 | l;
    }
    return (h & 0x80) ? count >= threshold : count <= threshold;
}

bool Gpif::fifoFlag()
{
    switch (reg(EP6GPIFFLGSEL) & 0x03) {
    case 0:
        pass_.usesPf = true;
        return programmableFlag();
    case 1:
        return empty();
    case 2:
        return fullSeen();
    default:
        return false; // reserved
    }
}

// LOGIC FUNCTION: LFUNC (bits 7:6) over TERMA (5:3) and TERMB (2:0).
bool Gpif::decide(uint8_t logic)
{
    const bool a = term((logic >> 3) & 7);
    const bool b = term(logic & 7);
    switch (logic >> 6) {
    case 0:
        return a && b;
    case 1:
        return a || b;
    case 2:
        return a != b;
    default:
        return !a && b;
    }
}

// Decision terms: RDY0..5 (no pins are modelled: low), TCXpire in place of RDY5,
// the FIFO flag of the triggered endpoint, INTRDY.
bool Gpif::term(int code)
{
    switch (code) {
    case 5:
        if (reg(GPIFREADYCFG) & kTcxRdy5) {
            pass_.usesCount = true;
            return tc_ == 0;
        }
        return false;
    case 6:
        pass_.usesFlag = true;
        return fifoFlag();
    case 7:
        return (reg(GPIFREADYCFG) & kIntRdy) != 0;
    default:
        return false;
    }
}

void Gpif::push(uint8_t value, uint64_t cycle)
{
    if (full() || (!(reg(EP6FIFOCFG) & kAutoIn) && fill_ >= chip_.ep6BufferSize())) {
        // No buffer on the interface side: the byte is lost. A waveform that
        // tests FF before every DATA never gets here.
        ++writesWhenFull_;
        return;
    }
    const bool wasEmpty = empty();
    buffer_[fill_++] = value;
    ++samples_;
    if (wasEmpty)
        ++epoch_;
    if ((reg(EP6FIFOCFG) & kAutoIn) && fill_ >= autoInLength()) {
        commitFill(fill_);
        if (full()) {
            fullSince_ = cycle;
            ++epoch_;
        }
    }
}

void Gpif::commitFill(int length)
{
    chip_.commitEp6Packet(buffer_, length);
    fill_ = 0;
}

// A pass (S0 back to S0) just ended at cycle_ with state_ = 0 about to be
// entered. If it raised nothing, visited no idle state and decided only on
// inputs that stay as they are, repeat it as often as they stay so and the time
// allows. Returns true if it did (state_ is then 0 again, not entered).
bool Gpif::tryRepeatPass(uint64_t target)
{
    const Pass p = pass_;
    if (!p.valid || p.blocked || p.usesPf || p.epoch != epoch_ || cycle_ <= p.start)
        return false;
    const uint64_t period = cycle_ - p.start;
    uint64_t count = (target - cycle_) / period;
    uint64_t flagLimit = kNever;
    if (p.data > 0 && read_) {
        if (full())
            return false; // writes into a full FIFO: step them one by one
        // FF sets with the write that commits the last free buffer; EF clears
        // with the first write. The passes repeated must all decide before that.
        const uint64_t writesToFull =
            static_cast<uint64_t>(chip_.ep6Buffers() - chip_.ep6Waiting() - 1) * autoInLength() +
            static_cast<uint64_t>(autoInLength() - fill_);
        if (!(reg(EP6FIFOCFG) & kAutoIn))
            return false;
        if (p.usesFlag && (reg(EP6GPIFFLGSEL) & 0x03) == 1 && empty())
            return false;
        if (p.usesFlag || options_.stallWhenFull)
            flagLimit = (writesToFull - 1) / static_cast<uint64_t>(p.data);
    }
    if (p.usesCount && p.data > 0) {
        if (tc_ <= static_cast<uint32_t>(p.data))
            return false;
        flagLimit = std::min<uint64_t>(flagLimit, (tc_ - 1) / static_cast<uint64_t>(p.data));
    }
    // The chip may run the CPU up to the next commit without looking: it is
    // the next moment the host could take a packet or a flag could change.
    quietUntil_ = 0;
    if (p.data > 0 && read_) {
        const uint64_t toCommit = static_cast<uint64_t>(autoInLength() - fill_);
        const uint64_t data = static_cast<uint64_t>(p.data);
        const uint64_t passes = (toCommit + data - 1) / data;
        quietUntil_ = cycle_ + (passes - 1) * period + p.offsets[(toCommit - 1) % data] + 1;
    }
    count = std::min(count, flagLimit);
    if (count == 0)
        return false;
    emitPasses(cycle_, period, count);
    cycle_ += count * period;
    pass_ = p;
    pass_.start = cycle_ - period; // the last repeat is the pass now recorded
    pass_.epoch = epoch_;
    return true;
}

// `count` passes of the recorded one, the first beginning at `first`.
void Gpif::emitPasses(uint64_t first, uint64_t period, uint64_t count)
{
    const Pass& p = pass_;
    const uint64_t transfers = count * static_cast<uint64_t>(p.data);
    if (tc_ >= transfers)
        tc_ -= static_cast<uint32_t>(transfers);
    else
        tc_ = 0; // not reached: a pass that counts is cut before expiry
    if (!read_ || p.data == 0)
        return;
    if (p.data == 1) {
        // One sample per pass: a buffer's worth at a time.
        const int length = autoInLength();
        uint64_t cycle = first + p.offsets[0];
        uint64_t k = 0;
        while (k < count) {
            if (full()) {
                // A waveform that ignores FF goes on writing: all lost.
                writesWhenFull_ += count - k;
                break;
            }
            const uint64_t n = std::min<uint64_t>(count - k, static_cast<uint64_t>(length - fill_));
            if (empty())
                ++epoch_;
            sampleRun(cycle, period, n, buffer_ + fill_);
            fill_ += static_cast<int>(n);
            samples_ += n;
            k += n;
            cycle += n * period;
            if (fill_ >= length)
                commitFill(fill_);
        }
        return;
    }
    for (uint64_t k = 0; k < count; ++k)
        for (int d = 0; d < p.data; ++d) {
            const uint64_t cycle = first + k * period + p.offsets[d];
            push(pinsAt(cycle), cycle);
        }
}

// The pins at `count` transfers, the first in period `first` and one every
// `period` periods, into `out`: runs of equal levels filled at once. At
// 48 MHz the periods are the source's ticks and the source walks its own
// changes; at 30 MHz each run is asked for through pinsAt.
void Gpif::sampleRun(uint64_t first, uint64_t period, uint64_t count, uint8_t* out)
{
    PortSource* source = chip_.portSource();
    if (source && (reg(IFCONFIG) & k48MHz)) {
        source->sampleTicks48(first, period, static_cast<size_t>(count), out);
        levelsUntil_ = 0; // the source has moved on; ask it afresh next time
        return;
    }
    uint64_t i = 0;
    while (i < count) {
        const uint64_t c = first + i * period;
        const uint8_t value = pinsAt(c);
        // Samples i.. whose tick lies before the next change.
        uint64_t run = count - i;
        if (levelsUntil_ != kNever) {
            const uint64_t untilCycle = (levelsUntil_ * 5 + 7) / 8;
            run = std::min(run, std::max<uint64_t>((untilCycle - c + period - 1) / period, 1));
        }
        std::memset(out + i, value, static_cast<size_t>(run));
        i += run;
    }
}

// The idle state: the transaction ends if the count has expired (or, with
// EP6GPIFPFSTOP, on the programmable flag), else the waveform runs again.
void Gpif::idleReached()
{
    pass_.blocked = true;
    const bool pfStop = (reg(EP6GPIFPFSTOP) & 0x01) != 0;
    if (tc_ == 0 || (pfStop && programmableFlag())) {
        finish(/*aborted=*/false);
        return;
    }
    cycle_ += options_.idlePassCycles;
    state_ = 0;
    entered_ = false;
}

void Gpif::finish(bool aborted)
{
    running_ = false;
    hung_ = false;
    gintPaused_ = false;
    state_ = kIdle;
    entered_ = waiting_ = false;
    pass_ = {};
    quietUntil_ = 0;
    if (!aborted || options_.abortSetsDoneIrq)
        raise(kGpifDone);
    checkDrive("the engine is idle");
}

// ---- interrupts ----------------------------------------------------------------

void Gpif::raise(uint8_t bits)
{
    reg(GPIFIRQ) |= bits;
    updateInt4((bits & reg(GPIFIE)) != 0);
}

// EXIF.6 is set when an enabled request arrives, and again after a clear while
// another stays pending (as the chip does for INT2).
void Gpif::updateInt4(bool edge)
{
    const uint8_t pending = reg(GPIFIRQ) & reg(GPIFIE) & 0x03;
    Cpu8051& cpu = chip_.cpu();
    if (pending && (reg(fx2::INTSETUP) & kInt4Src) && (edge || !int4Line_)) {
        cpu.setSfr(fx2::EXIF, cpu.sfr(fx2::EXIF) | kExifInt4);
        cpu.interruptsChanged();
    }
    int4Line_ = pending;
    chip_.refreshInt4();
}

uint8_t Gpif::int4Vector() const
{
    const uint8_t pending = chip_.cpu().memory()[GPIFIRQ] & chip_.cpu().memory()[GPIFIE];
    if (pending & kGpifDone)
        return kInt4GpifDone;
    if (pending & kGpifWf)
        return kInt4GpifWf;
    return kInt4None;
}

// ---- FIFO ------------------------------------------------------------------------

void Gpif::packetTaken()
{
    ++epoch_;
}

void Gpif::resetFifo()
{
    chip_.resetEp6();
    fill_ = 0;
    ++epoch_;
}

// ---- pins --------------------------------------------------------------------------

void Gpif::noteDrive(uint64_t PinDrive::*counter, const std::string& why)
{
    ++(drive_.*counter);
    if (drive_.first.empty())
        drive_.first = why;
}

// The pins the interface settings hand to the engine or the FIFO bus.
void Gpif::checkDrive(const char* where)
{
    const uint8_t* m = chip_.cpu().memory();
    if (!gpifMode())
        return;
    const std::string at = std::string(" (") + where + ")";
    for (uint16_t cfg : {EP2FIFOCFG, EP4FIFOCFG, EP6FIFOCFG, EP8FIFOCFG})
        if (m[cfg] & kWordWide) {
            noteDrive(&PinDrive::portD, "WORDWIDE set in GPIF mode: port D becomes FD15:8" + at);
            break;
        }
    if (!running_ && (m[GPIFIDLECS] & 0x01))
        noteDrive(&PinDrive::portB, "GPIFIDLECS.IDLEDRV drives FD while idle" + at);
    if (!running_ && !(m[GPIFCTLCFG] & kTriCtl))
        noteDrive(&PinDrive::ctl, "CTL0..5 driven at the GPIFIDLECTL levels (TRICTL = 0)" + at);
    else if (!running_ && (m[GPIFIDLECTL] & 0xF0))
        noteDrive(&PinDrive::ctl, "GPIFIDLECTL enables CTL outputs while idle" + at);
}

void Gpif::portOutputsWritten(bool portD, uint8_t value)
{
    if (value == 0)
        return;
    if (portD)
        noteDrive(&PinDrive::portD, "OED enables port D outputs");
    else
        noteDrive(&PinDrive::portB, "OEB enables port B outputs");
}

// ---- registers -------------------------------------------------------------------

uint8_t Gpif::readRegister(uint16_t address)
{
    advance();
    switch (address) {
    case GPIFIDLECS:
        return static_cast<uint8_t>((running_ || hung_ ? 0x00 : 0x80) | (reg(address) & 0x01));
    case EP6FIFOFLGS:
        return static_cast<uint8_t>((full() ? 0x01 : 0) | (empty() ? 0x02 : 0) |
                                    (programmableFlag() ? 0x04 : 0));
    case EP6FIFOBCH:
    case EP6FIFOBCL: {
        const int bytes = chip_.ep6Waiting() * autoInLength() + fill_;
        return static_cast<uint8_t>(address == EP6FIFOBCH ? (bytes >> 8) & 0x1F : bytes);
    }
    case GPIFTCB3:
    case GPIFTCB3 + 1:
    case GPIFTCB3 + 2:
    case GPIFTCB0:
        return static_cast<uint8_t>(tc_ >> (8 * (GPIFTCB0 - address)));
    case GPIFADRH:
        return static_cast<uint8_t>(address_ >> 8);
    case GPIFADRL:
        return static_cast<uint8_t>(address_);
    case GPIFREADYSTAT:
        return 0x00; // no RDY pin is modelled: all low
    case FIFORESET:
    case INPKTEND:
    case GPIFABORT:
    case EP6GPIFTRIG:
        return 0xFF; // write-only
    default:
        return reg(address);
    }
}

void Gpif::writeRegister(uint16_t address, uint8_t value)
{
    advance();
    // The chip plans its next slice again: a write may bring the engine's next
    // interrupt forward.
    chip_.cpu().stopRun();
    if (address >= WAVEDATA && address < WAVEDATA_END) {
        if (options_.wavedataNeedsGpifMode && !gpifMode()) {
            ++ignoredWavedata_;
            return;
        }
        reg(address) = value;
        pass_.valid = false;
        return;
    }
    switch (address) {
    case IFCONFIG:
        reg(address) = value;
        if (!running_)
            cycle_ = ifclkAt(chip_.ticks());
        checkDrive("IFCONFIG written");
        return;
    case EP2FIFOCFG:
    case EP4FIFOCFG:
    case EP6FIFOCFG:
    case EP8FIFOCFG:
        reg(address) = value & 0x7D;
        ++epoch_;
        checkDrive("EPxFIFOCFG written");
        return;
    case GPIFIDLECS:
        reg(address) = value & 0x01;
        checkDrive("GPIFIDLECS written");
        return;
    case GPIFCTLCFG:
        reg(address) = value;
        checkDrive("GPIFCTLCFG written");
        return;
    case GPIFIDLECTL:
        reg(address) = value;
        checkDrive("GPIFIDLECTL written");
        return;
    case FIFORESET:
        nakAll_ = (value & 0x80) != 0;
        if ((value & 0x0F) == 6)
            resetFifo();
        return;
    case INPKTEND:
        // Commits the interface side's partial packet (or drops it with SKIP).
        if ((value & 0x0F) == 6) {
            if (value & 0x80)
                fill_ = 0;
            else if (!full() && (fill_ > 0 || (reg(EP6FIFOCFG) & kZeroLenIn)))
                commitFill(fill_);
            ++epoch_;
        }
        return;
    case GPIFIRQ: {
        const bool cleared = (reg(address) & value & 0x03) != 0;
        reg(address) &= static_cast<uint8_t>(~value);
        updateInt4(cleared);
        return;
    }
    case GPIFIE:
        reg(address) = value & 0x03;
        updateInt4(false);
        return;
    case GPIFABORT:
        if (running_ || hung_)
            finish(/*aborted=*/true);
        return;
    case GPIFTCB3:
    case GPIFTCB3 + 1:
    case GPIFTCB3 + 2:
    case GPIFTCB0: {
        reg(address) = value;
        const int shift = 8 * (GPIFTCB0 - address);
        tc_ = (tc_ & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
        pass_.valid = false;
        return;
    }
    case EP6GPIFTRIG:
        ++ignoredTriggers_; // which direction a write starts is not known; unused
        return;
    case GPIFREADYSTAT:
    case EP6FIFOFLGS:
    case EP6FIFOBCH:
    case EP6FIFOBCL:
        return; // read-only
    default:
        reg(address) = value;
        pass_.valid = false;
        ++epoch_;
        return;
    }
}

uint8_t Gpif::readTrigger()
{
    advance();
    return static_cast<uint8_t>((running_ || hung_ ? 0x00 : 0x80) | trigger_);
}

// GPIFTRIG: RW (bit 2) and EP (bits 1:0) start a FIFO transaction with the
// waveform GPIFWFSELECT names for the direction.
void Gpif::writeTrigger(uint8_t value)
{
    advance();
    if (running_ || hung_ || !gpifMode()) {
        ++ignoredTriggers_;
        return;
    }
    trigger_ = value & 0x07;
    read_ = (value & 0x04) != 0;
    const uint8_t select = reg(GPIFWFSELECT);
    waveform_ = read_ ? (select & 0x03) : ((select >> 2) & 0x03);
    if ((value & 0x03) != 2) {
        ++ignoredTriggers_; // only endpoint 6 is modelled
        return;
    }
    if (!read_)
        noteDrive(&PinDrive::portB, "a FIFO-Write transaction drives FD");
    checkDrive("triggered");
    if (tc_ == 0) {
        if (options_.triggerWithZeroCountHangs) {
            hung_ = true;
            return;
        }
        tc_ = 0xFFFFFFFFu;
    }
    running_ = true;
    gintPaused_ = false;
    state_ = 0;
    entered_ = waiting_ = false;
    lastTick_ = chip_.ticks();
    cycle_ = ifclkAt(lastTick_);
    triggerCycle_ = cycle_;
    samplesAtTrigger_ = samples_;
    pass_ = {};
    quietUntil_ = 0;
    chip_.cpu().stopRun(); // the chip plans its next slice with the engine running
}

} // namespace morvek::sim
