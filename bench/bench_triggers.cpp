// Ten trigger conditions watched at once over the events of a busy 1 MHz bus
// sampled at 24 MS/s: what the matcher adds to each block, as a share of the
// time the event decoder spends on that block (the target is under 1 %), and
// of the time the block spans on the bus. Both are timed block by block as a
// capture runs them, over the same samples; the best of five runs counts.
//
//   bench_triggers [seconds of traffic, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CaptureRates.h"
#include "EventDecoder.h"
#include "FlightRecorder.h"
#include "ProbeProtocol.h"
#include "ProbeSession.h"
#include "TrafficSource.h"
#include "TriggerCondition.h"
#include "TriggerMatcher.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile uint64_t sink = 0;

double since(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The grammar's examples, and a refusal by a second address: conditions a
// user hunting faults might set together. The traffic's EEPROM at 0x50 is
// written and polled all the time, so the byte run is stepped in many
// messages and the NACK conditions fire often.
const char* const Conditions[] = {
    "nack",
    "nack addr=0x50",
    "addr=0x3c w",
    "data=0x50:w:12 34 ?? 56",
    "nack=addr addr=0x51",
    "error",
    "error=stuck",
    "stretch>200us",
    "lost",
    "rate<900k rate>1.1M",
};

// Decodes `blocks` and watches `conditions` over their events, block by
// block, and prints the cost of each.
void run(const char* name, const std::vector<std::vector<uint8_t>>& blocks, double rate,
         const std::vector<morvek::TriggerCondition>& conditions)
{
    double decodeBest = 1e30;
    double matchBest = 1e30;
    size_t eventCount = 0;
    size_t hitCount = 0;
    std::vector<morvek::TransferEvent> events;
    std::vector<morvek::TriggerHit> hits;
    for (int run = 0; run < 5; ++run) {
        morvek::EventDecoder decoder(rate);
        morvek::TriggerMatcher matcher(conditions, rate);
        double decodeTime = 0;
        double matchTime = 0;
        eventCount = 0;
        hits.clear();
        for (const std::vector<uint8_t>& block : blocks) {
            events.clear();
            auto begin = Clock::now();
            decoder.decode(block.data(), block.size(), 0, 1, events);
            decodeTime += since(begin);
            begin = Clock::now();
            matcher.feed(events, hits);
            matchTime += since(begin);
            eventCount += events.size();
        }
        events.clear();
        decoder.finish(events);
        matcher.feed(events, hits);
        matcher.finish(hits);
        hitCount = hits.size();
        decodeBest = std::min(decodeBest, decodeTime);
        matchBest = std::min(matchBest, matchTime);
        sink = sink + hitCount;
    }

    std::vector<size_t> perCondition(conditions.size());
    for (const morvek::TriggerHit& h : hits) {
        ++perCondition[h.condition];
    }
    size_t samples = 0;
    for (const std::vector<uint8_t>& block : blocks) {
        samples += block.size();
    }
    const double blocksCount = double(blocks.size());
    std::printf("%s: %.0f samples/s, %.2f s of traffic, %zu blocks of %zu samples, %zu events\n",
                name, rate, double(samples) / rate, blocks.size(), blocks.front().size(),
                eventCount);
    std::printf("  event decoder         %8.3f ms a block\n", decodeBest * 1e3 / blocksCount);
    const double blockSeconds = double(samples) / rate / blocksCount;
    std::printf("  %zu conditions         %8.4f ms a block  (%.2f %% of the decoding, %.3f %% of "
                "the %.2f ms the block spans)\n",
                conditions.size(), matchBest * 1e3 / blocksCount, 100.0 * matchBest / decodeBest,
                100.0 * matchBest / blocksCount / blockSeconds, blockSeconds * 1e3);
    std::printf("  hits                  %8zu\n", hitCount);
    for (size_t i = 0; i < conditions.size(); ++i) {
        std::printf("    %-26s %8zu\n", Conditions[i], perCondition[i]);
    }
    std::printf("\n");
}

// The flight recorder's ring with `--pre 10s` at each of the probe's rates:
// twelve seconds of blocks at the capture's block size and no hit, so that
// the ring holds only what a hit would need; on a quiet bus, and on a busy
// one (back-to-back transfers at the fastest clock the rate follows: 100
// kHz up to 2M, 400 kHz at 4M and 8M, 1 MHz above). The busy bus's first
// second is generated and then repeated.
void ringMemory()
{
    constexpr double PreSeconds = 10.0;
    std::printf("flight recorder ring at --pre 10s (12 s of blocks, no hit)\n");
    for (const morvek::probe::CaptureRate& r : morvek::probe::CaptureRates) {
        const double rate = morvek::probe::captureRateHz(r.periods);
        const int blockSize = morvek::ProbeSession::blockSizeFor(rate);
        const auto blocks = static_cast<uint64_t>(12.0 * rate / blockSize) + 1;
        const auto distinct = static_cast<uint64_t>(1.0 * rate / blockSize) + 1;

        morvek::sim::TrafficOptions traffic;
        traffic.saturated = true;
        traffic.speed = rate < 3e6   ? morvek::sim::I2cSpeed::Standard
                        : rate < 1e7 ? morvek::sim::I2cSpeed::Fast
                                     : morvek::sim::I2cSpeed::FastPlus;
        morvek::sim::TrafficSource source(traffic);
        const std::vector<uint8_t> one(static_cast<size_t>(blockSize));
        std::vector<std::vector<uint8_t>> busy(size_t(distinct), one);
        for (uint64_t b = 0; b < distinct; ++b) {
            const uint64_t first = b * uint64_t(blockSize);
            if (r.periods == 0) {
                for (int i = 0; i < blockSize; ++i) {
                    busy[b][size_t(i)] =
                        source.levelsAt((first + uint64_t(i)) * morvek::probe::CyclesPerSample);
                }
            } else {
                source.sampleTicks48(first * r.periods, r.periods, size_t(blockSize),
                                     busy[b].data());
            }
        }
        const std::vector<uint8_t> quiet(size_t(blockSize), 0xFF);

        size_t peaks[2] = {0, 0};
        double spent[2] = {0, 0}; // seconds a block
        for (int kind = 0; kind < 2; ++kind) {
            morvek::FlightRecorderOptions options;
            options.preSeconds = PreSeconds;
            options.snapshots = true;
            struct Quiet : morvek::FlightRecorder::Sink
            {
                void hit(const morvek::TriggerHit&, const std::string&, int64_t) override {}
                void snapshot(morvek::FlightSnapshot&&) override {}
                void stop() override {}
            } sink;
            morvek::FlightRecorder recorder(options, sink);
            const auto began = std::chrono::steady_clock::now();
            uint64_t position = 0;
            for (uint64_t b = 0; b < blocks; ++b) {
                morvek::FeedBlock block;
                block.samples = kind == 0 ? quiet.data() : busy[size_t(b % distinct)].data();
                block.length = blockSize;
                block.sampleRate = rate;
                block.begin = position;
                position += uint64_t(blockSize);
                block.position = position;
                recorder.block(block);
            }
            peaks[kind] = recorder.ringPeak();
            spent[kind] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                double(blocks);
        }
        const double blockSeconds = blockSize / rate;
        std::printf("  %-5s quiet %6.1f MiB  busy %6.1f MiB  (a byte a sample: %6.1f MiB); keeping "
                    "a busy block %.3f ms, %.2f %% of its time\n",
                    r.name, double(peaks[0]) / 1048576.0, double(peaks[1]) / 1048576.0,
                    double(morvek::FlightRecorder::ringBound(PreSeconds, rate, blockSize)) /
                        1048576.0,
                    spent[1] * 1e3, spent[1] / blockSeconds * 100.0);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    std::vector<morvek::TriggerCondition> conditions;
    for (const char* text : Conditions) {
        morvek::TriggerCondition c;
        morvek::TriggerError error;
        if (!morvek::parseTriggerCondition(text, c, error)) {
            std::fprintf(stderr, "%s\n", morvek::formatTriggerError(text, error).c_str());
            return 1;
        }
        conditions.push_back(c);
    }
    const size_t blockSize = morvek::probe::BlockSize;
    ringMemory();

    // Fast-mode-plus traffic in time, sampled at 24 MS/s (a sample every 2
    // ticks of 48 MHz), as bench_packed takes it.
    {
        constexpr uint64_t Period = 2;
        const double rate = 48e6 / double(Period);
        morvek::sim::TrafficOptions options;
        options.speed = morvek::sim::I2cSpeed::FastPlus;
        options.saturated = true;
        morvek::sim::TrafficSource source(options);
        const auto total = static_cast<uint64_t>(seconds * rate);
        std::vector<std::vector<uint8_t>> blocks;
        for (uint64_t at = 0; at < total; at += blockSize) {
            blocks.emplace_back(size_t(std::min<uint64_t>(blockSize, total - at)));
            source.sampleTicks48(at * Period, Period, blocks.back().size(), blocks.back().data());
        }
        run("busy 1 MHz (saturated)", blocks, rate, conditions);
    }
    // bench_events' dense case: 12 MHz-grid traffic sampled every cycle,
    // 13 samples a clock phase. Its clock is slowed to what the grid
    // allows (about 460 kHz), so the rate condition fires at every transfer:
    // the cost under a storm of hits.
    {
        morvek::sim::TrafficOptions options;
        options.busHz = 1e6;
        options.saturated = true;
        options.leadInCycles = 200;
        morvek::sim::TrafficSource source(options);
        const double rate = morvek::probe::InstructionClockHz;
        const auto total = static_cast<uint64_t>(seconds * rate);
        std::vector<std::vector<uint8_t>> blocks;
        for (uint64_t at = 0; at < total; at += blockSize) {
            blocks.emplace_back(size_t(std::min<uint64_t>(blockSize, total - at)));
            for (size_t i = 0; i < blocks.back().size(); ++i) {
                blocks.back()[i] = source.levelsAt(at + i);
            }
        }
        run("saturated 1 MHz-dense on the 12 MHz grid", blocks, rate, conditions);
    }
    return 0;
}
