#include "Opcodes8051.h"

#include <cstdio>

namespace morvek::sim {

const char* sfrName(uint8_t address)
{
    switch (address) {
    case 0x80:
        return "IOA";
    case 0x81:
        return "SP";
    case 0x82:
        return "DPL";
    case 0x83:
        return "DPH";
    case 0x84:
        return "DPL1";
    case 0x85:
        return "DPH1";
    case 0x86:
        return "DPS";
    case 0x87:
        return "PCON";
    case 0x88:
        return "TCON";
    case 0x89:
        return "TMOD";
    case 0x8A:
        return "TL0";
    case 0x8B:
        return "TL1";
    case 0x8C:
        return "TH0";
    case 0x8D:
        return "TH1";
    case 0x8E:
        return "CKCON";
    case 0x90:
        return "IOB";
    case 0x91:
        return "EXIF";
    case 0x92:
        return "MPAGE";
    case 0x98:
        return "SCON0";
    case 0x99:
        return "SBUF0";
    case 0x9A:
        return "AUTOPTRH1";
    case 0x9B:
        return "AUTOPTRL1";
    case 0x9D:
        return "AUTOPTRH2";
    case 0x9E:
        return "AUTOPTRL2";
    case 0xA0:
        return "IOC";
    case 0xA1:
        return "INT2CLR";
    case 0xA2:
        return "INT4CLR";
    case 0xA8:
        return "IE";
    case 0xAA:
        return "EP2468STAT";
    case 0xAB:
        return "EP24FIFOFLGS";
    case 0xAC:
        return "EP68FIFOFLGS";
    case 0xAF:
        return "AUTOPTRSETUP";
    case 0xB0:
        return "IOD";
    case 0xB1:
        return "IOE";
    case 0xB2:
        return "OEA";
    case 0xB3:
        return "OEB";
    case 0xB4:
        return "OEC";
    case 0xB5:
        return "OED";
    case 0xB6:
        return "OEE";
    case 0xB8:
        return "IP";
    case 0xBA:
        return "EP01STAT";
    case 0xBB:
        return "GPIFTRIG";
    case 0xBD:
        return "GPIFSGLDATH";
    case 0xBE:
        return "GPIFSGLDATLX";
    case 0xBF:
        return "GPIFSGLDATLNOX";
    case 0xC0:
        return "SCON1";
    case 0xC1:
        return "SBUF1";
    case 0xC8:
        return "T2CON";
    case 0xCA:
        return "RCAP2L";
    case 0xCB:
        return "RCAP2H";
    case 0xCC:
        return "TL2";
    case 0xCD:
        return "TH2";
    case 0xD0:
        return "PSW";
    case 0xD8:
        return "EICON";
    case 0xE0:
        return "ACC";
    case 0xE8:
        return "EIE";
    case 0xF0:
        return "B";
    case 0xF8:
        return "EIP";
    default:
        return nullptr;
    }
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
        if (const char* name = sfrName(address))
            return name;
    }
    return hex8(address);
}

// Bits 0x00..0x7F live in IRAM 0x20..0x2F, the others in the SFRs at x0/x8.
std::string bitText(uint8_t bit)
{
    const uint8_t byte = bit < 0x80 ? uint8_t(0x20 + (bit >> 3)) : uint8_t(bit & 0xF8);
    return directText(byte) + "." + char('0' + (bit & 7));
}

} // namespace

std::string disassemble(const uint8_t* code, uint16_t pc, int* length)
{
    const OpcodeInfo& info = kOpcodes[code[0]];
    if (length)
        *length = info.length;
    const uint16_t next = uint16_t(pc + info.length);
    std::string text;
    for (const char* p = info.format; *p; ++p) {
        if (*p != '{') {
            text += *p;
            continue;
        }
        const char kind = p[1];
        const int byte = (p[2] >= '1' && p[2] <= '2') ? p[2] - '0' : 1;
        while (*p && *p != '}')
            ++p;
        if (!*p)
            break;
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
            text += hex16(next + int8_t(operand));
            break;
        case 'a':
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
