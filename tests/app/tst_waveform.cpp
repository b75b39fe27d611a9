// The waveform of the captures in the log: the samples the window keeps for
// it (with their gaps in place), and the view drawn offscreen into an image.
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <vector>

#include <QAction>
#include <QDockWidget>
#include <QSettings>

#include "AppTestSupport.h"
#include "CaptureEvents.h"
#include "CaptureFeed.h"
#include "SampleStore.h"
#include "SimUsbLibrary.h"
#include "StreamGap.h"
#include "TransferEvent.h"
#include "WaveformView.h"
#include "WindowSamples.h"

namespace {

// I2C on FD0 (SDA) and FD1 (SCL), `half` samples a half bit.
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
    void hold(int n) { samples.insert(samples.end(), size_t(n), uint8_t(sda_ | scl_ << 1 | 0xFC)); }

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
    void zoomAndPan();
    void cursorAndMarkers();
    void theWindowShowsItsWaveform();
    void theWaveformAndTheLogShowEachOther();

private:
    // A capture of two transfers, the second NACKed, and samples lost
    // between them, into events_ and samples_; the view over them.
    void capture();
    QImage draw();
    uint64_t gapAt() const { return samples_->store().gaps().at(0).at; }

    std::unique_ptr<morvek::CaptureEvents> events_;
    std::unique_ptr<morvek::WindowSamples> samples_;
    std::unique_ptr<WaveformView> view_;
    std::vector<uint8_t> sent_;
};

void TestWaveform::capture()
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
    bus.idle(30);
    const int lostAt = int(bus.samples.size());
    bus.idle(30);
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
    QTest::newRow("1 a column") << 1;
    QTest::newRow("2 a column") << 2;
    QTest::newRow("3 a column") << 3;
}

// Column by column, each trace is high, low, or (where the line changed in
// the column or from the one before) a bar from one level to the other.
void TestWaveform::tracesChangeAtTheirEdges()
{
    QFETCH(int, samplesPerColumn);
    capture();
    view_->setView(0, samplesPerColumn);
    QCOMPARE(view_->samplesPerColumn(), double(samplesPerColumn));
    const QImage image = draw();
    const int columns = int(sent_.size()) / samplesPerColumn;
    QVERIFY(WaveformView::LabelWidth + columns < image.width()); // all of it in view
    int edges[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        const QRgb trace = view_->traceColour(t).rgb();
        for (int c = 0; c < columns; ++c) {
            const int x = WaveformView::LabelWidth + c;
            const size_t first = size_t(c * samplesPerColumn);
            int expect = (sent_[first] >> t) & 1;
            bool edge = c > 0 && ((sent_[first - 1] >> t) & 1) != expect;
            for (int k = 1; k < samplesPerColumn; ++k) {
                edge = edge || ((sent_[first + size_t(k)] >> t) & 1) != expect;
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

// View > Waveform shows the pane, shown again in the next window; during a
// capture it follows the newest samples, and stays put when moved back.
void TestWaveform::theWindowShowsItsWaveform()
{
    morvek::SimUsbLibrary library(/*paced=*/false);
    {
        ScriptedMorvek window(library);
        window.show();
        auto* action = window.widget<QAction>("actionWaveform");
        auto* dock = window.widget<QDockWidget>("dockWaveform");
        QVERIFY(!action->isChecked());
        QVERIFY(!dock->isVisible());
        action->trigger();
        QVERIFY(dock->isVisible());
        QVERIFY(window.waveform()->isVisible());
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
    QVERIFY(!QSettings(QStringLiteral("Morvek"), QStringLiteral("Morvek"))
                 .value(QStringLiteral("waveform/shown"))
                 .toBool());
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
    library.plug();
    QTRY_COMPARE(window.devices()->count(), 1);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureEvents().count() > 3000, 20000);
    QTest::mouseClick(window.startButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.captureState() == Morvek::CaptureState::Idle, 20000);

    std::vector<uint64_t> starts;
    uint64_t index = 0;
    window.captureEvents().forEach(0, [&](const morvek::TransferEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i, ++index) {
            if (e[i].kind == morvek::EventKind::Start) {
                starts.push_back(index);
            }
        }
    });
    QVERIFY(starts.size() > 100);
    WaveformView* view = window.waveform();
    const int middle =
        WaveformView::LabelWidth + (view->viewport()->width() - WaveformView::LabelWidth) / 2 + 4;
    const QPoint onTrace(middle, view->highRow(0) + 4);
    for (const size_t pick : {starts.size() / 3, starts.size() / 2, starts.size() - 20}) {
        const uint64_t start = starts[pick];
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
        QCOMPARE(shown, starts[pick + 5]);
    }
}

int main(int argc, char** argv)
{
    // The window's settings go to a folder of the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestWaveform test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_waveform.moc"
