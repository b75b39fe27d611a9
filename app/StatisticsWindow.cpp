/*
 * Renders bus statistics as read-only text, replacing the whole text on each refresh that the
 * elapsed timer lets through.
 */
#include "StatisticsWindow.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "BusStats.h"

namespace morvek {

// Qt::Window keeps this a separate top-level window even when a parent owns it.
StatisticsWindow::StatisticsWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("statisticsWindow"));
    setWindowTitle(tr("Statistics"));
    auto* layout = new QVBoxLayout(this);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("plainTextEditStatistics"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(text_);
    resize(520, 360);
}

void StatisticsWindow::showStats(const BusStats& stats, bool now)
{
    // The timer is invalid until the first refresh, so the first call passes. Skipped figures are
    // not kept: at 100 ms they are dropped, at 250 ms shown.
    if (!now && sinceRefresh_.isValid() && sinceRefresh_.elapsed() < RefreshMs) {
        return;
    }
    sinceRefresh_.start();
    // The figures are BusStats' own summary, as morvek-cli stats prints it.
    text_->setPlainText(QString::fromStdString(stats.report()));
}

QString StatisticsWindow::text() const
{
    return text_->toPlainText();
}

} // namespace morvek
