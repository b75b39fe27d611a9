// morvek: the main window on the probes that libusb finds. No options.
#include <QApplication>
#include <QTranslator>

#include "LibUsbLibrary.h"
#include "Morvek.h"
#include "Startup.h"

int main(int argc, char* argv[])
{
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
