/*
 * Shows a device's registers as a table, with tints for recent changes and for differences between
 * two moments. setDevice() notes each register's change count, refresh() compares against those
 * counts and lights what moved, and a timer runs fade() to have old tints painted away. data()
 * builds text, tooltip and colour on demand from the device, the optional names and the
 * comparison. The view sizes the cells and turns clicks, hovering and moves of the current cell
 * into register numbers.
 */
#include "RegistersView.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QHeaderView>
#include <QStyledItemDelegate>

#include <algorithm>

#include "DeviceFile.h"

namespace morvek {

namespace {

// Only the digits are put in upper case, not the prefix: hex(26, 4) gives 0x001A. A value with
// more digits than asked keeps them all.
QString hex(uint64_t value, int digits)
{
    return QStringLiteral("0x") +
           QString::number(value, 16).rightJustified(digits, QLatin1Char('0')).toUpper();
}

QString seconds(uint64_t sample, double rate)
{
    return QString::number(double(sample) / rate, 'f', 6);
}

// Cells as wide as their value, or as a short name: a longer name is
// elided, the detail pane has it whole.
class CellDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The columns resize to their contents, so this cap on the hint is what keeps one long
        // name from widening a whole column.
        size.setWidth(std::min(size.width(),
                               option.fontMetrics.horizontalAdvance(QStringLiteral("MMMMMMM"))));
        return size;
    }
};

} // namespace

RegisterGridModel::RegisterGridModel(QObject* parent) : QAbstractTableModel(parent)
{
    clock_.start();
    // The timer only asks for repaints; whether a cell is lit is worked out from clock_. A tint of
    // 3000 ms may thus stay on screen about 250 ms longer.
    fader_.setInterval(250);
    connect(&fader_, &QTimer::timeout, this, &RegisterGridModel::fade);
}

int RegisterGridModel::rowsFor(const RegisterModel::Device* device) const
{
    if (device == nullptr || device->pointerBits() <= 0) {
        return 0;
    }
    if (device->pointerBits() == 8) {
        // A layout size of 0 counts as the full 256 registers, and larger sizes are cut to 256.
        // The division rounds up: 20 registers give (20 + 15) / 16 = 2 rows.
        const uint32_t size =
            std::min<uint32_t>(device->layout().size != 0 ? device->layout().size : 256, 256);
        return int((size + Columns - 1) / Columns);
    }
    uint32_t highest = 0;
    bool any = false;
    device->forEach([&](uint32_t reg, const RegisterModel::Register&) {
        // The last register visited is taken as the highest, which relies on forEach() going in
        // ascending order. With 0x123 (291) last, there are 291 / 16 + 1 = 19 rows.
        highest = reg;
        any = true;
    });
    return any ? int(highest / Columns + 1) : 0;
}

void RegisterGridModel::setDevice(const RegisterModel::Device* device, double rate)
{
    beginResetModel();
    device_ = device;
    // seconds() divides by rate_, so a rate of zero or less is replaced by 1.
    rate_ = rate > 0 ? rate : 1;
    rows_ = rowsFor(device);
    seen_.clear();
    if (device != nullptr) {
        device->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
            // litAt keeps its default of -1, so values already there start untinted.
            seen_[reg].changes = r.changes;
        });
    }
    endResetModel();
}

// Resets the model only if the device or its row count changed, as a reset makes attached views
// drop their selection. seen_ is kept across it, so changes are still told from the counts noted
// before.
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
        // A register not met before gets a count of 0 here, so its first counted change lights it.
        // The test is for a different count, not a higher one, so a rebuilt model with lower
        // counts lights cells too.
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
    // fade() stops the timer once nothing is lit, so a new change has to start it again. A running
    // timer is left alone, since start() would restart its interval and frequent refreshes could
    // hold fade() off.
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
            // seen_ may hold registers past the last row, for instance after the rows have shrunk;
            // those have no cell to repaint. Register 37 is row 2, column 5.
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

void RegisterGridModel::allChanged()
{
    if (rows_ > 0) {
        emit dataChanged(index(0, 0), index(rows_ - 1, Columns - 1));
    }
}

void RegisterGridModel::setNames(const DeviceFile* file)
{
    names_ = file;
    allChanged();
}

void RegisterGridModel::setCompare(const Compare& compare)
{
    compare_ = compare;
    allChanged();
}

RegisterGridModel::Difference RegisterGridModel::difference(uint32_t reg) const
{
    const RegisterModel::Register* r = device_ != nullptr ? device_->find(reg) : nullptr;
    if (r == nullptr || compare_.kind == Compare::Off) {
        return Difference::Same;
    }
    using At = RegisterModel::ValueAt;
    const At from = r->valueAt(compare_.from);
    const At to =
        compare_.kind == Compare::Between ? r->valueAt(compare_.to) : At{At::Yes, r->value};
    // Unsure is settled first: with one moment dropped, the other proves nothing. After that, a
    // register not yet seen at one moment but holding a value at the other differs, while one
    // unseen at both comes out as Same without its values being compared.
    if (from.known == At::Dropped || to.known == At::Dropped) {
        return Difference::Unsure;
    }
    if (from.known != to.known || (from.known == At::Yes && from.value != to.value)) {
        return Difference::Differs;
    }
    return Difference::Same;
}

void RegisterGridModel::countDifferences(int& differ, int& unsure) const
{
    // Both counts are cleared before the early return, so a caller gets zeros when there is no
    // device or comparison.
    differ = 0;
    unsure = 0;
    if (device_ == nullptr || compare_.kind == Compare::Off) {
        return;
    }
    device_->forEach([&](uint32_t reg, const RegisterModel::Register&) {
        switch (difference(reg)) {
        case Difference::Differs:
            ++differ;
            break;
        case Difference::Unsure:
            ++unsure;
            break;
        case Difference::Same:
            break;
        }
    });
}

QString RegisterGridModel::comparison(const RegisterModel::Register& r) const
{
    using At = RegisterModel::ValueAt;
    const auto text = [this](uint64_t sample, const At& at) {
        switch (at.known) {
        case At::Yes:
            return tr("%1 at %2 s").arg(hex(at.value, 2), seconds(sample, rate_));
        case At::NotYet:
            return tr("not seen yet at %1 s").arg(seconds(sample, rate_));
        case At::Dropped:
            break;
        }
        return tr("not known at %1 s: its history no longer reaches back so far")
            .arg(seconds(sample, rate_));
    };
    const QString from = text(compare_.from, r.valueAt(compare_.from));
    const QString to = compare_.kind == Compare::Between ? text(compare_.to, r.valueAt(compare_.to))
                                                         : tr("%1 now").arg(hex(r.value, 2));
    return tr("Compared: %1, %2").arg(from, to);
}

QString RegisterGridModel::fields(uint32_t reg, const RegisterModel::Register& r) const
{
    const DeviceFile::Register* named = names_ != nullptr ? names_->find(reg) : nullptr;
    if (named == nullptr) {
        return {};
    }
    QStringList lines;
    lines << (named->text.empty()
                  ? QString::fromStdString(named->name)
                  : QStringLiteral("%1: %2").arg(QString::fromStdString(named->name),
                                                 QString::fromStdString(named->text)));
    for (const DeviceFile::Field& f : named->fields) {
        const uint32_t v = f.of(r.value);
        const QString bits =
            f.high == f.low ? tr("bit %1").arg(f.low) : tr("bits %1:%2").arg(f.high).arg(f.low);
        QString line =
            QStringLiteral("  %1 (%2) = %3").arg(QString::fromStdString(f.name), bits).arg(v);
        for (const DeviceFile::Value& named : f.values) {
            // The first entry matching the field's value gives its meaning; with no match, the
            // bare number stands.
            if (named.value == v) {
                line += QStringLiteral(": ") + QString::fromStdString(named.text);
                break;
            }
        }
        if (!f.text.empty()) {
            line += QStringLiteral("  — ") + QString::fromStdString(f.text);
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QString RegisterGridModel::detail(uint32_t reg) const
{
    const RegisterModel::Register* r = device_ != nullptr ? device_->find(reg) : nullptr;
    if (r == nullptr) {
        return {};
    }
    return tooltip(reg, *r);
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
    // device_ cannot be null here: both callers, detail() and data(), have already found the
    // register in it.
    const int digits = device_->pointerBits() == 16 ? 4 : 2;
    QStringList lines;
    lines << tr("Register %1: %2").arg(hex(reg, digits), hex(r.value, 2));
    if (const QString named = fields(reg, r); !named.isEmpty()) {
        lines << named;
    }
    if (compare_.kind != Compare::Off) {
        lines << comparison(r);
    }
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
    // An untouched register gives nothing for every role, so its cell has no text, tooltip or
    // tint.
    if (r == nullptr || !r->touched()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole: {
        // At least two digits: 10 shows as 0A. With a name the text takes two lines, which is why
        // RegistersView::setNames() makes the rows taller.
        const QString value = QStringLiteral("%1").arg(r->value, 2, 16, QLatin1Char('0')).toUpper();
        const DeviceFile::Register* named = names_ != nullptr ? names_->find(reg) : nullptr;
        return named != nullptr ? QString::fromStdString(named->name) + QLatin1Char('\n') + value
                                : value;
    }
    case Qt::ToolTipRole:
        return tooltip(reg, *r);
    case Qt::BackgroundRole:
        // A change this moment outshines a comparison's.
        if (highlighted(reg)) {
            return QBrush(QColor(255, 200, 80));
        }
        switch (difference(reg)) {
        case Difference::Differs:
            return QBrush(QColor(150, 205, 255));
        case Difference::Unsure:
            return QBrush(QColor(200, 200, 200), Qt::Dense4Pattern);
        case Difference::Same:
            break;
        }
        return {};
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
    // A row is labelled with its first register: section 2 is 2 * 16 = 32, shown as 0x20, or as
    // 0x0020 with a 16-bit pointer.
    return hex(uint64_t(section) * Columns, digits);
}

RegistersView::RegistersView(QWidget* parent)
    : QTableView(parent), grid_(new RegisterGridModel(this))
{
    // This comes before the currentChanged connection below, because setModel() gives the view a
    // new selection model; a model set later would leave that connection on the old one.
    setModel(grid_);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setMinimumSectionSize(24);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setItemDelegate(new CellDelegate(this));
    setTextElideMode(Qt::ElideMiddle);
    // Without mouse tracking, entered would come only while a button is held down.
    setMouseTracking(true);
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            emit registerClicked(RegisterGridModel::registerAt(index));
        }
    });
    connect(this, &QAbstractItemView::entered, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            emit registerPointed(RegisterGridModel::registerAt(index));
        }
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) {
                if (index.isValid()) {
                    emit registerPointed(RegisterGridModel::registerAt(index));
                }
            });
}

void RegistersView::setNames(const DeviceFile* file)
{
    grid_->setNames(file);
    // A file without registers counts as no names. With a line spacing of 15, rows are 2 * 15 + 6
    // = 36 pixels high with names and 21 without.
    const int lines = file != nullptr && !file->registers.empty() ? 2 : 1;
    verticalHeader()->setDefaultSectionSize(fontMetrics().lineSpacing() * lines + 6);
}

} // namespace morvek
