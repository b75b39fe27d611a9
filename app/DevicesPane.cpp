/*
 * Turns the kept transfer events into a table of bus devices and, for the selected one, a grid of
 * its registers that two moments can be compared in. take() hands new events to a DeviceTable and
 * a RegisterModel together, and a single-shot timer then redraws through showNow(). A change in
 * how bytes are to be read, such as a pointer width or the loaded device files, goes through
 * rebuild(), which makes both models anew and feeds them the log from event 0. The view is handed
 * pointers into the register model and the loaded files, so it must let go of them, or get new
 * ones, whenever either is replaced.
 */
#include "DevicesPane.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QSettings>
#include <QShowEvent>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "CaptureEvents.h"
#include "RegistersView.h"

namespace morvek {

namespace {

// The header labels in the constructor are matched by position, so a column added here needs its
// label at the same place there. ColumnCount stays last, where its value is the number of columns.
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

// The comparison choices, in the order of their box.
enum CompareChoice
{
    // These values are the indexes of the comparison box: compareMode_activated() switches on them
    // and showChoice() sets them, so the box's texts must keep this order.
    CompareOff,
    CompareSinceNow,
    CompareSinceLogLine,
    CompareSinceMark,
    CompareBetweenMarks,
};

// Holds the paths of the loaded files in load order. The order matters, as deviceFileOf() lets the
// later file win.
const QString FilesKey = QStringLiteral("devices/files");

// A sample index as seconds with six decimals, or an empty text for a time that never came. At
// 1,000,000 samples a second, sample 2,500,000 gives 2.500000.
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

// The text is made from the integer itself, so the count reads exactly even past 2^53, where the
// double beside it begins to round.
QTableWidgetItem* countItem(uint64_t value)
{
    return numberItem(double(value), QString::number(value));
}

} // namespace

// Builds the widgets, then the models, then draws once. The events are held by reference and must
// outlive the pane.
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
    // The slot uses view_ and both models, which are made further down. The table has no rows
    // until then, so no selection can reach the slot too early.
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            &DevicesPane::table_itemSelectionChanged);

    registersTitle_ = new QLabel(this);
    registersTitle_->setObjectName(QStringLiteral("registersTitle"));
    width_ = new QComboBox(this);
    width_->setObjectName(QStringLiteral("pointerWidth"));
    // Same order as WidthChoices: width_activated() looks the width up by this index, and
    // showWidth() goes the other way.
    width_->addItems({tr("Pointer: guessed"), tr("Pointer: 8 bits"), tr("Pointer: 16 bits"),
                      tr("No registers")});
    width_->setEnabled(false);
    // activated comes from a choice by the user and not from setCurrentIndex(), so showWidth() can
    // set the box without starting a rebuild.
    connect(width_, qOverload<int>(&QComboBox::activated), this, &DevicesPane::width_activated);
    view_ = new RegistersView(this);
    view_->setObjectName(QStringLiteral("registersView"));
    connect(view_, &RegistersView::registerClicked, this, &DevicesPane::view_registerClicked);
    connect(view_, &RegistersView::registerPointed, this, &DevicesPane::view_registerPointed);

    filesMenu_ = new QMenu(this);
    filesButton_ = new QToolButton(this);
    filesButton_->setObjectName(QStringLiteral("deviceFiles"));
    filesButton_->setText(tr("Device files"));
    filesButton_->setToolTip(tr("Files that name the registers of the devices at their addresses"));
    filesButton_->setPopupMode(QToolButton::InstantPopup);
    filesButton_->setMenu(filesMenu_);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("deviceFileNote"));
    note_->setWordWrap(true);
    note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    note_->hide();

    compareMode_ = new QComboBox(this);
    compareMode_->setObjectName(QStringLiteral("compareMode"));
    // Same order as CompareChoice.
    compareMode_->addItems({tr("No comparison"), tr("Changed since now"),
                            tr("Changed since the log's line"), tr("Changed since a mark"),
                            tr("Changed between two marks")});
    compareMode_->setToolTip(tr("Tint the registers whose value differs between two moments"));
    connect(compareMode_, qOverload<int>(&QComboBox::activated), this,
            &DevicesPane::compareMode_activated);
    compareFrom_ = new QComboBox(this);
    compareFrom_->setObjectName(QStringLiteral("compareFrom"));
    compareTo_ = new QComboBox(this);
    compareTo_->setObjectName(QStringLiteral("compareTo"));
    // Hidden at first; showChoice() brings out the boxes that the chosen comparison needs.
    for (QComboBox* box : {compareFrom_, compareTo_}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        box->hide();
        connect(box, qOverload<int>(&QComboBox::activated), this,
                &DevicesPane::compareMark_activated);
    }
    compareNote_ = new QLabel(this);
    compareNote_->setObjectName(QStringLiteral("compareNote"));

    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("registerDetail"));
    detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A label that wraps can be squeezed very narrow; this keeps room for about sixteen wide
    // letters.
    detail_->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * 16);

    auto* top = new QHBoxLayout;
    top->addWidget(filesButton_);
    top->addWidget(note_, 1);
    top->addStretch();

    auto* lower = new QWidget(this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(registersTitle_, 1);
    bar->addWidget(width_);
    auto* compareBar = new QHBoxLayout;
    compareBar->addWidget(compareMode_);
    compareBar->addWidget(compareFrom_);
    compareBar->addWidget(compareTo_);
    compareBar->addWidget(compareNote_, 1);
    // A register's history may be longer than the grid is high.
    auto* detailArea = new QScrollArea(lower);
    detailArea->setWidget(detail_);
    // Lets the label take the width of the area, so that its text wraps anew when the splitter is
    // moved.
    detailArea->setWidgetResizable(true);
    detailArea->setFrameShape(QFrame::NoFrame);
    auto* grid = new QSplitter(Qt::Horizontal, lower);
    grid->addWidget(view_);
    grid->addWidget(detailArea);
    grid->setStretchFactor(0, 3);
    grid->setStretchFactor(1, 1);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addLayout(bar);
    lowerLayout->addLayout(compareBar);
    lowerLayout->addWidget(grid, 1);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(table_);
    splitter->addWidget(lower);
    // The grid is what is read most.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(splitter);

    // loadFile_triggered() asks for a path through this member, so whatever function it holds
    // decides the answer. An empty string, which the dialog gives when cancelled, means no file.
    askFile_ = [this](const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(this, tr("Load device file"), start, filter);
    };

    // A busy bus brings blocks many times a second: the screen follows at
    // a pace a person can read.
    later_.setSingleShot(true);
    // Blocks that come while the timer runs share one redraw: with a block every 10 ms the pane is
    // drawn about five times a second instead of a hundred.
    later_.setInterval(200);
    connect(&later_, &QTimer::timeout, this, &DevicesPane::showNow);

    // Must come before showNow(), which reads both models.
    reset();
    showFiles();
    showNow();
}

DevicesPane::~DevicesPane() = default;

// Replaces both models with empty ones at the events' present sample rate and gives the register
// model its layouts before any event is added. The old register model is destroyed here, so a
// device pointer taken from it, the grid's included, is dead until rebuild() sets a new one.
// Feeding is left to the caller.
void DevicesPane::reset()
{
    devices_ = std::make_unique<DeviceTable>(events_.sampleRate());
    registers_ = std::make_unique<RegisterModel>();
    // As `regs --map` does: a file's layout at every address it covers,
    // with a width set by hand in its place.
    const auto apply = [this](DeviceKey key) {
        const DeviceFile* file = deviceFileOf(key);
        const auto width = widths_.constFind(key);
        // With neither a file nor a width set by hand, no layout is set and the model goes by its
        // own default.
        if (file == nullptr && width == widths_.constEnd()) {
            return;
        }
        // The hand-set width replaces pointerBits alone; the rest of the file's layout holds. A
        // file that says 8 bits, with 16 chosen in the box, is applied with 16.
        RegisterModel::Layout layout = file != nullptr ? file->layout : RegisterModel::Layout{};
        if (width != widths_.constEnd()) {
            layout.pointerBits = width.value();
        }
        registers_->setLayout(key, layout);
    };
    // Seven-bit addresses are their own keys, and the ten-bit ones below are offset by TenBitKey:
    // address 0x50 is key 0x50 in the first loop and TenBitKey + 0x50 in the second.
    for (DeviceKey key = 0; key < 0x80; ++key) {
        apply(key);
    }
    for (DeviceKey key = 0; key < 0x400; ++key) {
        apply(TenBitKey + key);
    }
}

// Adds the events from index `from` on to both models in one pass, so that table and grid tell of
// the same events. An event fed twice would be counted twice, so `from` must be the first index
// not fed yet, as CaptureEvents::block() returns it, or 0 right after reset().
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
    // The models are fed even while the pane is hidden; just the drawing is put off, and
    // showEvent() makes up for it. A running timer is left alone because start() would begin its
    // interval again, and a steady stream of blocks could then hold the redraw back without end.
    if (isVisible() && !later_.isActive()) {
        later_.start();
    }
}

// Reads the whole log again with the present files, widths and sample rate, so its cost grows with
// the log. After reset() the grid still has the device of the destroyed model: setDevice() has to
// come before anything that reads the grid, as compareOff() and showNow() do.
void DevicesPane::rebuild()
{
    reset();
    feed(0);
    // The view's device is gone with the old model; what the new one holds
    // is not news.
    view_->grid()->setDevice(selected_ ? registers_->find(selectedKey_) : nullptr,
                             devices_->sampleRate());
    view_->setNames(selected_ ? deviceFileOf(selectedKey_) : nullptr);
    // A new log's times are not the old one's.
    if (events_.count() == 0) {
        compareOff();
    }
    showNow();
}

// WidthUnknown means no choice by hand, so the entry is removed and the device's file, or else the
// model, decides again. A width of 0 is a real choice (no registers) and is stored like 8 or 16.
void DevicesPane::setPointerWidth(DeviceKey key, int bits)
{
    if (bits == RegisterModel::WidthUnknown) {
        widths_.remove(key);
    } else {
        widths_[key] = bits;
    }
    rebuild();
}

// Draws what take() added to the models while the pane was hidden.
void DevicesPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    showNow();
}

// Selects the device's row as a click would: selectRow() brings on table_itemSelectionChanged(),
// which sets selectedKey_ and the grid. Returns false when the table has no such row, which is
// also the case for a device first seen since the last redraw.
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
    // A redraw still waiting would just repeat this one.
    later_.stop();
    showDevices();
    showRegisters();
}

// Refills the table from the device model and puts the selection back. The table's signals are
// blocked meanwhile: otherwise the refill could run table_itemSelectionChanged(), which sets the
// grid's device anew and drops the register whose detail is shown, on a mere update.
void DevicesPane::showDevices()
{
    const auto devices = devices_->devices();
    const QSignalBlocker quiet(table_);
    const bool sorting = table_->isSortingEnabled();
    // With sorting on, setItem() may move the row being filled, and the cells after it would land
    // in another device's row.
    table_->setSortingEnabled(false);
    table_->setRowCount(int(devices.size()));
    const double rate = devices_->sampleRate();
    int selectedRow = -1;
    for (int row = 0; row < int(devices.size()); ++row) {
        const DeviceKey key = devices[size_t(row)].first;
        const DeviceTable::Device& d = *devices[size_t(row)].second;
        auto* address = new QTableWidgetItem(QString::fromStdString(deviceName(key)));
        // The key is kept beside the text, so selectDevice() and the selection slot need not parse
        // the shown address.
        address->setData(Qt::UserRole, uint(key));
        table_->setItem(row, AddressColumn, address);
        // A device file says what the device is; only without one is the
        // kind guessed from the address.
        const DeviceFile* file = deviceFileOf(key);
        const char* kind = guessDeviceKind(key);
        table_->setItem(row, KindColumn,
                        new QTableWidgetItem(
                            file != nullptr && !file->name.empty()
                                ? tr("%1 (device file)").arg(QString::fromStdString(file->name))
                            : kind != nullptr ? QString::fromUtf8(kind)
                                              : QString()));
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
        // Without a clocked sample there is no mean to show, and the cell stays blank instead of
        // reading 0.0. A mean of 100,000 Hz shows as 100.0.
        table_->setItem(row, SclColumn,
                        numberItem(khz, d.clocked > 0 ? QString::number(khz, 'f', 1) : QString()));
        // Samples to microseconds: a stretch of 240 samples at 24,000,000 a second is 10.0.
        const double us = double(d.longestStretch) / rate * 1e6;
        table_->setItem(row, StretchColumn, numberItem(us, QString::number(us, 'f', 1)));
        if (selected_ && key == selectedKey_) {
            selectedRow = row;
        }
    }
    table_->setSortingEnabled(sorting);
    // A selected device may have no row, for instance once the log was cleared. Then just the
    // highlight goes: selected_ and selectedKey_ stay, and the row is highlighted again when the
    // device is back.
    if (selectedRow >= 0) {
        table_->selectRow(selectedRow);
    } else {
        table_->clearSelection();
    }
}

// Brings the width box and the title up to date. The box shows the choice made by hand, while the
// title tells the width the model works with and whether it was guessed.
void DevicesPane::showWidth()
{
    const RegisterModel::Device* d = selected_ ? registers_->find(selectedKey_) : nullptr;
    width_->setEnabled(selected_);
    const int set = widths_.value(selectedKey_, RegisterModel::WidthUnknown);
    // The distance from the start of WidthChoices is the box's index: 16 is found at 2, and 0 (no
    // registers) at 3. This relies on widths_ holding values from that list.
    const int choice = int(std::find(std::begin(WidthChoices), std::end(WidthChoices),
                                     selected_ ? set : RegisterModel::WidthUnknown) -
                           std::begin(WidthChoices));
    width_->setCurrentIndex(choice);
    if (!selected_) {
        registersTitle_->setText(tr("Registers: pick a device above"));
        return;
    }
    const QString name = QString::fromStdString(deviceName(selectedKey_));
    // A null device, one the register model does not know, reads the same as a device whose width
    // is not settled.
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

// Brings all that hangs on the selected device up to date after new events. The device is looked
// up again on each call, since the model may have had none when the row was picked. Passing
// pointed_ on writes the same register's detail again with its present contents.
void DevicesPane::showRegisters()
{
    view_->grid()->refresh(selected_ ? registers_->find(selectedKey_) : nullptr);
    showWidth();
    showCompare();
    showDetail(pointed_);
}

// Takes the selection over from the table and points view, title, comparison and detail at it.
// With nothing selected, selectedKey_ keeps its old value, so it means something only while
// selected_ is true.
void DevicesPane::table_itemSelectionChanged()
{
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    selected_ = false;
    for (QTableWidgetItem* item : items) {
        // A selected row gives an item for each column, and the number cells keep their values
        // under the same role; just the address cell holds the key.
        if (item->column() == AddressColumn) {
            selected_ = true;
            selectedKey_ = DeviceKey(item->data(Qt::UserRole).toUInt());
        }
    }
    view_->grid()->setDevice(selected_ ? registers_->find(selectedKey_) : nullptr,
                             devices_->sampleRate());
    view_->setNames(selected_ ? deviceFileOf(selectedKey_) : nullptr);
    // The register pointed at belonged to the device before.
    showDetail(-1);
    showWidth();
    showCompare();
}

void DevicesPane::width_activated(int index)
{
    if (!selected_ || index < 0 || index >= int(std::size(WidthChoices))) {
        return;
    }
    setPointerWidth(selectedKey_, WidthChoices[index]);
}

// Finds the event index of the latest access to a register of the selected device. The register
// gives sample times, not indexes, so the events are searched from the first one on, which can
// mean most of a long log. `event` is set only when true is returned.
bool DevicesPane::lastAccess(uint32_t reg, uint64_t& event) const
{
    const RegisterModel::Device* d = selected_ ? registers_->find(selectedKey_) : nullptr;
    const RegisterModel::Register* r = d != nullptr ? d->find(reg) : nullptr;
    if (r == nullptr || !r->touched()) {
        return false;
    }
    uint64_t at = 0;
    // The later of the two accesses counts: a write at sample 900 and a read at 1200 give 1200.
    // Never marks a missing access and is no time, so it must stay out of the maximum.
    for (const uint64_t t : {r->lastWrite, r->lastRead}) {
        if (t != RegisterModel::Never) {
            at = std::max(at, t);
        }
    }
    // The byte at that sample, of this device.
    bool found = false;
    // Counts on across the pieces that the function below is called with, so it has to live
    // outside it. It starts at 0 because the search does.
    uint64_t index = 0;
    events_.forEachWhile(0, [&](const TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            // The sample alone is not enough: a Capture event or a byte of another device at the
            // same sample must not be taken.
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
    // A register without an access to be found emits nothing.
    uint64_t event = 0;
    if (lastAccess(reg, event)) {
        emit eventClicked(event);
    }
}

void DevicesPane::view_registerPointed(quint32 reg)
{
    showDetail(int(reg));
}

// Shows a register's detail, or the device file's name when `reg` is negative or the grid has no
// text for it. In the second case pointed_ becomes -1, so later redraws do not ask for that
// register again.
void DevicesPane::showDetail(int reg)
{
    const RegisterGridModel* grid = view_->grid();
    const QString text = reg >= 0 ? grid->detail(uint32_t(reg)) : QString();
    if (!text.isEmpty()) {
        pointed_ = reg;
        detail_->setText(text);
        return;
    }
    pointed_ = -1;
    const DeviceFile* file = selected_ ? deviceFileOf(selectedKey_) : nullptr;
    detail_->setText(file != nullptr ? tr("Device file: %1").arg(QString::fromStdString(file->name))
                                     : QString());
}

// Device files.

bool DevicesPane::readFile(const QString& path, DeviceFile& file, QString& error) const
{
    std::string why;
    // The reader takes the path as bytes, hence the file system's encoding on the way in and the
    // local one for its message on the way out.
    if (!readDeviceFile(QFile::encodeName(path).toStdString(), file, why)) {
        error = QString::fromLocal8Bit(why.c_str());
        return false;
    }
    if (file.addresses.empty()) {
        error = tr("%1 names no address: there is no device to apply it to")
                    .arg(QDir::toNativeSeparators(path));
        return false;
    }
    return true;
}

// Loads a file and puts it to use. It is read into an entry of its own first, so a refused file
// leaves the loaded ones and the models as they were; the reason goes to the note and, if the
// caller gave a place, to `error`. The path is made absolute, so that a file is known again
// however it was given and the saved path does not hang on the working folder.
bool DevicesPane::addDeviceFile(const QString& path, QString* error)
{
    auto loaded = std::make_unique<Loaded>();
    loaded->path = QFileInfo(path).absoluteFilePath();
    QString why;
    if (!readFile(loaded->path, loaded->file, why)) {
        showNote(tr("Device file refused: %1").arg(why), /*error=*/true);
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    // Loaded again it becomes the latest, the one used where files overlap.
    view_->setNames(nullptr);
    // This may destroy the file whose names the view was showing, which is why the view let go of
    // them first; rebuild() sets the names again. The entries are held by pointer, so a growing
    // vector does not move the DeviceFile objects of the others.
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&](const auto& f) { return f->path == loaded->path; }),
                 files_.end());
    files_.push_back(std::move(loaded));
    showNote({}, /*error=*/false);
    showFiles();
    rebuild();
    return true;
}

// The view has to drop its names before the files behind them are destroyed. Widths set by hand
// are kept, and rebuild() applies them again.
void DevicesPane::forgetDeviceFiles()
{
    view_->setNames(nullptr);
    files_.clear();
    showNote({}, /*error=*/false);
    showFiles();
    rebuild();
}

QStringList DevicesPane::deviceFiles() const
{
    QStringList paths;
    for (const auto& f : files_) {
        paths << f->path;
    }
    return paths;
}

// Searches from the latest file back: if A and then B were loaded and both cover 0x50, B is used.
// Returns null when no file covers the key. The pointer is good until that file's entry is removed
// from files_.
const DeviceFile* DevicesPane::deviceFileOf(DeviceKey key) const
{
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        if ((*it)->file.covers(key)) {
            return &(*it)->file;
        }
    }
    return nullptr;
}

// Gives the folder beside the programs if there is one, then the one in the system's data folders,
// and an empty string when neither exists. MORVEK_DEVICE_FILES is joined to a literal and so has
// to be a string literal itself.
QString DevicesPane::installedDeviceFiles()
{
    // MORVEK_DEVICE_FILES: the folder as installed, relative to the programs'.
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/" MORVEK_DEVICE_FILES));
    if (QFileInfo(beside).isDir()) {
        return beside;
    }
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                  QStringLiteral("morvek/devices"),
                                  QStandardPaths::LocateDirectory);
}

void DevicesPane::loadFile_triggered()
{
    QString start = installedDeviceFiles();
    // Without an installed folder, the dialog opens where the latest file came from.
    if (start.isEmpty() && !files_.empty()) {
        start = QFileInfo(files_.back()->path).absolutePath();
    }
    const QString path = askFile_(start, tr("Device files (*.device);;All files (*)"));
    if (!path.isEmpty()) {
        (void)addDeviceFile(path);
    }
}

// Builds the menu anew from files_, so it has to be called after each change to that list.
void DevicesPane::showFiles()
{
    filesMenu_->clear();
    QAction* load = filesMenu_->addAction(tr("Load device file..."));
    load->setObjectName(QStringLiteral("actionLoadDeviceFile"));
    connect(load, &QAction::triggered, this, &DevicesPane::loadFile_triggered);
    QAction* forget = filesMenu_->addAction(tr("Forget the device files"));
    forget->setObjectName(QStringLiteral("actionForgetDeviceFiles"));
    forget->setEnabled(!files_.empty());
    connect(forget, &QAction::triggered, this, &DevicesPane::forgetDeviceFiles);
    if (!files_.empty()) {
        filesMenu_->addSeparator();
    }
    for (const auto& f : files_) {
        QAction* item = filesMenu_->addAction(QStringLiteral("%1 (%2)").arg(
            QString::fromStdString(f->file.name), QFileInfo(f->path).fileName()));
        item->setToolTip(QDir::toNativeSeparators(f->path));
        // The entries tell what is loaded and do nothing when picked.
        item->setEnabled(false);
    }
    filesButton_->setText(files_.empty() ? tr("Device files")
                                         : tr("Device files (%1)").arg(files_.size()));
}

void DevicesPane::showNote(const QString& text, bool error)
{
    note_->setText(text);
    // The empty style takes back the red of an earlier refusal.
    note_->setStyleSheet(error ? QStringLiteral("color: #b00000;") : QString());
    note_->setVisible(!text.isEmpty());
}

// Replaces the loaded files with those in the settings. A file that cannot be used is left out and
// its reason shown, while the others still load; as it is not in files_, the next saveSettings()
// writes the list without it. The log is read again once, after the last file, and not for each.
void DevicesPane::restoreSettings(QSettings& settings)
{
    view_->setNames(nullptr);
    files_.clear();
    QStringList refused;
    for (const QString& path : settings.value(FilesKey).toStringList()) {
        auto loaded = std::make_unique<Loaded>();
        loaded->path = path;
        QString why;
        if (readFile(path, loaded->file, why)) {
            files_.push_back(std::move(loaded));
        } else {
            refused << why;
        }
    }
    showNote(refused.isEmpty()
                 ? QString()
                 : tr("Device file left out: %1").arg(refused.join(QLatin1Char('\n'))),
             /*error=*/!refused.isEmpty());
    showFiles();
    rebuild();
}

void DevicesPane::saveSettings(QSettings& settings) const
{
    settings.setValue(FilesKey, deviceFiles());
}

// Comparisons.

bool DevicesPane::sampleOf(uint64_t event, uint64_t& sample) const
{
    // A mark may be older than the last clearing of the log, so its event can lie past the end.
    if (event >= events_.count()) {
        return false;
    }
    bool found = false;
    events_.forEachWhile(event, [&](const TransferEvent* e, size_t n) {
        if (n > 0) {
            sample = e[0].sample;
            found = true;
        }
        // Just the first event is wanted, so the search ends with the first piece that has one.
        return !found;
    });
    return found;
}

// Compares the registers with their state at an event, whose index is first turned into its
// sample, as comparisons go by time. On false the comparison in force is untouched; turning it off
// is left to the caller's refuse().
bool DevicesPane::setSince(uint64_t event)
{
    RegisterGridModel::Compare c;
    if (!sampleOf(event, c.from)) {
        return false;
    }
    c.kind = RegisterGridModel::Compare::SinceFrom;
    view_->grid()->setCompare(c);
    showCompare();
    return true;
}

bool DevicesPane::setBetween(uint64_t first, uint64_t second)
{
    RegisterGridModel::Compare c;
    if (!sampleOf(first, c.from) || !sampleOf(second, c.to)) {
        return false;
    }
    // The marks may be picked in either order: 900 and then 500 is compared from 500 to 900. The
    // boxes keep what was picked.
    if (c.to < c.from) {
        std::swap(c.from, c.to);
    }
    c.kind = RegisterGridModel::Compare::Between;
    view_->grid()->setCompare(c);
    showCompare();
    return true;
}

// Sets the mode box and shows the mark boxes that go with the choice. Since setCurrentIndex() does
// not emit activated, this does not start the comparison again.
void DevicesPane::showChoice(int choice)
{
    compareMode_->setCurrentIndex(choice);
    compareFrom_->setVisible(choice == CompareSinceMark || choice == CompareBetweenMarks);
    compareTo_->setVisible(choice == CompareBetweenMarks);
}

// Ends a comparison that cannot be made, giving the reason. The text must be set after
// compareOff(), which clears the note through showCompare(). The false is for the caller to
// return.
bool DevicesPane::refuse(const QString& why)
{
    compareOff();
    compareNote_->setText(why);
    return false;
}

bool DevicesPane::compareSinceNow()
{
    showChoice(CompareSinceNow);
    // The count is tested first because it is unsigned: 0 - 1 would wrap to the largest index.
    // With ten events the comparison starts from event 9.
    if (events_.count() == 0 || !setSince(events_.count() - 1)) {
        return refuse(tr("Nothing captured yet to compare with"));
    }
    return true;
}

bool DevicesPane::compareSinceLogLine()
{
    showChoice(CompareSinceLogLine);
    uint64_t event = 0;
    // The order of the tests matters: logEvent_ may be unset and is tested before it is called,
    // and setSince() uses the event that the call filled in.
    if (!logEvent_ || !logEvent_(event) || !setSince(event)) {
        return refuse(tr("Put the log's cursor on a transfer's line first"));
    }
    return true;
}

bool DevicesPane::compareSinceMark(int mark)
{
    showChoice(CompareSinceMark);
    // With no marks the box's current index is -1, which ends here too.
    if (mark < 0 || mark >= marks_.size()) {
        return refuse(tr("No trigger marks yet: View > Trigger sets conditions that leave them"));
    }
    // The call may come from elsewhere than the box, which is then brought in line.
    compareFrom_->setCurrentIndex(mark);
    // A mark of a log since cleared.
    if (!setSince(marks_[mark].event)) {
        return refuse(tr("That mark's event is no longer in the log"));
    }
    return true;
}

// Both indexes must lie within marks_, which must hold at least two. The same mark may be given
// twice, and the two moments are then the same.
bool DevicesPane::compareBetweenMarks(int first, int second)
{
    showChoice(CompareBetweenMarks);
    if (marks_.size() < 2 || first < 0 || second < 0 || first >= marks_.size() ||
        second >= marks_.size()) {
        return refuse(tr("Two trigger marks are needed"));
    }
    compareFrom_->setCurrentIndex(first);
    compareTo_->setCurrentIndex(second);
    if (!setBetween(marks_[first].event, marks_[second].event)) {
        return refuse(tr("That mark's event is no longer in the log"));
    }
    return true;
}

void DevicesPane::compareOff()
{
    view_->grid()->setCompare({});
    showChoice(CompareOff);
    showCompare();
}

// Takes the new list of marks and refills both boxes, keeping the choices by position. A
// comparison in force is not touched, as it holds samples and not marks.
void DevicesPane::setMarks(const QVector<Mark>& marks)
{
    marks_ = marks;
    // Read before the boxes are cleared, since clear() sets the current index to -1.
    const int from = compareFrom_->currentIndex();
    const int to = compareTo_->currentIndex();
    for (QComboBox* box : {compareFrom_, compareTo_}) {
        box->clear();
        for (int i = 0; i < marks.size(); ++i) {
            box->addItem(
                tr("Mark %1 at %2 s").arg(i + 1).arg(QString::number(marks[i].seconds, 'f', 6)));
            box->setItemData(i, marks[i].condition, Qt::ToolTipRole);
        }
    }
    // A position past the new end falls back to the first mark here and to the second in the other
    // box: min(1, 2 - 1) is 1 for two marks, min(1, 1 - 1) is 0 for one, and with none the -1
    // leaves nothing chosen.
    compareFrom_->setCurrentIndex(from >= 0 && from < marks.size() ? from : 0);
    compareTo_->setCurrentIndex(to >= 0 && to < marks.size() ? to
                                                             : std::min(1, int(marks.size()) - 1));
}

void DevicesPane::compareMode_activated(int index)
{
    switch (index) {
    case CompareSinceNow:
        (void)compareSinceNow();
        break;
    case CompareSinceLogLine:
        (void)compareSinceLogLine();
        break;
    case CompareSinceMark:
    case CompareBetweenMarks:
        // Both kinds go on to compareMark_activated(), which reads the mode from the box; the box
        // already has its new index when activated is emitted.
        compareMark_activated();
        break;
    default:
        compareOff();
        break;
    }
}

void DevicesPane::compareMark_activated()
{
    if (compareMode_->currentIndex() == CompareSinceMark) {
        (void)compareSinceMark(compareFrom_->currentIndex());
    } else if (compareMode_->currentIndex() == CompareBetweenMarks) {
        (void)compareBetweenMarks(compareFrom_->currentIndex(), compareTo_->currentIndex());
    }
}

// Counts the differences in the grid and writes them beside the boxes. It runs on each redraw, as
// new events may change the count. The times come from samples: 1,500,000 at 1,000,000 a second
// reads 1.500000 s.
void DevicesPane::showCompare()
{
    const RegisterGridModel* grid = view_->grid();
    const RegisterGridModel::Compare& c = grid->compare();
    if (c.kind == RegisterGridModel::Compare::Off) {
        compareNote_->clear();
        return;
    }
    const double rate = devices_->sampleRate();
    const QString from = QString::number(double(c.from) / rate, 'f', 6);
    int differ = 0;
    int unsure = 0;
    grid->countDifferences(differ, unsure);
    QString text = c.kind == RegisterGridModel::Compare::Between
                       ? tr("Differing: %1 between %2 s and %3 s")
                             .arg(differ)
                             .arg(from, QString::number(double(c.to) / rate, 'f', 6))
                       : tr("Differing: %1 since %2 s").arg(differ).arg(from);
    // Registers whose history is too short to tell are given apart from the differing ones, so
    // that the first number does not pass for the whole answer.
    if (unsure > 0) {
        text += tr("; not known: %1 (their history no longer reaches back)").arg(unsure);
    }
    compareNote_->setText(text);
}

} // namespace morvek
