// morvek-cli list and capture: the probes on the bus, and a headless capture
// through the same capture thread as the window. Log text goes to standard
// output as each block arrives; status, the load figure and diagnostics go to
// standard error.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "CaptureRates.h"
#include "CommandLine.h"
#include "Commands.h"
#include "EventOutput.h"
#include "FileRules.h"
#include "FirmwareImage.h"
#include "LibUsbLibrary.h"
#include "Output.h"
#include "ProbeSession.h"
#include "RawInfo.h"
#include "SimUsbLibrary.h"
#include "Thread.h"

namespace morvek::cli {

namespace {

struct CaptureOptions
{
    int device = 0;
    int sdaBit = 0;
    int sclBit = 1;
    double seconds = 0.0; // 0: until Ctrl-C
    std::string raw;
    bool simulate = false;
    bool stats = false;
    std::string bus = probe::BusSpeeds[0].name; // the emulated bus's clock
    EventOptions events;
};

// A day is the most a capture's timer is asked for; nobody means more.
constexpr RealRange CaptureSeconds{0.0, 86400.0, /*lowIncluded=*/false,
                                   "a number of seconds above 0 and at most 86400"};
constexpr WholeRange ProbeNumber{0, 255, "a probe number 0..255"};

// After the default's name in a list of choices.
std::string defaultNote(const probe::CaptureRate&, size_t index)
{
    return index == 0 ? " (default)" : "";
}
// After each mode of the emulated bus in --bus's help.
std::string busNote(const probe::BusSpeed& speed, size_t index)
{
    return index == 0 ? " (default)" : " (" + std::string(speed.mode) + ")";
}

// The emulated probe for --simulate: traffic on the pins the user decodes,
// paced to the wall clock like a real probe, at the bus mode `speed`.
std::unique_ptr<UsbLibrary> makeLibrary(bool simulate, int sdaBit, int sclBit,
                                        sim::I2cSpeed speed = sim::I2cSpeed::Standard)
{
    if (!simulate) {
        return std::make_unique<LibUsbLibrary>();
    }
    auto library = std::make_unique<SimUsbLibrary>(/*paced=*/true);
    SimProbeOptions probe;
    probe.sdaBit = sdaBit;
    probe.sclBit = sclBit == sdaBit ? (sdaBit + 1) % 8 : sclBit;
    probe.traffic = SimTraffic::Generated;
    probe.i2cSpeed = speed;
    library->plug(probe);
    return library;
}

std::string deviceLabel(UsbDevice& device)
{
    return device.name() + " - [" + std::to_string(device.usbAddress()) + "]";
}

// Diagnostics from the device library carry the command's prefix, like every
// other message of the tool.
const char* messagePrefix = "morvek-cli: ";

void printMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg) {
        return;
    }
    std::fprintf(stderr, "%s%s\n", messagePrefix, message.toLocal8Bit().constData());
}

// Ctrl-C, SIGTERM and SIGHUP reach the event loop through a pipe: a signal
// handler may do little more than write a byte.
int signalPipe[2] = {-1, -1};
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    // A second one ends the program at once.
    for (const int s : stopSignals) {
        std::signal(s, SIG_DFL);
    }
    errno = saved;
}

bool stopSignalArrived()
{
    char byte = 0;
    bool arrived = false;
    while (::read(signalPipe[0], &byte, 1) > 0) {
        arrived = true;
    }
    return arrived;
}

// Room for about ten minutes of the busiest bus's text before any is
// dropped, and for six seconds of raw samples.
constexpr size_t textQueueBytes = size_t(16) << 20;
constexpr size_t rawQueueBlocks = 64;

// The capture thread with the raw samples handed to their writer as they
// arrive. Each block is written whole and at once, so that a full disk shows
// at the block that did not fit; the capture then stops rather than run on
// without its raw file. A raw file that cannot keep up (a FIFO whose reader
// is slow) stops it the same way, so the file never has a gap.
class CliThread : public Thread
{
public:
    StreamWriter* raw = nullptr;
    std::string rawName;
    // Told, from the thread, the time of day of the capture's first sample.
    std::function<void(int64_t startNs)> onFirstSample;
    // Set by whichever thread first finds the raw file failing.
    std::atomic<bool> rawFailed{false};

    void rawFailure(const std::string& why)
    {
        if (!rawFailed.exchange(true)) {
            std::fprintf(stderr, "morvek-cli capture: %s; stopping\n", why.c_str());
            requestStop();
        }
    }

    // The event formats and the statistics (null for the log text alone),
    // fed in the worker; their output goes to `text` whole or not at all,
    // since a cut would leave a CSV row or a pcap record broken.
    EventOutput* events = nullptr;
    StreamWriter* text = nullptr;
    double sampleRate = probe::SampleRateHz;
    std::atomic<bool> eventsFailed{false};

    // What the formats still held back at the end; after wait().
    void finishEvents()
    {
        if (events != nullptr) {
            std::string out;
            events->finish(out);
            offerEvents(std::move(out));
        }
    }

protected:
    void blockReceived(const uint8_t* block, int length) override
    {
        if (firstBlock_) {
            // The block has just arrived: its first sample is its length of
            // bus time ago.
            firstBlock_ = false;
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const int64_t startNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                static_cast<int64_t>(length * 1e9 / sampleRate);
            if (events != nullptr) {
                events->setStartNs(startNs);
            }
            if (onFirstSample) {
                onFirstSample(startNs);
            }
        }
        if (events != nullptr) {
            std::string out;
            forEachPiece(
                length, blockGaps(),
                [&](int from, int to) {
                    events->block(block + from, size_t(to - from), sdaBit, sclBit, out);
                },
                [&](const StreamGap& gap, int held) { events->lost(gap, held, out); });
            offerEvents(std::move(out));
        }
        if (raw == nullptr || rawFailed) {
            return;
        }
        if (!blockGaps().empty() && !rawGapNoted_) {
            // A raw file is nothing but samples: it has no way to mark a break.
            rawGapNoted_ = true;
            std::fprintf(stderr,
                         "morvek-cli capture: samples were lost; the raw file '%s' runs on "
                         "across the gap without a mark (the log text and the event formats "
                         "show where it is)\n",
                         rawName.c_str());
        }
        if (!raw->offer(
                std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(length))) &&
            raw->error() == 0) {
            rawFailure("the raw samples cannot be written to '" + rawName +
                       "' as fast as they arrive");
        }
    }

private:
    void offerEvents(std::string out)
    {
        if (out.empty() || text == nullptr || eventsFailed || text->error() != 0) {
            return;
        }
        if (!text->offer(std::move(out))) {
            eventsFailed = true;
            std::fprintf(stderr,
                         "morvek-cli capture: standard output is not keeping up with "
                         "the %s output; stopping\n",
                         outputFormatName(events->format()));
            requestStop();
        }
    }

    bool firstBlock_ = true;
    bool rawGapNoted_ = false;
};

// The end of a capture: "0 samples lost" when nothing was.
std::string lossSummary(uint64_t samples, uint64_t maybePlaces)
{
    std::string line = std::to_string(samples) + (samples == 1 ? " sample lost" : " samples lost");
    if (maybePlaces > 0) {
        line += "; samples may have been lost at " + std::to_string(maybePlaces) +
                (maybePlaces == 1 ? " place" : " places") + " (the host fell behind)";
    }
    return line;
}

std::string kib(size_t bytes)
{
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

} // namespace

int runList(int argc, char** argv)
{
    bool simulate = false;
    CommandLine commandLine("morvek-cli list",
                            "Lists the attached probes, one a line: the number to give to\n"
                            "'morvek-cli capture --device', the probe's name and its USB address.\n"
                            "With no probe attached it lists nothing and says so on standard\n"
                            "error.\n");
    commandLine.flag("simulate", "list the emulated probe that 'capture --simulate' uses",
                     simulate);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    // A reader that goes away ends the list quietly.
    std::signal(SIGPIPE, SIG_IGN);
    messagePrefix = "morvek-cli list: ";
    qInstallMessageHandler(printMessage);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    const std::unique_ptr<UsbLibrary> library = makeLibrary(simulate, 0, 1);
    const std::unique_ptr<UsbDevice> device = library->createDevice();
    const int count = device->deviceCount();
    if (count == 0) {
        std::fprintf(stderr, "No probe is attached.\n");
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const bool opened = device->open(i);
        std::printf("%d: %s%s\n", i, deviceLabel(*device).c_str(),
                    opened                                    ? ""
                    : device->lastError() == UsbError::Access ? "  (no permission)"
                                                              : "  (cannot be opened)");
        device->close();
    }
    return 0;
}

int runCapture(int argc, char** argv)
{
    CaptureOptions options;
    CommandLine commandLine(
        "morvek-cli capture",
        "Captures the I2C traffic seen by a probe and writes it as log text to standard\n"
        "output as it arrives, in the form of 'morvek-cli decode'. Status and the load\n"
        "figure (the host's share of each block's 99.84 ms) go to standard error.\n"
        "Ctrl-C, SIGTERM or SIGHUP stops the capture; the probe is reset as after any\n"
        "stop. Up to 16 MiB of text waits for a slow reader; beyond that whole lines\n"
        "are dropped until it catches up, and the command says so and exits with 1.\n"
        "Where samples were lost the log text has a line of its own ('N samples lost',\n"
        "exact at the waveform rates; 'samples may have been lost' at 923k, where only\n"
        "the host's delay tells), the event formats a lost entry, and the end of the\n"
        "capture gives the total on standard error ('0 samples lost' when none). A raw\n"
        "file of --raw is samples only and runs on across a gap without a mark.\n");
    commandLine.whole("device", "N", "probe number N of 'morvek-cli list' (default 0)",
                      options.device, ProbeNumber);
    commandLine.whole("sda", "N", "bit of the SDA pin in a sample, 0..7 (default 0)",
                      options.sdaBit, BitIndex);
    commandLine.whole("scl", "N", "bit of the SCL pin in a sample, 0..7 (default 1)",
                      options.sclBit, BitIndex);
    commandLine.real("seconds", "S",
                     "stop after S seconds, more than 0 and at most 86400 (default: run until "
                     "Ctrl-C)",
                     options.seconds, CaptureSeconds);
    const std::string rates = choiceList(probe::CaptureRates);
    const std::string rateHelp =
        "the probe's sample rate: " + choiceList(probe::CaptureRates, defaultNote);
    commandLine.text("rate", "R", rateHelp.c_str(), options.events.rate, rates.c_str());
    commandLine.text("raw", "FILE", "also keep the raw samples in FILE, for 'morvek-cli decode'",
                     options.raw);
    commandLine.flag("simulate",
                     "capture from an emulated probe running the real firmware, with generated "
                     "EEPROM and sensor traffic on the SDA and SCL pins",
                     options.simulate);
    const std::string speeds = choiceList(probe::BusSpeeds);
    const std::string busHelp =
        "clock of the emulated bus of --simulate: " + choiceList(probe::BusSpeeds, busNote);
    commandLine.text("bus", "SPEED", busHelp.c_str(), options.bus, speeds.c_str());
    describeFormat(commandLine, options.events);
    commandLine.flag("stats", "print the bus statistics on standard error at the end",
                     options.stats);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    if (const std::string problem = checkEventOptions(options.events); !problem.empty()) {
        return usageError("morvek-cli capture", problem);
    }
    sim::I2cSpeed busSpeed = sim::I2cSpeed::Standard;
    if (!sim::parseI2cSpeed(options.bus, busSpeed)) {
        return usageError("morvek-cli capture", "invalid value '" + options.bus +
                                                    "' for --bus (expected " + speeds + ")");
    }
    const probe::CaptureRate* rate = probe::findCaptureRate(options.events.sampleRate);
    if (rate == nullptr) {
        return usageError("morvek-cli capture", "invalid value '" + options.events.rate +
                                                    "' for --rate (expected " + rates + ")");
    }
    const uint16_t gpifPeriods = rate->periods;
    // The event formats' time stamps at the rate the probe really samples.
    options.events.sampleRate = probe::captureRateHz(gpifPeriods);
    if (options.events.outputFormat == OutputFormat::Pcap && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "morvek-cli capture: refusing to write pcap to a terminal; redirect "
                             "standard output\n");
        return 1;
    }
    messagePrefix = "morvek-cli capture: ";
    qInstallMessageHandler(printMessage);
    // A reader that goes away (`| head`) must not kill us: the failed write
    // then stops the capture the normal way, which resets the probe and keeps
    // the raw samples taken so far, and the command ends quietly.
    std::signal(SIGPIPE, SIG_IGN);
    auto status = [](const std::string& line) {
        std::fprintf(stderr, "morvek-cli capture: %s\n", line.c_str());
    };
    if (options.sdaBit == options.sclBit) {
        status("warning: SDA and SCL are the same bit (" + std::to_string(options.sdaBit) +
               "); nothing can be decoded");
    }

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    const std::unique_ptr<UsbLibrary> library =
        makeLibrary(options.simulate, options.sdaBit, options.sclBit, busSpeed);
    const std::unique_ptr<UsbDevice> device = library->createDevice();
    const int count = device->deviceCount();
    if (count == 0) {
        status("no probe is attached");
        return 1;
    }
    if (options.device >= count) {
        status("there is no probe number " + std::to_string(options.device) + " (" +
               std::to_string(count) + " attached; see 'morvek-cli list')");
        return 1;
    }
    if (!device->open(options.device)) {
        // The device library has said why, with the fix where there is one.
        status("the probe cannot be opened");
        return 1;
    }

    // The log text's file, when standard output is one, is no place for
    // the samples.
    const files::Hold textFile(STDOUT_FILENO, files::Hold::Kind::Recording);
    int rawFd = -1;
    bool rawIsFile = false;
    RawInfo rawInfo;
    if (!options.raw.empty()) {
        files::Rules rules;
        rules.streams = true;
        files::Problem problem;
        rawFd = files::openForRecording(options.raw, rules, problem);
        if (rawFd < 0) {
            status("cannot create '" + options.raw + "': " +
                   (problem.refusal == files::Refusal::Recording
                        ? std::string("it is standard output, which the log text goes to")
                        : files::describe(problem)));
            return 1;
        }
        struct stat rawStatus = {};
        rawIsFile = ::fstat(rawFd, &rawStatus) == 0 && S_ISREG(rawStatus.st_mode);
        rawInfo.rate = options.events.sampleRate;
        rawInfo.sdaBit = options.sdaBit;
        rawInfo.sclBit = options.sclBit;
        rawInfo.version = MORVEK_VERSION;
    }
    // The rate and pins go beside the samples at once, so that a capture
    // that never ends cleanly still has them; the first sample's time of
    // day is added once it is known.
    const auto writeRawInfo = [&] {
        if (!rawIsFile) {
            return;
        }
        files::Problem problem;
        if (!morvek::writeRawInfo(options.raw, rawInfo, files::Rules{}, problem)) {
            status("warning: cannot write '" + rawInfoPath(options.raw) +
                   "': " + files::describe(problem) + "; the raw file's rate is not kept");
            rawIsFile = false;
        }
    };
    writeRawInfo();

    CliThread thread;
    thread.deviceObject = device.get();
    thread.setFirmwareImage(firmwareImage());
    thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
    thread.setGpifPeriods(gpifPeriods);
    thread.sdaBit = options.sdaBit;
    thread.sclBit = options.sclBit;
    thread.rawName = options.raw;
    thread.onFirstSample = [&app, &rawInfo, &writeRawInfo](int64_t startNs) {
        QMetaObject::invokeMethod(
            &app,
            [&rawInfo, &writeRawInfo, startNs] {
                rawInfo.startNs = startNs;
                writeRawInfo();
            },
            Qt::QueuedConnection);
    };
    thread.sampleRate = options.events.sampleRate;

    // Text and raw samples go out through writer threads: the event loop,
    // which runs the stop timer and watches for the stop signals, never
    // waits for a reader. Declared after the thread, so they end first.
    std::unique_ptr<StreamWriter> rawWriter;
    if (rawFd >= 0) {
        rawWriter = std::make_unique<StreamWriter>(
            rawFd, rawQueueBlocks * probe::BlockSize, [&thread, &options](int error) {
                thread.rawFailure("cannot write the raw samples to '" + options.raw +
                                  "': " + std::strerror(error));
            });
        thread.raw = rawWriter.get();
    }
    // A reader that went away (`| head`) ends the capture quietly; any other
    // failure to write says why.
    StreamWriter text(STDOUT_FILENO, textQueueBytes, [&thread, status](int error) {
        if (error != EPIPE) {
            status(std::string("cannot write the log text: ") + std::strerror(error) +
                   "; stopping");
        }
        thread.requestStop();
    });
    // The event formats and the statistics, from the same blocks as the log
    // text; the thread's byte decoder starts each capture afresh, and so
    // does this one.
    std::unique_ptr<EventOutput> events;
    const bool logText = options.events.outputFormat == OutputFormat::Text;
    if (!logText || options.stats) {
        events = std::make_unique<EventOutput>(options.events, 0, options.stats,
                                               /*newStream=*/true);
        thread.events = events.get();
        thread.text = &text;
    }
    LineGate gate(textQueueBytes / 2);
    bool reportedDrop = false;

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        status(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
        return 1;
    }
    QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
    bool interrupted = false;
    QObject::connect(&interrupt, &QSocketNotifier::activated, &app, [&] {
        if (stopSignalArrived() && !interrupted) {
            interrupted = true;
            status("stopping");
            thread.requestStop();
        }
    });
    for (const int s : stopSignals) {
        std::signal(s, onStopSignal);
    }

    const std::string label = deviceLabel(*device);
    const double blockMs =
        ProbeSession::blockSizeFor(options.events.sampleRate) * 1000.0 / options.events.sampleRate;
    long blocks = 0;
    double lastLoad = 0.0;
    double highestLoad = 0.0;
    bool failed = false;
    QTimer loadReport;
    loadReport.setInterval(1000);

    bool captureStarted = false;
    QObject::connect(&thread, &Thread::started, &app, [&] {
        captureStarted = true;
        status(thread.firmwareDownloaded() ? "firmware downloaded and started"
                                           : "firmware already running; download skipped");
        status("running on " + label + ", SDA FD" + std::to_string(options.sdaBit) + ", SCL FD" +
               std::to_string(options.sclBit) + (options.seconds > 0 ? "" : "; Ctrl-C stops"));
        if (options.seconds > 0) {
            QTimer::singleShot(static_cast<int>(options.seconds * 1000), &app,
                               [&] { thread.requestStop(); });
        }
        loadReport.start();
    });
    QObject::connect(&thread, &Thread::result, &app, [&](const QString& val, double par) {
        ++blocks;
        lastLoad = par;
        // The first figure only covers the start-up; it says nothing of the load.
        if (blocks > 1) {
            highestLoad = std::max(highestLoad, par);
        }
        // After a failed write (or a reader that went away) the capture is
        // stopping; its last blocks have nowhere to go. Another format
        // takes the place of the log text.
        if (!logText || val.isEmpty() || text.error() != 0) {
            return;
        }
        const QByteArray latin1 = val.toLatin1();
        const std::string admitted =
            gate.admit(std::string_view(latin1.constData(), size_t(latin1.size())), text.room());
        text.offer(admitted);
        if (gate.dropping() && !reportedDrop) {
            reportedDrop = true;
            status("standard output is not keeping up (" + kib(text.pending()) +
                   " waiting); log text is dropped until it catches up");
        }
    });
    QObject::connect(&loadReport, &QTimer::timeout, &app, [&] {
        char line[64];
        std::snprintf(line, sizeof line, "load %.1f %% (%ld blocks)", lastLoad, blocks);
        status(line);
    });
    QObject::connect(&thread, &Thread::busHealth, &app, [&](const BusHealth::Report& report) {
        status("warning: " + BusHealth::message(report));
    });
    QObject::connect(&thread, &Thread::terminated, &app, [&] { failed = true; });
    QObject::connect(&thread, &QThread::finished, &app, [&] { app.quit(); });

    thread.startCapture();
    app.exec();
    thread.wait();
    thread.finishEvents();

    int exitCode = 0;
    if (failed) {
        status("capture failed: " + thread.failureText().toStdString());
        exitCode = 1;
    } else {
        char line[160];
        std::snprintf(line, sizeof line,
                      "stopped after %ld blocks (%.2f s of bus time); load: last %.1f %%, "
                      "highest %.1f %%",
                      blocks, blocks * blockMs / 1000.0, lastLoad, highestLoad);
        status(line);
    }
    // What was lost, also after a failure: the blocks before it stand.
    if (captureStarted) {
        status(lossSummary(thread.samplesLost(), thread.placesMaybeLost()));
    }

    // The probe is stopped; what is still queued goes to its readers now. A
    // stop signal (the first, or the next after a Ctrl-C that stopped the
    // capture has already ended the program) drops it instead.
    const auto waitingSince = std::chrono::steady_clock::now();
    bool noted = false;
    bool abandoned = false;
    while (!(text.waitWritten(std::chrono::milliseconds(100)) &&
             (rawWriter == nullptr || rawWriter->waitWritten(std::chrono::milliseconds(0))))) {
        if (stopSignalArrived()) {
            const size_t dropped = text.cancel() + (rawWriter ? rawWriter->cancel() : 0);
            status("dropped " + kib(dropped) + " of output that its readers had not taken");
            abandoned = true;
            break;
        }
        if (!noted && std::chrono::steady_clock::now() - waitingSince > std::chrono::seconds(1)) {
            noted = true;
            status("waiting for the readers to take the last " +
                   kib(text.pending() + (rawWriter ? rawWriter->pending() : 0)) +
                   " of output; Ctrl-C drops it");
        }
    }
    for (const int s : stopSignals) {
        std::signal(s, SIG_DFL);
    }
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);

    if (events != nullptr && options.stats) {
        std::fputs(events->stats().report().c_str(), stderr);
    }
    if (thread.eventsFailed) {
        exitCode = 1;
    }
    if (gate.droppedBlocks() > 0) {
        status("the log text of " + std::to_string(gate.droppedBlocks()) + " blocks (" +
               kib(gate.droppedBytes()) + ") was dropped: standard output did not keep up");
        exitCode = 1;
    }
    if (abandoned || (text.error() != 0 && text.error() != EPIPE)) {
        exitCode = 1;
    }
    if (rawWriter != nullptr) {
        rawWriter.reset();
        if (::close(rawFd) != 0 && !thread.rawFailed) {
            status("cannot write the raw samples to '" + options.raw +
                   "': " + std::strerror(errno));
            thread.rawFailed = true;
        }
        if (thread.rawFailed) {
            exitCode = 1;
        }
    }
    return exitCode;
}

} // namespace morvek::cli
