// The devices and register model on the event decoder's output: the pointer
// model's rules for 8- and 16-bit pointers, pages, misfits, several devices
// and 10-bit addresses; the width guessed from generated traffic; SMBus
// packet error checks; device files and their errors.
#include <QtTest>

#include "BusStimulus.h"
#include "DeviceFile.h"
#include "DeviceTable.h"
#include "EventDecoder.h"
#include "RegisterModel.h"
#include "Smbus.h"
#include "TrafficSource.h"

using namespace morvek;
using namespace morvek::sim;

namespace {

// Tests here mostly follow one path: a line of text becomes bus samples, the decoder turns them
// into transfer events, a register model takes the events, and its map is printed as a line to
// compare. Some tests replace the first step with generated traffic or hand-made events, and the
// last ones read device files with no bus at all. This constant is the rate of the scripted
// samples. The decoder and the device table must both be given it, or clock speeds worked out from
// sample counts come out wrong.
constexpr double Rate = StimulusCycleHz / StimulusCyclesPerSample;

// "S A0 00 10! Sr A1 55 66! P": S and Sr are (repeated) starts, P a stop,
// two hex digits a byte, "!" after it a NACK.
BusStimulus script(const QString& text)
{
    BusStimulus s;
    // The bus rests before the first start, and again after each stop, so every transfer begins
    // from an idle bus.
    s.idle(20);
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        if (word == "S") {
            s.start();
        } else if (word == "Sr") {
            s.repeatedStart();
        } else if (word == "P") {
            s.stop().idle(20);
        } else {
            // Only the first two characters are read as the byte, so "10!" is 0x10 with a NACK. A
            // byte must be two hex digits: toUInt gives 0 for text that is not hex, and nothing
            // here reports it. The script does not say who drives a byte or its acknowledge; that
            // follows from the read bit of the address byte before it.
            const bool nack = word.endsWith('!');
            s.byte(uint8_t(word.left(2).toUInt(nullptr, 16)), nack ? Ack::Nack : Ack::Ack);
        }
    }
    return s;
}

// Decodes a whole recording in one go. The decoder appends to the vector, and finish() comes after
// the last sample so that whatever it still holds is added too.
std::vector<TransferEvent> eventsOf(const std::vector<uint8_t>& samples)
{
    EventDecoder decoder(Rate);
    std::vector<TransferEvent> events;
    decoder.decode(samples.data(), samples.size(), 0, 1, events);
    decoder.finish(events);
    return events;
}

// "0x50=16", "0x48=8p4" (a page of 4), "0x50=16s8000" (a size), several
// separated by spaces.
void setLayouts(RegisterModel& model, const QString& text)
{
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = item.split('=');
        const DeviceKey key = parts[0].toUInt(nullptr, 16);
        RegisterModel::Layout layout;
        QString rest = parts[1];
        // The groups are the pointer width, an optional page after "p" and an optional size after
        // "s". Width and page are decimal, but the size is hex with capital letters only: "16p64"
        // is a page of 64 bytes, "16s8000" a size of 0x8000.
        static const QRegularExpression pattern("^(\\d+)(?:p(\\d+))?(?:s([0-9A-F]+))?$");
        const QRegularExpressionMatch m = pattern.match(rest);
        // On a mismatch this marks the test as failed and leaves only this helper; the caller
        // carries on with the layouts set so far.
        QVERIFY2(m.hasMatch(), qPrintable(item));
        layout.pointerBits = m.captured(1).toInt();
        // A group that did not match is an empty string, which toUInt turns into 0. So "16" means
        // a 16-bit pointer with page 0 and size 0, and a write then runs on without wrapping in a
        // page.
        layout.page = m.captured(2).toUInt();
        layout.size = m.captured(3).toUInt(nullptr, 16);
        model.setLayout(key, layout);
    }
}

// "0x50 16g: 0010=AA(1/0) ...; 0x48 8s nopointer=2:" — each device's width
// (g guessed, s set, ? unknown), its misfits and its registers with their
// writes and reads.
QString dump(const RegisterModel& model)
{
    QStringList devices;
    // The expected strings list devices by ascending key, so they rely on the model handing them
    // out in that order.
    for (const auto& [key, d] : model.devices()) {
        QString line = QString::fromStdString(deviceName(key));
        const char from = d->widthFrom() == RegisterModel::WidthFrom::Guessed ? 'g'
                          : d->widthFrom() == RegisterModel::WidthFrom::Set   ? 's'
                                                                              : '?';
        // A negative width means that none was set and none could be guessed yet. It prints as "?"
        // alone, without the letter for where the width came from.
        line += d->pointerBits() < 0 ? QStringLiteral(" ?")
                                     : QStringLiteral(" %1%2").arg(d->pointerBits()).arg(from);
        const RegisterModel::Misfits& f = d->misfits();
        const std::pair<const char*, uint64_t> counts[] = {{"nopointer", f.readWithoutPointer},
                                                           {"refused", f.refusedBytes},
                                                           {"short", f.shortPointer},
                                                           {"afterend", f.afterReadEnd},
                                                           {"nowidth", f.widthUnknown}};
        // Only counts above zero are printed. An expected string that names no misfit therefore
        // also checks that there was none.
        for (const auto& [name, n] : counts) {
            if (n > 0) {
                line += QStringLiteral(" %1=%2").arg(QLatin1String(name)).arg(n);
            }
        }
        line += ':';
        // Registers of a 16-bit pointer print with four digits and those of a narrower one with
        // two, so 0x10 is "0010" or "10".
        const int digits = d->pointerBits() > 8 ? 4 : 2;
        d->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
            // The upper-casing applies to this one register's text, not to the whole line, so the
            // hex digits become capitals while the width letter and the misfit names stay in lower
            // case.
            line += QStringLiteral(" %1=%2(%3/%4)")
                        .arg(reg, digits, 16, QChar('0'))
                        .arg(r.value, 2, 16, QChar('0'))
                        .arg(r.writes)
                        .arg(r.reads)
                        .toUpper();
        });
        devices << line;
    }
    return devices.join("; ");
}

// Builds a finished model from a script. Layouts and the SMBus setting go in before the traffic,
// because they decide how its bytes are read. finish() closes the traffic before the model is
// looked at.
RegisterModel modelOf(const QString& text, const QString& layouts, bool smbus = false)
{
    RegisterModel model;
    setLayouts(model, layouts);
    model.setSmbus(smbus);
    const std::vector<TransferEvent> events = eventsOf(script(text).samples());
    model.add(events.data(), events.size());
    model.finish();
    return model;
}

} // namespace

// Each slot that has a partner ending in _data runs once for every row the partner adds. The slots
// share no state: each builds its own decoder, model or device file, so they can run in any order
// or alone.
class TestRegisters : public QObject
{
    Q_OBJECT

private slots:
    void pointerModel_data();
    void pointerModel();
    void eventsInPieces();
    void lostSamplesForgetThePointer();
    void cutByteForgetsThePointer();
    void history();
    void valueAt_data();
    void valueAt();
    void guessedWidth_data();
    void guessedWidth();
    void devices();
    void crcCheckValue();
    void pec_data();
    void pec();
    void deviceFile();
    void deviceFileErrors_data();
    void deviceFileErrors();
};

// Each row gives a script, the layouts set beforehand and the line that dump() must print. Empty
// layouts mean that the width has to come from the traffic itself. An address byte holds the 7-bit
// address shifted left by one, so 90 and 91 are device 0x48 and A0 and A1 are 0x50.
void TestRegisters::pointerModel_data()
{
    QTest::addColumn<QString>("traffic");
    QTest::addColumn<QString>("layouts");
    QTest::addColumn<QString>("expected");

    // The first write alone does not show how many of its bytes are the pointer. The second
    // transfer writes one byte before its repeated-start read, which gives 8 bits. The earlier
    // write is then placed as 05=11 and 06=22, and the read adds one to each read count.
    QTest::newRow("8-bit write then repeated-start read")
        << "S 90 05 11 22 P S 90 05 Sr 91 11 22! P"
        << ""
        << "0x48 8g: 05=11(1/1) 06=22(1/1)";
    // Two bytes come before the repeated start, so the pointer is 16 bits wide: 01 10 is 0x0110.
    // The third byte read, CC, lies past what was written and counts as a read only.
    QTest::newRow("16-bit write then repeated-start read")
        << "S A0 01 10 AA BB P S A0 01 10 Sr A1 AA BB CC! P"
        << ""
        << "0x50 16g: 0110=AA(1/1) 0111=BB(1/1) 0112=CC(0/1)";
    // A pointer and a byte written, then a read, look like a 16-bit pointer:
    // only a width set says otherwise.
    QTest::newRow("two bytes written, then read: 16 bits") << "S 90 3B 01 Sr 91 07! P"
                                                           << ""
                                                           << "0x48 16g: 3B01=07(0/1)";
    // The single byte before the repeated start settles on 8 bits, so 01 in the first transfer is
    // data. The register then shows the last value seen on the bus, 07 from the read, not the 01
    // that was written.
    QTest::newRow("a read shows what changed since the write") << "S 90 3B 01 P S 90 3B Sr 91 07! P"
                                                               << ""
                                                               << "0x48 8g: 3B=07(1/1)";
    // Reading AA at 0010 leaves the pointer at 0011. The next transfer sets no pointer and goes on
    // from there, so BB is 0011 and CC is 0012.
    QTest::newRow("current-address read goes on from the pointer")
        << "S A0 00 10 Sr A1 AA! P S A1 BB CC! P"
        << ""
        << "0x50 16g: 0010=AA(0/1) 0011=BB(0/1) 0012=CC(0/1)";
    // The NACKed address byte neither moves nor clears the pointer and counts as no misfit, so BB
    // still lands at 0011.
    QTest::newRow("a refused address changes nothing")
        << "S A0 00 10 Sr A1 AA! P S A0! P S A1 BB! P"
        << ""
        << "0x50 16g: 0010=AA(0/1) 0011=BB(0/1)";
    // A page limits writes only. With a page of 64 bytes the read passes from 003F to 0040, while
    // the same start address in the next row's write wraps back to 0000.
    QTest::newRow("auto-increment across a page, read")
        << "S A0 00 3E Sr A1 01 02 03 04! P"
        << "0x50=16p64"
        << "0x50 16s: 003E=01(0/1) 003F=02(0/1) 0040=03(0/1) 0041=04(0/1)";
    // The pages are 0000 to 003F, 0040 to 007F and so on. 01 and 02 fill 003E and 003F, then 03
    // and 04 go to the start of the same page, 0000 and 0001.
    QTest::newRow("auto-increment across a page, write wraps in the page")
        << "S A0 00 3E 01 02 03 04 P"
        << "0x50=16p64"
        << "0x50 16s: 0000=03(1/0) 0001=04(1/0) 003E=01(1/0) 003F=02(1/0)";
    QTest::newRow("without a page a write runs on")
        << "S A0 00 3E 01 02 03 04 P"
        << "0x50=16"
        << "0x50 16s: 003E=01(1/0) 003F=02(1/0) 0040=03(1/0) 0041=04(1/0)";
    QTest::newRow("8-bit pointer wraps at 0xFF") << "S 90 FE 01 02 03 P"
                                                 << "0x48=8"
                                                 << "0x48 8s: 00=03(1/0) FE=01(1/0) FF=02(1/0)";
    // With a size of 0x8000 the pointer 0x8005 wraps to 0x0005. The write and the later read at
    // 0005 thus meet in one register, with one write and one read.
    QTest::newRow("a size wraps the pointer") << "S A0 80 05 77 P S A0 00 05 Sr A1 77! P"
                                              << "0x50=16s8000"
                                              << "0x50 16s: 0005=77(1/1)";
    // Both bytes of the first read count as misfits and go into no register, since nothing tells
    // where they belong. Once 10 is written as a pointer, the next read is placed.
    QTest::newRow("read with no pointer") << "S 91 11 22! P S 90 10 Sr 91 33! P"
                                          << "0x48=8"
                                          << "0x48 8s nopointer=2: 10=33(0/1)";
    // With no width set and nothing to guess it from, the bytes count under "nowidth" and not
    // under "nopointer".
    QTest::newRow("read before any pointer, width unknown") << "S A1 11 22! P"
                                                            << ""
                                                            << "0x50 ? nowidth=2:";
    // 01 is stored at 10. The refused 02 and the 03 sent after it both count as refused. The
    // pointer is unknown from then on, so reading 44 has no place until a new pointer is written.
    QTest::newRow("NACK in the middle of a write")
        << "S 90 10 01 02! 03 P S 91 44! P S 90 10 Sr 91 01! P"
        << "0x48=8"
        << "0x48 8s nopointer=1 refused=2: 10=01(1/1)";
    QTest::newRow("NACK of the pointer byte") << "S 90 10! 01 P S 91 55! P"
                                              << "0x48=8"
                                              << "0x48 8s nopointer=1 refused=2:";
    // Half a 16-bit pointer is not a pointer: it counts as short, and the read after it finds none
    // set.
    QTest::newRow("one pointer byte of two") << "S A0 00 P S A1 11! P"
                                             << "0x50=16"
                                             << "0x50 16s nopointer=1 short=1:";
    // The NACK on 01 ends the read, so 02 counts as "afterend" and is not stored. It also leaves
    // the pointer unknown, which is why 03 has no place either.
    QTest::newRow("bytes read after the closing NACK")
        << "S 90 20 Sr 91 01! 02 P S 91 03! P"
        << "0x48=8"
        << "0x48 8s nopointer=1 afterend=1: 20=01(0/1)";
    // Each device keeps its own pointer while others are addressed. 0x50 reads 0A at 0020, and
    // after the traffic with 0x48 it reads 0C at 0021. In the last transfer its pointer 0040 even
    // outlasts a change of device by repeated start, so 0F lands at 0040.
    QTest::newRow("two devices interleaved")
        << "S A0 00 20 Sr A1 0A! P S 90 03 Sr 91 0B! P S A1 0C! P S 91 0D! P "
           "S A0 00 40 Sr 90 05 Sr 91 0E! Sr A1 0F! P"
        << ""
        << "0x48 8g: 03=0B(0/1) 04=0D(0/1) 05=0E(0/1); "
           "0x50 16g: 0020=0A(0/1) 0021=0C(0/1) 0040=0F(0/1)";
    // The first write could be an 8-bit pointer with three data bytes or a 16-bit one with two. It
    // is held back until the second transfer shows 16 bits, then placed as 0030=51 and 0031=52.
    QTest::newRow("writes wait for the width, then are placed")
        << "S A0 00 30 51 52 P S A0 00 30 Sr A1 51! P"
        << ""
        << "0x50 16g: 0030=51(1/1) 0031=52(1/0)";
    // The traffic looks like a 16-bit pointer, but 8 bits were set. So 00 is the pointer, 30 is
    // data written to register 00, and the read goes on at 01.
    QTest::newRow("a set width is not replaced by a guess") << "S A0 00 30 Sr A1 51! P"
                                                            << "0x50=8"
                                                            << "0x50 8s: 00=30(1/0) 01=51(0/1)";
    // F4 carries the top two address bits, binary 10, and 34 the lower eight, which gives 0x234.
    // After the repeated start F5 alone addresses the same device for reading. None of these bytes
    // may be taken for a pointer or data.
    QTest::newRow("10-bit address") << "S F4 34 07 99 P S F4 34 07 Sr F5 99 9A! P"
                                    << ""
                                    << "0x234 8g: 07=99(1/1) 08=9A(0/1)";
    // Both addresses end in 0x34 and both pointers are 07, so a key that dropped the upper bits or
    // the 10-bit mark would mix the two devices into one register.
    QTest::newRow("10-bit and 7-bit devices of the same low byte")
        << "S F4 34 07 Sr F5 01! P S 68 07 Sr 69 02! P"
        << ""
        << "0x34 8g: 07=02(0/1); 0x234 8g: 07=01(0/1)";
    // With width 0 there is no pointer to follow: the bytes fill no register and count as no
    // misfit.
    QTest::newRow("pointer width 0: a plain byte stream") << "S 90 01 02 P S 91 03! P"
                                                          << "0x48=0"
                                                          << "0x48 0s:";
    QTest::newRow("general call is no device's register") << "S 00 06 P"
                                                          << ""
                                                          << "";
}

void TestRegisters::pointerModel()
{
    QFETCH(QString, traffic);
    QFETCH(QString, layouts);
    QFETCH(QString, expected);
    const RegisterModel model = modelOf(traffic, layouts);
    QCOMPARE(dump(model), expected);
}

// The events in pieces of one, as a capture may hand them: the same map as
// all at once.
void TestRegisters::eventsInPieces()
{
    // The traffic has what could go wrong at a seam: writes that wait for a width, reads that go
    // on from a pointer set in an earlier transfer, two devices in turn, and a NACK near the end.
    const QString traffic = "S A0 00 20 Sr A1 0A! P S 90 03 Sr 91 0B! P S A1 0C! P S 91 0D! P "
                            "S A0 00 40 05 06 P S 90 10 01 02! P";
    const std::vector<TransferEvent> events = eventsOf(script(traffic).samples());
    RegisterModel whole;
    whole.add(events.data(), events.size());
    whole.finish();
    RegisterModel pieces;
    for (const TransferEvent& e : events) {
        pieces.add(&e, 1);
    }
    pieces.finish();
    // Two empty maps would also compare equal, so the map must hold something first.
    QVERIFY(!dump(whole).isEmpty());
    QCOMPARE(dump(pieces), dump(whole));
}

// What went by unseen may have moved any pointer: after a gap a read counts
// as one with no pointer set until a write sets it again, for a device
// whose width is known and for one whose traffic still waits.
void TestRegisters::lostSamplesForgetThePointer()
{
    // One decoder runs across the gap, so eventsOf() cannot be used here: the mark for the lost
    // samples has to stand between the two halves in the same list of events.
    EventDecoder decoder(Rate);
    std::vector<TransferEvent> events;
    // Before the gap 0x48 shows its width by a repeated-start read. 0x50 has only a plain write
    // and a plain read, so both still wait for a width when the samples are lost.
    const std::vector<uint8_t> before =
        script("S 90 10 Sr 91 01! P S A0 00 20 07 P S A1 66! P").samples();
    decoder.decode(before.data(), before.size(), 0, 1, events);
    decoder.markLost(1000, /*exact=*/true, events);
    // Reading 02 from 0x48 and 08 from 0x50 gives the one "nopointer" of each device. The last
    // transfer sets a pointer again and at the same time shows that 0x50 uses 16 bits.
    const std::vector<uint8_t> after =
        script("S 91 02! P S A1 08! P S A0 00 20 Sr A1 07! P").samples();
    decoder.decode(after.data(), after.size(), 0, 1, events);
    decoder.finish(events);
    RegisterModel model;
    model.add(events.data(), events.size());
    model.finish();
    // 0x50's width comes only after the gap: its write and its current-address
    // read before it are placed (0020=07, 0021=66), its read after it is not.
    QCOMPARE(dump(model), QStringLiteral("0x48 8g nopointer=1: 10=01(0/1); "
                                         "0x50 16g nopointer=1: 0020=07(1/1) 0021=66(0/1)"));
}

// A byte cut short by a start: the device may or may not have taken it, so
// its pointer is unknown; the transfer's PEC cannot be checked.
void TestRegisters::cutByteForgetsThePointer()
{
    // The events are made by hand, so the cut falls exactly where the test needs it. The value
    // holds the raw byte from the bus, such as 0x90, while the address is the 7-bit 0x48.
    const auto byte = [](EventKind kind, uint8_t value, uint8_t flags, uint64_t at) {
        TransferEvent e;
        e.kind = kind;
        e.value = value;
        e.address = 0x48;
        e.flags = flags;
        e.sample = at;
        return e;
    };
    const auto mark = [](EventKind kind, uint64_t at, BusError error = BusError::None) {
        TransferEvent e;
        e.kind = kind;
        e.sample = at;
        e.error = error;
        return e;
    };
    const uint8_t R = event::Read;
    // 10 is the pointer and 01 a whole data byte. The next byte breaks off at sample 38, where the
    // repeated start comes. The address 0x91 then reads 55 in the same transfer, with no stop
    // between.
    const std::vector<TransferEvent> events = {
        mark(EventKind::Start, 0),
        byte(EventKind::Address, 0x90, 0, 10),
        byte(EventKind::Data, 0x10, 0, 20),
        byte(EventKind::Data, 0x01, 0, 30),
        mark(EventKind::Error, 38, BusError::ByteCutByStart),
        mark(EventKind::RepeatedStart, 38),
        byte(EventKind::Address, 0x91, R, 40),
        byte(EventKind::Data, 0x55, R | event::Nack, 50),
        mark(EventKind::Stop, 60),
    };
    RegisterModel model;
    model.setLayout(0x48, {8, 0, 0});
    model.setSmbus(true);
    model.add(events.data(), events.size());
    model.finish();
    // 01 was complete before the cut and stays at register 10. 55 is not placed at 11, because the
    // pointer is no longer known.
    QCOMPARE(dump(model), QStringLiteral("0x48 8s nopointer=1: 10=01(1/0)"));
    // The transfer counts once as unchecked and neither as good nor as bad, although a last byte
    // did arrive.
    QCOMPARE(model.pecUnchecked(), uint64_t(1));
    QCOMPARE(model.pec().ok + model.pec().bad, uint64_t(0));
}

void TestRegisters::history()
{
    // Five changes pass through a history of three entries, so the test sees both the totals,
    // which count everything, and the dropping of the oldest entries.
    RegisterModel model(/*historyDepth=*/3);
    model.setLayout(0x48, {8, 0, 0});
    const std::vector<TransferEvent> events =
        eventsOf(script("S 90 10 01 P S 90 10 01 P S 90 10 02 P S 90 10 Sr 91 03! P "
                        "S 90 10 04 P S 90 10 05 P")
                     .samples());
    model.add(events.data(), events.size());
    // Looked up without finish(): the width is set, so no write is waiting to be placed.
    const RegisterModel::Register* r = model.find(0x48)->find(0x10);
    QVERIFY(r != nullptr);
    QCOMPARE(r->value, uint8_t(0x05));
    // Writing 01 a second time adds to the writes but makes no change.
    QCOMPARE(r->writes, uint64_t(5));
    QCOMPARE(r->reads, uint64_t(1));
    // 01 written twice is one change; 01, 02, 03, 04, 05: five.
    QCOMPARE(r->changes, uint64_t(5));
    // The history runs from the oldest kept change to the newest. 01 and 02 have dropped out,
    // leaving 03 seen by a read, then 04 and 05 written.
    const std::vector<RegisterModel::Change> h = r->history();
    QCOMPARE(h.size(), size_t(3));
    QCOMPARE(h[0].value, uint8_t(0x03));
    QVERIFY(!h[0].write);
    QCOMPARE(h[1].value, uint8_t(0x04));
    QCOMPARE(h[2].value, uint8_t(0x05));
    QVERIFY(h[2].write);
    QVERIFY(h[0].sample < h[1].sample && h[1].sample < h[2].sample);
    // The newest change was a write, so it carries the same sample number as the register's last
    // write.
    QCOMPARE(h[2].sample, r->lastWrite);
}

void TestRegisters::valueAt_data()
{
    QTest::addColumn<int>("depth");
    // Where the moment lies among the register's changes (01 w, 02 w, 03 r,
    // 04 w, 05 w): before the first, at change N, half-way after change N.
    QTest::addColumn<QString>("moment");
    QTest::addColumn<int>("known");
    QTest::addColumn<int>("value");
    const int yes = RegisterModel::ValueAt::Yes;
    const int notYet = RegisterModel::ValueAt::NotYet;
    const int dropped = RegisterModel::ValueAt::Dropped;
    QTest::newRow("whole history, before the first") << 16 << "before" << notYet << 0;
    QTest::newRow("whole history, at the first") << 16 << "at0" << yes << 0x01;
    QTest::newRow("whole history, after a read") << 16 << "after2" << yes << 0x03;
    QTest::newRow("whole history, after the last") << 16 << "after4" << yes << 0x05;
    // The same moment gives "not yet" with the whole history but "dropped" here. Only changes 2 to
    // 4 are kept, so the model cannot claim that the register had no value before them.
    QTest::newRow("short history, before the first") << 3 << "before" << dropped << 0;
    QTest::newRow("short history, a dropped change") << 3 << "after1" << dropped << 0;
    QTest::newRow("short history, the oldest kept") << 3 << "at2" << yes << 0x03;
    // After change 3 and before change 4 the value is still that of change 3, which is 04.
    QTest::newRow("short history, between kept") << 3 << "after3" << yes << 0x04;
    QTest::newRow("short history, after the last") << 3 << "after4" << yes << 0x05;
    // With a depth of 0 nothing is kept, so even a moment after the last change has no answer.
    QTest::newRow("no history, after the last") << 0 << "after4" << dropped << 0;
}

void TestRegisters::valueAt()
{
    QFETCH(int, depth);
    QFETCH(QString, moment);
    QFETCH(int, known);
    QFETCH(int, value);
    // The samples of the changes, from a model that keeps them all.
    const std::vector<TransferEvent> events =
        eventsOf(script("S 90 10 01 P S 90 10 01 P S 90 10 02 P S 90 10 Sr 91 03! P "
                        "S 90 10 04 P S 90 10 05 P")
                     .samples());
    // This model only supplies the sample numbers. Its depth of 16 is more than the five changes,
    // so an index in a row's moment always means the same change, whatever depth is under test.
    RegisterModel all(/*historyDepth=*/16);
    all.setLayout(0x48, {8, 0, 0});
    all.add(events.data(), events.size());
    const std::vector<RegisterModel::Change> changes = all.find(0x48)->find(0x10)->history();
    QCOMPARE(changes.size(), size_t(5));
    uint64_t sample = 0;
    if (moment == "before") {
        // One sample before the first change is the latest moment at which the register has no
        // value yet.
        sample = changes[0].sample - 1;
    } else if (moment.startsWith("at")) {
        sample = changes[size_t(moment.mid(2).toInt())].sample;
    } else {
        // "after" has five letters, so "after3" gives 3. The moment lies half-way to the next
        // change, or 1000 samples past the last one, so it meets no change exactly.
        const size_t n = size_t(moment.mid(5).toInt());
        sample = n + 1 < changes.size() ? (changes[n].sample + changes[n + 1].sample) / 2
                                        : changes[n].sample + 1000;
    }

    RegisterModel model(static_cast<size_t>(depth));
    model.setLayout(0x48, {8, 0, 0});
    model.add(events.data(), events.size());
    const RegisterModel::ValueAt at = model.find(0x48)->find(0x10)->valueAt(sample);
    QCOMPARE(int(at.known), known);
    // The value means something only when it is known; the other rows carry 0 just to fill the
    // column.
    if (known == RegisterModel::ValueAt::Yes) {
        QCOMPARE(int(at.value), value);
    }
}

void TestRegisters::guessedWidth_data()
{
    QTest::addColumn<bool>("registerFiles");
    QTest::addColumn<int>("speed");
    QTest::addColumn<uint>("address");
    QTest::addColumn<int>("bits");
    // The register-file traffic's 24C256 EEPROM and 6-axis motion sensor;
    // the usual traffic's 256-byte EEPROM and temperature sensor.
    QTest::newRow("EEPROM, register files") << true << int(I2cSpeed::Standard) << 0x50u << 16;
    QTest::newRow("sensor, register files") << true << int(I2cSpeed::Standard) << 0x68u << 8;
    // The faster bus leaves only about 8 samples for each clock period at 8 MS/s, and the guess
    // must still come out the same.
    QTest::newRow("EEPROM, register files, 1 MHz")
        << true << int(I2cSpeed::FastPlus) << 0x50u << 16;
    QTest::newRow("sensor, register files, 1 MHz") << true << int(I2cSpeed::FastPlus) << 0x68u << 8;
    QTest::newRow("small EEPROM, usual traffic") << false << int(I2cSpeed::Standard) << 0x50u << 8;
    QTest::newRow("sensor, usual traffic") << false << int(I2cSpeed::Standard) << 0x48u << 8;
}

void TestRegisters::guessedWidth()
{
    QFETCH(bool, registerFiles);
    QFETCH(int, speed);
    QFETCH(uint, address);
    QFETCH(int, bits);
    TrafficOptions o;
    o.registerFiles = registerFiles;
    o.speed = I2cSpeed(speed);
    o.seed = 5;
    TrafficSource source(o);
    // A third of a second at 8 MS/s: some hundreds of transfers.
    constexpr uint64_t Period = 6; // 48 MHz ticks
    const double rate = 48e6 / Period;
    EventDecoder decoder(rate);
    RegisterModel model;
    std::vector<uint8_t> block(4096);
    std::vector<TransferEvent> events;
    for (uint64_t at = 0; at < uint64_t(rate / 3); at += block.size()) {
        // The source counts in 48 MHz ticks and the loop in samples. Multiplying by the period
        // makes each block begin where the one before it ended, so transfers that cross a block's
        // edge stay whole.
        source.sampleTicks48(at * Period, Period, block.size(), block.data());
        decoder.decode(block.data(), block.size(), 0, 1, events);
        model.add(events.data(), events.size());
        // The decoder appends, so without this the model would be given the earlier events again
        // with every block.
        events.clear();
    }
    // The decoder finishes first, because the events it still gives out have to reach the model
    // before the model is finished too.
    decoder.finish(events);
    model.add(events.data(), events.size());
    model.finish();
    const RegisterModel::Device* d = model.find(address);
    QVERIFY(d != nullptr);
    QCOMPARE(d->pointerBits(), bits);
    QCOMPARE(d->widthFrom(), RegisterModel::WidthFrom::Guessed);
    // Every write-then-read of the device points at the same width.
    QVERIFY(d->votes8() + d->votes16() > 5);
    // Not a single vote may go to the other width; a mere majority for the right one is not
    // enough.
    QCOMPARE(bits == 8 ? d->votes16() : d->votes8(), uint64_t(0));
    if (registerFiles) {
        // Its traffic always sets a pointer before it reads.
        QCOMPARE(d->misfits().total(), uint64_t(0));
    }
}

void TestRegisters::devices()
{
    // The script touches four addresses: 0x50 with a read and a refused poll, 0x48 with a NACKed
    // data byte, the 10-bit 0x234, and the general call.
    const std::vector<TransferEvent> events = eventsOf(
        script("S A0 00 10 Sr A1 AA BB! P S A0! P S 90 01 02! P S F4 34 07 P S 00 06 P").samples());
    DeviceTable table(Rate);
    table.add(events.data(), events.size());
    const auto devices = table.devices();
    QCOMPARE(devices.size(), size_t(4));
    // Unlike the register model, this table lists the general call address 0x00 as an entry of its
    // own.
    QCOMPARE(devices[0].first, DeviceKey(0x00));
    QCOMPARE(devices[1].first, DeviceKey(0x48));
    QCOMPARE(devices[2].first, DeviceKey(0x50));
    QCOMPARE(devices[3].first, DeviceKey(0x234 | TenBitKey));
    const DeviceTable::Device& eeprom = *devices[2].second;
    // The refused poll counts as a transfer. The two bytes written are the pointer 00 10, since
    // this table knows nothing of registers.
    QCOMPARE(eeprom.transfers, uint64_t(2));
    QCOMPARE(eeprom.bytesWritten, uint64_t(2));
    QCOMPARE(eeprom.bytesRead, uint64_t(2));
    QCOMPARE(eeprom.addressNacks, uint64_t(1));
    // The NACK on BB is the master's normal end of a read and is not counted as a data NACK.
    QCOMPARE(eeprom.dataNacks, uint64_t(0));
    QVERIFY(eeprom.firstSeen < eeprom.lastSeen);
    QCOMPARE(eeprom.clocked, uint64_t(2));
    // The stimulus' 100 kHz, within a sample's rounding.
    QVERIFY2(std::abs(eeprom.meanSclHz() - 100e3) < 5e3,
             qPrintable(QString::number(eeprom.meanSclHz())));
    const DeviceTable::Device& sensor = *devices[1].second;
    QCOMPARE(sensor.dataNacks, uint64_t(1));
    // The refused byte 02 still counts as written, next to 01.
    QCOMPARE(sensor.bytesWritten, uint64_t(2));
    QVERIFY(sensor.firstSeen > eeprom.lastSeen);
    // Only 07 counts. The second address byte, 34, belongs to the address and not to the data.
    QCOMPARE(devices[3].second->bytesWritten, uint64_t(1));
    QCOMPARE(deviceName(devices[3].first), std::string("0x234"));
    // A 10-bit address prints with three digits, so 0x034 cannot be mistaken for the 7-bit 0x34.
    QCOMPARE(deviceName(0x34 | TenBitKey), std::string("0x034"));
    QCOMPARE(deviceName(0x34), std::string("0x34"));
    QCOMPARE(QString(guessDeviceKind(0x50)), QString("serial EEPROM"));
    QCOMPARE(QString(guessDeviceKind(0x68)), QString("RTC or IMU"));
    QVERIFY(guessDeviceKind(0x234 | TenBitKey) == nullptr);
}

// The CRC's published check value: CRC-8 of "123456789" with this
// polynomial, no reflection, starting from 0.
void TestRegisters::crcCheckValue()
{
    const char text[] = "123456789";
    // The length is 9, not the size of the array, which would take in the closing zero byte.
    QCOMPARE(smbus::crc8(reinterpret_cast<const uint8_t*>(text), 9), uint8_t(0xF4));
}

void TestRegisters::pec_data()
{
    // The counts are for the whole script. The last column checks that the PEC byte is kept out of
    // the registers while the data before it is stored, even when the check fails.
    QTest::addColumn<QString>("traffic");
    QTest::addColumn<int>("ok");
    QTest::addColumn<int>("bad");
    QTest::addColumn<int>("tooShort");
    QTest::addColumn<QString>("registers");

    // A smart battery (0x0B). Write word 0x1234 to command 0x21.
    QTest::newRow("word write") << "S 16 21 34 12 E8 P" << 1 << 0 << 0
                                << "0x0B 8s: 21=34(1/0) 22=12(1/0)";
    QTest::newRow("word write, corrupted")
        << "S 16 21 34 13 E8 P" << 0 << 1 << 0 << "0x0B 8s: 21=34(1/0) 22=13(1/0)";
    QTest::newRow("word write, PEC corrupted")
        << "S 16 21 34 12 E9 P" << 0 << 1 << 0 << "0x0B 8s: 21=34(1/0) 22=12(1/0)";
    // Block read of 4 bytes from command 0x20: the repeated start's address
    // byte is in the PEC; the master NACKs the PEC.
    QTest::newRow("block read") << "S 16 20 Sr 17 04 41 42 43 44 50! P" << 1 << 0 << 0
                                << "0x0B 8s: 20=04(0/1) 21=41(0/1) 22=42(0/1) 23=43(0/1) "
                                   "24=44(0/1)";
    QTest::newRow("block read, corrupted") << "S 16 20 Sr 17 04 41 42 47 44 50! P" << 0 << 1 << 0
                                           << "0x0B 8s: 20=04(0/1) 21=41(0/1) 22=42(0/1) "
                                              "23=47(0/1) 24=44(0/1)";
    QTest::newRow("read word") << "S 16 09 Sr 17 A0 2E B9! P" << 1 << 0 << 0
                               << "0x0B 8s: 09=A0(0/1) 0A=2E(0/1)";
    // The second transfer starts its check afresh, over 17 and 5A only. 5A lands at 0B, which
    // shows that the earlier PEC byte B9 did not move the pointer on from there.
    QTest::newRow("receive byte") << "S 16 09 Sr 17 A0 2E B9! P S 17 5A BD! P" << 2 << 0 << 0
                                  << "0x0B 8s: 09=A0(0/1) 0A=2E(0/1) 0B=5A(0/1)";
    // The poll has no byte after its address and the second transfer just one, so neither has room
    // for both data and a PEC. They count as too short and not as bad.
    QTest::newRow("too short: a poll and a send byte without PEC")
        << "S 16! P S 16 21 P" << 0 << 0 << 2 << "0x0B 8s:";
}

void TestRegisters::pec()
{
    QFETCH(QString, traffic);
    QFETCH(int, ok);
    QFETCH(int, bad);
    QFETCH(int, tooShort);
    QFETCH(QString, registers);
    const RegisterModel model = modelOf(traffic, "0x0B=8", /*smbus=*/true);
    QCOMPARE(int(model.pec().ok), ok);
    QCOMPARE(int(model.pec().bad), bad);
    QCOMPARE(int(model.pecTooShort()), tooShort);
    QCOMPARE(int(model.pecUnchecked()), 0);
    const RegisterModel::Device* d = model.find(0x0B);
    QVERIFY(d != nullptr);
    // Only one device is on the bus, so its own counts must equal those of the whole model.
    QCOMPARE(int(d->pec().ok), ok);
    QCOMPARE(int(d->pec().bad), bad);
    // The PEC byte is in no register.
    QCOMPARE(dump(model), registers);
    // Without --smbus the same bytes are all data, and nothing is checked.
    const RegisterModel plain = modelOf(traffic, "0x0B=8");
    QCOMPARE(plain.pec().ok + plain.pec().bad + plain.pecTooShort(), uint64_t(0));
}

void TestRegisters::deviceFile()
{
    DeviceFile f;
    std::string error;
    // Registers and fields are out of order on purpose: 0x6B comes before 0x3B, and bit 6 comes
    // after bits 2:0. The checks below expect both sorted.
    const std::string text = "# a comment\n"
                             "device Example sensor, 8-bit\n"
                             "address 0x68-0x69\n"
                             "address 0x250 10-bit\n"
                             "pointer 8\n"
                             "register 0x6B PWR_MGMT_1 power management\n"
                             "field 7 DEVICE_RESET\n"
                             "field 2:0 CLKSEL clock source\n"
                             "value 1 PLL, X gyro\n"
                             "field 6 SLEEP\n"
                             "register 0x3B ACCEL_XOUT_H\n";
    QVERIFY2(parseDeviceFile(text, "x.device", f, error), error.c_str());
    QCOMPARE(f.name, std::string("Example sensor, 8-bit"));
    QVERIFY(f.covers(0x68) && f.covers(0x69) && !f.covers(0x6A));
    // The same number as a 7-bit address is not covered, nor is 0x50, the lower part of 0x250.
    QVERIFY(f.covers(0x250 | TenBitKey) && !f.covers(0x50));
    QCOMPARE(f.layout.pointerBits, 8);
    QCOMPARE(f.registers.size(), size_t(2));
    // Registers are ordered by address, so 0x3B comes first although the text names it last.
    QCOMPARE(f.registers[0].name, std::string("ACCEL_XOUT_H"));
    const DeviceFile::Register* pm = f.find(0x6B);
    QVERIFY(pm != nullptr);
    QCOMPARE(pm->text, std::string("power management"));
    // 0x41 is binary 0100 0001: bit 7 is 0, bit 6 is 1 and bits 2:0 are 1, which has a meaning in
    // the file and gets it in brackets. Fields go from the highest bit down.
    QCOMPARE(DeviceFile::decode(*pm, 0x41),
             std::string("DEVICE_RESET=0 SLEEP=1 CLKSEL=1 (PLL, X gyro)"));
    // 0x83 has 3 in bits 2:0. The file gives that value no meaning, so the number stands alone.
    QCOMPARE(DeviceFile::decode(*pm, 0x83), std::string("DEVICE_RESET=1 SLEEP=0 CLKSEL=3"));
    QVERIFY(f.find(0x3C) == nullptr);
    for (const char* sample : {"24c256.device", "imu-6axis.device"}) {
        DeviceFile s;
        const std::string path = std::string(MORVEK_SOURCE_DIR "/samples/") + sample;
        QVERIFY2(readDeviceFile(path, s, error), error.c_str());
        QVERIFY(!s.addresses.empty());
    }
    QVERIFY(!readDeviceFile(MORVEK_SOURCE_DIR "/samples/no-such.device", f, error));
    QVERIFY2(QString::fromStdString(error).contains("No such file"), error.c_str());
}

void TestRegisters::deviceFileErrors_data()
{
    // The expected text begins with file, line and column, so a row also checks that the message
    // points at the right word. It need only be contained in the message, which is why some rows
    // stop part of the way through.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << ""
                           << "f:1:1: the file must begin with 'device NAME'";
    QTest::newRow("no device line") << "pointer 8\n"
                                    << "f:1:1: the file must begin with 'device NAME'";
    QTest::newRow("unknown keyword") << "device x\nregistr 1 A\n"
                                     << "f:2:1: unknown keyword 'registr'";
    QTest::newRow("pointer width") << "device x\npointer 12\n"
                                   << "f:2:9: invalid pointer width 12 (expected 0, 8 or 16)";
    QTest::newRow("page not a power of two") << "device x\npage 48\n"
                                             << "f:2:6: invalid page 48";
    QTest::newRow("address too big") << "device x\naddress 0x80\n"
                                     << "f:2:9: invalid address '0x80' (expected 0 to 0x7F";
    QTest::newRow("field before register") << "device x\nfield 1 A\n"
                                           << "f:2:1: 'field' before any 'register'";
    // A register has bits 7 to 0, so 8 is the first number out of range.
    QTest::newRow("field bits") << "device x\nregister 1 R\nfield 8 A\n"
                                << "f:3:7: invalid bits '8'";
    // Bits 3:1 take in bit 1. The error is put at the second field, the one that clashes.
    QTest::newRow("overlapping fields") << "device x\nregister 1 R\nfield 3:1 A\nfield 1 B\n"
                                        << "f:4:7: field B overlaps field A";
    // A field of two bits holds 0 to 3, and the limit in the message is worked out from the
    // field's width.
    QTest::newRow("value too big for its field")
        << "device x\nregister 1 R\nfield 1:0 A\nvalue 4 x\n"
        << "f:4:7: expected 'value N meaning' with N from 0 to 3";
    // The two lines write the address differently, as 1 and 0x01, but the numbers are compared and
    // not the text.
    QTest::newRow("register twice") << "device x\nregister 1 R\nregister 0x01 S\n"
                                    << "f:3:10: register 0x01 is named twice";
    QTest::newRow("register beyond the size")
        << "device x\npointer 8\nsize 16\nregister 0x10 R\n"
        << "f:4:10: register 0x10 lies beyond the device's 16";
    QTest::newRow("register beyond the size, more after it")
        << "device x\npointer 8\nsize 16\nregister 0x10 R\nregister 1 S\n"
        << "f:4:10: register 0x10 lies beyond the device's 16";
    // An 8-bit pointer reaches 256 registers, so a size of 512 cannot be right.
    QTest::newRow("size beyond the pointer")
        << "device x\npointer 8\nsize 512\n"
        << "f:3:6: size 512 is more than a 8-bit pointer reaches";
    QTest::newRow("bad register name") << "device x\nregister 1 a,b\n"
                                       << "f:2:12: expected 'register ADDRESS NAME";
}

void TestRegisters::deviceFileErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    DeviceFile f;
    // The mark shows that a failed parse leaves the caller's object as it was, even when valid
    // lines came before the error.
    f.name = "untouched";
    std::string message;
    QVERIFY(!parseDeviceFile(text.toStdString(), "f", f, message));
    QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
    QCOMPARE(f.name, std::string("untouched"));
}

// This main creates no application object, so tests added here must not need an event loop.
QTEST_APPLESS_MAIN(TestRegisters)
#include "tst_registers.moc"
