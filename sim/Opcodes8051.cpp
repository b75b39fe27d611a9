/*
 * Turns one 8051 instruction into text by expanding the format string its opcode selects in the
 * Opcodes table. Literal characters are copied, and each placeholder in braces is replaced by an
 * operand formatted from the instruction bytes. Direct and bit operands share one path that
 * prefers an SFR name and falls back to hex.
 */
#include "Opcodes8051.h"

#include "Fx2Sfrs.h"

#include <cstdio>

namespace morvek::sim {

const char* sfrName(uint8_t address)
{
    const SfrInfo* sfr = sfrInfo(address);
    return sfr != nullptr ? sfr->name : nullptr;
}

namespace {

std::string hex8(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
    return text;
}

std::string hex16(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v & 0xFFFF);
    return text;
}

std::string directText(uint8_t address)
{
    if (address >= 0x80) {
        if (const char* name = sfrName(address)) {
            return name;
        }
    }
    return hex8(address);
}

// Bits 0x00..0x7F live in IRAM 0x20..0x2F, the others in the SFRs at x0/x8.
std::string bitText(uint8_t bit)
{
    // Bit 0x2F gives 0x25.7; bit 0xD7 gives bit 7 of the SFR at 0xD0.
    const uint8_t byte = bit < 0x80 ? uint8_t(0x20 + (bit >> 3)) : uint8_t(bit & 0xF8);
    return directText(byte) + "." + char('0' + (bit & 7));
}

} // namespace

std::string disassemble(const uint8_t* code, uint16_t pc, int* length)
{
    const OpcodeInfo& info = Opcodes[code[0]];
    if (length) {
        *length = info.length;
    }
    // Relative and 11-bit targets count from the following instruction, not from pc.
    const uint16_t next = uint16_t(pc + info.length);
    std::string text;
    for (const char* p = info.format; *p; ++p) {
        if (*p != '{') {
            text += *p;
            continue;
        }
        const char kind = p[1];
        const int byte = (p[2] >= '1' && p[2] <= '2') ? p[2] - '0' : 1;
        // Stops on the closing brace, which the loop's own increment then skips.
        while (*p && *p != '}') {
            ++p;
        }
        if (!*p) {
            break;
        }
        const uint8_t operand = code[byte];
        switch (kind) {
        case 'd':
            text += directText(operand);
            break;
        case 'i':
            text += '#';
            text += hex8(operand);
            break;
        case 'b':
            text += bitText(operand);
            break;
        case 'r':
            // The operand is signed: 0xFE in a two-byte instruction at 0x0100 gives 0x0100.
            text += hex16(next + int8_t(operand));
            break;
        case 'a':
            // Opcode bits 7..5 become address bits 10..8 within the 2 KB page of next: 0x21 0x45
            // at 0x0123 gives 0x0145.
            text += hex16((next & 0xF800) | ((code[0] & 0xE0) << 3) | code[1]);
            break;
        case 'l':
            text += hex16((code[1] << 8) | code[2]);
            break;
        case 'w':
            text += '#';
            text += hex16((code[1] << 8) | code[2]);
            break;
        default:
            text += '?';
            break;
        }
    }
    return text;
}

} // namespace morvek::sim
