// The sample store gives back every sample it kept, exactly, from memory,
// from its temporary file and after the oldest samples went; its gaps sit
// where they were lost; its summaries agree with a scan of every sample;
// raw files open into it with their rate; and a save copies out exactly the
// samples it began with while appending goes on.

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <sys/stat.h>

#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "RawLoader.h"
#include "SampleSave.h"
#include "SampleStore.h"
#include "SessionFile.h"
#include "TrafficSource.h"
#include "VcdWriter.h"

using morvek::SampleSpan;
using morvek::SampleStore;

namespace {

// Byte units for the limits below. GiB is shifted as int64_t, so multiples of it stay clear of int
// overflow.
constexpr int64_t KiB = 1024;
constexpr int64_t GiB = int64_t(1) << 30;
// The probe's own loop: a sample every 13 cycles of 12 MHz, 52 ticks of 48 MHz.
constexpr uint64_t ProbePeriod = 4 * morvek::probe::CyclesPerSample;

// Where a store's samples are meant to end up. optionsFor() turns a value into limits, and the
// tests then check that the store really got into that state, so a row that fills too little fails
// instead of passing without testing anything.
enum class Keeping
{
    Memory,  // all within the RAM budget
    Spilled, // most of it in the temporary file
    Dropped, // past a small disk limit, so the oldest samples went
    NoDisk,  // a disk limit of nothing: past the RAM budget samples go
};

// Builds limits small enough that a few million samples pass them. Memory leaves the segment size,
// RAM budget and disk limit at the store's defaults, and Spilled leaves just the disk limit at its
// default.
SampleStore::Options optionsFor(Keeping k, const QString& folder)
{
    SampleStore::Options o;
    o.tempFolder = folder.toStdString();
    // With no floor, the free space of the machine running the test cannot change what the store
    // keeps. diskBelowFloor() sets its own floor and its own query.
    o.diskFloor.bytes = 0;
    if (k != Keeping::Memory) {
        // The RAM budget is four segments of 16 KiB, so spilling or dropping starts after little
        // data and happens many times in one test.
        o.segmentBytes = 16 * KiB;
        o.ramBudget = 64 * KiB;
    }
    if (k == Keeping::Dropped) {
        // Ten segments of 16 KiB on disk. Together with the RAM budget this is well below what the
        // Dropped rows encode, so keptFrom() must move up from 0.
        o.diskLimit = 160 * KiB;
    }
    if (k == Keeping::NoDisk) {
        o.diskLimit = 0;
    }
    return o;
}

// One stretch of missing samples. `at` is the number of the first sample stored after the loss,
// since lost samples take no numbers of their own.
struct Lost
{
    uint64_t at;
    uint64_t samples;
};

// What went into a store: every sample and every gap.
struct Sent
{
    // The index here is the store's sample number, counted from the first append. It stays so when
    // the store drops old samples, which is why the checks can compare from keptFrom() on without
    // shifting.
    std::vector<uint8_t> samples;
    std::vector<Lost> gaps;
};

// `seconds` of generated traffic sampled every `period` ticks of 48 MHz, in
// the probe's blocks, with a few lost stretches between blocks (their
// samples are skipped on the bus, as the probe's would be).
Sent fill(SampleStore& store, const morvek::sim::TrafficOptions& traffic, uint64_t period,
          double seconds)
{
    Sent sent;
    morvek::sim::TrafficSource source(traffic);
    // The rate follows from the period in ticks: 48 MHz / 52 is about 923,077 samples a second,
    // and 48 MHz / 2 is 24 million.
    const double rate = morvek::probe::GpifClockHz / double(period);
    store.beginCapture(rate, 1'000'000'000'000, traffic.sdaBit, traffic.sclBit);
    // Counts stored samples only. Lost ones come on top, so the bus time covered is somewhat
    // longer than `seconds`.
    const auto total = uint64_t(seconds * rate);
    std::vector<uint8_t> block(morvek::probe::BlockSize);
    // A fixed seed gives the same block sizes and gaps on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    uint64_t tick = 0;
    for (int n = 0; sent.samples.size() < total; ++n) {
        // Blocks of several sizes, as reads come back short now and then.
        const size_t length =
            std::min<uint64_t>(block.size() - random() % 5000, total - sent.samples.size());
        // The source is asked by absolute tick, so the caller alone decides where sampling goes
        // on; that is what lets a loss skip bus time.
        source.sampleTicks48(tick, period, length, block.data());
        tick += length * period;
        store.append(block.data(), length);
        sent.samples.insert(sent.samples.end(), block.begin(), block.begin() + length);
        // Loses samples after blocks 3, 10, 17 and so on. At least one block lies between two
        // losses, so no two gaps share a place.
        if (n % 7 == 3) {
            const uint64_t lost = 1 + random() % 20000;
            // Moves the bus time on by the same amount the store is told of, which keeps the
            // traffic after the gap in step with the store's times.
            tick += lost * period;
            store.lost(lost);
            // If the last block is followed by a loss, this gap sits at store.size(), with no
            // sample after it. checkGaps() allows for that.
            sent.gaps.push_back({sent.samples.size(), lost});
        }
    }
    return sent;
}

// The store holds exactly the kept part of `sent`, read at once and in pieces.
void checkSamples(const SampleStore& store, const Sent& sent)
{
    QCOMPARE(store.size(), uint64_t(sent.samples.size()));
    const uint64_t from = store.keptFrom();
    std::vector<uint8_t> back(sent.samples.size() - from);
    QVERIFY(store.read(from, back.size(), back.data()));
    // Finds the first wrong sample, so that the message can name its number in the store;
    // comparing the vectors as a whole would only say that they differ.
    const auto mismatch =
        std::mismatch(back.begin(), back.end(), sent.samples.begin() + std::ptrdiff_t(from));
    QVERIFY2(mismatch.first == back.end(),
             qPrintable(QStringLiteral("sample %1 differs")
                            .arg(from + uint64_t(mismatch.first - back.begin()))));

    // Random pieces start and end anywhere, so reads cross the store's inner borders and mix data
    // in memory with data in the file. Lengths go up to 70,000, cut at the end of the store.
    std::mt19937_64 random(11);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t first = from + random() % back.size();
        const size_t count = size_t(std::min<uint64_t>(1 + random() % 70000, store.size() - first));
        std::vector<uint8_t> piece(count);
        QVERIFY(store.read(first, count, piece.data()));
        QVERIFY2(
            std::equal(piece.begin(), piece.end(), sent.samples.begin() + std::ptrdiff_t(first)),
            qPrintable(QStringLiteral("samples %1 + %2").arg(first).arg(count)));
        // A single sample is looked up by another call than read(), so it is held against the same
        // truth.
        QCOMPARE(store.levelsAt(first), sent.samples[first]);
    }
    uint8_t one = 0;
    // The end of the store is a valid place for an empty read but not for a read of one sample.
    QVERIFY(!store.read(store.size(), 1, &one));
    QVERIFY(store.read(store.size(), 0, &one));
    if (from > 0) {
        QVERIFY(!store.read(from - 1, 1, &one));
        // A read that starts one sample too early is refused as a whole, even though its second
        // sample is still kept; there is no partial result.
        QVERIFY(!store.read(from - 1, 2, &one));
    }
}

// Every gap at or after the first kept sample is there, at its place, and
// no other; and each one moves the time of the samples after it.
void checkGaps(const SampleStore& store, const Sent& sent)
{
    // A gap exactly at keptFrom() still counts as kept, since the sample after it is there.
    std::vector<Lost> kept;
    for (const Lost& l : sent.gaps) {
        if (l.at >= store.keptFrom()) {
            kept.push_back(l);
        }
    }
    // Without this, a store that dropped all its gaps would pass the comparisons below without
    // checking a single one, and front() and back() need an element.
    QVERIFY(!kept.empty());
    QCOMPARE(store.gaps().size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        QCOMPARE(store.gaps()[i].at, kept[i].at);
        QCOMPARE(store.gaps()[i].samples, kept[i].samples);
    }
    // The range is half open: the gap at its start is in, the one at its end is out, hence one
    // less than all. With a single kept gap the range is empty and the answer is 0.
    const std::vector<SampleStore::Gap> some = store.gapsIn(kept.front().at, kept.back().at);
    QCOMPARE(some.size(), kept.size() - 1);

    // The capture of the last sample is the only one fill() began, so its rate and start hold for
    // every gap here.
    const SampleStore::Capture* capture = store.captureOf(store.size() - 1);
    QVERIFY(capture != nullptr);
    uint64_t lostBefore = 0;
    for (const Lost& l : sent.gaps) {
        // Adds up every loss, also those whose gaps have been dropped, because dropping old
        // samples must not shift the times of later ones. It therefore stands before the test that
        // skips a gap.
        lostBefore += l.samples;
        if (l.at < store.keptFrom() || l.at >= store.size()) {
            continue;
        }
        // The sample after a gap comes after the stored samples and all losses so far, its own gap
        // included. At 1 MHz, sample 500 after a loss of 250 lies 750 microseconds after the
        // start.
        const double seconds = double(l.at + lostBefore) / capture->rate;
        QCOMPARE(store.timeNs(l.at), capture->startNs + int64_t(std::llround(seconds * 1e9)));
    }
}

// Returns the names found rather than a bool, so that comparing with an empty string prints what
// was left behind. Hidden and system entries are listed too, as a temporary file could well have a
// dotted name.
QString emptyFolderProblem(const QString& folder)
{
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                    QDir::Hidden | QDir::System);
    return left.isEmpty() ? QString() : QStringLiteral("left in the folder: ") + left.join(' ');
}

// The levels of [first, end) of `samples`, scanned one by one.
SampleSpan scan(const std::vector<uint8_t>& samples, uint64_t first, uint64_t end)
{
    // An empty range gives the default span, which is also what the store's summary has to report
    // for a column without samples.
    SampleSpan s;
    if (first >= end) {
        return s;
    }
    s.samples = end - first;
    s.first = samples[first];
    s.last = samples[end - 1];
    // Starts at the second sample, so `changed` holds only pins that moved inside the range. A
    // change between the sample before `first` and `first` itself is not counted.
    for (uint64_t i = first + 1; i < end; ++i) {
        s.changed |= uint8_t(samples[i] ^ samples[i - 1]);
    }
    return s;
}

// Cuts the range into columns the slow way, as the reference for SampleStore::summary(). Column
// borders are rounded down: 3 samples in 7 columns have the borders 0, 0, 0, 1, 1, 2, 2, 3, so
// columns 2, 4 and 6 get one sample each and the others are empty.
std::vector<SampleSpan> scanColumns(const std::vector<uint8_t>& samples, uint64_t keptFrom,
                                    uint64_t first, uint64_t end, size_t columns)
{
    std::vector<SampleSpan> out(columns);
    const uint64_t length = end - first;
    for (size_t k = 0; k < columns; ++k) {
        // The product is taken in 128 bits so that it cannot overflow. As each end uses the
        // formula of the next start, the columns touch without overlap and the last one ends
        // exactly at `end`.
        const uint64_t a = first + uint64_t((unsigned __int128)length * k / columns);
        const uint64_t b = first + uint64_t((unsigned __int128)length * (k + 1) / columns);
        // Dropped samples are cut off here. A column wholly before keptFrom then starts at or
        // after its end, and scan() returns the empty span.
        out[k] = scan(samples, std::max(a, keptFrom), std::min<uint64_t>(b, samples.size()));
    }
    return out;
}

// Sample patterns that differ in how long the levels stay put, and so in how well they pack.
// Together they are meant to reach the different ways a stretch of samples can be stored and
// summarized.
enum class Shape
{
    RandomBytes,   // noise: every frame plain
    SparseToggles, // one pin now and then
    SeveralPins,   // changes of several pins at one sample
    IdleAndBursts, // long idle stretches (long runs) and bursts of noise
    MixedRuns,     // runs of every length, some of hundreds of thousands
};

// Makes exactly `count` samples that depend only on shape, count and seed, so the same call gives
// the same samples on every run.
std::vector<uint8_t> makeSamples(Shape shape, size_t count, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<uint8_t> out;
    out.reserve(count);
    uint8_t v = uint8_t(random());
    while (out.size() < count) {
        switch (shape) {
        case Shape::RandomBytes:
            out.push_back(uint8_t(random()));
            break;
        case Shape::SparseToggles:
            // On average one sample in 20 flips one of the eight pins; the samples between repeat
            // the last levels.
            if (random() % 20 == 0) {
                v ^= uint8_t(1u << (random() % 8));
            }
            out.push_back(v);
            break;
        case Shape::SeveralPins:
            if (random() % 8 == 0) {
                // The lowest bit is set in the mask, so it is not zero and each pick is a real
                // change. Pin 0 therefore flips every time, with a random set of the others.
                v ^= uint8_t(random() | 1);
            }
            out.push_back(v);
            break;
        case Shape::IdleAndBursts: {
            const size_t idle = size_t(random() % 200000);
            out.insert(out.end(), idle, v);
            const size_t burst = size_t(random() % 9000);
            for (size_t i = 0; i < burst; ++i) {
                out.push_back(uint8_t(random()));
            }
            // The next idle stretch holds the level the burst ended on, as a bus would, so no
            // extra edge appears at the join.
            v = out.back();
            break;
        }
        case Shape::MixedRuns: {
            const uint64_t pick = random() % 100;
            // Of 100 picks, 90 give runs of up to 40 samples, 9 give up to 3000 and one gives up
            // to 300,000. The long ones are rare but make up much of the samples.
            const size_t run = pick < 90   ? 1 + random() % 40
                               : pick < 99 ? 1 + random() % 3000
                                           : 1 + random() % 300000;
            out.insert(out.end(), run, v);
            // Flips one pin after each run, so two runs next to each other differ and cannot melt
            // into a longer one.
            v ^= uint8_t(1u << (random() % 8));
            break;
        }
        }
    }
    // The shapes that insert whole runs can go past `count`; the surplus is cut here.
    out.resize(count);
    return out;
}

// Appends `samples` in pieces of random sizes, as small as one sample.
void appendInPieces(SampleStore& store, const std::vector<uint8_t>& samples, uint64_t seed)
{
    std::mt19937_64 random(seed);
    for (size_t at = 0; at < samples.size();) {
        // Half of the pieces have at most 50 samples and half up to 20,000, so appends end at many
        // different places within the store's units. The result must not depend on how the samples
        // were cut.
        const size_t n = std::min<size_t>(
            samples.size() - at, random() % 2 == 0 ? 1 + random() % 50 : 1 + random() % 20000);
        store.append(samples.data() + at, n);
        at += n;
    }
}

// Binary mode keeps the bytes as they are. The stream closes when it goes out of scope, so the
// file is complete before a test opens it.
void writeFile(const QString& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeText(const QString& path, const std::string& text)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << text;
}

} // namespace

// QTest::addColumn() and QFETCH carry these enums by their metatypes. The macro has to stand
// outside any namespace, so it cannot move up to the enums.
Q_DECLARE_METATYPE(Keeping)
Q_DECLARE_METATYPE(Shape)

class TestSampleStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests, and calls a slot with the `_data` ending first to
    // get the rows of the test of that name. Renaming one of a pair cuts the test off from its
    // rows.
    void generatedTraffic_data();
    void generatedTraffic();
    void summaryAgainstScan_data();
    void summaryAgainstScan();
    void summaryWhileFilling();
    void idleCostsNothing();
    void capturesAndTimes();
    void lowerDiskLimit();
    void diskBelowFloor();
    void spillFileFails();
    void clearGivesBack();
    void loadRaw_data();
    void loadRaw();
    void loadRawRefusals();
    void loadRawProgress();
    void holdKeepsSamplesPastTheLimits_data();
    void holdKeepsSamplesPastTheLimits();
    void saveCopiesWhileAppending_data();
    void saveCopiesWhileAppending();
    void saveFindsItsSamplesGone();
    void savePlans();
    void sampleFileTypes();
};

void TestSampleStore::generatedTraffic_data()
{
    // Rows are streamed in the order of these columns, and each value must have exactly the
    // column's type. That is why the period is written quint64(2) and not just 2.
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("saturated");
    QTest::addColumn<quint64>("period");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<Keeping>("keeping");

    const int standard = int(morvek::sim::I2cSpeed::Standard);
    const int fastPlus = int(morvek::sim::I2cSpeed::FastPlus);
    const quint64 probe = ProbePeriod;
    // Two seconds at the probe's rate are about 1.85 million samples, and 0.12 seconds at 24 MHz
    // are 2.88 million. The durations are chosen for the amount of data: a shorter one may no
    // longer reach the state its row names.
    QTest::newRow("923k, in memory") << standard << false << probe << 2.0 << Keeping::Memory;
    QTest::newRow("923k, spilled") << standard << false << probe << 2.0 << Keeping::Spilled;
    QTest::newRow("923k busy, oldest dropped")
        << standard << true << probe << 2.0 << Keeping::Dropped;
    QTest::newRow("923k busy, no disk") << standard << true << probe << 1.0 << Keeping::NoDisk;
    QTest::newRow("24M 1 MHz busy, in memory")
        << fastPlus << true << quint64(2) << 0.12 << Keeping::Memory;
    QTest::newRow("24M 1 MHz busy, spilled")
        << fastPlus << true << quint64(2) << 0.12 << Keeping::Spilled;
    QTest::newRow("24M 1 MHz busy, oldest dropped")
        << fastPlus << true << quint64(2) << 0.12 << Keeping::Dropped;
    QTest::newRow("24M 1 MHz busy, no disk")
        << fastPlus << true << quint64(2) << 0.12 << Keeping::NoDisk;
}

void TestSampleStore::generatedTraffic()
{
    QFETCH(int, speed);
    QFETCH(bool, saturated);
    QFETCH(quint64, period);
    QFETCH(double, seconds);
    QFETCH(Keeping, keeping);

    // Declared before the store, so it is destroyed after it: the store lets go of its temporary
    // file before the folder is removed.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    SampleStore store(optionsFor(keeping, folder.path()));
    morvek::sim::TrafficOptions traffic;
    traffic.speed = morvek::sim::I2cSpeed(speed);
    traffic.saturated = saturated;
    traffic.seed = 3;
    const Sent sent = fill(store, traffic, period, seconds);

    // Proves that the store is in the state the row asked for before its contents are checked.
    switch (keeping) {
    case Keeping::Memory:
        QCOMPARE(store.keptFrom(), uint64_t(0));
        QCOMPARE(store.spilledBytes(), int64_t(0));
        break;
    case Keeping::Spilled:
        QCOMPARE(store.keptFrom(), uint64_t(0));
        // More in the file than in memory, yet nothing dropped: the check below then reads mostly
        // what came back from disk.
        QVERIFY(store.spilledBytes() > store.residentBytes());
        break;
    case Keeping::Dropped:
        QVERIFY(store.keptFrom() > 0);
        QVERIFY(store.spilledBytes() > 0);
        QVERIFY(store.spilledBytes() <= store.diskLimit());
        break;
    case Keeping::NoDisk:
        QVERIFY(store.keptFrom() > 0);
        QCOMPARE(store.spilledBytes(), int64_t(0));
        // One segment more than the budget is allowed, so 64 + 16 = 80 KiB here.
        QVERIFY(store.residentBytes() <= store.options().ramBudget + 16 * KiB);
        break;
    }
    // Holds for all four cases: running into a limit, even a disk limit of 0, is not an error of
    // the temporary file.
    QVERIFY(store.spillError().empty());
    // The temporary file has no name: nothing is left to see in its folder.
    if (keeping == Keeping::Spilled || keeping == Keeping::Dropped) {
        QCOMPARE(QString::fromStdString(store.spillFolder()), folder.path());
    }
    QCOMPARE(emptyFolderProblem(folder.path()), QString());
    // Far less than a byte a sample for a bus at work.
    QVERIFY(store.encodedBytes() * 2 < store.size() - store.keptFrom());

    checkSamples(store, sent);
    checkGaps(store, sent);
}

void TestSampleStore::summaryAgainstScan_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<Keeping>("keeping");

    // The spilled and dropped rows use only shapes with many changes. A shape that packs well
    // might not fill the small budgets, and the checks on spilling and dropping would then fail.
    QTest::newRow("random bytes") << Shape::RandomBytes << Keeping::Memory;
    QTest::newRow("random bytes, dropped") << Shape::RandomBytes << Keeping::Dropped;
    QTest::newRow("sparse toggles") << Shape::SparseToggles << Keeping::Memory;
    QTest::newRow("several pins at once") << Shape::SeveralPins << Keeping::Memory;
    QTest::newRow("several pins at once, spilled") << Shape::SeveralPins << Keeping::Spilled;
    QTest::newRow("several pins at once, dropped") << Shape::SeveralPins << Keeping::Dropped;
    QTest::newRow("idle and bursts") << Shape::IdleAndBursts << Keeping::Memory;
    QTest::newRow("mixed runs") << Shape::MixedRuns << Keeping::Memory;
}

void TestSampleStore::summaryAgainstScan()
{
    QFETCH(Shape, shape);
    QFETCH(Keeping, keeping);

    QTemporaryDir folder;
    SampleStore store(optionsFor(keeping, folder.path()));
    // Enough to fill several levels of summary nodes over the chunks.
    const std::vector<uint8_t> samples = makeSamples(shape, 1'500'000, uint64_t(shape) + 1);
    // No capture was begun, so this also shows that samples can be stored and read without one.
    appendInPieces(store, samples, 5);
    QCOMPARE(store.size(), uint64_t(samples.size()));
    // Both comparisons work in both directions: only Dropped may lose samples, and everything but
    // Memory must spill. A NoDisk row would fit neither line and would need them changed.
    QCOMPARE(store.keptFrom() > 0, keeping == Keeping::Dropped);
    QCOMPARE(store.spilledBytes() > 0, keeping != Keeping::Memory);
    checkSamples(store, Sent{samples, {}});

    std::mt19937_64 random(13);
    const uint64_t size = samples.size();
    const size_t columnChoices[] = {1, 2, 7, 100, 1000, 2000};
    for (int i = 0; i < 300; ++i) {
        uint64_t first = random() % size;
        // A quarter of the ranges have at most 64 samples, often far fewer than columns, which
        // gives many empty columns. The rest have two random ends, and either may come first.
        uint64_t end = random() % 4 == 0 ? first + 1 + random() % 64 : random() % (size + 1);
        end = std::min(end, size);
        if (first > end) {
            std::swap(first, end);
        }
        // The first round covers the whole store, since random ends would hardly ever hit both
        // borders.
        if (i == 0) {
            first = 0;
            end = size;
        }
        const size_t columns = columnChoices[random() % std::size(columnChoices)];
        std::vector<SampleSpan> got(columns);
        // `first` may lie before keptFrom(): unlike read(), a summary over dropped samples is not
        // refused but counts only what is still there.
        store.summary(first, end, columns, got.data());
        const std::vector<SampleSpan> want =
            scanColumns(samples, store.keptFrom(), first, end, columns);
        for (size_t k = 0; k < columns; ++k) {
            // Compared column by column, so that a failure names the range, the column and both
            // results, enough to repeat it alone.
            if (!(got[k] == want[k])) {
                QFAIL(qPrintable(QStringLiteral("[%1, %2) in %3 columns, column %4: samples %5 "
                                                "first %6 last %7 changed %8, scan %9 %10 %11 %12")
                                     .arg(first)
                                     .arg(end)
                                     .arg(columns)
                                     .arg(k)
                                     .arg(got[k].samples)
                                     .arg(got[k].first)
                                     .arg(got[k].last)
                                     .arg(got[k].changed)
                                     .arg(want[k].samples)
                                     .arg(want[k].first)
                                     .arg(want[k].last)
                                     .arg(want[k].changed)));
            }
        }
    }
    // The single span over everything must agree with a plain scan as well, with the dropped
    // beginning left out.
    QCOMPARE(store.summarize(0, size), scan(samples, store.keptFrom(), size));
}

void TestSampleStore::summaryWhileFilling()
{
    // The newest samples wait in a frame, and the newest chunk grows: a
    // view that follows a capture asks for them between appends.
    QTemporaryDir folder;
    // Spilling is on, so the summaries are also asked for while older data moves to the file.
    // Nothing may be dropped here, as the scan below takes 0 as the first kept sample.
    SampleStore store(optionsFor(Keeping::Spilled, folder.path()));
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 600'000, 81);
    std::mt19937_64 random(17);
    for (size_t at = 0; at < samples.size();) {
        const size_t n = std::min<size_t>(samples.size() - at, 1 + random() % 9000);
        store.append(samples.data() + at, n);
        at += n;
        // Looks at the newest 1 to 20,000 samples. Up to 20,000 stored samples the view starts at
        // 0, which also keeps the unsigned subtraction from wrapping.
        const uint64_t from = at > 20000 ? at - 1 - random() % 20000 : 0;
        std::vector<SampleSpan> got(13);
        store.summary(from, at, got.size(), got.data());
        // `samples` already holds what has not been appended yet; the end `at` keeps the scan to
        // what the store can know.
        const std::vector<SampleSpan> want = scanColumns(samples, 0, from, at, got.size());
        QVERIFY2(got == want, qPrintable(QStringLiteral("[%1, %2)").arg(from).arg(at)));
        std::vector<uint8_t> newest(at - from);
        // Reading the newest samples has to work at once too, without an append or a flush to
        // complete them.
        QVERIFY(store.read(from, newest.size(), newest.data()));
        QVERIFY(std::equal(newest.begin(), newest.end(), samples.begin() + std::ptrdiff_t(from)));
    }
}

void TestSampleStore::idleCostsNothing()
{
    SampleStore store;
    store.beginCapture(24e6, 0);
    // The same mebibyte is appended 229 times: 240,123,904 samples, a little over ten seconds at
    // 24 MHz, without needing that much memory.
    const std::vector<uint8_t> idle(1 << 20, 0xFF);
    // Ten seconds of an idle bus at 24 MS/s.
    for (int i = 0; i < 229; ++i) {
        store.append(idle.data(), idle.size());
    }
    // The bound is for data and index together, so a long run may not cost one index entry per
    // append or per fixed number of samples.
    QVERIFY(store.encodedBytes() + store.indexBytes() < 1024);
    // The sample count must stay exact over the whole run, and no pin may count as changed where
    // two appends meet.
    QCOMPARE(store.summarize(0, store.size()), (SampleSpan{store.size(), 0xFF, 0xFF, 0}));
    std::vector<uint8_t> back(100);
    QVERIFY(store.read(store.size() / 2, back.size(), back.data()));
    QCOMPARE(back, std::vector<uint8_t>(100, 0xFF));
}

void TestSampleStore::capturesAndTimes()
{
    SampleStore store;
    const std::vector<uint8_t> some(1000, 0x03);
    store.beginCapture(1e6, 5'000'000'000, 2, 4);
    store.append(some.data(), 500);
    // The stored numbers go on without a hole: 499 is the last sample before the loss and 500 the
    // first after it, 251 microseconds later instead of one.
    store.lost(250);
    store.append(some.data(), 500);
    // A capture at another rate, losing samples before its first one.
    store.beginCapture(24e6, 9'000'000'000);
    // The loss comes before the capture's first sample, so its gap sits at 1000, where the capture
    // begins, and belongs to the second capture: sample 1000 is 24 samples, or one microsecond,
    // after the start.
    store.lost(24, /*exact=*/false);
    store.append(some.data(), 1000);
    store.lost(48);
    store.append(some.data(), 10);

    QCOMPARE(store.captures().size(), size_t(2));
    QCOMPARE(store.captureOf(0)->sdaBit, 2);
    QCOMPARE(store.captureOf(0)->sclBit, 4);
    QCOMPARE(store.captureOf(999)->rate, 1e6);
    QCOMPARE(store.captureOf(1000)->rate, 24e6);
    QCOMPARE(store.timeNs(0), int64_t(5'000'000'000));
    QCOMPARE(store.timeNs(499), int64_t(5'000'499'000));
    QCOMPARE(store.timeNs(500), int64_t(5'000'750'000));
    QCOMPARE(store.timeNs(999), int64_t(5'001'249'000));
    // The first capture's losses do not move the second's times.
    QCOMPARE(store.timeNs(1000), int64_t(9'000'001'000));
    // (1000 + 24 + 48) / 24 MHz, to the nearest nanosecond.
    QCOMPARE(store.timeNs(2000), int64_t(9'000'044'667));

    QCOMPARE(store.gaps().size(), size_t(3));
    QCOMPARE(store.gaps()[0].at, uint64_t(500));
    QCOMPARE(store.gaps()[1].at, uint64_t(1000));
    QVERIFY(!store.gaps()[1].exact);
    QCOMPARE(store.gaps()[2].at, uint64_t(2000));
    // Gaps lie at 500, 1000 and 2000. The first range takes in 500 but not its end 1000; the
    // second leaves out 500 and takes in the other two.
    QCOMPARE(store.gapsIn(500, 1000).size(), size_t(1));
    QCOMPARE(store.gapsIn(501, 2001).size(), size_t(2));

    // After clear() the running capture goes on from where it had reached.
    const int64_t next = store.timeNs(store.size());
    // `next` is the time the sample after the last one would have: asking one past the end is
    // allowed. Sample numbers start again at 0 after this call, but the time does not.
    store.clear();
    QCOMPARE(store.size(), uint64_t(0));
    // Of the two captures only the running one is left. It keeps its rate, so samples can be
    // appended without a new beginCapture().
    QCOMPARE(store.captures().size(), size_t(1));
    QCOMPARE(store.captures()[0].rate, 24e6);
    store.append(some.data(), 24);
    QCOMPARE(store.timeNs(0), next);
    // 24 samples at 24 MHz are one microsecond. This again asks one past the last sample.
    QCOMPARE(store.timeNs(24), next + 1000);
    QVERIFY(store.gaps().empty());
}

void TestSampleStore::lowerDiskLimit()
{
    QTemporaryDir folder;
    SampleStore store(optionsFor(Keeping::Spilled, folder.path()));
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 2'000'000, 21);
    appendInPieces(store, samples, 3);
    QCOMPARE(store.keptFrom(), uint64_t(0));
    const int64_t spilled = store.spilledBytes();
    // At least eight segments of 16 KiB must be in the file, so that half of it is still several
    // segments and the lower limit leaves something to check.
    QVERIFY(spilled >= 8 * 16 * KiB);

    // The new limit takes effect within the call, not at the next append, as the checks right
    // after it require.
    store.setDiskLimit(spilled / 2);
    QVERIFY(store.keptFrom() > 0);
    QVERIFY(store.spilledBytes() <= spilled / 2);
    checkSamples(store, Sent{samples, {}});
    // And so it stays as the capture goes on.
    const uint64_t keptBefore = store.keptFrom();
    // Samples keep their numbers while old ones go, so the second batch is simply put behind the
    // first to get the expected contents.
    std::vector<uint8_t> all = samples;
    const std::vector<uint8_t> more = makeSamples(Shape::SeveralPins, 3'000'000, 22);
    appendInPieces(store, more, 4);
    all.insert(all.end(), more.begin(), more.end());
    // The oldest samples have to go on leaving: a store that stopped taking new ones would also
    // stay under the limit.
    QVERIFY(store.keptFrom() > keptBefore);
    QVERIFY(store.spilledBytes() <= spilled / 2);
    checkSamples(store, Sent{all, {}});
}

void TestSampleStore::diskBelowFloor()
{
    QTemporaryDir folder;
    SampleStore::Options options = optionsFor(Keeping::Spilled, folder.path());
    // Shared with the query below, so the test can change the free space after the options have
    // been handed to the store.
    auto available = std::make_shared<int64_t>(int64_t(1) << 40);
    options.diskFloor.bytes = GiB;
    // Stands in for the real file system: it starts with a tebibyte free, far above the floor of
    // one GiB.
    options.diskFloor.query = [available](int) {
        return morvek::DiskSpace{*available, int64_t(1) << 41};
    };
    SampleStore store(options);
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 3'000'000, 31);
    const size_t half = samples.size() / 2;
    store.append(samples.data(), half);
    QVERIFY(!store.diskLow());
    const int64_t spilled = store.spilledBytes();
    QVERIFY(spilled > 0);

    // The disk fills up: the file grows no more, the oldest samples make room.
    *available = GiB;
    store.append(samples.data() + half, samples.size() - half);
    QVERIFY(store.diskLow());
    // Exactly the same size, not just less than before: new data may only take the room in the
    // file that dropped samples gave up.
    QCOMPARE(store.spilledBytes(), spilled);
    QVERIFY(store.keptFrom() > 0);
    checkSamples(store, Sent{samples, {}});
}

void TestSampleStore::spillFileFails()
{
    // A folder that is not there: no file, and past the RAM budget the
    // oldest samples go, saying why.
    QTemporaryDir folder;
    // The folder `gone` is never created inside the temporary one, so making the spill file has to
    // fail.
    SampleStore store(optionsFor(Keeping::Spilled, folder.filePath(QStringLiteral("gone"))));
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 1'000'000, 41);
    appendInPieces(store, samples, 6);
    // Dropping alone looks the same as with a disk limit of 0; the error text is what tells a
    // failing file from a chosen limit.
    QVERIFY(!store.spillError().empty());
    QVERIFY(store.keptFrom() > 0);
    QCOMPARE(store.spilledBytes(), int64_t(0));
    QVERIFY(store.residentBytes() <= store.options().ramBudget + 16 * KiB);
    checkSamples(store, Sent{samples, {}});
}

void TestSampleStore::clearGivesBack()
{
    QTemporaryDir folder;
    SampleStore store(optionsFor(Keeping::Spilled, folder.path()));
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 1'000'000, 51);
    store.append(samples.data(), samples.size());
    QVERIFY(store.spilledBytes() > 0);
    store.clear();
    QCOMPARE(store.size(), uint64_t(0));
    QCOMPARE(store.spilledBytes(), int64_t(0));
    QCOMPARE(store.encodedBytes(), uint64_t(0));
    // After a clear at most one frame's worth of bytes may stay in memory, though the store held
    // many segments before.
    QVERIFY(store.residentBytes() <= int64_t(SampleStore::FrameSamples));
    // And it fills again as new.
    appendInPieces(store, samples, 8);
    checkSamples(store, Sent{samples, {}});
}

void TestSampleStore::loadRaw_data()
{
    // An empty string makes loadRaw() write no side file at all, which is not the same case as a
    // side file that cannot be used.
    QTest::addColumn<QString>("sideFile"); // "" for none
    QTest::addColumn<double>("rateGiven");
    QTest::addColumn<double>("rate");
    QTest::addColumn<bool>("fromSideFile");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<bool>("note");

    // The side file's text comes from the library's own formatter, so these rows test what loading
    // does with it and do not fix how it is written.
    morvek::RawInfo info;
    info.rate = 24e6;
    info.sdaBit = 3;
    info.sclBit = 5;
    info.startNs = 1'800'000'000'123'456'000;
    info.version = "2.1.1.0";
    const QString side = QString::fromStdString(morvek::formatRawInfo(info));
    const double probeRate = morvek::probe::SampleRateHz;
    // A rate given by the caller wins over the side file, and the side file over the probe's rate.
    // The pin is still taken from the side file when its rate is overruled. A note is due when the
    // side file cannot be used or its rate is contradicted, not when both rates agree.
    QTest::newRow("side file") << side << 0.0 << 24e6 << true << 3 << false;
    QTest::newRow("no side file") << QString() << 0.0 << probeRate << false << 0 << false;
    QTest::newRow("side file that is not one")
        << QStringLiteral("{\"rate\": -1}") << 0.0 << probeRate << false << 0 << true;
    QTest::newRow("rate given, no side file") << QString() << 4e6 << 4e6 << false << 0 << false;
    QTest::newRow("rate given against the side file") << side << 4e6 << 4e6 << false << 3 << true;
    QTest::newRow("rate given as the side file's") << side << 24e6 << 24e6 << false << 3 << false;
}

void TestSampleStore::loadRaw()
{
    QFETCH(QString, sideFile);
    QFETCH(double, rateGiven);
    QFETCH(double, rate);
    QFETCH(bool, fromSideFile);
    QFETCH(int, sdaBit);
    QFETCH(bool, note);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("cap.raw"));
    // Three megabytes and a bit: several pieces of the reader.
    const std::vector<uint8_t> samples = makeSamples(Shape::MixedRuns, 3'300'001, 61);
    writeFile(path, samples);
    if (!sideFile.isEmpty()) {
        writeText(QString::fromStdString(morvek::rawInfoPath(path.toStdString())),
                  sideFile.toStdString());
    }
    SampleStore store;
    morvek::RawLoadOptions options;
    options.rate = rateGiven;
    // The loader begins the capture itself; the store is handed over fresh, and the single capture
    // checked below is the loader's.
    const morvek::RawLoadResult result = morvek::loadRawSamples(path.toStdString(), store, options);
    QVERIFY2(result.ok, result.error.c_str());
    QCOMPARE(result.samples, uint64_t(samples.size()));
    QCOMPARE(result.rate, rate);
    QCOMPARE(result.rateFromSideFile, fromSideFile);
    QCOMPARE(result.note.empty(), !note);
    QCOMPARE(store.captures().size(), size_t(1));
    QCOMPARE(store.captures()[0].rate, rate);
    QCOMPARE(store.captures()[0].sdaBit, sdaBit);
    // Pin 3 occurs only in the rows with a usable side file, so it serves here as the sign that
    // the start time must have come from there too.
    if (sdaBit == 3) {
        QCOMPARE(store.captures()[0].startNs, int64_t(1'800'000'000'123'456'000));
    }
    checkSamples(store, Sent{samples, {}});
}

void TestSampleStore::loadRawRefusals()
{
    QTemporaryDir folder;
    SampleStore store;
    morvek::RawLoadResult missing =
        morvek::loadRawSamples(folder.filePath(QStringLiteral("none.raw")).toStdString(), store);
    QVERIFY(!missing.ok);
    QVERIFY2(missing.error.find("cannot open") != std::string::npos, missing.error.c_str());

    // Opening a folder can succeed on some systems and fail only when read, so it has to be
    // refused for what it is.
    morvek::RawLoadResult folderItself = morvek::loadRawSamples(folder.path().toStdString(), store);
    QVERIFY(!folderItself.ok);
    QVERIFY2(folderItself.error.find("is not a regular file") != std::string::npos,
             folderItself.error.c_str());

    // A pipe nobody writes into is refused at once, never waited on.
    const QString fifo = folder.filePath(QStringLiteral("pipe"));
    QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    morvek::RawLoadResult pipe = morvek::loadRawSamples(fifo.toStdString(), store);
    QVERIFY(!pipe.ok);
    QVERIFY2(pipe.error.find("is not a regular file") != std::string::npos, pipe.error.c_str());
    // After three refusals the store is untouched: a file must be found fit before a capture is
    // begun.
    QCOMPARE(store.size(), uint64_t(0));
    QVERIFY(store.captures().empty());
}

void TestSampleStore::loadRawProgress()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("cap.raw"));
    const std::vector<uint8_t> samples = makeSamples(Shape::SparseToggles, 5'000'000, 71);
    writeFile(path, samples);

    SampleStore store;
    std::vector<uint64_t> seen;
    morvek::RawLoadOptions options;
    // Returning true goes on and false stops. The third call stops the load. A wrong total would
    // stop it at the first call, and the count of calls checked below would show it.
    options.progress = [&](uint64_t done, uint64_t total) {
        seen.push_back(done);
        return total == samples.size() && seen.size() < 3;
    };
    const morvek::RawLoadResult result = morvek::loadRawSamples(path.toStdString(), store, options);
    QVERIFY(!result.ok);
    QVERIFY(result.cancelled);
    // Exactly three calls: none may follow the one that returned false. It also means that five
    // million samples must take at least three pieces.
    QCOMPARE(seen.size(), size_t(3));
    QVERIFY(seen[0] < seen[1] && seen[1] < seen[2]);
    // What was read before the stop stays, and is right.
    QCOMPARE(store.size(), seen.back());
    QCOMPARE(result.samples, seen.back());
    checkSamples(store, Sent{{samples.begin(), samples.begin() + std::ptrdiff_t(seen.back())}, {}});
}

void TestSampleStore::holdKeepsSamplesPastTheLimits_data()
{
    QTest::addColumn<Keeping>("keeping");
    QTest::newRow("past the disk limit") << Keeping::Dropped;
    QTest::newRow("no disk: past the RAM budget") << Keeping::NoDisk;
}

void TestSampleStore::holdKeepsSamplesPastTheLimits()
{
    QFETCH(Keeping, keeping);
    QTemporaryDir folder;
    SampleStore store(optionsFor(keeping, folder.path()));
    const std::vector<uint8_t> first = makeSamples(Shape::SeveralPins, 1'000'000, 41);
    appendInPieces(store, first, 6);
    const uint64_t kept = store.keptFrom();
    // Samples must already have gone before the hold is set; otherwise it would not be shown that
    // the limits are in force.
    QVERIFY(kept > 0);
    const int64_t limit = store.diskLimit();
    const int64_t budget = store.options().ramBudget + store.options().segmentBytes;

    // Held from the oldest kept sample on, nothing goes while more arrive.
    store.holdFrom(kept);
    const std::vector<uint8_t> more = makeSamples(Shape::SeveralPins, 1'500'000, 42);
    appendInPieces(store, more, 7);
    std::vector<uint8_t> all = first;
    all.insert(all.end(), more.begin(), more.end());
    QCOMPARE(store.keptFrom(), kept);
    if (keeping == Keeping::Dropped) {
        QVERIFY(store.spilledBytes() > limit);
    } else {
        QCOMPARE(store.spilledBytes(), int64_t(0));
        QVERIFY(store.residentBytes() > budget);
    }
    checkSamples(store, Sent{all, {}});

    // A hold moved on lets the samples before it go, those after it stay.
    const uint64_t middle = kept + (store.size() - kept) / 2;
    store.holdFrom(middle);
    QVERIFY(store.keptFrom() > kept);
    // Dropping may stop short of the held sample but must not pass it, so the test gives a range
    // and not one exact place.
    QVERIFY(store.keptFrom() <= middle);
    checkSamples(store, Sent{all, {}});

    // Released, the limits hold again at once.
    store.releaseHold();
    // The half still held is more than the limits allow, so releasing it must drop past `middle`
    // during the call itself, without an append to start it.
    QVERIFY(store.keptFrom() > middle);
    if (keeping == Keeping::Dropped) {
        QVERIFY(store.spilledBytes() <= limit);
    } else {
        QVERIFY(store.residentBytes() <= budget);
    }
    checkSamples(store, Sent{all, {}});
}

void TestSampleStore::saveCopiesWhileAppending_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("part");
    QTest::newRow("raw, all kept") << int(morvek::SampleFileType::Raw) << false;
    QTest::newRow("raw, a part") << int(morvek::SampleFileType::Raw) << true;
    QTest::newRow("vcd, all kept") << int(morvek::SampleFileType::Vcd) << false;
    QTest::newRow("vcd, a part") << int(morvek::SampleFileType::Vcd) << true;
    QTest::newRow("session, a part") << int(morvek::SampleFileType::Session) << true;
}

// A capture goes on appending between the pieces of a save, past the disk
// limit: the file is the samples that were there when the save began.
void TestSampleStore::saveCopiesWhileAppending()
{
    QFETCH(int, type);
    QFETCH(bool, part);
    const auto fileType = static_cast<morvek::SampleFileType>(type);
    QTemporaryDir folder;
    SampleStore store(optionsFor(Keeping::Dropped, folder.path()));
    constexpr double Rate = 4e6;
    store.beginCapture(Rate, 0);
    const std::vector<uint8_t> before = makeSamples(Shape::SeveralPins, 1'200'000, 51);
    appendInPieces(store, before, 8);
    const uint64_t kept = store.keptFrom();
    QVERIFY(kept > 0);
    // The part begins 12,345 samples after the first kept one and stops 54,321 before the end, so
    // neither end is a border of the store. The other rows ask for everything.
    const uint64_t first = part ? kept + 12345 : 0;
    const uint64_t end = part ? store.size() - 54321 : UINT64_MAX;
    morvek::SampleSavePlan plan;
    // The plan cuts the wanted range down to what is kept now: 0 becomes keptFrom() and UINT64_MAX
    // becomes size(). From then on its end is fixed, however much is appended.
    QCOMPARE(morvek::planSampleSave(store, first, end, plan), morvek::SavePlanProblem::None);
    QCOMPARE(plan.first, part ? first : kept);
    QCOMPARE(plan.end, part ? end : store.size());
    QCOMPARE(plan.rate, Rate);
    // Copied from the test's own samples, not read from the store, so an error in the store cannot
    // show up on both sides of the comparison.
    const std::vector<uint8_t> expected(before.begin() + std::ptrdiff_t(plan.first),
                                        before.begin() + std::ptrdiff_t(plan.end));

    std::string file;
    {
        // The reader holds the plan's samples for as long as it lives. The block around it ends
        // that life, and the two checks after the block show that the hold went with it.
        morvek::SampleSaveReader reader(store, plan);
        morvek::SampleFileEncoder encoder(fileType, Rate);
        std::vector<uint8_t> piece;
        std::string error;
        uint64_t seed = 60;
        // next() returns false both at the end and on a failure; `error` and done() tell the two
        // apart after the loop.
        while (reader.next(100'000, piece, error)) {
            QVERIFY(encoder.write(piece.data(), piece.size(), file));
            ++seed;
            // Each round appends 150,000 samples and saves at most 100,000, so the store outgrows
            // the save and would overtake it without the hold.
            appendInPieces(store, makeSamples(Shape::SeveralPins, 150'000, seed), seed);
        }
        QVERIFY2(error.empty(), error.c_str());
        QVERIFY(reader.done());
        QVERIFY(encoder.finish(file));
        // Without the hold these would have gone long ago.
        QVERIFY(store.spilledBytes() > store.diskLimit());
    }
    // Everything saved is gone once the hold ends, which shows that the limit alone would not have
    // kept these samples.
    QVERIFY(store.keptFrom() > plan.end);
    QVERIFY(store.spilledBytes() <= store.diskLimit());

    std::string want;
    if (fileType == morvek::SampleFileType::Raw) {
        // A raw file is the samples themselves, one byte each, with nothing before or after them.
        want.assign(expected.begin(), expected.end());
    } else if (fileType == morvek::SampleFileType::Vcd) {
        // Writing all samples in one call must give the same text as the pieces did, so the place
        // where two pieces meet may not leave a trace.
        morvek::VcdWriter vcd(Rate);
        vcd.write(expected.data(), expected.size(), want);
        vcd.finish(want);
    } else {
        morvek::SessionFileWriter session(Rate);
        QVERIFY(session.write(expected.data(), expected.size(), want));
        QVERIFY(session.finish(want));
        // The members' times are the clock's at the writer's making.
        QCOMPARE(file.size(), want.size());
        return;
    }
    QVERIFY(file == want);
}

// Samples gone under a save (a disk that ran low, a clear) fail it.
void TestSampleStore::saveFindsItsSamplesGone()
{
    QTemporaryDir folder;
    SampleStore store(optionsFor(Keeping::Spilled, folder.path()));
    store.beginCapture(1e6, 0);
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 800'000, 71);
    appendInPieces(store, samples, 9);
    morvek::SampleSavePlan plan;
    QCOMPARE(morvek::planSampleSave(store, 0, UINT64_MAX, plan), morvek::SavePlanProblem::None);
    {
        morvek::SampleSaveReader reader(store, plan);
        std::vector<uint8_t> piece;
        std::string error;
        QVERIFY(reader.next(1000, piece, error));
        // What a disk below its floor does: drops whatever is held.
        store.setDiskLimit(0);
        store.releaseHold();
        // The reader has taken samples 0 to 999 and wants 1000 next, so that one has to be among
        // those gone.
        QVERIFY(store.keptFrom() > 1000);
        QVERIFY(!reader.next(1000, piece, error));
        QVERIFY(!error.empty());
        // A failed save must not look like a finished one, even though next() returns false for
        // both.
        QVERIFY(!reader.done());
    }
    // Gives the store room again, so that the second half of the test starts from a store that can
    // hold what is appended.
    store.setDiskLimit(GiB);
    appendInPieces(store, samples, 10);
    QCOMPARE(morvek::planSampleSave(store, 0, UINT64_MAX, plan), morvek::SavePlanProblem::None);
    morvek::SampleSaveReader reader(store, plan);
    std::vector<uint8_t> piece;
    std::string error;
    QVERIFY(reader.next(1000, piece, error));
    store.clear();
    // Sample numbers start at 0 again, so a number the reader wants may exist once more but mean
    // another sample. The reader therefore has to notice the clear itself, not just look at the
    // range.
    appendInPieces(store, samples, 11);
    QVERIFY(reader.cleared());
    QVERIFY(!reader.next(1000, piece, error));
    QVERIFY(!error.empty());
}

void TestSampleStore::savePlans()
{
    SampleStore store;
    morvek::SampleSavePlan plan;
    QCOMPARE(morvek::planSampleSave(store, 0, UINT64_MAX, plan),
             morvek::SavePlanProblem::NothingKept);
    const std::vector<uint8_t> samples = makeSamples(Shape::SeveralPins, 10'000, 91);
    store.append(samples.data(), samples.size());
    // Samples appended before any beginCapture() have no rate, and a file cannot be timed without
    // one.
    QCOMPARE(morvek::planSampleSave(store, 0, UINT64_MAX, plan),
             morvek::SavePlanProblem::RateUnknown);
    // From here on the store has 10,000 samples without a capture, then captures beginning at
    // 10,000, 20,000 and, further down, 30,000.
    store.beginCapture(1e6, 2'000'000'000, 2, 3);
    store.append(samples.data(), samples.size());
    store.beginCapture(1e6, 3'000'000'000, 2, 3);
    store.append(samples.data(), samples.size());
    // Two captures of one rate and pins go into one file, timed from the
    // first sample saved.
    QCOMPARE(morvek::planSampleSave(store, 15'000, 25'000, plan), morvek::SavePlanProblem::None);
    QCOMPARE(plan.first, uint64_t(15'000));
    QCOMPARE(plan.end, uint64_t(25'000));
    QCOMPARE(plan.sdaBit, 2);
    QCOMPARE(plan.sclBit, 3);
    // Sample 15,000 is the 5000th after the start of its capture at 10,000. At 1 MHz that is 5 ms,
    // added to a start of 2 seconds.
    QCOMPARE(plan.startNs, int64_t(2'005'000'000));
    store.beginCapture(4e6, 4'000'000'000, 2, 3);
    store.append(samples.data(), samples.size());
    // This range runs from a capture at 1 MHz into one at 4 MHz, and one file has one rate.
    QCOMPARE(morvek::planSampleSave(store, 15'000, 35'000, plan),
             morvek::SavePlanProblem::MixedCaptures);
    // Starting exactly at the border leaves the slower captures out, so the same store can now be
    // saved.
    QCOMPARE(morvek::planSampleSave(store, 30'000, UINT64_MAX, plan),
             morvek::SavePlanProblem::None);
    QCOMPARE(plan.rate, 4e6);
    QCOMPARE(plan.end, uint64_t(40'000));
    // A range that begins at the end of the store is empty, and is reported just like an empty
    // store.
    QCOMPARE(morvek::planSampleSave(store, 40'000, UINT64_MAX, plan),
             morvek::SavePlanProblem::NothingKept);
}

void TestSampleStore::sampleFileTypes()
{
    morvek::SampleFileType type = morvek::SampleFileType::Raw;
    // The ending counts in capitals too.
    QVERIFY(morvek::sampleFileTypeOf("/a/b.VCD", type));
    QCOMPARE(type, morvek::SampleFileType::Vcd);
    QVERIFY(morvek::sampleFileTypeOf("b.sr", type));
    QCOMPARE(type, morvek::SampleFileType::Session);
    QVERIFY(morvek::sampleFileTypeOf("c.d/b.raw", type));
    QCOMPARE(type, morvek::SampleFileType::Raw);
    // Only the ending of the file's own name counts, not a dot in a folder's name; the path with
    // `c.d` above is the opposite case.
    QVERIFY(!morvek::sampleFileTypeOf("c.raw/b", type));
    QVERIFY(!morvek::sampleFileTypeOf("b.txt", type));
    // A name that merely equals an ending has no dot and so no type.
    QVERIFY(!morvek::sampleFileTypeOf("sr", type));
}

// Runs without a GUI application, so no display is needed. The generated .moc is included after it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSampleStore)
#include "tst_samplestore.moc"
