// The event decoder on the bus stimulus: every start, repeated start, stop
// and byte at the sample where the waveform puts it, with its acknowledge and
// read/write bits, 10-bit addresses, the general call and the bus errors; and
// on any input the same bytes as the log text.
#include <QtTest>

#include <random>

#include "BlockDecoder.h"
#include "BusStimulus.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "ReferenceEventDecoder.h"
#include "TestHelpers.h"
#include "TrafficSource.h"

using namespace morvek;
using namespace morvek::sim;
using namespace morvek::test;

namespace {

// Samples per second. The decoder and the text formatter are both built with this one rate, so
// their time figures share a base.
constexpr double Rate = StimulusCycleHz / StimulusCyclesPerSample;

// Samples a waveform at cycles 0, 13, 26, ...: the first sample at or after
// cycle c has index ceil(c / 13), which is where an edge at c shows.
std::vector<uint8_t> sampleSegments(const std::vector<LineSegment>& segments, int sdaBit,
                                    int sclBit)
{
    // Pins other than the two lines read as 1. With SDA on bit 0 low and SCL on bit 1 high, the
    // sample is 0xFE.
    std::vector<uint8_t> out;
    uint64_t begin = 0;
    for (const LineSegment& s : segments) {
        const uint64_t end = begin + s.cycles;
        const auto level = static_cast<uint8_t>(s.sda << sdaBit | s.scl << sclBit |
                                                (0xFF & ~(1 << sdaBit | 1 << sclBit)));
        // The sample time is derived from the number of samples already out, not from the segment
        // start, so the 13-cycle grid runs unbroken across segments. Segments of 20 and 10 cycles
        // give samples at 0 and 13 from the first and 26 from the second. A segment that falls
        // between two grid points leaves no sample.
        for (uint64_t t = out.size() * uint64_t(StimulusCyclesPerSample); t < end;
             t += StimulusCyclesPerSample) {
            out.push_back(level);
        }
        begin = end;
    }
    return out;
}

uint64_t sampleAt(uint64_t cycle)
{
    // Integer division rounded up: cycle 260 gives 272 / 13 = 20, cycle 261 gives 273 / 13 = 21.
    return (cycle + StimulusCyclesPerSample - 1) / StimulusCyclesPerSample;
}

// Where each action's waveform begins and ends, in cycles: the stimulus of
// the actions before it and with it, rendered.
std::vector<std::pair<uint64_t, uint64_t>> actionSpans(const BusStimulus& s)
{
    // Each action is added to a growing prefix and the whole prefix is rendered again, so the cost
    // is quadratic in the number of actions. The spans are right only if rendering a prefix gives
    // the same waveform as the beginning of the full stimulus, which is why the options are copied
    // from it. Entry i belongs to action i, and an action that adds no cycles gets an empty span.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    BusStimulus prefix(s.options());
    uint64_t before = 0;
    for (const BusStimulus::Action& a : s.actions()) {
        prefix.add(a);
        uint64_t total = 0;
        for (const LineSegment& seg : prefix.segments()) {
            total += seg.cycles;
        }
        spans.emplace_back(before, total);
        before = total;
    }
    return spans;
}

// The first change of the lines inside [from, to) matching (sda, scl)
// before and after, as a cycle.
uint64_t edgeIn(const std::vector<LineSegment>& segments, uint64_t from, uint64_t to, int sdaFrom,
                int sclFrom, int sdaTo, int sclTo)
{
    // After the addition, `at` is the cycle where segment i + 1 begins. The range is half open, so
    // an edge exactly on the boundary of two actions counts for the later one. Both lines must
    // match on both sides, so a change of the two lines at once is not taken for a change of one.
    // UINT64_MAX means no match.
    uint64_t at = 0;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        at += segments[i].cycles;
        const LineSegment& a = segments[i];
        const LineSegment& b = segments[i + 1];
        if (at >= from && at < to && a.sda == sdaFrom && a.scl == sclFrom && b.sda == sdaTo &&
            b.scl == sclTo) {
            return at;
        }
    }
    return UINT64_MAX;
}

uint64_t firstClockRise(const std::vector<LineSegment>& segments, uint64_t from, uint64_t to)
{
    // Unlike edgeIn this looks at SCL alone, because the data level at a byte's first clock
    // depends on the byte.
    uint64_t at = 0;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        at += segments[i].cycles;
        if (at >= from && at < to && segments[i].scl == 0 && segments[i + 1].scl == 1) {
            return at;
        }
    }
    return UINT64_MAX;
}

std::vector<TransferEvent> decodeEvents(const std::vector<uint8_t>& samples, int sdaBit, int sclBit,
                                        size_t blockSize = morvek::probe::BlockSize,
                                        uint64_t stuck = 0)
{
    EventDecoder decoder(Rate);
    if (stuck > 0) {
        decoder.setStuckSamples(stuck);
    }
    std::vector<TransferEvent> events;
    for (size_t at = 0; at < samples.size(); at += blockSize) {
        const size_t n = std::min(blockSize, samples.size() - at);
        decoder.decode(samples.data() + at, n, sdaBit, sclBit, events);
    }
    decoder.finish(events);
    return events;
}

std::string eventText(const std::vector<TransferEvent>& events)
{
    std::string text;
    auto f = makeFormatter(OutputFormat::Text, FormatOptions{Rate});
    f->write(events.data(), events.size(), text);
    f->finish(text);
    return text;
}

// A hand-made waveform for what the stimulus cannot do on purpose: bytes
// cut short, lines held low.
struct Wave
{
    // The waveform opens with both lines high for 260 cycles, which is 20 samples, so the first
    // edge after it shows at sample 20. The default hold of 65 cycles is exactly 5 samples, so
    // edges made of default holds land on the sample grid and a clocked bit takes 10 samples.
    std::vector<LineSegment> segments{{1, 1, 260}};
    Wave& hold(int sda, int scl, uint32_t cycles = 65)
    {
        segments.push_back({uint8_t(sda), uint8_t(scl), cycles});
        return *this;
    }
    // SDA falls while SCL stays high, so both lines must be high beforehand.
    Wave& start() { return hold(0, 1); }
    // Clock low, data set to `bit`, clock high.
    Wave& bit(int value) { return hold(value, 0).hold(value, 1); }
    // Most significant bit first: bits(0x5, 3) clocks 1, 0, 1. The clock is left high after the
    // last bit, so the next call has to begin by pulling it low, or the data change would read as
    // a start or stop.
    Wave& bits(unsigned value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bit(int(value >> i) & 1);
        }
        return *this;
    }
    // Eight data bits, then the acknowledge bit.
    Wave& byte(unsigned value, int ack = 0) { return bits(value << 1 | unsigned(ack), 9); }
    // SDA is pulled low under a low clock, then the clock rises, then SDA rises. The clock rise in
    // the middle looks like that of a 0 bit until SDA moves.
    Wave& stop() { return hold(0, 0).hold(0, 1).hold(1, 1); }
    Wave& restart() { return hold(1, 0).hold(1, 1).hold(0, 1); }
    // Sample index of the next edge: the end of what is there now.
    uint64_t nextSample() const
    {
        // For example, the opening 260 cycles, a start and one byte make 20 + 5 + 90 samples, so
        // the next edge is at sample 115.
        uint64_t total = 0;
        for (const LineSegment& s : segments) {
            total += s.cycles;
        }
        return sampleAt(total);
    }
};

} // namespace

// Lets a Wave travel through QVariant, which the test table's column and QFETCH need. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Wave)

class TestEvents : public QObject
{
    Q_OBJECT

private slots:
    void stimulusEvents_data();
    void stimulusEvents();
    void busErrors_data();
    void busErrors();
    void clockFigures_data();
    void clockFigures();
    void agreesWithLogText_data();
    void agreesWithLogText();
    void pinsChangeBetweenBlocks();
    void lostSamplesRestartFraming();
    void tenBitPrefixAfterAStuckReportIsKept();
    void spansWithholdTheSameSamplesAsTheText_data();
    void spansWithholdTheSameSamplesAsTheText();
    void resetTakesTheLinesAsTheyAre();
    void resetStartsAtZero();
    void captureCutsATransfer_data();
    void captureCutsATransfer();
    void sameEventsAsTheReference_data();
    void sameEventsAsTheReference();
};

void TestEvents::stimulusEvents_data()
{
    QTest::addColumn<int>("scenario");
    QTest::addColumn<double>("busHz");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::addColumn<int>("blockSize");

    for (int scenario = 0; scenario < 4; ++scenario) {
        const QByteArray name = "scenario " + QByteArray::number(scenario);
        QTest::newRow(name + ", 100 kHz, pins 0/1")
            << scenario << 100e3 << 0 << 1 << morvek::probe::BlockSize;
        QTest::newRow(name + ", 400 kHz, pins 6/3, small blocks")
            << scenario << 400e3 << 6 << 3 << 37;
    }
}

void TestEvents::stimulusEvents()
{
    QFETCH(int, scenario);
    QFETCH(double, busHz);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    QFETCH(int, blockSize);

    StimulusOptions o;
    o.busHz = busHz;
    o.sdaBit = sdaBit;
    o.sclBit = sclBit;
    BusStimulus s(o);
    // What the events must say about each byte action: kind, address,
    // flags (ACK/NACK, R/W, 10-bit, general call).
    struct Byte
    {
        EventKind kind;
        uint16_t address;
        uint8_t flags;
    };
    // One entry per byte action, in the order the bytes are sent. Values and sample positions are
    // not listed, since they come from the actions and the waveform.
    std::vector<Byte> bytes;
    // A write is the absence of the Read flag, so W adds nothing to a combination and only makes
    // the tables readable.
    const auto W = uint8_t(0);
    const auto R = event::Read;
    const auto N = event::Nack;
    const auto T = event::TenBit;
    switch (scenario) {
    case 0: // a random read of an EEPROM, then a busy EEPROM's acknowledge poll
        // The 7-bit address is the byte without its lowest bit: 0xA0 and 0xA1 both give 0x50, the
        // first a write and the second a read. Data bytes take address and direction from the
        // address byte before them.
        s.idle(20).start().bytes({0xA0, 0x00}).repeatedStart().byte(0xA1);
        s.byte(0x55).byte(0x13, Ack::Nack).stop().idle(10);
        s.start().byte(0xA0, Ack::Nack).stop().idle(10);
        bytes = {{EventKind::Address, 0x50, W},  {EventKind::Data, 0x50, W},
                 {EventKind::Address, 0x50, R},  {EventKind::Data, 0x50, R},
                 {EventKind::Data, 0x50, R | N}, {EventKind::Address, 0x50, W | N}};
        break;
    case 1: // a 10-bit write, and a 10-bit read after a repeated start
        // 0xF4 is 11110 10 0: address bits 10 and a write. With the second byte 0x50 the address
        // is 0x250. Both bytes are address events and both carry the whole address, so the first
        // one depends on the byte after it. After the repeated start 0xF5 comes alone, and its low
        // eight address bits have to be remembered from the write.
        s.idle(20)
            .start()
            .bytes({0xF4, 0x50, 0x99})
            .repeatedStart()
            .byte(0xF5)
            .byte(0x42, Ack::Nack);
        s.stop().idle(10);
        bytes = {{EventKind::Address, 0x250, W | T},
                 {EventKind::Address, 0x250, W | T},
                 {EventKind::Data, 0x250, W | T},
                 {EventKind::Address, 0x250, R | T},
                 {EventKind::Data, 0x250, R | T | N}};
        break;
    case 2: // the general call, a data byte refused, an address written twice
        // The general call flag is expected on the data byte as well as on the zero address. 0x90
        // and 0x91 are address 0x48, written and then read.
        s.idle(20).start().bytes({0x00, 0x06}).stop().idle(10);
        s.start().byte(0x90).byte(0x01, Ack::Nack).stop();
        s.start().byte(0x91, Ack::Nack).stop().idle(10);
        bytes = {{EventKind::Address, 0x00, W | event::GeneralCall},
                 {EventKind::Data, 0x00, W | event::GeneralCall},
                 {EventKind::Address, 0x48, W},
                 {EventKind::Data, 0x48, W | N},
                 {EventKind::Address, 0x48, R | N}};
        break;
    case 3: // clock stretching and data glitches while the clock is low
        // The stretches and the glitch are actions without an event of their own, so the expected
        // list has to come out as if they were not there.
        s.idle(20).start().byte(0x40).stretch(80).glitch(30).byte(0x0A).stretch(15);
        s.repeatedStart().byte(0x41).byte(0xFF, Ack::Nack).stop().idle(10);
        bytes = {{EventKind::Address, 0x20, W},
                 {EventKind::Data, 0x20, W},
                 {EventKind::Address, 0x20, R},
                 {EventKind::Data, 0x20, R | N}};
        break;
    }

    const std::vector<LineSegment> segments = s.segments();
    // Indexed in parallel with s.actions() below.
    const auto spans = actionSpans(s);
    const std::vector<uint8_t> samples = sampleSegments(segments, sdaBit, sclBit);
    const std::vector<TransferEvent> events = decodeEvents(samples, sdaBit, sclBit, blockSize);

    // The expected events, action by action, at the samples the waveform
    // puts them.
    std::vector<TransferEvent> expected;
    size_t nextByte = 0;
    bool inTransfer = false;
    for (size_t i = 0; i < s.actions().size(); ++i) {
        const BusStimulus::Action& a = s.actions()[i];
        const auto [from, to] = spans[i];
        TransferEvent e;
        switch (a.kind) {
        case BusStimulus::Kind::Start:
        case BusStimulus::Kind::RepeatedStart:
            // Chosen by whether a stop has come since the last start, not by which kind of action
            // was asked for.
            e.kind = inTransfer ? EventKind::RepeatedStart : EventKind::Start;
            e.sample = sampleAt(edgeIn(segments, from, to, 1, 1, 0, 1));
            inTransfer = true;
            break;
        case BusStimulus::Kind::Stop:
            e.kind = EventKind::Stop;
            e.sample = sampleAt(edgeIn(segments, from, to, 0, 1, 1, 1));
            inTransfer = false;
            break;
        case BusStimulus::Kind::Byte:
            QVERIFY(nextByte < bytes.size());
            e.kind = bytes[nextByte].kind;
            e.address = bytes[nextByte].address;
            e.flags = bytes[nextByte].flags;
            e.value = a.byte;
            // A byte is dated by the clock rise of its first data bit, not by its acknowledge,
            // though it is complete only then.
            e.sample = sampleAt(firstClockRise(segments, from, to));
            ++nextByte;
            break;
        default:
            continue;
        }
        expected.push_back(e);
    }
    // A table entry left over would mean that the scenario and its table have drifted apart.
    QCOMPARE(nextByte, bytes.size());

    // The loop below indexes both lists, so the sizes must be equal before it runs.
    QCOMPARE(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const TransferEvent& got = events[i];
        const TransferEvent& want = expected[i];
        const QByteArray where = "event " + QByteArray::number(qulonglong(i));
        QVERIFY2(got.kind == want.kind, where);
        QVERIFY2(got.sample == want.sample,
                 where + ": sample " + QByteArray::number(qulonglong(got.sample)) + ", expected " +
                     QByteArray::number(qulonglong(want.sample)));
        // Value, flags and address are compared for bytes only; the expected starts and stops
        // leave those fields unset.
        if (want.isByte()) {
            QVERIFY2(got.value == want.value, where);
            QVERIFY2(got.flags == want.flags,
                     where + ": flags " + QByteArray::number(got.flags, 16));
            QVERIFY2(got.address == want.address,
                     where + ": address " + QByteArray::number(got.address, 16));
        }
    }
    // The stimulus supplies this text itself, so the check does not rest on the expected events
    // built above.
    QCOMPARE(eventText(events), s.expectedText());
}

void TestEvents::busErrors_data()
{
    QTest::addColumn<Wave>("wave");
    QTest::addColumn<int>("error");
    QTest::addColumn<qulonglong>("sample");
    QTest::addColumn<qulonglong>("count");
    QTest::addColumn<QString>("text");

    {
        Wave w;
        w.start().byte(0xA0).bits(0x5, 3);
        const uint64_t at = w.hold(0, 0).hold(0, 1).nextSample();
        w.hold(1, 1, 600);
        QTest::newRow("byte cut by stop after 3 bits")
            << w << int(BusError::ByteCutByStop) << qulonglong(at) << 3ull << "A0 ;\n";
    }
    {
        Wave w;
        w.start().byte(0xA0).bits(0x55, 8);
        const uint64_t at = w.hold(0, 0).hold(0, 1).nextSample();
        w.hold(1, 1, 600);
        QTest::newRow("eight bits, then a stop instead of the acknowledge")
            << w << int(BusError::ByteCutByStop) << qulonglong(at) << 8ull << "A0 ;\n";
    }
    {
        Wave w;
        w.start().byte(0xA0).bits(0x1, 5);
        const uint64_t at = w.hold(1, 0).hold(1, 1).nextSample();
        w.hold(0, 1).byte(0xA1).stop().hold(1, 1, 600);
        QTest::newRow("byte cut by a repeated start")
            << w << int(BusError::ByteCutByStart) << qulonglong(at) << 5ull << "A0 , A1 ;\n";
    }
    {
        Wave w;
        w.start().byte(0xA0);
        const uint64_t at = w.nextSample();
        w.hold(1, 0, 13 * 5000).stop().hold(1, 1, 600);
        QTest::newRow("SCL stuck low inside a transfer")
            << w << int(BusError::SclStuckLow) << qulonglong(at) << 0ull << "A0 ;\n";
    }
    {
        Wave w;
        const uint64_t at = w.nextSample();
        w.hold(0, 1, 13 * 5000).stop().hold(1, 1, 600);
        QTest::newRow("SDA stuck low after a start")
            << w << int(BusError::SdaStuckLow) << qulonglong(at) << 0ull << ";\n";
    }
    {
        Wave w;
        w.start().byte(0xA0);
        const uint64_t at = w.hold(1, 0).nextSample();
        w.hold(1, 1, 13 * 5000);
        QTest::newRow("transfer left on an idle bus")
            << w << int(BusError::NoStop) << qulonglong(at) << 0ull << "A0 ";
    }
}

void TestEvents::busErrors()
{
    QFETCH(Wave, wave);
    QFETCH(int, error);
    QFETCH(qulonglong, sample);
    QFETCH(qulonglong, count);
    QFETCH(QString, text);

    const std::vector<uint8_t> samples = sampleSegments(wave.segments, 2, 4);
    for (size_t blockSize : {size_t(morvek::probe::BlockSize), size_t(9)}) {
        const std::vector<TransferEvent> events =
            decodeEvents(samples, 2, 4, blockSize, /*stuck=*/2000);
        std::vector<TransferEvent> errors;
        for (const TransferEvent& e : events) {
            if (e.kind == EventKind::Error) {
                errors.push_back(e);
            }
        }
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(int(errors[0].error), error);
        QCOMPARE(qulonglong(errors[0].sample), sample);
        QCOMPARE(qulonglong(errors[0].count), count);
        // Errors never change the framing: the bytes are those of the log text.
        QCOMPARE(QString::fromStdString(eventText(events)), text);
        QCOMPARE(eventText(events), decodeText(samples, 2, 4, blockSize));
    }
}

void TestEvents::clockFigures_data()
{
    QTest::addColumn<double>("busHz");
    QTest::addColumn<double>("stretchMicros");

    QTest::newRow("100 kHz") << 100e3 << 0.0;
    QTest::newRow("100 kHz, 60 us stretch") << 100e3 << 60.0;
    QTest::newRow("50 kHz, 200 us stretch") << 50e3 << 200.0;
    QTest::newRow("400 kHz (slowed to the sampling limit)") << 400e3 << 0.0;
}

void TestEvents::clockFigures()
{
    QFETCH(double, busHz);
    QFETCH(double, stretchMicros);

    StimulusOptions o;
    o.busHz = busHz;
    BusStimulus s(o);
    s.idle(20).start().bytes({0xA0, 0x10});
    if (stretchMicros > 0) {
        s.stretch(stretchMicros);
    }
    s.bytes({0x20, 0x30}).stop().idle(10);
    const std::vector<TransferEvent> events =
        decodeEvents(sampleSegments(s.segments(), 0, 1), 0, 1);
    // The clock figures are read from the stop event, which sums up the transfer.
    const auto stop = std::find_if(events.begin(), events.end(), [](const TransferEvent& e) {
        return e.kind == EventKind::Stop;
    });
    QVERIFY(stop != events.end());

    // The clock the stimulus really ran, against the figure within one
    // sample's jitter spread over the period.
    const BusTiming timing = BusTiming::forSpeed(busHz);
    const double period = double(timing.low + timing.high) / StimulusCyclesPerSample;
    QVERIFY2(std::abs(stop->clockPeriod - period) < 0.1 * period,
             QByteArray::number(stop->clockPeriod) + " vs " + QByteArray::number(period));
    // Microseconds times samples per microsecond. Without a stretch the expected figure is 0, and
    // up to 2 samples are still accepted.
    const double stretch = stretchMicros * Rate / 1e6;
    QVERIFY2(std::abs(double(stop->stretch) - stretch) <= 2.0,
             QByteArray::number(stop->stretch) + " vs " + QByteArray::number(stretch));
}

void TestEvents::agreesWithLogText_data()
{
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::addColumn<int>("blockSize");

    QTest::newRow("traffic, 100 kHz") << 0 << 0 << 1 << morvek::probe::BlockSize;
    QTest::newRow("traffic, 400 kHz, small blocks") << 1 << 0 << 1 << 333;
    QTest::newRow("random bytes, pins 3/5") << 2 << 3 << 5 << morvek::probe::BlockSize;
    QTest::newRow("random bytes, same pin") << 2 << 4 << 4 << 1000;
    QTest::newRow("sparse random changes, pins 0/1") << 3 << 0 << 1 << 4096;
}

void TestEvents::agreesWithLogText()
{
    QFETCH(int, input);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    QFETCH(int, blockSize);

    std::vector<uint8_t> samples(400000);
    // A fixed seed for each input makes a failing row fail the same way on every run.
    std::mt19937 random(42 + input);
    if (input <= 1) {
        TrafficOptions o;
        o.busHz = input == 0 ? 100e3 : 400e3;
        o.saturated = true;
        TrafficSource source(o);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = source.levelsAt(i * 13);
        }
    } else if (input == 2) {
        for (uint8_t& b : samples) {
            // Every sample is drawn anew, so the lines change at most samples and whole bytes
            // between a start and a stop are rare.
            b = uint8_t(random());
        }
    } else {
        uint8_t level = 0xFF;
        for (uint8_t& b : samples) {
            // A new level is drawn at about one sample in five and held otherwise, so steady
            // stretches occur between the edges.
            if (random() % 5 == 0) {
                level = uint8_t(random());
            }
            b = level;
        }
    }
    const std::vector<TransferEvent> events =
        decodeEvents(samples, sdaBit, sclBit, size_t(blockSize));
    // Random input has no known right answer, so the two decoders are checked against each other.
    QCOMPARE(eventText(events), decodeText(samples, sdaBit, sclBit, size_t(blockSize)));
    // Ordered as they complete: every sample index within the input.
    for (const TransferEvent& e : events) {
        QVERIFY(e.sample < samples.size());
    }
}

void TestEvents::pinsChangeBetweenBlocks()
{
    // A start and SDA high alone on pins 0/1; then one pin (1) for both
    // lines, clocking nine 1 bits; then pins 0/1 again for a stop. The line
    // state left by two pins must not hide the first clock on one pin.
    struct Block
    {
        std::vector<uint8_t> samples;
        int sda;
        int scl;
    };
    // In the first block 0x03 is both lines high, 0x02 the start, 0x00 both low and 0x01 SDA alone
    // high. In the last one 0x02 raises the clock with SDA low and 0x03 raises SDA, which is the
    // stop. The middle block is filled below.
    std::vector<Block> blocks{
        {{0x03, 0x02, 0x00, 0x01}, 0, 1}, {{}, 1, 1}, {{0x00, 0x02, 0x03}, 0, 1}};
    for (int bit = 0; bit < 9; ++bit) {
        // On pin 1 alone 0x02 is a clock rise with data 1, so nine rounds give the byte FF and a 1
        // in the acknowledge place.
        blocks[1].samples.insert(blocks[1].samples.end(), 8, 0x02);
        blocks[1].samples.insert(blocks[1].samples.end(), 8, 0x00);
    }
    EventDecoder events(Rate);
    BusDecoder bytes;
    StreamRenderer renderer;
    std::vector<TransferEvent> found;
    std::string expected;
    std::string piece;
    // Both decoders and the renderer live across the blocks; only the pin numbers change.
    // `expected` is the join of the pieces rendered for each block.
    for (const Block& b : blocks) {
        std::vector<uint8_t> stream(2 * b.samples.size());
        events.decode(b.samples.data(), b.samples.size(), b.sda, b.scl, found);
        renderer.render(
            stream.data(),
            bytes.decodeBlock(b.samples.data(), int(b.samples.size()), stream.data(), b.sda, b.scl),
            piece);
        expected += piece;
    }
    // Compared with a literal first, so that the two decoders cannot pass by agreeing on a wrong
    // text.
    QCOMPARE(expected, std::string("FF ;\n"));
    QCOMPARE(eventText(found), expected);
}

void TestEvents::lostSamplesRestartFraming()
{
    BusStimulus s;
    s.idle(20).start().bytes({0xA0, 0x01, 0x02, 0x03}).stop().idle(20);
    const std::vector<uint8_t> samples = sampleSegments(s.segments(), 0, 1);
    const size_t cut = samples.size() / 2; // in the middle of the transfer

    EventDecoder decoder(Rate);
    std::vector<TransferEvent> events;
    decoder.decode(samples.data(), cut, 0, 1, events);
    // No samples are really dropped: the second half follows directly, and only its numbering
    // moves on by 1000. An exact loss advances the position and ends the open transfer.
    decoder.markLost(1000, /*exact=*/true, events);
    QCOMPARE(decoder.position(), uint64_t(cut + 1000));
    QVERIFY(!decoder.inTransfer());
    decoder.decode(samples.data() + cut, samples.size() - cut, 0, 1, events);
    decoder.finish(events);

    const auto lost = std::find_if(events.begin(), events.end(), [](const TransferEvent& e) {
        return e.kind == EventKind::Lost;
    });
    QVERIFY(lost != events.end());
    // The loss is dated at the first missing sample, which is the position before the gap is
    // added.
    QCOMPARE(lost->sample, uint64_t(cut));
    QCOMPARE(lost->count, uint64_t(1000));
    QVERIFY((lost->flags & event::Exact) != 0);
    // After the gap the framing starts afresh, as the byte decoder's reset
    // does, from the lines as they are after the gap.
    BusDecoder fresh;
    // SDA is bit 0 and SCL bit 1 of the first sample after the gap. Starting from assumed idle
    // lines instead could show an edge that never happened.
    fresh.reset(samples[cut] & 1, (samples[cut] >> 1) & 1);
    StreamRenderer renderer;
    std::vector<uint8_t> stream(2 * samples.size());
    std::string before;
    std::string after;
    BusDecoder first;
    // One renderer serves both halves so that its state runs on over the gap, while each half has
    // a byte decoder of its own.
    renderer.render(stream.data(), first.decodeBlock(samples.data(), int(cut), stream.data(), 0, 1),
                    before);
    renderer.render(
        stream.data(),
        fresh.decodeBlock(samples.data() + cut, int(samples.size() - cut), stream.data(), 0, 1),
        after);
    QCOMPARE(eventText(events), before + after);
    // Everything after the gap counts the lost samples in.
    for (auto it = lost + 1; it != events.end(); ++it) {
        QVERIFY(it->sample >= cut + 1000);
    }
    // An estimate neither moves the position nor claims exactness.
    EventDecoder other(Rate);
    std::vector<TransferEvent> more;
    other.markLost(500, /*exact=*/false, more);
    QCOMPARE(other.position(), uint64_t(0));
    QCOMPARE(more.size(), size_t(1));
    QCOMPARE(more[0].flags & event::Exact, 0);
}

// The clock rests high with data high inside a transfer: a stuck report
// closes its figures, but the framing goes on as in the log text. The byte
// that then completes is a 10-bit address's first, which waits for a second
// that never comes; the end of the capture must still give it.
void TestEvents::tenBitPrefixAfterAStuckReportIsKept()
{
    std::vector<uint8_t> samples;
    const auto put = [&](int sda, int scl, int n) {
        samples.insert(samples.end(), size_t(n), uint8_t(sda | scl << 1));
    };
    const auto bit = [&](int b, int highFor) {
        put(b, 0, 4);
        put(b, 1, highFor);
        put(b, 0, 4);
    };
    put(1, 1, 8);
    put(0, 1, 4); // start
    put(0, 0, 4);
    for (const int b : {1, 1, 1}) {
        bit(b, 4);
    }
    bit(1, 200);                          // the master goes away for a while
    for (const int b : {0, 1, 1, 0, 0}) { // the rest of 0xF6, acknowledged
        bit(b, 4);
    }
    EventDecoder decoder(Rate);
    decoder.setStuckSamples(64);
    std::vector<TransferEvent> events;
    decoder.decode(samples.data(), samples.size(), 0, 1, events);
    decoder.finish(events);
    const bool stuck = std::any_of(events.begin(), events.end(), [](const TransferEvent& e) {
        return e.kind == EventKind::Error && e.error == BusError::NoStop;
    });
    QVERIFY(stuck);
    BusDecoder bytes;
    StreamRenderer renderer;
    std::vector<uint8_t> stream(BusDecoder::maxStreamBytes(int(samples.size())));
    std::string text;
    renderer.render(stream.data(),
                    bytes.decodeBlock(samples.data(), int(samples.size()), stream.data(), 0, 1),
                    text);
    QCOMPARE(text, std::string("F6 "));
    QCOMPARE(eventText(events), text);
}

void TestEvents::spansWithholdTheSameSamplesAsTheText_data()
{
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("span ends in the block") << false;
    QTest::newRow("span goes on into the next block") << true;
}

// Where the places of gaps are unknown, the log text decodes nothing of the
// span; the events must not either, or the formats would show bytes made of
// samples from both sides of a gap.
void TestEvents::spansWithholdTheSameSamplesAsTheText()
{
    QFETCH(bool, goesOn);
    BusStimulus s;
    s.idle(20);
    for (int i = 0; i < 6; ++i) {
        s.start().bytes({0xA0, uint8_t(0x10 + i), uint8_t(0x20 + i)}).stop().idle(15);
    }
    const std::vector<uint8_t> samples = sampleSegments(s.segments(), 0, 1);
    const int length = int(samples.size());
    // From inside the second transfer to inside the fifth.
    const int heldFrom = length * 2 / 7;
    StreamGap span;
    span.exact = true;
    span.span = true;
    span.samples = 777;
    span.offset = goesOn ? length : length * 5 / 7;
    span.withheld = span.offset - heldFrom;
    span.goesOn = goesOn;
    const std::vector<StreamGap> gaps{span};

    BlockDecoder text;
    std::string log;
    text.decode(samples.data(), length, gaps, 0, 1, log);

    EventDecoder decoder(Rate);
    decoder.reset();
    std::vector<TransferEvent> events;
    forEachPiece(
        length, gaps,
        [&](int from, int to) {
            decoder.decode(samples.data() + from, size_t(to - from), 0, 1, events);
        },
        [&](const StreamGap& gap, int held) {
            QCOMPARE(held, span.withheld);
            decoder.gap(gap, held, Rate, events);
        });
    // The stream's time runs on over the span, and past an ended one's loss.
    QCOMPARE(decoder.position(), uint64_t(length) + (goesOn ? 0 : span.samples));
    int lostEvents = 0;
    for (const TransferEvent& e : events) {
        QVERIFY2(e.sample < uint64_t(heldFrom) || e.sample >= uint64_t(span.offset),
                 qPrintable(QString("event at %1 inside the span").arg(e.sample)));
        if (e.kind == EventKind::Lost) {
            ++lostEvents;
            QCOMPARE(e.sample, uint64_t(span.offset));
            QCOMPARE(e.count, span.samples);
        }
    }
    QCOMPARE(lostEvents, goesOn ? 0 : 1);
    // The same bytes as the log text, in the same order (the loss line and
    // the framing marks are each path's own).
    const auto bytesOf = [](const std::string& t) {
        std::vector<std::string> bytes;
        for (size_t at = 0; at + 2 < t.size(); ++at) {
            if (std::isxdigit(uchar(t[at])) && std::isxdigit(uchar(t[at + 1])) &&
                t[at + 2] == ' ' && (at == 0 || t[at - 1] == ' ' || t[at - 1] == '\n')) {
                bytes.push_back(t.substr(at, 2));
            }
        }
        return bytes;
    };
    decoder.finish(events);
    std::string withoutLossLine = log;
    if (const size_t line = log.find(" lost between "); line != std::string::npos) {
        const size_t from = log.rfind('\n', line) + 1;
        withoutLossLine.erase(from, log.find('\n', line) + 1 - from);
    }
    const std::vector<std::string> fromEvents = bytesOf(eventText(events));
    QCOMPARE(fromEvents, bytesOf(withoutLossLine));
    // Two transfers before the span, one after an ended span.
    QCOMPARE(fromEvents.size(), size_t(goesOn ? 5 : 8));
}

void TestEvents::resetTakesTheLinesAsTheyAre()
{
    // A capture that begins with data held low under a high clock: not a
    // start, as for BusDecoder::reset; the stop that follows ends nothing.
    Wave w;
    // Replaces the idle opening: 10 samples with SDA low, then 10 with both lines high, so the
    // real start falls at sample 20.
    w.segments = {{0, 1, 130}};
    w.hold(1, 1, 130).start().byte(0x40).stop().hold(1, 1, 300);
    const std::vector<uint8_t> samples = sampleSegments(w.segments, 0, 1);
    EventDecoder decoder(Rate);
    std::vector<TransferEvent> events;
    decoder.reset();
    decoder.decode(samples.data(), samples.size(), 0, 1, events);
    // Start, address byte and stop. The rise of SDA at sample 10 has the shape of a stop but must
    // add no event, as no transfer is open.
    QCOMPARE(events.size(), size_t(3));
    QVERIFY(events[0].kind == EventKind::Start);
    QCOMPARE(events[0].sample, uint64_t(20));
    BusDecoder bytes;
    // The byte decoder is told the levels of the first sample, SDA low and SCL high, while
    // EventDecoder::reset() gets none and has to take them from the input.
    bytes.reset(0, 1);
    std::vector<uint8_t> stream(2 * samples.size());
    StreamRenderer renderer;
    std::string text;
    renderer.render(stream.data(),
                    bytes.decodeBlock(samples.data(), int(samples.size()), stream.data(), 0, 1),
                    text);
    QCOMPARE(eventText(events), text);
    QCOMPARE(text, std::string("40 ;\n"));
}

void TestEvents::resetStartsAtZero()
{
    BusStimulus s;
    s.idle(20).start().byte(0xA0).stop().idle(20);
    const std::vector<uint8_t> samples = sampleSegments(s.segments(), 0, 1);
    EventDecoder decoder(Rate);
    std::vector<TransferEvent> a;
    decoder.decode(samples.data(), samples.size(), 0, 1, a);
    // The second pass gives the same sample numbers only if reset() clears the position as well as
    // the framing.
    decoder.reset();
    QCOMPARE(decoder.position(), uint64_t(0));
    std::vector<TransferEvent> b;
    decoder.decode(samples.data(), samples.size(), 0, 1, b);
    QCOMPARE(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        QCOMPARE(a[i].sample, b[i].sample);
        QCOMPARE(a[i].value, b[i].value);
    }
}

void TestEvents::captureCutsATransfer_data()
{
    QTest::addColumn<Wave>("wave");
    QTest::addColumn<bool>("newStream");
    QTest::addColumn<bool>("begunBefore");
    QTest::addColumn<bool>("cutByEnd");
    QTest::addColumn<QString>("text");

    // Clock high and data low at the first sample: the log text frames a
    // start there, but the start (and the address byte) went by before.
    Wave inside;
    inside.segments = {{0, 1, 130}};
    inside.byte(0x84).byte(0x4D, 1).byte(0x51, 1).stop().hold(1, 1, 600);
    inside.start().byte(0xA0).byte(0x12).stop().hold(1, 1, 600);
    QTest::newRow("begins inside a transfer")
        << inside << false << true << false << "84 4D 51 ;\nA0 12 ;\n";
    // A capture takes the lines as its first sample has them: no start.
    QTest::newRow("a capture's stream begins at the next start")
        << inside << true << false << false << "A0 12 ;\n";

    Wave ends;
    ends.start().byte(0xA0).byte(0x12).hold(1, 0, 200);
    QTest::newRow("ends inside a transfer") << ends << false << false << true << "A0 12 ";

    // Begun in the middle of a byte: its bits up to the repeated start are
    // the capture's cut, not a byte the bus cut short.
    Wave midByte;
    midByte.segments = {{0, 1, 130}};
    midByte.bits(0x5, 3).restart().byte(0xA1).byte(0x33, 1).stop().hold(1, 1, 600);
    QTest::newRow("begins inside a byte before a repeated start")
        << midByte << false << true << false << ", A1 33 ;\n";

    Wave both = inside;
    both.start().byte(0xA1).byte(0x77).hold(1, 0, 200);
    QTest::newRow("both") << both << false << true << true << "84 4D 51 ;\nA0 12 ;\nA1 77 ";
}

void TestEvents::captureCutsATransfer()
{
    QFETCH(Wave, wave);
    QFETCH(bool, newStream);
    QFETCH(bool, begunBefore);
    QFETCH(bool, cutByEnd);
    QFETCH(QString, text);

    const std::vector<uint8_t> samples = sampleSegments(wave.segments, 2, 4);
    for (size_t blockSize : {size_t(morvek::probe::BlockSize), size_t(7)}) {
        EventDecoder decoder(Rate);
        if (newStream) {
            decoder.reset();
        }
        std::vector<TransferEvent> events;
        for (size_t at = 0; at < samples.size(); at += blockSize) {
            decoder.decode(samples.data() + at, std::min(blockSize, samples.size() - at), 2, 4,
                           events);
        }
        decoder.finish(events);

        // The log text is what it always was.
        QCOMPARE(QString::fromStdString(eventText(events)), text);
        if (!newStream) {
            QCOMPARE(eventText(events), decodeText(samples, 2, 4, blockSize));
        }
        // Neither end of the capture is a fault of the bus.
        for (const TransferEvent& e : events) {
            QVERIFY2(e.kind != EventKind::Error, busErrorName(e.error));
        }
        const bool partialFirst = !events.empty() && events.front().kind == EventKind::PartialStart;
        QCOMPARE(partialFirst, begunBefore);
        if (begunBefore) {
            QCOMPARE(events.front().sample, uint64_t(0));
            // Its bytes claim no address and no direction, up to its stop.
            if (events[1].kind == EventKind::RepeatedStart) {
                // A repeated start is seen, and the address after it; the
                // bits before it made no byte and no error.
                QCOMPARE(events[2].kind, EventKind::Address);
                QCOMPARE(events[2].address, uint16_t(0x50));
                QVERIFY(events[2].read());
            } else {
                size_t i = 1;
                for (; events[i].kind != EventKind::Stop; ++i) {
                    QCOMPARE(events[i].kind, EventKind::Data);
                    QVERIFY(events[i].unaddressed());
                    QVERIFY(!events[i].read());
                    QCOMPARE(events[i].address, uint16_t(0));
                }
                QCOMPARE(i, size_t(4));
                QCOMPARE(events[1].value, uint8_t(0x84));
                QVERIFY(!events[1].nack() && events[2].nack());
                // The next transfer is whole: its start and address were seen.
                QCOMPARE(events[i + 1].kind, EventKind::Start);
                QCOMPARE(events[i + 2].kind, EventKind::Address);
                QCOMPARE(events[i + 2].address, uint16_t(0x50));
                QVERIFY(!events[i + 2].unaddressed());
            }
        }
        const int partialStarts = int(std::count_if(events.begin(), events.end(), [](auto& e) {
            return e.kind == EventKind::PartialStart;
        }));
        QCOMPARE(partialStarts, begunBefore ? 1 : 0);
        const bool partialLast = !events.empty() && events.back().kind == EventKind::PartialEnd;
        QCOMPARE(partialLast, cutByEnd);
        if (cutByEnd) {
            // At the last sample, with the transfer's clock figures.
            QCOMPARE(events.back().sample, uint64_t(samples.size() - 1));
            QVERIFY(events.back().clockPeriod > 0);
        }
    }
}

namespace {

// Samples for the comparison with the reference decoder. "random": every
// pin random in every sample (a change nearly every sample). "flips": each
// line flips with a chance that changes every few thousand samples, from
// an idle bus to a change every sample, the other pins random. "traffic":
// generated traffic with stretched clocks, ringing and spikes, sampled at
// 24 MS/s (1 MHz bus) or 923 kS/s (100 kHz bus).
std::vector<uint8_t> comparisonSamples(const QString& source, uint64_t seed, int sdaBit, int sclBit,
                                       size_t count)
{
    std::vector<uint8_t> out(count);
    std::mt19937_64 random(seed);
    if (source == "random") {
        for (uint8_t& s : out) {
            s = static_cast<uint8_t>(random());
        }
    } else if (source == "flips") {
        uint8_t sda = 1;
        uint8_t scl = 1;
        uint32_t chance = 0;
        for (size_t i = 0; i < count; ++i) {
            if (i % 4096 == 0) {
                const uint32_t shares[] = {0, 1u << 20, 1u << 26, 1u << 29, 1u << 31, UINT32_MAX};
                chance = shares[random() % std::size(shares)];
            }
            const uint64_t r = random();
            sda ^= uint32_t(r) < chance ? 1 : 0;
            scl ^= uint32_t(r >> 32) < chance ? 1 : 0;
            const auto others = static_cast<uint8_t>(r >> 13) & ~(1 << sdaBit | 1 << sclBit);
            out[i] = static_cast<uint8_t>(others | sda << sdaBit | scl << sclBit);
        }
    } else if (source == "drifting clock") {
        // Clean transfers whose clock wanders from 1 to 40 samples a phase,
        // a sample of jitter on each, so that a chunk's periods and low
        // phases land inside and just outside the counters' windows.
        size_t i = 0;
        const auto put = [&](int sda, int scl, uint32_t samples) {
            const auto others = static_cast<uint8_t>(random()) & ~(1 << sdaBit | 1 << sclBit);
            for (uint32_t k = 0; k < samples && i < count; ++k) {
                out[i++] = static_cast<uint8_t>(others | sda << sdaBit | scl << sclBit);
            }
        };
        uint32_t phase = 1;
        while (i < count) {
            if (random() % 4 == 0) {
                phase = uint32_t(1 + random() % 40);
            }
            const auto jittered = [&] { return phase + uint32_t(random() % 3); };
            put(1, 1, uint32_t(1 + random() % 100)); // idle
            put(0, 1, jittered());                   // start
            const int bytes = int(1 + random() % 6);
            int sda = 0;
            for (int b = 0; b < bytes * 9; ++b) {
                put(sda, 0, 1); // the clock falls before data moves
                sda = int(random() % 2);
                put(sda, 0, jittered());
                put(sda, 1, jittered());
                if (random() % 64 == 0) {
                    phase = uint32_t(1 + random() % 40);
                }
            }
            put(sda, 0, 1);
            put(0, 0, jittered());
            put(0, 1, jittered()); // stop next
        }
    } else {
        TrafficOptions o;
        o.seed = seed;
        o.sdaBit = sdaBit;
        o.sclBit = sclBit;
        o.leadInCycles = 300;
        o.minGapMicros = 0;
        o.maxGapMicros = 30;
        const bool fast = source == "traffic 1 MHz";
        if (fast) {
            o.speed = I2cSpeed::FastPlus;
            EdgeOptions edges = EdgeOptions::forSpeed(I2cSpeed::FastPlus);
            edges.ringing = 0.2;
            edges.spikes = 0.05;
            edges.stretching = 0.5;
            o.edges = edges;
        }
        TrafficSource traffic(o);
        // 24 MS/s is every second tick of 48 MHz; the I/O loop's 923 kS/s
        // every 13 cycles of 12 MHz.
        if (fast) {
            traffic.sampleTicks48(0, 2, count, out.data());
        } else {
            for (size_t i = 0; i < count; ++i) {
                out[i] = traffic.levelsAt(i * morvek::probe::CyclesPerSample);
            }
        }
    }
    return out;
}

bool sameEvent(const TransferEvent& a, const TransferEvent& b)
{
    uint32_t periodA = 0;
    uint32_t periodB = 0;
    std::memcpy(&periodA, &a.clockPeriod, sizeof periodA);
    std::memcpy(&periodB, &b.clockPeriod, sizeof periodB);
    return a.sample == b.sample && a.count == b.count && periodA == periodB &&
           a.stretch == b.stretch && a.address == b.address && a.kind == b.kind &&
           a.value == b.value && a.flags == b.flags && a.error == b.error;
}

QByteArray describe(const TransferEvent& e)
{
    return QByteArray::number(int(e.kind)) + " at " + QByteArray::number(qulonglong(e.sample)) +
           " count " + QByteArray::number(qulonglong(e.count)) + " period " +
           QByteArray::number(double(e.clockPeriod), 'g', 9) + " stretch " +
           QByteArray::number(e.stretch) + " address " + QByteArray::number(e.address, 16) +
           " value " + QByteArray::number(e.value, 16) + " flags " +
           QByteArray::number(e.flags, 16) + " error " + QByteArray::number(int(e.error));
}

} // namespace

void TestEvents::sameEventsAsTheReference_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("sdaBit");
    QTest::addColumn<int>("sclBit");
    QTest::addColumn<int>("stuck"); // samples; 0 for the default
    QTest::addColumn<bool>("newStream");
    QTest::addColumn<bool>("gaps");

    QTest::newRow("random, pins 0/1") << "random" << 0 << 1 << 0 << false << false;
    QTest::newRow("random, pins 7/2, stuck 64, gaps") << "random" << 7 << 2 << 64 << true << true;
    QTest::newRow("random, one pin for both") << "random" << 3 << 3 << 0 << false << false;
    QTest::newRow("flips, pins 0/1") << "flips" << 0 << 1 << 0 << false << false;
    QTest::newRow("flips, pins 5/6, stuck 64") << "flips" << 5 << 6 << 64 << true << false;
    QTest::newRow("flips, stuck 63 (the walk of every change)")
        << "flips" << 1 << 0 << 63 << false << true;
    QTest::newRow("flips, stuck 1") << "flips" << 2 << 4 << 1 << false << false;
    QTest::newRow("flips, stuck 65, gaps") << "flips" << 0 << 1 << 65 << true << true;
    QTest::newRow("flips, stuck 300, gaps") << "flips" << 4 << 2 << 300 << false << true;
    QTest::newRow("drifting clock") << "drifting clock" << 0 << 1 << 0 << false << false;
    QTest::newRow("drifting clock, pins 6/2, stuck 64, gaps")
        << "drifting clock" << 6 << 2 << 64 << true << true;
    QTest::newRow("traffic 100 kHz") << "traffic 100 kHz" << 0 << 1 << 0 << false << false;
    QTest::newRow("traffic 100 kHz, stuck 64, gaps")
        << "traffic 100 kHz" << 0 << 1 << 64 << true << true;
    QTest::newRow("traffic 1 MHz, pins 3/6") << "traffic 1 MHz" << 3 << 6 << 0 << false << false;
    QTest::newRow("traffic 1 MHz, stuck 200, gaps")
        << "traffic 1 MHz" << 0 << 1 << 200 << true << true;
}

void TestEvents::sameEventsAsTheReference()
{
    QFETCH(QString, source);
    QFETCH(int, sdaBit);
    QFETCH(int, sclBit);
    QFETCH(int, stuck);
    QFETCH(bool, newStream);
    QFETCH(bool, gaps);

    constexpr size_t Count = 400000;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const std::vector<uint8_t> samples = comparisonSamples(source, seed, sdaBit, sclBit, Count);
        // The decoder's fast walk (with the processor's best edge walk, and
        // with the portable one), its plain walk, and the decoder as it was.
        EventDecoder decoder(Rate);
        EventDecoder portable(Rate);
        QVERIFY(portable.setEdgeWalk(EventDecoder::EdgeWalk::Portable));
        QCOMPARE(decoder.edgeWalk() == EventDecoder::EdgeWalk::Bmi2, EventDecoder::bmi2Available());
        EventDecoder plainWalk(Rate);
        reference::ReferenceEventDecoder reference(Rate);
        if (stuck > 0) {
            decoder.setStuckSamples(uint64_t(stuck));
            portable.setStuckSamples(uint64_t(stuck));
            plainWalk.setStuckSamples(uint64_t(stuck));
            reference.setStuckSamples(uint64_t(stuck));
        }
        if (newStream) {
            decoder.reset();
            portable.reset();
            plainWalk.reset();
            reference.reset();
        }
        std::vector<TransferEvent> fast;
        std::vector<TransferEvent> fastPortable;
        std::vector<TransferEvent> plain;
        std::vector<TransferEvent> slow;
        // Blocks of every size from 1 to a few chunks and a probe block,
        // with losses, spans and host delays between them.
        std::mt19937_64 random(seed * 977);
        for (size_t at = 0; at < samples.size();) {
            const size_t sizes[] = {1, 7, 63, 64, 65, 200, 4096, size_t(morvek::probe::BlockSize)};
            const size_t n = std::min(sizes[random() % std::size(sizes)], samples.size() - at);
            decoder.decode(samples.data() + at, n, sdaBit, sclBit, fast);
            portable.decode(samples.data() + at, n, sdaBit, sclBit, fastPortable);
            plainWalk.decodeReference(samples.data() + at, n, sdaBit, sclBit, plain);
            reference.decode(samples.data() + at, n, sdaBit, sclBit, slow);
            at += n;
            if (gaps && random() % 16 == 0) {
                StreamGap gap;
                gap.exact = random() % 2 == 0;
                gap.samples = random() % 5000;
                gap.hostDelayMs = double(random() % 100);
                gap.goesOn = random() % 4 == 0;
                const int held = int(random() % 100);
                decoder.gap(gap, held, Rate, fast);
                portable.gap(gap, held, Rate, fastPortable);
                plainWalk.gap(gap, held, Rate, plain);
                reference.gap(gap, held, Rate, slow);
            }
        }
        decoder.finish(fast);
        portable.finish(fastPortable);
        plainWalk.finish(plain);
        reference.finish(slow);

        QCOMPARE(decoder.position(), reference.position());
        QCOMPARE(plainWalk.position(), reference.position());
        QCOMPARE(portable.position(), reference.position());
        QCOMPARE(fast.size(), slow.size());
        QCOMPARE(fastPortable.size(), slow.size());
        QCOMPARE(plain.size(), slow.size());
        for (size_t i = 0; i < fast.size(); ++i) {
            QVERIFY2(sameEvent(fast[i], slow[i]), "event " + QByteArray::number(qulonglong(i)) +
                                                      ": " + describe(fast[i]) + " vs " +
                                                      describe(slow[i]));
            QVERIFY2(sameEvent(fastPortable[i], slow[i]),
                     "portable edge walk, event " + QByteArray::number(qulonglong(i)) + ": " +
                         describe(fastPortable[i]) + " vs " + describe(slow[i]));
            QVERIFY2(sameEvent(plain[i], slow[i]),
                     "plain walk, event " + QByteArray::number(qulonglong(i)) + ": " +
                         describe(plain[i]) + " vs " + describe(slow[i]));
        }
        // Something to compare: the traffic's transfers carry clock figures.
        if (source.startsWith("traffic")) {
            QVERIFY(std::any_of(fast.begin(), fast.end(),
                                [](const TransferEvent& e) { return e.clockPeriod > 0; }));
        }
    }
}

// Runs the tests without an application object, as nothing here needs an event loop. The moc
// include after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestEvents)
#include "tst_events.moc"
