#include "Morvek.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FormProductInfo.h"
#include "LogFile.h"

namespace {

const QColor LightGreen(144, 238, 144, 255);
const QColor Red(Qt::red);

constexpr const char* UriListFormat = "text/uri-list";
constexpr int PinCount = 8;

} // namespace

Morvek::Morvek(morvek::UsbLibrary& library, QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), library(library)
{
    ui.setupUi(this);

    // Qt 6 takes source texts as UTF-8 already; the rest of the identity is
    // what the product dialog and the title read back.
    QCoreApplication::setApplicationName(QStringLiteral("Morvek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVEK_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta Corporation"));
    QCoreApplication::setOrganizationDomain(QString());
    setWindowTitle(QCoreApplication::applicationName() + QLatin1Char('-') +
                   QCoreApplication::applicationVersion());

    // Before the selectors are connected, so no slot runs for these.
    for (int pin = 0; pin < PinCount; ++pin) {
        const QString name = QStringLiteral("FD%1").arg(pin);
        ui.comboBoxSelectSDA->addItem(name);
        ui.comboBoxSelectSCL->addItem(name);
    }
    ui.comboBoxSelectSDA->setCurrentIndex(0);
    ui.comboBoxSelectSCL->setCurrentIndex(1);

    fileName = QStringLiteral("Morvek_result.txt");

    formProductInfo = new FormProductInfo(this);

    connect(ui.actionOpen, &QAction::triggered, this, &Morvek::actionOpen_triggered);
    connect(ui.actionSave, &QAction::triggered, this, &Morvek::actionSave_triggered);
    connect(ui.actionAbout_Qt, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(ui.actionProduct_Info, &QAction::triggered, formProductInfo, &QWidget::show);

    setAcceptDrops(true);

    connect(ui.pushButtonClearLog, &QPushButton::clicked, this,
            &Morvek::pushButtonClearLog_clicked);
    connect(ui.pushButtonStart, &QPushButton::toggled, this, &Morvek::pushButtonStart_toggled);
    connect(&thread, &morvek::Thread::started, this, &Morvek::thread_started);
    connect(&thread, &morvek::Thread::result, this, &Morvek::thread_result);
    connect(&thread, &QThread::finished, this, &Morvek::thread_finished);
    connect(&thread, &morvek::Thread::terminated, this, &Morvek::thread_terminated);
    connect(ui.checkBoxWordWrap, &QCheckBox::toggled, this, &Morvek::checkBoxWordWrap_toggled);
    connect(ui.comboBoxSelectSDA, &QComboBox::currentIndexChanged, this,
            &Morvek::comboBoxSelect_currentIndexChanged);
    connect(ui.comboBoxSelectSCL, &QComboBox::currentIndexChanged, this,
            &Morvek::comboBoxSelect_currentIndexChanged);

    captureDevice = library.createDevice();
    thread.deviceObject = captureDevice.get();

    auto* deviceSelector = new QWidget(this);
    deviceSelector->setObjectName(QStringLiteral("widgetDevice"));
    auto* deviceLayout = new QHBoxLayout(deviceSelector);
    deviceLayout->setSpacing(2);
    deviceLayout->setContentsMargins(2, 2, 2, 2);
    auto* labelDevices = new QLabel(tr("Devices"), deviceSelector);
    labelDevices->setObjectName(QStringLiteral("labelDevices"));
    labelDevices->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    comboBoxDevice = new QComboBox(deviceSelector);
    comboBoxDevice->setObjectName(QStringLiteral("comboBoxDevice"));
    comboBoxDevice->setMinimumSize(350, 0);
    deviceLayout->addWidget(labelDevices, 0);
    deviceLayout->addWidget(comboBoxDevice, 0);

    listingDevice = library.createDevice();
    updateDeviceList();
    // The USB layer's arrival and removal notification.
    connect(&library, &morvek::UsbLibrary::devicesChanged, this, &Morvek::library_devicesChanged);

    ui.mainToolBar->addWidget(deviceSelector);

    // The log stays editable but looks like a read-only field.
    QPalette logPalette = ui.textEdit->palette();
    logPalette.setBrush(QPalette::Base,
                        QBrush(logPalette.color(QPalette::Disabled, QPalette::Base)));
    ui.textEdit->setPalette(logPalette);
    // Every appended block would go onto the undo stack: it would grow for the
    // whole capture, and Ctrl+Z would take captured traffic out of the log.
    // Clear Log and a loaded file leave the setting as it is.
    ui.textEdit->setUndoRedoEnabled(false);

    // The form asks for the Japanese Windows Gothic face; where it is missing
    // the system's monospace face keeps the hex columns aligned.
    QFont logFont = ui.textEdit->font();
    QStringList families = logFont.families();
    families.append(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    logFont.setFamilies(families);
    logFont.setStyleHint(QFont::Monospace);
    logFont.setFixedPitch(true);
    ui.textEdit->setFont(logFont);
}

Morvek::~Morvek()
{
    disconnect(&library, nullptr, this, nullptr);
    // The capture thread reads through captureDevice until its run ends.
    thread.requestStop();
    thread.wait();
    thread.deviceObject = nullptr;
    captureDevice.reset();
    listingDevice.reset();
}

QString Morvek::askOpenFileName(const QString& start, const QString& filter)
{
    return QFileDialog::getOpenFileName(this, QString(), start, filter);
}

QString Morvek::askSaveFileName(const QString& start, const QString& filter)
{
    return QFileDialog::getSaveFileName(this, QString(), start, filter);
}

void Morvek::showFileError(const QString& title, const QString& text)
{
    QMessageBox::critical(this, title, text, QMessageBox::Ok);
}

void Morvek::updateDeviceList()
{
    const QString previous = comboBoxDevice->currentText();
    comboBoxDevice->clear();
    for (int index = 0; index < listingDevice->deviceCount(); ++index) {
        // A probe that does not open is still listed, with whatever the
        // device object then holds.
        (void)listingDevice->open(index);
        comboBoxDevice->addItem(QString::fromStdString(listingDevice->name()) +
                                QStringLiteral(" - [") +
                                QString::number(listingDevice->usbAddress()) + QLatin1Char(']'));
    }
    listingDevice->close();

    // While a capture is being opened the Start button belongs to it (it is
    // the way to cancel); it is set again when the capture ends.
    const bool capturing = thread.isRunning();
    if (comboBoxDevice->count() > 0) {
        const int kept = previous.isEmpty() ? -1 : comboBoxDevice->findText(previous);
        comboBoxDevice->setCurrentIndex(kept >= 0 ? kept : 0);
        if (!capturing) {
            ui.pushButtonStart->setEnabled(true);
        }
        setStatus(tr("Ready."), LightGreen);
    } else {
        comboBoxDevice->setCurrentIndex(-1);
        if (!capturing) {
            ui.pushButtonStart->setEnabled(false);
        }
        setStatus(tr("No Device Found."), Red);
    }
}

void Morvek::library_devicesChanged()
{
    if (comboBoxDevice->isEnabled()) {
        updateDeviceList();
    } else {
        deviceChangePending = true;
    }
}

void Morvek::setStatus(const QString& text, const QColor& colour)
{
    // One reading of the clock, so the line cannot straddle midnight.
    const QDateTime now = QDateTime::currentDateTime();
    ui.labelInfo->setText(now.toString(QStringLiteral("yyyy.MM.dd.")) +
                          now.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('\n') + text);
    QPalette palette = ui.labelInfo->palette();
    palette.setColor(QPalette::Window, colour);
    ui.labelInfo->setPalette(palette);
    ui.labelInfo->repaint();
    statusBar()->clearMessage();
}

void Morvek::pushButtonStart_toggled(bool checked)
{
    if (checked) {
        if (thread.isRunning()) {
            return;
        }
        const int index = comboBoxDevice->currentIndex();
        if (index < 0) {
            // Start is disabled without a probe; a programmatic toggle lands here.
            ui.pushButtonStart->setChecked(false);
            return;
        }
        setStatus(tr("OK."), LightGreen);
        ui.pushButtonStart->setText(tr("Please Wait..."));
        // The first block is decoded with the pins shown, not with whatever
        // the thread held from before.
        comboBoxSelect_currentIndexChanged();
        // A failed open is reported by the thread, which finds the device closed.
        (void)captureDevice->open(index);
        // Not start(): a stop left over from the end of the last capture
        // would end this one before its first block.
        thread.startCapture(QThread::InheritPriority);
    } else {
        if (!thread.isRunning()) {
            return;
        }
        ui.pushButtonStart->setText(tr("Canceled..."));
        ui.pushButtonStart->setEnabled(false);
        ui.pushButtonStart->repaint();
        thread.requestStop();
    }
}

void Morvek::thread_started()
{
    QPalette palette = ui.pushButtonStart->palette();
    palette.setColor(QPalette::Window, LightGreen);
    ui.pushButtonStart->setPalette(palette);
    ui.pushButtonStart->setText(tr("Running..."));
    setStatus(tr("OK."), LightGreen);
    comboBoxDevice->setEnabled(false);
    comboBoxSelect_currentIndexChanged();
}

void Morvek::thread_result(QString val, double time)
{
    if (!val.isEmpty()) {
        // A cursor of our own: the user's cursor and selection stay where they
        // are, and every block goes to the end.
        QTextCursor end(ui.textEdit->document());
        end.movePosition(QTextCursor::End);
        end.insertText(val);
        QScrollBar* bar = ui.textEdit->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
    // Truncated toward zero; the bar itself ignores values outside 0..100.
    // Figures no int can hold (or NaN) are left out before the conversion.
    if (std::isfinite(time) && time > double(INT_MIN) && time < double(INT_MAX)) {
        ui.progressBarCpu->setValue(static_cast<int>(time));
    }
}

void Morvek::thread_finished()
{
    if (finishedToSkip > 0) {
        // thread_terminated() has ended this run already.
        --finishedToSkip;
        return;
    }
    endCapture();
}

void Morvek::endCapture()
{
    ui.pushButtonStart->setText(tr("Start"));
    // A probe that left while the capture was being opened leaves nothing to start.
    ui.pushButtonStart->setEnabled(comboBoxDevice->count() > 0);
    ui.pushButtonStart->setChecked(false);
    comboBoxDevice->setEnabled(true);
    if (deviceChangePending) {
        deviceChangePending = false;
        updateDeviceList();
        if (runFailed) {
            // The refresh's status must not wipe out the failure (this is how
            // an unplugged probe ends a capture). With a probe still listed
            // the label goes on saying "Error": a green "Ready." would hide
            // that the capture ended. With none left "No Device Found." (red
            // as well) stays, since it also tells why Start is disabled. The
            // reason stays in the status bar in both cases.
            if (comboBoxDevice->count() > 0) {
                setStatus(tr("Error"), Red);
            }
            statusBar()->showMessage(failureReason);
        }
    }
    runFailed = false;
}

void Morvek::thread_terminated()
{
    runFailed = true;
    failureReason = thread.failureText();
    setStatus(tr("Error"), Red);
    // The reason, for the person in front of the window.
    statusBar()->showMessage(failureReason);
    // While the run is still ending the button stays as it is, and finished()
    // ends it, so that a Start pressed in between is not swallowed. A thread
    // already past its run has its finished() queued or about to be: the run
    // ends here, once, and that finished() is skipped, or it would uncheck
    // the button of a capture started in the meantime and stop it.
    if (!thread.isRunning()) {
        ++finishedToSkip;
        endCapture();
    }
}

void Morvek::checkBoxWordWrap_toggled(bool checked)
{
    ui.textEdit->setLineWrapMode(checked ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void Morvek::comboBoxSelect_currentIndexChanged()
{
    const int sda = ui.comboBoxSelectSDA->currentIndex();
    const int scl = ui.comboBoxSelectSCL->currentIndex();
    if (sda >= 0) {
        thread.sdaBit.store(sda);
    }
    if (scl >= 0) {
        thread.sclBit.store(scl);
    }
}

void Morvek::pushButtonClearLog_clicked()
{
    ui.textEdit->clear();
}

void Morvek::actionOpen_triggered()
{
    const QString path = askOpenFileName(fileName, tr("txt files (*.txt)"));
    if (path.isEmpty()) {
        return;
    }
    fileName = path;
    // Let the dialog vanish and the window repaint before a long read.
    QCoreApplication::processEvents();
    loadFile(path);
}

void Morvek::actionSave_triggered()
{
    const QString path = askSaveFileName(fileName, tr("txt files (*.txt)"));
    if (path.isEmpty()) {
        return;
    }
    fileName = path;
    QCoreApplication::processEvents();
    saveFile(path);
}

bool Morvek::readLogFile(const QString& path, QByteArray& bytes, QString& reason)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        // The file layer's own words for it.
        QFile folder(path);
        (void)folder.open(QIODevice::ReadOnly);
        reason = folder.errorString();
        return false;
    }
    // Pipes, devices and sockets are refused before they are opened: opening
    // a pipe waits for a writer, and a device such as /dev/zero never ends.
    if (info.exists() && !info.isFile()) {
        reason = tr("Not a regular file");
        return false;
    }
    // Non-blocking, so that a pipe put in the file's place since the look
    // above cannot hang the window either; it is caught by the check below.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = qt_error_string(errno);
        return false;
    }
    // Closed after `file` is gone, on every way out.
    struct HandleCloser
    {
        int fd;
        ~HandleCloser() { ::close(fd); }
    } closer{fd};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        reason = file.errorString();
        return false;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        reason = qt_error_string(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = tr("Not a regular file");
        return false;
    }
    // The whole file is held twice (bytes and text) in the GUI thread.
    if (status.st_size > maxLogFileBytes) {
        reason = qt_error_string(EFBIG);
        return false;
    }
    // Read in pieces up to one byte past the limit: a file that is still
    // growing stops at the limit instead of at the end of memory.
    constexpr qint64 Piece = qint64(1) << 20;
    bytes.clear();
    bytes.reserve(static_cast<qsizetype>(status.st_size));
    while (bytes.size() <= maxLogFileBytes) {
        const QByteArray piece = file.read(qMin(Piece, maxLogFileBytes + 1 - bytes.size()));
        if (piece.isEmpty()) {
            break;
        }
        bytes += piece;
    }
    if (file.error() != QFileDevice::NoError) {
        // A half-read log would silently stand in for the whole one.
        reason = file.errorString();
        return false;
    }
    if (bytes.size() > maxLogFileBytes) {
        reason = qt_error_string(EFBIG);
        return false;
    }
    return true;
}

void Morvek::loadFile(const QString& path)
{
    // Binary: line ends are handled after decoding, which keeps UTF-16 intact.
    QByteArray bytes;
    QString reason;
    if (!readLogFile(path, bytes, reason)) {
        showFileError(tr("File Open Error"), tr("Cannot open file for reading: %1").arg(reason));
        return;
    }
    ui.textEdit->setPlainText(morvek::decodeLogText(bytes, morvek::systemLogFileEncoding()));
}

void Morvek::saveFile(const QString& path)
{
    QString reason;
    if (!morvek::writeLogFile(
            path,
            morvek::encodeLogText(ui.textEdit->toPlainText(), morvek::systemLogFileEncoding()),
            reason)) {
        showFileError(tr("File Open Error"), tr("Cannot open file for writing: %1").arg(reason));
    }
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
    loadFile(path);
}
