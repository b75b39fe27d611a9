// The whole capture path: the emulated probe running the real firmware,
// unpaced, read block by block by the capture thread, decoded, rendered and
// signalled to the main thread. First the 923 kS/s sampler on back-to-back
// 100 kHz transfers (the heaviest traffic it is meant for), then the
// waveform-engine sampler at its fast rates on back-to-back 1 MHz transfers,
// decoded through the spike filter where the rate turns it on by default.
//
// Each rate runs twice: the log text alone (morvek-cli capture), and with a
// consumer of the capture feed that takes the events too, as the window and
// the event formats do, so that the worker decodes them beside the text.
//
// Prints the load figure the window would show (the host's time between two
// waits, as a share of a block's bus time: 99.84 ms at 923 kS/s, 100 ms at
// the fast rates) and where the rest of the time goes (the emulator, which
// runs while the thread waits). The host's share should stay under 1 % at
// 923 kS/s and at most 5 % at 24 MS/s.
//
// usage: bench_capture [BLOCKS]   (default 100)
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BusDecoder.h"
#include "CaptureFeed.h"
#include "FirmwareImage.h"
#include "Fx2Probe.h"
#include "ProbeSession.h"
#include "SimUsbLibrary.h"
#include "Thread.h"

using namespace morvek;

namespace {

struct Figures
{
    int blocks = 0;
    double meanLoad = 0.0;
    double maxLoad = 0.0;
    double wallMsPerBlock = 0.0;
    long textBytes = 0;
    long lines = 0;
    bool fast = false;            // the waveform-engine sampler
    double blockMs = 0.0;         // bus time of one block
    uint64_t overruns = 0;        // 923 kS/s: the sampling loop found no buffer
    uint64_t samplesLost = 0;     // what the capture reported lost
    uint64_t placesMaybeLost = 0; // 923 kS/s: host delays longer than the probe's slack
    uint64_t events = 0;          // taken by the events' consumer (0: none added)
};

// What the capture runs: the USB speed of the port, the bus under test and
// the rate (0 IFCLK periods: the 923 kS/s sampler).
struct Setup
{
    sim::BusSpeed speed = sim::BusSpeed::High;
    sim::I2cSpeed bus = sim::I2cSpeed::Standard;
    uint16_t gpifPeriods = 0;
    bool events = false; // a consumer of the feed wants the events
};

// Takes each block's events, as the window's consumer copies them.
class EventTaker : public FeedConsumer
{
public:
    bool wantsEvents() const override { return true; }
    void block(const FeedBlock& block) override
    {
        kept_.assign(block.events().begin(), block.events().end());
        events += block.events().size();
    }
    uint64_t events = 0;

private:
    std::vector<TransferEvent> kept_;
};

Figures run(QCoreApplication& app, const Setup& setup, int blocks)
{
    SimUsbLibrary library(/*paced=*/false);
    SimProbeOptions options;
    options.traffic = SimTraffic::Saturated;
    options.busHz = 100e3;
    options.i2cSpeed = setup.bus;
    options.speed = setup.speed;
    library.plug(options);
    const std::unique_ptr<UsbDevice> device = library.createDevice();
    device->open(0);

    Thread thread;
    thread.deviceObject = device.get();
    const std::vector<uint8_t> gpifImage = firmwareImage(GpifFirmwareImagePath);
    thread.setFirmwareImage(firmwareImage());
    thread.setGpifImage(gpifImage);
    thread.setGpifPeriods(setup.gpifPeriods);
    EventTaker taker;
    if (setup.events) {
        thread.addConsumer(&taker);
    }
    Figures f;
    f.fast = setup.gpifPeriods != 0;
    // The block the thread's probe session reads at this rate.
    f.blockMs =
        f.fast ? ProbeSession(*device, gpifImage, setup.gpifPeriods).blockMs() : probe::BlockMs;
    std::vector<double> loads;
    QElapsedTimer wall;
    // Received queued in this thread, as the window receives them.
    QObject::connect(&thread, &Thread::result, &app, [&](const QString& val, double par) {
        loads.push_back(par);
        f.textBytes += val.size();
        f.lines += val.count(QLatin1Char('\n'));
        if (static_cast<int>(loads.size()) == blocks) {
            thread.requestStop();
        }
    });
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
    // The first capture downloads the firmware; measure a second one.
    thread.start();
    app.exec();
    thread.wait();
    loads.clear();
    f.textBytes = 0;
    f.lines = 0;

    wall.start();
    thread.start();
    app.exec();
    thread.wait();
    const double wallMs = wall.nsecsElapsed() / 1e6;

    // The first figure of a capture covers only its start.
    const std::vector<double> measured(loads.begin() + (loads.size() > 1 ? 1 : 0), loads.end());
    f.blocks = static_cast<int>(loads.size());
    for (double l : measured) {
        f.meanLoad += l;
        f.maxLoad = std::max(f.maxLoad, l);
    }
    if (!measured.empty()) {
        f.meanLoad /= static_cast<double>(measured.size());
    }
    f.wallMsPerBlock = f.blocks > 0 ? wallMs / f.blocks : 0.0;
    f.overruns = library.probe(0).overruns();
    f.samplesLost = thread.samplesLost();
    f.placesMaybeLost = thread.placesMaybeLost();
    f.events = taker.events;
    thread.removeConsumer(&taker);
    return f;
}

void print(const char* name, const Figures& f, double targetPercent)
{
    const double blockMs = f.blockMs;
    const double hostMs = f.meanLoad * blockMs / 100.0;
    std::printf("  %s: %d blocks, %ld lines (%.1f KB of text per block)", name, f.blocks, f.lines,
                f.blocks > 0 ? f.textBytes / 1024.0 / f.blocks : 0.0);
    if (f.events > 0) {
        std::printf(", %llu events", static_cast<unsigned long long>(f.events));
    }
    std::printf("\n");
    std::printf("    load figure (host's share of %.2f ms): mean %.3f %%, highest %.3f %%  "
                "[target %s %g %%]\n",
                blockMs, f.meanLoad, f.maxLoad, f.fast ? "<=" : "<", targetPercent);
    std::printf("    host %.3f ms per block; emulator and wait %.2f ms per block "
                "(%.1fx real time); ",
                hostMs, f.wallMsPerBlock - hostMs,
                f.wallMsPerBlock > 0 ? blockMs / f.wallMsPerBlock : 0.0);
    if (!f.fast) {
        std::printf("overruns %llu, places samples may have been lost %llu\n",
                    static_cast<unsigned long long>(f.overruns),
                    static_cast<unsigned long long>(f.placesMaybeLost));
    } else {
        std::printf("%llu samples lost\n", static_cast<unsigned long long>(f.samplesLost));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int blocks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    std::printf("bench_capture: %d blocks of saturated 100 kHz I2C traffic, emulated probe "
                "(real firmware, unpaced) -> capture thread -> text\n",
                blocks);
    const struct
    {
        const char* name;
        sim::BusSpeed speed;
    } buses[] = {{"USB high speed", sim::BusSpeed::High}, {"USB full speed", sim::BusSpeed::Full}};
    for (const auto& bus : buses) {
        for (const bool events : {false, true}) {
            Setup setup;
            setup.speed = bus.speed;
            setup.events = events;
            const std::string name = std::string(bus.name) + (events ? ", events too" : "");
            print(name.c_str(), run(app, setup, blocks), 1.0);
        }
    }

    std::printf("\nbench_capture: %d blocks of saturated 1 MHz I2C traffic, emulated probe "
                "(waveform-engine firmware, unpaced, USB high speed) -> capture thread -> "
                "text\n",
                blocks);
    for (const uint16_t periods : {uint16_t(2), uint16_t(4), uint16_t(6), uint16_t(12)}) {
        Setup setup;
        setup.bus = sim::I2cSpeed::FastPlus;
        setup.gpifPeriods = periods;
        const double rate = probe::gpifRateHz(periods);
        const int filter = BusDecoder::filterSamplesFor(rate, BusDecoder::DefaultMinPulse);
        const std::string name = std::to_string(static_cast<int>(rate / 1e6)) + " MS/s, " +
                                 (filter > 0 ? "spike filter " + std::to_string(filter) +
                                                   " sample" + (filter > 1 ? "s" : "")
                                             : std::string("unfiltered"));
        print(name.c_str(), run(app, setup, blocks), 5.0);
        setup.events = true;
        print((name + ", events too").c_str(), run(app, setup, blocks), 5.0);
    }
    return 0;
}
