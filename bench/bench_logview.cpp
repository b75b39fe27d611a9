// The log view at the sizes of long captures: the real LogView and LogStore
// (offscreen), fed with the text of saturated 400 kHz traffic as the capture
// thread renders it, one block per append. At 10 MB, 100 MB and 1 GB of text
// it prints the process's memory per byte of text, the time of one append
// as median, 99.9th percentile and worst (alone, and with the repaint of the
// view it causes; by the clock and in the GUI thread's own run time, which
// leaves out what other programs took from it), a
// search of the whole log, Save as, and Open of the saved file (best of three,
// and the spread); then appends with word wrap on, and with a trigger's line
// mark on every tenth line.
//
//   bench_logview [largest size in MB, default 1024] [folder for files, default /tmp]
//
// With --open, a process of its own opens one log file as File > Open does,
// best of three, and prints the time beside plain `cat FILE >/dev/null` and
// `wc -l FILE` (best of three too: the machine is shared), the process's
// anonymous and resident memory after the open, and its resident memory
// after a search of the whole log; with a size, it first writes FILE with
// that many MB of saturated 400 kHz traffic as Save as writes it.
//
//   bench_logview --open FILE [MB]
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "BusDecoder.h"
#include "LogFile.h"
#include "LogFileLoader.h"
#include "LogFileSaver.h"
#include "LogFileStream.h"
#include "LogSearch.h"
#include "LogView.h"
#include "Morvek.h"
#include "ProbeProtocol.h"
#include "SimUsbLibrary.h"
#include "StreamRenderer.h"
#include "TrafficSource.h"

namespace {

// Resident memory of the process, in bytes: all of it (VmRSS), or the part
// named `field` of /proc/self/status (RssAnon, RssFile).
qint64 residentBytes(const char* field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qsizetype(std::strlen(field)))
                       .trimmed()
                       .split(' ')
                       .value(0)
                       .toLongLong() *
                   1024;
        }
    }
    return 0;
}

// The text of `count` blocks of saturated traffic, as the thread sends it.
std::vector<QString> trafficText(int count)
{
    morvek::sim::TrafficOptions options;
    options.busHz = 400e3;
    options.saturated = true;
    morvek::sim::TrafficSource source(options);
    morvek::BusDecoder decoder;
    morvek::StreamRenderer renderer;
    std::vector<uint8_t> samples(morvek::probe::BlockSize);
    std::vector<uint8_t> stream(morvek::BusDecoder::maxStreamBytes(morvek::probe::BlockSize));
    std::vector<QString> blocks;
    uint64_t cycle = 0;
    std::string text;
    for (int b = 0; b < count; ++b) {
        for (uint8_t& s : samples) {
            s = source.levelsAt(cycle);
            cycle += morvek::probe::CyclesPerSample;
        }
        const int length =
            decoder.decodeBlock(samples.data(), int(samples.size()), stream.data(), 0, 1);
        renderer.render(stream.data(), length, text);
        blocks.push_back(QString::fromStdString(text));
    }
    return blocks;
}

// Save as and Open are timed this many times at each size.
constexpr int Rounds = 3;
// Appends timed with word wrap on, after the largest size.
constexpr int WrappedAppends = 1000;
// Then with a line mark on every tenth line (a storm of trigger hits).
constexpr int MarkedAppends = 1000;

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The time the calling thread has run, in ms: unlike the wall clock it leaves
// out the time that other programs on the machine took from it.
double threadCpuMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The time to write `size` bytes into a new file at `path` in 4 MB writes
// and fsync it; the file is removed again.
double plainWriteSeconds(const QString& path, qint64 size)
{
    const QByteArray piece(4 << 20, 'A');
    QElapsedTimer timer;
    timer.start();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (qint64 done = 0; fd >= 0 && done < size;) {
        const ssize_t n = ::write(fd, piece.constData(),
                                  std::size_t(std::min<qint64>(piece.size(), size - done)));
        if (n <= 0) {
            break;
        }
        done += n;
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    const double taken = seconds(timer);
    QFile::remove(path);
    return taken;
}

// Median, 99.9th percentile and worst of `ms`, sorted on the way.
struct Spread
{
    double median = 0;
    double tail = 0;
    double worst = 0;
};

Spread spreadOf(std::vector<double>& ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        return {};
    }
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 999 / 1000)], ms.back()};
}

// Best of `rounds` wall-clock times of the shell command `command`.
double commandSeconds(const QByteArray& command, int rounds)
{
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (std::system(command.constData()) != 0) {
            return 0;
        }
        best = std::min(best, seconds(timer));
    }
    return best;
}

int openOneFile(const QString& path, qint64 writeMb)
{
    const QByteArray encoding = morvek::systemLogFileEncoding();
    if (writeMb > 0) {
        const std::vector<QString> blocks = trafficText(20);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        morvek::LogTextEncoder encoder(encoding);
        for (std::size_t next = 0; file.size() < writeMb * 1000 * 1000; ++next) {
            const QByteArray utf8 = blocks[next % blocks.size()].toUtf8();
            const QByteArrayView bytes = encoder.encode(utf8);
            file.write(bytes.data(), bytes.size());
        }
    }
    const QByteArray name = QFile::encodeName(path);
    // The file in the page cache before anything is timed.
    (void)commandSeconds("cat '" + name + "' >/dev/null", 1);
    const qint64 size = QFileInfo(path).size();
    const qint64 before = residentBytes();
    const qint64 anonymousBefore = residentBytes("RssAnon:");

    std::vector<double> openSeconds;
    std::unique_ptr<LogView> reader;
    std::unique_ptr<morvek::LogFileLoader> loader;
    for (int round = 0; round < Rounds; ++round) {
        loader.reset();
        reader.reset();
        ::malloc_trim(0);
        reader = std::make_unique<LogView>();
        reader->resize(1000, 700);
        reader->show();
        QApplication::processEvents();
        loader = std::make_unique<morvek::LogFileLoader>(reader->document());
        QEventLoop loop;
        bool ok = false;
        QObject::connect(loader.get(), &morvek::LogFileLoader::finished, &loop,
                         [&](bool done, const QString&) {
                             ok = done;
                             loop.quit();
                         });
        QString reason;
        QElapsedTimer timer;
        timer.start();
        if (!loader->load(path, encoding, reason)) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(reason));
            return 1;
        }
        if (loader->isLoading()) {
            loop.exec();
        } else {
            ok = true;
        }
        openSeconds.push_back(seconds(timer));
        if (!ok) {
            std::fprintf(stderr, "the open of %s failed\n", qPrintable(path));
            return 1;
        }
        reader->viewport()->repaint();
    }
    std::sort(openSeconds.begin(), openSeconds.end());
    const qint64 afterOpen = residentBytes();
    const qint64 anonymous = residentBytes("RssAnon:");
    const qint64 fileBacked = residentBytes("RssFile:");

    const morvek::LogMatcher plain(QStringLiteral("A1 55"), morvek::LogMatcher::Syntax::PlainText,
                                   morvek::LogMatcher::Case::Sensitive);
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    QElapsedTimer timer;
    timer.start();
    const qint64 matches = morvek::countMatches(plain, reader->store().snapshot(), 0,
                                                reader->store().size(), nullptr, threads);
    const double searchSeconds = seconds(timer);
    ::malloc_trim(0);
    reader->viewport()->repaint();
    const qint64 afterSearch = residentBytes();
    const qint64 anonymousAfterSearch = residentBytes("RssAnon:");
    const qint64 fileAfterSearch = residentBytes("RssFile:");

    const double cat = commandSeconds("cat '" + name + "' >/dev/null", Rounds);
    const double wc = commandSeconds("wc -l '" + name + "' >/dev/null", Rounds);
    const double mb = double(size) / 1e6;
    std::printf("open of %.1f MB (%lld lines in the log), best of %d:\n", mb,
                static_cast<long long>(reader->store().lineCount()), Rounds);
    std::printf("  open %.3f s = %.0f MB/s (worst %.3f s); cat %.3f s = %.0f MB/s; "
                "wc -l %.3f s = %.0f MB/s\n",
                openSeconds.front(), mb / openSeconds.front(), openSeconds.back(), cat,
                cat > 0 ? mb / cat : 0.0, wc, wc > 0 ? mb / wc : 0.0);
    std::printf("  open / cat = %.2f, open / wc -l = %.2f\n",
                cat > 0 ? openSeconds.front() / cat : 0.0, wc > 0 ? openSeconds.front() / wc : 0.0);
    std::printf("  process before the open %.1f MB resident (%.1f MB anonymous); after it "
                "%.1f MB resident, %.1f MB anonymous, %.1f MB file pages\n",
                double(before) / 1e6, double(anonymousBefore) / 1e6, double(afterOpen) / 1e6,
                double(anonymous) / 1e6, double(fileBacked) / 1e6);
    std::printf("  search of the whole log (%lld matches) %.3f s, %d threads; resident "
                "after it %.1f MB = %.2f x the figure before it (%.1f MB anonymous, %.1f MB "
                "file pages)\n",
                static_cast<long long>(matches), searchSeconds, threads, double(afterSearch) / 1e6,
                double(afterSearch) / double(afterOpen), double(anonymousAfterSearch) / 1e6,
                double(fileAfterSearch) / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--open") == 0) {
        return openOneFile(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoll(argv[3]) : 0);
    }
    const qint64 largestMb = argc > 1 ? std::atoll(argv[1]) : 1024;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp");
    const QByteArray encoding = morvek::systemLogFileEncoding();

    const std::vector<QString> blocks = trafficText(20);
    qint64 blockChars = 0;
    qint64 blockLines = 0;
    for (const QString& b : blocks) {
        blockChars += b.size();
        blockLines += b.count(QLatin1Char('\n'));
    }
    std::printf("saturated 400 kHz traffic: %lld characters and %lld lines per block on average\n",
                static_cast<long long>(blockChars / qint64(blocks.size())),
                static_cast<long long>(blockLines / qint64(blocks.size())));

    // The window as the program shows it, its log view fed the way the
    // capture thread feeds it.
    morvek::SimUsbLibrary library;
    Morvek window(library);
    window.resize(1000, 700);
    window.show();
    LogView& view = *window.findChild<LogView*>(QStringLiteral("textEdit"));
    app.processEvents();
    const qint64 baseline = residentBytes();
    std::printf("process before the log: %.1f MB\n\n", double(baseline) / 1e6);
    std::printf("%9s %10s %9s %8s %8s %10s %10s %13s %11s %11s\n", "log MB", "process MB", "B/byte",
                "RAM MB", "file MB", "append med", "append max", "search s", "save MB/s",
                "open MB/s");

    std::vector<double> appendMs;
    std::vector<double> paintedMs;
    std::vector<double> appendCpuMs;
    std::vector<double> paintedCpuMs;
    std::size_t next = 0;
    for (const qint64 mb : {qint64(10), qint64(100), qint64(1024)}) {
        if (mb > largestMb) {
            break;
        }
        const qint64 target = mb * 1000 * 1000;
        appendMs.clear();
        paintedMs.clear();
        appendCpuMs.clear();
        paintedCpuMs.clear();
        int sinceEvents = 0;
        while (view.store().size() < target) {
            QElapsedTimer timer;
            timer.start();
            const double cpu = threadCpuMs();
            emit window.captureThread().result(blocks[next++ % blocks.size()], 1.0);
            appendMs.push_back(seconds(timer) * 1e3);
            appendCpuMs.push_back(threadCpuMs() - cpu);
            view.viewport()->repaint();
            paintedMs.push_back(seconds(timer) * 1e3);
            paintedCpuMs.push_back(threadCpuMs() - cpu);
            // The window handles its other events between blocks, too.
            if (++sinceEvents == 10) {
                sinceEvents = 0;
                app.processEvents();
            }
        }
        const std::size_t appends = appendMs.size();
        const Spread append = spreadOf(appendMs);
        const Spread painted = spreadOf(paintedMs);
        const Spread appendCpu = spreadOf(appendCpuMs);
        const Spread paintedCpu = spreadOf(paintedCpuMs);
        const qint64 size = view.store().size();
        const qint64 process = residentBytes();
        const qint64 anonymous = residentBytes("RssAnon:");
        const qint64 fileBacked = residentBytes("RssFile:");

        // The find bar's count: a plain text and a regular expression.
        const morvek::LogMatcher plain(QStringLiteral("A1 55"),
                                       morvek::LogMatcher::Syntax::PlainText,
                                       morvek::LogMatcher::Case::Sensitive);
        const morvek::LogMatcher regex(QStringLiteral("A[0-9] 5+ ;"),
                                       morvek::LogMatcher::Syntax::RegularExpression,
                                       morvek::LogMatcher::Case::Insensitive);
        const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
        QElapsedTimer timer;
        timer.start();
        const qint64 plainCount =
            morvek::countMatches(plain, view.store().snapshot(), 0, size, nullptr, threads);
        const double plainSeconds = seconds(timer);
        timer.restart();
        const qint64 regexCount =
            morvek::countMatches(regex, view.store().snapshot(), 0, size, nullptr, threads);
        const double regexSeconds = seconds(timer);

        // Save as the window saves, then Open of what was saved into a
        // second view; each Rounds times, since other programs share the
        // disk and the processors.
        const QString path = folder + QStringLiteral("/bench_logview.txt");
        std::vector<double> saveSeconds;
        std::vector<double> openSeconds;
        std::vector<double> rawSeconds;
        bool saved = true;
        bool opened = true;
        qint64 fileSize = 0;
        for (int round = 0; round < Rounds; ++round) {
            morvek::LogFileSaver saver;
            bool ok = false;
            QEventLoop loop;
            QObject::connect(&saver, &morvek::LogFileSaver::finished, &loop,
                             [&](bool done, const QString&) {
                                 ok = done;
                                 loop.quit();
                             });
            QString reason;
            timer.restart();
            if (saver.save(path, view.store().snapshot(), encoding, reason) && saver.isSaving()) {
                loop.exec();
            }
            saveSeconds.push_back(seconds(timer));
            saved = saved && ok;
            fileSize = QFile(path).size();
            // The disk's own pace just now: as many bytes by plain writes
            // and an fsync, as dd conv=fsync writes them.
            rawSeconds.push_back(plainWriteSeconds(path + QStringLiteral(".raw"), fileSize));

            LogView reader;
            reader.setFont(view.font());
            reader.resize(900, 700);
            reader.show();
            morvek::LogFileLoader loader(reader.document());
            QObject::connect(&loader, &morvek::LogFileLoader::finished, &loop, &QEventLoop::quit);
            timer.restart();
            ok = loader.load(path, encoding, reason);
            if (ok && loader.isLoading()) {
                loop.exec();
            }
            openSeconds.push_back(seconds(timer));
            opened = opened && ok && reader.store().size() == size;
        }
        QFile::remove(path);
        std::sort(saveSeconds.begin(), saveSeconds.end());
        std::sort(openSeconds.begin(), openSeconds.end());
        std::sort(rawSeconds.begin(), rawSeconds.end());
        const double fileMb = double(fileSize) / 1e6;

        std::printf(
            "%9.1f %10.1f %9.3f %8.1f %8.1f %8.3f ms %8.3f ms %5.2f / %5.2f %11.0f %11.0f\n",
            double(size) / 1e6, double(process) / 1e6, double(process - baseline) / double(size),
            double(view.store().residentBytes()) / 1e6, double(view.store().spilledBytes()) / 1e6,
            append.median, append.worst, plainSeconds, regexSeconds,
            saved ? fileMb / saveSeconds.front() : 0.0,
            opened ? fileMb / openSeconds.front() : 0.0);
        std::printf("          (process: %.1f MB anonymous, %.1f MB file pages)\n",
                    double(anonymous) / 1e6, double(fileBacked) / 1e6);
        std::printf(
            "          (%lld appends, ms median / 99.9%% / worst: append %.3f / %.3f / %.3f, "
            "with the repaint %.3f / %.3f / %.3f;\n"
            "           the same in the GUI thread's own run time: append %.3f / %.3f / "
            "%.3f, with the repaint %.3f / %.3f / %.3f)\n",
            static_cast<long long>(appends), append.median, append.tail, append.worst,
            painted.median, painted.tail, painted.worst, appendCpu.median, appendCpu.tail,
            appendCpu.worst, paintedCpu.median, paintedCpu.tail, paintedCpu.worst);
        std::printf(
            "          (%lld plain and %lld regular-expression matches; file %.1f MB, "
            "MB/s best to worst of %d: save %.0f to %.0f, open %.0f to %.0f,\n"
            "           plain writes and fsync of as many bytes %.0f to %.0f)\n",
            static_cast<long long>(plainCount), static_cast<long long>(regexCount), fileMb, Rounds,
            saved ? fileMb / saveSeconds.front() : 0.0, saved ? fileMb / saveSeconds.back() : 0.0,
            opened ? fileMb / openSeconds.front() : 0.0, opened ? fileMb / openSeconds.back() : 0.0,
            fileMb / rawSeconds.front(), fileMb / rawSeconds.back());
        std::fflush(stdout);
    }
    // Word wrap on (the form's check box) at the largest size: every line on
    // screen is laid out, and the bottom rows are counted for the scroll bar.
    window.findChild<QCheckBox*>(QStringLiteral("checkBoxWordWrap"))->setChecked(true);
    app.processEvents();
    appendMs.clear();
    paintedMs.clear();
    for (int b = 0; b < WrappedAppends; ++b) {
        QElapsedTimer timer;
        timer.start();
        emit window.captureThread().result(blocks[next++ % blocks.size()], 1.0);
        appendMs.push_back(seconds(timer) * 1e3);
        view.viewport()->repaint();
        paintedMs.push_back(seconds(timer) * 1e3);
        if (b % 10 == 9) {
            app.processEvents();
        }
    }
    const Spread wrapped = spreadOf(appendMs);
    const Spread wrappedPainted = spreadOf(paintedMs);
    std::printf("\nword wrap on, %d more appends at %.1f MB, ms median / 99.9%% / worst: append "
                "%.3f / %.3f / %.3f, with the repaint %.3f / %.3f / %.3f\n",
                WrappedAppends, double(view.store().size()) / 1e6, wrapped.median, wrapped.tail,
                wrapped.worst, wrappedPainted.median, wrappedPainted.tail, wrappedPainted.worst);
    // Word wrap off again, and a storm of trigger hits: a mark on every
    // tenth line of each block (LogDocument's line marks), all drawn.
    window.findChild<QCheckBox*>(QStringLiteral("checkBoxWordWrap"))->setChecked(false);
    app.processEvents();
    appendMs.clear();
    paintedMs.clear();
    const QString note = QStringLiteral("Trigger at 12:00:00.000 (1.000000 s): nack");
    for (int b = 0; b < MarkedAppends; ++b) {
        QElapsedTimer timer;
        timer.start();
        const qint64 firstLine = view.store().lineCount() - 1;
        emit window.captureThread().result(blocks[next++ % blocks.size()], 1.0);
        for (qint64 line = firstLine; line < view.store().lineCount(); line += 10) {
            view.document()->addLineMark(line, note);
        }
        appendMs.push_back(seconds(timer) * 1e3);
        view.viewport()->repaint();
        paintedMs.push_back(seconds(timer) * 1e3);
        if (b % 10 == 9) {
            app.processEvents();
        }
    }
    const Spread marked = spreadOf(appendMs);
    const Spread markedPainted = spreadOf(paintedMs);
    std::printf("\na line mark on every tenth line, %d more appends at %.1f MB (%zu marks), ms "
                "median / 99.9%% / worst: append and mark %.3f / %.3f / %.3f, with the repaint "
                "%.3f / %.3f / %.3f\n",
                MarkedAppends, double(view.store().size()) / 1e6,
                view.document()->lineMarks().size(), marked.median, marked.tail, marked.worst,
                markedPainted.median, markedPainted.tail, markedPainted.worst);
    std::printf("\nsearch s: plain text / regular expression over the whole log, %u threads\n",
                std::max(1u, std::thread::hardware_concurrency()));
    return 0;
}
