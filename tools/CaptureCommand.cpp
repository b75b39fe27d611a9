// morvek-cli capture: a headless capture through the same capture thread as
// the window. Log text goes to standard output as each block arrives; status,
// the load figure and diagnostics go to standard error.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "CaptureRates.h"
#include "CaptureWorker.h"
#include "CommandLine.h"
#include "Commands.h"
#include "EventOutput.h"
#include "FileRules.h"
#include "FirmwareImage.h"
#include "Output.h"
#include "ProbeLibrary.h"
#include "ProbeSession.h"
#include "RawInfo.h"
#include "RegisterModel.h"
#include "StopSignals.h"
#include "TriggerCommand.h"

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
    bool regs = false;
    std::string bus = probe::BusSpeeds[0].name; // the emulated bus's clock
    EventOptions events;
    TriggerOptions triggers;
};

// The register map of every device, from the events in the worker; read
// once the thread has ended.
class RegisterMapConsumer : public FeedConsumer
{
public:
    bool wantsEvents() const override { return true; }
    void block(const FeedBlock& block) override { take(block); }
    void finish(const FeedBlock& last) override
    {
        take(last);
        model.finish();
    }

    RegisterModel model;
    double sampleRate = 0;

private:
    void take(const FeedBlock& block)
    {
        if (block.sampleRate > 0) {
            sampleRate = block.sampleRate;
        }
        model.add(block.events().data(), block.events().size());
    }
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

// Room for about ten minutes of the busiest bus's text before any is
// dropped, and for six seconds of raw samples.
constexpr size_t textQueueBytes = size_t(16) << 20;
constexpr size_t rawQueueBlocks = 64;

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

// One capture, in the order its steps run. Each step that can end the
// command returns its exit status, or -1 to go on. The members are declared
// in the order the steps make them: the writers after the thread, so that
// they end first.
class CaptureRun
{
public:
    int run(int argc, char** argv)
    {
        if (const int end = readOptions(argc, argv); end >= 0) {
            return end;
        }
        if (const int end = openProbe(argv[0]); end >= 0) {
            return end;
        }
        if (const int end = openRaw(); end >= 0) {
            return end;
        }
        makeThread();
        makeWriters();
        if (const int end = watchSignals(); end >= 0) {
            return end;
        }
        wire();
        capture();
        const bool abandoned = drain();
        return exitStatus(abandoned);
    }

private:
    static void status(const std::string& line)
    {
        std::fprintf(stderr, "morvek-cli capture: %s\n", line.c_str());
    }

    // The command line, checked; the rate the probe will really sample at.
    int readOptions(int argc, char** argv)
    {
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
                          options_.device, ProbeNumber);
        commandLine.whole("sda", "N", "bit of the SDA pin in a sample, 0..7 (default 0)",
                          options_.sdaBit, BitIndex);
        commandLine.whole("scl", "N", "bit of the SCL pin in a sample, 0..7 (default 1)",
                          options_.sclBit, BitIndex);
        commandLine.real("seconds", "S",
                         "stop after S seconds, more than 0 and at most 86400 (default: run until "
                         "Ctrl-C)",
                         options_.seconds, CaptureSeconds);
        const std::string rates = choiceList(probe::CaptureRates);
        const std::string rateHelp =
            "the probe's sample rate: " + choiceList(probe::CaptureRates, defaultNote);
        commandLine.text("rate", "R", rateHelp.c_str(), options_.events.rate, rates.c_str());
        commandLine.text("raw", "FILE",
                         "also keep the raw samples in FILE, for 'morvek-cli decode'",
                         options_.raw);
        commandLine.flag("simulate",
                         "capture from an emulated probe running the real firmware, with generated "
                         "EEPROM and sensor traffic on the SDA and SCL pins",
                         options_.simulate);
        const std::string speeds = choiceList(probe::BusSpeeds);
        const std::string busHelp =
            "clock of the emulated bus of --simulate: " + choiceList(probe::BusSpeeds, busNote);
        commandLine.text("bus", "SPEED", busHelp.c_str(), options_.bus, speeds.c_str());
        describeFormat(commandLine, options_.events);
        commandLine.flag("stats", "print the bus statistics on standard error at the end",
                         options_.stats);
        describeSmbus(commandLine, options_.events);
        commandLine.flag("regs",
                         "print the register map of each device, as 'morvek-cli regs' does, on "
                         "standard error at the end",
                         options_.regs);
        describeTriggers(commandLine, options_.triggers, /*withStop=*/true);
        if (const int status = commandLine.parse(argc, argv); status >= 0) {
            return status;
        }
        if (const std::string problem = checkEventOptions(options_.events); !problem.empty()) {
            return usageError("morvek-cli capture", problem);
        }
        if (options_.events.smbus && !showsPec(options_.events.outputFormat) && !options_.stats) {
            return usageError("morvek-cli capture",
                              "--smbus shows its checks in the annotated, csv and jsonl formats "
                              "and the statistics; choose one with --format or --stats");
        }
        if (!sim::parseI2cSpeed(options_.bus, busSpeed_)) {
            return usageError("morvek-cli capture", "invalid value '" + options_.bus +
                                                        "' for --bus (expected " + speeds + ")");
        }
        const probe::CaptureRate* rate = probe::findCaptureRate(options_.events.sampleRate);
        if (rate == nullptr) {
            return usageError("morvek-cli capture", "invalid value '" + options_.events.rate +
                                                        "' for --rate (expected " + rates + ")");
        }
        gpifPeriods_ = rate->periods;
        // The event formats' time stamps at the rate the probe really samples.
        options_.events.sampleRate = probe::captureRateHz(gpifPeriods_);
        if (const std::string problem =
                checkTriggerOptions(options_.triggers, options_.events.sampleRate);
            !problem.empty()) {
            return usageError("morvek-cli capture", problem);
        }
        if (options_.events.outputFormat == OutputFormat::Pcap && ::isatty(STDOUT_FILENO)) {
            std::fprintf(stderr,
                         "morvek-cli capture: refusing to write pcap to a terminal; redirect "
                         "standard output\n");
            return 1;
        }
        printMessagesWithPrefix("morvek-cli capture: ");
        // A reader that goes away (`| head`) must not kill us: the failed write
        // then stops the capture the normal way, which resets the probe and keeps
        // the raw samples taken so far, and the command ends quietly.
        std::signal(SIGPIPE, SIG_IGN);
        if (options_.sdaBit == options_.sclBit) {
            status("warning: SDA and SCL are the same bit (" + std::to_string(options_.sdaBit) +
                   "); nothing can be decoded");
        }
        return -1;
    }

    int openProbe(char* programName)
    {
        qtArgv_[0] = programName;
        app_ = std::make_unique<QCoreApplication>(qtArgc_, qtArgv_);

        library_ = makeLibrary(options_.simulate, options_.sdaBit, options_.sclBit, busSpeed_);
        device_ = library_->createDevice();
        const int count = device_->deviceCount();
        if (count == 0) {
            status("no probe is attached");
            return 1;
        }
        if (options_.device >= count) {
            status("there is no probe number " + std::to_string(options_.device) + " (" +
                   std::to_string(count) + " attached; see 'morvek-cli list')");
            return 1;
        }
        if (!device_->open(options_.device)) {
            // The device library has said why, with the fix where there is one.
            status("the probe cannot be opened");
            return 1;
        }
        return -1;
    }

    // The raw file of --raw, and the rate and pins beside it.
    int openRaw()
    {
        // The log text's file, when standard output is one, is no place for
        // the samples.
        textFile_.hold(STDOUT_FILENO, files::Hold::Kind::Recording);
        if (triggersGiven(options_.triggers)) {
            triggers_ = std::make_unique<TriggerActions>(
                options_.triggers, "morvek-cli capture: ", [this] { thread_->requestStop(); },
                TriggerActions::Pace::Drop);
            if (!triggers_->open()) {
                return 1;
            }
        }
        if (!options_.raw.empty()) {
            files::Rules rules;
            rules.streams = true;
            files::Problem problem;
            rawFd_ = files::openForRecording(options_.raw, rules, problem);
            if (rawFd_ < 0) {
                status("cannot create '" + options_.raw + "': " +
                       (problem.refusal == files::Refusal::Recording
                            ? std::string("it is standard output, which the log text goes to")
                            : files::describe(problem)));
                return 1;
            }
            struct stat rawStatus = {};
            rawIsFile_ = ::fstat(rawFd_, &rawStatus) == 0 && S_ISREG(rawStatus.st_mode);
            rawInfo_.rate = options_.events.sampleRate;
            rawInfo_.sdaBit = options_.sdaBit;
            rawInfo_.sclBit = options_.sclBit;
            rawInfo_.version = MORVEK_VERSION;
        }
        writeRawInfo();
        return -1;
    }

    // The rate and pins go beside the samples at once, so that a capture
    // that never ends cleanly still has them; the first sample's time of
    // day is added once it is known.
    void writeRawInfo()
    {
        if (!rawIsFile_) {
            return;
        }
        files::Problem problem;
        if (!morvek::writeRawInfo(options_.raw, rawInfo_, files::Rules{}, problem)) {
            status("warning: cannot write '" + rawInfoPath(options_.raw) +
                   "': " + files::describe(problem) + "; the raw file's rate is not kept");
            rawIsFile_ = false;
        }
    }

    void makeThread()
    {
        thread_ = std::make_unique<CaptureWorker>();
        CaptureWorker& thread = *thread_;
        thread.deviceObject = device_.get();
        thread.setFirmwareImage(firmwareImage());
        thread.setGpifImage(firmwareImage(GpifFirmwareImagePath));
        thread.setGpifPeriods(gpifPeriods_);
        thread.sdaBit = options_.sdaBit;
        thread.sclBit = options_.sclBit;
        thread.rawName = options_.raw;
        thread.onFirstSample = [this](int64_t startNs) {
            QMetaObject::invokeMethod(
                app_.get(),
                [this, startNs] {
                    rawInfo_.startNs = startNs;
                    writeRawInfo();
                },
                Qt::QueuedConnection);
        };
    }

    // Text and raw samples go out through writer threads: the event loop,
    // which runs the stop timer and watches for the stop signals, never
    // waits for a reader.
    void makeWriters()
    {
        if (rawFd_ >= 0) {
            rawWriter_ = std::make_unique<StreamWriter>(
                rawFd_, rawQueueBlocks * probe::BlockSize, [this](int error) {
                    thread_->rawFailure("cannot write the raw samples to '" + options_.raw +
                                        "': " + std::strerror(error));
                });
            thread_->raw = rawWriter_.get();
        }
        // A reader that went away (`| head`) ends the capture quietly; any other
        // failure to write says why.
        text_ = std::make_unique<StreamWriter>(STDOUT_FILENO, textQueueBytes, [this](int error) {
            if (error != EPIPE) {
                status(std::string("cannot write the log text: ") + std::strerror(error) +
                       "; stopping");
            }
            thread_->requestStop();
        });
        // The event formats and the statistics, from the same blocks as the log
        // text; the thread's byte decoder starts each capture afresh, and so
        // does this one.
        logText_ = options_.events.outputFormat == OutputFormat::Text;
        if (!logText_ || options_.stats) {
            events_ = std::make_unique<EventOutput>(options_.events, 0, options_.stats,
                                                    /*newStream=*/true);
            thread_->events = events_.get();
            thread_->text = text_.get();
        }
        if (triggers_ != nullptr) {
            thread_->trigger = &triggers_->recorder();
        }
        if (options_.regs) {
            thread_->addConsumer(&registerMap_);
        }
        thread_->connectFeed();
    }

    int watchSignals()
    {
        std::string error;
        if (!signals_.open(error)) {
            status("cannot watch for Ctrl-C: " + error);
            return 1;
        }
        interrupt_ = std::make_unique<QSocketNotifier>(signals_.readFd(), QSocketNotifier::Read);
        QObject::connect(interrupt_.get(), &QSocketNotifier::activated, app_.get(), [this] {
            if (signals_.arrived() && !interrupted_) {
                interrupted_ = true;
                status("stopping");
                thread_->requestStop();
            }
        });
        signals_.catchSignals();
        return -1;
    }

    // The thread's signals to the status lines, the log text and the stop timer.
    void wire()
    {
        label_ = deviceLabel(*device_);
        blockMs_ = ProbeSession::blockSizeFor(options_.events.sampleRate) * 1000.0 /
                   options_.events.sampleRate;
        loadReport_ = std::make_unique<QTimer>();
        loadReport_->setInterval(1000);

        QCoreApplication* app = app_.get();
        CaptureWorker* thread = thread_.get();
        QObject::connect(thread, &Thread::started, app, [this] {
            captureStarted_ = true;
            status(thread_->firmwareDownloaded() ? "firmware downloaded and started"
                                                 : "firmware already running; download skipped");
            status("running on " + label_ + ", SDA FD" + std::to_string(options_.sdaBit) +
                   ", SCL FD" + std::to_string(options_.sclBit) +
                   (options_.seconds > 0 ? "" : "; Ctrl-C stops"));
            if (options_.seconds > 0) {
                QTimer::singleShot(static_cast<int>(options_.seconds * 1000), app_.get(),
                                   [this] { thread_->requestStop(); });
            }
            loadReport_->start();
        });
        QObject::connect(thread, &Thread::result, app,
                         [this](const QString& val, double par) { blockDone(val, par); });
        QObject::connect(loadReport_.get(), &QTimer::timeout, app, [this] {
            char line[64];
            std::snprintf(line, sizeof line, "load %.1f %% (%ld blocks)", lastLoad_, blocks_);
            status(line);
        });
        QObject::connect(thread, &Thread::busHealth, app, [](const BusHealth::Report& report) {
            status("warning: " + BusHealth::message(report));
        });
        QObject::connect(thread, &Thread::terminated, app, [this] { failed_ = true; });
        QObject::connect(thread, &QThread::finished, app, [app] { app->quit(); });
    }

    // One block's figure and log text.
    void blockDone(const QString& val, double par)
    {
        ++blocks_;
        lastLoad_ = par;
        // The first figure only covers the start-up; it says nothing of the load.
        if (blocks_ > 1) {
            highestLoad_ = std::max(highestLoad_, par);
        }
        // After a failed write (or a reader that went away) the capture is
        // stopping; its last blocks have nowhere to go. Another format
        // takes the place of the log text.
        if (!logText_ || val.isEmpty() || text_->error() != 0) {
            return;
        }
        const QByteArray latin1 = val.toLatin1();
        const std::string admitted =
            gate_.admit(std::string_view(latin1.constData(), size_t(latin1.size())), text_->room());
        text_->offer(admitted);
        if (gate_.dropping() && !reportedDrop_) {
            reportedDrop_ = true;
            status("standard output is not keeping up (" + kib(text_->pending()) +
                   " waiting); log text is dropped until it catches up");
        }
    }

    // Runs the capture to its end and says how it went.
    void capture()
    {
        thread_->startCapture();
        app_->exec();
        thread_->wait();

        if (failed_) {
            status("capture failed: " + thread_->failureText().toStdString());
        } else {
            char line[160];
            std::snprintf(line, sizeof line,
                          "stopped after %ld blocks (%.2f s of bus time); load: last %.1f %%, "
                          "highest %.1f %%",
                          blocks_, blocks_ * blockMs_ / 1000.0, lastLoad_, highestLoad_);
            status(line);
        }
        // What was lost, also after a failure: the blocks before it stand.
        if (captureStarted_) {
            status(lossSummary(thread_->samplesLost(), thread_->placesMaybeLost()));
        }
    }

    // The probe is stopped; what is still queued goes to its readers now. A
    // stop signal (the first, or the next after a Ctrl-C that stopped the
    // capture has already ended the program) drops it instead. True when
    // it did.
    bool drain()
    {
        const auto waitingSince = std::chrono::steady_clock::now();
        bool noted = false;
        bool abandoned = false;
        while (
            !(text_->waitWritten(std::chrono::milliseconds(100)) &&
              (rawWriter_ == nullptr || rawWriter_->waitWritten(std::chrono::milliseconds(0))))) {
            if (signals_.arrived()) {
                const size_t dropped = text_->cancel() + (rawWriter_ ? rawWriter_->cancel() : 0);
                status("dropped " + kib(dropped) + " of output that its readers had not taken");
                abandoned = true;
                break;
            }
            if (!noted &&
                std::chrono::steady_clock::now() - waitingSince > std::chrono::seconds(1)) {
                noted = true;
                status("waiting for the readers to take the last " +
                       kib(text_->pending() + (rawWriter_ ? rawWriter_->pending() : 0)) +
                       " of output; Ctrl-C drops it");
            }
        }
        signals_.restoreDefaults();
        signals_.close();
        return abandoned;
    }

    // 1 for anything the user did not get: a failed capture, dropped text,
    // output not written, a raw file that failed.
    int exitStatus(bool abandoned)
    {
        int exitCode = failed_ ? 1 : 0;
        if (events_ != nullptr && options_.stats) {
            std::fputs(events_->stats().report().c_str(), stderr);
        }
        if (options_.regs) {
            std::fputs(registerMapTable(registerMap_.model, registerMap_.sampleRate).c_str(),
                       stderr);
        }
        if (thread_->eventsFailed) {
            exitCode = 1;
        }
        if (triggers_ != nullptr) {
            if (!triggers_->finish()) {
                exitCode = 1;
            }
            status(std::to_string(triggers_->hits()) +
                   (triggers_->hits() == 1 ? " trigger hit" : " trigger hits") +
                   (options_.triggers.snapshots.empty()
                        ? std::string()
                        : ", " + std::to_string(triggers_->snapshotsWritten()) +
                              (triggers_->snapshotsWritten() == 1 ? " snapshot" : " snapshots") +
                              " written to '" + options_.triggers.snapshots + "'"));
        }
        if (gate_.droppedBlocks() > 0) {
            status("the log text of " + std::to_string(gate_.droppedBlocks()) + " blocks (" +
                   kib(gate_.droppedBytes()) + ") was dropped: standard output did not keep up");
            exitCode = 1;
        }
        if (abandoned || (text_->error() != 0 && text_->error() != EPIPE)) {
            exitCode = 1;
        }
        if (rawWriter_ != nullptr) {
            rawWriter_.reset();
            if (::close(rawFd_) != 0 && !thread_->rawFailed) {
                status("cannot write the raw samples to '" + options_.raw +
                       "': " + std::strerror(errno));
                thread_->rawFailed = true;
            }
            if (thread_->rawFailed) {
                exitCode = 1;
            }
        }
        return exitCode;
    }

    CaptureOptions options_;
    sim::I2cSpeed busSpeed_ = sim::I2cSpeed::Standard;
    uint16_t gpifPeriods_ = 0;

    int qtArgc_ = 1;
    char* qtArgv_[2] = {nullptr, nullptr};
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<UsbLibrary> library_;
    std::unique_ptr<UsbDevice> device_;

    files::Hold textFile_;
    int rawFd_ = -1;
    bool rawIsFile_ = false;
    RawInfo rawInfo_;

    // Before the thread: its feed holds the recorder until the thread ends.
    std::unique_ptr<TriggerActions> triggers_;
    RegisterMapConsumer registerMap_;
    std::unique_ptr<CaptureWorker> thread_;
    std::unique_ptr<StreamWriter> rawWriter_;
    std::unique_ptr<StreamWriter> text_;
    std::unique_ptr<EventOutput> events_;
    bool logText_ = true;
    LineGate gate_{textQueueBytes / 2};
    bool reportedDrop_ = false;

    StopSignals signals_;
    std::unique_ptr<QSocketNotifier> interrupt_;
    bool interrupted_ = false;

    std::string label_;
    double blockMs_ = 0.0;
    long blocks_ = 0;
    double lastLoad_ = 0.0;
    double highestLoad_ = 0.0;
    bool failed_ = false;
    bool captureStarted_ = false;
    std::unique_ptr<QTimer> loadReport_;
};

} // namespace

int runCapture(int argc, char** argv)
{
    CaptureRun run;
    return run.run(argc, argv);
}

} // namespace morvek::cli
