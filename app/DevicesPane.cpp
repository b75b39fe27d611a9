#include "DevicesPane.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QShowEvent>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "CaptureEvents.h"
#include "RegistersView.h"

namespace morvek {

namespace {

enum Column
{
    AddressColumn,
    KindColumn,
    TransfersColumn,
    WrittenColumn,
    ReadColumn,
    AddressNacksColumn,
    DataNacksColumn,
    FirstSeenColumn,
    LastSeenColumn,
    SclColumn,
    StretchColumn,
    ColumnCount,
};

// The width choices, in the order of the box.
constexpr int WidthChoices[] = {RegisterModel::WidthUnknown, 8, 16, 0};

QString seconds(uint64_t sample, double rate)
{
    return sample == DeviceTable::Never ? QString()
                                        : QString::number(double(sample) / rate, 'f', 6);
}

// Numbers sort as numbers.
QTableWidgetItem* numberItem(double value, const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setData(Qt::UserRole, value);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

QTableWidgetItem* countItem(uint64_t value)
{
    return numberItem(double(value), QString::number(value));
}

} // namespace

DevicesPane::DevicesPane(const CaptureEvents& events, QWidget* parent)
    : QWidget(parent), events_(events)
{
    table_ = new QTableWidget(0, ColumnCount, this);
    table_->setObjectName(QStringLiteral("devicesTable"));
    table_->setHorizontalHeaderLabels({tr("Address"), tr("Kind (a guess)"), tr("Transfers"),
                                       tr("Bytes written"), tr("Bytes read"), tr("Address NACKs"),
                                       tr("Data NACKs"), tr("First seen (s)"), tr("Last seen (s)"),
                                       tr("SCL (kHz)"), tr("Longest stretch (µs)")});
    table_->horizontalHeaderItem(KindColumn)
        ->setToolTip(tr("The kind of device its address commonly belongs to: any device may "
                        "sit at any address"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            &DevicesPane::table_itemSelectionChanged);

    registersTitle_ = new QLabel(this);
    registersTitle_->setObjectName(QStringLiteral("registersTitle"));
    width_ = new QComboBox(this);
    width_->setObjectName(QStringLiteral("pointerWidth"));
    width_->addItems({tr("Pointer: guessed"), tr("Pointer: 8 bits"), tr("Pointer: 16 bits"),
                      tr("No registers")});
    width_->setEnabled(false);
    connect(width_, qOverload<int>(&QComboBox::activated), this, &DevicesPane::width_activated);
    view_ = new RegistersView(this);
    view_->setObjectName(QStringLiteral("registersView"));
    connect(view_, &RegistersView::registerClicked, this, &DevicesPane::view_registerClicked);

    auto* lower = new QWidget(this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(registersTitle_, 1);
    bar->addWidget(width_);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addLayout(bar);
    lowerLayout->addWidget(view_);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(table_);
    splitter->addWidget(lower);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // A busy bus brings blocks many times a second: the screen follows at
    // a pace a person can read.
    later_.setSingleShot(true);
    later_.setInterval(200);
    connect(&later_, &QTimer::timeout, this, &DevicesPane::showNow);

    reset();
    showNow();
}

DevicesPane::~DevicesPane() = default;

void DevicesPane::reset()
{
    devices_ = std::make_unique<DeviceTable>(events_.sampleRate());
    registers_ = std::make_unique<RegisterModel>();
    for (auto it = widths_.cbegin(); it != widths_.cend(); ++it) {
        RegisterModel::Layout layout;
        layout.pointerBits = it.value();
        registers_->setLayout(it.key(), layout);
    }
}

void DevicesPane::feed(uint64_t from)
{
    events_.forEach(from, [this](const TransferEvent* events, size_t count) {
        devices_->add(events, count);
        registers_->add(events, count);
    });
}

void DevicesPane::take(uint64_t from)
{
    feed(from);
    if (isVisible() && !later_.isActive()) {
        later_.start();
    }
}

void DevicesPane::rebuild()
{
    reset();
    feed(0);
    // The view's device is gone with the old model; what the new one holds
    // is not news.
    view_->grid()->setDevice(selected_ ? registers_->find(selectedKey_) : nullptr,
                             devices_->sampleRate());
    showNow();
}

void DevicesPane::setPointerWidth(DeviceKey key, int bits)
{
    if (bits == RegisterModel::WidthUnknown) {
        widths_.remove(key);
    } else {
        widths_[key] = bits;
    }
    rebuild();
}

void DevicesPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    showNow();
}

bool DevicesPane::selectDevice(DeviceKey key)
{
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (table_->item(row, AddressColumn)->data(Qt::UserRole).toUInt() == key) {
            table_->selectRow(row);
            return true;
        }
    }
    return false;
}

void DevicesPane::showNow()
{
    later_.stop();
    showDevices();
    showRegisters();
}

void DevicesPane::showDevices()
{
    const auto devices = devices_->devices();
    const QSignalBlocker quiet(table_);
    const bool sorting = table_->isSortingEnabled();
    table_->setSortingEnabled(false);
    table_->setRowCount(int(devices.size()));
    const double rate = devices_->sampleRate();
    int selectedRow = -1;
    for (int row = 0; row < int(devices.size()); ++row) {
        const DeviceKey key = devices[size_t(row)].first;
        const DeviceTable::Device& d = *devices[size_t(row)].second;
        auto* address = new QTableWidgetItem(QString::fromStdString(deviceName(key)));
        address->setData(Qt::UserRole, uint(key));
        table_->setItem(row, AddressColumn, address);
        const char* kind = guessDeviceKind(key);
        table_->setItem(
            row, KindColumn,
            new QTableWidgetItem(kind != nullptr ? QString::fromUtf8(kind) : QString()));
        table_->setItem(row, TransfersColumn, countItem(d.transfers));
        table_->setItem(row, WrittenColumn, countItem(d.bytesWritten));
        table_->setItem(row, ReadColumn, countItem(d.bytesRead));
        table_->setItem(row, AddressNacksColumn, countItem(d.addressNacks));
        table_->setItem(row, DataNacksColumn, countItem(d.dataNacks));
        table_->setItem(row, FirstSeenColumn,
                        numberItem(double(d.firstSeen), seconds(d.firstSeen, rate)));
        table_->setItem(row, LastSeenColumn,
                        numberItem(double(d.lastSeen), seconds(d.lastSeen, rate)));
        const double khz = d.meanSclHz() / 1000.0;
        table_->setItem(row, SclColumn,
                        numberItem(khz, d.clocked > 0 ? QString::number(khz, 'f', 1) : QString()));
        const double us = double(d.longestStretch) / rate * 1e6;
        table_->setItem(row, StretchColumn, numberItem(us, QString::number(us, 'f', 1)));
        if (selected_ && key == selectedKey_) {
            selectedRow = row;
        }
    }
    table_->setSortingEnabled(sorting);
    if (selectedRow >= 0) {
        table_->selectRow(selectedRow);
    } else {
        table_->clearSelection();
    }
}

void DevicesPane::showWidth()
{
    const RegisterModel::Device* d = selected_ ? registers_->find(selectedKey_) : nullptr;
    width_->setEnabled(selected_);
    const int set = widths_.value(selectedKey_, RegisterModel::WidthUnknown);
    const int choice = int(std::find(std::begin(WidthChoices), std::end(WidthChoices),
                                     selected_ ? set : RegisterModel::WidthUnknown) -
                           std::begin(WidthChoices));
    width_->setCurrentIndex(choice);
    if (!selected_) {
        registersTitle_->setText(tr("Registers: pick a device above"));
        return;
    }
    const QString name = QString::fromStdString(deviceName(selectedKey_));
    if (d == nullptr || d->pointerBits() == RegisterModel::WidthUnknown) {
        registersTitle_->setText(tr("Registers of %1: pointer width not known yet").arg(name));
    } else if (d->pointerBits() == 0) {
        registersTitle_->setText(tr("%1: no registers (a plain byte stream)").arg(name));
    } else if (d->widthFrom() == RegisterModel::WidthFrom::Guessed) {
        registersTitle_->setText(
            tr("Registers of %1: %2-bit pointer (guessed)").arg(name).arg(d->pointerBits()));
    } else {
        registersTitle_->setText(
            tr("Registers of %1: %2-bit pointer").arg(name).arg(d->pointerBits()));
    }
}

void DevicesPane::showRegisters()
{
    view_->grid()->refresh(selected_ ? registers_->find(selectedKey_) : nullptr);
    showWidth();
}

void DevicesPane::table_itemSelectionChanged()
{
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    selected_ = false;
    for (QTableWidgetItem* item : items) {
        if (item->column() == AddressColumn) {
            selected_ = true;
            selectedKey_ = DeviceKey(item->data(Qt::UserRole).toUInt());
        }
    }
    view_->grid()->setDevice(selected_ ? registers_->find(selectedKey_) : nullptr,
                             devices_->sampleRate());
    showWidth();
}

void DevicesPane::width_activated(int index)
{
    if (!selected_ || index < 0 || index >= int(std::size(WidthChoices))) {
        return;
    }
    setPointerWidth(selectedKey_, WidthChoices[index]);
}

bool DevicesPane::lastAccess(uint32_t reg, uint64_t& event) const
{
    const RegisterModel::Device* d = selected_ ? registers_->find(selectedKey_) : nullptr;
    const RegisterModel::Register* r = d != nullptr ? d->find(reg) : nullptr;
    if (r == nullptr || !r->touched()) {
        return false;
    }
    uint64_t at = 0;
    for (const uint64_t t : {r->lastWrite, r->lastRead}) {
        if (t != RegisterModel::Never) {
            at = std::max(at, t);
        }
    }
    // The byte at that sample, of this device.
    bool found = false;
    uint64_t index = 0;
    events_.forEachWhile(0, [&](const TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (e[i].sample == at && e[i].isByte() && deviceKey(e[i]) == selectedKey_) {
                event = index;
                found = true;
                return false;
            }
        }
        return true;
    });
    return found;
}

void DevicesPane::view_registerClicked(quint32 reg)
{
    uint64_t event = 0;
    if (lastAccess(reg, event)) {
        emit eventClicked(event);
    }
}

} // namespace morvek
