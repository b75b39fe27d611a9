// The one place where the device library and the capture engine write
// diagnostics: one line per failure, in the category "morvek.usb", so that a
// user can silence or redirect them with QT_LOGGING_RULES.
#pragma once

#include <QLoggingCategory>
#include <QString>

namespace morvek {

inline const QLoggingCategory& usbLog()
{
    static const QLoggingCategory category("morvek.usb");
    return category;
}

inline void usbWarning(const QString& line)
{
    qCWarning(usbLog).noquote() << line;
}

} // namespace morvek
