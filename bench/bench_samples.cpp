// The sample store on generated traffic: bytes it keeps a sample and a
// second of bus time for an idle bus and for busy buses at the probe's
// rates, how fast it takes samples in (against the rate they come at) and
// gives them back, and what a summary for a view of 2000 columns costs at
// zooms from a sample a column to the whole store, on the cases above and
// on stores of an hour at 923 kS/s and of ten minutes of a busy 1 MHz bus at
// 24 MS/s (these two filled by repeating the generated traffic).
//
//   bench_samples [seconds of traffic per case, default 4] [--no-long]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProbeProtocol.h"
#include "SampleStore.h"
#include "TrafficSource.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvek::SampleSpan;
using morvek::SampleStore;
volatile uint64_t sink = 0;

double since(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

constexpr uint64_t ProbePeriod = 4 * morvek::probe::CyclesPerSample;
constexpr size_t Columns = 2000;

std::vector<uint8_t> generate(const morvek::sim::TrafficOptions& options, uint64_t period,
                              double seconds)
{
    const double rate = morvek::probe::GpifClockHz / double(period);
    morvek::sim::TrafficSource source(options);
    std::vector<uint8_t> samples(size_t(seconds * rate));
    constexpr size_t Block = morvek::probe::BlockSize;
    for (size_t at = 0; at < samples.size(); at += Block) {
        const size_t n = std::min(Block, samples.size() - at);
        source.sampleTicks48(at * period, period, n, samples.data() + at);
    }
    return samples;
}

// Fills `store` with `samples` `repeats` times over in the probe's blocks;
// the seconds it took.
double fill(SampleStore& store, const std::vector<uint8_t>& samples, double rate, int repeats)
{
    store.beginCapture(rate, 0);
    constexpr size_t Block = morvek::probe::BlockSize;
    const auto begin = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (size_t at = 0; at < samples.size(); at += Block) {
            store.append(samples.data() + at, std::min(Block, samples.size() - at));
        }
    }
    return since(begin);
}

// Times for a 2000-column summary over the newest `span` samples, at spans
// from one sample a column to the whole store.
void summaries(const SampleStore& store, double rate)
{
    std::vector<SampleSpan> out(Columns);
    const uint64_t kept = store.size() - store.keptFrom();
    std::printf("  summary of %zu columns over the newest\n", Columns);
    for (uint64_t perColumn = 1;; perColumn *= 10) {
        const uint64_t span = std::min<uint64_t>(kept, perColumn * Columns);
        const uint64_t first = store.size() - span;
        // A view pans: several places, each asked a few times.
        constexpr int Asks = 20;
        double worst = 0;
        double total = 0;
        for (int i = 0; i < Asks; ++i) {
            const uint64_t shift =
                span == kept ? 0 : (uint64_t(i) * 7919 * perColumn) % (kept - span);
            const auto begin = Clock::now();
            store.summary(first - shift, store.size() - shift, Columns, out.data());
            const double t = since(begin);
            worst = std::max(worst, t);
            total += t;
            sink = sink + out[Columns / 2].changed;
        }
        std::printf("    %12llu samples (%10.4g s): %8.3f ms a frame, %8.3f ms at worst\n",
                    (unsigned long long)span, double(span) / rate, total / Asks * 1e3, worst * 1e3);
        if (span == kept) {
            break;
        }
    }
}

void report(const char* name, const SampleStore& store, double rate, double appendTime, int repeats)
{
    const double samples = double(store.size() - store.keptFrom());
    const double seconds = samples / rate;
    const double encoded = double(store.encodedBytes());
    const double index = double(store.indexBytes());
    std::printf("%s: %.4g s of bus time at %.0f samples/s, %.4g samples\n", name, seconds, rate,
                samples);
    std::printf("  stored            %10.4f bits a sample (%.4f with the index),"
                " %.4g bytes a second of bus time (%.4g with the index)\n",
                encoded * 8 / samples, (encoded + index) * 8 / samples, encoded / seconds,
                (encoded + index) / seconds);
    std::printf("  in memory %.1f MB, in the file %.1f MB, index %.2f MB%s\n",
                double(store.residentBytes()) / 1e6, double(store.spilledBytes()) / 1e6,
                index / 1e6, store.keptFrom() > 0 ? " (oldest samples dropped)" : "");
    if (appendTime > 0) {
        std::printf("  append            %10.4g samples/s, %.0f times the rate%s\n",
                    samples / appendTime, samples / appendTime / rate,
                    repeats > 1 ? " (the traffic repeated)" : "");
    }
}

void readBack(const SampleStore& store, const std::vector<uint8_t>& samples)
{
    std::vector<uint8_t> back(size_t(1) << 20);
    const auto begin = Clock::now();
    bool same = true;
    for (uint64_t at = 0; at < store.size(); at += back.size()) {
        const size_t n = size_t(std::min<uint64_t>(back.size(), store.size() - at));
        same = store.read(at, n, back.data()) &&
               std::memcmp(back.data(), samples.data() + at, n) == 0 && same;
    }
    const double t = since(begin);
    std::printf("  read back         %10.4g samples/s (%s)\n", double(store.size()) / t,
                same ? "every sample the same" : "NOT THE SAME SAMPLES");
}

void run(const char* name, const morvek::sim::TrafficOptions* options, uint64_t period,
         double seconds)
{
    const double rate = morvek::probe::GpifClockHz / double(period);
    const std::vector<uint8_t> samples = options != nullptr
                                             ? generate(*options, period, seconds)
                                             : std::vector<uint8_t>(size_t(seconds * rate), 0xFF);
    {
        SampleStore store;
        const double t = fill(store, samples, rate, 1);
        report(name, store, rate, t, 1);
        readBack(store, samples);
        summaries(store, rate);
    }
    {
        // Past a small RAM budget every segment goes through the file.
        SampleStore::Options small;
        small.ramBudget = int64_t(1) << 20;
        SampleStore store(small);
        const double t = fill(store, samples, rate, 1);
        std::printf("  append, spilling  %10.4g samples/s (%.1f MB to the file)\n",
                    double(store.size()) / t, double(store.spilledBytes()) / 1e6);
        readBack(store, samples);
    }
    std::printf("\n");
}

void runLong(const char* name, const morvek::sim::TrafficOptions& options, uint64_t period,
             double seconds, int repeats)
{
    const double rate = morvek::probe::GpifClockHz / double(period);
    const std::vector<uint8_t> samples = generate(options, period, seconds);
    SampleStore store;
    const double t = fill(store, samples, rate, repeats);
    report(name, store, rate, t, repeats);
    summaries(store, rate);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 4.0;
    bool long_ = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-long") == 0) {
            long_ = false;
        } else {
            seconds = std::atof(argv[i]);
        }
    }
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: bench_samples [SECONDS] [--no-long]\n");
        return 2;
    }

    run("idle bus at 923 kS/s", nullptr, ProbePeriod, seconds * 4);
    run("idle bus at 24 MS/s", nullptr, 2, seconds);

    morvek::sim::TrafficOptions demo; // the demo's generated 100 kHz traffic
    run("the demo's traffic, 100 kHz at 923 kS/s", &demo, ProbePeriod, seconds);

    morvek::sim::TrafficOptions busy;
    busy.saturated = true;
    run("busy 100 kHz at 923 kS/s", &busy, ProbePeriod, seconds);

    morvek::sim::TrafficOptions fast;
    fast.speed = morvek::sim::I2cSpeed::Fast;
    fast.saturated = true;
    run("busy 400 kHz at 4 MS/s", &fast, 12, seconds);

    morvek::sim::TrafficOptions fastPlus;
    fastPlus.speed = morvek::sim::I2cSpeed::FastPlus;
    fastPlus.saturated = true;
    run("busy 1 MHz at 24 MS/s", &fastPlus, 2, seconds / 2);

    if (long_) {
        runLong("one hour of the demo's traffic at 923 kS/s", demo, ProbePeriod, 20, 180);
        runLong("ten minutes of busy 1 MHz at 24 MS/s", fastPlus, 2, 5, 120);
    }
    return 0;
}
