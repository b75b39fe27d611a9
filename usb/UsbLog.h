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

// The line for a probe that the user may not open: the cause and the fix.
inline QString accessDeniedText(const QString& probe)
{
    return QStringLiteral("Permission denied for %1. The udev rule 60-morvek.rules is missing: "
                          "the morvek package installs it; from a build folder, sudo cmake "
                          "--install <build folder>, then sudo udevadm control --reload-rules && "
                          "sudo udevadm trigger. Then plug the probe in again.")
        .arg(probe);
}

} // namespace morvek
