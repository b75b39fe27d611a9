// The packed events (PackedEvents.h): whatever goes in comes out bit for bit,
// from any index, with the oldest bytes kept elsewhere; and generated
// traffic costs a few bytes an event.
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "EventDecoder.h"
#include "PackedEvents.h"
#include "TrafficSource.h"

using namespace morvek;

namespace {

uint32_t bitsOf(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Field by field, the float by its bits (a NaN is the same NaN).
bool sameEvent(const TransferEvent& a, const TransferEvent& b)
{
    return a.sample == b.sample && a.count == b.count &&
           bitsOf(a.clockPeriod) == bitsOf(b.clockPeriod) && a.stretch == b.stretch &&
           a.address == b.address && a.kind == b.kind && a.value == b.value && a.flags == b.flags &&
           a.error == b.error;
}

TransferEvent zeroed()
{
    TransferEvent e;
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    return e;
}

// Events of every kind with any field at any value, in runs that resemble a
// bus (small steps, repeated fields) and jumps that do not.
std::vector<TransferEvent> randomEvents(uint64_t seed, size_t n)
{
    std::mt19937_64 random(seed);
    std::vector<TransferEvent> out;
    TransferEvent e = zeroed();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = random();
        e.kind = static_cast<EventKind>(random() % (int(EventKind::Capture) + 1));
        switch (r % 5) {
        case 0: // anything at all
            e.sample = random();
            e.count = random();
            {
                const auto bits = static_cast<uint32_t>(random());
                std::memcpy(&e.clockPeriod, &bits, sizeof bits);
            }
            e.stretch = static_cast<uint32_t>(random());
            e.address = static_cast<uint16_t>(random());
            e.value = static_cast<uint8_t>(random());
            e.flags = static_cast<uint8_t>(random());
            e.error = static_cast<BusError>(random() % 256);
            break;
        case 1: // a capture mark, with its rate in the clock figures
            e.kind = EventKind::Capture;
            e.count = uint64_t(1798761600) * 1000000000 + random() % 1000000000;
            e.setCaptureRate(random() % 2 ? 923076.923076923 : 24e6);
            e.address = static_cast<uint16_t>(random() % 8);
            e.value = static_cast<uint8_t>(random() % 8);
            break;
        default: // small steps from the event before
            e.sample += random() % 300;
            e.count += random() % 3 - 1;
            e.value = static_cast<uint8_t>(random());
            if (random() % 8 == 0) {
                e.clockPeriod = random() % 2 ? std::numeric_limits<float>::quiet_NaN()
                                             : float(random() % 1000) / 37.0f;
                e.stretch = static_cast<uint32_t>(random() % 100);
            }
            if (random() % 16 == 0) {
                e.flags ^= static_cast<uint8_t>(1 << random() % 8);
            }
            break;
        }
        out.push_back(e);
    }
    return out;
}

std::vector<TransferEvent> trafficEvents(const sim::TrafficOptions& options, uint64_t period,
                                         uint64_t samples)
{
    sim::TrafficSource source(options);
    EventDecoder decoder(48e6 / double(period));
    std::vector<TransferEvent> out;
    std::vector<uint8_t> block(16384);
    for (uint64_t at = 0; at < samples; at += block.size()) {
        source.sampleTicks48(at * period, period, block.size(), block.data());
        decoder.decode(block.data(), block.size(), options.sdaBit, options.sclBit, out);
        if (at == samples / 2) {
            decoder.markLost(12345, /*exact=*/true, out);
        }
    }
    decoder.finish(out);
    return out;
}

std::vector<TransferEvent> readAll(const PackedEvents& packed, uint64_t from,
                                   const PackedEvents::Fetch& fetch = {}, bool* ok = nullptr)
{
    std::vector<TransferEvent> out;
    const bool done = packed.forEach(
        from, [&](const TransferEvent* e, size_t n) { out.insert(out.end(), e, e + n); }, fetch);
    if (ok != nullptr) {
        *ok = done;
    }
    return out;
}

bool sameEvents(const std::vector<TransferEvent>& a, const TransferEvent* b, size_t n)
{
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!sameEvent(a[i], b[i])) {
            qWarning("event %zu differs", i);
            return false;
        }
    }
    return true;
}

} // namespace

class TestPackedEvents : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void releasedBytesAreFetched_data();
    void releasedBytesAreFetched();
    void releasedBlocksKeepASparseIndex();
    void aFailedFetchStops();
    void aVisitorMayStop();
    void truncatedBytesAreRefused();
    void eachFormTakesItsBytes_data();
    void eachFormTakesItsBytes();
    void generatedTrafficTakesAFewBytes_data();
    void generatedTrafficTakesAFewBytes();
};

void TestPackedEvents::roundTrip_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("pieces");
    QTest::newRow("random, one by one") << 0 << 1;
    QTest::newRow("random, in pieces") << 0 << 1000;
    QTest::newRow("100 kHz traffic") << 1 << 4096;
    QTest::newRow("1 MHz traffic at 24 MS/s") << 2 << 333;
}

void TestPackedEvents::roundTrip()
{
    QFETCH(int, source);
    QFETCH(int, pieces);
    std::vector<TransferEvent> events;
    if (source == 0) {
        events = randomEvents(7, 5000);
    } else {
        sim::TrafficOptions options;
        options.saturated = true;
        if (source == 2) {
            options.speed = sim::I2cSpeed::FastPlus;
        }
        events = trafficEvents(options, source == 2 ? 2 : 52, 1 << 20);
    }
    QVERIFY(events.size() > 2 * PackedEvents::BlockEvents);
    PackedEvents packed;
    for (size_t at = 0; at < events.size(); at += size_t(pieces)) {
        packed.append(events.data() + at, std::min(size_t(pieces), events.size() - at));
    }
    QCOMPARE(packed.count(), uint64_t(events.size()));
    QVERIFY(sameEvents(readAll(packed, 0), events.data(), events.size()));
    // From any index: a block's first, its last, and the ones around.
    std::mt19937_64 random(3);
    for (uint64_t from :
         {uint64_t(1), uint64_t(PackedEvents::BlockEvents - 1), uint64_t(PackedEvents::BlockEvents),
          uint64_t(events.size() - 1), uint64_t(events.size()), random() % events.size(),
          random() % events.size()}) {
        QVERIFY2(sameEvents(readAll(packed, from), events.data() + from, events.size() - from),
                 qPrintable(QString::number(from)));
    }
}

void TestPackedEvents::releasedBytesAreFetched_data()
{
    QTest::addColumn<bool>("traffic");
    QTest::newRow("random") << false;
    // Every form a bus uses most: runs of bytes, guessed addresses, ratios.
    QTest::newRow("100 kHz traffic") << true;
}

void TestPackedEvents::releasedBytesAreFetched()
{
    QFETCH(bool, traffic);
    const std::vector<TransferEvent> events =
        traffic ? trafficEvents(sim::TrafficOptions(), 52, 1 << 20) : randomEvents(11, 3000);
    QVERIFY(events.size() > 2500);
    PackedEvents packed;
    std::vector<uint8_t> kept;
    int fetches = 0;
    const PackedEvents::Fetch fetch = [&](uint64_t offset, size_t length, uint8_t* into) {
        ++fetches;
        if (offset + length > kept.size()) {
            return false;
        }
        std::memcpy(into, kept.data() + offset, length);
        return true;
    };
    // Released at odd places, inside blocks and inside events.
    for (size_t at = 0; at < events.size(); at += 97) {
        packed.append(events.data() + at, std::min(size_t(97), events.size() - at));
        const uint64_t upTo = packed.size() - packed.size() % 13;
        kept.insert(kept.end(), packed.held(), packed.held() + (upTo - packed.released()));
        packed.release(upTo);
        QCOMPARE(packed.released(), upTo);
    }
    QVERIFY(packed.released() > packed.size() / 2);
    bool ok = false;
    QVERIFY(sameEvents(readAll(packed, 0, fetch, &ok), events.data(), events.size()));
    QVERIFY(ok);
    QVERIFY(fetches > 0);
    QVERIFY(
        sameEvents(readAll(packed, 2000, fetch, &ok), events.data() + 2000, events.size() - 2000));
    QVERIFY(ok);
}

// Events kept whole for days go to the caller's keeping: the index of where
// their blocks begin keeps one start a group of blocks for them, and they
// read back the same from any index, a group's first, its last and inside.
void TestPackedEvents::releasedBlocksKeepASparseIndex()
{
    constexpr uint64_t Group = PackedEvents::ReleasedStride * PackedEvents::BlockEvents;
    const std::vector<TransferEvent> events = randomEvents(13, size_t(5 * Group + 1000));
    PackedEvents packed;
    std::vector<uint8_t> kept;
    const PackedEvents::Fetch fetch = [&](uint64_t offset, size_t length, uint8_t* into) {
        if (offset + length > kept.size()) {
            return false;
        }
        std::memcpy(into, kept.data() + offset, length);
        return true;
    };
    // All but the last few thousand bytes released, a piece at a time.
    for (size_t at = 0; at < events.size(); at += 1000) {
        packed.append(events.data() + at, std::min(size_t(1000), events.size() - at));
        const uint64_t upTo = packed.size() - std::min<uint64_t>(packed.size(), 5000);
        if (upTo > packed.released()) {
            kept.insert(kept.end(), packed.held(), packed.held() + (upTo - packed.released()));
            packed.release(upTo);
        }
    }
    const uint64_t blocks =
        (events.size() + PackedEvents::BlockEvents - 1) / PackedEvents::BlockEvents;
    // Four or five groups released whole; the blocks held and a group's
    // worth at most that waits to be released whole.
    QVERIFY2(packed.indexBytes() <= (5 + 2 * PackedEvents::ReleasedStride) * sizeof(uint64_t),
             qPrintable(QString::number(packed.indexBytes())));
    QVERIFY(packed.indexBytes() < blocks * sizeof(uint64_t) / 2);
    std::mt19937_64 random(5);
    for (const uint64_t from :
         {uint64_t(0), uint64_t(1), Group - 1, Group, Group + PackedEvents::BlockEvents,
          2 * Group + 7, 4 * Group - 1, 5 * Group, uint64_t(events.size() - 1),
          random() % events.size(), random() % events.size()}) {
        bool ok = false;
        QVERIFY2(sameEvents(readAll(packed, from, fetch, &ok), events.data() + from,
                            events.size() - from),
                 qPrintable(QString::number(from)));
        QVERIFY(ok);
    }
    // A reader that stops early sees the stream from where it began.
    std::vector<TransferEvent> seen;
    QVERIFY(packed.forEachWhile(
        Group + 3,
        [&](const TransferEvent* e, size_t n) {
            seen.insert(seen.end(), e, e + n);
            return false;
        },
        fetch));
    QVERIFY(!seen.empty());
    QVERIFY(sameEvents(seen, events.data() + Group + 3, seen.size()));
}

void TestPackedEvents::aFailedFetchStops()
{
    const std::vector<TransferEvent> events = randomEvents(5, 1000);
    PackedEvents packed;
    packed.append(events.data(), events.size());
    packed.release(packed.size() / 2);
    bool ok = true;
    const std::vector<TransferEvent> read = readAll(
        packed, 0, [](uint64_t, size_t, uint8_t*) { return false; }, &ok);
    QVERIFY(!ok);
    QVERIFY(read.empty());
    // Without a fetch, the same.
    QVERIFY(readAll(packed, 0, {}, &ok).empty());
    QVERIFY(!ok);
}

// A reader that found what it looks for stops the walk: no later piece is
// unpacked or visited, and what it saw is the stream from where it began.
void TestPackedEvents::aVisitorMayStop()
{
    const std::vector<TransferEvent> events = randomEvents(7, 20000);
    PackedEvents packed;
    packed.append(events.data(), events.size());
    for (const uint64_t from : {uint64_t(0), uint64_t(300), uint64_t(events.size() - 5)}) {
        int calls = 0;
        std::vector<TransferEvent> seen;
        QVERIFY(packed.forEachWhile(from, [&](const TransferEvent* e, size_t n) {
            ++calls;
            seen.insert(seen.end(), e, e + n);
            return false;
        }));
        QCOMPARE(calls, 1);
        QVERIFY(!seen.empty());
        QVERIFY(seen.size() < events.size() - from || from + seen.size() == events.size());
        QVERIFY(sameEvents(seen, events.data() + from, seen.size()));
    }
    // Going on to the end visits every event once.
    size_t total = 0;
    QVERIFY(packed.forEachWhile(0, [&](const TransferEvent*, size_t n) {
        total += n;
        return true;
    }));
    QCOMPARE(total, events.size());
}

void TestPackedEvents::truncatedBytesAreRefused()
{
    // Random events, and a bus's, whose data bytes pack in runs.
    std::vector<TransferEvent> events = randomEvents(9, 200);
    const std::vector<TransferEvent> traffic = trafficEvents(sim::TrafficOptions(), 52, 1 << 16);
    events.insert(events.end(), traffic.begin(),
                  traffic.begin() + std::ptrdiff_t(std::min<size_t>(traffic.size(), 300)));
    EventPacker packer;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < events.size();) {
        i += packer.pack(events.data() + i, events.size() - i, bytes);
    }
    EventUnpacker unpacker;
    const uint8_t* at = bytes.data();
    const uint8_t* const end = bytes.data() + bytes.size();
    int inRuns = 0;
    for (const TransferEvent& e : events) {
        // The event's bytes are those a whole unpack moves over.
        EventUnpacker whole = unpacker;
        const uint8_t* after = at;
        TransferEvent out;
        QVERIFY(whole.unpack(after, end, out));
        QVERIFY(sameEvent(out, e));
        for (const uint8_t* cut = at; cut < after; ++cut) {
            EventUnpacker cutOff = unpacker;
            const uint8_t* from = at;
            QVERIFY(!cutOff.unpack(from, cut, out));
        }
        // Only a data byte inside a run takes a single byte.
        inRuns += e.kind == EventKind::Data && after - at == 1 ? 1 : 0;
        unpacker = whole;
        at = after;
    }
    QCOMPARE(at, end);
    QVERIFY(inRuns > 10);
}

namespace {

// A transfer's events as a bus makes them: a start at `at`, an address byte,
// `bytes` data bytes 83 samples apart, a stop.
std::vector<TransferEvent> transfer(uint64_t at, uint8_t address, int bytes)
{
    std::vector<TransferEvent> out;
    TransferEvent e = zeroed();
    e.kind = EventKind::Start;
    e.sample = at;
    out.push_back(e);
    e.kind = EventKind::Address;
    e.sample += 9;
    e.count = 78;
    e.value = address;
    e.address = address >> 1;
    e.flags = (address & 1) != 0 ? event::Read : 0;
    out.push_back(e);
    for (int i = 0; i < bytes; ++i) {
        e.kind = EventKind::Data;
        e.sample += 83;
        e.value = static_cast<uint8_t>(0x30 + i);
        out.push_back(e);
    }
    e = zeroed();
    e.kind = EventKind::Stop;
    e.sample = out.back().sample + 88;
    e.clockPeriod = 9.25f;
    out.push_back(e);
    return out;
}

} // namespace

void TestPackedEvents::eachFormTakesItsBytes_data()
{
    // Two transfers, the second changed; the bytes that its events from
    // `which` on take, and how many of them pack together.
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("events");
    // 0: nothing; 1: its start 3000 samples after the stop before; 2: 5000
    // samples after; 3: its address not acknowledged; 4: the same and its
    // length one longer; 5: a lost-samples event instead of its start; 6:
    // its start 3000 samples after with another value; 7: its address not
    // acknowledged and 50 samples late; 8: its last data byte not
    // acknowledged; 9: its last data byte a sample late; 10: its last data
    // byte with a bus error; 11: another address; 13: the same, not
    // acknowledged; 12: a repeated start and a read from the same address
    // instead of its data bytes; 14: its stop's period 250 samples over 27
    // clocks; 15: the same and a stretch; 16: a period far from the last.
    QTest::newRow("start as predicted: short") << 0 << 0 << 1 << 1;
    QTest::newRow("start far after: wide") << 1 << 0 << 2 << 1;
    QTest::newRow("start too far for the wide form: long") << 2 << 0 << 4 << 1;
    QTest::newRow("start far with a changed field: long") << 6 << 0 << 5 << 1;
    QTest::newRow("address as predicted: guessed") << 0 << 1 << 1 << 1;
    QTest::newRow("address not acknowledged: guessed") << 3 << 1 << 1 << 1;
    QTest::newRow("address not acknowledged, longer: guessed") << 4 << 1 << 1 << 1;
    QTest::newRow("another address: short") << 11 << 1 << 2 << 1;
    QTest::newRow("another address, not acknowledged: short") << 13 << 1 << 2 << 1;
    QTest::newRow("address read after a repeated start: guessed") << 12 << 3 << 1 << 1;
    QTest::newRow("address not acknowledged, far: long") << 7 << 1 << 5 << 1;
    QTest::newRow("lost samples: the rare kind's long form") << 5 << 0 << 6 << 1;
    QTest::newRow("stop as predicted: short") << 0 << 4 << 1 << 1;
    QTest::newRow("stop, its period a ratio: short") << 14 << 4 << 2 << 1;
    QTest::newRow("stop, its period a ratio, a stretch: figures") << 15 << 4 << 4 << 1;
    QTest::newRow("stop, its period no ratio: figures") << 16 << 4 << 6 << 1;
    QTest::newRow("data as predicted: a run") << 0 << 2 << 3 << 2;
    QTest::newRow("data, the last not acknowledged: a run") << 8 << 2 << 3 << 2;
    QTest::newRow("data, the last late: no run") << 9 << 2 << 2 << 1;
    QTest::newRow("data, the last late: short") << 9 << 3 << 2 << 1;
    QTest::newRow("data, the last with an error: no run") << 10 << 2 << 2 << 1;
}

void TestPackedEvents::eachFormTakesItsBytes()
{
    QFETCH(int, change);
    QFETCH(int, which);
    QFETCH(int, bytes);
    QFETCH(int, events);
    std::vector<TransferEvent> all = transfer(100, 0xA0, 2);
    const size_t second = all.size();
    const uint64_t after = all.back().sample;
    const uint64_t gap = change == 1 || change == 6 ? 3000 : change == 2 ? 5000 : 100;
    for (const TransferEvent& e : transfer(after + gap, 0xA0, 2)) {
        all.push_back(e);
    }
    TransferEvent& changed = all[second + size_t(which)];
    TransferEvent& lastData = all[all.size() - 2];
    switch (change) {
    case 3:
    case 4:
    case 7:
        changed.flags |= event::Nack;
        changed.count += change == 4 ? 1 : 0;
        changed.sample += change == 7 ? 50 : 0;
        break;
    case 5:
        changed.kind = EventKind::Lost;
        changed.count = 7;
        break;
    case 6:
        changed.value = 1;
        break;
    case 8:
        lastData.flags |= event::Nack;
        break;
    case 9:
        lastData.sample += 1;
        break;
    case 10:
        lastData.error = BusError::ByteCutByStop;
        break;
    case 11:
    case 13:
        changed.value = 0x90;
        changed.address = 0x48;
        changed.flags = change == 13 ? event::Nack : 0;
        break;
    case 14:
    case 15:
        changed.clockPeriod = static_cast<float>(250.0 / 27.0);
        changed.stretch = change == 15 ? 20 : 0;
        break;
    case 16:
        changed.clockPeriod = 1234.5678f;
        break;
    case 12: {
        TransferEvent& repeated = all[second + 2];
        repeated.kind = EventKind::RepeatedStart;
        repeated.count = 0;
        repeated.value = 0;
        changed.sample = repeated.sample + 9;
        changed.kind = EventKind::Address;
        changed.value = 0xA1;
        changed.flags = event::Read;
        break;
    }
    default:
        break;
    }

    EventPacker packer;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < all.size();) {
        const size_t before = stream.size();
        const size_t packed = packer.pack(all.data() + i, all.size() - i, stream);
        if (i == second + size_t(which)) {
            QCOMPARE(int(stream.size() - before), bytes);
            QCOMPARE(int(packed), events);
        }
        i += packed;
    }
    EventUnpacker unpacker;
    const uint8_t* at = stream.data();
    for (const TransferEvent& e : all) {
        TransferEvent out;
        QVERIFY(unpacker.unpack(at, stream.data() + stream.size(), out));
        QVERIFY(sameEvent(out, e));
    }
    QCOMPARE(at, stream.data() + stream.size());
}

void TestPackedEvents::generatedTrafficTakesAFewBytes_data()
{
    QTest::addColumn<bool>("saturated");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("period");
    QTest::newRow("100 kHz at 923 kS/s") << false << int(sim::I2cSpeed::Standard) << 52;
    QTest::newRow("busy 100 kHz at 923 kS/s") << true << int(sim::I2cSpeed::Standard) << 52;
    QTest::newRow("busy 1 MHz at 24 MS/s") << true << int(sim::I2cSpeed::FastPlus) << 2;
}

void TestPackedEvents::generatedTrafficTakesAFewBytes()
{
    QFETCH(bool, saturated);
    QFETCH(int, speed);
    QFETCH(int, period);
    sim::TrafficOptions options;
    options.saturated = saturated;
    options.speed = static_cast<sim::I2cSpeed>(speed);
    const std::vector<TransferEvent> events = trafficEvents(options, uint64_t(period), 1 << 21);
    QVERIFY(events.size() > 1000);
    PackedEvents packed;
    packed.append(events.data(), events.size());
    const double perEvent = double(packed.size()) / double(events.size());
    QVERIFY2(perEvent <= 4.0, qPrintable(QString::number(perEvent)));
}

QTEST_GUILESS_MAIN(TestPackedEvents)
#include "tst_packedevents.moc"
