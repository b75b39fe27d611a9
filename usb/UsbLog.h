// The one place where the device library and the capture engine write
// diagnostics: one line per failure, in the category "morvek.usb", so that a
// user can silence or redirect them with QT_LOGGING_RULES.
#pragma once

#include <QLoggingCategory>
#include <QString>

namespace morvek {

inline const QLoggingCategory& usbLog()
{
    // Debug lines (what libusb could not do on a machine without USB) stay
    // quiet unless asked for; warnings are shown.
    static const QLoggingCategory category("morvek.usb", QtInfoMsg);
    return category;
}

inline void usbWarning(const QString& line)
{
    qCWarning(usbLog).noquote() << line;
}

} // namespace morvek
