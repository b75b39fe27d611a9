// Trigger conditions: the grammar read into conditions and written back,
// malformed expressions refused at their column, and the matcher's hits on a
// hand-made stream holding every kind of event — each condition where it
// should fire and nowhere else, the same hits however the stream is cut into
// pieces, and the same hits on decoded waveforms whatever the block size.
#include <QtTest>

#include <map>

#include "BusStimulus.h"
#include "EventDecoder.h"
#include "TriggerCondition.h"
#include "TriggerMatcher.h"

using namespace morvek;

Q_DECLARE_METATYPE(std::vector<uint64_t>)

namespace {

// The stream below counts samples at 1 MHz until its Capture event, which
// moves it to 2 MHz.
constexpr double FirstRate = 1e6;

// Events made by hand, each 100 samples after the one before, with names on
// those a test points at.
class Stream
{
public:
    std::vector<TransferEvent> events;
    std::map<std::string, uint64_t> names;

    Stream& start() { return add(EventKind::Start); }
    Stream& partialStart() { return add(EventKind::PartialStart); }
    Stream& repeatedStart() { return add(EventKind::RepeatedStart); }
    // A transfer's end with its clock period and longest stretch in samples.
    Stream& stop(float period, uint32_t stretch = 0)
    {
        add(EventKind::Stop);
        events.back().clockPeriod = period;
        events.back().stretch = stretch;
        return *this;
    }
    Stream& partialEnd(float period, uint32_t stretch = 0)
    {
        stop(period, stretch);
        events.back().kind = EventKind::PartialEnd;
        return *this;
    }
    Stream& address(uint16_t address, bool read, bool nack = false)
    {
        add(EventKind::Address);
        message_ = address;
        flags_ = read ? event::Read : 0;
        events.back().address = address;
        events.back().value = static_cast<uint8_t>(address << 1 | (read ? 1 : 0));
        events.back().flags = flags_ | (nack ? event::Nack : 0);
        return *this;
    }
    // A 10-bit write's address: both bytes, as the decoder hands them over
    // (the first already with the whole address), or the first alone (with
    // only the high bits known).
    Stream& tenBitWrite(uint16_t address, bool firstNack, bool secondNack, bool alone = false)
    {
        message_ = alone ? uint16_t(address & 0x300) : address;
        flags_ = event::TenBit;
        add(EventKind::Address);
        events.back().address = message_;
        events.back().value = static_cast<uint8_t>(0xF0 | (address >> 7 & 6));
        events.back().flags = flags_ | (firstNack ? event::Nack : 0);
        if (!alone) {
            add(EventKind::Address);
            events.back().address = address;
            events.back().value = static_cast<uint8_t>(address);
            events.back().flags = flags_ | (secondNack ? event::Nack : 0);
        }
        return *this;
    }
    // A 10-bit read names the device of the write before it.
    Stream& tenBitRead(uint16_t address, bool nack = false)
    {
        message_ = address;
        flags_ = event::TenBit | event::Read;
        add(EventKind::Address);
        events.back().address = address;
        events.back().value = static_cast<uint8_t>(0xF1 | (address >> 7 & 6));
        events.back().flags = flags_ | (nack ? event::Nack : 0);
        return *this;
    }
    Stream& data(uint8_t value, bool nack = false)
    {
        add(EventKind::Data);
        events.back().address = message_;
        events.back().value = value;
        events.back().flags = flags_ | (nack ? event::Nack : 0);
        return *this;
    }
    Stream& unaddressed(uint8_t value, bool nack = false)
    {
        add(EventKind::Data);
        events.back().value = value;
        events.back().flags = event::Unaddressed | (nack ? event::Nack : 0);
        return *this;
    }
    Stream& error(BusError error, float period = 0, uint32_t stretch = 0)
    {
        add(EventKind::Error);
        events.back().error = error;
        events.back().clockPeriod = period;
        events.back().stretch = stretch;
        return *this;
    }
    Stream& lost(uint64_t samples)
    {
        add(EventKind::Lost);
        events.back().count = samples;
        events.back().flags = event::Exact;
        return *this;
    }
    Stream& capture(double rate)
    {
        add(EventKind::Capture);
        events.back().setCaptureRate(rate);
        return *this;
    }
    // Names the last event.
    Stream& name(const std::string& n)
    {
        names[n] = events.size() - 1;
        return *this;
    }

private:
    Stream& add(EventKind kind)
    {
        TransferEvent e;
        e.kind = kind;
        e.sample = 100 * (events.size() + 1);
        events.push_back(e);
        return *this;
    }
    uint16_t message_ = 0;
    uint8_t flags_ = 0;
};

// A bus's worth of everything a condition can fire on, and of what it must
// not fire on.
const Stream& busDay()
{
    static const Stream s = [] {
        Stream s;
        // A write of 12 34 99 56 to 0x50 whose last byte is refused; 100 kHz.
        s.start().address(0x50, false).name("w50");
        s.data(0x12).data(0x34).name("w50_34").data(0x99).data(0x56, true).name("refused56");
        s.stop(10);
        // A read of 12 34 00 56 from 0x50: the master's NACK ends it.
        s.start().address(0x50, true).name("r50");
        s.data(0x12).data(0x34).name("read34").data(0x00).data(0x56, true).name("read56");
        // 0x3C does not answer its address; the transfer is slow and stretched.
        s.repeatedStart().address(0x3C, false, true).name("refused3c");
        s.stop(12.5f, 250).name("slowStop");
        // A 10-bit write to 0x250, and a read of it after a repeated start.
        s.start().tenBitWrite(0x250, false, false).name("w250second");
        s.names["w250"] = s.names["w250second"] - 1;
        s.data(0x12).name("w250data").repeatedStart().tenBitRead(0x250).name("r250");
        s.data(0x34, true).name("r250_34").stop(10);
        // A 10-bit write whose second address byte is refused.
        s.start().tenBitWrite(0x1A5, false, true).name("refused1a5");
        s.stop(10);
        // A 10-bit write to 0x3xx that no device answers: the low byte never
        // comes, and a read without the write before it.
        s.start().tenBitWrite(0x300, true, false, /*alone=*/true).name("refused3xx");
        s.repeatedStart().tenBitRead(0x300).name("r3xx").data(0x12).data(0x34).name("r3xx34").stop(
            10);
        // Bus errors.
        s.start().address(0x3C, false).name("w3c").data(0x12).data(0x34).name("w3c34");
        s.error(BusError::ByteCutByStop).name("cutByStop").stop(10);
        s.start().address(0x3C, false).name("w3c2").data(0x12);
        s.error(BusError::ByteCutByStart).name("cutByStart");
        s.repeatedStart().address(0x3C, false).name("w3c3").data(0x34).name("w3c3_34");
        s.error(BusError::SclStuckLow).name("sclStuck").data(0x99);
        s.error(BusError::NoStop, 2.5f, 0).name("noStop");
        s.stop(0);
        s.start().error(BusError::SdaStuckLow).name("sdaStuck").stop(0);
        // A gap between the 12 and the 34 of a message: no run across it.
        s.start().address(0x3C, false).name("w3c4").data(0x12);
        s.lost(5000).name("lost");
        s.start().address(0x3C, false).name("w3c5").data(0x34).name("w3c5_34").data(0x56).stop(10);
        // The general call.
        s.start().address(0x00, false).name("general").data(0x06).stop(10);
        // A second capture at 2 MHz that began inside a transfer: bytes with
        // neither an address nor a direction.
        s.capture(2e6).name("capture").partialStart();
        s.unaddressed(0x12).unaddressed(0x34, true).name("unaddressed34");
        s.stop(20, 300).name("stop2MHz");
        s.start().address(0x50, false).name("w50again").data(0x12);
        s.partialEnd(20, 500).name("partialEnd");
        return s;
    }();
    return s;
}

std::vector<uint64_t> named(const std::vector<std::string>& names)
{
    std::vector<uint64_t> out;
    for (const std::string& n : names) {
        const auto it = busDay().names.find(n);
        if (it == busDay().names.end()) {
            qFatal("no event named %s", n.c_str());
        }
        out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TriggerCondition parsed(const QString& expression)
{
    TriggerCondition c;
    TriggerError error;
    if (!parseTriggerCondition(expression.toStdString(), c, error)) {
        qFatal("%s", formatTriggerError(expression.toStdString(), error).c_str());
    }
    return c;
}

// The conditions of the table in conditionsFireWhereTheyShould, all at once.
const std::vector<const char*>& allConditions();

std::vector<TriggerHit> hitsOf(const std::vector<TriggerCondition>& conditions,
                               const std::vector<TransferEvent>& events,
                               const std::vector<size_t>& cuts)
{
    TriggerMatcher matcher(conditions, FirstRate);
    std::vector<TriggerHit> hits;
    size_t from = 0;
    for (size_t cut : cuts) {
        matcher.feed(events.data() + from, cut - from, hits);
        from = cut;
    }
    matcher.feed(events.data() + from, events.size() - from, hits);
    matcher.finish(hits);
    return hits;
}

QString shown(const std::vector<TriggerHit>& hits)
{
    QStringList out;
    for (const TriggerHit& h : hits) {
        out << QString("%1@%2#%3").arg(h.event).arg(h.sample).arg(h.condition);
    }
    return out.join(' ');
}

} // namespace

class TestTriggers : public QObject
{
    Q_OBJECT

private slots:
    void conditionsFireWhereTheyShould_data();
    void conditionsFireWhereTheyShould();
    void hitsDoNotDependOnTheCuts();
    void severalConditionsInEventOrder();
    void aHeldTenBitAddressIsJudgedAtTheEnd();
    void decodedBlocksGiveTheSameHits_data();
    void decodedBlocksGiveTheSameHits();
    void gapsBetweenBlocks_data();
    void gapsBetweenBlocks();
    void readAndWrittenBack_data();
    void readAndWrittenBack();
    void malformedExpressions_data();
    void malformedExpressions();
    void errorShowsTheColumn();
};

namespace {

const std::vector<const char*>& allConditions()
{
    static const std::vector<const char*> all = {
        "nack",
        "nack=addr",
        "nack=data",
        "nack addr=0x50",
        "nack addr=0x3c w",
        "nack addr=0x3c r",
        "nack addr=0x1a5",
        "nack=addr addr=0x300",
        "addr=0x50",
        "addr=0x50 w",
        "addr=0x50 r",
        "addr=0x3c w",
        "addr=0x250",
        "addr=0x250 r",
        "addr=0x050",
        "addr=0x300",
        "addr=0x00",
        "data=0x50:w:12 34 ?? 56",
        "data=12 34 ?? 56",
        "data=r:12 34",
        "data=12 34",
        "data=0x3c:12 34",
        "data=0x3c:12 34 56",
        "addr=0x250 data=12",
        "data=1? ?4",
        "data=^12 34",
        "data=^34",
        "data=w:^34",
        "data=?? ?? ?? ??",
        "data=?? ?? ?? ?? ??",
        "error",
        "error=cut",
        "error=cut-by-stop",
        "error=stuck",
        "error=scl-stuck,no-stop",
        "stretch>200us",
        "stretch>0.26ms",
        "rate<90k",
        "rate>110k",
        "rate<90k rate>110k",
        "lost",
    };
    return all;
}

} // namespace

void TestTriggers::conditionsFireWhereTheyShould_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<std::vector<uint64_t>>("expected");
    const std::map<std::string, std::vector<std::string>> fires = {
        // A refused address or written byte; never the NACK that ends a read,
        // nor one of a byte whose direction the capture never saw.
        {"nack", {"refused56", "refused3c", "refused1a5", "refused3xx"}},
        {"nack=addr", {"refused3c", "refused1a5", "refused3xx"}},
        {"nack=data", {"refused56"}},
        {"nack addr=0x50", {"refused56"}},
        {"nack addr=0x3c w", {"refused3c"}},
        {"nack addr=0x3c r", {}},
        {"nack addr=0x1a5", {"refused1a5"}},
        // Its low byte never came: which 0x3xx was refused is unknown.
        {"nack=addr addr=0x300", {}},
        {"addr=0x50", {"w50", "r50", "w50again"}},
        {"addr=0x50 w", {"w50", "w50again"}},
        {"addr=0x50 r", {"r50"}},
        {"addr=0x3c w", {"refused3c", "w3c", "w3c2", "w3c3", "w3c4", "w3c5"}},
        // A 10-bit address fires once, at its first byte.
        {"addr=0x250", {"w250", "r250"}},
        {"addr=0x250 r", {"r250"}},
        {"addr=0x050", {}},
        {"addr=0x300", {}},
        {"addr=0x00", {"general"}},
        {"data=0x50:w:12 34 ?? 56", {"refused56"}},
        {"data=12 34 ?? 56", {"refused56", "read56"}},
        // A read's direction is known even where its 10-bit address is not.
        {"data=r:12 34", {"read34", "r3xx34"}},
        // Within one message: not across a cut byte's repeated start, nor
        // across the gap; with no address or direction asked for, bytes
        // whose message began before the capture match too.
        {"data=12 34", {"w50_34", "read34", "r3xx34", "w3c34", "unaddressed34"}},
        {"data=0x3c:12 34", {"w3c34"}},
        {"data=0x3c:12 34 56", {}},
        {"addr=0x250 data=12", {"w250data"}},
        {"data=1? ?4", {"w50_34", "read34", "r3xx34", "w3c34", "unaddressed34"}},
        // From the first data byte: not where the capture began inside the
        // message, whose beginning it never saw.
        {"data=^12 34", {"w50_34", "read34", "r3xx34", "w3c34"}},
        {"data=^34", {"w3c3_34", "r250_34", "w3c5_34"}},
        {"data=w:^34", {"w3c3_34", "w3c5_34"}},
        {"data=?? ?? ?? ??", {"refused56", "read56"}},
        {"data=?? ?? ?? ?? ??", {}},
        {"error", {"cutByStop", "cutByStart", "sclStuck", "noStop", "sdaStuck"}},
        {"error=cut", {"cutByStop", "cutByStart"}},
        {"error=cut-by-stop", {"cutByStop"}},
        {"error=stuck", {"sclStuck", "sdaStuck"}},
        {"error=scl-stuck,no-stop", {"sclStuck", "noStop"}},
        // 250 samples at 1 MHz; 300 (150 us) and 500 (250 us) at 2 MHz.
        {"stretch>200us", {"slowStop", "partialEnd"}},
        {"stretch>0.26ms", {}},
        // 80 kHz, and 400 kHz where the stuck report closed the figures;
        // 100 kHz both at 1 MHz (10 samples) and at 2 MHz (20).
        {"rate<90k", {"slowStop"}},
        {"rate>110k", {"noStop"}},
        {"rate<90k rate>110k", {"slowStop", "noStop"}},
        {"lost", {"lost"}},
    };
    QCOMPARE(fires.size(), allConditions().size());
    for (const char* expression : allConditions()) {
        const auto it = fires.find(expression);
        QVERIFY2(it != fires.end(), expression);
        QTest::newRow(expression) << QString(expression) << named(it->second);
    }
}

void TestTriggers::conditionsFireWhereTheyShould()
{
    QFETCH(QString, expression);
    QFETCH(std::vector<uint64_t>, expected);
    const std::vector<TriggerHit> hits = hitsOf({parsed(expression)}, busDay().events, {});
    std::vector<uint64_t> at;
    for (const TriggerHit& h : hits) {
        QCOMPARE(h.condition, 0u);
        const TransferEvent& e = busDay().events[h.event];
        QCOMPARE(h.sample, e.sample);
        // Seconds at the rate of the capture the event belongs to.
        const bool second = h.event > busDay().names.at("capture");
        QCOMPARE(h.seconds, double(e.sample) / (second ? 2e6 : FirstRate));
        at.push_back(h.event);
    }
    QCOMPARE(at, expected);
}

void TestTriggers::hitsDoNotDependOnTheCuts()
{
    std::vector<TriggerCondition> conditions;
    for (const char* expression : allConditions()) {
        conditions.push_back(parsed(expression));
    }
    const std::vector<TransferEvent>& events = busDay().events;
    const std::vector<TriggerHit> whole = hitsOf(conditions, events, {});
    QVERIFY(whole.size() > 40);

    // One cut anywhere, two cuts anywhere, and one event a piece.
    for (size_t i = 0; i <= events.size(); ++i) {
        const std::vector<TriggerHit> cut = hitsOf(conditions, events, {i});
        QVERIFY2(cut == whole, qPrintable(QString("cut at %1: %2").arg(i).arg(shown(cut))));
        for (size_t j = i; j <= events.size(); ++j) {
            if (!(hitsOf(conditions, events, {i, j}) == whole)) {
                QFAIL(qPrintable(QString("cut at %1 and %2").arg(i).arg(j)));
            }
        }
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < events.size(); ++i) {
        every.push_back(i);
    }
    QCOMPARE(shown(hitsOf(conditions, events, every)), shown(whole));
}

void TestTriggers::severalConditionsInEventOrder()
{
    // Given in an order that differs from the events': the refused 10-bit
    // address is held until its second byte, yet its hit comes first.
    const std::vector<TriggerCondition> conditions = {parsed("stretch>200us"), parsed("addr=0x3c"),
                                                      parsed("nack"), parsed("rate<90k"),
                                                      parsed("addr=0x1a5 w")};
    const std::vector<TriggerHit> hits = hitsOf(conditions, busDay().events, {});
    const uint64_t refused3c = busDay().names.at("refused3c");
    const uint64_t slowStop = busDay().names.at("slowStop");
    const uint64_t refused1a5 = busDay().names.at("refused1a5");
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const TriggerHit& h : hits) {
        got.emplace_back(h.event, h.condition);
    }
    const std::vector<std::pair<uint64_t, uint32_t>> first = {
        {busDay().names.at("refused56"), 2},
        {refused3c, 1},
        {refused3c, 2},
        {slowStop, 0},
        {slowStop, 3},
        {refused1a5 - 1, 4},
        {refused1a5, 2},
    };
    QVERIFY(got.size() > first.size());
    QCOMPARE(std::vector(got.begin(), got.begin() + std::ptrdiff_t(first.size())), first);
    QVERIFY(std::is_sorted(got.begin(), got.end()));
}

void TestTriggers::aHeldTenBitAddressIsJudgedAtTheEnd()
{
    // A stream that ends right after a 10-bit write's first byte: the
    // matcher cannot know whether the second follows until it is told the
    // stream ended.
    Stream s;
    s.start().tenBitWrite(0x250, true, false, /*alone=*/true);
    TriggerMatcher matcher({parsed("nack"), parsed("addr=0x200")}, FirstRate);
    std::vector<TriggerHit> hits;
    matcher.feed(s.events, hits);
    QVERIFY(hits.empty());
    matcher.finish(hits);
    QCOMPARE(hits.size(), size_t(1));
    QCOMPARE(hits[0].event, uint64_t(1));
    QCOMPARE(hits[0].condition, 0u);
    QCOMPARE(matcher.events(), uint64_t(2));
}

void TestTriggers::decodedBlocksGiveTheSameHits_data()
{
    QTest::addColumn<int>("blockSize");
    for (int size : {1, 2, 7, 61, 509, 4096}) {
        QTest::newRow(qPrintable(QString("blocks of %1").arg(size))) << size;
    }
}

void TestTriggers::decodedBlocksGiveTheSameHits()
{
    QFETCH(int, blockSize);
    using sim::Ack;
    sim::BusStimulus s;
    s.idle(50).start().bytes({0xA0, 0x12, 0x34, 0x56}).byte(0x78, Ack::Nack).stop().idle(30);
    s.start().byte(0x78 | 0x01).byte(0x12).byte(0x34, Ack::Nack).stop().idle(30);
    s.start().byte(0x79, Ack::Nack).stop().idle(30);
    s.start().byte(0xA0).byte(0x12).stretch(300).byte(0x34).stop().idle(30);
    const std::vector<uint8_t> samples = s.samples();
    const double rate = sim::StimulusCycleHz / sim::StimulusCyclesPerSample;
    const std::vector<TriggerCondition> conditions = {
        parsed("nack"),          parsed("data=0x50:w:12 34"), parsed("data=12 34"),
        parsed("addr=0x3c r"),   parsed("stretch>200us"),     parsed("nack=addr addr=0x3c"),
        parsed("rate<50k"),      parsed("rate>200k"),         parsed("error"),
        parsed("data=34 56 78"),
    };

    // The events of the whole waveform at once, and their hits.
    EventDecoder decoder(rate);
    std::vector<TransferEvent> all;
    decoder.decode(samples.data(), samples.size(), 0, 1, all);
    decoder.finish(all);
    const std::vector<TriggerHit> whole = hitsOf(conditions, all, {});

    // Where each must fire, read off the events.
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (size_t i = 0; i < all.size(); ++i) {
        const TransferEvent& e = all[i];
        if (e.nack() && (e.kind == EventKind::Address || !e.read())) {
            expected.emplace_back(i, 0);
        }
        if (e.kind == EventKind::Address && e.address == 0x3C) {
            expected.emplace_back(i, 3);
            if (e.nack()) {
                expected.emplace_back(i, 5);
            }
        }
        if (e.kind == EventKind::Stop && double(e.stretch) / rate > 200e-6) {
            expected.emplace_back(i, 4);
        }
        if (e.kind == EventKind::Data && i > 0 && all[i - 1].kind == EventKind::Data &&
            all[i - 1].value == 0x12 && e.value == 0x34) {
            if (!e.read()) {
                expected.emplace_back(i, 1);
            }
            expected.emplace_back(i, 2);
        }
        if (e.kind == EventKind::Data && e.value == 0x78 && all[i - 1].value == 0x56) {
            expected.emplace_back(i, 9);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const TriggerHit& h : whole) {
        got.emplace_back(h.event, h.condition);
        QCOMPARE(h.sample, all[h.event].sample);
    }
    QCOMPARE(got, expected);
    // 0x78 refused, 0x34 read (no fault), 0x3C read refused: two NACK hits;
    // 12 34 written twice, read once; one stretched transfer.
    QCOMPARE(std::count_if(got.begin(), got.end(), [](auto p) { return p.second == 0; }), 2);
    QCOMPARE(std::count_if(got.begin(), got.end(), [](auto p) { return p.second == 2; }), 3);
    QCOMPARE(std::count_if(got.begin(), got.end(), [](auto p) { return p.second == 4; }), 1);

    // Block by block, the matcher taking each block's events as they come.
    EventDecoder blocks(rate);
    TriggerMatcher matcher(conditions, rate);
    std::vector<TransferEvent> events;
    std::vector<TriggerHit> hits;
    for (size_t at = 0; at < samples.size(); at += size_t(blockSize)) {
        events.clear();
        blocks.decode(samples.data() + at, std::min(size_t(blockSize), samples.size() - at), 0, 1,
                      events);
        matcher.feed(events, hits);
    }
    events.clear();
    blocks.finish(events);
    matcher.feed(events, hits);
    matcher.finish(hits);
    QCOMPARE(shown(hits), shown(whole));
}

void TestTriggers::gapsBetweenBlocks_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("gapEvery");
    // A message and its idle span about 440 samples.
    QTest::newRow("blocks of 61, a gap after every 60th") << 61 << 60;
    QTest::newRow("blocks of 509, a gap after every 8th") << 509 << 8;
    QTest::newRow("blocks of 4096, a gap after each") << 4096 << 1;
}

void TestTriggers::gapsBetweenBlocks()
{
    // The same write again and again; gaps fall wherever the blocks end,
    // inside messages too, and the decoder frames afresh after each.
    QFETCH(int, blockSize);
    QFETCH(int, gapEvery);
    sim::BusStimulus s;
    s.idle(20);
    for (int i = 0; i < 40; ++i) {
        s.start().bytes({0xA0, 0x12, 0x34, 0x56}).stop().idle(15);
    }
    const std::vector<uint8_t> samples = s.samples();
    const double rate = sim::StimulusCycleHz / sim::StimulusCyclesPerSample;
    const std::vector<TriggerCondition> conditions = {parsed("data=0x50:w:12 34 56"),
                                                      parsed("lost"), parsed("data=^12 34")};

    EventDecoder decoder(rate);
    TriggerMatcher matcher(conditions, rate);
    std::vector<TransferEvent> all;
    std::vector<TransferEvent> events;
    std::vector<TriggerHit> hits;
    int gaps = 0;
    for (size_t at = 0, block = 1; at < samples.size(); at += size_t(blockSize), ++block) {
        events.clear();
        decoder.decode(samples.data() + at, std::min(size_t(blockSize), samples.size() - at), 0, 1,
                       events);
        if (block % size_t(gapEvery) == 0) {
            decoder.markLost(1000, /*exact=*/true, events);
            ++gaps;
        }
        matcher.feed(events, hits);
        all.insert(all.end(), events.begin(), events.end());
    }
    events.clear();
    decoder.finish(events);
    matcher.feed(events, hits);
    matcher.finish(hits);
    all.insert(all.end(), events.begin(), events.end());

    // Where each must fire, read off the events: a run only on bytes in a
    // row, which a gap never is.
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto byteAt = [&](size_t k, uint8_t value) {
            return all[k].kind == EventKind::Data && all[k].value == value;
        };
        if (i >= 2 && byteAt(i - 2, 0x12) && byteAt(i - 1, 0x34) && byteAt(i, 0x56)) {
            expected.emplace_back(i, 0);
        }
        if (all[i].kind == EventKind::Lost) {
            expected.emplace_back(i, 1);
        }
        if (i >= 2 && all[i - 2].kind == EventKind::Address && byteAt(i - 1, 0x12) &&
            byteAt(i, 0x34)) {
            expected.emplace_back(i, 2);
        }
    }
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const TriggerHit& h : hits) {
        got.emplace_back(h.event, h.condition);
    }
    QCOMPARE(got, expected);
    QCOMPARE(std::count_if(got.begin(), got.end(), [](auto p) { return p.second == 1; }), gaps);
    // Some messages were cut by a gap, most were not.
    const auto runs = std::count_if(got.begin(), got.end(), [](auto p) { return p.second == 0; });
    QVERIFY2(runs > 20 && runs < 40, qPrintable(QString::number(runs)));
    // And all at once, as after the capture.
    QCOMPARE(shown(hitsOf(conditions, all, {})), shown(hits));
}

void TestTriggers::readAndWrittenBack_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("written");
    QTest::newRow("nack") << "nack"
                          << "nack";
    QTest::newRow("upper case, extra spaces") << "  NACK   Addr=0x3C  W "
                                              << "nack addr=0x3c w";
    QTest::newRow("nack of data") << "nack=data addr=0x50"
                                  << "nack=data addr=0x50";
    QTest::newRow("nack of an address, long names") << "nack=address address=0x50 read"
                                                    << "nack=addr addr=0x50 r";
    QTest::newRow("10-bit address") << "addr=0x250 w"
                                    << "addr=0x250 w";
    QTest::newRow("10-bit address below 0x80") << "addr=0x050"
                                               << "addr=0x050";
    QTest::newRow("direction first") << "w addr=0x3c"
                                     << "addr=0x3c w";
    QTest::newRow("data, every prefix") << "data=0x50:w:12 34 ?? 56"
                                        << "data=0x50:w:12 34 ?? 56";
    QTest::newRow("data, 0x bytes, nibbles") << "data=0x12 0xA? ?F"
                                             << "data=12 a? ?f";
    QTest::newRow("data, direction only") << "data=R: 00 01"
                                          << "data=r:00 01";
    QTest::newRow("data, address as a term") << "addr=0x1A5 data=FF"
                                             << "data=0x1a5:ff";
    QTest::newRow("every error") << "error"
                                 << "error";
    QTest::newRow("every error by name") << "error=cut,no-stop,stuck"
                                         << "error";
    QTest::newRow("errors") << "error=scl-stuck,cut-by-start"
                            << "error=cut-by-start,scl-stuck";
    QTest::newRow("stretch in us") << "stretch>200us"
                                   << "stretch>200us";
    QTest::newRow("stretch in ms") << "stretch>1.5ms"
                                   << "stretch>1.5ms";
    QTest::newRow("stretch, micro sign") << "stretch>20\xC2\xB5s"
                                         << "stretch>20us";
    QTest::newRow("stretch in ns") << "stretch>500ns"
                                   << "stretch>500ns";
    QTest::newRow("stretch in s") << "stretch>2S"
                                  << "stretch>2s";
    QTest::newRow("rate below") << "rate<90k"
                                << "rate<90k";
    QTest::newRow("rate above, in Hz") << "rate>1.2MHz"
                                       << "rate>1.2M";
    QTest::newRow("rate outside a range") << "rate>110000 rate<90kHz"
                                          << "rate<90k rate>110k";
    QTest::newRow("data from the first byte") << "data=0x50:w:^00 1F"
                                              << "data=0x50:w:^00 1f";
    QTest::newRow("data from the first byte, spaced") << "data=^ 12"
                                                      << "data=^12";
    QTest::newRow("lost") << "lost"
                          << "lost";
}

void TestTriggers::readAndWrittenBack()
{
    QFETCH(QString, expression);
    QFETCH(QString, written);
    const TriggerCondition c = parsed(expression);
    QCOMPARE(QString::fromStdString(describeTriggerCondition(c)), written);
    QVERIFY(parsed(written) == c);
}

void TestTriggers::malformedExpressions_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << "" << 1 << "expected a condition: nack, addr=";
    QTest::newRow("blank") << "   " << 4 << "expected a condition";
    QTest::newRow("unknown word") << "nak" << 1 << "unknown word 'nak': expected nack";
    QTest::newRow("unknown second word") << "nack adr=0x50" << 6 << "unknown word 'adr'";
    QTest::newRow("nack of what") << "nack=byte" << 6 << "expected addr or data after nack=";
    QTest::newRow("address without =") << "addr 0x50" << 5 << "expected = and an address";
    QTest::newRow("address in decimal") << "addr=80" << 6 << "expected an address in hex";
    QTest::newRow("address without digits") << "addr=0x" << 8 << "expected hex digits after 0x";
    QTest::newRow("address byte with R/W")
        << "nack addr=0xA0" << 11
        << "0xA0 is more than 7 bits: for the address byte A0 give "
           "addr=0x50 w; a 10-bit address takes three digits, as 0x0a0";
    QTest::newRow("10-bit prefix as a 7-bit address")
        << "addr=0x79" << 6 << "0x79 begins a 10-bit address";
    QTest::newRow("beyond 10 bits") << "addr=0x400" << 6 << "0x400 is more than 10 bits";
    QTest::newRow("four digits") << "addr=0x0050" << 8 << "at most three hex digits";
    QTest::newRow("junk after the address") << "addr=0x50g" << 10 << "expected a space or the end";
    QTest::newRow("address twice") << "nack addr=0x50 addr=0x51" << 16 << "given twice";
    QTest::newRow("direction twice") << "addr=0x50 r w" << 13 << "direction is given twice";
    QTest::newRow("direction alone") << "w" << 1 << "r and w qualify nack, addr= or data=";
    QTest::newRow("two conditions") << "nack lost" << 6 << "lost cannot go with nack";
    QTest::newRow("address with lost") << "lost addr=0x50" << 6 << "addr= cannot go with lost";
    QTest::newRow("direction with a stretch")
        << "stretch>1ms r" << 13 << "r and w cannot go with stretch>";
    QTest::newRow("a written NACK of a read") << "nack=data r" << 11 << "cannot go with r";
    QTest::newRow("data without =") << "data 12" << 5 << "expected = and bytes";
    QTest::newRow("data without bytes") << "data=0x50:w:" << 13 << "expected the bytes";
    QTest::newRow("data, a bad digit") << "data=12 3g" << 10 << "expected a second hex digit";
    QTest::newRow("data, one digit") << "data=12 3 45" << 10 << "expected a second hex digit";
    QTest::newRow("data, three digits") << "data=123" << 8 << "expected a space between bytes";
    QTest::newRow("data, a word among the bytes") << "data=12 w" << 9 << "expected a byte";
    QTest::newRow("data, ^ after a byte")
        << "data=12 ^34" << 9 << "^ goes before the first byte only";
    QTest::newRow("data, bad prefix") << "data=x:12" << 6 << "expected an address (0x50), r or w";
    QTest::newRow("data, two addresses") << "addr=0x50 data=0x51:12" << 16 << "given twice";
    QTest::newRow("data, too long")
        << "data=" + QString("00 ").repeated(64) + "00" << 198 << "at most 64 bytes";
    QTest::newRow("unknown error") << "error=stuk" << 7 << "unknown bus error 'stuk'";
    QTest::newRow("error, empty kind") << "error=cut," << 11 << "expected cut, cut-by-start";
    QTest::newRow("stretch without >") << "stretch<1ms" << 8 << "expected > and a time";
    QTest::newRow("stretch without a time") << "stretch>us" << 9 << "expected a time";
    QTest::newRow("stretch without a unit")
        << "stretch>200" << 12 << "expected a unit after 200: s, ms, us or ns";
    QTest::newRow("stretch, unknown unit") << "stretch>200min" << 12 << "expected a unit";
    QTest::newRow("rate without a limit") << "rate=100k" << 5 << "expected < or >";
    QTest::newRow("rate of zero") << "rate<0k" << 6 << "expected a rate above 0";
    QTest::newRow("rate twice") << "rate<90k rate<80k" << 10 << "rate< given twice";
    QTest::newRow("rate taking every rate")
        << "rate>90k rate<110k" << 10 << "rate<110k with rate>90k takes every rate";
    QTest::newRow("characters counted, not bytes")
        << "stretch>2\xC2\xB5s x" << 13 << "unknown word 'x'";
}

void TestTriggers::malformedExpressions()
{
    QFETCH(QString, expression);
    QFETCH(int, column);
    QFETCH(QString, message);
    TriggerCondition c;
    c.kind = TriggerCondition::Kind::Lost;
    TriggerError error;
    QVERIFY(!parseTriggerCondition(expression.toStdString(), c, error));
    QVERIFY2(QString::fromStdString(error.message).contains(message), error.message.c_str());
    QCOMPARE(error.column, size_t(column));
    // A refused expression leaves the condition as it was.
    QCOMPARE(c.kind, TriggerCondition::Kind::Lost);
}

void TestTriggers::errorShowsTheColumn()
{
    TriggerCondition c;
    TriggerError error;
    QVERIFY(!parseTriggerCondition("nack addr=0x5z", c, error));
    QCOMPARE(QString::fromStdString(formatTriggerError("nack addr=0x5z", error)),
             QString("trigger \"nack addr=0x5z\": column 14: expected a space or the end after "
                     "the address\n"
                     "  nack addr=0x5z\n  ") +
                 QString(13, ' ') + '^');
    // Tabs stay tabs under the expression, so that the caret lines up.
    QVERIFY(!parseTriggerCondition("nack\tx", c, error));
    QCOMPARE(QString::fromStdString(formatTriggerError("nack\tx", error)).section('\n', 2),
             QString("      \t^"));
}

QTEST_APPLESS_MAIN(TestTriggers)
#include "tst_triggers.moc"
