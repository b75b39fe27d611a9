// The FX2LP's special function registers, one row each: name, direct address
// and the value after a CPU reset (TRM chapter 15, the SFR table). The core
// takes its reset values from here, the disassembler its names and the chip
// its constants (fx2::IOA and so on), so a register is written down once.
//
// Reset values the manual leaves in doubt, and the emulator's choice: the port latches IOA..IOE are
// taken as 0xFF (all pins weakly high, as on a classic 8051); IP and EIP read their unused high
// bits as 1 (0x80, 0xE0), as do EIE (0xE0) and EICON bit 6 (0x40); EXIF bit 3 reads 1 (0x08).
// Registers not listed reset to 0 and have no name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// X(name, address, reset value)
#define MORVEK_FX2_SFRS(X)                                                                         \
    X(IOA, 0x80, 0xFF)                                                                             \
    X(SP, 0x81, 0x07)                                                                              \
    X(DPL, 0x82, 0x00)                                                                             \
    X(DPH, 0x83, 0x00)                                                                             \
    X(DPL1, 0x84, 0x00)                                                                            \
    X(DPH1, 0x85, 0x00)                                                                            \
    X(DPS, 0x86, 0x00)                                                                             \
    X(PCON, 0x87, 0x00)                                                                            \
    X(TCON, 0x88, 0x00)                                                                            \
    X(TMOD, 0x89, 0x00)                                                                            \
    X(TL0, 0x8A, 0x00)                                                                             \
    X(TL1, 0x8B, 0x00)                                                                             \
    X(TH0, 0x8C, 0x00)                                                                             \
    X(TH1, 0x8D, 0x00)                                                                             \
    X(CKCON, 0x8E, 0x01)                                                                           \
    X(IOB, 0x90, 0xFF)                                                                             \
    X(EXIF, 0x91, 0x08)                                                                            \
    X(MPAGE, 0x92, 0x00)                                                                           \
    X(SCON0, 0x98, 0x00)                                                                           \
    X(SBUF0, 0x99, 0x00)                                                                           \
    X(AUTOPTRH1, 0x9A, 0x00)                                                                       \
    X(AUTOPTRL1, 0x9B, 0x00)                                                                       \
    X(AUTOPTRH2, 0x9D, 0x00)                                                                       \
    X(AUTOPTRL2, 0x9E, 0x00)                                                                       \
    X(IOC, 0xA0, 0xFF)                                                                             \
    X(INT2CLR, 0xA1, 0x00)                                                                         \
    X(INT4CLR, 0xA2, 0x00)                                                                         \
    X(IE, 0xA8, 0x00)                                                                              \
    X(EP2468STAT, 0xAA, 0x00)                                                                      \
    X(EP24FIFOFLGS, 0xAB, 0x00)                                                                    \
    X(EP68FIFOFLGS, 0xAC, 0x00)                                                                    \
    X(AUTOPTRSETUP, 0xAF, 0x06)                                                                    \
    X(IOD, 0xB0, 0xFF)                                                                             \
    X(IOE, 0xB1, 0xFF)                                                                             \
    X(OEA, 0xB2, 0x00)                                                                             \
    X(OEB, 0xB3, 0x00)                                                                             \
    X(OEC, 0xB4, 0x00)                                                                             \
    X(OED, 0xB5, 0x00)                                                                             \
    X(OEE, 0xB6, 0x00)                                                                             \
    X(IP, 0xB8, 0x80)                                                                              \
    X(EP01STAT, 0xBA, 0x00)                                                                        \
    X(GPIFTRIG, 0xBB, 0x00)                                                                        \
    X(GPIFSGLDATH, 0xBD, 0x00)                                                                     \
    X(GPIFSGLDATLX, 0xBE, 0x00)                                                                    \
    X(GPIFSGLDATLNOX, 0xBF, 0x00)                                                                  \
    X(SCON1, 0xC0, 0x00)                                                                           \
    X(SBUF1, 0xC1, 0x00)                                                                           \
    X(T2CON, 0xC8, 0x00)                                                                           \
    X(RCAP2L, 0xCA, 0x00)                                                                          \
    X(RCAP2H, 0xCB, 0x00)                                                                          \
    X(TL2, 0xCC, 0x00)                                                                             \
    X(TH2, 0xCD, 0x00)                                                                             \
    X(PSW, 0xD0, 0x00)                                                                             \
    X(EICON, 0xD8, 0x40)                                                                           \
    X(ACC, 0xE0, 0x00)                                                                             \
    X(EIE, 0xE8, 0xE0)                                                                             \
    X(B, 0xF0, 0x00)                                                                               \
    X(EIP, 0xF8, 0xE0)

namespace morvek::sim {

namespace fx2 {
// Turns a table row into a typed constant for its address: the row for SP, 0x81, 0x07 becomes an
// inline constexpr uint8_t SP equal to 0x81. The reset value is not used here, but the macro must
// accept it because the table passes three arguments. inline lets many source files include the
// header and share one definition.
#define MORVEK_FX2_SFR_CONSTANT(name, address, reset) inline constexpr uint8_t name = address;
// No semicolon follows, since the expansion of each row brings its own. Expanding inside fx2 keeps
// short names such as ACC and TCON out of the enclosing namespace. The table macro itself stays
// defined, as Fx2Sfrs below expands it again.
MORVEK_FX2_SFRS(MORVEK_FX2_SFR_CONSTANT)
#undef MORVEK_FX2_SFR_CONSTANT
} // namespace fx2

// A table row as data that code can look up by address. It is a plain aggregate filled by
// position, so the member order must match the braces in MORVEK_FX2_SFR_ROW, where the address
// comes before the name, unlike in the table.
struct SfrInfo
{
    // Between 0x80 and 0xFF, which the static_assert below enforces; it is also the row's position
    // in SfrIndex.
    uint8_t address;
    // Points at a string literal made from the table's spelling, so it lives as long as the
    // program and must not be freed.
    const char* name;
    // Exists only for listed registers. For other addresses there is no row to read it from, so
    // the caller has to supply the 0 itself.
    uint8_t resetValue;
};

// Expands the same table a second time, now into initialisers: the first row becomes 0x80, "IOA",
// 0xFF. The array's size follows from the number of rows, so adding a register needs no count
// changed. Being inline, the array has one address throughout the program, which lets SfrIndex
// hold pointers into it.
inline constexpr SfrInfo Fx2Sfrs[] = {
#define MORVEK_FX2_SFR_ROW(name, address, reset) {address, #name, reset},
    MORVEK_FX2_SFRS(MORVEK_FX2_SFR_ROW)
#undef MORVEK_FX2_SFR_ROW
};

namespace detail {
// Spreads the rows over one slot for each uint8_t value, so that a lookup is a single array access
// instead of a search.
constexpr std::array<const SfrInfo*, 256> sfrIndex()
{
    // The empty braces set all slots to null, and those without a row stay so: 0x8F, between CKCON
    // at 0x8E and IOB at 0x90, is one.
    std::array<const SfrInfo*, 256> index{};
    // Must iterate by reference. With a copy, the address taken below would be that of a loop
    // variable and not of the table's row.
    for (const SfrInfo& sfr : Fx2Sfrs) {
        // Two rows with the same address would leave only the later one here; the order check
        // below rules that out at compile time.
        index[sfr.address] = &sfr;
    }
    return index;
}

// Comparing neighbours is enough: if each address is greater than the one before, none can occur
// twice. Gaps are allowed, so 0x9B followed by 0x9D passes, while a second 0x9B fails.
constexpr bool sfrsInOrderAndUnique()
{
    for (std::size_t i = 0; i < std::size(Fx2Sfrs); ++i) {
        // The test for i > 0 guards the access to row i - 1, which the first row does not have.
        // Using <= rejects equal addresses as well as falling ones. Below 0x80 an 8051 direct
        // address means internal RAM, not a register.
        if (Fx2Sfrs[i].address < 0x80 || (i > 0 && Fx2Sfrs[i].address <= Fx2Sfrs[i - 1].address)) {
            return false;
        }
    }
    return true;
}
// A row put in the wrong place stops the build here, so a new register has to go in by its
// address.
static_assert(sfrsInOrderAndUnique(), "one row per SFR, in address order, 0x80 and up");
// constexpr has the index built at compile time, so it can be used during static initialisation in
// other source files without depending on their order.
inline constexpr std::array<const SfrInfo*, 256> SfrIndex = sfrIndex();
} // namespace detail

// The row for `address`, or nullptr for an address without a register.
constexpr const SfrInfo* sfrInfo(uint8_t address)
{
    // No bounds check is needed, because a uint8_t cannot exceed the last slot, 255. sfrInfo(0x81)
    // gives the row for SP with reset value 0x07, while sfrInfo(0x20) gives nullptr, so callers
    // must test the result before using it.
    return detail::SfrIndex[address];
}

} // namespace morvek::sim
