// The bus stimulus and the generated traffic, decoded: what they say they
// encode is what the decoder prints.
#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "BusStimulus.h"
#include "TestHelpers.h"
#include "TrafficSource.h"

using namespace morvek::sim;
using namespace morvek::test;

namespace {

// A session touching every action: write, repeated start, read with a NACK,
// clock stretching, glitches while the clock is low, idle pauses, a start
// right after a stop and a transfer with no bytes.
void session(BusStimulus& s)
{
    s.idle(40).start().bytes({0xA0, 0x00}).repeatedStart().byte(0xA1).stretch(35);
    s.glitch(2).bytes({0x55, 0x13, 0x14, 0x00}, Ack::Nack).stop();
    s.start().byte(0x40).glitch(40).stretch(120).byte(0x0A, Ack::Nack).stop();
    s.idle(3).start().stop().start().byte(0xA0, Ack::Nack).stop();
    s.start().byte(0xFF).idle(50).byte(0x01).repeatedStart().repeatedStart().byte(0x91).stop();
    s.idle(25);
}

} // namespace

class TestStimulus : public QObject
{
    Q_OBJECT

private slots:
    void expectedTextShape();
    void roundTrip_data();
    void roundTrip();
    void samplesFollowSampleClock();
    void sameSeedSameSamples();
    void unfinishedLastByteIsNotExpected();
    void trafficRoundTrip_data();
    void trafficRoundTrip();
    void trafficJoinedLate();
    void trafficMemoryStaysBounded();
    void bundledSampleDecodesToItsText();
    void bundledSampleIsReproducible();
};

void TestStimulus::expectedTextShape()
{
    BusStimulus s;
    s.start().bytes({0xA0, 0x00}).repeatedStart().byte(0xA1).byte(0x55, Ack::Nack).stop();
    s.start().byte(0x40).byte(0x0A).stop();
    QCOMPARE(s.expectedText(), std::string("A0 00 , A1 55 ;\n40 0A ;\n"));
}

void TestStimulus::roundTrip_data()
{
    QTest::addColumn<double>("busHz");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::addColumn<bool>("noisy");
    QTest::addColumn<uint>("jitter");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<uint>("seed");

    QTest::newRow("100 kHz, pins 0/1") << 100e3 << 0 << 1 << false << 0u << 92160 << 1u;
    QTest::newRow("100 kHz, pins 7/6, noisy, jitter")
        << 100e3 << 7 << 6 << true << 30u << 92160 << 2u;
    QTest::newRow("400 kHz, pins 1/0") << 400e3 << 1 << 0 << false << 0u << 92160 << 3u;
    QTest::newRow("400 kHz, pins 4/3, noisy, small blocks")
        << 400e3 << 4 << 3 << true << 5u << 61 << 4u;
    QTest::newRow("1 MHz slowed to the sampling limit") << 1e6 << 2 << 5 << true << 0u << 512 << 5u;
    QTest::newRow("10 kHz, jitter") << 10e3 << 0 << 7 << false << 200u << 92160 << 6u;
    QTest::newRow("100 kHz, one-sample blocks") << 100e3 << 5 << 0 << true << 3u << 1 << 7u;
}

void TestStimulus::roundTrip()
{
    QFETCH(double, busHz);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    QFETCH(bool, noisy);
    QFETCH(uint, jitter);
    QFETCH(int, blockSize);
    QFETCH(uint, seed);
    StimulusOptions o;
    o.busHz = busHz;
    o.sdaBit = sdaBit;
    o.sclBit = sclBit;
    o.noisyOtherPins = noisy;
    o.jitterCycles = jitter;
    o.seed = seed;
    o.otherPins = 0x5A;
    BusStimulus s(o);
    session(s);
    const std::string expected = "A0 00 , A1 55 13 14 00 ;\n40 0A ;\n;\nA0 ;\nFF 01 , , 91 ;\n";
    QCOMPARE(s.expectedText(), expected);
    const std::vector<uint8_t> samples = s.samples();
    QCOMPARE(decodeText(samples, sdaBit, sclBit, size_t(blockSize), Path::Fast), expected);
    QCOMPARE(decodeText(samples, sdaBit, sclBit, size_t(blockSize), Path::Reference), expected);
    if (noisy) {
        const uint8_t pins = uint8_t(1u << sdaBit | 1u << sclBit);
        int changes = 0;
        for (size_t i = 1; i < samples.size(); ++i) {
            changes += ((samples[i] ^ samples[i - 1]) & ~pins) != 0;
        }
        QVERIFY(changes > int(samples.size()) / 2);
    }
}

void TestStimulus::samplesFollowSampleClock()
{
    // 100 kHz is about 9.2 samples per bit: the sample count of a byte gives
    // away a wrong sample period or bus speed.
    StimulusOptions o;
    BusStimulus s(o);
    s.start();
    const size_t before = s.samples().size();
    for (int i = 0; i < 100; ++i) {
        s.byte(0x55);
    }
    const double perBit = double(s.samples().size() - before) / 900.0;
    QVERIFY2(perBit > 9.2 && perBit < 9.3, qPrintable(QString::number(perBit)));
    QCOMPARE(BusTiming::forSpeed(400e3).busHz(), 400e3);
}

void TestStimulus::sameSeedSameSamples()
{
    StimulusOptions o;
    o.noisyOtherPins = true;
    o.jitterCycles = 20;
    o.seed = 11;
    BusStimulus a(o);
    BusStimulus b(o);
    session(a);
    session(b);
    QCOMPARE(bytes(a.samples()), bytes(b.samples()));
    o.seed = 12;
    BusStimulus c(o);
    session(c);
    QVERIFY(a.samples() != c.samples());
    QCOMPARE(c.expectedText(), a.expectedText());
}

void TestStimulus::unfinishedLastByteIsNotExpected()
{
    // The decoder writes a byte when its ninth clock falls.
    BusStimulus ends;
    ends.start().byte(0x12).byte(0x34);
    QCOMPARE(ends.expectedText(), std::string("12 "));
    QCOMPARE(decodeText(ends.samples(), 0, 1), std::string("12 "));
    ends.idle(10);
    QCOMPARE(ends.expectedText(), std::string("12 34 "));
    QCOMPARE(decodeText(ends.samples(), 0, 1), std::string("12 34 "));
}

void TestStimulus::trafficRoundTrip_data()
{
    QTest::addColumn<double>("busHz");
    QTest::addColumn<bool>("saturated");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::newRow("100 kHz, default pins") << 100e3 << false << 0 << 1;
    QTest::newRow("400 kHz, pins 3/7") << 400e3 << false << 3 << 7;
    QTest::newRow("100 kHz saturated") << 100e3 << true << 0 << 1;
    QTest::newRow("400 kHz saturated, pins 1/0") << 400e3 << true << 1 << 0;
}

void TestStimulus::trafficRoundTrip()
{
    QFETCH(double, busHz);
    QFETCH(bool, saturated);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    TrafficOptions o;
    o.busHz = busHz;
    o.saturated = saturated;
    o.sdaBit = sdaBit;
    o.sclBit = sclBit;
    o.otherPins = 0x00;
    o.seed = 5;
    TrafficSource source(o);
    std::vector<uint8_t> samples(8 * 92160);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = source.levelsAt(13 * uint64_t(i) + 4);
    }
    const std::string decoded = decodeText(samples, sdaBit, sclBit);
    std::string expected;
    uint64_t lastEnd = 0;
    for (const Transfer& t : source.takeCompleted()) {
        QVERIFY(t.startCycle < t.endCycle);
        QVERIFY(t.startCycle > lastEnd);
        QVERIFY(t.endCycle <= 13 * uint64_t(samples.size()) + 4);
        lastEnd = t.endCycle;
        expected += t.text;
    }
    QVERIFY(expected.size() > (saturated ? 20000u : 5000u));
    // What was decoded is the completed transfers, then at most an
    // unfinished one without its line end.
    QVERIFY(decoded.size() >= expected.size());
    QCOMPARE(decoded.substr(0, expected.size()), expected);
    QVERIFY(decoded.find('\n', expected.size()) == std::string::npos);
    QVERIFY(expected.find(", A1 ") != std::string::npos);
    QVERIFY(expected.find("\nA0 ;\n") != std::string::npos);
    QCOMPARE(source.dropped(), uint64_t(0));
}

void TestStimulus::trafficJoinedLate()
{
    // A capture that begins at some moment of the traffic shows at most one
    // partial line (the decoder waits for a start condition), then exactly the
    // transfers that began after it.
    for (uint64_t join : {1000000ull, 1234567ull, 3999999ull}) {
        TrafficOptions o;
        o.saturated = true;
        TrafficSource source(o);
        std::vector<uint8_t> samples(4 * 92160);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = source.levelsAt(join + 13 * uint64_t(i));
        }
        std::string expected;
        for (const Transfer& t : source.takeCompleted()) {
            if (t.startCycle > join) {
                expected += t.text;
            }
        }
        const std::string decoded = decodeText(samples, 0, 1);
        const size_t at = decoded.find(expected.substr(0, 40));
        QVERIFY(at != std::string::npos);
        QVERIFY(decoded.substr(0, at).find('\n') == at - 1 || at == 0);
        QCOMPARE(decoded.substr(at, expected.size()), expected);
    }
}

void TestStimulus::trafficMemoryStaysBounded()
{
    TrafficOptions o;
    o.saturated = true;
    o.keepTransfers = 50;
    TrafficSource source(o);
    for (uint64_t cycle = 0; cycle < 12000000; cycle += 13) {
        source.levelsAt(cycle);
    }
    QCOMPARE(source.completed().size(), size_t(50));
    QVERIFY(source.completedCount() > 500);
    QCOMPARE(source.dropped(), source.completedCount() - 50);
}

void TestStimulus::bundledSampleDecodesToItsText()
{
    QFile raw(MORVEK_SOURCE_DIR "/samples/eeprom-session.raw");
    QFile text(MORVEK_SOURCE_DIR "/samples/eeprom-session.txt");
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(text.open(QIODevice::ReadOnly));
    const QByteArray r = raw.readAll();
    QVERIFY(r.size() > 500000 && r.size() < 1000000);
    const std::vector<uint8_t> samples(r.begin(), r.end());
    const QByteArray t = text.readAll();
    QVERIFY(t.count('\n') > 300);
    QCOMPARE(QByteArray::fromStdString(decodeText(samples, 0, 1)), t);
}

void TestStimulus::bundledSampleIsReproducible()
{
    // The same arguments as samples/make-samples.sh.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess tool;
    tool.start(MORVEK_TRAFFIC_TOOL, {"--seconds", "0.9", "--speed", "100000", "--seed", "2026",
                                     "--text", dir.filePath("t.txt"), dir.filePath("t.raw")});
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    for (const char* name : {"raw", "txt"}) {
        QFile made(dir.filePath(QString("t.") + name));
        QFile committed(QString(MORVEK_SOURCE_DIR "/samples/eeprom-session.") + name);
        QVERIFY(made.open(QIODevice::ReadOnly));
        QVERIFY(committed.open(QIODevice::ReadOnly));
        QVERIFY2(made.readAll() == committed.readAll(), name);
    }
}

QTEST_GUILESS_MAIN(TestStimulus)
#include "tst_stimulus.moc"
