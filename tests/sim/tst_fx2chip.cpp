// The FX2LP chip model on its own: registers, endpoints, interrupts and the
// built-in USB core, driven by the host API and by tiny hand-assembled programs.
#include <QtTest>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "Cpu8051.h"
#include "Fx2Chip.h"
#include "Fx2Probe.h"
#include "UsbCore.h"

using namespace morvek::sim;

Q_DECLARE_METATYPE(morvek::sim::UsbResult)
Q_DECLARE_METATYPE(morvek::sim::BusSpeed)

namespace {

using Bytes = std::vector<uint8_t>;

void put(Fx2Probe& probe, uint16_t address, std::initializer_list<uint8_t> bytes)
{
    uint8_t* memory = probe.cpu().memory();
    for (uint8_t b : bytes) {
        memory[address++] = b;
    }
}

// A plugged probe whose CPU is still held, with RAM ready for a program.
struct Bench
{
    Fx2Probe probe;
    explicit Bench(BusSpeed speed = BusSpeed::High) { probe.plug(speed); }
    Fx2Chip& chip() { return probe.chip(); }
    Cpu8051& cpu() { return probe.cpu(); }
    void release() { chip().setCpuHeld(false); }
    UsbResult load(uint16_t address, Bytes data)
    {
        int actual = 0;
        return probe.control({0x40, 0xA0, address, 0, static_cast<uint16_t>(data.size())},
                             data.data(), actual);
    }
    UsbResult readRam(uint16_t address, Bytes& data)
    {
        int actual = 0;
        const UsbResult r = probe.control(
            {0xC0, 0xA0, address, 0, static_cast<uint16_t>(data.size())}, data.data(), actual);
        data.resize(static_cast<size_t>(actual));
        return r;
    }
    UsbResult cpucs(uint8_t value) { return load(fx2::CPUCS, {value}); }
    UsbResult request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, Bytes& data,
                      double timeoutMs = 100.0)
    {
        int actual = 0;
        const UsbResult r =
            probe.control({type, request, value, index, static_cast<uint16_t>(data.size())},
                          data.data(), actual, timeoutMs);
        data.resize(static_cast<size_t>(actual));
        return r;
    }
    // Commits `count` bytes on EP6 the way firmware does (through the registers).
    void commit(int count, uint8_t fill)
    {
        for (int i = 0; i < count; ++i) {
            cpu().memory()[fx2::EP6FIFOBUF + i] = static_cast<uint8_t>(fill + i);
        }
        chip().xdataWrite(fx2::EP6BCH, static_cast<uint8_t>(count >> 8));
        chip().xdataWrite(fx2::EP6BCL, static_cast<uint8_t>(count));
    }
    UsbResult bulk(Bytes& data, double timeoutMs = 5.0)
    {
        int actual = 0;
        const UsbResult r =
            probe.bulkIn(0x86, data.data(), static_cast<int>(data.size()), actual, timeoutMs);
        data.resize(static_cast<size_t>(actual));
        return r;
    }
};

// Port B reads with the tick of each, from the chip's trace.
struct PortTrace
{
    std::vector<uint64_t> ticks;
    static void record(void* ctx, uint64_t tick, uint8_t)
    {
        static_cast<PortTrace*>(ctx)->ticks.push_back(tick);
    }
};

// A table-driven endpoint-0 responder without interrupts: it polls USBIRQ.SUDAV,
// clears it, arms EP0 IN/OUT with the count at 0x0FFF (0xFF: no arming), then
// writes the EP0CS value at 0x0FFE. The reply data is whatever EP0BUF holds.
void loadResponder(Fx2Probe& probe, uint8_t count, uint8_t ep0cs)
{
    put(probe, 0x0000, {0x90, 0xE6, 0x5D, // 0000 mov dptr,#USBIRQ
                        0xE0,             // 0003 movx a,@dptr
                        0x30, 0xE0, 0xFC, // 0004 jnb acc.0,0003
                        0x74, 0x01,       // 0007 mov a,#1
                        0xF0,             // 0009 movx @dptr,a      clear SUDAV
                        0x90, 0x0F, 0xFF, // 000A mov dptr,#0FFF
                        0xE0,             // 000D movx a,@dptr
                        0xFF,             // 000E mov r7,a
                        0x90, 0x0F, 0xFE, // 000F mov dptr,#0FFE
                        0xE0,             // 0012 movx a,@dptr
                        0xFE,             // 0013 mov r6,a
                        0xEF,             // 0014 mov a,r7
                        0xB4, 0xFF, 0x02, // 0015 cjne a,#FF,001A
                        0x80, 0x09,       // 0018 sjmp 0023
                        0x90, 0xE6, 0x8A, // 001A mov dptr,#EP0BCH
                        0xE4,             // 001D clr a
                        0xF0,             // 001E movx @dptr,a
                        0xA3,             // 001F inc dptr          EP0BCL
                        0xEF,             // 0020 mov a,r7
                        0xF0,             // 0021 movx @dptr,a      arm
                        0x00,             // 0022 nop
                        0x90, 0xE6, 0xA0, // 0023 mov dptr,#EP0CS
                        0xEE,             // 0026 mov a,r6
                        0xF0,             // 0027 movx @dptr,a
                        0x80, 0xD6});     // 0028 sjmp 0000
    put(probe, 0x0FFE, {ep0cs, count});
}

} // namespace

class Fx2ChipTest : public QObject
{
    Q_OBJECT

private slots:
    void descriptors_data();
    void descriptors();
    void standardRequests_data();
    void standardRequests();
    void loadRequestReachesRamAndCpucs();
    void holdAndReleaseRunFromZero();
    void clockSpeedMapsCyclesToTime_data();
    void clockSpeedMapsCyclesToTime();
    void autopointers_data();
    void autopointers();
    void ep6RingAndWindow();
    void ep6OverrunKeepsWaitingPackets();
    void ep6HighCount_data();
    void ep6HighCount();
    void ep6FlagsAsTheCpuSeesThem();
    void bulkInEdges();
    void ep0ToFirmware_data();
    void ep0ToFirmware();
    void renumAndCoreOptions();
    void stallAndTheCoresStatusStage_data();
    void stallAndTheCoresStatusStage();
    void int2VectorAndWriteOneToClear_data();
    void int2VectorAndWriteOneToClear();
    void autovectoredInterruptsInOrder();
    void suspendUntilResume();
    void suspendOnActiveBusWakes();
    void disconnectedAndHeld();
    void pacingFollowsTheWallClock();
    void pacingAfterAPauseKeepsToTheWallClock();
};

// ---- USB core -----------------------------------------------------------------------

void Fx2ChipTest::descriptors_data()
{
    QTest::addColumn<BusSpeed>("speed");
    QTest::addColumn<int>("bulkSize");
    QTest::newRow("high speed") << BusSpeed::High << 512;
    QTest::newRow("full speed") << BusSpeed::Full << 64;
}

void Fx2ChipTest::descriptors()
{
    QFETCH(BusSpeed, speed);
    QFETCH(int, bulkSize);
    Bench b(speed);
    Bytes device(18);
    QCOMPARE(b.request(0x80, 0x06, 0x0100, 0, device), UsbResult::Ok);
    QCOMPARE(device.size(), size_t(18));
    QCOMPARE(device[8] | device[9] << 8, 0x04B4);
    QCOMPARE(device[10] | device[11] << 8, 0x8613);
    QCOMPARE(int(device[7]), 64);
    QCOMPARE(int(device[17]), 1);
    QCOMPARE(device, b.probe.deviceDescriptor());

    Bytes config(255);
    QCOMPARE(b.request(0x80, 0x06, 0x0200, 0, config), UsbResult::Ok);
    QCOMPARE(config.size(), size_t(171));
    QCOMPARE(config[2] | config[3] << 8, 171);
    QCOMPARE(config, b.probe.configurationDescriptor());
    // A short request gets the first bytes only.
    Bytes head(9);
    QCOMPARE(b.request(0x80, 0x06, 0x0200, 0, head), UsbResult::Ok);
    QCOMPARE(head, Bytes(config.begin(), config.begin() + 9));

    // Walk the interfaces: four alternate settings of interface 0.
    std::vector<std::vector<std::pair<int, int>>> alts;
    for (size_t i = 9; i < config.size(); i += config[i]) {
        if (config[i + 1] == 0x04) {
            QCOMPARE(int(config[i + 2]), 0);
            QCOMPARE(int(config[i + 3]), int(alts.size()));
            alts.emplace_back();
        } else if (config[i + 1] == 0x05) {
            alts.back().emplace_back(config[i + 2], config[i + 4] | config[i + 5] << 8);
        }
    }
    QCOMPARE(alts.size(), size_t(4));
    QCOMPARE(alts[0].size(), size_t(0));
    const std::vector<std::pair<int, int>> alt1 = {{0x01, bulkSize}, {0x81, bulkSize},
                                                   {0x02, bulkSize}, {0x04, bulkSize},
                                                   {0x86, bulkSize}, {0x88, bulkSize}};
    QCOMPARE(alts[1], alt1);
    QCOMPARE(alts[2].size(), size_t(6));
    QCOMPARE(alts[3].size(), size_t(6));

    // The other speed's configuration, and the qualifier.
    Bytes other(255);
    QCOMPARE(b.request(0x80, 0x06, 0x0700, 0, other), UsbResult::Ok);
    QCOMPARE(int(other[1]), 7);
    QCOMPARE(other.size(), size_t(171));
    QCOMPARE(other == config, false);
    Bytes qualifier(10);
    QCOMPARE(b.request(0x80, 0x06, 0x0600, 0, qualifier), UsbResult::Ok);
    QCOMPARE(int(qualifier[1]), 6);
    // No strings.
    Bytes string(255);
    QCOMPARE(b.request(0x80, 0x06, 0x0300, 0, string), UsbResult::Stall);
}

void Fx2ChipTest::standardRequests_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("length");
    QTest::addColumn<UsbResult>("expected");
    QTest::addColumn<QByteArray>("reply");

    const auto bytes = [](std::initializer_list<int> v) {
        QByteArray a;
        for (int x : v) {
            a.append(char(x));
        }
        return a;
    };
    QTest::newRow("get configuration")
        << 0x80 << 0x08 << 0 << 0 << 1 << UsbResult::Ok << bytes({1});
    QTest::newRow("get interface") << 0x81 << 0x0A << 0 << 0 << 1 << UsbResult::Ok << bytes({0});
    QTest::newRow("get interface 1")
        << 0x81 << 0x0A << 0 << 1 << 1 << UsbResult::Stall << QByteArray();
    QTest::newRow("set interface 3")
        << 0x01 << 0x0B << 3 << 0 << 0 << UsbResult::Ok << QByteArray();
    QTest::newRow("set interface 4")
        << 0x01 << 0x0B << 4 << 0 << 0 << UsbResult::Stall << QByteArray();
    QTest::newRow("device status") << 0x80 << 0x00 << 0 << 0 << 2 << UsbResult::Ok << bytes({0, 0});
    QTest::newRow("status of 0x86 in setting 0")
        << 0x82 << 0x00 << 0 << 0x86 << 2 << UsbResult::Stall << QByteArray();
    QTest::newRow("set configuration 2")
        << 0x00 << 0x09 << 2 << 0 << 0 << UsbResult::Stall << QByteArray();
    QTest::newRow("set address") << 0x00 << 0x05 << 9 << 0 << 0 << UsbResult::Ok << QByteArray();
    QTest::newRow("synch frame") << 0x82 << 0x0C << 0 << 0x86 << 2 << UsbResult::Stall
                                 << QByteArray();
}

void Fx2ChipTest::standardRequests()
{
    QFETCH(int, type);
    QFETCH(int, request);
    QFETCH(int, value);
    QFETCH(int, index);
    QFETCH(int, length);
    QFETCH(UsbResult, expected);
    QFETCH(QByteArray, reply);
    Bench b;
    Bytes data(static_cast<size_t>(length));
    QCOMPARE(b.request(static_cast<uint8_t>(type), static_cast<uint8_t>(request),
                       static_cast<uint16_t>(value), static_cast<uint16_t>(index), data),
             expected);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(data.data()), int(data.size())), reply);
    // The core answered with the CPU held; SETUPDAT and SUDAV saw it anyway.
    QCOMPARE(int(b.chip().xdataRead(fx2::SETUPDAT + 1)), request);
    QVERIFY(b.chip().xdataRead(fx2::USBIRQ) & fx2::SUDAV);
}

void Fx2ChipTest::loadRequestReachesRamAndCpucs()
{
    Bench b;
    QCOMPARE(b.load(0x0000, {1, 2, 3}), UsbResult::Ok);
    QCOMPARE(b.load(0x3FFE, {4, 5, 6, 7}), UsbResult::Ok); // runs past the end of RAM
    QCOMPARE(b.load(0xE1FF, {8}), UsbResult::Ok);
    Bytes ram(3);
    QCOMPARE(b.readRam(0x0000, ram), UsbResult::Ok);
    QCOMPARE(ram, (Bytes{1, 2, 3}));
    Bytes edge(4);
    QCOMPARE(b.readRam(0x3FFE, edge), UsbResult::Ok);
    QCOMPARE(edge, (Bytes{4, 5, 0, 0})); // 0x4000 is no RAM on this part
    QCOMPARE(int(b.cpu().memory()[0x4000]), 0);
    Bytes scratch(1);
    QCOMPARE(b.readRam(0xE1FF, scratch), UsbResult::Ok);
    QCOMPARE(int(scratch[0]), 8);
    // Registers other than CPUCS are out of reach.
    QCOMPARE(b.load(fx2::USBCS, {0x02}), UsbResult::Ok);
    QVERIFY(!b.chip().renum());

    Bytes cpucs(1);
    QCOMPARE(b.readRam(fx2::CPUCS, cpucs), UsbResult::Ok);
    QCOMPARE(int(cpucs[0]), 0x03); // held, 12 MHz, CLKOUT on
    QCOMPARE(b.cpucs(0x00), UsbResult::Ok);
    QVERIFY(!b.chip().cpuHeld());
    cpucs.assign(1, 0);
    QCOMPARE(b.readRam(fx2::CPUCS, cpucs), UsbResult::Ok);
    QCOMPARE(int(cpucs[0]), 0x02);
}

void Fx2ChipTest::holdAndReleaseRunFromZero()
{
    Bench b;
    // inc 0x3000 once at start, then count 0x3001 forever
    QCOMPARE(b.load(0x0000, {0x90, 0x30, 0x00, // mov dptr,#3000
                             0xE0, 0x04, 0xF0, // movx a,@dptr; inc a; movx @dptr,a
                             0xA3,             // inc dptr
                             0xE0, 0x04, 0xF0, // loop: movx a,@dptr; inc a; movx @dptr,a
                             0x80, 0xFB}),     // sjmp loop
             UsbResult::Ok);
    uint8_t* m = b.cpu().memory();
    b.probe.advance(1.0);
    QCOMPARE(int(m[0x3000]), 0); // held since plugging in
    QCOMPARE(b.cpucs(0x00), UsbResult::Ok);
    b.probe.advance(1.0);
    QCOMPARE(int(m[0x3000]), 1);
    QVERIFY(m[0x3001] != 0);

    QCOMPARE(b.cpucs(0x01), UsbResult::Ok);
    const uint8_t frozen = m[0x3001];
    b.probe.advance(1.0);
    QCOMPARE(m[0x3001], frozen);
    QCOMPARE(b.cpucs(0x00), UsbResult::Ok);
    QCOMPARE(int(m[0x3000]), 2); // restarted from 0x0000
    // RAM written while the CPU runs is seen at once: INC A becomes DEC A.
    uint8_t before = m[0x3001];
    b.probe.advance(0.05);
    const int up = uint8_t(m[0x3001] - before);
    QVERIFY(up > 5 && up < 40);
    QCOMPARE(b.load(0x0008, {0x14}), UsbResult::Ok);
    before = m[0x3001];
    b.probe.advance(0.05);
    const int down = uint8_t(before - m[0x3001]);
    QVERIFY(down > 5 && down < 40);
}

void Fx2ChipTest::clockSpeedMapsCyclesToTime_data()
{
    QTest::addColumn<int>("cpucs");
    QTest::addColumn<int>("ticksPerRead");
    // The read loop is `mov a,IOB` (2) + `sjmp` (3) = 5 instruction cycles.
    QTest::newRow("12 MHz (reset value)") << 0x02 << 20;
    QTest::newRow("24 MHz") << 0x0A << 10;
    QTest::newRow("48 MHz") << 0x12 << 5;
}

void Fx2ChipTest::clockSpeedMapsCyclesToTime()
{
    QFETCH(int, cpucs);
    QFETCH(int, ticksPerRead);
    Bench b;
    put(b.probe, 0x0000,
        {0x90, 0xE6, 0x00,                  // mov dptr,#CPUCS
         0xE0,                              // movx a,@dptr
         0xF5, 0x40,                        // mov 0x40,a (what the CPU sees)
         0x74, static_cast<uint8_t>(cpucs), // mov a,#cpucs
         0xF0,                              // movx @dptr,a
         0xE5, 0x90,                        // loop: mov a,IOB
         0x80, 0xFC});                      // sjmp loop
    PortTrace trace;
    b.chip().setPortBTrace(&trace, &PortTrace::record);
    b.release();
    b.probe.advance(1.0);
    QCOMPARE(int(b.cpu().iram(0x40)), 0x02);
    QVERIFY(trace.ticks.size() > 100);
    for (size_t i = 1; i < trace.ticks.size(); ++i) {
        QCOMPARE(int(trace.ticks[i] - trace.ticks[i - 1]), ticksPerRead);
    }
    // One millisecond holds 12000 ticks whatever the clock.
    const int expected = int(12000 - trace.ticks.front()) / ticksPerRead;
    QVERIFY2(std::abs(int(trace.ticks.size()) - expected) <= 2,
             qPrintable(QString::number(trace.ticks.size())));
}

void Fx2ChipTest::autopointers_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("pointerAfter");
    QTest::addColumn<Bytes>("memoryAfter"); // at `start`, 3 bytes

    QTest::newRow("enabled, incrementing") << 0x07 << 0x3000 << 0x3003 << Bytes{0x11, 0x22, 0x33};
    QTest::newRow("carry into the high byte")
        << 0x07 << 0x30FF << 0x3102 << Bytes{0x11, 0x22, 0x33};
    QTest::newRow("enabled, frozen") << 0x01 << 0x3000 << 0x3000 << Bytes{0x33, 0x00, 0x00};
    QTest::newRow("disabled") << 0x06 << 0x3000 << 0x3000 << Bytes{0x00, 0x00, 0x00};
}

void Fx2ChipTest::autopointers()
{
    QFETCH(int, setup);
    QFETCH(int, start);
    QFETCH(int, pointerAfter);
    QFETCH(Bytes, memoryAfter);
    Bench b;
    put(b.probe, 0x0000,
        {0x75, 0xAF, static_cast<uint8_t>(setup),      // mov AUTOPTRSETUP,#setup
         0x75, 0x9A, static_cast<uint8_t>(start >> 8), // mov AUTOPTRH1,#hi
         0x75, 0x9B, static_cast<uint8_t>(start),      // mov AUTOPTRL1,#lo
         0x90, 0xE6, 0x7B,                             // mov dptr,#XAUTODAT1
         0x74, 0x11, 0xF0,                             // mov a,#11; movx @dptr,a
         0x74, 0x22, 0xF0, 0x74, 0x33, 0xF0,           // ... 22, 33
         // read back through autopointer 2 from the same start
         0x75, 0x9D, static_cast<uint8_t>(start >> 8), // mov AUTOPTRH2,#hi
         0x75, 0x9E, static_cast<uint8_t>(start),      // mov AUTOPTRL2,#lo
         0x90, 0xE6, 0x7C,                             // mov dptr,#XAUTODAT2
         0xE0, 0xF5, 0x40,                             // movx a,@dptr; mov 40,a
         0xE0, 0xF5, 0x41,                             // movx a,@dptr; mov 41,a
         0x80, 0xFE});                                 // sjmp $
    b.release();
    b.probe.advance(0.1);
    const uint8_t* m = b.cpu().memory();
    QCOMPARE(Bytes(m + start, m + start + 3), memoryAfter);
    QCOMPARE(int(b.chip().autopointer(1)), pointerAfter);
    if (setup & 0x01) {
        QCOMPARE(b.cpu().iram(0x40), memoryAfter[0]);
        QCOMPARE(b.cpu().iram(0x41), (setup & 0x04) ? memoryAfter[1] : memoryAfter[0]);
    }
}

// ---- endpoint 6 ----------------------------------------------------------------------

void Fx2ChipTest::ep6RingAndWindow()
{
    Bench b;
    QCOMPARE(b.probe.setAltSetting(1), UsbResult::Ok);
    b.chip().xdataWrite(fx2::EP6CFG, 0xE0);
    QCOMPARE(b.chip().ep6Buffers(), 4);
    QCOMPARE(int(b.chip().xdataRead(fx2::EP6CS)), 0x04); // empty
    for (int i = 0; i < 4; ++i) {
        b.commit(512, static_cast<uint8_t>(i * 16));
        // The window now shows the next buffer, never filled: zeros. After the
        // fourth no buffer is free and the window keeps what was written.
        QCOMPARE(int(b.cpu().memory()[fx2::EP6FIFOBUF]), i < 3 ? 0 : 48);
    }
    QCOMPARE(int(b.chip().xdataRead(fx2::EP6CS)), 0x48); // NPAK 4, FULL
    QCOMPARE(b.chip().ep6Waiting(), 4);
    QCOMPARE(b.chip().overruns(), uint64_t(0));

    // The host takes them in order; each freed buffer raises EPIRQ.EP6.
    b.chip().xdataWrite(fx2::EPIRQ, 0xFF);
    Bytes data(2048);
    QCOMPARE(b.bulk(data), UsbResult::Ok);
    QCOMPARE(data.size(), size_t(2048));
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(int(data[size_t(i) * 512]), i * 16);
        QCOMPARE(int(data[size_t(i) * 512 + 511]), (i * 16 + 511) & 0xFF);
    }
    QVERIFY(b.chip().xdataRead(fx2::EPIRQ) & fx2::EP6);
    QCOMPARE(int(b.chip().xdataRead(fx2::EP6CS)), 0x04);

    // Round two: the window shows each buffer as it was last filled.
    b.commit(16, 0xA0);
    QCOMPARE(int(b.cpu().memory()[fx2::EP6FIFOBUF + 1]), 16 + 1); // buffer 1's old data
}

void Fx2ChipTest::ep6OverrunKeepsWaitingPackets()
{
    Bench b;
    QCOMPARE(b.probe.setAltSetting(1), UsbResult::Ok);
    b.chip().xdataWrite(fx2::EP6CFG, 0xE0);
    for (int i = 0; i < 4; ++i) {
        b.commit(512, static_cast<uint8_t>(i));
    }
    b.commit(512, 0x80); // no buffer free
    QCOMPARE(b.chip().overruns(), uint64_t(1));
    QCOMPARE(b.probe.overruns(), uint64_t(1));
    QCOMPARE(b.chip().ep6Waiting(), 4);
    // The CPU keeps writing into the window while the host frees a buffer...
    Bytes one(512);
    QCOMPARE(b.bulk(one), UsbResult::Ok);
    QCOMPARE(int(one[0]), 0);
    // ...and the packet it was filling goes out whole.
    b.commit(512, 0x90);
    Bytes rest(4 * 512);
    QCOMPARE(b.bulk(rest), UsbResult::Ok);
    QCOMPARE(int(rest[0]), 1);
    QCOMPARE(int(rest[512]), 2);
    QCOMPARE(int(rest[1024]), 3);
    QCOMPARE(int(rest[1536]), 0x90);
    QCOMPARE(int(rest[1536 + 100]), 0x90 + 100);
}

void Fx2ChipTest::ep6HighCount_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<int>("secondLength");
    // The first commit writes BCH = 2, the second only BCL = 0.
    QTest::newRow("one high-count register") << true << 512;
    QTest::newRow("a count per buffer") << false << 0;
}

void Fx2ChipTest::ep6HighCount()
{
    QFETCH(bool, shared);
    QFETCH(int, secondLength);
    Fx2Options options;
    options.ep6HighCountShared = shared;
    Bench b;
    b.chip().setOptions(options);
    QCOMPARE(b.probe.setAltSetting(1), UsbResult::Ok);
    b.chip().xdataWrite(fx2::EP6CFG, 0xE0);
    b.chip().xdataWrite(fx2::EP6BCH, 0x02);
    b.chip().xdataWrite(fx2::EP6BCL, 0x00);
    QCOMPARE(int(b.chip().xdataRead(fx2::EP6BCH)), secondLength >> 8);
    b.chip().xdataWrite(fx2::EP6BCL, 0x00);
    QCOMPARE(b.chip().ep6PacketLength(), 512);
    Bytes data(512);
    QCOMPARE(b.bulk(data), UsbResult::Ok);
    QCOMPARE(b.chip().ep6PacketLength(), secondLength);
}

void Fx2ChipTest::ep6FlagsAsTheCpuSeesThem()
{
    Bench b;
    QCOMPARE(b.probe.setAltSetting(1), UsbResult::Ok);
    b.chip().xdataWrite(fx2::EP6CFG, 0xE0);
    put(b.probe, 0x0000,
        {0xE5, 0xAA, 0xF5, 0x40, // mov a,EP2468STAT; mov 40,a
         0xE5, 0xAC, 0xF5, 0x41, // mov a,EP68FIFOFLGS; mov 41,a
         0x80, 0xFE});           // sjmp $
    b.release();
    b.probe.advance(0.01);
    QCOMPARE(int(b.cpu().iram(0x40)), 0x55); // EP6 empty (and EP2/4/8 empty)
    QCOMPARE(int(b.cpu().iram(0x41)), 0x22); // EP6 EF, EP8 EF
    for (int i = 0; i < 4; ++i) {
        b.commit(512, 0);
    }
    b.chip().setCpuHeld(true);
    b.release();
    b.probe.advance(0.01);
    QCOMPARE(int(b.cpu().iram(0x40)), 0x65); // EP6 full
    QCOMPARE(int(b.cpu().iram(0x41)), 0x21); // EP6 FF
}

void Fx2ChipTest::bulkInEdges()
{
    Bench b;
    Bytes data(512);
    QCOMPARE(b.bulk(data), UsbResult::Stall); // setting 0 has no 0x86
    QCOMPARE(b.probe.setAltSetting(1), UsbResult::Ok);
    b.chip().xdataWrite(fx2::EP6CFG, 0xE0);

    // Nothing there: a zero time-out returns at once, a small one after it.
    data.assign(512, 0);
    const uint64_t t0 = b.probe.cycles();
    QCOMPARE(b.bulk(data, 0.0), UsbResult::Timeout);
    QCOMPARE(b.probe.cycles(), t0);
    data.assign(512, 0);
    QCOMPARE(b.bulk(data, 2.0), UsbResult::Timeout);
    QCOMPARE(data.size(), size_t(0));
    QCOMPARE(b.probe.cycles() - t0, uint64_t(24000));

    // A short packet ends the transfer; a full one does not.
    b.commit(512, 0);
    b.commit(100, 0x40);
    b.commit(512, 0x80);
    data.assign(4096, 0);
    QCOMPARE(b.bulk(data), UsbResult::Ok);
    QCOMPARE(data.size(), size_t(612));
    // What is waiting arrives with a zero time-out too, and a transfer that
    // runs out of time keeps what did arrive.
    data.assign(1024, 0);
    QCOMPARE(b.bulk(data, 0.0), UsbResult::Timeout);
    QCOMPARE(data.size(), size_t(512));
    QCOMPARE(int(data[0]), 0x80);
    // A packet larger than the room left is split, not lost.
    b.commit(512, 0x10);
    data.assign(200, 0);
    QCOMPARE(b.bulk(data), UsbResult::Ok);
    QCOMPARE(data.size(), size_t(200));
    data.assign(512, 0);
    QCOMPARE(b.bulk(data, 0.0), UsbResult::Timeout);
    QCOMPARE(data.size(), size_t(312));
    QCOMPARE(int(data[0]), (0x10 + 200) & 0xFF);
    // A zero-length packet.
    b.commit(0, 0);
    data.assign(512, 0);
    QCOMPARE(b.bulk(data), UsbResult::Ok);
    QCOMPARE(data.size(), size_t(0));
    // A halted endpoint stalls until the halt is cleared.
    Bytes none;
    QCOMPARE(b.request(0x02, 0x03, 0, 0x86, none), UsbResult::Ok);
    data.assign(512, 0);
    QCOMPARE(b.bulk(data), UsbResult::Stall);
    QCOMPARE(b.request(0x02, 0x01, 0, 0x86, none), UsbResult::Ok);
    data.assign(512, 0);
    QCOMPARE(b.bulk(data), UsbResult::Timeout);
}

// ---- endpoint 0 and the firmware -------------------------------------------------------------

void Fx2ChipTest::ep0ToFirmware_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("count"); // what the responder arms, 0xFF none
    QTest::addColumn<int>("ep0cs");
    QTest::addColumn<UsbResult>("expected");
    QTest::addColumn<int>("moved");

    QTest::newRow("in, one byte") << 0xC0 << 1 << 1 << 0x80 << UsbResult::Ok << 1;
    QTest::newRow("in, short of wLength") << 0xC0 << 64 << 5 << 0x80 << UsbResult::Ok << 5;
    QTest::newRow("in, cut to wLength") << 0xC0 << 2 << 5 << 0x80 << UsbResult::Ok << 2;
    QTest::newRow("in, zero length") << 0xC0 << 8 << 0 << 0x80 << UsbResult::Ok << 0;
    QTest::newRow("in, stalled") << 0xC0 << 1 << 0xFF << 0x81 << UsbResult::Stall << 0;
    QTest::newRow("in, stall bit alone") << 0xC0 << 1 << 0xFF << 0x01 << UsbResult::Stall << 0;
    QTest::newRow("in, data but no handshake") << 0xC0 << 1 << 1 << 0x00 << UsbResult::Timeout << 0;
    QTest::newRow("in, handshake but no data")
        << 0xC0 << 1 << 0xFF << 0x80 << UsbResult::Timeout << 0;
    QTest::newRow("out, no data") << 0x40 << 0 << 0xFF << 0x80 << UsbResult::Ok << 0;
    QTest::newRow("out, no data, stalled") << 0x40 << 0 << 0xFF << 0x81 << UsbResult::Stall << 0;
    QTest::newRow("out, unanswered") << 0x40 << 0 << 0xFF << 0x00 << UsbResult::Timeout << 0;
    QTest::newRow("out, data taken") << 0x40 << 4 << 0 << 0x80 << UsbResult::Ok << 4;
    QTest::newRow("out, data never taken") << 0x40 << 4 << 0xFF << 0x80 << UsbResult::Timeout << 0;
    QTest::newRow("class request") << 0x21 << 0 << 0xFF << 0x80 << UsbResult::Ok << 0;
}

void Fx2ChipTest::ep0ToFirmware()
{
    QFETCH(int, type);
    QFETCH(int, length);
    QFETCH(int, count);
    QFETCH(int, ep0cs);
    QFETCH(UsbResult, expected);
    QFETCH(int, moved);
    Bench b;
    loadResponder(b.probe, static_cast<uint8_t>(count), static_cast<uint8_t>(ep0cs));
    for (int i = 0; i < 64; ++i) {
        b.cpu().memory()[fx2::EP0BUF + i] = static_cast<uint8_t>(0xC0 + i);
    }
    b.release();
    b.probe.advance(0.5); // the stale SUDAV of plugging in is served and forgotten
    b.chip().xdataWrite(fx2::USBIRQ, 0xFF);
    b.chip().xdataWrite(fx2::EPIRQ, 0xFF);

    Bytes data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        data[size_t(i)] = static_cast<uint8_t>(0x10 + i);
    }
    const Bytes sent = data;
    const uint64_t t0 = b.probe.cycles();
    QCOMPARE(b.request(static_cast<uint8_t>(type), 0x55, 0x1234, 0x5678, data, 5.0), expected);
    QCOMPARE(int(data.size()), moved);
    const uint8_t* setup = b.cpu().memory() + fx2::SETUPDAT;
    QCOMPARE(Bytes(setup, setup + 8),
             (Bytes{uint8_t(type), 0x55, 0x34, 0x12, 0x78, 0x56, uint8_t(length), 0}));
    if (expected == UsbResult::Timeout) {
        QCOMPARE(b.probe.cycles() - t0 >= uint64_t(5 * 12000), true);
    } else {
        QVERIFY(b.probe.cycles() - t0 < uint64_t(12000)); // answered, not waited out
    }
    if (expected == UsbResult::Ok) {
        QVERIFY(b.chip().xdataRead(fx2::USBIRQ) & fx2::EP0ACK);
        if (type & 0x80) {
            for (int i = 0; i < moved; ++i) {
                QCOMPARE(int(data[size_t(i)]), 0xC0 + i);
            }
        } else if (length > 0) {
            QCOMPARE(Bytes(b.cpu().memory() + fx2::EP0BUF, b.cpu().memory() + fx2::EP0BUF + length),
                     sent);
            QCOMPARE(int(b.chip().xdataRead(fx2::EP0BCL)), length);
            QVERIFY(b.chip().xdataRead(fx2::EPIRQ) & fx2::EP0OUT);
        }
    } else {
        QVERIFY(!(b.chip().xdataRead(fx2::USBIRQ) & fx2::EP0ACK));
    }
    // A new SETUP clears a stall and sets HSNAK again.
    const uint8_t next[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
    b.chip().setupToken(next);
    QCOMPARE(b.chip().xdataRead(fx2::EP0CS) & 0x81, 0x80);
}

// With RENUM set the firmware answers the standard requests too, except
// SET_ADDRESS; with forwarding off, the core stalls vendor requests itself.
void Fx2ChipTest::renumAndCoreOptions()
{
    Bench b;
    loadResponder(b.probe, 3, 0x80);
    for (int i = 0; i < 3; ++i) {
        b.cpu().memory()[fx2::EP0BUF + i] = static_cast<uint8_t>(0xD0 + i);
    }
    b.release();
    b.probe.advance(0.5);
    Bytes device(18);
    QCOMPARE(b.request(0x80, 0x06, 0x0100, 0, device), UsbResult::Ok);
    QCOMPARE(device.size(), size_t(18)); // the core's

    b.chip().xdataWrite(fx2::USBCS, 0x02);
    QVERIFY(b.chip().renum());
    device.assign(18, 0);
    QCOMPARE(b.request(0x80, 0x06, 0x0100, 0, device), UsbResult::Ok);
    QCOMPARE(device, (Bytes{0xD0, 0xD1, 0xD2})); // the firmware's
    Bytes none;
    QCOMPARE(b.request(0x00, 0x05, 17, 0, none), UsbResult::Ok);
    QCOMPARE(int(b.chip().xdataRead(fx2::FNADDR)), 17);

    b.chip().xdataWrite(fx2::USBCS, 0x00);
    Fx2Options options;
    options.vendorRequestsToFirmware = false;
    b.chip().setOptions(options);
    Bytes reply(3);
    QCOMPARE(b.request(0xC0, 0x00, 0, 0, reply), UsbResult::Stall);
    options.vendorRequestsToFirmware = true;
    b.chip().setOptions(options);
    reply.assign(3, 0);
    QCOMPARE(b.request(0xC0, 0x00, 0, 0, reply), UsbResult::Ok);
    QCOMPARE(reply, (Bytes{0xD0, 0xD1, 0xD2}));
}

// The core answers GET_STATUS itself, but SUDAV reaches the firmware all the
// same; a firmware that stalls it before the host's status stage fails it.
void Fx2ChipTest::stallAndTheCoresStatusStage_data()
{
    QTest::addColumn<double>("statusDelayMs");
    QTest::addColumn<bool>("stallReaches");
    QTest::addColumn<int>("ep0cs");
    QTest::addColumn<UsbResult>("expected");

    QTest::newRow("stall within a microframe") << -1.0 << true << 0x81 << UsbResult::Stall;
    QTest::newRow("stall before a slow status stage") << 2.0 << true << 0x81 << UsbResult::Stall;
    QTest::newRow("status stage before the firmware runs") << 0.0 << true << 0x81 << UsbResult::Ok;
    QTest::newRow("handshake only") << 2.0 << true << 0x80 << UsbResult::Ok;
    QTest::newRow("core keeps its requests apart") << 2.0 << false << 0x81 << UsbResult::Ok;
}

void Fx2ChipTest::stallAndTheCoresStatusStage()
{
    QFETCH(double, statusDelayMs);
    QFETCH(bool, stallReaches);
    QFETCH(int, ep0cs);
    QFETCH(UsbResult, expected);
    Bench b;
    Fx2Options options;
    options.stallReachesCoreStatusStage = stallReaches;
    b.chip().setOptions(options);
    loadResponder(b.probe, 0xFF, static_cast<uint8_t>(ep0cs));
    b.release();
    b.probe.advance(0.5);
    b.probe.setStatusStageDelay(statusDelayMs);

    Bytes status(2, 0x55);
    QCOMPARE(b.request(0x80, 0x00, 0, 0, status), expected);
    QCOMPARE(status.size(), size_t(expected == UsbResult::Ok ? 2 : 0));
    // The stall did reach the chip either way, and the next SETUP clears it.
    b.probe.advance(0.5);
    QCOMPARE(b.chip().ep0StallBit(), (ep0cs & 0x01) != 0);
    b.probe.setStatusStageDelay(0.0);
    Bytes again(2);
    QCOMPARE(b.request(0x80, 0x00, 0, 0, again), UsbResult::Ok);
    QCOMPARE(again, (Bytes{0x00, 0x00}));
}

void Fx2ChipTest::int2VectorAndWriteOneToClear_data()
{
    QTest::addColumn<int>("usbie");
    QTest::addColumn<int>("usbirq");
    QTest::addColumn<int>("epie");
    QTest::addColumn<int>("epirq");
    QTest::addColumn<int>("vector");

    QTest::newRow("SUDAV first") << 0x3D << 0x3D << 0 << 0 << 0x00;
    QTest::newRow("setup token") << 0x3D << 0x0C << 0 << 0 << 0x08;
    QTest::newRow("bus reset") << 0x3D << 0x30 << 0 << 0 << 0x10;
    QTest::newRow("high-speed grant") << 0x3D << 0x20 << 0 << 0 << 0x14;
    QTest::newRow("disabled sources do not count") << 0x20 << 0x1F << 0x40 << 0x41 << 0x38;
    QTest::newRow("EP0ACK") << 0x40 << 0x40 << 0xFF << 0x00 << 0x18;
    QTest::newRow("EP0 IN") << 0x00 << 0xFF << 0xFF << 0x01 << 0x20;
    QTest::newRow("EP8") << 0x00 << 0x00 << 0x80 << 0xFF << 0x3C;
}

void Fx2ChipTest::int2VectorAndWriteOneToClear()
{
    QFETCH(int, usbie);
    QFETCH(int, usbirq);
    QFETCH(int, epie);
    QFETCH(int, epirq);
    QFETCH(int, vector);
    Bench b;
    Fx2Chip& chip = b.chip();
    chip.xdataWrite(fx2::USBIRQ, 0xFF);
    chip.xdataWrite(fx2::EPIRQ, 0xFF);
    QCOMPARE(int(chip.xdataRead(fx2::USBIRQ)), 0);
    chip.xdataWrite(fx2::USBIE, static_cast<uint8_t>(usbie));
    chip.xdataWrite(fx2::EPIE, static_cast<uint8_t>(epie));
    chip.raiseUsbIrq(static_cast<uint8_t>(usbirq));
    chip.raiseEpIrq(static_cast<uint8_t>(epirq));
    QCOMPARE(int(chip.xdataRead(fx2::INT2IVEC)), vector);
    QCOMPARE(int(b.cpu().sfr(fx2::EXIF) & fx2::USBINT), fx2::USBINT);

    // Writing a 1 clears that bit only; writing 0s clears nothing.
    chip.xdataWrite(fx2::USBIRQ, 0x00);
    QCOMPARE(int(chip.xdataRead(fx2::USBIRQ)), usbirq);
    const int lowest = usbirq & -usbirq;
    chip.xdataWrite(fx2::USBIRQ, static_cast<uint8_t>(lowest));
    QCOMPARE(int(chip.xdataRead(fx2::USBIRQ)), usbirq & ~lowest);
    chip.xdataWrite(fx2::EPIRQ, 0x01);
    QCOMPARE(int(chip.xdataRead(fx2::EPIRQ)), epirq & ~0x01);
    // INT2CLR clears the source INT2IVEC names.
    chip.xdataWrite(fx2::USBIRQ, 0xFF);
    chip.xdataWrite(fx2::EPIRQ, 0xFF);
    chip.xdataWrite(fx2::EPIE, 0xFF);
    chip.raiseEpIrq(0x41);
    QCOMPARE(int(chip.xdataRead(fx2::INT2IVEC)), 0x20);
    // (the core passes the SFR write on to the chip)
    b.cpu().setSfr(fx2::EXIF, 0x08);
    put(b.probe, 0x0000, {0xF5, 0xA1, 0x80, 0xFE}); // mov INT2CLR,a; sjmp $
    b.release();
    b.probe.advance(0.01);
    QCOMPARE(int(chip.xdataRead(fx2::EPIRQ)), 0x40);
    QCOMPARE(int(chip.xdataRead(fx2::INT2IVEC)), 0x38);
    // EP6 is still pending after the clear: INT2 is requested again.
    QCOMPARE(int(b.cpu().sfr(fx2::EXIF) & fx2::USBINT), fx2::USBINT);
}

// Autovectoring: the LJMP at 0x0043 lands on 0x3F00 + INT2IVEC. Two sources at
// once are served one after the other, SUDAV first.
void Fx2ChipTest::autovectoredInterruptsInOrder()
{
    Bench b;
    put(b.probe, 0x0000, {0x02, 0x01, 0x00});       // ljmp 0100
    put(b.probe, 0x0043, {0x02, 0x3F, 0x00});       // ljmp 3F00 (low byte replaced)
    put(b.probe, 0x3F00, {0x02, 0x3E, 0x00, 0x00}); // SUDAV -> 3E00
    put(b.probe, 0x3F10, {0x02, 0x3E, 0x40, 0x00}); // URES -> 3E40
    const auto handler = [&](uint16_t at, uint8_t bit) {
        put(b.probe, at,
            {0x76, bit,        // mov @r0,#bit
             0x08,             // inc r0
             0x53, 0x91, 0xEF, // anl EXIF,#EF
             0x90, 0xE6, 0x5D, // mov dptr,#USBIRQ
             0x74, bit, 0xF0,  // mov a,#bit; movx @dptr,a
             0x32});           // reti
    };
    handler(0x3E00, 0x01);
    handler(0x3E40, 0x10);
    put(b.probe, 0x0100, {0x78, 0x40,       // mov r0,#40
                          0x90, 0xE6, 0x68, // mov dptr,#INTSETUP
                          0x74, 0x08, 0xF0, // AV2EN
                          0x90, 0xE6, 0x5C, // mov dptr,#USBIE
                          0x74, 0x11, 0xF0, // SUDAV + URES
                          0x43, 0xE8, 0x01, // orl EIE,#1
                          0xD2, 0xAF,       // setb EA
                          0x80, 0xFE});     // sjmp $
    b.release();
    b.probe.advance(0.1);
    // Both were pending since plugging in (enumeration): served SUDAV first.
    QCOMPARE(int(b.cpu().iram(0x40)), 0x01);
    QCOMPARE(int(b.cpu().iram(0x41)), 0x10);
    QCOMPARE(int(b.cpu().iram(0x42)), 0x00);

    b.chip().raiseUsbIrq(fx2::URES | fx2::SUDAV | fx2::SOF); // SOF not enabled
    b.probe.advance(0.1);
    QCOMPARE(int(b.cpu().iram(0x42)), 0x01);
    QCOMPARE(int(b.cpu().iram(0x43)), 0x10);
    QCOMPARE(int(b.cpu().iram(0x44)), 0x00);
    QCOMPARE(b.chip().xdataRead(fx2::USBIRQ) & (fx2::SUDAV | fx2::URES | fx2::SOF), fx2::SOF);
    QCOMPARE(b.cpu().interruptLevelsInService(), 0);
}

// Writing SUSPEND, then setting PCON.0, stops the CPU until the bus resumes;
// the resume interrupt comes first.
void Fx2ChipTest::suspendUntilResume()
{
    Bench b;
    put(b.probe, 0x0000, {0x02, 0x01, 0x00});
    put(b.probe, 0x0033, {0xC2, 0xDC, 0x05, 0x32, 0x32}); // clr RESI; inc 32; reti
    put(b.probe, 0x0100,
        {0xD2, 0xDD,       // setb ERESI
         0xD2, 0xAF,       // setb EA
         0x90, 0xE6, 0x81, // mov dptr,#SUSPEND
         0xF0,             // movx @dptr,a
         0x43, 0x87, 0x01, // orl PCON,#1
         0x00,             // nop
         0x05, 0x31,       // inc 31
         0x80, 0xFE});     // sjmp $
    b.probe.suspend();
    QVERIFY(b.chip().xdataRead(fx2::USBIRQ) & fx2::SUSP);
    b.release();
    b.probe.advance(5.0);
    QVERIFY(b.chip().chipSuspended());
    QVERIFY(b.cpu().idle());
    QCOMPARE(int(b.cpu().iram(0x31)), 0);
    b.probe.resume();
    b.probe.advance(0.1);
    QVERIFY(!b.chip().chipSuspended());
    QCOMPARE(int(b.cpu().iram(0x32)), 1);
    QCOMPARE(int(b.cpu().iram(0x31)), 1);
    QCOMPARE(b.cpu().sfr(fx2::EICON) & fx2::RESI, 0);
}

void Fx2ChipTest::suspendOnActiveBusWakes()
{
    Bench b;
    put(b.probe, 0x0000, {0x02, 0x01, 0x00});
    put(b.probe, 0x0033, {0xC2, 0xDC, 0x05, 0x32, 0x32});
    put(b.probe, 0x0100,
        {0xD2, 0xDD, 0xD2, 0xAF, 0x90, 0xE6, 0x81, 0xF0, 0x43, 0x87, 0x01, 0x00, 0x05, 0x31, 0x80,
         0xFE});
    b.release();
    // It wakes by itself once it idles (the oscillator restarts within a slice).
    b.probe.advance(1.0);
    QVERIFY(!b.chip().chipSuspended());
    QCOMPARE(int(b.cpu().iram(0x32)), 1);
    QCOMPARE(int(b.cpu().iram(0x31)), 1);
}

void Fx2ChipTest::disconnectedAndHeld()
{
    Fx2Probe probe;
    Bytes data(8);
    int actual = 7;
    QCOMPARE(probe.control({0x80, 0x06, 0x0100, 0, 8}, data.data(), actual),
             UsbResult::Disconnected);
    QCOMPARE(actual, 0);
    QCOMPARE(probe.bulkIn(0x86, data.data(), 8, actual, 1.0), UsbResult::Disconnected);

    probe.plug();
    QVERIFY(probe.plugged());
    // A vendor request with the CPU held: nobody answers, exactly the time-out passes.
    const uint64_t t0 = probe.cycles();
    QCOMPARE(probe.control({0xC0, 0x00, 0, 0, 1}, data.data(), actual, 3.0), UsbResult::Timeout);
    QCOMPARE(probe.cycles() - t0, uint64_t(36000));
    QCOMPARE(probe.nowMs() > 2.99, true);

    probe.unplug();
    QCOMPARE(probe.control({0x80, 0x06, 0x0100, 0, 8}, data.data(), actual),
             UsbResult::Disconnected);
    // Plugging in again starts from scratch.
    probe.cpu().memory()[0x0100] = 0x5A;
    probe.plug(BusSpeed::Full);
    QCOMPARE(probe.speed(), BusSpeed::Full);
    QCOMPARE(int(probe.cpu().memory()[0x0100]), 0);
    QCOMPARE(probe.cycles(), uint64_t(0));
    QVERIFY(probe.chip().cpuHeld());
    QCOMPARE(probe.altSetting(), 0);
    QCOMPARE(int(probe.chip().xdataRead(fx2::USBCS) & 0x80), 0); // not high speed
}

// Pacing only ever slows virtual time down to the wall clock.
void Fx2ChipTest::pacingFollowsTheWallClock()
{
    Fx2Probe probe;
    probe.plug();
    probe.setPacing(true);
    const auto start = std::chrono::steady_clock::now();
    probe.advance(30.0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    QVERIFY(elapsed >= std::chrono::milliseconds(29));
    probe.setPacing(false);
    const auto start2 = std::chrono::steady_clock::now();
    probe.advance(1000.0); // CPU held: costs nothing without pacing
    QVERIFY(std::chrono::steady_clock::now() - start2 < std::chrono::milliseconds(500));
}

// A window leaves its probe alone between two captures; the capture after
// such a pause must not race through the pause's length at full speed.
void Fx2ChipTest::pacingAfterAPauseKeepsToTheWallClock()
{
    using namespace std::chrono_literals;
    Fx2Probe probe;
    probe.plug();
    probe.setPacing(true);
    probe.advance(1.0);
    std::this_thread::sleep_for(600ms);
    const auto start = std::chrono::steady_clock::now();
    probe.advance(400.0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Only a short lag is made up fast; the rest of the 400 ms takes its time.
    QVERIFY2(elapsed >= 250ms,
             qPrintable(QStringLiteral("400 ms of virtual time took %1 ms of wall time")
                            .arg(std::chrono::duration<double, std::milli>(elapsed).count())));
}

QTEST_GUILESS_MAIN(Fx2ChipTest)
#include "tst_fx2chip.moc"
