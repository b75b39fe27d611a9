/*
 * Lets the user set trigger conditions, watches a running capture for them and lists the hits as
 * marks to step through. Three threads take part: the pane's own, the worker that feeds blocks to
 * Watcher, and the thread of SnapshotWriter. Settings go from the widgets through
 * settingsChanged() to the Watcher, which copies them at the first block of a run. Hits, notes and
 * failures come back as queued calls that run in the pane's thread, so the widgets and marks_ are
 * touched there alone. finish() ends a run, and the next block begins a new one.
 */
#include "TriggerPane.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#include "FileRules.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "SnapshotFiles.h"
#include "TriggerCondition.h"

namespace morvek {

// Writes the snapshots in a thread of its own: the capture never waits for
// the disk. A snapshot that finds two still waiting is dropped, and said.
class SnapshotWriter
{
public:
    using Note = std::function<void(const std::string&, bool written)>;
    // The thread starts in loop() at once and uses the mutex, the queue and the flags, so thread_
    // must stay the last member, to be constructed after them.
    explicit SnapshotWriter(Note note) : note_(std::move(note)), thread_([this] { loop(); }) {}
    ~SnapshotWriter()
    {
        {
            // Setting the flag under the mutex keeps loop() from missing the wake-up between its
            // test of the condition and its sleep.
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        // The loop ends only with an empty queue, so this waits until the snapshots still queued
        // have been dealt with.
        thread_.join();
    }
    // The folder of the run's snapshots, their numbers from 1.
    void begin(const std::string& folder)
    {
        const std::lock_guard lock(mutex_);
        // A snapshot already queued carries its own folder and number, so a new run does not move
        // or renumber it.
        folder_ = folder;
        number_ = 0;
    }
    void push(FlightSnapshot&& s)
    {
        {
            const std::lock_guard lock(mutex_);
            // The snapshot being written has left the queue, so up to three can be in memory: one
            // at the disk and two waiting. A dropped one takes no number, and the files' numbers
            // show no gap for it.
            if (queue_.size() >= 2) {
                // The note is called in the caller's thread with the mutex held, so it must not
                // call back into begin() or push().
                note_("the snapshot of a hit was dropped: the disk is behind", false);
                return;
            }
            queue_.push_back(Job{folder_, ++number_, std::move(s)});
        }
        wake_.notify_one();
    }

private:
    struct Job
    {
        std::string folder;
        uint32_t number = 0;
        FlightSnapshot snapshot;
    };
    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // The wait ends for a job or for closing_, so an empty queue here means closing. With
            // jobs left the loop goes on and writes them first.
            if (queue_.empty()) {
                return;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            // The lock is given up during the write, or push() would make the capture wait for the
            // disk.
            lock.unlock();
            write(job);
            lock.lock();
        }
    }
    void write(const Job& job)
    {
        const FlightSnapshot& s = job.snapshot;
        const std::string stem = snapshotStem(job.folder, job.number, s);
        const std::string rawPath = stem + ".raw";
        std::string error;
        // The texts are tried only after the raw file has been written, and success is reported
        // once both are done. Either failure ends the job with its error; the loop then goes on to
        // the next one.
        if (!writeSnapshotRaw(stem, s, MORVEK_VERSION, error)) {
            note_(error, false);
            return;
        }
        if (!writeSnapshotTexts(stem, s, error)) {
            note_(error, false);
            return;
        }
        note_(rawPath, true);
    }

    Note note_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::string folder_;
    uint32_t number_ = 0;
    bool closing_ = false;
    std::thread thread_;
};

// The worker's half: a flight recorder for each run, its hits sent over.
class TriggerPane::Watcher : public FeedConsumer, public FlightRecorder::Sink
{
public:
    // The writer's notes come from its own thread, or from the worker's for a dropped snapshot, so
    // they are posted to the pane and not shown directly.
    explicit Watcher(TriggerPane& pane)
        : pane_(&pane), writer_([this](const std::string& text, bool written) {
              const QString t = QString::fromStdString(text);
              post([t, written](TriggerPane& p) { p.snapshotNote(t, written); });
          })
    {
    }

    // Called in the pane's thread while the worker may be in block(). A run in progress keeps the
    // copy it was begun with, so a change takes effect from the next run.
    void setOptions(FlightRecorderOptions options, const QString& folder)
    {
        const std::lock_guard lock(mutex_);
        options_ = std::move(options);
        folder_ = folder.toStdString();
    }

    // Events are asked for because sendHits() counts those of the block to place the hits.
    bool wantsEvents() const override { return true; }

    void block(const FeedBlock& block) override
    {
        // The first block after construction or after finish() begins a run and makes its recorder
        // from the settings of that moment.
        if (!begun_) {
            begun_ = true;
            {
                const std::lock_guard lock(mutex_);
                // With no conditions there is no recorder, and the blocks of the run pass through
                // untouched.
                if (!options_.conditions.empty()) {
                    FlightRecorderOptions options = options_;
                    if (options.snapshots && !makeFolder(folder_)) {
                        // Only this run's copy is changed: its hits are still found and marked,
                        // and the next run tries the folder again.
                        options.snapshots = false;
                    }
                    writer_.begin(folder_);
                    recorder_ = std::make_unique<FlightRecorder>(options, *this);
                }
            }
            // Posted before any hits of this block. Queued calls to one object run in the order
            // they were posted, so the pane shows Armed first and Triggered after it.
            post([](TriggerPane& p) { p.runBegun(); });
        }
        if (recorder_) {
            recorder_->block(block);
            sendHits(block);
        }
    }

    void finish(const FeedBlock& last) override
    {
        if (recorder_) {
            // The end of the run can still bring hits, so they are sent before the recorder goes.
            recorder_->finish(last);
            sendHits(last);
        }
        recorder_.reset();
        begun_ = false;
    }

    void hit(const TriggerHit&, const std::string&, int64_t hitNs) override
    {
        // The recorder calls this from within block() or finish(). sendHits() pairs the times with
        // blockHits() by position and then empties the list, so it has to run after each of those
        // calls.
        hitTimes_.push_back(hitNs);
    }
    void snapshot(FlightSnapshot&& s) override { writer_.push(std::move(s)); }
    void snapshotsFull() override
    {
        post([](TriggerPane& p) { p.snapshotsFull(); });
    }
    void stop() override
    {
        post([](TriggerPane& p) { emit p.stopRequested(); });
    }

private:
    // Runs `f` in the pane's thread from its event loop. The caller has gone on by then, so `f`
    // must hold copies and no references to the caller's locals.
    template <typename F> void post(F f)
    {
        QPointer<TriggerPane> pane = pane_;
        QMetaObject::invokeMethod(
            pane_,
            [pane, f] {
                // The pane may be gone by the time the call is delivered.
                if (pane) {
                    f(*pane);
                }
            },
            Qt::QueuedConnection);
    }

    // The snapshots' folder, made if missing (its parent must exist).
    bool makeFolder(const std::string& folder)
    {
        struct stat st = {};
        // A folder that exists is no failure, but the name may also belong to a file, which the
        // next check tells apart.
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            const QString f = QString::fromStdString(folder);
            post([f, why](TriggerPane& p) { p.folderFailed(f, why); });
            return false;
        }
        // Making files in a folder takes both the right to write and the right to search it, hence
        // W_OK and X_OK together.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::access(folder.c_str(), W_OK | X_OK) != 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno != 0 ? errno : ENOTDIR));
            const QString f = QString::fromStdString(folder);
            post([f, why](TriggerPane& p) { p.folderFailed(f, why); });
            return false;
        }
        return true;
    }

    void sendHits(const FeedBlock& block)
    {
        const std::vector<TriggerHit>& hits = recorder_->blockHits();
        if (hits.empty()) {
            // Times without hits to go with them would shift the pairing for the next block.
            hitTimes_.clear();
            return;
        }
        QVector<Hit> sent;
        sent.reserve(qsizetype(hits.size()));
        for (size_t i = 0; i < hits.size(); ++i) {
            const TriggerHit& h = hits[i];
            Hit s;
            // The window numbers its events by itself, so the hit travels as its place in the
            // block: event 1205 in a block that begins with event 1200 is sent as 5. takeHits()
            // turns that into the window's number.
            s.offset = h.event - recorder_->blockFirstEvent();
            s.blockEvents = block.events().size();
            s.seconds = h.seconds;
            // A hit that has no time of its own takes the start of the block.
            s.hitNs = i < hitTimes_.size() ? hitTimes_[i] : block.startNs;
            s.condition = QString::fromStdString(recorder_->conditionText(h.condition));
            sent.append(s);
        }
        hitTimes_.clear();
        post([sent](TriggerPane& p) { p.takeHits(sent); });
    }

    TriggerPane* pane_;
    // Guards options_ and folder_, which the pane's thread writes and the worker reads.
    std::mutex mutex_;
    FlightRecorderOptions options_;
    std::string folder_;
    // recorder_ is declared after the writer it hands snapshots to, so it is destroyed first.
    SnapshotWriter writer_;
    // The worker's own.
    bool begun_ = false;
    std::unique_ptr<FlightRecorder> recorder_;
    std::vector<int64_t> hitTimes_;
};

namespace {

// The names under which restoreSettings() and saveSettings() keep the pane's settings. A changed
// name makes the value stored under the old one go unread.
const QString KeyConditions = QStringLiteral("trigger/conditions");
const QString KeyMark = QStringLiteral("trigger/mark");
const QString KeyStop = QStringLiteral("trigger/stop");
const QString KeySnapshots = QStringLiteral("trigger/snapshots");
const QString KeyFolder = QStringLiteral("trigger/folder");
const QString KeyPre = QStringLiteral("trigger/preMs");
const QString KeyPost = QStringLiteral("trigger/postMs");
const QString KeyHoldoff = QStringLiteral("trigger/holdoffMs");
const QString KeyMax = QStringLiteral("trigger/maxSnapshots");

QDoubleSpinBox* milliseconds(QWidget* parent, const QString& name, double value)
{
    auto* spin = new QDoubleSpinBox(parent);
    spin->setObjectName(name);
    // The range must be set before the value: a QDoubleSpinBox goes up to 99.99 at first, which
    // would cut the usual 100 ms. Three decimals let a time be set to the microsecond.
    spin->setRange(0, 60000);
    spin->setDecimals(3);
    spin->setSuffix(QStringLiteral(" ms"));
    spin->setValue(value);
    return spin;
}

} // namespace

TriggerPane::TriggerPane(QWidget* parent) : QWidget(parent), watcher_(new Watcher(*this))
{
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* layout = new QVBoxLayout(this);

    auto* boxConditions = new QGroupBox(tr("Conditions (any one fires)"), this);
    auto* conditionsLayout = new QVBoxLayout(boxConditions);
    listConditions_ = new QListWidget(boxConditions);
    listConditions_->setObjectName(QStringLiteral("listConditions"));
    listConditions_->setFont(fixed);
    conditionsLayout->addWidget(listConditions_);
    auto* editRow = new QHBoxLayout;
    lineExpression_ = new QLineEdit(boxConditions);
    lineExpression_->setObjectName(QStringLiteral("lineExpression"));
    lineExpression_->setFont(fixed);
    lineExpression_->setPlaceholderText(QStringLiteral("nack addr=0x50"));
    editRow->addWidget(lineExpression_, 1);
    pushAdd_ = new QPushButton(tr("Add"), boxConditions);
    pushAdd_->setObjectName(QStringLiteral("pushAddCondition"));
    // Nothing is typed yet; checkExpression() enables the button once the text parses.
    pushAdd_->setEnabled(false);
    editRow->addWidget(pushAdd_);
    pushRemove_ = new QPushButton(tr("Remove"), boxConditions);
    pushRemove_->setObjectName(QStringLiteral("pushRemoveCondition"));
    editRow->addWidget(pushRemove_);
    conditionsLayout->addLayout(editRow);
    labelCheck_ = new QLabel(boxConditions);
    labelCheck_->setObjectName(QStringLiteral("labelCheck"));
    labelCheck_->setFont(fixed);
    // The message is made from the typed text, so a "<" in it must not be taken for markup.
    labelCheck_->setTextFormat(Qt::PlainText);
    labelCheck_->hide();
    conditionsLayout->addWidget(labelCheck_);
    layout->addWidget(boxConditions);

    auto* boxActions = new QGroupBox(tr("On a hit"), this);
    auto* actions = new QFormLayout(boxActions);
    checkMark_ = new QCheckBox(tr("Mark it"), boxActions);
    checkMark_->setObjectName(QStringLiteral("checkMark"));
    checkMark_->setChecked(true);
    actions->addRow(checkMark_);
    checkStop_ = new QCheckBox(tr("Stop the capture after the time after the hit"), boxActions);
    checkStop_->setObjectName(QStringLiteral("checkStop"));
    actions->addRow(checkStop_);
    auto* folderRow = new QHBoxLayout;
    checkSnapshots_ = new QCheckBox(tr("Snapshots to"), boxActions);
    checkSnapshots_->setObjectName(QStringLiteral("checkSnapshots"));
    folderRow->addWidget(checkSnapshots_);
    lineFolder_ = new QLineEdit(boxActions);
    lineFolder_->setObjectName(QStringLiteral("lineFolder"));
    folderRow->addWidget(lineFolder_, 1);
    pushFolder_ = new QPushButton(tr("Choose..."), boxActions);
    pushFolder_->setObjectName(QStringLiteral("pushFolder"));
    folderRow->addWidget(pushFolder_);
    actions->addRow(folderRow);
    spinPre_ = milliseconds(boxActions, QStringLiteral("spinPre"), 100);
    actions->addRow(tr("Time before the hit:"), spinPre_);
    spinPost_ = milliseconds(boxActions, QStringLiteral("spinPost"), 100);
    actions->addRow(tr("Time after the hit:"), spinPost_);
    spinHoldoff_ = milliseconds(boxActions, QStringLiteral("spinHoldoff"), 0);
    actions->addRow(tr("Hold-off:"), spinHoldoff_);
    spinMax_ = new QSpinBox(boxActions);
    spinMax_->setObjectName(QStringLiteral("spinMaxSnapshots"));
    spinMax_->setRange(0, 1000000);
    // This text stands in for the lowest value, 0, which sets no limit.
    spinMax_->setSpecialValueText(tr("no limit"));
    actions->addRow(tr("Most snapshots:"), spinMax_);
    layout->addWidget(boxActions);

    auto* boxMarks = new QGroupBox(tr("Marks"), this);
    auto* marksLayout = new QVBoxLayout(boxMarks);
    treeMarks_ = new QTreeWidget(boxMarks);
    treeMarks_->setObjectName(QStringLiteral("treeMarks"));
    treeMarks_->setRootIsDecorated(false);
    treeMarks_->setHeaderLabels({tr("Time"), tr("Condition")});
    treeMarks_->header()->setStretchLastSection(true);
    marksLayout->addWidget(treeMarks_);
    auto* marksRow = new QHBoxLayout;
    auto* pushPrevious = new QPushButton(tr("Previous"), boxMarks);
    pushPrevious->setObjectName(QStringLiteral("pushPreviousMark"));
    auto* pushNext = new QPushButton(tr("Next"), boxMarks);
    pushNext->setObjectName(QStringLiteral("pushNextMark"));
    auto* pushClear = new QPushButton(tr("Clear marks"), boxMarks);
    pushClear->setObjectName(QStringLiteral("pushClearMarks"));
    marksRow->addWidget(pushPrevious);
    marksRow->addWidget(pushNext);
    marksRow->addStretch(1);
    marksRow->addWidget(pushClear);
    marksLayout->addLayout(marksRow);
    labelNote_ = new QLabel(boxMarks);
    labelNote_->setObjectName(QStringLiteral("labelTriggerNote"));
    labelNote_->setWordWrap(true);
    labelNote_->hide();
    marksLayout->addWidget(labelNote_);
    layout->addWidget(boxMarks, 1);

    // Made without a parent so that it can be placed outside the pane; the widget that takes it in
    // then owns it.
    labelState_ = new QLabel;
    labelState_->setObjectName(QStringLiteral("labelTriggerState"));
    labelState_->hide();

    // An action's shortcut works once the action is added to a widget; having the pane as its
    // parent does not do that.
    actionNext_ = new QAction(tr("Next mark"), this);
    actionNext_->setObjectName(QStringLiteral("actionNextMark"));
    actionNext_->setShortcut(QKeySequence(Qt::Key_F8));
    actionPrevious_ = new QAction(tr("Previous mark"), this);
    actionPrevious_->setObjectName(QStringLiteral("actionPreviousMark"));
    actionPrevious_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F8));

    connect(lineExpression_, &QLineEdit::textChanged, this, &TriggerPane::checkExpression);
    connect(lineExpression_, &QLineEdit::returnPressed, this, &TriggerPane::addTyped);
    connect(pushAdd_, &QPushButton::clicked, this, &TriggerPane::addTyped);
    connect(pushRemove_, &QPushButton::clicked, this, &TriggerPane::removeSelected);
    connect(pushFolder_, &QPushButton::clicked, this, &TriggerPane::browseFolder);
    connect(pushPrevious, &QPushButton::clicked, this, &TriggerPane::previousMark);
    connect(pushNext, &QPushButton::clicked, this, &TriggerPane::nextMark);
    connect(pushClear, &QPushButton::clicked, this, &TriggerPane::clearMarks);
    connect(actionNext_, &QAction::triggered, this, &TriggerPane::nextMark);
    connect(actionPrevious_, &QAction::triggered, this, &TriggerPane::previousMark);
    connect(treeMarks_, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* item) { chooseMark(treeMarks_->indexOfTopLevelItem(item)); });
    connect(treeMarks_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { chooseMark(treeMarks_->indexOfTopLevelItem(item)); });
    // The settings are connected after their first values are set, so building the pane does not
    // call settingsChanged() while widgets are still missing. The one call at the end hands over
    // the defaults.
    for (QCheckBox* box : {checkMark_, checkStop_, checkSnapshots_}) {
        connect(box, &QCheckBox::toggled, this, &TriggerPane::settingsChanged);
    }
    for (QDoubleSpinBox* spin : {spinPre_, spinPost_, spinHoldoff_}) {
        connect(spin, &QDoubleSpinBox::valueChanged, this, &TriggerPane::settingsChanged);
    }
    connect(spinMax_, &QSpinBox::valueChanged, this, &TriggerPane::settingsChanged);
    connect(lineFolder_, &QLineEdit::textChanged, this, &TriggerPane::settingsChanged);
    settingsChanged();
}

TriggerPane::~TriggerPane()
{
    // A label that was placed in another widget is deleted by that widget; one that never was has
    // to be deleted here.
    if (labelState_ != nullptr && labelState_->parent() == nullptr) {
        delete labelState_;
    }
}

FeedConsumer& TriggerPane::consumer()
{
    return *watcher_;
}

QStringList TriggerPane::conditions() const
{
    QStringList list;
    for (int i = 0; i < listConditions_->count(); ++i) {
        list.append(listConditions_->item(i)->text());
    }
    return list;
}

// Tells whether the expression is a valid condition, not whether the list grew: one already there
// gives true, so addTyped() clears the line for it too. Expressions are compared as trimmed text,
// so two spellings of one condition make two entries.
bool TriggerPane::addCondition(const QString& expression)
{
    const QString trimmed = expression.trimmed();
    TriggerCondition condition;
    TriggerError error;
    if (trimmed.isEmpty() || !parseTriggerCondition(trimmed.toStdString(), condition, error)) {
        return false;
    }
    if (conditions().contains(trimmed)) {
        return true;
    }
    listConditions_->addItem(trimmed);
    settingsChanged();
    return true;
}

// Runs at every change of the text. An empty line shows no error but leaves Add disabled; a good
// one enables it; a bad one shows what the parser found and colours the line.
void TriggerPane::checkExpression()
{
    const QString text = lineExpression_->text().trimmed();
    TriggerCondition condition;
    TriggerError error;
    const bool empty = text.isEmpty();
    const bool good = !empty && parseTriggerCondition(text.toStdString(), condition, error);
    pushAdd_->setEnabled(good);
    if (empty || good) {
        labelCheck_->hide();
        labelCheck_->clear();
        lineExpression_->setStyleSheet(QString());
        return;
    }
    labelCheck_->setText(QString::fromStdString(formatTriggerError(text.toStdString(), error)));
    labelCheck_->setStyleSheet(QStringLiteral("color: #b00000;"));
    labelCheck_->show();
    lineExpression_->setStyleSheet(QStringLiteral("QLineEdit { background: #ffe0e0; }"));
}

void TriggerPane::addTyped()
{
    if (addCondition(lineExpression_->text())) {
        lineExpression_->clear();
    }
}

void TriggerPane::removeSelected()
{
    // Deleting an item also takes it out of its list. With no current item the pointer is null and
    // the delete does nothing.
    delete listConditions_->currentItem();
    settingsChanged();
}

void TriggerPane::browseFolder()
{
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Folder of the snapshots"), lineFolder_->text());
    // A cancelled dialog gives an empty name and leaves the settings as they were. Choosing a
    // folder also turns the snapshots on.
    if (!folder.isEmpty()) {
        lineFolder_->setText(folder);
        checkSnapshots_->setChecked(true);
    }
}

FlightRecorderOptions TriggerPane::recorderOptions() const
{
    FlightRecorderOptions options;
    for (const QString& text : conditions()) {
        TriggerCondition condition;
        TriggerError error;
        // The list holds the text of the conditions, so they are parsed anew each time;
        // addCondition() let in only those that parse.
        if (parseTriggerCondition(text.toStdString(), condition, error)) {
            options.conditions.push_back(condition);
        }
    }
    // The boxes hold milliseconds and the recorder takes seconds: 100 becomes 0.1.
    options.preSeconds = spinPre_->value() / 1000.0;
    options.postSeconds = spinPost_->value() / 1000.0;
    options.holdoffSeconds = spinHoldoff_->value() / 1000.0;
    options.maxSnapshots = uint32_t(spinMax_->value());
    options.stop = checkStop_->isChecked();
    options.snapshots = !snapshotFolder().isEmpty();
    return options;
}

QString TriggerPane::snapshotFolder() const
{
    // An empty result stands for no snapshots, whether the box is not ticked or the folder is
    // blank; recorderOptions() relies on this.
    return checkSnapshots_->isChecked() ? lineFolder_->text().trimmed() : QString();
}

// Hands the whole set of settings to the Watcher at any change. The first condition turns Off into
// Armed and removing the last turns it Off; a change in between leaves Triggered as it is.
void TriggerPane::settingsChanged()
{
    watcher_->setOptions(recorderOptions(), snapshotFolder());
    if (listConditions_->count() == 0) {
        showState(State::Off);
    } else if (state_ == State::Off) {
        showState(State::Armed);
    }
}

void TriggerPane::showState(State state)
{
    // Other methods test state_, so it is changed here together with the label and the two stay in
    // step.
    state_ = state;
    switch (state) {
    case State::Off:
        labelState_->hide();
        break;
    case State::Armed:
        labelState_->setText(tr("Armed"));
        labelState_->setStyleSheet(QStringLiteral("color: #a06000; font-weight: bold;"));
        labelState_->show();
        break;
    case State::Triggered:
        labelState_->setText(tr("Triggered"));
        labelState_->setStyleSheet(QStringLiteral("color: #c00000; font-weight: bold;"));
        labelState_->show();
        break;
    }
}

void TriggerPane::runBegun()
{
    // A note of the run before is out of date now; the marks stay until they are cleared.
    labelNote_->hide();
    if (listConditions_->count() > 0) {
        showState(State::Armed);
    }
}

QString TriggerPane::lastNote() const
{
    return labelNote_->text();
}

void TriggerPane::note(const QString& text)
{
    labelNote_->setText(text);
    labelNote_->show();
}

void TriggerPane::snapshotNote(const QString& text, bool written)
{
    if (written) {
        ++snapshotsWritten_;
        note(tr("Snapshot written: %1").arg(text));
    } else {
        note(tr("Snapshot not written: %1").arg(text));
    }
}

void TriggerPane::snapshotsFull()
{
    note(tr("%1 snapshots taken, the most asked for; later hits are only marked.")
             .arg(spinMax_->value()));
}

void TriggerPane::folderFailed(const QString& folder, const QString& reason)
{
    note(tr("No snapshots: cannot write to the folder %1: %2").arg(folder, reason));
}

void TriggerPane::takeHits(const QVector<Hit>& hits)
{
    if (hits.isEmpty()) {
        return;
    }
    // The state changes even when hits are not to be marked, so the label still tells of them.
    showState(State::Triggered);
    if (!checkMark_->isChecked()) {
        return;
    }
    // The hits' block has reached the window's events just before them.
    const uint64_t count = eventCount_ ? eventCount_() : 0;
    for (const Hit& h : hits) {
        Mark mark;
        // The block's events are the newest the window has: with 5000 events and a block of 200
        // the block begins at 4800, and a hit at offset 5 is event 4805. If the window has fewer
        // events than the block, or eventCount_ is not set, counting starts from 0.
        const uint64_t first = count >= h.blockEvents ? count - h.blockEvents : 0;
        mark.event = first + h.offset;
        mark.seconds = h.seconds;
        mark.hitNs = h.hitNs;
        mark.condition = h.condition;
        marks_.append(mark);
        // The time is in nanoseconds since the epoch and Qt takes milliseconds; it is shown in
        // local time.
        const QString time = QDateTime::fromMSecsSinceEpoch(h.hitNs / 1000000)
                                 .toString(QStringLiteral("HH:mm:ss.zzz"));
        auto* item =
            new QTreeWidgetItem({time + QStringLiteral("  (") + QString::number(h.seconds, 'f', 6) +
                                     QStringLiteral(" s)"),
                                 h.condition});
        // A row of the tree has the same index as its entry in marks_, and chooseMark() depends on
        // it, so the tree must not be sorted or filled from elsewhere.
        treeMarks_->addTopLevelItem(item);
    }
    treeMarks_->resizeColumnToContents(0);
    emit marksChanged();
}

void TriggerPane::chooseMark(int index)
{
    // Also catches the -1 that indexOfTopLevelItem() gives for an item it does not find.
    if (index < 0 || index >= marks_.size()) {
        return;
    }
    current_ = index;
    {
        // Moving the current row from code must not send the tree's signals, as a user's choice
        // would; markChosen below is sent once instead.
        const QSignalBlocker quiet(treeMarks_);
        treeMarks_->setCurrentItem(treeMarks_->topLevelItem(index));
    }
    emit markChosen(marks_[index].event);
}

void TriggerPane::nextMark()
{
    if (!marks_.isEmpty()) {
        // From -1, when none is chosen yet, this goes to mark 0. At the last of three marks, 2 + 1
        // is not below 3, so mark 2 is chosen again and the view returns to it.
        chooseMark(current_ + 1 < marks_.size() ? current_ + 1 : int(marks_.size()) - 1);
    }
}

void TriggerPane::previousMark()
{
    if (!marks_.isEmpty()) {
        // Stops at the first mark and does not wrap round; with none chosen yet it takes the first
        // one too.
        chooseMark(current_ > 0 ? current_ - 1 : 0);
    }
}

void TriggerPane::clearMarks()
{
    // List, tree and current index are reset together, since the rows and marks_ share their
    // indexes. After this nextMark() begins at the first new mark.
    marks_.clear();
    treeMarks_->clear();
    current_ = -1;
    if (state_ == State::Triggered) {
        showState(State::Armed);
    }
    emit marksChanged();
}

void TriggerPane::restoreSettings(QSettings& settings)
{
    const QStringList list = settings.value(KeyConditions).toStringList();
    listConditions_->clear();
    for (const QString& text : list) {
        // A stored condition that no longer parses is left out without a message, and a repeated
        // one is added once.
        addCondition(text);
    }
    checkMark_->setChecked(settings.value(KeyMark, true).toBool());
    checkStop_->setChecked(settings.value(KeyStop, false).toBool());
    checkSnapshots_->setChecked(settings.value(KeySnapshots, false).toBool());
    lineFolder_->setText(settings.value(KeyFolder).toString());
    spinPre_->setValue(settings.value(KeyPre, 100.0).toDouble());
    spinPost_->setValue(settings.value(KeyPost, 100.0).toDouble());
    spinHoldoff_->setValue(settings.value(KeyHoldoff, 0.0).toDouble());
    spinMax_->setValue(settings.value(KeyMax, 0).toInt());
    // The setters above send a signal only where a value changes, and clearing the list sends none
    // to settingsChanged(). This call makes sure that the Watcher and the state label follow even
    // then.
    settingsChanged();
}

void TriggerPane::saveSettings(QSettings& settings) const
{
    settings.setValue(KeyConditions, conditions());
    settings.setValue(KeyMark, checkMark_->isChecked());
    settings.setValue(KeyStop, checkStop_->isChecked());
    settings.setValue(KeySnapshots, checkSnapshots_->isChecked());
    // The folder is stored as typed even while snapshots are off, so it is there again when they
    // are turned on.
    settings.setValue(KeyFolder, lineFolder_->text());
    settings.setValue(KeyPre, spinPre_->value());
    settings.setValue(KeyPost, spinPost_->value());
    settings.setValue(KeyHoldoff, spinHoldoff_->value());
    settings.setValue(KeyMax, spinMax_->value());
}

} // namespace morvek
