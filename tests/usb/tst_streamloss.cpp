// Samples lost on the way from the probe to the log: the waveform image's
// records turned into exact gaps at their place, the capture thread's loss
// lines and decoder restarts, and the emulated probe's own count of what it
// dropped as the measure of both.
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <array>
#include <mutex>

#include "BlockDecoder.h"
#include "CaptureRig.h"
#include "Fx2Chip.h"
#include "Gpif.h"
#include "GpifLossTracker.h"
#include "PortSource.h"
#include "ProbeSession.h"

Q_DECLARE_METATYPE(morvek::StreamGap)

using namespace morvek;
using namespace morvek::test;

namespace {

constexpr uint16_t Periods24M = 2;

// Port B counts sample slots: the stream steps by one, and by the lost count
// plus one across a gap.
class CounterSource : public sim::PortSource
{
public:
    explicit CounterSource(uint64_t periods) : periods_(periods) {}
    uint8_t levelsAt(uint64_t cycle) override { return levelsAtTick48(cycle * 4); }
    uint8_t levelsAtTick48(uint64_t tick) override { return static_cast<uint8_t>(tick / periods_); }
    uint64_t nextChangeTick48(uint64_t tick) override { return (tick / periods_ + 1) * periods_; }

private:
    uint64_t periods_;
};

// Saturated 1 MHz traffic, for captures at 24 MS/s.
SimProbeOptions busyBus()
{
    SimProbeOptions options;
    options.traffic = SimTraffic::Saturated;
    options.i2cSpeed = sim::I2cSpeed::FastPlus;
    return options;
}

// A status answer as the waveform image gives it.
struct Record
{
    uint16_t number = 0;
    uint64_t ticks = 0;
    uint32_t loopsBefore = 0;
    uint32_t loops = 0;
};
std::array<uint8_t, probe::GpifStatusSize> statusAnswer(uint16_t opened, bool holding,
                                                        const std::vector<Record>& records)
{
    std::array<uint8_t, probe::GpifStatusSize> s{};
    const auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    s[0] = static_cast<uint8_t>(opened);
    s[1] = static_cast<uint8_t>(opened >> 8);
    s[2] = probe::GpifLossRingSize;
    s[3] = probe::GpifStatusStreaming | (holding ? probe::GpifStatusHolding : 0);
    uint32_t total = 0;
    for (const Record& r : records) {
        uint8_t* p = s.data() + probe::GpifStatusHeaderSize +
                     (r.number % probe::GpifLossRingSize) * probe::GpifLossRecordSize;
        put32(p, static_cast<uint32_t>(r.ticks));
        p[4] = static_cast<uint8_t>(r.ticks >> 32);
        p[5] = static_cast<uint8_t>(r.ticks >> 40);
        p[6] = static_cast<uint8_t>(r.number);
        p[7] = static_cast<uint8_t>(r.number >> 8);
        put32(p + 8, r.loopsBefore);
        put32(p + 12, r.loops);
        total = std::max(total, r.loopsBefore + r.loops);
    }
    put32(s.data() + 4, total);
    return s;
}

// Timer ticks at which the grid at N = 2 had produced `samples` samples.
uint64_t ticksAt(uint64_t samples)
{
    return samples * Periods24M / probe::GpifCyclesPerTimerTick;
}

uint64_t lostAt24M(uint64_t loops)
{
    return probe::gpifLostSamples(loops, Periods24M);
}

struct LossLine
{
    qsizetype at = 0;  // where it begins in the text
    qsizetype end = 0; // after its line feed
    uint64_t samples = 0;
};
QList<LossLine> lossLines(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^(\\d+) samples? lost\\n"),
                                       QRegularExpression::MultilineOption);
    QList<LossLine> lines;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        lines << LossLine{m.capturedStart(), m.capturedEnd(), m.captured(1).toULongLong()};
    }
    return lines;
}

// The text up to a gap: whole transfers, then at most one that the gap broke
// off, which must be the beginning of the transfer that was on the bus.
QString checkBeforeGap(const QString& before, const sim::TrafficSource& traffic)
{
    const qsizetype lastStop = before.lastIndexOf(QLatin1String(";\n"));
    if (lastStop < 0) {
        return QStringLiteral("no whole transfer before the gap");
    }
    if (const QString bad = mismatchWithTraffic(before.left(lastStop + 2), traffic, 20);
        !bad.isEmpty()) {
        return bad;
    }
    QString broken = before.mid(lastStop + 2);
    if (broken.isEmpty()) {
        return {};
    }
    if (!broken.endsWith('\n') || broken.count('\n') != 1) {
        return QStringLiteral("the broken-off transfer is '%1'").arg(broken);
    }
    broken.chop(1);
    for (const sim::Transfer& t : traffic.completed()) {
        if (QString::fromStdString(t.text).startsWith(broken)) {
            return {};
        }
    }
    return QStringLiteral("the broken-off '%1' was never sent").arg(broken);
}

} // namespace

class TestStreamLoss : public QObject
{
    Q_OBJECT

private slots:
    // The records to gaps, from hand-made status answers ----------------------

    // A gap falls at the packet the firmware reached before its hold; the
    // ring of reads fills ahead of the block in hand, so it may belong to a
    // later block, where it waits.
    void recordWaitsForItsBlock()
    {
        GpifLossTracker tracker(Periods24M);
        const uint64_t place = 390 * probe::PacketSize; // packets delivered before it
        const auto s = statusAnswer(1, false, {{0, ticksAt(place + 100), 0, 10}});
        tracker.takeStatus(s.data());
        std::vector<StreamGap> gaps;
        tracker.takeBlock(92160, gaps);
        tracker.takeBlock(92160, gaps);
        QCOMPARE(gaps.size(), size_t(0));
        tracker.takeBlock(92160, gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QCOMPARE(gaps[0].offset, int(place - 2 * 92160));
        QVERIFY(gaps[0].exact);
        QCOMPARE(gaps[0].samples, lostAt24M(10));
        QCOMPARE(tracker.samplesLost(), lostAt24M(10));
        // Taken once only.
        tracker.takeStatus(s.data());
        tracker.takeBlock(92160, gaps);
        QCOMPARE(gaps.size(), size_t(1));
    }

    // The newest record still grows when its place comes: it goes out with
    // the loops so far, and what it grew by at the start of a later block.
    void growingRecordIsCompletedLater()
    {
        GpifLossTracker tracker(Periods24M);
        std::vector<StreamGap> gaps;
        auto s = statusAnswer(1, true, {{0, ticksAt(1024 + 7), 0, 5}});
        tracker.takeStatus(s.data());
        QVERIFY(tracker.growingBefore(4096));
        tracker.takeBlock(4096, gaps);
        s = statusAnswer(1, false, {{0, ticksAt(1024 + 7), 0, 8}});
        tracker.takeStatus(s.data());
        QVERIFY(!tracker.growingBefore(4096));
        tracker.takeBlock(4096, gaps);
        QCOMPARE(gaps.size(), size_t(2));
        QCOMPARE(gaps[0].offset, 1024);
        QCOMPARE(gaps[0].samples, lostAt24M(5));
        QCOMPARE(gaps[1].offset, 0);
        QCOMPARE(gaps[1].samples, lostAt24M(3));
        QCOMPARE(tracker.samplesLost(), lostAt24M(8));
    }

    // More holds between two polls than the ring keeps: the oldest record
    // still there counts the loops of those it replaced, so the count stays
    // exact; their places are gone and they go out with its gap.
    void ringOverrunKeepsTheCountExact()
    {
        GpifLossTracker tracker(Periods24M);
        const uint32_t loops[] = {3, 4, 5, 6, 7};
        std::vector<Record> all;
        uint32_t before = 0;
        uint64_t samples = 0;
        for (uint16_t r = 0; r < 5; ++r) {
            // Records 1000 packets apart in the delivered stream.
            all.push_back({r, ticksAt((r + 1) * 1000 * 512 + lostAt24M(before)), before, loops[r]});
            before += loops[r];
        }
        const auto s = statusAnswer(5, false, {all[2], all[3], all[4]});
        tracker.takeStatus(s.data());
        std::vector<StreamGap> gaps;
        tracker.takeBlock(10000 * 512, gaps);
        QCOMPARE(gaps.size(), size_t(3));
        QCOMPARE(gaps[0].offset, 3000 * 512);
        QCOMPARE(gaps[0].samples, lostAt24M(3 + 4 + 5));
        QCOMPARE(gaps[1].offset, 4000 * 512);
        QCOMPARE(gaps[1].samples, lostAt24M(6));
        QCOMPARE(gaps[2].offset, 5000 * 512);
        QCOMPARE(gaps[2].samples, lostAt24M(7));
        for (const StreamGap& g : gaps) {
            samples += g.samples;
        }
        QCOMPARE(samples, lostAt24M(before));
        QCOMPARE(tracker.samplesLost(), lostAt24M(before));
    }

    // The log text at a gap -----------------------------------------------------

    void lossLinesRenderInPlace_data()
    {
        QTest::addColumn<StreamGap>("gap");
        QTest::addColumn<QString>("line");
        StreamGap exact;
        exact.exact = true;
        exact.samples = 1199520;
        QTest::newRow("exact") << exact << QStringLiteral("1199520 samples lost\n");
        exact.samples = 1;
        QTest::newRow("one sample") << exact << QStringLiteral("1 sample lost\n");
        StreamGap maybe;
        maybe.hostDelayMs = 12.3456;
        QTest::newRow("host delay")
            << maybe << QStringLiteral("samples may have been lost (host delay 12.346 ms)\n");
    }
    // A transfer open at the gap is broken off: its line ends there without
    // the ";" of a stop, the half-shifted byte is dropped, and the decoder
    // waits for the next start after the gap.
    void lossLinesRenderInPlace()
    {
        QFETCH(StreamGap, gap);
        QFETCH(QString, line);
        // SDA bit 0, SCL bit 1: idle, start, byte A0 with its ACK, then three
        // bits of the next byte; after the gap a whole transfer 55.
        std::vector<uint8_t> samples;
        const auto put = [&](int sda, int scl) { samples.push_back(uint8_t(sda | scl << 1)); };
        const auto bit = [&](int b) {
            put(b, 0);
            put(b, 1);
            put(b, 1);
            put(b, 0);
        };
        const auto byte = [&](int v) {
            for (int i = 7; i >= 0; --i) {
                bit(v >> i & 1);
            }
            bit(0); // ACK
        };
        const auto transfer = [&](int v) {
            put(1, 1);
            put(0, 1); // start
            put(0, 0);
            byte(v);
            put(0, 0);
            put(0, 1);
            put(1, 1); // stop
            put(1, 1);
        };
        transfer(0x42);
        put(1, 1);
        put(0, 1);
        put(0, 0);
        byte(0xA0);
        bit(1);
        bit(0);
        bit(1);
        gap.offset = static_cast<int>(samples.size());
        transfer(0x55);

        BlockDecoder decoder;
        decoder.newStream(static_cast<int>(samples.size()));
        std::string text;
        decoder.decode(samples.data(), static_cast<int>(samples.size()), {gap}, 0, 1, text);
        QCOMPARE(QString::fromStdString(text), "42 ;\nA0 \n" + line + "55 ;\n");
        QCOMPARE(decoder.samplesLost(), gap.exact ? gap.samples : 0);
        QCOMPARE(decoder.placesMaybeLost(), gap.exact ? 0u : 1u);

        // The same block with no gap: one transfer runs on, as always.
        BlockDecoder plain;
        plain.newStream(static_cast<int>(samples.size()));
        plain.decode(samples.data(), static_cast<int>(samples.size()), {}, 0, 1, text);
        BusDecoder reference;
        StreamRenderer renderer;
        std::vector<uint8_t> stream(BusDecoder::maxStreamBytes(int(samples.size())));
        reference.reset(1, 1);
        std::string expected;
        renderer.render(
            stream.data(),
            reference.decodeBlock(samples.data(), int(samples.size()), stream.data(), 0, 1),
            expected);
        QCOMPARE(text, expected);
        QCOMPARE(plain.samplesLost(), uint64_t(0));
    }

    // A gap on the line between two transfers adds only its line.
    void gapBetweenTransfersAddsOnlyItsLine()
    {
        std::vector<uint8_t> samples(64, 0x03);
        StreamGap gap;
        gap.offset = 0;
        gap.exact = true;
        gap.samples = 960;
        BlockDecoder decoder;
        decoder.newStream(64);
        std::string text;
        decoder.decode(samples.data(), 64, {gap}, 0, 1, text);
        QCOMPARE(QString::fromStdString(text), QStringLiteral("960 samples lost\n"));
    }

    // On the emulated probe -------------------------------------------------------

    // The host stops reading for 50 ms at 24 MS/s: the four buffers fill, the
    // waveform holds, and the log has one loss line with exactly the count the
    // emulated probe dropped, between text that equals the traffic on both
    // sides.
    void hostAway50msAt24MSs()
    {
        CaptureRig rig(busyBus());
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(Periods24M);
        uint64_t droppedBefore = 1;
        uint64_t dropped = 0;
        // Few blocks: the traffic keeps the text of its last 10000 transfers.
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 3, [&](int n) {
                                               std::lock_guard lock(rig.library.probeMutex(0));
                                               const sim::Gpif& gpif =
                                                   rig.library.probe(0).chip().gpif();
                                               if (n == 1) {
                                                   droppedBefore = gpif.slotsMissed(Periods24M);
                                                   rig.library.probe(0).advance(50.0);
                                               } else if (n == 3) {
                                                   dropped = gpif.slotsMissed(Periods24M);
                                               }
                                           }));
        QVERIFY(r.ended);
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));
        QCOMPARE(r.texts.size(), 3);
        QCOMPARE(droppedBefore, uint64_t(0));
        // 50 ms less the four buffers' 85 us, in whole hold loops.
        QVERIFY2(dropped > 1'190'000 && dropped <= 1'200'000, qPrintable(QString::number(dropped)));

        const QString text = r.text();
        const QList<LossLine> lines = lossLines(text);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].samples, dropped);
        QCOMPARE(rig.thread.samplesLost(), dropped);
        QCOMPARE(rig.thread.placesMaybeLost(), uint64_t(0));
        QVERIFY(!text.contains(QLatin1String("may have been lost")));
        std::lock_guard lock(rig.library.probeMutex(0));
        const sim::TrafficSource& traffic = *rig.library.traffic(0);
        QCOMPARE(checkBeforeGap(text.left(lines[0].at), traffic), QString());
        QCOMPARE(mismatchWithTraffic(text.mid(lines[0].end), traffic, 20), QString());
    }

    // Nothing lost: no loss line, a total of 0, and the probe agrees.
    void nothingLostNoLine()
    {
        CaptureRig rig(busyBus());
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(Periods24M);
        uint64_t dropped = 1;
        const CaptureResult r =
            runCapture(rig.thread, stopAfter(rig.thread, 4, [&](int n) {
                           if (n == 4) {
                               std::lock_guard lock(rig.library.probeMutex(0));
                               dropped = rig.library.probe(0).chip().gpif().slotsMissed(Periods24M);
                           }
                       }));
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));
        QCOMPARE(dropped, uint64_t(0));
        QVERIFY(!r.text().contains(QLatin1String("lost")));
        QCOMPARE(rig.thread.samplesLost(), uint64_t(0));
        QCOMPARE(rig.thread.placesMaybeLost(), uint64_t(0));
        // The status polls show on the wire, one or two a block.
        QVERIFY(rig.device->calls().filter(QStringLiteral("control c0 d2")).size() >= 4);
        std::lock_guard lock(rig.library.probeMutex(0));
        QCOMPARE(mismatchWithTraffic(r.text(), *rig.library.traffic(0), 50), QString());
    }

    // At 923 kS/s the probe cannot count what it drops: a host away past its
    // ring of reads gets a line at the place saying samples may have been
    // lost, with its delay, and the decoder starts afresh there.
    void hostAwayAt923kSsMayHaveLost()
    {
        SimProbeOptions options;
        options.traffic = SimTraffic::Saturated;
        CaptureRig rig(options);
        const CaptureResult r = runCapture(rig.thread, stopAfter(rig.thread, 6, [&](int n) {
            if (n == 2) {
                SimControls c;
                c.hostBusyMs = ProbeSession::RingReads * probe::BlockMs + 30.0;
                rig.setControls(c);
            }
        }));
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));
        const QString text = r.text();
        static const QRegularExpression re(
            QStringLiteral("^samples may have been lost \\(host delay (\\d+\\.\\d{3}) ms\\)\\n"),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = re.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text.left(400)));
        QVERIFY2(m.captured(1).toDouble() > probe::StreamSlackMs, qPrintable(m.captured(1)));
        QCOMPARE(rig.thread.placesMaybeLost(), uint64_t(1));
        QCOMPARE(rig.thread.samplesLost(), uint64_t(0));
        QVERIFY(lossLines(text).isEmpty());
        std::lock_guard lock(rig.library.probeMutex(0));
        QVERIFY(rig.library.probe(0).overruns() > 0);
        const sim::TrafficSource& traffic = *rig.library.traffic(0);
        QCOMPARE(checkBeforeGap(text.left(m.capturedStart()), traffic), QString());
        QCOMPARE(mismatchWithTraffic(text.mid(m.capturedEnd()), traffic, 20), QString());
    }

    // Several holds while the status request fails, more than the ring
    // keeps: once it is answered again the total is exact, and the gaps whose
    // place is still to come sit where the stream really jumps.
    void severalHoldsBetweenTwoPolls()
    {
        constexpr uint16_t Periods = 3; // 16 MS/s
        CounterSource counter(Periods);
        SimProbeOptions options;
        options.source = &counter;
        CaptureRig rig(options);
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(Periods);
        struct Seen
        {
            size_t block;
            StreamGap gap;
        };
        std::vector<Seen> seen;
        QObject::connect(&rig.thread, &Thread::gap,
                         [&](int offset, quint64 samples, bool exact, double) {
                             StreamGap g;
                             g.offset = offset;
                             g.samples = samples;
                             g.exact = exact;
                             seen.push_back({rig.thread.blocks.size() - 1, g});
                         });
        uint64_t dropped = 0;
        // Holds after blocks 1..4 while the polls of blocks 2..4 fail, and
        // one more after block 6.
        const double pausesMs[] = {1.0, 2.5, 0.7, 4.0, 0.0, 1.5};
        const CaptureResult r =
            runCapture(rig.thread, stopAfter(rig.thread, 10, [&](int n) {
                           if (n == 1) {
                               DeviceFaults f;
                               f.stallRequest = probe::RequestStatus;
                               rig.setFaults(f);
                           } else if (n == 4) {
                               rig.setFaults({});
                           }
                           std::lock_guard lock(rig.library.probeMutex(0));
                           if (n <= 6 && pausesMs[n - 1] > 0) {
                               rig.library.probe(0).advance(pausesMs[n - 1]);
                           }
                           if (n == 9) {
                               dropped = rig.library.probe(0).chip().gpif().slotsMissed(Periods);
                           }
                       }));
        QVERIFY2(r.started == 1, qPrintable(rig.thread.failureText()));
        QCOMPARE(r.texts.size(), 10);
        QVERIFY(dropped > 0);
        QCOMPARE(rig.thread.samplesLost(), dropped);
        uint64_t reported = 0;
        for (const Seen& s : seen) {
            QVERIFY(s.gap.exact);
            reported += s.gap.samples;
        }
        QCOMPARE(reported, dropped);
        // The holds before the polls failed went out together at the start
        // of block 5; the last two are in place: where the counter jumps by
        // their count.
        QCOMPARE(seen.size(), size_t(3));
        QCOMPARE(seen[0].block, rig.thread.captureStart + 4);
        QCOMPARE(seen[0].gap.offset, 0);
        for (size_t i = seen.size() - 2; i < seen.size(); ++i) {
            const std::vector<uint8_t>& block = rig.thread.blocks[seen[i].block];
            const int at = seen[i].gap.offset;
            QVERIFY(at > 0 && at < int(block.size()));
            QCOMPARE(uint8_t(block[at] - block[at - 1]), uint8_t(seen[i].gap.samples + 1));
        }
        // Everywhere else in the capture the counter steps by one, but at the
        // holds.
        int jumps = 0;
        for (size_t b = rig.thread.captureStart; b < rig.thread.blocks.size(); ++b) {
            const std::vector<uint8_t>& block = rig.thread.blocks[b];
            for (size_t i = 1; i < block.size(); ++i) {
                jumps += uint8_t(block[i] - block[i - 1]) != 1;
            }
        }
        QVERIFY2(jumps <= 5, qPrintable(QString::number(jumps)));
        QCOMPARE(lossLines(r.text()).size(), int(seen.size()));
    }
};

QTEST_GUILESS_MAIN(TestStreamLoss)
#include "tst_streamloss.moc"
