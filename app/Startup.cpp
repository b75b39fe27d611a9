#include "Startup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "FirmwareImage.h"

// The catalogue comes from a static library; naming its initialiser keeps the
// linker from dropping it.
static void initTranslationResource()
{
    Q_INIT_RESOURCE(morvek_translations_translations);
    Q_INIT_RESOURCE(morvek_icon);
}

namespace morvek {

void registerResources()
{
    static const bool once = (initTranslationResource(), registerFirmwareImage(), true);
    (void)once;
}

void installTranslation(QCoreApplication& app, QTranslator& translator)
{
    registerResources();
    (void)translator.load(QStringLiteral("morvek_") + QLocale::system().name(),
                          QStringLiteral(":/Morvek"));
    app.installTranslator(&translator);
}

void installQtTranslation(QCoreApplication& app, QTranslator& translator)
{
    if (translator.load(QStringLiteral("qtbase_") + QLocale::system().name(),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app.installTranslator(&translator);
    }
}

void setApplicationIdentity()
{
    // Qt 6 takes source texts as UTF-8 already, so no codec is set.
    QCoreApplication::setApplicationName(QStringLiteral("Morvek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVEK_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta Corporation"));
    QCoreApplication::setOrganizationDomain(QString());
    // The installed theme's icon first (the desktop entry names the same),
    // the embedded one where Morvek runs from its build folder.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        registerResources();
        QGuiApplication::setWindowIcon(QIcon::fromTheme(
            QStringLiteral("morvek"), QIcon(QStringLiteral(":/Morvek/morvek.svg"))));
    }
}

} // namespace morvek
