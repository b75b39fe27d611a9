// The whole capture path: the emulated probe running the real firmware,
// unpaced, with back-to-back 100 kHz transfers (the heaviest traffic the
// decoder sees), read block by block by the capture thread, decoded,
// rendered and signalled to the main thread.
//
// Prints the load figure the window would show (the host's time between two
// waits, as a share of a block's 99.84 ms) and where the rest of the time
// goes (the emulator, which runs while the thread waits). The host's share
// should stay under 1 %.
//
// usage: bench_capture [BLOCKS]   (default 100)
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FirmwareImage.h"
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
    uint64_t overruns = 0;
};

Figures run(QCoreApplication& app, sim::BusSpeed speed, int blocks)
{
    SimUsbLibrary library(/*paced=*/false);
    SimProbeOptions options;
    options.traffic = SimTraffic::Saturated;
    options.busHz = 100e3;
    options.speed = speed;
    library.plug(options);
    const std::unique_ptr<UsbDevice> device = library.createDevice();
    device->open(0);

    Thread thread;
    thread.deviceObject = device.get();
    thread.setFirmwareImage(firmwareImage());
    std::vector<double> loads;
    Figures f;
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
    return f;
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
        const Figures f = run(app, bus.speed, blocks);
        const double hostMs = f.meanLoad * probe::BlockMs / 100.0;
        std::printf("  %s: %d blocks, %ld lines (%.1f KB of text per block)\n", bus.name, f.blocks,
                    f.lines, f.blocks > 0 ? f.textBytes / 1024.0 / f.blocks : 0.0);
        std::printf("    load figure (host's share of 99.84 ms): mean %.3f %%, highest %.3f %%  "
                    "[target < 1 %%]\n",
                    f.meanLoad, f.maxLoad);
        std::printf("    host %.3f ms per block; emulator and wait %.2f ms per block "
                    "(%.1fx real time); overruns %llu\n",
                    hostMs, f.wallMsPerBlock - hostMs,
                    f.wallMsPerBlock > 0 ? probe::BlockMs / f.wallMsPerBlock : 0.0,
                    static_cast<unsigned long long>(f.overruns));
    }
    return 0;
}
