// The registers of one device as a grid of 16 a row: each cell the last
// value its register carried, blank where the bus never touched it. A cell
// whose value changed lately is tinted for a few seconds; its tooltip gives
// the register's counts, times and history of changes. With a device file
// a named register's cell shows its name over its value, and its tooltip
// and detail() the fields decoded. A comparison tints, longer, the cells
// whose value differs between two moments.
#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QTableView>
#include <QTimer>

#include <cstdint>

#include "RegisterModel.h"

namespace morvek {

struct DeviceFile;

class RegisterGridModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int Columns = 16;

    explicit RegisterGridModel(QObject* parent = nullptr);

    // The device shown (null: none), whose times count at `rate`. The
    // highlights start again: what it holds now is not news.
    void setDevice(const RegisterModel::Device* device, double rate);
    // Its registers may have changed (more events, or the same pointer
    // after a rebuild of the model): cells whose value changed light up.
    void refresh(const RegisterModel::Device* device);
    const RegisterModel::Device* device() const { return device_; }

    // The device file naming the device's registers (null: none); not
    // owned, it must outlive its use here.
    void setNames(const DeviceFile* file);
    const DeviceFile* names() const { return names_; }

    // Values compared between two moments (sample indexes): `from` and
    // `to`, or `from` and the values now.
    struct Compare
    {
        enum Kind : uint8_t
        {
            Off,
            SinceFrom,
            Between,
        } kind = Off;
        uint64_t from = 0;
        uint64_t to = 0;
    };
    void setCompare(const Compare& compare);
    const Compare& compare() const { return compare_; }
    enum class Difference : uint8_t
    {
        Same,    // or not compared, or unknown at both moments
        Differs, // a value that changed, or first seen between the moments
        Unsure,  // the register's history no longer reaches a moment
    };
    Difference difference(uint32_t reg) const;
    // Of the device's registers touched: how many differ, how many cannot
    // be told.
    void countDifferences(int& differ, int& unsure) const;

    // The register's name, description, value and fields as lines of text,
    // for the pane beside the grid; empty for an untouched one.
    QString detail(uint32_t reg) const;

    // How long a changed cell stays tinted.
    void setHighlightMs(int ms) { highlightMs_ = ms; }
    int highlightMs() const { return highlightMs_; }
    bool highlighted(uint32_t reg) const;
    // The register of a cell.
    static uint32_t registerAt(const QModelIndex& index)
    {
        return uint32_t(index.row()) * Columns + uint32_t(index.column());
    }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    // Rows enough for every register the device has (for a 16-bit pointer,
    // up to the highest one touched).
    int rowsFor(const RegisterModel::Device* device) const;
    void fade();
    QString tooltip(uint32_t reg, const RegisterModel::Register& r) const;
    QString comparison(const RegisterModel::Register& r) const;
    QString fields(uint32_t reg, const RegisterModel::Register& r) const;
    void allChanged();

    const RegisterModel::Device* device_ = nullptr;
    const DeviceFile* names_ = nullptr;
    Compare compare_;
    double rate_ = 1;
    int rows_ = 0;
    int highlightMs_ = 3000;
    // Per register: its change count when last looked at, and when (on
    // clock_) it was last seen to change; -1 while not lit.
    struct Seen
    {
        uint64_t changes = 0;
        qint64 litAt = -1;
    };
    QHash<uint32_t, Seen> seen_;
    QElapsedTimer clock_;
    QTimer fader_;
};

class RegistersView : public QTableView
{
    Q_OBJECT
public:
    explicit RegistersView(QWidget* parent = nullptr);
    RegisterGridModel* grid() const { return grid_; }
    // The grid's names, with rows tall enough for a name over a value.
    void setNames(const DeviceFile* file);

signals:
    // A cell was clicked: its register.
    void registerClicked(quint32 reg);
    // The mouse rests on a cell, or the current cell moved: its register.
    void registerPointed(quint32 reg);

private:
    RegisterGridModel* grid_;
};

} // namespace morvek
