// Output that never waits for its reader: the writer queue, what of the log
// text a slow reader loses, and morvek-cli capture's stop paths with a reader
// that does not read (its Ctrl-C delay is printed).
#include <QtTest>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Output.h"
#include "ProbeProtocol.h"

using namespace std::chrono_literals;
using morvek::cli::LineGate;
using morvek::cli::StreamWriter;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A pipe of one page, so that little text fills it.
struct SmallPipe
{
    int fds[2] = {-1, -1};
    SmallPipe()
    {
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        }
    }
    ~SmallPipe() { closeBoth(); }
    void closeRead()
    {
        if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        fds[0] = -1;
    }
    void closeBoth()
    {
        closeRead();
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
        fds[1] = -1;
    }
    // Fills the pipe to the brim with `filler`, so that the next write
    // waits for a reader; returns the bytes it took.
    size_t fill(char filler)
    {
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        size_t filled = 0;
        const std::string bytes(512, filler);
        for (;;) {
            const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
            if (n <= 0) {
                break;
            }
            filled += size_t(n);
        }
        // Blocking again before a child shares this end.
        ::fcntl(fds[1], F_SETFL, flags);
        return filled;
    }
    // Everything until the writer closes its end, or `limit` passes.
    std::string readAll(std::chrono::seconds limit = 30s)
    {
        std::string out;
        const auto start = Clock::now();
        char buffer[65536];
        while (Clock::now() - start < limit) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            out.append(buffer, size_t(n));
        }
        return out;
    }
};

// One run of morvek-cli with its standard output on `out` (or closed when
// `out` is -1) and its standard error in a file.
class Cli
{
public:
    Cli(const QStringList& args, int out, const QString& errPath, bool closeStderr = false)
    {
        std::vector<QByteArray> bytes{QByteArrayLiteral(MORVEK_CLI)};
        for (const QString& a : args) {
            bytes.push_back(a.toLocal8Bit());
        }
        std::vector<char*> argv;
        for (QByteArray& b : bytes) {
            argv.push_back(b.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (out >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out, 1);
        } else {
            posix_spawn_file_actions_addclose(&actions, 1);
        }
        if (closeStderr) {
            posix_spawn_file_actions_addclose(&actions, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errPath.toLocal8Bit().constData(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        errPath_ = errPath;
    }
    ~Cli()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    QString err() const
    {
        QFile f(errPath_);
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }
    // Waits until standard error holds `text`; false after `limit`.
    bool waitForErr(const QString& text, std::chrono::milliseconds limit)
    {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (err().contains(text)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The exit status, or -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit = 30000ms)
    {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    QString errPath_;
};

// Every line of a capture's text is whole: bytes, repeated starts and the
// stop; only the last may be cut off.
QString malformedLine(const std::string& text)
{
    static const QRegularExpression line(QStringLiteral("^([0-9A-F]{2} |, )*;?$"));
    const QStringList lines = QString::fromLatin1(text.data(), qsizetype(text.size())).split('\n');
    for (const QString& l : lines) {
        if (!line.match(l).hasMatch()) {
            return l;
        }
    }
    return {};
}

} // namespace

class tst_Output : public QObject
{
    Q_OBJECT

private slots:
    void lineGate_data();
    void lineGate();
    void writerNeverWaits();
    void writerWritesInOrder();
    void writerReportsReaderGone();
    void captureStopsWithStalledReader_data();
    void captureStopsWithStalledReader();
    void captureDropsWaitingTextOnSignal();
    void closedStandardOutputIsRefused();
    void closedStandardErrorTakesNoFile();

private:
    QTemporaryDir dir_;
};

// Blocks of text against the queue's room, and what reaches the reader.
void tst_Output::lineGate_data()
{
    QTest::addColumn<QStringList>("blocks");
    QTest::addColumn<QList<int>>("rooms");
    QTest::addColumn<QString>("written");
    QTest::addColumn<int>("droppedBlocks");
    QTest::addColumn<int>("droppedBytes");
    QTest::newRow("room for all") << QStringList{"A0 00 ;\n40 ", "0A ;\n"} << QList<int>{100, 100}
                                  << "A0 00 ;\n40 0A ;\n"
                                  << 0 << 0;
    // The cut line ends without its ";"; the text resumes at a line start.
    QTest::newRow("cut mid-line") << QStringList{"A0 00 ;\n40 ", "0A ;\n50 ", "01 ;\n60 02 ;\n"}
                                  << QList<int>{100, 2, 100} << "A0 00 ;\n40 \n60 02 ;\n"
                                  << 2 << 13;
    QTest::newRow("dropped text ended a line") << QStringList{"A0 00 ;\n", "40 0A ;\n", "50 01 ;\n"}
                                               << QList<int>{100, 2, 100} << "A0 00 ;\n50 01 ;\n"
                                               << 1 << 8;
    QTest::newRow("no line start in the block: still dropping")
        << QStringList{"A0 ", "00 01 ", "02 ", "03 ;\n40 ;\n"} << QList<int>{100, 1, 100, 100}
        << "A0 \n40 ;\n"
        << 3 << 14;
    // Not enough room to resume: 8 bytes free is below the gate's 10.
    QTest::newRow("resumes only with room") << QStringList{"A0 ;\n", "B0 ;\n", "C0 ;\n", "D0 ;\n"}
                                            << QList<int>{100, 2, 8, 100} << "A0 ;\nD0 ;\n"
                                            << 2 << 10;
    QTest::newRow("empty blocks change nothing")
        << QStringList{"A0 ", "", "00 ;\n"} << QList<int>{100, 0, 100} << "A0 00 ;\n"
        << 0 << 0;
}

void tst_Output::lineGate()
{
    QFETCH(QStringList, blocks);
    QFETCH(QList<int>, rooms);
    LineGate gate(10);
    std::string written;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        written += gate.admit(blocks[i].toStdString(), size_t(rooms[i]));
    }
    QTEST(QString::fromStdString(written), "written");
    QTEST(int(gate.droppedBlocks()), "droppedBlocks");
    QTEST(int(gate.droppedBytes()), "droppedBytes");
}

// A reader that never reads: offers return at once, the queue refuses what
// would pass its capacity, and cancel() ends the writer at once.
void tst_Output::writerNeverWaits()
{
    SmallPipe pipe;
    QVERIFY(pipe.fds[1] >= 0);
    QVERIFY(pipe.fill('#') > 0);
    StreamWriter writer(pipe.fds[1], 64 * 1024);
    const auto start = Clock::now();
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        accepted += writer.offer(std::string(1024, 'x')) ? 1 : 0;
    }
    const double offering = secondsSince(start);
    QVERIFY2(offering < 0.5, qPrintable(QString("offers took %1 s").arg(offering)));
    // The pipe takes nothing: exactly the capacity is queued.
    QCOMPARE(accepted, 64);
    QCOMPARE(writer.room(), size_t(0));
    QCOMPARE(writer.pending(), size_t(64 * 1024));
    QVERIFY(!writer.waitWritten(50ms));
    const auto cancelling = Clock::now();
    QCOMPARE(writer.cancel(), size_t(64 * 1024));
    QVERIFY(secondsSince(cancelling) < 0.5);
    QCOMPARE(writer.offer("late"), false);
}

void tst_Output::writerWritesInOrder()
{
    SmallPipe pipe;
    std::string expected;
    {
        StreamWriter writer(pipe.fds[1], 1 << 20);
        for (int i = 0; i < 200; ++i) {
            const std::string piece = std::to_string(i) + std::string(size_t(i * 7), 'a' + i % 26);
            expected += piece;
            QVERIFY(writer.offer(piece));
        }
        std::string got;
        std::thread reader([&] {
            char buffer[1000];
            while (got.size() < expected.size()) {
                const ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, size_t(n));
            }
        });
        QVERIFY(writer.waitWritten(10s));
        reader.join();
        QCOMPARE(writer.pending(), size_t(0));
        QCOMPARE(writer.error(), 0);
        QVERIFY(got == expected);
    }
}

// The reader goes away: the writer says so once, with EPIPE, and takes
// nothing more.
void tst_Output::writerReportsReaderGone()
{
    std::signal(SIGPIPE, SIG_IGN);
    SmallPipe pipe;
    std::atomic<int> calls{0};
    std::atomic<int> reported{0};
    StreamWriter writer(pipe.fds[1], 1 << 20, [&](int error) {
        ++calls;
        reported = error;
    });
    pipe.closeRead();
    QVERIFY(writer.offer(std::string(100000, 'x')));
    QVERIFY(writer.waitWritten(5s));
    QCOMPARE(writer.error(), EPIPE);
    QCOMPARE(reported.load(), EPIPE);
    QVERIFY(!writer.offer("more"));
    QCOMPARE(writer.room(), size_t(0));
    QCOMPARE(calls.load(), 1);
}

void tst_Output::captureStopsWithStalledReader_data()
{
    QTest::addColumn<int>("stopSignal"); // 0: --seconds
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("--seconds") << 0;
}

// The reader does not read: its pipe is full and the capture's text piles up
// in the queue. A stop signal or the end of --seconds still stops the
// capture at once (probe reset, "stopped" line); the text then goes to the
// reader when it reads, and the command succeeds.
void tst_Output::captureStopsWithStalledReader()
{
    QFETCH(int, stopSignal);
    SmallPipe pipe;
    const QString errPath = dir_.filePath(QString("stalled-%1.err").arg(stopSignal));
    const double seconds = 2.5;
    QStringList args{"capture", "--simulate"};
    if (stopSignal == 0) {
        args << "--seconds" << QString::number(seconds);
    }
    // The pipe is full before the capture starts: its first write of text
    // waits for the reader.
    const size_t filler = pipe.fill('#');
    QVERIFY(filler > 0);
    Cli cli(args, pipe.fds[1], errPath);
    QVERIFY(cli.started());
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    QVERIFY2(cli.waitForErr("running on", 10s), qPrintable(cli.err()));
    const auto running = Clock::now();
    if (stopSignal != 0) {
        // Blocks of text come and wait.
        std::this_thread::sleep_for(1500ms);
    }

    const auto stopping = Clock::now();
    if (stopSignal != 0) {
        QVERIFY(::kill(cli.pid(), stopSignal) == 0);
    }
    const bool stopped = cli.waitForErr("stopped after", 10s);
    if (stopSignal != 0) {
        const double delay = secondsSince(stopping);
        qInfo("stop delay after %s with a reader that does not read: %.3f s", strsignal(stopSignal),
              delay);
        QVERIFY2(stopped, qPrintable(cli.err()));
        QVERIFY2(cli.err().contains("stopping"), qPrintable(cli.err()));
        // One block in hand and the probe's reset.
        QVERIFY2(delay < 2.0, qPrintable(QString("took %1 s").arg(delay)));
    } else {
        const double ran = secondsSince(running);
        qInfo("--seconds %.1f with a reader that does not read stopped after %.3f s", seconds, ran);
        QVERIFY2(stopped, qPrintable(cli.err()));
        QVERIFY2(ran < seconds + 2.0, qPrintable(QString("ran %1 s").arg(ran)));
    }

    // Now the reader reads: everything queued arrives whole, and the command
    // ends with success.
    std::string text = pipe.readAll();
    QCOMPARE(cli.wait(), 0);
    QVERIFY(text.size() > filler);
    QCOMPARE(text.find_first_not_of('#'), filler);
    text.erase(0, filler);
    QCOMPARE(malformedLine(text), QString());
    QVERIFY2(!cli.err().contains("dropped"), qPrintable(cli.err()));
}

// After --seconds has stopped the capture, a stop signal gives up on the text
// the reader has not taken, instead of waiting for it, and says so.
void tst_Output::captureDropsWaitingTextOnSignal()
{
    SmallPipe pipe;
    const QString errPath = dir_.filePath("drops.err");
    pipe.fill('#');
    Cli cli({"capture", "--simulate", "--seconds", "1.5"}, pipe.fds[1], errPath);
    QVERIFY(cli.started());
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    QVERIFY2(cli.waitForErr("waiting for the readers", 15s), qPrintable(cli.err()));
    QVERIFY(::kill(cli.pid(), SIGTERM) == 0);
    QCOMPARE(cli.wait(5000ms), 1);
    QVERIFY2(cli.err().contains("dropped") && cli.err().contains("of output that its readers"),
             qPrintable(cli.err()));
}

// `>&-`: the log text would go into whatever took descriptor 1 (the raw
// file, say). The command refuses and creates nothing.
void tst_Output::closedStandardOutputIsRefused()
{
    const QString raw = dir_.filePath("closed-out.raw");
    const QString errPath = dir_.filePath("closed-out.err");
    Cli cli({"capture", "--simulate", "--seconds", "0.5", "--raw", raw}, -1, errPath);
    QVERIFY(cli.started());
    QCOMPARE(cli.wait(), 2);
    QVERIFY2(cli.err().contains("standard output is closed"), qPrintable(cli.err()));
    QVERIFY(!QFile::exists(raw));
}

// `2>&-`: status lines must not land in the raw file (or any other) that took
// descriptor 2. The raw file holds whole blocks that decode to the text.
void tst_Output::closedStandardErrorTakesNoFile()
{
    const QString raw = dir_.filePath("closed-err.raw");
    const QString textPath = dir_.filePath("closed-err.txt");
    const int out = ::open(textPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(out >= 0);
    {
        Cli cli({"capture", "--simulate", "--seconds", "0.5", "--raw", raw}, out, QString(),
                /*closeStderr=*/true);
        QVERIFY(cli.started());
        QCOMPARE(cli.wait(), 0);
    }
    ::close(out);
    QFile rawFile(raw);
    QVERIFY(rawFile.open(QIODevice::ReadOnly));
    const QByteArray samples = rawFile.readAll();
    QVERIFY(samples.size() > 0);
    QCOMPARE(samples.size() % morvek::probe::BlockSize, 0);
    QVERIFY(!samples.contains("morvek-cli"));
    QFile textFile(textPath);
    QVERIFY(textFile.open(QIODevice::ReadOnly));
    const QByteArray text = textFile.readAll();
    QVERIFY(!text.contains("morvek-cli"));

    SmallPipe decoded;
    ::fcntl(decoded.fds[1], F_SETPIPE_SZ, 1 << 20);
    Cli decode({"decode", raw}, decoded.fds[1], dir_.filePath("decode.err"));
    ::close(decoded.fds[1]);
    decoded.fds[1] = -1;
    const std::string again = decoded.readAll();
    QCOMPARE(decode.wait(), 0);
    QCOMPARE(QByteArray::fromStdString(again), text);
}

QTEST_GUILESS_MAIN(tst_Output)
#include "tst_output.moc"
