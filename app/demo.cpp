// morvek-demo: the main window with one emulated probe attached, carrying
// generated I2C traffic in real time, so that Morvek can be tried without a
// probe. --bus 400k or 1M puts a fast-mode bus on it. --screenshot DIR
// captures for a few seconds, saves pictures of the window, of its annotated
// view, of the log scrolled back with the find bar open, of the product
// dialog and of the waveform pane at a refused byte close to lost samples
// into DIR and quits (used for the README). --devices-screenshot DIR
// does the same for the Devices pane, on traffic of an EEPROM and a motion
// sensor used through their registers, with the device files that come with
// Morvek loaded.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "CaptureEvents.h"
#include "CaptureRates.h"
#include "CommandLine.h"
#include "DevicesPane.h"
#include "FindBar.h"
#include "FormProductInfo.h"
#include "LogView.h"
#include "Morvek.h"
#include "RegistersView.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "Startup.h"
#include "WaveformView.h"

namespace {

constexpr int ScreenshotCaptureMs = 3000;
// The host turned away this long: the probe's buffers overflow and the
// capture goes on past a gap.
constexpr double ScreenshotHostBusyMs = 400;

bool saveGrab(QWidget& widget, const QString& path)
{
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "morvek-demo: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The waveform pane at a NACKed byte close to the capture's first gap,
// zoomed in enough for the bytes' boxes, with the transfer's line selected
// in the log; false where the capture had no such byte.
bool showNackAfterGap(Morvek& window)
{
    WaveformView* view = window.waveform();
    const morvek::SampleStore& store = window.sampleStore();
    if (store.gaps().empty()) {
        std::fprintf(stderr, "morvek-demo: the capture lost no samples\n");
        return false;
    }
    const double gap = double(store.gaps().front().at);
    // The NACKed bytes a few transfers either side of the first gap, each
    // with whether a device refused it (rather than the master ending a
    // read with it).
    std::vector<std::pair<uint64_t, bool>> nacks;
    uint64_t index = 0;
    uint64_t lostAt = UINT64_MAX;
    window.captureEvents().forEachWhile(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (lostAt == UINT64_MAX && e[i].kind == morvek::EventKind::Lost) {
                lostAt = index;
            }
            if (e[i].isByte() && e[i].nack()) {
                nacks.emplace_back(index, !(e[i].kind == morvek::EventKind::Data && e[i].read()));
            }
        }
        return lostAt == UINT64_MAX || index < lostAt + 200;
    });
    // The one nearest the gap (a refusal if it is not much further), and
    // both in view, the bytes as wide as may be.
    const int width = view->viewport()->width() - WaveformView::LabelWidth;
    const double middle = WaveformView::LabelWidth + width / 2.0;
    double nearest = -1;
    double best = 0;
    uint64_t chosen = 0;
    for (const auto& [nack, refused] : nacks) {
        view->setView(0, 1);
        if (view->showTransfer(nack)) {
            const double at = view->sampleAt(middle);
            const double score = std::abs(at - gap) * (refused ? 0.5 : 1.0);
            if (nearest < 0 || score < best) {
                nearest = at;
                best = score;
                chosen = nack;
            }
        }
    }
    if (nearest >= 0) {
        const double apart = std::abs(nearest - gap);
        const double zoom = std::clamp((apart + 300) / width, 0.5, 4.0);
        view->setView((std::min(nearest, gap) + std::max(nearest, gap)) / 2 - width * zoom / 2,
                      zoom);
        emit view->transferClicked(chosen);
        view->setMarker(0, std::min(gap, nearest));
        view->setMarker(1, std::max(gap, nearest));
        return true;
    }
    std::fprintf(stderr, "morvek-demo: no NACK close to the lost samples\n");
    return false;
}

// Starts a capture, lets the log fill, then saves the window, the window
// showing the annotations, the product dialog and the waveform, and ends the
// program with 0 when traffic was captured and every picture was written.
void scheduleScreenshots(Morvek& window, morvek::SimUsbLibrary& library, const QString& folder)
{
    const QString language = QLocale::system().name().startsWith(QLatin1String("ja"))
                                 ? QStringLiteral("ja")
                                 : QStringLiteral("en");
    QTimer::singleShot(0, &window, [&window] {
        window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))->click();
    });
    QTimer::singleShot(ScreenshotCaptureMs, &window, [&window, &library, folder, language] {
        // A picture of an empty log would hide a broken capture.
        const bool captured =
            !window.findChild<LogView*>(QStringLiteral("textEdit"))->toPlainText().isEmpty();
        if (!captured) {
            std::fprintf(stderr, "morvek-demo: the emulated probe delivered no traffic\n");
        }
        const bool ok =
            saveGrab(window,
                     QDir(folder).filePath(QStringLiteral("morvek-%1.png").arg(language))) &&
            captured;
        // The same capture as annotated lines, then back to the log text.
        auto* annotations = window.findChild<QAction*>(QStringLiteral("actionAnnotations"));
        annotations->trigger();
        const bool annotatedOk = saveGrab(
            window, QDir(folder).filePath(QStringLiteral("annotations-%1.png").arg(language)));
        annotations->trigger();
        // Scrolled back while blocks keep arriving, with the find bar open.
        auto* view = window.findChild<LogView*>(QStringLiteral("textEdit"));
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 3);
        auto* findBar = view->findChild<morvek::FindBar*>();
        findBar->open();
        findBar->patternEdit()->setText(QStringLiteral("A1 "));
        findBar->findNext();
        QTimer::singleShot(
            500, &window, [&window, &library, findBar, folder, language, ok, annotatedOk] {
                const bool findOk = saveGrab(
                    window, QDir(folder).filePath(QStringLiteral("find-%1.png").arg(language)));
                findBar->close();
                window.findChild<QAction*>(QStringLiteral("actionProduct_Info"))->trigger();
                auto* dialog = window.findChild<FormProductInfo*>();
                QTimer::singleShot(
                    200, &window,
                    [&window, &library, dialog, folder, language, ok, annotatedOk, findOk] {
                        const bool dialogOk = saveGrab(
                            *dialog, QDir(folder).filePath(
                                         QStringLiteral("product-info-%1.png").arg(language)));
                        dialog->close();
                        // Samples lost on the way, then the waveform around them.
                        morvek::SimControls controls = library.controls(0);
                        controls.hostBusyMs = ScreenshotHostBusyMs;
                        library.setControls(0, controls);
                        QTimer::singleShot(
                            1500, &window,
                            [&window, folder, language, ok, annotatedOk, findOk, dialogOk] {
                                window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))
                                    ->click();
                                auto* dock =
                                    window.findChild<QDockWidget*>(QStringLiteral("dockWaveform"));
                                dock->show();
                                // Wider than the other pictures, for the bytes' boxes.
                                window.resize(1000, 720);
                                window.resizeDocks({dock}, {200}, Qt::Vertical);
                                QTimer::singleShot(
                                    500, &window,
                                    [&window, folder, language, ok, annotatedOk, findOk, dialogOk] {
                                        const bool waveformOk =
                                            showNackAfterGap(window) &&
                                            saveGrab(window, QDir(folder).filePath(
                                                                 QStringLiteral("waveform-%1.png")
                                                                     .arg(language)));
                                        // Not close(): that would ask whether to save the captured
                                        // log.
                                        QCoreApplication::exit(ok && annotatedOk && findOk &&
                                                                       dialogOk && waveformOk
                                                                   ? 0
                                                                   : 1);
                                    });
                            });
                    });
            });
    });
}

// The Devices pane with the device files loaded and the sensor picked,
// undocked to a size that shows its grid whole, captured for a few seconds:
// devices-LANG.png, taken while the latest changes are still tinted. Ends
// the program with 0 when both devices were seen and the picture written.
void scheduleDevicesScreenshot(Morvek& window, const QString& folder)
{
    const QString language = QLocale::system().name().startsWith(QLatin1String("ja"))
                                 ? QStringLiteral("ja")
                                 : QStringLiteral("en");
    morvek::DevicesPane* pane = window.devicesPane();
    const QString files = morvek::DevicesPane::installedDeviceFiles();
    bool loaded = !files.isEmpty();
    for (const char* name : {"24c256.device", "imu-6axis.device"}) {
        QString error;
        if (loaded && !pane->addDeviceFile(QDir(files).filePath(QLatin1String(name)), &error)) {
            std::fprintf(stderr, "morvek-demo: %s\n", qPrintable(error));
            loaded = false;
        }
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "morvek-demo: the device files that come with Morvek are not "
                             "installed\n");
    }
    auto* dock = window.findChild<QDockWidget*>(QStringLiteral("dockDevices"));
    dock->show();
    dock->setFloating(true);
    dock->resize(1180, 720);
    QTimer::singleShot(0, &window, [&window] {
        window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))->click();
    });
    QTimer::singleShot(ScreenshotCaptureMs / 2, &window,
                       [pane] { (void)pane->selectDevice(0x68); });
    QTimer::singleShot(
        ScreenshotCaptureMs, &window, [&window, pane, dock, folder, language, loaded] {
            // Stopped, so that the grid and the pane beside it show the same
            // values; the latest changes stay tinted a while.
            window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))->click();
            pane->showNow();
            const bool seen = pane->devices().devices().size() == 2;
            if (!seen) {
                std::fprintf(stderr, "morvek-demo: the emulated probe delivered no traffic\n");
            }
            // A named register's fields in the pane beside the grid.
            morvek::RegistersView* view = pane->registersView();
            view->setCurrentIndex(view->grid()->index(0x6B / 16, 0x6B % 16));
            view->scrollToTop();
            QTimer::singleShot(300, dock, [pane, dock, folder, language, seen, loaded] {
                pane->showNow();
                const bool ok = saveGrab(
                    *dock, QDir(folder).filePath(QStringLiteral("devices-%1.png").arg(language)));
                QCoreApplication::exit(ok && seen && loaded ? 0 : 1);
            });
        });
}

} // namespace

int main(int argc, char* argv[])
{
    // Read before the application object, as in morvek: --help, --version
    // and a usage error need no display.
    std::string screenshotFolder;
    std::string bus = morvek::probe::BusSpeeds[0].name;
    morvek::cli::CommandLine commandLine(
        "morvek-demo",
        "The Morvek window with one emulated probe attached, carrying generated I2C\n"
        "traffic in real time, so that Morvek can be tried without a probe.\n");
    commandLine.text("screenshot", "FOLDER",
                     "capture for a few seconds, save morvek-LANG.png, annotations-LANG.png, "
                     "find-LANG.png, product-info-LANG.png and waveform-LANG.png into FOLDER, "
                     "then quit",
                     screenshotFolder);
    const std::string speeds = morvek::cli::choiceList(morvek::probe::BusSpeeds);
    const auto busNote = [](const morvek::probe::BusSpeed& speed, size_t index) {
        return index == 0 ? std::string(" (default)") : " (" + std::string(speed.mode) + ")";
    };
    const std::string busHelp =
        "clock of the emulated bus: " + morvek::cli::choiceList(morvek::probe::BusSpeeds, busNote) +
        ", with the edges of a real bus";
    commandLine.text("bus", "SPEED", busHelp.c_str(), bus, speeds.c_str());
    std::string devicesScreenshotFolder;
    commandLine.text("devices-screenshot", "FOLDER",
                     "capture traffic of an EEPROM and a motion sensor with their device files "
                     "loaded for a few seconds, save devices-LANG.png of the Devices pane into "
                     "FOLDER, then quit",
                     devicesScreenshotFolder);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    morvek::SimProbeOptions probe;
    if (!morvek::sim::parseI2cSpeed(bus, probe.i2cSpeed)) {
        std::fprintf(stderr, "morvek-demo: invalid value '%s' for --bus (expected %s)\n",
                     bus.c_str(), speeds.c_str());
        return 2;
    }

    QApplication app(argc, argv);
    QTranslator qtTranslator;
    morvek::installQtTranslation(app, qtTranslator);
    QTranslator translator;
    morvek::installTranslation(app, translator);

    // The Devices pane's picture wants devices used through their registers
    // (made before the library, whose probe reads it, and gone after it).
    std::unique_ptr<morvek::sim::TrafficSource> registerTraffic;
    if (!devicesScreenshotFolder.empty()) {
        morvek::sim::TrafficOptions traffic;
        traffic.speed = probe.i2cSpeed;
        traffic.registerFiles = true;
        registerTraffic = std::make_unique<morvek::sim::TrafficSource>(traffic);
        probe.source = registerTraffic.get();
    }
    // Paced: the emulated probe's time follows the wall clock, as a real one.
    morvek::SimUsbLibrary library(/*paced=*/true);
    library.plug(probe);

    int exitCode = 0;
    {
        Morvek window(library);
        window.show();
        if (!devicesScreenshotFolder.empty()) {
            scheduleDevicesScreenshot(window, QFile::decodeName(devicesScreenshotFolder.c_str()));
        } else if (!screenshotFolder.empty()) {
            scheduleScreenshots(window, library, QFile::decodeName(screenshotFolder.c_str()));
        }
        exitCode = app.exec();
    }
    return exitCode;
}
