#include "Morvek.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QProgressDialog>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cmath>

#include "CaptureEvents.h"
#include "CaptureRates.h"
#include "DevicesPane.h"
#include "EventsSnapshot.h"
#include "FindBar.h"
#include "FirmwareImage.h"
#include "FormProductInfo.h"
#include "LogDocument.h"
#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogFileSaver.h"
#include "LogFileStream.h"
#include "LogRecorder.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "RawRecorder.h"
#include "SampleSave.h"
#include "SampleSaveJob.h"
#include "Startup.h"
#include "StatisticsWindow.h"
#include "TriggerPane.h"
#include "WaveformView.h"
#include "WindowFeed.h"
#include "WindowSamples.h"

namespace {

const QColor LightGreen(144, 238, 144, 255);
const QColor Red(Qt::red);

constexpr const char* UriListFormat = "text/uri-list";
constexpr int PinCount = 8;

} // namespace

Morvek::Morvek(morvek::UsbLibrary& library, QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), library_(library)
{
    ui_.setupUi(this);

    // Before the product dialog, which shows the identity.
    morvek::setApplicationIdentity();
    setWindowTitle(QCoreApplication::applicationName() + QLatin1Char('-') +
                   QCoreApplication::applicationVersion());

    createPinChoices();
    fileName_ = QStringLiteral("Morvek_result.txt");
    formProductInfo_ = new FormProductInfo(this);
    createMenuActions();
    setAcceptDrops(true);
    setUpLogFiles();
    setUpEvents();
    connectControls();
    createCaptureDevice();
    QWidget* deviceSelector = createDeviceSelector();
    createStatusLabels();
    createEmptyLogNote();

    listingDevice_ = library_.createDevice();
    updateDeviceList();
    // The USB layer's arrival and removal notification.
    connect(&library_, &morvek::UsbLibrary::devicesChanged, this, &Morvek::library_devicesChanged);

    ui_.mainToolBar->addWidget(deviceSelector);
    styleLog();
}

void Morvek::createPinChoices()
{
    // Before the selectors are connected, so no slot runs for these.
    for (int pin = 0; pin < PinCount; ++pin) {
        const QString name = QStringLiteral("FD%1").arg(pin);
        ui_.comboBoxSelectSDA->addItem(name);
        ui_.comboBoxSelectSCL->addItem(name);
    }
    ui_.comboBoxSelectSDA->setCurrentIndex(0);
    ui_.comboBoxSelectSCL->setCurrentIndex(1);
}

void Morvek::createMenuActions()
{
    connect(ui_.actionOpen, &QAction::triggered, this, &Morvek::actionOpen_triggered);
    connect(ui_.actionSave, &QAction::triggered, this, &Morvek::actionSave_triggered);
    connect(ui_.actionAbout_Qt, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(ui_.actionProduct_Info, &QAction::triggered, formProductInfo_, &QWidget::show);

    // The usual keys of a desktop program. Save as takes Ctrl+S: it is the
    // only way to save.
    ui_.actionOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    ui_.actionSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    actionQuit_ = new QAction(tr("Quit(&Q)"), this);
    actionQuit_->setObjectName(QStringLiteral("actionQuit"));
    // Written out: not every platform theme has a key for Quit.
    actionQuit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    actionQuit_->setMenuRole(QAction::QuitRole);
    // close() asks about an unsaved log; the last window closed ends the program.
    connect(actionQuit_, &QAction::triggered, this, &QWidget::close);
}

void Morvek::connectControls()
{
    connect(ui_.pushButtonClearLog, &QPushButton::clicked, this,
            &Morvek::pushButtonClearLog_clicked);
    connect(ui_.pushButtonStart, &QPushButton::toggled, this, &Morvek::pushButtonStart_toggled);
    connect(&thread_, &morvek::Thread::started, this, &Morvek::thread_started);
    connect(&thread_, &morvek::Thread::result, this, &Morvek::thread_result);
    connect(&thread_, &QThread::finished, this, &Morvek::thread_finished);
    connect(&thread_, &morvek::Thread::terminated, this, &Morvek::thread_terminated);
    connect(&thread_, &morvek::Thread::busHealth, this, &Morvek::thread_busHealth);
    connect(ui_.checkBoxWordWrap, &QCheckBox::toggled, this, &Morvek::checkBoxWordWrap_toggled);
    connect(ui_.comboBoxSelectSDA, &QComboBox::currentIndexChanged, this,
            &Morvek::comboBoxSelect_currentIndexChanged);
    connect(ui_.comboBoxSelectSCL, &QComboBox::currentIndexChanged, this,
            &Morvek::comboBoxSelect_currentIndexChanged);
    connect(ui_.textEdit, &LogView::textEdited, this, &Morvek::textEdit_textChanged);
    connect(ui_.textEdit, &LogView::textAppended, this, &Morvek::textEdit_textChanged);
}

void Morvek::createCaptureDevice()
{
    captureDevice_ = library_.createDevice();
    thread_.deviceObject = captureDevice_.get();
    thread_.setFirmwareImage(morvek::firmwareImage());
    thread_.setGpifImage(morvek::firmwareImage(morvek::GpifFirmwareImagePath));
}

QWidget* Morvek::createDeviceSelector()
{
    auto* deviceSelector = new QWidget(this);
    deviceSelector->setObjectName(QStringLiteral("widgetDevice"));
    auto* deviceLayout = new QHBoxLayout(deviceSelector);
    deviceLayout->setSpacing(2);
    deviceLayout->setContentsMargins(2, 2, 2, 2);
    auto* labelDevices = new QLabel(tr("Devices"), deviceSelector);
    labelDevices->setObjectName(QStringLiteral("labelDevices"));
    labelDevices->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    comboBoxDevice_ = new QComboBox(deviceSelector);
    comboBoxDevice_->setObjectName(QStringLiteral("comboBoxDevice"));
    comboBoxDevice_->setMinimumSize(350, 0);
    deviceLayout->addWidget(labelDevices, 0);
    deviceLayout->addWidget(comboBoxDevice_, 0);
    // The probe's rates, slowest first: its own 923 kS/s loop (the default),
    // then the waveform engine's, each item with its setting.
    auto* labelRate = new QLabel(tr("Rate"), deviceSelector);
    labelRate->setObjectName(QStringLiteral("labelRate"));
    comboBoxRate_ = new QComboBox(deviceSelector);
    comboBoxRate_->setObjectName(QStringLiteral("comboBoxRate"));
    for (const morvek::probe::CaptureRate& rate : morvek::probe::CaptureRates) {
        const double hz = morvek::probe::captureRateHz(rate.periods);
        comboBoxRate_->addItem(QString::fromStdString(morvek::BusHealth::rateName(hz)),
                               int(rate.periods));
    }
    comboBoxRate_->setToolTip(tr("Samples a second. Rates above 923 kS/s load the probe's "
                                 "second firmware and need a high-speed USB port."));
    deviceLayout->addWidget(labelRate, 0);
    deviceLayout->addWidget(comboBoxRate_, 0);
    return deviceSelector;
}

void Morvek::createStatusLabels()
{
    labelPinWarning_ = new QLabel(this);
    labelPinWarning_->setObjectName(QStringLiteral("labelPinWarning"));
    statusBar()->addPermanentWidget(labelPinWarning_);
    labelPinWarning_->hide();
    labelLost_ = new QLabel(this);
    labelLost_->setObjectName(QStringLiteral("labelLost"));
    statusBar()->addPermanentWidget(labelLost_);
    labelLost_->hide();
}

void Morvek::createEmptyLogNote()
{
    // Over the empty log while no probe is attached; the commands can be
    // selected and copied.
    labelEmptyLog_ = new QLabel(ui_.textEdit->viewport());
    labelEmptyLog_->setObjectName(QStringLiteral("labelEmptyLog"));
    labelEmptyLog_->setWordWrap(true);
    labelEmptyLog_->setTextFormat(Qt::PlainText);
    labelEmptyLog_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labelEmptyLog_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelEmptyLog_->setText(
        tr("No probe is attached.\n\n"
           "Plug a probe in: it shows up under Devices.\n\n"
           "If Start then reports \"Permission denied\", the udev rule that lets you open "
           "the probe is missing. The morvek package installs it (sudo apt install "
           "./morvek_*.deb); from a build folder:\n"
           "    sudo cmake --install <build folder>\n"
           "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
           "Then plug the probe in again.\n\n"
           "No probe at hand? Try morvek-demo: this window with an emulated probe and "
           "generated traffic."));
    labelEmptyLog_->hide();
    ui_.textEdit->viewport()->installEventFilter(this);
}

void Morvek::styleLog()
{
    // The log stays editable but looks like a read-only field.
    QPalette logPalette = ui_.textEdit->palette();
    logPalette.setBrush(QPalette::Base,
                        QBrush(logPalette.color(QPalette::Disabled, QPalette::Base)));
    ui_.textEdit->setPalette(logPalette);
    // The view keeps no undo stack: Ctrl+Z would take captured traffic out
    // of the log, and the stack would grow for the whole capture.

    // The form asks for the Japanese Windows Gothic face; where it is missing
    // the system's monospace face keeps the hex columns aligned.
    QFont logFont = ui_.textEdit->font();
    QStringList families = logFont.families();
    families.append(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    logFont.setFamilies(families);
    logFont.setStyleHint(QFont::Monospace);
    logFont.setFixedPitch(true);
    ui_.textEdit->setFont(logFont);
}

// The window's state kept between runs, in the user's settings file.
static const QString SettingsOwner = QStringLiteral("Morvek");
static const QString SettingsName = QStringLiteral("Morvek");
static const QString WaveformShown = QStringLiteral("waveform/shown");
static const QString WaveformAllPins = QStringLiteral("waveform/allPins");
static const QString WaveformTimeOfDay = QStringLiteral("waveform/timeOfDay");
static const QString DevicesShown = QStringLiteral("devices/shown");
static const QString TriggerShown = QStringLiteral("trigger/shown");
static const QString SamplesDiskLimit = QStringLiteral("samples/diskLimit");
static const QString SmbusChecked = QStringLiteral("view/smbus");

Morvek::~Morvek()
{
    disconnect(&library_, nullptr, this, nullptr);
    // The capture thread reads through captureDevice_ until its run ends.
    // Every step of its stop has a deadline, so closing the window waits at
    // most that long whatever the probe does.
    if (!thread_.stopAndWait()) {
        // Not seen: deleting the device under a running thread would crash,
        // so the window waits on rather than lose the probe's reset.
        qWarning("Morvek: the capture did not stop in time; waiting for it");
        thread_.wait();
    }
    thread_.removeConsumer(eventsFeed_);
    thread_.removeConsumer(rawFeed_);
    thread_.removeConsumer(samplesFeed_);
    thread_.removeConsumer(&triggerPane_->consumer());
    // Hidden by the user, not by the window's own going.
    QSettings settings(SettingsOwner, SettingsName);
    settings.setValue(WaveformShown, !dockWaveform_->isHidden());
    settings.setValue(WaveformAllPins, waveform_->allPins());
    settings.setValue(WaveformTimeOfDay, waveform_->timeOfDay());
    settings.setValue(DevicesShown, !dockDevices_->isHidden());
    settings.setValue(TriggerShown, !dockTrigger_->isHidden());
    triggerPane_->saveSettings(settings);
    devicesPane_->saveSettings(settings);
    thread_.deviceObject = nullptr;
    captureDevice_.reset();
    listingDevice_.reset();
}

QString Morvek::askOpenFileName(const QString& start, const QString& filter)
{
    return QFileDialog::getOpenFileName(this, QString(), start, filter);
}

QString Morvek::askSaveFileName(const QString& start, const QString& filter)
{
    return QFileDialog::getSaveFileName(this, QString(), start, filter);
}

QString Morvek::askSaveLogFileName(const QString& start, const QStringList& filters, int& chosen)
{
    QString selected = filters.value(chosen);
    const QString path = QFileDialog::getSaveFileName(
        this, QString(), start, filters.join(QStringLiteral(";;")), &selected);
    chosen = qMax(0, int(filters.indexOf(selected)));
    return path;
}

void Morvek::showFileError(const QString& title, const QString& text)
{
    QMessageBox::critical(this, title, text, QMessageBox::Ok);
}

bool Morvek::askSampleRate(const QString& name, bool recorded, double& rate)
{
    bool ok = false;
    const QString label = recorded ? tr("Samples a second of %1 (as recorded beside it):")
                                   : tr("Samples a second of %1:");
    const double chosen = QInputDialog::getDouble(this, tr("Open Raw Samples"), label.arg(name),
                                                  rate, 1, 1e9, 3, &ok);
    if (ok) {
        rate = chosen;
    }
    return ok;
}

bool Morvek::askDiskLimit(qint64& bytes)
{
    bool ok = false;
    const int gigabytes = QInputDialog::getInt(
        this, tr("Disk Limit for Samples"),
        tr("Gigabytes of disk the waveform's samples may take (past it the oldest go):"),
        int(bytes >> 30), 0, 1 << 20, 1, &ok);
    if (ok) {
        bytes = qint64(gigabytes) << 30;
    }
    return ok;
}

void Morvek::showReadError(const QString& reason)
{
    showFileError(tr("File Open Error"), tr("Cannot open file for reading: %1").arg(reason));
}

void Morvek::showWriteError(const QString& reason)
{
    showFileError(tr("File Open Error"), tr("Cannot open file for writing: %1").arg(reason));
}

bool Morvek::captureRunning() const
{
    return state_ == CaptureState::Opening || state_ == CaptureState::Capturing ||
           state_ == CaptureState::Stopping;
}

void Morvek::updateDeviceList()
{
    const QString previous = comboBoxDevice_->currentText();
    comboBoxDevice_->clear();
    for (int index = 0; index < listingDevice_->deviceCount(); ++index) {
        // A probe that does not open is still listed, with whatever the
        // device object then holds.
        (void)listingDevice_->open(index);
        comboBoxDevice_->addItem(QString::fromStdString(listingDevice_->name()) +
                                 QStringLiteral(" - [") +
                                 QString::number(listingDevice_->usbAddress()) + QLatin1Char(']'));
    }
    listingDevice_->close();

    if (comboBoxDevice_->count() > 0) {
        const int kept = previous.isEmpty() ? -1 : comboBoxDevice_->findText(previous);
        comboBoxDevice_->setCurrentIndex(kept >= 0 ? kept : 0);
        setStatus(tr("Ready."), LightGreen);
    } else {
        comboBoxDevice_->setCurrentIndex(-1);
        setStatus(tr("No Device Found."), Red);
    }
    // While a capture is being opened the Start button belongs to it (it is
    // the way to cancel); the capture's end sets it.
    if (!captureRunning()) {
        showListedProbes();
    }
}

void Morvek::library_devicesChanged()
{
    if (comboBoxDevice_->isEnabled()) {
        updateDeviceList();
    } else {
        deviceChangePending_ = true;
    }
}

void Morvek::setStatus(const QString& text, const QColor& colour)
{
    // One reading of the clock, so the line cannot straddle midnight.
    const QDateTime now = QDateTime::currentDateTime();
    ui_.labelInfo->setText(now.toString(QStringLiteral("yyyy.MM.dd.")) +
                           now.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('\n') + text);
    QPalette palette = ui_.labelInfo->palette();
    palette.setColor(QPalette::Window, colour);
    ui_.labelInfo->setPalette(palette);
    ui_.labelInfo->repaint();
    statusBar()->clearMessage();
}

void Morvek::showFailure()
{
    statusBar()->showMessage(thread_.failureText());
}

void Morvek::showListedProbes()
{
    const bool listed = comboBoxDevice_->count() > 0;
    state_ = listed ? CaptureState::Idle : CaptureState::NoProbe;
    ui_.pushButtonStart->setEnabled(listed);
    updateEmptyLogNote();
}

void Morvek::beginCapture(int deviceIndex)
{
    state_ = CaptureState::Opening;
    setStatus(tr("OK."), LightGreen);
    ui_.pushButtonStart->setText(tr("Please Wait..."));
    // The first block is decoded with the pins shown, not with whatever the
    // thread held from before.
    comboBoxSelect_currentIndexChanged();
    comboBoxRate_->setEnabled(false);
    const auto periods = static_cast<uint16_t>(comboBoxRate_->currentData().toInt());
    thread_.setGpifPeriods(periods);
    const double rate = morvek::probe::captureRateHz(periods);
    // The kept events stay, each capture with its own rate.
    events_->setSampleRate(rate);
    // Their file follows the log's folder and keeps the same space free.
    const morvek::LogStore::Options& storeOptions = logText_->storeOptions();
    events_->setSpillFolder(storeOptions.tempFolder);
    events_->setSpillFloor(storeOptions.diskFloor);
    // A log held in memory by the last capture goes to the disk now if it
    // can, so that a capture started after space was freed is not stopped
    // at its first block.
    logText_->store().spillAgain();
    if (annotations_ != nullptr) {
        annotations_->store().spillAgain();
    }
    spillHeldShown_ = false;
    // A failed open is reported by the thread, which finds the device closed.
    (void)captureDevice_->open(deviceIndex);
    // Not start(): a stop left over from the end of the last capture would
    // end this one before its first block.
    thread_.startCapture(QThread::InheritPriority);
}

void Morvek::captureStarted()
{
    // A stop asked for while opening stays asked for; the button still shows
    // that the probe got as far as streaming.
    if (state_ == CaptureState::Opening) {
        state_ = CaptureState::Capturing;
    }
    QPalette palette = ui_.pushButtonStart->palette();
    palette.setColor(QPalette::Window, LightGreen);
    ui_.pushButtonStart->setPalette(palette);
    ui_.pushButtonStart->setText(tr("Running..."));
    setStatus(tr("OK."), LightGreen);
    comboBoxDevice_->setEnabled(false);
    comboBoxSelect_currentIndexChanged();
    showLosses();
}

void Morvek::showLosses()
{
    QString text = tr("Samples lost: %1").arg(thread_.samplesLost());
    if (const uint64_t places = thread_.placesMaybeLost(); places > 0) {
        text += tr("; may have been lost at %1 places").arg(places);
    }
    labelLost_->setText(text);
    labelLost_->show();
}

void Morvek::beginStop()
{
    state_ = CaptureState::Stopping;
    ui_.pushButtonStart->setText(tr("Canceled..."));
    ui_.pushButtonStart->setEnabled(false);
    ui_.pushButtonStart->repaint();
    thread_.requestStop();
}

void Morvek::endCapture()
{
    const bool failed = !thread_.failureText().isEmpty();
    showNewEvents(events_->finishCapture());
    showLosses();
    statistics_->showStats(events_->stats(), /*now=*/true);
    ui_.pushButtonStart->setText(tr("Start"));
    // At rest before the button is released, so that its toggled(false)
    // finds nothing to stop. A probe that left while the capture was being
    // opened leaves nothing to start.
    showListedProbes();
    ui_.pushButtonStart->setChecked(false);
    comboBoxDevice_->setEnabled(true);
    comboBoxRate_->setEnabled(true);
    if (deviceChangePending_) {
        deviceChangePending_ = false;
        updateDeviceList();
        if (failed) {
            // The refresh's status must not wipe out the failure (this is how
            // an unplugged probe ends a capture). With a probe still listed
            // the label goes on saying "Error": a green "Ready." would hide
            // that the capture ended. With none left "No Device Found." (red
            // as well) stays, since it also tells why Start is disabled. The
            // reason stays in the status bar in both cases.
            if (comboBoxDevice_->count() > 0) {
                setStatus(tr("Error"), Red);
            }
            showFailure();
        }
    }
    if (failed && state_ == CaptureState::Idle) {
        state_ = CaptureState::Failed;
    }
}

void Morvek::pushButtonStart_toggled(bool checked)
{
    if (checked) {
        if (captureRunning() || thread_.isRunning()) {
            return;
        }
        const int index = comboBoxDevice_->currentIndex();
        if (index < 0) {
            // Start is disabled without a probe; a programmatic toggle lands here.
            ui_.pushButtonStart->setChecked(false);
            return;
        }
        beginCapture(index);
    } else if (state_ == CaptureState::Opening || state_ == CaptureState::Capturing) {
        beginStop();
    }
}

void Morvek::thread_started()
{
    if (state_ == CaptureState::Opening || state_ == CaptureState::Stopping) {
        captureStarted();
    }
}

void Morvek::thread_result(QString val, double time)
{
    // At the end whatever the user's cursor does; the view follows it while
    // it is at the bottom. While the annotations are shown, the log text goes
    // on growing out of sight.
    logText_->appendCaptured(val.toUtf8());
    recorder_->record(val);
    // The block's samples and events came before its text.
    waveform_->dataChanged();
    watchSpillSpace();
    showLosses();
    // Truncated toward zero; the bar itself ignores values outside 0..100.
    // Figures no int can hold (or NaN) are left out before the conversion.
    if (std::isfinite(time) && time > double(INT_MIN) && time < double(INT_MAX)) {
        // QProgressBar repaints at once when the shown figure changes, a
        // few milliseconds inside the block's append (the first paint most
        // of all); with updates held it is only scheduled, and drawn with
        // the rest of the window.
        const int value = static_cast<int>(time);
        if (value != ui_.progressBarCpu->value()) {
            ui_.progressBarCpu->setUpdatesEnabled(false);
            ui_.progressBarCpu->setValue(value);
            ui_.progressBarCpu->setUpdatesEnabled(true);
        }
    }
}

void Morvek::thread_finished()
{
    // A thread that runs again has started a capture since the run that sent
    // this: that run was ended at its terminated(), and ending it again would
    // release the button of the new capture and stop it.
    if (thread_.isRunning() || !captureRunning()) {
        return;
    }
    endCapture();
}

void Morvek::thread_terminated()
{
    setStatus(tr("Error"), Red);
    // The reason, for the person in front of the window.
    showFailure();
    // While the run is still ending, its finished() ends it, so that a Start
    // pressed in between is not swallowed. A thread already past its run has
    // its finished() queued or about to be: the run ends here, and that
    // finished() finds it ended.
    if (!thread_.isRunning() && captureRunning()) {
        endCapture();
    }
}

void Morvek::thread_busHealth(morvek::BusHealth::Report report)
{
    // The thread tells each finding once per capture; it stays in the status
    // bar until the next message there.
    using morvek::BusHealth;
    const QString rate = QString::fromStdString(BusHealth::rateName(report.sampleRate));
    QString text;
    switch (report.finding) {
    case BusHealth::Finding::None:
        return;
    case BusHealth::Finding::BusTooFast:
        text = report.advisedRate > 0
                   ? tr("the bus is too fast for %1: choose %2 or more")
                         .arg(rate, QString::fromStdString(BusHealth::rateName(report.advisedRate)))
                   : tr("the bus is too fast for %1").arg(rate);
        break;
    case BusHealth::Finding::NoTransfers: {
        const QString pins = QString::fromStdString(BusHealth::pinNames(report.togglingPins));
        text = report.swapped
                   ? tr("no I2C transfers on SDA FD%1 and SCL FD%2; pins that toggle: %3 (are "
                        "SDA and SCL swapped?)")
                         .arg(report.sdaBit)
                         .arg(report.sclBit)
                         .arg(pins)
                   : tr("no I2C transfers on SDA FD%1 and SCL FD%2; pins that toggle: %3")
                         .arg(report.sdaBit)
                         .arg(report.sclBit)
                         .arg(pins);
        break;
    }
    }
    statusBar()->showMessage(text);
}

void Morvek::checkBoxWordWrap_toggled(bool checked)
{
    ui_.textEdit->setLineWrapMode(checked ? LogView::WidgetWidth : LogView::NoWrap);
}

void Morvek::comboBoxSelect_currentIndexChanged()
{
    const int sda = ui_.comboBoxSelectSDA->currentIndex();
    const int scl = ui_.comboBoxSelectSCL->currentIndex();
    if (sda >= 0) {
        thread_.sdaBit.store(sda);
    }
    if (scl >= 0) {
        thread_.sclBit.store(scl);
    }
    updatePinWarning();
}

void Morvek::updatePinWarning()
{
    const int sda = ui_.comboBoxSelectSDA->currentIndex();
    const bool same = sda >= 0 && sda == ui_.comboBoxSelectSCL->currentIndex();
    if (same) {
        labelPinWarning_->setText(
            tr("Warning: SDA and SCL are the same pin (FD%1); nothing can be decoded.").arg(sda));
    }
    labelPinWarning_->setVisible(same);
}

void Morvek::updateEmptyLogNote()
{
    const bool shown = state_ == CaptureState::NoProbe && ui_.textEdit->store().isEmpty();
    if (shown) {
        const QRect area = ui_.textEdit->viewport()->rect().adjusted(12, 12, -12, -12);
        labelEmptyLog_->setGeometry(
            area.x(), area.y(), area.width(),
            qMin(area.height(), labelEmptyLog_->heightForWidth(area.width())));
    }
    labelEmptyLog_->setVisible(shown);
}

bool Morvek::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui_.textEdit->viewport() && event->type() == QEvent::Resize) {
        updateEmptyLogNote();
    }
    // A click on a line of the log shows its transfer in the waveform: the
    // press has put the cursor on it.
    if (watched == ui_.textEdit->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && waveform_->isVisible()) {
        showLogLineInWaveform(ui_.textEdit->store().lineOf(ui_.textEdit->cursorPosition()));
    }
    return QMainWindow::eventFilter(watched, event);
}

void Morvek::textEdit_textChanged()
{
    updateEmptyLogNote();
}

bool Morvek::logUnsaved() const
{
    // A log being recorded is on the disk as it arrives, all but what was
    // typed, pasted or opened into it meanwhile.
    const bool recorded = recorder_->isRecording() && !editedWhileRecording_;
    return logText_->isModified() && !logText_->store().isEmpty() && !recorded;
}

void Morvek::setLogSaved()
{
    editedWhileRecording_ = false;
    logText_->setModified(false);
}

QMessageBox::StandardButton Morvek::askToSaveLog()
{
    QMessageBox box(QMessageBox::Warning, tr("Unsaved Log"),
                    tr("The log holds text that has not been saved."),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setInformativeText(tr("Do you want to save it first?"));
    box.setDefaultButton(QMessageBox::Save);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool Morvek::mayLetLogGo()
{
    if (!logUnsaved()) {
        return true;
    }
    switch (askToSaveLog()) {
    case QMessageBox::Save:
        return saveLogAs();
    case QMessageBox::Discard:
        return true;
    default:
        return false;
    }
}

void Morvek::closeEvent(QCloseEvent* event)
{
    if (!mayLetLogGo()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void Morvek::pushButtonClearLog_clicked()
{
    if (!mayLetLogGo()) {
        return;
    }
    // A file still loading would go on filling the events, samples and
    // devices that are about to be cleared, and its text would come back.
    loader_->cancel();
    showLogText();
    ui_.textEdit->clear();
    samples_->clear();
    forgetEvents();
    setLogSaved();
}

void Morvek::actionOpen_triggered()
{
    if (!mayLetLogGo()) {
        return;
    }
    const QString path = askOpenFileName(fileName_, tr("txt files (*.txt)"));
    if (path.isEmpty()) {
        return;
    }
    fileName_ = path;
    // Let the dialog vanish and the window repaint before a long read.
    QCoreApplication::processEvents();
    openFile(path);
}

void Morvek::actionSave_triggered()
{
    (void)saveLogAs();
}

bool Morvek::saveLogAs()
{
    // The log text first: it is what Save as has always written.
    const QStringList filters = {tr("txt files (*.txt)"), tr("Annotated text (*.txt)"),
                                 tr("CSV files (*.csv)"), tr("pcap files (*.pcap)")};
    int chosen = 0;
    const QString path = askSaveLogFileName(fileName_, filters, chosen);
    if (path.isEmpty()) {
        return false;
    }
    fileName_ = path;
    QCoreApplication::processEvents();
    const auto type = static_cast<SaveType>(qBound(0, chosen, int(filters.size()) - 1));
    return type == SaveType::LogText ? saveFile(path) : saveEvents(path, type);
}

bool Morvek::saveEvents(const QString& path, SaveType type)
{
    const morvek::OutputFormat format = type == SaveType::Annotated
                                            ? morvek::OutputFormat::Annotated
                                        : type == SaveType::Csv ? morvek::OutputFormat::Csv
                                                                : morvek::OutputFormat::Pcap;
    // The log text itself is still unsaved: only the events went out.
    return saveWith(path, morvek::EventsSnapshot::saveJob(events_->snapshot(), format));
}

void Morvek::setUpEvents()
{
    events_ = std::make_unique<morvek::CaptureEvents>(morvek::probe::SampleRateHz);
    eventsFeed_ = new morvek::WindowFeed(eventsConsumer_, morvek::WindowFeed::Takes::Events, this);
    thread_.addConsumer(eventsFeed_);
    raw_ = std::make_unique<morvek::RawRecorder>();
    raw_->failed = [this](const QString& reason) { rawRecordingFailed(reason); };
    rawFeed_ = new morvek::WindowFeed(*raw_, morvek::WindowFeed::Takes::SamplesWhileWanted, this);
    thread_.addConsumer(rawFeed_);
    samples_ = std::make_unique<morvek::WindowSamples>();
    samplesFeed_ = new morvek::WindowFeed(*samples_, morvek::WindowFeed::Takes::Samples, this);
    thread_.addConsumer(samplesFeed_);
    statistics_ = new morvek::StatisticsWindow(this);
    statistics_->showStats(events_->stats(), /*now=*/true);

    QMenu* menuView = new QMenu(tr("View(&V)"), this);
    menuView->setObjectName(QStringLiteral("menuView"));
    actionAnnotations_ = menuView->addAction(tr("Annotations"));
    actionAnnotations_->setObjectName(QStringLiteral("actionAnnotations"));
    actionAnnotations_->setCheckable(true);
    connect(actionAnnotations_, &QAction::toggled, this, &Morvek::actionAnnotations_toggled);
    actionStatistics_ = menuView->addAction(tr("Statistics"));
    actionStatistics_->setObjectName(QStringLiteral("actionStatistics"));
    connect(actionStatistics_, &QAction::triggered, this, &Morvek::actionStatistics_triggered);
    // Each transfer's last byte checked as its PEC in the annotated view and
    // counted in the statistics.
    actionSmbus_ = menuView->addAction(tr("SMBus PEC"));
    actionSmbus_->setObjectName(QStringLiteral("actionSmbus"));
    actionSmbus_->setCheckable(true);
    actionSmbus_->setChecked(QSettings(SettingsOwner, SettingsName).value(SmbusChecked).toBool());
    events_->setSmbus(actionSmbus_->isChecked());
    connect(actionSmbus_, &QAction::toggled, this, &Morvek::actionSmbus_toggled);
    menuBar()->insertMenu(ui_.menuHelp_H->menuAction(), menuView);
    createWaveform(menuView);
    createDevicesPane(menuView);
    createTriggerPane(menuView);

    actionRecordRaw_ = new QAction(tr("Record raw samples to..."), this);
    actionRecordRaw_->setObjectName(QStringLiteral("actionRecordRaw"));
    actionRecordRaw_->setCheckable(true);
    connect(actionRecordRaw_, &QAction::toggled, this, &Morvek::actionRecordRaw_toggled);
    const QList<QAction*> items = ui_.menuFile_F->actions();
    const qsizetype record = items.indexOf(actionRecord_);
    QAction* afterRecord = record >= 0 && record + 1 < items.size() ? items[record + 1] : nullptr;
    ui_.menuFile_F->insertAction(afterRecord, actionRecordRaw_);

    // The samples' own Open and Save as, beside Record raw samples.
    actionOpenRaw_ = new QAction(tr("Open raw samples..."), this);
    actionOpenRaw_->setObjectName(QStringLiteral("actionOpenRaw"));
    connect(actionOpenRaw_, &QAction::triggered, this, &Morvek::actionOpenRaw_triggered);
    actionSaveRaw_ = new QAction(tr("Save raw samples as..."), this);
    actionSaveRaw_->setObjectName(QStringLiteral("actionSaveRaw"));
    connect(actionSaveRaw_, &QAction::triggered, this, &Morvek::actionSaveRaw_triggered);
    ui_.menuFile_F->insertAction(afterRecord, actionOpenRaw_);
    ui_.menuFile_F->insertAction(afterRecord, actionSaveRaw_);

    actionDiskLimit_ = menuView->addAction(tr("Disk limit for samples..."));
    actionDiskLimit_->setObjectName(QStringLiteral("actionDiskLimit"));
    connect(actionDiskLimit_, &QAction::triggered, this, &Morvek::actionDiskLimit_triggered);
    const qint64 limit = QSettings(SettingsOwner, SettingsName)
                             .value(SamplesDiskLimit, qint64(samples_->store().diskLimit()))
                             .toLongLong();
    samples_->store().setDiskLimit(std::max<qint64>(limit, 0));
}

void Morvek::createWaveform(QMenu* menuView)
{
    waveform_ = new WaveformView(samples_->store(), *events_, this);
    waveform_->setObjectName(QStringLiteral("waveform"));
    auto* dock = new QDockWidget(tr("Waveform"), this);
    dock->setObjectName(QStringLiteral("dockWaveform"));
    dock->setWidget(waveform_);
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    QAction* action = dock->toggleViewAction();
    action->setText(tr("Waveform"));
    action->setObjectName(QStringLiteral("actionWaveform"));
    menuView->addAction(action);
    menuView->addAction(waveform_->actionAllPins());
    menuView->addAction(waveform_->actionTimeOfDay());
    // Shown or not as it was when the window last went (~Morvek).
    const QSettings settings(SettingsOwner, SettingsName);
    dock->setVisible(settings.value(WaveformShown, false).toBool());
    waveform_->setAllPins(settings.value(WaveformAllPins, false).toBool());
    waveform_->setTimeOfDay(settings.value(WaveformTimeOfDay, false).toBool());
    dockWaveform_ = dock;
    connect(waveform_, &WaveformView::transferClicked, this, &Morvek::waveform_transferClicked);
    // Shown from the menu, the pane takes the keys.
    connect(action, &QAction::triggered, this, [this](bool shown) {
        if (shown) {
            waveform_->setFocus(Qt::ShortcutFocusReason);
        }
    });
    // The find bar's current match, as a click on its line would.
    connect(ui_.textEdit->findBar(), &morvek::FindBar::matchFound, this, [this](qint64 start) {
        if (waveform_->isVisible()) {
            showLogLineInWaveform(ui_.textEdit->store().lineOf(start));
        }
    });
}

void Morvek::createDevicesPane(QMenu* menuView)
{
    devicesPane_ = new morvek::DevicesPane(*events_, this);
    devicesPane_->setObjectName(QStringLiteral("devicesPane"));
    auto* dock = new QDockWidget(tr("Devices"), this);
    dock->setObjectName(QStringLiteral("dockDevices"));
    dock->setWidget(devicesPane_);
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    QAction* action = dock->toggleViewAction();
    action->setText(tr("Devices"));
    action->setObjectName(QStringLiteral("actionDevices"));
    menuView->addAction(action);
    QSettings settings(SettingsOwner, SettingsName);
    devicesPane_->setAskFile([this](const QString& start, const QString& filter) {
        return askOpenFileName(start, filter);
    });
    devicesPane_->restoreSettings(settings);
    dock->setVisible(settings.value(DevicesShown, false).toBool());
    dockDevices_ = dock;
    // "Since the log's line": the transfer at the log's cursor.
    devicesPane_->setLogEvent([this](uint64_t& event) {
        qint64 line = ui_.textEdit->store().lineOf(ui_.textEdit->cursorPosition());
        if (showsAnnotations()) {
            line = places_.textLineOf(line);
        }
        return eventOfTextLine(line, event);
    });
    // A register's last access: its line in the log, its transfer in the waveform.
    connect(devicesPane_, &morvek::DevicesPane::eventClicked, this, [this](quint64 event) {
        waveform_transferClicked(event);
        (void)waveform_->showTransfer(event);
    });
}

void Morvek::createTriggerPane(QMenu* menuView)
{
    triggerPane_ = new morvek::TriggerPane(this);
    triggerPane_->setObjectName(QStringLiteral("triggerPane"));
    triggerPane_->setEventCount([this] { return events_->count(); });
    auto* dock = new QDockWidget(tr("Trigger"), this);
    dock->setObjectName(QStringLiteral("dockTrigger"));
    dock->setWidget(triggerPane_);
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    QAction* action = dock->toggleViewAction();
    action->setText(tr("Trigger"));
    action->setObjectName(QStringLiteral("actionTrigger"));
    menuView->addAction(action);
    menuView->addAction(triggerPane_->actionNextMark());
    menuView->addAction(triggerPane_->actionPreviousMark());
    QSettings settings(SettingsOwner, SettingsName);
    triggerPane_->restoreSettings(settings);
    dock->setVisible(settings.value(TriggerShown, false).toBool());
    dockTrigger_ = dock;
    statusBar()->addPermanentWidget(triggerPane_->stateLabel());
    // After the events' feed: a hit reaches the window after its event.
    thread_.addConsumer(&triggerPane_->consumer());
    connect(triggerPane_, &morvek::TriggerPane::markChosen, this, &Morvek::showMark);
    connect(triggerPane_, &morvek::TriggerPane::marksChanged, this, [this] {
        placeLineMarks();
        std::vector<uint64_t> events;
        QVector<morvek::DevicesPane::Mark> marks;
        for (const morvek::TriggerPane::Mark& mark : triggerPane_->marks()) {
            events.push_back(mark.event);
            marks.push_back({mark.event, mark.seconds, mark.condition});
        }
        waveform_->setTriggerMarks(std::move(events));
        devicesPane_->setMarks(marks);
    });
    connect(triggerPane_, &morvek::TriggerPane::stopRequested, this, [this] {
        if (state_ == CaptureState::Opening || state_ == CaptureState::Capturing) {
            const QSignalBlocker quiet(ui_.pushButtonStart);
            ui_.pushButtonStart->setChecked(false);
            beginStop();
        }
    });
}

void Morvek::showMark(quint64 event)
{
    waveform_transferClicked(event);
    if (!dockWaveform_->isHidden()) {
        (void)waveform_->showTransfer(event);
    }
}

void Morvek::placeLineMarks()
{
    const QVector<morvek::TriggerPane::Mark>& marks = triggerPane_->marks();
    if (marks.size() < lineMarksPlaced_) {
        logText_->clearLineMarks();
        if (annotations_ != nullptr) {
            annotations_->clearLineMarks();
        }
        lineMarksPlaced_ = 0;
    }
    for (; lineMarksPlaced_ < marks.size(); ++lineMarksPlaced_) {
        placeLineMark(lineMarksPlaced_, /*inLogText=*/true);
    }
}

void Morvek::placeLineMark(qsizetype index, bool inLogText)
{
    const morvek::TriggerPane::Mark& mark = triggerPane_->marks()[index];
    const qint64 line = textLineOfEvent(mark.event);
    if (line < 0) {
        return;
    }
    // What fired and when, as the pane lists it.
    const QString note = tr("Trigger at %1 (%2 s): %3")
                             .arg(QDateTime::fromMSecsSinceEpoch(mark.hitNs / 1000000)
                                      .toString(QStringLiteral("HH:mm:ss.zzz")),
                                  QString::number(mark.seconds, 'f', 6), mark.condition);
    if (inLogText) {
        logText_->addLineMark(line, note);
    }
    if (annotations_ != nullptr) {
        annotations_->addLineMark(places_.annotatedLineOf(line), note);
    }
}

namespace {

// Events that begin a line of the log text after the one before: a
// transfer's start (a partial one too, after a gap), and a loss, whose line
// comes after the line of a transfer it cut.
bool beginsTextLine(const morvek::TransferEvent& e)
{
    return e.kind == morvek::EventKind::Start || e.kind == morvek::EventKind::PartialStart ||
           e.kind == morvek::EventKind::Lost;
}

} // namespace

qint64 Morvek::textLineOfEvent(uint64_t event) const
{
    // The mark before the event, then a line for each transfer that begins
    // after it: the lines pair off with transfers between two marks.
    size_t mark = places_.size();
    while (mark > 0 && places_.event(mark - 1) > event) {
        --mark;
    }
    if (mark == 0) {
        return -1;
    }
    const uint64_t from = places_.event(mark - 1);
    qint64 line = places_.textLine(mark - 1);
    uint64_t index = from;
    events_->forEachWhile(from, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (index > event) {
                return false;
            }
            if (index > from && beginsTextLine(e[i])) {
                ++line;
            }
        }
        return true;
    });
    return line;
}

bool Morvek::eventOfTextLine(qint64 line, uint64_t& event) const
{
    size_t mark = places_.size();
    while (mark > 0 && places_.textLine(mark - 1) > line) {
        --mark;
    }
    if (mark == 0) {
        return false;
    }
    const uint64_t from = places_.event(mark - 1);
    qint64 starts = line - places_.textLine(mark - 1);
    if (starts == 0) {
        event = from;
        return true;
    }
    uint64_t index = from;
    bool found = false;
    events_->forEachWhile(from, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (index > from && beginsTextLine(e[i]) && --starts == 0) {
                event = index;
                found = true;
                return false;
            }
        }
        return true;
    });
    return found;
}

void Morvek::waveform_transferClicked(quint64 event)
{
    qint64 line = textLineOfEvent(event);
    if (line < 0) {
        return;
    }
    if (showsAnnotations()) {
        line = places_.annotatedLineOf(line);
    }
    const morvek::LogStore& shown = ui_.textEdit->store();
    if (line >= shown.lineCount()) {
        return;
    }
    const qint64 start = shown.lineStart(line);
    ui_.textEdit->selectRange(start, shown.lineEnd(line) - start);
}

void Morvek::showLogLineInWaveform(qint64 line)
{
    if (showsAnnotations()) {
        line = places_.textLineOf(line);
    }
    uint64_t event = 0;
    if (eventOfTextLine(line, event)) {
        (void)waveform_->showTransfer(event);
    }
}

void Morvek::takeEvents(const morvek::FeedBlock& block)
{
    const uint64_t from = events_->count();
    // The block's text comes next (thread_result) and begins on the log's
    // last line; its annotated lines are added below.
    // A capture's first block begins with its Capture event, which has a
    // line of its own in the annotated view and none in the text: the mark
    // is its first transfer's.
    const uint64_t capture = block.newStream ? 1 : 0;
    // A block that begins with a loss while a transfer's line is still open
    // ends that line first: the loss's line is the next.
    const morvek::LogStore& text = logStore();
    const bool cutLine = text.lineStart(text.lineCount() - 1) < text.size() &&
                         block.events().size() > capture &&
                         block.events()[capture].kind == morvek::EventKind::Lost;
    places_.mark(text.lineCount() - 1 + (cutLine ? 1 : 0), from + capture,
                 showsAnnotations() ? ui_.textEdit->store().lineCount() - 1 + qint64(capture) : -1);
    events_->block(block);
    showNewEvents(from);
    if (statistics_->isVisible()) {
        statistics_->showStats(events_->stats(), /*now=*/false);
    }
    watchSpillSpace();
}

void Morvek::takeLastEvents(const morvek::FeedBlock& last)
{
    showNewEvents(events_->finishCapture(last));
    waveform_->dataChanged();
}

void Morvek::takeLiveEvents(const morvek::FeedBlock& block, bool last)
{
    if (eventsOfLoad_) {
        heldEvents_.emplace_back(
            std::make_unique<morvek::FeedCopy>(block, morvek::FeedCopy::Events), last);
        return;
    }
    if (last) {
        liveEventsAfresh_ = false;
        takeLastEvents(block);
        return;
    }
    if (std::exchange(liveEventsAfresh_, false) && !block.newStream) {
        // The file's capture ended the one that ran: what comes now is one
        // of its own, at its own rate, as the samples' store has it.
        morvek::FeedBlock again = block;
        again.newStream = true;
        events_->setSampleRate(block.sampleRate);
        takeEvents(again);
        return;
    }
    takeEvents(block);
}

void Morvek::takeFileEvents(const morvek::FeedBlock& block)
{
    if (block.newStream) {
        // A capture that runs on waits for the file's end (takeLiveEvents).
        (void)events_->finishCapture();
        events_->setSampleRate(block.sampleRate);
    }
    takeEvents(block);
    waveform_->dataChanged();
}

void Morvek::endFileEvents(bool keep)
{
    if (!std::exchange(eventsOfLoad_, false)) {
        return;
    }
    if (!keep) {
        // The log before the file is back: none of the file's events stay
        // with it, nor what was made of them.
        (void)events_->finishCapture();
        forgetEvents();
    }
    liveEventsAfresh_ = captureRunning() || !heldEvents_.empty();
    std::vector<std::pair<std::unique_ptr<morvek::FeedCopy>, bool>> held = std::move(heldEvents_);
    heldEvents_.clear();
    for (const auto& [copy, last] : held) {
        takeLiveEvents(copy->view(), last);
    }
}

void Morvek::rawRecordingFailed(const QString& reason)
{
    rawFeed_->setSamplesWanted(false);
    const QSignalBlocker quiet(actionRecordRaw_);
    actionRecordRaw_->setChecked(false);
    showWriteError(reason);
}

void Morvek::watchSpillSpace()
{
    // What a capture fills: the log text (out of sight while the annotated
    // lines are shown), the annotated lines, the events.
    const morvek::LogStore& text = logStore();
    const morvek::LogStore& shown = ui_.textEdit->store();
    const bool held = text.spillHeld() || shown.spillHeld() || events_->spillHeld();
    const bool full =
        text.pastMemoryBudget() || shown.pastMemoryBudget() || events_->pastMemoryBudget();
    QString folder = text.spillFolder();
    for (const QString& other :
         {shown.spillFolder(), events_->spillFolder(), morvek::LogStore::defaultTempFolder()}) {
        if (folder.isEmpty()) {
            folder = other;
        }
    }
    if (full && (state_ == CaptureState::Opening || state_ == CaptureState::Capturing)) {
        // Stopped while it still can be: a capture that went on would fail
        // wherever memory gave out first. The blocks on their way still
        // reach the log, so what it shows is all that was captured.
        {
            const QSignalBlocker quiet(ui_.pushButtonStart);
            ui_.pushButtonStart->setChecked(false);
        }
        beginStop();
        const QString reason =
            tr("The capture was stopped: the disk of the log's temporary files (%1) is nearly "
               "full and the log has filled its memory. Free disk space, or save the log and "
               "clear it, then start again.")
                .arg(QDir::toNativeSeparators(folder));
        statusBar()->showMessage(reason);
        showFileError(tr("Capture Stopped"), reason);
        return;
    }
    if (held == spillHeldShown_) {
        return;
    }
    spillHeldShown_ = held;
    statusBar()->showMessage(
        held ? tr("Little disk space left in %1: the log is kept in memory")
                   .arg(QDir::toNativeSeparators(folder))
             : tr("Disk space is back in %1: the log goes to its temporary file again")
                   .arg(QDir::toNativeSeparators(folder)));
}

void Morvek::showNewEvents(uint64_t from)
{
    devicesPane_->take(from);
    if (!showsAnnotations()) {
        return;
    }
    std::string text;
    events_->forEach(from, [this, &text](const morvek::TransferEvent* events, size_t count) {
        annotatedWriter_->write(events, count, text);
    });
    ui_.textEdit->appendCapturedUtf8(QByteArrayView(text.data(), qsizetype(text.size())));
}

const morvek::SampleStore& Morvek::sampleStore() const
{
    return samples_->store();
}

morvek::LogStore& Morvek::logStore()
{
    return logText_->store();
}

void Morvek::actionAnnotations_toggled(bool checked)
{
    if (checked == showsAnnotations()) {
        return;
    }
    if (!checked) {
        showLogText();
        return;
    }
    if (loader_->isLoading()) {
        // The loaded text is still on its way into the view's store.
        const QSignalBlocker quiet(actionAnnotations_);
        actionAnnotations_->setChecked(false);
        return;
    }
    // Rendered from the kept events: the log is not decoded again. Each mark
    // of a block learns the line its first event's transfer begins on.
    annotatedWriter_ =
        morvek::makeFormatter(morvek::OutputFormat::Annotated, events_->formatOptions());
    // Filled before the view watches it: no view to tell, nothing modified.
    auto annotations = std::make_unique<morvek::LogDocument>(logText_->storeOptions());
    morvek::LogStore* store = &annotations->store();
    std::string text;
    size_t mark = 0;
    uint64_t index = 0;
    events_->forEach(0, [&](const morvek::TransferEvent* events, size_t count) {
        size_t done = 0;
        for (;;) {
            while (mark < places_.size() && places_.event(mark) <= index + done) {
                places_.setAnnotatedLine(mark++, store->lineCount() - 1);
            }
            if (done == count) {
                break;
            }
            const size_t upTo = mark < places_.size()
                                    ? std::min<uint64_t>(count, places_.event(mark) - index)
                                    : count;
            annotatedWriter_->write(events + done, upTo - done, text);
            store->append(QByteArrayView(text.data(), qsizetype(text.size())));
            text.clear();
            done = upTo;
        }
        index += count;
    });
    for (; mark < places_.size(); ++mark) {
        places_.setAnnotatedLine(mark, store->lineCount() - 1);
    }
    const bool following = ui_.textEdit->isFollowing();
    const qint64 top = places_.annotatedLineOf(ui_.textEdit->verticalScrollBar()->value());
    annotations_ = std::move(annotations);
    // The marks so far on their annotated lines, before the view draws them.
    for (qsizetype i = 0; i < lineMarksPlaced_; ++i) {
        placeLineMark(i, /*inLogText=*/false);
    }
    ui_.textEdit->setDocument(annotations_.get());
    // The annotations are a view of the events, not a text to edit.
    ui_.textEdit->setReadOnly(true);
    showFromLine(following, top);
}

void Morvek::showFromLine(bool following, qint64 line)
{
    if (following) {
        ui_.textEdit->follow();
    } else {
        ui_.textEdit->verticalScrollBar()->setValue(int(std::min<qint64>(line, INT_MAX)));
    }
}

void Morvek::showLogText()
{
    if (!showsAnnotations()) {
        return;
    }
    const bool following = ui_.textEdit->isFollowing();
    const qint64 top = places_.textLineOf(ui_.textEdit->verticalScrollBar()->value());
    ui_.textEdit->setDocument(logText_);
    annotations_.reset();
    annotatedWriter_.reset();
    ui_.textEdit->setReadOnly(false);
    showFromLine(following, top);
    const QSignalBlocker quiet(actionAnnotations_);
    actionAnnotations_->setChecked(false);
}

void Morvek::actionSmbus_toggled(bool checked)
{
    QSettings(SettingsOwner, SettingsName).setValue(SmbusChecked, checked);
    events_->setSmbus(checked);
    statistics_->showStats(events_->stats(), /*now=*/true);
    if (showsAnnotations()) {
        // The annotated lines again, from the kept events.
        showLogText();
        actionAnnotations_->setChecked(true);
    }
}

void Morvek::actionStatistics_triggered()
{
    statistics_->showStats(events_->stats(), /*now=*/true);
    statistics_->show();
    statistics_->raise();
    statistics_->activateWindow();
}

void Morvek::actionRecordRaw_toggled(bool checked)
{
    if (!checked) {
        rawFeed_->setSamplesWanted(false);
        raw_->stop();
        return;
    }
    // The text's name with the raw files' extension: never the text file
    // itself, which may be the one being recorded.
    QString proposed = fileName_;
    if (!proposed.isEmpty() &&
        QFileInfo(proposed).suffix().compare(QLatin1String("raw"), Qt::CaseInsensitive) != 0) {
        const QFileInfo text(proposed);
        proposed = text.dir().filePath(text.completeBaseName() + QStringLiteral(".raw"));
    }
    const QString path = askSaveFileName(proposed, tr("Raw samples (*.raw)"));
    QString reason;
    if (!path.isEmpty() && raw_->start(path, reason)) {
        rawFeed_->setSamplesWanted(true);
        return;
    }
    const QSignalBlocker quiet(actionRecordRaw_);
    actionRecordRaw_->setChecked(false);
    if (!reason.isEmpty()) {
        showWriteError(reason);
    }
}

void Morvek::setUpLogFiles()
{
    logText_ = new morvek::LogDocument(this);
    logText_->setObjectName(QStringLiteral("logText"));
    ui_.textEdit->setDocument(logText_);
    // Gone with the text it reads into.
    loader_ = new morvek::LogFileLoader(logText_, logText_);
    connect(loader_, &morvek::LogFileLoader::progress, this, &Morvek::loader_progress);
    connect(loader_, &morvek::LogFileLoader::finished, this, &Morvek::loader_finished);
    fileWatch_ = new QTimer(this);
    fileWatch_->setObjectName(QStringLiteral("fileWatch"));
    fileWatch_->setInterval(1000);
    connect(fileWatch_, &QTimer::timeout, this, &Morvek::watchShownFile);
    fileWatch_->start();
    saver_ = new morvek::LogFileSaver(this);
    saver_->setObjectName(QStringLiteral("logFileSaver"));
    recorder_ = new morvek::LogRecorder(this);
    connect(recorder_, &morvek::LogRecorder::failed, this, &Morvek::recorder_failed);
    // The recorder writes captured blocks only. An edit is not appended to
    // the file: it may be anywhere in the log, and the file must stay a
    // valid log for a crash at any moment. So it stays unsaved, and closing
    // asks, as it asks for any edit.
    connect(ui_.textEdit, &LogView::textEdited, this, [this] {
        if (recorder_->isRecording()) {
            editedWhileRecording_ = true;
        }
    });

    actionRecord_ = new QAction(tr("Record to file..."), this);
    actionRecord_->setObjectName(QStringLiteral("actionRecord"));
    actionRecord_->setCheckable(true);
    connect(actionRecord_, &QAction::toggled, this, &Morvek::actionRecord_toggled);
    // Right after Save as, then Find (Ctrl+F, the log view's own).
    const QList<QAction*> items = ui_.menuFile_F->actions();
    const qsizetype save = items.indexOf(ui_.actionSave);
    QAction* before = save >= 0 && save + 1 < items.size() ? items[save + 1] : nullptr;
    ui_.menuFile_F->insertAction(before, actionRecord_);
    ui_.menuFile_F->insertAction(before, ui_.textEdit->findAction());
    ui_.menuFile_F->addSeparator();
    ui_.menuFile_F->addAction(actionQuit_);

    progressBarLoad_ = new QProgressBar(this);
    progressBarLoad_->setObjectName(QStringLiteral("progressBarLoad"));
    progressBarLoad_->setRange(0, 1000);
    progressBarLoad_->setTextVisible(false);
    progressBarLoad_->setMaximumWidth(200);
    progressBarLoad_->hide();
    pushButtonCancelLoad_ = new QPushButton(tr("Cancel"), this);
    pushButtonCancelLoad_->setObjectName(QStringLiteral("pushButtonCancelLoad"));
    pushButtonCancelLoad_->hide();
    connect(pushButtonCancelLoad_, &QPushButton::clicked, loader_, &morvek::LogFileLoader::cancel);
    statusBar()->addPermanentWidget(progressBarLoad_);
    statusBar()->addPermanentWidget(pushButtonCancelLoad_);
}

void Morvek::loadFile(const QString& path)
{
    // The opened text replaces the log, and the events with it.
    showLogText();
    // Line ends are handled after decoding, which keeps UTF-16 intact.
    QString reason;
    if (!loader_->load(path, morvek::systemLogFileEncoding(), reason)) {
        showReadError(reason);
        return;
    }
    shownFile_ = path;
    fileChangeShown_ = false;
    fileLoadBegun();
}

void Morvek::watchShownFile()
{
    if (fileChangeShown_ || !logText_->store().fileChanged()) {
        return;
    }
    fileChangeShown_ = true;
    showFileError(tr("Log File Changed"),
                  tr("%1 changed on disk while its log was shown. Its text is no longer read: "
                     "its lines show a note instead. What was captured or typed after it is "
                     "kept. Open the file again to see it.")
                      .arg(QDir::toNativeSeparators(shownFile_)));
}

void Morvek::openFile(const QString& path)
{
    // Raw samples are no text: their bytes would show as garbage.
    const QFileInfo file(path);
    if (file.suffix().compare(QLatin1String("raw"), Qt::CaseInsensitive) == 0 ||
        QFileInfo::exists(
            QString::fromStdString(morvek::rawInfoPath(QFile::encodeName(path).toStdString())))) {
        loadRawFile(path);
    } else {
        loadFile(path);
    }
}

void Morvek::loadRawFile(const QString& path, double rate)
{
    showLogText();
    morvek::RawInfo info;
    std::string why;
    const morvek::RawInfoStatus kept =
        morvek::readRawInfo(QFile::encodeName(path).toStdString(), info, why);
    const QString name = QFileInfo(path).fileName();
    QString note;
    if (kept != morvek::RawInfoStatus::Read) {
        info = morvek::RawInfo{};
        info.rate = morvek::probe::SampleRateHz;
    }
    if (rate > 0) {
        info.rate = rate;
    }
    if (kept == morvek::RawInfoStatus::Read || rate > 0) {
        note = tr("%1: raw samples decoded at %2 samples a second, SDA FD%3, SCL FD%4")
                   .arg(name)
                   .arg(info.rate, 0, 'f', 0)
                   .arg(info.sdaBit)
                   .arg(info.sclBit);
    } else {
        note = tr("%1: no rate is kept beside these raw samples; decoded at 923 kS/s, SDA FD0, "
                  "SCL FD1")
                   .arg(name);
    }
    // The events' time of day, as morvek-cli gives it: the recorder's,
    // else the file's last change less the samples' time.
    const QFileInfo file(path);
    const int64_t startNs = kept == morvek::RawInfoStatus::Read
                                ? info.startNs
                                : file.lastModified().toMSecsSinceEpoch() * 1'000'000 -
                                      int64_t(double(file.size()) * 1e9 / info.rate);
    QString reason;
    if (!loader_->loadRaw(path, info.rate, info.sdaBit, info.sclBit, reason, &fileEventsConsumer_,
                          startNs)) {
        showReadError(reason);
        return;
    }
    statusBar()->showMessage(note);
    fileLoadBegun();
    // After the clear of fileLoadBegun(): the file's events fill the
    // window's as a capture's would.
    eventsOfLoad_ = loader_->isLoading();

    // The samples for the waveform, read here while the text is decoded in
    // the background: the store is the window thread's. A long file shows
    // its progress; Cancel gives up the samples and the text.
    QProgressDialog progress(tr("Reading the samples..."), tr("Cancel"), 0, 1000, this);
    progress.setObjectName(QStringLiteral("progressDialogSamples"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.setMinimumDuration(500);
    morvek::RawLoadOptions options;
    options.rate = info.rate;
    options.progress = [&progress](uint64_t done, uint64_t total) {
        progress.setValue(total > 0 ? int(std::min(done, total) * 1000 / total) : 0);
        return !progress.wasCanceled();
    };
    const morvek::RawLoadResult loaded =
        samples_->loadRaw(QFile::encodeName(path).toStdString(), options);
    progress.reset();
    samplesOfLoad_ = loader_->isLoading();
    waveform_->dataChanged();
    if (loaded.cancelled) {
        loader_->cancel();
        samples_->clear();
        waveform_->dataChanged();
        return;
    }
    if (!loaded.ok) {
        showReadError(QString::fromStdString(loaded.error));
    } else if (!loaded.note.empty()) {
        statusBar()->showMessage(note + QStringLiteral("; ") + QString::fromStdString(loaded.note));
    }
}

void Morvek::actionOpenRaw_triggered()
{
    if (!mayLetLogGo()) {
        return;
    }
    QString start = fileName_;
    if (QFileInfo(start).suffix().compare(QLatin1String("raw"), Qt::CaseInsensitive) != 0) {
        const QFileInfo text(start);
        start = text.dir().filePath(text.completeBaseName() + QStringLiteral(".raw"));
    }
    const QString path = askOpenFileName(start, tr("Raw samples (*.raw);;All files (*)"));
    if (path.isEmpty()) {
        return;
    }
    fileName_ = path;
    // The rate the recorder kept beside the file, else the probe's own.
    morvek::RawInfo info;
    std::string why;
    const bool recorded = morvek::readRawInfo(QFile::encodeName(path).toStdString(), info, why) ==
                          morvek::RawInfoStatus::Read;
    double rate = recorded ? info.rate : morvek::probe::SampleRateHz;
    if (!askSampleRate(QFileInfo(path).fileName(), recorded, rate)) {
        return;
    }
    QCoreApplication::processEvents();
    loadRawFile(path, rate);
}

void Morvek::actionSaveRaw_triggered()
{
    const morvek::SampleStore& store = samples_->store();
    uint64_t first = store.keptFrom();
    uint64_t end = store.size();
    const double a = waveform_->marker(0);
    const double b = waveform_->marker(1);
    // Between the markers, A and B in either order, B's sample not in it:
    // as many samples as the read-out's Δt spans.
    if (a >= 0 && b >= 0) {
        first = uint64_t(std::min(a, b));
        end = uint64_t(std::max(a, b));
    }
    morvek::SampleSavePlan plan;
    QString problem;
    switch (morvek::planSampleSave(store, first, end, plan)) {
    case morvek::SavePlanProblem::None:
        break;
    case morvek::SavePlanProblem::NothingKept:
        problem = tr("There are no samples to save there.");
        break;
    case morvek::SavePlanProblem::RateUnknown:
        problem = tr("The rate of these samples is not known.");
        break;
    case morvek::SavePlanProblem::MixedCaptures:
        problem = tr("These samples come from captures of different rates or pins, and a file "
                     "holds one of each. Put the markers A and B around the part to save.");
        break;
    }
    if (!problem.isEmpty()) {
        showFileError(tr("Save Raw Samples"), problem);
        return;
    }
    // In the order of morvek::SampleFileType.
    const QStringList filters = {tr("Raw samples (*.raw)"), tr("Value Change Dump (*.vcd)"),
                                 tr("sigrok session (*.sr)")};
    QString proposed = fileName_;
    if (!proposed.isEmpty()) {
        const QFileInfo text(proposed);
        proposed = text.dir().filePath(text.completeBaseName() + QStringLiteral(".raw"));
    }
    int chosen = 0;
    QString path = askSaveLogFileName(proposed, filters, chosen);
    if (path.isEmpty()) {
        return;
    }
    // The name's own extension decides; a name without one of them takes
    // the chosen type's.
    morvek::SampleFileType type = morvek::SampleFileType::Raw;
    if (!morvek::sampleFileTypeOf(QFile::encodeName(path).toStdString(), type)) {
        type = static_cast<morvek::SampleFileType>(qBound(0, chosen, int(filters.size()) - 1));
        path += QLatin1String(morvek::sampleFileExtension(type));
    }
    QCoreApplication::processEvents();
    if (saveSamples(path, type, plan)) {
        // The count may pass what an int (tr()'s plural forms) holds.
        statusBar()->showMessage(
            tr("Samples saved to %1: %2")
                .arg(QDir::toNativeSeparators(path), QString::number(plan.end - plan.first)));
    }
}

bool Morvek::saveSamples(const QString& path, morvek::SampleFileType type,
                         const morvek::SampleSavePlan& plan)
{
    morvek::SampleSaveJob copying(samples_->store(), plan, type);
    if (!saveWith(path, copying.job(), tr("Saving the samples..."))) {
        return false;
    }
    if (type != morvek::SampleFileType::Raw) {
        return true;
    }
    morvek::RawInfo info;
    info.rate = plan.rate;
    info.sdaBit = plan.sdaBit;
    info.sclBit = plan.sclBit;
    info.startNs = plan.startNs;
    info.version = MORVEK_VERSION;
    morvek::files::Problem problem;
    const std::string raw = QFile::encodeName(path).toStdString();
    if (!morvek::writeRawInfo(raw, info, morvek::files::Rules{}, problem)) {
        showWriteError(tr("The rate cannot be kept beside the samples (%1): %2")
                           .arg(QFile::decodeName(morvek::rawInfoPath(raw).c_str()),
                                morvek::describeFileProblem(problem)));
        return false;
    }
    return true;
}

void Morvek::actionDiskLimit_triggered()
{
    qint64 bytes = samples_->store().diskLimit();
    if (!askDiskLimit(bytes)) {
        return;
    }
    samples_->store().setDiskLimit(bytes);
    QSettings(SettingsOwner, SettingsName).setValue(SamplesDiskLimit, bytes);
    waveform_->dataChanged();
}

void Morvek::forgetEvents()
{
    events_->clear();
    places_.clear();
    devicesPane_->rebuild();
    // The marks point at events that are gone.
    triggerPane_->clearMarks();
    statistics_->showStats(events_->stats(), /*now=*/true);
    waveform_->dataChanged();
}

void Morvek::fileLoadBegun()
{
    editedWhileRecording_ = false;
    samplesOfLoad_ = false;
    // A file's text has no events nor samples; a capture running on adds
    // its own.
    samples_->clear();
    forgetEvents();
    if (loader_->isLoading()) {
        actionAnnotations_->setEnabled(false);
        // Saving now would save half of it.
        ui_.actionSave->setEnabled(false);
        actionRecord_->setEnabled(false);
        progressBarLoad_->setValue(0);
        progressBarLoad_->show();
        pushButtonCancelLoad_->show();
    }
}

void Morvek::loader_progress(qint64 done, qint64 total)
{
    progressBarLoad_->setValue(total > 0 ? int(done * 1000 / total) : 0);
}

void Morvek::loader_finished(bool ok, const QString& reason)
{
    progressBarLoad_->hide();
    pushButtonCancelLoad_->hide();
    ui_.actionSave->setEnabled(true);
    actionRecord_->setEnabled(true);
    actionAnnotations_->setEnabled(true);
    endFileEvents(/*keep=*/ok);
    if (ok) {
        // The file's text is in its file: only what comes after it counts.
        editedWhileRecording_ = false;
    } else if (samplesOfLoad_) {
        // The log is the one before the file again: no samples go with it.
        samples_->clear();
        waveform_->dataChanged();
    }
    samplesOfLoad_ = false;
    if (!ok && !reason.isEmpty()) {
        showReadError(reason);
    }
}

bool Morvek::saveWith(const QString& path, morvek::LogFileSaver::Job job, const QString& label)
{
    bool saved = false;
    QString reason;
    QEventLoop waiting;
    const QMetaObject::Connection ended =
        connect(saver_, &morvek::LogFileSaver::finished, this, [&](bool ok, const QString& why) {
            saved = ok;
            reason = why;
            waiting.quit();
        });
    if (saver_->save(path, std::move(job), reason) && saver_->isSaving()) {
        // Window-modal at once: nothing in the window changes under a save,
        // while captured blocks go on arriving.
        QProgressDialog progress(label.isEmpty() ? tr("Saving the log...") : label, tr("Cancel"), 0,
                                 1000, this);
        progress.setObjectName(QStringLiteral("progressDialogSave"));
        progress.setWindowModality(Qt::WindowModal);
        progress.setAutoReset(false);
        progress.setAutoClose(false);
        progress.setMinimumDuration(0);
        connect(saver_, &morvek::LogFileSaver::progress, &progress,
                [&progress](qint64 done, qint64 total) {
                    progress.setValue(total > 0 ? int(done * 1000 / total) : 0);
                });
        connect(&progress, &QProgressDialog::canceled, saver_, &morvek::LogFileSaver::cancel);
        progress.show();
        waiting.exec();
    }
    disconnect(ended);
    if (!saved && !reason.isEmpty()) {
        // A cancelled save is no error.
        showWriteError(reason);
    }
    return saved;
}

bool Morvek::saveFile(const QString& path)
{
    const morvek::LogStore& store = logStore();
    const qint64 size = store.size();
    const quint64 edits = store.editGeneration();
    if (!saveWith(path, morvek::LogFileSaver::logTextJob(store.snapshot(),
                                                         morvek::systemLogFileEncoding()))) {
        return false;
    }
    // Blocks that arrived while it was being written are not in the file.
    if (&logStore() == &store && store.size() == size && store.editGeneration() == edits) {
        setLogSaved();
    }
    return true;
}

void Morvek::actionRecord_toggled(bool checked)
{
    if (!checked) {
        recorder_->stop();
        return;
    }
    const QString path = askSaveFileName(fileName_, tr("txt files (*.txt)"));
    QString reason;
    if (!path.isEmpty()) {
        fileName_ = path;
        if (recorder_->start(path, logStore(), morvek::systemLogFileEncoding(), reason)) {
            // The file starts with the log as it is now, edits included.
            editedWhileRecording_ = false;
            return;
        }
    }
    const QSignalBlocker quiet(actionRecord_);
    actionRecord_->setChecked(false);
    if (!reason.isEmpty()) {
        showWriteError(reason);
    }
}

void Morvek::recorder_failed(const QString& reason)
{
    const QSignalBlocker quiet(actionRecord_);
    actionRecord_->setChecked(false);
    showWriteError(reason);
}

void Morvek::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(UriListFormat))) {
        event->acceptProposedAction();
    }
}

void Morvek::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) {
        return;
    }
    // Only the first file of a drop is read; a web link names no local file.
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty()) {
        return;
    }
    event->acceptProposedAction();
    if (!mayLetLogGo()) {
        return;
    }
    openFile(path);
}
