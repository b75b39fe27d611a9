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

// A capture of traffic in time: the samples, and the text of the transfers
// whose stop lies at least a microsecond before the last sample (so that a
// filtered decoder has taken it too).
struct TimedCapture
{
    std::vector<uint8_t> samples;
    std::string expected;
    size_t transfers = 0;
};

// Saturated traffic sampled every `period` ticks of 48 MHz from `phase` on,
// over `ms` of bus time, by the GPIF's clock; or (period 0) by the 923 kS/s
// loop's, one sample every 13 cycles.
TimedCapture captureTraffic(const TrafficOptions& options, uint64_t period, uint64_t phase,
                            double ms)
{
    TrafficSource source(options);
    TimedCapture c;
    uint64_t lastNs = 0;
    if (period == 0) {
        for (uint64_t cycle = phase; cycle < uint64_t(ms * 12e3); cycle += 13) {
            c.samples.push_back(source.levelsAt(cycle));
            lastNs = cycle * 1000 / 12;
        }
    } else {
        for (uint64_t tick = phase; tick < uint64_t(ms * 48e3); tick += period) {
            c.samples.push_back(source.levelsAtTick48(tick));
            lastNs = tick * 1000 / 48;
        }
    }
    for (const Transfer& t : source.takeCompleted()) {
        if (t.endNs + 1000 < lastNs) {
            c.expected += t.text;
            ++c.transfers;
        }
    }
    return c;
}

// Lines of `expected` that `decoded` nowhere holds.
int missingLines(const std::string& decoded, const std::string& expected)
{
    const QStringList have = QString::fromStdString(decoded).split('\n');
    int missing = 0;
    for (const QString& line : QString::fromStdString(expected).split('\n', Qt::SkipEmptyParts)) {
        missing += !have.contains(line);
    }
    return missing;
}

TrafficOptions fastTraffic(I2cSpeed speed, bool noisy, double pulseMaxNs, uint64_t seed)
{
    TrafficOptions o;
    o.speed = speed;
    o.saturated = true;
    o.sdaBit = 4;
    o.sclBit = 2;
    o.otherPins = 0x3B;
    o.seed = seed;
    EdgeOptions e = EdgeOptions::forSpeed(speed);
    if (noisy) {
        e.ringing = 0.3;
        e.spikes = 0.05;
        e.pulseMaxNs = pulseMaxNs;
    }
    o.edges = e;
    return o;
}

// Samples every tick, and the same by jumping from change to change as the
// GPIF emulation does: both must see the same levels at every tick. Returns
// the number of jumps, or -1 after a mismatch.
template <typename Make> int changeTickRuns(Make make, uint64_t ticks)
{
    auto every = make();
    auto jumping = make();
    uint64_t next = 0;
    uint8_t held = 0;
    int runs = 0;
    for (uint64_t t = 0; t < ticks; ++t) {
        const uint8_t levels = every->levelsAtTick48(t);
        if (t == next) {
            held = jumping->levelsAtTick48(t);
            next = jumping->nextChangeTick48(t);
            ++runs;
            if (next <= t) {
                qWarning("tick %llu: next change at %llu", qulonglong(t), qulonglong(next));
                return -1;
            }
        }
        if (levels != held) {
            qWarning("tick %llu: levels %02x, the jump kept %02x", qulonglong(t), levels, held);
            return -1;
        }
    }
    return runs;
}

// Only levelsAt: the interface's defaults answer the ticks.
class CycleOnlySource : public PortSource
{
public:
    uint8_t levelsAt(uint64_t cycle) override { return traffic_.levelsAt(cycle); }

private:
    TrafficSource traffic_;
};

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
    void speedNames();
    void edgesOfTheModes_data();
    void edgesOfTheModes();
    void fastTrafficAtGpifRates_data();
    void fastTrafficAtGpifRates();
    void fastTrafficAtTheIoLoopRate_data();
    void fastTrafficAtTheIoLoopRate();
    void standardTrafficAtGpifRates_data();
    void standardTrafficAtGpifRates();
    void ticksAndCyclesSampleOneBus();
    void changeTicksCoverEveryChange();
    void sampledTicksMatchEveryTick_data();
    void sampledTicksMatchEveryTick();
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

void TestStimulus::speedNames()
{
    for (I2cSpeed speed : {I2cSpeed::Standard, I2cSpeed::Fast, I2cSpeed::FastPlus}) {
        I2cSpeed parsed = I2cSpeed::Standard;
        QVERIFY(parseI2cSpeed(i2cSpeedName(speed), parsed));
        QCOMPARE(int(parsed), int(speed));
    }
    QCOMPARE(std::string(i2cSpeedName(I2cSpeed::FastPlus)), std::string("1M"));
    I2cSpeed untouched = I2cSpeed::Fast;
    for (const char* bad : {"", "400", "1m", "400k ", "3.4M", "100K"}) {
        QVERIFY2(!parseI2cSpeed(bad, untouched), bad);
    }
    QCOMPARE(int(untouched), int(I2cSpeed::Fast));
}

void TestStimulus::edgesOfTheModes_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<double>("riseMax");
    QTest::addColumn<bool>("noisy");
    QTest::newRow("fast mode") << int(I2cSpeed::Fast) << 300.0 << false;
    QTest::newRow("fast mode plus") << int(I2cSpeed::FastPlus) << 120.0 << false;
    QTest::newRow("fast mode, ringing and spikes") << int(I2cSpeed::Fast) << 300.0 << true;
    QTest::newRow("fast mode plus, ringing and spikes") << int(I2cSpeed::FastPlus) << 120.0 << true;
}

void TestStimulus::edgesOfTheModes()
{
    // The waveform as the probe's input sees it keeps the mode's timing.
    QFETCH(int, speed);
    QFETCH(double, riseMax);
    QFETCH(bool, noisy);
    const auto mode = static_cast<I2cSpeed>(speed);
    EdgeOptions edges = EdgeOptions::forSpeed(mode);
    // The bus capacitance gives rise times just under the mode's limit.
    QVERIFY(edges.sclRiseNs() <= riseMax && edges.sclRiseNs() > 0.9 * riseMax);
    QVERIFY(edges.sdaRiseNs() <= riseMax && edges.sdaRiseNs() > 0.8 * riseMax);
    edges.stretching = 0.0;
    if (noisy) {
        edges.ringing = 0.5;
        edges.spikes = 0.2;
    }
    const I2cTiming limits = I2cTiming::forSpeed(mode);
    TimedBusWriter writer(mode, edges, 3, 5000);
    std::vector<LevelChange> changes;
    std::string text;
    writer.start(changes, text);
    for (int i = 0; i < 200; ++i) {
        writer.byte(changes, text, uint8_t(i * 37), Ack::Ack,
                    i % 2 ? Sender::Slave : Sender::Master);
    }
    writer.stop(changes, text);
    QCOMPARE(text.size(), size_t(200 * 3 + 2));
    QVERIFY(changes.front().ns >= 5000);

    // Every level either line holds: the short ones are ringing and spikes
    // under 50 ns, the rest are real phases of at least the mode's minimum.
    uint64_t lastSclChange = changes.front().ns;
    uint64_t lastSdaChange = changes.front().ns;
    int pulses = 0;
    int closeToFall = 0;
    int sclFalls = 0;
    uint64_t firstFall = 0;
    uint64_t lastFall = 0;
    for (size_t i = 1; i < changes.size(); ++i) {
        const LevelChange& was = changes[i - 1];
        const LevelChange& c = changes[i];
        QVERIFY(c.ns > was.ns);
        if (c.scl != was.scl) {
            const uint64_t lasted = c.ns - lastSclChange;
            pulses += lasted < 50;
            // Spikes stand at least 170 ns from the edges around them.
            const double phase = noisy ? 170.0 : (was.scl ? limits.high : limits.low);
            QVERIFY2(lasted < 50 || double(lasted) >= phase,
                     qPrintable(QString("clock %1 for %2 ns").arg(was.scl).arg(lasted)));
            lastSclChange = c.ns;
            if (c.scl == 0 && lasted >= 50) {
                ++sclFalls;
                firstFall = firstFall != 0 ? firstFall : c.ns;
                lastFall = c.ns;
            }
        }
        if (c.sda != was.sda) {
            const uint64_t lasted = c.ns - lastSdaChange;
            pulses += lasted < 50;
            QVERIFY2(lasted < 50 || lasted >= (noisy ? 170u : 100u),
                     qPrintable(QString::number(lasted)));
            // Data changing close to the clock's fall: a master's write.
            closeToFall += c.scl == 0 && c.ns - lastSclChange <= 10;
            lastSdaChange = c.ns;
        }
    }
    QCOMPARE(pulses > 0, noisy);
    QVERIFY(closeToFall > 100);
    // Without ringing the clock keeps the mode's rate exactly (to the ns the
    // edges are rounded to); ringing lengthens the phases it settles in.
    const double period = double(lastFall - firstFall) / (sclFalls - 1);
    const double nominal = 1e9 / limits.clockHz;
    if (!noisy) {
        QCOMPARE(sclFalls, 9 * 200 + 1);
        QVERIFY2(std::abs(period - nominal) < 1.0, qPrintable(QString::number(period)));
    } else {
        const double span = double(changes.back().ns - changes.front().ns) / (9 * 200 + 1);
        QVERIFY2(span > nominal && span < 1.15 * nominal, qPrintable(QString::number(span)));
    }
}

void TestStimulus::fastTrafficAtGpifRates_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("rateMs"); // MS/s
    QTest::addColumn<bool>("noisy");
    QTest::addColumn<double>("pulseMax");
    QTest::addColumn<double>("minPulse");
    QTest::addColumn<bool>("exact");
    const double byDefault = morvek::BusDecoder::DefaultMinPulse;
    const struct
    {
        I2cSpeed speed;
        const char* name;
    } modes[] = {{I2cSpeed::Fast, "400k"}, {I2cSpeed::FastPlus, "1M"}};
    for (const auto& m : modes) {
        const int s = int(m.speed);
        // Clean edges (slow rises, stretching, data close to the fall): exact
        // from 4 MS/s at 400 kHz and from 8 MS/s at 1 MHz, with the default
        // filter (off below 12 MS/s, one sample from there).
        for (int rate : {4, 8, 12, 24}) {
            if (m.speed == I2cSpeed::FastPlus && rate < 8) {
                continue;
            }
            QTest::addRow("%s, %d MS/s", m.name, rate)
                << s << rate << false << 49.0 << byDefault << true;
        }
        // Ringing and spikes under 50 ns, filtered: one sample of 83 ns at
        // 12 MS/s holds any of them; at 24 MS/s one of 42 to 50 ns may span
        // two samples, so the default one-sample filter is exact only for
        // pulses under one period, and 50 ns asks for two.
        QTest::addRow("%s ringing, 12 MS/s", m.name)
            << s << 12 << true << 49.0 << byDefault << true;
        QTest::addRow("%s ringing, 24 MS/s, 50 ns filter", m.name)
            << s << 24 << true << 49.0 << 50.0 << true;
        QTest::addRow("%s ringing under 41 ns, 24 MS/s", m.name)
            << s << 24 << true << 41.0 << byDefault << true;
        // Unfiltered, a pulse is caught whenever a sample falls in it.
        QTest::addRow("%s ringing, 8 MS/s unfiltered", m.name)
            << s << 8 << true << 49.0 << byDefault << false;
        QTest::addRow("%s ringing, 24 MS/s unfiltered", m.name)
            << s << 24 << true << 49.0 << 0.0 << false;
    }
    // Asked for at 8 MS/s, the filter makes 400 kHz exact too: its phases
    // stay longer than a sample on both sides of a spike.
    QTest::addRow("400k ringing, 8 MS/s, 50 ns filter")
        << int(I2cSpeed::Fast) << 8 << true << 49.0 << 50.0 << true;
    QTest::addRow("400k ringing, 4 MS/s unfiltered")
        << int(I2cSpeed::Fast) << 4 << true << 49.0 << byDefault << false;
}

void TestStimulus::fastTrafficAtGpifRates()
{
    QFETCH(int, speed);
    QFETCH(int, rateMs);
    QFETCH(bool, noisy);
    QFETCH(double, pulseMax);
    QFETCH(double, minPulse);
    QFETCH(bool, exact);
    const auto mode = static_cast<I2cSpeed>(speed);
    const uint64_t period = 48 / uint64_t(rateMs);
    for (uint64_t seed : {1u, 2u}) {
        const TimedCapture c =
            captureTraffic(fastTraffic(mode, noisy, pulseMax, seed), period, seed % period, 20.0);
        QVERIFY(c.transfers > (mode == I2cSpeed::Fast ? 100u : 250u));
        morvek::BusDecoder decoder;
        QVERIFY(decoder.setSampleRate(rateMs * 1e6));
        QVERIFY(decoder.setMinPulse(minPulse));
        const std::string decoded = decodeText(decoder, c.samples, 4, 2);
        if (exact) {
            // The completed transfers, then at most a part of the next one.
            QCOMPARE(decoded.substr(0, c.expected.size()), c.expected);
            QVERIFY(decoded.find(";\n", c.expected.size()) == std::string::npos ||
                    decoded.find(";\n", c.expected.size()) + 2 == decoded.size());
            // The fast path and the reference walk agree on it, filter and all.
            morvek::BusDecoder reference;
            QVERIFY(reference.setSampleRate(rateMs * 1e6));
            QVERIFY(reference.setMinPulse(minPulse));
            QCOMPARE(decodeText(reference, c.samples, 4, 2, 4099, Path::Reference), decoded);
        } else {
            const int missing = missingLines(decoded, c.expected);
            QVERIFY(missing > 0);
            qInfo(
                "seed %d: %d of %d transfers decode wrongly: a sample fell in a pulse under 50 ns",
                int(seed), missing, int(c.transfers));
        }
    }
}

void TestStimulus::fastTrafficAtTheIoLoopRate_data()
{
    QTest::addColumn<int>("speed");
    QTest::newRow("400k") << int(I2cSpeed::Fast);
    QTest::newRow("1M") << int(I2cSpeed::FastPlus);
}

void TestStimulus::fastTrafficAtTheIoLoopRate()
{
    // The same clean traffic at 923 kS/s: a clock high phase of 0.6 us (0.26
    // us) is shorter than one sample of 1.08 us, so clocks fall between
    // samples and most transfers come out wrong. That is why the GPIF
    // sampling exists.
    QFETCH(int, speed);
    const TimedCapture c =
        captureTraffic(fastTraffic(static_cast<I2cSpeed>(speed), false, 49.0, 1), 0, 5, 20.0);
    QVERIFY(c.transfers > 100);
    const std::string decoded = decodeText(c.samples, 4, 2);
    QVERIFY(decoded != c.expected);
    const int missing = missingLines(decoded, c.expected);
    QVERIFY2(missing > int(c.transfers) / 2,
             qPrintable(QString("%1 of %2").arg(missing).arg(c.transfers)));
}

void TestStimulus::standardTrafficAtGpifRates_data()
{
    QTest::addColumn<double>("busHz");
    QTest::addColumn<int>("rateMs");
    QTest::newRow("100 kHz at 1 MS/s") << 100e3 << 1;
    QTest::newRow("100 kHz at 24 MS/s") << 100e3 << 24;
    QTest::newRow("400 kHz on the 12 MHz grid at 4 MS/s") << 400e3 << 4;
    QTest::newRow("400 kHz on the 12 MHz grid at 24 MS/s") << 400e3 << 24;
}

void TestStimulus::standardTrafficAtGpifRates()
{
    // The traffic the 923 kS/s loop has always seen, sampled by the GPIF.
    QFETCH(double, busHz);
    QFETCH(int, rateMs);
    TrafficOptions o;
    o.busHz = busHz;
    o.saturated = true;
    o.sdaBit = 4;
    o.sclBit = 2;
    const TimedCapture c = captureTraffic(o, 48 / uint64_t(rateMs), 1, 30.0);
    QVERIFY(c.transfers > 20);
    morvek::BusDecoder decoder;
    QVERIFY(decoder.setSampleRate(rateMs * 1e6));
    const std::string decoded = decodeText(decoder, c.samples, 4, 2);
    QCOMPARE(decoded.substr(0, c.expected.size()), c.expected);
}

void TestStimulus::ticksAndCyclesSampleOneBus()
{
    // Tick 4c is cycle c: both clocks see the same levels, in both kinds of
    // traffic, and a sampler may mix the two in time order.
    for (I2cSpeed speed : {I2cSpeed::Standard, I2cSpeed::Fast, I2cSpeed::FastPlus}) {
        TrafficOptions o = fastTraffic(speed, true, 49.0, 7);
        o.busHz = 400e3;
        TrafficSource byCycle(o);
        TrafficSource byTick(o);
        TrafficSource mixed(o);
        for (uint64_t cycle = 0; cycle < 240000; ++cycle) {
            const uint8_t levels = byCycle.levelsAt(cycle);
            QCOMPARE(byTick.levelsAtTick48(4 * cycle), levels);
            QCOMPARE(cycle % 2 ? mixed.levelsAt(cycle) : mixed.levelsAtTick48(4 * cycle), levels);
        }
        QVERIFY(byCycle.completedCount() > 10);
        QCOMPARE(byTick.completedCount(), byCycle.completedCount());
    }
}

void TestStimulus::changeTicksCoverEveryChange()
{
    // Traffic knows its changes: runs of equal samples, not a tick at a time.
    constexpr uint64_t ticks = 2000000;
    for (I2cSpeed speed : {I2cSpeed::Standard, I2cSpeed::Fast, I2cSpeed::FastPlus}) {
        const int runs = changeTickRuns(
            [speed] {
                TrafficOptions o = fastTraffic(speed, true, 49.0, 9);
                o.saturated = false;
                o.maxGapMicros = 300.0;
                return std::make_unique<TrafficSource>(o);
            },
            ticks);
        QVERIFY2(runs > 1000 && uint64_t(runs) < ticks / 20, qPrintable(QString::number(runs)));
    }
    // A source that knows only cycles answers one tick at a time, and its
    // ticks keep the levels of their cycle.
    QCOMPARE(changeTickRuns([] { return std::make_unique<CycleOnlySource>(); }, ticks), int(ticks));
}

QTEST_GUILESS_MAIN(TestStimulus)
void TestStimulus::sampledTicksMatchEveryTick_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("saturated");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("cycleOnly"); // the interface's own walk
    QTest::newRow("1 MHz, every tick") << int(I2cSpeed::FastPlus) << true << 1 << false;
    QTest::newRow("1 MHz, 24 MS/s") << int(I2cSpeed::FastPlus) << true << 2 << false;
    QTest::newRow("400 kHz with gaps, 16 MS/s") << int(I2cSpeed::Fast) << false << 3 << false;
    QTest::newRow("1 MHz with gaps, 1 MS/s") << int(I2cSpeed::FastPlus) << false << 48 << false;
    QTest::newRow("100 kHz grid, 12 MS/s") << int(I2cSpeed::Standard) << false << 4 << false;
    QTest::newRow("cycles only, 24 MS/s") << int(I2cSpeed::Standard) << true << 2 << true;
}

// A sampler takes a packet's samples in one call; they are the levels at each
// of its ticks, whatever the packet's length and wherever a run of equal
// levels begins or ends.
void TestStimulus::sampledTicksMatchEveryTick()
{
    QFETCH(int, speed);
    QFETCH(bool, saturated);
    QFETCH(int, period);
    QFETCH(bool, cycleOnly);
    const auto make = [&]() -> std::unique_ptr<PortSource> {
        if (cycleOnly) {
            return std::make_unique<CycleOnlySource>();
        }
        TrafficOptions o = fastTraffic(I2cSpeed(speed), true, 49.0, 5);
        o.saturated = saturated;
        o.maxGapMicros = 300.0;
        return std::make_unique<TrafficSource>(o);
    };
    const auto every = make();
    const auto batched = make();
    constexpr uint64_t ticks = 3000000;
    std::vector<uint8_t> packet(1024);
    uint64_t tick = 0;
    size_t length = 1;
    size_t changes = 0;
    uint8_t last = 0;
    while (tick < ticks) {
        // Lengths from 1 to 1021 samples, so that packets end anywhere in a run.
        length = length * 7 % 1021 + 1;
        batched->sampleTicks48(tick, uint64_t(period), length, packet.data());
        for (size_t i = 0; i < length; ++i, tick += uint64_t(period)) {
            const uint8_t levels = every->levelsAtTick48(tick);
            changes += levels != last;
            last = levels;
            if (packet[i] != levels) {
                QFAIL(qPrintable(QStringLiteral("tick %1: %2, every tick %3")
                                     .arg(tick)
                                     .arg(packet[i], 2, 16, QLatin1Char('0'))
                                     .arg(levels, 2, 16, QLatin1Char('0'))));
            }
        }
    }
    QVERIFY2(changes > 1000, qPrintable(QString::number(changes)));
}

#include "tst_stimulus.moc"
