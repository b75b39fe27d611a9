// The bus decoder: line events, the byte assembler, block handling, and the
// fast path against the reference walk.
#include <QtTest>

#include <algorithm>
#include <random>

#include "BusDecoder.h"
#include "ProbeProtocol.h"
#include "TestHelpers.h"
#include "TrafficSource.h"

using morvek::BusDecoder;
using namespace morvek::test;

namespace {

// Level scripts: "11 01 00" is three samples given as SDA then SCL; SDA on
// bit 0 and SCL on bit 1 of the sample, the other pins high.
std::vector<uint8_t> levels(const QString& script)
{
    // Each token must hold at least two characters, data first. The shift binds before the ors, so
    // "01" becomes 0xFC | 0 | 2 = 0xFE and "10" becomes 0xFD. Tests that decode these samples
    // therefore pass 0 as the data bit and 1 as the clock bit.
    std::vector<uint8_t> out;
    for (const QString& pair : script.split(' ', Qt::SkipEmptyParts)) {
        const int sda = pair[0] == '1';
        const int scl = pair[1] == '1';
        out.push_back(static_cast<uint8_t>(0xFC | sda | scl << 1));
    }
    return out;
}

// I2C pieces as level scripts, two samples per phase.
QString start()
{
    // Idle, then data falls while the clock is still high, then the clock falls. It ends with the
    // clock low, which bit() needs: its first sample may change the data, and with the clock high
    // that change would itself read as a start or stop. The trailing space lets the pieces be
    // joined by plain concatenation.
    return "11 11 01 01 00 ";
}
QString repeatedStart()
{
    // Data is raised while the clock is low, then the clock rises, and only then does data fall.
    // The decoder thus sees one more clock rise with data high before the start, and has to drop
    // it along with any bits collected so far.
    return "10 10 11 11 01 01 00 ";
}
QString stop()
{
    // Data is held low before the clock rises, so that its later rise happens under a high clock.
    // That clock rise looks like the beginning of a 0 bit until data moves, which is why the event
    // scripts write a stop as "r0 P".
    return "00 00 01 01 11 11 ";
}
QString bit(int b)
{
    // Data set with the clock low, clock high, clock falling.
    const QString d = QString::number(b);
    // Four samples of three characters each, so a bit is 12 characters of script; the filter tests
    // cut scripts by that count. Data keeps its level from before the clock rises until after it
    // falls, so a bit can never hold a start or stop. For b = 1 this gives "10 11 11 10".
    return d + "0 " + d + "1 " + d + "1 " + d + "0 ";
}
QString byteBits(int value, int ack)
{
    // Nine clocks: the value from bit 7 down to bit 0, then the acknowledge, where 0 acknowledges
    // and 1 does not. The expected streams hold only the value, so a byte decodes to the same
    // entry with either acknowledge level.
    QString s;
    for (int b = 7; b >= 0; --b) {
        s += bit((value >> b) & 1);
    }
    return s + bit(ack);
}

// The stream of the rendering example: A0 00 , A1 55 ; 40 0A ;
std::vector<uint8_t> workedExample()
{
    // The leading "11 11" matches the level a new decoder assumes, so it produces no event. The
    // two transfers cover a data byte 00, which the stream doubles to 00 00, a repeated start, two
    // stops and bytes with both acknowledge levels.
    return levels("11 11 " + start() + byteBits(0xA0, 0) + byteBits(0x00, 0) + repeatedStart() +
                  byteBits(0xA1, 0) + byteBits(0x55, 1) + stop() + start() + byteBits(0x40, 0) +
                  byteBits(0x0A, 1) + stop() + "11 11");
}

// Event scripts for the assembler: S start, P stop, r0/r1 clock rise with data
// low/high, f0/f1 clock fall from SclHighOnly/BothHigh, and bXX / nXX a byte
// XX with an acknowledge / without.
void putEvents(BusDecoder& d, const QString& script)
{
    // The events go straight to the assembler, without passing through the line states, so a
    // script can hold orders that real levels could not give, such as a stop right after a clock
    // rise with data high. The caller has to set an output buffer first, with room for what the
    // script produces.
    for (const QString& t : script.split(' ', Qt::SkipEmptyParts)) {
        if (t == "S") {
            d.putEvent(BusDecoder::StartCondition);
        } else if (t == "P") {
            d.putEvent(BusDecoder::StopCondition);
        } else if (t == "r0") {
            d.putEvent(BusDecoder::ClockRiseLow);
        } else if (t == "r1") {
            d.putEvent(BusDecoder::ClockRiseHigh);
        } else if (t == "f0") {
            d.putEvent(BusDecoder::ClockFallLow);
        } else if (t == "f1") {
            d.putEvent(BusDecoder::ClockFallHigh);
        } else if (t[0] == 'b' || t[0] == 'n') {
            const int value = t.mid(1).toInt(nullptr, 16);
            // Nine clocks, each a rise and a fall at the same data level. Steps 8 to 1 send bits 7
            // to 0 and step 0 sends the acknowledge: low for 'b', high for 'n'. For bA0 the levels
            // are 1 0 1 0 0 0 0 0 and then 0.
            for (int i = 8; i >= 0; --i) {
                const int v = i > 0 ? (value >> (i - 1)) & 1 : (t[0] == 'n');
                d.putEvent(v ? BusDecoder::ClockRiseHigh : BusDecoder::ClockRiseLow);
                d.putEvent(v ? BusDecoder::ClockFallHigh : BusDecoder::ClockFallLow);
            }
        } else {
            QFAIL(qPrintable("bad event script token " + t));
        }
    }
}

// A bit sent with the data line toggling while the clock is low before it is
// set: changes that the decoder must skip without losing the level.
QString noisyBit(int b)
{
    // The wrong level comes first and again just before the right one, so a decoder that sampled
    // data at any earlier change would go wrong. For b = 1 the samples are "00 10 00 10 11 10":
    // four with the clock low, and the data level at the rise is the one that counts.
    const QString d = QString::number(b);
    const QString n = QString::number(1 - b);
    return n + "0 " + d + "0 " + n + "0 " + d + "0 " + d + "1 " + d + "0 ";
}
QString noisyByte(int value, int ack)
{
    // The same bit order as byteBits(), but six samples a bit instead of four, so a byte with its
    // acknowledge takes 54 samples.
    QString s;
    for (int b = 7; b >= 0; --b) {
        s += noisyBit((value >> b) & 1);
    }
    return s + noisyBit(ack);
}

// Consecutive repeats dropped: every sample a change of the lines.
std::vector<uint8_t> changesOnly(const std::vector<uint8_t>& samples)
{
    // Whole bytes are compared, not just the two lines. It therefore has to run before the other
    // pins are set moving, or samples with equal line levels would be kept as different ones.
    std::vector<uint8_t> out;
    for (uint8_t s : samples) {
        if (out.empty() || out.back() != s) {
            out.push_back(s);
        }
    }
    return out;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot named like a test with _data added runs before it and fills its table; the test then runs
// once for each row and reads the row with QFETCH. The column types and the types streamed into a
// row must agree. As the class is defined in a source file, its moc output has to be included at
// the end.
class TestBusDecoder : public QObject
{
    Q_OBJECT

private slots:
    void lineStepTable_data();
    void lineStepTable();
    void putLevelsKeepsSymbolInStep();
    void assembler_data();
    void assembler();
    void unchangedBlockWritesNothing();
    void firstSample_data();
    void firstSample();
    void simultaneousEdges_data();
    void simultaneousEdges();
    void samePinForBothLines();
    void worstCaseStreamFitsItsBuffer_data();
    void worstCaseStreamFitsItsBuffer();
    void transferSplitAtEveryPoint_data();
    void transferSplitAtEveryPoint();
    void repeatedStartDropsPartialByte();
    void stopDropsUnfinishedByte();
    void resetBeginsANewStream_data();
    void resetBeginsANewStream();
    void fastMatchesReferenceOnRandomStreams_data();
    void fastMatchesReferenceOnRandomStreams();
    void fastMatchesReferenceOnTraffic_data();
    void fastMatchesReferenceOnTraffic();
    void eventsAtEveryChunkPosition_data();
    void eventsAtEveryChunkPosition();
    void filterWidthFromRate_data();
    void filterWidthFromRate();
    void filterIgnoresShortPulses_data();
    void filterIgnoresShortPulses();
    void filteredFastMatchesReference_data();
    void filteredFastMatchesReference();
};

void TestBusDecoder::lineStepTable_data()
{
    // The rows are the 12 pairs in which at least one line changes, three from each of the four
    // states. The unary plus turns an enumerator into an int, which the int columns require. Where
    // both lines change at once the clock edge decides: a rise takes the new data level, a fall
    // the one from before.
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<int>("event");
    QTest::addColumn<int>("next");
    using D = BusDecoder;
    QTest::newRow("both low, clock rises")
        << +D::BothLow << 0 << 1 << +D::ClockRiseLow << +D::SclHighOnly;
    QTest::newRow("both low, data rises")
        << +D::BothLow << 1 << 0 << +D::NoEvent << +D::SdaHighOnly;
    QTest::newRow("both low, both rise")
        << +D::BothLow << 1 << 1 << +D::ClockRiseHigh << +D::BothHigh;
    QTest::newRow("data high, data falls")
        << +D::SdaHighOnly << 0 << 0 << +D::NoEvent << +D::BothLow;
    QTest::newRow("data high, clock rises as data falls")
        << +D::SdaHighOnly << 0 << 1 << +D::ClockRiseLow << +D::SclHighOnly;
    QTest::newRow("data high, clock rises")
        << +D::SdaHighOnly << 1 << 1 << +D::ClockRiseHigh << +D::BothHigh;
    QTest::newRow("clock high, clock falls")
        << +D::SclHighOnly << 0 << 0 << +D::ClockFallLow << +D::BothLow;
    // Data was low while the clock was high, so the fall reports a low bit although data is
    // already high in this sample. Taking the new level here would turn a 0 bit into a 1.
    QTest::newRow("clock high, clock falls as data rises")
        << +D::SclHighOnly << 1 << 0 << +D::ClockFallLow << +D::SdaHighOnly;
    QTest::newRow("clock high, data rises: stop")
        << +D::SclHighOnly << 1 << 1 << +D::StopCondition << +D::BothHigh;
    QTest::newRow("both high, both fall")
        << +D::BothHigh << 0 << 0 << +D::ClockFallHigh << +D::BothLow;
    QTest::newRow("both high, clock falls")
        << +D::BothHigh << 1 << 0 << +D::ClockFallHigh << +D::SdaHighOnly;
    QTest::newRow("both high, data falls: start")
        << +D::BothHigh << 0 << 1 << +D::StartCondition << +D::SclHighOnly;
}

void TestBusDecoder::lineStepTable()
{
    QFETCH(int, state);
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(int, event);
    QFETCH(int, next);
    // lineStep is called on the class, without a decoder, so the result depends on nothing but the
    // state and the two levels passed in.
    const BusDecoder::LineStep step =
        BusDecoder::lineStep(static_cast<BusDecoder::LineState>(state), sda, scl);
    QCOMPARE(step.event, event);
    QCOMPARE(int(step.next), next);
}

void TestBusDecoder::putLevelsKeepsSymbolInStep()
{
    // Every one of the 16 (from, to) pairs, reached through putLevels.
    for (int from = 0; from < 4; ++from) {
        // The numbers count data as 1 and clock as 2, which is also the numeric value expected of
        // the line state: 2 is clock high with data low. The recorded symbol holds the same two
        // levels as 0x40 for data and 0x20 for clock, so state 3 must give 0x60 and state 2 must
        // give 0x20. The four pairs with from equal to to check that a repeated level keeps both.
        for (int to = 0; to < 4; ++to) {
            BusDecoder d;
            d.setOutput(nullptr);
            d.putLevels(from & 1, from >> 1);
            d.putLevels(to & 1, to >> 1);
            QCOMPARE(int(d.lineState()), to);
            QCOMPARE(d.recordedSymbol(), (to & 1) * 0x40 + (to >> 1) * 0x20);
        }
    }
}

void TestBusDecoder::assembler_data()
{
    // In the expected streams a start is 00 13, a stop is 00 14 and a data byte 00 is doubled.
    // Data bytes 13 and 14 need no mark, since they mean start and stop only after a single 00.
    // The end state shows what the assembler would do with the next event, which the stream alone
    // cannot tell.
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("endState");

    using D = BusDecoder;
    QTest::newRow("address acknowledged") << "S f0 bA0 r0 P"
                                          << "00 13 A0 00 14" << +D::Idle;
    QTest::newRow("address not acknowledged") << "S f0 nA0 r0 P"
                                              << "00 13 A0 00 14" << +D::Idle;
    QTest::newRow("data byte 00") << "S f0 b00 r0 P"
                                  << "00 13 00 00 00 14" << +D::Idle;
    QTest::newRow("data bytes 13 and 14 stand alone") << "S f0 b13 b14 r0 P"
                                                      << "00 13 13 14 00 14" << +D::Idle;
    QTest::newRow("start then stop") << "S P"
                                     << "00 13 00 14" << +D::Idle;
    // The eight bits spell A0, and the last r0 is the rise of a ninth clock that never falls. A
    // byte is written only once its ninth clock is complete, so the stop discards it.
    QTest::newRow("eight bits then stop: byte dropped")
        << "S f0 r1 f1 r0 f0 r1 f1 r0 f0 r0 f0 r0 f0 r0 f0 r0 f0 r0 P"
        << "00 13 00 14" << +D::Idle;
    QTest::newRow("repeated start after three bits")
        << "S f0 r1 f1 r0 f0 r1 f1 r1 S f0 bA1 b55 r0 P"
        << "00 13 00 13 A1 55 00 14" << +D::Idle;
    QTest::newRow("clocks before the first start are ignored")
        << "r1 f1 r0 f0 r1 f1 P f0 f1 S f0 b42"
        << "00 13 42" << +D::AwaitClock;
    // The clocks after the stop are eight 1 bits and a low acknowledge, which would be a whole
    // byte FF inside a transfer. None of it may reach the stream, nor shift the bits of the 02
    // that follows the next start.
    QTest::newRow("clocks between stop and start are ignored")
        << "S f0 b01 r0 P r1 f1 r1 f1 r1 f1 r1 f1 r1 f1 r1 f1 r1 f1 r1 f1 r0 f0 S f0 b02"
        << "00 13 01 00 14 00 13 02" << +D::AwaitClock;
    QTest::newRow("idle ignores everything but a start") << "P r0 r1 f0 f1"
                                                         << "" << +D::Idle;
    QTest::newRow("clock fall after start is ignored") << "S f1 f0 f1"
                                                       << "00 13" << +D::AwaitClock;
    // After a 0 bit is clocked, data is low under a high clock and can only rise, so a stop is
    // possible and a start is not. After a 1 bit it is the other way round. The assembler ignores
    // the event that cannot follow, and this row and the next pin that down.
    QTest::newRow("zero bit ignores start and rises") << "S f0 r0 S r0 r1 f1"
                                                      << "00 13" << +D::ZeroBit;
    QTest::newRow("one bit ignores stop and rises") << "S f0 r1 P r0 r1 f0"
                                                    << "00 13" << +D::OneBit;
    QTest::newRow("await clock ignores a start") << "S f0 S"
                                                 << "00 13" << +D::AwaitClock;
    QTest::newRow("stop while a zero bit is clocked") << "S f0 r0 P"
                                                      << "00 13 00 14" << +D::Idle;
}

void TestBusDecoder::assembler()
{
    QFETCH(QString, events);
    QFETCH(QString, stream);
    QFETCH(int, endState);
    BusDecoder d;
    // The length is compared before the buffer is cut to the expected size, so a stream that is
    // too long or too short fails on its length first. The 0xCD filling makes a byte that was
    // counted but not written stand out.
    std::vector<uint8_t> out(256, 0xCD);
    d.setOutput(out.data());
    putEvents(d, events);
    const std::vector<uint8_t> expected = hex(qPrintable(stream));
    QCOMPARE(d.writePosition(), int(expected.size()));
    out.resize(expected.size());
    QCOMPARE(bytes(out), bytes(expected));
    QCOMPARE(int(d.assemblerState()), endState);
}

void TestBusDecoder::unchangedBlockWritesNothing()
{
    // The first block leaves the lines mid-byte (clock high, data low) with
    // the other pins moving; a block repeating that level changes nothing.
    BusDecoder d;
    // The trailing "01" raises the clock for a third bit while data is low, so the decoder holds
    // two finished bits and one under way. That is more state to lose than an idle bus would have.
    std::vector<uint8_t> first = levels(start() + bit(1) + bit(0) + "01");
    std::vector<uint8_t> stream(morvek::probe::MaxStreamBytesPerBlock);
    d.decodeBlock(first.data(), int(first.size()), stream.data(), 0, 1);
    const BusDecoder before = d;
    std::vector<uint8_t> same(morvek::probe::BlockSize);
    for (size_t i = 0; i < same.size(); ++i) {
        // The mask clears bits 0 and 1 and the or sets the clock, so the two lines stay at "01"
        // while the upper six bits vary from sample to sample. A decoder that compared whole bytes
        // would take these for changes.
        same[i] = static_cast<uint8_t>((i * 37) & 0xFC) | 0x02;
    }
    QCOMPARE(d.decodeBlock(same.data(), int(same.size()), stream.data(), 0, 1), 0);
    QVERIFY(d == before);
    QCOMPARE(d.decodeBlockReference(same.data(), int(same.size()), stream.data(), 0, 1), 0);
    QVERIFY(d == before);
}

void TestBusDecoder::firstSample_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("state");
    // A new decoder assumes that both lines are high, so the first sample is already judged as a
    // change from that. "01" then is data falling under a high clock, a start, while "00" is a
    // clock fall, which means nothing outside a transfer.
    QTest::newRow("both high: idle bus assumed") << "11"
                                                 << "" << +BusDecoder::Idle;
    QTest::newRow("data low, clock high: start") << "01"
                                                 << "00 13" << +BusDecoder::AwaitClock;
    QTest::newRow("both low: clock fall, outside a transfer") << "00"
                                                              << "" << +BusDecoder::Idle;
}

void TestBusDecoder::firstSample()
{
    QFETCH(QString, sample);
    QFETCH(QString, stream);
    QFETCH(int, state);
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QCOMPARE(bytes(decodeAll(d, levels(sample), 0, 1, path)), bytes(hex(qPrintable(stream))));
        QCOMPARE(int(d.assemblerState()), state);
    }
}

void TestBusDecoder::simultaneousEdges_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("bitCounter");
    using D = BusDecoder;
    // Inside a transfer, so that a misread start or stop would show.
    QTest::newRow("clock falls as data rises: a 0 bit, not a stop")
        << "11 01 00 01 10"
        << "00 13" << +D::AwaitClock << 1;
    // Data rises to 1 with the clock low, then "01" drops it in the sample where the clock rises.
    // The bit is 0 and still under way: it is counted when the clock falls, so the counter stays 0
    // here, while the rows that end with a clock fall expect 1.
    QTest::newRow("clock rises as data falls: a 0 bit clocked, not a start")
        << "11 01 00 10 01"
        << "00 13" << +D::ZeroBit << 0;
    QTest::newRow("both rise from both low: a 1 bit clocked") << "11 01 00 11"
                                                              << "00 13" << +D::OneBit << 0;
    QTest::newRow("both fall from both high: a 1 bit taken") << "11 01 00 11 00"
                                                             << "00 13" << +D::AwaitClock << 1;
    QTest::newRow("data rises with clock high after a 0 bit: stop")
        << "11 01 00 01 11"
        << "00 13 00 14" << +D::Idle << 0;
    QTest::newRow("data falls with clock high after a 1 bit: repeated start")
        << "11 01 00 10 11 01"
        << "00 13 00 13" << +D::AwaitClock << 0;
    QTest::newRow("data changes with clock low: nothing") << "11 01 00 10 00 10 00"
                                                          << "00 13" << +D::AwaitClock << 0;
}

void TestBusDecoder::simultaneousEdges()
{
    QFETCH(QString, script);
    QFETCH(QString, stream);
    QFETCH(int, state);
    QFETCH(int, bitCounter);
    // Each script fits in one block, so this checks the edge rules alone. The bit counter is
    // compared as well, because a bit taken wrongly at the end would not show in the stream until
    // its byte was complete.
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QCOMPARE(bytes(decodeAll(d, levels(script), 0, 1, path)), bytes(hex(qPrintable(stream))));
        QCOMPARE(int(d.assemblerState()), state);
        QCOMPARE(d.bitCounter(), bitCounter);
    }
}

void TestBusDecoder::samePinForBothLines()
{
    // With one pin for both lines the levels are equal in every sample, so only "00" and "11"
    // occur. Both edges then come together and count as clock edges, never as a start or stop, and
    // the assembler cannot leave Idle. The fixed seed gives the same samples on every run.
    std::mt19937 random(7);
    std::vector<uint8_t> samples(20000);
    for (uint8_t& s : samples) {
        s = static_cast<uint8_t>(random());
    }
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QVERIFY(decodeAll(d, samples, 3, 3, path, 1000).empty());
        QCOMPARE(int(d.assemblerState()), int(BusDecoder::Idle));
        QVERIFY(d.lineState() == BusDecoder::BothLow || d.lineState() == BusDecoder::BothHigh);
    }
}

void TestBusDecoder::worstCaseStreamFitsItsBuffer_data()
{
    QTest::addColumn<bool>("fast");
    QTest::newRow("fast path") << true;
    QTest::newRow("reference path") << false;
}

void TestBusDecoder::worstCaseStreamFitsItsBuffer()
{
    // Data toggling on every sample while the clock stays high: a start or a
    // stop per sample, two stream bytes each, for two blocks in a row.
    QFETCH(bool, fast);
    constexpr int block = morvek::probe::BlockSize;
    constexpr int guard = 4096;
    std::vector<uint8_t> samples(block);
    for (int i = 0; i < block; ++i) {
        // Bit 1 holds the clock high and bit 0 alternates, low on even samples and high on odd
        // ones. Sample 0 is therefore a start after a high level and sample 1 a stop. The block
        // length is even, so the second block also begins with a start. Bits 4 to 6 only add
        // movement on other pins.
        samples[i] = static_cast<uint8_t>(0x02 | ((i & 1) ? 0x01 : 0x00) | (i % 7) << 4);
    }
    BusDecoder d;
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> stream(BusDecoder::maxStreamBytes(block) + guard, 0xCD);
        const int n = fast ? d.decodeBlock(samples.data(), block, stream.data(), 0, 1)
                           : d.decodeBlockReference(samples.data(), block, stream.data(), 0, 1);
        // Two stream bytes a sample for 92160 samples. The plain number pins the block size
        // itself, and the next line ties the same number to the bound that callers use to size
        // their buffers.
        QCOMPARE(n, 184320);
        QCOMPARE(n, BusDecoder::maxStreamBytes(block));
        // Each pair of samples gives four bytes, 00 13 for the start and 00 14 for the stop. The
        // guard after the stream must still hold its filling, which shows that even the fullest
        // block writes nothing past its bound.
        for (int i = 0; i < n; i += 4) {
            if (stream[i] != 0 || stream[i + 1] != 0x13 || stream[i + 2] != 0 ||
                stream[i + 3] != 0x14) {
                QFAIL(qPrintable(QString("wrong entry at %1").arg(i)));
            }
        }
        for (int i = n; i < n + guard; ++i) {
            QCOMPARE(stream[i], uint8_t(0xCD));
        }
    }
}

void TestBusDecoder::transferSplitAtEveryPoint_data()
{
    QTest::addColumn<bool>("fast");
    QTest::newRow("fast path") << true;
    QTest::newRow("reference path") << false;
}

void TestBusDecoder::transferSplitAtEveryPoint()
{
    QFETCH(bool, fast);
    const std::vector<uint8_t> samples = workedExample();
    BusDecoder whole;
    // The reference path gives the expected stream and the final state, and the stream is also
    // checked against bytes written out by hand, so the two paths cannot pass by sharing an error.
    const std::vector<uint8_t> expected = decodeAll(whole, samples, 0, 1, Path::Reference);
    QCOMPARE(bytes(expected), bytes(hex("00 13 A0 00 00 00 13 A1 55 00 14 00 13 40 0A 00 14")));

    const int n = int(samples.size());
    std::vector<uint8_t> stream(2 * samples.size());
    // The split runs from 0 to n inclusive, so at both ends one of the two blocks is empty and
    // must change nothing. The buffer is sized for the whole transfer and is reused, which works
    // because each part is copied out before the next call overwrites it.
    for (int split = 0; split <= n; ++split) {
        BusDecoder d;
        std::vector<uint8_t> got;
        for (auto [from, to] : {std::pair{0, split}, std::pair{split, n}}) {
            const int w =
                fast
                    ? d.decodeBlock(samples.data() + from, to - from, stream.data(), 0, 1)
                    : d.decodeBlockReference(samples.data() + from, to - from, stream.data(), 0, 1);
            got.insert(got.end(), stream.begin(), stream.begin() + w);
        }
        if (got != expected) {
            QFAIL(qPrintable(QString("split at sample %1 decodes differently").arg(split)));
        }
        // Equal state matters beyond equal output: a bit count or line level that differed here
        // would only show in a later block.
        QVERIFY(d == whole);
    }
}

void TestBusDecoder::repeatedStartDropsPartialByte()
{
    // Three bits, 1 0 1, are cut off by the repeated start, whose own clock rise adds a fourth
    // that is never completed. If they were kept, the bits of A1 would be shifted. The rendered
    // text shows the second start as a comma although no byte came before it.
    const std::vector<uint8_t> samples =
        levels(start() + bit(1) + bit(0) + bit(1) + repeatedStart() + byteBits(0xA1, 0) +
               byteBits(0x07, 1) + stop());
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QCOMPARE(bytes(decodeAll(d, samples, 0, 1, path)), bytes(hex("00 13 00 13 A1 07 00 14")));
    }
    QCOMPARE(decodeText(samples, 0, 1), std::string(", A1 07 ;\n"));
}

void TestBusDecoder::stopDropsUnfinishedByte()
{
    // After 50, eight 1 bits are clocked but no acknowledge. "10 00" brings data down while the
    // clock is low, so that stop() can raise it again. The clock rise in stop() is the ninth of
    // the byte, but it has no fall before the stop, so FF is not written.
    QString s = start() + byteBits(0x50, 0);
    for (int b = 7; b >= 0; --b) {
        s += bit((0xFF >> b) & 1);
    }
    const std::vector<uint8_t> samples = levels(s + "10 00 " + stop());
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QCOMPARE(bytes(decodeAll(d, samples, 0, 1, path)), bytes(hex("00 13 50 00 14")));
    }
}

void TestBusDecoder::resetBeginsANewStream_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("stream");
    // The first capture stopped after four bits of a byte; the bus went on.
    QString rest;
    // These are the low four bits of C5, and the capture before the reset ended after 1 1 0 0, its
    // high four. A decoder that kept its count would join them, see the acknowledge and write C5,
    // so an empty stream proves that the reset dropped them.
    for (int b = 3; b >= 0; --b) {
        rest += bit((0xC5 >> b) & 1);
    }
    QTest::newRow("the cut byte is not completed") << "00 00 00 " + rest + bit(0) + stop() << "";
    // Listening resumes with the clock high over a data bit of 0: no start.
    QTest::newRow("data low under a high clock is no start")
        << "01 01 00 " + byteBits(0x5A, 0) + stop() << "";
    QTest::newRow("the next start is seen")
        << "01 01 00 " + byteBits(0x5A, 0) + stop() + start() + byteBits(0xA0, 0) + stop()
        << "00 13 A0 00 14";
    QTest::newRow("a repeated start opens a transfer")
        << "00 00 " + byteBits(0x5A, 0) + repeatedStart() + byteBits(0xA1, 0) + stop()
        << "00 13 A1 00 14";
}

void TestBusDecoder::resetBeginsANewStream()
{
    QFETCH(QString, after);
    QFETCH(QString, stream);
    const std::vector<uint8_t> before = levels(start() + bit(1) + bit(1) + bit(0) + bit(0));
    const std::vector<uint8_t> next = levels(after);
    for (Path path : {Path::Fast, Path::Reference}) {
        BusDecoder d;
        QCOMPARE(bytes(decodeAll(d, before, 0, 1, path)), bytes(hex("00 13")));
        QCOMPARE(d.bitCounter(), 4);
        // The levels come from the first sample of the new capture, data and then clock, so that
        // sample is no change and raises no event. If both lines were assumed high instead, a
        // capture beginning with "01" would open with a false start.
        d.reset(next[0] & 1, next[0] >> 1 & 1);
        QCOMPARE(int(d.assemblerState()), int(BusDecoder::Idle));
        QCOMPARE(bytes(decodeAll(d, next, 0, 1, path)), bytes(hex(qPrintable(stream))));
    }
}

void TestBusDecoder::fastMatchesReferenceOnRandomStreams_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("seed");
    // The kinds differ in how often samples change. Kind 0 draws a new byte each time, kind 1
    // about one time in four, and kind 2 about one time in 200 apart from a burst in the first 20
    // of every 500 samples. Kind 3 moves the other pins constantly and redraws the two lines about
    // one time in five.
    QTest::newRow("uniform bytes") << 0 << 1u;
    QTest::newRow("runs of random length") << 1 << 2u;
    QTest::newRow("long idle runs with bursts") << 2 << 3u;
    QTest::newRow("two pins only, noisy others") << 3 << 4u;
}

void TestBusDecoder::fastMatchesReferenceOnRandomStreams()
{
    QFETCH(int, kind);
    QFETCH(uint, seed);
    std::mt19937 random(seed);
    BusDecoder fastDecoder;
    BusDecoder referenceDecoder;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    for (int round = 0; round < 300; ++round) {
        // Every tenth round may draw a length of 0, so empty blocks come between full ones; the
        // other rounds have at least one sample. Both decoders live through all rounds, so a
        // difference in carried state would also show up in later blocks.
        const int length = int(random() % 3000) + (round % 10 == 0 ? 0 : 1);
        std::vector<uint8_t> block(length);
        uint8_t current = static_cast<uint8_t>(random());
        for (int i = 0; i < length; ++i) {
            switch (kind) {
            case 0:
                current = static_cast<uint8_t>(random());
                break;
            case 1:
                if (random() % 4 == 0) {
                    current = static_cast<uint8_t>(random());
                }
                break;
            case 2:
                if (random() % 200 == 0 || (i % 500 < 20 && random() % 2)) {
                    current = static_cast<uint8_t>(random());
                }
                break;
            default:
                current = static_cast<uint8_t>((random() & 0xFC) |
                                               (random() % 5 == 0 ? random() & 3 : current & 3));
                break;
            }
            block[i] = current;
        }
        // Pins may change between blocks, including to one pin for both.
        const int sda = kind == 3 ? 0 : int(random() % 8);
        // About one round in six uses the same pin for both lines on purpose, on top of the chance
        // matches. Kind 3 stays on pins 0 and 1, the two lines its samples are built around.
        const int scl = kind == 3 ? 1 : (random() % 6 == 0 ? sda : int(random() % 8));
        a.assign(2 * length + 64, 0xCD);
        b.assign(2 * length + 64, 0xCD);
        const int na = fastDecoder.decodeBlock(block.data(), length, a.data(), sda, scl);
        const int nb =
            referenceDecoder.decodeBlockReference(block.data(), length, b.data(), sda, scl);
        QCOMPARE(na, nb);
        if (!std::equal(a.begin(), a.begin() + na, b.begin())) {
            QFAIL(qPrintable(QString("round %1: streams differ").arg(round)));
        }
        // Bytes past the stream's length are scratch, but nothing lands
        // beyond the worst-case size.
        for (int k = 2 * length; k < 2 * length + 64; ++k) {
            QCOMPARE(a[k], uint8_t(0xCD));
        }
        QVERIFY(fastDecoder == referenceDecoder);
    }
}

void TestBusDecoder::fastMatchesReferenceOnTraffic_data()
{
    QTest::addColumn<double>("busHz");
    QTest::addColumn<bool>("saturated");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("100 kHz saturated, probe blocks") << 100e3 << true << morvek::probe::BlockSize;
    QTest::newRow("400 kHz, odd blocks") << 400e3 << false << 4099;
    QTest::newRow("400 kHz saturated, tiny blocks") << 400e3 << true << 7;
}

void TestBusDecoder::fastMatchesReferenceOnTraffic()
{
    QFETCH(double, busHz);
    QFETCH(bool, saturated);
    QFETCH(int, blockSize);
    morvek::sim::TrafficOptions options;
    options.busHz = busHz;
    options.saturated = saturated;
    options.sdaBit = 6;
    options.sclBit = 3;
    options.seed = 99;
    morvek::sim::TrafficSource source(options);
    std::vector<uint8_t> samples(3 * morvek::probe::BlockSize);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The source is read at evenly spaced times 5, 18, 31 and so on. The pins given in its
        // options, 6 for data and 3 for clock, have to match those passed to the decoders below.
        samples[i] = source.levelsAt(5 + 13 * uint64_t(i));
    }
    BusDecoder fast;
    BusDecoder reference;
    const std::vector<uint8_t> a = decodeAll(fast, samples, 6, 3, Path::Fast, blockSize);
    const std::vector<uint8_t> b = decodeAll(reference, samples, 6, 3, Path::Reference, blockSize);
    // Two empty streams would also be equal, so this makes sure that real traffic was decoded
    // before the paths are compared.
    QVERIFY(a.size() > 1000);
    QCOMPARE(bytes(a), bytes(b));
    QVERIFY(fast == reference);
}

void TestBusDecoder::eventsAtEveryChunkPosition_data()
{
    QTest::addColumn<bool>("dense");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("two samples per phase, one block") << false << 100000;
    QTest::newRow("two samples per phase, 65-sample blocks") << false << 65;
    QTest::newRow("a change per sample, one block") << true << 100000;
    QTest::newRow("a change per sample, 64-sample blocks") << true << 64;
    QTest::newRow("a change per sample, 63-sample blocks") << true << 63;
    QTest::newRow("a change per sample, single samples") << true << 1;
}

void TestBusDecoder::eventsAtEveryChunkPosition()
{
    // The fast path takes samples in fixed chunks and the changes in each two
    // at a time, skipping idle chunks and data changes while the clock is
    // low. Moving one transfer through every offset puts each event at every
    // place in a chunk, first or odd one out, with sparse and dense stretches
    // meeting at every boundary; stream buffers are exactly the block's bound.
    QFETCH(bool, dense);
    QFETCH(int, blockSize);
    std::vector<uint8_t> body = workedExample();
    const std::vector<uint8_t> noisy =
        levels("11 01 00 " + noisyByte(0x00, 0) + noisyByte(0x5A, 1) +
               "01 11 01 11 01 11 01 11 01 00 " + noisyByte(0xFF, 0) + "00 01 11 11");
    body.insert(body.end(), noisy.begin(), noisy.end());
    if (dense) {
        // Repeats carry no events, so the dense form must decode to the same stream as the sparse
        // one and the expected bytes below serve both. This comes before the other pins are
        // changed, while equal levels still mean equal bytes.
        body = changesOnly(body);
    }
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] ^= static_cast<uint8_t>((i * 37) & 0xFC); // other pins moving
    }
    constexpr int guard = 8;
    for (int offset = 0; offset < 130; ++offset) {
        // The 0xFF samples in front are the idle level that a new decoder assumes, so they move
        // the transfer along without adding events. Offsets 0 to 129 cover every position in two
        // stretches of 64 samples and go a little beyond.
        std::vector<uint8_t> samples(size_t(offset), 0xFF);
        samples.insert(samples.end(), body.begin(), body.end());
        BusDecoder reference;
        const std::vector<uint8_t> expected =
            decodeAll(reference, samples, 0, 1, Path::Reference, samples.size());
        // The hand-written bytes need checking only once, since idle samples in front do not
        // change the stream. The first 17 belong to the worked example. The rest is the noisy
        // transfer, with four more starts and stops from data toggling under a high clock before
        // the byte FF.
        if (offset == 0) {
            QCOMPARE(bytes(expected).left(17),
                     bytes(hex("00 13 A0 00 00 00 13 A1 55 00 14 00 13 40 0A 00 14")));
            QCOMPARE(bytes(expected).mid(17),
                     bytes(hex("00 13 00 00 5A 00 14 00 13 00 14 00 13 00 14 00 13 00 14 00 13 FF "
                               "00 14")));
        }
        BusDecoder fast;
        std::vector<uint8_t> got;
        for (size_t at = 0; at < samples.size(); at += size_t(blockSize)) {
            const int n = int(std::min(size_t(blockSize), samples.size() - at));
            // A new buffer for each block, sized to that block's own length, so a write past the
            // bound of a short block lands in its guard. With a single sample the bound is 2 bytes
            // and the guard follows at once.
            std::vector<uint8_t> stream(size_t(BusDecoder::maxStreamBytes(n)) + guard, 0xCD);
            const int w = fast.decodeBlock(samples.data() + at, n, stream.data(), 0, 1);
            got.insert(got.end(), stream.begin(), stream.begin() + w);
            for (size_t k = stream.size() - guard; k < stream.size(); ++k) {
                if (stream[k] != 0xCD) {
                    QFAIL(qPrintable(QString("offset %1: write past the bound").arg(offset)));
                }
            }
        }
        if (got != expected) {
            QFAIL(qPrintable(QString("offset %1 decodes differently").arg(offset)));
        }
        QVERIFY(fast == reference);
    }
}

void TestBusDecoder::filterWidthFromRate_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("minPulse");
    QTest::addColumn<int>("samples");
    // The width is the pulse length in sample periods, rounded up, because a pulse can be seen in
    // that many samples. At 24 MS/s 50 ns is 1.2 periods and gives 2, at 12 MS/s it is 0.6 and
    // gives 1, and 3000 ns gives 72. One period exactly must stay 1, so the division's rounding
    // may not push it to 2.
    const double none = BusDecoder::DefaultMinPulse;
    QTest::newRow("923 kS/s: off by default") << BusDecoder::IoLoopRate << none << 0;
    QTest::newRow("923 kS/s: off even when asked") << BusDecoder::IoLoopRate << 5000.0 << 0;
    QTest::newRow("4 MS/s: off by default") << 4e6 << none << 0;
    QTest::newRow("8 MS/s: off by default") << 8e6 << none << 0;
    QTest::newRow("12 MS/s: one sample by default") << 12e6 << none << 1;
    QTest::newRow("24 MS/s: one sample by default") << 24e6 << none << 1;
    QTest::newRow("24 MS/s, 0 ns: off") << 24e6 << 0.0 << 0;
    QTest::newRow("24 MS/s, 50 ns: may span two samples") << 24e6 << 50.0 << 2;
    QTest::newRow("12 MS/s, 50 ns: one sample") << 12e6 << 50.0 << 1;
    QTest::newRow("12 MS/s, one period exactly") << 12e6 << 1e9 / 12e6 << 1;
    QTest::newRow("4 MS/s, 50 ns when asked") << 4e6 << 50.0 << 1;
    QTest::newRow("1 MS/s, 2000 ns") << 1e6 << 2000.0 << 2;
    QTest::newRow("24 MS/s, a wider filter than a chunk") << 24e6 << 3000.0 << 72;
}

void TestBusDecoder::filterWidthFromRate()
{
    QFETCH(double, rate);
    QFETCH(double, minPulse);
    QFETCH(int, samples);
    BusDecoder d;
    QCOMPARE(d.sampleRate(), BusDecoder::IoLoopRate);
    QCOMPARE(d.filterSamples(), 0);
    // The rate is set before the pulse length, since the width depends on both. The static
    // function must agree with the member for the same two values.
    QVERIFY(d.setSampleRate(rate));
    QVERIFY(d.setMinPulse(minPulse));
    QCOMPARE(d.filterSamples(), samples);
    QCOMPARE(BusDecoder::filterSamplesFor(rate, minPulse), samples);
    // The width follows the rate; refused values change nothing.
    QVERIFY(!d.setSampleRate(0.0));
    QVERIFY(!d.setSampleRate(-24e6));
    // A pulse length this large is refused at rates that are filtered. Below the lowest filtered
    // rate it is accepted, because the filter is off there whatever the length, so the width
    // compared afterwards is unchanged in either case.
    QCOMPARE(d.setMinPulse(1e12), rate < BusDecoder::MinFilteredRate);
    QCOMPARE(d.sampleRate(), rate);
    QCOMPARE(d.filterSamples(), samples);
    QVERIFY(d.setSampleRate(BusDecoder::IoLoopRate));
    QCOMPARE(d.filterSamples(), 0);
}

void TestBusDecoder::filterIgnoresShortPulses_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("samples");
    QTest::addColumn<QString>("stream");
    // A transfer of the byte 80 with a pulse in its first bit's low phase,
    // every other sample of the script held `k` times.
    const auto around = [](const QString& pulse, int k) {
        // The base is a start and then data high with the clock low, the place where the pulse
        // goes in. The pulse itself is not repeated k times, so its length in samples is exactly
        // what the row writes.
        QString base;
        for (const QString& level : (start() + "10 10").split(' ', Qt::SkipEmptyParts)) {
            base += QString(level + ' ').repeated(k);
        }
        // The first bit is a 1, followed by seven 0 bits: a sample takes three characters, so 3 *
        // 28 characters are 28 samples, or seven bits of four. With the acknowledge and the stop
        // this makes 80.
        QString rest;
        for (const QString& level :
             ("10 10 11 11 10 " + byteBits(0x00, 0).mid(0, 3 * 28) + bit(0) + stop())
                 .split(' ', Qt::SkipEmptyParts)) {
            rest += QString(level + ' ').repeated(k);
        }
        return base + pulse + rest;
    };
    QTest::newRow("clean transfer, unfiltered") << around("", 1) << 0 << "00 13 80 00 14";
    QTest::newRow("clean transfer, one-sample filter") << around("", 1) << 1 << "00 13 80 00 14";
    // Unrepeated, a clock phase lasts only two samples, so a filter of two or more would swallow
    // the real clock. With k = 2 each phase lasts four samples and gets through a three-sample
    // filter.
    QTest::newRow("clean transfer, three-sample filter") << around("", 2) << 3 << "00 13 80 00 14";
    // The spike clocks in an extra 1 while data is high. The bits become 1 1 0 0 0 0 0 0, which is
    // C0, and the seventh 0 is taken as the acknowledge. The real acknowledge then begins another
    // byte, which the stop drops.
    QTest::newRow("clock spike, unfiltered: an extra bit")
        << around("11 ", 1) << 0 << "00 13 C0 00 14";
    QTest::newRow("clock spike, filtered") << around("11 ", 1) << 1 << "00 13 80 00 14";
    QTest::newRow("two-sample clock pulse passes a one-sample filter")
        << around("11 11 ", 2) << 1 << "00 13 C0 00 14";
    QTest::newRow("two-sample clock pulse, two-sample filter")
        << around("11 11 ", 2) << 2 << "00 13 80 00 14";
    // Ringing on the stop's data rise, and a data spike while the clock is
    // high that reads as a stop and a start when nothing filters it.
    const QString ringingStop = start() + byteBits(0xA5, 0) + "00 00 01 01 11 01 11 11 11 11";
    QTest::newRow("ringing stop, unfiltered") << ringingStop << 0 << "00 13 A5 00 14 00 13 00 14";
    QTest::newRow("ringing stop, filtered") << ringingStop << 1 << "00 13 A5 00 14";
    const QString dataSpike =
        start() + "10 10 11 11 01 11 11 10 " + byteBits(0x00, 0).mid(0, 3 * 28) + bit(0) + stop();
    // The one low sample reads as a repeated start, and the rise after it as a stop. The decoder
    // is then outside a transfer and ignores all the remaining clocks, including the final stop,
    // so no byte is written at all.
    QTest::newRow("data spike with the clock high, unfiltered")
        << dataSpike << 0 << "00 13 00 13 00 14";
    QTest::newRow("data spike with the clock high, filtered") << dataSpike << 1 << "00 13 80 00 14";
}

void TestBusDecoder::filterIgnoresShortPulses()
{
    // Every level that lasts is taken, in order, one filter width late; a
    // pulse no longer than the width leaves no trace.
    QFETCH(QString, script);
    QFETCH(int, samples);
    QFETCH(QString, stream);
    // The filter delays each level by its width, so the high samples at the end are needed for the
    // last stop to come out before the input ends. Four are enough for the widest filter used
    // here, three samples.
    const std::vector<uint8_t> in = levels("11 11 11 11 " + script + "11 11 11 11");
    for (Path path : {Path::Fast, Path::Reference}) {
        // One block for everything, then blocks of 5 and of 1 sample. In the small ones a pulse
        // and the samples that decide about it fall into different blocks, so the filter has to
        // carry its history from call to call.
        for (size_t blockSize : {in.size(), size_t(5), size_t(1)}) {
            BusDecoder d;
            QVERIFY(d.setSampleRate(24e6));
            QVERIFY(d.setMinPulse(samples * 1e9 / 24e6));
            QCOMPARE(d.filterSamples(), samples);
            QCOMPARE(bytes(decodeAll(d, in, 0, 1, path, blockSize)),
                     bytes(hex(stream.toLatin1().constData())));
        }
    }
}

void TestBusDecoder::filteredFastMatchesReference_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<uint>("seed");
    for (int n : {1, 2, 3, 7, 31, 63, 64}) {
        QTest::newRow(qPrintable(QString("%1-sample filter").arg(n))) << n << uint(n);
    }
}

void TestBusDecoder::filteredFastMatchesReference()
{
    // Runs of each line around the filter's width, so that pulses just
    // shorter, as long as and just longer than it meet at every chunk
    // position and across blocks of every size.
    QFETCH(int, samples);
    QFETCH(uint, seed);
    std::mt19937 random(seed);
    BusDecoder fastDecoder;
    BusDecoder referenceDecoder;
    for (BusDecoder* d : {&fastDecoder, &referenceDecoder}) {
        QVERIFY(d->setSampleRate(24e6));
        QVERIFY(d->setMinPulse(samples * 1e9 / 24e6));
        QCOMPARE(d->filterSamples(), samples);
    }
    // The remaining run lengths, the line levels and the other pins are kept outside the loop over
    // the rounds, so a run goes on from one block into the next.
    int left[2] = {0, 0};
    uint8_t level[2] = {1, 1};
    uint8_t others = 0;
    size_t total = 0;
    for (int round = 0; round < 200; ++round) {
        const int length = int(random() % 700) + (round % 10 == 0 ? 0 : 1);
        std::vector<uint8_t> block(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) {
            for (int line = 0; line < 2; ++line) {
                // A run lasts one sample more than the count drawn for it. For a filter of 3, two
                // draws in three give counts 2 to 4, so runs of 3 to 5 samples, right at the
                // filter's edge. The others give runs of 1 to 20, which bring in pulses shorter
                // than the filter and levels that clearly last.
                if (left[line]-- <= 0) {
                    level[line] ^= 1;
                    left[line] = random() % 3 == 0 ? int(random() % (4 * samples + 8))
                                                   : samples - 1 + int(random() % 3);
                }
            }
            if (random() % 16 == 0) {
                others = static_cast<uint8_t>(random() & 0xFC);
            }
            block[size_t(i)] = static_cast<uint8_t>(others | level[0] | level[1] << 1);
        }
        std::vector<uint8_t> a(size_t(2 * length) + 64, 0xCD);
        std::vector<uint8_t> b(size_t(2 * length) + 64, 0xCD);
        const int na = fastDecoder.decodeBlock(block.data(), length, a.data(), 0, 1);
        const int nb = referenceDecoder.decodeBlockReference(block.data(), length, b.data(), 0, 1);
        QCOMPARE(na, nb);
        if (!std::equal(a.begin(), a.begin() + na, b.begin())) {
            QFAIL(qPrintable(QString("round %1: streams differ").arg(round)));
        }
        for (size_t k = size_t(2 * length); k < a.size(); ++k) {
            QCOMPARE(a[k], uint8_t(0xCD));
        }
        QVERIFY(fastDecoder == referenceDecoder);
        // Long filters remove most changes, and the two paths would also agree on nothing. The
        // total over all rounds is kept so that the check after the loop can rule that out.
        total += size_t(na);
    }
    // Enough got through the filter for the comparison to mean something.
    QVERIFY2(total > 100, qPrintable(QString::number(total)));
}

// Supplies main() without creating an application object, as these tests need no event loop.
QTEST_APPLESS_MAIN(TestBusDecoder)
#include "tst_busdecoder.moc"
