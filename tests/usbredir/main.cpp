// morvek-usbredir-probe: one emulated probe on a usbredir socket, so that a
// Linux guest under QEMU (-device usb-redir) sees it as a real USB device and
// Morvek's libusb backend can be tried against a real USB stack.
//
// The chip runs paced to the wall clock (or a fixed fraction of it), so its
// few packets of buffering behave as on a real board. Port B carries generated I2C traffic; the
// text it encodes is written out per plug-in, for the test to compare with what the guest decoded.
//
// Scenario commands arrive, one per line, on the control socket (the test
// wires it to a second serial port of the guest); each is answered with one
// line, "ok ..." or "error ...":
//   connect [high|full]   plug the probe in (again)
//   disconnect            unplug it now
//   hold [MS]             leave bulk requests unanswered (for MS, or until release)
//   hold-after MS [FOR]   hold once MS of streaming have passed, until the host
//                         cancels the read it waits for (or for FOR ms)
//   release               answer bulk requests again (a held one included)
//   unplug-after MS       unplug once MS of streaming have passed
//   rate F                run the chip's clock at F times the wall clock (1: real time)
//   bus 100k|400k|1M      the bus mode of the traffic from the next plug-in on
//   status
//   quit
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Fx2Probe.h"
#include "RedirProbe.h"
#include "TrafficSource.h"

using namespace morvek;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point startTime = Clock::now();

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void logLine(const std::string& line)
{
    std::fprintf(stderr, "[server %8.1f ms] %s\n", msSince(startTime), line.c_str());
}

struct Options
{
    std::string socketPath;
    std::string controlPath;
    std::string trafficPrefix;
    uint64_t seed = 1;
    int sdaBit = 0;
    int sclBit = 1;
    double busHz = 100000.0;
    // Standard mode runs at busHz on the 12 MHz grid; fast modes in time.
    sim::I2cSpeed bus = sim::I2cSpeed::Standard;
    double connectAfterMs = -1; // negative: wait for a "connect" command
    sim::BusSpeed speed = sim::BusSpeed::High;
    double unplugAfterMs = -1;
    double rate = 1.0;
};

[[noreturn]] void usage(const char* message)
{
    std::fprintf(stderr,
                 "morvek-usbredir-probe: %s\n"
                 "usage: morvek-usbredir-probe --socket PATH [--control PATH] [--seed N]\n"
                 "         [--sda N] [--scl N] [--bus-hz HZ] [--bus 100k|400k|1M]\n"
                 "         [--traffic PREFIX] [--connect-after MS] [--full-speed] [--unplug-after "
                 "MS] [--rate F]\n",
                 message);
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        auto number = [&](double low, double high) {
            std::string text = value();
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || v < low || v > high)
                usage(("bad value for " + arg + ": " + text).c_str());
            return v;
        };
        if (arg == "--socket")
            o.socketPath = value();
        else if (arg == "--control")
            o.controlPath = value();
        else if (arg == "--traffic")
            o.trafficPrefix = value();
        else if (arg == "--seed")
            o.seed = static_cast<uint64_t>(number(0, 1e18));
        else if (arg == "--sda")
            o.sdaBit = static_cast<int>(number(0, 7));
        else if (arg == "--scl")
            o.sclBit = static_cast<int>(number(0, 7));
        else if (arg == "--bus-hz")
            o.busHz = number(1000, 1e6);
        else if (arg == "--bus") {
            if (!sim::parseI2cSpeed(value(), o.bus))
                usage(("bad value for --bus: " + std::string(argv[i]) + " (100k, 400k or 1M)")
                          .c_str());
        } else if (arg == "--connect-after")
            o.connectAfterMs = number(0, 1e7);
        else if (arg == "--full-speed")
            o.speed = sim::BusSpeed::Full;
        else if (arg == "--rate")
            o.rate = number(0.001, 1.0);
        else if (arg == "--unplug-after")
            o.unplugAfterMs = number(0, 1e7);
        else
            usage(("unknown option " + arg).c_str());
    }
    if (o.socketPath.empty())
        usage("--socket is required");
    if (o.sdaBit == o.sclBit)
        usage("SDA and SCL must be different pins");
    return o;
}

int listenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        logLine("socket path too long: " + path);
        std::exit(2);
    }
    std::strcpy(address.sun_path, path.c_str());
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        logLine("cannot listen on " + path + ": " + std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

int acceptFrom(int listener)
{
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        logLine(std::string("accept failed: ") + std::strerror(errno));
    return fd;
}

// One plug-in's worth of bus traffic; a fresh one per plug-in, since the chip
// counts cycles from the moment it was plugged in. The text of every completed
// transfer goes to PREFIX-<plug-in number>.txt as the chip reaches its stop.
class Session
{
public:
    Session(const Options& options, int number)
    {
        sim::TrafficOptions traffic;
        traffic.seed = options.seed + static_cast<uint64_t>(number - 1);
        traffic.sdaBit = options.sdaBit;
        traffic.sclBit = options.sclBit;
        traffic.busHz = options.busHz;
        traffic.speed = options.bus;
        source_ = std::make_unique<sim::TrafficSource>(traffic);
        if (!options.trafficPrefix.empty()) {
            path_ = options.trafficPrefix + "-" + std::to_string(number) + ".txt";
            text_.open(path_, std::ios::binary | std::ios::trunc);
            if (!text_)
                logLine("cannot write " + path_);
        }
    }

    ~Session()
    {
        writeCompleted();
        if (!path_.empty())
            logLine("traffic text (" + std::to_string(source_->completedCount()) +
                    " transfers) written to " + path_);
    }

    sim::PortSource* source() { return source_.get(); }

    void writeCompleted()
    {
        for (const sim::Transfer& transfer : source_->takeCompleted())
            text_ << transfer.text;
        text_.flush();
    }

private:
    std::unique_ptr<sim::TrafficSource> source_;
    std::string path_;
    std::ofstream text_;
};

// An action due once the host has been streaming for a while: measured from
// the first sample bytes delivered after it was armed.
struct StreamingTimer
{
    double afterMs = -1; // negative: not armed
    uint64_t armedAtBytes = 0;
    std::optional<Clock::time_point> since;

    void arm(double ms, uint64_t deliveredNow)
    {
        afterMs = ms;
        armedAtBytes = deliveredNow;
        since.reset();
    }
    // True once, when the action is due.
    bool due(uint64_t deliveredNow)
    {
        if (afterMs < 0)
            return false;
        if (!since && deliveredNow > armedAtBytes)
            since = Clock::now();
        if (!since || msSince(*since) < afterMs)
            return false;
        afterMs = -1;
        return true;
    }
};

class Server
{
public:
    explicit Server(Options options) : options_(std::move(options))
    {
        // The chip's own pacing knows only real time; the server paces it
        // itself, at the rate asked for (see RedirProbe::setRate).
        probe_.setPacing(false);
        redirListener_ = listenOn(options_.socketPath);
        if (!options_.controlPath.empty())
            controlListener_ = listenOn(options_.controlPath);
        unplugTimer_.arm(options_.unplugAfterMs, 0);
    }

    int run()
    {
        logLine("listening on " + options_.socketPath);
        bool ran = false;
        while (!quit_) {
            pollOnce(ran);
            timers();
            ran = redir_ && redir_->step(BulkSliceMs, IdleSliceMs);
            if (!quit_ && redir_ && !redir_->flushOutput()) {
                logLine("usbredir client gone (write)");
                break;
            }
        }
        finish();
        return 0;
    }

private:
    // Short enough that a cancel or a command is answered within a few ms.
    static constexpr double BulkSliceMs = 2.0;
    // While no read is pending the chip must not run far ahead of the moment a
    // request arrives: that would count against the host's turnaround.
    static constexpr double IdleSliceMs = 0.2;

    // `busy`: the chip ran in the last step and may have more to do at once.
    void pollOnce(bool busy)
    {
        std::vector<pollfd> fds;
        if (redirFd_ < 0)
            fds.push_back({redirListener_, POLLIN, 0});
        else
            fds.push_back({redirFd_, short(POLLIN | (redir_->wantsWrite() ? POLLOUT : 0)), 0});
        if (controlListener_ >= 0 && controlFd_ < 0)
            fds.push_back({controlListener_, POLLIN, 0});
        if (controlFd_ >= 0)
            fds.push_back({controlFd_, POLLIN, 0});
        // A plugged-in chip that is up to date waits for the wall clock in
        // steps of 0.1 ms, so that it never falls far behind.
        timespec timeout{0, busy ? 0 : probe_.plugged() ? 100'000 : 10'000'000};
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            logLine(std::string("poll failed: ") + std::strerror(errno));
            quit_ = true;
            return;
        }
        for (const pollfd& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == redirListener_) {
                redirFd_ = acceptFrom(redirListener_);
                if (redirFd_ >= 0) {
                    redir_ = std::make_unique<usbredir::RedirProbe>(probe_, redirFd_, logLine);
                    redir_->setRate(options_.rate);
                    connectedAt_ = Clock::now();
                    logLine("usbredir client connected");
                }
            } else if (p.fd == redirFd_) {
                if (!redir_->readInput()) {
                    logLine("usbredir client gone");
                    quit_ = true;
                }
            } else if (p.fd == controlListener_) {
                controlFd_ = acceptFrom(controlListener_);
            } else if (p.fd == controlFd_) {
                readControl();
            }
        }
    }

    void readControl()
    {
        char chunk[256];
        ssize_t n = ::read(controlFd_, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ::close(controlFd_);
            controlFd_ = -1;
            return;
        }
        if (n < 0)
            return;
        controlInput_.append(chunk, n);
        for (size_t eol; (eol = controlInput_.find_first_of("\r\n")) != std::string::npos;) {
            std::string line = controlInput_.substr(0, eol);
            controlInput_.erase(0, eol + 1);
            if (!line.empty())
                reply(command(line));
        }
    }

    void reply(const std::string& text)
    {
        std::string line = text + "\n";
        if (controlFd_ >= 0 && ::write(controlFd_, line.data(), line.size()) < 0)
            logLine("cannot answer on the control socket");
    }

    std::string command(const std::string& line)
    {
        logLine("command: " + line);
        std::istringstream in(line);
        std::string verb, argument;
        in >> verb >> argument;
        if (!redir_)
            return "error no usbredir client";
        if (verb == "connect") {
            if (argument.empty())
                argument = options_.speed == sim::BusSpeed::Full ? "full" : "high";
            if (argument != "high" && argument != "full")
                return "error speed must be high or full";
            plugIn(argument == "high" ? sim::BusSpeed::High : sim::BusSpeed::Full);
            return "ok connect " + argument;
        }
        if (verb == "disconnect") {
            unplug();
            return "ok disconnect";
        }
        if (verb == "hold") {
            redir_->setHeld(true);
            holdUntil_.reset();
            if (!argument.empty())
                holdUntil_ = Clock::now() + std::chrono::milliseconds(std::atoi(argument.c_str()));
            return "ok hold";
        }
        if (verb == "hold-after") {
            std::string forMs;
            in >> forMs;
            holdTimer_.arm(std::atof(argument.c_str()), redir_->bytesDelivered());
            holdForMs_ = forMs.empty() ? -1 : std::atoi(forMs.c_str());
            return "ok hold-after " + argument + (forMs.empty() ? "" : " " + forMs);
        }
        if (verb == "release") {
            redir_->setHeld(false);
            holdUntil_.reset();
            return "ok release";
        }
        if (verb == "unplug-after") {
            unplugTimer_.arm(std::atof(argument.c_str()), redir_->bytesDelivered());
            return "ok unplug-after " + argument;
        }
        if (verb == "rate") {
            const double rate = std::atof(argument.c_str());
            if (!(rate >= 0.001 && rate <= 1.0))
                return "error rate must be 0.001..1";
            redir_->setRate(rate);
            return "ok rate " + argument;
        }
        if (verb == "bus") {
            if (!sim::parseI2cSpeed(argument, options_.bus))
                return "error bus must be 100k, 400k or 1M";
            return "ok bus " + argument;
        }
        if (verb == "status") {
            std::ostringstream s;
            s << "ok plugged=" << probe_.plugged() << " rate=" << redir_->rate()
              << " bus=" << sim::i2cSpeedName(options_.bus) << " held=" << redir_->held()
              << " delivered=" << redir_->bytesDelivered() << " cancels=" << redir_->cancelCount()
              << " lost=" << redir_->lostWhileStreaming()
              << " longest-turnaround-ms=" << redir_->longestTurnaroundMs()
              << " most-pending=" << redir_->mostPending()
              << " dropped=" << redir_->samplesDropped()
              << " overruns=" << (probe_.plugged() ? probe_.overruns() : 0);
            return s.str();
        }
        if (verb == "quit") {
            quit_ = true;
            return "ok quit";
        }
        return "error unknown command " + verb;
    }

    void plugIn(sim::BusSpeed speed)
    {
        unplug();
        session_ = std::make_unique<Session>(options_, ++plugCount_);
        // The count of bytes starts afresh with every plug-in.
        unplugTimer_.armedAtBytes = 0;
        holdTimer_.armedAtBytes = 0;
        probe_.setPortSource(session_->source());
        redir_->connect(speed);
    }

    void unplug()
    {
        if (!session_)
            return;
        redir_->disconnect();
        probe_.setPortSource(nullptr);
        session_.reset();
    }

    void timers()
    {
        if (!redir_)
            return;
        if (session_)
            session_->writeCompleted();
        if (options_.connectAfterMs >= 0 && plugCount_ == 0 &&
            msSince(connectedAt_) >= options_.connectAfterMs)
            plugIn(options_.speed);
        if (holdUntil_ && Clock::now() >= *holdUntil_) {
            redir_->setHeld(false);
            holdUntil_.reset();
            logLine("hold window over");
        }
        if (session_ && unplugTimer_.due(redir_->bytesDelivered())) {
            logLine("unplugging after the streaming time asked for");
            unplug();
        }
        if (session_ && holdTimer_.due(redir_->bytesDelivered())) {
            if (holdForMs_ >= 0) {
                logLine("holding back bulk replies for " + std::to_string(holdForMs_) + " ms");
                redir_->setHeld(true);
                holdUntil_ = Clock::now() + std::chrono::milliseconds(holdForMs_);
            } else {
                logLine("holding back bulk replies until the host gives up on a read");
                redir_->setHeld(true, /*untilCancel=*/true);
            }
        }
    }

    void finish()
    {
        unplug();
        if (redirFd_ >= 0)
            ::close(redirFd_);
        ::unlink(options_.socketPath.c_str());
        if (!options_.controlPath.empty())
            ::unlink(options_.controlPath.c_str());
        logLine("done");
    }

    Options options_;
    sim::Fx2Probe probe_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<usbredir::RedirProbe> redir_;
    int plugCount_ = 0;
    int redirListener_ = -1;
    int redirFd_ = -1;
    int controlListener_ = -1;
    int controlFd_ = -1;
    std::string controlInput_;
    Clock::time_point connectedAt_;
    std::optional<Clock::time_point> holdUntil_;
    StreamingTimer unplugTimer_;
    StreamingTimer holdTimer_;
    int holdForMs_ = -1; // the timed hold of hold-after; negative: until a cancel
    bool quit_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Server server(parseOptions(argc, argv));
    return server.run();
}
