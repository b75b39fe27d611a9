// The event decoder and every writer, in samples per second on one core: how
// many samples of saturated traffic (and of an idle bus) each one gets
// through per second of its own time (a writer's samples are those its
// events came from). Beside them, in the same run, the log text's path (the
// byte decoder and the renderer) on the same samples, and the event
// decoder's time (alone, and with each writer) as a multiple of it: the
// machine is noisy, the ratio less so. The target is the text's speed,
// within 1.5 times its time.
//
//   bench_events [seconds per case, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BusDecoder.h"
#include "BusStats.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"
#include "TrafficSource.h"
#include "VcdWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile size_t sink = 0;

// Best of five runs of `work` repeated for about `seconds`; seconds per call.
double measure(double seconds, const std::function<void()>& work)
{
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        long rounds = 0;
        const auto begin = Clock::now();
        double elapsed = 0;
        do {
            work();
            ++rounds;
            elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        } while (elapsed < seconds / 5);
        best = std::min(best, elapsed / double(rounds));
    }
    return best;
}

struct Traffic
{
    const char* name;
    double sampleRate;
    std::vector<uint8_t> samples;
};

// Saturated generated traffic, its 12 MHz cycles sampled every `cyclesPer`
// cycles. Every clock phase lasts at least 13 cycles, so sampling every
// cycle puts 13 samples into each phase: the density of a 1 MHz bus sampled
// at about 26 MS/s.
Traffic traffic(const char* name, double busHz, uint32_t cyclesPer, size_t count)
{
    morvek::sim::TrafficOptions o;
    o.busHz = busHz;
    o.saturated = true;
    o.leadInCycles = 200;
    morvek::sim::TrafficSource source(o);
    Traffic t{name, morvek::probe::InstructionClockHz / cyclesPer, std::vector<uint8_t>(count)};
    for (size_t i = 0; i < count; ++i) {
        t.samples[i] = source.levelsAt(i * cyclesPer);
    }
    return t;
}

void run(const Traffic& t, double seconds)
{
    const size_t n = t.samples.size();
    using EdgeWalk = morvek::EventDecoder::EdgeWalk;
    const auto decode = [&](std::vector<morvek::TransferEvent>& events, EdgeWalk walk) {
        morvek::EventDecoder decoder(t.sampleRate);
        decoder.setEdgeWalk(walk);
        events.clear();
        for (size_t at = 0; at < n; at += morvek::probe::BlockSize) {
            decoder.decode(t.samples.data() + at,
                           std::min<size_t>(morvek::probe::BlockSize, n - at), 0, 1, events);
        }
        decoder.finish(events);
    };
    std::vector<morvek::TransferEvent> events;
    events.reserve(n / 4);
    // The processor's best walk of the clock edges, and the portable one.
    const EdgeWalk best =
        morvek::EventDecoder::bmi2Available() ? EdgeWalk::Bmi2 : EdgeWalk::Portable;
    const double decodeTime = measure(seconds, [&] {
        decode(events, best);
        sink = sink + events.size();
    });
    const double portableTime = measure(seconds, [&] {
        decode(events, EdgeWalk::Portable);
        sink = sink + events.size();
    });
    std::vector<uint8_t> stream(
        size_t(morvek::BusDecoder::maxStreamBytes(morvek::probe::BlockSize)));
    std::string text;
    const double textTime = measure(seconds, [&] {
        morvek::BusDecoder bytes;
        morvek::StreamRenderer renderer;
        size_t length = 0;
        for (size_t at = 0; at < n; at += morvek::probe::BlockSize) {
            const int count = int(std::min<size_t>(morvek::probe::BlockSize, n - at));
            const int written =
                bytes.decodeBlock(t.samples.data() + at, count, stream.data(), 0, 1);
            renderer.render(stream.data(), written, text);
            length += text.size();
        }
        sink = sink + length;
    });
    std::printf("%s: %zu samples at %.0f samples/s, %zu events\n", t.name, n, t.sampleRate,
                events.size());
    std::printf("  %-16s %10.3g samples/s\n", "log text path", double(n) / textTime);
    std::printf("  %-16s %10.3g samples/s  (%.2f x the text's time; %s edge walk)\n",
                "event decoder", double(n) / decodeTime, decodeTime / textTime,
                best == EdgeWalk::Bmi2 ? "BMI2" : "portable");
    std::printf("  %-16s %10.3g samples/s  (%.2f x the text's time)\n", "  portable walk",
                double(n) / portableTime, portableTime / textTime);

    std::string out;
    out.reserve(64 << 20);
    for (morvek::OutputFormat f :
         {morvek::OutputFormat::Text, morvek::OutputFormat::Annotated, morvek::OutputFormat::Csv,
          morvek::OutputFormat::Jsonl, morvek::OutputFormat::Pcap}) {
        size_t bytes = 0;
        const double time = measure(seconds, [&] {
            morvek::FormatOptions options;
            options.sampleRate = t.sampleRate;
            auto writer = morvek::makeFormatter(f, options);
            out.clear();
            // In pieces of about a block's events, as the capture hands them.
            const size_t piece = 4096;
            for (size_t at = 0; at < events.size(); at += piece) {
                writer->write(events.data() + at, std::min(piece, events.size() - at), out);
            }
            writer->finish(out);
            bytes = out.size();
            sink = sink + bytes;
        });
        std::printf("  %-16s %10.3g samples/s  (%.1f MB out; with the decoder %.2f x the "
                    "text's time)\n",
                    morvek::outputFormatName(f), double(n) / time, double(bytes) / 1e6,
                    (decodeTime + time) / textTime);
    }
    const double statsTime = measure(seconds, [&] {
        morvek::BusStats stats(t.sampleRate);
        stats.add(events.data(), events.size());
        sink = sink + stats.transfers();
    });
    std::printf("  %-16s %10.3g samples/s  (with the decoder %.2f x the text's time)\n",
                "statistics", double(n) / statsTime, (decodeTime + statsTime) / textTime);
    // As `morvek-cli convert` writes it: pieces of samples into one large
    // buffer, handed on (here dropped) a mebibyte at a time.
    size_t vcdBytes = 0;
    constexpr size_t vcdPiece = 16384;
    constexpr size_t vcdFlushAt = size_t(1) << 20;
    std::vector<char> vcdText(vcdFlushAt + morvek::VcdWriter::roomFor(vcdPiece));
    const double vcdTime = measure(seconds, [&] {
        morvek::VcdWriter vcd(t.sampleRate);
        vcdBytes = 0;
        char* end = vcdText.data();
        for (size_t at = 0; at < n; at += vcdPiece) {
            end = vcd.write(t.samples.data() + at, std::min(vcdPiece, n - at), end);
            if (size_t(end - vcdText.data()) >= vcdFlushAt) {
                vcdBytes += size_t(end - vcdText.data());
                end = vcdText.data();
            }
        }
        out.clear();
        vcd.finish(out);
        vcdBytes += size_t(end - vcdText.data()) + out.size();
        sink = sink + vcdBytes;
    });
    std::printf("  %-16s %10.3g samples/s  (%.1f MB out, from the raw samples)\n", "vcd",
                double(n) / vcdTime, double(vcdBytes) / 1e6);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    const size_t count = 20 * size_t(morvek::probe::BlockSize);
    run(traffic("saturated 100 kHz at 923 kS/s", 100e3, morvek::probe::CyclesPerSample, count),
        seconds);
    run(traffic("saturated 1 MHz-dense (13 samples a clock phase)", 1e6, 1, count), seconds);
    run(traffic("saturated 400 kHz at 923 kS/s (a change every sample or two)", 400e3,
                morvek::probe::CyclesPerSample, count),
        seconds);
    // Both lines high, the other pins changing: nothing to decode.
    Traffic idle{"idle bus, other pins noisy", morvek::probe::SampleRateHz,
                 std::vector<uint8_t>(count)};
    for (size_t i = 0; i < count; ++i) {
        idle.samples[i] = static_cast<uint8_t>(0x03 | (i * 0x9E3779B1u >> 24) << 2);
    }
    run(idle, seconds);
    return 0;
}
