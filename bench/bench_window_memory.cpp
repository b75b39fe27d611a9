// The window's memory while it captures the demo's traffic (one emulated
// probe, generated 100 kHz traffic, in real time): its anonymous memory, the
// log text and the kept events, every `step` seconds, and at the end how
// much the window grew against the log text after the first step.
//
//   bench_window_memory [seconds, default 180] [step, default 30]
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CaptureEvents.h"
#include "LogView.h"
#include "Morvek.h"
#include "SimUsbLibrary.h"

namespace {

// The process's anonymous resident memory in bytes, from /proc.
long long anonymousBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::atoll(line.c_str() + 8) * 1024;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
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
