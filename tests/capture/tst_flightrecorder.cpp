// The flight recorder on hand-made feed blocks: each snapshot is exactly the
// samples received from `pre` before its hit to `post` after it, also across
// block boundaries and gaps; the edges (a hit before `pre` of samples exists,
// a capture that ends inside `post`, a hit inside a gap), merged spans,
// hold-off, the limit and the stop; every hit once; the ring bounded.
#include <QtTest>

#include <algorithm>

#include "CaptureFeed.h"
#include "FlightRecorder.h"
#include "TrafficSource.h"
#include "TriggerCondition.h"

using namespace morvek;

namespace {

// 1 MS/s: a microsecond a sample. Blocks of 1000 samples.
constexpr double Rate = 1e6;
constexpr int BlockLength = 1000;

struct Gap
{
    int block;
    int offset;
    uint64_t lost;
};

struct Expected
{
    uint64_t rawBegin;
    uint64_t rawEnd;
    uint64_t streamBegin;
    uint32_t hits;
    bool shortBefore;
    bool shortAfter;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Gap>)
Q_DECLARE_METATYPE(std::vector<uint64_t>)
Q_DECLARE_METATYPE(std::vector<Expected>)

namespace {

class Record : public FlightRecorder::Sink
{
public:
    std::vector<uint64_t> hits;
    std::vector<FlightSnapshot> snapshots;
    int stopBlock = -1;
    int block = 0;
    bool full = false;

    void hit(const TriggerHit& h, const std::string&, int64_t) override
    {
        hits.push_back(h.sample);
    }
    void snapshot(FlightSnapshot&& s) override { snapshots.push_back(std::move(s)); }
    void snapshotsFull() override { full = true; }
    void stop() override
    {
        if (stopBlock < 0) {
            stopBlock = block;
        }
    }
};

TriggerCondition condition(const char* text)
{
    TriggerCondition c;
    TriggerError e;
    if (!parseTriggerCondition(text, c, e)) {
        qFatal("bad condition %s", text);
    }
    return c;
}

} // namespace

class TestFlightRecorder : public QObject
{
    Q_OBJECT

private slots:
    void snapshots_data();
    void snapshots();
    void ringIsBounded();
    void decodedTrafficWithGaps();
};

void TestFlightRecorder::snapshots_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<std::vector<Gap>>("gaps");
    // NACKed addresses at these stream samples (lost samples counted).
    QTest::addColumn<std::vector<uint64_t>>("nacks");
    QTest::addColumn<double>("holdoffUs");
    QTest::addColumn<int>("maxSnapshots");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<std::vector<Expected>>("expected");
    QTest::addColumn<int>("stopBlock");

    // pre 100 samples, post 50 throughout.
    QTest::newRow("inside a block")
        << 3 << std::vector<Gap>{} << std::vector<uint64_t>{1500} << 0.0 << 0 << false
        << std::vector<Expected>{{1400, 1550, 1400, 1, false, false}} << -1;
    QTest::newRow("across a block boundary")
        << 3 << std::vector<Gap>{} << std::vector<uint64_t>{995, 2040} << 0.0 << 0 << false
        << std::vector<Expected>{{895, 1045, 895, 1, false, false},
                                 {1940, 2090, 1940, 1, false, false}}
        << -1;
    QTest::newRow("before pre of samples exists")
        << 2 << std::vector<Gap>{} << std::vector<uint64_t>{30} << 0.0 << 0 << false
        << std::vector<Expected>{{0, 80, 0, 1, true, false}} << -1;
    QTest::newRow("capture ends within post")
        << 3 << std::vector<Gap>{} << std::vector<uint64_t>{2980} << 0.0 << 0 << false
        << std::vector<Expected>{{2880, 3000, 2880, 1, false, true}} << -1;
    // 200 samples lost at raw 1500 (stream 1500..1700): a NACK after the gap
    // at stream 1760 is raw 1560, and its span runs back across the gap into
    // the gap's own (lost) hit's.
    QTest::newRow("span across a gap")
        << 3 << std::vector<Gap>{{1, 500, 200}} << std::vector<uint64_t>{1760} << 0.0 << 0 << false
        << std::vector<Expected>{{1400, 1610, 1400, 2, false, false}} << -1;
    // The gap's own hit (lost) is where the stream resumes.
    QTest::newRow("hit inside a gap")
        << 3 << std::vector<Gap>{{1, 500, 200}} << std::vector<uint64_t>{} << 0.0 << 0 << false
        << std::vector<Expected>{{1400, 1550, 1400, 1, false, false}} << -1;
    QTest::newRow("overlapping spans merge")
        << 3 << std::vector<Gap>{} << std::vector<uint64_t>{1000, 1120, 1260} << 0.0 << 0 << false
        << std::vector<Expected>{{900, 1310, 900, 3, false, false}} << -1;
    QTest::newRow("apart spans stay apart")
        << 3 << std::vector<Gap>{} << std::vector<uint64_t>{1000, 1151} << 0.0 << 0 << false
        << std::vector<Expected>{{900, 1050, 900, 1, false, false},
                                 {1051, 1201, 1051, 1, false, false}}
        << -1;
    QTest::newRow("hold-off") << 3 << std::vector<Gap>{}
                              << std::vector<uint64_t>{1000, 1120, 1400, 1600} << 500.0 << 0
                              << false
                              << std::vector<Expected>{{900, 1050, 900, 1, false, false},
                                                       {1500, 1650, 1500, 1, false, false}}
                              << -1;
    QTest::newRow("max snapshots")
        << 4 << std::vector<Gap>{} << std::vector<uint64_t>{500, 1500, 2500} << 0.0 << 2 << false
        << std::vector<Expected>{{400, 550, 400, 1, false, false},
                                 {1400, 1550, 1400, 1, false, false}}
        << -1;
    // The stop comes post (50) after the first hit, in the block holding
    // 2010; the second hit, inside post, is listed and moves neither it nor
    // the snapshot's end, nor does a third begin one.
    QTest::newRow("stop") << 4 << std::vector<Gap>{} << std::vector<uint64_t>{1960, 1990, 2500}
                          << 0.0 << 0 << true
                          << std::vector<Expected>{{1860, 2010, 1860, 1, false, false}} << 2;
}

void TestFlightRecorder::snapshots()
{
    QFETCH(int, blocks);
    QFETCH(std::vector<Gap>, gaps);
    QFETCH(std::vector<uint64_t>, nacks);
    QFETCH(double, holdoffUs);
    QFETCH(int, maxSnapshots);
    QFETCH(bool, stop);
    QFETCH(std::vector<Expected>, expected);
    QFETCH(int, stopBlock);

    FlightRecorderOptions options;
    options.conditions = {condition("nack"), condition("lost")};
    options.preSeconds = 100e-6;
    options.postSeconds = 50e-6;
    options.snapshots = true;
    options.holdoffSeconds = holdoffUs * 1e-6;
    options.maxSnapshots = uint32_t(maxSnapshots);
    options.stop = stop;
    Record record;
    FlightRecorder recorder(options, record);

    // The whole capture as a raw file would hold it: every sample a value
    // of its own place.
    std::vector<uint8_t> whole(size_t(blocks) * BlockLength);
    for (size_t i = 0; i < whole.size(); ++i) {
        whole[i] = uint8_t(i * 7 + i / 251);
    }
    std::vector<uint64_t> expectedHits;
    uint64_t stream = 0;
    for (int b = 0; b < blocks; ++b) {
        record.block = b;
        FeedBlock block;
        block.samples = whole.data() + size_t(b) * BlockLength;
        block.length = BlockLength;
        block.sampleRate = Rate;
        block.begin = stream;
        std::vector<StreamGap> blockGaps;
        std::vector<TransferEvent> events;
        uint64_t lostBefore = 0; // in this block, before the sample at hand
        auto streamAt = [&](int offset) { return block.begin + uint64_t(offset) + lostBefore; };
        int done = 0;
        auto eventsUpTo = [&](uint64_t end) {
            for (const uint64_t n : nacks) {
                if (n >= streamAt(done) && n < end) {
                    TransferEvent start;
                    start.kind = EventKind::Start;
                    start.sample = n - 10;
                    TransferEvent address;
                    address.kind = EventKind::Address;
                    address.sample = n;
                    address.address = 0x50;
                    address.value = 0xA0;
                    address.flags = event::Nack;
                    TransferEvent stopEvent;
                    stopEvent.kind = EventKind::Stop;
                    stopEvent.sample = n + 5;
                    events.insert(events.end(), {start, address, stopEvent});
                    expectedHits.push_back(n);
                }
            }
        };
        for (const Gap& g : gaps) {
            if (g.block != b) {
                continue;
            }
            eventsUpTo(streamAt(g.offset));
            done = g.offset;
            StreamGap gap;
            gap.offset = g.offset;
            gap.exact = true;
            gap.samples = g.lost;
            blockGaps.push_back(gap);
            TransferEvent lost;
            lost.kind = EventKind::Lost;
            lost.sample = streamAt(g.offset);
            lost.count = g.lost;
            lost.flags = event::Exact;
            events.push_back(lost);
            expectedHits.push_back(lost.sample);
            lostBefore += g.lost;
        }
        eventsUpTo(streamAt(BlockLength));
        stream = streamAt(BlockLength);
        block.position = stream;
        block.gaps_ = &blockGaps;
        block.events_ = &events;
        recorder.block(block);
    }
    FeedBlock last;
    last.sampleRate = Rate;
    last.begin = last.position = stream;
    recorder.finish(last);

    QCOMPARE(record.hits, expectedHits);
    QCOMPARE(record.snapshots.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const FlightSnapshot& s = record.snapshots[i];
        const Expected& e = expected[i];
        QCOMPARE(s.rawBegin, e.rawBegin);
        QCOMPARE(s.rawBegin + s.samples.size(), e.rawEnd);
        QCOMPARE(s.streamBegin, e.streamBegin);
        QCOMPARE(s.hits, e.hits);
        QCOMPARE(s.shortBefore, e.shortBefore);
        QCOMPARE(s.shortAfter, e.shortAfter);
        QCOMPARE(s.sampleRate, Rate);
        QVERIFY(std::equal(s.samples.begin(), s.samples.end(), whole.begin() + long(e.rawBegin)));
    }
    QCOMPARE(record.stopBlock, stopBlock);
    QCOMPARE(record.full, maxSnapshots > 0 && nacks.size() > size_t(maxSnapshots));
}

void TestFlightRecorder::ringIsBounded()
{
    // An hour of 0.1 s blocks at 1 MS/s, a NACK every five seconds, as
    // fast as they can be fed: every hit listed, --max-snapshots of them
    // taken, and the ring never more than `pre` and two blocks beside the
    // snapshot it builds.
    constexpr int Length = 100000;
    constexpr int Blocks = 36000;
    FlightRecorderOptions options;
    options.conditions = {condition("nack")};
    options.preSeconds = 1.0;
    options.postSeconds = 0.5;
    options.snapshots = true;
    options.maxSnapshots = 3;
    Record record;
    FlightRecorder recorder(options, record);
    std::vector<uint8_t> samples(Length, 0xFF);
    std::vector<TransferEvent> none;
    std::vector<TransferEvent> nack(1);
    nack[0].kind = EventKind::Address;
    nack[0].address = 0x50;
    nack[0].value = 0xA0;
    nack[0].flags = event::Nack;
    uint64_t stream = 0;
    size_t snapshotBytes = 0;
    for (int b = 0; b < Blocks; ++b) {
        FeedBlock block;
        block.samples = samples.data();
        block.length = Length;
        block.sampleRate = Rate;
        block.begin = stream;
        stream += Length;
        block.position = stream;
        nack[0].sample = block.begin + Length / 2;
        block.events_ = b % 50 == 25 ? &nack : &none;
        recorder.block(block);
    }
    for (const FlightSnapshot& s : record.snapshots) {
        snapshotBytes += s.samples.size();
    }
    QCOMPARE(record.hits.size(), size_t(Blocks / 50));
    QCOMPARE(record.snapshots.size(), size_t(3));
    QVERIFY(record.full);
    QCOMPARE(snapshotBytes, size_t(3 * 1500000));
    const size_t span = size_t((options.preSeconds + options.postSeconds) * Rate);
    QVERIFY2(recorder.ringPeak() <=
                 FlightRecorder::ringBound(options.preSeconds, Rate, Length) + span,
             qPrintable(QString::number(recorder.ringPeak())));
}

void TestFlightRecorder::decodedTrafficWithGaps()
{
    // A busy 1 MHz bus at 24 MS/s through a real capture feed, once whole
    // in blocks of the probe's size and once in blocks of odd sizes with
    // samples cut out at three places (exact gaps, as the waveform engine
    // reports them). Away from the gaps every NACK is the same hit at the
    // same sample, none twice; each gap is one `lost` hit; and each
    // snapshot is exactly the samples received around its hit.
    constexpr double Rate24 = 24e6;
    constexpr uint64_t Period = 2; // 48 MHz ticks a sample
    constexpr size_t Total = 2400000;
    sim::TrafficOptions traffic;
    traffic.speed = sim::I2cSpeed::FastPlus;
    traffic.saturated = true;
    sim::TrafficSource source(traffic);
    std::vector<uint8_t> samples(Total);
    source.sampleTicks48(0, Period, Total, samples.data());

    FlightRecorderOptions options;
    options.conditions = {condition("nack=addr"), condition("lost")};
    options.preSeconds = 100e-6;
    options.postSeconds = 50e-6;
    options.snapshots = true;
    options.holdoffSeconds = 3e-3;
    struct Cut
    {
        size_t at;
        size_t length;
    };
    const std::vector<Cut> cuts{{300001, 7000}, {1000000, 20000}, {1777777, 333}};

    // Runs the feed; the received samples and the sizes of the blocks.
    auto run = [&](bool withGaps, Record& record, std::vector<uint8_t>& received) {
        FlightRecorder recorder(options, record);
        CaptureFeed feed;
        feed.setClock([] { return int64_t(0); });
        feed.busDecoder().setSampleRate(Rate24);
        feed.addConsumer(&recorder);
        feed.newStream(probe::BlockSize);
        size_t at = 0;
        size_t cut = 0;
        uint32_t step = 1;
        while (at < Total) {
            size_t length = withGaps ? 1000 + (step * 7919u) % 60000 : probe::BlockSize;
            ++step;
            length = std::min(length, Total - at);
            std::vector<uint8_t> block;
            std::vector<StreamGap> gaps;
            size_t end = at + length;
            for (size_t i = at; i < end; ++i) {
                if (withGaps && cut < cuts.size() && i == cuts[cut].at) {
                    StreamGap gap;
                    gap.offset = int(block.size());
                    gap.exact = true;
                    gap.samples = cuts[cut].length;
                    gaps.push_back(gap);
                    i += cuts[cut].length - 1;
                    end = std::min(Total, end + cuts[cut].length);
                    ++cut;
                    continue;
                }
                block.push_back(samples[i]);
            }
            received.insert(received.end(), block.begin(), block.end());
            feed.block(block.data(), int(block.size()), gaps, 0, 1, 0);
            at = end;
        }
        feed.finish();
        feed.removeConsumer(&recorder);
    };
    Record whole;
    std::vector<uint8_t> all;
    run(false, whole, all);
    Record cut;
    std::vector<uint8_t> received;
    run(true, cut, received);
    QCOMPARE(all.size(), Total);
    QVERIFY(whole.hits.size() > 100);

    // None twice.
    std::vector<uint64_t> sorted = cut.hits;
    std::sort(sorted.begin(), sorted.end());
    QVERIFY(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    // Away from the gaps (a message is at most a few thousand samples),
    // the same hits; at each gap one more, its `lost`.
    auto nearGap = [&](uint64_t s) {
        return std::any_of(cuts.begin(), cuts.end(), [&](const Cut& c) {
            return s + 20000 > c.at && s < c.at + c.length + 20000;
        });
    };
    std::vector<uint64_t> expected, got;
    for (const uint64_t h : whole.hits) {
        if (!nearGap(h)) {
            expected.push_back(h);
        }
    }
    size_t lost = 0;
    for (const uint64_t h : cut.hits) {
        const bool isGap =
            std::any_of(cuts.begin(), cuts.end(), [&](const Cut& c) { return h == c.at; });
        lost += isGap ? 1 : 0;
        if (!nearGap(h)) {
            got.push_back(h);
        }
    }
    QCOMPARE(got, expected);
    QCOMPARE(lost, cuts.size());

    // Each snapshot: the received samples from pre before its hit's place
    // (the first sample after the samples cut before it) to post after.
    auto receivedIndex = [&](uint64_t s) {
        uint64_t before = 0;
        for (const Cut& c : cuts) {
            if (s >= c.at + c.length) {
                before += c.length;
            } else if (s >= c.at) {
                return c.at - before;
            }
        }
        return s - before;
    };
    const uint64_t pre = 2400, post = 1200;
    QVERIFY(cut.snapshots.size() > 10);
    for (const FlightSnapshot& s : cut.snapshots) {
        const uint64_t at = receivedIndex(s.hit.sample);
        QCOMPARE(s.rawBegin, at - std::min(at, pre));
        if (s.hits == 1 && !s.shortAfter) {
            QCOMPARE(s.rawBegin + s.samples.size(), at + post);
        }
        QVERIFY(
            std::equal(s.samples.begin(), s.samples.end(), received.begin() + long(s.rawBegin)));
    }
}

QTEST_APPLESS_MAIN(TestFlightRecorder)
#include "tst_flightrecorder.moc"
