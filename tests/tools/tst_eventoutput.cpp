// The event side of morvek-cli decode on two threads (EventPipeline): the
// same text in the same pieces as EventOutput on one, for every format; and
// how it stops when a write fails or the input ends early.
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "EventDecoder.h"
#include "EventOutput.h"
#include "EventPipeline.h"
#include "ProbeProtocol.h"
#include "TrafficSource.h"

using morvek::cli::EventOptions;
using morvek::cli::EventOutput;
using morvek::cli::EventPipeline;

namespace {

// Saturated traffic at `busHz`, its 12 MHz cycles sampled every `cyclesPer`.
std::vector<uint8_t> traffic(double busHz, uint32_t cyclesPer, size_t count)
{
    morvek::sim::TrafficOptions o;
    o.busHz = busHz;
    o.saturated = true;
    o.leadInCycles = 200;
    morvek::sim::TrafficSource source(o);
    std::vector<uint8_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = source.levelsAt(i * cyclesPer);
    }
    return samples;
}

EventOptions options(const QString& format, bool wall, const QString& rate)
{
    EventOptions o;
    o.format = format.toStdString();
    o.time = wall ? "wall" : "capture";
    o.rate = rate.toStdString();
    const std::string problem = morvek::cli::checkEventOptions(o);
    if (!problem.empty()) {
        qFatal("%s", problem.c_str());
    }
    return o;
}

constexpr int64_t StartNs = 1798761600123456789; // 2027-01-01, in UTC

// The text of `blocks` blocks of `samples` (the end too, with `end`) as
// EventOutput writes it on one thread: one piece per call that made text.
std::vector<std::string> oneThread(const EventOptions& o, const std::vector<uint8_t>& samples,
                                   size_t blockSize, size_t blocks, bool end)
{
    EventOutput output(o, StartNs, /*keepStats=*/false, /*newStream=*/false);
    std::vector<std::string> pieces;
    std::string text;
    for (size_t at = 0, n = 0; at < samples.size() && n < blocks; at += blockSize, ++n) {
        output.block(samples.data() + at, std::min(blockSize, samples.size() - at), 0, 1, text);
        if (!text.empty()) {
            pieces.push_back(text);
        }
        text.clear();
    }
    if (end) {
        output.finish(text);
        if (!text.empty()) {
            pieces.push_back(text);
        }
    }
    return pieces;
}

} // namespace

class tst_EventOutput : public QObject
{
    Q_OBJECT

private slots:
    void pipelineWritesTheSamePieces_data();
    void pipelineWritesTheSamePieces();
    void pipelineStopsAtAFailedWrite();
    void pipelineClosedEarlyWritesWhatItTook();
};

void tst_EventOutput::pipelineWritesTheSamePieces_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("wall");
    QTest::addColumn<double>("busHz");
    QTest::addColumn<int>("cyclesPer");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("blockSize");

    for (const char* format : {"annotated", "csv", "jsonl", "pcap"}) {
        const QByteArray name(format);
        QTest::newRow(name + ", 100 kHz at 923 kS/s")
            << QString(format) << false << 100e3 << morvek::probe::CyclesPerSample << QString()
            << morvek::probe::BlockSize;
        QTest::newRow(name + ", 1 MHz at 12 MS/s, wall time, odd blocks")
            << QString(format) << true << 1e6 << 1 << QString("12M") << 4093;
    }
}

void tst_EventOutput::pipelineWritesTheSamePieces()
{
    QFETCH(QString, format);
    QFETCH(bool, wall);
    QFETCH(double, busHz);
    QFETCH(int, cyclesPer);
    QFETCH(QString, rate);
    QFETCH(int, blockSize);

    const std::vector<uint8_t> samples =
        traffic(busHz, uint32_t(cyclesPer), 12 * size_t(morvek::probe::BlockSize) + 777);
    const EventOptions o = options(format, wall, rate);
    const size_t size = size_t(blockSize);
    const std::vector<std::string> expected = oneThread(o, samples, size, SIZE_MAX, true);
    QVERIFY(expected.size() > 10);

    EventOutput output(o, StartNs, /*keepStats=*/false, /*newStream=*/false);
    std::vector<std::string> pieces;
    {
        EventPipeline pipeline(output, [&](const std::string& text) {
            pieces.push_back(text);
            return true;
        });
        for (size_t at = 0; at < samples.size(); at += size) {
            QVERIFY(pipeline.block(samples.data() + at, std::min(size, samples.size() - at), 0, 1));
        }
        QVERIFY(pipeline.finish());
    }
    QCOMPARE(pieces.size(), expected.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        QVERIFY2(pieces[i] == expected[i], "piece " + QByteArray::number(qulonglong(i)));
    }
}

void tst_EventOutput::pipelineStopsAtAFailedWrite()
{
    // The decoding runs at most the queue's batches and the one it gathers
    // ahead of the failure: blocks enough for twice as many events.
    const size_t size = size_t(morvek::probe::BlockSize);
    std::vector<uint8_t> samples =
        traffic(100e3, morvek::probe::CyclesPerSample, 4 * size_t(morvek::probe::BlockSize));
    morvek::EventDecoder decoder(morvek::probe::SampleRateHz);
    std::vector<morvek::TransferEvent> events;
    size_t fewest = SIZE_MAX;
    for (size_t at = 0; at < samples.size(); at += size) {
        events.clear();
        decoder.decode(samples.data() + at, size, 0, 1, events);
        fewest = std::min(fewest, events.size());
    }
    QVERIFY(fewest > 100);
    const size_t ahead = (EventPipeline::Depth + 2) * EventPipeline::BatchEvents / fewest + 2;
    samples = traffic(100e3, morvek::probe::CyclesPerSample, 2 * ahead * size);
    EventOutput output(options("csv", false, QString()), StartNs, /*keepStats=*/false,
                       /*newStream=*/false);
    int writes = 0;
    EventPipeline pipeline(output, [&](const std::string&) { return ++writes < 2; });
    size_t taken = 0;
    for (size_t at = 0; at < samples.size(); at += size, ++taken) {
        if (!pipeline.block(samples.data() + at, size, 0, 1)) {
            break;
        }
    }
    QVERIFY2(taken <= ahead, "blocks were taken long after the write failed");
    QVERIFY(!pipeline.block(samples.data(), size, 0, 1));
    QVERIFY(!pipeline.finish());
    QCOMPARE(writes, 2);
}

void tst_EventOutput::pipelineClosedEarlyWritesWhatItTook()
{
    const std::vector<uint8_t> samples =
        traffic(100e3, morvek::probe::CyclesPerSample, 6 * size_t(morvek::probe::BlockSize));
    const EventOptions o = options("annotated", false, QString());
    const size_t size = 10000; // transfers go on across the blocks
    const std::vector<std::string> expected = oneThread(o, samples, size, 25, false);

    EventOutput output(o, StartNs, /*keepStats=*/false, /*newStream=*/false);
    std::vector<std::string> pieces;
    EventPipeline pipeline(output, [&](const std::string& text) {
        pieces.push_back(text);
        return true;
    });
    for (size_t n = 0; n < 25; ++n) {
        QVERIFY(pipeline.block(samples.data() + n * size, size, 0, 1));
    }
    // An input that cannot be read further: what was taken is written, the
    // transfer it ended inside is not closed, and nothing more is taken.
    pipeline.close();
    QVERIFY(!pipeline.block(samples.data(), size, 0, 1));
    QCOMPARE(pieces.size(), expected.size());
    QVERIFY(pieces == expected);
    QVERIFY(expected.back().back() == '\n');
}

QTEST_APPLESS_MAIN(tst_EventOutput)
#include "tst_eventoutput.moc"
