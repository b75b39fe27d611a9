// The waveform view drawn offscreen: milliseconds a frame of 1920 columns
// at zooms from a sample a column to the whole store, on a store of ten
// minutes of a busy 1 MHz bus at 24 MS/s (its first seconds decoded into
// events as the window decodes them, the rest the same traffic repeated,
// samples only), at the store's start (where the events are) and in its
// middle, with SDA and SCL and with all eight pins.
//
//   QT_QPA_PLATFORM=offscreen bench_waveform [minutes, default 10]
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CaptureEvents.h"
#include "CaptureFeed.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"
#include "WaveformView.h"
#include "WindowSamples.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since `begin` on the steady clock, so a change of the system time cannot distort a
// measurement.
double since(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Adapter that lets the feed drive a CaptureEvents: blocks and the end of the stream are passed on
// unchanged, and it keeps no state of its own.
class EventsTaker : public morvek::FeedConsumer
{
public:
    explicit EventsTaker(morvek::CaptureEvents& events) : events_(events) {}
    bool wantsEvents() const override { return true; }
    void block(const morvek::FeedBlock& block) override { events_.block(block); }
    void finish(const morvek::FeedBlock& last) override { events_.finishCapture(last); }

private:
    // Not owned: the CaptureEvents must outlive this object.
    morvek::CaptureEvents& events_;
};

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before any widget. It takes argc by reference and removes the options Qt knows,
    // so argv[1] is read only afterwards.
    QApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    // atof gives 0 for text that is no number, so that ends here too, and the negated test also
    // catches NaN.
    if (!(minutes > 0)) {
        std::fprintf(stderr, "usage: bench_waveform [MINUTES]\n");
        return 2;
    }
    constexpr uint64_t Period = 2; // 48 MHz ticks a sample: 24 MS/s
    const double rate = morvek::probe::GpifClockHz / double(Period);
    constexpr double Seconds = 5;
    morvek::sim::TrafficOptions options;
    options.speed = morvek::sim::I2cSpeed::FastPlus;
    options.saturated = true;
    morvek::sim::TrafficSource source(options);
    // A byte a sample: 5 s at 24 MS/s is 120,000,000 bytes.
    std::vector<uint8_t> samples(size_t(Seconds * rate));
    constexpr size_t Block = morvek::probe::BlockSize;
    // Sample `at` lies at tick at * Period, so each block continues the traffic exactly where the
    // one before it ended.
    for (size_t at = 0; at < samples.size(); at += Block) {
        source.sampleTicks48(at * Period, Period, std::min(Block, samples.size() - at),
                             samples.data() + at);
    }

    morvek::CaptureEvents events(rate);
    morvek::WindowSamples store;
    EventsTaker taker(events);
    // Declared after the consumers it is given pointers to, so it is destroyed before them.
    morvek::CaptureFeed feed;
    feed.busDecoder().setSampleRate(rate);
    feed.addConsumer(&taker);
    feed.addConsumer(&store);
    const auto fillBegin = Clock::now();
    feed.newStream(int(Block));
    for (size_t at = 0; at < samples.size(); at += Block) {
        feed.block(samples.data() + at, int(std::min(Block, samples.size() - at)), {}, 0, 1, 0);
    }
    feed.finish();
    // The default 10 minutes give 600 / 5 = 120 rounds. Under 5 minutes-worth of seconds still
    // leaves one round, the one already fed.
    const int repeats = std::max(1, int(minutes * 60 / Seconds));
    // Starts at 1 because the feed delivered the first round. Appending straight to the store
    // skips the decoder, so events exist only for the first 5 s.
    for (int r = 1; r < repeats; ++r) {
        for (size_t at = 0; at < samples.size(); at += Block) {
            store.store().append(samples.data() + at, std::min(Block, samples.size() - at));
        }
    }
    std::printf("store: %.1f minutes of busy 1 MHz at 24 MS/s, %llu samples, %llu events "
                "(the first %.0f s), filled in %.1f s\n",
                double(store.store().size()) / rate / 60, (unsigned long long)store.store().size(),
                (unsigned long long)events.count(), Seconds, since(fillBegin));

    constexpr int Columns = 1920;
    WaveformView view(store.store(), events);
    view.resize(WaveformView::LabelWidth + Columns + 2 * view.frameWidth(),
                view.minimumSizeHint().height());
    view.show();
    QApplication::processEvents();
    view.dataChanged();
    const double whole = double(store.store().size()) / Columns;
    std::printf("%14s %14s %12s %12s %14s %14s\n", "samples/col", "span (s)", "start (ms)",
                "middle (ms)", "8 pins start", "8 pins middle");
    // With the default 10 minutes `whole` is 14.4e9 / 1920 = 7.5 million: zooms go 1, 8, 64 up to
    // 2,097,152, then 16,777,216 is cut to `whole`, where the exact comparison below ends the
    // loop.
    for (double spc = 1; spc < whole * 4; spc *= 8) {
        const double zoom = std::min(spc, whole);
        double ms[4] = {0, 0, 0, 0};
        for (int pins = 0; pins < 2; ++pins) {
            view.setAllPins(pins == 1);
            view.resize(view.width(), view.minimumSizeHint().height());
            QApplication::processEvents();
            // Takes the viewport's size, so it is made only after the resize for this pin count.
            QImage image(view.viewport()->size(), QImage::Format_RGB32);
            for (int place = 0; place < 2; ++place) {
                const double first = place == 0 ? 0 : double(store.store().size()) / 2;
                view.setView(first, zoom);
                constexpr int Frames = 10;
                double worst = 0;
                for (int f = 0; f < Frames; ++f) {
                    image.fill(Qt::black);
                    // Clearing the image stays outside the timing. render() paints before it
                    // returns, so the interval holds one complete frame.
                    const auto begin = Clock::now();
                    view.viewport()->render(&image);
                    worst = std::max(worst, since(begin));
                }
                // Slots 0 and 1 are start and middle with two pins, 2 and 3 the same with eight,
                // in the order of the table's columns.
                ms[2 * pins + place] = worst * 1e3;
            }
        }
        std::printf("%14.0f %14.6f %12.2f %12.2f %14.2f %14.2f\n", zoom, zoom * Columns / rate,
                    ms[0], ms[1], ms[2], ms[3]);
        if (zoom == whole) {
            break;
        }
    }
    std::printf("(the worst of 10 frames at each; target under 16 ms)\n");
    return 0;
}
