// The product information dialog: maker, product, version, copyright, the
// maker's home page and the Qt licence notice. One instance lives as a child
// of the main window and is shown modelessly from Help, Product Info.
#pragma once

#include <QDialog>

#include "ui_FormProductInfo.h"

// The program's own addresses. The links written into the labels are only
// there to make the words clickable; these are what a click opens.
inline constexpr const char* MorvekHomePageUrl = "https://www.orvanta.example/software/morvek/";
inline constexpr const char* QtProjectUrl = "https://www.qt.io/";

class FormProductInfo : public QDialog
{
    Q_OBJECT
public:
    explicit FormProductInfo(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~FormProductInfo() override;

private slots:
    void labelQtLicense_linkActivated(const QString& link);
    void labelHomePage_linkActivated(const QString& link);

private:
    Ui::Dialog ui;
};
