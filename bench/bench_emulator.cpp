// Emulation speed of the sampling firmware: the real image, loaded by the
// capture's own probe session, streaming generated I2C traffic; the session
// reads 92160-byte blocks as fast as the emulator delivers them. Then the
// GpifSampler image at its fast rates, the host reading blocks of 100 ms of
// samples. Prints probe time per wall time.
//
//   bench_emulator [seconds of probe time, default 5] [text]
//
// With a text, only the cases whose name contains it run ("GPIF 24" for the
// 24 MS/s ones), so that a profiler sees one case alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FirmwareImage.h"
#include "Fx2Chip.h"
#include "Gpif.h"
#include "ProbeProtocol.h"
#include "ProbeSession.h"
#include "SimUsbLibrary.h"
#include "TrafficSource.h"

using namespace morvek;
using namespace morvek::sim;

namespace {

// An image as the programs embed it.
std::vector<uint8_t> readImage(const char* path)
{
    std::vector<uint8_t> image = morvek::firmwareImage(path);
    if (image.size() != size_t(probe::FirmwareImageSize)) {
        std::fprintf(stderr, "bench_emulator: cannot read %s\n", path);
        image.clear();
    }
    return image;
}

// One emulated probe carrying `options`' traffic, opened by a device of its
// library; only this thread runs the emulator, so the probe needs no lock.
struct EmulatedProbe
{
    explicit EmulatedProbe(const TrafficOptions& options) : traffic(options), library(false)
    {
        SimProbeOptions probeOptions;
        probeOptions.source = &traffic;
        library.plug(probeOptions);
        device = library.createDevice();
    }
    Fx2Probe& probe() { return library.probe(0); }

    TrafficSource traffic;
    SimUsbLibrary library; // unpaced
    std::unique_ptr<UsbDevice> device;
};

// The waveform-engine image at 48/N MHz on saturated traffic in time:
// downloaded by the probe session, started and read straight on the emulated
// probe.
// Whether the case named `name` is to run.
bool selected(const char* name, const char* filter)
{
    return filter == nullptr || std::strstr(name, filter) != nullptr;
}

int benchGpif(const std::vector<uint8_t>& image, double seconds, const char* filter)
{
    struct Case
    {
        const char* name;
        uint16_t periods;
        I2cSpeed speed;
    };
    const Case cases[] = {
        {"GPIF 24 MS/s, 1 MHz back to back", 2, I2cSpeed::FastPlus},
        {"GPIF 24 MS/s, 400 kHz back to back", 2, I2cSpeed::Fast},
        {"GPIF 12 MS/s, 400 kHz back to back", 4, I2cSpeed::Fast},
        {"GPIF 4 MS/s, 400 kHz back to back", 12, I2cSpeed::Fast},
    };
    for (const Case& c : cases) {
        if (!selected(c.name, filter))
            continue;
        TrafficOptions options;
        options.speed = c.speed;
        options.saturated = true;
        EmulatedProbe rig(options);
        ProbeSession session(*rig.device, image);
        Fx2Probe& probe = rig.probe();
        int actual = 0;
        if (!rig.device->open(0) || session.download() != 1 ||
            probe.setAltSetting(probe::StreamAltSetting) != UsbResult::Ok ||
            probe.control({probe::VendorOut, probe::RequestStartStreaming, c.periods, 0, 0},
                          nullptr, actual) != UsbResult::Ok) {
            std::fprintf(stderr, "bench_emulator: the GPIF firmware did not start\n");
            return 1;
        }
        std::vector<uint8_t> block(static_cast<size_t>(probe::gpifRateHz(c.periods) / 10));
        const int blocks = static_cast<int>(seconds * 10.0 + 0.5);
        const double startMs = probe.nowMs();
        const auto start = std::chrono::steady_clock::now();
        long long bytes = 0;
        for (int i = 0; i < blocks; ++i) {
            if (probe.bulkIn(probe::StreamEndpoint, block.data(), static_cast<int>(block.size()),
                             actual, probe::StreamWaitMs) != UsbResult::Ok) {
                std::fprintf(stderr, "bench_emulator: GPIF block %d did not arrive\n", i);
                return 1;
            }
            bytes += actual;
        }
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const double probeMs = probe.nowMs() - startMs;
        // Lost: the sample slots since the trigger less the samples taken. The
        // start request's bus time, in which this synchronous host reads
        // nothing, costs the first few loops at 24 MS/s.
        const Gpif& gpif = probe.chip().gpif();
        const uint64_t grid = (gpif.ifclkCycle() - gpif.triggerCycle() + 1) / c.periods;
        std::printf("%-36s %.2f s of probe time (%lld samples) in %.1f ms: %.1fx real time, "
                    "%.1f ms per probe second, %llu samples lost\n",
                    c.name, probeMs / 1000.0, bytes, wallMs, probeMs / wallMs,
                    wallMs / (probeMs / 1000.0),
                    static_cast<unsigned long long>(grid - gpif.samples()));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const char* filter = argc > 2 ? argv[2] : nullptr;
    const std::vector<uint8_t> image = readImage(morvek::FirmwareImagePath);
    const std::vector<uint8_t> gpifImage = readImage(morvek::GpifFirmwareImagePath);
    if (image.empty() || gpifImage.empty())
        return 1;

    struct Case
    {
        const char* name;
        double busHz;
        bool saturated; // back to back: the lines change most often
    };
    const Case cases[] = {
        {"100 kHz, transfers with gaps", 100000.0, false},
        {"400 kHz, transfers with gaps", 400000.0, false},
        {"400 kHz, back to back", 400000.0, true},
    };
    for (const Case& c : cases) {
        if (!selected(c.name, filter))
            continue;
        TrafficOptions options;
        options.busHz = c.busHz;
        options.saturated = c.saturated;
        EmulatedProbe rig(options);
        ProbeSession session(*rig.device, image);
        if (!rig.device->open(0) || session.open() != 1) {
            std::fprintf(stderr, "bench_emulator: the firmware did not start: %s\n",
                         session.failureText().c_str());
            return 1;
        }
        Fx2Probe& probe = rig.probe();
        const TrafficSource& traffic = rig.traffic;

        const int blocks = static_cast<int>(seconds * 1000.0 / probe::BlockMs + 0.5);
        const double startMs = probe.nowMs();
        const auto start = std::chrono::steady_clock::now();
        long long bytes = 0;
        for (int i = 0; i < blocks; ++i) {
            if (session.readBlock() != 1) {
                std::fprintf(stderr, "bench_emulator: block %d did not arrive: %s\n", i,
                             session.failureText().c_str());
                return 1;
            }
            bytes += session.blockLength();
        }
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const double probeMs = probe.nowMs() - startMs;
        std::printf("%-30s %.2f s of probe time (%lld samples, %llu transfers) in %.1f ms: "
                    "%.1fx real time, %.1f ms per probe second, %llu overruns\n",
                    c.name, probeMs / 1000.0, bytes,
                    static_cast<unsigned long long>(traffic.completedCount()), wallMs,
                    probeMs / wallMs, wallMs / (probeMs / 1000.0),
                    static_cast<unsigned long long>(probe.overruns()));
        session.stop();
    }
    return benchGpif(gpifImage, seconds, filter);
}
