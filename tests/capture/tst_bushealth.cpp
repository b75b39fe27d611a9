// The watch for a rate too slow for the bus and for pins that carry no
// transfers, on the generated traffic at every rate and bus mode, with the
// right pins, swapped ones and others: a finding exactly where the log is
// spoilt, told once, and nothing on sound traffic or an idle bus.
#include <QtTest>

#include <cmath>
#include <vector>

#include "BusDecoder.h"
#include "BusHealth.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"

using namespace morvek;
using Finding = BusHealth::Finding;

namespace {

constexpr double IoLoop = probe::SampleRateHz;

// Generated traffic on FD0 (SDA) and FD1 (SCL) as the probe samples it at
// `rate`: its I/O loop, or the waveform engine's 48 MHz / N.
std::vector<uint8_t> traffic(sim::I2cSpeed speed, double busHz, double rate, double seconds)
{
    sim::TrafficOptions options;
    options.speed = speed;
    options.busHz = busHz;
    options.seed = 3;
    sim::TrafficSource source(options);
    const auto step = rate == IoLoop ? uint64_t(probe::CyclesPerSample) * 4
                                     : uint64_t(std::llround(probe::GpifClockHz / rate));
    std::vector<uint8_t> samples(size_t(seconds * rate));
    source.sampleTicks48(0, step, samples.size(), samples.data());
    return samples;
}

// Samples through a watch in the blocks a raw file is read in, as the
// decoder takes them at that rate; how often it said something.
int watch(BusHealth& health, const std::vector<uint8_t>& samples, double rate, int sdaBit,
          int sclBit)
{
    health.newCapture(rate, BusDecoder::filterSamplesFor(rate, BusDecoder::DefaultMinPulse));
    int told = 0;
    for (size_t at = 0; at < samples.size(); at += probe::BlockSize) {
        const size_t n = std::min<size_t>(probe::BlockSize, samples.size() - at);
        told += health.samples(samples.data() + at, n, sdaBit, sclBit) ? 1 : 0;
    }
    return told + (health.finish() ? 1 : 0);
}

} // namespace

class TestBusHealth : public QObject
{
    Q_OBJECT
private slots:
    void findings_data();
    void findings();
    void idleBusSaysNothing_data();
    void idleBusSaysNothing();
    void quietPinsWaitBeforeTheyAreTold();
    void toldOncePerChoiceOfPins();
    void soundTrafficIsNotLookedAtAgain();
    void advisedRate_data();
    void advisedRate();
    void rateName_data();
    void rateName();
};

void TestBusHealth::findings_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<double>("busHz");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::addColumn<QString>("message"); // empty: nothing to say

    const auto standard = int(sim::I2cSpeed::Standard);
    const auto fast = int(sim::I2cSpeed::Fast);
    const auto fastPlus = int(sim::I2cSpeed::FastPlus);
    const QString none;
    const QString tooFast923k =
        QStringLiteral("the bus is too fast for 923 kS/s: choose 4 MS/s or more");
    const QString wrongPins =
        QStringLiteral("no I2C transfers on SDA FD2 and SCL FD3; pins that toggle: FD0, FD1");
    const QString swapped = QStringLiteral("no I2C transfers on SDA FD1 and SCL FD0; pins that "
                                           "toggle: FD0, FD1 (are SDA and SCL swapped?)");
    const struct
    {
        const char* name;
        int speed;
        double busHz;
        double rate;
        int sda;
        int scl;
        QString message;
    } cases[] = {
        // Every rate follows a standard-mode bus.
        {"100k at 923k", standard, 100e3, IoLoop, 0, 1, none},
        {"100k at 1M", standard, 100e3, 1e6, 0, 1, none},
        {"100k at 2M", standard, 100e3, 2e6, 0, 1, none},
        {"100k at 4M", standard, 100e3, 4e6, 0, 1, none},
        {"100k at 8M", standard, 100e3, 8e6, 0, 1, none},
        {"100k at 12M", standard, 100e3, 12e6, 0, 1, none},
        {"100k at 24M", standard, 100e3, 24e6, 0, 1, none},
        // The loop's own 400 kHz traffic, whose phases all fall on samples.
        {"grid 400k at 923k", standard, 400e3, IoLoop, 0, 1, none},
        // Fast mode from 2 MS/s up; below, the log falls apart.
        {"400k at 923k", fast, 0, IoLoop, 0, 1, tooFast923k},
        {"400k at 1M", fast, 0, 1e6, 0, 1,
         QStringLiteral("the bus is too fast for 1 MS/s: choose 4 MS/s or more")},
        {"400k at 2M", fast, 0, 2e6, 0, 1, none},
        {"400k at 4M", fast, 0, 4e6, 0, 1, none},
        {"400k at 8M", fast, 0, 8e6, 0, 1, none},
        {"400k at 12M", fast, 0, 12e6, 0, 1, none},
        {"400k at 24M", fast, 0, 24e6, 0, 1, none},
        // Fast mode plus from 4 MS/s up.
        {"1M at 923k", fastPlus, 0, IoLoop, 0, 1, tooFast923k},
        {"1M at 2M", fastPlus, 0, 2e6, 0, 1,
         QStringLiteral("the bus is too fast for 2 MS/s: choose 8 MS/s or more")},
        {"1M at 4M", fastPlus, 0, 4e6, 0, 1, none},
        {"1M at 8M", fastPlus, 0, 8e6, 0, 1, none},
        {"1M at 12M", fastPlus, 0, 12e6, 0, 1, none},
        {"1M at 24M", fastPlus, 0, 24e6, 0, 1, none},
        // Pins without the bus, and the bus's pins swapped, with and
        // without the spike filter.
        {"100k at 923k, other pins", standard, 100e3, IoLoop, 2, 3, wrongPins},
        {"100k at 923k, swapped", standard, 100e3, IoLoop, 1, 0, swapped},
        {"400k at 4M, other pins", fast, 0, 4e6, 2, 3, wrongPins},
        {"400k at 4M, swapped", fast, 0, 4e6, 1, 0, swapped},
        {"1M at 24M, other pins", fastPlus, 0, 24e6, 2, 3, wrongPins},
        {"1M at 24M, swapped", fastPlus, 0, 24e6, 1, 0, swapped},
        {"100k at 12M, swapped", standard, 100e3, 12e6, 1, 0, swapped},
        // Data on a pin of its own, the clock on the bus's data pin.
        {"100k at 923k, SCL on SDA", standard, 100e3, IoLoop, 2, 0,
         QStringLiteral("no I2C transfers on SDA FD2 and SCL FD0; pins that toggle: FD0, FD1")},
    };
    for (const auto& c : cases) {
        QTest::newRow(c.name) << c.speed << c.busHz << c.rate << c.sda << c.scl << c.message;
    }
}

void TestBusHealth::findings()
{
    QFETCH(int, speed);
    QFETCH(double, busHz);
    QFETCH(double, rate);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    QFETCH(QString, message);
    const std::vector<uint8_t> samples =
        traffic(static_cast<sim::I2cSpeed>(speed), busHz, rate, rate >= 12e6 ? 0.15 : 0.3);
    BusHealth health;
    const int told = watch(health, samples, rate, sdaBit, sclBit);
    QCOMPARE(QString::fromStdString(BusHealth::message(health.report())), message);
    QCOMPARE(told, message.isEmpty() ? 0 : 1);
    QCOMPARE(health.report().finding == Finding::None, message.isEmpty());
}

void TestBusHealth::idleBusSaysNothing_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("otherPins"); // levels of FD2..FD7, 0x100: random
    QTest::newRow("923k, all high") << IoLoop << 0xFC;
    QTest::newRow("923k, all low") << IoLoop << 0x00;
    QTest::newRow("24M, all high") << 24e6 << 0xFC;
}

void TestBusHealth::idleBusSaysNothing()
{
    QFETCH(double, rate);
    QFETCH(int, otherPins);
    // Two seconds of an idle bus, longer than a quiet pin is waited for.
    std::vector<uint8_t> samples(size_t(2 * rate), uint8_t(0x03 | otherPins));
    BusHealth health;
    QCOMPARE(watch(health, samples, rate, 0, 1), 0);
    QCOMPARE(health.report().finding, Finding::None);
}

void TestBusHealth::quietPinsWaitBeforeTheyAreTold()
{
    // The bus is idle on the chosen pins while another pin toggles: a live
    // capture waits a second of bus time before it says so; the end of a
    // shorter stream says it at once.
    std::vector<uint8_t> samples(size_t(3 * IoLoop));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = uint8_t(0x03 | ((i / 7) % 2) << 4);
    }
    BusHealth health;
    health.newCapture(IoLoop);
    const size_t half = size_t(IoLoop / 2);
    QVERIFY(!health.samples(samples.data(), half, 0, 1));
    QVERIFY(health.watching());
    QVERIFY(health.samples(samples.data() + half, samples.size() - half, 0, 1));
    QCOMPARE(QString::fromStdString(BusHealth::message(health.report())),
             QStringLiteral("no I2C transfers on SDA FD0 and SCL FD1; pins that toggle: FD4"));

    BusHealth shorter;
    shorter.newCapture(IoLoop);
    QVERIFY(!shorter.samples(samples.data(), half, 0, 1));
    QVERIFY(shorter.finish());
    QCOMPARE(shorter.report().togglingPins, uint8_t(0x10));
}

void TestBusHealth::toldOncePerChoiceOfPins()
{
    const std::vector<uint8_t> samples = traffic(sim::I2cSpeed::Standard, 100e3, IoLoop, 1.0);
    BusHealth health;
    health.newCapture(IoLoop);
    const size_t third = samples.size() / 3;
    int told = 0;
    for (size_t at = 0; at < third; at += probe::BlockSize) {
        told +=
            health.samples(samples.data() + at, std::min(probe::BlockSize, int(third - at)), 2, 3)
                ? 1
                : 0;
    }
    told += health.finish() ? 1 : 0;
    QCOMPARE(told, 1);
    QCOMPARE(health.report().finding, Finding::NoTransfers);
    QVERIFY(!health.finish());
    // The right pins start afresh, and carry sound traffic.
    QVERIFY(!health.samples(samples.data() + third, third, 0, 1));
    QVERIFY(!health.finish());
    QCOMPARE(health.report().finding, Finding::None);
    // Wrong ones again are told again.
    QVERIFY(health.samples(samples.data() + 2 * third, third, 1, 0) || health.finish());
    QVERIFY(health.report().swapped);
}

void TestBusHealth::soundTrafficIsNotLookedAtAgain()
{
    // Once the pins carried enough whole transfers, later samples cost
    // nothing: even a stream that then breaks up is no longer judged.
    const std::vector<uint8_t> sound = traffic(sim::I2cSpeed::Standard, 100e3, IoLoop, 0.3);
    const std::vector<uint8_t> spoilt = traffic(sim::I2cSpeed::Fast, 0, IoLoop, 0.3);
    BusHealth health;
    health.newCapture(IoLoop);
    QVERIFY(!health.samples(sound.data(), sound.size(), 0, 1));
    QVERIFY(!health.watching());
    QVERIFY(!health.samples(spoilt.data(), spoilt.size(), 0, 1));
    QVERIFY(!health.finish());
    // A new capture watches again.
    health.newCapture(IoLoop);
    QVERIFY(health.watching());
    QVERIFY(health.samples(spoilt.data(), spoilt.size(), 0, 1) || health.finish());
    QCOMPARE(health.report().finding, Finding::BusTooFast);
}

void TestBusHealth::advisedRate_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("period"); // samples; 0: not measured
    QTest::addColumn<double>("advised");
    // Past the fastest mode the rate follows: 923k follows standard mode,
    // so a faster bus is at least in fast mode, which 4 MS/s follows.
    QTest::newRow("923k, unmeasured") << IoLoop << 0.0 << 4e6;
    QTest::newRow("923k, aliased to 12") << IoLoop << 12.0 << 4e6;
    QTest::newRow("1M, 3 samples") << 1e6 << 3.0 << 4e6;
    QTest::newRow("2M, 2 samples (1 MHz)") << 2e6 << 2.0 << 8e6;
    QTest::newRow("4M, 4 samples (1 MHz)") << 4e6 << 4.0 << 8e6;
    QTest::newRow("4M, 3 samples (1.3 MHz)") << 4e6 << 3.0 << 12e6;
    QTest::newRow("8M, 2 samples (4 MHz)") << 8e6 << 2.0 << 24e6;
    QTest::newRow("24M: nothing faster") << 24e6 << 2.0 << 0.0;
}

void TestBusHealth::advisedRate()
{
    QFETCH(double, rate);
    QFETCH(double, period);
    QFETCH(double, advised);
    QCOMPARE(BusHealth::advisedRate(rate, period), advised);
}

void TestBusHealth::rateName_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("name");
    QTest::newRow("I/O loop") << IoLoop << QStringLiteral("923 kS/s");
    QTest::newRow("1M") << 1e6 << QStringLiteral("1 MS/s");
    QTest::newRow("4M") << 4e6 << QStringLiteral("4 MS/s");
    QTest::newRow("24M") << 24e6 << QStringLiteral("24 MS/s");
    QTest::newRow("1.5M") << 1.5e6 << QStringLiteral("1.5 MS/s");
    QTest::newRow("500k") << 500e3 << QStringLiteral("500 kS/s");
}

void TestBusHealth::rateName()
{
    QFETCH(double, rate);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(BusHealth::rateName(rate)), name);
}

QTEST_GUILESS_MAIN(TestBusHealth)
#include "tst_bushealth.moc"
