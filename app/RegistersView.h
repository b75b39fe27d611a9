// The registers of one device as a grid of 16 a row: each cell the last
// value its register carried, blank where the bus never touched it. A cell
// whose value changed lately is tinted for a few seconds; its tooltip gives
// the register's counts, times and history of changes.
#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QTableView>
#include <QTimer>

#include <cstdint>

#include "RegisterModel.h"

namespace morvek {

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

    const RegisterModel::Device* device_ = nullptr;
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

signals:
    // A cell was clicked: its register.
    void registerClicked(quint32 reg);

private:
    RegisterGridModel* grid_;
};

} // namespace morvek
