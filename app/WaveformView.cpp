/*
 * Draws the levels of a bus's sampled pins against time, with the decoded I2C events laid over the
 * SDA trace, and lets mouse and keys pan, zoom, measure and pick a transfer. The view is two
 * numbers, the sample at the plot's left edge and the samples a column covers; user moves go
 * through setView or the scroll bar, new data through dataChanged, and each ends in clampView and
 * a repaint. Events carry positions in their own count, so a walk through them (advance) turns
 * these into store positions, and saved places let a walk begin near the part wanted. paintEvent
 * indexes new events first, since the drawing relies on those places. It also leaves behind the
 * transfer spans that a later click is tested against.
 */
#include "WaveformView.h"

#include <QDateTime>

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLine>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "CaptureEvents.h"
#include "SampleStore.h"

namespace {

// Height of the row under the axis that holds the marks' letters and the gaps' texts;
// minimumSizeHint counts it a second time for the row below the traces.
constexpr int MarkHeight = 14;
// Samples a column when nothing was chosen yet: a few per bit of a 100 kHz
// bus at 923 kS/s, so that its bytes have room.
constexpr double DefaultSamplesPerColumn = 0.5;
// Zoomed out past the boxes, transfers are drawn as spans while the view
// holds at most this many events a column; further out, the traces alone.
constexpr uint64_t SpanEventsPerColumn = 8;

// Judged by Base, the colour paintEvent fills the plot with, so the colours chosen from it
// contrast with what lies behind them.
bool darkPalette(const QPalette& palette)
{
    return palette.color(QPalette::Base).lightness() < 128;
}

// SDA's (0), SCL's (1) or any other pin's (2) colour.
QColor traceColourOf(const QPalette& palette, int trace)
{
    const bool dark = darkPalette(palette);
    if (trace == 0) {
        return dark ? QColor(90, 220, 120) : QColor(0, 128, 40);
    }
    if (trace == 1) {
        return dark ? QColor(110, 180, 255) : QColor(0, 70, 190);
    }
    return dark ? QColor(205, 205, 205) : QColor(85, 85, 85);
}

// Losses and errors share the default red: drawGaps asks with Lost, drawSpans with Error.
QColor markColour(const QPalette& palette, morvek::EventKind kind)
{
    const bool dark = darkPalette(palette);
    switch (kind) {
    case morvek::EventKind::Start:
    case morvek::EventKind::RepeatedStart:
        return dark ? QColor(120, 230, 120) : QColor(0, 140, 0);
    case morvek::EventKind::Stop:
        return dark ? QColor(240, 200, 90) : QColor(170, 100, 0);
    default:
        return dark ? QColor(255, 110, 110) : QColor(200, 0, 0);
    }
}

// "2.8951 s": `seconds` in the unit its size calls for, with the digits
// that tell ticks `step` apart.
QString timeText(double seconds, double step)
{
    // Ordered from the largest unit down, because the search below stops at the first one the
    // value reaches.
    static const struct
    {
        double scale;
        const char* unit;
    } units[] = {{1, "s"}, {1e-3, "ms"}, {1e-6, "\u00b5s"}, {1e-9, "ns"}};
    // The step is a floor for the size, so that zero gets a unit too: 0 with a step of 1e-3 reads
    // "0 ms", in line with the ticks beside it.
    const double size = std::max(std::abs(seconds), step);
    size_t u = 0;
    // The 0.999 lets a value a rounding error below a unit still count as that unit, so 0.9999999
    // s is not shown in ms.
    while (u + 1 < std::size(units) && size < units[u].scale * 0.999) {
        ++u;
    }
    const double inUnit = step / units[u].scale;
    // A step of 0.0001 in the unit needs 4 digits, one of 0.5 needs 1. The 1e-9 keeps rounding
    // noise in the logarithm from asking for one digit more.
    const int digits = std::clamp(int(std::ceil(-std::log10(inUnit) - 1e-9)), 0, 9);
    return QStringLiteral("%1 %2")
        .arg(seconds / units[u].scale, 0, 'f', digits)
        .arg(QString::fromUtf8(units[u].unit));
}

// The step of 1, 2 or 5 times a power of ten at or above `at`.
double niceStep(double at)
{
    // `at` must be above zero for the logarithm. For 37 the power is 10, and of 10, 20 and 50 the
    // last is the first to reach it. The 0.999 in the test lets 20.01 still take 20.
    const double power = std::pow(10.0, std::floor(std::log10(at)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= at * 0.999) {
            return m * power;
        }
    }
    return 10 * power;
}

// Ticks of the time of day: 1, 2 or 5 times a power of ten below a second,
// then the steps a clock face has, up to a day.
double timeOfDayStep(double at)
{
    // Below a second a clock has no steps of its own, so the decimal ones serve; 0.7 gives 1,
    // which joins on to the list that follows.
    if (at < 1) {
        return niceStep(at);
    }
    for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0,
                     3600.0, 7200.0, 10800.0, 21600.0, 43200.0}) {
        if (s >= at * 0.999) {
            return s;
        }
    }
    // Past twelve hours the steps are whole days: 100000 s gives two days, 172800 s.
    return 86400.0 * std::ceil(at / 86400.0);
}

// "A0 W": an address byte's address and direction.
QString addressText(const morvek::TransferEvent& e)
{
    // A 10-bit address gets three hex digits and a 7-bit one two, zeros in front kept: address
    // 0x50 read is "50 R".
    const bool tenBit = (e.flags & morvek::event::TenBit) != 0;
    return QStringLiteral("%1 %2")
        .arg(e.address, tenBit ? 3 : 2, 16, QLatin1Char('0'))
        .arg(e.read() ? QLatin1Char('R') : QLatin1Char('W'))
        .toUpper();
}

} // namespace

WaveformView::WaveformView(const morvek::SampleStore& store, const morvek::CaptureEvents& events,
                           QWidget* parent)
    : QAbstractScrollArea(parent), store_(store), events_(events),
      samplesPerColumn_(DefaultSamplesPerColumn)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(tr("+ and - or the wheel zoom, F fits all in, drag or Left and Right pan, "
                  "End follows the newest samples, Shift with Left or Right moves the cursor, "
                  "A and B set the markers there"));
    // paintEvent fills the whole viewport itself, so a fill by Qt beforehand would be painted
    // over.
    viewport()->setAutoFillBackground(false);
    // Without tracking, moves arrive only while a button is held, and the cursor line could not
    // follow the mouse.
    viewport()->setMouseTracking(true);
    actionAllPins_ = new QAction(tr("Waveform: all eight pins"), this);
    actionAllPins_->setObjectName(QStringLiteral("actionWaveformAllPins"));
    actionAllPins_->setCheckable(true);
    // The slot sets the action's check in turn; it compares first and blocks the signal, so the
    // two do not call each other in a circle.
    connect(actionAllPins_, &QAction::toggled, this, &WaveformView::setAllPins);
    actionTimeOfDay_ = new QAction(tr("Waveform: time of day"), this);
    actionTimeOfDay_->setObjectName(QStringLiteral("actionWaveformTimeOfDay"));
    actionTimeOfDay_->setCheckable(true);
    connect(actionTimeOfDay_, &QAction::toggled, this, &WaveformView::setTimeOfDay);
    // Gives the bar its range, page and position before the first samples come.
    updateScrollBar();
}

// Reached from the menu's action and from callers alike, so it brings the action into step before
// it looks at its own state.
void WaveformView::setAllPins(bool all)
{
    if (all != actionAllPins_->isChecked()) {
        // Blocked, or setChecked would emit toggled and enter this method again from within.
        const QSignalBlocker quiet(actionAllPins_);
        actionAllPins_->setChecked(all);
    }
    // Tested after the action is set, so a call that changes nothing here still leaves the
    // action's check right and spares a new layout.
    if (all == allPins_) {
        return;
    }
    allPins_ = all;
    // The pane grows or shrinks to the traces.
    updateGeometry();
    viewport()->update();
}

// Works as setAllPins does, but asks for no new layout: the labels change and the height does not.
void WaveformView::setTimeOfDay(bool timeOfDay)
{
    if (timeOfDay != actionTimeOfDay_->isChecked()) {
        const QSignalBlocker quiet(actionTimeOfDay_);
        actionTimeOfDay_->setChecked(timeOfDay);
    }
    timeOfDay_ = timeOfDay;
    viewport()->update();
}

void WaveformView::contextMenuEvent(QContextMenuEvent* event)
{
    // exec returns once the menu is closed, so the menu can live on the stack; the actions are
    // children of the view and outlast it.
    QMenu menu(this);
    menu.addAction(actionAllPins_);
    menu.addAction(actionTimeOfDay_);
    menu.exec(event->globalPos());
}

void WaveformView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The bar that shows the focus is drawn by paintEvent, so a change of focus needs a repaint;
    // focusOutEvent does the same to remove it.
    viewport()->update();
}

void WaveformView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// Finds which bits are SDA and SCL for the capture at the left edge. A later capture in the same
// view may have other pins, but the names, colours and boxes follow this one.
void WaveformView::pinsInView(int& sda, int& scl) const
{
    // first_ is held at zero before the cast, as a negative double turned into an unsigned integer
    // is undefined.
    const morvek::SampleStore::Capture* capture = store_.captureOf(uint64_t(std::max(0.0, first_)));
    // With no capture at the left edge the newest one decides; with none at all bits 0 and 1 stand
    // in.
    if (capture == nullptr && !store_.captures().empty()) {
        capture = &store_.captures().back();
    }
    sda = capture ? capture->sdaBit : 0;
    scl = capture ? capture->sclBit : 1;
}

// With all pins shown the trace's index is the pin's number. Otherwise trace 0 is SDA and trace 1
// SCL, whichever bits they are wired to.
int WaveformView::pinOfTrace(int trace) const
{
    if (allPins_) {
        return trace;
    }
    int sda = 0;
    int scl = 1;
    pinsInView(sda, scl);
    return trace == 0 ? sda : scl;
}

// The way back from pinOfTrace for SDA: the trace that the byte boxes and the transfer spans are
// laid over.
int WaveformView::sdaTrace() const
{
    int sda = 0;
    int scl = 1;
    pinsInView(sda, scl);
    return allPins_ ? sda : 0;
}

QSize WaveformView::sizeHint() const
{
    return {600, minimumSizeHint().height()};
}

// The scroll bar's height is counted because its policy keeps it shown, and the frame's width
// twice, for top and bottom. The first trace starts below the axis and the marks' row, as in
// highRow.
QSize WaveformView::minimumSizeHint() const
{
    const int traces = traceCount();
    // Below the last trace, room for the markers' letters.
    return {LabelWidth + 100, AxisHeight + MarkHeight + traces * traceHeight() +
                                  (traces - 1) * traceGap() + MarkHeight +
                                  horizontalScrollBar()->sizeHint().height() + 2 * frameWidth()};
}

QColor WaveformView::traceColour(int trace) const
{
    int sda = 0;
    int scl = 1;
    pinsInView(sda, scl);
    const int pin = pinOfTrace(trace);
    return traceColourOf(palette(), pin == sda ? 0 : pin == scl ? 1 : 2);
}

QColor WaveformView::nackColour()
{
    return {235, 120, 40};
}

// At least 1, even while the window is narrower than the names' strip, because widestZoom divides
// by it.
int WaveformView::plotWidth() const
{
    return std::max(1, viewport()->width() - LabelWidth);
}

// One past the newest sample, so it is an exclusive end wherever a range is built from it.
uint64_t WaveformView::storeEnd() const
{
    return store_.size();
}

// The result is a fractional viewport x, with the names' strip included. With first_ at 1000 and
// 0.5 samples a column, sample 1010 lies 20 columns into the plot. sampleAt is the exact inverse,
// and the two must change together.
double WaveformView::columnOf(double sample) const
{
    return LabelWidth + (sample - first_) / samplesPerColumn_;
}

double WaveformView::sampleAt(double x) const
{
    return first_ + (x - LabelWidth) * samplesPerColumn_;
}

// The 6 rows here and the 12 taken off in lowRow leave 6 free above and below the levels inside
// the trace's height, which the boxes' overhang of 3 fits into.
int WaveformView::highRow(int trace) const
{
    return AxisHeight + MarkHeight + trace * (traceHeight() + traceGap()) + 6;
}

int WaveformView::lowRow(int trace) const
{
    return highRow(trace) + traceHeight() - 12;
}

// The samples a column at which all that is kept just fills the plot. The inner min keeps the
// unsigned subtraction from wrapping, and the floor of 1 serves a store with fewer samples than
// columns.
double WaveformView::widestZoom() const
{
    const double kept = double(storeEnd() - std::min(storeEnd(), store_.keptFrom()));
    return std::max(1.0, kept / plotWidth());
}

void WaveformView::clampView()
{
    // The zoom is bounded first, because the furthest allowed left edge is worked out from it.
    // Only zooming in is limited here; zoomAround sets the limit for zooming out.
    samplesPerColumn_ = std::max(samplesPerColumn_, 1 / MostColumnsPerSample);
    const double kept = double(store_.keptFrom());
    // The furthest left edge that still puts the newest sample at the right. When the kept samples
    // do not fill the plot it falls back to the first kept one, which also keeps clamp's lower
    // bound from passing its upper.
    const double last = std::max(kept, double(storeEnd()) - plotWidth() * samplesPerColumn_);
    first_ = std::clamp(first_, kept, last);
    // From one sample a column out, columns begin at whole samples, as the
    // store's summary cuts them.
    if (samplesPerColumn_ >= 1) {
        // The first kept sample is a whole number, so rounding down cannot take the view in front
        // of it.
        first_ = std::floor(first_);
    }
}

void WaveformView::updateScrollBar()
{
    QScrollBar* bar = horizontalScrollBar();
    const double end = double(storeEnd());
    // The bar counts in ints, so a long store is scaled to stay within 2^30 units: 2^32 samples
    // give 4 samples a unit, and a short store keeps one sample a unit.
    scrollUnit_ = std::max(1.0, std::ceil(end / double(1 << 30)));
    const double shown = plotWidth() * samplesPerColumn_;
    const int low = int(double(store_.keptFrom()) / scrollUnit_);
    // Rounded up so that the bar's end is not short of the newest samples, and held at `low` when
    // everything fits and there is nothing to scroll.
    const int high = std::max(low, int(std::ceil((end - shown) / scrollUnit_)));
    // Setting the range or the value can call scrollContentsBy at once. The flag makes that call
    // return, or first_ would be overwritten with the bar's coarser position.
    settingScrollBar_ = true;
    bar->setRange(low, high);
    bar->setPageStep(std::max(1, int(shown / scrollUnit_)));
    bar->setSingleStep(std::max(1, int(shown / scrollUnit_ / 10)));
    // While following, the bar sits at its very end, so that scrollContentsBy reads a later move
    // against the same end.
    bar->setValue(following_ ? high : int(first_ / scrollUnit_));
    settingScrollBar_ = false;
}

void WaveformView::scrollContentsBy(int dx, int dy)
{
    (void)dx;
    (void)dy;
    // Past this point the move came from the bar itself, not from updateScrollBar. The base class
    // is not called, as the picture is redrawn rather than shifted.
    if (settingScrollBar_) {
        return;
    }
    QScrollBar* bar = horizontalScrollBar();
    // The bar's position is the truth here, so first_ is taken from it; the bar is not written
    // back.
    first_ = bar->value() * scrollUnit_;
    // Dragging the bar to its end takes up following again, and any other position leaves it.
    following_ = bar->value() >= bar->maximum();
    clampView();
    viewport()->update();
}

// The common way in for zooming and panning. The order matters: clampView settles the view,
// following_ is judged from the settled view, and updateScrollBar then reads following_.
void WaveformView::setView(double first, double samplesPerColumn)
{
    samplesPerColumn_ = samplesPerColumn;
    first_ = first;
    clampView();
    // A view whose right edge reaches the newest sample follows from then on; panning back far
    // enough to hide that sample stops it.
    following_ = first_ + plotWidth() * samplesPerColumn_ >= double(storeEnd());
    updateScrollBar();
    viewport()->update();
}

void WaveformView::zoomToFit()
{
    setView(double(store_.keptFrom()), widestZoom());
}

// Changes the zoom while the sample under column x stays there; a factor above 1 zooms out. With
// first_ at 1000 and x 100 columns into the plot, going from 2 samples a column to 1 keeps sample
// 1200 in place and moves the left edge to 1100.
void WaveformView::zoomAround(double factor, double x)
{
    const double at = sampleAt(x);
    double spc = samplesPerColumn_ * factor;
    if (factor > 1) {
        // Zooming out ends where all kept samples fit. A view already wider than that keeps its
        // zoom, so that a step outwards does not turn into one inwards.
        spc = std::min(spc, std::max(widestZoom(), samplesPerColumn_));
    }
    // clampView has the same limit, but the new left edge is worked out from this value below;
    // limited later, the sample under x would slide away.
    spc = std::max(spc, 1 / MostColumnsPerSample);
    setView(at - (x - LabelWidth) * spc, spc);
}

void WaveformView::follow()
{
    following_ = true;
    dataChanged();
}

// To be called when the store or the events have grown or were cleared. It moves a following view
// to the new end, but leaves the indexing of new events to the next paint or lookup.
void WaveformView::dataChanged()
{
    // Neither count shrinks while data only comes in, so a smaller one than last seen means that
    // both began again and the places point at events that are gone.
    if (store_.size() < indexedStoreSize_ || events_.count() < indexed_.event) {
        // Cleared: the index starts again with the events.
        places_.clear();
        indexed_ = Place();
    }
    indexedStoreSize_ = store_.size();
    if (following_) {
        // May fall in front of the first kept sample while there is little data; clampView then
        // brings it back.
        first_ = double(storeEnd()) - plotWidth() * samplesPerColumn_;
    }
    clampView();
    updateScrollBar();
    viewport()->update();
}

void WaveformView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Another width changes how far the view reaches, so the left edge, its bounds and the scroll
    // bar are worked out again just as after new data.
    dataChanged();
}

void WaveformView::wheelEvent(QWheelEvent* event)
{
    // Qt reports 120 for one notch of a common wheel; finer wheels give parts of a notch, which
    // zoom by less.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0) {
        // A purely sideways turn has nothing to do here and is left for the parent widget.
        event->ignore();
        return;
    }
    // One notch away from the user multiplies the samples a column by 0.8, one back by 1.25, so
    // the two cancel out. The sample under the mouse stays put.
    zoomAround(std::pow(1.25, -notches), event->position().x());
    event->accept();
}

void WaveformView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // The press keeps both the mouse's column and the view's left edge, which mouseMoveEvent
    // measures the drag from.
    dragging_ = true;
    dragFrom_ = event->position().x();
    dragFirst_ = first_;
    viewport()->setCursor(Qt::ClosedHandCursor);
}

void WaveformView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        // With no drag on, the move places the cursor line for the read-out.
        setCursorColumn(event->position().x());
        return;
    }
    // Measured from the press rather than from the last move, so rounding and the clamp at the
    // ends do not add up: dragged past an end and back, the view returns to where it was.
    setView(dragFirst_ - (event->position().x() - dragFrom_) * samplesPerColumn_,
            samplesPerColumn_);
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        viewport()->unsetCursor();
        // A click where it was pressed picks the transfer there: zoomed
        // out, the span drawn under it (one of a column or two).
        const double x = event->position().x();
        // Three columns or more from the press make it a drag, which has already moved the view
        // and picks nothing.
        if (std::abs(x - dragFrom_) >= 3) {
            return;
        }
        const TransferSpan* near = nullptr;
        // The last paint left these spans, and they are empty when it drew byte boxes or was too
        // far out for either. Of those within a column of the click, the one whose middle is
        // nearest wins, as narrow neighbours can overlap in reach.
        for (const TransferSpan& span : spans_) {
            // UINT64_MAX marks a span whose start lay before the walk that drew it, so there is no
            // event number to send.
            if (span.start != UINT64_MAX && x >= span.x0 - 1 && x < span.x1 + 1 &&
                (near == nullptr || std::abs(x - (span.x0 + span.x1) / 2.0) <
                                        std::abs(x - (near->x0 + near->x1) / 2.0))) {
                near = &span;
            }
        }
        // Without a span to pick, the events themselves are searched at the clicked sample.
        uint64_t start = 0;
        if (near != nullptr) {
            emit transferClicked(near->start);
        } else if (transferAt(sampleAt(x), start)) {
            emit transferClicked(start);
        }
    }
}

void WaveformView::leaveEvent(QEvent* event)
{
    QAbstractScrollArea::leaveEvent(event);
    setCursorColumn(-1);
}

void WaveformView::setCursorColumn(double x)
{
    // -1 stands for no cursor. Over the names' strip there is no sample to read, so that counts as
    // none as well, and leaveEvent hides the line the same way.
    cursorX_ = x >= LabelWidth ? x : -1;
    viewport()->update();
}

// `which` is 0 for A and 1 for B, and a negative sample removes the marker. Markers are kept as
// whole samples, not columns, so that they stay on their sample as the view moves.
void WaveformView::setMarker(int which, double sample)
{
    markers_[which] = sample >= 0 ? std::floor(sample) : -1;
    viewport()->update();
}

void WaveformView::setTriggerMarks(std::vector<uint64_t> events)
{
    triggerEvents_ = std::move(events);
    // -1 means not placed yet; drawTriggerMarks looks the samples up as it paints.
    triggerSamples_.assign(triggerEvents_.size(), -1);
    viewport()->update();
}

void WaveformView::drawTriggerMarks(QPainter& p)
{
    const int top = AxisHeight;
    const int bottom = lowRow(traceCount() - 1) + 6;
    const QColor colour = darkPalette(palette()) ? QColor(255, 170, 60) : QColor(220, 110, 0);
    p.setPen(QPen(colour, 1, Qt::DashLine));
    for (size_t i = 0; i < triggerEvents_.size(); ++i) {
        // Placed once their events are indexed; the samples never move.
        if (triggerSamples_[i] < 0) {
            Place place;
            // An event that is not indexed yet, or that lies before the first place still kept, is
            // passed over now and looked up again at the next paint.
            if (!placeOf(triggerEvents_[i], place)) {
                continue;
            }
            triggerSamples_[i] = double(place.storeSample);
        }
        const int x = int(std::lround(columnOf(triggerSamples_[i])));
        // Marks left of the plot or past its right edge keep their sample but are not drawn.
        if (x >= LabelWidth && x < viewport()->width()) {
            p.drawLine(x, top, x, bottom);
        }
    }
}

// Seconds since the start of the sample's own capture, lost time included where the store's clock
// has it; 0 for a sample in no capture.
double WaveformView::secondsAt(uint64_t sample) const
{
    const morvek::SampleStore::Capture* capture = store_.captureOf(sample);
    if (capture == nullptr) {
        return 0;
    }
    // Subtracted as nanoseconds before the turn to double. A time since 1970 in nanoseconds has
    // more digits than a double holds, while the difference is small enough to stay fine.
    return double(store_.timeNs(sample) - capture->startNs) / 1e9;
}

// Builds the line at the axis's right end from two independent parts, the levels under the cursor
// and the distance between the markers. It is empty when neither applies, and drawAxis and
// drawCursorAndMarkers both rely on that.
QString WaveformView::readout() const
{
    QStringList parts;
    const uint64_t end = storeEnd();
    if (cursorX_ >= 0) {
        const double at = std::floor(sampleAt(cursorX_));
        // The cursor can stand right of the newest sample while the plot is not full; nothing is
        // read there.
        if (at >= double(store_.keptFrom()) && at < double(end)) {
            const auto sample = uint64_t(at);
            const morvek::SampleStore::Capture* capture = store_.captureOf(sample);
            const uint8_t levels = store_.levelsAt(sample);
            const int sda = capture ? capture->sdaBit : 0;
            const int scl = capture ? capture->sclBit : 1;
            const double rate = capture ? capture->rate : 0;
            if (rate > 0 && timeOfDay_ && capture->startNs != 0) {
                // As many decimals as it takes to tell neighbouring samples apart: at 923 kS/s the
                // logarithm is 5.97, so six.
                const int decimals = std::clamp(int(std::ceil(std::log10(rate) - 1e-9)), 0, 9);
                parts << timeOfDayText(store_.timeNs(sample), decimals);
            } else {
                // A known rate gives the time with digits for one sample, an unknown one the
                // sample's number.
                parts << (rate > 0 ? timeText(secondsAt(sample), 1 / rate)
                                   : tr("sample %1").arg(sample));
            }
            parts << QStringLiteral("SDA %1  SCL %2")
                         .arg((levels >> sda) & 1)
                         .arg((levels >> scl) & 1);
            if (allPins_) {
                // The others, FD7 first, as a pin byte reads.
                QString others;
                for (int pin = 7; pin >= 0; --pin) {
                    others += QLatin1Char((levels >> pin) & 1 ? '1' : '0');
                }
                parts << QStringLiteral("FD7..0 %1").arg(others);
            }
        }
    }
    if (markers_[0] >= 0 && markers_[1] >= 0) {
        // Sorted, so the distance reads the same whichever of A and B comes first, and the
        // unsigned b - a below cannot wrap.
        const auto a = uint64_t(std::min(markers_[0], markers_[1]));
        const auto b = uint64_t(std::max(markers_[0], markers_[1]));
        const morvek::SampleStore::Capture* capture = store_.captureOf(b);
        const double rate = capture ? capture->rate : 0;
        if (rate > 0) {
            const double dt = secondsAt(b) - secondsAt(a);
            QString inverse;
            // Both markers on one sample give zero, which has no inverse; that part is then left
            // out.
            if (dt > 0) {
                const double hz = 1 / dt;
                // Markers 10 µs apart, one clock period of a 100 kHz bus, read as 100 kHz.
                inverse = hz >= 1e6   ? QStringLiteral("%1 MHz").arg(hz / 1e6, 0, 'g', 6)
                          : hz >= 1e3 ? QStringLiteral("%1 kHz").arg(hz / 1e3, 0, 'g', 6)
                                      : QStringLiteral("%1 Hz").arg(hz, 0, 'g', 6);
            }
            parts << QStringLiteral("\u0394t %1").arg(timeText(dt, 1 / rate));
            if (!inverse.isEmpty()) {
                parts << QStringLiteral("1/\u0394t %1").arg(inverse);
            }
        } else {
            parts << tr("%1 samples apart").arg(b - a);
        }
    }
    return parts.join(QStringLiteral("   "));
}

// Empty while the store still has its first sample. Once old samples were dropped, the note says
// where those that remain begin, by time or, without a rate, by sample number.
QString WaveformView::keptNote() const
{
    const uint64_t kept = store_.keptFrom();
    if (kept == 0) {
        return QString();
    }
    const morvek::SampleStore::Capture* capture = store_.captureOf(kept);
    // Written as a negation so that a rate that is not a number takes this way too.
    if (capture == nullptr || !(capture->rate > 0)) {
        return tr("Samples kept from sample %1 on").arg(kept);
    }
    // To the millisecond, and the time of day where it is known.
    QString when = timeText(secondsAt(kept), 1e-3);
    if (capture->startNs != 0) {
        when += QStringLiteral(" (%1)").arg(
            QDateTime::fromMSecsSinceEpoch(store_.timeNs(kept) / 1'000'000)
                .toString(QStringLiteral("hh:mm:ss")));
    }
    return tr("Samples kept from %1 on").arg(when);
}

void WaveformView::keyPressEvent(QKeyEvent* event)
{
    // Following, the keys zoom around the newest sample, which stays in view.
    const double middle =
        following_ ? double(LabelWidth + plotWidth()) : LabelWidth + plotWidth() / 2.0;
    // The samples in view; Left and Right pan by a tenth of them.
    const double shown = plotWidth() * samplesPerColumn_;
    // Taken before the switch, where the same keys without Shift pan the view.
    if ((event->modifiers() & Qt::ShiftModifier) != 0 &&
        (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        // The cursor from the keyboard, a column (with Ctrl ten) at a time,
        // from the view's middle; A and B then mark where it is.
        const double step = (event->modifiers() & Qt::ControlModifier) != 0 ? 10 : 1;
        const double from = cursorX_ >= 0 ? cursorX_ : LabelWidth + plotWidth() / 2.0;
        const double x = from + (event->key() == Qt::Key_Left ? -step : step);
        // Held inside the plot: further left, setCursorColumn would take it for no cursor, and the
        // next key press would start from the middle again.
        setCursorColumn(std::clamp(x, double(LabelWidth), double(viewport()->width() - 1)));
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Plus:
    // On many layouts plus is Shift with the equals key, so the unshifted key zooms in as well.
    case Qt::Key_Equal:
        zoomAround(0.5, middle);
        break;
    case Qt::Key_Minus:
        zoomAround(2, middle);
        break;
    case Qt::Key_Left:
        // Panning away from the end stops following, as setView judges it anew; Right brings it
        // back on reaching the newest sample.
        setView(first_ - shown / 10, samplesPerColumn_);
        break;
    case Qt::Key_Right:
        setView(first_ + shown / 10, samplesPerColumn_);
        break;
    case Qt::Key_Home:
        setView(double(store_.keptFrom()), samplesPerColumn_);
        break;
    case Qt::Key_End:
        follow();
        break;
    case Qt::Key_F:
        zoomToFit();
        break;
    case Qt::Key_A:
    case Qt::Key_B: {
        // With no cursor shown, the marker goes to the middle of the view.
        const double x = cursorX_ >= 0 ? cursorX_ : LabelWidth + plotWidth() / 2.0;
        setMarker(event->key() == Qt::Key_A ? 0 : 1, sampleAt(x));
        break;
    }
    case Qt::Key_Escape:
        setMarker(0, -1);
        setMarker(1, -1);
        break;
    default:
        // Returns before the accept below, so a key that is not used here gets the base class's
        // treatment.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

// ---- Events in the store ----------------------------------------------------

bool WaveformView::advance(Place& place, const morvek::TransferEvent& e) const
{
    // Moves `place` over one event and works out where in the store it lies. Events count from
    // their capture's first position with lost samples included, while the store holds what
    // arrived: with eventBase 1000, storeBase 400 and 50 lost so far, an event at 1300 lies at 400
    // + (300 - 50) = 650. On false `place` is unchanged, so the same event can be tried again
    // later.
    if (e.kind == morvek::EventKind::Capture) {
        const auto& captures = store_.captures();
        // place.captures counts the store's captures already passed. The event can arrive before
        // its samples, and then the walk has to wait.
        if (place.captures >= captures.size()) {
            return false; // its samples have not come yet
        }
        // A log cleared between captures leaves the store an empty capture
        // that no events begin: the last of those at one place is the one.
        size_t c = place.captures;
        while (c + 1 < captures.size() && captures[c + 1].first == captures[c].first) {
            ++c;
        }
        // From here on positions are measured from the new capture's beginning, and losses of the
        // one before no longer shift them.
        place.captures = c + 1;
        place.eventBase = e.sample;
        place.storeBase = captures[c].first;
        place.lost = 0;
    }
    // Both minimums keep unsigned subtractions from wrapping: an event before the base lands on
    // the base, and a loss larger than the way covered does the same.
    const uint64_t into = e.sample - std::min(e.sample, place.eventBase);
    place.storeSample = place.storeBase + (into - std::min(into, place.lost));
    // Added after this event's own position is set, so the loss itself lies at the break and later
    // events are shifted. A count not flagged exact leaves the shift as it is.
    if (e.kind == morvek::EventKind::Lost && (e.flags & morvek::event::Exact) != 0) {
        place.lost += e.count;
    }
    // Now the index of the next event, which is why callers that need this event's index copy it
    // before the call.
    ++place.event;
    return true;
}

// Carries the index on over the events that came since the last call, saving a place every
// PlaceEvery events. Painting and each lookup call it first, so with nothing new it must cost next
// to nothing.
void WaveformView::indexEvents()
{
    if (indexed_.event >= events_.count()) {
        return;
    }
    events_.forEachWhile(indexed_.event, [this](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Copied before the step: a saved place is the state in front of its event, so a walk
            // started from it processes that event first and gets its bases right.
            Place at = indexed_;
            if (!advance(indexed_, e[i])) {
                // The capture's samples are not in the store yet. indexed_ still stands before
                // this event, and the next call resumes with it.
                return false;
            }
            if (at.event % PlaceEvery == 0) {
                // The one field taken from after the step, so that the places can be searched by
                // their event's own position in the store.
                at.storeSample = indexed_.storeSample;
                places_.push_back(at);
            }
        }
        return true;
    });
    forgetDroppedPlaces();
}

// Drops the places of samples the store no longer has, then moves the first place up to the first
// event whose samples are kept. The first place may therefore stand off the PlaceEvery grid,
// closer to the second.
void WaveformView::forgetDroppedPlaces()
{
    const uint64_t kept = store_.keptFrom();
    if (places_.empty() || places_.front().storeSample >= kept) {
        return;
    }
    // The last place before `kept` is where a walk to its first kept event
    // starts; the places before it lead nowhere shown.
    const auto firstKept =
        std::lower_bound(places_.begin(), places_.end(), kept,
                         [](const Place& pl, uint64_t sample) { return pl.storeSample < sample; });
    // The first place lies before `kept`, as tested above, so firstKept is past the beginning and
    // the step back is valid.
    places_.erase(places_.begin(), firstKept - 1);
    Place walk = places_.front();
    Place moved;
    bool found = false;
    events_.forEachWhile(walk.event, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const Place before = walk;
            // Not past what is indexed: indexed_ has to stay the furthest point reached.
            if (walk.event >= indexed_.event || !advance(walk, e[i])) {
                return false;
            }
            if (walk.storeSample >= kept) {
                // Saved as indexEvents does it, the state before the event together with the
                // event's own position.
                moved = before;
                moved.storeSample = walk.storeSample;
                found = true;
                return false;
            }
        }
        return true;
    });
    if (!found) {
        return; // no event indexed yet whose samples are kept
    }
    // When the first kept event already has a place, the one in front is removed; replacing it
    // would leave two places for one event.
    if (places_.size() > 1 && places_[1].event == moved.event) {
        places_.pop_front();
    } else {
        places_.front() = moved;
    }
}

// The first store sample the index covers. With nothing indexed it is the largest value, so that
// no real sample counts as covered.
uint64_t WaveformView::indexedFrom() const
{
    return places_.empty() ? UINT64_MAX : places_.front().storeSample;
}

// Finds an event's place by walking from the last saved place at or before it, so the cost is
// bounded by the distance between places, not by the length of the log. False if the event is not
// indexed yet or its place was dropped.
bool WaveformView::placeOf(uint64_t event, Place& out)
{
    indexEvents();
    if (places_.empty() || event >= indexed_.event) {
        return false;
    }
    auto it = std::upper_bound(places_.begin(), places_.end(), event,
                               [](uint64_t e, const Place& pl) { return e < pl.event; });
    // The event lies before the first place kept, and there is no state to start from.
    if (it == places_.begin()) {
        return false;
    }
    Place place = *--it;
    bool found = false;
    events_.forEachWhile(place.event, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t index = place.event;
            if (!advance(place, e[i])) {
                return false;
            }
            if (index == event) {
                found = true;
                return false;
            }
        }
        return true;
    });
    // Written even when the walk did not find the event, so `out` means something only on true.
    // Its event field is then one past the event asked for, while storeSample is the event's own.
    out = place;
    return found;
}

bool WaveformView::showTransfer(uint64_t event)
{
    Place place;
    // An event can still be in the log after its samples have left the store; there is then
    // nothing to show.
    if (!placeOf(event, place) || place.storeSample < store_.keptFrom()) {
        return false;
    }
    // Puts the event in the middle at the zoom in use. Near either end of the store the clamp
    // moves it off the middle.
    setView(double(place.storeSample) - plotWidth() * samplesPerColumn_ / 2, samplesPerColumn_);
    return true;
}

// Finds the transfer that is under way at a sample by replaying the events up to it. `event` is
// set only on true; idle bus between transfers, and a start further back than the walk begins,
// give false.
bool WaveformView::transferAt(double sample, uint64_t& event)
{
    indexEvents();
    if (places_.empty() || sample < 0) {
        return false;
    }
    auto it =
        std::upper_bound(places_.begin(), places_.end(), sample,
                         [](double s, const Place& pl) { return s < double(pl.storeSample); });
    // A transfer that began a few places before still counts: back far
    // enough that one Start lies before the sample.
    for (int back = 0; back < 2 && it != places_.begin(); ++back) {
        // The first step reaches the place at or before the sample, the second one further back,
        // for a transfer that was open across the nearer place.
        --it;
    }
    Place place = *it;
    bool open = false;
    uint64_t start = 0;
    events_.forEachWhile(place.event, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t index = place.event;
            // The walk ends at the first event after the sample, so `open` holds the state at the
            // sample itself.
            if (index >= indexed_.event || !advance(place, e[i]) ||
                double(place.storeSample) > sample) {
                return false;
            }
            // Repeated starts, addresses and data change nothing: a transfer runs from its Start
            // to its Stop, however many messages it holds.
            switch (e[i].kind) {
            case morvek::EventKind::Start:
            case morvek::EventKind::PartialStart:
                open = true;
                start = index;
                break;
            case morvek::EventKind::Stop:
            case morvek::EventKind::PartialEnd:
            case morvek::EventKind::Capture:
            case morvek::EventKind::Lost:
                open = false;
                break;
            case morvek::EventKind::Error:
                // Most errors happen inside a transfer and leave it open; a missing stop is the
                // one that ends it.
                open = open && e[i].error != morvek::BusError::NoStop;
                break;
            default:
                break;
            }
        }
        return true;
    });
    if (open) {
        event = start;
    }
    return open;
}

// ---- Drawing ---------------------------------------------------------------

void WaveformView::paintEvent(QPaintEvent* event)
{
    (void)event;
    // Has to come before the drawing: drawEvents reads the places without indexing anything
    // itself.
    indexEvents();
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    // Said over the axis's right end, which its labels leave free.
    const QString readoutText = readout();
    // The traces last, so that boxes and marks never hide a level.
    drawAxis(p, readoutText);
    // Later calls paint over earlier ones, so a gap's hatching covers the boxes it falls on, and
    // the cursor and read-out come on top of all.
    drawEvents(p);
    drawGaps(p);
    drawTriggerMarks(p);
    drawTraces(p);
    drawCursorAndMarkers(p, readoutText);
    if (const QString kept = keptNote(); !kept.isEmpty()) {
        const QFontMetrics metrics(font());
        // Filled with the background first, so the note stays legible over whatever was drawn at
        // the bottom left.
        const QRect box(LabelWidth, viewport()->height() - metrics.height() - 2,
                        metrics.horizontalAdvance(kept) + 8, metrics.height() + 2);
        p.fillRect(box, palette().color(QPalette::Base));
        p.setPen(palette().color(QPalette::Text));
        p.drawText(box, Qt::AlignCenter, kept);
    }

    // The pins' names over the left edge.
    p.fillRect(QRect(0, 0, LabelWidth, viewport()->height()), palette().color(QPalette::Window));
    int sda = 0;
    int scl = 1;
    pinsInView(sda, scl);
    p.setPen(palette().color(QPalette::WindowText));
    for (int t = 0; t < traceCount(); ++t) {
        const int pin = pinOfTrace(t);
        const QString line = pin == sda ? QStringLiteral("SDA") : QStringLiteral("SCL");
        // Two traces read "SDA FD0", the role first. With all eight the pin comes first, as in
        // "FD0 SDA", and a pin without a role is just "FD5".
        const QString name = !allPins_ ? QStringLiteral("%1 FD%2").arg(line).arg(pin)
                             : pin == sda || pin == scl
                                 ? QStringLiteral("FD%1 %2").arg(pin).arg(line)
                                 : QStringLiteral("FD%1").arg(pin);
        p.drawText(QRect(4, highRow(t) - 4, LabelWidth - 8, lowRow(t) - highRow(t) + 8),
                   Qt::AlignLeft | Qt::AlignVCenter, name);
    }
    if (hasFocus()) {
        // Where the keys go: a bar down the names, clear of the traces.
        p.fillRect(QRect(0, 0, 3, viewport()->height()), palette().color(QPalette::Highlight));
    }
}

void WaveformView::drawCursorAndMarkers(QPainter& p, const QString& readoutText) const
{
    const int top = AxisHeight;
    const int bottom = lowRow(traceCount() - 1) + 6;
    const QColor marker = darkPalette(palette()) ? QColor(230, 130, 255) : QColor(140, 0, 170);
    const char* names[2] = {"A", "B"};
    for (int m = 0; m < 2; ++m) {
        if (markers_[m] < 0) {
            continue;
        }
        const int x = int(std::lround(columnOf(markers_[m])));
        // A marker outside the view would otherwise be drawn over the names' strip or past the
        // edge.
        if (x < LabelWidth || x >= viewport()->width()) {
            continue;
        }
        p.setPen(QPen(marker, 1));
        p.drawLine(x, top, x, bottom);
        p.drawText(x + 2, bottom + 10, QString::fromLatin1(names[m]));
    }
    if (cursorX_ >= 0) {
        p.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DotLine));
        const int x = int(cursorX_);
        p.drawLine(x, top, x, bottom);
    }
    if (!readoutText.isEmpty()) {
        const QFontMetrics metrics(font());
        const int w = metrics.horizontalAdvance(readoutText) + 8;
        // As wide as the text plus 8, the same width drawAxis keeps free of labels; change one and
        // the other has to follow.
        const QRect box(viewport()->width() - w, 0, w, AxisHeight - 2);
        p.fillRect(box, palette().color(QPalette::Base));
        p.setPen(palette().color(QPalette::Text));
        p.drawText(box, Qt::AlignCenter, readoutText);
    }
}

// Works out the ticks apart from their drawing. Columns and labels follow the capture at the left
// edge, and with no such capture the axis stays bare.
std::vector<WaveformView::Tick> WaveformView::axisTicks() const
{
    std::vector<Tick> ticks;
    const morvek::SampleStore::Capture* capture = store_.captureOf(uint64_t(std::max(0.0, first_)));
    if (capture == nullptr || storeEnd() == 0) {
        return ticks;
    }
    const double rate = capture->rate;
    // Time of day needs both a rate and a known start; without either the axis falls back to time
    // since the capture began, or to sample counts.
    if (timeOfDay_ && rate > 0 && capture->startNs != 0) {
        timeOfDayTicks(ticks);
        return ticks;
    }
    // Ticks a hundred columns apart or more, on round times (or round
    // sample counts where the rate is not known).
    const double perUnit = rate > 0 ? rate : 1;
    // At 1 MS/s and 0.5 samples a column, a hundred columns are 50 µs, already a round step, so
    // the ticks fall every 50 samples. With no rate the unit is the sample.
    const double step = niceStep(100 * samplesPerColumn_ / perUnit);
    const double stepSamples = step * perUnit;
    // Relative to the capture's first sample, so that tick k stands at k steps from its start
    // whatever part is in view.
    const double from = first_ - double(capture->first);
    const double endShown = from + plotWidth() * samplesPerColumn_;
    for (double k = std::ceil(from / stepSamples); k * stepSamples < endShown; ++k) {
        const double sample = double(capture->first) + k * stepSamples;
        Tick tick;
        tick.x = int(std::lround(columnOf(sample)));
        if (rate > 0) {
            // The tick's own time, and the samples lost before it (which
            // have no place on the traces) on top.
            const uint64_t at = uint64_t(sample);
            // The store's clock less the time the sample count alone accounts for. If sample
            // 500000 at 1 MS/s has a clock of 0.7 s, 0.2 s were lost before it.
            const double lost = double(store_.timeNs(at) - capture->startNs) / 1e9 -
                                double(at - capture->first) / rate;
            // Differences up to a nanosecond are rounding and are left out, so that ticks without
            // losses keep their round labels.
            tick.label = timeText(k * step + (lost > 1e-9 ? lost : 0), step);
        } else {
            tick.label = QString::number(uint64_t(k * stepSamples));
        }
        ticks.push_back(std::move(tick));
    }
    return ticks;
}

QString WaveformView::timeOfDayText(int64_t ns, int decimals)
{
    // Rounds towards the earlier second for times before 1970 too, where plain division would
    // round towards zero: -1 ns gives second -1 and 999999999 ns, so the nanoseconds are never
    // negative.
    const int64_t second = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    const auto nanos = uint32_t(ns - second * 1000000000);
    const auto seconds = std::time_t(second);
    std::tm local{};
    // Converts to the machine's own time zone. A time it cannot convert gives an empty text.
    if (localtime_r(&seconds, &local) == nullptr) {
        return QString();
    }
    QString text = QStringLiteral("%1:%2:%3")
                       .arg(local.tm_hour, 2, 10, QLatin1Char('0'))
                       .arg(local.tm_min, 2, 10, QLatin1Char('0'))
                       .arg(local.tm_sec, 2, 10, QLatin1Char('0'));
    if (decimals > 0) {
        // Cut, not rounded: a time never shows a later second than its own.
        text += QLatin1Char('.') +
                QStringLiteral("%1").arg(nanos, 9, 10, QLatin1Char('0')).left(decimals);
    }
    return text;
}

void WaveformView::timeOfDayTicks(std::vector<Tick>& ticks) const
{
    const double shownEnd = first_ + plotWidth() * samplesPerColumn_;
    // No earlier than the first kept sample, which also keeps the cast from a negative number.
    const uint64_t from = uint64_t(std::max(double(store_.keptFrom()), std::floor(first_)));
    const uint64_t end = std::min(storeEnd(), uint64_t(std::ceil(shownEnd)) + 1);
    if (from >= end) {
        return;
    }
    // The clock runs on evenly between gaps and from each capture's start:
    // round times are placed stretch by stretch, each from its own first
    // sample's time.
    std::vector<uint64_t> cuts{from};
    // Searched from the sample after `from`, which is a cut already.
    for (const morvek::SampleStore::Gap& gap : store_.gapsIn(from + 1, end)) {
        cuts.push_back(gap.at);
    }
    for (const morvek::SampleStore::Capture& c : store_.captures()) {
        if (c.first > from && c.first < end) {
            cuts.push_back(c.first);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    // A gap and a capture's start can share a sample; a doubled cut would make an empty stretch.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    constexpr size_t MostStretches = 64;
    if (cuts.size() > MostStretches) {
        cuts.resize(1); // too many to tell apart: the first one's clock
    }
    // Closes the last stretch, so that stretch c runs from cuts[c] up to, not including, cuts[c +
    // 1].
    cuts.push_back(end);

    const QFontMetrics metrics(font());
    // Where the last label ended, carried across the stretches; far enough left that the first
    // tick passes.
    int lastRight = -1000;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const morvek::SampleStore::Capture* capture = store_.captureOf(cuts[c]);
        // A stretch whose clock is not known gets no ticks, while its neighbours keep theirs.
        if (capture == nullptr || capture->rate <= 0 || capture->startNs == 0) {
            continue;
        }
        const double rate = capture->rate;
        // Ticks at round times a hundred columns apart or more, and wide
        // enough apart for their labels.
        double step = timeOfDayStep(100 * samplesPerColumn_ / rate);
        int decimals = 0;
        // The label's width depends on the decimals and those on the step: 0.05 s needs two, 1 s
        // none. So the step is raised and the width measured again until the label fits, eight
        // times at most.
        for (int tries = 0; tries < 8; ++tries) {
            decimals = step >= 1 ? 0 : std::clamp(int(std::ceil(-std::log10(step) - 1e-9)), 0, 9);
            const int width =
                metrics.horizontalAdvance(timeOfDayText(capture->startNs, decimals)) + 16;
            if (step * rate / samplesPerColumn_ >= width) {
                break;
            }
            step = timeOfDayStep(step * 1.5);
        }
        // At least one nanosecond, since it is divided by below.
        const auto stepNs = std::max<int64_t>(1, std::llround(step * 1e9));
        // In local time, so that the steps of minutes and hours fall on
        // the clock's round times.
        const double anchor = std::max(double(cuts[c]), first_);
        const int64_t anchorNs =
            store_.timeNs(cuts[c]) + std::llround((anchor - double(cuts[c])) / rate * 1e9);
        const auto anchorSeconds = std::time_t(anchorNs / 1000000000);
        std::tm local{};
        // The zone's offset is taken once for the stretch, at its anchor, and is zero where the
        // conversion fails.
        const int64_t offsetNs = localtime_r(&anchorSeconds, &local) != nullptr
                                     ? int64_t(local.tm_gmtoff) * 1000000000
                                     : 0;
        const int64_t localNs = anchorNs + offsetNs;
        // Rounded up to the next multiple: 12:00:07 with steps of 5 s starts at 12:00:10. An exact
        // multiple stays where it is.
        int64_t tickNs = (localNs / stepNs + (localNs % stepNs != 0 ? 1 : 0)) * stepNs;
        const double stretchEnd = double(cuts[c + 1]);
        for (;; tickNs += stepNs) {
            // Reckoned from the anchor rather than from 1970, as the small difference keeps its
            // precision in a double.
            const double sample = anchor + double(tickNs - localNs) / 1e9 * rate;
            if (sample >= stretchEnd || sample >= shownEnd) {
                break;
            }
            Tick tick;
            tick.x = int(std::lround(columnOf(sample)));
            // The offset comes off again because timeOfDayText applies the zone itself.
            tick.label = timeOfDayText(tickNs - offsetNs, decimals);
            if (tick.x <= lastRight) {
                continue; // crowded by the stretch before
            }
            lastRight = tick.x + metrics.horizontalAdvance(tick.label) + 6;
            ticks.push_back(std::move(tick));
        }
    }
}

void WaveformView::drawAxis(QPainter& p, const QString& readoutText) const
{
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(LabelWidth, AxisHeight - 1, viewport()->width(), AxisHeight - 1);
    // Labels stop short of the read-out, drawn over the axis's right end.
    const QFontMetrics metrics(font());
    const int right = readoutText.isEmpty()
                          ? viewport()->width()
                          : viewport()->width() - metrics.horizontalAdvance(readoutText) - 8;
    p.setPen(palette().color(QPalette::Text));
    for (const Tick& tick : axisTicks()) {
        p.drawLine(tick.x, AxisHeight - 6, tick.x, AxisHeight - 1);
        // A tick whose label would run into the read-out keeps its stroke and loses only the text.
        if (tick.x + 3 + metrics.horizontalAdvance(tick.label) < right) {
            p.drawText(tick.x + 3, AxisHeight - 8, tick.label);
        }
    }
}

void WaveformView::drawTraces(QPainter& p) const
{
    const uint64_t end = storeEnd();
    const uint64_t kept = store_.keptFrom();
    if (end <= kept) {
        return;
    }
    const int width = plotWidth();
    // Rounded down, so a sample the left edge cuts through is drawn for the part of it in view.
    const uint64_t begin = uint64_t(std::max(double(kept), std::floor(first_)));
    if (begin >= end) {
        return;
    }
    // Cells: one a column, or zoomed past that, one a sample. Column k
    // begins at sample begin + k * samplesPerColumn_, as summary() cuts its
    // span; where the samples end inside a column, that column is a cell of
    // its own.
    std::vector<morvek::SampleSpan> spans;
    uint64_t last = 0;
    if (samplesPerColumn_ >= 1) {
        // Whole columns the samples fill. With 2000 samples at 3 a column and a plot of 800, 666
        // are full and end after 1998 samples; the last 2 become the cell added below.
        const size_t full =
            size_t(std::min<double>(width, std::floor(double(end - begin) / samplesPerColumn_)));
        last = begin + uint64_t(std::llround(double(full) * samplesPerColumn_));
        spans.resize(full);
        store_.summary(begin, last, full, spans.data());
        if (full < size_t(width) && last < end) {
            spans.push_back(store_.summarize(last, end));
            last = end;
        }
    } else {
        // One more than fits, because a view that begins inside a sample shows part of another at
        // its right edge.
        last = std::min(end, begin + uint64_t(std::ceil(width * samplesPerColumn_)) + 1);
        spans.resize(size_t(last - begin));
        store_.summary(begin, last, spans.size(), spans.data());
    }
    const size_t cells = spans.size();
    // Also asked for one past the last cell, to get that cell's right edge.
    auto cellFirst = [&](size_t i) {
        return samplesPerColumn_ >= 1 ? double(begin) + double(i) * samplesPerColumn_
                                      : double(begin + i);
    };

    for (int t = 0; t < traceCount(); ++t) {
        const int bit = pinOfTrace(t);
        const int rows[2] = {lowRow(t), highRow(t)};
        std::vector<QLine> lines;
        lines.reserve(cells + 16);
        // Neighbouring cells on one level are joined into a single horizontal line, which begins
        // here; -1 means none is open. A quiet bus then costs one line rather than one a column.
        int runFrom = -1;
        int runLevel = 0;
        int previous = -1; // the level at the end of the cell before, -1 for none
        // Ends the line one column short of x, which belongs to the edge or the cell that comes
        // next.
        auto closeRun = [&](int x) {
            if (runFrom >= 0 && x > runFrom) {
                lines.emplace_back(runFrom, rows[runLevel], x - 1, rows[runLevel]);
            }
            runFrom = -1;
        };
        for (size_t i = 0; i < cells; ++i) {
            // The 1e-6 stops a column worked out as 99.9999999 from falling to 99 and leaving a
            // seam. The left bound keeps a partly hidden first cell out of the names' strip.
            const int x0 = std::max(LabelWidth, int(std::floor(columnOf(cellFirst(i)) + 1e-6)));
            const int x1 = std::max(x0 + 1, int(std::floor(columnOf(cellFirst(i + 1)) + 1e-6)));
            const morvek::SampleSpan& s = spans[i];
            if (s.samples == 0) {
                // A cell without samples breaks the trace, and forgetting the level keeps an edge
                // from being drawn across the hole.
                closeRun(x0);
                previous = -1;
                continue;
            }
            const int level = (s.first >> bit) & 1;
            const int lastLevel = (s.last >> bit) & 1;
            // The level moved within the cell, too finely to show how, so its columns are filled
            // from high to low. The level it ended on is kept for comparison with the next cell.
            if ((s.changed >> bit) & 1) {
                closeRun(x0);
                for (int x = x0; x < x1; ++x) {
                    lines.emplace_back(x, rows[1], x, rows[0]);
                }
                previous = lastLevel;
                continue;
            }
            // The level changed exactly between two cells, so neither is marked as changed and the
            // edge has to be drawn here.
            if (previous >= 0 && previous != level) {
                closeRun(x0);
                lines.emplace_back(x0, rows[1], x0, rows[0]);
            }
            if (runFrom < 0 || runLevel != level) {
                closeRun(x0);
                runFrom = x0;
                runLevel = level;
            }
            previous = level;
            // No later cell is left to close the line.
            if (i + 1 == cells) {
                closeRun(x1);
            }
        }
        p.setPen(QPen(traceColour(t), 1));
        p.drawLines(lines.data(), int(lines.size()));
    }
}

void WaveformView::drawGaps(QPainter& p) const
{
    const double shownEnd = first_ + plotWidth() * samplesPerColumn_;
    const uint64_t from = uint64_t(std::max(0.0, first_));
    // One further than the view's end, so that a gap right at its edge is asked for too.
    const uint64_t to = uint64_t(std::max(0.0, std::ceil(shownEnd))) + 1;
    const std::vector<morvek::SampleStore::Gap> gaps = store_.gapsIn(from, to);
    const QColor colour = markColour(palette(), morvek::EventKind::Lost);
    const QFontMetrics metrics(font());
    const int top = highRow(0) - 4;
    const int bottom = lowRow(traceCount() - 1) + 4;
    for (const morvek::SampleStore::Gap& gap : gaps) {
        const QString text =
            gap.exact ? tr("%1 lost").arg(gap.samples) : tr("about %1 lost").arg(gap.samples);
        const int x = int(std::lround(columnOf(double(gap.at))));
        // Sized by its text, not by the number lost: the lost samples take no room on the traces,
        // and a gap is a single point between two samples.
        const int w = std::max(8, metrics.horizontalAdvance(text) + 6);
        const QRect span(x - w / 2, top, w, bottom - top);
        // The background goes down first, so that boxes and marks do not show through the
        // hatching.
        p.fillRect(span, palette().color(QPalette::Base));
        p.fillRect(span, QBrush(colour, Qt::BDiagPattern));
        p.setPen(colour);
        p.drawRect(span.adjusted(0, 0, -1, -1));
        p.drawText(QRect(span.left() - 40, AxisHeight, span.width() + 80, MarkHeight),
                   Qt::AlignCenter, text);
    }
}

void WaveformView::drawEvents(QPainter& p)
{
    // Cleared before any early return, so that a click is not matched with spans of an earlier
    // view.
    spans_.clear();
    if (places_.empty()) {
        return;
    }
    const double shownFrom = first_;
    const double shownEnd = first_ + plotWidth() * samplesPerColumn_;
    // From the place before the view's left edge: a byte that began before
    // it may still reach into it.
    auto after = std::upper_bound(places_.begin(), places_.end(), shownFrom,
                                  [](double s, const Place& pl) { return s < pl.storeSample; });
    const auto endPlace =
        std::upper_bound(places_.begin(), places_.end(), shownEnd,
                         [](double s, const Place& pl) { return s < pl.storeSample; });
    if (after != places_.begin()) {
        --after;
    }
    // Two limits: up to `most` events in view are drawn one by one, and up to mostForSpans as
    // transfers. Past the second, the count estimated from the places alone ends the work before
    // any event is read.
    const uint64_t most = mostEventsDrawn();
    const uint64_t mostForSpans = SpanEventsPerColumn * uint64_t(plotWidth());
    if (uint64_t(endPlace - after - 1) * PlaceEvery > mostForSpans) {
        return; // too far out even for the transfers' spans
    }
    // Bytes need room for their value at least.
    const QFontMetrics metrics(font());
    const int valueWidth = metrics.horizontalAdvance(QStringLiteral("00")) + 4;

    // One walk gathers the marks and boxes and the transfers' spans; which
    // are drawn is chosen after it, by whether most bytes had room.
    struct Drawn
    {
        int x = 0;
        int x1 = 0;
        morvek::TransferEvent e;
    };
    std::vector<Drawn> marks;
    std::vector<Drawn> boxes;
    uint64_t inView = 0;
    // Byte boxes wide enough for their value, and those that are not. The larger group decides
    // between boxes and spans.
    int roomy = 0;
    int tight = 0;
    bool open = false;
    // Set by a start or repeated start until the next address byte; it tells a new message's
    // address from the second byte of a 10-bit one.
    bool newMessage = false;
    TransferSpan span;
    QStringList addresses;
    // A transfer that began left of the view is drawn from the view's edge, but keeps the number
    // of its start for clicks.
    auto openSpan = [&](double at, uint64_t start) {
        open = true;
        span = TransferSpan();
        span.x0 = int(std::lround(columnOf(std::max(at, shownFrom))));
        span.start = start;
        addresses.clear();
    };
    auto closeSpan = [&](double at) {
        if (!open) {
            return;
        }
        open = false;
        // At least one column wide, so the shortest transfer can still be seen and clicked.
        span.x1 = std::max(span.x0 + 1, int(std::lround(columnOf(std::min(at, shownEnd)))));
        // A transfer that ended before the view is dropped here; the walk met it because it begins
        // at an earlier place.
        if (at >= shownFrom) {
            span.label = addresses.join(QStringLiteral(", "));
            spans_.push_back(std::move(span));
        }
    };

    Place place = *after;
    uint64_t seen = 0;
    events_.forEachWhile(place.event, [&](const morvek::TransferEvent* events, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const morvek::TransferEvent& e = events[i];
            const uint64_t index = place.event;
            // The last test bounds the walk by events read, as the estimate above can fall short
            // when the last place is followed by many more.
            if (place.event >= indexed_.event || !advance(place, e) ||
                ++seen > mostForSpans + 2 * PlaceEvery) {
                return false;
            }
            const double at = double(place.storeSample);
            if (at > shownEnd) {
                return false;
            }
            const bool shown = at >= shownFrom;
            inView += shown ? 1 : 0;
            // Once more than `most` events are in view the spans will be drawn, so no more marks
            // or boxes are gathered.
            const bool detailed = inView <= most;
            const int x = int(std::lround(columnOf(at)));
            switch (e.kind) {
            case morvek::EventKind::Start:
            case morvek::EventKind::PartialStart:
                // A start with the one before still open ends that transfer here, so that two
                // spans do not run into each other.
                closeSpan(at);
                openSpan(at, index);
                newMessage = true;
                break;
            case morvek::EventKind::RepeatedStart:
                if (!open) {
                    // The walk began inside this transfer, so its start's number is unknown and
                    // the span cannot be clicked.
                    openSpan(shownFrom, UINT64_MAX); // it began further back
                }
                newMessage = true;
                break;
            case morvek::EventKind::Address:
            case morvek::EventKind::Data:
                if (!open) {
                    openSpan(shownFrom, UINT64_MAX);
                }
                if (e.kind == morvek::EventKind::Address) {
                    // A 10-bit address's second byte completes the first's.
                    if (newMessage || addresses.isEmpty()) {
                        addresses << addressText(e);
                    } else {
                        addresses.back() = addressText(e);
                    }
                    newMessage = false;
                }
                // The master's NACK after the last byte it reads ends the
                // read as it should; any other NACK is the slave's refusal.
                if (e.nack() && !(e.kind == morvek::EventKind::Data && e.read())) {
                    span.nack = true;
                }
                break;
            case morvek::EventKind::Error:
                // An error on an idle bus belongs to no transfer and colours none.
                span.error = span.error || open;
                if (e.error == morvek::BusError::NoStop) {
                    closeSpan(at);
                }
                break;
            case morvek::EventKind::Stop:
            case morvek::EventKind::PartialEnd:
            case morvek::EventKind::Capture:
            case morvek::EventKind::Lost:
                closeSpan(at);
                break;
            }
            switch (e.kind) {
            case morvek::EventKind::Start:
            case morvek::EventKind::RepeatedStart:
            case morvek::EventKind::Stop:
            case morvek::EventKind::Error:
                if (shown && detailed) {
                    marks.push_back({x, x, e});
                }
                break;
            case morvek::EventKind::Address:
            case morvek::EventKind::Data: {
                // A byte's count is its length in samples, which gives the box its right edge.
                const int x1 = int(std::lround(columnOf(at + double(e.count))));
                // A box that began left of the plot but reaches into it is kept; marks, having no
                // width, are dropped once their own position is outside.
                if (x1 < LabelWidth || !detailed) {
                    break;
                }
                (x1 - x >= valueWidth ? roomy : tight) += 1;
                boxes.push_back({x, x1, e});
                break;
            }
            default:
                break;
            }
        }
        return true;
    });
    // A transfer still running at the right edge, or at the last event read, is drawn up to that
    // edge.
    closeSpan(shownEnd);
    if (inView > most || tight > roomy) {
        drawSpans(p);
        return;
    }
    // The boxes were chosen, and with no spans left a click is looked up by sample instead.
    spans_.clear();

    const QColor boxFill = darkPalette(palette()) ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 24);
    const QColor nackFill(nackColour().red(), nackColour().green(), nackColour().blue(), 110);
    const QColor text = palette().color(QPalette::Text);
    const int sda = sdaTrace();
    const int top = highRow(sda) - 3;
    const int bottom = lowRow(sda) + 3;
    const int marksTop = highRow(0) - 3;
    const int traceBottom = lowRow(traceCount() - 1) + 3;
    for (const Drawn& m : marks) {
        const morvek::TransferEvent& e = m.e;
        const QColor colour = markColour(palette(), e.kind);
        p.setPen(QPen(colour, 1, Qt::DashLine));
        p.drawLine(m.x, marksTop, m.x, traceBottom);
        // S, Sr and P are the letters I2C diagrams use for start, repeated start and stop; an
        // error shows its name.
        const QString label = e.kind == morvek::EventKind::Start           ? QStringLiteral("S")
                              : e.kind == morvek::EventKind::RepeatedStart ? QStringLiteral("Sr")
                              : e.kind == morvek::EventKind::Stop
                                  ? QStringLiteral("P")
                                  : QString::fromUtf8(morvek::busErrorName(e.error));
        p.setPen(colour);
        p.drawText(m.x + 2, AxisHeight + MarkHeight - 3, label);
    }
    for (const Drawn& b : boxes) {
        const morvek::TransferEvent& e = b.e;
        // In a view where most bytes have room, the few that do not are left out rather than drawn
        // empty.
        if (b.x1 - b.x < valueWidth) {
            continue;
        }
        // May begin left of the plot; the names' strip is painted later and covers that part.
        const QRect box(b.x, top, b.x1 - b.x, bottom - top);
        p.fillRect(box, e.nack() ? nackFill : boxFill);
        p.setPen(e.nack() ? nackColour() : palette().color(QPalette::Mid));
        p.drawRect(box.adjusted(0, 0, -1, -1));
        const QString value =
            e.kind == morvek::EventKind::Address
                ? addressText(e)
                : QStringLiteral("%1").arg(e.value, 2, 16, QLatin1Char('0')).toUpper();
        const QString full =
            value + QLatin1Char(' ') + (e.nack() ? QStringLiteral("NACK") : QStringLiteral("ACK"));
        // The longest text that fits: "A0 W ACK", else "A0 W", else nothing, with the fill's
        // colour still telling a NACK.
        const QString shown = metrics.horizontalAdvance(full) + 4 <= box.width()    ? full
                              : metrics.horizontalAdvance(value) + 4 <= box.width() ? value
                                                                                    : QString();
        p.setPen(text);
        p.drawText(box, Qt::AlignCenter, shown);
    }
}

// Draws the spans drawEvents gathered, over the SDA trace where the boxes would be.
void WaveformView::drawSpans(QPainter& p) const
{
    const bool dark = darkPalette(palette());
    const QColor fill = dark ? QColor(120, 170, 255, 60) : QColor(0, 90, 200, 36);
    const QColor edge = dark ? QColor(140, 180, 255) : QColor(60, 110, 190);
    const QColor nackFill(nackColour().red(), nackColour().green(), nackColour().blue(), 110);
    const QColor error = markColour(palette(), morvek::EventKind::Error);
    const QColor errorFill(error.red(), error.green(), error.blue(), 90);
    const QFontMetrics metrics(font());
    const int sda = sdaTrace();
    const int top = highRow(sda) - 3;
    const int bottom = lowRow(sda) + 3;
    const int right = viewport()->width();
    for (const TransferSpan& span : spans_) {
        // Cut to the plot for drawing only; the span keeps its own columns, which clicks are
        // tested against.
        const int x0 = std::max(span.x0, LabelWidth);
        const int x1 = std::min(span.x1, right);
        if (x1 <= x0) {
            continue;
        }
        const QRect box(x0, top, x1 - x0, bottom - top);
        // An error outranks a NACK when a transfer had both.
        p.fillRect(box, span.error ? errorFill : span.nack ? nackFill : fill);
        p.setPen(span.error ? error : span.nack ? nackColour() : edge);
        p.drawRect(box.adjusted(0, 0, -1, -1));
        if (span.label.isEmpty() || box.width() < 20) {
            continue;
        }
        // All its addresses where they fit, else the first.
        QString label = span.label;
        if (metrics.horizontalAdvance(label) + 6 > box.width()) {
            // "50 W, 50 R" becomes "50 W". If even that is too wide, the test below leaves the
            // span without a text.
            label = label.section(QLatin1Char(','), 0, 0);
        }
        if (metrics.horizontalAdvance(label) + 6 <= box.width()) {
            p.setPen(palette().color(QPalette::Text));
            p.drawText(box, Qt::AlignCenter, label);
        }
    }
}
