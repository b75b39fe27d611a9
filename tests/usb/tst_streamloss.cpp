// Samples lost on the way from the probe to the log: the waveform image's
// records turned into exact gaps at their place, the capture thread's loss
// lines and decoder restarts, and the emulated probe's own count of what it
// dropped as the measure of both.
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "BlockDecoder.h"
#include "CaptureRig.h"
#include "Fx2Chip.h"
#include "Gpif.h"
#include "GpifLossTracker.h"
#include "PortSource.h"
#include "ProbeSession.h"
#include "SlotCounterSource.h"

using namespace morvek;
using namespace morvek::test;

namespace {

constexpr uint16_t Periods24M = 2;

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
    int slot = -1; // the record's number mod the ring's size when not given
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
        const int slot = r.slot >= 0 ? r.slot : r.number % probe::GpifLossRingSize;
        uint8_t* p = s.data() + probe::GpifStatusHeaderSize + slot * probe::GpifLossRecordSize;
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

// --- A counter on the pins ---------------------------------------------------

// Every loss line of a capture, where it sits in the stream of delivered
// samples: a line at `at`, for the gaps at `at` or, for a span, anywhere
// from `from` to `at`.
struct LineInStream
{
    uint64_t at = 0;
    uint64_t from = 0;
    StreamGap gap;
};
std::vector<LineInStream> linesInStream(const KeepingThread& thread, uint64_t& length)
{
    std::vector<LineInStream> lines;
    uint64_t start = 0;
    bool spanOpen = false;
    uint64_t spanFrom = 0;
    for (size_t b = thread.captureStart; b < thread.blocks.size(); ++b) {
        for (const StreamGap& gap : thread.gaps[b]) {
            const uint64_t at = start + static_cast<uint64_t>(gap.offset);
            const uint64_t from = at - static_cast<uint64_t>(gap.withheld);
            if (!spanOpen) {
                spanFrom = from;
            }
            spanOpen = gap.goesOn;
            if (!gap.goesOn) {
                lines.push_back({at, gap.span ? spanFrom : at, gap});
            }
        }
        start += thread.blocks[b].size();
    }
    length = start;
    return lines;
}

struct Jump
{
    uint64_t at = 0;   // delivered samples before it
    uint64_t lost = 0; // slots it skips
};

// The jumps of a capture of SlotCounterSource samples, and the slot of every
// delivered sample relative to the first one's (slotOf). Empty `error` when
// the counter reads consistently.
struct CounterReading
{
    std::vector<Jump> jumps;
    // (delivered index, slot - index) from each index on.
    std::vector<std::pair<uint64_t, uint64_t>> offsets;
    QString error;

    uint64_t slotOf(uint64_t index) const
    {
        uint64_t offset = 0;
        for (const auto& o : offsets) {
            if (o.first > index) {
                break;
            }
            offset = o.second;
        }
        return index + offset - offsets.front().second;
    }
};
CounterReading readCounter(const std::vector<uint8_t>& stream)
{
    using sim::SlotCounterSource;
    constexpr uint64_t Mask = (uint64_t(1) << SlotCounterSource::SlotBits) - 1;
    CounterReading r;
    // Each whole group: where it starts, and slot minus index there.
    std::vector<std::pair<uint64_t, uint64_t>> groups;
    for (size_t i = 0; i + SlotCounterSource::GroupSlots <= stream.size();) {
        bool whole = true;
        uint64_t group = 0;
        for (int k = 0; k < SlotCounterSource::GroupSlots; ++k) {
            whole = whole && SlotCounterSource::placeOf(stream[i + k]) == k;
            group |= uint64_t(SlotCounterSource::digitOf(stream[i + k])) << (3 * k);
        }
        if (!whole) {
            ++i;
            continue;
        }
        groups.emplace_back(i, (group * SlotCounterSource::GroupSlots - i) & Mask);
        i += SlotCounterSource::GroupSlots;
    }
    if (groups.size() < 2) {
        r.error = QStringLiteral("no counter on the pins");
        return r;
    }
    for (size_t g = 1; g < groups.size(); ++g) {
        if (groups[g].first != groups[g - 1].first + SlotCounterSource::GroupSlots) {
            r.error = QStringLiteral("the places break at sample %1").arg(groups[g].first);
            return r;
        }
    }
    // A jump changes the offset; the one group that straddles it reads
    // wrong and is passed over (its neighbours agree with each other).
    r.offsets.push_back({0, groups[0].second});
    uint64_t lastGood = groups[0].first;
    for (size_t g = 1; g < groups.size(); ++g) {
        const uint64_t current = r.offsets.back().second;
        if (groups[g].second == current) {
            lastGood = groups[g].first;
            continue;
        }
        const bool settled = g + 1 < groups.size() && groups[g + 1].second == groups[g].second;
        const bool straddle = g + 1 < groups.size() && !settled;
        if (straddle) {
            continue;
        }
        if (!settled && g + 1 == groups.size()) {
            break; // the last group alone: the stream's end cuts it
        }
        const uint64_t lost = (groups[g].second - current) & Mask;
        // Gaps fall on packet boundaries: the one after the last group read
        // with the old offset, at most one group before the first read with
        // the new one (either may be the group that straddles it).
        const uint64_t at = (groups[g].first + SlotCounterSource::GroupSlots - 1) /
                            probe::PacketSize * probe::PacketSize;
        if (at <= lastGood) {
            r.error = QStringLiteral("a jump of %1 between samples %2 and %3 is not at a packet")
                          .arg(lost)
                          .arg(lastGood)
                          .arg(groups[g].first);
            return r;
        }
        r.jumps.push_back({at, lost});
        r.offsets.push_back({at, groups[g].second});
        lastGood = groups[g].first;
    }
    return r;
}

// Every complete line of `text` a transfer that `traffic` sent, every line
// a loss line breaks off the beginning of one, the first line (which the
// capture's start may cut) aside; after a loss line the decoder starts at
// the next start condition, which may be a transfer's repeated start. Empty
// when so.
QString checkLinesAgainstTraffic(const QString& text, const sim::TrafficSource& traffic)
{
    QStringList sent = sentLines(traffic.completed());
    QStringList afterRestart;
    for (const QString& line : sent) {
        for (qsizetype at = line.indexOf(QLatin1String(", ")); at >= 0;
             at = line.indexOf(QLatin1String(", "), at + 2)) {
            afterRestart << line.mid(at + 2);
        }
    }
    sent.sort();
    afterRestart.sort();
    const auto sentStartsWith = [&sent](const QString& prefix) {
        const auto it = std::lower_bound(sent.begin(), sent.end(), prefix);
        return it != sent.end() && it->startsWith(prefix);
    };
    const auto in = [](const QStringList& list, const QString& line) {
        const auto it = std::lower_bound(list.begin(), list.end(), line);
        return it != list.end() && *it == line;
    };
    static const QRegularExpression lossRe(QStringLiteral("^\\d+ samples? lost"));
    const QStringList lines = text.split('\n');
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QString& line = lines[i];
        if (lossRe.match(line).hasMatch()) {
            continue;
        }
        const bool brokenOff = i + 1 < lines.size() && lossRe.match(lines[i + 1]).hasMatch();
        const bool afterGap = lossRe.match(lines[i - 1]).hasMatch();
        const bool whole = in(sent, line) || (afterGap && in(afterRestart, line));
        if (line.endsWith(';') ? !whole : !(brokenOff && sentStartsWith(line))) {
            return QStringLiteral("line %1 '%2' was never on the bus").arg(i).arg(line);
        }
    }
    return {};
}

// A capture of SlotCounterSource samples against its log: every jump of the
// counter at a loss line with its count (a span's line counts the jumps in
// the span), no loss line without its jumps but at the stream's end (a hold
// the stop came in), the lines' times where the counter says, and the total
// the thread reports. `endLost`: what the lines at the end count that no
// jump shows.
QString checkCounterCapture(const KeepingThread& thread, uint16_t periods, uint64_t& endLost)
{
    std::vector<uint8_t> stream;
    for (size_t b = thread.captureStart; b < thread.blocks.size(); ++b) {
        stream.insert(stream.end(), thread.blocks[b].begin(), thread.blocks[b].end());
    }
    uint64_t length = 0;
    const std::vector<LineInStream> lines = linesInStream(thread, length);
    const CounterReading counter = readCounter(stream);
    if (!counter.error.isEmpty()) {
        return counter.error;
    }
    std::vector<bool> placed(counter.jumps.size(), false);
    uint64_t total = 0;
    endLost = 0;
    const double rate = probe::gpifRateHz(periods);
    for (const LineInStream& line : lines) {
        uint64_t jumped = 0;
        for (size_t j = 0; j < counter.jumps.size(); ++j) {
            if (counter.jumps[j].at >= line.from && counter.jumps[j].at <= line.at) {
                if (placed[j]) {
                    return QStringLiteral("the jump at %1 has two lines").arg(counter.jumps[j].at);
                }
                placed[j] = true;
                jumped += counter.jumps[j].lost;
            }
        }
        total += line.gap.samples;
        if (!line.gap.exact) {
            return QStringLiteral("a line at %1 is not exact").arg(line.at);
        }
        if (line.at >= length) {
            if (jumped > line.gap.samples) {
                return QStringLiteral("the end's line counts %1, the counter jumps %2")
                    .arg(line.gap.samples)
                    .arg(jumped);
            }
            endLost += line.gap.samples - jumped;
        } else if (jumped != line.gap.samples) {
            return QStringLiteral("the line at %1 (from %2) counts %3, the counter jumps %4")
                .arg(line.at)
                .arg(line.from)
                .arg(line.gap.samples)
                .arg(jumped);
        }
        if (line.gap.span) {
            // The times: bus time since the first sample, as the counter has
            // it. The span may begin at a hold that was still growing when
            // its record was read: the line's start is then the earliest the
            // growth can have begun.
            const double from = double(counter.slotOf(line.from)) / rate;
            if (line.gap.fromS > from + 1e-6 ||
                line.gap.toS - line.gap.fromS < line.gap.samples / rate - 1e-6) {
                return QStringLiteral("the span at %1 says %2 s to %3 s, the counter %4 s")
                    .arg(line.at)
                    .arg(line.gap.fromS)
                    .arg(line.gap.toS)
                    .arg(from);
            }
            if (line.at < length &&
                std::abs(line.gap.toS - double(counter.slotOf(line.at)) / rate) > 1e-6) {
                return QStringLiteral("the span at %1 ends at %2 s, the counter at %3 s")
                    .arg(line.at)
                    .arg(line.gap.toS)
                    .arg(double(counter.slotOf(line.at)) / rate);
            }
        }
    }
    for (size_t j = 0; j < counter.jumps.size(); ++j) {
        if (!placed[j]) {
            return QStringLiteral("the counter jumps by %1 at %2 with no line")
                .arg(counter.jumps[j].lost)
                .arg(counter.jumps[j].at);
        }
    }
    if (total != thread.samplesLost()) {
        return QStringLiteral("the lines count %1, the thread %2")
            .arg(total)
            .arg(thread.samplesLost());
    }
    return {};
}

// Generated traffic on SDA and SCL (pins 0 and 1) and the slot counter on
// the other six, with a capture rig around them.
sim::TrafficOptions countedTraffic(uint16_t periods)
{
    sim::TrafficOptions traffic;
    // A 1 MHz bus where the rate follows it (12 samples a clock at 12 MS/s),
    // 400 kHz at 4 MS/s.
    traffic.speed = periods <= 4 ? sim::I2cSpeed::FastPlus : sim::I2cSpeed::Fast;
    traffic.saturated = true;
    traffic.keepTransfers = 1000000;
    return traffic;
}
struct CounterRig
{
    explicit CounterRig(uint16_t periods)
        : traffic(countedTraffic(periods)), counter(traffic, periods), rig(withSource(&counter))
    {
        rig.thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        rig.thread.setGpifPeriods(periods);
    }
    static SimProbeOptions withSource(sim::PortSource* source)
    {
        SimProbeOptions options;
        options.source = source;
        return options;
    }
    sim::TrafficSource traffic;
    sim::SlotCounterSource counter;
    CaptureRig rig;
};

double blockMsAt(uint16_t periods)
{
    const double rate = probe::gpifRateHz(periods);
    return ProbeSession::blockSizeFor(rate) * 1000.0 / rate;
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
    // the loops so far, and what it grew by at the start of a later block,
    // with the span back to its place.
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
        // Its line says from where: the record's place.
        QVERIFY(gaps[1].span);
        QCOMPARE(gaps[1].withheld, 0);
        QCOMPARE(gaps[1].fromS, (1024 + lostAt24M(5)) / probe::gpifRateHz(Periods24M));
        QCOMPARE(gaps[1].toS, (4096 + lostAt24M(8)) / probe::gpifRateHz(Periods24M));
        QCOMPARE(tracker.samplesLost(), lostAt24M(8));
    }

    // More holds between two polls than the ring keeps: the oldest record
    // still there counts the loops of those it replaced, so the count stays
    // exact; their places are gone: they lie between the last place known
    // and that record's, and the stream is withheld over that span, with
    // one line for all of them at its end.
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
        // No place known before this answer: the span runs from the start.
        QVERIFY(gaps[0].span);
        QCOMPARE(gaps[0].withheld, 3000 * 512);
        QCOMPARE(gaps[0].fromS, 0.0);
        QCOMPARE(gaps[0].toS, (3000 * 512 + lostAt24M(12)) / probe::gpifRateHz(Periods24M));
        QVERIFY(!gaps[1].span && !gaps[2].span);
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

    // The span of an overrun begins at the last place known, or at the end
    // of the block before the answer if that is later, and may run on over
    // blocks: each withholds what it holds of it, and the line comes at its
    // end, with the time of that first sample and the samples lost before it.
    void overrunSpanRunsOverBlocks()
    {
        GpifLossTracker tracker(Periods24M);
        constexpr int Block = 1000 * 512;
        std::vector<StreamGap> gaps;
        // A first hold at packet 100, answered after block 1.
        auto s = statusAnswer(1, false, {{0, ticksAt(100 * 512), 0, 2}});
        tracker.takeStatus(s.data());
        tracker.takeBlock(Block, gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QCOMPARE(gaps[0].offset, 100 * 512);
        QVERIFY(!gaps[0].span);
        // Four more before the answer after block 2; the oldest left is at
        // packet 2500, in block 3.
        gaps.clear();
        const uint32_t before = 2 + 3;
        s = statusAnswer(5, false,
                         {{2, ticksAt(2500 * 512 + lostAt24M(before)), before, 4},
                          {3, ticksAt(2600 * 512 + lostAt24M(before + 4)), before + 4, 5},
                          {4, ticksAt(2700 * 512 + lostAt24M(before + 9)), before + 9, 6}});
        tracker.takeStatus(s.data());
        tracker.takeBlock(Block, gaps);
        // The holds of records 1 and 2 fell after block 1 (answered then):
        // block 2 is withheld from its start.
        QCOMPARE(gaps.size(), size_t(1));
        QVERIFY(gaps[0].goesOn);
        QCOMPARE(gaps[0].offset, Block);
        QCOMPARE(gaps[0].withheld, Block);
        gaps.clear();
        tracker.takeBlock(Block, gaps);
        QCOMPARE(gaps.size(), size_t(3));
        QVERIFY(gaps[0].span && !gaps[0].goesOn);
        QCOMPARE(gaps[0].offset, 500 * 512);
        QCOMPARE(gaps[0].withheld, 500 * 512);
        QCOMPARE(gaps[0].samples, lostAt24M(3 + 4));
        const double rate = probe::gpifRateHz(Periods24M);
        QCOMPARE(gaps[0].fromS, (Block + lostAt24M(2)) / rate);
        QCOMPARE(gaps[0].toS, (2500 * 512 + lostAt24M(2 + 3 + 4)) / rate);
        QCOMPARE(gaps[1].offset, 600 * 512);
        QCOMPARE(gaps[2].offset, 700 * 512);
        QCOMPARE(tracker.samplesLost(), lostAt24M(before + 15));

        // The decoder: the text stops where the span begins (a transfer
        // open there is broken off), nothing of the span's samples is
        // decoded, and the line comes where it ends.
        BlockDecoder decoder;
        decoder.newStream(64);
        std::vector<uint8_t> busy(64);
        for (size_t i = 0; i < busy.size(); ++i) {
            busy[i] = uint8_t(i * 7 % 4); // SDA and SCL at random
        }
        std::vector<uint8_t> idle(64, 0x03);
        StreamGap open;
        open.exact = open.span = open.goesOn = true;
        open.offset = 64;
        open.withheld = 64;
        std::string text;
        decoder.decode(idle.data(), 64, {}, 0, 1, text);
        decoder.decode(busy.data(), 64, {open}, 0, 1, text);
        QCOMPARE(QString::fromStdString(text), QString());
        StreamGap end = gaps[0];
        end.offset = 32;
        end.withheld = 32;
        decoder.decode(busy.data(), 64, {end}, 0, 1, text);
        QVERIFY2(QString::fromStdString(text).startsWith(
                     QStringLiteral("3360 samples lost between 0.021373 s and 0.053513 s\n")),
                 text.c_str());
        QCOMPARE(decoder.samplesLost(), lostAt24M(7));
    }

    // A status request that fails: the block in hand may hold gaps nobody
    // can place later, so the stream is withheld from its start until an
    // answer comes, and the first answer closes the span at the start of
    // its block, with what the records say was lost in it.
    void failedAnswerWithholdsUntilTheNext()
    {
        GpifLossTracker tracker(Periods24M);
        constexpr int Block = 1000 * 512;
        std::vector<StreamGap> gaps;
        const auto none = statusAnswer(0, false, {});
        tracker.takeStatus(none.data());
        tracker.takeBlock(Block, gaps);
        tracker.missedAnswer();
        tracker.takeBlock(Block, gaps);
        tracker.missedAnswer();
        tracker.takeBlock(Block, gaps);
        QCOMPARE(gaps.size(), size_t(2));
        QVERIFY(gaps[0].goesOn && gaps[1].goesOn);
        QCOMPARE(gaps[1].withheld, Block);
        gaps.clear();
        // Two holds in the withheld blocks, one in the block in hand.
        const auto s = statusAnswer(3, false,
                                    {{0, ticksAt(1200 * 512), 0, 2},
                                     {1, ticksAt(2900 * 512 + lostAt24M(2)), 2, 3},
                                     {2, ticksAt(3100 * 512 + lostAt24M(5)), 5, 4}});
        tracker.takeStatus(s.data());
        tracker.takeBlock(Block, gaps);
        QCOMPARE(gaps.size(), size_t(2));
        QVERIFY(gaps[0].span);
        QCOMPARE(gaps[0].offset, 0);
        QCOMPARE(gaps[0].withheld, 0);
        QCOMPARE(gaps[0].samples, lostAt24M(5));
        QCOMPARE(gaps[0].fromS, Block / probe::gpifRateHz(Periods24M));
        QVERIFY(!gaps[1].span);
        QCOMPARE(gaps[1].offset, 100 * 512);
        QCOMPARE(gaps[1].samples, lostAt24M(4));
    }

    // The record number is 16 bits; past 65,536 holds between two answers
    // the slot of a record no longer follows from it. The records' own
    // 32-bit loop counts tell them apart: the count stays exact, and the
    // next answer is taken as any other.
    void recordCountWrapsWithoutHarm()
    {
        GpifLossTracker tracker(Periods24M);
        std::vector<StreamGap> gaps;
        constexpr uint64_t Holds = 70000;
        const auto record = [](uint64_t r, uint64_t place) {
            // One loop per hold, a packet apart.
            return Record{static_cast<uint16_t>(r), ticksAt(place + lostAt24M(r)),
                          static_cast<uint32_t>(r), 1,
                          static_cast<int>(r % probe::GpifLossRingSize)};
        };
        auto s = statusAnswer(static_cast<uint16_t>(Holds), false,
                              {record(Holds - 3, (Holds - 3) * 512),
                               record(Holds - 2, (Holds - 2) * 512),
                               record(Holds - 1, (Holds - 1) * 512)});
        tracker.takeStatus(s.data());
        tracker.takeBlock(int(Holds * 512), gaps);
        QCOMPARE(tracker.samplesLost(), lostAt24M(Holds));
        QCOMPARE(gaps.size(), size_t(3));
        QVERIFY(gaps[0].span);
        QCOMPARE(gaps[0].samples, lostAt24M(Holds - 2));
        // One more hold, in the next block.
        gaps.clear();
        s = statusAnswer(static_cast<uint16_t>(Holds + 1), false,
                         {record(Holds - 2, (Holds - 2) * 512),
                          record(Holds - 1, (Holds - 1) * 512), record(Holds, Holds * 512 + 512)});
        tracker.takeStatus(s.data());
        tracker.takeBlock(4096, gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QVERIFY(!gaps[0].span);
        QCOMPARE(gaps[0].offset, 512);
        QCOMPARE(gaps[0].samples, lostAt24M(1));
        QCOMPARE(tracker.samplesLost(), lostAt24M(Holds + 1));
    }

    // The stream's end: a hold the stop came in never gets its place, and
    // goes out at the end of the last samples, with everything else the
    // records counted.
    void lastBlockTakesEveryLoss()
    {
        GpifLossTracker tracker(Periods24M);
        std::vector<StreamGap> gaps;
        const auto s = statusAnswer(1, false, {{0, ticksAt(5000 * 512), 0, 1500}});
        tracker.takeStatus(s.data());
        tracker.takeLastBlock(4000 * 512, gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QCOMPARE(gaps[0].offset, 4000 * 512);
        QCOMPARE(gaps[0].samples, lostAt24M(1500));
        QCOMPARE(tracker.samplesLost(), lostAt24M(1500));

        // The firmware's own total counts loops no record showed yet (the
        // header was copied after the records): they lie at or after the
        // last place known (the last record may have grown), so the stream
        // is withheld from there to its end, with one line for all.
        GpifLossTracker later(Periods24M);
        auto t = statusAnswer(1, false, {{0, ticksAt(1000 * 512), 0, 1500}});
        t[4] = uint8_t(1600 & 0xFF);
        t[5] = uint8_t(1600 >> 8);
        later.takeStatus(t.data());
        gaps.clear();
        later.takeLastBlock(4000 * 512, gaps);
        QCOMPARE(gaps.size(), size_t(1));
        QVERIFY(gaps[0].span);
        QCOMPARE(gaps[0].offset, 4000 * 512);
        QCOMPARE(gaps[0].withheld, 3000 * 512);
        QCOMPARE(gaps[0].samples, lostAt24M(1600));
        QCOMPARE(later.samplesLost(), lostAt24M(1600));
    }

    // A place known before a status request failed, beyond the block in
    // hand: the withheld span runs on to it, so its jump is inside.
    void failedAnswerKeepsAKnownPlaceInItsSpan()
    {
        GpifLossTracker tracker(Periods24M);
        constexpr int Block = 1000 * 512;
        std::vector<StreamGap> gaps;
        const auto s = statusAnswer(1, false, {{0, ticksAt(2500 * 512), 0, 2}});
        tracker.takeStatus(s.data());
        tracker.takeBlock(Block, gaps);
        tracker.missedAnswer();
        tracker.takeBlock(Block, gaps);
        tracker.takeStatus(s.data());
        tracker.takeBlock(Block, gaps);
        QCOMPARE(gaps.size(), size_t(2));
        QVERIFY(gaps[0].goesOn);
        QVERIFY(gaps[1].span && !gaps[1].goesOn);
        QCOMPARE(gaps[1].offset, 500 * 512);
        QCOMPARE(gaps[1].withheld, 500 * 512);
        QCOMPARE(gaps[1].samples, lostAt24M(2));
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
        QCOMPARE(r.texts.size(), 4); // and the tail up to the stop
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
        const CaptureResult r =
            runCapture(rig.thread, stopAfter(rig.thread, 6, [&](int n) {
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

    // With a counter on the pins -------------------------------------------------

    // A contended host at 24, 12 and 4 MS/s: one, five or twenty stalls in
    // each block's wait, stalls around the status request, a stop inside a
    // hold. Every jump of the counter sits at a loss line with its count
    // (those whose places the host cannot know within a span whose line
    // counts them all), no log line holds a byte made across a jump, and
    // the total is the emulator's count of the slots it missed.
    void counterOnThePins_data()
    {
        QTest::addColumn<int>("periods");
        QTest::addColumn<int>("perWait");
        QTest::addColumn<double>("stallMs");
        QTest::addColumn<double>("aroundStatusMs");
        QTest::addColumn<double>("holdAtStopMs");
        QTest::addColumn<int>("blocks");
        for (const int periods : {2, 4, 12}) {
            const int mss = 48 / periods;
            for (const int perWait : {1, 5, 20}) {
                QTest::addRow("%d MS/s, %d stalls a block", mss, perWait)
                    << periods << perWait << 0.7 << 0.0 << 0.0 << 3;
            }
            QTest::addRow("%d MS/s, around the status request", mss)
                << periods << 0 << 0.0 << 0.6 << 0.0 << 3;
            QTest::addRow("%d MS/s, stop inside a hold", mss)
                << periods << 5 << 0.7 << 0.0 << 30.0 << 2;
        }
        QTest::addRow("24 MS/s, everything") << 2 << 20 << 0.3 << 0.4 << 30.0 << 3;
    }
    void counterOnThePins()
    {
        QFETCH(int, periods);
        QFETCH(int, perWait);
        QFETCH(double, stallMs);
        QFETCH(double, aroundStatusMs);
        QFETCH(double, holdAtStopMs);
        QFETCH(int, blocks);
        const auto n = static_cast<uint16_t>(periods);
        CounterRig c(n);
        c.rig.setStalls({perWait, stallMs, blockMsAt(n), aroundStatusMs});
        // The emulator's count when the stop request goes out, and how long
        // the probe ran on until it was answered. The opening sends a stop
        // too (to empty the probe's FIFO); the capture's own is the last.
        uint64_t missedAtStop = 0;
        double msAtStop = -1;
        double msAfterStop = -1;
        c.rig.stalling->setBeforeControl([&](uint8_t type, uint8_t request) {
            std::lock_guard lock(c.rig.library.probeMutex(0));
            sim::Fx2Probe& probe = c.rig.library.probe(0);
            if (type == probe::VendorOut && request == probe::RequestStopStreaming) {
                missedAtStop = probe.chip().gpif().slotsMissed(n);
                msAtStop = probe.nowMs();
                msAfterStop = -1;
            } else if (msAtStop >= 0 && msAfterStop < 0) {
                msAfterStop = probe.nowMs();
            }
        });
        const CaptureResult r =
            runCapture(c.rig.thread, stopAfter(c.rig.thread, blocks, [&](int i) {
                           if (i == blocks && holdAtStopMs > 0) {
                               c.rig.setStalls({});
                               std::lock_guard lock(c.rig.library.probeMutex(0));
                               c.rig.library.probe(0).advance(holdAtStopMs);
                           }
                       }));
        QVERIFY(r.ended);
        QVERIFY2(r.started == 1, qPrintable(c.rig.thread.failureText()));
        uint64_t endLost = 0;
        const QString bad = checkCounterCapture(c.rig.thread, n, endLost);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        const uint64_t total = c.rig.thread.samplesLost();
        QVERIFY(total > 0);
        QCOMPARE(c.rig.thread.placesMaybeLost(), uint64_t(0));
        if (holdAtStopMs > 0) {
            // The hold the stop came in has no samples after it.
            QVERIFY(endLost >= probe::gpifLostSamples(1, n));
        }
        if (endLost == 0) {
            QCOMPARE(total, missedAtStop);
        } else {
            // The hold went on while the stop request was on its way.
            QVERIFY(msAfterStop >= msAtStop);
            const uint64_t perLoop = probe::gpifLostSamples(1, n);
            const auto loops = static_cast<uint64_t>(std::ceil(
                (msAfterStop - msAtStop) * probe::GpifClockHz / 1e3 / probe::GpifHoldCycles));
            QVERIFY2(total + perLoop >= missedAtStop &&
                         total <= missedAtStop + (loops + 1) * perLoop,
                     qPrintable(QStringLiteral("%1 against %2").arg(total).arg(missedAtStop)));
        }
        const QString text = r.text();
        static const QRegularExpression anyLoss(QStringLiteral("^\\d+ samples? lost"),
                                                QRegularExpression::MultilineOption);
        uint64_t streamLength = 0;
        QCOMPARE(text.count(anyLoss), qsizetype(linesInStream(c.rig.thread, streamLength).size()));
        std::lock_guard lock(c.rig.library.probeMutex(0));
        QCOMPARE(checkLinesAgainstTraffic(text, c.traffic), QString());
    }

    // A host busy for 400 ms at 24 MS/s, then a stop: the three reads of the
    // ring filled meanwhile and the probe held; every read that completed
    // is in the tail, with the hold's line at its place there.
    void busySpellThenStopKeepsEveryRead()
    {
        CounterRig c(Periods24M);
        uint64_t missedAtStop = 0;
        c.rig.stalling->setBeforeControl([&](uint8_t type, uint8_t request) {
            if (type == probe::VendorOut && request == probe::RequestStopStreaming) {
                std::lock_guard lock(c.rig.library.probeMutex(0));
                missedAtStop = c.rig.library.probe(0).chip().gpif().slotsMissed(Periods24M);
            }
        });
        const CaptureResult r = runCapture(c.rig.thread, stopAfter(c.rig.thread, 2, [&](int i) {
                                               if (i == 1) {
                                                   SimControls controls;
                                                   controls.hostBusyMs = 400;
                                                   c.rig.setControls(controls);
                                               }
                                           }));
        QVERIFY2(r.started == 1, qPrintable(c.rig.thread.failureText()));
        const int block = ProbeSession::blockSizeFor(probe::gpifRateHz(Periods24M));
        // Two whole reads, and the packets taken while the requests went out.
        QVERIFY(c.rig.thread.blocks.size() == c.rig.thread.captureStart + 3);
        QVERIFY2(int(c.rig.thread.blocks.back().size()) >= 2 * block,
                 qPrintable(QString::number(c.rig.thread.blocks.back().size())));
        uint64_t endLost = 0;
        const QString bad = checkCounterCapture(c.rig.thread, Periods24M, endLost);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        // The status request after the block took the probe's buffers: the
        // hold is over, and its jump is in the tail.
        QCOMPARE(endLost, uint64_t(0));
        QVERIFY(c.rig.thread.samplesLost() > 0);
        QCOMPARE(c.rig.thread.samplesLost(), missedAtStop);
        std::lock_guard lock(c.rig.library.probeMutex(0));
        QCOMPARE(checkLinesAgainstTraffic(r.text(), c.traffic), QString());
    }

    // Several holds while the status request fails, more than the ring
    // keeps: the blocks whose request failed may hold gaps that no answer
    // can place, so they are withheld, and once the request is answered
    // again one line gives what was lost in them; the total is exact, and
    // the gaps whose place is still to come sit where the stream jumps.
    void severalHoldsBetweenTwoPolls()
    {
        constexpr uint16_t Periods = 3; // 16 MS/s
        CounterRig c(Periods);
        uint64_t dropped = 0;
        // Holds after blocks 1..4 while the polls of blocks 2..4 fail, and
        // one more after block 6.
        const double pausesMs[] = {1.0, 2.5, 0.7, 4.0, 0.0, 1.5};
        const CaptureResult r =
            runCapture(c.rig.thread, stopAfter(c.rig.thread, 10, [&](int n) {
                           if (n == 1) {
                               DeviceFaults f;
                               f.stallRequest = probe::RequestStatus;
                               c.rig.setFaults(f);
                           } else if (n == 4) {
                               c.rig.setFaults({});
                           }
                           std::lock_guard lock(c.rig.library.probeMutex(0));
                           if (n <= 6 && pausesMs[n - 1] > 0) {
                               c.rig.library.probe(0).advance(pausesMs[n - 1]);
                           }
                           if (n == 9) {
                               dropped = c.rig.library.probe(0).chip().gpif().slotsMissed(Periods);
                           }
                       }));
        QVERIFY2(r.started == 1, qPrintable(c.rig.thread.failureText()));
        QCOMPARE(r.texts.size(), 11); // and the tail up to the stop
        QVERIFY(dropped > 0);
        QCOMPARE(c.rig.thread.samplesLost(), dropped);
        uint64_t endLost = 0;
        const QString bad = checkCounterCapture(c.rig.thread, Periods, endLost);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        QCOMPARE(endLost, uint64_t(0));
        // Blocks 2..4 say nothing; block 5 opens with the line of the span
        // from block 2's first sample, then the hold after block 4 in its
        // place; the hold after block 6 is in block 7.
        // (block 2 only ends the line of the transfer it broke off)
        QCOMPARE(r.texts[1].trimmed(), QString());
        QCOMPARE(r.texts[2], QString());
        QCOMPARE(r.texts[3], QString());
        uint64_t length = 0;
        const std::vector<LineInStream> lines = linesInStream(c.rig.thread, length);
        QCOMPARE(lines.size(), size_t(3));
        const uint64_t block = c.rig.thread.blocks[c.rig.thread.captureStart].size();
        QVERIFY(lines[0].gap.span);
        QCOMPARE(lines[0].from, block);
        QVERIFY(lines[0].at >= 4 * block && lines[0].at < 5 * block);
        QVERIFY(!lines[1].gap.span && lines[1].at > 4 * block && lines[1].at < 5 * block);
        QVERIFY(!lines[2].gap.span && lines[2].at > 6 * block && lines[2].at < 7 * block);
        QVERIFY(
            r.texts[4].startsWith(QString::fromStdString(BlockDecoder::lossLine(lines[0].gap))));
        std::lock_guard lock(c.rig.library.probeMutex(0));
        QCOMPARE(checkLinesAgainstTraffic(r.text(), c.traffic), QString());
    }
};

QTEST_GUILESS_MAIN(TestStreamLoss)
#include "tst_streamloss.moc"
