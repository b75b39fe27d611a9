// What the event formats add to the events when asked: a trigger's hits
// among them, and each transfer's SMBus PEC verdict. Exact output on hand-made
// events in every format, the pcap read back by tshark (skipped with the
// reason when it is not installed), and nothing changed without them.
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstring>

#include "BusStats.h"
#include "EventFormats.h"
#include "HandMadeEvents.h"
#include "Smbus.h"

using namespace morvek;
using namespace morvek::test;

namespace {

constexpr double Rate = 1e6; // a sample a microsecond

// A read, a refused address, a stuck clock, a 10-bit write with a cut byte
// and a stretch, lost samples, a general call that never ends.
std::vector<TransferEvent> session()
{
    using namespace morvek::event;
    const auto A = EventKind::Address;
    const auto D = EventKind::Data;
    TransferEvent lost = ev(EventKind::Lost, 4000);
    lost.count = 500;
    lost.flags = Exact;
    return {
        ev(EventKind::Start, 104),                               // 0
        byteEv(A, 110, 0xA0, 0x50, 0),                           // 1
        byteEv(D, 200, 0x00, 0x50, 0),                           // 2
        ev(EventKind::RepeatedStart, 300),                       // 3
        byteEv(A, 310, 0xA1, 0x50, Read),                        // 4
        byteEv(D, 400, 0x55, 0x50, Read | Nack),                 // 5
        closing(EventKind::Stop, 500, 10, 0),                    // 6
        ev(EventKind::Start, 1000),                              // 7
        byteEv(A, 1010, 0xA0, 0x50, Nack),                       // 8: refused, inside its transfer
        closing(EventKind::Stop, 1100, 10, 0),                   // 9
        errorEv(BusError::SclStuckLow, 2000),                    // 10
        ev(EventKind::Start, 3000),                              // 11
        byteEv(A, 3010, 0xF4, 0x250, TenBit),                    // 12
        byteEv(A, 3100, 0x50, 0x250, TenBit),                    // 13: the 10-bit address whole
        byteEv(D, 3200, 0x99, 0x250, TenBit),                    // 14
        errorEv(BusError::ByteCutByStop, 3300, 3),               // 15: an error inside
        closing(EventKind::Stop, 3300, 10, 25),                  // 16: the stretch, at the stop
        lost,                                                    // 17
        ev(EventKind::Start, 5000),                              // 18
        byteEv(A, 5010, 0x00, 0x00, GeneralCall),                // 19
        byteEv(D, 5100, 0x06, 0x00, GeneralCall),                // 20
        closing(EventKind::Error, 5200, 8, 0, BusError::NoStop), // 21
    };
}

struct Hit
{
    size_t event;
    const char* condition;
};

// Hits at the events of session() that fired them, the last comma-holding.
const std::vector<Hit> sessionHits = {
    {8, "nack"}, {13, "addr=0x250"}, {15, "error=cut,no-stop"}, {16, "stretch>20us"}, {17, "lost"},
};

// The events written up to each hit's event, then the hit, as a front end
// hands them over.
std::string render(OutputFormat format, const std::vector<TransferEvent>& events,
                   const std::vector<Hit>& hits, FormatOptions options = FormatOptions{Rate})
{
    std::string out;
    auto f = makeFormatter(format, options);
    size_t done = 0;
    for (const Hit& h : hits) {
        f->write(events.data() + done, h.event + 1 - done, out);
        done = h.event + 1;
        f->trigger(events[h.event].sample, h.condition, out);
    }
    f->write(events.data() + done, events.size() - done, out);
    f->finish(out);
    return out;
}

QStringList lines(const std::string& text)
{
    return QString::fromStdString(text).split('\n', Qt::SkipEmptyParts);
}

// The records of a pcap: the pseudo-header's first byte and flags, and the data.
struct Record
{
    uint8_t kind;
    uint32_t flags;
    QByteArray data;
};
QList<Record> records(const std::string& pcap)
{
    QList<Record> out;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        uint32_t length = 0;
        std::memcpy(&length, pcap.data() + at + 8, 4);
        const QByteArray r(pcap.data() + at + 16, int(length));
        out.push_back(
            {uint8_t(r.at(0)), uint32_t(qFromBigEndian<quint32>(r.constData() + 1)), r.mid(5)});
        at += 16 + length;
    }
    return out;
}

// Events from a line of wire text: S, Sr, P, hex bytes ("!" after one: not
// acknowledged), the first after a start its address byte; "cut" a byte cut
// short by a stop, "lost" lost samples, "ps" the capture beginning inside a
// transfer (its bytes then unaddressed). A sample every 100.
std::vector<TransferEvent> wire(const QString& text)
{
    std::vector<TransferEvent> out;
    uint64_t at = 100;
    bool address = false;
    bool read = false;
    bool unaddressed = false;
    uint16_t device = 0;
    for (const QString& token : text.split(' ', Qt::SkipEmptyParts)) {
        at += 100;
        if (token == "S" || token == "Sr") {
            out.push_back(ev(token == "S" ? EventKind::Start : EventKind::RepeatedStart, at));
            address = true;
            unaddressed = false;
        } else if (token == "ps") {
            out.push_back(ev(EventKind::PartialStart, at));
            unaddressed = true;
        } else if (token == "P") {
            out.push_back(closing(EventKind::Stop, at, 10, 0));
        } else if (token == "cut") {
            out.push_back(errorEv(BusError::ByteCutByStop, at, 4));
        } else if (token == "lost") {
            TransferEvent e = ev(EventKind::Lost, at);
            e.count = 10;
            e.flags = event::Exact;
            out.push_back(e);
        } else {
            QString hex = token;
            const bool nack = hex.endsWith('!');
            hex.remove('!');
            const auto value = uint8_t(hex.toUInt(nullptr, 16));
            if (address) {
                device = value >> 1;
                read = (value & 1) != 0;
            }
            uint8_t flags = (nack ? event::Nack : 0) | (read ? event::Read : 0);
            if (unaddressed) {
                flags = (nack ? event::Nack : 0) | event::Unaddressed;
            }
            out.push_back(byteEv(address ? EventKind::Address : EventKind::Data, at, value,
                                 unaddressed ? 0 : device, flags));
            address = false;
        }
    }
    return out;
}

std::string renderPlain(OutputFormat format, const std::vector<TransferEvent>& events, bool smbus)
{
    FormatOptions options{Rate};
    options.smbus = smbus;
    return render(format, events, {}, options);
}

} // namespace

class TestFormatMarks : public QObject
{
    Q_OBJECT
private slots:
    void hitsAnnotated();
    void hitsCsv();
    void hitsJsonl();
    void hitsPcap();
    void hitsPcapInTshark();
    void pecVerdicts_data();
    void pecVerdicts();
    void pecInPieces();
};

void TestFormatMarks::hitsAnnotated()
{
    // Each hit after the event that fired it: a refused address byte after
    // its transfer's line; the 10-bit address before the error of its
    // transfer, the cut byte after it; a stretch after the stop that closed
    // it, a loss after its line.
    const std::string expected =
        "0.000104 S 50 W ACK 00 ACK Sr 50 R ACK 55 NACK P  [100.0 kHz]\n"
        "0.001000 S 50 W NACK P  [100.0 kHz]\n"
        "0.001010 trigger: nack\n"
        "0.002000 error: SCL stuck low\n"
        "0.003000 S 250 W ACK ACK 99 ACK P  [100.0 kHz, stretch 25.0 \xC2\xB5s]\n"
        "0.003100 trigger: addr=0x250\n"
        "0.003300 error: byte cut by stop after 3 bits\n"
        "0.003300 trigger: error=cut,no-stop\n"
        "0.003300 trigger: stretch>20us\n"
        "0.004000 lost: 500 samples\n"
        "0.004000 trigger: lost\n"
        "0.005000 S 00 W (general call) ACK 06 ACK  [125.0 kHz]\n"
        "0.005200 error: transfer without stop\n";
    QCOMPARE(render(OutputFormat::Annotated, session(), sessionHits), expected);
    // The log text has no marks.
    QCOMPARE(render(OutputFormat::Text, session(), sessionHits),
             render(OutputFormat::Text, session(), {}));
}

void TestFormatMarks::hitsCsv()
{
    const QStringList rows = lines(render(OutputFormat::Csv, session(), sessionHits));
    QStringList plain = lines(render(OutputFormat::Csv, session(), {}));
    // Row 0 is the header: event i is row i + 1 before any hit row.
    QCOMPARE(rows.size(), plain.size() + int(sessionHits.size()));
    plain.insert(9 + 1, "0.001010,trigger,,,nack,");
    plain.insert(14 + 2, "0.003100,trigger,,,addr=0x250,");
    plain.insert(16 + 3, "0.003300,trigger,,,\"error=cut,no-stop\",");
    plain.insert(17 + 4, "0.003300,trigger,,,stretch>20us,");
    plain.insert(18 + 5, "0.004000,trigger,,,lost,");
    QCOMPARE(rows, plain);
    QCOMPARE(rows[9], QString("0.001010,address,0x50,W,0xA0,NACK"));
    // A hit before any row still comes after the header.
    std::string out;
    auto f = makeFormatter(OutputFormat::Csv, FormatOptions{Rate});
    f->trigger(7, "lost", out);
    QCOMPARE(out, std::string("time,kind,address,rw,data,ack\n0.000007,trigger,,,lost,\n"));
}

void TestFormatMarks::hitsJsonl()
{
    QStringList types;
    QList<QJsonObject> hits;
    for (const QString& line : lines(render(OutputFormat::Jsonl, session(), sessionHits))) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        types << o["type"].toString();
        if (o["type"] == "trigger") {
            hits << o;
        }
    }
    QCOMPARE(types,
             QStringList({"transfer", "transfer", "trigger", "error", "transfer", "trigger",
                          "error", "trigger", "trigger", "lost", "trigger", "transfer", "error"}));
    QCOMPARE(hits.size(), int(sessionHits.size()));
    QCOMPARE(hits[0]["time"].toDouble(), 0.00101);
    QCOMPARE(hits[0]["sample"].toInt(), 1010);
    QCOMPARE(hits[0]["condition"].toString(), QString("nack"));
    QCOMPARE(hits[2]["condition"].toString(), QString("error=cut,no-stop"));
    QCOMPARE(hits[4]["sample"].toInt(), 4000);
}

void TestFormatMarks::hitsPcap()
{
    FormatOptions o{Rate};
    o.startNs = 5'000'000'000;
    const QList<Record> plain = records(render(OutputFormat::Pcap, session(), {}, o));
    const QList<Record> marked = records(render(OutputFormat::Pcap, session(), sessionHits, o));
    QCOMPARE(marked.size(), plain.size() + int(sessionHits.size()));
    QStringList events;
    QList<QByteArray> messages;
    for (const Record& r : marked) {
        if (r.kind == 0x80) {
            // An event of no known kind, the condition as its data.
            QCOMPARE(r.flags, 0u);
            events << QString::fromLatin1(r.data);
        } else {
            messages << r.data;
        }
    }
    QCOMPARE(events,
             QStringList({"trigger: nack", "trigger: addr=0x250", "trigger: error=cut,no-stop",
                          "trigger: stretch>20us", "trigger: lost"}));
    QList<QByteArray> plainMessages;
    for (const Record& r : plain) {
        plainMessages << r.data;
    }
    QCOMPARE(messages, plainMessages);
    // The refused address's hit right after its message.
    QCOMPARE(marked[2].data.toHex(), QByteArray("a0"));
    QCOMPARE(marked[3].kind, uint8_t(0x80));
}

void TestFormatMarks::hitsPcapInTshark()
{
    const QString tshark = QStandardPaths::findExecutable("tshark");
    if (tshark.isEmpty()) {
        QSKIP("tshark is not installed (Debian package tshark)");
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("hits.pcap");
    FormatOptions o{Rate};
    o.startNs = 1'798'000'000'000'000'000;
    const std::string pcap = render(OutputFormat::Pcap, session(), sessionHits, o);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(pcap.data(), qint64(pcap.size()));
    file.close();
    QProcess p;
    p.start(tshark, {"-r", path, "-T", "fields", "-e", "frame.time_epoch", "-e", "i2c.addr", "-e",
                     "i2c.event"});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QStringList rows =
        QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Every record read: five messages, five events.
    QCOMPARE(rows.size(), 10);
    int events = 0;
    for (const QString& row : rows) {
        const QStringList fields = row.split('\t');
        QCOMPARE(fields.size(), 3);
        events += fields[2].isEmpty() ? 0 : 1;
    }
    QCOMPARE(events, 5);
    // The refused address and its hit, 10 us apart.
    QCOMPARE(rows[2].split('\t')[1], QString("0x50"));
    QVERIFY2(rows[3].startsWith("1798000000.001010"), qPrintable(rows[3]));
}

void TestFormatMarks::pecVerdicts_data()
{
    QTest::addColumn<QString>("traffic");
    // "ok", "bad", or empty where nothing is shown.
    QTest::addColumn<QString>("verdict");
    // The CSV's pec row after the stop's (empty: none).
    QTest::addColumn<QString>("csvRow");
    // ok, bad, too short, not checked.
    QTest::addColumn<QList<int>>("counts");

    // A smart battery at 0x0B (address bytes 16, 17). Write word 0x1234 to
    // command 0x21: its PEC is E8.
    QTest::newRow("word write") << "S 16 21 34 12 E8 P"
                                << "ok"
                                << "0.000800,pec,0x0B,W,ok," << QList<int>{1, 0, 0, 0};
    QTest::newRow("word write, a data byte changed")
        << "S 16 21 34 13 E8 P"
        << "bad"
        << "0.000800,pec,0x0B,W,bad," << QList<int>{0, 1, 0, 0};
    QTest::newRow("word write, the PEC changed")
        << "S 16 21 34 12 E9 P"
        << "bad"
        << "0.000800,pec,0x0B,W,bad," << QList<int>{0, 1, 0, 0};
    // Block read of 4 bytes from command 0x20: the address byte after the
    // repeated start is in the CRC; the master refuses the PEC.
    QTest::newRow("block read") << "S 16 20 Sr 17 04 41 42 43 44 50! P"
                                << "ok"
                                << "0.001300,pec,0x0B,R,ok," << QList<int>{1, 0, 0, 0};
    QTest::newRow("block read, a data byte changed")
        << "S 16 20 Sr 17 04 41 42 47 44 50! P"
        << "bad"
        << "0.001300,pec,0x0B,R,bad," << QList<int>{0, 1, 0, 0};
    // C9 is the CRC of the same bytes without the 17 after Sr.
    QTest::newRow("block read, the CRC without the repeated start's address")
        << "S 16 20 Sr 17 04 41 42 43 44 C9! P"
        << "bad"
        << "0.001300,pec,0x0B,R,bad," << QList<int>{0, 1, 0, 0};
    QTest::newRow("read word") << "S 16 09 Sr 17 A0 2E B9! P"
                               << "ok"
                               << "0.001000,pec,0x0B,R,ok," << QList<int>{1, 0, 0, 0};
    QTest::newRow("too short: a quick command and a send byte") << "S 16 P S 16 21 P"
                                                                << ""
                                                                << "" << QList<int>{0, 0, 2, 0};
    QTest::newRow("not checked: a byte cut short") << "S 16 21 34 12 cut P"
                                                   << ""
                                                   << "" << QList<int>{0, 0, 0, 1};
    QTest::newRow("not checked: begun before the capture") << "ps 21 34 12 E8 P"
                                                           << ""
                                                           << "" << QList<int>{0, 0, 0, 1};
    QTest::newRow("not checked: lost samples inside") << "S 16 21 lost 34 12 E8 P"
                                                      << ""
                                                      << "" << QList<int>{0, 0, 0, 2};
    QTest::newRow("not checked: no stop before the next start")
        << "S 16 21 34 12 E8 S 16 21 34 12 E8 P"
        << "ok"
        << "0.001400,pec,0x0B,W,ok," << QList<int>{1, 0, 0, 1};
}

void TestFormatMarks::pecVerdicts()
{
    QFETCH(QString, traffic);
    QFETCH(QString, verdict);
    QFETCH(QString, csvRow);
    QFETCH(QList<int>, counts);
    const std::vector<TransferEvent> events = wire(traffic);

    // Annotated: the verdict after the stop, before the clock; nothing else
    // differs from the lines without it.
    const QString annotated =
        QString::fromStdString(renderPlain(OutputFormat::Annotated, events, true));
    const QString plain =
        QString::fromStdString(renderPlain(OutputFormat::Annotated, events, false));
    const QString shown = verdict.isEmpty() ? QString() : " P  PEC " + verdict + "  [";
    QCOMPARE(annotated.count("PEC"), verdict.isEmpty() ? 0 : 1);
    if (!verdict.isEmpty()) {
        QVERIFY2(annotated.contains(shown), qPrintable(annotated));
    }
    QCOMPARE(verdict.isEmpty() ? annotated : QString(annotated).replace(shown, " P  ["), plain);

    // CSV: a row of its own after the stop's row.
    const QStringList csv = lines(renderPlain(OutputFormat::Csv, events, true));
    QStringList csvPlain = lines(renderPlain(OutputFormat::Csv, events, false));
    if (!csvRow.isEmpty()) {
        QVERIFY(csv.contains(csvRow));
        const int at = int(csv.indexOf(csvRow));
        QVERIFY(csv[at - 1].endsWith(",stop,,,,"));
        QCOMPARE(csv[at - 1].section(',', 0, 0), csvRow.section(',', 0, 0));
        csvPlain.insert(at, csvRow);
    }
    QCOMPARE(csv, csvPlain);

    // JSON Lines: a field of the transfer that holds it.
    QStringList pecs;
    for (const QString& line : lines(renderPlain(OutputFormat::Jsonl, events, true))) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        QVERIFY2(!o.isEmpty(), qPrintable(line));
        if (o.contains("pec")) {
            QCOMPARE(o["type"].toString(), QString("transfer"));
            pecs << o["pec"].toString();
        }
    }
    QCOMPARE(pecs, verdict.isEmpty() ? QStringList() : QStringList{verdict});
    QVERIFY(
        !QString::fromStdString(renderPlain(OutputFormat::Jsonl, events, false)).contains("pec"));

    // The pcap and the log text are as they were.
    QCOMPARE(renderPlain(OutputFormat::Pcap, events, true),
             renderPlain(OutputFormat::Pcap, events, false));
    QCOMPARE(renderPlain(OutputFormat::Text, events, true),
             renderPlain(OutputFormat::Text, events, false));

    // The statistics count every transfer's verdict.
    BusStats stats(Rate);
    stats.setSmbus(true);
    stats.add(events.data(), events.size());
    QCOMPARE((QList<int>{int(stats.pec().ok), int(stats.pec().bad), int(stats.pec().tooShort),
                         int(stats.pec().unchecked)}),
             counts);
    QVERIFY(QString::fromStdString(stats.report()).contains("SMBus PEC: "));
    BusStats off(Rate);
    off.add(events.data(), events.size());
    QVERIFY(!QString::fromStdString(off.report()).contains("PEC"));
}

void TestFormatMarks::pecInPieces()
{
    // The same verdicts however the events are handed over: the CSV and the
    // statistics follow a transfer across the pieces.
    const std::vector<TransferEvent> events =
        wire("S 16 21 34 12 E8 P S 16 20 Sr 17 04 41 42 47 44 50! P S 16 P "
             "S 16 09 Sr 17 A0 2E B9! P");
    FormatOptions options{Rate};
    options.smbus = true;
    for (const OutputFormat format :
         {OutputFormat::Annotated, OutputFormat::Csv, OutputFormat::Jsonl}) {
        const std::string whole = renderPlain(format, events, true);
        for (size_t piece = 1; piece < 6; ++piece) {
            std::string out;
            auto f = makeFormatter(format, options);
            BusStats stats(Rate);
            stats.setSmbus(true);
            for (size_t at = 0; at < events.size(); at += piece) {
                const size_t n = std::min(piece, events.size() - at);
                f->write(events.data() + at, n, out);
                stats.add(events.data() + at, n);
            }
            f->finish(out);
            QCOMPARE(out, whole);
            QCOMPARE(stats.pec().ok, uint64_t(2));
            QCOMPARE(stats.pec().bad, uint64_t(1));
            QCOMPARE(stats.pec().tooShort, uint64_t(1));
        }
    }
}

QTEST_APPLESS_MAIN(TestFormatMarks)
#include "tst_formatmarks.moc"
