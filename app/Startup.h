// Process-wide start-up shared by morvek, morvek-demo and the tests.
#pragma once

class QCoreApplication;
class QTranslator;

namespace morvek {

// Makes sure the embedded tree ":/Morvek" (firmware image and translation
// catalogue) is registered; safe to call more than once.
void registerResources();

// Loads "morvek_<system locale>" from ":/Morvek" into `translator`, with Qt's
// usual fall-back (ja_JP finds morvek_ja), and installs it whether or not a
// catalogue was found: without one every text stays in English.
void installTranslation(QCoreApplication& app, QTranslator& translator);

// Qt's own texts (file dialogs, message box buttons, the context menu) in
// the system's language, from Qt's catalogue "qtbase_<system locale>" in Qt's
// translations folder (Debian's qt6-translations-l10n), installed beside
// ours. Without one for the language Qt's texts stay in English.
void installQtTranslation(QCoreApplication& app, QTranslator& translator);

// The application's name, version and organisation, as the product dialog
// and the window title read them back from the application object, and (in
// a GUI application) its window icon.
void setApplicationIdentity();

} // namespace morvek
