// The devices list and the register model against the event decoder: their
// cost per event, the share of a block's decoding they add, and the share
// of the time a block spans, on a busy 1 MHz bus (saturated traffic)
// sampled at 24 MS/s. The target is under 1 % for both together.
//
//   bench_regs [seconds of traffic, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DeviceTable.h"
#include "EventDecoder.h"
#include "ProbeProtocol.h"
#include "RegisterModel.h"
#include "TrafficSource.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile uint64_t sink = 0;

void run(const char* name, bool registerFiles, double seconds)
{
    constexpr uint64_t Period = 2; // 48 MHz ticks: 24 MS/s
    const double rate = 48e6 / double(Period);
    morvek::sim::TrafficOptions o;
    o.speed = morvek::sim::I2cSpeed::FastPlus;
    o.saturated = true;
    o.registerFiles = registerFiles;
    morvek::sim::TrafficSource source(o);
    const auto total = size_t(seconds * rate);
    std::vector<uint8_t> samples(total);
    source.sampleTicks48(0, Period, total, samples.data());

    // As a capture runs them: each block decoded, then its events (still in
    // the cache) through the devices list and the register model. Each
    // stage is timed on its own, best of five runs.
    constexpr size_t Block = morvek::probe::BlockSize;
    double decodeTime = 1e30;
    double devicesTime = 1e30;
    double registersTime = 1e30;
    size_t events = 0;
    size_t registers = 0;
    for (int round = 0; round < 5; ++round) {
        morvek::EventDecoder decoder(rate);
        morvek::DeviceTable table(rate);
        morvek::RegisterModel model;
        std::vector<morvek::TransferEvent> out;
        out.reserve(4096);
        double decoding = 0;
        double listing = 0;
        double mapping = 0;
        events = 0;
        for (size_t at = 0; at <= total; at += Block) {
            out.clear();
            const auto t0 = Clock::now();
            if (at < total) {
                decoder.decode(samples.data() + at, std::min(Block, total - at), 0, 1, out);
            } else {
                decoder.finish(out);
            }
            const auto t1 = Clock::now();
            table.add(out.data(), out.size());
            const auto t2 = Clock::now();
            model.add(out.data(), out.size());
            const auto t3 = Clock::now();
            decoding += std::chrono::duration<double>(t1 - t0).count();
            listing += std::chrono::duration<double>(t2 - t1).count();
            mapping += std::chrono::duration<double>(t3 - t2).count();
            events += out.size();
        }
        model.finish();
        decodeTime = std::min(decodeTime, decoding);
        devicesTime = std::min(devicesTime, listing);
        registersTime = std::min(registersTime, mapping);
        sink = sink + table.devices().size();
        registers = 0;
        for (const auto& [key, d] : model.devices()) {
            d->forEach([&](uint32_t, const morvek::RegisterModel::Register&) { ++registers; });
        }
    }
    const double perBlock = decodeTime / (double(total) / double(Block));
    std::printf("%s: %.2f s at %.0f samples/s, %zu events (%.0f a block of %zu samples), "
                "%zu registers\n",
                name, seconds, rate, events, double(events) * double(Block) / double(total), Block,
                registers);
    std::printf("  event decoder    %8.2f ns an event, %8.1f us a block\n",
                decodeTime * 1e9 / double(events), perBlock * 1e6);
    std::printf("  devices          %8.2f ns an event, %6.3f %% of the decoding\n",
                devicesTime * 1e9 / double(events), 100 * devicesTime / decodeTime);
    std::printf("  registers        %8.2f ns an event, %6.3f %% of the decoding\n",
                registersTime * 1e9 / double(events), 100 * registersTime / decodeTime);
    std::printf("  both             %8.2f ns an event, %6.3f %% of the decoding (target < 1 %%)\n",
                (devicesTime + registersTime) * 1e9 / double(events),
                100 * (devicesTime + registersTime) / decodeTime);
    // A block spans Block / rate seconds of the bus: the share of that time
    // the two take on one core.
    const double blocks = double(total) / double(Block);
    std::printf("  both             %8.2f us a block,   %6.3f %% of the %.2f ms a block spans\n\n",
                (devicesTime + registersTime) * 1e6 / blocks,
                100 * (devicesTime + registersTime) / seconds, 1e3 * double(Block) / rate);
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "bench_regs: expected seconds of traffic above 0\n");
        return 2;
    }
    run("saturated 1 MHz, register files", /*registerFiles=*/true, seconds);
    run("saturated 1 MHz, the usual traffic", /*registerFiles=*/false, seconds);
    return 0;
}
