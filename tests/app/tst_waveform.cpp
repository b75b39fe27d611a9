// The waveform of the captures in the log: the samples the window keeps for
// it (with their gaps in place), and the view drawn offscreen into an image.
#include <QtTest>

#include <cstdint>
#include <vector>

#include "CaptureFeed.h"
#include "SampleStore.h"
#include "StreamGap.h"
#include "WindowSamples.h"

class TestWaveform : public QObject
{
    Q_OBJECT
private slots:
    void gapsAreKeptAtTheirPlaces();
};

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

QTEST_MAIN(TestWaveform)
#include "tst_waveform.moc"
