// Decoder and renderer throughput on one core. Prints samples per second and
// the cost of one 92160-sample block as a share of the 99.84 ms it spans; for
// fast sampling, as a share of the bus time the block spans at its rate, with
// and without the spike filter.
//
//   bench_decoder [seconds per case, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BusDecoder.h"
#include "BusHealth.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"
#include "TrafficSource.h"

namespace {

using morvek::probe::BlockMs;
using morvek::probe::BlockSize;

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is otherwise unused.
volatile long sink = 0;

struct Figure
{
    double samplesPerSecond;
    double blockPercent;
};

// How the samples were taken, as the decoder is told.
struct Setup
{
    double rate = morvek::BusDecoder::IoLoopRate;
    double minPulse = morvek::BusDecoder::DefaultMinPulse;
};

// Decodes `blocks` over and over for about `seconds`, best of five runs.
Figure measure(const std::vector<std::vector<uint8_t>>& blocks, bool fast, double seconds,
               const Setup& setup = {})
{
    morvek::BusDecoder decoder;
    decoder.setSampleRate(setup.rate);
    decoder.setMinPulse(setup.minPulse);
    std::vector<uint8_t> stream(morvek::BusDecoder::maxStreamBytes(BlockSize));
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        long rounds = 0;
        long written = 0;
        const auto begin = Clock::now();
        double elapsed = 0;
        do {
            for (const auto& b : blocks) {
                written += fast ? decoder.decodeBlock(b.data(), int(b.size()), stream.data(), 0, 1)
                                : decoder.decodeBlockReference(b.data(), int(b.size()),
                                                               stream.data(), 0, 1);
            }
            ++rounds;
            elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        } while (elapsed < seconds / 5);
        sink = sink + written;
        best = std::min(best, elapsed / double(rounds * blocks.size()));
    }
    return {BlockSize / best, best * setup.rate / BlockSize * 100.0};
}

void print(const char* name, const Figure& fast, const Figure& reference)
{
    std::printf("%-52s %10.3g samples/s  %8.4f %% of a block   (reference %9.3g samples/s, "
                "%7.3f %%)\n",
                name, fast.samplesPerSecond, fast.blockPercent, reference.samplesPerSecond,
                reference.blockPercent);
}

std::vector<std::vector<uint8_t>> traffic(double busHz, int count)
{
    morvek::sim::TrafficOptions o;
    o.busHz = busHz;
    o.saturated = true;
    morvek::sim::TrafficSource source(o);
    std::vector<std::vector<uint8_t>> blocks(count, std::vector<uint8_t>(BlockSize));
    uint64_t cycle = 0;
    for (auto& b : blocks) {
        for (uint8_t& s : b) {
            s = source.levelsAt(cycle);
            cycle += morvek::probe::CyclesPerSample;
        }
    }
    return blocks;
}

// Saturated fast-mode traffic in time, sampled as the GPIF does every
// `period` ticks of 48 MHz; with ringing and spikes under 50 ns when `noisy`.
std::vector<std::vector<uint8_t>> timedTraffic(morvek::sim::I2cSpeed speed, bool noisy,
                                               uint64_t period, int count)
{
    morvek::sim::TrafficOptions o;
    o.speed = speed;
    o.saturated = true;
    morvek::sim::EdgeOptions edges = morvek::sim::EdgeOptions::forSpeed(speed);
    if (noisy) {
        edges.ringing = 0.3;
        edges.spikes = 0.05;
    }
    o.edges = edges;
    morvek::sim::TrafficSource source(o);
    std::vector<std::vector<uint8_t>> blocks(count, std::vector<uint8_t>(BlockSize));
    uint64_t tick = 0;
    for (auto& b : blocks) {
        for (uint8_t& s : b) {
            s = source.levelsAtTick48(tick);
            tick += period;
        }
    }
    return blocks;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    std::printf("one block: %d samples, %.2f ms of bus time\n\n", BlockSize, BlockMs);

    // Idle bus: both lines high, the other pins fixed.
    const std::vector<std::vector<uint8_t>> idle(4, std::vector<uint8_t>(BlockSize, 0xFF));
    print("idle bus", measure(idle, true, seconds), measure(idle, false, seconds));

    // Idle bus while the six other pins toggle on every sample.
    std::vector<std::vector<uint8_t>> noisy(4, std::vector<uint8_t>(BlockSize));
    uint32_t x = 1;
    for (auto& b : noisy) {
        for (uint8_t& s : b) {
            x = x * 1664525u + 1013904223u;
            s = static_cast<uint8_t>((x >> 24) | 0x03);
        }
    }
    print("idle bus, other pins noisy", measure(noisy, true, seconds),
          measure(noisy, false, seconds));

    const auto saturated100 = traffic(100e3, 10);
    print("saturated 100 kHz", measure(saturated100, true, seconds),
          measure(saturated100, false, seconds));
    const auto saturated400 = traffic(400e3, 10);
    print("saturated 400 kHz", measure(saturated400, true, seconds),
          measure(saturated400, false, seconds));

    // Worst case: data toggling on every sample while the clock stays high.
    std::vector<std::vector<uint8_t>> worst(2, std::vector<uint8_t>(BlockSize));
    for (auto& b : worst) {
        for (int i = 0; i < BlockSize; ++i) {
            b[i] = static_cast<uint8_t>(0x02 | (i & 1));
        }
    }
    print("worst case (a condition per sample)", measure(worst, true, seconds),
          measure(worst, false, seconds));

    // Fast sampling: the unfiltered walk, the default one-sample filter and a
    // 50 ns one, on the heaviest traffic each rate is meant for.
    std::printf("\nfast sampling: %% of the bus time a block spans at its rate\n");
    const struct
    {
        const char* name;
        morvek::sim::I2cSpeed speed;
        bool noisy;
        int rateMs;
    } fastCases[] = {
        {"1 MHz", morvek::sim::I2cSpeed::FastPlus, false, 24},
        {"1 MHz, ringing and spikes", morvek::sim::I2cSpeed::FastPlus, true, 24},
        {"1 MHz", morvek::sim::I2cSpeed::FastPlus, false, 12},
        {"400 kHz, ringing and spikes", morvek::sim::I2cSpeed::Fast, true, 24},
        {"400 kHz", morvek::sim::I2cSpeed::Fast, false, 4},
    };
    for (const auto& c : fastCases) {
        const auto blocks = timedTraffic(c.speed, c.noisy, 48 / uint64_t(c.rateMs), 8);
        const double rate = c.rateMs * 1e6;
        const struct
        {
            const char* name;
            double minPulse;
        } filters[] = {
            {"unfiltered", 0.0}, {"filter 1 sample", 1e9 / rate}, {"filter 50 ns", 50.0}};
        for (const auto& f : filters) {
            const std::string name =
                std::string(c.name) + ", " + std::to_string(c.rateMs) + " MS/s, " + f.name;
            const Setup setup{rate, f.minPulse};
            print(name.c_str(), measure(blocks, true, seconds, setup),
                  measure(blocks, false, seconds, setup));
        }
    }

    // Rendering the stream of one saturated 100 kHz block.
    morvek::BusDecoder decoder;
    std::vector<uint8_t> stream(morvek::BusDecoder::maxStreamBytes(BlockSize));
    const int length = decoder.decodeBlock(saturated100[3].data(), BlockSize, stream.data(), 0, 1);
    morvek::StreamRenderer renderer;
    std::string text;
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        long rounds = 0;
        const auto begin = Clock::now();
        double elapsed = 0;
        do {
            renderer.render(stream.data(), length, text);
            sink = sink + long(text.size());
            ++rounds;
            elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        } while (elapsed < seconds / 5);
        best = std::min(best, elapsed / double(rounds));
    }
    std::printf("\nrender one saturated 100 kHz block (%d stream bytes, %zu characters): "
                "%.2f us, %.4f %% of a block\n",
                length, text.size(), best * 1e6, best * 1e3 / BlockMs * 100.0);

    // The watch for a rate too slow or wrong pins, on one block: started
    // afresh for every block, so that it never settles (what it costs until
    // the pins have carried enough sound traffic; after that, nothing). It
    // looks at the first BusHealth::WindowSamples of each tenth of a second,
    // at any rate, so the figure is also the most a block costs at 24 MS/s.
    std::printf("\nbus health watch, one block before it settles (%d samples looked at):\n",
                morvek::BusHealth::WindowSamples);
    const struct
    {
        const char* name;
        const std::vector<std::vector<uint8_t>>* blocks;
    } healthCases[] = {{"idle bus", &idle},
                       {"idle bus, other pins noisy", &noisy},
                       {"saturated 100 kHz", &saturated100},
                       {"saturated 400 kHz", &saturated400},
                       {"worst case (a condition per sample)", &worst}};
    for (const auto& c : healthCases) {
        morvek::BusHealth health;
        double fastest = 1e30;
        for (int run = 0; run < 5; ++run) {
            long rounds = 0;
            const auto begin = Clock::now();
            double elapsed = 0;
            do {
                for (const auto& b : *c.blocks) {
                    health.newCapture(morvek::BusDecoder::IoLoopRate);
                    sink = sink + long(health.samples(b.data(), b.size(), 0, 1));
                }
                ++rounds;
                elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            } while (elapsed < seconds / 5);
            fastest = std::min(fastest, elapsed / double(rounds * c.blocks->size()));
        }
        std::printf("%-52s %8.2f us per block, %8.4f %% of a block\n", c.name, fastest * 1e6,
                    fastest * 1e3 / BlockMs * 100.0);
    }
    return 0;
}
