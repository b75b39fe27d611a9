// The capture feed: every consumer takes the same blocks, gaps, text and
// events, in order; the gaps cut blocks in their places; the losses have
// one count; a consumer added during a capture joins it cleanly.
#include <QtTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BlockDecoder.h"
#include "BusStats.h"
#include "BusStimulus.h"
#include "CaptureFeed.h"
#include "EventDecoder.h"

using namespace morvek;
using namespace morvek::sim;

namespace {

constexpr double Rate = StimulusCycleHz / StimulusCyclesPerSample;

// Traffic on bits 0 (SDA) and 1 (SCL): `transfers` writes with idle bus
// between them.
std::vector<uint8_t> traffic(int transfers)
{
    BusStimulus s;
    s.idle(20);
    for (int i = 0; i < transfers; ++i) {
        s.start().bytes({0xA0, uint8_t(0x10 + i), uint8_t(0x20 + i)}).stop().idle(15);
    }
    std::vector<uint8_t> out;
    uint64_t begin = 0;
    for (const LineSegment& seg : s.segments()) {
        const uint64_t end = begin + seg.cycles;
        const auto level = static_cast<uint8_t>(seg.sda | seg.scl << 1 | 0xFC);
        for (uint64_t t = out.size() * uint64_t(StimulusCyclesPerSample); t < end;
             t += StimulusCyclesPerSample) {
            out.push_back(level);
        }
        begin = end;
    }
    return out;
}

// What one consumer took of one block.
struct Taken
{
    int length = 0;
    bool newStream = false;
    bool hadSamples = false;
    std::vector<StreamGap> gaps;
    std::string text;
    std::vector<TransferEvent> events;
    uint64_t begin = 0;
    uint64_t position = 0;
    uint64_t lostSamples = 0;
    uint64_t lostEstimated = 0;
    int64_t firstNs = 0;
    int64_t startNs = 0;
};

bool sameEvents(const std::vector<TransferEvent>& a, const std::vector<TransferEvent>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(TransferEvent)) != 0) {
            return false;
        }
    }
    return true;
}

class Recorder : public FeedConsumer
{
public:
    Recorder(bool events, std::vector<const Recorder*>* order = nullptr)
        : events_(events), order_(order)
    {
    }
    bool wantsEvents() const override { return events_; }
    void block(const FeedBlock& b) override
    {
        Taken t;
        t.length = b.length;
        t.newStream = b.newStream;
        t.hadSamples = b.samples != nullptr;
        t.gaps = b.gaps();
        t.text = b.text();
        t.events = b.events();
        t.begin = b.begin;
        t.position = b.position;
        t.lostSamples = b.losses.samples;
        t.lostEstimated = b.losses.estimated;
        t.firstNs = b.firstNs;
        t.startNs = b.startNs;
        blocks.push_back(t);
        if (order_ != nullptr) {
            order_->push_back(this);
        }
    }
    void finish(const FeedBlock& last) override
    {
        ++finishes;
        finalEvents = last.events();
        finalPosition = last.position;
    }

    std::vector<Taken> blocks;
    int finishes = 0;
    std::vector<TransferEvent> finalEvents;
    uint64_t finalPosition = 0;

    std::vector<TransferEvent> allEvents() const
    {
        std::vector<TransferEvent> all;
        for (const Taken& t : blocks) {
            all.insert(all.end(), t.events.begin(), t.events.end());
        }
        all.insert(all.end(), finalEvents.begin(), finalEvents.end());
        return all;
    }

private:
    bool events_;
    std::vector<const Recorder*>* order_;
};

// A capture of `samples` in `blocks` equal blocks, with `gaps[i]` in block i.
struct Capture
{
    std::vector<uint8_t> samples;
    int blocks = 3;
    std::vector<std::vector<StreamGap>> gaps;

    int blockLength() const { return int(samples.size()) / blocks; }
    const uint8_t* block(int i) const { return samples.data() + size_t(i * blockLength()); }
};

void run(CaptureFeed& feed, const Capture& c, const std::function<void(int)>& beforeBlock = {})
{
    feed.busDecoder().setSampleRate(Rate);
    feed.newStream(c.blockLength());
    for (int i = 0; i < c.blocks; ++i) {
        if (beforeBlock) {
            beforeBlock(i);
        }
        const std::vector<StreamGap>& gaps =
            size_t(i) < c.gaps.size() ? c.gaps[size_t(i)] : FeedBlock::noGaps();
        feed.block(c.block(i), c.blockLength(), gaps, 0, 1, 1.0);
    }
    feed.finish();
}

} // namespace

Q_DECLARE_METATYPE(StreamGap)

class TestFeed : public QObject
{
    Q_OBJECT
private slots:
    void consumersTakeTheSameBlocks_data();
    void consumersTakeTheSameBlocks();
    void aGapInsideABlockCutsItThere();
    void lossesHaveOneCount();
    void aConsumerAddedMidCaptureJoinsCleanly_data();
    void aConsumerAddedMidCaptureJoinsCleanly();
    void theFirstSampleClock();
    void everyRunFinishesOnce();
    void aRemovedConsumerTakesNoMore();
};

void TestFeed::consumersTakeTheSameBlocks_data()
{
    QTest::addColumn<StreamGap>("gap");
    const int length = int(traffic(9).size()) / 3;
    StreamGap none;
    none.offset = -1; // no gap at all
    QTest::newRow("no gap") << none;
    StreamGap exact;
    exact.exact = true;
    exact.samples = 1234;
    exact.offset = length / 2;
    QTest::newRow("probe's count inside a block") << exact;
    StreamGap delay;
    delay.hostDelayMs = 3.25;
    delay.offset = length / 3;
    QTest::newRow("host delay inside a block") << delay;
    StreamGap front = exact;
    front.offset = 0;
    QTest::newRow("before the block's first sample") << front;
    StreamGap span;
    span.exact = true;
    span.span = true;
    span.samples = 777;
    span.offset = length * 2 / 3;
    span.withheld = length / 3;
    span.fromS = 0.1;
    span.toS = 0.2;
    QTest::newRow("span of unknown places") << span;
}

// Two consumers and the last one take each block in that order, and what
// they take is the byte decoder's text and the event decoder's events of the
// same pieces.
void TestFeed::consumersTakeTheSameBlocks()
{
    QFETCH(StreamGap, gap);
    Capture c;
    c.samples = traffic(9);
    if (gap.offset >= 0) {
        c.gaps = {{}, {gap}, {}};
    }
    std::vector<const Recorder*> order;
    Recorder first(/*events=*/true, &order);
    Recorder second(/*events=*/false, &order);
    Recorder last(/*events=*/false, &order);
    CaptureFeed feed;
    feed.addConsumer(&first);
    feed.addConsumer(&second);
    feed.setLastConsumer(&last);
    run(feed, c);

    QCOMPARE(order.size(), size_t(3 * c.blocks));
    for (size_t i = 0; i < order.size(); i += 3) {
        QVERIFY(order[i] == &first && order[i + 1] == &second && order[i + 2] == &last);
    }
    // The reference: each decoder alone, walking the same pieces.
    BlockDecoder text;
    text.busDecoder().setSampleRate(Rate);
    text.newStream(c.blockLength());
    EventDecoder events(Rate);
    events.reset();
    std::vector<TransferEvent> expected;
    for (int i = 0; i < c.blocks; ++i) {
        const std::vector<StreamGap> gaps =
            size_t(i) < c.gaps.size() ? c.gaps[size_t(i)] : std::vector<StreamGap>{};
        std::string blockText;
        text.decode(c.block(i), c.blockLength(), gaps, 0, 1, blockText);
        std::vector<TransferEvent> blockEvents;
        forEachPiece(
            c.blockLength(), gaps,
            [&](int from, int to) {
                events.decode(c.block(i) + from, size_t(to - from), 0, 1, blockEvents);
            },
            [&](const StreamGap& g, int held) { events.gap(g, held, Rate, blockEvents); });
        for (const Recorder* r : {&first, &second, &last}) {
            const Taken& t = r->blocks[size_t(i)];
            QCOMPARE(t.text, blockText);
            QCOMPARE(t.length, c.blockLength());
            QCOMPARE(t.gaps.size(), gaps.size());
            QCOMPARE(t.newStream, i == 0);
            QCOMPARE(t.position, events.position());
            QCOMPARE(t.begin, i == 0 ? uint64_t(0) : r->blocks[size_t(i) - 1].position);
            QCOMPARE(t.lostSamples, text.losses().samples);
        }
        QVERIFY(sameEvents(first.blocks[size_t(i)].events, blockEvents));
        // One value for all: a consumer that wants no events takes the
        // block with those another one asked for.
        QVERIFY(sameEvents(second.blocks[size_t(i)].events, blockEvents));
        expected.insert(expected.end(), blockEvents.begin(), blockEvents.end());
    }
    events.finish(expected);
    QVERIFY(sameEvents(first.allEvents(), expected));
    QVERIFY(!first.blocks[0].text.empty());
}

// A gap in the middle of a transfer: the text breaks off there with the
// loss line, the events have the Lost event at the gap's place and no byte
// across it, and the stream's position takes the lost samples.
void TestFeed::aGapInsideABlockCutsItThere()
{
    Capture c;
    c.samples = traffic(9);
    const int length = c.blockLength();
    StreamGap gap;
    gap.exact = true;
    gap.samples = 5000;
    gap.offset = length / 2;
    c.gaps = {{}, {gap}, {}};
    Recorder r(/*events=*/true);
    CaptureFeed feed;
    feed.addConsumer(&r);
    run(feed, c);

    const Taken& cut = r.blocks[1];
    QVERIFY2(cut.text.find("\n5000 samples lost\n") != std::string::npos ||
                 cut.text.rfind("5000 samples lost\n", 0) == 0,
             cut.text.c_str());
    const uint64_t at = uint64_t(length) + uint64_t(gap.offset);
    int lost = 0;
    for (const TransferEvent& e : r.allEvents()) {
        if (e.kind == EventKind::Lost) {
            ++lost;
            QCOMPARE(e.sample, at);
            QCOMPARE(e.count, gap.samples);
            QVERIFY(e.flags & event::Exact);
        } else if (e.kind == EventKind::Address || e.kind == EventKind::Data) {
            // A byte starts and ends on one side of the gap.
            QVERIFY2(e.sample < at || e.sample >= at + gap.samples,
                     qPrintable(QString::number(e.sample)));
        }
    }
    QCOMPARE(lost, 1);
    QCOMPARE(cut.position, uint64_t(2 * length) + gap.samples);
    QCOMPARE(r.blocks[2].begin, cut.position);
    QCOMPARE(r.finalPosition, uint64_t(3 * length) + gap.samples);
}

// Exact counts and the host's estimates add up to one figure in samples;
// the Lost events and the statistics say the same; a span that goes on is
// counted once, where it ends.
void TestFeed::lossesHaveOneCount()
{
    Capture c;
    c.samples = traffic(12);
    c.blocks = 4;
    const int length = c.blockLength();
    StreamGap exact;
    exact.exact = true;
    exact.samples = 500;
    exact.offset = length / 4;
    StreamGap delay;
    delay.hostDelayMs = 2.5;
    delay.offset = length / 2;
    StreamGap goesOn;
    goesOn.exact = true;
    goesOn.span = true;
    goesOn.goesOn = true;
    goesOn.offset = length;
    goesOn.withheld = length / 4;
    StreamGap ends = goesOn;
    ends.goesOn = false;
    ends.samples = 300;
    ends.offset = length / 8;
    ends.withheld = length / 8;
    c.gaps = {{exact}, {delay, goesOn}, {ends}, {}};
    Recorder r(/*events=*/true);
    CaptureFeed feed;
    feed.addConsumer(&r);
    run(feed, c);

    const uint64_t estimate = uint64_t(std::llround(2.5e-3 * Rate));
    QCOMPARE(delay.lostSamples(Rate), estimate);
    QCOMPARE(r.blocks[0].lostSamples, uint64_t(500));
    QCOMPARE(r.blocks[1].lostSamples, 500 + estimate);
    QCOMPARE(r.blocks[1].lostEstimated, estimate);
    // The span that goes on is counted with its end.
    QCOMPARE(r.blocks[2].lostSamples, 500 + estimate + 300);
    const LossCount& losses = feed.losses();
    QCOMPARE(losses.samples, 800 + estimate);
    QCOMPARE(losses.exact(), uint64_t(800));
    QCOMPARE(losses.estimated, estimate);
    QCOMPARE(losses.places, uint64_t(1));

    uint64_t lostInEvents = 0;
    BusStats stats(Rate);
    const std::vector<TransferEvent> all = r.allEvents();
    for (const TransferEvent& e : all) {
        if (e.kind == EventKind::Lost) {
            lostInEvents += e.count;
        }
    }
    stats.add(all.data(), all.size());
    QCOMPARE(lostInEvents, losses.samples);
    QCOMPARE(stats.samplesLost(), losses.exact());
    QCOMPARE(stats.samplesMaybeLost(), losses.estimated);
}

void TestFeed::aConsumerAddedMidCaptureJoinsCleanly_data()
{
    QTest::addColumn<bool>("othersWantEvents");
    QTest::newRow("events decoded from the start") << true;
    QTest::newRow("events decoded from the join") << false;
}

// A consumer added before the third block takes the blocks from there on,
// the same as the others; its events count from the capture's start, and
// from the first transfer it sees whole they are the reference's.
void TestFeed::aConsumerAddedMidCaptureJoinsCleanly()
{
    QFETCH(bool, othersWantEvents);
    Capture c;
    c.samples = traffic(20);
    c.blocks = 5;
    StreamGap exact;
    exact.exact = true;
    exact.samples = 4321;
    exact.offset = c.blockLength() / 3;
    c.gaps = {{exact}};
    Recorder early(othersWantEvents);
    Recorder late(/*events=*/true);
    Recorder reference(/*events=*/true);
    CaptureFeed feed;
    feed.addConsumer(&early);
    run(feed, c, [&](int i) {
        if (i == 2) {
            feed.addConsumer(&late);
        }
    });
    CaptureFeed referenceFeed;
    referenceFeed.addConsumer(&reference);
    run(referenceFeed, c);

    QCOMPARE(late.blocks.size(), size_t(c.blocks - 2));
    QCOMPARE(late.finishes, 1);
    for (size_t i = 0; i < late.blocks.size(); ++i) {
        const Taken& l = late.blocks[i];
        const Taken& e = early.blocks[i + 2];
        QVERIFY(!l.newStream);
        QCOMPARE(l.text, e.text);
        QCOMPARE(l.begin, e.begin);
        QCOMPARE(l.position, e.position);
        QCOMPARE(l.startNs, e.startNs);
        QCOMPARE(l.lostSamples, e.lostSamples);
        QVERIFY(sameEvents(l.events, e.events));
    }
    // Before it joined, events were decoded only where they were wanted.
    for (size_t i = 0; i < 2; ++i) {
        QCOMPARE(early.blocks[i].events.empty(), !othersWantEvents);
    }
    // From the first stop it sees on, the events are the reference's, at
    // the same sample indexes.
    const std::vector<TransferEvent> joined = late.allEvents();
    const std::vector<TransferEvent> whole = reference.allEvents();
    size_t from = 0;
    while (from < joined.size() && joined[from].kind != EventKind::Stop) {
        ++from;
    }
    QVERIFY(from < joined.size());
    QVERIFY(joined[0].sample >= late.blocks[0].begin);
    size_t at = 0;
    while (at < whole.size() &&
           !(whole[at].kind == EventKind::Stop && whole[at].sample == joined[from].sample)) {
        ++at;
    }
    QVERIFY(at < whole.size());
    QVERIFY(sameEvents(std::vector<TransferEvent>(joined.begin() + long(from), joined.end()),
                       std::vector<TransferEvent>(whole.begin() + long(at), whole.end())));
}

// A block's first sample is its length of bus time before it arrived; the
// capture's is its first block's, an empty one included; only the first
// block with samples is newStream.
void TestFeed::theFirstSampleClock()
{
    int64_t now = 5'000'000'000;
    CaptureFeed feed;
    feed.setClock([&now] { return now; });
    Recorder r(/*events=*/false);
    feed.addConsumer(&r);
    feed.busDecoder().setSampleRate(Rate);
    feed.newStream(1000);
    const std::vector<uint8_t> samples(923, 0xFF);
    feed.block(samples.data(), 0, FeedBlock::noGaps(), 0, 1, 0);
    now += 1'000'000'000;
    feed.block(samples.data(), int(samples.size()), FeedBlock::noGaps(), 0, 1, 0);
    now += 1'000'000'000;
    feed.block(samples.data(), int(samples.size()), FeedBlock::noGaps(), 0, 1, 0);
    feed.finish();
    QCOMPARE(r.blocks.size(), size_t(3));
    const int64_t span = int64_t(923 * 1e9 / Rate);
    QCOMPARE(r.blocks[0].firstNs, int64_t(5'000'000'000));
    QCOMPARE(r.blocks[1].firstNs, 6'000'000'000 - span);
    QCOMPARE(r.blocks[2].firstNs, 7'000'000'000 - span);
    for (const Taken& t : r.blocks) {
        QCOMPARE(t.startNs, int64_t(5'000'000'000));
    }
    QVERIFY(!r.blocks[0].newStream);
    QVERIFY(r.blocks[1].newStream);
    QVERIFY(!r.blocks[2].newStream);
}

// Every run ends with one finish() to each consumer: a capture cut inside a
// transfer closes it there; a run that never streamed has nothing to close.
void TestFeed::everyRunFinishesOnce()
{
    Capture c;
    c.samples = traffic(6);
    // The capture ends inside the last transfer.
    c.samples.resize(c.samples.size() - size_t(c.samples.size() / 30));
    c.blocks = 2;
    Recorder r(/*events=*/true);
    Recorder last(/*events=*/false);
    CaptureFeed feed;
    feed.addConsumer(&r);
    feed.setLastConsumer(&last);
    run(feed, c);
    QCOMPARE(r.finishes, 1);
    QCOMPARE(last.finishes, 1);
    QVERIFY(!r.finalEvents.empty());
    QCOMPARE(r.finalEvents.back().kind, EventKind::PartialEnd);
    QCOMPARE(r.finalPosition, r.blocks.back().position);

    // A run that failed before the probe streamed.
    feed.finish();
    QCOMPARE(r.finishes, 2);
    QVERIFY(r.finalEvents.empty());
}

void TestFeed::aRemovedConsumerTakesNoMore()
{
    Capture c;
    c.samples = traffic(6);
    Recorder stays(/*events=*/false);
    Recorder leaves(/*events=*/true);
    CaptureFeed feed;
    feed.addConsumer(&stays);
    feed.addConsumer(&leaves);
    feed.addConsumer(&leaves); // once only
    run(feed, c, [&](int i) {
        if (i == 1) {
            feed.removeConsumer(&leaves);
        }
    });
    QCOMPARE(stays.blocks.size(), size_t(c.blocks));
    QCOMPARE(leaves.blocks.size(), size_t(1));
    QCOMPARE(leaves.finishes, 0);
    QVERIFY(sameEvents(stays.blocks[0].events, leaves.blocks[0].events));
}

QTEST_GUILESS_MAIN(TestFeed)
#include "tst_feed.moc"
