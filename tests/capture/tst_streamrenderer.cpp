// The text renderer: the log text's exact shape.
#include <QtTest>

#include "StreamRenderer.h"
#include "TestHelpers.h"

using morvek::StreamRenderer;
using namespace morvek::test;

// Feeds byte streams to a StreamRenderer and compares the text it writes and the transfer state it
// keeps. In the stream a 00 begins a two-byte code: 00 13 opens a transfer, 00 14 closes it and 00
// 00 is the data byte 00. Bytes outside such a pair are data, printed as two hex digits and a
// space. The open-transfer state outlives a render() call, so each test builds its own renderer.
class TestStreamRenderer : public QObject
{
    Q_OBJECT

private slots:
    void workedExample();
    void shapes_data();
    void shapes();
    void everyByteValue();
    void transferAcrossCalls();
    void resetForgetsTransfer();
    void textIsReplaced();
};

namespace {

std::string render(StreamRenderer& r, const std::vector<uint8_t>& stream)
{
    // Starts non-empty so that comparing the result also shows that render() replaces the text
    // instead of appending to it.
    std::string text = "left over";
    r.render(stream.data(), int(stream.size()), text);
    return text;
}

} // namespace

void TestStreamRenderer::workedExample()
{
    StreamRenderer r;
    const std::string text = render(r, hex("00 13 A0 00 00 00 13 A1 55 00 14 00 13 40 0A 00 14"));
    // The first start prints nothing; the second finds the transfer still open and prints a comma.
    // The array has no terminating zero, so its sizeof, 24, is the exact text length.
    const char expected[] = {'A', '0', ' ', '0',  '0', ' ', ',', ' ', 'A', '1', ' ', '5',
                             '5', ' ', ';', '\n', '4', '0', ' ', '0', 'A', ' ', ';', '\n'};
    QCOMPARE(text, std::string(expected, sizeof expected));
    QVERIFY(!r.inTransfer());
}

void TestStreamRenderer::shapes_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<bool>("inTransferBefore");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("inTransferAfter");

    QTest::newRow("empty stream") << "" << false << "" << false;
    QTest::newRow("empty stream keeps a transfer open") << "" << true << "" << true;
    QTest::newRow("start then stop") << "00 13 00 14" << false << ";\n" << false;
    QTest::newRow("stop outside a transfer") << "00 14" << false << ";\n" << false;
    QTest::newRow("stop inside a transfer") << "42 00 14" << true << "42 ;\n" << false;
    QTest::newRow("second start without stop")
        << "00 13 01 00 13 02" << false << "01 , 02 " << true;
    QTest::newRow("start right after a stop") << "00 14 00 13 07" << true << ";\n07 " << true;
    QTest::newRow("start while a transfer is open") << "00 13 09" << true << ", 09 " << true;
    // 7F, 01 and FF mean nothing after a 00, so each is dropped with its 00 and only the 05
    // prints.
    QTest::newRow("meaningless pair skipped whole")
        << "00 13 00 7F 05 00 01 00 FF" << false << "05 " << true;
    QTest::newRow("data bytes 13 and 14") << "00 13 13 14 00 14" << false << "13 14 ;\n" << false;
    QTest::newRow("leading zero kept") << "05 0A" << false << "05 0A " << false;
    QTest::newRow("data byte 00") << "00 00 00 00" << false << "00 00 " << false;
    QTest::newRow("lone 00 at the end is dropped") << "41 00" << true << "41 " << true;
}

void TestStreamRenderer::shapes()
{
    QFETCH(QString, stream);
    QFETCH(bool, inTransferBefore);
    QFETCH(QString, text);
    QFETCH(bool, inTransferAfter);
    StreamRenderer r;
    // The open state comes from a real start code in an earlier call, so these rows also cover the
    // carry-over between calls.
    if (inTransferBefore) {
        std::string ignored;
        const std::vector<uint8_t> open = hex("00 13");
        r.render(open.data(), 2, ignored);
        QVERIFY(r.inTransfer());
    }
    QCOMPARE(QString::fromStdString(render(r, hex(qPrintable(stream)))), text);
    QCOMPARE(r.inTransfer(), inTransferAfter);
}

void TestStreamRenderer::everyByteValue()
{
    std::vector<uint8_t> stream;
    std::string expected;
    for (int v = 0; v < 256; ++v) {
        // A single 00 would take the following 01 as its code, so zero is sent as 00 00 and the
        // stream has 257 bytes. 13 and 14 are plain data here because 12 and 13 precede them, not
        // 00.
        if (v == 0) {
            stream.push_back(0);
        }
        stream.push_back(uint8_t(v));
        expected += QString::asprintf("%02X ", v).toStdString();
    }
    StreamRenderer r;
    QCOMPARE(render(r, stream), expected);
}

void TestStreamRenderer::transferAcrossCalls()
{
    // A transfer whose markers lie in different blocks renders as in one.
    StreamRenderer split;
    // The cuts fall between codes, not inside a 00 pair. The second block's start finds the first
    // block's transfer open, hence the comma before A1.
    std::string text = render(split, hex("00 13 A0 00 00"));
    text += render(split, hex("00 13 A1"));
    text += render(split, hex("55 00 14"));
    QCOMPARE(text, std::string("A0 00 , A1 55 ;\n"));
}

void TestStreamRenderer::resetForgetsTransfer()
{
    StreamRenderer r;
    render(r, hex("00 13 A0"));
    QVERIFY(r.inTransfer());
    r.reset();
    QVERIFY(!r.inTransfer());
    // Had the transfer survived reset(), this start would print a comma before A1.
    QCOMPARE(render(r, hex("00 13 A1 00 14")), std::string("A1 ;\n"));
}

void TestStreamRenderer::textIsReplaced()
{
    StreamRenderer r;
    std::string text = "old text";
    const std::vector<uint8_t> stream = hex("01");
    r.render(stream.data(), 1, text);
    QCOMPARE(text, std::string("01 "));
    // Zero bytes of input must still clear the text, or the 01 of the previous call would remain.
    r.render(stream.data(), 0, text);
    QCOMPARE(text, std::string());
}

QTEST_APPLESS_MAIN(TestStreamRenderer)
#include "tst_streamrenderer.moc"
