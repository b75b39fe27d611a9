#include "RegistersView.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QHeaderView>

namespace morvek {

namespace {

QString hex(uint64_t value, int digits)
{
    return QStringLiteral("0x") +
           QString::number(value, 16).rightJustified(digits, QLatin1Char('0')).toUpper();
}

QString seconds(uint64_t sample, double rate)
{
    return QString::number(double(sample) / rate, 'f', 6);
}

} // namespace

RegisterGridModel::RegisterGridModel(QObject* parent) : QAbstractTableModel(parent)
{
    clock_.start();
    fader_.setInterval(250);
    connect(&fader_, &QTimer::timeout, this, &RegisterGridModel::fade);
}

int RegisterGridModel::rowsFor(const RegisterModel::Device* device) const
{
    if (device == nullptr || device->pointerBits() <= 0) {
        return 0;
    }
    if (device->pointerBits() == 8) {
        const uint32_t size = device->layout().size != 0 ? device->layout().size : 256;
        return int((size + Columns - 1) / Columns);
    }
    uint32_t highest = 0;
    bool any = false;
    device->forEach([&](uint32_t reg, const RegisterModel::Register&) {
        highest = reg;
        any = true;
    });
    return any ? int(highest / Columns + 1) : 0;
}

void RegisterGridModel::setDevice(const RegisterModel::Device* device, double rate)
{
    beginResetModel();
    device_ = device;
    rate_ = rate > 0 ? rate : 1;
    rows_ = rowsFor(device);
    seen_.clear();
    if (device != nullptr) {
        device->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
            seen_[reg].changes = r.changes;
        });
    }
    endResetModel();
}

void RegisterGridModel::refresh(const RegisterModel::Device* device)
{
    const int rows = rowsFor(device);
    if (device != device_ || rows != rows_) {
        beginResetModel();
        device_ = device;
        rows_ = rows;
        endResetModel();
    }
    if (device_ == nullptr) {
        return;
    }
    const qint64 now = clock_.elapsed();
    bool lit = false;
    device_->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
        Seen& s = seen_[reg];
        if (s.changes != r.changes) {
            s.changes = r.changes;
            s.litAt = now;
            lit = true;
        }
    });
    if (rows_ > 0) {
        emit dataChanged(index(0, 0), index(rows_ - 1, Columns - 1));
    }
    if (lit && !fader_.isActive()) {
        fader_.start();
    }
}

bool RegisterGridModel::highlighted(uint32_t reg) const
{
    const auto it = seen_.constFind(reg);
    return it != seen_.constEnd() && it->litAt >= 0 && clock_.elapsed() - it->litAt < highlightMs_;
}

void RegisterGridModel::fade()
{
    bool still = false;
    const qint64 now = clock_.elapsed();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->litAt < 0) {
            continue;
        }
        if (now - it->litAt >= highlightMs_) {
            it->litAt = -1;
            const int row = int(it.key() / Columns);
            const int column = int(it.key() % Columns);
            if (row < rows_) {
                const QModelIndex cell = index(row, column);
                emit dataChanged(cell, cell, {Qt::BackgroundRole});
            }
        } else {
            still = true;
        }
    }
    if (!still) {
        fader_.stop();
    }
}

int RegisterGridModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int RegisterGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QString RegisterGridModel::tooltip(uint32_t reg, const RegisterModel::Register& r) const
{
    const int digits = device_->pointerBits() == 16 ? 4 : 2;
    QStringList lines;
    lines << tr("Register %1: %2").arg(hex(reg, digits), hex(r.value, 2));
    lines << tr("Writes: %1").arg(r.writes) +
                 (r.lastWrite != RegisterModel::Never
                      ? tr(", last at %1 s").arg(seconds(r.lastWrite, rate_))
                      : QString());
    lines << tr("Reads: %1").arg(r.reads) +
                 (r.lastRead != RegisterModel::Never
                      ? tr(", last at %1 s").arg(seconds(r.lastRead, rate_))
                      : QString());
    const std::vector<RegisterModel::Change> history = r.history();
    if (!history.empty()) {
        lines << tr("Changes, oldest first:");
        for (const RegisterModel::Change& c : history) {
            lines << (c.write ? tr("%1 s  %2 written") : tr("%1 s  %2 read"))
                         .arg(seconds(c.sample, rate_), hex(c.value, 2));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QVariant RegisterGridModel::data(const QModelIndex& index, int role) const
{
    if (device_ == nullptr || !index.isValid()) {
        return {};
    }
    const uint32_t reg = registerAt(index);
    const RegisterModel::Register* r = device_->find(reg);
    if (r == nullptr || !r->touched()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return QStringLiteral("%1").arg(r->value, 2, 16, QLatin1Char('0')).toUpper();
    case Qt::ToolTipRole:
        return tooltip(reg, *r);
    case Qt::BackgroundRole:
        return highlighted(reg) ? QVariant(QBrush(QColor(255, 200, 80))) : QVariant();
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    default:
        return {};
    }
}

QVariant RegisterGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole) {
        return {};
    }
    if (orientation == Qt::Horizontal) {
        return QString::number(section, 16).toUpper();
    }
    const int digits = device_ != nullptr && device_->pointerBits() == 16 ? 4 : 2;
    return hex(uint64_t(section) * Columns, digits);
}

RegistersView::RegistersView(QWidget* parent)
    : QTableView(parent), grid_(new RegisterGridModel(this))
{
    setModel(grid_);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setMinimumSectionSize(24);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            emit registerClicked(RegisterGridModel::registerAt(index));
        }
    });
}

} // namespace morvek
