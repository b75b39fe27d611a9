// The real probe firmware image, loaded the way the host loads it, running on
// the emulated FX2LP: what the host sees on the wire, and how the firmware
// samples port B.
#include <QtTest>

#include <cstdint>
#include <map>
#include <vector>

#include "ChipDevice.h"
#include "Cpu8051.h"
#include "Fx2Chip.h"
#include "Fx2Probe.h"
#include "ProbeProtocol.h"
#include "TestFiles.h"

using namespace morvek;
using namespace morvek::sim;

Q_DECLARE_METATYPE(morvek::sim::UsbResult)
Q_DECLARE_METATYPE(morvek::sim::BusSpeed)

namespace {

// Port B levels as a function of time, recording every read (tick and value),
// so the stream can be compared with exactly what the firmware read.
class RecordingSource : public PortSource
{
public:
    enum class Shape
    {
        Noise,  // a different pseudo-random byte every tick
        Square, // bit 0 toggles every `halfPeriod` ticks, the rest high
    };

    explicit RecordingSource(Shape shape = Shape::Noise, uint64_t halfPeriod = 0)
        : shape_(shape), halfPeriod_(halfPeriod)
    {
        pcs.reserve(1 << 20);
        ticks.reserve(1 << 20);
        values.reserve(1 << 20);
    }

    uint8_t levelsAt(uint64_t cycle) override
    {
        uint8_t v;
        if (shape_ == Shape::Square) {
            v = static_cast<uint8_t>(0xFE | ((cycle / halfPeriod_) & 1));
        } else {
            uint64_t x = cycle * 0x9E3779B97F4A7C15ull;
            x ^= x >> 29;
            v = static_cast<uint8_t>(x >> 24);
        }
        ticks.push_back(cycle);
        values.push_back(v);
        if (cpu) {
            pcs.push_back(cpu->pc());
        }
        return v;
    }

    Cpu8051* cpu = nullptr; // when set, where each read happened (the PC after it)
    std::vector<uint64_t> ticks;
    std::vector<uint8_t> values;
    std::vector<uint16_t> pcs;

private:
    Shape shape_;
    uint64_t halfPeriod_;
};

// One value from the firmware's own configuration (`NAME = value`).
int firmwareConstant(const char* name)
{
    return test::firmwareConstant(QStringLiteral(MORVEK_FIRMWARE_CONFIG), name);
}

constexpr double ShortTimeoutMs = 20.0;

} // namespace

class FirmwareOnChipTest : public QObject
{
    Q_OBJECT

private:
    // The host's download (hold, four 4096-byte chunks, release, setting 1).
    void load(Fx2Probe& probe, bool selectSetting = true);
    UsbResult vendor(Fx2Probe& probe, uint8_t requestType, uint8_t request,
                     QByteArray* reply = nullptr, uint16_t length = 0, uint16_t value = 0,
                     uint16_t index = 0, double timeoutMs = 1000.0);
    QByteArray drain(Fx2Probe& probe, int bytes, UsbResult* result = nullptr,
                     double timeoutMs = 1000.0);
    // Loads, drains the priming packets and starts streaming.
    void startStreaming(Fx2Probe& probe);
    int captureFlag(Fx2Probe& probe);

    QByteArray image_;
    int captureVar_ = -1;

private slots:
    void initTestCase();

    void imageLoadsAndPrimes();
    void firmwareTest_data();
    void firmwareTest();
    void firmwareTestRightAfterRelease();
    void releaseIsNotStalled_data();
    void releaseIsNotStalled();
    void requestsTheCoreAnswersAreLeftToIt_data();
    void requestsTheCoreAnswersAreLeftToIt();
    void stopWhileIdleChangesNothing_data();
    void stopWhileIdleChangesNothing();
    void otherRequestsStall_data();
    void otherRequestsStall();
    void requestsBackToBackEachGetTheirOwnAnswer();
    void startStreaming_data();
    void startStreaming();
    void startInTheInDirectionIsStalled_data();
    void startInTheInDirectionIsStalled();
    void requestsWhileSamplingGoUnanswered_data();
    void requestsWhileSamplingGoUnanswered();
    void portReadsThirteenCyclesApart_data();
    void portReadsThirteenCyclesApart();
    void squareWaveSamePeriodEverywhere_data();
    void squareWaveSamePeriodEverywhere();
    void busEventsChangeNothing_data();
    void busEventsChangeNothing();
    void holdAndReleaseRestartsWithPriming();
    void hostStopSequenceLeavesCleanStream();
    void suspendAndResumeWhileIdle();
    void wakeupPinAndRemoteWakeup_data();
    void wakeupPinAndRemoteWakeup();
    void overrunWhenTheHostFallsBehind();
};

void FirmwareOnChipTest::initTestCase()
{
    image_ = test::embeddedImage(FirmwareImagePath);
    QCOMPARE(image_.size(), probe::FirmwareImageSize);
    captureVar_ = firmwareConstant("VAR_CAPTURE");
    QVERIFY2(captureVar_ > 0 && captureVar_ < 0x80, "VAR_CAPTURE in firmware/config.inc");
}

void FirmwareOnChipTest::load(Fx2Probe& probe, bool selectSetting)
{
    QVERIFY(morvek::test::loadImage(probe, std::vector<uint8_t>(image_.begin(), image_.end())));
    if (selectSetting)
        QCOMPARE(probe.setAltSetting(probe::StreamAltSetting), UsbResult::Ok);
}

UsbResult FirmwareOnChipTest::vendor(Fx2Probe& probe, uint8_t requestType, uint8_t request,
                                     QByteArray* reply, uint16_t length, uint16_t value,
                                     uint16_t index, double timeoutMs)
{
    QByteArray buffer(qMax<int>(length, 1), '\x55');
    int actual = -1;
    const UsbResult result =
        probe.control({requestType, request, value, index, length},
                      reinterpret_cast<uint8_t*>(buffer.data()), actual, timeoutMs);
    if (reply) {
        *reply = buffer.left(actual);
    }
    return result;
}

QByteArray FirmwareOnChipTest::drain(Fx2Probe& probe, int bytes, UsbResult* result,
                                     double timeoutMs)
{
    QByteArray data(bytes, '\0');
    int actual = 0;
    const UsbResult r = probe.bulkIn(probe::StreamEndpoint, reinterpret_cast<uint8_t*>(data.data()),
                                     bytes, actual, timeoutMs);
    if (result) {
        *result = r;
    }
    data.truncate(actual);
    return data;
}

void FirmwareOnChipTest::startStreaming(Fx2Probe& probe)
{
    load(probe);
    UsbResult r;
    QCOMPARE(drain(probe, probe::PrimingBytes, &r).size(), probe::PrimingBytes);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming), UsbResult::Ok);
}

int FirmwareOnChipTest::captureFlag(Fx2Probe& probe)
{
    return probe.cpu().iram(static_cast<uint8_t>(captureVar_));
}

// Compares `stream` with the samples the firmware read, starting at `first`.
static bool streamMatches(const QByteArray& stream, const RecordingSource& source, size_t first = 0)
{
    if (source.values.size() < first + static_cast<size_t>(stream.size())) {
        return false;
    }
    return std::equal(stream.begin(), stream.end(), source.values.begin() + first,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

void FirmwareOnChipTest::imageLoadsAndPrimes()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    QCOMPARE(probe.altSetting(), 0);
    load(probe);
    QCOMPARE(probe.altSetting(), 1);

    UsbResult r;
    const QByteArray priming = drain(probe, probe::PrimingBytes, &r);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(priming.size(), probe::PrimingBytes);
    // Nothing more while idle, and nothing sampled.
    QCOMPARE(drain(probe, probe::PacketSize, &r, ShortTimeoutMs).size(), 0);
    QCOMPARE(r, UsbResult::Timeout);
    QCOMPARE(source.values.size(), size_t(0));
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFB));
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(probe.overruns(), uint64_t(0));
    QCOMPARE(probe.cpu().undefinedOpcodes(), uint64_t(0));
    // Sampling needs the 48 MHz clock and 2-cycle MOVX.
    QCOMPARE(probe.chip().ticksPerCycle(), 1u);
    QCOMPARE(probe.cpu().sfr(fx2::CKCON) & 0x07, 0);
}

void FirmwareOnChipTest::firmwareTest_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("length");
    QTest::addColumn<UsbResult>("expected");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray two(1, char(probe::FirmwareRunningAnswer));
    QTest::newRow("in, length 1") << int(probe::VendorIn) << 1 << UsbResult::Ok << two;
    QTest::newRow("in, length 64: still one byte")
        << int(probe::VendorIn) << 64 << UsbResult::Ok << two;
    QTest::newRow("in, other recipient") << 0xC1 << 1 << UsbResult::Ok << two;
    QTest::newRow("out, length 1")
        << int(probe::VendorOut) << 1 << UsbResult::Stall << QByteArray();
    QTest::newRow("out, no data") << int(probe::VendorOut) << 0 << UsbResult::Stall << QByteArray();
}

void FirmwareOnChipTest::firmwareTest()
{
    QFETCH(int, requestType);
    QFETCH(int, length);
    QFETCH(UsbResult, expected);
    QFETCH(QByteArray, answer);

    Fx2Probe probe;
    probe.plug();
    load(probe);
    QByteArray reply;
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), probe::RequestFirmwareTest, &reply,
                    static_cast<uint16_t>(length)),
             expected);
    QCOMPARE(reply, answer);
    // Either way the firmware is idle and answers again.
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
    QCOMPARE(captureFlag(probe), 0);
}

// The request arrives while the firmware is still starting up: it is answered
// once interrupts are on.
void FirmwareOnChipTest::firmwareTestRightAfterRelease()
{
    Fx2Probe probe;
    probe.plug();
    load(probe, /*selectSetting=*/false);
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
    QCOMPARE(probe.setAltSetting(probe::StreamAltSetting), UsbResult::Ok);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
}

// The core answers the release request (0xA0 writing CPUCS) and raises SUDAV
// for it while the CPU is still held. A firmware that took that stale flag for
// a new request would stall endpoint 0 a few hundred microseconds after
// starting, while a slow host's status stage is still open.
void FirmwareOnChipTest::releaseIsNotStalled_data()
{
    QTest::addColumn<double>("statusDelayMs");
    QTest::newRow("prompt host") << -1.0;
    QTest::newRow("status stage after 0.5 ms") << 0.5;
    QTest::newRow("status stage after 2 ms") << 2.0;
    QTest::newRow("status stage after 20 ms") << 20.0;
}

void FirmwareOnChipTest::releaseIsNotStalled()
{
    QFETCH(double, statusDelayMs);
    Fx2Probe probe;
    probe.plug();
    probe.setStatusStageDelay(statusDelayMs);
    for (int round = 0; round < 2; ++round) { // plugged in, then a restart
        load(probe);
        QByteArray reply;
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1),
                 UsbResult::Ok);
        QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
        QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
    }
    QCOMPARE(probe.chip().ep0StallBit(), false);
}

// While the firmware is idle the host's standard requests and its RAM reads
// (0xA0) go to the core, and SUDAV still tells the firmware of each. It must
// neither answer nor stall them: endpoint 0 stays as the SETUP left it, and
// the core's answer is what the host gets, even when its status stage is late.
void FirmwareOnChipTest::requestsTheCoreAnswersAreLeftToIt_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");
    QTest::addColumn<UsbResult>("expected");

    QTest::newRow("get status, device") << 0x80 << 0x00 << 0 << 0 << 2 << UsbResult::Ok;
    QTest::newRow("get status, interface") << 0x81 << 0x00 << 0 << 0 << 2 << UsbResult::Ok;
    QTest::newRow("get status, endpoint 0x86") << 0x82 << 0x00 << 0 << 0x86 << 2 << UsbResult::Ok;
    QTest::newRow("get descriptor, device") << 0x80 << 0x06 << 0x0100 << 0 << 18 << UsbResult::Ok;
    QTest::newRow("get descriptor, string: the core stalls")
        << 0x80 << 0x06 << 0x0300 << 0 << 4 << UsbResult::Stall;
    QTest::newRow("get configuration") << 0x80 << 0x08 << 0 << 0 << 1 << UsbResult::Ok;
    QTest::newRow("set configuration") << 0x00 << 0x09 << 1 << 0 << 0 << UsbResult::Ok;
    QTest::newRow("get interface") << 0x81 << 0x0A << 0 << 0 << 1 << UsbResult::Ok;
    QTest::newRow("set interface") << 0x01 << 0x0B << 1 << 0 << 0 << UsbResult::Ok;
    QTest::newRow("clear halt, endpoint 0x86") << 0x02 << 0x01 << 0 << 0x86 << 0 << UsbResult::Ok;
    QTest::newRow("set remote wake-up") << 0x00 << 0x03 << 1 << 0 << 0 << UsbResult::Ok;
    QTest::newRow("set feature 5: the core stalls")
        << 0x00 << 0x03 << 5 << 0 << 0 << UsbResult::Stall;
    QTest::newRow("synch frame: the core stalls")
        << 0x82 << 0x0C << 0 << 0x86 << 2 << UsbResult::Stall;
    QTest::newRow("RAM read") << int(probe::VendorIn) << int(probe::RequestLoadRam) << 0 << 0 << 64
                              << UsbResult::Ok;
    QTest::newRow("scratch RAM write")
        << int(probe::VendorOut) << int(probe::RequestLoadRam) << 0xE000 << 0 << 4 << UsbResult::Ok;
}

void FirmwareOnChipTest::requestsTheCoreAnswersAreLeftToIt()
{
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, length);
    QFETCH(UsbResult, expected);
    Fx2Probe probe;
    probe.plug();
    load(probe);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
    probe.setStatusStageDelay(2.0);

    QByteArray reply;
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), static_cast<uint8_t>(request), &reply,
                    static_cast<uint16_t>(length), static_cast<uint16_t>(value),
                    static_cast<uint16_t>(index)),
             expected);
    probe.advance(2.0);
    // HSNAK as the SETUP set it, not busy, not stalled.
    QCOMPARE(int(probe.chip().xdataRead(fx2::EP0CS)), 0x80);
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

void FirmwareOnChipTest::stopWhileIdleChangesNothing_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<UsbResult>("expected");
    QTest::newRow("out") << int(probe::VendorOut) << UsbResult::Ok;
    // No data to send: a released handshake would leave the host's data
    // stage waiting for its time-out.
    QTest::newRow("in") << int(probe::VendorIn) << UsbResult::Stall;
}

void FirmwareOnChipTest::stopWhileIdleChangesNothing()
{
    QFETCH(int, requestType);
    QFETCH(UsbResult, expected);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), probe::RequestStopStreaming, nullptr,
                    requestType & 0x80 ? 1 : 0),
             expected);
    probe.advance(5.0);
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFB));
    QCOMPARE(source.values.size(), size_t(0));
    QCOMPARE(probe.chip().ep6Waiting(), probe::PrimingPackets);
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

void FirmwareOnChipTest::otherRequestsStall_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("length");

    QTest::newRow("vendor D2 out") << 0x40 << 0xD2 << 0;
    QTest::newRow("vendor D2 in") << 0xC0 << 0xD2 << 1;
    QTest::newRow("vendor 01") << 0x40 << 0x01 << 0;
    QTest::newRow("vendor CF") << 0xC0 << 0xCF << 4;
    QTest::newRow("vendor FF") << 0x40 << 0xFF << 0;
    QTest::newRow("class request") << 0x21 << 0x00 << 0;
    QTest::newRow("class in") << 0xA1 << 0xD1 << 1;
    QTest::newRow("reserved type") << 0x60 << 0xD1 << 0;
}

void FirmwareOnChipTest::otherRequestsStall()
{
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, length);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QByteArray reply;
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), static_cast<uint8_t>(request), &reply,
                    static_cast<uint16_t>(length)),
             UsbResult::Stall);
    QVERIFY(reply.isEmpty());
    probe.advance(2.0);
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(source.values.size(), size_t(0));
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

// A host that sends its requests one right after the other: each answer must
// belong to its own request, also right after a stall, whose handshake the
// firmware releases with a second write.
void FirmwareOnChipTest::requestsBackToBackEachGetTheirOwnAnswer()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    for (int round = 0; round < 20; ++round) {
        QByteArray reply;
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1),
                 UsbResult::Ok);
        QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
        QCOMPARE(vendor(probe, probe::VendorOut, 0xD2), UsbResult::Stall);
        QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestFirmwareTest), UsbResult::Stall);
        QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStopStreaming), UsbResult::Ok);
    }
    QCOMPARE(captureFlag(probe), 0);
}

void FirmwareOnChipTest::startStreaming_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");

    QTest::newRow("out, as the host sends it") << int(probe::VendorOut) << 0 << 0 << 0;
    QTest::newRow("out, value and index") << int(probe::VendorOut) << 0x1234 << 0x5678 << 0;
    QTest::newRow("out, to the interface") << 0x41 << 0 << 0 << 0;
}

// Device-to-host, the start has no data to send: stalled, nothing sampled,
// and the host's data stage ends at once instead of at its time-out.
void FirmwareOnChipTest::startInTheInDirectionIsStalled_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");
    QTest::newRow("in") << 0 << 0 << 0;
    QTest::newRow("in, value and index") << 0xFFFF << 0x0001 << 0;
    QTest::newRow("in, a data stage asked for") << 0 << 0 << 4;
}

void FirmwareOnChipTest::startInTheInDirectionIsStalled()
{
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, length);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestStartStreaming, nullptr,
                    static_cast<uint16_t>(length), static_cast<uint16_t>(value),
                    static_cast<uint16_t>(index)),
             UsbResult::Stall);
    probe.advance(2.0);
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(probe.chip().ep6Waiting(), 0);
    QCOMPARE(source.values.size(), size_t(0));
}

void FirmwareOnChipTest::startStreaming()
{
    QFETCH(int, requestType);
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, length);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), probe::RequestStartStreaming, nullptr,
                    static_cast<uint16_t>(length), static_cast<uint16_t>(value),
                    static_cast<uint16_t>(index)),
             UsbResult::Ok);

    UsbResult r;
    const QByteArray stream = drain(probe, 8 * probe::PacketSize, &r);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(stream.size(), 8 * probe::PacketSize);
    QCOMPARE(captureFlag(probe), 1);
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFA));
    // The first byte after the priming packets is the first sample.
    QVERIFY(streamMatches(stream, source));
}

void FirmwareOnChipTest::requestsWhileSamplingGoUnanswered_data()
{
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("length");

    QTest::newRow("firmware test") << int(probe::VendorIn) << int(probe::RequestFirmwareTest) << 1;
    QTest::newRow("stop streaming")
        << int(probe::VendorOut) << int(probe::RequestStopStreaming) << 0;
    QTest::newRow("start streaming again")
        << int(probe::VendorOut) << int(probe::RequestStartStreaming) << 0;
    QTest::newRow("unknown code") << int(probe::VendorOut) << 0xD2 << 0;
}

void FirmwareOnChipTest::requestsWhileSamplingGoUnanswered()
{
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, length);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    QByteArray stream = drain(probe, 4 * probe::PacketSize);

    // A time-out shorter than the endpoint's slack (2048 samples, 2.2 ms), so
    // the host loses nothing while it waits.
    constexpr double TimeoutMs = 1.5;
    QByteArray reply;
    const double before = probe.nowMs();
    QCOMPARE(vendor(probe, static_cast<uint8_t>(requestType), static_cast<uint8_t>(request), &reply,
                    static_cast<uint16_t>(length), 0, 0, TimeoutMs),
             UsbResult::Timeout);
    QVERIFY(reply.isEmpty());
    QVERIFY(probe.nowMs() - before >= TimeoutMs);
    // The stream goes on sample after sample.
    stream += drain(probe, 64 * probe::PacketSize);
    QCOMPARE(stream.size(), 68 * probe::PacketSize);
    QCOMPARE(probe.overruns(), uint64_t(0));
    QVERIFY(streamMatches(stream, source));
    QCOMPARE(captureFlag(probe), 1);
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFA));
    // The controller's own request still works.
    uint8_t cpucs = 0;
    int actual = 0;
    QCOMPARE(probe.control({probe::VendorIn, probe::RequestLoadRam, probe::CpucsAddress, 0, 1},
                           &cpucs, actual, TimeoutMs),
             UsbResult::Ok);
    QCOMPARE(cpucs & 0x19, 0x10); // running at 48 MHz
}

void FirmwareOnChipTest::portReadsThirteenCyclesApart_data()
{
    QTest::addColumn<bool>("sharedHighCount");
    QTest::newRow("EP6BCH kept across commits") << true;
    // The firmware writes EP6BCH into every buffer while priming, so it does not
    // depend on which of the two the chip does.
    QTest::newRow("EP6BCH per buffer") << false;
}

void FirmwareOnChipTest::portReadsThirteenCyclesApart()
{
    QFETCH(bool, sharedHighCount);
    RecordingSource source;
    Fx2Probe probe;
    Fx2Options options;
    options.ep6HighCountShared = sharedHighCount;
    probe.chip().setOptions(options);
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    source.cpu = &probe.cpu();
    constexpr int Packets = 600;
    QByteArray stream;
    for (int i = 0; i < Packets / 60; ++i) {
        UsbResult r;
        stream += drain(probe, 60 * probe::PacketSize, &r);
        QCOMPARE(r, UsbResult::Ok);
    }
    QCOMPARE(stream.size(), Packets * probe::PacketSize);
    QCOMPARE(probe.overruns(), uint64_t(0));
    QVERIFY(streamMatches(stream, source));
    QVERIFY(source.ticks.size() >= size_t(stream.size()));
    for (size_t i = 1; i < source.ticks.size(); ++i) {
        if (source.ticks[i] - source.ticks[i - 1] != uint64_t(probe::CyclesPerSample)) {
            QFAIL(qPrintable(QStringLiteral("reads %1 and %2 are %3 cycles apart")
                                 .arg(i - 1)
                                 .arg(i)
                                 .arg(source.ticks[i] - source.ticks[i - 1])));
        }
    }
    // Every path through the loop ran, many times: the ordinary sample, the
    // counter reloads, the commit and the loop closing each read port B at a
    // place of their own.
    std::map<uint16_t, size_t> sites;
    for (uint16_t pc : source.pcs) {
        ++sites[pc];
    }
    QVERIFY2(sites.size() >= 4, qPrintable(QString::number(sites.size())));
    int oncePerPacket = 0;
    for (const auto& [pc, count] : sites) {
        if (count + 1 >= size_t(Packets) && count <= size_t(Packets) + 1) {
            ++oncePerPacket;
        }
    }
    QVERIFY2(oncePerPacket >= 3, qPrintable(QString::number(oncePerPacket)));
    QCOMPARE(probe.cpu().undefinedOpcodes(), uint64_t(0));
}

void FirmwareOnChipTest::squareWaveSamePeriodEverywhere_data()
{
    QTest::addColumn<int>("samplesPerHalf");
    QTest::newRow("1 sample") << 1;
    QTest::newRow("7 samples") << 7;
    QTest::newRow("100 samples") << 100;
    QTest::newRow("511 samples") << 511;
}

void FirmwareOnChipTest::squareWaveSamePeriodEverywhere()
{
    QFETCH(int, samplesPerHalf);
    RecordingSource source(RecordingSource::Shape::Square,
                           uint64_t(samplesPerHalf) * probe::CyclesPerSample);
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    QByteArray stream;
    for (int i = 0; i < 5; ++i) {
        stream += drain(probe, 60 * probe::PacketSize);
    }
    QCOMPARE(stream.size(), 300 * probe::PacketSize);

    // Runs of equal bit 0, the first and the last (cut off) left out.
    std::vector<int> runs;
    int run = 1;
    for (int i = 1; i < stream.size(); ++i) {
        QCOMPARE(uint8_t(stream[i]) | 1, 0xFF); // the other pins stay high
        if ((stream[i] & 1) == (stream[i - 1] & 1)) {
            ++run;
        } else {
            runs.push_back(run);
            run = 1;
        }
    }
    QVERIFY(runs.size() > 2);
    for (size_t i = 1; i < runs.size(); ++i) {
        QCOMPARE(runs[i], samplesPerHalf);
    }
}

void FirmwareOnChipTest::busEventsChangeNothing_data()
{
    QTest::addColumn<bool>("sampling");
    QTest::addColumn<BusSpeed>("speed");
    QTest::addColumn<QString>("event");

    for (bool sampling : {false, true}) {
        const char* state = sampling ? "sampling" : "idle";
        QTest::addRow("%s, bus reset at high speed (with grant)", state)
            << sampling << BusSpeed::High << "reset";
        QTest::addRow("%s, bus reset at full speed", state)
            << sampling << BusSpeed::Full << "reset";
        QTest::addRow("%s, suspend", state) << sampling << BusSpeed::High << "suspend";
    }
}

void FirmwareOnChipTest::busEventsChangeNothing()
{
    QFETCH(bool, sampling);
    QFETCH(BusSpeed, speed);
    QFETCH(QString, event);
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug(speed);
    if (sampling) {
        startStreaming(probe);
    } else {
        load(probe);
    }
    QByteArray stream = drain(probe, 4 * probe::PacketSize);
    QCOMPARE(stream.size(), 4 * probe::PacketSize);
    if (sampling) {
        QVERIFY(streamMatches(stream, source));
    }

    if (event == QLatin1String("reset")) {
        probe.busReset();
        QCOMPARE(probe.altSetting(), 0);
        // The host selects its setting again after the reset.
        QCOMPARE(probe.setAltSetting(probe::StreamAltSetting), UsbResult::Ok);
    } else {
        probe.suspend();
    }

    if (!sampling) {
        probe.advance(5.0);
        if (event == QLatin1String("suspend")) {
            QVERIFY(probe.chip().chipSuspended());
            probe.resume();
        }
        QByteArray reply;
        QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1),
                 UsbResult::Ok);
        QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
        QCOMPARE(captureFlag(probe), 0);
        QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFB));
        QCOMPARE(source.values.size(), size_t(0));
        UsbResult r;
        QCOMPARE(drain(probe, probe::PacketSize, &r, ShortTimeoutMs).size(), 0);
        return;
    }
    if (event == QLatin1String("suspend")) {
        // Suspend needs 3 ms of silence on the bus, longer than the endpoint's
        // slack: whole packets are lost, but every packet that arrives is 512
        // consecutive samples on the packet grid, and sampling goes on.
        const int bit = firmwareConstant("BIT_SUSPEND_REQUEST");
        QVERIFY(bit >= 0);
        QVERIFY(probe.overruns() > 0);
        size_t next = 4;
        for (int i = 0; i < 40; ++i) {
            const QByteArray packet = drain(probe, probe::PacketSize);
            QCOMPARE(packet.size(), probe::PacketSize);
            while (next * probe::PacketSize < source.values.size() &&
                   !streamMatches(packet, source, next * probe::PacketSize)) {
                ++next;
            }
            QVERIFY2(next * probe::PacketSize < source.values.size(),
                     "a packet that is not 512 consecutive samples");
            ++next;
        }
        // The handler only noted the suspend request.
        QVERIFY(probe.cpu().iram(static_cast<uint8_t>(0x20 + bit / 8)) & (1 << (bit % 8)));
    } else {
        // The handlers delay a few reads but lose no sample.
        stream += drain(probe, 40 * probe::PacketSize);
        QCOMPARE(stream.size(), 44 * probe::PacketSize);
        QCOMPARE(probe.overruns(), uint64_t(0));
        QVERIFY(streamMatches(stream, source));
    }
    QCOMPARE(captureFlag(probe), 1);
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFA));
    QVERIFY(!probe.chip().chipSuspended());
}

void FirmwareOnChipTest::holdAndReleaseRestartsWithPriming()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    QCOMPARE(drain(probe, 20 * probe::PacketSize).size(), 20 * probe::PacketSize);

    uint8_t hold = probe::CpucsHold;
    uint8_t run = probe::CpucsRun;
    int actual = 0;
    QCOMPARE(probe.control({probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, 1},
                           &hold, actual),
             UsbResult::Ok);
    // Held: no more samples.
    const size_t reads = source.values.size();
    const int waiting = probe.chip().ep6Waiting();
    probe.advance(2.0);
    QCOMPARE(source.values.size(), reads);
    QCOMPARE(probe.chip().ep6Waiting(), waiting);
    // The host drains what was committed before the hold...
    QCOMPARE(drain(probe, waiting * probe::PacketSize).size(), waiting * probe::PacketSize);
    QCOMPARE(probe.chip().ep6Waiting(), 0);

    QCOMPARE(probe.control({probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, 1},
                           &run, actual),
             UsbResult::Ok);
    // ...and finds exactly four new priming packets after the release.
    UsbResult r;
    QCOMPARE(drain(probe, probe::PrimingBytes, &r).size(), probe::PrimingBytes);
    QCOMPARE(r, UsbResult::Ok);
    QCOMPARE(drain(probe, probe::PacketSize, &r, ShortTimeoutMs).size(), 0);
    QCOMPARE(r, UsbResult::Timeout);
    QCOMPARE(source.values.size(), reads);
    QCOMPARE(captureFlag(probe), 0);
    QCOMPARE(probe.chip().portDLatch(), uint8_t(0xFB));
    QCOMPARE(probe.altSetting(), 1);
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

// The host's own stop: after the last read it waits 3 ms (the stream goes on
// and fills the endpoint), holds, waits 2 ms, releases and reads 2048 bytes.
// The next capture skips the download and must get a clean stream.
void FirmwareOnChipTest::hostStopSequenceLeavesCleanStream()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    QCOMPARE(drain(probe, probe::BlockSize).size(), probe::BlockSize);

    uint8_t hold = probe::CpucsHold;
    uint8_t run = probe::CpucsRun;
    int actual = 0;
    probe.advance(3.0);
    QCOMPARE(probe.control({probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, 1},
                           &hold, actual),
             UsbResult::Ok);
    probe.advance(2.0);
    QCOMPARE(probe.control({probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, 1},
                           &run, actual),
             UsbResult::Ok);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);

    // Second capture: firmware test, start, stream.
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
    const size_t first = source.values.size();
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming), UsbResult::Ok);
    const QByteArray stream = drain(probe, 16 * probe::PacketSize);
    QCOMPARE(stream.size(), 16 * probe::PacketSize);
    QVERIFY(streamMatches(stream, source, first));
}

void FirmwareOnChipTest::suspendAndResumeWhileIdle()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    load(probe);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);

    probe.suspend();
    probe.advance(10.0);
    QVERIFY(probe.chip().chipSuspended());
    QVERIFY(probe.cpu().idle());
    probe.resume();
    probe.advance(1.0);
    QVERIFY(!probe.chip().chipSuspended());
    QVERIFY(!probe.cpu().idle());
    QCOMPARE(probe.cpu().sfr(fx2::EICON) & fx2::RESI, 0); // the handler cleared it

    // Idle as before: answers, starts, streams.
    QByteArray reply;
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
    QCOMPARE(source.values.size(), size_t(0));
    QCOMPARE(vendor(probe, probe::VendorOut, probe::RequestStartStreaming), UsbResult::Ok);
    const QByteArray stream = drain(probe, 8 * probe::PacketSize);
    QVERIFY(streamMatches(stream, source));

    // A second suspend, and a request that resumes the bus the way a host does.
    Fx2Probe again;
    again.plug();
    load(again);
    again.suspend();
    again.advance(10.0);
    QVERIFY(again.chip().chipSuspended());
    QCOMPARE(vendor(again, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

// Woken from suspend by its WAKEUP pin, the firmware signals resume on the bus
// for 10 ms (USB 2.0 allows a device 1 to 15 ms) if the host has allowed remote
// wake-up, and suspends again if it has not.
void FirmwareOnChipTest::wakeupPinAndRemoteWakeup_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("remote wake-up allowed") << true;
    QTest::newRow("remote wake-up not allowed") << false;
}

void FirmwareOnChipTest::wakeupPinAndRemoteWakeup()
{
    QFETCH(bool, allowed);
    Fx2Probe probe;
    probe.plug();
    load(probe);
    QCOMPARE(drain(probe, probe::PrimingBytes).size(), probe::PrimingBytes);
    QByteArray reply;
    if (allowed) {
        QCOMPARE(vendor(probe, 0x00, 0x03, nullptr, 0, /*value=*/1), UsbResult::Ok);
    }
    // The board enables the WAKEUP pin; the firmware keeps the enables.
    probe.chip().xdataWrite(fx2::WAKEUPCS, 0x05);

    probe.suspend();
    probe.advance(5.0);
    QVERIFY(probe.chip().chipSuspended());
    probe.chip().wakeupPin(0);
    probe.advance(30.0);
    const double signalMs = static_cast<double>(probe.chip().resumeSignalTicks()) /
                            static_cast<double>(fx2::TicksPerMs);
    qInfo("resume signalled for %.4f ms", signalMs);
    if (allowed) {
        QVERIFY(!probe.chip().chipSuspended());
        QVERIFY2(signalMs >= 10.0 && signalMs < 10.01, qPrintable(QString::number(signalMs)));
        QCOMPARE(probe.chip().xdataRead(fx2::USBCS) & 0x01, 0);
    } else {
        QVERIFY(probe.chip().chipSuspended());
        QCOMPARE(signalMs, 0.0);
    }
    // A host resume brings it back either way.
    QCOMPARE(vendor(probe, probe::VendorIn, probe::RequestFirmwareTest, &reply, 1), UsbResult::Ok);
    QCOMPARE(reply, QByteArray(1, char(probe::FirmwareRunningAnswer)));
}

void FirmwareOnChipTest::overrunWhenTheHostFallsBehind()
{
    RecordingSource source;
    Fx2Probe probe;
    probe.setPortSource(&source);
    probe.plug();
    startStreaming(probe);
    // Four packets' worth of slack, then the host stays away for 10 ms.
    probe.advance(10.0);
    const uint64_t committed = source.values.size() / probe::PacketSize;
    QCOMPARE(probe.chip().ep6Waiting(), 4);
    QCOMPARE(probe.overruns(), committed - 4);
    // The four waiting packets are the first four, intact.
    const QByteArray kept = drain(probe, probe::PrimingBytes);
    QVERIFY(streamMatches(kept, source));
    // Then the stream goes on in whole packets; what was lost is not marked.
    const QByteArray later = drain(probe, 8 * probe::PacketSize);
    QCOMPARE(later.size(), 8 * probe::PacketSize);
    QCOMPARE(captureFlag(probe), 1);
}

QTEST_GUILESS_MAIN(FirmwareOnChipTest)
#include "tst_firmware_on_chip.moc"
