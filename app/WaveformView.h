// The waveform of the captures in the log: SDA and SCL as traces over the
// window's sample store, with the decoded events drawn on them (start,
// repeated start and stop marks, each byte a box with its value and its
// acknowledge, bus errors, lost samples as a hatched span with their count)
// under a time axis counted from the capture's start.
//
// The traces come from SampleStore::summary(), one span per pixel column: a
// column in which a line changed is a vertical bar, so a column over an hour
// costs what one over a millisecond does. Zoomed in past one sample a column,
// each sample is a step of several columns. The events come from the
// window's CaptureEvents, found through a sparse index of where in the store
// every thousandth event or so lies, and are drawn only where the zoom leaves
// them room.
//
// Zoomed out past the room for bytes, each transfer is one span from its
// start to its stop with its addresses and directions, coloured where a
// device refused a byte (the master's NACK that ends a read is no refusal)
// or the bus erred in it; a click on it picks it as a box does.
//
// On request (actionAllPins()) all eight pins are traces, FD0 to FD7, each as
// SDA and SCL are; and the axis counts the time of day (actionTimeOfDay())
// in local time, as the log's wall times do, where the capture's start is
// known.
//
// Under the pointer, a cursor gives the time and the lines' levels there;
// Shift with Left or Right moves it from the keyboard. The keys A and B put
// the two markers at the cursor (or the view's middle), and the read-out
// gives the time between them and its inverse (Escape takes them away).
//
// Keys: `+` and `-` zoom around the middle, the wheel around the pointer,
// Left and Right pan, Home goes to the oldest sample kept, F fits everything
// in, End (or Ctrl+End, as in the log) follows the newest samples again, A
// and B set the markers.
// Dragging and the scroll bar pan; moved back from the end the view stays put
// while a capture runs on, like the log.
//
// It reads a store and events it does not own, on the window's thread.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "TransferEvent.h"

namespace morvek {
class CaptureEvents;
class SampleStore;
} // namespace morvek

class QAction;

class WaveformView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    // The layout, in pixels of the viewport: the pins' names on the left,
    // the time axis on top, then the SDA and the SCL trace (all eight pins
    // in order, closer together, with allPins()).
    static constexpr int LabelWidth = 64;
    static constexpr int AxisHeight = 22;
    static constexpr int TraceHeight = 44;
    static constexpr int TraceGap = 10;
    static constexpr int PinTraceHeight = 30;
    static constexpr int PinTraceGap = 6;
    // Zoomed in, a sample spans at most this many columns.
    static constexpr double MostColumnsPerSample = 64;
    // Events drawn in a frame at most: one a column. A view with more on it
    // is too far out for their boxes and marks, and shows the traces alone.
    uint64_t mostEventsDrawn() const { return uint64_t(plotWidth()); }

    WaveformView(const morvek::SampleStore& store, const morvek::CaptureEvents& events,
                 QWidget* parent = nullptr);

    // The store or the events grew or were cleared: follows the newest
    // samples when it does, and draws again.
    void dataChanged();

    // Samples a pixel column spans (below 1 when zoomed past one sample a
    // column) and the sample at the left edge of the traces.
    double samplesPerColumn() const { return samplesPerColumn_; }
    double firstSample() const { return first_; }
    // Shows from `first` on at `samplesPerColumn` (within the limits); the
    // view then follows only if that reaches the newest sample.
    void setView(double first, double samplesPerColumn);
    void zoomToFit();
    // Zooms by `factor` (above 1 zooms out) keeping the sample at viewport
    // column `x` where it is.
    void zoomAround(double factor, double x);
    bool isFollowing() const { return following_; }
    void follow();

    // The viewport column of `sample` (its left edge), and the sample at
    // viewport column `x`.
    double columnOf(double sample) const;
    double sampleAt(double x) const;
    // Traces drawn: SDA (0) and SCL (1), or with allPins() FD0 to FD7
    // (trace n the pin n).
    int traceCount() const { return allPins_ ? 8 : 2; }
    int pinOfTrace(int trace) const;
    // The trace the bytes and transfers are drawn on: SDA's.
    int sdaTrace() const;
    // The viewport rows of a trace: its high and its low level.
    int highRow(int trace) const;
    int lowRow(int trace) const;

    // View menu and context menu toggles, checkable; their state is the
    // window's to keep.
    QAction* actionAllPins() const { return actionAllPins_; }
    QAction* actionTimeOfDay() const { return actionTimeOfDay_; }
    bool allPins() const { return allPins_; }
    void setAllPins(bool all);
    // The axis in local time of day, where the capture's start is known.
    bool timeOfDay() const { return timeOfDay_; }
    void setTimeOfDay(bool timeOfDay);

    // A tick of the time axis: its viewport column and its label.
    struct Tick
    {
        int x = 0;
        QString label;
    };
    std::vector<Tick> axisTicks() const;

    // A transfer as drawn zoomed out: its columns (x1 past its last), its
    // Start event (UINT64_MAX where it began before the events read) and
    // what it says.
    struct TransferSpan
    {
        int x0 = 0;
        int x1 = 0;
        uint64_t start = UINT64_MAX;
        QString label;
        bool nack = false;
        bool error = false;
    };
    // The spans of the last frame; empty when it had room for the boxes.
    const std::vector<TransferSpan>& transferSpans() const { return spans_; }

    // The markers A (0) and B (1) at `sample`, or taken away (negative).
    void setMarker(int which, double sample);
    // The trigger's marks, as events: each a line across both traces.
    void setTriggerMarks(std::vector<uint64_t> events);
    // The store samples of the marks placed so far (-1: not yet drawn).
    const std::vector<double>& triggerMarkSamples() const { return triggerSamples_; }
    double marker(int which) const { return markers_[which]; }
    // The cursor at viewport column `x` (negative: none).
    void setCursorColumn(double x);
    double cursorColumn() const { return cursorX_; }
    // What the read-out says: the cursor's time and levels, the markers' Δt
    // and 1/Δt; empty where there is neither.
    QString readout() const;
    // Where the oldest samples went past the disk limit: from where samples
    // are kept, as the view says it under the traces; empty while all are.
    QString keptNote() const;

    // Puts the transfer that event `event` begins (or belongs to) in the
    // middle of the view, at the zoom chosen; false when that event is not
    // among those drawn (not yet, or its samples are gone).
    bool showTransfer(uint64_t event);
    // The index of the Start event of the transfer at `sample`; false in
    // an idle bus or where no events are known.
    bool transferAt(double sample, uint64_t& event);

    // The index of where the events lie in the store holds places of kept
    // samples only: the store sample of the oldest place it holds
    // (UINT64_MAX while it holds none), and what it holds, for the benches.
    uint64_t indexedFrom() const;
    // Every this many events have a place of 48 bytes in it: a walk from
    // one to the event looked for unpacks a few microseconds of events, and
    // the index of half an hour of a busy 1 MHz bus (what the default disk
    // limit keeps of it) is about 12 MB.
    static constexpr uint64_t PlaceEvery = 1024;
    size_t indexPlaces() const { return places_.size(); }
    size_t indexBytes() const { return places_.size() * sizeof(Place); }

    // The colour of a trace (SDA's, SCL's, or another pin's), and of a
    // NACK's box.
    QColor traceColour(int trace) const;
    static QColor nackColour();

signals:
    // A click (not a drag) on a transfer: the index of its Start event.
    void transferClicked(quint64 event);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

public:
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    // Where an event lies in the store, for events from `event` on: the
    // capture it belongs to and how its sample indexes (lost samples of an
    // exact count included) become the store's.
    struct Place
    {
        uint64_t event = 0;
        uint64_t storeSample = 0;
        // The capture's first sample in the events' and in the store's count.
        uint64_t eventBase = 0;
        uint64_t storeBase = 0;
        // Exactly counted lost samples of the capture before this point.
        uint64_t lost = 0;
        // Store captures taken so far.
        size_t captures = 0;
    };

    int plotWidth() const;
    uint64_t storeEnd() const;
    // The limits of the zoom for the store and the width now.
    double widestZoom() const;
    void clampView();
    void updateScrollBar();
    // Moves along the events from `place` (which must be at an event
    // boundary) one event: false when its capture is not in the store yet.
    bool advance(Place& place, const morvek::TransferEvent& e) const;
    void indexEvents();
    // Forgets the places of samples the store dropped: the oldest place
    // then moves on to the first event whose samples are kept.
    void forgetDroppedPlaces();
    // The place of event `event` (its store sample), false where unknown.
    bool placeOf(uint64_t event, Place& out);

    int traceHeight() const { return allPins_ ? PinTraceHeight : TraceHeight; }
    int traceGap() const { return allPins_ ? PinTraceGap : TraceGap; }
    // The SDA and SCL pins of the capture in view.
    void pinsInView(int& sda, int& scl) const;
    void timeOfDayTicks(std::vector<Tick>& ticks) const;
    // The local time of day of `ns` (since the epoch) with `decimals` digits
    // of the second, cut as the log cuts them.
    static QString timeOfDayText(int64_t ns, int decimals);

    // `readoutText` is readout(), made once a frame for the axis and the box.
    void drawAxis(QPainter& p, const QString& readoutText) const;
    void drawTraces(QPainter& p) const;
    void drawGaps(QPainter& p) const;
    void drawEvents(QPainter& p);
    void drawSpans(QPainter& p) const;
    void drawCursorAndMarkers(QPainter& p, const QString& readoutText) const;
    void drawTriggerMarks(QPainter& p);
    // Seconds of `sample` since its capture's start (lost samples in).
    double secondsAt(uint64_t sample) const;

    const morvek::SampleStore& store_;
    const morvek::CaptureEvents& events_;
    double samplesPerColumn_ = 1;
    double first_ = 0;
    bool following_ = true;
    // Samples a step of the scroll bar: its range is an int.
    double scrollUnit_ = 1;
    bool settingScrollBar_ = false;
    bool dragging_ = false;
    double dragFrom_ = 0;
    double dragFirst_ = 0;

    double cursorX_ = -1;
    double markers_[2] = {-1, -1};
    bool allPins_ = false;
    bool timeOfDay_ = false;
    QAction* actionAllPins_ = nullptr;
    QAction* actionTimeOfDay_ = nullptr;
    std::vector<TransferSpan> spans_;
    std::vector<uint64_t> triggerEvents_;
    std::vector<double> triggerSamples_;

    // Every PlaceEvery-th event's place from the oldest kept sample on (the
    // first may fall between), and where indexing goes on. It holds what
    // the store keeps, so it stops growing once the store drops samples.
    std::deque<Place> places_;
    Place indexed_;
    uint64_t indexedStoreSize_ = 0;
};
