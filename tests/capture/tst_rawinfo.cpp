// The side file that keeps a raw file's rate, pins and start: what it writes
// reads back as the same values (the probe's rate to the last bit, so that a
// file at 923 kS/s decodes exactly as one without a side file), and what is
// not a side file is refused rather than half read.
#include <QtTest>

#include "ProbeProtocol.h"
#include "RawInfo.h"

class TestRawInfo : public QObject
{
    Q_OBJECT

private slots:
    void readsBackWhatItWrites_data();
    void readsBackWhatItWrites();
    void refusesWhatIsNotOne_data();
    void refusesWhatIsNotOne();
};

void TestRawInfo::readsBackWhatItWrites_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("sda");
    QTest::addColumn<int>("scl");
    QTest::addColumn<qint64>("startNs");
    QTest::newRow("the probe's loop")
        << morvek::probe::SampleRateHz << 0 << 1 << qint64(1798921569123456000);
    QTest::newRow("waveform engine, other pins")
        << morvek::probe::gpifRateHz(2) << 5 << 2 << qint64(1798921569000001000);
    QTest::newRow("48 MHz / 7, no start") << morvek::probe::gpifRateHz(7) << 7 << 6 << qint64(0);
}

void TestRawInfo::readsBackWhatItWrites()
{
    QFETCH(double, rate);
    QFETCH(int, sda);
    QFETCH(int, scl);
    QFETCH(qint64, startNs);
    morvek::RawInfo info;
    info.rate = rate;
    info.sdaBit = sda;
    info.sclBit = scl;
    info.startNs = startNs;
    info.version = "2.1.1.0";
    const std::string text = morvek::formatRawInfo(info);
    morvek::RawInfo read;
    QVERIFY2(morvek::parseRawInfo(text, read), text.c_str());
    QCOMPARE(read.rate, rate); // exactly
    QCOMPARE(read.sdaBit, sda);
    QCOMPARE(read.sclBit, scl);
    QCOMPARE(qint64(read.startNs), startNs);
    QCOMPARE(read.version, info.version);
}

void TestRawInfo::refusesWhatIsNotOne_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("rate=24M");
    QTest::newRow("another format") << QByteArray(R"({"format": "other", "rate": 24000000})");
    QTest::newRow("no rate") << QByteArray(R"({"format": "morvek-raw", "sda": 0})");
    QTest::newRow("rate of 0") << QByteArray(R"({"format": "morvek-raw", "rate": 0})");
    QTest::newRow("pin 8") << QByteArray(R"({"format": "morvek-raw", "rate": 1e6, "sda": 8})");
    QTest::newRow("bad start") << QByteArray(
        R"({"format": "morvek-raw", "rate": 1e6, "start": "yesterday"})");
    QTest::newRow("cut short") << QByteArray(R"({"format": "morvek-raw", "rate": 1e6)");
}

void TestRawInfo::refusesWhatIsNotOne()
{
    QFETCH(QByteArray, text);
    morvek::RawInfo read;
    read.rate = 42;
    QVERIFY(!morvek::parseRawInfo(text.toStdString(), read));
    QCOMPARE(read.rate, 42.0);
}

QTEST_APPLESS_MAIN(TestRawInfo)
#include "tst_rawinfo.moc"
