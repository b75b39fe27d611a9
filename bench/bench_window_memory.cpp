// The window's memory while it captures the demo's traffic (one emulated
// probe, generated 100 kHz traffic, in real time): its anonymous memory, the
// log text and the kept events, every `step` seconds, and at the end how
// much the window grew against the log text after the first step.
//
//   bench_window_memory [seconds, default 180] [step, default 30]
//
// With --generated, the waveform view open, a capture of `seconds` of bus
// time (an hour unless given) of generated traffic goes through the window's
// own consumers of the capture feed as fast as the window takes it: at
// 923 kS/s the demo's 100 kHz traffic, at 24M a busy 1 MHz bus. Every
// `step` seconds of bus time: the resident and the anonymous memory and
// what the log text, the events and the samples keep in memory and in
// their files, to show the window within its budgets and flat once they
// are full.
//
//   bench_window_memory --generated [seconds, default 3600] [step, default 300]
//                       [923k | 24M, default 923k]
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEvents.h"
#include "CaptureFeed.h"
#include "LogView.h"
#include "Morvek.h"
#include "ProbeProtocol.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "TrafficSource.h"
#include "WaveformView.h"
#include "WindowFeed.h"

namespace {

// A line of /proc/self/status in bytes ("RssAnon:", "VmRSS:").
long long statusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, length, key) == 0) {
            return std::atoll(line.c_str() + length) * 1024;
        }
    }
    return -1;
}

// The process's anonymous resident memory in bytes.
long long anonymousBytes()
{
    return statusBytes("RssAnon:");
}

// The block's text to the window as the capture thread sends it.
class ResultSignal : public morvek::FeedConsumer
{
public:
    explicit ResultSignal(morvek::Thread& thread) : thread_(thread) {}
    void block(const morvek::FeedBlock& block) override
    {
        const std::string& text = block.text();
        emit thread_.result(QString::fromLatin1(text.data(), qsizetype(text.size())), 10.0);
    }

private:
    morvek::Thread& thread_;
};

int runGenerated(QApplication& app, double seconds, double step, bool fast)
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    Morvek window(library);
    window.show();
    auto* waveform = window.findChild<QAction*>(QStringLiteral("actionWaveform"));
    if (!waveform->isChecked()) {
        waveform->trigger();
    }
    auto* log = window.findChild<LogView*>(QStringLiteral("textEdit"));

    // The window's own consumers, as the capture thread feeds them, and its
    // result signal last.
    const uint64_t period = fast ? 2 : 4 * morvek::probe::CyclesPerSample;
    const double rate = morvek::probe::GpifClockHz / double(period);
    morvek::CaptureFeed feed;
    feed.busDecoder().setSampleRate(rate);
    for (morvek::WindowFeed* consumer : window.findChildren<morvek::WindowFeed*>()) {
        feed.addConsumer(consumer);
    }
    ResultSignal result(window.captureThread());
    feed.setLastConsumer(&result);

    // Twenty seconds of traffic (two at 24M), played again and again.
    morvek::sim::TrafficOptions traffic;
    if (fast) {
        traffic.speed = morvek::sim::I2cSpeed::FastPlus;
        traffic.saturated = true;
    }
    morvek::sim::TrafficSource source(traffic);
    const size_t block = fast ? size_t(rate / 10) : size_t(morvek::probe::BlockSize);
    std::vector<uint8_t> samples(size_t((fast ? 2 : 20) * rate) / block * block);
    for (size_t at = 0; at < samples.size(); at += block) {
        source.sampleTicks48(at * period, period, block, samples.data() + at);
    }

    const auto begin = std::chrono::steady_clock::now();
    // The figures at the first report with the samples' memory full, and at
    // the first with the log text's full as well, to say at the end what
    // grew after them.
    struct Mark
    {
        double at = -1;
        long long anon = 0;
        qint64 text = 0;
        uint64_t index = 0;
        size_t viewIndex = 0;
        size_t eventsIndex = 0;
        qint64 textIndex = 0;
    };
    Mark samplesFull;
    Mark textFull;
    Mark diskFull;
    const auto* view = window.findChild<WaveformView*>(QStringLiteral("waveform"));
    const auto report = [&](double busSeconds) {
        const morvek::CaptureEvents& events = window.captureEvents();
        const morvek::SampleStore& store = window.sampleStore();
        const Mark now{
            busSeconds,         anonymousBytes(),    log->store().size(),      store.indexBytes(),
            view->indexBytes(), events.indexBytes(), log->store().indexBytes()};
        if (samplesFull.at < 0 && store.spilledBytes() > 0) {
            samplesFull = now;
        }
        if (textFull.at < 0 && store.spilledBytes() > 0 &&
            log->store().size() > log->store().options().ramBudget) {
            textFull = now;
        }
        if (diskFull.at < 0 && store.keptFrom() > 0) {
            diskFull = now;
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf(
            "%6.0f s (%5.0f s)  RSS %7.1f MB  anonymous %7.1f MB  log text %7.1f MB  "
            "events %6.1f M, %6.1f MB + file %6.1f MB  samples %6.1f MB + file %6.1f MB (index "
            "%5.2f MB, kept from %.0f s)  view's index %5.2f MB  events' index %5.2f MB  "
            "log's line index %5.2f MB\n",
            busSeconds, took, double(statusBytes("VmRSS:")) / 1e6, double(anonymousBytes()) / 1e6,
            double(log->store().size()) / 1e6, double(events.count()) / 1e6,
            double(events.memoryBytes()) / 1e6, double(events.spilledBytes()) / 1e6,
            double(store.residentBytes()) / 1e6, double(store.spilledBytes()) / 1e6,
            double(store.indexBytes()) / 1e6, double(store.keptFrom()) / rate,
            double(view->indexBytes()) / 1e6, double(events.indexBytes()) / 1e6,
            double(log->store().indexBytes()) / 1e6);
        std::fflush(stdout);
    };
    std::printf("%s, the waveform view open; RAM budget of the samples %.0f MB, disk limit "
                "%.0f MB\n",
                fast ? "24 MS/s, a busy 1 MHz bus" : "923 kS/s, the demo's 100 kHz traffic",
                double(window.sampleStore().options().ramBudget) / 1e6,
                double(window.sampleStore().diskLimit()) / 1e6);
    std::thread worker([&] {
        const auto inWindow = [&](auto call) {
            QMetaObject::invokeMethod(&window, call, Qt::BlockingQueuedConnection);
        };
        inWindow([&] { report(0); });
        const auto total = uint64_t(seconds * rate);
        const auto every = uint64_t(step * rate);
        uint64_t next = every;
        size_t at = 0;
        feed.newStream(int(block));
        for (uint64_t done = 0; done < total; done += block) {
            feed.block(samples.data() + at, int(block), {}, traffic.sdaBit, traffic.sclBit, 10.0);
            at = (at + block) % samples.size();
            // The window keeps up: no more than a few blocks in flight.
            if ((done / block) % 8 == 7) {
                inWindow([] {});
            }
            if (done + block >= next) {
                inWindow([&] { report(double(done + block) / rate); });
                next += every;
            }
        }
        feed.finish();
        inWindow([&] {
            const morvek::SampleStore& store = window.sampleStore();
            const auto since = [&](const Mark& from, const char* what) {
                const double minutes = (seconds - from.at) / 60;
                if (from.at < 0 || minutes <= 0) {
                    return;
                }
                std::printf(
                    "from %.0f s on (%s), a minute of bus time: the window's anonymous "
                    "memory %+.2f MB, the log text %+.2f MB (its memory budget %.0f MB), "
                    "the samples' index %+.3f MB, the view's index %+.3f MB, the "
                    "events' index %+.3f MB, the log's line index %+.3f MB\n",
                    from.at, what, double(anonymousBytes() - from.anon) / 1e6 / minutes,
                    double(log->store().size() - from.text) / 1e6 / minutes,
                    double(log->store().options().ramBudget) / 1e6,
                    (double(store.indexBytes()) - double(from.index)) / 1e6 / minutes,
                    (double(view->indexBytes()) - double(from.viewIndex)) / 1e6 / minutes,
                    (double(window.captureEvents().indexBytes()) - double(from.eventsIndex)) / 1e6 /
                        minutes,
                    double(log->store().indexBytes() - from.textIndex) / 1e6 / minutes);
            };
            since(samplesFull, "the samples' memory full");
            since(textFull, "the log text's memory full too");
            since(diskFull, "the samples' disk limit reached too");
            QCoreApplication::exit(0);
        });
    });
    const int status = app.exec();
    worker.join();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--generated") == 0) {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 3600;
        const double step = argc > 3 ? std::atof(argv[3]) : 300;
        const bool fast = argc > 4 && std::strcmp(argv[4], "24M") == 0;
        if (!(seconds > 0) || !(step > 0) || (argc > 4 && !fast && std::strcmp(argv[4], "923k"))) {
            std::fprintf(stderr, "usage: bench_window_memory --generated [SECONDS] [STEP] "
                                 "[923k|24M]\n");
            return 2;
        }
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QApplication app(argc, argv);
        return runGenerated(app, seconds, step, fast);
    }

    const int step = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const int seconds = std::max(2 * step, argc > 1 ? std::atoi(argv[1]) : 180);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    morvek::SimUsbLibrary library(/*paced=*/true);
    library.plug();
    Morvek window(library);
    window.show();
    auto* log = window.findChild<LogView*>(QStringLiteral("textEdit"));

    long long anonAtStart = 0;
    qint64 textAtStart = 0;
    int elapsed = 0;
    const auto report = [&] {
        const morvek::CaptureEvents& events = window.captureEvents();
        std::printf("%4d s  anonymous %7.2f MB  log text %6.2f MB  events %9llu  in memory "
                    "%6.2f MB  in the file %6.2f MB\n",
                    elapsed, double(anonymousBytes()) / 1e6, double(log->store().size()) / 1e6,
                    static_cast<unsigned long long>(events.count()),
                    double(events.memoryBytes()) / 1e6, double(events.spilledBytes()) / 1e6);
        std::fflush(stdout);
    };
    QTimer::singleShot(1000, &window, [&] {
        report();
        window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))->click();
    });
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, &window, [&] {
        elapsed += step;
        report();
        if (elapsed == step) {
            // From here on: the capture's threads and buffers are in place.
            anonAtStart = anonymousBytes();
            textAtStart = log->store().size();
        }
        if (elapsed >= seconds) {
            const double window = double(anonymousBytes() - anonAtStart);
            const double text = double(log->store().size() - textAtStart);
            const double minutes = double(elapsed - step) / 60;
            std::printf("from %d s on, the window grew %.2f MB a minute, its log text %.2f MB a "
                        "minute: %.2f times\n",
                        step, window / 1e6 / minutes, text / 1e6 / minutes,
                        text > 0 ? window / text : 0.0);
            QCoreApplication::exit(0);
        }
    });
    QTimer::singleShot(1000, &ticks, [&ticks, step] { ticks.start(step * 1000); });
    return app.exec();
}
