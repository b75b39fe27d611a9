// View > Trigger: the window's trigger conditions, what a hit does, and the
// marks the hits left. The conditions are read as the command line reads
// --trigger (TriggerCondition.h): an expression is checked as it is typed
// and a bad one shows its message with a caret under the fault.
//
// The watching runs in the capture worker, as a consumer of the capture feed
// (a FlightRecorder per run, made from the pane's settings as the run
// begins); only the hits, a stop request and the snapshots' notes cross to
// the window's thread. A hit is handed over after the events of its block,
// so the window already holds the event that fired.
#pragma once
#include "CaptureFeed.h"
#include "FlightRecorder.h"
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSettings;
class QSpinBox;
class QTreeWidget;

namespace morvek {

class TriggerPane : public QWidget
{
    Q_OBJECT
public:
    explicit TriggerPane(QWidget* parent = nullptr);
    ~TriggerPane() override;

    // The worker's side: add it to the capture thread after the window's
    // own events feed, and remove it before the pane goes.
    FeedConsumer& consumer();
    // The window's count of events kept, which a hit's event is placed by.
    void setEventCount(std::function<uint64_t()> count) { eventCount_ = std::move(count); }

    enum class State
    {
        Off,       // no conditions
        Armed,     // waiting for a hit
        Triggered, // a hit since the capture began
    };
    State state() const { return state_; }
    // Armed or Triggered, for the status bar; hidden while Off.
    QLabel* stateLabel() const { return labelState_; }

    // The conditions as typed (each one parsed well).
    QStringList conditions() const;
    // Adds an expression; false (and the list unchanged) for a bad one.
    bool addCondition(const QString& expression);

    struct Mark
    {
        uint64_t event = 0; // in the window's events
        double seconds = 0; // since the capture's first sample
        int64_t hitNs = 0;
        QString condition;
    };
    const QVector<Mark>& marks() const { return marks_; }
    int currentMark() const { return current_; }
    // Next mark and Previous mark, for the View menu.
    QAction* actionNextMark() const { return actionNext_; }
    QAction* actionPreviousMark() const { return actionPrevious_; }

    // The settings of the pane, kept between runs of the window.
    void restoreSettings(QSettings& settings);
    void saveSettings(QSettings& settings) const;

    // What a run of the capture will be watched with (empty conditions:
    // nothing is watched).
    FlightRecorderOptions recorderOptions() const;
    QString snapshotFolder() const;
    // Snapshots written since the pane was made, and the last note of them.
    int snapshotsWritten() const { return snapshotsWritten_; }
    QString lastNote() const;

signals:
    // A mark was chosen (in the list, or by the next/previous keys).
    void markChosen(quint64 event);
    // Stop after post: the capture should stop now.
    void stopRequested();
    // Marks were added (for the waveform to draw them).
    void marksChanged();

public slots:
    void nextMark();
    void previousMark();
    void clearMarks();

private:
    class Watcher;
    struct Hit
    {
        uint64_t offset = 0;      // the event's place in its block's events
        uint64_t blockEvents = 0; // that block's events
        double seconds = 0;
        int64_t hitNs = 0;
        QString condition;
    };
    friend class Watcher;
    void runBegun();
    void takeHits(const QVector<Hit>& hits);
    void note(const QString& text);
    void snapshotNote(const QString& text, bool written);
    void snapshotsFull();
    void folderFailed(const QString& folder, const QString& reason);

    void checkExpression();
    void addTyped();
    void removeSelected();
    void settingsChanged();
    void showState(State state);
    void chooseMark(int index);
    void browseFolder();

    std::unique_ptr<Watcher> watcher_;
    std::function<uint64_t()> eventCount_;
    State state_ = State::Off;

    QListWidget* listConditions_ = nullptr;
    QLineEdit* lineExpression_ = nullptr;
    QLabel* labelCheck_ = nullptr;
    QPushButton* pushAdd_ = nullptr;
    QPushButton* pushRemove_ = nullptr;
    QCheckBox* checkMark_ = nullptr;
    QCheckBox* checkStop_ = nullptr;
    QCheckBox* checkSnapshots_ = nullptr;
    QLineEdit* lineFolder_ = nullptr;
    QPushButton* pushFolder_ = nullptr;
    QDoubleSpinBox* spinPre_ = nullptr;
    QDoubleSpinBox* spinPost_ = nullptr;
    QDoubleSpinBox* spinHoldoff_ = nullptr;
    QSpinBox* spinMax_ = nullptr;
    QTreeWidget* treeMarks_ = nullptr;
    QLabel* labelNote_ = nullptr;
    // Shown in the window's status bar, which then owns it; a pane never
    // placed there deletes it itself.
    QPointer<QLabel> labelState_;
    QAction* actionNext_ = nullptr;
    QAction* actionPrevious_ = nullptr;
    QVector<Mark> marks_;
    int current_ = -1;
    int snapshotsWritten_ = 0;
};

} // namespace morvek
