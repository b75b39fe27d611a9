// The waveform engine of the emulated FX2LP, on its own (hand-written
// waveforms) and running the GpifSampler image loaded as the host loads it:
// the descriptors and registers the firmware sets, the sample spacing at every
// rate, requests served while streaming, stop and restart, the loss records of
// a host that stops reading, and that no pin is ever driven.
#include <QtTest>

#include <cstdint>
#include <vector>

#include "ChipDevice.h"
#include "Fx2Chip.h"
#include "Fx2Probe.h"
#include "Gpif.h"
#include "GpifLossTracker.h"
#include "ProbeProtocol.h"
#include "TestFiles.h"
#include "TrafficSource.h"

using namespace morvek;
using namespace morvek::sim;
namespace probe = morvek::probe;

namespace {

// Port B as a counter: the value steps by one every `divisor` ticks of 48 MHz,
// so a sampler every `divisor` periods sees consecutive bytes, and one every
// N periods on a counter of divisor 1 sees steps of N.
class CounterSource : public PortSource
{
public:
    explicit CounterSource(uint64_t divisor = 1) : divisor_(divisor) {}
    uint8_t levelsAt(uint64_t cycle) override { return levelsAtTick48(cycle * 4); }
    uint8_t levelsAtTick48(uint64_t tick) override { return static_cast<uint8_t>(tick / divisor_); }
    uint64_t nextChangeTick48(uint64_t tick) override { return (tick / divisor_ + 1) * divisor_; }

private:
    uint64_t divisor_;
};

// One value from the image's configuration (`NAME = value`).
int firmwareConstant(const char* name)
{
    return test::firmwareConstant(QStringLiteral(MORVEK_GPIF_CONFIG), name);
}

uint8_t at(const QByteArray& bytes, qsizetype i)
{
    return static_cast<uint8_t>(bytes.at(i));
}

// The waveform the firmware must load for N periods per sample (rows:
// LENGTH/BRANCH, OPCODE, OUTPUT, LOGIC FUNCTION).
std::vector<uint8_t> expectedWaveform(int periods)
{
    std::vector<uint8_t> w = {
        uint8_t(periods - 1),
        0x10,
        0xFF,
        0x00,
        0x00,
        0xC0,
        0x10,
        0x07, // S2..S6 = 960
        0x02,
        0x01,
        0x10,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00, // DATA, DP, GINT, DP
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00, // CTL tri-stated
        0x00,
        0x36,
        0x00,
        0x00,
        0x00,
        0x00,
        0x36,
        0x3F, // FF AND FF
    };
    return w;
}

struct Capture
{
    QByteArray stream;
    QByteArray status;
};

} // namespace

class GpifTest : public QObject
{
    Q_OBJECT

private:
    void load(Fx2Probe& probe);
    UsbResult vendor(Fx2Probe& probe, uint8_t type, uint8_t request, uint16_t value = 0,
                     QByteArray* reply = nullptr, uint16_t length = 0);
    QByteArray read(Fx2Probe& probe, int bytes, UsbResult* result = nullptr,
                    double timeoutMs = 1000);
    QByteArray status(Fx2Probe& probe);
    void start(Fx2Probe& probe, int periods);
    // Hand-written waveform on a chip without firmware (CPU held in reset).
    void setUpEngine(Fx2Chip& chip, const std::vector<uint8_t>& waveform, uint32_t count,
                     uint8_t readyCfg = 0);

    // One image loaded as the host loads it, started, and its first
    // packets; `image` is image_ or burstImage_.
    struct ImageRun
    {
        QByteArray priming;
        QByteArray beforeStart; // what a read finds before the start
        QByteArray stream;
        uint64_t startCycle = 0; // IFCLK period of the trigger (waveform image)
        std::vector<uint8_t> registers;
    };
    ImageRun runImage(Fx2Probe& probe, const QByteArray& image, bool leaveRunning);

    struct HoldCount
    {
        uint64_t dropped = 0;
        uint64_t counted = 0;
        int records = 0;
    };
    HoldCount countTwoHolds(Fx2Probe& probe, int periods);

    QByteArray image_;
    QByteArray burstImage_;

private slots:
    void initTestCase();

    // The engine from the manual, hand-driven.
    void engineSamplePeriod_data();
    void engineSamplePeriod();
    void engineCountEndsTheTransaction();
    void engineAbortAndDone();
    void engineWritesIntoFullFifoAreCounted();
    void enginePacketEndAndFifoReset();
    void engineReportsDrivenPins_data();
    void engineReportsDrivenPins();
    void repeatedPassesMatchStepping_data();
    void repeatedPassesMatchStepping();

    // The GpifSampler image.
    void imageConstantsMatchProtocol();
    void firmwareTestAnswers();
    void requestsTheCoreAnswersAreLeftToIt_data();
    void requestsTheCoreAnswersAreLeftToIt();
    void registersAndWaveform_data();
    void registersAndWaveform();
    void badRatesAreStalled_data();
    void badRatesAreStalled();
    void sampleSpacingExact_data();
    void sampleSpacingExact();
    void requestsServedWhileStreaming();
    void stopAndRestart();
    void lossRecords_data();
    void lossRecords();
    void noLossWhileReading();
    void flagLatencyTheDesignDoesNotCover_data();
    void flagLatencyTheDesignDoesNotCover();
    void chipReadingsTheCountDependsOn_data();
    void chipReadingsTheCountDependsOn();
    void imagesOneAfterTheOther_data();
    void imagesOneAfterTheOther();
    void recordsAreNeverReadTorn();
    void busResetEndsTheWaveform();
    void stopAndStartInTheInDirectionAreStalled();
    void suspendEndsTheWaveform();
};

void GpifTest::initTestCase()
{
    image_ = test::embeddedImage(GpifFirmwareImagePath);
    QCOMPARE(image_.size(), probe::FirmwareImageSize);
    burstImage_ = test::embeddedImage(FirmwareImagePath);
    QCOMPARE(burstImage_.size(), probe::FirmwareImageSize);
}

void GpifTest::load(Fx2Probe& probe)
{
    QVERIFY(morvek::test::loadImage(probe, std::vector<uint8_t>(image_.begin(), image_.end())));
    QCOMPARE(probe.setAltSetting(probe::StreamAltSetting), UsbResult::Ok);
}

// A vendor request as the firmware sees it, without the bus time the emulated
// probe gives a control transfer: a host keeps its stream reads queued while it
// sends a request, and the synchronous reads right after this stand for them.
UsbResult GpifTest::vendor(Fx2Probe& probe, uint8_t type, uint8_t request, uint16_t value,
                           QByteArray* reply, uint16_t length)
{
    QByteArray buffer(qMax<int>(length, 1), '\x55');
    Fx2Chip& chip = probe.chip();
    const SetupPacket setup{type, request, value, 0, length};
    chip.setupToken(setup.bytes().data());
    chip.beginFirmwareTransfer((type & 0x80) != 0, reinterpret_cast<uint8_t*>(buffer.data()),
                               length);
    chip.runUntil(chip.ticks() + 200 * fx2::TicksPerMs,
                  [&chip] { return chip.ep0Outcome() != Ep0Outcome::Pending; });
    UsbResult result = UsbResult::Timeout;
    if (chip.ep0Outcome() == Ep0Outcome::Ok)
        result = UsbResult::Ok;
    else if (chip.ep0Outcome() == Ep0Outcome::Stall)
        result = UsbResult::Stall;
    else
        chip.abandonFirmwareTransfer();
    if (reply)
        *reply = buffer.left(result == UsbResult::Ok ? chip.ep0Moved() : 0);
    // The handshake takes a few microseconds; the firmware finishes its answer
    // (the write after a stall) before the next SETUP can arrive.
    chip.runUntil(chip.ticks() + 10 * fx2::TicksPerMs / 1000);
    return result;
}

QByteArray GpifTest::read(Fx2Probe& probe, int bytes, UsbResult* result, double timeoutMs)
{
    QByteArray data(bytes, '\0');
    int actual = 0;
    const UsbResult r = probe.bulkIn(probe::StreamEndpoint, reinterpret_cast<uint8_t*>(data.data()),
                                     bytes, actual, timeoutMs);
    if (result)
        *result = r;
    data.truncate(actual);
    return data;
}

QByteArray GpifTest::status(Fx2Probe& probe)
{
    QByteArray reply;
    if (vendor(probe, probe::VendorIn, probe::RequestStatus, 0, &reply, probe::GpifStatusSize) !=
        UsbResult::Ok)
        return {};
    return reply;
}

void GpifTest::start(Fx2Probe& probe, int periods)
{
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming,
                    static_cast<uint16_t>(periods)),
             UsbResult::Ok);
}

void GpifTest::setUpEngine(Fx2Chip& chip, const std::vector<uint8_t>& waveform, uint32_t count,
                           uint8_t readyCfg)
{
    chip.xdataWrite(gpifreg::EP2FIFOCFG, 0x00);
    chip.xdataWrite(gpifreg::EP4FIFOCFG, 0x00);
    chip.xdataWrite(gpifreg::EP8FIFOCFG, 0x00);
    chip.xdataWrite(gpifreg::EP6FIFOCFG, 0x08);
    chip.xdataWrite(gpifreg::GPIFCTLCFG, 0x80);
    chip.xdataWrite(gpifreg::GPIFIDLECTL, 0x00);
    chip.xdataWrite(gpifreg::IFCONFIG, 0xCA);
    chip.xdataWrite(fx2::EP6CFG, 0xE0);
    chip.xdataWrite(gpifreg::EP6GPIFFLGSEL, 0x02);
    chip.xdataWrite(gpifreg::GPIFREADYCFG, readyCfg);
    for (size_t i = 0; i < waveform.size(); ++i)
        chip.xdataWrite(static_cast<uint16_t>(gpifreg::WAVEDATA + i), waveform[i]);
    for (int i = 0; i < 4; ++i)
        chip.xdataWrite(static_cast<uint16_t>(gpifreg::GPIFTCB3 + i),
                        static_cast<uint8_t>(count >> (24 - 8 * i)));
}

// ---- the engine ------------------------------------------------------------------

namespace {

// How a row of repeatedPassesMatchStepping shapes the firmware's waveform.
enum class Shape
{
    Firmware,    // as loaded by the image: S0 samples, S1 tests FF, S2..S6 hold
    IgnoresFull, // S1 goes back to S0 whatever FF says: writes into a full FIFO
    TwoPerPass,  // S1 samples too: two transfers a pass
};

// One hand-driven engine on bus traffic, run by a host that takes packets at
// fixed ticks and stops taking them for a while now and then.
struct SteppedRun
{
    QByteArray stream;
    uint64_t samples = 0;
    uint64_t writesWhenFull = 0;
    uint64_t ifclkCycle = 0;
    int state = 0;
    uint8_t gpifIrq = 0;
};

} // namespace

void GpifTest::engineSamplePeriod_data()
{
    QTest::addColumn<QByteArray>("lenBr");  // S0..S2
    QTest::addColumn<QByteArray>("opcode"); // S0..S2
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("atExit");
    // The firmware's shape at N = 2 and 48, sampled at either end of S0.
    QTest::newRow("NDP 1 + DP") << QByteArray("\x01\x00", 2) << QByteArray("\x02\x01", 2) << 2
                                << true;
    QTest::newRow("NDP 47 + DP") << QByteArray("\x2F\x00", 2) << QByteArray("\x02\x01", 2) << 48
                                 << true;
    QTest::newRow("NDP 1 + DP, entry")
        << QByteArray("\x01\x00", 2) << QByteArray("\x02\x01", 2) << 2 << false;
    // LENGTH 0 is 256 periods; a chain of NDPs adds up.
    QTest::newRow("NDP 256 + DP") << QByteArray("\x00\x00", 2) << QByteArray("\x02\x01", 2) << 257
                                  << true;
    QTest::newRow("NDP 3 + NDP 2 + DP")
        << QByteArray("\x03\x02\x00", 3) << QByteArray("\x02\x00\x01", 3) << 6 << true;
    // One re-executing DP that samples and branches to itself: every period.
    QTest::newRow("DP re-executing") << QByteArray("\x80", 1) << QByteArray("\x03", 1) << 1 << true;
}

void GpifTest::engineSamplePeriod()
{
    QFETCH(QByteArray, lenBr);
    QFETCH(QByteArray, opcode);
    QFETCH(int, period);
    QFETCH(bool, atExit);
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    chip.gpif().options().sampleAtExit = atExit;
    // The last state listed is a DP: back to S0 whatever the flag (both branches 0),
    // except the re-executing single state.
    std::vector<uint8_t> w(32, 0);
    for (int s = 0; s < lenBr.size(); ++s) {
        w[s] = at(lenBr, s);
        w[8 + s] = at(opcode, s);
        w[16 + s] = 0x3F;
    }
    setUpEngine(chip, w, 1);
    chip.gpif().writeTrigger(0x06);
    QVERIFY(chip.gpif().running());
    const uint64_t trigger = chip.gpif().triggerCycle();
    QByteArray stream;
    std::vector<uint8_t> packet(512);
    while (stream.size() < 8 * 512) {
        chip.runUntil(chip.ticks() + 64);
        while (chip.ep6Waiting() > 0) {
            const int n = chip.takeEp6(packet.data(), 512);
            stream.append(reinterpret_cast<const char*>(packet.data()), n);
        }
    }
    // Spacing exact in IFCLK periods across every commit, and the first
    // sample where the descriptors put it.
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(uint8_t(at(stream, i) - at(stream, i - 1)), uint8_t(period));
    const int s0 = at(lenBr, 0) ? at(lenBr, 0) : 256;
    const uint64_t first = trigger + ((at(opcode, 0) & 0x01) || !atExit ? 0 : s0 - 1);
    QCOMPARE(at(stream, 0), uint8_t(first));
    QCOMPARE(chip.gpif().writesWhenFull(), uint64_t(0));
    QCOMPARE(chip.overruns(), uint64_t(0));
}

// The engine repeats a pass that comes back to S0 unchanged as a whole and
// fills the samples of a packet a run of equal levels at a time. Walking every
// pass state by state must give the same bytes, the same losses and the same
// engine: on edges in time with ringing and spikes, with runs crossing packet
// boundaries, holds while the FIFO is full, writes into a full FIFO, two
// transfers a pass, the 30 MHz clock, and whatever ticks the host looks at.
void GpifTest::repeatedPassesMatchStepping_data()
{
    QTest::addColumn<int>("periods");
    QTest::addColumn<int>("shape");
    QTest::addColumn<bool>("clock30");
    QTest::addColumn<bool>("ringing");
    QTest::addColumn<int>("stepTicks"); // how often the host looks
    QTest::newRow("24 MS/s, 1 MHz") << 2 << int(Shape::Firmware) << false << false << 7;
    QTest::newRow("24 MS/s, 1 MHz, ringing") << 2 << int(Shape::Firmware) << false << true << 1;
    QTest::newRow("24 MS/s, host looks seldom")
        << 2 << int(Shape::Firmware) << false << true << 311;
    QTest::newRow("16 MS/s") << 3 << int(Shape::Firmware) << false << true << 13;
    QTest::newRow("4 MS/s") << 12 << int(Shape::Firmware) << false << true << 50;
    QTest::newRow("1 MS/s") << 48 << int(Shape::Firmware) << false << false << 97;
    QTest::newRow("24 MS/s, FF ignored") << 2 << int(Shape::IgnoresFull) << false << true << 5;
    QTest::newRow("two transfers a pass") << 4 << int(Shape::TwoPerPass) << false << true << 9;
    QTest::newRow("30 MHz IFCLK") << 2 << int(Shape::Firmware) << true << true << 11;
}

void GpifTest::repeatedPassesMatchStepping()
{
    QFETCH(int, periods);
    QFETCH(int, shape);
    QFETCH(bool, clock30);
    QFETCH(bool, ringing);
    QFETCH(int, stepTicks);
    TrafficOptions traffic;
    traffic.speed = I2cSpeed::FastPlus;
    traffic.saturated = true;
    traffic.leadInCycles = 100;
    if (ringing) {
        EdgeOptions edges = EdgeOptions::forSpeed(traffic.speed);
        edges.ringing = 0.5;
        edges.spikes = 0.2;
        traffic.edges = edges;
    }
    std::vector<uint8_t> w = expectedWaveform(periods);
    if (Shape(shape) == Shape::IgnoresFull)
        w[1] = 0x00;
    if (Shape(shape) == Shape::TwoPerPass)
        w[9] = 0x03; // S1: DP with DATA
    // Four packets of slack at this rate, in ticks; the pauses outlast them.
    const uint64_t slackTicks = 4 * 512 * uint64_t(periods) * (clock30 ? 2 : 1) / 4;
    const uint64_t runTicks = std::max<uint64_t>(6 * fx2::TicksPerMs, 10 * slackTicks);

    const auto run = [&](bool repeat) {
        TrafficSource source(traffic);
        Fx2Chip chip;
        chip.setPortSource(&source);
        chip.gpif().options().repeatPasses = repeat;
        setUpEngine(chip, w, 1);
        if (clock30)
            chip.xdataWrite(gpifreg::IFCONFIG, 0x8A);
        chip.gpif().writeTrigger(0x06);
        SteppedRun out;
        std::vector<uint8_t> packet(512);
        const uint64_t begin = chip.ticks();
        uint64_t looked = 0;
        while (chip.ticks() < begin + runTicks) {
            chip.runUntil(chip.ticks() + uint64_t(stepTicks));
            ++looked;
            // Every so often the host looks away for 1 to 3 times the slack.
            const uint64_t since = chip.ticks() - begin;
            const uint64_t cycle = since % (12 * slackTicks);
            if (cycle >= 2 * slackTicks && cycle < (3 + since / (12 * slackTicks) % 3) * slackTicks)
                continue;
            while (chip.ep6Waiting() > 0) {
                const int n = chip.takeEp6(packet.data(), int(packet.size()));
                out.stream.append(reinterpret_cast<const char*>(packet.data()), n);
            }
        }
        out.samples = chip.gpif().samples();
        out.writesWhenFull = chip.gpif().writesWhenFull();
        out.ifclkCycle = chip.gpif().ifclkCycle();
        out.state = chip.gpif().state();
        out.gpifIrq = chip.xdataRead(gpifreg::GPIFIRQ);
        return out;
    };
    const SteppedRun fast = run(/*repeat=*/true);
    const SteppedRun stepped = run(/*repeat=*/false);

    // The run saw what it is meant to: bus edges, and holds (GINT) or losses.
    QVERIFY(stepped.stream.size() > 20 * 512);
    QVERIFY(stepped.stream.count(stepped.stream.at(0)) < stepped.stream.size() / 2);
    if (Shape(shape) == Shape::IgnoresFull)
        QVERIFY(stepped.writesWhenFull > 0);
    else
        QCOMPARE(stepped.gpifIrq & 0x02, 0x02);

    QCOMPARE(fast.stream.size(), stepped.stream.size());
    for (qsizetype i = 0; i < stepped.stream.size(); ++i) {
        if (fast.stream.at(i) != stepped.stream.at(i))
            QFAIL(qPrintable(QStringLiteral("sample %1 of %2 differs: %3, stepped %4")
                                 .arg(i)
                                 .arg(stepped.stream.size())
                                 .arg(at(fast.stream, i), 2, 16, QLatin1Char('0'))
                                 .arg(at(stepped.stream, i), 2, 16, QLatin1Char('0'))));
    }
    QCOMPARE(fast.samples, stepped.samples);
    QCOMPARE(fast.writesWhenFull, stepped.writesWhenFull);
    QCOMPARE(fast.ifclkCycle, stepped.ifclkCycle);
    QCOMPARE(fast.state, stepped.state);
    QCOMPARE(fast.gpifIrq, stepped.gpifIrq);
}

void GpifTest::engineCountEndsTheTransaction()
{
    // S0 samples, S1 goes idle once TCXpire (term 5 with TCXRDY5): 1000 bytes.
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    std::vector<uint8_t> w(32, 0);
    w[0] = 0x03;
    w[1] = 0x38; // then idle, else S0
    w[8] = 0x02;
    w[9] = 0x01;
    w[16] = w[17] = 0x3F;
    w[25] = 0x2D; // TCXpire AND TCXpire
    setUpEngine(chip, w, 1000, /*readyCfg=*/0x20);
    chip.xdataWrite(gpifreg::GPIFIE, 0x01);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 2000); // 8000 periods, 2000 passes' worth
    QVERIFY(!chip.gpif().running());
    QCOMPARE(chip.gpif().samples(), uint64_t(1000));
    QCOMPARE(chip.gpif().readTrigger() & 0x80, 0x80);
    QCOMPARE(chip.xdataRead(gpifreg::GPIFIRQ) & 0x01, 0x01);
    QCOMPARE(chip.xdataRead(gpifreg::GPIFTCB0), uint8_t(0));
    QCOMPARE(chip.gpif().int4Vector(), uint8_t(0xB0));
    // 1000 bytes: one packet committed, 488 waiting on the interface side.
    QCOMPARE(chip.ep6Waiting(), 1);
    QCOMPARE(chip.xdataRead(gpifreg::EP6FIFOBCL) | chip.xdataRead(gpifreg::EP6FIFOBCH) << 8, 1000);
}

void GpifTest::engineAbortAndDone()
{
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    setUpEngine(chip, expectedWaveform(4), 1);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 100);
    QVERIFY(chip.gpif().running());
    QCOMPARE(chip.gpif().readTrigger() & 0x80, 0);
    // A trigger while busy changes nothing.
    chip.gpif().writeTrigger(0x06);
    QCOMPARE(chip.gpif().ignoredTriggers(), uint64_t(1));
    chip.xdataWrite(gpifreg::GPIFABORT, 0xFF);
    QVERIFY(!chip.gpif().running());
    QCOMPARE(chip.gpif().readTrigger() & 0x80, 0x80);
    const uint64_t samples = chip.gpif().samples();
    QCOMPARE(samples, uint64_t(100)); // 400 periods at 4
    chip.runUntil(chip.ticks() + 100);
    QCOMPARE(chip.gpif().samples(), samples);
    QCOMPARE(chip.xdataRead(gpifreg::GPIFIRQ) & 0x01, 0); // abort raises no DONE
}

void GpifTest::engineWritesIntoFullFifoAreCounted()
{
    // A waveform that never looks at FF (both branches S0) and a host that
    // reads nothing: four packets, then every write is lost and counted.
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    std::vector<uint8_t> w = expectedWaveform(2);
    w[1] = 0x00;
    setUpEngine(chip, w, 1);
    chip.gpif().writeTrigger(0x06);
    const uint64_t trigger = chip.gpif().triggerCycle();
    chip.runUntil(chip.ticks() + 2000); // 4000 samples' time
    QCOMPARE(chip.ep6Waiting(), 4);
    QCOMPARE(chip.gpif().samples(), uint64_t(2048));
    const uint64_t attempts = (chip.gpif().ifclkCycle() - trigger + 1) / 2;
    QCOMPARE(chip.gpif().writesWhenFull(), attempts - 2048);
}

void GpifTest::enginePacketEndAndFifoReset()
{
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    setUpEngine(chip, expectedWaveform(4), 1);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 200); // 200 samples
    chip.xdataWrite(gpifreg::GPIFABORT, 0xFF);
    QCOMPARE(chip.ep6Waiting(), 0);
    QCOMPARE(chip.gpif().pendingBytes(), 200);
    chip.xdataWrite(gpifreg::INPKTEND, 0x06); // the tail as a short packet
    QCOMPARE(chip.ep6Waiting(), 1);
    QCOMPARE(chip.ep6PacketLength(), 200);
    // The count ran down to 0 with the first transfer; without a new count a
    // trigger would not start.
    chip.gpif().writeTrigger(0x06);
    QVERIFY(!chip.gpif().running());
    chip.xdataWrite(gpifreg::GPIFABORT, 0xFF);
    chip.xdataWrite(gpifreg::GPIFTCB0, 1);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 100);
    chip.xdataWrite(gpifreg::GPIFABORT, 0xFF);
    QCOMPARE(chip.gpif().pendingBytes(), 100);
    chip.xdataWrite(gpifreg::INPKTEND, 0x86); // SKIP: dropped
    QCOMPARE(chip.gpif().pendingBytes(), 0);
    QCOMPARE(chip.ep6Waiting(), 1);
    // FIFORESET with NAKALL: nothing left, and the host is NAKed meanwhile.
    chip.xdataWrite(gpifreg::FIFORESET, 0x80);
    uint8_t buffer[512];
    QVERIFY(chip.gpif().nakAll());
    chip.xdataWrite(gpifreg::FIFORESET, 0x86);
    chip.xdataWrite(gpifreg::FIFORESET, 0x00);
    QCOMPARE(chip.ep6Waiting(), 0);
    QCOMPARE(chip.takeEp6(buffer, 512), 0);
}

void GpifTest::engineReportsDrivenPins_data()
{
    QTest::addColumn<uint16_t>("address");
    QTest::addColumn<uint8_t>("value");
    QTest::addColumn<int>("which"); // 0 port B, 1 port D, 2 CTL
    QTest::newRow("idle drive") << uint16_t(gpifreg::GPIFIDLECS) << uint8_t(0x01) << 0;
    QTest::newRow("WORDWIDE") << uint16_t(gpifreg::EP2FIFOCFG) << uint8_t(0x01) << 1;
    // TRICTL = 1: the high nibble of a state's output and of GPIFIDLECTL
    // enables CTL3..0.
    QTest::newRow("CTL enabled in a state")
        << uint16_t(gpifreg::WAVEDATA + 16) << uint8_t(0x10) << 2;
    QTest::newRow("CTL enabled in idle") << uint16_t(gpifreg::GPIFIDLECTL) << uint8_t(0x80) << 2;
    // TRICTL = 0: CTL0..5 are outputs at the levels given, whatever they are;
    // a constant level is driven as much as a changing one.
    QTest::newRow("CTL outputs (TRICTL = 0)")
        << uint16_t(gpifreg::GPIFCTLCFG) << uint8_t(0x00) << 2;
}

void GpifTest::engineReportsDrivenPins()
{
    QFETCH(uint16_t, address);
    QFETCH(uint8_t, value);
    QFETCH(int, which);
    CounterSource source;
    Fx2Chip chip;
    chip.setPortSource(&source);
    setUpEngine(chip, expectedWaveform(2), 1);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 50);
    QCOMPARE(chip.gpif().pinDrive().total(), uint64_t(0));
    if (address == gpifreg::GPIFCTLCFG) {
        // TRICTL = 0 with one constant level, the same in idle and in every
        // state: driven all the same.
        chip.xdataWrite(gpifreg::GPIFIDLECTL, 0x3F);
        for (uint16_t i = 0; i < 8; ++i)
            chip.xdataWrite(gpifreg::WAVEDATA + 16 + i, 0x3F);
    }
    chip.xdataWrite(address, value);
    chip.xdataWrite(gpifreg::GPIFABORT, 0xFF);
    chip.xdataWrite(gpifreg::GPIFTCB0, 1);
    chip.gpif().writeTrigger(0x06);
    chip.runUntil(chip.ticks() + 50);
    const Gpif::PinDrive& d = chip.gpif().pinDrive();
    QVERIFY2(d.total() > 0, "nothing reported");
    QCOMPARE(which == 0 ? d.portB > 0 : which == 1 ? d.portD > 0 : d.ctl > 0, true);
    QVERIFY(!d.first.empty());
}

// ---- the GpifSampler image --------------------------------------------------------------

void GpifTest::imageConstantsMatchProtocol()
{
    QCOMPARE(firmwareConstant("FIRMWARE_ANSWER"), int(probe::GpifFirmwareAnswer));
    QCOMPARE(firmwareConstant("REQ_STATUS"), int(probe::RequestStatus));
    QCOMPARE(firmwareConstant("REQ_START_STREAMING"), int(probe::RequestStartStreaming));
    QCOMPARE(firmwareConstant("REQ_STOP_STREAMING"), int(probe::RequestStopStreaming));
    QCOMPARE(firmwareConstant("HOLD_CYCLES"), int(probe::GpifHoldCycles));
    QCOMPARE(firmwareConstant("HOLD_TICKS") * int(probe::GpifCyclesPerTimerTick),
             int(probe::GpifHoldCycles));
    QCOMPARE(firmwareConstant("STATUS_SIZE"), probe::GpifStatusSize);
    QCOMPARE(firmwareConstant("RING_SIZE"), probe::GpifLossRingSize);
    QCOMPARE(firmwareConstant("RECORD_SIZE"), probe::GpifLossRecordSize);
    QCOMPARE(firmwareConstant("STATUS_HOLDING"), int(probe::GpifStatusHolding));
    QCOMPARE(firmwareConstant("STATUS_STREAMING"), int(probe::GpifStatusStreaming));
    QCOMPARE(firmwareConstant("PACKET_SIZE"), probe::PacketSize);
    QCOMPARE(firmwareConstant("IMAGE_SIZE"), probe::FirmwareImageSize);
    QCOMPARE(firmwareConstant("IMAGE_FILL"), int(probe::FirmwareFillByte));
    // The hold loop keeps every accepted rate on its grid.
    for (uint16_t n : probe::GpifPeriods)
        QCOMPARE(probe::GpifHoldCycles % n, 0u);
    // The table the firmware checks start requests against.
    const QByteArray table = QByteArray::fromRawData("\x02\x03\x04\x06\x0C\x18\x30\x00", 8);
    QVERIFY(image_.contains(table));
    QCOMPARE(int(std::size(probe::GpifPeriods)), 7);
}

void GpifTest::firmwareTestAnswers()
{
    CounterSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, 0, &reply, 1),
             UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::GpifFirmwareAnswer)));
    // No priming packets: nothing to read before a start.
    UsbResult r;
    QCOMPARE(read(probe, 512, &r, 20).size(), 0);
    QCOMPARE(r, UsbResult::Timeout);
    // Host-to-device: no answer to give.
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestFirmwareTest), UsbResult::Stall);
    QCOMPARE(vendor(probe, probe::VendorOut, 0xD3), UsbResult::Stall);
    const QByteArray idle = status(probe);
    QCOMPARE(idle.size(), probe::GpifStatusSize);
    QCOMPARE(at(idle, 3) & probe::GpifStatusStreaming, 0);
    QCOMPARE(probe.cpu().undefinedOpcodes(), uint64_t(0));
}

// The core answers 0xA0 and the standard requests, and SUDAV still tells the
// firmware of each; a stall from the firmware would reach a slow host's status
// stage. Loaded twice, so that the second release finds the 48 MHz clock.
void GpifTest::requestsTheCoreAnswersAreLeftToIt_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("length");
    QTest::newRow("RAM read") << int(probe::VendorIn) << int(probe::RequestLoadRam) << 0 << 64;
    QTest::newRow("get status") << 0x80 << 0x00 << 0 << 2;
    QTest::newRow("get descriptor") << 0x80 << 0x06 << 0x0100 << 18;
    QTest::newRow("get interface") << 0x81 << 0x0A << 0 << 1;
    QTest::newRow("set interface") << 0x01 << 0x0B << 1 << 0;
}

void GpifTest::requestsTheCoreAnswersAreLeftToIt()
{
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, value);
    QFETCH(int, length);
    Fx2Probe probe;
    probe.plug();
    probe.setStatusStageDelay(2.0);
    for (int round = 0; round < 2; ++round) {
        load(probe);
        probe.advance(1.0);
        QByteArray buffer(qMax(length, 1), '\0');
        int actual = 0;
        QCOMPARE(probe.control({static_cast<uint8_t>(requestType), static_cast<uint8_t>(request),
                                static_cast<uint16_t>(value), 0, static_cast<uint16_t>(length)},
                               reinterpret_cast<uint8_t*>(buffer.data()), actual),
                 UsbResult::Ok);
        QCOMPARE(actual, length);
        probe.advance(2.0);
        QCOMPARE(int(probe.chip().xdataRead(fx2::EP0CS)), 0x80); // untouched since the SETUP
    }
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, 0, &reply, 1),
             UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::GpifFirmwareAnswer)));
}

void GpifTest::registersAndWaveform_data()
{
    QTest::addColumn<int>("periods");
    for (uint16_t n : probe::GpifPeriods)
        QTest::addRow("N=%d", n) << int(n);
}

void GpifTest::registersAndWaveform()
{
    QFETCH(int, periods);
    CounterSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, periods);
    Fx2Chip& chip = probe.chip();
    const std::vector<uint8_t> expected = expectedWaveform(periods);
    for (int i = 0; i < 32; ++i)
        QCOMPARE(chip.xdataRead(static_cast<uint16_t>(gpifreg::WAVEDATA + i)), expected[size_t(i)]);
    for (int i = 32; i < 128; ++i)
        QCOMPARE(chip.xdataRead(static_cast<uint16_t>(gpifreg::WAVEDATA + i)), uint8_t(0));
    const struct
    {
        uint16_t address;
        uint8_t value;
    } registers[] = {
        {gpifreg::IFCONFIG, 0xCA},      {gpifreg::GPIFWFSELECT, 0xE4},
        {gpifreg::GPIFCTLCFG, 0x80},    {gpifreg::GPIFIDLECTL, 0x00},
        {gpifreg::GPIFREADYCFG, 0x00},  {gpifreg::EP2FIFOCFG, 0x00},
        {gpifreg::EP4FIFOCFG, 0x00},    {gpifreg::EP6FIFOCFG, 0x08},
        {gpifreg::EP8FIFOCFG, 0x00},    {gpifreg::EP6GPIFFLGSEL, 0x02},
        {gpifreg::EP6GPIFPFSTOP, 0x00}, {gpifreg::EP6AUTOINLENH, 0x02},
        {gpifreg::EP6AUTOINLENL, 0x00}, {gpifreg::FLOWSTATE, 0x00},
        {gpifreg::GPIFIE, 0x02},        {fx2::EP6CFG, 0xE0},
    };
    for (const auto& r : registers)
        QVERIFY2(chip.xdataRead(r.address) == r.value,
                 qPrintable(QStringLiteral("register %1").arg(r.address, 4, 16)));
    QCOMPARE(chip.xdataRead(gpifreg::GPIFIDLECS), uint8_t(0x00)); // running, FD undriven
    QVERIFY(chip.gpif().running());
    QCOMPARE(probe.cpu().sfr(fx2::OEB), uint8_t(0));
    QCOMPARE(probe.cpu().sfr(fx2::OED), uint8_t(0));
    QCOMPARE(chip.gpif().pinDrive().total(), uint64_t(0));
    QCOMPARE(chip.gpif().ignoredWavedataWrites(), uint64_t(0));
}

void GpifTest::badRatesAreStalled_data()
{
    QTest::addColumn<int>("value");
    QTest::newRow("0") << 0;
    QTest::newRow("1 (48 MS/s)") << 1;
    QTest::newRow("5") << 5;
    QTest::newRow("256 + 2") << 0x102;
    QTest::newRow("255") << 255;
}

void GpifTest::badRatesAreStalled()
{
    QFETCH(int, value);
    CounterSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming, uint16_t(value)),
             UsbResult::Stall);
    QVERIFY(!probe.chip().gpif().running());
    // A running capture is left as it was.
    start(probe, 4);
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming, uint16_t(value)),
             UsbResult::Stall);
    QVERIFY(probe.chip().gpif().running());
    QCOMPARE(probe.chip().xdataRead(gpifreg::WAVEDATA), uint8_t(3));
}

void GpifTest::sampleSpacingExact_data()
{
    QTest::addColumn<int>("periods");
    QTest::addColumn<bool>("atExit");
    for (uint16_t n : probe::GpifPeriods) {
        QTest::addRow("N=%d", n) << int(n) << true;
        QTest::addRow("N=%d sampled on entry", n) << int(n) << false;
    }
}

// A counter stepping every 48 MHz tick: consecutive samples differ by N, across
// every packet boundary, and the data arrive at 48/N MS/s of virtual time.
void GpifTest::sampleSpacingExact()
{
    QFETCH(int, periods);
    QFETCH(bool, atExit);
    CounterSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    probe.chip().gpif().options().sampleAtExit = atExit;
    load(probe);
    start(probe, periods);
    const double t0 = probe.chip().gpif().triggerCycle() / 48e3;
    const int bytes = 24 * 512;
    UsbResult r;
    const QByteArray stream = read(probe, bytes, &r);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(stream.size(), bytes);
    for (qsizetype i = 1; i < stream.size(); ++i)
        if (uint8_t(at(stream, i) - at(stream, i - 1)) != uint8_t(periods))
            QFAIL(qPrintable(QStringLiteral("sample %1: step %2")
                                 .arg(i)
                                 .arg(uint8_t(at(stream, i) - at(stream, i - 1)))));
    // The last sample comes N - 1 or 1 periods before the end of its slot.
    const double elapsedMs = probe.nowMs() - t0;
    const double expectedMs = bytes * periods / 48e3;
    QVERIFY2(
        elapsedMs > expectedMs - periods / 48e3 && elapsedMs < expectedMs + 0.002,
        qPrintable(QStringLiteral("%1 ms for %2 ms of samples").arg(elapsedMs).arg(expectedMs)));
    QCOMPARE(probe.chip().gpif().writesWhenFull(), uint64_t(0));
    QCOMPARE(probe.overruns(), uint64_t(0));
}

void GpifTest::requestsServedWhileStreaming()
{
    // 12 MS/s: four packets last 171 us, room for a request between two reads
    // of this synchronous host (a real one keeps its reads queued meanwhile).
    CounterSource source(4);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, 4);
    QByteArray stream = read(probe, 8 * 512);
    for (int i = 0; i < 20; ++i) {
        QByteArray reply;
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, 0, &reply, 1),
                 UsbResult::Ok);
        QCOMPARE(reply, QByteArray(1, char(probe::GpifFirmwareAnswer)));
        stream += read(probe, 2 * 512);
        const QByteArray s = status(probe);
        QCOMPARE(s.size(), probe::GpifStatusSize);
        QCOMPARE(at(s, 3) & probe::GpifStatusStreaming, int(probe::GpifStatusStreaming));
        QCOMPARE(at(s, 2), uint8_t(probe::GpifLossRingSize));
        stream += read(probe, 2 * 512);
        // A short status read gets what it asked for.
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestStatus, 0, &reply, 4), UsbResult::Ok);
        QCOMPARE(reply, s.left(4));
        stream += read(probe, 2 * 512);
    }
    // The requests took their bus time; the host read promptly in between:
    // nothing lost, the counter steps by one everywhere.
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(uint8_t(at(stream, i) - at(stream, i - 1)), uint8_t(1));
    const QByteArray s = status(probe);
    QCOMPARE(at(s, 0) | at(s, 1) << 8, 0);
}

void GpifTest::stopAndRestart()
{
    CounterSource source(1);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, 2);
    read(probe, 4 * 512);
    probe.advance(0.05); // the FIFO fills behind the host's back
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStopStreaming), UsbResult::Ok);
    QVERIFY(!probe.chip().gpif().running());
    UsbResult r;
    QCOMPARE(read(probe, 512, &r, 5).size(), 0); // nothing stale, nothing new
    QCOMPARE(r, UsbResult::Timeout);
    QCOMPARE(at(status(probe), 3) & probe::GpifStatusStreaming, 0);
    // A restart at another rate: fresh samples only, 12 periods apart.
    start(probe, 12);
    const uint64_t trigger = probe.chip().gpif().triggerCycle();
    const QByteArray stream = read(probe, 2 * 512, &r);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(at(stream, 0), uint8_t(trigger + 11 - 1));
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(uint8_t(at(stream, i) - at(stream, i - 1)), uint8_t(12));
    const QByteArray s = status(probe);
    QCOMPARE(at(s, 0) | at(s, 1) << 8, 0); // the records start afresh
    // Stop twice, start again at once.
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStopStreaming), UsbResult::Ok);
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStopStreaming), UsbResult::Ok);
    start(probe, 3);
    QCOMPARE(read(probe, 512, &r).size(), 512);
    QCOMPARE(probe.chip().gpif().pinDrive().total(), uint64_t(0));
}

void GpifTest::lossRecords_data()
{
    QTest::addColumn<int>("periods");
    QTest::addColumn<QList<double>>("pausesMs");
    QTest::newRow("24 MS/s, 50 ms") << 2 << QList<double>{50.0};
    QTest::newRow("24 MS/s, 0.1 ms") << 2 << QList<double>{0.1};
    QTest::newRow("16 MS/s, three holds") << 3 << QList<double>{0.3, 2.0, 7.5};
    QTest::newRow("12 MS/s, five holds, ring wraps") << 4 << QList<double>{1.0, 0.5, 3.0, 0.2, 6.0};
    QTest::newRow("1 MS/s, 20 ms") << 48 << QList<double>{20.0};
}

// The host stops reading for a while: the four buffers fill, the waveform
// holds, and the firmware records where the gap falls and how many samples it
// lost. Port B counts sample slots, so the stream itself shows each gap: a
// jump by the lost count plus one, at the recorded packet boundary, and
// nowhere else.
void GpifTest::lossRecords()
{
    QFETCH(int, periods);
    QFETCH(QList<double>, pausesMs);
    CounterSource source(static_cast<uint64_t>(periods));
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, periods);
    QByteArray stream;
    std::vector<uint64_t> gapPackets;
    std::vector<uint64_t> gapLost;
    uint64_t loopsTotal = 0;
    const Gpif& gpif = probe.chip().gpif();
    for (const double pause : pausesMs) {
        stream += read(probe, 16 * 512);
        probe.advance(pause);
        stream += read(probe, 16 * 512);
        // What the emulated probe dropped so far: the sample slots since the
        // trigger less the samples it moved into the FIFO.
        const uint64_t dropped = gpif.slotsMissed(uint32_t(periods));
        const QByteArray s = status(probe);
        QCOMPARE(s.size(), probe::GpifStatusSize);
        const int records = at(s, 0) | at(s, 1) << 8;
        QCOMPARE(records, int(gapPackets.size()) + 1);
        QCOMPARE(at(s, 3) & probe::GpifStatusHolding, 0);
        const probe::GpifLossRecord rec =
            probe::gpifLossRecord(reinterpret_cast<const uint8_t*>(s.constData()),
                                  (records - 1) % probe::GpifLossRingSize);
        QCOMPARE(int(rec.number), records - 1);
        QCOMPARE(uint64_t(rec.loopsBefore), loopsTotal);
        QVERIFY(rec.loops > 0);
        // The hold lasted about as long as the pause, less the four packets.
        const double holdMs = rec.loops * probe::GpifHoldCycles / 48e3;
        const double slackMs = 4 * 512 * periods / 48e3;
        QVERIFY2(holdMs > pause - slackMs - 0.05 && holdMs < pause + 0.05,
                 qPrintable(QStringLiteral("%1 ms held for a %2 ms pause").arg(holdMs).arg(pause)));
        loopsTotal += rec.loops;
        const uint32_t totalLoops =
            at(s, 4) | at(s, 5) << 8 | at(s, 6) << 16 | uint32_t(at(s, 7)) << 24;
        QCOMPARE(uint64_t(totalLoops), loopsTotal);
        QCOMPARE(probe::gpifLostSamples(loopsTotal, uint16_t(periods)), dropped);
        gapPackets.push_back(probe::gpifGapPacket(rec.ticks, rec.loopsBefore, uint16_t(periods)));
        gapLost.push_back(probe::gpifLostSamples(rec.loops, uint16_t(periods)));
    }
    // The stream: steps of one, and at each recorded gap the lost count + 1.
    size_t next = 0;
    for (qsizetype i = 1; i < stream.size(); ++i) {
        const uint8_t step = uint8_t(at(stream, i) - at(stream, i - 1));
        if (next < gapPackets.size() && uint64_t(i) == gapPackets[next] * probe::PacketSize) {
            QCOMPARE(step, uint8_t(gapLost[next] + 1));
            ++next;
        } else if (step != 1) {
            QFAIL(qPrintable(QStringLiteral("unexpected step %1 at sample %2").arg(step).arg(i)));
        }
    }
    QCOMPARE(next, gapPackets.size());
    QCOMPARE(gpif.writesWhenFull(), uint64_t(0));
    QCOMPARE(probe.overruns(), uint64_t(0));
    QCOMPARE(gpif.pinDrive().total(), uint64_t(0));
}

void GpifTest::noLossWhileReading()
{
    CounterSource source(2);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, 2);
    const QByteArray stream = read(probe, 400 * 512); // 8.5 ms at 24 MS/s
    QCOMPARE(stream.size(), 400 * 512);
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(uint8_t(at(stream, i) - at(stream, i - 1)), uint8_t(1));
    const QByteArray s = status(probe);
    QCOMPARE(at(s, 0) | at(s, 1) << 8, 0);
    QCOMPARE(at(s, 4) | at(s, 5) | at(s, 6) | at(s, 7), 0);
}

// Two holds of the host at `periods`: what the emulated probe dropped, and
// what the firmware's records count, both taken while the host keeps up.
GpifTest::HoldCount GpifTest::countTwoHolds(Fx2Probe& probe, int periods)
{
    HoldCount count;
    const double fillMs = 4 * 512 * periods / 48e3; // the four buffers
    for (const double pauseMs : {1.0, 0.4}) {
        read(probe, 16 * 512);
        probe.advance(fillMs + pauseMs);
        read(probe, 16 * 512);
    }
    count.dropped = probe.chip().gpif().slotsMissed(uint32_t(periods));
    const QByteArray s = status(probe);
    if (s.size() != probe::GpifStatusSize)
        return count;
    count.records = at(s, 0) | at(s, 1) << 8;
    const uint32_t loops = at(s, 4) | at(s, 5) << 8 | at(s, 6) << 16 | uint32_t(at(s, 7)) << 24;
    count.counted = probe::gpifLostSamples(loops, uint16_t(periods));
    return count;
}

void GpifTest::flagLatencyTheDesignDoesNotCover_data()
{
    QTest::addColumn<int>("periods");
    for (uint16_t n : probe::GpifPeriods)
        QTest::addRow("N=%d", n) << int(n);
}

// The waveform tests FF one period after the write that may set it. If the
// flag came later, the next sample would go into a full FIFO once per hold,
// at every rate: one sample lost and not counted. The design depends on this
// point of the manual, and says so here; the host's check before a stream
// cannot see one sample and does not claim to.
void GpifTest::flagLatencyTheDesignDoesNotCover()
{
    QFETCH(int, periods);
    CounterSource source{uint64_t(periods)};
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    probe.chip().gpif().options().ffLatency = 1;
    load(probe);
    start(probe, periods);
    const HoldCount c = countTwoHolds(probe, periods);
    QCOMPARE(c.records, 2);
    QCOMPARE(probe.chip().gpif().writesWhenFull(), uint64_t(c.records));
    QCOMPARE(c.dropped, c.counted + uint64_t(c.records));
}

void GpifTest::chipReadingsTheCountDependsOn_data()
{
    QTest::addColumn<int>("periods");
    QTest::addColumn<bool>("gintPauses"); // else: a full FIFO stalls the engine
    for (uint16_t n : probe::GpifPeriods) {
        QTest::addRow("N=%d full FIFO stalls", n) << int(n) << false;
        QTest::addRow("N=%d GINT pauses", n) << int(n) << true;
    }
}

// The two readings of the manual the loss count could depend on. An engine
// that stalls at a DATA while the FIFO is full instead of dropping changes
// nothing: the waveform tests FF before every DATA, so no DATA finds the
// FIFO full and the count stays exact. An engine that waits at its GINT
// until the interrupt is served makes each hold loop longer than the 960
// periods counted: the count comes out short. The host's check before every
// stream (tests/usb, gpifTimingCheck) sees that and says the loss counts may
// be inexact.
void GpifTest::chipReadingsTheCountDependsOn()
{
    QFETCH(int, periods);
    QFETCH(bool, gintPauses);
    CounterSource source{uint64_t(periods)};
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    GpifOptions& options = probe.chip().gpif().options();
    options.stallWhenFull = !gintPauses;
    options.gintPausesEngine = gintPauses;
    load(probe);
    start(probe, periods);
    const HoldCount c = countTwoHolds(probe, periods);
    QCOMPARE(c.records, 2);
    const Gpif& gpif = probe.chip().gpif();
    QCOMPARE(gpif.writesWhenFull(), uint64_t(0));
    if (gintPauses) {
        QVERIFY(gpif.gintPauseCycles() > 0);
        QVERIFY2(
            c.counted < c.dropped,
            qPrintable(QStringLiteral("%1 counted, %2 dropped").arg(c.counted).arg(c.dropped)));
    } else {
        QCOMPARE(gpif.stalledCycles(), uint64_t(0));
        QCOMPARE(c.counted, c.dropped);
    }
}

// The 923 kS/s image reads port B every 13 instruction cycles, 52 periods of
// 48 MHz: a counter stepping that often shows steps of one.
constexpr int BurstPeriods = 52;
constexpr int WaveformPeriods = 4;

GpifTest::ImageRun GpifTest::runImage(Fx2Probe& probe, const QByteArray& image, bool leaveRunning)
{
    ImageRun run;
    const bool waveform = image == image_;
    if (!morvek::test::loadImage(probe, std::vector<uint8_t>(image.begin(), image.end())) ||
        probe.setAltSetting(probe::StreamAltSetting) != UsbResult::Ok)
        return run;
    probe.advance(1.0); // the image's start-up is over
    if (!waveform)
        run.priming = read(probe, probe::PrimingBytes, nullptr, 20);
    run.beforeStart = read(probe, 512, nullptr, 5);
    if (waveform) {
        start(probe, WaveformPeriods);
        run.startCycle = probe.chip().gpif().triggerCycle();
    } else if (vendor(probe, probe::VendorOut, probe::RequestStartStreaming) != UsbResult::Ok) {
        return run;
    }
    run.stream = read(probe, 8 * 512, nullptr, 50);
    Fx2Chip& chip = probe.chip();
    // What the image relies on; in ports mode the FIFO settings of 2, 4 and
    // 8 play no part.
    for (uint16_t address : {fx2::REVCTL, fx2::EP2CFG, fx2::EP4CFG, fx2::EP6CFG, fx2::EP8CFG,
                             gpifreg::IFCONFIG, gpifreg::EP6FIFOCFG})
        run.registers.push_back(chip.xdataRead(address));
    if (waveform)
        for (uint16_t address : {gpifreg::EP2FIFOCFG, gpifreg::EP4FIFOCFG, gpifreg::EP8FIFOCFG,
                                 gpifreg::GPIFCTLCFG, gpifreg::GPIFIDLECTL})
            run.registers.push_back(chip.xdataRead(address));
    if (waveform && !leaveRunning)
        vendor(probe, probe::VendorOut, probe::RequestStopStreaming);
    // The 923 kS/s image stops only with a CPU reset, which the next
    // download does; left sampling, it fills its four buffers meanwhile.
    probe.advance(5.0);
    return run;
}

void GpifTest::imagesOneAfterTheOther_data()
{
    QTest::addColumn<bool>("waveformFirst");
    QTest::addColumn<bool>("leaveRunning");
    QTest::newRow("923 kS/s over a running waveform") << true << true;
    QTest::newRow("923 kS/s over a stopped waveform") << true << false;
    QTest::newRow("waveform over the sampling 923 kS/s image") << false << true;
    QTest::newRow("waveform over the idle 923 kS/s image") << false << false;
}

// Without a power cycle the chip keeps the registers and buffers the image
// before set; the image loaded next must give the stream of a fresh probe.
void GpifTest::imagesOneAfterTheOther()
{
    QFETCH(bool, waveformFirst);
    QFETCH(bool, leaveRunning);
    const QByteArray& first = waveformFirst ? image_ : burstImage_;
    const QByteArray& second = waveformFirst ? burstImage_ : image_;
    const int periods = waveformFirst ? BurstPeriods : WaveformPeriods;

    CounterSource freshSource{uint64_t(periods)};
    Fx2Probe fresh;
    fresh.setPortSource(&freshSource);
    fresh.plug();
    const ImageRun expected = runImage(fresh, second, true);
    QCOMPARE(expected.stream.size(), 8 * 512);

    CounterSource source{uint64_t(periods)};
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    if (!waveformFirst) {
        // The 923 kS/s image sampling: started, the host reads a little.
        const ImageRun before = runImage(probe, first, leaveRunning);
        QCOMPARE(before.stream.size(), 8 * 512);
        if (!leaveRunning) {
            // Idle: loaded again, primed, never started.
            QVERIFY(
                morvek::test::loadImage(probe, std::vector<uint8_t>(first.begin(), first.end())));
            probe.advance(1.0);
        }
    } else {
        QCOMPARE(runImage(probe, first, leaveRunning).stream.size(), 8 * 512);
    }
    const ImageRun after = runImage(probe, second, true);
    QCOMPARE(after.priming.size(), expected.priming.size());
    QCOMPARE(after.beforeStart.size(), expected.beforeStart.size());
    QCOMPARE(after.registers, expected.registers);
    QCOMPARE(after.stream.size(), expected.stream.size());
    for (qsizetype i = 1; i < after.stream.size(); ++i)
        if (uint8_t(at(after.stream, i) - at(after.stream, i - 1)) !=
            uint8_t(at(expected.stream, i) - at(expected.stream, i - 1)))
            QFAIL(qPrintable(QStringLiteral("sample %1 steps by %2")
                                 .arg(i)
                                 .arg(uint8_t(at(after.stream, i) - at(after.stream, i - 1)))));
    if (!waveformFirst) {
        // The first sample is the trigger's, not one from before.
        QCOMPARE(uint8_t(at(after.stream, 0) - after.startCycle / WaveformPeriods),
                 uint8_t(at(expected.stream, 0) - expected.startCycle / WaveformPeriods));
    }
    QCOMPARE(probe.chip().cpuCommitsIgnored(), uint64_t(0));
    QCOMPARE(probe.cpu().undefinedOpcodes(), uint64_t(0));
}

// After a bus reset the host starts afresh; a waveform left running would
// fill the FIFO with samples that belong to no capture, and the next read
// would return them (at 12 MS/s three packets wait, 3.8 ms old by then).
void GpifTest::busResetEndsTheWaveform()
{
    CounterSource source(1);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, 4);
    QCOMPARE(read(probe, 4 * 512).size(), 4 * 512);
    probe.busReset();
    probe.advance(4.0);
    QVERIFY(!probe.chip().gpif().running());
    QCOMPARE(probe.chip().ep6Waiting(), 0);
    QCOMPARE(probe.setAltSetting(probe::StreamAltSetting), UsbResult::Ok);
    UsbResult r;
    QCOMPARE(read(probe, 512, &r, 5).size(), 0);
    QCOMPARE(r, UsbResult::Timeout);
    QCOMPARE(at(status(probe), 3) & probe::GpifStatusStreaming, 0);
    // The next start samples from its trigger on.
    start(probe, 4);
    const uint64_t trigger = probe.chip().gpif().triggerCycle();
    const QByteArray stream = read(probe, 2 * 512, &r);
    QCOMPARE(r, UsbResult::Ok);
    QVERIFY(uint8_t(at(stream, 0) - trigger) < 4);
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(uint8_t(at(stream, i) - at(stream, i - 1)), uint8_t(4));
}

// A suspended probe may draw only the suspend current: the waveform stops,
// the chip suspends, and after the resume the image serves requests again.
void GpifTest::suspendEndsTheWaveform()
{
    CounterSource source(1);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    start(probe, 4);
    read(probe, 4 * 512);
    probe.suspend();
    probe.advance(2.0);
    QVERIFY(!probe.chip().gpif().running());
    QVERIFY(probe.chip().chipSuspended());
    QVERIFY(probe.cpu().idle());
    probe.resume();
    probe.advance(1.0);
    QVERIFY(!probe.chip().chipSuspended());
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, 0, &reply, 1),
             UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::GpifFirmwareAnswer)));
    QCOMPARE(at(status(probe), 3) & probe::GpifStatusStreaming, 0);
    start(probe, 4);
    QCOMPARE(read(probe, 512).size(), 512);
}

// Neither request has data to send: device-to-host, a released handshake
// would leave the host's data stage waiting for its time-out.
void GpifTest::stopAndStartInTheInDirectionAreStalled()
{
    CounterSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QByteArray reply;
    for (uint16_t length : {uint16_t(0), uint16_t(1)}) {
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestStartStreaming, 4, &reply, length),
                 UsbResult::Stall);
        QVERIFY(!probe.chip().gpif().running());
    }
    start(probe, 4);
    for (uint16_t length : {uint16_t(0), uint16_t(1)}) {
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestStopStreaming, 0, &reply, length),
                 UsbResult::Stall);
        QVERIFY(probe.chip().gpif().running());
    }
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStopStreaming), UsbResult::Ok);
    QVERIFY(!probe.chip().gpif().running());
}

// A hold that opens while the status request copies the ring: the record it
// opens may take the slot being copied, so a slot must come whole, either the
// record it held before or the new one, never the old record's time and
// number with the new one's loops. Three holds are recorded and not polled
// (the host is three records behind); then the host stops reading just
// before its status request, at steps of a microsecond, so that the fourth
// hold opens at every point of the copy in turn. The answer, and a later
// one, fed to the host's own tracker give the loss the emulated probe had.
void GpifTest::recordsAreNeverReadTorn()
{
    constexpr int Periods = 2;
    int openedInsideTheCopy = 0;
    for (int delayUs = 0; delayUs <= 100; ++delayUs) {
        const QString trial = QStringLiteral("the host stopped reading %1 us before").arg(delayUs);
        CounterSource source(Periods);
        Fx2Probe probe;
        probe.setPortSource(&source);
        probe.plug();
        load(probe);
        start(probe, Periods);
        for (const double pauseMs : {0.3, 0.2, 0.4}) {
            read(probe, 16 * 512);
            probe.advance(pauseMs);
            read(probe, 16 * 512);
        }
        const QByteArray before = status(probe);
        QCOMPARE(at(before, 0), uint8_t(3));
        read(probe, 16 * 512);
        probe.advance(delayUs / 1000.0);
        const QByteArray during = status(probe);
        read(probe, 16 * 512);
        // Taken while the host keeps up: no hold under way.
        const uint64_t dropped = probe.chip().gpif().slotsMissed(Periods);
        const QByteArray after = status(probe);
        QCOMPARE(during.size(), probe::GpifStatusSize);
        QCOMPARE(after.size(), probe::GpifStatusSize);
        for (int slot = 0; slot < probe::GpifLossRingSize; ++slot) {
            const int at0 = probe::GpifStatusHeaderSize + slot * probe::GpifLossRecordSize;
            const QByteArray seen = during.mid(at0, probe::GpifLossRecordSize);
            const QByteArray old = before.mid(at0, probe::GpifLossRecordSize);
            const QByteArray later = after.mid(at0, probe::GpifLossRecordSize);
            // The new record may still grow: all but its loops are final.
            const bool whole =
                seen == old ||
                (seen.left(12) == later.left(12) &&
                 probe::gpifLossRecord(reinterpret_cast<const uint8_t*>(during.constData()), slot)
                         .loops <= probe::gpifLossRecord(
                                       reinterpret_cast<const uint8_t*>(after.constData()), slot)
                                       .loops);
            QVERIFY2(whole, qPrintable(trial + QStringLiteral(": slot %1 read torn: %2")
                                                   .arg(slot)
                                                   .arg(QString::fromLatin1(seen.toHex(' ')))));
        }
        const probe::GpifLossRecord first =
            probe::gpifLossRecord(reinterpret_cast<const uint8_t*>(during.constData()), 0);
        if (at(during, 0) == 3 && first.number == 3)
            ++openedInsideTheCopy; // after the header, before the slot it took
        GpifLossTracker tracker(Periods);
        tracker.takeStatus(reinterpret_cast<const uint8_t*>(during.constData()));
        tracker.takeStatus(reinterpret_cast<const uint8_t*>(after.constData()));
        QVERIFY2(tracker.samplesLost() == dropped,
                 qPrintable(trial + QStringLiteral(": %1 samples lost, the tracker says %2")
                                        .arg(dropped)
                                        .arg(tracker.samplesLost())));
    }
    QVERIFY2(openedInsideTheCopy > 0, "no hold opened while the ring was copied");
}

QTEST_APPLESS_MAIN(GpifTest)
#include "tst_gpif.moc"
