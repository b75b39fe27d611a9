// The events of generated traffic as the window keeps them: bytes an event
// as TransferEvent structs and packed (PackedEvents.h), with the packing's
// block index counted in; how fast they pack and unpack; and how long it
// takes to reach one event by its index.
//
//   bench_packed [seconds of traffic per case, default 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "EventDecoder.h"
#include "PackedEvents.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile uint64_t sink = 0;

double since(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The events of `seconds` of `options`' traffic sampled every `period`
// ticks of 48 MHz, decoded a block at a time as a capture does.
std::vector<morvek::TransferEvent> capture(const morvek::sim::TrafficOptions& options,
                                           uint64_t period, double seconds)
{
    const double rate = 48e6 / double(period);
    morvek::sim::TrafficSource source(options);
    morvek::EventDecoder decoder(rate);
    std::vector<morvek::TransferEvent> events;
    std::vector<uint8_t> block(morvek::probe::BlockSize);
    const auto total = static_cast<uint64_t>(seconds * rate);
    for (uint64_t at = 0; at < total; at += block.size()) {
        const size_t n = size_t(std::min<uint64_t>(block.size(), total - at));
        source.sampleTicks48(at * period, period, n, block.data());
        decoder.decode(block.data(), n, options.sdaBit, options.sclBit, events);
    }
    decoder.finish(events);
    return events;
}

// Which events cost the bytes: for each kind, how many there are and how
// many bytes they take, and how many take 1, 2, 3, 4 or more bytes.
void printSizes(const std::vector<morvek::TransferEvent>& events)
{
    static const char* const names[] = {"start",       "repeated start", "stop", "address",
                                        "data",        "error",          "lost", "partial start",
                                        "partial end", "capture"};
    constexpr int Kinds = sizeof names / sizeof names[0];
    constexpr int Sizes = 5;
    uint64_t count[Kinds]{};
    uint64_t bytes[Kinds]{};
    uint64_t bySize[Kinds][Sizes]{};
    morvek::EventPacker packer;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < events.size();) {
        const size_t inBlock =
            morvek::PackedEvents::BlockEvents - i % morvek::PackedEvents::BlockEvents;
        if (inBlock == morvek::PackedEvents::BlockEvents) {
            packer.reset();
        }
        out.clear();
        const size_t packed =
            packer.pack(events.data() + i, std::min(inBlock, events.size() - i), out);
        // Events packed together: the first takes the head, each its value.
        for (size_t k = 0; k < packed; ++k) {
            const size_t size = k == 0 ? out.size() - (packed - 1) : 1;
            const int kind = std::min(static_cast<int>(events[i + k].kind), Kinds - 1);
            ++count[kind];
            bytes[kind] += size;
            ++bySize[kind][std::min<size_t>(size, Sizes) - 1];
        }
        i += packed;
    }
    const uint64_t total = std::accumulate(bytes, bytes + Kinds, uint64_t(0));
    std::printf("  %-15s %7s %6s %6s   %6s %6s %6s %6s %6s\n", "kind", "events", "bytes", "each",
                "1", "2", "3", "4", "5+");
    for (int k = 0; k < Kinds; ++k) {
        if (count[k] == 0) {
            continue;
        }
        std::printf("  %-15s %7llu %5.1f%% %6.2f  ", names[k],
                    static_cast<unsigned long long>(count[k]),
                    100.0 * double(bytes[k]) / double(total), double(bytes[k]) / double(count[k]));
        for (int s = 0; s < Sizes; ++s) {
            std::printf(" %5.1f%%", 100.0 * double(bySize[k][s]) / double(count[k]));
        }
        std::printf("\n");
    }
}

void run(const char* name, const morvek::sim::TrafficOptions& options, uint64_t period,
         double seconds)
{
    const std::vector<morvek::TransferEvent> events = capture(options, period, seconds);
    const size_t n = events.size();
    std::printf("%s: %.1f s of traffic at %.0f samples/s, %zu events\n", name, seconds,
                48e6 / double(period), n);
    if (n == 0) {
        return;
    }

    morvek::PackedEvents packed;
    auto begin = Clock::now();
    // In pieces of about a block's events, as the capture hands them.
    constexpr size_t Piece = 2048;
    for (size_t at = 0; at < n; at += Piece) {
        packed.append(events.data() + at, std::min(Piece, n - at));
    }
    const double packTime = since(begin);
    const double perEvent = double(packed.size()) / double(n);
    const double withIndex =
        double(packed.size() + (n / morvek::PackedEvents::BlockEvents + 1) * sizeof(uint64_t)) /
        double(n);
    std::printf("  bytes an event    %6.2f as structs, %.2f packed (%.2f with the index)\n",
                double(sizeof(morvek::TransferEvent)), perEvent, withIndex);

    begin = Clock::now();
    uint64_t read = 0;
    bool same = true;
    (void)packed.forEach(0, [&](const morvek::TransferEvent* e, size_t count) {
        same =
            same && std::equal(e, e + count, events.begin() + std::ptrdiff_t(read),
                               [](const morvek::TransferEvent& a, const morvek::TransferEvent& b) {
                                   // Field by field: the padding is nobody's.
                                   return a.sample == b.sample && a.count == b.count &&
                                          std::memcmp(&a.clockPeriod, &b.clockPeriod,
                                                      sizeof a.clockPeriod) == 0 &&
                                          a.stretch == b.stretch && a.address == b.address &&
                                          a.kind == b.kind && a.value == b.value &&
                                          a.flags == b.flags && a.error == b.error;
                               });
        read += count;
    });
    const double unpackTime = since(begin);
    std::printf("  pack              %6.3g events/s\n", double(n) / packTime);
    std::printf("  unpack all        %6.3g events/s (%s)\n", double(n) / unpackTime,
                same && read == n ? "the same events" : "NOT THE SAME EVENTS");

    // What the window does after each block: the events from a recent index on.
    std::mt19937_64 random(1);
    constexpr int Reaches = 2000;
    begin = Clock::now();
    for (int i = 0; i < Reaches; ++i) {
        const uint64_t from = n - 1 - random() % std::min<uint64_t>(n, 4096);
        (void)packed.forEach(
            from, [&](const morvek::TransferEvent* e, size_t) { sink = sink + e->sample; });
    }
    const double reachNew = since(begin) / Reaches;
    std::printf("  from an index     %6.1f us from one of the newest 4096 to the end\n",
                reachNew * 1e6);
    printSizes(events);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // 923 kS/s: the probe's own rate, 13 cycles of 12 MHz a sample.
    const uint64_t probePeriod = 4 * morvek::probe::CyclesPerSample;

    morvek::sim::TrafficOptions demo; // the demo's generated 100 kHz traffic
    run("the demo's traffic, 100 kHz", demo, probePeriod, seconds);

    morvek::sim::TrafficOptions busy;
    busy.saturated = true;
    run("busy 100 kHz (saturated)", busy, probePeriod, seconds);

    morvek::sim::TrafficOptions fastPlus;
    fastPlus.speed = morvek::sim::I2cSpeed::FastPlus;
    fastPlus.saturated = true;
    run("busy 1 MHz (saturated) at 24 MS/s", fastPlus, 2, seconds / 4);
    return 0;
}
