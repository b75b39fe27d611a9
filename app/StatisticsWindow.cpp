/*
 * Shows the bus statistics as fixed-width text in a read-only window of its own. showStats() walks
 * the report's lines, gets the pattern for a line's kind from lineText(), puts the line's values
 * in place of %1, %2 and so on, and replaces the whole text at once. errorName() gives the
 * translated words for a kind of bus error. The timer sinceRefresh_ spaces out the refreshes, so a
 * caller that must have its figures shown passes `now`.
 */
#include "StatisticsWindow.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "BusStats.h"

namespace morvek {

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
    // The first call finds the timer not yet started and draws. A call 100 ms after a refresh
    // returns here and its figures are not kept, so the last ones of a capture need a call with
    // `now` set.
    if (!now && sinceRefresh_.isValid() && sinceRefresh_.elapsed() < RefreshMs) {
        return;
    }
    sinceRefresh_.start();
    // The figures of BusStats' summary, in the words of the interface's
    // language (in English, what morvek-cli stats prints).
    QString body;
    for (const BusStats::ReportLine& line : stats.reportLines()) {
        QString text = lineText(line);
        // arg() fills the lowest-numbered place left, so the values must come in the order of the
        // pattern's numbers: the first replaces %1, the next %2.
        for (size_t i = 0; i < line.values.size(); ++i) {
            // An error's name comes in the interface's words too.
            text = text.arg(line.line == BusStats::Line::BusErrorKind && i == 0
                                ? errorName(line.error)
                                : QString::fromStdString(line.values[i]));
        }
        body += text;
        body += QLatin1Char('\n');
    }
    text_->setPlainText(body);
}

QString StatisticsWindow::lineText(const BusStats::ReportLine& line) const
{
    using Line = BusStats::Line;
    // Without a default a compiler can warn of a kind of line that has no words here.
    switch (line.line) {
    case Line::Samples:
        return tr("samples: %1 (%2 s at %3 samples/s)");
    case Line::SamplesSeveralRates:
        return tr("time: %1 s (captures at several rates)");
    case Line::Transfers:
        return tr("transfers: %1");
    case Line::AddressHeader:
        // The translation keeps the columns of the rows below it.
        return tr("address  transfers       read    written    NACKs");
    case Line::AddressRow:
        // The row comes as one value with its columns already laid out, so there is nothing to
        // translate.
        return QStringLiteral("%1");
    case Line::SclRate:
        return tr("SCL rate: median %1, range %2 to %3");
    case Line::SclNone:
        return tr("SCL rate: no clock seen");
    case Line::Stretch:
        // The two escaped bytes are the micro sign in UTF-8; the "s" after them is no hex digit
        // and so ends the escape.
        return tr("longest clock stretch: %1 \xC2\xB5s (at %2 s)");
    case Line::StretchNone:
        return tr("longest clock stretch: none");
    case Line::BusErrors:
        return tr("bus errors: %1");
    case Line::BusErrorKind:
        return QStringLiteral("  %1: %2");
    case Line::BegunBefore:
        return tr("capture began inside a transfer: %1");
    case Line::CutByEnd:
        return tr("capture ended inside a transfer: %1");
    case Line::SamplesLost:
        return tr("samples lost: %1");
    case Line::SamplesMaybeLost:
        return tr("samples may have been lost: up to %1");
    case Line::Busy:
        // The last % has no digit after it, so arg() leaves it in the text.
        return tr("bus busy: %1 %");
    case Line::SmbusPec:
        return tr("SMBus PEC: %1 ok, %2 bad, %3 too short to hold one, %4 not checked (cut by "
                  "an error or the capture)");
    }
    return QString();
}

QString StatisticsWindow::errorName(BusError error) const
{
    switch (error) {
    case BusError::ByteCutByStart:
        return tr("byte cut by start");
    case BusError::ByteCutByStop:
        return tr("byte cut by stop");
    case BusError::NoStop:
        return tr("transfer without stop");
    case BusError::SdaStuckLow:
        return tr("SDA stuck low");
    case BusError::SclStuckLow:
        return tr("SCL stuck low");
    case BusError::None:
        break;
    }
    return QString::fromLatin1(busErrorName(error));
}

QString StatisticsWindow::text() const
{
    return text_->toPlainText();
}

} // namespace morvek
