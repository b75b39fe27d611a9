// morvek-cli list and capture: the probes on the bus, and a headless capture
// through the same capture thread as the window. Log text goes to standard
// output as each block arrives; status, the load figure and diagnostics go to
// standard error.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "CommandLine.h"
#include "Commands.h"
#include "LibUsbLibrary.h"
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
};

// A day is the most a capture's timer is asked for; nobody means more.
constexpr RealRange CaptureSeconds{0.0, 86400.0, /*lowIncluded=*/false,
                                   "a number of seconds above 0 and at most 86400"};
constexpr WholeRange ProbeNumber{0, 255, "a probe number 0..255"};

// The emulated probe for --simulate: traffic on the pins the user decodes,
// paced to the wall clock like a real probe.
std::unique_ptr<UsbLibrary> makeLibrary(bool simulate, int sdaBit, int sclBit)
{
    if (!simulate) {
        return std::make_unique<LibUsbLibrary>();
    }
    auto library = std::make_unique<SimUsbLibrary>(/*paced=*/true);
    SimProbeOptions probe;
    probe.sdaBit = sdaBit;
    probe.sclBit = sclBit == sdaBit ? (sdaBit + 1) % 8 : sclBit;
    probe.traffic = SimTraffic::Generated;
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

// Ctrl-C reaches the event loop through a pipe: a signal handler may do
// little more than write a byte.
int signalPipe[2] = {-1, -1};

void onInterrupt(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// The capture thread with the raw samples kept as they arrive. Each block is
// flushed at once, so that a full disk shows at the block that did not fit;
// the capture then stops rather than run on without its raw file.
class CliThread : public Thread
{
public:
    std::FILE* raw = nullptr;
    std::string rawName;
    // Written by the worker, read after wait().
    bool rawFailed = false;
    int rawErrno = 0;

protected:
    void blockReceived(const uint8_t* block, int length) override
    {
        if (raw == nullptr || rawFailed) {
            return;
        }
        if (std::fwrite(block, 1, static_cast<size_t>(length), raw) !=
                static_cast<size_t>(length) ||
            std::fflush(raw) != 0) {
            rawErrno = errno;
            rawFailed = true;
            std::fprintf(stderr,
                         "morvek-cli capture: cannot write the raw samples to '%s': %s; "
                         "stopping\n",
                         rawName.c_str(), std::strerror(rawErrno));
            requestStop();
        }
    }
};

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
        "Ctrl-C stops the capture; the probe is reset as after any stop.\n");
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
    commandLine.text("raw", "FILE", "also keep the raw samples in FILE, for 'morvek-cli decode'",
                     options.raw);
    commandLine.flag("simulate",
                     "capture from an emulated probe running the real firmware, with generated "
                     "EEPROM and sensor traffic on the SDA and SCL pins",
                     options.simulate);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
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
        makeLibrary(options.simulate, options.sdaBit, options.sclBit);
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

    std::FILE* raw = nullptr;
    if (!options.raw.empty()) {
        raw = std::fopen(options.raw.c_str(), "wb");
        if (raw == nullptr) {
            status("cannot create '" + options.raw + "': " + std::strerror(errno));
            return 1;
        }
    }

    CliThread thread;
    thread.deviceObject = device.get();
    thread.sdaBit = options.sdaBit;
    thread.sclBit = options.sclBit;
    thread.raw = raw;
    thread.rawName = options.raw;

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        status(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
        return 1;
    }
    QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
    bool interrupted = false;
    QObject::connect(&interrupt, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        if (!interrupted) {
            interrupted = true;
            status("stopping");
            thread.requestStop();
        }
    });
    std::signal(SIGINT, onInterrupt);

    const std::string label = deviceLabel(*device);
    long blocks = 0;
    double lastLoad = 0.0;
    double highestLoad = 0.0;
    bool failed = false;
    bool textFailed = false;
    int textErrno = 0;
    QTimer loadReport;
    loadReport.setInterval(1000);

    QObject::connect(&thread, &Thread::started, &app, [&] {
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
        if (!val.isEmpty()) {
            const QByteArray text = val.toLatin1();
            if (std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout) !=
                    static_cast<size_t>(text.size()) ||
                std::fflush(stdout) != 0) {
                if (!textFailed) {
                    textErrno = errno;
                    textFailed = true;
                    thread.requestStop();
                }
            }
        }
    });
    QObject::connect(&loadReport, &QTimer::timeout, &app, [&] {
        char line[64];
        std::snprintf(line, sizeof line, "load %.1f %% (%ld blocks)", lastLoad, blocks);
        status(line);
    });
    QObject::connect(&thread, &Thread::terminated, &app, [&] { failed = true; });
    QObject::connect(&thread, &QThread::finished, &app, [&] { app.quit(); });

    thread.startCapture();
    app.exec();
    thread.wait();
    std::signal(SIGINT, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);

    int exitCode = 0;
    if (failed) {
        status("capture failed: " + thread.failureText().toStdString());
        exitCode = 1;
    } else {
        char line[160];
        std::snprintf(line, sizeof line,
                      "stopped after %ld blocks (%.2f s of bus time); load: last %.1f %%, "
                      "highest %.1f %%",
                      blocks, blocks * probe::BlockMs / 1000.0, lastLoad, highestLoad);
        status(line);
    }
    if (raw != nullptr) {
        const bool closed = std::fclose(raw) == 0;
        if (!closed && !thread.rawFailed) {
            thread.rawFailed = true;
            thread.rawErrno = errno;
        }
        if (thread.rawFailed) {
            status("cannot write the raw samples to '" + options.raw +
                   "': " + std::strerror(thread.rawErrno));
            exitCode = 1;
        }
    }
    // A reader that went away (`| head`) is an ordinary end, not a failure.
    if (textFailed && textErrno != EPIPE) {
        status(std::string("cannot write the log text: ") + std::strerror(textErrno));
        exitCode = 1;
    }
    return exitCode;
}

} // namespace morvek::cli
