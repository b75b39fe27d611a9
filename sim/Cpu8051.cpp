#include "Cpu8051.h"

#include "Fx2Sfrs.h"
#include "Opcodes8051.h"

#include <utility>

#define MORVEK_ALWAYS_INLINE __attribute__((always_inline)) inline
#define MORVEK_NOINLINE __attribute__((noinline))
#define MORVEK_LAMBDA_INLINE __attribute__((always_inline))

namespace morvek::sim {

using namespace fx2;

namespace {

// sfrFlags_ bits.
constexpr uint8_t Hooked = 0x01;    // the chip's handlers see reads and writes
constexpr uint8_t CoreRead = 0x02;  // a read needs the core (PSW parity)
constexpr uint8_t CoreWrite = 0x04; // a write changes core state (bank, DPS, idle, interrupts)
constexpr uint8_t CoreOwned = 0x08; // a core register: never hooked

constexpr uint8_t Cy = 0x80;
constexpr uint8_t Ac = 0x40;
constexpr uint8_t Ov = 0x04;
constexpr uint8_t Ea = 0x80;

constexpr uint8_t LevelLow = 0x01;
constexpr uint8_t LevelHigh = 0x02;

// The FX2's interrupt sources in natural priority order (index 0 wins within a
// level). The resume interrupt has no priority bit, so it always runs at the low
// level; within that level it comes first.
struct InterruptSource
{
    uint16_t vector;
    uint8_t flagSfr, flagMask;
    uint8_t enableSfr, enableMask;
    uint8_t prioritySfr, priorityMask; // 0, 0: no priority bit
};

constexpr InterruptSource InterruptSources[] = {
    {0x33, EICON, 0x10, EICON, 0x20, 0, 0},    // resume: RESI / ERESI
    {0x03, TCON, 0x02, IE, 0x01, IP, 0x01},    // INT0: IE0 / EX0 / PX0
    {0x0B, TCON, 0x20, IE, 0x02, IP, 0x02},    // timer 0: TF0
    {0x13, TCON, 0x08, IE, 0x04, IP, 0x04},    // INT1: IE1
    {0x1B, TCON, 0x80, IE, 0x08, IP, 0x08},    // timer 1: TF1
    {0x23, SCON0, 0x03, IE, 0x10, IP, 0x10},   // serial 0: RI0 | TI0
    {0x2B, T2CON, 0xC0, IE, 0x20, IP, 0x20},   // timer 2: TF2 | EXF2
    {0x3B, SCON1, 0x03, IE, 0x40, IP, 0x40},   // serial 1: RI1 | TI1
    {0x43, EXIF, 0x10, EIE, 0x01, EIP, 0x01},  // USB (INT2): USBINT / EUSB / PUSB
    {0x4B, EXIF, 0x20, EIE, 0x02, EIP, 0x02},  // I2C (INT3): I2CINT / EI2C / PI2C
    {0x53, EXIF, 0x40, EIE, 0x04, EIP, 0x04},  // INT4: IE4 / EX4 / PX4
    {0x5B, EXIF, 0x80, EIE, 0x08, EIP, 0x08},  // INT5: IE5 / EX5 / PX5
    {0x63, EICON, 0x08, EIE, 0x10, EIP, 0x10}, // INT6: IE6 / EX6 / PX6
};
constexpr int InterruptSourceCount = int(sizeof InterruptSources / sizeof InterruptSources[0]);

constexpr uint8_t bitByte(uint8_t bit)
{
    return bit < 0x80 ? uint8_t(0x20 + (bit >> 3)) : uint8_t(bit & 0xF8);
}

} // namespace

Cpu8051::Cpu8051()
{
    for (uint8_t a : {SP, DPL, DPH, DPL1, DPH1, DPS, PSW, ACC, B}) {
        sfrFlags_[a] |= CoreOwned;
    }
    sfrFlags_[PSW] |= CoreRead;
    for (uint8_t a :
         {PSW, DPS, CKCON, PCON, IE, IP, EIE, EIP, TCON, SCON0, SCON1, T2CON, EXIF, EICON}) {
        sfrFlags_[a] |= CoreWrite;
    }
    reset();
}

void Cpu8051::reset()
{
    sfr_.fill(0);
    for (const SfrInfo& sfr : Fx2Sfrs) {
        sfr_[sfr.address] = sfr.resetValue;
    }
    pc_ = 0;
    bank_ = 0;
    dpl_ = DPL;
    stretch_ = sfr_[CKCON] & 0x07;
    idle_ = false;
    blockOnce_ = false;
    stopRequested_ = false;
    inService_ = 0;
    attention_ = true;
}

// ---- hooks and plain state ------------------------------------------------------

void Cpu8051::setXdataHooks(void* ctx, XdataReadHook read, XdataWriteHook write)
{
    xdataCtx_ = ctx;
    xdataRead_ = read;
    xdataWrite_ = write;
}

void Cpu8051::setXdataPageHooked(uint8_t page, bool hooked)
{
    xdataHooked_[page] = hooked;
}

void Cpu8051::setSfrHooks(void* ctx, SfrReadHook read, SfrWriteHook write)
{
    sfrCtx_ = ctx;
    sfrRead_ = read;
    sfrWrite_ = write;
}

void Cpu8051::setSfrHooked(uint8_t address, bool hooked)
{
    if (address < 0x80 || (sfrFlags_[address] & CoreOwned)) {
        return;
    }
    if (hooked) {
        sfrFlags_[address] |= Hooked;
    } else {
        sfrFlags_[address] &= uint8_t(~Hooked);
    }
}

uint8_t Cpu8051::sfr(uint8_t address) const
{
    if (address == PSW) {
        return uint8_t((sfr_[PSW] & 0xFE) | __builtin_parity(sfr_[ACC]));
    }
    return sfr_[address];
}

void Cpu8051::setSfr(uint8_t address, uint8_t value)
{
    if (address < 0x80) {
        return;
    }
    sfr_[address] = value;
    mirrorCoreRegister(address, value);
    attention_ = true;
}

// The core keeps the register bank, the selected data pointer and the MOVX
// stretch decoded; every way of writing those registers goes through here.
void Cpu8051::mirrorCoreRegister(uint8_t address, uint8_t value)
{
    switch (address) {
    case PSW:
        bank_ = value & 0x18;
        break;
    case DPS:
        // Only SEL exists (bits 7:1 read 0), so INC DPS toggles between the pointers.
        sfr_[DPS] = value & 0x01;
        dpl_ = (value & 0x01) ? DPL1 : DPL;
        break;
    case CKCON:
        stretch_ = value & 0x07;
        break;
    default:
        break;
    }
}

uint8_t Cpu8051::iram(uint8_t address) const
{
    return iram_[address];
}

void Cpu8051::setIram(uint8_t address, uint8_t value)
{
    iram_[address] = value;
}

uint16_t Cpu8051::pc() const
{
    return pc_;
}

void Cpu8051::setPc(uint16_t pc)
{
    pc_ = pc;
}

uint16_t Cpu8051::dptr() const
{
    return uint16_t(sfr_[dpl_] | (sfr_[dpl_ + 1] << 8));
}

void Cpu8051::interruptsChanged()
{
    attention_ = true;
}

void Cpu8051::stopRun()
{
    stopRequested_ = true;
    attention_ = true;
}

bool Cpu8051::idle() const
{
    return idle_;
}

void Cpu8051::leaveIdle()
{
    idle_ = false;
    sfr_[PCON] &= uint8_t(~0x01);
    attention_ = true;
}

void Cpu8051::setFetchOverride(uint16_t address, uint8_t value, bool enabled)
{
    FetchOverride* slot = nullptr;
    for (FetchOverride& o : overrides_) {
        if (o.enabled && o.address == address) {
            slot = &o;
            break;
        }
    }
    if (!slot && enabled) {
        for (FetchOverride& o : overrides_) {
            if (!o.enabled) {
                slot = &o;
                break;
            }
        }
    }
    if (slot) {
        *slot = FetchOverride{address, value, enabled};
    }
    updateFetchWindow();
}

void Cpu8051::updateFetchWindow()
{
    // An instruction starting up to two bytes before an overridden byte may fetch it.
    bool any = false;
    unsigned lo = 0, hi = 0;
    for (const FetchOverride& o : overrides_) {
        if (!o.enabled) {
            continue;
        }
        const unsigned first = o.address >= 2 ? o.address - 2u : 0u;
        if (!any || first < lo) {
            lo = first;
        }
        if (!any || o.address > hi) {
            hi = o.address;
        }
        any = true;
    }
    fetchLo_ = uint16_t(lo);
    fetchSpan_ = any ? uint16_t(hi - lo + 1) : 0;
}

uint8_t Cpu8051::fetchOverridden(uint16_t address) const
{
    for (const FetchOverride& o : overrides_) {
        if (o.enabled && o.address == address) {
            return o.value;
        }
    }
    return memory_[address];
}

// ---- data access ----------------------------------------------------------------

uint8_t Cpu8051::readSfrSlow(uint8_t address, bool readModifyWrite)
{
    if ((sfrFlags_[address] & Hooked) && sfrRead_) {
        return sfrRead_(sfrCtx_, address, readModifyWrite);
    }
    return sfr(address);
}

void Cpu8051::writeSfrSlow(uint8_t address, uint8_t value)
{
    mirrorCoreRegister(address, value);
    switch (address) {
    case PCON:
        if (value & 0x01) {
            idle_ = true;
            attention_ = true;
        }
        break;
    case IE:
    case IP:
    case EIE:
    case EIP:
        // A write to an enable or priority register lets one more instruction run
        // before an interrupt is taken.
        blockOnce_ = true;
        attention_ = true;
        break;
    case TCON:
    case SCON0:
    case SCON1:
    case T2CON:
    case EXIF:
    case EICON:
        attention_ = true;
        break;
    default:
        break;
    }
    if ((sfrFlags_[address] & Hooked) && sfrWrite_) {
        sfrWrite_(sfrCtx_, address, value);
    }
}

MORVEK_ALWAYS_INLINE void Cpu8051::push(uint8_t value)
{
    const uint8_t sp = uint8_t(sfr_[SP] + 1);
    sfr_[SP] = sp;
    iram_[sp] = value;
}

MORVEK_ALWAYS_INLINE uint8_t Cpu8051::pop()
{
    const uint8_t sp = sfr_[SP];
    sfr_[SP] = uint8_t(sp - 1);
    return iram_[sp];
}

MORVEK_ALWAYS_INLINE void Cpu8051::setCarry(bool c)
{
    sfr_[PSW] = uint8_t((sfr_[PSW] & ~Cy) | (c ? Cy : 0));
}

void Cpu8051::add(uint8_t value, bool carryIn)
{
    const unsigned a = sfr_[ACC];
    const unsigned c = carryIn ? 1 : 0;
    const unsigned result = a + value + c;
    uint8_t psw = sfr_[PSW] & uint8_t(~(Cy | Ac | Ov));
    if (result > 0xFF) {
        psw |= Cy;
    }
    if ((a & 0x0F) + (value & 0x0F) + c > 0x0F) {
        psw |= Ac;
    }
    if (~(a ^ value) & (a ^ result) & 0x80) {
        psw |= Ov;
    }
    sfr_[PSW] = psw;
    sfr_[ACC] = uint8_t(result);
}

void Cpu8051::subb(uint8_t value)
{
    const unsigned a = sfr_[ACC];
    const unsigned c = carry() ? 1 : 0;
    const unsigned result = a - value - c;
    uint8_t psw = sfr_[PSW] & uint8_t(~(Cy | Ac | Ov));
    if (a < value + c) {
        psw |= Cy;
    }
    if ((a & 0x0F) < (value & 0x0F) + c) {
        psw |= Ac;
    }
    if ((a ^ value) & (a ^ result) & 0x80) {
        psw |= Ov;
    }
    sfr_[PSW] = psw;
    sfr_[ACC] = uint8_t(result);
}

// ---- interrupts -----------------------------------------------------------------

uint32_t Cpu8051::pendingRequests() const
{
    uint32_t pending = 0;
    for (int i = 0; i < InterruptSourceCount; ++i) {
        const InterruptSource& s = InterruptSources[i];
        if ((sfr_[s.flagSfr] & s.flagMask) && (sfr_[s.enableSfr] & s.enableMask)) {
            pending |= 1u << i;
        }
    }
    return pending;
}

void Cpu8051::enterInterrupt(int source)
{
    const InterruptSource& s = InterruptSources[source];
    const bool high = s.prioritySfr && (sfr_[s.prioritySfr] & s.priorityMask);
    push(uint8_t(pc_));
    push(uint8_t(pc_ >> 8));
    pc_ = s.vector;
    cycles_ += InterruptEntryCycles;
    inService_ |= high ? LevelHigh : LevelLow;
    // The hardware clears the timer overflow flags and edge-triggered external
    // interrupt flags when it vectors; every other flag is the handler's to clear.
    uint8_t& tcon = sfr_[TCON];
    switch (s.vector) {
    case 0x03:
        if (tcon & 0x01) {
            tcon &= uint8_t(~0x02);
        }
        break;
    case 0x13:
        if (tcon & 0x04) {
            tcon &= uint8_t(~0x08);
        }
        break;
    case 0x0B:
        tcon &= uint8_t(~0x20);
        break;
    case 0x1B:
        tcon &= uint8_t(~0x80);
        break;
    default:
        break;
    }
}

Cpu8051::Attention Cpu8051::serviceAttention(uint64_t target)
{
    const bool enabled = (sfr_[IE] & Ea) != 0;
    if (idle_) {
        // Idle ends with any enabled request, whether or not its level lets it in.
        if (enabled && pendingRequests()) {
            idle_ = false;
            sfr_[PCON] &= uint8_t(~0x01);
        } else {
            if (cycles_ < target) {
                cycles_ = target;
            }
            return Attention::Recheck;
        }
    }
    if (blockOnce_) {
        blockOnce_ = false;
        return Attention::Execute; // attention stays on: look again after this one
    }
    const uint32_t pending = enabled ? pendingRequests() : 0;
    if (!pending) {
        attention_ = false;
        return Attention::Execute;
    }
    uint32_t high = 0;
    for (int i = 0; i < InterruptSourceCount; ++i) {
        const InterruptSource& s = InterruptSources[i];
        if (s.prioritySfr && (sfr_[s.prioritySfr] & s.priorityMask)) {
            high |= 1u << i;
        }
    }
    high &= pending;
    int source = -1;
    if (!(inService_ & LevelHigh)) {
        if (high) {
            source = __builtin_ctz(high);
        } else if (!(inService_ & LevelLow)) {
            source = __builtin_ctz(pending);
        }
    }
    if (source < 0) {
        // Blocked by the level in service; RETI looks again.
        attention_ = false;
        return Attention::Execute;
    }
    enterInterrupt(source);
    return Attention::Recheck;
}

// ---- execution ------------------------------------------------------------------

namespace {

// The switch below handles the register forms (Rn at x8..xF, @Ri at x6/x7, AJMP and
// ACALL at x1, MOVX @Ri) as one case each and takes their timing from the group's
// first opcode, so every member of a group must share it.
constexpr bool groupsShareTiming()
{
    for (int op = 0; op < 256; ++op) {
        const int low = op & 0x0F;
        int first = op;
        if (low >= 8) {
            first = op & 0xF8;
        } else if (low == 7) {
            first = op - 1;
        } else if (low == 1) {
            first = op & 0x10 ? 0x11 : 0x01;
        } else if (op == 0xE3 || op == 0xF3) {
            first = op - 1;
        }
        const OpcodeInfo& a = Opcodes[op];
        const OpcodeInfo& b = Opcodes[first];
        if (a.length != b.length || a.cycles != b.cycles || a.flags != b.flags) {
            return false;
        }
    }
    return true;
}
static_assert(groupsShareTiming());

} // namespace

// PC and the cycle count live in locals while instructions run, so a store to RAM
// never forces them to be reloaded. They are copied to the members only on the way
// to a hook, which then sees the count with this whole instruction included.
#define STEP(base)                                                                                 \
    do {                                                                                           \
        constexpr OpcodeInfo info = Opcodes[base];                                                 \
        next = uint16_t(at + info.length);                                                         \
        pc = next;                                                                                 \
        cyc += info.cycles;                                                                        \
    } while (false)
#define STRETCH()                                                                                  \
    do {                                                                                           \
        cyc += stretch_;                                                                           \
    } while (false)
#define CASE2(b)                                                                                   \
    case (b):                                                                                      \
    case (b) + 1
#define CASE8(b)                                                                                   \
    case (b):                                                                                      \
    case (b) + 1:                                                                                  \
    case (b) + 2:                                                                                  \
    case (b) + 3:                                                                                  \
    case (b) + 4:                                                                                  \
    case (b) + 5:                                                                                  \
    case (b) + 6:                                                                                  \
    case (b) + 7
#define CASE_X1(low)                                                                               \
    case 0x00 | (low):                                                                             \
    case 0x20 | (low):                                                                             \
    case 0x40 | (low):                                                                             \
    case 0x60 | (low):                                                                             \
    case 0x80 | (low):                                                                             \
    case 0xA0 | (low):                                                                             \
    case 0xC0 | (low):                                                                             \
    case 0xE0 | (low)

template <bool Override> MORVEK_ALWAYS_INLINE void Cpu8051::executeAt(uint16_t& pc, uint64_t& cyc)
{
    const uint16_t at = pc;
    auto code = [this, at](unsigned offset) -> uint8_t {
        const uint16_t address = uint16_t(at + offset);
        if constexpr (Override) {
            return fetchOverridden(address);
        } else {
            return memory_[address];
        }
    };
    const uint8_t op = code(0);
    uint16_t next = 0;
    uint8_t& acc = sfr_[ACC];
    uint8_t& psw = sfr_[PSW];
    auto rel = [&](unsigned offset) { return uint16_t(next + int8_t(code(offset))); };

    // Data access, as lambdas so that the hook paths can publish the locals first.
    auto sync = [&]() MORVEK_LAMBDA_INLINE {
        pc_ = pc;
        cycles_ = cyc;
    };
    auto readDirect = [&](uint8_t address, bool readModifyWrite = false)
                          MORVEK_LAMBDA_INLINE -> uint8_t {
        if (address < 0x80) {
            return iram_[address];
        }
        if (sfrFlags_[address] & (Hooked | CoreRead)) {
            sync();
            return readSfrSlow(address, readModifyWrite);
        }
        return sfr_[address];
    };
    auto writeDirect = [&](uint8_t address, uint8_t value) MORVEK_LAMBDA_INLINE {
        if (address < 0x80) {
            iram_[address] = value;
            return;
        }
        sfr_[address] = value;
        if (sfrFlags_[address] & (Hooked | CoreWrite)) {
            sync();
            writeSfrSlow(address, value);
        }
    };
    auto readBit = [&](uint8_t bit, bool readModifyWrite = false) MORVEK_LAMBDA_INLINE -> bool {
        return (readDirect(bitByte(bit), readModifyWrite) >> (bit & 7)) & 1;
    };
    auto writeBit = [&](uint8_t bit, bool value) MORVEK_LAMBDA_INLINE {
        const uint8_t byte = bitByte(bit);
        const uint8_t mask = uint8_t(1u << (bit & 7));
        const uint8_t old = readDirect(byte, /*readModifyWrite=*/true);
        writeDirect(byte, value ? uint8_t(old | mask) : uint8_t(old & ~mask));
    };
    auto movxRead = [&](uint16_t address) MORVEK_LAMBDA_INLINE -> uint8_t {
        if (xdataHooked_[address >> 8] && xdataRead_) {
            sync();
            return xdataRead_(xdataCtx_, address);
        }
        return memory_[address];
    };
    auto movxWrite = [&](uint16_t address, uint8_t value) MORVEK_LAMBDA_INLINE {
        if (xdataHooked_[address >> 8] && xdataWrite_) {
            sync();
            xdataWrite_(xdataCtx_, address, value);
            return;
        }
        memory_[address] = value;
    };
    auto absolute11 = [&] { return uint16_t((next & 0xF800) | ((op & 0xE0) << 3) | code(1)); };
    auto absolute16 = [&] { return uint16_t((code(1) << 8) | code(2)); };

    // clang-format off
    switch (op) {
    case 0x00: STEP(0x00); break; // NOP

    // Jumps and calls
    CASE_X1(0x01): STEP(0x01); pc = absolute11(); break;                           // AJMP
    CASE_X1(0x11): STEP(0x11); push(uint8_t(next)); push(uint8_t(next >> 8));     // ACALL
        pc = absolute11(); break;
    case 0x02: STEP(0x02); pc = absolute16(); break;                               // LJMP
    case 0x12: STEP(0x12); push(uint8_t(next)); push(uint8_t(next >> 8));         // LCALL
        pc = absolute16(); break;
    case 0x22: { STEP(0x22); const uint8_t high = pop(); const uint8_t low = pop(); // RET
        pc = uint16_t((high << 8) | low); break; }
    case 0x32: { STEP(0x32); const uint8_t high = pop(); const uint8_t low = pop(); // RETI
        pc = uint16_t((high << 8) | low);
        if (inService_ & LevelHigh) {
            inService_ &= uint8_t(~LevelHigh);
        } else {
            inService_ &= uint8_t(~LevelLow);
}
        blockOnce_ = true;
        attention_ = true;
        break; }
    case 0x80: STEP(0x80); pc = rel(1); break;                                     // SJMP
    case 0x73: STEP(0x73); pc = uint16_t(acc + dptr()); break;                    // JMP @A+DPTR
    case 0x40: STEP(0x40); if (carry()) { pc = rel(1); 
}break;                        // JC
    case 0x50: STEP(0x50); if (!carry()) { pc = rel(1); 
}break;                       // JNC
    case 0x60: STEP(0x60); if (acc == 0) { pc = rel(1); 
}break;                       // JZ
    case 0x70: STEP(0x70); if (acc != 0) { pc = rel(1); 
}break;                       // JNZ
    case 0x20: STEP(0x20); if (readBit(code(1))) { pc = rel(2); 
}break;               // JB
    case 0x30: STEP(0x30); if (!readBit(code(1))) { pc = rel(2); 
}break;              // JNB
    case 0x10: { STEP(0x10);                                                       // JBC
        const uint8_t bit = code(1);
        const uint8_t byte = bitByte(bit);
        const uint8_t mask = uint8_t(1u << (bit & 7));
        const uint8_t value = readDirect(byte, /*readModifyWrite=*/true);
        if (value & mask) {
            writeDirect(byte, uint8_t(value & ~mask));
            pc = rel(2);
        }
        break; }
    case 0xB4: { STEP(0xB4); const uint8_t value = code(1);                        // CJNE A,#imm
        setCarry(acc < value); if (acc != value) { pc = rel(2); 
}break; }
    case 0xB5: { STEP(0xB5); const uint8_t value = readDirect(code(1));            // CJNE A,direct
        setCarry(acc < value); if (acc != value) { pc = rel(2); 
}break; }
    CASE2(0xB6): { STEP(0xB6); const uint8_t left = ri(op & 1);                    // CJNE @Ri,#imm
        const uint8_t value = code(1);
        setCarry(left < value); if (left != value) { pc = rel(2); 
}break; }
    CASE8(0xB8): { STEP(0xB8); const uint8_t left = r(op & 7);                     // CJNE Rn,#imm
        const uint8_t value = code(1);
        setCarry(left < value); if (left != value) { pc = rel(2); 
}break; }
    case 0xD5: { STEP(0xD5); const uint8_t d = code(1);                            // DJNZ direct
        const uint8_t value = uint8_t(readDirect(d, /*readModifyWrite=*/true) - 1);
        writeDirect(d, value); if (value) { pc = rel(2); 
}break; }
    CASE8(0xD8): STEP(0xD8); if (--r(op & 7)) { pc = rel(1); 
}break;                  // DJNZ Rn

    // Arithmetic
    case 0x24: STEP(0x24); add(code(1), false); break;
    case 0x25: STEP(0x25); add(readDirect(code(1)), false); break;
    CASE2(0x26): STEP(0x26); add(ri(op & 1), false); break;
    CASE8(0x28): STEP(0x28); add(r(op & 7), false); break;
    case 0x34: STEP(0x34); add(code(1), carry()); break;
    case 0x35: STEP(0x35); add(readDirect(code(1)), carry()); break;
    CASE2(0x36): STEP(0x36); add(ri(op & 1), carry()); break;
    CASE8(0x38): STEP(0x38); add(r(op & 7), carry()); break;
    case 0x94: STEP(0x94); subb(code(1)); break;
    case 0x95: STEP(0x95); subb(readDirect(code(1))); break;
    CASE2(0x96): STEP(0x96); subb(ri(op & 1)); break;
    CASE8(0x98): STEP(0x98); subb(r(op & 7)); break;
    case 0x04: STEP(0x04); ++acc; break;                                           // INC A
    case 0x14: STEP(0x14); --acc; break;                                           // DEC A
    case 0x05: { STEP(0x05); const uint8_t d = code(1);                            // INC direct
        writeDirect(d, uint8_t(readDirect(d, /*readModifyWrite=*/true) + 1)); break; }
    case 0x15: { STEP(0x15); const uint8_t d = code(1);                            // DEC direct
        writeDirect(d, uint8_t(readDirect(d, /*readModifyWrite=*/true) - 1)); break; }
    CASE2(0x06): STEP(0x06); ++ri(op & 1); break;
    CASE8(0x08): STEP(0x08); ++r(op & 7); break;
    CASE2(0x16): STEP(0x16); --ri(op & 1); break;
    CASE8(0x18): STEP(0x18); --r(op & 7); break;
    case 0xA3: { STEP(0xA3); const uint16_t d = uint16_t(dptr() + 1);             // INC DPTR
        sfr_[dpl_] = uint8_t(d); sfr_[dpl_ + 1] = uint8_t(d >> 8); break; }
    case 0xA4: { STEP(0xA4); const unsigned product = unsigned(acc) * sfr_[B];   // MUL AB
        acc = uint8_t(product);
        sfr_[B] = uint8_t(product >> 8);
        psw = uint8_t((psw & ~(Cy | Ov)) | (product > 0xFF ? Ov : 0));
        break; }
    case 0x84: { STEP(0x84); const uint8_t divisor = sfr_[B];                     // DIV AB
        psw &= uint8_t(~(Cy | Ov));
        if (divisor == 0) {
            psw |= Ov; // A and B are undefined; they are left as they were
        } else {
            const uint8_t dividend = acc;
            acc = uint8_t(dividend / divisor);
            sfr_[B] = uint8_t(dividend % divisor);
        }
        break; }
    case 0xD4: { STEP(0xD4);                                                       // DA A
        // CY is only ever set here, never cleared.
        unsigned value = acc;
        bool c = carry();
        if ((value & 0x0F) > 9 || (psw & Ac)) {
            value += 0x06;
            if (value > 0xFF) {
                c = true;
}
            value &= 0xFF;
        }
        if (c || (value >> 4) > 9) {
            value += 0x60;
            if (value > 0xFF) {
                c = true;
}
            value &= 0xFF;
        }
        acc = uint8_t(value);
        setCarry(c);
        break; }

    // Logic: ORL, ANL, XRL share one shape.
#define LOGIC(base, OPER)                                                                          \
    case (base) + 2: { STEP((base) + 2); const uint8_t d = code(1);       /* direct,A */          \
        writeDirect(d, uint8_t(readDirect(d, true) OPER acc)); break; }                            \
    case (base) + 3: { STEP((base) + 3); const uint8_t d = code(1);       /* direct,#imm */       \
        writeDirect(d, uint8_t(readDirect(d, true) OPER code(2))); break; }                        \
    case (base) + 4: STEP((base) + 4); acc = uint8_t(acc OPER code(1)); break;                     \
    case (base) + 5: STEP((base) + 5); acc = uint8_t(acc OPER readDirect(code(1))); break;         \
    CASE2((base) + 6): STEP((base) + 6); acc = uint8_t(acc OPER ri(op & 1)); break;                \
    CASE8((base) + 8): STEP((base) + 8); acc = uint8_t(acc OPER r(op & 7)); break;
    LOGIC(0x40, |)
    LOGIC(0x50, &)
    LOGIC(0x60, ^)
#undef LOGIC
    case 0x03: STEP(0x03); acc = uint8_t((acc >> 1) | (acc << 7)); break;         // RR A
    case 0x23: STEP(0x23); acc = uint8_t((acc << 1) | (acc >> 7)); break;         // RL A
    case 0x13: { STEP(0x13); const bool c = acc & 1;                               // RRC A
        acc = uint8_t((acc >> 1) | (carry() ? 0x80 : 0)); setCarry(c); break; }
    case 0x33: { STEP(0x33); const bool c = acc & 0x80;                            // RLC A
        acc = uint8_t((acc << 1) | (carry() ? 1 : 0)); setCarry(c); break; }
    case 0xC4: STEP(0xC4); acc = uint8_t((acc << 4) | (acc >> 4)); break;         // SWAP A
    case 0xE4: STEP(0xE4); acc = 0; break;                                         // CLR A
    case 0xF4: STEP(0xF4); acc = uint8_t(~acc); break;                             // CPL A

    // Boolean
    case 0x72: STEP(0x72); setCarry(carry() || readBit(code(1))); break;           // ORL C,bit
    case 0xA0: STEP(0xA0); setCarry(carry() || !readBit(code(1))); break;          // ORL C,/bit
    case 0x82: STEP(0x82); setCarry(carry() && readBit(code(1))); break;           // ANL C,bit
    case 0xB0: STEP(0xB0); setCarry(carry() && !readBit(code(1))); break;          // ANL C,/bit
    case 0xA2: STEP(0xA2); setCarry(readBit(code(1))); break;                      // MOV C,bit
    case 0x92: STEP(0x92); writeBit(code(1), carry()); break;                      // MOV bit,C
    case 0xB2: { STEP(0xB2); const uint8_t bit = code(1);                          // CPL bit
        const uint8_t byte = bitByte(bit);
        const uint8_t value = readDirect(byte, /*readModifyWrite=*/true);
        writeDirect(byte, uint8_t(value ^ (1u << (bit & 7)))); break; }
    case 0xC2: STEP(0xC2); writeBit(code(1), false); break;                        // CLR bit
    case 0xD2: STEP(0xD2); writeBit(code(1), true); break;                         // SETB bit
    case 0xB3: STEP(0xB3); psw ^= Cy; break;                                      // CPL C
    case 0xC3: STEP(0xC3); psw &= uint8_t(~Cy); break;                            // CLR C
    case 0xD3: STEP(0xD3); psw |= Cy; break;                                      // SETB C

    // Moves
    case 0x74: STEP(0x74); acc = code(1); break;                                   // MOV A,#imm
    case 0x75: STEP(0x75); writeDirect(code(1), code(2)); break;                   // MOV direct,#imm
    CASE2(0x76): STEP(0x76); ri(op & 1) = code(1); break;                          // MOV @Ri,#imm
    CASE8(0x78): STEP(0x78); r(op & 7) = code(1); break;                           // MOV Rn,#imm
    case 0x85: STEP(0x85); writeDirect(code(2), readDirect(code(1))); break;       // MOV dir,dir
    CASE2(0x86): STEP(0x86); writeDirect(code(1), ri(op & 1)); break;              // MOV dir,@Ri
    CASE8(0x88): STEP(0x88); writeDirect(code(1), r(op & 7)); break;               // MOV dir,Rn
    case 0x90: STEP(0x90); sfr_[dpl_ + 1] = code(1); sfr_[dpl_] = code(2); break;  // MOV DPTR,#
    CASE2(0xA6): STEP(0xA6); ri(op & 1) = readDirect(code(1)); break;              // MOV @Ri,dir
    CASE8(0xA8): STEP(0xA8); r(op & 7) = readDirect(code(1)); break;               // MOV Rn,dir
    case 0xE5: STEP(0xE5); acc = readDirect(code(1)); break;                       // MOV A,direct
    CASE2(0xE6): STEP(0xE6); acc = ri(op & 1); break;                              // MOV A,@Ri
    CASE8(0xE8): STEP(0xE8); acc = r(op & 7); break;                               // MOV A,Rn
    case 0xF5: STEP(0xF5); writeDirect(code(1), acc); break;                       // MOV direct,A
    CASE2(0xF6): STEP(0xF6); ri(op & 1) = acc; break;                              // MOV @Ri,A
    CASE8(0xF8): STEP(0xF8); r(op & 7) = acc; break;                               // MOV Rn,A
    case 0x83: STEP(0x83); acc = memory_[uint16_t(next + acc)]; break;             // MOVC @A+PC
    case 0x93: STEP(0x93); acc = memory_[uint16_t(dptr() + acc)]; break;           // MOVC @A+DPTR
    case 0xC0: STEP(0xC0); push(readDirect(code(1))); break;                       // PUSH
    case 0xD0: { STEP(0xD0); const uint8_t value = pop();                          // POP
        writeDirect(code(1), value); break; }
    case 0xC5: { STEP(0xC5); const uint8_t d = code(1);                            // XCH A,direct
        const uint8_t value = readDirect(d); writeDirect(d, acc); acc = value; break; }
    CASE2(0xC6): STEP(0xC6); std::swap(acc, ri(op & 1)); break;                    // XCH A,@Ri
    CASE8(0xC8): STEP(0xC8); std::swap(acc, r(op & 7)); break;                     // XCH A,Rn
    CASE2(0xD6): { STEP(0xD6); uint8_t& m = ri(op & 1);                            // XCHD A,@Ri
        const uint8_t low = m & 0x0F;
        m = uint8_t((m & 0xF0) | (acc & 0x0F));
        acc = uint8_t((acc & 0xF0) | low);
        break; }

    // MOVX: the stretch is counted before the access so hooks see the whole instruction.
    case 0xE0: STEP(0xE0); STRETCH(); acc = movxRead(dptr()); break;
    CASE2(0xE2): STEP(0xE2); STRETCH();
        acc = movxRead(uint16_t((sfr_[MPAGE] << 8) | r(op & 1))); break;
    case 0xF0: STEP(0xF0); STRETCH(); movxWrite(dptr(), acc); break;
    CASE2(0xF2): STEP(0xF2); STRETCH();
        movxWrite(uint16_t((sfr_[MPAGE] << 8) | r(op & 1)), acc); break;

    case 0xA5: STEP(0xA5); ++undefinedCount_; undefinedPc_ = at; break; // undefined: a no-op
    }
    // clang-format on
}

#undef STEP
#undef STRETCH
#undef CASE2
#undef CASE8
#undef CASE_X1

// Runs one instruction from the members, through the fetch overrides when PC is
// near one. Kept out of line so that run()'s locals never have their address taken.
MORVEK_NOINLINE void Cpu8051::executeOne()
{
    uint16_t pc = pc_;
    uint64_t cyc = cycles_;
    if (uint16_t(pc - fetchLo_) < fetchSpan_) {
        executeAt<true>(pc, cyc);
    } else {
        executeAt<false>(pc, cyc);
    }
    pc_ = pc;
    cycles_ = cyc;
}

uint64_t Cpu8051::run(uint64_t cycles)
{
    const uint64_t start = cycles_;
    const uint64_t target = start + cycles;
    stopRequested_ = false;
    uint16_t pc = pc_;
    uint64_t cyc = cycles_;
    // Anything but a plain instruction: an interrupt, idle, a stop, or a fetch
    // near an overridden byte. Returns false when run() must end.
    auto special = [&]() -> bool {
        if (attention_) {
            if (stopRequested_) {
                stopRequested_ = false;
                return false;
            }
            pc_ = pc;
            cycles_ = cyc;
            const Attention a = serviceAttention(target);
            pc = pc_;
            cyc = cycles_;
            if (a == Attention::Recheck) {
                return true;
            }
        }
        pc_ = pc;
        cycles_ = cyc;
        executeOne();
        pc = pc_;
        cyc = cycles_;
        return true;
    };
    // One instruction, or whatever needs attention first. False when run() must end.
    auto advance = [&]() MORVEK_LAMBDA_INLINE -> bool {
        if (attention_ || uint16_t(pc - fetchLo_) < fetchSpan_) {
            [[unlikely]] return special();
        }
        executeAt<false>(pc, cyc);
        return true;
    };
    // Four dispatch sites taken in turn: each sees its own instruction history, which
    // lets the branch predictor follow short firmware loops (measured: about 1.8x
    // on the sampling loop against a single site).
    while (cyc < target) {
        if (!advance() || cyc >= target) {
            break;
        }
        if (!advance() || cyc >= target) {
            break;
        }
        if (!advance() || cyc >= target) {
            break;
        }
        if (!advance()) {
            break;
        }
    }
    pc_ = pc;
    cycles_ = cyc;
    return cyc - start;
}

int Cpu8051::step()
{
    const uint64_t before = cycles_;
    stopRequested_ = false;
    if (attention_ && serviceAttention(before + 1) == Attention::Recheck) {
        return int(cycles_ - before);
    }
    executeOne();
    return int(cycles_ - before);
}

} // namespace morvek::sim
