// The committed firmware image: its layout (reset jump, vectors, autovector
// table, handlers, fill) and the sampling loop's instructions and timing.
#include <QtTest>

#include "ImageLayout.h"
#include "ProbeProtocol.h"

using namespace morvek::firmwaretest;
namespace probe = morvek::probe;

namespace {

// Checks the committed image byte by byte, without running the firmware on a device.
// initTestCase() loads the image, finds the sampling loop and walks its listing; the tests read
// the image, loop address, labels and loop end it leaves in the members. One group of tests pins
// the fixed layout: reset jump, vectors, jump table and the fill between them. The other follows
// the sampling loop, first instruction by instruction, then path by path for its cycle count, and
// last on the model in runSamplingLoop() for whole packets.
constexpr uint8_t Ljmp = 0x02;
constexpr uint8_t Reti = 0x32;
constexpr int JumpTable = 0x3F00;
// Four bytes each, 184 in all, so the table ends before 0x3FB8.
constexpr int JumpTableEntries = 46;
constexpr int CodeBase = 0x0080;
constexpr int Cycles = probe::CyclesPerSample;

// `NAME = value` lines of firmware/config.inc.
QMap<QString, long> readConfig(const QString& path)
{
    QMap<QString, long> values;
    const QStringList lines = QString::fromLatin1(readFile(path)).split(QLatin1Char('\n'));
    // The whole line must fit: an upper-case name, one number, then at most a comment after a
    // semicolon. Lines with expressions or other directives are passed over, so a constant written
    // that way counts as missing.
    static const QRegularExpression re(
        QStringLiteral("^([A-Z_][A-Z0-9_]*)\\s*=\\s*(0x[0-9A-Fa-f]+|[0-9]+)\\s*(;.*)?$"));
    for (const QString& line : lines) {
        const auto m = re.match(line.trimmed());
        if (m.hasMatch()) {
            // Base 0 takes the base from the prefix, so 0x5C is hex and 64 decimal, but a leading
            // zero means octal. If a name occurs twice, the later line wins.
            values.insert(m.captured(1), m.captured(2).toLong(nullptr, 0));
        }
    }
    return values;
}

} // namespace

class TestFirmwareImage : public QObject
{
    Q_OBJECT

private:
    QByteArray image_;
    int loop_ = -1;
    // Maps each label to its address in the image, plus "end" for the address after the last
    // instruction.
    QMap<QString, int> labels_; // sampling-loop labels found by walking the listing
    int loopEnd_ = -1;

    // Looks at from up to but not including to. An empty or reversed range gives true, so a caller
    // with computed bounds has to check their order itself.
    bool isFill(int from, int to) const
    {
        for (int i = from; i < to; ++i) {
            if (byteAt(image_, i) != probe::FirmwareFillByte) {
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        image_ = morvek::test::embeddedImage(morvek::FirmwareImagePath);
        QCOMPARE(image_.size(), probe::FirmwareImageSize);
        loop_ = findSamplingLoop(image_);
        QVERIFY2(loop_ >= CodeBase && loop_ < JumpTable, "sampling loop entry not found once");
        labels_ = loopLabels(image_, loop_);
        QVERIFY2(!labels_.isEmpty(), "the sampling loop holds an unreviewed instruction");
        loopEnd_ = labels_.value(QStringLiteral("end"));
    }

    void configAgreesWithProtocol_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<long>("expected");
        // The casts to long are needed because the column is declared as long and Qt Test checks
        // the type of each value in a row.
        QTest::newRow("image size") << "IMAGE_SIZE" << long(probe::FirmwareImageSize);
        QTest::newRow("fill byte") << "IMAGE_FILL" << long(probe::FirmwareFillByte);
        QTest::newRow("firmware test") << "REQ_FIRMWARE_TEST" << long(probe::RequestFirmwareTest);
        QTest::newRow("stop streaming")
            << "REQ_STOP_STREAMING" << long(probe::RequestStopStreaming);
        QTest::newRow("start streaming")
            << "REQ_START_STREAMING" << long(probe::RequestStartStreaming);
        QTest::newRow("load request") << "REQ_LOAD_RAM" << long(probe::RequestLoadRam);
        QTest::newRow("firmware answer") << "FIRMWARE_ANSWER" << long(probe::FirmwareRunningAnswer);
        QTest::newRow("CPUCS") << "CPUCS_ADDRESS" << long(probe::CpucsAddress);
        QTest::newRow("packet size") << "PACKET_SIZE" << long(probe::PacketSize);
        QTest::newRow("priming packets") << "PRIMING_PACKETS" << long(probe::PrimingPackets);
        QTest::newRow("jump table") << "JUMP_TABLE" << long(JumpTable);
        QTest::newRow("jump table entries") << "JUMP_TABLE_ENTRIES" << long(JumpTableEntries);
        QTest::newRow("code base") << "CODE_BASE" << long(CodeBase);
    }

    void configAgreesWithProtocol()
    {
        QFETCH(QString, name);
        QFETCH(long, expected);
        const auto config = readConfig(QStringLiteral(MORVEK_FIRMWARE_CONFIG));
        // Asked first because value() gives 0 for an unknown name, which would look like a wrong
        // number instead of a missing line.
        QVERIFY2(config.contains(name), qPrintable(name + QStringLiteral(" missing")));
        QCOMPARE(config.value(name), expected);
    }

    void resetJumpsToStartup()
    {
        QCOMPARE(byteAt(image_, 0), Ljmp);
        const int target = wordAt(image_, 1);
        // Keeps the target clear of the vectors below CodeBase and of the table above the code.
        QVERIFY(target >= CodeBase && target < JumpTable);
        // Start-up sets the stack pointer first (mov sp,#data).
        QCOMPARE(byteAt(image_, target), uint8_t(0x75));
        QCOMPARE(byteAt(image_, target + 1), uint8_t(0x81));
    }

    void vectors_data()
    {
        QTest::addColumn<int>("address");
        QTest::addColumn<QString>("kind");
        const char* names[] = {"INT0",        "timer 0", "INT1",     "timer 1",    "serial 0",
                               "timer 2",     "resume",  "serial 1", "USB (INT2)", "I2C (INT3)",
                               "FIFO (INT4)", "INT5",    "INT6"};
        for (int k = 0; k < 13; ++k) {
            // The vectors lie 8 bytes apart from 0x03: k = 6 gives 0x33, k = 8 gives 0x43, k = 10
            // gives 0x53 and the last, k = 12, gives 0x63.
            const int address = 0x03 + 8 * k;
            const QString kind = address == 0x33                      ? QStringLiteral("resume")
                                 : address == 0x43 || address == 0x53 ? QStringLiteral("table")
                                                                      : QStringLiteral("reti");
            QTest::addRow("0x%02x %s", address, names[k]) << address << kind;
        }
    }

    void vectors()
    {
        QFETCH(int, address);
        QFETCH(QString, kind);
        // Bytes of the slot in use: 1 for a reti, 3 for an LJMP. The fill check at the end starts
        // after them.
        int length = 1;
        if (kind == QLatin1String("reti")) {
            QCOMPARE(byteAt(image_, address), Reti);
        } else if (kind == QLatin1String("table")) {
            QCOMPARE(byteAt(image_, address), Ljmp);
            // Both table vectors name the start of the table. With autovectoring on, the chip
            // replaces the low address byte by the offset of the pending source, which is why the
            // table has to start at a low byte of 00.
            QCOMPARE(wordAt(image_, address + 1), JumpTable);
            length = 3;
        } else {
            QCOMPARE(byteAt(image_, address), Ljmp);
            const int handler = wordAt(image_, address + 1);
            QVERIFY(handler >= CodeBase && handler < JumpTable);
            // clr EICON.4 (RESI); reti
            QCOMPARE(image_.mid(handler, 3), QByteArray("\xC2\xDC\x32", 3));
            length = 3;
        }
        // The rest of the 8-byte slot holds no code.
        QVERIFY(isFill(address + length, address + 8));
    }

    void fillOutsideCode_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        // The last vector at 0x63 is a single reti, so fill begins at 0x64.
        QTest::newRow("after the last vector") << 0x0064 << CodeBase;
        // -1 is a marker, not an address; fillOutsideCode() replaces it by the end of the loop.
        QTest::newRow("after the sampling loop") << -1 << JumpTable;
        QTest::newRow("after the jump table")
            << JumpTable + 4 * JumpTableEntries << probe::FirmwareImageSize;
    }

    void fillOutsideCode()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        if (from < 0) {
            from = loopEnd_; // the sampling loop is linked last
        }
        // Without this a loop end beyond the limit would pass, since isFill() finds nothing to
        // object to in a reversed range.
        QVERIFY(from <= to);
        QVERIFY(isFill(from, to));
    }

    void codeEndsWithSamplingLoop()
    {
        // Code lies in one block from CODE_BASE to the loop's end.
        QVERIFY(byteAt(image_, CodeBase) != probe::FirmwareFillByte);
        // An sjmp is two bytes long, so its opcode lies two before the end. Together with the fill
        // test this shows that no code follows the loop.
        QCOMPARE(byteAt(image_, loopEnd_ - 2), uint8_t(0x80)); // the closing sjmp
        QVERIFY(loopEnd_ < JumpTable);
    }

    void jumpTable_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("irqBit");  // 0: an immediate return
        QTest::addColumn<int>("flagBit"); // bit the handler sets, -1 none
        // The order is the table's order: the index times 4 is the offset, so EP0ACK at 6 belongs
        // to 0x18 and GPIFWF at 45 to 0xB4.
        const char* names[JumpTableEntries] = {
            "SUDAV",     "SOF",       "SUTOK",     "SUSPEND",   "USBRES",   "HISPEED",  "EP0ACK",
            "reserved",  "EP0IN",     "EP0OUT",    "EP1IN",     "EP1OUT",   "EP2",      "EP4",
            "EP6",       "EP8",       "IBN",       "reserved",  "EP0PING",  "EP1PING",  "EP2PING",
            "EP4PING",   "EP6PING",   "EP8PING",   "ERRLIMIT",  "reserved", "reserved", "reserved",
            "EP2ISOERR", "EP4ISOERR", "EP6ISOERR", "EP8ISOERR", "EP2PF",    "EP4PF",    "EP6PF",
            "EP8PF",     "EP2EF",     "EP4EF",     "EP6EF",     "EP8EF",    "EP2FF",    "EP4FF",
            "EP6FF",     "EP8FF",     "GPIFDONE",  "GPIFWF"};
        for (int i = 0; i < JumpTableEntries; ++i) {
            const int offset = 4 * i;
            // The first six sources have a handler that clears its own request bit: SUDAV 0x01,
            // SOF 0x02, up to HISPEED 0x20. The other entries return at once.
            const int irqBit = i < 6 ? 1 << i : 0;
            // 0x00 is a real bit address, the one SUDAV sets, so "no flag" has to be -1 and the
            // test below asks for >= 0.
            const int flagBit = i == 0 ? 0x00 : i == 3 ? 0x01 : -1;
            QTest::addRow("0x%02x %s", offset, names[i]) << offset << irqBit << flagBit;
        }
    }

    void jumpTable()
    {
        QFETCH(int, offset);
        QFETCH(int, irqBit);
        QFETCH(int, flagBit);
        const int entry = JumpTable + offset;
        QCOMPARE(byteAt(image_, entry), Ljmp);
        // Pads the three-byte LJMP to the four bytes between two autovector offsets.
        QCOMPARE(byteAt(image_, entry + 3), uint8_t(0x00));
        const int handler = wordAt(image_, entry + 1);
        QVERIFY(handler >= CodeBase && handler < JumpTable);
        if (irqBit == 0) {
            QCOMPARE(byteAt(image_, handler), Reti);
            return;
        }
        // push acc, dpl, dph; anl EXIF,#0xEF; mov dptr,#USBIRQ; mov a,#bit;
        // movx @dptr,a; [setb flag]; pop dph, dpl, acc; reti
        QByteArray expected("\xC0\xE0\xC0\x82\xC0\x83"
                            "\x53\x91\xEF"
                            "\x90\xE6\x5D",
                            12);
        // Completes mov a,#bit and movx @dptr,a, which clear this source's request alone.
        expected.append(char(0x74)).append(char(irqBit)).append(char(0xF0));
        if (flagBit >= 0) {
            expected.append(char(0xD2)).append(char(flagBit));
        }
        // The pops undo the pushes in reverse order. A handler with a flag is 12 + 3 + 2 + 7 = 24
        // bytes long, one without 22.
        expected.append(QByteArray("\xD0\x83\xD0\x82\xD0\xE0\x32", 7));
        QCOMPARE(image_.mid(handler, expected.size()).toHex(' '), expected.toHex(' '));
    }

    void samplingLoopListing()
    {
        int pc = loop_;
        int index = 0;
        // Walks the listing and the image side by side. The address advances by the decoded
        // length, so after one wrong instruction the later ones would be read out of step; the
        // test stops at the first mismatch.
        for (const Line& line : expectedLoopListing()) {
            const auto insn = decodeLoopInstruction(image_, pc);
            QVERIFY(insn);
            const QString where = QStringLiteral("line %1 at 0x%2").arg(index).arg(pc, 4, 16);
            QVERIFY2(insn->mnemonic == line.mnemonic,
                     qPrintable(where + QStringLiteral(": ") + insn->mnemonic +
                                QStringLiteral(" instead of ") + line.mnemonic));
            QVERIFY2(insn->cycles == line.cycles, qPrintable(where));
            // The decoded text of djnz and sjmp does not name the destination, so a branch to the
            // wrong place is only caught here.
            if (!line.target.isEmpty()) {
                QCOMPARE(relativeTarget(image_, pc, insn->length), labels_.value(line.target));
            }
            pc += insn->length;
            ++index;
        }
    }

    // From one port read to the next along one way through the loop.
    void samplingLoopPaths_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("branch"); // a count-down branch taken or not
        QTest::addColumn<QString>("to");
        // The branch column settles djnz alone. Rows whose path holds no djnz, such as the
        // reloads, the commit and the closing, have false there without effect.
        QTest::newRow("ordinary sample, first packet") << "inner_first" << true << "inner_first";
        QTest::newRow("ordinary sample into reload") << "inner_first" << false << "reload_a";
        QTest::newRow("counter reload a") << "reload_a" << false << "inner_a";
        QTest::newRow("ordinary sample a") << "inner_a" << true << "inner_a";
        QTest::newRow("ordinary sample into commit") << "inner_a" << false << "commit";
        QTest::newRow("packet commit") << "commit" << false << "reload_b";
        QTest::newRow("counter reload b") << "reload_b" << false << "inner_b";
        QTest::newRow("ordinary sample b") << "inner_b" << true << "inner_b";
        QTest::newRow("ordinary sample into closing") << "inner_b" << false << "closing";
        QTest::newRow("loop closing") << "closing" << false << "reload_a";
    }

    void samplingLoopPaths()
    {
        QFETCH(QString, from);
        QFETCH(bool, branch);
        QFETCH(QString, to);
        int pc = labels_.value(from);
        int cycles = 0;
        // The start is itself a port read, opcode 0xE5, so the first round must not stop on it.
        // The cycles of that read count towards this sample; those of the read it ends on belong
        // to the next.
        for (bool first = true; first || byteAt(image_, pc) != 0xE5; first = false) {
            const auto insn = decodeLoopInstruction(image_, pc);
            QVERIFY(insn);
            cycles += insn->cycles;
            const uint8_t op = byteAt(image_, pc);
            // sjmp jumps whatever the row says; djnz goes the way the row asks, without any
            // register being counted.
            const bool jumps = op == 0x80 || (op >= 0xD8 && op <= 0xDF && branch);
            pc = jumps ? relativeTarget(image_, pc, insn->length) : pc + insn->length;
            // Ends the walk if a damaged loop never comes to another port read.
            QVERIFY(cycles <= 2 * Cycles);
        }
        QCOMPARE(pc, labels_.value(to));
        // An ordinary sample adds up as 2 for the read, 2 for the store, 6 nops and 3 for djnz, 13
        // in all. The commit path has no nops: its seven instructions take 2 + 2 + 2 + 1 + 2 + 2 +
        // 2, also 13.
        QCOMPARE(cycles, Cycles);
    }

    // Every read of port B in the loop, every outcome of its branches.
    void samplingLoopEveryPathIs13Cycles()
    {
        int reads = 0;
        // Steps through the instructions in address order without following branches, so no read
        // is left out. The set-up before inner_first is skipped because it runs once, ahead of the
        // first sample.
        for (int start = labels_.value(QStringLiteral("inner_first")); start < loopEnd_;) {
            const auto insn = decodeLoopInstruction(image_, start);
            QVERIFY(insn);
            if (byteAt(image_, start) == 0xE5) {
                ++reads;
                // A path without a djnz is simply measured twice with the same result.
                for (bool branch : {false, true}) {
                    int pc = start + insn->length;
                    int cycles = insn->cycles;
                    while (byteAt(image_, pc) != 0xE5) {
                        const auto step = decodeLoopInstruction(image_, pc);
                        QVERIFY(step);
                        cycles += step->cycles;
                        const uint8_t op = byteAt(image_, pc);
                        const bool jumps = op == 0x80 || (op >= 0xD8 && op <= 0xDF && branch);
                        pc = jumps ? relativeTarget(image_, pc, step->length) : pc + step->length;
                        // Keeps the walk inside the repeating part; a jump back into the set-up
                        // would reload the pointer in the middle of the stream.
                        QVERIFY(pc >= labels_.value(QStringLiteral("inner_first")) &&
                                pc < loopEnd_);
                    }
                    QCOMPARE(cycles, Cycles);
                }
            }
            start += insn->length;
        }
        // One read for each labelled block: inner_first, reload_a, inner_a, commit, reload_b,
        // inner_b and closing.
        QCOMPARE(reads, 7);
    }

    void samplingLoopPackets()
    {
        // More than one round of the loop is needed because the packets are made up differently.
        // The first takes 256 samples from inner_first, then 1 + 254 + 1 up to the commit; later
        // ones take 1 + 254 + 1 through reload_b and the same again through reload_a. Both come to
        // 512.
        const int packets = 5;
        const LoopRun run = runSamplingLoop(image_, loop_, packets);
        // Comes first because a faulty run stops early, and its shorter lists would give
        // misleading failures below.
        QVERIFY2(run.fault.isEmpty(), qPrintable(run.fault));
        QCOMPARE(run.samplesPerCommit, QList<int>(packets, probe::PacketSize));
        // Covers the gaps across commits and the jump back as well, with the real counter values
        // instead of assumed branches.
        for (int i = 1; i < run.readCycles.size(); ++i) {
            QCOMPARE(run.readCycles[i] - run.readCycles[i - 1], qint64(Cycles));
        }
        // The model records addresses for the first packet only; for later ones it checks that
        // each store stays within the packet window.
        QCOMPARE(run.storeAddresses.size(), probe::PacketSize);
        for (int i = 0; i < run.storeAddresses.size(); ++i) {
            QCOMPARE(run.storeAddresses[i], Ep6Window + i);
        }
    }
};

QTEST_APPLESS_MAIN(TestFirmwareImage)
#include "tst_firmware_image.moc"
