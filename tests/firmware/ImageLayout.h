// Helpers shared by the firmware tests: the image as bytes, the few 8051
// instructions the sampling loop may use, and a model of that loop.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "TestFiles.h"

#include <cstdint>
#include <optional>

namespace morvek::firmwaretest {

using morvek::test::readFile;

inline uint8_t byteAt(const QByteArray& image, int address)
{
    return static_cast<uint8_t>(image.at(address));
}

inline int wordAt(const QByteArray& image, int address)
{
    return byteAt(image, address) * 256 + byteAt(image, address + 1);
}

// The instructions the sampling loop is allowed to contain, with the FX2LP's
// cycle counts (4 clocks per cycle, MOVX at CKCON stretch 0). A loop that
// uses anything else fails the tests, because its timing was not reviewed.
struct Instruction
{
    int length = 0;
    int cycles = 0;
    QString mnemonic;
};

inline std::optional<Instruction> decodeLoopInstruction(const QByteArray& image, int pc)
{
    const uint8_t op = byteAt(image, pc);
    const auto hex = [&](int offset) {
        return QStringLiteral("0x%1").arg(byteAt(image, pc + offset), 2, 16, QLatin1Char('0'));
    };
    const QString rn = QStringLiteral("r%1").arg(op & 7);
    if (op == 0x00) {
        return Instruction{1, 1, QStringLiteral("nop")};
    }
    if (op == 0xE5) {
        return Instruction{2, 2, QStringLiteral("mov a,") + hex(1)};
    }
    if (op == 0xF0) {
        return Instruction{1, 2, QStringLiteral("movx @dptr,a")};
    }
    if (op == 0xE4) {
        return Instruction{1, 1, QStringLiteral("clr a")};
    }
    if (op == 0x80) {
        return Instruction{2, 3, QStringLiteral("sjmp")};
    }
    if (op >= 0xD8 && op <= 0xDF) {
        return Instruction{2, 3, QStringLiteral("djnz ") + rn};
    }
    if (op >= 0x18 && op <= 0x1F) {
        return Instruction{1, 1, QStringLiteral("dec ") + rn};
    }
    if (op >= 0x88 && op <= 0x8F) {
        return Instruction{2, 2, QStringLiteral("mov ") + hex(1) + QStringLiteral(",") + rn};
    }
    if (op >= 0x78 && op <= 0x7F) {
        return Instruction{2, 2, QStringLiteral("mov ") + rn + QStringLiteral(",#") + hex(1)};
    }
    if (op == 0x75) {
        return Instruction{3, 3, QStringLiteral("mov ") + hex(1) + QStringLiteral(",#") + hex(2)};
    }
    return std::nullopt;
}

inline int relativeTarget(const QByteArray& image, int pc, int length)
{
    return pc + length + static_cast<int8_t>(byteAt(image, pc + length - 1));
}

constexpr uint8_t SfrIob = 0x90;
constexpr uint8_t SfrDpl = 0x82;
constexpr uint8_t SfrDph = 0x83;
constexpr uint8_t SfrAutoptrH1 = 0x9A;
constexpr uint8_t SfrAutoptrL1 = 0x9B;
constexpr int XautoDat1 = 0xE67B;
constexpr int Ep6Bcl = 0xE699;
constexpr int Ep6Window = 0xF800;

// The loop starts by pointing autopointer 1 at the endpoint-6 window:
// mov AUTOPTRL1,#0x00 ; mov AUTOPTRH1,#0xF8. Returns -1 unless that sequence
// occurs exactly once.
inline int findSamplingLoop(const QByteArray& image)
{
    const QByteArray entry("\x75\x9B\x00\x75\x9A\xF8", 6);
    const int at = image.indexOf(entry);
    if (at < 0 || image.indexOf(entry, at + 1) >= 0) {
        return -1;
    }
    return at;
}

// What the loop model saw: the cycle of every port read, the stores, the
// commits, and the first thing that went wrong.
struct LoopRun
{
    QList<qint64> readCycles;
    QList<int> samplesPerCommit;
    QList<int> storeAddresses; // of the first packet
    QString fault;
};

// Runs the sampling loop from its entry on a register-level model of the
// instructions above until `commits` packets are committed. Port reads return
// the sample number, so skipped or repeated samples show in the stores.
inline LoopRun runSamplingLoop(const QByteArray& image, int entry, int commits)
{
    LoopRun run;
    uint8_t sfr[256] = {};
    uint8_t reg[8] = {};
    uint8_t a = 0;
    int pc = entry;
    qint64 cycles = 0;
    int samples = 0;
    int storedSinceCommit = 0;
    int expectedSample = 0;
    uint8_t lastRead = 0;
    const auto fail = [&](const QString& why) {
        run.fault = QStringLiteral("at 0x%1: %2").arg(pc, 4, 16, QLatin1Char('0')).arg(why);
    };
    for (long steps = 0; run.samplesPerCommit.size() < commits; ++steps) {
        if (steps > 20L * 600 * commits) {
            fail(QStringLiteral("no commit within the step budget"));
            break;
        }
        const auto insn = decodeLoopInstruction(image, pc);
        if (!insn) {
            fail(QStringLiteral("opcode 0x%1 is not a reviewed loop instruction")
                     .arg(byteAt(image, pc), 2, 16, QLatin1Char('0')));
            break;
        }
        const uint8_t op = byteAt(image, pc);
        const uint8_t b1 = byteAt(image, pc + 1);
        const uint8_t b2 = byteAt(image, pc + 2);
        int next = pc + insn->length;
        if (op == 0xE5) {
            if (b1 != SfrIob) {
                fail(QStringLiteral("reads a register other than IOB"));
                break;
            }
            run.readCycles.append(cycles);
            lastRead = static_cast<uint8_t>(samples++);
            a = lastRead;
        } else if (op == 0xF0) {
            const int dptr = sfr[SfrDph] * 256 + sfr[SfrDpl];
            if (dptr == XautoDat1) {
                const int pointer = sfr[SfrAutoptrH1] * 256 + sfr[SfrAutoptrL1];
                if (a != static_cast<uint8_t>(expectedSample)) {
                    fail(QStringLiteral("stores sample %1 where %2 was due")
                             .arg(a)
                             .arg(expectedSample & 0xFF));
                    break;
                }
                ++expectedSample;
                if (run.samplesPerCommit.isEmpty()) {
                    run.storeAddresses.append(pointer);
                }
                if (pointer < Ep6Window || pointer >= Ep6Window + 512) {
                    fail(QStringLiteral("stores outside the endpoint-6 packet at 0x%1")
                             .arg(pointer, 4, 16, QLatin1Char('0')));
                    break;
                }
                const int advanced = (pointer + 1) & 0xFFFF;
                sfr[SfrAutoptrH1] = static_cast<uint8_t>(advanced >> 8);
                sfr[SfrAutoptrL1] = static_cast<uint8_t>(advanced);
                ++storedSinceCommit;
            } else if (dptr == Ep6Bcl) {
                if (a != 0) {
                    fail(QStringLiteral("writes EP6BCL with 0x%1").arg(a, 2, 16, QLatin1Char('0')));
                    break;
                }
                run.samplesPerCommit.append(storedSinceCommit);
                storedSinceCommit = 0;
            } else {
                fail(QStringLiteral("MOVX to 0x%1").arg(dptr, 4, 16, QLatin1Char('0')));
                break;
            }
        } else if (op == 0x00) {
        } else if (op == 0xE4) {
            a = 0;
        } else if (op == 0x80) {
            next = relativeTarget(image, pc, 2);
        } else if (op >= 0xD8 && op <= 0xDF) {
            if (--reg[op & 7] != 0) {
                next = relativeTarget(image, pc, 2);
            }
        } else if (op >= 0x18 && op <= 0x1F) {
            --reg[op & 7];
        } else if (op >= 0x88 && op <= 0x8F) {
            sfr[b1] = reg[op & 7];
        } else if (op >= 0x78 && op <= 0x7F) {
            reg[op & 7] = b1;
        } else if (op == 0x75) {
            sfr[b1] = b2;
        }
        cycles += insn->cycles;
        pc = next;
    }
    return run;
}

// One line of the sampling loop's listing.
struct Line
{
    QString label;    // empty when the line has none
    QString mnemonic; // as decodeLoopInstruction() spells it
    int cycles;
    QString target; // label a branch goes to
};

inline QList<Line> expectedLoopListing()
{
    QList<Line> l;
    const auto sample = [&](const QString& label) {
        l.append({label, QStringLiteral("mov a,0x90"), 2, {}});
        l.append({{}, QStringLiteral("movx @dptr,a"), 2, {}});
    };
    const auto idle = [&](int n) {
        for (int i = 0; i < n; ++i) {
            l.append({{}, QStringLiteral("nop"), 1, {}});
        }
    };
    l.append({QStringLiteral("sampling_loop"), QStringLiteral("mov 0x9b,#0x00"), 3, {}});
    l.append({{}, QStringLiteral("mov 0x9a,#0xf8"), 3, {}});
    l.append({{}, QStringLiteral("mov r1,#0xf8"), 2, {}});
    l.append({{}, QStringLiteral("mov r2,#0x00"), 2, {}});
    l.append({{}, QStringLiteral("mov r3,#0x7b"), 2, {}});
    l.append({{}, QStringLiteral("mov r4,#0x99"), 2, {}});
    l.append({{}, QStringLiteral("mov 0x83,#0xe6"), 3, {}});
    l.append({{}, QStringLiteral("mov 0x82,r3"), 2, {}});
    sample(QStringLiteral("inner_first"));
    idle(6);
    l.append({{}, QStringLiteral("djnz r2"), 3, QStringLiteral("inner_first")});
    sample(QStringLiteral("reload_a"));
    idle(7);
    l.append({{}, QStringLiteral("dec r2"), 1, {}});
    l.append({{}, QStringLiteral("dec r2"), 1, {}});
    sample(QStringLiteral("inner_a"));
    idle(6);
    l.append({{}, QStringLiteral("djnz r2"), 3, QStringLiteral("inner_a")});
    sample(QStringLiteral("commit"));
    l.append({{}, QStringLiteral("mov 0x82,r4"), 2, {}});
    l.append({{}, QStringLiteral("clr a"), 1, {}});
    l.append({{}, QStringLiteral("movx @dptr,a"), 2, {}});
    l.append({{}, QStringLiteral("mov 0x82,r3"), 2, {}});
    l.append({{}, QStringLiteral("mov 0x9a,r1"), 2, {}});
    sample(QStringLiteral("reload_b"));
    idle(7);
    l.append({{}, QStringLiteral("dec r2"), 1, {}});
    l.append({{}, QStringLiteral("dec r2"), 1, {}});
    sample(QStringLiteral("inner_b"));
    idle(6);
    l.append({{}, QStringLiteral("djnz r2"), 3, QStringLiteral("inner_b")});
    sample(QStringLiteral("closing"));
    idle(6);
    l.append({{}, QStringLiteral("sjmp"), 3, QStringLiteral("reload_a")});
    return l;
}

// Where each labelled line of the listing lies when the loop starts at
// `entry`; empty if the image holds an instruction the listing does not know.
inline QMap<QString, int> loopLabels(const QByteArray& image, int entry)
{
    QMap<QString, int> labels;
    int pc = entry;
    for (const Line& line : expectedLoopListing()) {
        if (!line.label.isEmpty()) {
            labels.insert(line.label, pc);
        }
        const auto insn = decodeLoopInstruction(image, pc);
        if (!insn) {
            return {};
        }
        pc += insn->length;
    }
    labels.insert(QStringLiteral("end"), pc);
    return labels;
}

// Global symbols from the linker's NoICE output ("DEF name 0xaddr").
inline QMap<QString, int> readSymbols(const QString& path)
{
    QMap<QString, int> symbols;
    const QStringList lines = QString::fromLatin1(readFile(path)).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() == 3 && f[0] == QLatin1String("DEF")) {
            bool ok = false;
            const int value = f[2].toInt(&ok, 0);
            if (ok) {
                symbols.insert(f[1], value);
            }
        }
    }
    return symbols;
}

} // namespace morvek::firmwaretest
