// Instruction tests of the 8051 core. Programs are hand-assembled bytes placed at
// 0x0100 (unless a row says otherwise) and run until they reach an `SJMP $`
// (80 FE); one is always appended. States are written as "KEY=value" lists:
//   A B PSW SP DPS CKCON MPAGE IE IP EIE EIP EXIF EICON TCON PCON DPL DPH DPL1 DPH1
//   (named SFRs), Sxx (any SFR, stored value), Ixx (IRAM), Xxxxx (memory),
//   R0..R7 (current bank), DPTR (selected pointer), PC, CY, AC, OV, cycles.
#include <QtTest>

#include "Cpu8051.h"
#include "Fx2Sfrs.h"
#include "Opcodes8051.h"

using morvek::sim::Cpu8051;
using morvek::sim::disassemble;
using morvek::sim::Opcodes;
using morvek::sim::OpMovx;

namespace {

// Feeds short machine-code programs to Cpu8051 and compares registers, memory, cycle counts and
// hook calls with expected values. The table-driven tests write a text state with applyState, go
// to the closing loop with runToHalt and read the result back with checkState; HookRecorder adds a
// log of the accesses passed to the chip side. encodedLength and expectedCycles restate length and
// timing, so the opcode table is not measured against itself. A test that raises or enables a
// request from outside after stepping has begun must call interruptsChanged(). Programs start
// above the vectors at 0x03 to 0x63, so handlers can share memory with them.
constexpr uint16_t Origin = 0x0100;

// The table's names, and A for the accumulator as the instructions spell it.
int sfrByName(const QString& key)
{
    if (key == QLatin1String("A")) {
        return morvek::sim::fx2::ACC;
    }
    for (const morvek::sim::SfrInfo& sfr : morvek::sim::Fx2Sfrs) {
        if (key == QLatin1String(sfr.name)) {
            return sfr.address;
        }
    }
    // Both callers test for >= 0 and go on to the other key forms after a -1.
    return -1;
}

// One item of a state list. The value is wider than a byte because DPTR, PC and cycles use the
// same form.
struct Assignment
{
    QString key;
    unsigned value;
};

// Keeps the items in written order and does not merge duplicates, so a later item overrides an
// earlier one when the list is applied. interruptPriority_data relies on this when it appends a
// second EICON or IP to a common setup. Empty text gives an empty list.
QList<Assignment> parseState(const QString& stateText)
{
    QList<Assignment> out;
    for (const QString& item : stateText.split(' ', Qt::SkipEmptyParts)) {
        const int eq = item.indexOf('=');
        bool ok = false;
        // Base 0 follows the C prefixes: "0x10" is 16 and "3" is 3, but a leading zero means
        // octal, so "010" would be 8.
        const unsigned value = item.mid(eq + 1).toUInt(&ok, 0);
        // This catches an absent '=' (eq is -1) as well as an empty key (eq is 0). A malformed
        // item is a mistake in a test row, not a result of the core, so it aborts the run instead
        // of failing one row.
        if (eq <= 0 || !ok) {
            qFatal("bad state item '%s'", qPrintable(item));
        }
        out.append({item.left(eq), value});
    }
    return out;
}

// Drops the key's first letter and reads the rest as hex: "I2F" gives 0x2F and "X0810" gives
// 0x0810. Callers narrow the result to the width of the space they address.
unsigned hexSuffix(const QString& key)
{
    bool ok = false;
    const unsigned v = key.mid(1).toUInt(&ok, 16);
    if (!ok) {
        qFatal("bad key '%s'", qPrintable(key));
    }
    return v;
}

// Items take effect from left to right. R0..R7 and DPTR are resolved with the PSW and DPS in force
// at that moment, so a row that needs another bank or pointer must set PSW or DPS before them.
void applyState(Cpu8051& cpu, const QString& stateText)
{
    for (const Assignment& a : parseState(stateText)) {
        const uint8_t v = uint8_t(a.value);
        // The named registers are tried first because some begin with the letters of the other
        // forms: SP would otherwise be read as an Sxx key, and IE or IP as an Ixx key, and
        // hexSuffix would reject or misread them.
        if (const int sfr = sfrByName(a.key); sfr >= 0) {
            cpu.setSfr(uint8_t(sfr), v);
        } else if (a.key.size() == 2 && a.key[0] == 'R' && a.key[1].isDigit()) {
            // PSW bits 3 and 4 hold the bank number, and since a bank is 8 bytes long the masked
            // value is already its base address. With PSW=0x10, R7 is 0x10 + 7 = IRAM 0x17.
            cpu.setIram(uint8_t((cpu.sfr(0xD0) & 0x18) + a.key[1].digitValue()), v);
        } else if (a.key == "DPTR") {
            // Bit 0 of DPS (0x86) selects the pair: DPL/DPH at 0x82/0x83 or DPL1/DPH1 at
            // 0x84/0x85. In both pairs the high byte follows the low one, hence dpl + 1 below.
            const uint8_t dpl = (cpu.sfr(0x86) & 1) ? 0x84 : 0x82;
            cpu.setSfr(dpl, uint8_t(a.value));
            cpu.setSfr(uint8_t(dpl + 1), uint8_t(a.value >> 8));
        } else if (a.key == "PC") {
            cpu.setPc(uint16_t(a.value));
        } else if (a.key.startsWith('I')) {
            cpu.setIram(uint8_t(hexSuffix(a.key)), v);
        } else if (a.key.startsWith('S')) {
            cpu.setSfr(uint8_t(hexSuffix(a.key)), v);
        } else if (a.key.startsWith('X')) {
            // Goes straight to the memory array, past the xdata hooks, so a setup leaves no event
            // in a recorder. The mask keeps the index within 16 bits.
            cpu.memory()[hexSuffix(a.key) & 0xFFFF] = v;
        } else {
            qFatal("unknown setup key '%s'", qPrintable(a.key));
        }
    }
}

// Compares every item of `stateText`; returns a description of the first mismatch.
QString checkState(Cpu8051& cpu, const QString& stateText, uint64_t cycles)
{
    // Unlike applyState, this asks the core for Rn and DPTR through reg() and dptr(), so the
    // core's own choice of bank and pointer is under test too. The flag names and cycles exist
    // only on this side; applyState aborts on them.
    for (const Assignment& a : parseState(stateText)) {
        unsigned actual = 0;
        if (const int sfr = sfrByName(a.key); sfr >= 0) {
            actual = cpu.sfr(uint8_t(sfr));
        } else if (a.key.size() == 2 && a.key[0] == 'R' && a.key[1].isDigit()) {
            actual = cpu.reg(a.key[1].digitValue());
        } else if (a.key == "DPTR") {
            actual = cpu.dptr();
        } else if (a.key == "PC") {
            actual = cpu.pc();
        } else if (a.key == "CY") {
            // The three flags are taken out of PSW at bits 7, 6 and 2. A PSW of 0x84 therefore
            // reads as CY=1, AC=0, OV=1.
            actual = (cpu.sfr(0xD0) >> 7) & 1;
        } else if (a.key == "AC") {
            actual = (cpu.sfr(0xD0) >> 6) & 1;
        } else if (a.key == "OV") {
            actual = (cpu.sfr(0xD0) >> 2) & 1;
        } else if (a.key == "cycles") {
            // The count is whatever the caller measured. Tests that have no count to offer pass 0
            // and must leave this key out of their state.
            actual = unsigned(cycles);
        } else if (a.key.startsWith('I')) {
            actual = cpu.iram(uint8_t(hexSuffix(a.key)));
        } else if (a.key.startsWith('S')) {
            actual = cpu.sfr(uint8_t(hexSuffix(a.key)));
        } else if (a.key.startsWith('X')) {
            actual = cpu.memory()[hexSuffix(a.key) & 0xFFFF];
        } else {
            qFatal("unknown check key '%s'", qPrintable(a.key));
        }
        if (actual != a.value) {
            return QString("%1 is 0x%2, expected 0x%3")
                .arg(a.key)
                .arg(actual, 2, 16, QChar('0'))
                .arg(a.value, 2, 16, QChar('0'));
        }
    }
    // An empty string means that every item matched, so an empty state also passes.
    return {};
}

// Writes past the hooks and leaves the bytes around the code as they were, so several pieces can
// be loaded one after another. The address wraps from 0xFFFF to 0x0000.
void load(Cpu8051& cpu, uint16_t origin, const QByteArray& code)
{
    for (int i = 0; i < code.size(); ++i) {
        cpu.memory()[uint16_t(origin + i)] = uint8_t(code[i]);
    }
}

// fromHex skips characters that are not hex digits, so a typing slip changes the program where
// parseState would have stopped the run.
QByteArray bytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// Looks at the bytes at PC without executing them. The closing jump is therefore not part of the
// cycle count, and PC is left on its first byte, which is the value the rows expect.
bool atHalt(Cpu8051& cpu)
{
    const uint8_t* m = cpu.memory();
    return m[cpu.pc()] == 0x80 && m[uint16_t(cpu.pc() + 1)] == 0xFE;
}

// Steps until the program reaches `SJMP $`; returns the cycles spent getting there.
uint64_t runToHalt(Cpu8051& cpu, int maxSteps = 10000)
{
    // The step limit keeps a program that goes astray from hanging the test. The count alone does
    // not show which way the loop ended, so programs() checks atHalt() again afterwards.
    uint64_t cycles = 0;
    for (int i = 0; i < maxSteps && !atHalt(cpu); ++i) {
        cycles += uint64_t(cpu.step());
    }
    return cycles;
}

// The hooks record what the instruction code asked of the chip.
struct HookRecorder
{
    // Set by install() and not owned. It is needed for the time stamps and for stopRun().
    Cpu8051* cpu = nullptr;
    QStringList events;
    // Adds "@" and the core's cycle count at the moment of the hook call to each event.
    bool withCycles = false;
    // Makes an SFR read hook ask the core to end the current run().
    bool stopOnRead = false;
    uint8_t pins = 0xA5;  // what a plain read of a port returns
    uint8_t latch = 0x3C; // what a read-modify-write read returns
    uint8_t xdata = 0xC3;

    void add(const QString& e)
    {
        events << (withCycles ? e + "@" + QString::number(cpu->cycles()) : e);
    }
    // The hooks are plain functions with a context pointer, and the context is the recorder that
    // install() passed. An event starts with "r" for a plain read and "m" for the read of a
    // read-modify-write; the two return different values, so the result also shows which kind the
    // instruction made.
    static uint8_t sfrRead(void* ctx, uint8_t address, bool readModifyWrite)
    {
        auto* self = static_cast<HookRecorder*>(ctx);
        self->add(QString(readModifyWrite ? "m%1" : "r%1").arg(address, 2, 16, QChar('0')));
        if (self->stopOnRead) {
            self->cpu->stopRun();
        }
        return readModifyWrite ? self->latch : self->pins;
    }
    // Records and stores nothing itself. That IOB still holds 0x12 after a hooked MOV is the
    // core's doing, and a row in hooks_data checks it.
    static void sfrWrite(void* ctx, uint8_t address, uint8_t value)
    {
        static_cast<HookRecorder*>(ctx)->add(
            QString("w%1=%2").arg(address, 2, 16, QChar('0')).arg(value, 2, 16, QChar('0')));
    }
    // Answers with a fixed value instead of the memory content, so A=0xC3 after a MOVX proves that
    // the data came from the hook.
    static uint8_t xRead(void* ctx, uint16_t address)
    {
        auto* self = static_cast<HookRecorder*>(ctx);
        self->add(QString("xr%1").arg(address, 4, 16, QChar('0')));
        return self->xdata;
    }
    static void xWrite(void* ctx, uint16_t address, uint8_t value)
    {
        static_cast<HookRecorder*>(ctx)->add(
            QString("xw%1=%2").arg(address, 4, 16, QChar('0')).arg(value, 2, 16, QChar('0')));
    }
    // The core keeps the recorder's address as context, so the recorder has to stay in place for
    // as long as the core runs. Hooks are enabled per SFR and per 256-byte page: here 0x90 and
    // 0xE600 to 0xE6FF. An access elsewhere, such as 0xE700, leaves no event.
    void install(Cpu8051& c)
    {
        cpu = &c;
        c.setSfrHooks(this, sfrRead, sfrWrite);
        c.setSfrHooked(0x90, true); // IOB
        c.setXdataHooks(this, xRead, xWrite);
        c.setXdataPageHooked(0xE6, true);
    }
};

// Independent of the table: instruction length from the 8051 encoding.
int encodedLength(int op)
{
    // The low nibble gives the addressing form and the high nibble the operation. Columns 8 to F
    // (Rn) and 6 to 7 (@Ri) are regular enough for a table by high nibble; the rest are listed one
    // by one.
    const int low = op & 0x0F, high = op >> 4;
    if (low == 1) {
        return 2; // AJMP / ACALL
    }
    //                          0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    static const int rn[16] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2, 3, 1, 2, 1, 1};
    // Differs from the Rn table only at D: DJNZ Rn,rel (D8 to DF) carries an offset byte, while
    // XCHD A,@Ri (D6, D7) is a single byte.
    static const int ri[16] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2, 3, 1, 1, 1, 1};
    if (low >= 8) {
        return rn[high];
    }
    if (low == 6 || low == 7) {
        return ri[high];
    }
    static const QSet<int> three = {0x02, 0x10, 0x12, 0x20, 0x30, 0x43, 0x53,
                                    0x63, 0x75, 0x85, 0x90, 0xB4, 0xB5, 0xD5};
    static const QSet<int> two = {0x05, 0x15, 0x24, 0x25, 0x34, 0x35, 0x40, 0x42, 0x44, 0x45,
                                  0x50, 0x52, 0x54, 0x55, 0x60, 0x62, 0x64, 0x65, 0x70, 0x72,
                                  0x74, 0x80, 0x82, 0x92, 0x94, 0x95, 0xA0, 0xA2, 0xB0, 0xB2,
                                  0xC0, 0xC2, 0xC5, 0xD0, 0xD2, 0xE5, 0xF5};
    // Opcodes in neither set take one byte. That includes the undefined 0xA5, which
    // undefinedOpcodeIsCountedNoOp steps over as one byte too.
    return three.contains(op) ? 3 : two.contains(op) ? 2 : 1;
}

// Independent of the table: the FX2 timing rules (cycles = bytes, +1 for every
// jump and branch, and the listed exceptions), MOVX at stretch 0.
int expectedCycles(int op)
{
    switch (op) {
    case 0xE0:
    case 0xE2:
    case 0xE3:
    case 0xF0:
    case 0xF2:
    case 0xF3:
        return 2; // MOVX
    case 0xA4:
    case 0x84:
        return 5; // MUL, DIV
    case 0xA3:
    case 0x83:
    case 0x93:
    case 0x73:
        return 3; // INC DPTR, MOVC, JMP @A+DPTR
    case 0x22:
    case 0x32:
        return 4; // RET, RETI
    default:
        break;
    }
    // The extra cycle is due whether or not a conditional branch is taken. LCALL is 3 + 1 = 4,
    // DJNZ Rn is 2 + 1 = 3 and CJNE is 3 + 1 = 4. JMP @A+DPTR (0x73) has been answered in the
    // switch and must not be counted here as well.
    const bool branch = (op & 0x0F) == 1 || op == 0x02 || op == 0x12 || op == 0x80 || op == 0x40 ||
                        op == 0x50 || op == 0x60 || op == 0x70 || op == 0x10 || op == 0x20 ||
                        op == 0x30 || (op >= 0xB4 && op <= 0xBF) || op == 0xD5 ||
                        (op >= 0xD8 && op <= 0xDF);
    return encodedLength(op) + (branch ? 1 : 0);
}

} // namespace

// No slot leaves state for another: those that run code build their Cpu8051 locally. Qt Test calls
// a slot ending in _data first to fill the rows, then runs the slot of the same name once per row.
class TstCpu8051 : public QObject
{
    Q_OBJECT

private slots:
    void programs_data();
    void programs();
    void hooks_data();
    void hooks();
    void hooksSeeTheWholeInstruction();
    void coreRegistersAreNotHooked();
    void stopRunEndsAfterTheInstruction();
    void hookRaisesInterruptAndOverride();
    void opcodeTableMatchesExecution();
    void undefinedOpcodeIsCountedNoOp();
    void disassembly_data();
    void disassembly();
    void interruptVectors_data();
    void interruptVectors();
    void interruptPriority_data();
    void interruptPriority();
    void interruptNestingAndReti();
    void interruptDelayAfterEnableWrite_data();
    void interruptDelayAfterEnableWrite();
    void idleEndsOnEnabledInterrupt();
    void autovectorFetchOverride();
    void runCountsInterruptEntry();
    void resetRestoresRegisters();
};

// ---- programs -------------------------------------------------------------------

void TstCpu8051::programs_data()
{
    // The columns must stand in the order in which the row helper streams its values, and
    // programs() fetches them by these names and types.
    QTest::addColumn<int>("origin");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("expect");
    auto row = [](const char* name, const char* setup, const char* code, const char* expect,
                  int origin = Origin) {
        QTest::newRow(name) << origin << QString(setup) << bytes(code) << QString(expect);
    };

    // Unconditional jumps and calls.
    row("SJMP forward", "", "80 02 74 11 74 22", "A=0x22 PC=0x0106 cycles=5");
    // The first jump goes to 0x0106. There 80 FA goes back 6 from 0x0108 to 0x0102, where A is
    // loaded, and the loop at 0x0104 ends the run: 3 + 3 + 2 = 8 cycles.
    row("SJMP backward", "", "80 04 74 33 80 FE 80 FA", "A=0x33 PC=0x0104 cycles=8");
    row("AJMP within the block", "", "21 06 74 11 80 FE 74 44", "A=0x44 PC=0x0108 cycles=5");
    // The instruction sits at 0x07FE, so the next address is 0x0800 and its upper five bits supply
    // the block: the target is 0x0810, not 0x0010. The setup places the code there, because the
    // appended bytes land at 0x0800.
    row("AJMP takes the block of the next instruction",
        "X0810=0x74 X0811=0x55 X0812=0x80 X0813=0xFE", "01 10", "A=0x55 PC=0x0812 cycles=5",
        0x07FE);
    row("LJMP", "", "02 01 06 74 11 00 74 55", "A=0x55 PC=0x0108 cycles=6");
    row("JMP @A+DPTR", "", "90 01 00 74 0A 73 74 11 80 FE 74 77", "A=0x77 PC=0x010C cycles=10");
    // 0x01F8 + 0x10 = 0x0208. An addition confined to the low byte would end at 0x0108.
    row("JMP @A+DPTR carries into the high byte", "DPTR=0x01F8 A=0x10 X0208=0x80 X0209=0xFE", "73",
        "PC=0x0208 cycles=3");
    // The return address 0x0102 is still in IRAM 0x08 and 0x09 after the RET, since popping moves
    // SP and erases nothing. This lets the row check the order of the pushes after the call has
    // returned.
    row("ACALL and RET", "", "31 08 80 FE 00 00 00 00 74 5A 22",
        "A=0x5A PC=0x0102 SP=0x07 I08=0x02 I09=0x01 cycles=9");
    row("LCALL and RET", "", "12 01 08 80 FE 00 00 00 74 5A 22",
        "A=0x5A PC=0x0103 SP=0x07 I08=0x03 I09=0x01 cycles=10");
    row("LCALL pushes low byte first above SP", "SP=0x30", "12 01 05 00 00",
        "PC=0x0105 SP=0x32 I31=0x03 I32=0x01 cycles=4");
    row("RET pops the high byte first", "SP=0x09 I08=0x06 I09=0x01", "22 00 00 00 00 00",
        "PC=0x0106 SP=0x07 cycles=4");
    row("RETI outside an interrupt returns like RET", "SP=0x09 I08=0x06 I09=0x01",
        "32 00 00 00 00 00", "PC=0x0106 SP=0x07 cycles=4");

    // Conditional branches: two-byte forms fall through to 0x0102, branch to 0x0106;
    // three-byte forms fall through to 0x0103, branch to 0x0107. Same cost either way.
    const char* b2 = " 04 80 FE 00 00";
    // The same tail serves both forms because the extra operand byte shifts it up by one. It holds
    // the offset 04, a halt at the fall-through address and two NOPs; the halt that programs()
    // appends then falls on the branch target.
    const char* b3 = " 04 80 FE 00 00";
    auto br2 = [&](const char* name, const char* setup, const char* op, bool taken) {
        // The buffer behind qPrintable lasts until the end of this statement, which is enough
        // because row copies the text into a byte array before it returns.
        row(name, setup, qPrintable(QString(op) + b2),
            taken ? "PC=0x0106 cycles=3" : "PC=0x0102 cycles=3");
    };
    br2("JZ taken", "A=0", "60", true);
    br2("JZ not taken", "A=1", "60", false);
    br2("JNZ taken", "A=0x80", "70", true);
    br2("JNZ not taken", "A=0", "70", false);
    br2("JC taken", "PSW=0x80", "40", true);
    // 0x7F sets every PSW bit except the carry, so a branch that tested another flag would go the
    // wrong way.
    br2("JC not taken", "PSW=0x7F", "40", false);
    br2("JNC taken", "PSW=0x7F", "50", true);
    br2("JNC not taken", "PSW=0x80", "50", false);
    auto br3 = [&](const char* name, const char* setup, const char* op, const char* expect) {
        row(name, setup, qPrintable(QString(op) + b3), expect);
    };
    br3("JB on IRAM bit taken", "I20=0x01", "20 00", "PC=0x0107 cycles=4");
    br3("JB on IRAM bit not taken", "I20=0xFE", "20 00", "PC=0x0103 cycles=4");
    br3("JB on the last IRAM bit", "I2F=0x80", "20 7F", "PC=0x0107");
    br3("JB on ACC.7", "A=0x80", "20 E7", "PC=0x0107");
    br3("JNB on B.0 taken", "B=0xFE", "30 F0", "PC=0x0107 cycles=4");
    br3("JNB on B.0 not taken", "B=0x01", "30 F0", "PC=0x0103");
    // Bit address 0x09 is bit 1 of IRAM 0x21 (0x20 + 9 / 8, remainder 1), hence the mask 0x02. The
    // next row starts from the complement 0xFD, to show that an untaken JBC changes nothing.
    br3("JBC taken clears the bit", "I21=0x02", "10 09", "PC=0x0107 I21=0x00 cycles=4");
    br3("JBC not taken leaves the byte", "I21=0xFD", "10 09", "PC=0x0103 I21=0xFD cycles=4");
    br3("JBC on CY", "PSW=0x80", "10 D7", "PC=0x0107 CY=0");
    // CJNE also compares: CY is set when the first operand is the smaller one, unsigned. The rows
    // that expect CY=0 mostly start with PSW=0x80, so the clearing itself is seen.
    br3("CJNE A,#imm below", "A=0x10 PSW=0x00", "B4 20", "PC=0x0107 CY=1 cycles=4");
    br3("CJNE A,#imm above", "A=0x30 PSW=0x80", "B4 20", "PC=0x0107 CY=0");
    br3("CJNE A,#imm equal", "A=0x20 PSW=0x80", "B4 20", "PC=0x0103 CY=0 cycles=4");
    br3("CJNE A,direct equal", "A=0x10 I30=0x10 PSW=0x80", "B5 30", "PC=0x0103 CY=0");
    br3("CJNE A,direct below", "A=0x10 I30=0x11", "B5 30", "PC=0x0107 CY=1 cycles=4");
    br3("CJNE A,direct on an SFR", "A=0x10 B=0x10", "B5 F0", "PC=0x0103");
    br3("CJNE @R0,#imm below", "R0=0x40 I40=0x05", "B6 06", "PC=0x0107 CY=1 cycles=4");
    br3("CJNE @R1,#imm equal", "R1=0x41 I41=0x06 PSW=0x80", "B7 06", "PC=0x0103 CY=0");
    br3("CJNE R7,#imm above", "R7=0x80 PSW=0x80", "BF 7F", "PC=0x0107 CY=0 cycles=4");
    // FC is -4 from 0x0106, back to the INC at 0x0102. Five rounds of INC (1) and CJNE (4) after
    // the MOV (2) make 2 + 5 * 5 = 27.
    row("CJNE Rn loop backwards", "", "7B 00 0B BB 05 FC", "R3=0x05 PC=0x0106 CY=0 cycles=27");
    row("DJNZ Rn loop", "", "78 03 D8 FE", "R0=0x00 PC=0x0104 cycles=11");
    br2("DJNZ R5 from 1 falls through", "R5=1", "DD", false);
    // The decrement comes before the test, so 0 becomes 0xFF and the branch is taken.
    br2("DJNZ R5 from 0 wraps and branches", "R5=0", "DD", true);
    br3("DJNZ direct branches", "I30=2", "D5 30", "I30=0x01 PC=0x0107 cycles=4");
    br3("DJNZ direct falls through", "I30=1", "D5 30", "I30=0x00 PC=0x0103 cycles=4");
    row("DJNZ direct loop on B", "B=3", "D5 F0 FD", "B=0x00 PC=0x0103 cycles=12");

    // Arithmetic and its flags (PSW includes the parity bit of A).
    row("ADD into the sign bit", "A=0x7F", "24 01", "A=0x80 PSW=0x45 cycles=2");
    // PSW is compared whole: 0x80 is CY, 0x40 AC, 0x04 OV and 0x01 parity. 0xFF + 0x01 carries out
    // of both nibbles, giving 0xC0, but as signed numbers -1 + 1 = 0 does not overflow.
    row("ADD carries out", "A=0xFF", "24 01", "A=0x00 PSW=0xC0");
    row("ADD two negatives", "A=0x80 B=0x80", "25 F0", "A=0x00 PSW=0x84 cycles=2");
    row("ADD clears old flags", "A=0x12 R2=0x21 PSW=0xC4", "2A", "A=0x33 PSW=0x00 cycles=1");
    row("ADDC adds the carry", "A=0x0E PSW=0x80", "34 01", "A=0x10 PSW=0x41");
    row("ADDC A,@R1 carries out", "A=0xFF R1=0x50 I50=0x00 PSW=0x80", "37", "A=0x00 PSW=0xC0");
    row("SUBB borrows", "A=0x00 PSW=0x00", "94 01", "A=0xFF PSW=0xC0 cycles=2");
    // -128 - 1 does not fit in a signed byte, so OV is set. The low nibble borrows (AC), and 0x7F
    // has seven ones (parity), which adds up to 0x45.
    row("SUBB signed overflow", "A=0x80", "94 01", "A=0x7F PSW=0x45");
    // The incoming carry counts as a borrow: 0x10 - 0x0F - 1 = 0. It is then cleared, and only AC
    // remains from the low nibble.
    row("SUBB subtracts the borrow", "A=0x10 PSW=0x80", "94 0F", "A=0x00 PSW=0x40");
    row("SUBB A,direct clears old flags", "A=0x55 I30=0x11 PSW=0x44", "95 30", "A=0x44 PSW=0x00");
    row("SUBB A,Rn", "A=0x05 R6=0x06 PSW=0x00", "9E", "A=0xFF CY=1 AC=1 OV=0 cycles=1");
    // 0x15 + 0x27 = 0x3C. The low digit is above 9, so DA adds 6 and gives 0x42, the decimal sum
    // of 15 and 27.
    row("DA after a BCD add", "A=0x15", "24 27 D4", "A=0x42 PSW=0x00 cycles=3");
    row("DA carries out", "A=0x99", "24 01 D4", "A=0x00 PSW=0x80");
    // 0x09 + 0x09 = 0x12, where neither digit is above 9. Only the AC left by the ADD tells DA to
    // add 6 and reach 0x18.
    row("DA uses AC", "A=0x09", "24 09 D4", "A=0x18 PSW=0x40");
    // 0x90 + 0x90 leaves 0x20 with CY and OV set. DA adds 0x60 because of CY and must not clear
    // it, although its own addition does not carry: CY, OV and the parity of 0x80 make 0x85.
    row("DA keeps CY and OV", "A=0x90", "24 90 D4", "A=0x80 PSW=0x85");
    row("MUL overflows into B", "A=0x80 B=0x04 PSW=0x80", "A4", "A=0x00 B=0x02 PSW=0x04 cycles=5");
    row("MUL fits", "A=0x0F B=0x0F PSW=0x84", "A4", "A=0xE1 B=0x00 PSW=0x00 cycles=5");
    // 251 / 18 is 13 remainder 17, so A is 0x0D and B is 0x11. CY and OV are cleared, and the 0x01
    // left in PSW is the parity of 0x0D.
    row("DIV", "A=0xFB B=0x12 PSW=0x84", "84", "A=0x0D B=0x11 PSW=0x01 cycles=5");
    row("DIV by zero sets OV", "A=0x55 B=0x00 PSW=0x80", "84", "A=0x55 B=0x00 PSW=0x04");
    row("INC A wraps without flags", "A=0xFF PSW=0x00", "04", "A=0x00 PSW=0x00 cycles=1");
    row("INC direct, Rn, @Ri", "R0=0x40 I40=0x01 R3=0xFF I30=0x7F", "05 30 0B 06",
        "I30=0x80 R3=0x00 I40=0x02 cycles=4");
    row("DEC direct, Rn, @Ri", "I30=0x00 R7=0x10 R1=0x60 I60=0x00", "15 30 1F 17",
        "I30=0xFF R7=0x0F I60=0xFF cycles=4");
    row("RLC A", "A=0x80 PSW=0x00", "33", "A=0x00 PSW=0x80");
    row("RRC A", "A=0x01 PSW=0x80", "13", "A=0x80 PSW=0x81");
    row("RL A", "A=0x81", "23", "A=0x03");
    row("RR A", "A=0x81", "03", "A=0xC0");
    row("SWAP A", "A=0x12", "C4", "A=0x21 cycles=1");
    row("CPL A and CLR A", "A=0x0F R0=0", "F4 F8 E4", "R0=0xF0 A=0x00 cycles=3");

    // Logic.
    row("ANL A,#imm", "A=0xF0", "54 3C", "A=0x30 cycles=2");
    row("ORL direct,#imm", "I30=0x01", "43 30 80", "I30=0x81 cycles=3");
    row("XRL A,Rn", "A=0xFF R4=0x0F", "6C", "A=0xF0 cycles=1");
    row("ANL direct,A", "A=0x0F I30=0x3C", "52 30", "I30=0x0C cycles=2");
    row("XRL direct,#imm", "I30=0xAA", "63 30 FF", "I30=0x55");
    row("ORL A,@R1", "A=0x01 R1=0x45 I45=0x80", "47", "A=0x81");
    row("ANL A,direct", "A=0x3C B=0x0F", "55 F0", "A=0x0C");
    row("XCH A,Rn", "A=0x12 R2=0x34", "CA", "A=0x34 R2=0x12 cycles=1");
    row("XCH A,direct", "A=0x12 I30=0x34", "C5 30", "A=0x34 I30=0x12 cycles=2");
    row("XCH A,@R0", "A=0x12 R0=0x40 I40=0x34", "C6", "A=0x34 I40=0x12");
    row("XCHD A,@R0", "A=0x12 R0=0x40 I40=0x34", "D6", "A=0x14 I40=0x32 cycles=1");

    // Bits: 0x00..0x7F in IRAM 0x20..0x2F, 0x80.. in SFRs at x0/x8.
    row("SETB C, CPL C twice", "PSW=0x00", "D3 B3 B3", "PSW=0x80 cycles=3");
    row("CLR C", "PSW=0xC4", "C3", "PSW=0x44");
    row("ANL C,bit", "PSW=0x80 I20=0x00", "82 00", "CY=0 cycles=2");
    row("ANL C,/bit", "PSW=0x80 I20=0x00", "B0 00", "CY=1");
    row("ORL C,bit", "PSW=0x00 I20=0x02", "72 01", "CY=1");
    row("ORL C,/bit", "PSW=0x00 I20=0x00", "A0 01", "CY=1");
    row("MOV C,bit from an SFR", "B=0x80 PSW=0x00", "A2 F7", "CY=1 cycles=2");
    row("MOV bit,C to the last IRAM bit", "PSW=0x80 I2F=0x00", "92 7F", "I2F=0x80 cycles=2");
    // 0xF0 becomes 0xF1 with bit 0 set, 0x71 with bit 7 cleared and 0x73 with bit 1 flipped.
    row("SETB, CLR, CPL on IRAM bits", "I20=0xF0", "D2 00 C2 07 B2 01", "I20=0x73 cycles=6");
    row("SETB ACC.7", "A=0x00", "D2 E7", "A=0x80 PSW=0x01");
    row("CLR B.0", "B=0xFF", "C2 F0", "B=0xFE");
    row("CPL on an SFR bit", "S98=0x00", "B2 99", "S98=0x02");

    // Parity tracks A.
    row("parity odd", "", "74 07 85 D0 30", "I30=0x01 cycles=5");
    row("parity even", "", "74 03 85 D0 30", "I30=0x00");
    // P follows A and is not stored: after 0 is written to PSW, the single one in A=0x01 still
    // shows there as 0x01.
    row("writing P has no effect", "A=0x01", "75 D0 00", "PSW=0x01");

    // Moves.
    row("MOV direct,direct takes the source first", "I30=0x5A", "85 30 40", "I40=0x5A cycles=3");
    row("MOV @Ri,#imm and @Ri,direct", "R0=0x50 R1=0x51 I30=0x77", "76 11 A7 30",
        "I50=0x11 I51=0x77 cycles=4");
    row("MOV Rn,direct and direct,Rn", "I30=0x42", "AD 30 8D 31", "R5=0x42 I31=0x42 cycles=4");
    row("MOV direct,@Ri", "R1=0x70 I70=0x19", "87 30", "I30=0x19 cycles=2");
    // Above 0x7F the same number names two different bytes: @R0 with 0xC0 reaches IRAM, while a
    // direct 0xC0 is an SFR. Both are checked, so a write to the wrong one shows.
    row("indirect reaches upper IRAM, direct reaches SFRs", "R0=0xC0 A=0x99", "F6 75 C0 12",
        "IC0=0x99 SC0=0x12 cycles=4");
    row("MOV A,@Ri and MOV A,Rn", "R1=0x44 I44=0x21 R6=0x03", "E7 2E", "A=0x24 cycles=2");
    row("PUSH and POP", "SP=0x07 A=0x33", "C0 E0 D0 30", "I08=0x33 I30=0x33 SP=0x07 cycles=4");
    // The popped 0x10 selects bank 2 before the next instruction, so MOV R0 writes IRAM 0x10 and
    // not 0x00.
    row("POP PSW switches bank", "SP=0x08 I08=0x10", "D0 D0 78 77",
        "PSW=0x10 I10=0x77 SP=0x07 cycles=4");
    // The base is the address after the MOVC itself: 0x0103 + 2 = 0x0105, where the 0x99 lies
    // behind the halt.
    row("MOVC A,@A+PC", "", "74 02 83 80 FE 99", "A=0x99 PC=0x0103 cycles=5");
    row("MOVC A,@A+DPTR", "X0205=0xAB", "90 02 00 74 05 93", "A=0xAB cycles=8");

    // MOVX and the CKCON stretch.
    row("MOVX @DPTR,A stretch 0", "CKCON=0x00 A=0x5A DPTR=0x1234", "F0", "X1234=0x5A cycles=2");
    row("MOVX @DPTR,A stretch 1 (reset value)", "A=0x5A DPTR=0x1234", "F0", "X1234=0x5A cycles=3");
    row("MOVX A,@DPTR stretch 2", "CKCON=0x02 DPTR=0x2000 X2000=0x77", "E0", "A=0x77 cycles=4");
    row("MOVX stretch 7", "CKCON=0x07 DPTR=0x2000", "E0", "cycles=9");
    // Only the low three bits of CKCON are the stretch. 0x38 sets the three bits above them, and
    // the access stays at 2 cycles.
    row("MOVX stretch ignores the timer clock bits", "CKCON=0x38 DPTR=0x2000", "E0", "cycles=2");
    row("MOVX @R1,A uses MPAGE", "CKCON=0x00 MPAGE=0x20 R1=0x34 A=0x66", "F3",
        "X2034=0x66 cycles=2");
    row("MOVX A,@R0 uses MPAGE", "CKCON=0x01 MPAGE=0x21 R0=0x10 X2110=0x42", "E2",
        "A=0x42 cycles=3");
    // ANL CKCON,#0xF8 takes 3 cycles, and the MOVX right after it already runs at stretch 0 with
    // 2.
    row("MOVX after the program clears the stretch", "CKCON=0x01 A=0x11 DPTR=0x3000", "53 8E F8 F0",
        "X3000=0x11 cycles=5");

    // Dual data pointers: DPS.0 selects; only that bit exists.
    row("dual DPTR", "", "90 12 34 05 86 90 56 78 A3 05 86 A3",
        "DPL=0x35 DPH=0x12 DPL1=0x79 DPH1=0x56 DPS=0x00 cycles=16");
    // The pointers hold different addresses and both targets are checked, so a write through DPTR0
    // would show up at 0x3100.
    row("MOVX through DPTR1", "DPS=1 DPL1=0x00 DPH1=0x30 DPL=0x00 DPH=0x31 CKCON=0 A=0x99", "F0",
        "X3000=0x99 X3100=0x00 cycles=2");
    row("DPS keeps only SEL", "", "75 86 FF", "DPS=0x01");
    row("INC DPS toggles back", "DPS=1", "05 86", "DPS=0x00");
    row("MOV DPTR writes the selected pointer", "DPS=1", "90 AB CD",
        "DPL1=0xCD DPH1=0xAB DPL=0x00 DPH=0x00");
    row("MOVC uses the selected pointer", "DPS=1 DPL1=0x00 DPH1=0x02 X0203=0x5C A=0x03", "93",
        "A=0x5C cycles=3");
    row("INC DPTR carries", "DPTR=0x12FF", "A3", "DPTR=0x1300 cycles=3");

    // Register banks.
    row("register banks", "", "75 D0 18 7F 55 75 D0 08 78 66",
        "I1F=0x55 I08=0x66 PSW=0x08 cycles=10");
    row("SETB RS0 selects bank 1", "", "D2 D3 78 66", "I08=0x66 I00=0x00 cycles=4");
    row("@R0 of bank 3", "PSW=0x18 I18=0x40 I40=0x5A", "E6", "A=0x5A");
    row("DJNZ on a bank 2 register", "PSW=0x10 I17=0x02", "DF FE", "I17=0x00 I07=0x00 cycles=6");
}

void TstCpu8051::programs()
{
    QFETCH(int, origin);
    QFETCH(QString, setup);
    QFETCH(QByteArray, code);
    QFETCH(QString, expect);
    Cpu8051 cpu;
    load(cpu, uint16_t(origin), code + bytes("80 FE"));
    cpu.setPc(uint16_t(origin));
    // Applied after the code and PC are in place, so a setup may overwrite code bytes or PC.
    applyState(cpu, setup);
    const uint64_t cycles = runToHalt(cpu);
    // Comes before the state check, since a program cut off by the step limit would otherwise be
    // reported as an odd register value.
    QVERIFY2(atHalt(cpu), "the program did not reach its end");
    const QString mismatch = checkState(cpu, expect, cycles);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// ---- hooks ----------------------------------------------------------------------

void TstCpu8051::hooks_data()
{
    // events is the exact, ordered list of hook calls; an empty text demands that none took place.
    // expect may be left out when the events say enough.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("expect");
    auto row = [](const char* name, const char* setup, const char* code, const char* events,
                  const char* expect = "") {
        QTest::newRow(name) << QString(setup) << bytes(code) << QString(events) << QString(expect);
    };
    // The IOB hook answers 0xA5 (pins) to reads and 0x3C (latch) to read-modify-write.
    row("MOV A,IOB reads the pins", "", "E5 90", "r90", "A=0xA5");
    row("ADD A,IOB reads the pins", "A=0x01", "25 90", "r90", "A=0xA6");
    row("MOV C,IOB.7 reads the pins", "", "A2 97", "r90", "CY=1");
    row("JB IOB.0 reads the pins", "", "20 90 00", "r90");
    row("CJNE A,IOB reads the pins", "", "B5 90 00", "r90");
    row("PUSH IOB reads the pins", "", "C0 90", "r90", "I08=0xA5");
    row("MOV direct,IOB reads the pins", "", "85 90 30", "r90", "I30=0xA5");
    // XCH writes the port but is not a read-modify-write in this sense: A receives the pins
    // (0xA5), not the latch.
    row("XCH A,IOB reads the pins", "A=0x11", "C5 90", "r90 w90=11", "A=0xA5");
    // The written value shows which read was used: 0x3C & 0x0F = 0x0C, whereas the pins would have
    // given 0x05.
    row("ANL IOB,#imm reads the latch", "", "53 90 0F", "m90 w90=0c");
    row("ORL IOB,A reads the latch", "A=0x01", "42 90", "m90 w90=3d");
    row("XRL IOB,#imm reads the latch", "", "63 90 FF", "m90 w90=c3");
    row("SETB IOB.0 reads the latch", "", "D2 90", "m90 w90=3d");
    row("CLR IOB.2 reads the latch", "", "C2 92", "m90 w90=38");
    row("CPL IOB.0 reads the latch", "", "B2 90", "m90 w90=3d");
    row("MOV IOB.1,C reads the latch", "PSW=0x80", "92 91", "m90 w90=3e");
    row("INC IOB reads the latch", "", "05 90", "m90 w90=3d");
    row("DEC IOB reads the latch", "", "15 90", "m90 w90=3b");
    row("DJNZ IOB reads the latch", "", "D5 90 00", "m90 w90=3b");
    row("JBC IOB.2 set clears it", "", "10 92 00", "m90 w90=38");
    // Bit 0 of the latch 0x3C is clear, so the instruction reads once and must not write the byte
    // back.
    row("JBC IOB.0 clear writes nothing", "", "10 90 00", "m90");
    row("MOV IOB,#imm only writes, and is stored", "", "75 90 12", "w90=12", "S90=0x12");
    row("MOV IOB,direct only writes", "I30=0x21", "85 30 90", "w90=21");
    row("POP IOB only writes", "SP=0x08 I08=0x44", "D0 90", "w90=44", "SP=0x07");
    row("an unhooked SFR is storage", "", "75 B0 12 E5 B0", "", "A=0x12");
    // A hooked write goes to the hook in place of memory, which is why the byte at 0xE67B must
    // still be 0.
    row("MOVX write to a hooked page", "A=0x5A DPTR=0xE67B", "F0", "xwe67b=5a", "XE67B=0x00");
    row("MOVX read from a hooked page", "DPTR=0xE6A5", "E0", "xre6a5", "A=0xC3");
    row("MOVX @R0 on a hooked page", "MPAGE=0xE6 R0=0x99 A=0x07", "F2", "xwe699=07");
    row("MOVX to an unhooked page", "DPTR=0xE700 A=0x01", "F0", "", "XE700=0x01");
    // MOVC reads code memory, so even an address in the hooked page yields the stored byte and no
    // event.
    row("MOVC ignores xdata hooks", "DPTR=0xE600 A=0x00 XE600=0x77", "93", "", "A=0x77");
}

void TstCpu8051::hooks()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, code);
    QFETCH(QString, events);
    QFETCH(QString, expect);
    Cpu8051 cpu;
    HookRecorder recorder;
    recorder.install(cpu);
    load(cpu, Origin, code + bytes("80 FE"));
    cpu.setPc(Origin);
    applyState(cpu, setup);
    const uint64_t cycles = runToHalt(cpu);
    // Comparing the joined text checks the order as well as the content: "r90 w90=11" means the
    // read came before the write.
    QCOMPARE(recorder.events.join(' '), events);
    const QString mismatch = checkState(cpu, expect, cycles);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TstCpu8051::hooksSeeTheWholeInstruction()
{
    // NOP, NOP, MOV A,IOB (2), MOVX @DPTR,A at stretch 1 (3): the hooks see the
    // cycle count at the end of their own instruction.
    Cpu8051 cpu;
    HookRecorder recorder;
    recorder.install(cpu);
    recorder.withCycles = true;
    load(cpu, Origin, bytes("00 00 E5 90 F0 80 FE"));
    cpu.setPc(Origin);
    applyState(cpu, "DPTR=0xE67B");
    // The stamps are compared relative to this count, so the test does not assume where a new core
    // starts counting.
    const uint64_t start = cpu.cycles();
    runToHalt(cpu);
    QCOMPARE(recorder.events.join(' '),
             QString("r90@%1 xwe67b=a5@%2").arg(start + 4).arg(start + 7));
}

// SP, the data pointers, DPS, PSW, ACC and B belong to the core. Even when they are marked as
// hooked, reads and writes by the program must produce no event and still take effect.
void TstCpu8051::coreRegistersAreNotHooked()
{
    Cpu8051 cpu;
    HookRecorder recorder;
    recorder.install(cpu);
    for (int a : {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0xD0, 0xE0, 0xF0}) {
        cpu.setSfrHooked(uint8_t(a), true);
    }
    // MOV A,ACC; MOV 0x30,PSW; MOV B,#1; INC SP; MOV DPS,#1; MOV 0x31,DPL1
    load(cpu, Origin, bytes("E5 E0 85 D0 30 75 F0 01 05 81 75 86 01 85 84 31 80 FE"));
    cpu.setPc(Origin);
    runToHalt(cpu);
    QCOMPARE(recorder.events.join(' '), QString());
    QCOMPARE(cpu.sfr(0xF0), uint8_t(1));
    QCOMPARE(cpu.sfr(0x81), uint8_t(8));
}

void TstCpu8051::stopRunEndsAfterTheInstruction()
{
    // NOP; MOV A,IOB; NOP ... : the hook asks for a stop during MOV A,IOB.
    Cpu8051 cpu;
    HookRecorder recorder;
    recorder.install(cpu);
    recorder.stopOnRead = true;
    load(cpu, Origin, bytes("00 E5 90 00 00 00 80 FE"));
    cpu.setPc(Origin);
    // The budget is 1000, but the request made inside the hook ends the run once the instruction
    // is complete: NOP (1) and MOV A,IOB (2) make 3, with PC on the next opcode.
    QCOMPARE(cpu.run(1000), uint64_t(3));
    QCOMPARE(cpu.pc(), uint16_t(0x0103));
    recorder.stopOnRead = false;
    // The request held for one run only: this call spends its whole budget on three NOPs.
    QCOMPARE(cpu.run(3), uint64_t(3));
    QCOMPARE(cpu.pc(), uint16_t(0x0106));
}

void TstCpu8051::hookRaisesInterruptAndOverride()
{
    // The chip raises USB from an xdata write and turns autovectoring on from
    // another, both inside one run(): the interrupt follows the raising
    // instruction at once, and its vector jump sees the override.
    struct Chip
    {
        Cpu8051 cpu;
        static uint8_t read(void*, uint16_t) { return 0; }
        static void write(void* ctx, uint16_t address, uint8_t value)
        {
            auto* chip = static_cast<Chip*>(ctx);
            if (address == 0xE668) { // INTSETUP
                // 0x0045 is the low target byte of the LJMP at 0x0043. With the override on, the
                // fetch sees 0x24 and the jump goes to 0x3F24 instead of 0x3F00. The address and
                // value are fixed in advance; bit 3 of the written value only switches the
                // override on or off.
                chip->cpu.setFetchOverride(0x0045, 0x24, (value & 0x08) != 0);
            } else if (address == 0xE65D) { // raise USB
                // Bit 4 of EXIF (0x91) is the USB request. The flag is written from outside the
                // instruction stream, so the core has to be told through interruptsChanged() to
                // look at its requests again.
                chip->cpu.setSfr(0x91, chip->cpu.sfr(0x91) | 0x10);
                chip->cpu.interruptsChanged();
            }
        }
    } chip;
    Cpu8051& cpu = chip.cpu;
    cpu.setXdataHooks(&chip, Chip::read, Chip::write);
    cpu.setXdataPageHooked(0xE6, true);
    // MOV DPTR,#INTSETUP; MOV A,#08; MOVX @DPTR,A; MOV DPTR,#0xE65D; MOVX @DPTR,A; INC A
    load(cpu, Origin, bytes("90 E6 68 74 08 F0 90 E6 5D F0 04 80 FE"));
    load(cpu, 0x0043, bytes("02 3F 00"));
    load(cpu, 0x3F24, bytes("80 FE"));
    cpu.setPc(Origin);
    applyState(cpu, "IE=0x80 EIE=0xE1 CKCON=0x00");
    // 12 cycles for the five instructions up to the second MOVX, at stretch 0, then 4 for the
    // interrupt entry and 4 for the LJMP.
    cpu.run(3 + 2 + 2 + 3 + 2 + 4 + 4);
    QCOMPARE(cpu.pc(), uint16_t(0x3F24));
    QCOMPARE(cpu.acc(), uint8_t(0x08)); // INC A did not run before the entry
    // Low byte of the return address 0x010A, which is where the INC A that has not run yet is
    // placed.
    QCOMPARE(cpu.iram(0x08), uint8_t(0x0A));
}

// ---- the opcode table -----------------------------------------------------------

void TstCpu8051::opcodeTableMatchesExecution()
{
    // Every opcode once, with operands chosen so that the instruction ends at the
    // next address whether or not it jumps: relative offsets 0, absolute targets
    // and return addresses pointing at the next instruction.
    for (int op = 0; op < 256; ++op) {
        const int length = encodedLength(op);
        QCOMPARE(int(Opcodes[op].length), length);
        QCOMPARE(int(Opcodes[op].cycles), expectedCycles(op));
        // The mask accepts E0 to E3 and F0 to F3. The second test takes out E1 and F1, which are
        // AJMP and ACALL.
        const bool movx = (op & 0xEC) == 0xE0 && (op & 0x03) != 0x01;
        QCOMPARE(bool(Opcodes[op].flags & OpMovx), movx);
        int disassembledLength = 0;
        // Two zero operand bytes let the disassembler read a three-byte instruction within the
        // array.
        const uint8_t probe[3] = {uint8_t(op), 0, 0};
        disassemble(probe, 0, &disassembledLength);
        QCOMPARE(disassembledLength, length);

        // The second stretch shows that a MOVX grows by exactly 3 cycles and that the other
        // opcodes ignore CKCON.
        for (int stretch : {0, 3}) {
            Cpu8051 cpu;
            // AJMP and ACALL hold target bits 10 to 8 in the opcode's top three bits, so the code
            // must sit in the block that the opcode names. For 0x21 this gives 0x20 << 3 = 0x0100,
            // plus 0x10: origin 0x0110, next 0x0112, operand 0x12.
            const uint16_t origin = (op & 0x0F) == 1 ? uint16_t(((op & 0xE0) << 3) + 0x10) : Origin;
            const uint16_t next = uint16_t(origin + length);
            uint8_t* m = cpu.memory();
            m[origin] = uint8_t(op);
            if ((op & 0x0F) == 1) {
                m[origin + 1] = uint8_t(next); // AJMP / ACALL to the next address
            } else if (op == 0x02 || op == 0x12) {
                m[origin + 1] = uint8_t(next >> 8);
                m[origin + 2] = uint8_t(next);
            }
            cpu.setPc(origin);
            cpu.setSfr(0x8E, uint8_t(stretch));
            cpu.setSfr(0x81, 0x09); // RET/RETI return to the next address
            // The return address lies as a call would have left it, low byte at 0x08 and high byte
            // at 0x09 with SP on the latter.
            cpu.setIram(0x08, uint8_t(next));
            cpu.setIram(0x09, uint8_t(next >> 8));
            cpu.setSfr(0x82, uint8_t(next)); // JMP @A+DPTR with A = 0
            cpu.setSfr(0x83, uint8_t(next >> 8));
            const int cycles = cpu.step();
            QVERIFY2(cpu.pc() == next, qPrintable(QString("opcode %1 ends at %2, expected %3")
                                                      .arg(op, 2, 16)
                                                      .arg(cpu.pc(), 4, 16)
                                                      .arg(next, 4, 16)));
            QVERIFY2(cycles == Opcodes[op].cycles + (movx ? stretch : 0),
                     qPrintable(QString("opcode %1 took %2 cycles at stretch %3")
                                    .arg(op, 2, 16)
                                    .arg(cycles)
                                    .arg(stretch)));
        }
    }
}

void TstCpu8051::undefinedOpcodeIsCountedNoOp()
{
    Cpu8051 cpu;
    load(cpu, Origin, bytes("00 A5 04 A5 80 FE"));
    cpu.setPc(Origin);
    // Two NOPs' worth of 0xA5, the real NOP and the INC A, at one cycle each. The INC A between
    // them shows that execution goes on normally after an undefined opcode.
    QCOMPARE(runToHalt(cpu), uint64_t(4));
    QCOMPARE(cpu.acc(), uint8_t(1));
    QCOMPARE(cpu.undefinedOpcodes(), uint64_t(2));
    QCOMPARE(cpu.lastUndefinedPc(), uint16_t(0x0103));
}

void TstCpu8051::disassembly_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<int>("pc");
    QTest::addColumn<QString>("text");
    auto row = [](const char* code, int pc, const char* text) {
        QTest::newRow(text) << bytes(code) << pc << QString(text);
    };
    row("E5 90", 0x0100, "MOV A,IOB");
    row("F0", 0x0100, "MOVX @DPTR,A");
    row("DF FE", 0x0105, "DJNZ R7,0x0105");
    row("02 12 34", 0x0000, "LJMP 0x1234");
    row("75 30 55", 0x0100, "MOV 0x30,#0x55");
    // The encoding puts the source first (0x90) and the destination second, the reverse of the
    // printed order.
    row("85 90 30", 0x0100, "MOV 0x30,IOB");
    row("D2 AF", 0x0100, "SETB IE.7");
    row("20 07 FD", 0x0200, "JB 0x20.7,0x0200");
    row("21 23", 0x0100, "AJMP 0x0123");
    // The next address is 0x0800, so the block is 0x0800 and the opcode's top bits add 0x0100:
    // 0x0923.
    row("31 23", 0x07FE, "ACALL 0x0923");
    row("90 E6 7B", 0x0100, "MOV DPTR,#0xE67B");
    row("B0 D7", 0x0100, "ANL C,/PSW.7");
    // The offset 0x80 is -128, counted from the end of the three bytes: 0x1003 - 0x80 = 0x0F83.
    row("B6 05 80", 0x1000, "CJNE @R0,#0x05,0x0F83");
    row("53 91 EF", 0x0100, "ANL EXIF,#0xEF");
    row("A5", 0x0100, "DB 0xA5");
}

void TstCpu8051::disassembly()
{
    QFETCH(QByteArray, code);
    QFETCH(int, pc);
    QFETCH(QString, text);
    int length = 0;
    // The padding keeps operand reads inside the array. The length is compared with the unpadded
    // code, so the extra bytes cannot hide a wrong size.
    const QByteArray padded = code + QByteArray(3, '\0');
    QCOMPARE(QString::fromStdString(disassemble(
                 reinterpret_cast<const uint8_t*>(padded.constData()), uint16_t(pc), &length)),
             text);
    QCOMPARE(length, int(code.size()));
}

// ---- interrupts -----------------------------------------------------------------

void TstCpu8051::interruptVectors_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("vector");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("after");
    auto row = [](const char* name, const char* setup, int vector, const char* after,
                  int level = 1) {
        // level is the expected bit mask from interruptLevelsInService(): 1 for low priority, 2
        // for high. after lists the request register as it must stand once the entry is done.
        QTest::newRow(name) << QString(setup) << vector << level << QString(after);
    };
    // 0x01 selects edge triggering and 0x02 is the request. The entry clears the request of an
    // edge, while the level row below keeps it. Likewise the timer 0 and 1 flags are cleared by
    // the entry, whereas serial, timer 2 and the extended sources leave theirs for the handler.
    row("INT0 edge clears IE0", "TCON=0x03 IE=0x81", 0x03, "TCON=0x01");
    row("INT0 level keeps IE0", "TCON=0x02 IE=0x81", 0x03, "TCON=0x02");
    row("timer 0 clears TF0", "TCON=0x20 IE=0x82", 0x0B, "TCON=0x00");
    row("INT1 edge clears IE1", "TCON=0x0C IE=0x84", 0x13, "TCON=0x04");
    row("timer 1 clears TF1", "TCON=0x80 IE=0x88", 0x1B, "TCON=0x00");
    row("serial 0 RI", "SCON0=0x01 IE=0x90", 0x23, "SCON0=0x01");
    row("serial 0 TI", "SCON0=0x02 IE=0x90", 0x23, "SCON0=0x02");
    row("timer 2", "T2CON=0x80 IE=0xA0", 0x2B, "T2CON=0x80");
    row("timer 2 EXF2", "T2CON=0x40 IE=0xA0", 0x2B, "T2CON=0x40");
    // Resume has its request (0x10) and its enable (0x20) both in EICON, so neither IE nor EIE
    // names it; only EA is needed besides.
    row("resume", "EICON=0x70 IE=0x80", 0x33, "EICON=0x70");
    row("serial 1", "SCON1=0x02 IE=0xC0", 0x3B, "SCON1=0x02");
    row("USB (INT2) keeps EXIF.4", "EXIF=0x18 EIE=0xE1 IE=0x80", 0x43, "EXIF=0x18");
    row("I2C (INT3)", "EXIF=0x28 EIE=0xE2 IE=0x80", 0x4B, "EXIF=0x28");
    row("INT4", "EXIF=0x48 EIE=0xE4 IE=0x80", 0x53, "EXIF=0x48");
    row("INT5", "EXIF=0x88 EIE=0xE8 IE=0x80", 0x5B, "EXIF=0x88");
    row("INT6", "EICON=0x48 EIE=0xF0 IE=0x80", 0x63, "EICON=0x48");
    row("USB at high priority", "EXIF=0x18 EIE=0xE1 EIP=0xE1 IE=0x80", 0x43, "EXIF=0x18", 2);
    row("timer 0 at high priority", "TCON=0x20 IE=0x82 IP=0x82", 0x0B, "TCON=0x00", 2);
    row("resume has no priority bit", "EICON=0x70 IE=0x80 IP=0xFF EIP=0xFF", 0x33, "", 1);
}

void TstCpu8051::interruptVectors()
{
    QFETCH(QString, setup);
    QFETCH(int, vector);
    QFETCH(int, level);
    QFETCH(QString, after);
    Cpu8051 cpu;
    cpu.setPc(Origin); // NOPs
    applyState(cpu, setup);

    // With EA clear nothing is taken.
    const uint8_t ie = cpu.sfr(0xA8);
    // Bit 7 of IE is EA. The step must execute the NOP at 0x0100, which also moves the later
    // return address to 0x0101.
    cpu.setSfr(0xA8, ie & 0x7F);
    QCOMPARE(cpu.step(), 1);
    QCOMPARE(cpu.pc(), uint16_t(Origin + 1));

    cpu.setSfr(0xA8, ie);
    cpu.interruptsChanged();
    // The entry is a step of its own: it pushes PC and moves to the vector without running the
    // handler's first instruction.
    QCOMPARE(cpu.step(), Cpu8051::InterruptEntryCycles);
    QCOMPARE(cpu.pc(), uint16_t(vector));
    QCOMPARE(cpu.interruptLevelsInService(), level);
    // The return address 0x0101 lies low byte first above the reset SP of 0x07.
    const QString mismatch = checkState(cpu, after + " SP=0x09 I08=0x01 I09=0x01", 0);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TstCpu8051::interruptPriority_data()
{
    // Everything is pending and enabled in the common setup, with no source at high priority. Each
    // row appends items that replace earlier ones, so it shows only what it changes.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("vector");
    const char* all = "TCON=0xAA SCON0=0x01 T2CON=0x80 SCON1=0x01 EXIF=0xF8 EICON=0x78 "
                      "IE=0xFF EIE=0xFF IP=0x80 EIP=0xE0";
    auto row = [](const char* name, const QString& setup, int vector) {
        QTest::newRow(name) << setup << vector;
    };
    row("resume first of all", all, 0x33);
    row("INT0 without resume", QString(all) + " EICON=0x48", 0x03);
    row("USB first of the extended sources", "EXIF=0xF8 EICON=0x48 IE=0x80 EIE=0xFF", 0x43);
    row("high priority INT6 beats all", QString(all) + " EIP=0xF0", 0x63);
    // Timer 1 (IP bit 3) and USB (EIP bit 0) are both high. Within one level the fixed order
    // decides, and timer 1 comes first.
    row("natural order among high sources", QString(all) + " IP=0x88 EIP=0xE1", 0x1B);
    // Resume leads the fixed order but cannot be raised to high priority, so timer 2 with its IP
    // bit set goes ahead of it.
    row("resume stays low against a high source", QString(all) + " IP=0xA0", 0x2B);
    // EICON=0x58 has the resume request without its enable, and IE=0xE0 leaves only timer 2 and
    // serial 1 among the IE sources; timer 2 wins.
    row("disabled sources are ignored", QString(all) + " EICON=0x58 IE=0xE0", 0x2B);
}

void TstCpu8051::interruptPriority()
{
    QFETCH(QString, setup);
    QFETCH(int, vector);
    Cpu8051 cpu;
    cpu.setPc(Origin);
    applyState(cpu, setup);
    QCOMPARE(cpu.step(), Cpu8051::InterruptEntryCycles);
    QCOMPARE(cpu.pc(), uint16_t(vector));
}

void TstCpu8051::interruptNestingAndReti()
{
    Cpu8051 cpu;
    // Timer 0 (low) at 0x0B: INC 0x30; NOP; NOP; RETI. Timer 1 (high) at 0x1B: INC 0x31; RETI.
    load(cpu, 0x000B, bytes("05 30 00 00 32"));
    load(cpu, 0x001B, bytes("05 31 32"));
    cpu.setPc(Origin); // NOPs
    applyState(cpu, "IE=0x8A IP=0x08");

    // Sets a timer request in TCON as the hardware would. Without interruptsChanged() the core is
    // not told of a flag that was written from outside.
    auto raise = [&](uint8_t mask) {
        cpu.setSfr(0x88, cpu.sfr(0x88) | mask);
        cpu.interruptsChanged();
    };
    raise(0x20); // TF0
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x000B));
    QCOMPARE(cpu.interruptLevelsInService(), 1);
    cpu.step(); // INC 0x30
    QCOMPARE(cpu.iram(0x30), uint8_t(1));

    raise(0x80); // TF1, high: preempts the low handler
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x001B));
    // Both levels are in service: 1 for the interrupted low handler and 2 for the high one.
    QCOMPARE(cpu.interruptLevelsInService(), 3);
    raise(0x80); // again while the high handler runs: held
    cpu.step();  // INC 0x31
    QCOMPARE(cpu.pc(), uint16_t(0x001D));
    cpu.step(); // RETI: back into the low handler, high level released
    QCOMPARE(cpu.pc(), uint16_t(0x000D));
    QCOMPARE(cpu.interruptLevelsInService(), 1);
    // One instruction of the low handler runs, then the held high request is taken.
    cpu.step();
    QCOMPARE(cpu.pc(), uint16_t(0x000E));
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x001B));
    cpu.step();
    cpu.step();
    // The held request was served by a second pass through the high handler, and PC below is back
    // at the same point of the low one.
    QCOMPARE(cpu.iram(0x31), uint8_t(2));
    QCOMPARE(cpu.pc(), uint16_t(0x000E));

    raise(0x20); // TF0 while the low handler runs: held until its RETI
    cpu.step();  // NOP at 0x0E
    QCOMPARE(cpu.pc(), uint16_t(0x000F));
    cpu.step(); // RETI
    QCOMPARE(cpu.pc(), uint16_t(Origin));
    QCOMPARE(cpu.interruptLevelsInService(), 0);
    // Every entry was matched by a RETI, so the stack is back at its reset position.
    QCOMPARE(cpu.sfr(0x81), uint8_t(0x07));
    QCOMPARE(cpu.step(), 1); // one main instruction after RETI
    QCOMPARE(cpu.pc(), uint16_t(Origin + 1));
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x000B));

    // Masking: with ET0 clear a pending TF0 waits.
    cpu.step();
    cpu.step();
    cpu.step();
    cpu.step(); // RETI
    // EA and the timer 1 enable stay on and only the timer 0 enable goes off. The two steps below
    // then run NOPs in the main code, from 0x0101 to 0x0103.
    cpu.setSfr(0xA8, 0x88);
    raise(0x20);
    cpu.step();
    cpu.step();
    QCOMPARE(cpu.pc(), uint16_t(Origin + 3));
    QCOMPARE(cpu.interruptLevelsInService(), 0);
}

void TstCpu8051::interruptDelayAfterEnableWrite_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<int>("acc");
    // The request and its own enable are already there and only EA is absent, so the instruction
    // that sets EA decides when the interrupt is taken.
    const char* pending = "EXIF=0x18 EIE=0xE1 IE=0x00";
    auto row = [](const char* name, const char* setup, const char* code, int acc) {
        QTest::newRow(name) << QString(setup) << bytes(code) << acc;
    };
    // The USB handler at 0x43 is reached; A counts the INC A that ran before it.
    row("a flag set by the program is taken next", "IE=0x80 EIE=0xE1", "43 91 10 04 04", 0);
    row("SETB EA lets one instruction run", pending, "D2 AF 04 04", 1);
    row("MOV IE lets one instruction run", pending, "75 A8 80 04 04", 1);
    row("ORL EIE lets one instruction run", "EXIF=0x18 IE=0x80 EIE=0xE0", "43 E8 01 04 04", 1);
    // The write to IP is the one instruction allowed after SETB EA, and it starts the delay anew,
    // so one INC A still runs.
    row("a write to IP lets one more run", pending, "D2 AF 75 B8 00 04 04", 1);
    row("a write to EIP lets one more run", pending, "D2 AF 75 F8 00 04 04", 1);
    // Writing B uses up the one instruction allowed after SETB EA and does not renew the delay, so
    // the entry comes before the first INC A.
    row("another SFR write does not", pending, "D2 AF 75 F0 00 04 04", 0);
}

void TstCpu8051::interruptDelayAfterEnableWrite()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, code);
    QFETCH(int, acc);
    Cpu8051 cpu;
    load(cpu, Origin, code + bytes("80 FE"));
    // The handler is a jump to itself, so A stays as it was when the interrupt was taken.
    load(cpu, 0x0043, bytes("80 FE"));
    cpu.setPc(Origin);
    applyState(cpu, setup);
    for (int i = 0; i < 10 && cpu.pc() != 0x0043; ++i) {
        cpu.step();
    }
    QCOMPARE(cpu.pc(), uint16_t(0x0043));
    QCOMPARE(int(cpu.acc()), acc);
}

void TstCpu8051::idleEndsOnEnabledInterrupt()
{
    Cpu8051 cpu;
    // ORL PCON,#1; INC A; SJMP $. USB handler: INC 0x30; RETI.
    load(cpu, Origin, bytes("43 87 01 04 80 FE"));
    load(cpu, 0x0043, bytes("05 30 32"));
    cpu.setPc(Origin);
    applyState(cpu, "IE=0x80 EIE=0xE0");

    QCOMPARE(cpu.run(3), uint64_t(3));
    QVERIFY(cpu.idle());
    QCOMPARE(cpu.pc(), uint16_t(0x0103));
    // Time passes, nothing runs.
    const uint64_t before = cpu.cycles();
    // While idle, run() spends its whole budget as time without fetching, and step() below passes
    // one cycle at a time.
    QCOMPARE(cpu.run(1000), uint64_t(1000));
    QCOMPARE(cpu.cycles(), before + 1000);
    QCOMPARE(cpu.pc(), uint16_t(0x0103));
    QCOMPARE(cpu.step(), 1);
    QCOMPARE(cpu.pc(), uint16_t(0x0103));

    // A pending but disabled source does not end idle.
    cpu.setSfr(0x91, 0x18);
    cpu.interruptsChanged();
    cpu.run(100);
    QVERIFY(cpu.idle());
    QCOMPARE(cpu.acc(), uint8_t(0));

    // Nor does one enabled while EA is clear.
    cpu.setSfr(0xE8, 0xE1);
    cpu.setSfr(0xA8, 0x00);
    cpu.interruptsChanged();
    cpu.run(100);
    QVERIFY(cpu.idle());

    // With EA it does: the handler runs, then the instruction after the PCON write.
    cpu.setSfr(0xA8, 0x80);
    cpu.interruptsChanged();
    cpu.step();
    QVERIFY(!cpu.idle());
    // Taking the interrupt also clears the idle bit in PCON; otherwise the program would still
    // read as idle inside the handler.
    QCOMPARE(cpu.sfr(0x87) & 0x01, 0);
    QCOMPARE(cpu.pc(), uint16_t(0x0043));
    // The entry leaves the request set, and this handler does not clear it. Left alone, it would
    // bring the handler back after the RETI and the count at 0x30 would pass 1.
    cpu.setSfr(0x91, 0x08); // the handler would clear EXIF.4
    cpu.run(20);
    QCOMPARE(cpu.iram(0x30), uint8_t(1));
    QCOMPARE(cpu.acc(), uint8_t(1));
    QCOMPARE(cpu.pc(), uint16_t(0x0104));

    // The chip can end idle without an interrupt.
    cpu.setPc(Origin);
    cpu.run(3);
    QVERIFY(cpu.idle());
    cpu.leaveIdle();
    QVERIFY(!cpu.idle());
    QCOMPARE(cpu.sfr(0x87) & 0x01, 0);
    QCOMPARE(cpu.step(), 1); // INC A
    QCOMPARE(cpu.acc(), uint8_t(2));
}

void TstCpu8051::autovectorFetchOverride()
{
    Cpu8051 cpu;
    // USB vector: LJMP 0x3F00 (low byte patched); INT4 vector: LJMP 0x3F80.
    load(cpu, 0x0043, bytes("02 3F 00"));
    load(cpu, 0x0053, bytes("02 3F 80"));
    // MOV DPTR,#0x0045; MOVX A,@DPTR; MOV R0,A; CLR A; MOVC A,@A+DPTR
    load(cpu, 0x0200, bytes("90 00 45 E0 F8 E4 93 80 FE"));
    // The overrides replace the low target bytes of the two LJMPs: 0x0045 makes 0x3F00 into
    // 0x3F10, and 0x0055 makes 0x3F80 into 0x3F98.
    cpu.setFetchOverride(0x0045, 0x10, true);
    cpu.setFetchOverride(0x0055, 0x98, true);
    cpu.setPc(Origin);
    applyState(cpu, "EXIF=0x18 EIE=0xE1 IE=0x80");
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x0043));
    QCOMPARE(cpu.step(), 4);
    QCOMPARE(cpu.pc(), uint16_t(0x3F10));

    // Data reads of the patched byte see memory.
    cpu.setPc(0x0200);
    runToHalt(cpu);
    QCOMPARE(cpu.reg(0), uint8_t(0x00));
    QCOMPARE(cpu.acc(), uint8_t(0x00));

    // The second override works independently; a disabled one is gone.
    Cpu8051 other;
    load(other, 0x0043, bytes("02 3F 00"));
    load(other, 0x0053, bytes("02 3F 80"));
    other.setFetchOverride(0x0045, 0x10, true);
    other.setFetchOverride(0x0055, 0x98, true);
    // Switching one address off must leave the other in force, so the first jump goes to the
    // stored 0x3F00 and the second still to 0x3F98.
    other.setFetchOverride(0x0045, 0x10, false);
    other.setPc(0x0043);
    other.step();
    QCOMPARE(other.pc(), uint16_t(0x3F00));
    other.setPc(0x0053);
    other.step();
    QCOMPARE(other.pc(), uint16_t(0x3F98));
    // Also inside run(), not only step().
    other.setPc(0x0053);
    // A budget of 1 still completes the 4-cycle LJMP, since run() does not split an instruction.
    other.run(1);
    QCOMPARE(other.pc(), uint16_t(0x3F98));
}

void TstCpu8051::runCountsInterruptEntry()
{
    Cpu8051 cpu;
    load(cpu, 0x0043, bytes("80 FE"));
    cpu.setPc(Origin);
    applyState(cpu, "EXIF=0x18 EIE=0xE1 IE=0x80");
    // After the entry and one jump 7 cycles have passed, still below the budget of 8, so another
    // whole jump runs and the result exceeds the request by 2.
    const uint64_t start = cpu.cycles();
    // Entry (4) + SJMP $ (3) + SJMP $ (3) reaches 10.
    QCOMPARE(cpu.run(8), uint64_t(10));
    QCOMPARE(cpu.cycles(), start + 10);
    QCOMPARE(cpu.pc(), uint16_t(0x0043));
}

void TstCpu8051::resetRestoresRegisters()
{
    Cpu8051 cpu;
    load(cpu, Origin, bytes("43 87 01"));
    cpu.setPc(Origin);
    applyState(cpu, "SP=0x40 PSW=0x18 DPS=1 CKCON=0x00 IE=0x80 EIE=0xE1 I30=0x55 X0200=0x66");
    cpu.step();
    QVERIFY(cpu.idle());
    const uint64_t cycles = cpu.cycles();
    // Reset takes the core out of idle and restores the registers, but time goes on: the cycle
    // count, IRAM and memory keep their values, as the checks below demand.
    cpu.reset();
    QVERIFY(!cpu.idle());
    QCOMPARE(cpu.cycles(), cycles);
    const QString mismatch = checkState(cpu,
                                        "PC=0 SP=0x07 PSW=0x00 DPS=0x00 CKCON=0x01 IE=0x00 "
                                        "IP=0x80 EIE=0xE0 EIP=0xE0 EICON=0x40 EXIF=0x08 I30=0x55 "
                                        "X0200=0x66",
                                        0);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // MOVX at the reset stretch of 1 and register bank 0 again.
    load(cpu, 0x0000, bytes("78 12 F0 80 FE"));
    // MOV R0 takes 2 cycles and the MOVX 3. The 0x12 arrives at IRAM 0x00; with the bank from
    // before the reset it would have gone to 0x18.
    QCOMPARE(runToHalt(cpu), uint64_t(5));
    QCOMPARE(cpu.iram(0x00), uint8_t(0x12));
}

QTEST_APPLESS_MAIN(TstCpu8051)

#include "tst_cpu8051.moc"
