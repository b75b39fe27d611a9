// morvek-demo: the main window with one emulated probe attached, carrying
// generated I2C traffic in real time, so that Morvek can be tried without a
// probe. --bus 400k or 1M puts a fast-mode bus on it. --screenshot DIR
// captures for a few seconds, saves pictures of the window, of its annotated
// view, of the log scrolled back with the find bar open and of the product
// dialog into DIR and quits (used for the README).
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <string>

#include "CaptureRates.h"
#include "CommandLine.h"
#include "FindBar.h"
#include "FormProductInfo.h"
#include "LogView.h"
#include "Morvek.h"
#include "SimUsbLibrary.h"
#include "Startup.h"

namespace {

constexpr int ScreenshotCaptureMs = 3000;

bool saveGrab(QWidget& widget, const QString& path)
{
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "morvek-demo: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Starts a capture, lets the log fill, then saves the window, the window
// showing the annotations, and the product dialog, and ends the program with
// 0 when traffic was captured and every picture was written.
void scheduleScreenshots(Morvek& window, const QString& folder)
{
    const QString language = QLocale::system().name().startsWith(QLatin1String("ja"))
                                 ? QStringLiteral("ja")
                                 : QStringLiteral("en");
    QTimer::singleShot(0, &window, [&window] {
        window.findChild<QPushButton*>(QStringLiteral("pushButtonStart"))->click();
    });
    QTimer::singleShot(ScreenshotCaptureMs, &window, [&window, folder, language] {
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
        QTimer::singleShot(500, &window, [&window, findBar, folder, language, ok, annotatedOk] {
            const bool findOk = saveGrab(
                window, QDir(folder).filePath(QStringLiteral("find-%1.png").arg(language)));
            findBar->close();
            window.findChild<QAction*>(QStringLiteral("actionProduct_Info"))->trigger();
            auto* dialog = window.findChild<FormProductInfo*>();
            QTimer::singleShot(200, &window, [dialog, folder, language, ok, annotatedOk, findOk] {
                const bool dialogOk = saveGrab(
                    *dialog,
                    QDir(folder).filePath(QStringLiteral("product-info-%1.png").arg(language)));
                // Not close(): that would ask whether to save the captured log.
                QCoreApplication::exit(ok && annotatedOk && findOk && dialogOk ? 0 : 1);
            });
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
                     "find-LANG.png and product-info-LANG.png into FOLDER, then quit",
                     screenshotFolder);
    const std::string speeds = morvek::cli::choiceList(morvek::probe::BusSpeeds);
    const auto busNote = [](const morvek::probe::BusSpeed& speed, size_t index) {
        return index == 0 ? std::string(" (default)") : " (" + std::string(speed.mode) + ")";
    };
    const std::string busHelp =
        "clock of the emulated bus: " + morvek::cli::choiceList(morvek::probe::BusSpeeds, busNote) +
        ", with the edges of a real bus";
    commandLine.text("bus", "SPEED", busHelp.c_str(), bus, speeds.c_str());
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

    // Paced: the emulated probe's time follows the wall clock, as a real one.
    morvek::SimUsbLibrary library(/*paced=*/true);
    library.plug(probe);

    int exitCode = 0;
    {
        Morvek window(library);
        window.show();
        if (!screenshotFolder.empty()) {
            scheduleScreenshots(window, QFile::decodeName(screenshotFolder.c_str()));
        }
        exitCode = app.exec();
    }
    return exitCode;
}
