// The main window: the controller between the user, the probes on the USB bus
// and the capture thread. It lists the attached probes, runs one capture at a
// time on the chosen probe and pins, appends every decoded block to the log
// view, keeps a coloured status line, and saves and reopens the log.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <memory>

#include "Thread.h"
#include "UsbDevice.h"
#include "ui_Morvek.h"

class QComboBox;
class QColor;
class QDragEnterEvent;
class QDropEvent;
class FormProductInfo;

class Morvek : public QMainWindow
{
    Q_OBJECT
public:
    // The window makes its two device objects from `library`, which must
    // outlive it: libusb in the program, the emulated probe in the demo and
    // the tests.
    explicit Morvek(morvek::UsbLibrary& library, QWidget* parent = nullptr,
                    Qt::WindowFlags flags = {});
    // Stops a running capture and waits for it before the device objects go.
    ~Morvek() override;

    // The largest log file that is opened, in bytes: the window reads it at
    // once, and a larger one would hold up the window or exhaust memory.
    static constexpr qint64 maxLogFileBytes = qint64(256) << 20;

    // The path the next file dialog starts at.
    QString currentFileName() const { return fileName; }
    morvek::Thread& captureThread() { return thread; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The file dialogs and the error box. Virtual so that a test can answer
    // them without a person; an empty name means the dialog was cancelled.
    virtual QString askOpenFileName(const QString& start, const QString& filter);
    virtual QString askSaveFileName(const QString& start, const QString& filter);
    virtual void showFileError(const QString& title, const QString& text);

private slots:
    void actionOpen_triggered();
    void actionSave_triggered();
    void pushButtonClearLog_clicked();
    void pushButtonStart_toggled(bool checked);
    void thread_started();
    void thread_result(QString val, double time);
    void thread_finished();
    void thread_terminated();
    void checkBoxWordWrap_toggled(bool checked);
    void comboBoxSelect_currentIndexChanged();
    void library_devicesChanged();

private:
    void updateDeviceList();
    // The end of a run, done once per run: back to Idle, and the device
    // change deferred during the capture handled.
    void endCapture();
    void setStatus(const QString& text, const QColor& colour);
    void loadFile(const QString& path);
    // The bytes of a log file; false with the reason for the error box when
    // it is not a readable regular file of at most maxLogFileBytes.
    bool readLogFile(const QString& path, QByteArray& bytes, QString& reason);
    void saveFile(const QString& path);

    Ui::MorvekClass ui;
    morvek::UsbLibrary& library;
    // Used only to list the attached probes, never by the capture.
    std::unique_ptr<morvek::UsbDevice> listingDevice;
    // The capture's device object, lent to `thread` for the window's life.
    // Both device objects are declared before `thread`, so that they outlive
    // it: the thread goes first, stopped by its own destructor if it were
    // still running.
    std::unique_ptr<morvek::UsbDevice> captureDevice;
    FormProductInfo* formProductInfo = nullptr;
    morvek::Thread thread;
    QString fileName;
    QComboBox* comboBoxDevice = nullptr;
    // A device change arrived while the selector was disabled (a capture
    // runs); the list is rebuilt once when the capture ends.
    bool deviceChangePending = false;
    // Runs whose end thread_terminated() has handled while their finished()
    // was still on its way; that many finished() notifications are skipped.
    int finishedToSkip = 0;
    // The run being ended failed, for this reason (thread_terminated()).
    bool runFailed = false;
    QString failureReason;
};
