// The main window: the controller between the user, the probes on the USB bus
// and the capture thread. It lists the attached probes, runs one capture at a
// time on the chosen probe and pins, appends every decoded block to the log
// view, keeps a coloured status line, and saves and reopens the log.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "CaptureFeed.h"
#include "EventFormats.h"
#include "LogFileSaver.h"

#include "Thread.h"
#include "TransferPlaces.h"
#include "UsbDevice.h"
#include "ui_Morvek.h"

class QAction;
class QCloseEvent;
class QComboBox;
class QColor;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class FormProductInfo;
class QProgressBar;
class QPushButton;
class QMenu;
class WaveformView;
namespace morvek {
class CaptureEvents;
class LogDocument;
class LogFileLoader;
class LogRecorder;
class LogStore;
class StatisticsWindow;
class TriggerPane;
class RawRecorder;
class SampleStore;
class WindowFeed;
class DevicesPane;
class WindowSamples;
struct SampleSavePlan;
enum class SampleFileType;
} // namespace morvek

class Morvek : public QMainWindow
{
    Q_OBJECT
public:
    // Where the capture control stands. At rest: NoProbe (nothing to start),
    // Idle, or Failed (the last capture ended through a failure, which the
    // status line shows; Start works as in Idle). While the thread runs:
    // Opening (until it reports started()), Capturing, and Stopping (a stop
    // was asked for). Each move has one function below.
    enum class CaptureState
    {
        NoProbe,
        Idle,
        Failed,
        Opening,
        Capturing,
        Stopping,
    };

    // The window makes its two device objects from `library`, which must
    // outlive it: libusb in the program, the emulated probe in the demo and
    // the tests.
    explicit Morvek(morvek::UsbLibrary& library, QWidget* parent = nullptr,
                    Qt::WindowFlags flags = {});
    // Stops a running capture and waits for it before the device objects go.
    ~Morvek() override;

    // The path the next file dialog starts at.
    QString currentFileName() const { return fileName_; }
    CaptureState captureState() const { return state_; }
    morvek::Thread& captureThread() { return thread_; }

    // The decoded events of the captures in the log, and the Statistics window.
    const morvek::CaptureEvents& captureEvents() const { return *events_; }
    morvek::StatisticsWindow* statisticsWindow() const { return statistics_; }
    // The raw samples of the captures in the log, which the waveform draws.
    const morvek::SampleStore& sampleStore() const;
    WaveformView* waveform() const { return waveform_; }
    morvek::DevicesPane* devicesPane() const { return devicesPane_; }
    // View > Trigger: the conditions, their actions and the marks.
    morvek::TriggerPane* triggerPane() const { return triggerPane_; }
    // The log view shows the annotated lines instead of the log text.
    bool showsAnnotations() const { return annotations_ != nullptr; }

    // What Save as writes, in the order of the dialog's file types.
    enum class SaveType
    {
        LogText,
        Annotated,
        Csv,
        Pcap,
    };

    // The log holds text that was never saved (captured, typed or pasted
    // since it was last saved, opened or cleared).
    bool logUnsaved() const;

protected:
    // A log with unsaved text is not closed without the user's word.
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The file dialogs and the error box. Virtual so that a test can answer
    // them without a person; an empty name means the dialog was cancelled.
    virtual QString askOpenFileName(const QString& start, const QString& filter);
    virtual QString askSaveFileName(const QString& start, const QString& filter);
    // Save as: the file name and the chosen type (an index into `filters`,
    // set to the default's on entry). Virtual for the tests as well.
    virtual QString askSaveLogFileName(const QString& start, const QStringList& filters,
                                       int& chosen);
    virtual void showFileError(const QString& title, const QString& text);
    // Open raw samples: the samples a second of the file `name`, `rate` on
    // entry (the rate recorded beside it where `recorded`). False when
    // cancelled. Virtual for the tests as well.
    virtual bool askSampleRate(const QString& name, bool recorded, double& rate);
    // The disk limit of the samples in bytes, the current one on entry.
    // False when cancelled. Virtual for the tests as well.
    virtual bool askDiskLimit(qint64& bytes);
    // The two file errors of the log's dialogs, with the system's reason.
    void showReadError(const QString& reason);
    void showWriteError(const QString& reason);
    // Save, Discard or Cancel for a log with unsaved text that is about to
    // be closed, replaced or cleared. Virtual for the tests as well.
    virtual QMessageBox::StandardButton askToSaveLog();

private slots:
    void actionOpen_triggered();
    void actionSave_triggered();
    void pushButtonClearLog_clicked();
    void pushButtonStart_toggled(bool checked);
    void thread_started();
    void thread_result(QString val, double time);
    void thread_finished();
    void thread_terminated();
    void thread_busHealth(morvek::BusHealth::Report report);
    void checkBoxWordWrap_toggled(bool checked);
    void comboBoxSelect_currentIndexChanged();
    void library_devicesChanged();
    void textEdit_textChanged();
    void actionRecord_toggled(bool checked);
    void loader_progress(qint64 done, qint64 total);
    void loader_finished(bool ok, const QString& reason);
    void watchShownFile();
    void recorder_failed(const QString& reason);
    void actionAnnotations_toggled(bool checked);
    void actionStatistics_triggered();
    void actionSmbus_toggled(bool checked);
    void actionRecordRaw_toggled(bool checked);
    void waveform_transferClicked(quint64 event);
    void actionOpenRaw_triggered();
    void actionSaveRaw_triggered();
    void actionDiskLimit_triggered();

private:
    // The constructor's steps, in the order it takes them.
    void createPinChoices();
    void createMenuActions();
    void connectControls();
    void createCaptureDevice();
    QWidget* createDeviceSelector();
    void createStatusLabels();
    void createEmptyLogNote();
    void styleLog();

    bool captureRunning() const;

    // The moves between the states.
    // At rest: NoProbe or Idle as the list now stands.
    void showListedProbes();
    // Idle or Failed to Opening, on the selected probe.
    void beginCapture(int deviceIndex);
    // Opening to Capturing (Stopping stays, but shows that the probe streams).
    void captureStarted();
    // Opening or Capturing to Stopping.
    void beginStop();
    // A running state to rest, once per run: Failed when the run failed,
    // otherwise Idle or NoProbe; the device change deferred during the
    // capture is handled now.
    void endCapture();

    // After each block: says once when the log stays in memory for want of
    // disk space, and when it goes to the disk again; stops the capture
    // when memory is full too.
    void watchSpillSpace();
    void updateDeviceList();
    void setStatus(const QString& text, const QColor& colour);
    // The thread's reason for a failed run, beside "Error".
    void showFailure();
    // Open in the background, Record to file and their controls.
    void setUpLogFiles();
    void loadFile(const QString& path);
    // Open and drop: raw samples (a .raw name, or a side file beside it) are
    // decoded, anything else is read as log text.
    void openFile(const QString& path);
    // A file of raw samples: decoded into the log as a capture of them
    // would be, at `rate` where given, else at the rate its side file keeps
    // (else 923 kS/s, with a note), in the background like Open; and its
    // samples into the waveform's store, with progress for a long file.
    void loadRawFile(const QString& path, double rate = 0);
    // The samples of `plan` into `path` as `type`, in the background behind
    // a progress dialog; a raw file gets its side file. False when it
    // failed (the error box has said why) or was cancelled.
    bool saveSamples(const QString& path, morvek::SampleFileType type,
                     const morvek::SampleSavePlan& plan);
    // The controls while a file is read in, once its reading has begun.
    void fileLoadBegun();
    // No events any more, nor what was made of them: their places in the
    // log, the devices, the trigger's marks, the statistics.
    void forgetEvents();
    // The View menu, Record raw samples to and what feeds them.
    void setUpEvents();
    // The events of the capture from `from` on, to the annotated view.
    void showNewEvents(uint64_t from);
    // The log text, shown in the view or not.
    morvek::LogStore& logStore();
    // Back to the log text (a clear or an open replaces it).
    void showLogText();
    // Puts `line` at the top of the view, or the view at the bottom
    // following new lines.
    void showFromLine(bool following, qint64 line);
    // Every save of Save as: what `job` writes goes into `path`, a small job
    // at once, a larger one in the background behind a progress dialog with
    // Cancel. False when it failed (the error box has said why) or was
    // cancelled.
    bool saveWith(const QString& path, morvek::LogFileSaver::Job job,
                  const QString& label = QString());
    // Writes `type` into `path`, as saveWith().
    bool saveEvents(const QString& path, SaveType type);
    // The log text, as saveWith(); the log counts as saved unless it
    // changed during the save.
    bool saveFile(const QString& path);
    // The Save as dialog and the save; false when cancelled or failed.
    bool saveLogAs();
    // True when the log may be closed, replaced or cleared: it holds no
    // unsaved text, or the user saved or discarded it.
    bool mayLetLogGo();
    void setLogSaved();
    // The pins chosen for SDA and SCL are the same: nothing can be decoded.
    void updatePinWarning();
    // What to do, shown in the empty log while no probe is attached.
    void updateEmptyLogNote();

    Ui::MorvekClass ui_;
    morvek::UsbLibrary& library_;
    // Used only to list the attached probes, never by the capture.
    std::unique_ptr<morvek::UsbDevice> listingDevice_;
    // The capture's device object, lent to `thread_` for the window's life.
    // Both device objects are declared before `thread_`, so that they
    // outlive it: the thread goes first, stopped by its own destructor if it
    // were still running.
    std::unique_ptr<morvek::UsbDevice> captureDevice_;
    FormProductInfo* formProductInfo_ = nullptr;
    morvek::Thread thread_;
    QString fileName_;
    QComboBox* comboBoxDevice_ = nullptr;
    // The sample rate of the next capture; its data: IFCLK periods per
    // sample, 0 for the 923 kS/s sampler.
    QComboBox* comboBoxRate_ = nullptr;
    QAction* actionQuit_ = nullptr;
    QLabel* labelPinWarning_ = nullptr;
    // What the capture lost so far; shown from the first capture on.
    QLabel* labelLost_ = nullptr;
    void showLosses();
    QLabel* labelEmptyLog_ = nullptr;
    CaptureState state_ = CaptureState::NoProbe;
    // A device change arrived while the selector was disabled (a capture
    // runs); the list is rebuilt once when the capture ends.
    bool deviceChangePending_ = false;
    // The log text, which the view shows but while the annotations are
    // shown. Made after the view, so the view goes first.
    morvek::LogDocument* logText_ = nullptr;
    // Reads opened files into the log text; recording goes on beside it.
    morvek::LogFileLoader* loader_ = nullptr;
    // An opened log is read in place from its file: a change on disk is
    // looked for every second and said once (the file's lines then show a
    // note instead of text that may be torn).
    QTimer* fileWatch_ = nullptr;
    QString shownFile_;
    bool fileChangeShown_ = false;
    morvek::LogFileSaver* saver_ = nullptr;
    morvek::LogRecorder* recorder_ = nullptr;
    QAction* actionRecord_ = nullptr;
    QProgressBar* progressBarLoad_ = nullptr;
    QPushButton* pushButtonCancelLoad_ = nullptr;
    // The waveform's store holds the samples of the raw file whose text is
    // being read: a read that does not end whole takes them away again.
    bool samplesOfLoad_ = false;

    std::unique_ptr<morvek::CaptureEvents> events_;
    // The window's consumers of the capture feed, each handed its blocks in
    // the window's thread: the events (into events_, the annotated view and
    // the statistics) and the raw recording. An opened raw file's events
    // come through a consumer of their own, in the window's thread
    // (LogFileLoader::loadRaw), into the same events.
    class EventsConsumer : public morvek::FeedConsumer
    {
    public:
        EventsConsumer(Morvek& window, bool ofFile) : window_(window), ofFile_(ofFile) {}
        void block(const morvek::FeedBlock& block) override
        {
            ofFile_ ? window_.takeFileEvents(block) : window_.takeLiveEvents(block, /*last=*/false);
        }
        void finish(const morvek::FeedBlock& last) override
        {
            ofFile_ ? window_.takeLastEvents(last) : window_.takeLiveEvents(last, /*last=*/true);
        }

    private:
        Morvek& window_;
        const bool ofFile_;
    };
    void takeEvents(const morvek::FeedBlock& block);
    void takeLastEvents(const morvek::FeedBlock& last);
    // A capture's block (or its end, `last`); held while a raw file's
    // events come, and taken after them as a capture of its own.
    void takeLiveEvents(const morvek::FeedBlock& block, bool last);
    void takeFileEvents(const morvek::FeedBlock& block);
    // The raw file's events end: kept (`keep`, its text was read whole) or
    // taken away with its text; then the capture's held blocks.
    void endFileEvents(bool keep);
    void rawRecordingFailed(const QString& reason);
    EventsConsumer eventsConsumer_{*this, /*ofFile=*/false};
    EventsConsumer fileEventsConsumer_{*this, /*ofFile=*/true};
    // A raw file's events are on their way; the capture's blocks that come
    // meanwhile (and whether each is its end) wait in heldEvents_.
    bool eventsOfLoad_ = false;
    std::vector<std::pair<std::unique_ptr<morvek::FeedCopy>, bool>> heldEvents_;
    // The capture's next block begins a capture of its own in the events:
    // a file's events came between it and the blocks before.
    bool liveEventsAfresh_ = false;
    std::unique_ptr<morvek::RawRecorder> raw_;
    morvek::WindowFeed* eventsFeed_ = nullptr;
    morvek::WindowFeed* rawFeed_ = nullptr;
    // The samples of every block, into samples_.
    std::unique_ptr<morvek::WindowSamples> samples_;
    morvek::WindowFeed* samplesFeed_ = nullptr;
    // View > Waveform: the samples and events in a pane below the log.
    void createWaveform(QMenu* menuView);
    // Between the log text's lines and the events' transfers, through the
    // marks of places_: the line of the transfer event `event` belongs to
    // (-1 before the first mark), and the Start event of a line's transfer.
    qint64 textLineOfEvent(uint64_t event) const;
    bool eventOfTextLine(qint64 line, uint64_t& event) const;
    // A click on a line of the log (text or annotated): its transfer in
    // the waveform.
    void showLogLineInWaveform(qint64 line);
    WaveformView* waveform_ = nullptr;
    QWidget* dockWaveform_ = nullptr;
    // View > Devices: the devices seen and the registers of one of them.
    void createDevicesPane(QMenu* menuView);
    morvek::DevicesPane* devicesPane_ = nullptr;
    QWidget* dockDevices_ = nullptr;
    // View > Trigger, watching in the capture worker; a chosen mark selects
    // its log line and shows its transfer in the waveform.
    void createTriggerPane(QMenu* menuView);
    void showMark(quint64 event);
    // The pane's marks on the lines of their transfers, in the log text and
    // (while shown) the annotated lines: the new ones since the last call,
    // or all again when the pane's were cleared.
    void placeLineMarks();
    void placeLineMark(qsizetype mark, bool inLogText);
    // The marks placed so far.
    qsizetype lineMarksPlaced_ = 0;
    morvek::TriggerPane* triggerPane_ = nullptr;
    QWidget* dockTrigger_ = nullptr;
    morvek::StatisticsWindow* statistics_ = nullptr;
    QAction* actionAnnotations_ = nullptr;
    QAction* actionStatistics_ = nullptr;
    QAction* actionSmbus_ = nullptr;
    QAction* actionRecordRaw_ = nullptr;
    QAction* actionOpenRaw_ = nullptr;
    QAction* actionSaveRaw_ = nullptr;
    QAction* actionDiskLimit_ = nullptr;
    // The annotated lines while the view shows them; the annotated writer
    // goes on with the capture's new events.
    std::unique_ptr<morvek::LogDocument> annotations_;
    // What the status bar last said of the disk space: the log is in memory.
    bool spillHeldShown_ = false;
    // Where the log text and the annotated lines show the same transfer.
    morvek::TransferPlaces places_;
    std::unique_ptr<morvek::EventFormatter> annotatedWriter_;
    // The log was edited while Record to file ran: the recording holds the
    // captured blocks only, so the edit is still unsaved.
    bool editedWhileRecording_ = false;
};
