/*
 * Fills the product information dialog once, when it is built, and opens a fixed web address when
 * one of its two links is clicked.
 */
#include "FormProductInfo.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

namespace {
// A fixed notice, the same in every language.
constexpr const char* CopyrightNotice =
    "Copyright (C) 2009 Orvanta Corporation. All rights reserved.";
} // namespace

FormProductInfo::FormProductInfo(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags)
{
    ui.setupUi(this);
    setWindowTitle(tr("Product Information"));
    // These names and the version are read only here, so the application must have set them before
    // the dialog is built.
    ui.labelProductName->setText(QCoreApplication::organizationName() + QLatin1Char(' ') +
                                 QCoreApplication::applicationName());
    ui.labelProductVersion->setText(tr("Version %1").arg(QCoreApplication::applicationVersion()));
    ui.labelProductCopyright->setText(QString::fromLatin1(CopyrightNotice));

    // QLabel emits linkActivated only while its openExternalLinks is off; switched on in the form,
    // it would open the label's own link instead.
    connect(ui.labelQtLicense, &QLabel::linkActivated, this,
            &FormProductInfo::labelQtLicense_linkActivated);
    connect(ui.labelHomePage, &QLabel::linkActivated, this,
            &FormProductInfo::labelHomePage_linkActivated);
}

FormProductInfo::~FormProductInfo() = default;

void FormProductInfo::labelQtLicense_linkActivated(const QString& /*link*/)
{
    // The desktop tells nobody when it has no browser; neither does the dialog.
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(QtProjectUrl)));
}

void FormProductInfo::labelHomePage_linkActivated(const QString& /*link*/)
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(MorvekHomePageUrl)));
}
