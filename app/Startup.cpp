#include "Startup.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include "FirmwareImage.h"

// The catalogue comes from a static library; naming its initialiser keeps the
// linker from dropping it.
static void initTranslationResource()
{
    Q_INIT_RESOURCE(morvek_translations_translations);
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

void setApplicationIdentity()
{
    // Qt 6 takes source texts as UTF-8 already, so no codec is set.
    QCoreApplication::setApplicationName(QStringLiteral("Morvek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVEK_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta Corporation"));
    QCoreApplication::setOrganizationDomain(QString());
}

} // namespace morvek
