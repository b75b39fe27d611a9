// View > Devices: every address the captures in the log showed, with its
// counts, times, clock and the kind of device its address suggests (a
// guess), and below it the Registers view of the device picked in the
// table with its pointer width, guessed or set by hand.
//
// It reads the window's kept events (CaptureEvents), never the samples:
// the window hands it each block's new events as they are kept, and it
// reads them all again when the log's events are replaced or a pointer
// width is set. The screen follows a little behind a running capture.
#pragma once

#include <QHash>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "DeviceTable.h"
#include "RegisterModel.h"

class QComboBox;
class QLabel;
class QTableWidget;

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
    // The screen waits for this after new events.
    QTimer later_;
};

} // namespace morvek
