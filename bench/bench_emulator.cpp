// Emulation speed of the sampling firmware: the real image, loaded as the host
// loads it, streaming generated I2C traffic; the host reads 92160-byte blocks
// as fast as the emulator delivers them. Then the same for the GpifSampler
// image at its fast rates, the host reading blocks of 100 ms of samples.
// Prints probe time per wall time.
//
//   bench_emulator [seconds of probe time, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "Fx2Chip.h"
#include "Fx2Probe.h"
#include "Gpif.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"

using namespace morvek;
using namespace morvek::sim;

namespace {

bool control(Fx2Probe& probe, uint8_t type, uint8_t request, uint16_t value, uint8_t* data,
             uint16_t length)
{
    int actual = 0;
    return probe.control({type, request, value, 0, length}, data, actual) == UsbResult::Ok;
}

bool loadFirmware(Fx2Probe& probe, std::vector<uint8_t>& image)
{
    uint8_t hold = probe::CpucsHold;
    uint8_t run = probe::CpucsRun;
    if (!control(probe, probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, &hold, 1))
        return false;
    for (size_t offset = 0; offset < image.size(); offset += probe::LoadChunkSize) {
        if (!control(probe, probe::VendorOut, probe::RequestLoadRam, static_cast<uint16_t>(offset),
                     image.data() + offset, probe::LoadChunkSize))
            return false;
    }
    return control(probe, probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, &run, 1) &&
           probe.setAltSetting(probe::StreamAltSetting) == UsbResult::Ok;
}

std::vector<uint8_t> readImage(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (image.size() != size_t(probe::FirmwareImageSize)) {
        std::fprintf(stderr, "bench_emulator: cannot read %s\n", path);
        image.clear();
    }
    return image;
}

// The waveform-engine image at 48/N MHz on saturated traffic.
int benchGpif(std::vector<uint8_t>& image, double seconds)
{
    struct Case
    {
        const char* name;
        uint16_t periods;
        double busHz;
    };
    const Case cases[] = {
        {"GPIF 24 MS/s, 1 MHz back to back", 2, 1000000.0},
        {"GPIF 24 MS/s, 400 kHz back to back", 2, 400000.0},
        {"GPIF 12 MS/s, 400 kHz back to back", 4, 400000.0},
        {"GPIF 4 MS/s, 400 kHz back to back", 12, 400000.0},
    };
    for (const Case& c : cases) {
        TrafficOptions options;
        options.busHz = c.busHz;
        options.saturated = true;
        TrafficSource traffic(options);
        Fx2Probe probe;
        probe.setPortSource(&traffic);
        probe.plug();
        const double rate = probe::gpifRateHz(c.periods);
        std::vector<uint8_t> block(static_cast<size_t>(rate / 10)); // 100 ms
        int actual = 0;
        if (!loadFirmware(probe, image) ||
            !control(probe, probe::VendorOut, probe::RequestStartStreaming, c.periods, nullptr, 0)) {
            std::fprintf(stderr, "bench_emulator: the GPIF firmware did not start\n");
            return 1;
        }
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
    std::vector<uint8_t> image = readImage(MORVEK_FIRMWARE_IMAGE);
    std::vector<uint8_t> gpifImage = readImage(MORVEK_GPIF_FIRMWARE_IMAGE);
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
        TrafficOptions options;
        options.busHz = c.busHz;
        options.saturated = c.saturated;
        TrafficSource traffic(options);
        Fx2Probe probe;
        probe.setPortSource(&traffic);
        probe.plug();
        std::vector<uint8_t> block(probe::BlockSize);
        int actual = 0;
        if (!loadFirmware(probe, image) ||
            probe.bulkIn(probe::StreamEndpoint, block.data(), probe::PrimingBytes, actual,
                         1000.0) != UsbResult::Ok ||
            !control(probe, probe::VendorOut, probe::RequestStartStreaming, 0, nullptr, 0)) {
            std::fprintf(stderr, "bench_emulator: the firmware did not start\n");
            return 1;
        }

        const int blocks = static_cast<int>(seconds * 1000.0 / probe::BlockMs + 0.5);
        const double startMs = probe.nowMs();
        const auto start = std::chrono::steady_clock::now();
        long long bytes = 0;
        for (int i = 0; i < blocks; ++i) {
            if (probe.bulkIn(probe::StreamEndpoint, block.data(), probe::BlockSize, actual,
                             probe::StreamWaitMs) != UsbResult::Ok) {
                std::fprintf(stderr, "bench_emulator: block %d did not arrive\n", i);
                return 1;
            }
            bytes += actual;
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
    }
    return benchGpif(gpifImage, seconds);
}
