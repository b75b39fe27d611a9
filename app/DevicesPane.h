// View > Devices: every address the captures in the log showed, with its
// counts, times, clock and the kind of device its address suggests (a
// guess), and below it the Registers view of the device picked in the
// table with its pointer width, guessed or set by hand.
//
// Device files loaded here (kept in the settings) name the registers and
// give the layout of the devices at the addresses they describe, as
// `morvek-cli regs --map FILE` applies them: the last file loaded for an
// address is the one used. A comparison tints the registers whose value
// differs since a moment (now, the log's line, a trigger mark) or between
// two marks; the values then come from each register's bounded history, and
// a register whose history no longer reaches a moment is shown as unsure.
//
// It reads the window's kept events (CaptureEvents), never the samples:
// the window hands it each block's new events as they are kept, and it
// reads them all again when the log's events are replaced or a pointer
// width is set. The screen follows a little behind a running capture.
#pragma once

#include <QHash>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "DeviceFile.h"
#include "DeviceTable.h"
#include "RegisterModel.h"

class QComboBox;
class QLabel;
class QMenu;
class QSettings;
class QTableWidget;
class QToolButton;

namespace morvek {

class CaptureEvents;
class RegistersView;

class DevicesPane : public QWidget
{
    Q_OBJECT
public:
    explicit DevicesPane(const CaptureEvents& events, QWidget* parent = nullptr);
    ~DevicesPane() override;

    // The events kept from index `from` on are new.
    void take(uint64_t from);
    // The kept events were replaced (a clear, a file opened): read anew.
    void rebuild();

    // The pointer width of `key` from now on (as the command line's
    // --pointer: 0, 8 or 16), or the traffic's guess for
    // RegisterModel::WidthUnknown. The events kept are read again.
    void setPointerWidth(DeviceKey key, int bits);
    // The device shown in the Registers view; false when it was never seen.
    bool selectDevice(DeviceKey key);
    bool hasSelection() const { return selected_; }
    DeviceKey selectedDevice() const { return selectedKey_; }

    const DeviceTable& devices() const { return *devices_; }
    const RegisterModel& registers() const { return *registers_; }
    QTableWidget* table() const { return table_; }
    RegistersView* registersView() const { return view_; }
    // The screen brought up to date now rather than a little later.
    void showNow();

    // The event of the last access of register `reg` of the selected
    // device (the byte that wrote or read it last); false when none.
    bool lastAccess(uint32_t reg, uint64_t& event) const;

    // Device files. A file is read whole and refused, with the reader's
    // message (its name and line) in `error` and shown in the pane, when it
    // is not one or names no address; the events kept are read again.
    bool addDeviceFile(const QString& path, QString* error = nullptr);
    void forgetDeviceFiles();
    QStringList deviceFiles() const;
    // The file used for `key`, or null.
    const DeviceFile* deviceFileOf(DeviceKey key) const;
    // Where the device files that come with Morvek are: beside the program
    // as installed (share/morvek/devices), else among the system's data
    // folders; empty when neither has them.
    static QString installedDeviceFiles();
    // The Load dialog: given where it starts and the file filter, it answers
    // a path, or an empty string when cancelled.
    void setAskFile(std::function<QString(const QString&, const QString&)> ask)
    {
        askFile_ = std::move(ask);
    }
    // The files loaded, kept between runs; a file that is no longer good is
    // left out with its message in the pane.
    void restoreSettings(QSettings& settings);
    void saveSettings(QSettings& settings) const;

    // Comparisons, as the box beside the grid offers them (each sets the
    // box): the values now against those at a moment, or the values at two
    // trigger marks. Moments are events of the window's.
    struct Mark
    {
        uint64_t event = 0;
        double seconds = 0;
        QString condition;
    };
    // The trigger marks offered for a comparison.
    void setMarks(const QVector<Mark>& marks);
    // The event at the log's cursor, for "since the log's line"; false when
    // the cursor is on no transfer.
    void setLogEvent(std::function<bool(uint64_t&)> logEvent) { logEvent_ = std::move(logEvent); }
    // False, with the reason beside the box and no comparison, when there
    // is nothing captured, the log's cursor is on no transfer, or the mark
    // (an index into the marks) is missing or no longer in the log.
    bool compareSinceNow();
    bool compareSinceLogLine();
    bool compareSinceMark(int mark);
    bool compareBetweenMarks(int first, int second);
    void compareOff();
    QComboBox* compareMode() const { return compareMode_; }

signals:
    // A register's cell was clicked: the event of its last access.
    void eventClicked(quint64 event);

protected:
    // Out of sight it only counts; shown, it catches up.
    void showEvent(QShowEvent* event) override;

private:
    void reset();
    void feed(uint64_t from);
    void showDevices();
    void showRegisters();
    void showWidth();
    void table_itemSelectionChanged();
    void width_activated(int index);
    void view_registerClicked(quint32 reg);
    void view_registerPointed(quint32 reg);
    // The detail pane: register `reg`, or (-1, or one never touched) the
    // device file of the device.
    void showDetail(int reg);
    void loadFile_triggered();
    void compareMode_activated(int index);
    void compareMark_activated();
    bool setSince(uint64_t event);
    bool setBetween(uint64_t first, uint64_t second);
    void showChoice(int choice);
    bool refuse(const QString& why);
    void showFiles();
    void showNote(const QString& text, bool error);
    void showCompare();
    // The sample of a kept event; false for one not kept.
    bool sampleOf(uint64_t event, uint64_t& sample) const;
    bool readFile(const QString& path, DeviceFile& file, QString& error) const;

    const CaptureEvents& events_;
    std::unique_ptr<DeviceTable> devices_;
    std::unique_ptr<RegisterModel> registers_;
    // Widths set by hand, kept over rebuilds.
    QHash<DeviceKey, int> widths_;
    bool selected_ = false;
    DeviceKey selectedKey_ = 0;
    QTableWidget* table_;
    QLabel* registersTitle_;
    QComboBox* width_;
    RegistersView* view_;
    struct Loaded
    {
        QString path;
        DeviceFile file;
    };
    // Pointers into it are held by the grid: cleared only with the grid's
    // names.
    std::vector<std::unique_ptr<Loaded>> files_;
    std::function<QString(const QString&, const QString&)> askFile_;
    std::function<bool(uint64_t&)> logEvent_;
    QVector<Mark> marks_;
    QToolButton* filesButton_;
    QMenu* filesMenu_;
    QLabel* note_;
    QComboBox* compareMode_;
    QComboBox* compareFrom_;
    QComboBox* compareTo_;
    QLabel* compareNote_;
    QLabel* detail_;
    int pointed_ = -1;
    // The screen waits for this after new events.
    QTimer later_;
};

} // namespace morvek
