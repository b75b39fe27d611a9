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
// every few hundredth event lies, and are drawn only where the zoom leaves
// them room.
//
// Under the pointer, a cursor gives the time and the lines' levels there;
// the keys A and B put the two markers at the pointer (or the view's middle),
// and the read-out gives the time between them and its inverse (Escape takes
// them away).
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

#include <cstdint>
#include <vector>

#include "TransferEvent.h"

namespace morvek {
class CaptureEvents;
class SampleStore;
} // namespace morvek

class WaveformView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    // The layout, in pixels of the viewport: the pins' names on the left,
    // the time axis on top, then the SDA and the SCL trace.
    static constexpr int LabelWidth = 64;
    static constexpr int AxisHeight = 22;
    static constexpr int TraceHeight = 44;
    static constexpr int TraceGap = 10;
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
    // The viewport rows of the trace of SDA (0) or SCL (1): its high and its
    // low level.
    int highRow(int trace) const;
    int lowRow(int trace) const;

    // The markers A (0) and B (1) at `sample`, or taken away (negative).
    void setMarker(int which, double sample);
    // The trigger's marks, as events: each a line across both traces.
    void setTriggerMarks(std::vector<uint64_t> events);
    // The store samples of the marks placed so far (-1: not yet drawn).
    const std::vector<double>& triggerMarkSamples() const { return triggerSamples_; }
    double marker(int which) const { return markers_[which]; }
    // The cursor at viewport column `x` (negative: none).
    void setCursorColumn(double x);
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

    // The colour of the trace of SDA (0) or SCL (1), and of a NACK's box.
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
    static constexpr uint64_t PlaceEvery = 256;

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
    // The place of event `event` (its store sample), false where unknown.
    bool placeOf(uint64_t event, Place& out);

    void drawAxis(QPainter& p) const;
    void drawTraces(QPainter& p) const;
    void drawGaps(QPainter& p) const;
    void drawEvents(QPainter& p) const;
    void drawCursorAndMarkers(QPainter& p) const;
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
    std::vector<uint64_t> triggerEvents_;
    std::vector<double> triggerSamples_;

    // Every PlaceEvery-th event's place, and where indexing goes on.
    std::vector<Place> places_;
    Place indexed_;
    uint64_t indexedStoreSize_ = 0;
};
