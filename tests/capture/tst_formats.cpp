// The formats written from transfer events, the raw samples as VCD and the
// bus statistics: exact output on a fixed set of events, and the outside
// tools (tshark, sigrok-cli) reading what Morvek writes back to the bytes of
// the log text. A tool that is not installed skips its test with the reason.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "BusStats.h"
#include "BusStimulus.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "HandMadeEvents.h"
#include "ReferenceSeconds.h"
#include "ReferenceVcdWriter.h"
#include "SessionFile.h"
#include "TestHelpers.h"
#include "VcdWriter.h"

using namespace morvek;
using namespace morvek::sim;
using namespace morvek::test;

namespace {

// At 1 MS/s a sample index is a time in microseconds, which keeps the
// expected lines readable.
constexpr double Rate = 1e6;

// A session with everything a writer must show: a random read, a NACKed
// address, a stuck clock, a 10-bit write with a cut byte and a stretch,
// lost samples and a general call that never ends.
std::vector<TransferEvent> session()
{
    using namespace morvek::event;
    const auto A = EventKind::Address;
    const auto D = EventKind::Data;
    // The last two numbers of closing() are the clock period and the longest stretch, in samples.
    // At 1 MS/s a period of 10 reads back as 100.0 kHz, 8 as 125.0 kHz, and a stretch of 25 as
    // 25.0 µs. The 22 events are addressed by position in csv() and counted in pcapLayout() and
    // statistics(), so adding or moving one here shifts the expectations there.
    return {
        ev(EventKind::Start, 104),
        byteEv(A, 110, 0xA0, 0x50, 0),
        byteEv(D, 200, 0x00, 0x50, 0),
        ev(EventKind::RepeatedStart, 300),
        byteEv(A, 310, 0xA1, 0x50, Read),
        byteEv(D, 400, 0x55, 0x50, Read | Nack),
        closing(EventKind::Stop, 500, 10, 0),
        ev(EventKind::Start, 1000),
        byteEv(A, 1010, 0xA0, 0x50, Nack),
        closing(EventKind::Stop, 1100, 10, 0),
        errorEv(BusError::SclStuckLow, 2000),
        ev(EventKind::Start, 3000),
        byteEv(A, 3010, 0xF4, 0x250, TenBit),
        byteEv(A, 3100, 0x50, 0x250, TenBit),
        byteEv(D, 3200, 0x99, 0x250, TenBit),
        errorEv(BusError::ByteCutByStop, 3300, 3),
        closing(EventKind::Stop, 3300, 10, 25),
        [] {
            // The Exact flag says the 500 is a known count, so the writers print it as lost
            // samples. The same event without the flag is an estimate, which annotated() checks
            // further down.
            TransferEvent e = ev(EventKind::Lost, 4000);
            e.count = 500;
            e.flags = Exact;
            return e;
        }(),
        ev(EventKind::Start, 5000),
        byteEv(A, 5010, 0x00, 0x00, GeneralCall),
        byteEv(D, 5100, 0x06, 0x00, GeneralCall),
        closing(EventKind::Error, 5200, 8, 0, BusError::NoStop),
    };
}

// Runs one formatter over the events and returns all it wrote. With piece 0 the events go in as a
// single call; any other value hands them over that many at a time through the same formatter, so
// state must carry from call to call. The result has to be the same both ways, which is what the
// piece tests compare.
std::string render(OutputFormat format, const std::vector<TransferEvent>& events,
                   FormatOptions options = FormatOptions{Rate}, size_t piece = 0)
{
    std::string out;
    auto f = makeFormatter(format, options);
    if (piece == 0) {
        // An empty event list comes through here too, as a call with a count of 0; csv() relies on
        // that run still giving the header.
        f->write(events.data(), events.size(), out);
    } else {
        // The same events handed over a few at a time.
        for (size_t at = 0; at < events.size(); at += piece) {
            // The last piece is cut to what is left. The 22 events of session() in pieces of 7 go
            // as 7, 7, 7 and 1.
            f->write(events.data() + at, std::min(piece, events.size() - at), out);
        }
    }
    // The end of the events has to be announced, because a transfer may still be open then. In
    // annotated() the last event is a lone Start, and its line must still be in the output.
    f->finish(out);
    return out;
}

// One stimulus in three forms. The events feed the writers under test, the samples feed the VCD
// writer, and the text is the yardstick that the outside tools' output is compared with.
struct Decoded
{
    std::vector<uint8_t> samples;
    std::vector<TransferEvent> events;
    std::string text; // the log text, from the byte decoder
};

// A stimulus with reads, writes, NACKs and repeated starts, decoded both ways.
Decoded decodedSession()
{
    // The stimulus gives five messages: a write and a read of 0x50 joined by a repeated start, an
    // address 0x50 that is NACKed, a write to 0x48 and a read from 0x48. The tshark test needs
    // both directions in it.
    BusStimulus s;
    s.idle(30)
        .start()
        .bytes({0xA0, 0x00})
        .repeatedStart()
        .byte(0xA1)
        .bytes({0x55, 0x13}, Ack::Nack);
    s.stop().idle(40).start().byte(0xA0, Ack::Nack).stop().idle(20);
    s.start().bytes({0x90, 0x01, 0x02}).stop().idle(20);
    s.start().byte(0x91).byte(0x7F, Ack::Nack).stop().idle(50);
    Decoded d;
    d.samples = s.samples();
    EventDecoder decoder(probe::SampleRateHz);
    // Bit 0 of a sample is SDA and bit 1 is SCL. The same pair goes to decodeText() below and to
    // sigrok-cli as sda=FD0 and scl=FD1, so the three must be changed together.
    decoder.decode(d.samples.data(), d.samples.size(), 0, 1, d.events);
    // Without this call a transfer still open at the last sample could stay inside the decoder and
    // be absent from the events.
    decoder.finish(d.events);
    d.text = decodeText(d.samples, 0, 1);
    return d;
}

// "A0 00 , A1 55 ;\n" -> one hex string per message: "a000", "a155".
QStringList messagesOf(const std::string& text)
{
    // A line is a transfer and a comma inside it is a repeated start, so splitting by line and
    // then by comma gives one entry per addressed message, in bus order. The pcap writer makes one
    // packet per message, which lets the two lists be compared one to one. Lower case matches the
    // hex digits tshark prints.
    QStringList out;
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
        QString body = line;
        body.remove(';');
        for (const QString& message : body.split(',')) {
            QString bytes = message;
            bytes.remove(' ');
            if (!bytes.isEmpty()) {
                out << bytes.toLower();
            }
        }
    }
    return out;
}

// The samples as a VCD file at the loop's rate, for sigrok-cli to read.
bool writeVcd(const std::vector<uint8_t>& samples, const QString& path)
{
    // The writer must be finished before the string is saved: finish() adds the closing time
    // stamp, which gives the last sample its length. The function returns false if the file can't
    // be opened or takes fewer bytes than given.
    VcdWriter w(probe::SampleRateHz);
    std::string vcd;
    w.write(samples.data(), samples.size(), vcd);
    w.finish(vcd);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(vcd.data(), qint64(vcd.size())) == qint64(vcd.size());
}

// Runs a program to its end and returns its standard output. An exit code of -1 with empty text
// means that it did not start or did not end within 60 seconds; callers check the code before or
// along with the text.
QString runTool(const QString& program, const QStringList& arguments, int& exitCode)
{
    QProcess p;
    // Standard error is kept apart, so a tool's warnings don't end up among the lines the tests
    // parse.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, arguments);
    // The wait drives the process by itself, without an event loop, which matters because this
    // test program runs without an application object.
    if (!p.waitForFinished(60000)) {
        exitCode = -1;
        return {};
    }
    exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A capture that began inside a transfer (its bytes of no known address)
// and ended inside another.
std::vector<TransferEvent> cutSession()
{
    using namespace morvek::event;
    // The two bytes of the first transfer carry address 0 with the Unaddressed flag. The flag is
    // what tells them from a general call, which also has address 0, so a writer has to look at
    // the flag and not at the address alone.
    const auto D = EventKind::Data;
    return {
        ev(EventKind::PartialStart, 0),
        byteEv(D, 5, 0x84, 0, Unaddressed),
        byteEv(D, 95, 0x4D, 0, Unaddressed | Nack),
        closing(EventKind::Stop, 300, 10, 0),
        ev(EventKind::Start, 1000),
        byteEv(EventKind::Address, 1010, 0xA1, 0x50, Read),
        byteEv(D, 1100, 0x55, 0x50, Read),
        closing(EventKind::PartialEnd, 1299, 10, 0),
    };
}

// 2026-12-18 17:25:11.5 UTC
constexpr int64_t CaptureNs = 1797614711500000000;

TransferEvent captureEv(uint64_t sample, int64_t ns, double rate, int sda, int scl)
{
    // A Capture event reuses the fields of a transfer event: count holds the start in nanoseconds
    // since 1970, address the SDA pin and value the SCL pin. The signed time goes through an
    // unsigned cast, which keeps its bits.
    TransferEvent e = ev(EventKind::Capture, sample);
    e.count = uint64_t(ns);
    e.setCaptureRate(rate);
    e.address = uint16_t(sda);
    e.value = uint8_t(scl);
    return e;
}

// Two captures in one log: at 1 MS/s, then (two seconds later on the clock,
// 1 ms later on the time line) at 4 MS/s on other pins.
std::vector<TransferEvent> twoCaptures()
{
    // Sample indexes run on one time line, but each capture counts it at its own rate. The second
    // capture begins 1 ms in, which is index 4000 at 4 MS/s, and its Start at 4100 is at 1.025 ms.
    // Its clock period of 10 samples is 400 kHz there, where the same 10 in the first capture is
    // 100 kHz.
    return {
        captureEv(0, CaptureNs, 1e6, 0, 1),
        ev(EventKind::Start, 10),
        byteEv(EventKind::Address, 12, 0xA0, 0x50, 0),
        closing(EventKind::Stop, 100, 10, 0),
        captureEv(4000, CaptureNs + 2'000'000'000, 4e6, 5, 2),
        ev(EventKind::Start, 4100),
        byteEv(EventKind::Address, 4110, 0xA1, 0x50, event::Read),
        closing(EventKind::Stop, 4200, 10, 0),
    };
}

// A zip archive's members as its central directory lists them, each checked
// against its local header and its checksum; `problem` says what is wrong.
struct ZipMember
{
    std::string name;
    std::string data;
};
// Reads a little-endian number of up to four bytes, from its highest byte down. The bytes 50 4B 05
// 06 give 0x06054b50. The cast to uint8_t stops a byte of 0x80 or more from being sign-extended
// over the bits already read. The range is not checked here, so it is up to the caller.
uint32_t le(const std::string& zip, size_t at, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | uint8_t(zip[at + size_t(i)]);
    }
    return value;
}
// Walks the archive from its end as zip readers do: the end record leads to the central directory,
// and each entry there leads to a local header and its data. A non-empty problem is the sign of
// failure. The caller passes in an empty string, since success leaves it untouched, and must look
// at it before relying on the members.
std::vector<ZipMember> readZip(const std::string& zip, QString& problem)
{
    std::vector<ZipMember> members;
    // The end record is 22 bytes when it has no archive comment, so it must be exactly the tail of
    // the file. The size is tested first because the subtraction would wrap around on a shorter
    // string.
    if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50) {
        problem = "no end record at the end";
        return {};
    }
    const size_t end = zip.size() - 22;
    const uint32_t count = le(zip, end + 10, 2);
    const uint32_t directoryBytes = le(zip, end + 12, 4);
    size_t at = le(zip, end + 16, 4);
    // The count for this disk must equal the total count, and the directory must end just where
    // the end record starts. Stray bytes between the two, or a wrong offset or size, are caught
    // here.
    if (le(zip, end + 8, 2) != count || at + directoryBytes != end) {
        problem = "the end record does not frame the central directory";
        return {};
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The fixed part of a central header is 46 bytes. It must fit before the end record, and
        // the short-circuit keeps the signature from being read when it doesn't.
        if (at + 46 > end || le(zip, at, 4) != 0x02014b50) {
            problem = QString("central header %1 missing").arg(i);
            return {};
        }
        const uint32_t crc = le(zip, at + 16, 4);
        const uint32_t packed = le(zip, at + 20, 4);
        const uint32_t size = le(zip, at + 24, 4);
        const uint32_t nameBytes = le(zip, at + 28, 2);
        const uint32_t offset = le(zip, at + 42, 4);
        const std::string name = zip.substr(at + 46, nameBytes);
        // Method 0 means the data is kept as it is, so the packed and real sizes must be equal.
        // The reader below takes the bytes straight from the file and couldn't unpack anything
        // else.
        if (le(zip, at + 10, 2) != 0 || packed != size) {
            problem = QString::fromStdString(name) + " is not stored";
            return {};
        }
        // The step to the next entry covers the fixed part, the name, the extra field and the
        // comment. The fields of this entry have to be read before it, as they are found relative
        // to the old position.
        at += 46 + nameBytes + le(zip, at + 30, 2) + le(zip, at + 32, 2);
        // The local header repeats checksum, size and name, and all must agree with the directory.
        // A writer that left them zero and put them in a descriptor after the data would not pass,
        // so the session file has to have them in the local header itself.
        if (le(zip, offset, 4) != 0x04034b50 || le(zip, offset + 14, 4) != crc ||
            le(zip, offset + 22, 4) != size || le(zip, offset + 26, 2) != nameBytes ||
            zip.substr(offset + 30, nameBytes) != name) {
            problem = QString::fromStdString(name) + ": the local header disagrees";
            return {};
        }
        // The local header has its own extra field length, which may differ from the one in the
        // directory, so the start of the data is worked out from the local one.
        const size_t data = offset + 30 + nameBytes + le(zip, offset + 28, 2);
        if (data + size > le(zip, end + 16, 4)) {
            problem = QString::fromStdString(name) + " runs into the central directory";
            return {};
        }
        ZipMember member{name, zip.substr(data, size)};
        // This uses the writer's own CRC function, so it shows that the header and data agree, not
        // that the CRC is the right one. The known value in sessionFileChecksum() and the run of
        // unzip cover that.
        if (SessionFileWriter::crc32(reinterpret_cast<const uint8_t*>(member.data.data()),
                                     member.data.size()) != crc) {
            problem = QString::fromStdString(name) + ": wrong checksum";
            return {};
        }
        members.push_back(std::move(member));
    }
    // Reached when the headers counted take up less than the directory's stated size. Unlike the
    // earlier failures, this one still returns the members, with the problem set beside them.
    if (at != end) {
        problem = "bytes left in the central directory";
    }
    return members;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot whose name ends in _data fills the
// table of rows for the test of the same name and is called before it. A new test needs its slot
// declared here. The class has Q_OBJECT in a .cpp file, hence the include of the .moc at the end.
class TestFormats : public QObject
{
    Q_OBJECT

private slots:
    void annotated();
    void annotatedWallTime();
    void csv();
    void jsonl();
    void pcapLayout();
    void piecesDoNotMatter_data();
    void piecesDoNotMatter();
    void errorInsideATransfer_data();
    void errorInsideATransfer();
    void seconds_data();
    void seconds();
    void secondsSameAsTheReference();
    void fixedSameAsPrintf();
    void formatNames();
    void vcdTimescale_data();
    void vcdTimescale();
    void vcdTimesAtEveryRate_data();
    void vcdTimesAtEveryRate();
    void vcdChanges();
    void vcdSameAsTheReference_data();
    void vcdSameAsTheReference();
    void statistics();
    void pcapOpensInTshark();
    void vcdDecodesInSigrok();
    void vcdKeepsSigrokNearTheSampleCount();
    void sessionFileChecksum();
    void sessionFileReadsBack_data();
    void sessionFileReadsBack();
    void sessionFileRefusesPastTheLimit();
    void partialTransfers_data();
    void partialTransfers();
    void partialTransfersInStatistics();
    void capturesAtSeveralRates_data();
    void capturesAtSeveralRates();
    void capturesAtSeveralRatesInPcap();
};

// The annotated format puts a whole transfer on one line, stamped with the time of its Start,
// while errors and losses get lines of their own.
void TestFormats::annotated()
{
    // The cut byte is reported at 3300, inside the transfer that began at 3000, yet its line comes
    // after the transfer's line. A 10-bit address shows two ACKs after W, one for each address
    // byte. The last transfer has no P because it ended in an error, but it still shows its clock:
    // 8 samples a period at 1 MS/s is 125.0 kHz.
    const std::string expected =
        "0.000104 S 50 W ACK 00 ACK Sr 50 R ACK 55 NACK P  [100.0 kHz]\n"
        "0.001000 S 50 W NACK P  [100.0 kHz]\n"
        "0.002000 error: SCL stuck low\n"
        "0.003000 S 250 W ACK ACK 99 ACK P  [100.0 kHz, stretch 25.0 \xC2\xB5s]\n"
        "0.003300 error: byte cut by stop after 3 bits\n"
        "0.004000 lost: 500 samples\n"
        "0.005000 S 00 W (general call) ACK 06 ACK  [125.0 kHz]\n"
        "0.005200 error: transfer without stop\n";
    QCOMPARE(render(OutputFormat::Annotated, session()), expected);

    // A loss the host only estimates, and a transfer cut off by the end.
    std::vector<TransferEvent> events{ev(EventKind::Start, 10),
                                      byteEv(EventKind::Address, 12, 0x91, 0x48, event::Read)};
    // Without the Exact flag the count is taken as a delay: 2219 samples at 1 MS/s are printed as
    // 2.219 ms. The loss also ends the open transfer, whose line then has neither P nor a clock
    // rate, as no closing event came.
    TransferEvent maybe = ev(EventKind::Lost, 2230);
    maybe.count = 2219;
    events.push_back(maybe);
    events.push_back(ev(EventKind::Start, 3000));
    QCOMPARE(render(OutputFormat::Annotated, events),
             std::string("0.000010 S 48 R ACK\n"
                         "0.002230 lost: samples may have been lost (host delay 2.219 ms)\n"
                         "0.003000 S\n"));
}

// Time of day is the capture's start plus the sample's time, and both may lie outside the easy
// range: far in the future, and before 1970.
void TestFormats::annotatedWallTime()
{
    // The format prints local time, so the zone is pinned to get the same text on any machine.
    // tzset() makes the C library take up the new value. The setting stays for the rest of the
    // process.
    qputenv("TZ", "UTC");
    tzset();
    FormatOptions o{Rate};
    o.wallTime = true;
    // 2026-12-18 17:25:11.5 UTC
    o.startNs = 1797614711500000000;
    // The Stop has a clock period of 0, meaning no clock was measured, so the line must end at P
    // with no bracket after it. Sample 104 adds 104 µs to 11.5 s, giving 11.500104.
    const std::vector<TransferEvent> events{ev(EventKind::Start, 104),
                                            byteEv(EventKind::Address, 110, 0xA0, 0x50, 0),
                                            closing(EventKind::Stop, 600000, 0, 0)};
    QCOMPARE(render(OutputFormat::Annotated, events, o),
             std::string("17:25:11.500104 S 50 W ACK P\n"));

    // One sample a second: 9e9 samples on is 2312-03-01 09:25:11.5, past
    // what 64-bit nanoseconds since 1970 hold.
    o.sampleRate = 1;
    // At one sample a second this is 9,000,000,000 s after the start, about 10,797,614,711.5 s
    // after 1970. In nanoseconds that is near 1.08e19, above the signed 64-bit maximum of about
    // 9.22e18, so seconds and nanoseconds can't be added up in one such number.
    const uint64_t late = 9'000'000'000;
    const std::vector<TransferEvent> later{ev(EventKind::Start, late),
                                           byteEv(EventKind::Address, late + 1, 0xA0, 0x50, 0),
                                           closing(EventKind::Stop, late + 2, 0, 0)};
    QCOMPARE(render(OutputFormat::Annotated, later, o),
             std::string("09:25:11.500000 S 50 W ACK P\n"));
    // The pcap's 32-bit seconds end in 2106: its last second, not a wrapped one.
    const std::string pcap = render(OutputFormat::Pcap, later, o);
    // The sum is the file header, one record header, the 5-byte I2C pseudo-header and the single
    // address byte 0xA0.
    QCOMPARE(pcap.size(), size_t(24 + 16 + 5 + 1));
    uint32_t seconds = 0;
    // The seconds of the first record come straight after the 24-byte file header. They are copied
    // out rather than read through a pointer, which could be misaligned.
    std::memcpy(&seconds, pcap.data() + 24, 4);
    QCOMPARE(seconds, UINT32_MAX);
    // A start before 1970 (a raw file dated back at such a rate).
    o.startNs = -1'500'000'000;
    // The start is 1.5 s before 1970. The split into seconds and fraction has to round down, to -2
    // s and +0.5 s, which reads 23:59:58.5. Rounding toward zero would leave a negative fraction.
    QCOMPARE(render(OutputFormat::Annotated, {ev(EventKind::Start, 0)}, o),
             std::string("23:59:58.500000 S\n"));
}

// CSV has a row for each event, unlike the formats that gather a transfer into one line, so
// rows[n] is the nth event of session() after the header row.
void TestFormats::csv()
{
    const std::string out = render(OutputFormat::Csv, session());
    const QStringList rows = QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), int(session().size()) + 1);
    QCOMPARE(rows[0], QString("time,kind,address,rw,data,ack"));
    QCOMPARE(rows[1], QString("0.000104,start,,,,"));
    QCOMPARE(rows[2], QString("0.000110,address,0x50,W,0xA0,ACK"));
    QCOMPARE(rows[3], QString("0.000200,data,0x50,W,0x00,ACK"));
    QCOMPARE(rows[4], QString("0.000300,restart,,,,"));
    QCOMPARE(rows[6], QString("0.000400,data,0x50,R,0x55,NACK"));
    QCOMPARE(rows[7], QString("0.000500,stop,,,,"));
    // Events that aren't bytes use the data column for their text or number and leave the others
    // empty, so the number of columns stays the same.
    QCOMPARE(rows[11], QString("0.002000,error,,,SCL stuck low,"));
    // The address column has the full 10-bit address, while the data column has the raw byte from
    // the wire, here the 0xF4 that starts a 10-bit write.
    QCOMPARE(rows[13], QString("0.003010,address,0x250,W,0xF4,ACK"));
    QCOMPARE(rows[18], QString("0.004000,lost,,,500,"));
    // Every row has the header's six columns.
    for (const QString& row : rows) {
        QCOMPARE(row.count(','), 5);
    }
    // Nothing to write still writes the header.
    QCOMPARE(render(OutputFormat::Csv, {}), std::string("time,kind,address,rw,data,ack\n"));
}

// Each line must be a JSON document by itself, so the lines are parsed one at a time instead of
// the output as a whole.
void TestFormats::jsonl()
{
    const std::string out = render(OutputFormat::Jsonl, session());
    QList<QJsonObject> objects;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        QVERIFY(doc.isObject());
        objects << doc.object();
    }
    QStringList types;
    for (const QJsonObject& o : objects) {
        types << o["type"].toString();
    }
    // A transfer is one object and comes before an error that happened inside it: index 3 is the
    // 10-bit transfer and index 4 its cut byte. The indexes used below follow this list, so the
    // order is checked before them.
    QCOMPARE(types, QStringList({"transfer", "transfer", "error", "transfer", "error", "lost",
                                 "transfer", "error"}));

    const QJsonObject first = objects[0];
    QCOMPARE(first["time"].toDouble(), 0.000104);
    QCOMPARE(first["sample"].toInt(), 104);
    QCOMPARE(first["stop"].toBool(), true);
    QCOMPARE(first["scl_hz"].toDouble(), 100000.0);
    // A repeated start opens a new message in the same transfer, so the write of the register and
    // the read after it are two entries of one object.
    const QJsonArray messages = first["messages"].toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0]["address"].toString(), QString("0x50"));
    QCOMPARE(messages[0]["rw"].toString(), QString("W"));
    QCOMPARE(messages[0]["ack"].toString(), QString("ACK"));
    QCOMPARE(messages[0]["data"].toArray().size(), 1);
    QCOMPARE(messages[0]["data"][0]["byte"].toString(), QString("0x00"));
    QCOMPARE(messages[1]["rw"].toString(), QString("R"));
    QCOMPARE(messages[1]["data"][0]["byte"].toString(), QString("0x55"));
    QCOMPARE(messages[1]["data"][0]["ack"].toString(), QString("NACK"));

    QCOMPARE(objects[1]["messages"][0]["ack"].toString(), QString("NACK"));
    QCOMPARE(objects[2]["error"].toString(), QString("SCL stuck low"));
    const QJsonObject tenBit = objects[3]["messages"][0].toObject();
    QCOMPARE(tenBit["address"].toString(), QString("0x250"));
    QCOMPARE(tenBit["ten_bit"].toBool(), true);
    // Both address bytes are left out of the data, and so is the byte cut after 3 bits; 0x99 is
    // what remains.
    QCOMPARE(tenBit["data"].toArray().size(), 1);
    QCOMPARE(objects[3]["stretch_s"].toDouble(), 0.000025);
    QCOMPARE(objects[4]["bits"].toInt(), 3);
    QCOMPARE(objects[5]["samples"].toInt(), 500);
    QCOMPARE(objects[5]["exact"].toBool(), true);
    QCOMPARE(objects[6]["messages"][0]["general_call"].toBool(), true);
    // A transfer closed by the NoStop error has stop false; the error itself follows as the last
    // object.
    QCOMPARE(objects[6]["stop"].toBool(), false);
}

// Reads the pcap back by hand, with the offsets of the format: 24 bytes of file header, then
// records of a 16-byte header and their bytes. The numbers are copied in the byte order of the
// host.
void TestFormats::pcapLayout()
{
    FormatOptions o{Rate};
    o.startNs = 5'000'000'000;
    const std::string out = render(OutputFormat::Pcap, session(), o);
    QVERIFY(out.size() >= 24);
    uint32_t word;
    std::memcpy(&word, out.data(), 4);
    // This first word marks a pcap whose fractions of a second are nanoseconds. The word at offset
    // 20 is the link type, by which a reader knows that the records hold I2C.
    QCOMPARE(word, 0xA1B23C4Du);
    std::memcpy(&word, out.data() + 20, 4);
    QCOMPARE(word, 209u);

    // One packet per message: time stamp, the pseudo-header, the bytes.
    struct Packet
    {
        uint64_t ns;
        QByteArray bytes;
    };
    QList<Packet> packets;
    size_t at = 24;
    while (at + 16 <= out.size()) {
        uint32_t sec, nsec, caplen, len;
        std::memcpy(&sec, out.data() + at, 4);
        std::memcpy(&nsec, out.data() + at + 4, 4);
        std::memcpy(&caplen, out.data() + at + 8, 4);
        std::memcpy(&len, out.data() + at + 12, 4);
        // Equal lengths mean that no packet is marked as cut short. The next check comes before
        // the bytes are copied, so a bad length fails the test instead of reading past the output.
        QCOMPARE(caplen, len);
        QVERIFY(at + 16 + caplen <= out.size());
        const QByteArray record(out.data() + at + 16, int(caplen));
        // Bus 0, a message; of the flags (big endian) only the read bit, on reads.
        const bool read = (uint8_t(record.at(5)) & 1) != 0;
        QCOMPARE(record.left(5), QByteArray::fromHex(read ? "0000000001" : "0000000000"));
        // The seconds are widened before the multiplication, since 5 s in nanoseconds is already
        // more than 32 bits hold.
        packets.push_back({uint64_t(sec) * 1000000000 + nsec, record.mid(5)});
        at += 16 + caplen;
    }
    // The loop stops when less than a record header is left, so this makes sure that nothing is
    // left at all.
    QCOMPARE(at, out.size());
    // Four transfers give five packets because the first one has two messages. The errors and the
    // lost samples give none.
    QCOMPARE(packets.size(), 5);
    const uint64_t base = 5'000'000'000;
    QCOMPARE(packets[0].ns, base + 104'000);
    QCOMPARE(packets[0].bytes.toHex(), QByteArray("a000"));
    // The second message is stamped with its repeated start at sample 300, not with the start of
    // the transfer: 300 µs is 300,000 ns.
    QCOMPARE(packets[1].ns, base + 300'000);
    QCOMPARE(packets[1].bytes.toHex(), QByteArray("a155"));
    QCOMPARE(packets[2].bytes.toHex(), QByteArray("a0"));
    QCOMPARE(packets[3].bytes.toHex(), QByteArray("f45099"));
    QCOMPARE(packets[4].ns, base + 5'000'000);
    QCOMPARE(packets[4].bytes.toHex(), QByteArray("0006"));
}

// The format goes into the table as an int and is cast back in the test, which saves registering
// the enum with Qt's type system.
void TestFormats::piecesDoNotMatter_data()
{
    QTest::addColumn<int>("format");
    for (OutputFormat f : {OutputFormat::Text, OutputFormat::Annotated, OutputFormat::Csv,
                           OutputFormat::Jsonl, OutputFormat::Pcap}) {
        QTest::newRow(outputFormatName(f)) << int(f);
    }
}

// Events come in batches whose bounds have nothing to do with transfers, so the cuts must not
// show. Pieces of 7 first cut right after the first Stop and then in the middle of the 10-bit
// transfer; pieces of 1 cut everywhere.
void TestFormats::piecesDoNotMatter()
{
    QFETCH(int, format);
    const auto f = OutputFormat(format);
    const std::string whole = render(f, session());
    // Two empty strings would be equal as well, so the comparison means something only if there is
    // output.
    QVERIFY(!whole.empty());
    for (size_t piece : {size_t(1), size_t(3), size_t(7)}) {
        QCOMPARE(render(f, session(), FormatOptions{Rate}, piece), whole);
    }
}

// The error is at 290 and the transfer runs on to 500, so the transfer's line comes first and the
// error after it. The JSON is compared as text, which also pins the order of the keys and the
// trailing zeros that a parser would hide.
void TestFormats::errorInsideATransfer_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("annotated") << int(OutputFormat::Annotated)
                               << "0.000100 S 50 W ACK 11 ACK Sr 50 R ACK 22 NACK P  [100.0 kHz]\n"
                                  "0.000290 error: byte cut by start after 4 bits\n"
                                  "0.000600 S 50 W ACK P  [100.0 kHz]\n";
    QTest::newRow("jsonl")
        << int(OutputFormat::Jsonl)
        << R"({"type":"transfer","time":0.000100,"sample":100,"messages":[)"
           R"({"address":"0x50","rw":"W","ack":"ACK","data":[{"byte":"0x11","ack":"ACK"}]},)"
           R"({"address":"0x50","rw":"R","ack":"ACK","data":[{"byte":"0x22","ack":"NACK"}]}],)"
           R"("stop":true,"scl_hz":100000.0,"stretch_s":0.000000})"
           "\n"
           R"({"type":"error","time":0.000290,"sample":290,"error":"byte cut by start","bits":4})"
           "\n"
           R"({"type":"transfer","time":0.000600,"sample":600,"messages":[)"
           R"({"address":"0x50","rw":"W","ack":"ACK","data":[]}],)"
           R"("stop":true,"scl_hz":100000.0,"stretch_s":0.000000})"
           "\n";
}

void TestFormats::errorInsideATransfer()
{
    // The bytes after the error belong to the same transfer as those before
    // it, in one call and in any pieces.
    QFETCH(int, format);
    QFETCH(QString, expected);
    using namespace morvek::event;
    const std::vector<TransferEvent> events{
        ev(EventKind::Start, 100),
        byteEv(EventKind::Address, 110, 0xA0, 0x50, 0),
        byteEv(EventKind::Data, 200, 0x11, 0x50, 0),
        errorEv(BusError::ByteCutByStart, 290, 4),
        ev(EventKind::RepeatedStart, 290),
        byteEv(EventKind::Address, 300, 0xA1, 0x50, Read),
        byteEv(EventKind::Data, 400, 0x22, 0x50, Read | Nack),
        closing(EventKind::Stop, 500, 10, 0),
        ev(EventKind::Start, 600),
        byteEv(EventKind::Address, 610, 0xA0, 0x50, 0),
        closing(EventKind::Stop, 700, 10, 0),
    };
    const auto f = OutputFormat(format);
    QCOMPARE(QString::fromStdString(render(f, events)), expected);
    // The error is the fourth event. Pieces of 3 cut just before it, 2 and 4 just after it, 5
    // after the repeated start, and 1 at all of these places.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5)}) {
        QCOMPARE(QString::fromStdString(render(f, events, FormatOptions{Rate}, piece)), expected);
    }
}

void TestFormats::seconds_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<qulonglong>("sample");
    QTest::addColumn<QString>("text");

    // The sample period at this rate is 1.08333 µs, so 1000 samples are 1083.33 µs, shown to the
    // microsecond. A full 92160 samples make exactly 99,840 µs.
    QTest::newRow("923 kS/s: microseconds") << probe::SampleRateHz << 1000ull << "0.001083";
    QTest::newRow("923 kS/s, one block") << probe::SampleRateHz << 92160ull << "0.099840";
    QTest::newRow("1 MS/s") << 1e6 << 1234567ull << "1.234567";
    // Three samples of 0.25 µs are 0.75 µs, just halfway between two values of the seventh
    // decimal; the expected text rounds up to 0.8 µs.
    QTest::newRow("4 MS/s: tenths of a microsecond") << 4e6 << 3ull << "0.0000008";
    // A faster rate gets more decimals, so that neighbouring samples stay apart: one sample at 24
    // MS/s is about 0.0000000417 s, which shows in the eighth decimal.
    QTest::newRow("24 MS/s") << 24e6 << 24000001ull << "1.00000004";
    QTest::newRow("a day at 24 MS/s") << 24e6 << 2073600000000ull << "86400.00000000";
    QTest::newRow("zero") << 1e6 << 0ull << "0.000000";
    // More nanoseconds than 64 bits hold, at the lowest rates the options take.
    QTest::newRow("634 years at 1 S/s") << 1.0 << 20000000000ull << "20000000000.000000";
    QTest::newRow("317 years at 4 S/s") << 4.0 << 40000000002ull << "10000000000.500000";
    // Where a double no longer tells the seconds apart, the count stops.
    QTest::newRow("the last sample index at 1 S/s")
        << 1.0 << 18446744073709551615ull << "18446744073709551615.000000";
}

void TestFormats::seconds()
{
    QFETCH(double, rate);
    QFETCH(qulonglong, sample);
    QFETCH(QString, text);
    std::string out;
    // The number of decimals comes from the rate: 6 up to 1 MS/s, 7 at 4 MS/s and 8 at 24 MS/s in
    // these rows. The last row also needs the index kept as an integer: 18446744073709551615 has
    // no exact double, and the nearest one ends in 616.
    appendSeconds(out, sample, rate, timeDecimals(rate));
    QCOMPARE(QString::fromStdString(out), text);
}

// Compares the production text with a reference version over 18 rates of 20,000 samples each. The
// seed is fixed, so a failure comes back on the next run.
void TestFormats::secondsSameAsTheReference()
{
    // Rates whole and not, from the lowest the options take to the highest;
    // sample indexes near whole seconds and halves of the last decimal, and
    // anywhere in 64 bits; every number of decimals.
    std::mt19937_64 random(2027);
    const double rates[] = {1.0,         3.0, 7.0,  1999.0, 44100.0,  probe::SampleRateHz,
                            1e6,         3e6, 12e6, 24e6,   48e6,     1e8,
                            333333333.0, 1e9, 30e6, 4e6,    923076.5, 7e6 / 3};
    std::string out;
    std::string expected;
    for (const double rate : rates) {
        for (int k = 0; k < 20000; ++k) {
            uint64_t sample = 0;
            switch (k % 4) {
            case 0:
                // Shifting by a random 0 to 63 bits gives indexes of all lengths; a plain 64-bit
                // random number would nearly always be huge.
                sample = random() >> (random() % 64);
                break;
            case 1:
                // Whole seconds, or one sample to either side, where a carry from the fraction
                // into the seconds is most likely to go wrong. When the multiple is 0 the minus
                // one can wrap to the largest 64-bit index, which is still a valid input.
                sample = uint64_t(rate * double(random() % 100000)) + random() % 3 - 1;
                break;
            case 2:
                sample = random() % 100000000;
                break;
            default:
                sample = UINT64_MAX - random() % 1000;
                break;
            }
            const int decimals = k % 10;
            out.clear();
            expected.clear();
            appendSeconds(out, sample, rate, decimals);
            reference::appendSeconds(expected, sample, rate, decimals);
            // Compared by hand so that the message can name the rate, sample and decimals along
            // with both texts.
            if (out != expected) {
                QFAIL(qPrintable(
                    QString("rate %1, sample %2, %3 decimals: %4 vs %5")
                        .arg(rate, 0, 'g', 12)
                        .arg(qulonglong(sample))
                        .arg(decimals)
                        .arg(QString::fromStdString(out), QString::fromStdString(expected))));
            }
        }
    }
}

// Holds appendFixed() to the text printf gives for the same value and decimals, over 400,000
// values from five kinds of source.
void TestFormats::fixedSameAsPrintf()
{
    // Clock rates and stretches as the formats print them, values of every
    // size, and values at and next to the halves where rounding turns.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string out;
    char expected[400];
    for (int k = 0; k < 400000; ++k) {
        // Decimals run from 0 to 4, and one less when k is a multiple of 17. For k a multiple of
        // 85 that makes -1, which printf takes as no precision given and so prints 6 decimals;
        // appendFixed() has to do the same.
        const int decimals = k % 5 - (k % 17 == 0 ? 1 : 0);
        double value = 0;
        switch (k % 5) {
        case 0:
            value = 24e6 / (1.0 + unit(random) * 300) / (k % 2 == 0 ? 1e3 : 1.0);
            break;
        case 1:
            // The exponent runs from -20 to 59, so values go from tiny fractions up to 18-digit
            // numbers.
            value = std::ldexp(unit(random), int(random() % 80) - 20);
            break;
        case 2: {
            // A half of the last decimal, and its neighbours.
            const double half = (double(random() % 2000000) + 0.5) / std::pow(10.0, decimals);
            const int step = int(random() % 3) - 1;
            // The sign of step gives the direction: toward 1e300 or -1e300, by one representable
            // value.
            value = step == 0 ? half : std::nextafter(half, step * 1e300);
            break;
        }
        case 3:
            // Eighths are exact in binary. With 2 decimals a value such as 0.125 is a true tie,
            // and with 3 decimals it needs no rounding at all.
            value = double(random() % 100000) / 8.0;
            break;
        default:
            // Negative fractions and both zeros: printf keeps the minus sign on -0.0 and on a
            // negative value that rounds to zero, so the sign can't be judged by comparing with 0.
            value = k % 3 == 0 ? -unit(random) : (k % 3 == 1 ? 0.0 : -0.0);
            break;
        }
        out.clear();
        appendFixed(out, value, decimals);
        const int n = std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
        if (out != std::string(expected, size_t(n))) {
            QFAIL(qPrintable(QString("%1 to %2 decimals: %3 vs %4")
                                 .arg(value, 0, 'g', 17)
                                 .arg(decimals)
                                 .arg(QString::fromStdString(out), QString(expected))));
        }
    }
    // Values whose text is longer than any rate or stretch: all of it, and
    // nothing read past it.
    for (const double value : {1e70, 1e300, -1e300, std::numeric_limits<double>::max()}) {
        for (const int decimals : {0, 1, 3, 6}) {
            out.clear();
            appendFixed(out, value, decimals);
            const int n = std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
            // Confirms that the value is as long as intended, 71 digits for 1e70, and that the
            // expected text was not cut. The longest, the largest double with 6 decimals, takes
            // 316 characters of the 400.
            QVERIFY(n > 64 && n < int(sizeof expected));
            QCOMPARE(out, std::string(expected, size_t(n)));
        }
    }
}

// Names must go to a format and back unchanged. Matching is exact: another case, the empty name
// and a mere beginning of a name are refused.
void TestFormats::formatNames()
{
    for (const char* name : {"text", "annotated", "csv", "jsonl", "pcap"}) {
        OutputFormat f{};
        QVERIFY(parseOutputFormat(name, f));
        QCOMPARE(QString(outputFormatName(f)), QString(name));
    }
    OutputFormat f = OutputFormat::Csv;
    QVERIFY(!parseOutputFormat("TEXT", f));
    QVERIFY(!parseOutputFormat("", f));
    QVERIFY(!parseOutputFormat("json", f));
    // A refused name leaves the output argument as it was, so a caller's default survives.
    QCOMPARE(int(f), int(OutputFormat::Csv));
}

void TestFormats::vcdTimescale_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("timescale");
    QTest::addColumn<double>("period");
    QTest::addColumn<QString>("note");

    // The coarsest unit not longer than the period; a note where the period
    // is not whole in it.
    QTest::newRow("923 kS/s") << probe::SampleRateHz << "1 us" << 1.0833333
                              << "time stamps rounded to the nearest 1 us (the sample period "
                                 "is 1.08333 us)";
    QTest::newRow("1 MS/s") << 1e6 << "1 us" << 1.0 << "";
    // Units are powers of ten, so a period of 500 ns takes 100 ns as its unit and counts 5 of
    // them.
    QTest::newRow("2 MS/s") << 2e6 << "100 ns" << 5.0 << "";
    // 125 ns is not whole in 100 ns. A unit of 1 ns would be exact, but would make 125 units a
    // sample; the writer rounds the times instead and says so in the note.
    QTest::newRow("8 MS/s") << 8e6 << "100 ns" << 1.25
                            << "time stamps rounded to the nearest 100 ns (the sample period "
                               "is 125 ns)";
    QTest::newRow("12 MS/s") << 12e6 << "10 ns" << 8.3333333
                             << "time stamps rounded to the nearest 10 ns (the sample period "
                                "is 83.3333 ns)";
    QTest::newRow("24 MS/s") << 24e6 << "10 ns" << 4.1666667
                             << "time stamps rounded to the nearest 10 ns (the sample period "
                                "is 41.6667 ns)";
    QTest::newRow("1 GS/s") << 1e9 << "1 ns" << 1.0 << "";
    QTest::newRow("100 S/s") << 100.0 << "10 ms" << 1.0 << "";
    QTest::newRow("3 S/s") << 3.0 << "100 ms" << 3.3333333
                           << "time stamps rounded to the nearest 100 ms (the sample period "
                              "is 333.333 ms)";
    QTest::newRow("1 S/s") << 1.0 << "1 s" << 1.0 << "";
}

// The note column also serves as the expected answer to rounds(): an empty note means the period
// is whole in the unit.
void TestFormats::vcdTimescale()
{
    QFETCH(double, rate);
    QFETCH(QString, timescale);
    QFETCH(double, period);
    QFETCH(QString, note);
    VcdWriter w(rate);
    QCOMPARE(QString::fromStdString(w.timescale()), timescale);
    // The table gives the periods to seven decimals, so they are compared within a
    // hundred-thousandth of their size.
    QVERIFY2(std::abs(double(w.periodUnits()) - period) < 1e-5 * period,
             QByteArray::number(double(w.periodUnits())));
    QCOMPARE(w.rounds(), !note.isEmpty());
    QCOMPARE(QString::fromStdString(w.roundingNote()), note);
    // The file says it too, before its timescale.
    std::string out;
    // No samples were written, yet the header must come out of finish(), so an empty capture still
    // makes a VCD with its timescale.
    w.finish(out);
    const QString header = QString::fromStdString(out);
    if (note.isEmpty()) {
        QVERIFY(!header.contains("rounded"));
    } else {
        QVERIFY(header.contains("$comment " + note + " $end\n$timescale"));
    }
}

void TestFormats::vcdTimesAtEveryRate_data()
{
    QTest::addColumn<double>("rate");
    // From the lowest rate --rate takes to the highest, with periods that are
    // whole, nearly whole and far from whole in their unit.
    for (const double rate :
         {1.0, 3.0, 7.0, 1000.0, 1999.0, 2001.0, 3e3 + 1.0 / 3, 44100.0, probe::SampleRateHz, 1e6,
          4e6, 12e6, 16e6, 24e6, 333333333.0, 999999999.0, 1e9}) {
        QTest::newRow(QByteArray::number(rate, 'g', 12).constData()) << rate;
    }
}

// Rounding each time stamp must not add up over a long file. The test compares each one with the
// exact time of its sample, so a drift of a small part of a unit per sample would show well before
// the end.
void TestFormats::vcdTimesAtEveryRate()
{
    QFETCH(double, rate);
    VcdWriter w(rate);
    // FD0 toggles every 997 samples, over some six million samples written
    // in blocks of a mebibyte.
    constexpr uint64_t Every = 997;
    constexpr size_t Block = 1 << 20;
    constexpr int Blocks = 6;
    std::vector<uint8_t> block(Block);
    std::string out;
    for (int b = 0; b < Blocks; ++b) {
        for (size_t i = 0; i < Block; ++i) {
            // The position counts across blocks, so the toggling goes on over their bounds. As 997
            // does not divide the block size, changes fall at different places in each block.
            block[i] = uint8_t(((uint64_t(b) * Block + i) / Every) & 1);
        }
        w.write(block.data(), block.size(), out);
    }
    w.finish(out);
    const uint64_t total = uint64_t(Blocks) * Block;

    // The unit in seconds, from "10 ns" and the like.
    const QString timescale = QString::fromStdString(w.timescale());
    const QStringList parts = timescale.split(' ');
    QCOMPARE(parts.size(), 2);
    const QStringList units{"s", "ms", "us", "ns", "ps", "fs"};
    const int unit = int(units.indexOf(parts[1]));
    QVERIFY2(unit >= 0, qPrintable(timescale));
    // The place in the list gives the power of a thousand: "10 ns" has index 3 and is 10 times
    // 1e-9 s.
    const long double unitSeconds = parts[0].toInt() * std::pow(10.0L, -3 * unit);

    // Every time stamp: after the one before, and within half a unit of the
    // sample's real time (the changes, then the end of the last sample).
    std::vector<uint64_t> times;
    // The stamp #0 of the first sample comes before $dumpvars, so starting the search there leaves
    // it out and the first time found is that of the first change.
    size_t at = out.find("$dumpvars"); // after the first sample's #0
    QVERIFY(at != std::string::npos);
    while ((at = out.find("\n#", at)) != std::string::npos) {
        // Steps over the line break and the number sign, which leaves the position at the digits
        // and also moves the next search past this match.
        at += 2;
        times.push_back(std::stoull(out.substr(at, out.find('\n', at) - at)));
    }
    // Of 6,291,456 samples the pin toggles 6,310 times, and the end of the last sample adds one
    // stamp.
    QCOMPARE(times.size(), size_t(total / Every + 1));
    uint64_t previous = 0;
    for (size_t k = 0; k < times.size(); ++k) {
        // The stamp at index k is the change at sample (k + 1) * 997, except the last, which is
        // the end of all samples.
        const uint64_t sample = k + 1 < times.size() ? (k + 1) * Every : total;
        const long double exact = (static_cast<long double>(sample) / rate) / unitSeconds;
        QVERIFY2(
            times[k] > previous,
            qPrintable(
                QString("time %1 after %2 (sample %3)").arg(times[k]).arg(previous).arg(sample)));
        // Half a unit is the most that rounding to the nearest can cost. The small extra part
        // grows with the time and allows for floating point error in both calculations.
        QVERIFY2(std::fabs(static_cast<long double>(times[k]) - exact) <= 0.5L + 1e-9L * exact,
                 qPrintable(QString("sample %1 at %2 units, not %3")
                                .arg(sample)
                                .arg(times[k])
                                .arg(double(exact), 0, 'f', 3)));
        previous = times[k];
    }
    // One to ten units a sample: a reader that makes a sample of each unit
    // makes at most ten of each of ours.
    const double unitsPerSample = double(times.back()) / double(total);
    QVERIFY2(unitsPerSample >= 1 - 1e-9 && unitsPerSample < 10,
             qPrintable(QString("%1 units a sample at %2").arg(unitsPerSample).arg(timescale)));
}

// Checks the exact body of a small file written in two calls, where the state of the pins must
// carry over from the first to the second.
void TestFormats::vcdChanges()
{
    VcdWriter w(1e6);
    std::string out;
    const std::vector<uint8_t> a{0xFF, 0xFF, 0xFE};
    std::vector<uint8_t> b(20, 0xFE);
    // This is sample 20, counting the three of the first call. 0x7C differs from 0xFE in bits 1
    // and 7, so those two pins change there and change back at 21.
    b[17] = 0x7C;
    w.write(a.data(), a.size(), out);
    w.write(b.data(), b.size(), out);
    w.finish(out);
    const QString text = QString::fromStdString(out);
    QVERIFY(text.contains("$timescale 1 us $end"));
    for (int pin = 0; pin < 8; ++pin) {
        QVERIFY(text.contains(QString(" FD%1 $end").arg(pin)));
    }
    const QString body = text.mid(text.indexOf("#0"));
    // Pins are named by consecutive characters from the exclamation mark for FD0 to the opening
    // parenthesis for FD7. All eight are given at 0, then just the changes. There is no stamp at
    // 3, since the second call begins with the level the first ended on, and 23 marks the end of
    // the last sample.
    QCOMPARE(body, QString("#0\n$dumpvars\n1!\n1\"\n1#\n1$\n1%\n1&\n1'\n1(\n$end\n"
                           "#2\n0!\n"
                           "#20\n0\"\n0(\n"
                           "#21\n1\"\n1(\n"
                           "#23\n"));
}

void TestFormats::statistics()
{
    BusStats stats(Rate);
    const std::vector<TransferEvent> events = session();
    stats.add(events.data(), events.size());
    // The statistics can't tell the length of the capture from the events, as the bus may be idle
    // after the last one. This total is what the busy share is divided by.
    stats.setSamples(10000);
    QCOMPARE(stats.transfers(), uint64_t(4));
    const auto& a = stats.addresses();
    QCOMPARE(a.size(), size_t(3));
    const BusStats::Address eeprom = a.at(0x50);
    // The first transfer addresses 0x50 twice, before and after the repeated start, and counts
    // once; the NACKed one is the second.
    QCOMPARE(eeprom.transfers, uint64_t(2));
    QCOMPARE(eeprom.bytesWritten, uint64_t(1));
    QCOMPARE(eeprom.bytesRead, uint64_t(1));
    // The address NACK counts; the master's NACK ending the read does not.
    QCOMPARE(eeprom.nacks, uint64_t(1));
    // The offset keeps 10-bit addresses apart from 7-bit ones of the same number, such as 0x50 in
    // either form.
    QCOMPARE(a.at(0x250 + BusStats::TenBitKey).bytesWritten, uint64_t(1));
    QCOMPARE(a.at(0x00).bytesWritten, uint64_t(1));
    QCOMPARE(stats.clockedTransfers(), uint64_t(4));
    QCOMPARE(stats.minSclHz(), 100000.0);
    QCOMPARE(stats.maxSclHz(), 125000.0);
    // The median is held to within 100 Hz, while the lowest and highest rates above must be exact.
    QVERIFY(std::abs(stats.medianSclHz() - 100000.0) < 100.0);
    QCOMPARE(stats.longestStretch(), uint32_t(25));
    // The stuck clock, the cut byte and the transfer without stop. The lost samples are counted by
    // themselves and are not a bus error.
    QCOMPARE(stats.errors(), uint64_t(3));
    QCOMPARE(stats.errors(BusError::SclStuckLow), uint64_t(1));
    QCOMPARE(stats.samplesLost(), uint64_t(500));
    // Busy: 104..500, 1000..1100, 3000..3300, 5000..5200.
    QCOMPARE(stats.busySamples(), uint64_t(396 + 100 + 300 + 200));
    // 996 busy samples of 10,000. The report further down shows the same number to one decimal, as
    // 10.0 %.
    QCOMPARE(stats.busyPercent(), 9.96);

    const QString report = QString::fromStdString(stats.report());
    QVERIFY2(report.contains("0x50             2          1          1        1\n"),
             qPrintable(report));
    QVERIFY(report.contains("0x250"));
    QVERIFY(report.contains("SCL rate: median 100.0 kHz, range 100.0 kHz to 125.0 kHz\n"));
    QVERIFY(report.contains("longest clock stretch: 25.0 \xC2\xB5s"));
    QVERIFY(report.contains("bus errors: 3\n"));
    QVERIFY(report.contains("samples lost: 500\n"));
    QVERIFY(report.contains("bus busy: 10.0 %\n"));

    // Nothing seen: zeros, no division by zero.
    BusStats empty(Rate);
    QCOMPARE(empty.medianSclHz(), 0.0);
    QCOMPARE(empty.busyPercent(), 0.0);
    QVERIFY(QString::fromStdString(empty.report()).contains("SCL rate: no clock seen"));
}

// Gives tshark a pcap made from decoded events and checks addresses, bytes and directions against
// the log text, which comes from the byte decoder and not from the pcap writer.
void TestFormats::pcapOpensInTshark()
{
    const QString tshark = QStandardPaths::findExecutable("tshark");
    if (tshark.isEmpty()) {
        QSKIP("tshark is not installed (Debian package tshark)");
    }
    const Decoded d = decodedSession();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("session.pcap");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const std::string pcap =
        render(OutputFormat::Pcap, d.events, FormatOptions{probe::SampleRateHz});
    file.write(pcap.data(), qint64(pcap.size()));
    // The file must be closed before tshark starts, as the last bytes may still be in its buffer.
    file.close();

    int exitCode = 0;
    // With -T fields tshark prints a line per packet, the fields separated by tabs in the order of
    // the -e options. The code below takes them by position, so both must change together.
    const QString out = runTool(
        tshark,
        {"-r", path, "-T", "fields", "-e", "i2c.addr", "-e", "data.data", "-e", "_ws.col.Protocol"},
        exitCode);
    QCOMPARE(exitCode, 0);
    QStringList addresses;
    QStringList messages;
    QStringList directions;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        QCOMPARE(fields.size(), 3);
        addresses << fields[0];
        // Takes out the colons that may stand between the bytes, so that a0:00 compares equal to
        // a000.
        messages << QString(fields[1]).remove(QChar(0x3A));
        directions << fields[2];
    }
    const QStringList expected = messagesOf(d.text);
    QCOMPARE(messages, expected);
    QStringList expectedAddresses;
    QStringList expectedDirections;
    for (const QString& m : expected) {
        // The first byte of a message holds the 7-bit address and the R/W bit: a1 gives address
        // 0x50 and a read.
        const unsigned addressByte = m.left(2).toUInt(nullptr, 16);
        expectedAddresses << QString("0x%1").arg(addressByte >> 1, 2, 16, QChar('0'));
        // The R/W bit of the address byte: tshark must say the same.
        expectedDirections << ((addressByte & 1) != 0 ? "I2C Read" : "I2C Write");
    }
    QCOMPARE(addresses, expectedAddresses);
    // Guards the comparison after it: if the stimulus lost its reads or its writes, that would
    // still pass but prove only one direction.
    QVERIFY(expectedDirections.contains("I2C Read") && expectedDirections.contains("I2C Write"));
    QCOMPARE(directions, expectedDirections);
}

// sigrok-cli decodes the VCD on its own, and its annotations are put back together as log text.
// Equal text means that both the sample levels and their order in time survived the file.
void TestFormats::vcdDecodesInSigrok()
{
    const QString sigrok = QStandardPaths::findExecutable("sigrok-cli");
    if (sigrok.isEmpty()) {
        QSKIP("sigrok-cli is not installed (Debian package sigrok-cli)");
    }
    const Decoded d = decodedSession();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("session.vcd");
    QVERIFY(writeVcd(d.samples, path));

    int exitCode = 0;
    const QString out =
        runTool(sigrok,
                {"-I", "vcd", "-i", path, "-P", "i2c:scl=FD1:sda=FD0", "-A",
                 "i2c=start:repeat-start:stop:address-read:address-write:data-read:data-write"},
                exitCode);
    QCOMPARE(exitCode, 0);
    // The decoder's annotations rebuilt as log text: addresses shifted back
    // with their R/W bit.
    std::string text;
    bool inTransfer = false;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        // A line such as "i2c-1: Data read: 55" has the decoder's name first. The first section
        // taken is "Data read: 55" and the second the bare value.
        const QString what = line.section(": ", 1);
        const QString value = line.section(": ", 2);
        if (what.startsWith("Start")) {
            // Repeated starts take this branch too. Inside an open transfer a start is written as
            // a comma, otherwise it begins a line with nothing.
            text += inTransfer ? ", " : "";
            inTransfer = true;
        } else if (what.startsWith("Stop")) {
            text += ";\n";
            inTransfer = false;
        } else if (what.startsWith("Address")) {
            // The decoder gives the 7-bit address, so the byte on the wire is made again: 0x50
            // shifted left is A0, and a read sets the lowest bit for A1.
            const unsigned a = value.toUInt(nullptr, 16) << 1 | (what.contains("read") ? 1 : 0);
            text += QString("%1 ").arg(a, 2, 16, QChar('0')).toUpper().toStdString();
        } else if (what.startsWith("Data")) {
            text += value.toUpper().toStdString() + " ";
        }
    }
    QCOMPARE(text, d.text);
}

// Guards the choice of the timescale. At this rate a unit of 1 µs gives about 1.08 samples for
// each of ours; a unit of 1 ns would be exact to more digits but give over a thousand.
void TestFormats::vcdKeepsSigrokNearTheSampleCount()
{
    const QString sigrok = QStandardPaths::findExecutable("sigrok-cli");
    if (sigrok.isEmpty()) {
        QSKIP("sigrok-cli is not installed (Debian package sigrok-cli)");
    }
    // sigrok's VCD input makes a sample of every unit of the timescale; its
    // time, and PulseView's memory, follow that count.
    const Decoded d = decodedSession();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString vcdPath = dir.filePath("session.vcd");
    const QString samplesPath = dir.filePath("session.bin");
    QVERIFY(writeVcd(d.samples, vcdPath));

    int exitCode = 0;
    runTool(sigrok, {"-I", "vcd", "-i", vcdPath, "-O", "binary", "-o", samplesPath}, exitCode);
    QCOMPARE(exitCode, 0);
    // One byte a sample for the eight pins.
    const double made = double(QFileInfo(samplesPath).size());
    const double ours = double(d.samples.size());
    qInfo("sigrok made %.0f samples of our %.0f", made, ours);
    // The range leaves room for rounding at the ends of the file, but not for a unit ten times
    // finer.
    QVERIFY2(made >= 0.9 * ours && made <= 2 * ours,
             qPrintable(QString("%1 samples of our %2").arg(made).arg(ours)));
}

void TestFormats::sessionFileChecksum()
{
    // The check value of the zip format's CRC-32.
    const std::string digits = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(digits.data());
    QCOMPARE(SessionFileWriter::crc32(bytes, digits.size()), 0xCBF43926u);
    // Nothing to sum gives 0, which is also the value a continued sum starts from.
    QCOMPARE(SessionFileWriter::crc32(bytes, 0), 0u);
    // Continued piece by piece, as a member's samples come.
    QCOMPARE(SessionFileWriter::crc32(bytes + 4, 5, SessionFileWriter::crc32(bytes, 4)),
             0xCBF43926u);
}

void TestFormats::sessionFileReadsBack_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("chunkBytes");
    QTest::addColumn<int>("piece");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("rateText");
    // Without samples the archive holds just its version and metadata. The sample rate here is not
    // a whole number and is written rounded to the nearest hertz.
    QTest::newRow("no samples") << 0 << 4096 << 100 << double(probe::SampleRateHz) << "923077 Hz";
    QTest::newRow("one member") << 3000 << 4096 << 3000 << 4e6 << "4000000 Hz";
    // 10,000 samples make members of 4096, 4096 and 1808. Pieces of 777 don't line up with them,
    // so the sixth piece must be split between the first two.
    QTest::newRow("split across members") << 10000 << 4096 << 777 << 24e6 << "24000000 Hz";
    // The samples end exactly at the end of the second member, where an empty third one must not
    // appear.
    QTest::newRow("whole members") << 8192 << 4096 << 1000 << 1e6 << "1000000 Hz";
    QTest::newRow("default members")
        << 20000 << int(SessionFileWriter::DefaultChunkBytes) << 4096 << 8e6 << "8000000 Hz";
}

void TestFormats::sessionFileReadsBack()
{
    QFETCH(int, samples);
    QFETCH(int, chunkBytes);
    QFETCH(int, piece);
    QFETCH(double, rate);
    QFETCH(QString, rateText);
    // Seeded by the number of samples, so each row has the same bytes on every run.
    std::mt19937 random{uint32_t(samples)};
    std::vector<uint8_t> in(static_cast<size_t>(samples));
    for (uint8_t& b : in) {
        b = uint8_t(random());
    }
    SessionFileWriter writer(rate, size_t(chunkBytes));
    std::string zip;
    for (size_t at = 0; at < in.size(); at += size_t(piece)) {
        QVERIFY(writer.write(in.data() + at, std::min(size_t(piece), in.size() - at), zip));
    }
    QVERIFY(writer.finish(zip));
    QVERIFY(writer.error().empty());

    QString problem;
    const std::vector<ZipMember> members = readZip(zip, problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Division rounded up: 10,000 samples in members of 4096 make 3, 8192 make 2 and none make 0.
    const size_t chunks = (in.size() + size_t(chunkBytes) - 1) / size_t(chunkBytes);
    QCOMPARE(members.size(), 2 + chunks);
    QCOMPARE(members[0].name, std::string("version"));
    QCOMPARE(members[0].data, std::string("2"));
    QCOMPARE(members[1].name, std::string("metadata"));
    const QString metadata = QString::fromStdString(members[1].data);
    QVERIFY(metadata.startsWith("[global]\n"));
    QVERIFY(metadata.contains("\n[device 1]\ncapturefile=logic-1\ntotal probes=8\n"));
    QVERIFY(metadata.contains("\nsamplerate=" + rateText + "\n"));
    QVERIFY(metadata.contains("\nunitsize=1\n"));
    for (int pin = 0; pin < 8; ++pin) {
        // Probes are counted from 1 and pins from 0, so probe1 is FD0. The line breaks on both
        // sides make the whole line match, so text before or after it would fail.
        QVERIFY(metadata.contains(QString("\nprobe%1=FD%2\n").arg(pin + 1).arg(pin)));
    }
    std::string back;
    for (size_t i = 2; i < members.size(); ++i) {
        // The first data member is at index 2, after version and metadata, and its number starts
        // at 1.
        QCOMPARE(members[i].name, "logic-1-" + std::to_string(i - 1));
        QVERIFY(members[i].data.size() <= size_t(chunkBytes));
        QVERIFY(!members[i].data.empty());
        back += members[i].data;
    }
    QCOMPARE(back, std::string(in.begin(), in.end()));

    // And as a zip tool reads it, where one is installed.
    const QString unzip = QStandardPaths::findExecutable("unzip");
    // An optional second opinion: unzip tests the archive with its own code and checksum. Where it
    // isn't installed the rest of the test still counts, so nothing is skipped.
    if (!unzip.isEmpty()) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath("session.sr"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(zip.data(), qint64(zip.size())), qint64(zip.size()));
        file.close();
        int exitCode = -1;
        runTool(unzip, {"-tq", file.fileName()}, exitCode);
        QCOMPARE(exitCode, 0);
    }
}

void TestFormats::sessionFileRefusesPastTheLimit()
{
    // Beyond the limit (4 GiB for a real file) the writer stops with an
    // error, rather than writing offsets that wrap around.
    SessionFileWriter writer(probe::SampleRateHz, 1000, 3000);
    std::string zip;
    const std::vector<uint8_t> samples(5000, 0x03);
    // 5000 samples can't fit in 3000 bytes. The write reports failure, names the limit, and leaves
    // no more than 3000 bytes behind.
    QVERIFY(!writer.write(samples.data(), samples.size(), zip));
    QVERIFY(QString::fromStdString(writer.error()).contains("would pass 3000 bytes"));
    QVERIFY(zip.size() <= 3000);
    // The refusal lasts: even a single sample and the closing of the archive are turned down
    // afterwards, so a caller can't end up with a file that looks complete.
    QVERIFY(!writer.write(samples.data(), 1, zip));
    QVERIFY(!writer.finish(zip));
    // Just inside the limit, the archive is whole.
    SessionFileWriter fits(probe::SampleRateHz, 1000, 3000);
    std::string whole;
    QVERIFY(fits.write(samples.data(), 1000, whole));
    QVERIFY(fits.finish(whole));
    QVERIFY(whole.size() <= 3000);
    QString problem;
    // Version, metadata and one member of 1000 samples. The limit applies to the whole archive,
    // headers and directory included.
    QCOMPARE(readZip(whole, problem).size(), size_t(3));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// The first transfer has no Start and no address, so each format must show its bytes without
// making up either: no S and no address in the annotated line, and empty address and direction
// columns in the CSV.
void TestFormats::partialTransfers_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("annotated") << int(OutputFormat::Annotated)
                               << "0.000000 partial: capture began inside a transfer\n"
                                  "0.000000 84 ACK 4D NACK P  [100.0 kHz]\n"
                                  "0.001000 S 50 R ACK 55 ACK  [100.0 kHz]\n"
                                  "0.001299 partial: capture ended inside a transfer\n";
    QTest::newRow("csv") << int(OutputFormat::Csv)
                         << "time,kind,address,rw,data,ack\n"
                            "0.000000,partial,,,capture began inside a transfer,\n"
                            "0.000005,data,,,0x84,ACK\n"
                            "0.000095,data,,,0x4D,NACK\n"
                            "0.000300,stop,,,,\n"
                            "0.001000,start,,,,\n"
                            "0.001010,address,0x50,R,0xA1,ACK\n"
                            "0.001100,data,0x50,R,0x55,ACK\n"
                            "0.001299,partial,,,capture ended inside a transfer,\n";
    // The message without a known address has null for it and no rw or ack, so a reader can tell
    // it from a general call to address 0.
    QTest::newRow("jsonl")
        << int(OutputFormat::Jsonl)
        << "{\"type\":\"partial\",\"time\":0.000000,\"sample\":0,"
           "\"partial\":\"capture began inside a transfer\"}\n"
           "{\"type\":\"transfer\",\"time\":0.000000,\"sample\":0,\"messages\":[{\"address\":null,"
           "\"data\":[{\"byte\":\"0x84\",\"ack\":\"ACK\"},{\"byte\":\"0x4D\",\"ack\":\"NACK\"}]}],"
           "\"stop\":true,\"scl_hz\":100000.0,\"stretch_s\":0.000000}\n"
           "{\"type\":\"transfer\",\"time\":0.001000,\"sample\":1000,\"messages\":[{\"address\":"
           "\"0x50\",\"rw\":\"R\",\"ack\":\"ACK\",\"data\":[{\"byte\":\"0x55\",\"ack\":\"ACK\"}]}],"
           "\"stop\":false,\"scl_hz\":100000.0,\"stretch_s\":0.000000}\n"
           "{\"type\":\"partial\",\"time\":0.001299,\"sample\":1299,"
           "\"partial\":\"capture ended inside a transfer\"}\n";
    // The log text of those events is what it always was.
    QTest::newRow("text") << int(OutputFormat::Text) << "84 4D ;\nA1 55 ";
}

void TestFormats::partialTransfers()
{
    QFETCH(int, format);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(render(OutputFormat(format), cutSession())), expected);
}

void TestFormats::partialTransfersInStatistics()
{
    BusStats stats(Rate);
    const std::vector<TransferEvent> events = cutSession();
    stats.add(events.data(), events.size());
    stats.setSamples(1300);
    // No device 0x42 (0x84 >> 1) that the capture never saw addressed.
    QCOMPARE(stats.addresses().size(), size_t(1));
    QCOMPARE(stats.addresses().at(0x50).bytesRead, uint64_t(1));
    // A transfer cut at either end counts as a transfer, and as both carry a clock period they
    // also count as clocked.
    QCOMPARE(stats.transfers(), uint64_t(2));
    // Neither end of the capture is a bus error.
    QCOMPARE(stats.errors(), uint64_t(0));
    QCOMPARE(stats.transfersBegunBefore(), uint64_t(1));
    QCOMPARE(stats.transfersCutByEnd(), uint64_t(1));
    QCOMPARE(stats.clockedTransfers(), uint64_t(2));
    const QString report = QString::fromStdString(stats.report());
    QVERIFY2(report.contains("bus errors: 0\ncapture began inside a transfer: 1\n"
                             "capture ended inside a transfer: 1\nsamples lost: 0\n"),
             qPrintable(report));
    QVERIFY(!report.contains("transfer without stop"));

    // The pcap has the one message whose address was seen, as tshark reads it.
    const std::string pcap = render(OutputFormat::Pcap, events);
    // The message of 84 and 4D is left out of the pcap, since its first byte would be read as an
    // address. What is left is one record with two bytes of data.
    QCOMPARE(pcap.size(), size_t(24 + 16 + 5 + 2));
    QCOMPARE(QByteArray(pcap.data() + 24 + 16, 7).toHex(), QByteArray("0000000001a155"));
}

// A Capture event starts a new rate in the middle of the output, so the lines after it have seven
// decimals where those before have six.
void TestFormats::capturesAtSeveralRates_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("wall");
    QTest::addColumn<QString>("expected");
    QTest::newRow("annotated") << int(OutputFormat::Annotated) << false
                               << "0.000000 capture: 2026-12-18 17:25:11.500000, 1000000 "
                                  "samples/s, SDA FD0, SCL FD1\n"
                                  "0.000010 S 50 W ACK P  [100.0 kHz]\n"
                                  "0.0010000 capture: 2026-12-18 17:25:13.500000, 4000000 "
                                  "samples/s, SDA FD5, SCL FD2\n"
                                  "0.0010250 S 50 R ACK P  [400.0 kHz]\n";
    // The time of day of each capture's events counts from its own start.
    QTest::newRow("annotated, wall time")
        << int(OutputFormat::Annotated) << true
        << "17:25:11.500000 capture: 2026-12-18 17:25:11.500000, 1000000 samples/s, SDA FD0, "
           "SCL FD1\n"
           "17:25:11.500010 S 50 W ACK P  [100.0 kHz]\n"
           "17:25:13.5000000 capture: 2026-12-18 17:25:13.500000, 4000000 samples/s, SDA FD5, "
           "SCL FD2\n"
           "17:25:13.5000250 S 50 R ACK P  [400.0 kHz]\n";
    // The description of the capture has no commas here, unlike in the annotated format, so the
    // row keeps its six columns.
    QTest::newRow("csv") << int(OutputFormat::Csv) << false
                         << "time,kind,address,rw,data,ack\n"
                            "0.000000,capture,,,2026-12-18 17:25:11.500000 1000000 samples/s SDA "
                            "FD0 SCL FD1,\n"
                            "0.000010,start,,,,\n"
                            "0.000012,address,0x50,W,0xA0,ACK\n"
                            "0.000100,stop,,,,\n"
                            "0.0010000,capture,,,2026-12-18 17:25:13.500000 4000000 samples/s SDA "
                            "FD5 SCL FD2,\n"
                            "0.0010250,start,,,,\n"
                            "0.0010275,address,0x50,R,0xA1,ACK\n"
                            "0.0010500,stop,,,,\n";
    QTest::newRow("jsonl")
        << int(OutputFormat::Jsonl) << false
        << "{\"type\":\"capture\",\"time\":0.000000,\"sample\":0,\"start\":\"2026-12-18 "
           "17:25:11.500000\",\"start_ns\":1797614711500000000,\"rate\":1000000.000,\"sda\":"
           "\"FD0\",\"scl\":\"FD1\"}\n"
           "{\"type\":\"transfer\",\"time\":0.000010,\"sample\":10,\"messages\":[{\"address\":"
           "\"0x50\",\"rw\":\"W\",\"ack\":\"ACK\",\"data\":[]}],\"stop\":true,\"scl_hz\":"
           "100000.0,\"stretch_s\":0.000000}\n"
           "{\"type\":\"capture\",\"time\":0.0010000,\"sample\":4000,\"start\":\"2026-12-18 "
           "17:25:13.500000\",\"start_ns\":1797614713500000000,\"rate\":4000000.000,\"sda\":"
           "\"FD5\",\"scl\":\"FD2\"}\n"
           "{\"type\":\"transfer\",\"time\":0.0010250,\"sample\":4100,\"messages\":[{"
           "\"address\":\"0x50\",\"rw\":\"R\",\"ack\":\"ACK\",\"data\":[]}],\"stop\":true,"
           "\"scl_hz\":400000.0,\"stretch_s\":0.0000000}\n";
    // The log text has no marks of its own.
    QTest::newRow("text") << int(OutputFormat::Text) << false << "A0 ;\nA1 ;\n";
}

void TestFormats::capturesAtSeveralRates()
{
    QFETCH(int, format);
    QFETCH(bool, wall);
    QFETCH(QString, expected);
    qputenv("TZ", "UTC");
    tzset();
    // The options' rate and start are those of a later capture: the events'
    // own Capture events win.
    FormatOptions o{4e6};
    o.startNs = CaptureNs + 2'000'000'000;
    o.wallTime = wall;
    // The rate in force is state that must last between calls: in pieces of 1 each event comes
    // after its Capture event in a call of its own.
    for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
        QCOMPARE(QString::fromStdString(render(OutputFormat(format), twoCaptures(), o, piece)),
                 expected);
    }

    // The statistics take each capture's rate: 100 and 400 kHz.
    BusStats stats(4e6);
    const std::vector<TransferEvent> events = twoCaptures();
    stats.add(events.data(), events.size());
    // The end is given on the time line of the last capture: 4400 samples at 4 MS/s are 1.1 ms.
    stats.setSamples(4400);
    QCOMPARE(stats.minSclHz(), 100e3);
    QCOMPARE(stats.maxSclHz(), 400e3);
    // Busy 90 us at 1 MS/s and 25 us at 4 MS/s, in 1.1 ms.
    QCOMPARE(stats.busySamples(), uint64_t(360 + 100));
    const QString report = QString::fromStdString(stats.report());
    QVERIFY2(report.startsWith("time: 0.0011000 s (captures at several rates)\ntransfers: 2\n"),
             qPrintable(report));

    // Statistics made for another rate that see only one capture have one rate.
    BusStats one(923077);
    one.add(events.data() + 4, 4);
    one.setSamples(4400);
    QVERIFY(QString::fromStdString(one.report())
                .startsWith("samples: 4400 (0.0011000 s at 4000000 samples/s)\ntransfers: 1\n"));
    QCOMPARE(one.maxSclHz(), 400e3);
}

void TestFormats::capturesAtSeveralRatesInPcap()
{
    qputenv("TZ", "UTC");
    tzset();
    FormatOptions o{4e6};
    // A start of 0 would date the packets to 1970, so the times checked below can come only from
    // the Capture events.
    o.startNs = 0;
    const std::string out = render(OutputFormat::Pcap, twoCaptures(), o);
    // Records: an event at each capture's start, a message in each.
    struct Record
    {
        uint64_t ns;
        QByteArray header;
        QByteArray data;
    };
    QList<Record> records;
    for (size_t at = 24; at + 16 <= out.size();) {
        uint32_t sec, nsec, caplen;
        std::memcpy(&sec, out.data() + at, 4);
        std::memcpy(&nsec, out.data() + at + 4, 4);
        std::memcpy(&caplen, out.data() + at + 8, 4);
        const QByteArray record(out.data() + at + 16, int(caplen));
        // The first five bytes, the bus and the flags, are kept apart from the rest, as here they
        // also tell an event from a message.
        records.push_back({uint64_t(sec) * 1000000000 + nsec, record.left(5), record.mid(5)});
        at += 16 + caplen;
    }
    QCOMPARE(records.size(), 4);
    const uint64_t start = uint64_t(CaptureNs);
    // Bus 0 with the event bit; event 1, promiscuous mode on.
    QCOMPARE(records[0].ns, start);
    QCOMPARE(records[0].header.toHex(), QByteArray("8000000001"));
    QCOMPARE(records[0].data, QByteArray("2026-12-18 17:25:11.500000, 1000000 samples/s, SDA FD0, "
                                         "SCL FD1"));
    QCOMPARE(records[1].ns, start + 10'000);
    QCOMPARE(records[1].header.toHex(), QByteArray("0000000000"));
    QCOMPARE(records[2].ns, start + 2'000'000'000);
    QCOMPARE(records[2].header.toHex(), QByteArray("8000000001"));
    // Sample 4100 is 25 µs after the second capture's start, which is 2 s after the first.
    QCOMPARE(records[3].ns, start + 2'000'025'000);
    QCOMPARE(records[3].header.toHex(), QByteArray("0000000001"));
    QCOMPARE(records[3].data.toHex(), QByteArray("a1"));
}

void TestFormats::vcdSameAsTheReference_data()
{
    QTest::addColumn<double>("rate");
    // Whole periods and rounded ones, from times of a few digits to ones
    // that gain a digit every few blocks.
    for (const double rate :
         {1.0, 3.0, 1999.0, probe::SampleRateHz, 1e6, 3e6, 12e6, 24e6, 333333333.0, 1e9}) {
        QTest::newRow(QByteArray::number(rate, 'g', 12).constData()) << rate;
    }
}

// Compares the writer with a slower-to-vary yardstick, the reference writer, byte for byte on the
// same samples and the same cuts, and compares its two ways of writing with each other.
void TestFormats::vcdSameAsTheReference()
{
    QFETCH(double, rate);
    // Stretches of every kind in turn: every pin random in every sample,
    // a pin or two changing now and then, and idle runs from a sample to
    // far longer than a block; written in pieces of every size.
    std::mt19937_64 random(uint64_t(rate) + 7);
    std::vector<uint8_t> samples;
    uint8_t level = 0x5A;
    while (samples.size() < 600000) {
        // Lengths are powers of two from 1 to 131,072. The busy kinds below are capped, the idle
        // one is not, and so an idle run can be longer than the largest piece of 100,000.
        const size_t run = size_t(1) << (random() % 18);
        switch (random() % 3) {
        case 0:
            for (size_t k = 0; k < std::min<size_t>(run, 4096); ++k) {
                // The level is stored as it is pushed, so the next stretch goes on from the last
                // sample and an idle run really has no change at its start.
                samples.push_back(level = static_cast<uint8_t>(random()));
            }
            break;
        case 1:
            for (size_t k = 0; k < std::min<size_t>(run, 65536); ++k) {
                if (random() % 8 == 0) {
                    // One sample in eight flips a single pin, which leaves short quiet gaps
                    // between changes.
                    level ^= static_cast<uint8_t>(1 << (random() % 8));
                }
                samples.push_back(level);
            }
            break;
        default:
            samples.insert(samples.end(), run, level);
            break;
        }
    }
    VcdWriter writer(rate);
    // The same through the writer's own buffer API, each piece at a buffer
    // of just roomFor() bytes with a guard after it that must stay.
    VcdWriter direct(rate);
    reference::ReferenceVcdWriter reference(rate);
    std::string out;
    std::string raw;
    std::string expected;
    std::vector<char> buffer;
    constexpr size_t Guard = 64;
    for (size_t at = 0; at < samples.size();) {
        // Pieces of one sample, just below, at and just above 64, and very large ones, so the
        // calls begin and end at many different places in the data.
        const size_t sizes[] = {1, 5, 63, 64, 65, 1000, 16384, 100000};
        const size_t n = std::min(sizes[random() % std::size(sizes)], samples.size() - at);
        writer.write(samples.data() + at, n, out);
        // The buffer is filled afresh for each piece, with the guard directly after the room
        // promised. A write past roomFor(n) changes a guard byte, even if the returned end looks
        // right.
        buffer.assign(VcdWriter::roomFor(n) + Guard, '\x7f');
        const char* end = direct.write(samples.data() + at, n, buffer.data());
        QVERIFY(size_t(end - buffer.data()) <= VcdWriter::roomFor(n));
        QVERIFY(
            std::all_of(buffer.end() - Guard, buffer.end(), [](char c) { return c == '\x7f'; }));
        raw.append(buffer.data(), size_t(end - buffer.data()));
        reference.write(samples.data() + at, n, expected);
        at += n;
    }
    writer.finish(out);
    direct.finish(raw);
    reference.finish(expected);
    // Makes sure the comparison has real content: at least a tenth as many bytes as the 600,000 or
    // more samples.
    QVERIFY(out.size() > samples.size() / 10);
    // Compared as a plain truth value, which keeps megabytes of VCD out of the message.
    QVERIFY(raw == out);
    if (out != expected) {
        size_t i = 0;
        // Finds the first byte that differs. If one text is the beginning of the other, the index
        // stops at the shorter one's end, which is still a valid start for the excerpts.
        while (i < out.size() && i < expected.size() && out[i] == expected[i]) {
            ++i;
        }
        const size_t from = i > 40 ? i - 40 : 0;
        QFAIL(("differs at byte " + std::to_string(i) + ": ..." + out.substr(from, 80) +
               "... vs ..." + expected.substr(from, 80) + "...")
                  .c_str());
    }
}

// This main makes no application object, so the tests can't count on an event loop; the child
// processes are waited for directly in runTool().
QTEST_APPLESS_MAIN(TestFormats)
#include "tst_formats.moc"
