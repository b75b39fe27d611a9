/*
 * Searches the log's text from a bar over the view: it marks the matches, steps between them and
 * shows "k of n". Two independent calculations feed that label, the total (continueCount) and the
 * place of the found match (placeMatch). Each does small work at once and large work on its own
 * thread over a snapshot, then posts the result back to the bar's thread. A job number for each
 * lets a late result be recognised and dropped. A new pattern, option or edit goes through
 * restart, which stops both and begins again, while appended text only extends the total.
 */
#include "FindBar.h"

#include <algorithm>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QToolButton>

#include "LogView.h"

namespace morvek {

namespace {
// New text up to this size is counted on the spot; more goes to a helper.
constexpr qint64 CountInPlaceBytes = qint64(256) << 10;
} // namespace

FindBar::FindBar(LogView* view) : QWidget(view), view_(view)
{
    setObjectName(QStringLiteral("findBar"));
    setAutoFillBackground(true);
    layout_ = new QGridLayout(this);
    layout_->setContentsMargins(4, 2, 4, 2);
    layout_->setHorizontalSpacing(4);
    layout_->setVerticalSpacing(2);
    pattern_ = new QLineEdit(this);
    pattern_->setObjectName(QStringLiteral("lineEditFind"));
    pattern_->setPlaceholderText(tr("Find"));
    pattern_->setClearButtonEnabled(true);
    // The filter sees Return and Escape before the line edit does.
    pattern_->installEventFilter(this);
    previous_ = new QToolButton(this);
    previous_->setObjectName(QStringLiteral("toolButtonFindPrevious"));
    previous_->setText(tr("Previous"));
    next_ = new QToolButton(this);
    next_->setObjectName(QStringLiteral("toolButtonFindNext"));
    next_->setText(tr("Next"));
    regex_ = new QCheckBox(tr("Regular expression"), this);
    regex_->setObjectName(QStringLiteral("checkBoxFindRegularExpression"));
    matchCase_ = new QCheckBox(tr("Match case"), this);
    matchCase_->setObjectName(QStringLiteral("checkBoxFindMatchCase"));
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("labelFindCount"));
    closeButton_ = new QToolButton(this);
    closeButton_->setObjectName(QStringLiteral("toolButtonFindClose"));
    closeButton_->setText(tr("Close"));
    // Needs all the widgets above to exist, since it places each of them.
    arrange(/*twoRows=*/false);

    connect(pattern_, &QLineEdit::textChanged, this, &FindBar::restart);
    connect(regex_, &QCheckBox::toggled, this, &FindBar::restart);
    connect(matchCase_, &QCheckBox::toggled, this, &FindBar::restart);
    connect(next_, &QToolButton::clicked, this, &FindBar::findNext);
    connect(previous_, &QToolButton::clicked, this, &FindBar::findPrevious);
    connect(closeButton_, &QToolButton::clicked, this, &FindBar::close);
    // A hidden bar ignores edits and appended text; open() restarts the count, so nothing is
    // missed.
    connect(view_, &LogView::textEdited, this, [this] {
        if (!isHidden()) {
            restart();
        }
    });
    connect(view_, &LogView::textAppended, this, [this] {
        if (!isHidden()) {
            continueCount();
        }
    });

    // The shortcuts belong to the view, not the bar, because Qt does not trigger the actions of a
    // hidden widget. So they work with the bar closed, and find() then opens it.
    auto* nextAction = new QAction(this);
    nextAction->setShortcut(QKeySequence::FindNext);
    nextAction->setShortcutContext(Qt::WindowShortcut);
    connect(nextAction, &QAction::triggered, this, &FindBar::findNext);
    view_->addAction(nextAction);
    auto* previousAction = new QAction(this);
    previousAction->setShortcut(QKeySequence::FindPrevious);
    previousAction->setShortcutContext(Qt::WindowShortcut);
    connect(previousAction, &QAction::triggered, this, &FindBar::findPrevious);
    view_->addAction(previousAction);
}

// Both threads use `this` to post their results, so they must end before the members go;
// destroying a joinable std::thread would also terminate the program.
FindBar::~FindBar()
{
    stopCount();
    stopPlace();
}

void FindBar::open()
{
    const bool wasVisible = !isHidden();
    show();
    view_->layOutChildren();
    // Opening a bar already on screen keeps its count and place and only selects the pattern again
    // for typing over.
    if (!wasVisible) {
        restart();
    }
    pattern_->setFocus(Qt::ShortcutFocusReason);
    pattern_->selectAll();
}

void FindBar::close()
{
    stopCount();
    hide();
    // An empty matcher takes the marks off the log.
    view_->setMarks(LogMatcher());
    view_->layOutChildren();
    view_->setFocus(Qt::OtherFocusReason);
}

void FindBar::keyPressEvent(QKeyEvent* event)
{
    // Keys the bar's own widgets leave alone stop here, not in the log.
    event->accept();
}

bool FindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pattern_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            close();
            return true;
        }
        // Taken here: the line edit would pass it on to the view, which
        // would type a line break over the match.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            find(/*forward=*/!(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Starts the search over for the present pattern and options. Both workers are stopped first, so
// no result for the old pattern can be added to the new totals.
void FindBar::restart()
{
    stopCount();
    stopPlace();
    foundStart_ = -1;
    foundPlace_ = 0;
    matcher_ = LogMatcher(
        pattern_->text(),
        regex_->isChecked() ? LogMatcher::Syntax::RegularExpression : LogMatcher::Syntax::PlainText,
        matchCase_->isChecked() ? LogMatcher::Case::Sensitive : LogMatcher::Case::Insensitive);
    view_->setMarks(matcher_);
    // The store and its edit generation say which text the count belongs to; continueCount
    // restarts when either differs.
    countedStore_ = &view_->store();
    generation_ = view_->store().editGeneration();
    countedTo_ = 0;
    counted_ = 0;
    continueCount();
    showCount();
}

// Cancels the count and waits for its thread. Joining is not enough: a finished worker may already
// have queued its result, and raising job_ makes that result stale when it arrives.
void FindBar::stopCount()
{
    if (cancel_) {
        cancel_->store(true);
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    cancel_.reset();
    running_ = false;
    ++job_;
}

// Extends the total from countedTo_ to the start of the last line, so appended blocks never cause
// a recount of what came before. A changed store goes to restart, which records the new store and
// generation and calls back here once.
void FindBar::continueCount()
{
    const LogStore& store = view_->store();
    if (&store != countedStore_ || store.editGeneration() != generation_) {
        restart();
        return;
    }
    // Lines appended while a worker runs are not lost: its result calls this again, and that call
    // takes them up.
    if (!matcher_.isValid() || running_) {
        showCount();
        return;
    }
    // Only complete lines are counted for good; the unfinished last line is
    // looked at again each time (showCount).
    const qint64 to = store.lineStart(store.lineCount() - 1);
    // With the text "ab\ncd" the last line starts at 3, so 3 bytes are counted for good and "cd"
    // stays provisional until its line ends.
    if (to <= countedTo_) {
        showCount();
        return;
    }
    if (to - countedTo_ <= CountInPlaceBytes) {
        counted_ += countMatches(matcher_, store.snapshot(), countedTo_, to, nullptr, 1);
        countedTo_ = to;
        showCount();
        return;
    }
    running_ = true;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    const quint64 job = ++job_;
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // The previous worker has delivered its result but is still joinable, and assigning over a
    // joinable std::thread terminates the program.
    if (worker_.joinable()) {
        worker_.join();
    }
    // The thread works only on its own copies: snapshot, detached matcher, range and a share in
    // the cancel flag, which therefore outlives cancel_.reset(). `this` serves only as the
    // receiver of the queued call.
    worker_ = std::thread([this, snapshot = store.snapshot(), matcher = matcher_.detached(),
                           from = countedTo_, to, cancel = cancel_, job, threads] {
        const qint64 n = countMatches(matcher, snapshot, from, to, cancel.get(), threads);
        if (cancel->load()) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, n, to, job] {
                // Stopped or replaced since this was queued: adding `n` would mix two searches.
                if (job != job_) {
                    return;
                }
                running_ = false;
                counted_ += n;
                countedTo_ = to;
                continueCount();
            },
            Qt::QueuedConnection);
    });
    showCount();
}

// The settled total plus the matches from countedTo_ to the end, counted afresh at each call.
// showCount asks for it only when no worker is running, so that the rest is normally just the
// unfinished line.
qint64 FindBar::matchCount() const
{
    const LogStore& store = view_->store();
    if (!matcher_.isValid() || &store != countedStore_) {
        return 0;
    }
    return counted_ +
           countMatches(matcher_, store.snapshot(), countedTo_, store.size(), nullptr, 1);
}

int FindBar::patternMinimumWidth() const
{
    // Enough to read a typical pattern with the clear button beside it.
    return pattern_->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 16;
}

int FindBar::oneRowWidth() const
{
    // The count's text changes as it counts; reserve room for a long one, so
    // that the bar does not flip between one and two rows while it counts.
    const QString longCount =
        tr("%1 of %2 matches").arg(QLocale().toString(8888888), QLocale().toString(8888888));
    const int countWidth =
        std::max(count_->sizeHint().width(), count_->fontMetrics().horizontalAdvance(longCount));
    const QMargins margins = layout_->contentsMargins();
    int width = margins.left() + margins.right() + patternMinimumWidth() + countWidth;
    for (const QWidget* widget : {static_cast<QWidget*>(previous_), static_cast<QWidget*>(next_),
                                  static_cast<QWidget*>(regex_), static_cast<QWidget*>(matchCase_),
                                  static_cast<QWidget*>(closeButton_)}) {
        width += widget->sizeHint().width();
    }
    // Seven widgets in a row have six gaps between them.
    return width + 6 * layout_->horizontalSpacing();
}

void FindBar::fitTo(int width)
{
    const bool twoRows = width < oneRowWidth();
    // Laid out again only when the number of rows changes, not at every resize.
    if (twoRows != twoRows_) {
        arrange(twoRows);
    }
}

void FindBar::arrange(bool twoRows)
{
    twoRows_ = twoRows;
    for (QWidget* widget : {static_cast<QWidget*>(pattern_), static_cast<QWidget*>(previous_),
                            static_cast<QWidget*>(next_), static_cast<QWidget*>(regex_),
                            static_cast<QWidget*>(matchCase_), static_cast<QWidget*>(count_),
                            static_cast<QWidget*>(closeButton_)}) {
        layout_->removeWidget(widget);
    }
    // The second row's layout holds only items of the widgets, not the widgets.
    delete optionsRow_;
    optionsRow_ = nullptr;
    // Stretches stay with the columns when widgets leave, so they are cleared before column 0
    // alone is given the spare width.
    for (int column = 0; column < 7; ++column) {
        layout_->setColumnStretch(column, 0);
    }
    layout_->setColumnStretch(0, 1);
    pattern_->setMinimumWidth(patternMinimumWidth());
    layout_->addWidget(pattern_, 0, 0);
    layout_->addWidget(previous_, 0, 1);
    layout_->addWidget(next_, 0, 2);
    if (twoRows) {
        // On a narrow window the options and the count go below, so that
        // the pattern keeps its room and every label stays whole.
        layout_->addWidget(closeButton_, 0, 3);
        auto* options = new QHBoxLayout;
        options->setSpacing(layout_->horizontalSpacing());
        options->addWidget(regex_);
        options->addWidget(matchCase_);
        options->addWidget(count_, 1);
        optionsRow_ = options;
        // Spans the four columns the first row uses: pattern, previous, next and close.
        layout_->addLayout(options, 1, 0, 1, 4);
    } else {
        layout_->addWidget(regex_, 0, 3);
        layout_->addWidget(matchCase_, 0, 4);
        layout_->addWidget(count_, 0, 5);
        layout_->addWidget(closeButton_, 0, 6);
    }
    layout_->invalidate();
    updateGeometry();
}

void FindBar::showCount()
{
    QPalette palette = count_->palette();
    // The normal colour is set each time, or the red of an invalid pattern would remain after it
    // is corrected.
    palette.setColor(QPalette::WindowText, this->palette().color(QPalette::WindowText));
    if (pattern_->text().isEmpty()) {
        count_->clear();
    } else if (!matcher_.isValid()) {
        count_->setText(tr("Invalid: %1").arg(matcher_.errorString()));
        palette.setColor(QPalette::WindowText, Qt::red);
    } else if (running_) {
        count_->setText(tr("Counting... %1").arg(QLocale().toString(counted_)));
    } else {
        const qint64 n = matchCount();
        const qint64 k = currentMatch();
        // `k` is 0 when the selection is not the found match or its place is still being counted;
        // then only the total is shown.
        if (k > 0 && k <= n) {
            count_->setText(
                tr("%1 of %2 matches").arg(QLocale().toString(k), QLocale().toString(n)));
        } else {
            count_->setText(tr("%1 matches").arg(QLocale().toString(n)));
        }
        emit countChanged(n);
    }
    count_->setPalette(palette);
}

void FindBar::findNext()
{
    find(/*forward=*/true);
}

void FindBar::findPrevious()
{
    find(/*forward=*/false);
}

// Selects the nearest match in the given direction, going round the end once if there is none, and
// works out its place as cheaply as it can.
void FindBar::find(bool forward)
{
    if (isHidden()) {
        open();
    }
    if (!matcher_.isValid()) {
        return;
    }
    const LogStore& store = view_->store();
    const qint64 a = std::min(view_->cursorPosition(), view_->anchorPosition());
    const qint64 b = std::max(view_->cursorPosition(), view_->anchorPosition());
    // Scrolled back from the cursor (which follows the blocks at the end),
    // the user means the lines on screen: from their top on, or back from
    // their end.
    const bool fromView = view_->scrolledAwayFromCursor();
    const auto [shownStart, shownEnd] = view_->shownRange();
    // Starting at the selection's far end avoids finding the same match again: with 10 to 14
    // selected, forward starts at 14 and back at 10.
    const qint64 from = fromView ? (forward ? shownStart : shownEnd) : (forward ? b : a);
    // From the match last found, its neighbour's place is known.
    const bool fromFound = !fromView && currentMatch() > 0;
    std::optional<LogMatch> match = findMatch(matcher_, store, from, forward);
    bool roundTheEnd = false;
    if (!match) {
        // Round the end to the other side.
        match = findMatch(matcher_, store, forward ? 0 : store.size(), forward);
        roundTheEnd = true;
    }
    if (!match) {
        foundStart_ = -1;
        foundPlace_ = 0;
        count_->setText(tr("Not found"));
        return;
    }
    view_->selectRange(match->start, match->length);
    foundStart_ = match->start;
    foundLength_ = match->length;
    emit matchFound(match->start, match->length);
    // From match 3 of 7, next gives 4 without counting. From 7, next goes round to 1. From 1,
    // previous goes round to the last, whose number has to be counted by placeMatch.
    if (fromFound && !roundTheEnd) {
        foundPlace_ += forward ? 1 : -1;
    } else if (fromFound && forward) {
        foundPlace_ = 1;
    } else {
        placeMatch(match->start);
        return;
    }
    showCount();
}

// The place of the found match while the selection still covers exactly that match, otherwise 0.
// Moving the cursor or changing the selection thus makes find() count the place anew.
qint64 FindBar::currentMatch() const
{
    const qint64 a = std::min(view_->cursorPosition(), view_->anchorPosition());
    const qint64 b = std::max(view_->cursorPosition(), view_->anchorPosition());
    return a == foundStart_ && b == foundStart_ + foundLength_ ? foundPlace_ : 0;
}

// Works as stopCount does, with a flag, thread and job number of its own, so a new place can be
// sought while the total goes on counting.
void FindBar::stopPlace()
{
    if (placeCancel_) {
        placeCancel_->store(true);
    }
    if (placeWorker_.joinable()) {
        placeWorker_.join();
    }
    placeCancel_.reset();
    ++placeJob_;
}

// A match's place is the matches in the lines before its own, plus those before it on its line,
// plus one: 12 and 2 make it the 15th.
void FindBar::placeMatch(qint64 start)
{
    stopPlace();
    foundPlace_ = 0;
    const LogStore& store = view_->store();
    // The matches of its own line are those before it of the whole line's,
    // as the count finds them.
    const qint64 line = store.lineOf(start);
    const qint64 lineStart = store.lineStart(line);
    qint64 before = 0;
    matcher_.forEachMatch(store.bytes(lineStart, store.lineEnd(line) - lineStart),
                          [&](qint64 at, qint64) {
                              if (lineStart + at >= start) {
                                  return false;
                              }
                              ++before;
                              return true;
                          });
    // The text before the line decides, not the log's size: a match near the top is placed at once
    // even in a huge log.
    if (lineStart <= CountInPlaceBytes) {
        foundPlace_ =
            countMatches(matcher_, store.snapshot(), 0, lineStart, nullptr, 1) + before + 1;
        showCount();
        return;
    }
    // Shows the total without a place while the worker counts.
    showCount();
    placeCancel_ = std::make_shared<std::atomic<bool>>(false);
    const quint64 job = ++placeJob_;
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    placeWorker_ = std::thread([this, snapshot = store.snapshot(), matcher = matcher_.detached(),
                                lineStart, before, cancel = placeCancel_, job, threads] {
        const qint64 n = countMatches(matcher, snapshot, 0, lineStart, cancel.get(), threads);
        if (cancel->load()) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, n, before, job] {
                if (job != placeJob_) {
                    return;
                }
                foundPlace_ = n + before + 1;
                showCount();
            },
            Qt::QueuedConnection);
    });
}

} // namespace morvek
