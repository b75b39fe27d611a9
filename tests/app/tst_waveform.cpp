// The waveform of the captures in the log: the samples the window keeps for
// it (with their gaps in place), and the view drawn offscreen into an image.
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <QAction>
#include <QDateTime>
#include <QDockWidget>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "CaptureFeed.h"
#include "FindBar.h"
#include "LogView.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "StreamGap.h"
#include "TransferEvent.h"
#include "WaveformView.h"
#include "WindowSamples.h"

namespace {

// I2C on FD0 (SDA) and FD1 (SCL), `half` samples a half bit; the other six
// pins toggle on their own, each every few samples.
class BusSamples
{
public:
    explicit BusSamples(int half) : half_(half) {}

    void idle(int samples) { hold(samples); }
    void start()
    {
        sda_ = 1;
        scl_ = 1;
        hold(half_);
        sda_ = 0;
        hold(half_);
        scl_ = 0;
        hold(half_);
    }
    void byte(uint8_t value, bool nack)
    {
        for (int bit = 7; bit >= 0; --bit) {
            clock((value >> bit) & 1);
        }
        clock(nack ? 1 : 0);
    }
    void stop()
    {
        sda_ = 0;
        hold(half_);
        scl_ = 1;
        hold(half_);
        sda_ = 1;
        hold(half_);
    }
    std::vector<uint8_t> samples;

private:
    void clock(int bit)
    {
        sda_ = bit;
        hold(half_);
        scl_ = 1;
        hold(half_);
        scl_ = 0;
    }
    void hold(int n)
    {
        static constexpr int Periods[6] = {5, 7, 11, 13, 17, 19};
        for (int k = 0; k < n; ++k) {
            const size_t at = samples.size();
            uint8_t levels = uint8_t(sda_ | scl_ << 1);
            for (int pin = 2; pin < 8; ++pin) {
                levels |= uint8_t(((at / size_t(Periods[pin - 2])) & 1) << pin);
            }
            samples.push_back(levels);
        }
    }

    int half_;
    int sda_ = 1;
    int scl_ = 1;
};

// The window's two consumers of the feed: the events and the samples.
class EventsTaker : public morvek::FeedConsumer
{
public:
    explicit EventsTaker(morvek::CaptureEvents& events) : events_(events) {}
    bool wantsEvents() const override { return true; }
    void block(const morvek::FeedBlock& block) override { events_.block(block); }
    void finish(const morvek::FeedBlock& last) override { events_.finishCapture(last); }

private:
    morvek::CaptureEvents& events_;
};

constexpr double Rate = 1e6;

} // namespace

class TestWaveform : public QObject
{
    Q_OBJECT
private slots:
    void gapsAreKeptAtTheirPlaces();
    void tracesChangeAtTheirEdges_data();
    void tracesChangeAtTheirEdges();
    void nackBoxAndLostSpanAreWhereTheirEventsAre();
    void transfersAreSpansWhereBoxesHaveNoRoom();
    void theAxisTellsTheTimeOfDay();
    void zoomAndPan();
    void cursorAndMarkers();
    void keysMoveTheCursor();
    void readableInEitherPalette_data();
    void readableInEitherPalette();
    void theWindowShowsItsWaveform();
    void theWaveformAndTheLogShowEachOther();
    void theFindBarsMatchIsShownInTheWaveform();
    void transfersAfterALossLineKeepTheirLines();
    void theIndexKeepsToTheSamplesKept();

private:
    // A capture of two transfers, the second NACKed, and samples lost
    // between them (`idle` samples of idle bus before and after the loss),
    // into events_ and samples_; the view over them.
    void capture(int idle = 30);
    QImage draw();
    uint64_t gapAt() const { return samples_->store().gaps().at(0).at; }

    std::unique_ptr<morvek::CaptureEvents> events_;
    std::unique_ptr<morvek::WindowSamples> samples_;
    std::unique_ptr<WaveformView> view_;
    std::vector<uint8_t> sent_;
};

void TestWaveform::capture(int idle)
{
    events_ = std::make_unique<morvek::CaptureEvents>(Rate);
    samples_ = std::make_unique<morvek::WindowSamples>();
    EventsTaker taker(*events_);
    morvek::CaptureFeed feed;
    feed.busDecoder().setSampleRate(Rate);
    feed.addConsumer(&taker);
    feed.addConsumer(samples_.get());

    BusSamples bus(3);
    bus.idle(40);
    bus.start();
    bus.byte(0xA0, false);
    bus.byte(0x5C, false);
    bus.stop();
    bus.idle(idle);
    const int lostAt = int(bus.samples.size());
    bus.idle(idle);
    bus.start();
    bus.byte(0x42 << 1, true);
    bus.stop();
    bus.idle(40);
    sent_ = bus.samples;

    morvek::StreamGap lost;
    lost.offset = lostAt;
    lost.exact = true;
    lost.samples = 1234;
    feed.newStream(int(sent_.size()));
    feed.block(sent_.data(), int(sent_.size()), {lost}, 0, 1, 0);
    feed.finish();

    view_ = std::make_unique<WaveformView>(samples_->store(), *events_);
    view_->resize(900, view_->minimumSizeHint().height() + 20);
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    view_->dataChanged();
}

QImage TestWaveform::draw()
{
    return view_->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Blocks with gaps before, inside and running on past them: every sample
// the probe sent is kept in order, each gap before the sample that followed
// it, with the count the log gives it.
void TestWaveform::gapsAreKeptAtTheirPlaces()
{
    morvek::CaptureFeed feed;
    morvek::WindowSamples samples;
    feed.busDecoder().setSampleRate(1e6);
    feed.addConsumer(&samples);
    feed.newStream(1000);

    std::vector<uint8_t> first(1000), second(600);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(0x03 ^ ((i / 7) & 1) ^ ((i / 11) & 2));
    }
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = uint8_t((i / 5) & 3);
    }
    morvek::StreamGap counted;
    counted.offset = 100;
    counted.exact = true;
    counted.samples = 50;
    morvek::StreamGap delayed;
    delayed.offset = 700;
    delayed.hostDelayMs = 2; // 2000 samples at 1 MS/s, as an estimate
    morvek::StreamGap runsOn;
    runsOn.offset = 1000;
    runsOn.span = true;
    runsOn.goesOn = true;
    runsOn.withheld = 200;
    feed.block(first.data(), int(first.size()), {counted, delayed, runsOn}, 0, 1, 0);
    morvek::StreamGap ended;
    ended.offset = 0;
    ended.exact = true;
    ended.samples = 7;
    feed.block(second.data(), int(second.size()), {ended}, 0, 1, 0);
    feed.finish();

    const morvek::SampleStore& store = samples.store();
    QCOMPARE(store.size(), uint64_t(first.size() + second.size()));
    std::vector<uint8_t> kept(size_t(store.size()));
    QVERIFY(store.read(0, kept.size(), kept.data()));
    QVERIFY(std::equal(first.begin(), first.end(), kept.begin()));
    QVERIFY(std::equal(second.begin(), second.end(), kept.begin() + long(first.size())));
    QCOMPARE(store.captures().size(), size_t(1));
    QCOMPARE(store.captures()[0].rate, 1e6);

    const auto& gaps = store.gaps();
    QCOMPARE(gaps.size(), size_t(3));
    QCOMPARE(gaps[0].at, uint64_t(100));
    QCOMPARE(gaps[0].samples, uint64_t(50));
    QVERIFY(gaps[0].exact);
    QCOMPARE(gaps[1].at, uint64_t(700));
    QCOMPARE(gaps[1].samples, uint64_t(2000));
    QVERIFY(!gaps[1].exact);
    QCOMPARE(gaps[2].at, uint64_t(1000));
    QCOMPARE(gaps[2].samples, uint64_t(7));

    samples.clear();
    QCOMPARE(store.size(), uint64_t(0));
    QVERIFY(store.gaps().empty());
}

void TestWaveform::tracesChangeAtTheirEdges_data()
{
    QTest::addColumn<int>("samplesPerColumn");
    QTest::addColumn<bool>("allPins");
    QTest::newRow("1 a column") << 1 << false;
    QTest::newRow("2 a column") << 2 << false;
    QTest::newRow("3 a column") << 3 << false;
    QTest::newRow("all pins, 1 a column") << 1 << true;
    QTest::newRow("all pins, 3 a column") << 3 << true;
}

// Column by column, each trace is high, low, or (where the line changed in
// the column or from the one before) a bar from one level to the other.
void TestWaveform::tracesChangeAtTheirEdges()
{
    QFETCH(int, samplesPerColumn);
    QFETCH(bool, allPins);
    capture();
    view_->actionAllPins()->setChecked(allPins);
    QCOMPARE(view_->traceCount(), allPins ? 8 : 2);
    view_->resize(view_->width(), view_->minimumSizeHint().height() + 20);
    view_->setView(0, samplesPerColumn);
    QCOMPARE(view_->samplesPerColumn(), double(samplesPerColumn));
    const QImage image = draw();
    const int columns = int(sent_.size()) / samplesPerColumn;
    QVERIFY(WaveformView::LabelWidth + columns < image.width()); // all of it in view
    QVERIFY(view_->lowRow(view_->traceCount() - 1) < image.height());
    int edges[8] = {};
    for (int t = 0; t < view_->traceCount(); ++t) {
        const int pin = view_->pinOfTrace(t);
        QCOMPARE(pin, t); // SDA on FD0, SCL on FD1
        const QRgb trace = view_->traceColour(t).rgb();
        for (int c = 0; c < columns; ++c) {
            const int x = WaveformView::LabelWidth + c;
            const size_t first = size_t(c * samplesPerColumn);
            int expect = (sent_[first] >> pin) & 1;
            bool edge = c > 0 && ((sent_[first - 1] >> pin) & 1) != expect;
            for (int k = 1; k < samplesPerColumn; ++k) {
                edge = edge || ((sent_[first + size_t(k)] >> pin) & 1) != expect;
            }
            const bool high = image.pixel(x, view_->highRow(t)) == trace;
            const bool low = image.pixel(x, view_->lowRow(t)) == trace;
            const bool bar = image.pixel(x, (view_->highRow(t) + view_->lowRow(t)) / 2) == trace;
            QVERIFY2(edge ? high && low && bar
                          : (high == (expect == 1) && low == (expect == 0) && !bar),
                     qPrintable(QStringLiteral("trace %1 column %2: high %3 low %4 bar %5, edge "
                                               "expected %6 level %7")
                                    .arg(t)
                                    .arg(c)
                                    .arg(high)
                                    .arg(low)
                                    .arg(bar)
                                    .arg(edge)
                                    .arg(expect)));
            edges[t] += edge ? 1 : 0;
        }
    }
    QVERIFY(edges[0] > 10);
    QVERIFY(edges[1] > 20);
    for (int t = 2; t < view_->traceCount(); ++t) {
        QVERIFY(edges[t] > 10);
        // Each pin's trace its own: none of the others' edges at its rows.
        QVERIFY(view_->highRow(t) > view_->lowRow(t - 1));
    }
}

namespace {

// A NACK box's fill over the base colour, or the lost span's red.
bool reddish(QRgb pixel)
{
    return qRed(pixel) > qBlue(pixel) + 50 && qRed(pixel) > qGreen(pixel) + 20;
}

// Reddish pixels of the rectangle; those of `also` count as well (a trace
// over a box).
int reddishIn(const QImage& image, int x0, int x1, int y0, int y1, QRgb also = 0)
{
    int n = 0;
    for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x) {
        for (int y = y0; y < y1; ++y) {
            n += reddish(image.pixel(x, y)) || (also != 0 && image.pixel(x, y) == also) ? 1 : 0;
        }
    }
    return n;
}

} // namespace

void TestWaveform::nackBoxAndLostSpanAreWhereTheirEventsAre()
{
    capture();
    view_->setView(0, 1);
    const QImage image = draw();
    std::vector<morvek::TransferEvent> bytes;
    events_->forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (e[i].isByte()) {
                bytes.push_back(e[i]);
            }
        }
    });
    QCOMPARE(bytes.size(), size_t(3));
    QVERIFY(!bytes[0].nack() && !bytes[1].nack() && bytes[2].nack());
    // The lost samples come before the NACKed byte: its store sample is
    // its stream's less them.
    const uint64_t lost = samples_->store().gaps().at(0).samples;
    const int inBox = view_->highRow(0) + 1;
    auto boxColumns = [&](const morvek::TransferEvent& e, uint64_t before) {
        return std::pair<int, int>(int(view_->columnOf(double(e.sample - before))) + 2,
                                   int(view_->columnOf(double(e.sample - before + e.count))) - 2);
    };
    const auto [nackFrom, nackTo] = boxColumns(bytes[2], lost);
    const auto [ackFrom, ackTo] = boxColumns(bytes[1], 0);
    QVERIFY(nackTo - nackFrom > 10);
    // Filled in NACK colour all along its width, and an ACKed box not at all.
    // (SDA's edges cross it.)
    const QRgb sda = view_->traceColour(0).rgb();
    QCOMPARE(reddishIn(image, nackFrom, nackTo, inBox, inBox + 1, sda), nackTo - nackFrom);
    QVERIFY(reddishIn(image, nackFrom, nackTo, inBox, inBox + 1) > (nackTo - nackFrom) / 2);
    QCOMPARE(reddishIn(image, ackFrom, ackTo, inBox, inBox + 1), 0);

    // The lost span: hatched across both traces at the gap, and nowhere
    // else but on the NACK's box.
    const int gapX = int(view_->columnOf(double(gapAt())));
    const int between = view_->lowRow(0) + 4;
    QVERIFY(reddishIn(image, gapX - 4, gapX + 4, view_->highRow(0), view_->lowRow(1)) > 10);
    QVERIFY(reddishIn(image, gapX - 4, gapX + 4, between, between + WaveformView::TraceGap) > 0);
    QCOMPARE(
        reddishIn(image, WaveformView::LabelWidth, gapX - 60, view_->highRow(0), view_->lowRow(1)),
        0);
    // Its count above it.
    QVERIFY(reddishIn(image, gapX - 30, gapX + 30, WaveformView::AxisHeight,
                      WaveformView::AxisHeight + 12) > 0);
}

namespace {

// Plugs the emulated probe and captures until the window holds more than
// `events` events, then stops.
void captureSomeEvents(ScriptedMorvek& window, morvek::SimUsbLibrary& library, uint64_t events)
{
    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureEvents().count() > events, 20000);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);
}

// A column a little right of the traces' middle, where showTransfer() puts a
// transfer's start.
int middleColumn(WaveformView* view)
{
    return WaveformView::LabelWidth + (view->viewport()->width() - WaveformView::LabelWidth) / 2 +
           4;
}

// The Start events of `events` and the stream samples they are at.
std::vector<std::pair<uint64_t, uint64_t>> startsOf(const morvek::CaptureEvents& events)
{
    std::vector<std::pair<uint64_t, uint64_t>> starts;
    uint64_t index = 0;
    events.forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (e[i].kind == morvek::EventKind::Start) {
                starts.emplace_back(index, e[i].sample);
            }
        }
    });
    return starts;
}

} // namespace

// Too far out for byte boxes, each transfer is a span from its start to its
// stop, with its address, coloured where a byte was refused; a click on it
// picks it.
void TestWaveform::transfersAreSpansWhereBoxesHaveNoRoom()
{
    capture(20000);
    const auto starts = startsOf(*events_);
    QCOMPARE(starts.size(), size_t(2));
    const uint64_t lost = samples_->store().gaps().at(0).samples;
    view_->zoomToFit();
    QVERIFY(view_->samplesPerColumn() > 20); // a byte is a column or less
    const QImage image = draw();
    const auto& spans = view_->transferSpans();
    QCOMPARE(spans.size(), size_t(2));
    const QRgb base = view_->palette().color(QPalette::Base).rgb();
    const int inSpan = view_->highRow(0) - 2; // above the trace's high level
    for (size_t k = 0; k < 2; ++k) {
        const uint64_t storeSample = starts[k].second - (k == 1 ? lost : 0);
        const int x = int(std::lround(view_->columnOf(double(storeSample))));
        QVERIFY2(std::abs(spans[k].x0 - x) <= 1, qPrintable(QString::number(spans[k].x0 - x)));
        QVERIFY(spans[k].x1 > spans[k].x0);
        QCOMPARE(spans[k].start, starts[k].first);
        QCOMPARE(spans[k].nack, k == 1);
        QVERIFY(!spans[k].error);
        for (int c = spans[k].x0; c < spans[k].x1; ++c) {
            QVERIFY(image.pixel(c, inSpan) != base);
            QVERIFY2(reddish(image.pixel(c, inSpan)) == (k == 1),
                     qPrintable(QStringLiteral("span %1 column %2 of %3..%4: %5")
                                    .arg(k)
                                    .arg(c)
                                    .arg(spans[k].x0)
                                    .arg(spans[k].x1)
                                    .arg(QColor(image.pixel(c, inSpan)).name())));
        }
    }
    QCOMPARE(spans[0].label, QStringLiteral("50 W"));
    QCOMPARE(spans[1].label, QStringLiteral("42 W"));
    // Nothing between them but the lost span in the middle.
    for (int c = spans[0].x1 + 2; c < spans[1].x0 - 2; ++c) {
        if (std::abs(c - int(view_->columnOf(double(gapAt())))) > 40) {
            QCOMPARE(image.pixel(c, inSpan), base);
        }
    }

    // A click on the NACKed one picks it.
    QSignalSpy clicked(view_.get(), &WaveformView::transferClicked);
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {},
                      QPoint(spans[1].x0, view_->highRow(0) + 4));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).toULongLong(), starts[1].first);

    // Nearer, with room for the address but not for the bytes: the label
    // in the span, in the text's colour.
    uint64_t byteSamples = 0;
    events_->forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            byteSamples = std::max(byteSamples, e[i].isByte() ? e[i].count : 0);
        }
    });
    const QFontMetrics metrics(view_->font());
    const int valueWidth = metrics.horizontalAdvance(QStringLiteral("00")) + 4;
    view_->setView(double(starts[0].second) - 20, double(byteSamples) / (valueWidth - 1));
    const QImage nearer = draw();
    QCOMPARE(view_->transferSpans().size(), size_t(1));
    const WaveformView::TransferSpan span = view_->transferSpans().front();
    QVERIFY(span.x1 - span.x0 > metrics.horizontalAdvance(span.label) + 6);
    // (Black letters, antialiased, over the span's pale fill.)
    const QRgb sda = view_->traceColour(0).rgb();
    int lettered = 0;
    for (int c = span.x0; c < span.x1; ++c) {
        for (int y = view_->highRow(0); y < view_->lowRow(0); ++y) {
            lettered += nearer.pixel(c, y) != sda && qGray(nearer.pixel(c, y)) < 90 ? 1 : 0;
        }
    }
    QVERIFY(lettered > 10);
    // Near enough for the boxes: no spans.
    view_->setView(double(starts[0].second) - 20, 0.5);
    (void)draw();
    QVERIFY(view_->transferSpans().empty());
}

// With the time of day chosen, the ticks fall on round local times from the
// capture's start, and past a gap go on from the time after it.
void TestWaveform::theAxisTellsTheTimeOfDay()
{
    // 13:45:10.250 local time (JST, see main()), 09:45 on a clock at UTC.
    const QDateTime start(QDate(2026, 5, 4), QTime(13, 45, 10, 250));
    QCOMPARE(start.toUTC().time().hour(), 4);
    morvek::SampleStore store;
    store.beginCapture(1e6, start.toMSecsSinceEpoch() * 1000000);
    std::vector<uint8_t> idle(1000000, 0x03);
    store.append(idle.data(), idle.size());
    store.lost(2000000); // two seconds
    store.append(idle.data(), idle.size());
    morvek::CaptureEvents events(1e6);
    WaveformView view(store, events);
    view.resize(900, view.minimumSizeHint().height());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setView(0, 2000);
    QVERIFY(view.axisTicks().size() > 1);
    QCOMPARE(view.axisTicks()[1].label, QStringLiteral("200 ms"));

    view.actionTimeOfDay()->trigger();
    QVERIFY(view.timeOfDay());
    auto ticks = view.axisTicks();
    QVERIFY(ticks.size() >= 3);
    // Every 0.2 s, a hundred columns apart, the first at 10.4.
    QCOMPARE(ticks[0].label, QStringLiteral("13:45:10.4"));
    QCOMPARE(ticks[0].x, int(std::lround(view.columnOf(150000))));
    QCOMPARE(ticks[1].label, QStringLiteral("13:45:10.6"));
    QCOMPARE(ticks[1].x - ticks[0].x, 100);
    // Drawn: the label's letters right of its tick.
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb text = view.palette().color(QPalette::Text).rgb();
    int lettered = 0;
    for (int x = ticks[0].x + 2; x < ticks[0].x + 60; ++x) {
        for (int y = 0; y < WaveformView::AxisHeight - 6; ++y) {
            lettered += image.pixel(x, y) == text ? 1 : 0;
        }
    }
    QVERIFY(lettered > 20);
    // The cursor's time as well, to the microsecond.
    view.setCursorColumn(view.columnOf(150000));
    QVERIFY(view.readout().startsWith(QStringLiteral("13:45:10.400000   ")));

    // Across the gap: 0.75 s before it, then 13:45:13.25 on at its sample.
    view.setView(500000, 1000);
    ticks = view.axisTicks();
    const int gapX = int(std::lround(view.columnOf(1000000)));
    QStringList after;
    for (const auto& tick : ticks) {
        if (tick.x >= gapX) {
            after << tick.label;
        }
    }
    QVERIFY(!after.isEmpty());
    QCOMPARE(after.front(), QStringLiteral("13:45:13.3"));
    QCOMPARE(ticks.front().label, QStringLiteral("13:45:10.8"));
}

// The wheel zooms around the pointer, the keys around the middle, down to
// several columns a sample; F fits all; End follows again.
void TestWaveform::zoomAndPan()
{
    capture();
    // The capture is a few times wider than the view at a sample a column.
    view_->resize(WaveformView::LabelWidth + 100 + 2 * view_->frameWidth(), view_->height());
    QVERIFY(view_->isFollowing());
    view_->zoomToFit();
    const double fit = view_->samplesPerColumn();
    QVERIFY(fit > 2);
    QCOMPARE(view_->firstSample(), 0.0);

    const double x = WaveformView::LabelWidth + 30;
    const double under = view_->sampleAt(x);
    QWheelEvent wheel(QPointF(x, 40), view_->mapToGlobal(QPointF(x, 40)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view_->viewport(), &wheel);
    QVERIFY(view_->samplesPerColumn() < fit);
    QVERIFY2(std::abs(view_->sampleAt(x) - under) <= 1,
             qPrintable(QStringLiteral("%1 %2 %3 %4")
                            .arg(view_->sampleAt(x))
                            .arg(under)
                            .arg(fit)
                            .arg(view_->samplesPerColumn())));

    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(view_.get(), Qt::Key_Plus);
    }
    QCOMPARE(view_->samplesPerColumn(), 1 / WaveformView::MostColumnsPerSample);
    // Each sample a step of that many columns.
    const QImage image = draw();
    const double first = std::ceil(view_->firstSample());
    const int x0 = int(std::lround(view_->columnOf(first))) + 1;
    const QRgb scl = view_->traceColour(1).rgb();
    const int row = (sent_[size_t(first)] >> 1) & 1 ? view_->highRow(1) : view_->lowRow(1);
    for (int k = 0; k < int(WaveformView::MostColumnsPerSample) - 2; ++k) {
        QCOMPARE(image.pixel(x0 + k, row), scl);
    }

    QTest::keyClick(view_.get(), Qt::Key_Left);
    QVERIFY(!view_->isFollowing());
    const double before = view_->firstSample();
    QTest::keyClick(view_.get(), Qt::Key_Right);
    QVERIFY(view_->firstSample() > before);
    view_->horizontalScrollBar()->setValue(view_->horizontalScrollBar()->minimum());
    QCOMPARE(view_->firstSample(), 0.0);
    QTest::keyClick(view_.get(), Qt::Key_F);
    QCOMPARE(view_->samplesPerColumn(), fit);
    QTest::keyClick(view_.get(), Qt::Key_Minus);
    QCOMPARE(view_->samplesPerColumn(), fit); // no further out than all of it
    QTest::keyClick(view_.get(), Qt::Key_Plus);
    QTest::keyClick(view_.get(), Qt::Key_Home);
    QVERIFY(!view_->isFollowing());
    QTest::keyClick(view_.get(), Qt::Key_End);
    QVERIFY(view_->isFollowing());
    QCOMPARE(view_->firstSample() + view_->samplesPerColumn() *
                                        (view_->viewport()->width() - WaveformView::LabelWidth),
             double(samples_->store().size()));
}

// The cursor tells the time and levels under it; the markers the time
// between them (lost samples counted in) and its inverse.
void TestWaveform::cursorAndMarkers()
{
    capture();
    view_->setView(0, 1);
    QCOMPARE(view_->readout(), QString());
    const uint64_t at = 100;
    view_->setCursorColumn(view_->columnOf(double(at)) + 0.5);
    QCOMPARE(view_->readout(), QStringLiteral("100 \u00b5s   SDA %1  SCL %2")
                                   .arg(sent_[at] & 1)
                                   .arg((sent_[at] >> 1) & 1));
    // A dotted line at the cursor.
    const QImage image = draw();
    const int x = int(view_->columnOf(double(at)) + 0.5);
    int marked = 0;
    for (int y = WaveformView::AxisHeight; y < view_->lowRow(1); ++y) {
        marked += image.pixel(x, y) == view_->palette().color(QPalette::Text).rgb() ? 1 : 0;
    }
    QVERIFY(marked > 10);

    view_->setCursorColumn(-1);
    QTest::keyClick(view_.get(), Qt::Key_A); // at the middle, no cursor
    QCOMPARE(view_->marker(0), std::floor(view_->sampleAt(
                                   WaveformView::LabelWidth +
                                   (view_->viewport()->width() - WaveformView::LabelWidth) / 2.0)));
    view_->setMarker(0, 40);
    view_->setMarker(1, 140);
    QCOMPARE(view_->readout(), QStringLiteral("\u0394t 100 \u00b5s   1/\u0394t 10 kHz"));
    // Across the gap: its 1234 samples are part of the time.
    view_->setMarker(1, double(gapAt() + 16));
    QCOMPARE(view_->readout(), QStringLiteral("\u0394t %1 ms   1/\u0394t %2 Hz")
                                   .arg(double(gapAt() + 16 - 40 + 1234) / 1e3, 0, 'f', 3)
                                   .arg(1e6 / double(gapAt() + 16 - 40 + 1234), 0, 'g', 6));
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    QCOMPARE(view_->marker(0), -1.0);
    QCOMPARE(view_->readout(), QString());
}

// Shift with Left or Right moves the cursor a column at a time (with Ctrl
// ten), and A and B mark where it is.
void TestWaveform::keysMoveTheCursor()
{
    capture();
    view_->setView(0, 1);
    view_->setFocus();
    const double middle =
        WaveformView::LabelWidth + (view_->viewport()->width() - WaveformView::LabelWidth) / 2.0;
    QCOMPARE(view_->cursorColumn(), -1.0);
    QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(view_->cursorColumn(), middle + 1);
    QCOMPARE(view_->firstSample(), 0.0); // not panned
    QTest::keyClick(view_.get(), Qt::Key_Left, Qt::ShiftModifier | Qt::ControlModifier);
    QCOMPARE(view_->cursorColumn(), middle - 9);
    QTest::keyClick(view_.get(), Qt::Key_A);
    QCOMPARE(view_->marker(0), std::floor(view_->sampleAt(middle - 9)));
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    }
    QTest::keyClick(view_.get(), Qt::Key_B);
    QCOMPARE(view_->marker(1), std::floor(view_->sampleAt(middle + 11)));
    QVERIFY(view_->readout().contains(QStringLiteral("\u0394t 20 \u00b5s")));
}

namespace {

// The contrast of two colours as the web's accessibility guidelines count it
// (1 to 21; 3 is the least for lines, 4.5 for text).
double contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

void TestWaveform::readableInEitherPalette_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// Every trace (all eight pins shown), the pins' names and the bytes' values
// stand out from the background of a light and of a dark palette.
void TestWaveform::readableInEitherPalette()
{
    QFETCH(bool, dark);
    capture();
    QPalette palette = view_->palette();
    if (dark) {
        palette.setColor(QPalette::Base, QColor(30, 30, 30));
        palette.setColor(QPalette::Window, QColor(45, 45, 48));
        palette.setColor(QPalette::Text, QColor(230, 230, 230));
        palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
        palette.setColor(QPalette::Mid, QColor(90, 90, 90));
    } else {
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Window, QColor(239, 239, 239));
        palette.setColor(QPalette::Text, Qt::black);
        palette.setColor(QPalette::WindowText, Qt::black);
    }
    view_->setPalette(palette);
    view_->setAllPins(true);
    view_->resize(view_->width(), view_->minimumSizeHint().height() + 20);
    view_->setView(0, 1);
    const QImage image = draw();
    const QColor base = palette.color(QPalette::Base);
    QCOMPARE(QColor(image.pixel(WaveformView::LabelWidth + 5, WaveformView::AxisHeight + 2)), base);
    for (int t = 0; t < view_->traceCount(); ++t) {
        const QColor trace = view_->traceColour(t);
        QVERIFY2(contrast(trace, base) >= 4.5,
                 qPrintable(QStringLiteral("trace %1: %2").arg(t).arg(contrast(trace, base))));
        // Drawn in it.
        int drawn = 0;
        for (int x = WaveformView::LabelWidth; x < image.width(); ++x) {
            drawn += image.pixel(x, view_->highRow(t)) == trace.rgb() ||
                             image.pixel(x, view_->lowRow(t)) == trace.rgb()
                         ? 1
                         : 0;
        }
        QVERIFY(drawn > 100);
        // Its name in the window's text colour on the window's colour.
        int lettered = 0;
        for (int x = 0; x < WaveformView::LabelWidth; ++x) {
            for (int y = view_->highRow(t) - 4; y < view_->lowRow(t) + 4; ++y) {
                lettered += image.pixel(x, y) == palette.color(QPalette::WindowText).rgb() ? 1 : 0;
            }
        }
        QVERIFY(lettered > 10);
    }
    QVERIFY(contrast(palette.color(QPalette::WindowText), palette.color(QPalette::Window)) >= 4.5);
    // The NACK's box under the text: a value on it stays readable.
    const QColor nack = WaveformView::nackColour();
    QColor nackFill = nack;
    nackFill.setAlpha(110);
    const QColor over =
        QColor::fromRgbF(base.redF() + (nack.redF() - base.redF()) * nackFill.alphaF(),
                         base.greenF() + (nack.greenF() - base.greenF()) * nackFill.alphaF(),
                         base.blueF() + (nack.blueF() - base.blueF()) * nackFill.alphaF());
    QVERIFY(contrast(palette.color(QPalette::Text), over) >= 4.5);
}

// View > Waveform shows the pane, shown again in the next window; during a
// capture it follows the newest samples, and stays put when moved back.
void TestWaveform::theWindowShowsItsWaveform()
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    {
        ScriptedMorvek window(library);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* action = window.widget<QAction>("actionWaveform");
        auto* dock = window.widget<QDockWidget>("dockWaveform");
        QVERIFY(!action->isChecked());
        QVERIFY(!dock->isVisible());
        action->trigger();
        QVERIFY(dock->isVisible());
        QVERIFY(window.waveform()->isVisible());
        // The pane takes the keys, and Tab reaches it from the log; its
        // toggles are in the View menu.
        QVERIFY(window.waveform()->hasFocus());
        window.log()->setFocus();
        QTRY_VERIFY(window.log()->hasFocus());
        bool reached = false;
        for (int i = 0; i < 30 && !reached; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached = window.waveform()->hasFocus();
        }
        QVERIFY(reached);
        auto* menu = window.widget<QMenu>("menuView");
        for (const char* name : {"actionWaveformAllPins", "actionWaveformTimeOfDay"}) {
            auto* toggle = window.widget<QAction>(name);
            QVERIFY(menu->actions().contains(toggle));
            QVERIFY(!toggle->isChecked());
            toggle->trigger();
        }
        QVERIFY(window.waveform()->allPins());
        QVERIFY(window.waveform()->timeOfDay());
    }
    QVERIFY(QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
                .value(QStringLiteral("waveform/shown"))
                .toBool());
    {
        ScriptedMorvek window(library);
        window.show();
        QVERIFY(window.widget<QAction>("actionWaveform")->isChecked());
        QVERIFY(window.widget<QDockWidget>("dockWaveform")->isVisible());
        WaveformView* view = window.waveform();
        QVERIFY(view->allPins());
        QVERIFY(view->timeOfDay());
        QVERIFY(window.widget<QAction>("actionWaveformAllPins")->isChecked());
        view->actionAllPins()->trigger();
        view->actionTimeOfDay()->trigger();
        library.plug();
        QTRY_COMPARE(window.devices()->count(), 1);
        QTest::mouseClick(window.startButton(), Qt::LeftButton);
        const auto& store = window.sampleStore();
        const int plot = view->viewport()->width() - WaveformView::LabelWidth;
        QTRY_VERIFY_WITH_TIMEOUT(store.size() > uint64_t(10 * plot), 20000);
        QVERIFY(view->isFollowing());
        QCOMPARE(view->firstSample() + plot * view->samplesPerColumn(), double(store.size()));
        QTest::keyClick(view, Qt::Key_Left);
        QVERIFY(!view->isFollowing());
        const double kept = view->firstSample();
        const uint64_t size = store.size();
        QTRY_VERIFY_WITH_TIMEOUT(store.size() > size, 20000);
        QCOMPARE(view->firstSample(), kept);
        QTest::keyClick(view, Qt::Key_End);
        QVERIFY(view->isFollowing());
        QTest::mouseClick(window.startButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);
        QCOMPARE(view->firstSample() + plot * view->samplesPerColumn(), double(store.size()));
        window.widget<QAction>("actionWaveform")->trigger();
    }
    const QSettings settings(QStringLiteral("Morvek"), QStringLiteral("Morvek"));
    QVERIFY(!settings.value(QStringLiteral("waveform/shown")).toBool());
    QVERIFY(!settings.value(QStringLiteral("waveform/allPins")).toBool());
    QVERIFY(!settings.value(QStringLiteral("waveform/timeOfDay")).toBool());
}

namespace {

// The log text of the transfer that Start event `start` begins ("A0 93 ,
// A1 2A ;"), made from the events.
QString transferText(const morvek::CaptureEvents& events, uint64_t start)
{
    QStringList out;
    bool done = false;
    uint64_t index = 0;
    events.forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (done || index <= start) {
                continue;
            }
            if (e[i].isByte()) {
                out << QStringLiteral("%1").arg(e[i].value, 2, 16, QLatin1Char('0')).toUpper();
            } else if (e[i].kind == morvek::EventKind::RepeatedStart) {
                out << QStringLiteral(",");
            } else if (e[i].kind == morvek::EventKind::Stop) {
                out << QStringLiteral(";");
                done = true;
            } else if (e[i].kind == morvek::EventKind::Start) {
                done = true;
            }
        }
    });
    return out.join(QLatin1Char(' '));
}

QString lineText(const LogView& log, qint64 line)
{
    const qint64 start = log.store().lineStart(line);
    return QString::fromUtf8(log.store().bytes(start, log.store().lineEnd(line) - start));
}

} // namespace

// A click on a transfer in the waveform selects its line in the log; a
// click on a line of the log puts its transfer in the middle of the view.
void TestWaveform::theWaveformAndTheLogShowEachOther()
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    window.show();
    window.widget<QAction>("actionWaveform")->trigger();
    QVERIFY(window.waveform()->isVisible());
    captureSomeEvents(window, library, 3000);

    const auto starts = startsOf(window.captureEvents());
    QVERIFY(starts.size() > 100);
    WaveformView* view = window.waveform();
    const int middle = middleColumn(view);
    const QPoint onTrace(middle, view->highRow(0) + 4);
    for (const size_t pick : {starts.size() / 3, starts.size() / 2, starts.size() - 20}) {
        const uint64_t start = starts[pick].first;
        QVERIFY(view->showTransfer(start));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onTrace);
        LogView* log = window.log();
        QVERIFY(log->hasSelection());
        const qint64 line = log->store().lineOf(log->cursorPosition());
        QCOMPARE(log->selectedText(), lineText(*log, line));
        QCOMPARE(log->selectedText(), transferText(window.captureEvents(), start));

        // A click on a line a few below: the waveform shows that transfer.
        const qint64 other = line + 5;
        const QString otherText = lineText(*log, other);
        QVERIFY(otherText.endsWith(QLatin1Char(';')));
        QTest::keyClick(view, Qt::Key_Home);
        log->setCursorPosition(log->store().lineStart(other));
        // The release of the click that put the cursor there.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5),
                            log->viewport()->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(log->viewport(), &release);
        uint64_t shown = 0;
        QVERIFY(view->transferAt(view->sampleAt(middle), shown));
        QCOMPARE(transferText(window.captureEvents(), shown), otherText);
        QCOMPARE(shown, starts[pick + 5].first);
    }
}

// Next in the find bar shows its match's transfer in the waveform, as a
// click on that line does.
void TestWaveform::theFindBarsMatchIsShownInTheWaveform()
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    ScriptedMorvek window(library);
    window.show();
    // Shown, whatever the test before left in the settings.
    window.widget<QDockWidget>("dockWaveform")->show();
    QVERIFY(window.waveform()->isVisible());
    captureSomeEvents(window, library, 3000);

    WaveformView* view = window.waveform();
    LogView* log = window.log();
    const int middle = middleColumn(view);
    const auto starts = startsOf(window.captureEvents());
    QVERIFY(starts.size() > 100);
    // From a line half-way down, the next lines that read the EEPROM.
    log->setCursorPosition(log->store().lineStart(log->store().lineCount() / 2));
    QTest::keyClick(view, Qt::Key_Home);
    const double home = view->firstSample();
    morvek::FindBar* bar = log->findBar();
    bar->open();
    bar->patternEdit()->setText(QStringLiteral("A1"));
    for (int k = 0; k < 3; ++k) {
        bar->findNext();
        QVERIFY(log->hasSelection());
        QCOMPARE(log->selectedText(), QStringLiteral("A1"));
        const qint64 line = log->store().lineOf(log->cursorPosition());
        QVERIFY(view->firstSample() > home);
        uint64_t shown = 0;
        QVERIFY(view->transferAt(view->sampleAt(middle), shown));
        QCOMPARE(transferText(window.captureEvents(), shown), lineText(*log, line));
    }
}

// A loss line in the middle of a block of text is a line of its own: the
// transfers after it still select their own lines, and their lines show
// them.
void TestWaveform::transfersAfterALossLineKeepTheirLines()
{
    // Paced: the host's delay shows against the wall clock.
    morvek::SimUsbLibrary library(/*paced=*/true);
    ScriptedMorvek window(library);
    window.show();
    window.widget<QDockWidget>("dockWaveform")->show();
    QVERIFY(window.waveform()->isVisible());
    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureEvents().count() > 200, 20000);
    // The host looks away for longer than its queued reads last: the
    // probe's buffers overflow.
    morvek::SimControls controls = library.controls(0);
    controls.hostBusyMs = 500;
    library.setControls(0, controls);
    QTRY_VERIFY_WITH_TIMEOUT(!window.sampleStore().gaps().empty(), 20000);
    const uint64_t lossSeen = window.captureEvents().count();
    QTRY_VERIFY_WITH_TIMEOUT(window.captureEvents().count() > lossSeen + 300, 20000);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);

    uint64_t lost = UINT64_MAX;
    uint64_t index = 0;
    std::vector<uint64_t> after;
    window.captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (lost == UINT64_MAX && e[i].kind == morvek::EventKind::Lost) {
                lost = index;
            } else if (lost != UINT64_MAX &&
                       (e[i].kind == morvek::EventKind::Start ||
                        e[i].kind == morvek::EventKind::PartialStart) &&
                       after.size() < 4) {
                after.push_back(index);
            }
        }
    });
    QCOMPARE(after.size(), size_t(4));
    WaveformView* view = window.waveform();
    LogView* log = window.log();
    const int middle = middleColumn(view);
    for (const uint64_t start : after) {
        QVERIFY(view->showTransfer(start));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          QPoint(middle, view->highRow(0) + 4));
        QVERIFY(log->hasSelection());
        const qint64 line = log->store().lineOf(log->cursorPosition());
        QCOMPARE(log->selectedText(), transferText(window.captureEvents(), start));
        // And back from its line.
        QTest::keyClick(view, Qt::Key_Home);
        log->setCursorPosition(log->store().lineStart(line));
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5),
                            log->viewport()->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(log->viewport(), &release);
        uint64_t shown = 0;
        QVERIFY(view->transferAt(view->sampleAt(middle), shown));
        QCOMPARE(shown, start);
    }
}

// A capture longer than the store's disk limit: the view's index of where
// the events lie forgets the places of the samples dropped, so that it stops
// growing with them, while the transfers still kept are found and picked as
// before and those whose samples went are not shown.
void TestWaveform::theIndexKeepsToTheSamplesKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    morvek::SampleStore::Options options;
    options.tempFolder = dir.path().toStdString();
    options.diskFloor.bytes = 0;
    options.segmentBytes = 16 * 1024;
    options.ramBudget = 64 * 1024;
    options.diskLimit = 256 * 1024;
    morvek::CaptureEvents events(Rate);
    morvek::WindowSamples samples(options);
    EventsTaker taker(events);
    morvek::CaptureFeed feed;
    feed.busDecoder().setSampleRate(Rate);
    feed.addConsumer(&taker);
    feed.addConsumer(&samples);
    WaveformView view(samples.store(), events);
    view.resize(900, view.minimumSizeHint().height() + 20);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Blocks of transfers, the view drawn after each, as while capturing.
    feed.newStream(1 << 16);
    for (int block = 0; block < 12; ++block) {
        BusSamples bus(3);
        for (int k = 0; k < 600; ++k) {
            bus.idle(20);
            bus.start();
            bus.byte(0xA0, false);
            bus.byte(uint8_t(k), false);
            bus.stop();
        }
        feed.block(bus.samples.data(), int(bus.samples.size()), {}, 0, 1, 0);
        view.dataChanged();
        (void)view.viewport()->grab();
    }
    feed.finish();
    view.dataChanged();
    (void)view.viewport()->grab();

    const morvek::SampleStore& store = samples.store();
    const auto starts = startsOf(events);
    QCOMPARE(starts.size(), size_t(12 * 600));
    const uint64_t kept = store.keptFrom();
    QVERIFY(kept > store.size() / 2);
    QVERIFY2(view.indexedFrom() >= kept,
             qPrintable(
                 QStringLiteral("index from %1, kept from %2").arg(view.indexedFrom()).arg(kept)));
    // Places for the events of the samples kept, PlaceEvery events apart,
    // and none for the rest.
    const auto firstKept =
        std::find_if(starts.begin(), starts.end(), [&](const auto& s) { return s.second >= kept; });
    const uint64_t keptEvents = events.count() - firstKept->first;
    QVERIFY(view.indexPlaces() <= keptEvents / WaveformView::PlaceEvery + 2);
    QVERIFY(view.indexPlaces() >= keptEvents / WaveformView::PlaceEvery);

    // The oldest transfers' samples went: they are not shown.
    QVERIFY(!view.showTransfer(starts.front().first));
    QVERIFY(!view.showTransfer(std::prev(firstKept)->first));

    // The first kept, one in the middle and one of the last: shown (in
    // the middle of the view where the ends leave room), found where they
    // begin, and a click there picks each.
    view.setView(double(kept), 1);
    const int middle =
        WaveformView::LabelWidth + (view.viewport()->width() - WaveformView::LabelWidth) / 2;
    const size_t first = size_t(firstKept - starts.begin());
    for (const size_t pick : {first, (first + starts.size()) / 2, starts.size() - 20}) {
        const uint64_t start = starts[pick].first;
        QVERIFY(view.showTransfer(start));
        const double x = view.columnOf(double(starts[pick].second));
        QVERIFY(x >= WaveformView::LabelWidth && x < view.viewport()->width() - 8);
        if (pick != first) {
            QVERIFY2(std::abs(x - middle) < 8, qPrintable(QString::number(x - middle)));
        }
        uint64_t found = 0;
        QVERIFY(view.transferAt(view.sampleAt(x + 4), found));
        QCOMPARE(found, start);
        QSignalSpy clicked(&view, &WaveformView::transferClicked);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                          QPoint(int(x) + 4, view.highRow(0) + 4));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).toULongLong(), start);
    }
}

int main(int argc, char** argv)
{
    // The time of day in a zone of its own, never UTC's.
    qputenv("TZ", "JST-9");
    // The window's settings go to a folder of the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestWaveform test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_waveform.moc"
