// morvek: the main window on the probes that libusb finds. Its only options
// are --help and --version, answered without a display.
#include <QApplication>
#include <QTranslator>

#include "CommandLine.h"
#include "LibUsbLibrary.h"
#include "Morvek.h"
#include "Startup.h"

int main(int argc, char* argv[])
{
    // Before the application object: --help and --version must work where
    // there is no display, and a mistyped option must not open the window.
    morvek::cli::CommandLine commandLine(
        "morvek", "Watches an I2C bus live through an FX2LP probe, in a window. Without a\n"
                  "probe at hand, morvek-demo shows the same window with an emulated one.\n");
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }

    QApplication app(argc, argv);
    QTranslator qtTranslator;
    morvek::installQtTranslation(app, qtTranslator);
    QTranslator translator;
    morvek::installTranslation(app, translator);

    morvek::LibUsbLibrary library;
    int exitCode = 0;
    {
        Morvek window(library);
        window.show();
        exitCode = app.exec();
    }
    return exitCode;
}
