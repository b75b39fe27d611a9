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
    uint8_t flags;  // OpMovx, OpUndefined
    // Assembler text. Operand fields in braces, the digit naming the instruction
    // byte they come from: {d1} direct address, {i1} #immediate, {b1} bit address,
    // {r1} relative target, {a} 11-bit AJMP/ACALL target, {l} 16-bit address,
    // {w} #16-bit immediate.
    const char* format;
};

inline constexpr uint8_t OpMovx = 0x01;      // cycles + CKCON stretch
inline constexpr uint8_t OpUndefined = 0x02; // 0xA5

// Cycles are the FX2 core's, four clocks each (TRM chapter 12): in general one per instruction
// byte, one more for every jump, branch, call and return; INC DPTR and MOVC 3;
// MUL and DIV 5; MOVX 2 plus the CKCON stretch. A conditional branch costs the
// same whether it is taken or not.
// 0xA5 is undefined on the 8051; it runs as a one-byte, one-cycle no-op (see
// Cpu8051::undefinedOpcodes()).
inline constexpr std::array<OpcodeInfo, 256> Opcodes = {{
    {1, 1, 0, "NOP"},                // 00
    {2, 3, 0, "AJMP {a}"},           // 01
    {3, 4, 0, "LJMP {l}"},           // 02
    {1, 1, 0, "RR A"},               // 03
    {1, 1, 0, "INC A"},              // 04
    {2, 2, 0, "INC {d1}"},           // 05
    {1, 1, 0, "INC @R0"},            // 06
    {1, 1, 0, "INC @R1"},            // 07
    {1, 1, 0, "INC R0"},             // 08
    {1, 1, 0, "INC R1"},             // 09
    {1, 1, 0, "INC R2"},             // 0A
    {1, 1, 0, "INC R3"},             // 0B
    {1, 1, 0, "INC R4"},             // 0C
    {1, 1, 0, "INC R5"},             // 0D
    {1, 1, 0, "INC R6"},             // 0E
    {1, 1, 0, "INC R7"},             // 0F
    {3, 4, 0, "JBC {b1},{r2}"},      // 10
    {2, 3, 0, "ACALL {a}"},          // 11
    {3, 4, 0, "LCALL {l}"},          // 12
    {1, 1, 0, "RRC A"},              // 13
    {1, 1, 0, "DEC A"},              // 14
    {2, 2, 0, "DEC {d1}"},           // 15
    {1, 1, 0, "DEC @R0"},            // 16
    {1, 1, 0, "DEC @R1"},            // 17
    {1, 1, 0, "DEC R0"},             // 18
    {1, 1, 0, "DEC R1"},             // 19
    {1, 1, 0, "DEC R2"},             // 1A
    {1, 1, 0, "DEC R3"},             // 1B
    {1, 1, 0, "DEC R4"},             // 1C
    {1, 1, 0, "DEC R5"},             // 1D
    {1, 1, 0, "DEC R6"},             // 1E
    {1, 1, 0, "DEC R7"},             // 1F
    {3, 4, 0, "JB {b1},{r2}"},       // 20
    {2, 3, 0, "AJMP {a}"},           // 21
    {1, 4, 0, "RET"},                // 22
    {1, 1, 0, "RL A"},               // 23
    {2, 2, 0, "ADD A,{i1}"},         // 24
    {2, 2, 0, "ADD A,{d1}"},         // 25
    {1, 1, 0, "ADD A,@R0"},          // 26
    {1, 1, 0, "ADD A,@R1"},          // 27
    {1, 1, 0, "ADD A,R0"},           // 28
    {1, 1, 0, "ADD A,R1"},           // 29
    {1, 1, 0, "ADD A,R2"},           // 2A
    {1, 1, 0, "ADD A,R3"},           // 2B
    {1, 1, 0, "ADD A,R4"},           // 2C
    {1, 1, 0, "ADD A,R5"},           // 2D
    {1, 1, 0, "ADD A,R6"},           // 2E
    {1, 1, 0, "ADD A,R7"},           // 2F
    {3, 4, 0, "JNB {b1},{r2}"},      // 30
    {2, 3, 0, "ACALL {a}"},          // 31
    {1, 4, 0, "RETI"},               // 32
    {1, 1, 0, "RLC A"},              // 33
    {2, 2, 0, "ADDC A,{i1}"},        // 34
    {2, 2, 0, "ADDC A,{d1}"},        // 35
    {1, 1, 0, "ADDC A,@R0"},         // 36
    {1, 1, 0, "ADDC A,@R1"},         // 37
    {1, 1, 0, "ADDC A,R0"},          // 38
    {1, 1, 0, "ADDC A,R1"},          // 39
    {1, 1, 0, "ADDC A,R2"},          // 3A
    {1, 1, 0, "ADDC A,R3"},          // 3B
    {1, 1, 0, "ADDC A,R4"},          // 3C
    {1, 1, 0, "ADDC A,R5"},          // 3D
    {1, 1, 0, "ADDC A,R6"},          // 3E
    {1, 1, 0, "ADDC A,R7"},          // 3F
    {2, 3, 0, "JC {r1}"},            // 40
    {2, 3, 0, "AJMP {a}"},           // 41
    {2, 2, 0, "ORL {d1},A"},         // 42
    {3, 3, 0, "ORL {d1},{i2}"},      // 43
    {2, 2, 0, "ORL A,{i1}"},         // 44
    {2, 2, 0, "ORL A,{d1}"},         // 45
    {1, 1, 0, "ORL A,@R0"},          // 46
    {1, 1, 0, "ORL A,@R1"},          // 47
    {1, 1, 0, "ORL A,R0"},           // 48
    {1, 1, 0, "ORL A,R1"},           // 49
    {1, 1, 0, "ORL A,R2"},           // 4A
    {1, 1, 0, "ORL A,R3"},           // 4B
    {1, 1, 0, "ORL A,R4"},           // 4C
    {1, 1, 0, "ORL A,R5"},           // 4D
    {1, 1, 0, "ORL A,R6"},           // 4E
    {1, 1, 0, "ORL A,R7"},           // 4F
    {2, 3, 0, "JNC {r1}"},           // 50
    {2, 3, 0, "ACALL {a}"},          // 51
    {2, 2, 0, "ANL {d1},A"},         // 52
    {3, 3, 0, "ANL {d1},{i2}"},      // 53
    {2, 2, 0, "ANL A,{i1}"},         // 54
    {2, 2, 0, "ANL A,{d1}"},         // 55
    {1, 1, 0, "ANL A,@R0"},          // 56
    {1, 1, 0, "ANL A,@R1"},          // 57
    {1, 1, 0, "ANL A,R0"},           // 58
    {1, 1, 0, "ANL A,R1"},           // 59
    {1, 1, 0, "ANL A,R2"},           // 5A
    {1, 1, 0, "ANL A,R3"},           // 5B
    {1, 1, 0, "ANL A,R4"},           // 5C
    {1, 1, 0, "ANL A,R5"},           // 5D
    {1, 1, 0, "ANL A,R6"},           // 5E
    {1, 1, 0, "ANL A,R7"},           // 5F
    {2, 3, 0, "JZ {r1}"},            // 60
    {2, 3, 0, "AJMP {a}"},           // 61
    {2, 2, 0, "XRL {d1},A"},         // 62
    {3, 3, 0, "XRL {d1},{i2}"},      // 63
    {2, 2, 0, "XRL A,{i1}"},         // 64
    {2, 2, 0, "XRL A,{d1}"},         // 65
    {1, 1, 0, "XRL A,@R0"},          // 66
    {1, 1, 0, "XRL A,@R1"},          // 67
    {1, 1, 0, "XRL A,R0"},           // 68
    {1, 1, 0, "XRL A,R1"},           // 69
    {1, 1, 0, "XRL A,R2"},           // 6A
    {1, 1, 0, "XRL A,R3"},           // 6B
    {1, 1, 0, "XRL A,R4"},           // 6C
    {1, 1, 0, "XRL A,R5"},           // 6D
    {1, 1, 0, "XRL A,R6"},           // 6E
    {1, 1, 0, "XRL A,R7"},           // 6F
    {2, 3, 0, "JNZ {r1}"},           // 70
    {2, 3, 0, "ACALL {a}"},          // 71
    {2, 2, 0, "ORL C,{b1}"},         // 72
    {1, 3, 0, "JMP @A+DPTR"},        // 73
    {2, 2, 0, "MOV A,{i1}"},         // 74
    {3, 3, 0, "MOV {d1},{i2}"},      // 75
    {2, 2, 0, "MOV @R0,{i1}"},       // 76
    {2, 2, 0, "MOV @R1,{i1}"},       // 77
    {2, 2, 0, "MOV R0,{i1}"},        // 78
    {2, 2, 0, "MOV R1,{i1}"},        // 79
    {2, 2, 0, "MOV R2,{i1}"},        // 7A
    {2, 2, 0, "MOV R3,{i1}"},        // 7B
    {2, 2, 0, "MOV R4,{i1}"},        // 7C
    {2, 2, 0, "MOV R5,{i1}"},        // 7D
    {2, 2, 0, "MOV R6,{i1}"},        // 7E
    {2, 2, 0, "MOV R7,{i1}"},        // 7F
    {2, 3, 0, "SJMP {r1}"},          // 80
    {2, 3, 0, "AJMP {a}"},           // 81
    {2, 2, 0, "ANL C,{b1}"},         // 82
    {1, 3, 0, "MOVC A,@A+PC"},       // 83
    {1, 5, 0, "DIV AB"},             // 84
    {3, 3, 0, "MOV {d2},{d1}"},      // 85
    {2, 2, 0, "MOV {d1},@R0"},       // 86
    {2, 2, 0, "MOV {d1},@R1"},       // 87
    {2, 2, 0, "MOV {d1},R0"},        // 88
    {2, 2, 0, "MOV {d1},R1"},        // 89
    {2, 2, 0, "MOV {d1},R2"},        // 8A
    {2, 2, 0, "MOV {d1},R3"},        // 8B
    {2, 2, 0, "MOV {d1},R4"},        // 8C
    {2, 2, 0, "MOV {d1},R5"},        // 8D
    {2, 2, 0, "MOV {d1},R6"},        // 8E
    {2, 2, 0, "MOV {d1},R7"},        // 8F
    {3, 3, 0, "MOV DPTR,{w}"},       // 90
    {2, 3, 0, "ACALL {a}"},          // 91
    {2, 2, 0, "MOV {b1},C"},         // 92
    {1, 3, 0, "MOVC A,@A+DPTR"},     // 93
    {2, 2, 0, "SUBB A,{i1}"},        // 94
    {2, 2, 0, "SUBB A,{d1}"},        // 95
    {1, 1, 0, "SUBB A,@R0"},         // 96
    {1, 1, 0, "SUBB A,@R1"},         // 97
    {1, 1, 0, "SUBB A,R0"},          // 98
    {1, 1, 0, "SUBB A,R1"},          // 99
    {1, 1, 0, "SUBB A,R2"},          // 9A
    {1, 1, 0, "SUBB A,R3"},          // 9B
    {1, 1, 0, "SUBB A,R4"},          // 9C
    {1, 1, 0, "SUBB A,R5"},          // 9D
    {1, 1, 0, "SUBB A,R6"},          // 9E
    {1, 1, 0, "SUBB A,R7"},          // 9F
    {2, 2, 0, "ORL C,/{b1}"},        // A0
    {2, 3, 0, "AJMP {a}"},           // A1
    {2, 2, 0, "MOV C,{b1}"},         // A2
    {1, 3, 0, "INC DPTR"},           // A3
    {1, 5, 0, "MUL AB"},             // A4
    {1, 1, OpUndefined, "DB 0xA5"},  // A5
    {2, 2, 0, "MOV @R0,{d1}"},       // A6
    {2, 2, 0, "MOV @R1,{d1}"},       // A7
    {2, 2, 0, "MOV R0,{d1}"},        // A8
    {2, 2, 0, "MOV R1,{d1}"},        // A9
    {2, 2, 0, "MOV R2,{d1}"},        // AA
    {2, 2, 0, "MOV R3,{d1}"},        // AB
    {2, 2, 0, "MOV R4,{d1}"},        // AC
    {2, 2, 0, "MOV R5,{d1}"},        // AD
    {2, 2, 0, "MOV R6,{d1}"},        // AE
    {2, 2, 0, "MOV R7,{d1}"},        // AF
    {2, 2, 0, "ANL C,/{b1}"},        // B0
    {2, 3, 0, "ACALL {a}"},          // B1
    {2, 2, 0, "CPL {b1}"},           // B2
    {1, 1, 0, "CPL C"},              // B3
    {3, 4, 0, "CJNE A,{i1},{r2}"},   // B4
    {3, 4, 0, "CJNE A,{d1},{r2}"},   // B5
    {3, 4, 0, "CJNE @R0,{i1},{r2}"}, // B6
    {3, 4, 0, "CJNE @R1,{i1},{r2}"}, // B7
    {3, 4, 0, "CJNE R0,{i1},{r2}"},  // B8
    {3, 4, 0, "CJNE R1,{i1},{r2}"},  // B9
    {3, 4, 0, "CJNE R2,{i1},{r2}"},  // BA
    {3, 4, 0, "CJNE R3,{i1},{r2}"},  // BB
    {3, 4, 0, "CJNE R4,{i1},{r2}"},  // BC
    {3, 4, 0, "CJNE R5,{i1},{r2}"},  // BD
    {3, 4, 0, "CJNE R6,{i1},{r2}"},  // BE
    {3, 4, 0, "CJNE R7,{i1},{r2}"},  // BF
    {2, 2, 0, "PUSH {d1}"},          // C0
    {2, 3, 0, "AJMP {a}"},           // C1
    {2, 2, 0, "CLR {b1}"},           // C2
    {1, 1, 0, "CLR C"},              // C3
    {1, 1, 0, "SWAP A"},             // C4
    {2, 2, 0, "XCH A,{d1}"},         // C5
    {1, 1, 0, "XCH A,@R0"},          // C6
    {1, 1, 0, "XCH A,@R1"},          // C7
    {1, 1, 0, "XCH A,R0"},           // C8
    {1, 1, 0, "XCH A,R1"},           // C9
    {1, 1, 0, "XCH A,R2"},           // CA
    {1, 1, 0, "XCH A,R3"},           // CB
    {1, 1, 0, "XCH A,R4"},           // CC
    {1, 1, 0, "XCH A,R5"},           // CD
    {1, 1, 0, "XCH A,R6"},           // CE
    {1, 1, 0, "XCH A,R7"},           // CF
    {2, 2, 0, "POP {d1}"},           // D0
    {2, 3, 0, "ACALL {a}"},          // D1
    {2, 2, 0, "SETB {b1}"},          // D2
    {1, 1, 0, "SETB C"},             // D3
    {1, 1, 0, "DA A"},               // D4
    {3, 4, 0, "DJNZ {d1},{r2}"},     // D5
    {1, 1, 0, "XCHD A,@R0"},         // D6
    {1, 1, 0, "XCHD A,@R1"},         // D7
    {2, 3, 0, "DJNZ R0,{r1}"},       // D8
    {2, 3, 0, "DJNZ R1,{r1}"},       // D9
    {2, 3, 0, "DJNZ R2,{r1}"},       // DA
    {2, 3, 0, "DJNZ R3,{r1}"},       // DB
    {2, 3, 0, "DJNZ R4,{r1}"},       // DC
    {2, 3, 0, "DJNZ R5,{r1}"},       // DD
    {2, 3, 0, "DJNZ R6,{r1}"},       // DE
    {2, 3, 0, "DJNZ R7,{r1}"},       // DF
    {1, 2, OpMovx, "MOVX A,@DPTR"},  // E0
    {2, 3, 0, "AJMP {a}"},           // E1
    {1, 2, OpMovx, "MOVX A,@R0"},    // E2
    {1, 2, OpMovx, "MOVX A,@R1"},    // E3
    {1, 1, 0, "CLR A"},              // E4
    {2, 2, 0, "MOV A,{d1}"},         // E5
    {1, 1, 0, "MOV A,@R0"},          // E6
    {1, 1, 0, "MOV A,@R1"},          // E7
    {1, 1, 0, "MOV A,R0"},           // E8
    {1, 1, 0, "MOV A,R1"},           // E9
    {1, 1, 0, "MOV A,R2"},           // EA
    {1, 1, 0, "MOV A,R3"},           // EB
    {1, 1, 0, "MOV A,R4"},           // EC
    {1, 1, 0, "MOV A,R5"},           // ED
    {1, 1, 0, "MOV A,R6"},           // EE
    {1, 1, 0, "MOV A,R7"},           // EF
    {1, 2, OpMovx, "MOVX @DPTR,A"},  // F0
    {2, 3, 0, "ACALL {a}"},          // F1
    {1, 2, OpMovx, "MOVX @R0,A"},    // F2
    {1, 2, OpMovx, "MOVX @R1,A"},    // F3
    {1, 1, 0, "CPL A"},              // F4
    {2, 2, 0, "MOV {d1},A"},         // F5
    {1, 1, 0, "MOV @R0,A"},          // F6
    {1, 1, 0, "MOV @R1,A"},          // F7
    {1, 1, 0, "MOV R0,A"},           // F8
    {1, 1, 0, "MOV R1,A"},           // F9
    {1, 1, 0, "MOV R2,A"},           // FA
    {1, 1, 0, "MOV R3,A"},           // FB
    {1, 1, 0, "MOV R4,A"},           // FC
    {1, 1, 0, "MOV R5,A"},           // FD
    {1, 1, 0, "MOV R6,A"},           // FE
    {1, 1, 0, "MOV R7,A"},           // FF
}};

// Text of the instruction whose bytes start at `code`, located at `pc` (for
// relative and absolute targets). `code` must hold the whole instruction (up to
// three bytes). `length`, when given, receives the instruction's length.
std::string disassemble(const uint8_t* code, uint16_t pc, int* length = nullptr);

// Name of an SFR address (0x80..0xFF), or nullptr for one the FX2 does not name.
const char* sfrName(uint8_t address);

} // namespace morvek::sim
