// The one opcode table of the 8051 core: each opcode's length, its cycle count on
// the FX2's four-clock core and its assembler text. Execution takes PC advance
// and timing from here, and the disassembler its text, so a count lives in one place.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace morvek::sim {

struct OpcodeInfo
{
    uint8_t length; // bytes, opcode included
    uint8_t cycles; // instruction cycles; MOVX adds the CKCON stretch to this
    uint8_t flags;  // kOpMovx, kOpUndefined
    // Assembler text. Operand fields in braces, the digit naming the instruction
    // byte they come from: {d1} direct address, {i1} #immediate, {b1} bit address,
    // {r1} relative target, {a} 11-bit AJMP/ACALL target, {l} 16-bit address,
    // {w} #16-bit immediate.
    const char* format;
};

inline constexpr uint8_t kOpMovx = 0x01;      // cycles + CKCON stretch
inline constexpr uint8_t kOpUndefined = 0x02; // 0xA5

extern const std::array<OpcodeInfo, 256> kOpcodes;

// Text of the instruction whose bytes start at `code`, located at `pc` (for
// relative and absolute targets). `code` must hold the whole instruction (up to
// three bytes). `length`, when given, receives the instruction's length.
std::string disassemble(const uint8_t* code, uint16_t pc, int* length = nullptr);

// Name of an SFR address (0x80..0xFF), or nullptr for one the FX2 does not name.
const char* sfrName(uint8_t address);

} // namespace morvek::sim
